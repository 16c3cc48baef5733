// Capture auto-calibration: the intensity model and the histogram helpers
// against double-precision and brute-force references, the start settings
// from the configuration, the geometry by size, and the update's handling of
// frames that show no range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "fp_ta_status.h"
#include "test_support.h"
#include "tee/heap.h"
#include "vorantis_cac.h"

namespace {

// The calibration tables as the chip families state them, in double precision.
struct ref_row {
  // Eighteen gains per chip: a nonzero gain index picks from entries 0 to 14, and when the index
  // is 0 the range picks from 15 to 17.
  uint16_t hw_id;
  uint16_t revision;
  double gain[18];
  double offset_step;
  // The raw reading that intensity is measured down from; it is 255 or 127 depending on the chip.
  double white;
  // Empty for chips without a scale list; in the model, an index past the list counts as scale
  // 1.0.
  std::vector<double> scale;
  // The pixel-control words, in the order of the scale list.
  std::vector<int> words;
  // A value of 0 switches off the pixel-control term of the model.
  double pixel_step;
};

// Several rows share one gain table and differ in offset step, white level or lists; the 0x0423
// and 0x0422 rows differ only in pixel step.
const ref_row kRefRows[] = {
    {0x0431, 0, {9.8039, 9.2593, 8.6207, 8.0645, 7.4627, 6.8493, 6.2893, 5.6818, 5.1020, 4.5249, 3.9370, 3.3445,
                 2.7624, 2.1882, 1.6234, 1.2887, 1.1455, 1.0}, 5.62, 255, {}, {}, 0.0},
    {0x0434, 0, {12.8205, 12.0482, 11.2360, 10.4167, 9.6154, 8.8496, 8.0645, 7.2993, 6.4935, 5.7143, 4.9505,
                 4.1841, 3.4014, 2.6247, 1.8727, 1.4144, 1.2019, 1.0}, 7.98, 255, {}, {}, 0.0},
    {0x0431, 1, {8.5470, 7.6336, 6.8966, 6.0241, 5.3476, 4.6948, 4.0323, 3.5211, 3.0211, 2.5253, 2.2026, 1.8868,
                 1.5528, 1.3736, 1.1834, 1.0, 1.0, 1.0}, 6.2, 255, {}, {}, 0.0},
    {0x0433, 0, {8.5470, 7.6336, 6.8966, 6.0241, 5.3476, 4.6948, 4.0323, 3.5211, 3.0211, 2.5253, 2.2026, 1.8868,
                 1.5528, 1.3736, 1.1834, 1.0, 1.0, 1.0}, 3.1, 127, {}, {}, 0.0},
    {0x0415, 0x31, {8.5470, 7.6336, 6.8966, 6.0241, 5.3476, 4.6948, 4.0323, 3.5211, 3.0211, 2.5253, 2.2026, 1.8868,
                    1.5528, 1.3736, 1.1834, 1.0, 1.0, 1.0}, 2.8622, 127, {1.0, 1.29, 1.6383, 2.6704},
     {20, 4, 16, 0}, 0.0},
    {0x0423, 5, {7.1415, 6.5057, 5.8145, 5.1539, 4.6089, 4.0675, 3.5116, 3.1164, 2.6957, 2.2743, 2.0095, 1.7441,
                 1.4796, 1.3354, 1.1666, 1.0, 1.0, 1.0}, 2.8935, 127,
     {1.0, 1.1716, 1.3941, 1.7563, 1.8944, 2.6371, 4.1256}, {7, 6, 5, 4, 3, 2, 1}, 0.095},
    {0x0422, 5, {7.1415, 6.5057, 5.8145, 5.1539, 4.6089, 4.0675, 3.5116, 3.1164, 2.6957, 2.2743, 2.0095, 1.7441,
                 1.4796, 1.3354, 1.1666, 1.0, 1.0, 1.0}, 2.8935, 127,
     {1.0, 1.1716, 1.3941, 1.7563, 1.8944, 2.6371, 4.1256}, {7, 6, 5, 4, 3, 2, 1}, 0.0},
};

// Intensity from raw v is p + (offset term + (white - v) / gain) / scale. Worked for the first row
// with gain index 0, range 0, offset 4, no scale and pco 0 at v = 100: the gain is 1.2887, the
// offset term is 5 x 5.62 = 28.1, and (255 - 100) / 1.2887 = 120.28, for a total of 148.38.
double ref_intensity(const ref_row& r, double v, int gain_index, int range, int offset, int scale_index, int pco) {
  // Range 0 chooses entry 15, ranges 1 and 2 both choose entry 16, and range 3 chooses entry 17; a
  // nonzero gain index such as 3 chooses entry 12 instead.
  static const int kRange[4] = {0, 1, 1, 2};
  int entry = gain_index != 0 ? 15 - gain_index : 15 + kRange[range];
  double g = r.gain[entry];
  // An offset byte of 32 or more counts as 0, and the term is (offset + 1) steps, so offset 0
  // still adds one step.
  double off = ((offset < 32 ? offset : 0) + 1) * r.offset_step;
  double k = scale_index < static_cast<int>(r.scale.size()) ? r.scale[scale_index] : 1.0;
  double p = r.pixel_step != 0.0 ? pco * r.pixel_step : 0.0;
  return p + (off + (r.white - v) / g) / k;
}

cac_settings_t settings(int gain_index, int range, int offset, int scale_index, int pco) {
  cac_settings_t s{};
  s.gain_index = static_cast<uint8_t>(gain_index);
  s.gain_range = static_cast<uint8_t>(range);
  s.offset = static_cast<uint8_t>(offset);
  s.scale_index = static_cast<uint8_t>(scale_index);
  s.pixel_ctl_offset = static_cast<int16_t>(pco);
  return s;
}

TEST(CacIntensity, MatchesDoublePrecisionModelAndInverts) {
  for (const ref_row& r : kRefRows) {
    const cac_chip_row_t* row = cac_find_chip_row(r.hw_id, r.revision);
    ASSERT_NE(row, nullptr) << std::hex << r.hw_id;
    // The first gain confirms that the lookup found the intended row.
    ASSERT_FLOAT_EQ(static_cast<float>(r.gain[0]), row->gain[0]) << std::hex << r.hw_id;
    int scales = static_cast<int>(r.scale.size());
    // The sweep covers all sixteen gain indexes, offsets on both sides of 32, and every scale
    // index up to one past the list, which exercises the 1.0 fallback.
    for (int gi = 0; gi <= 15; ++gi) {
      for (int range : {0, 2, 3}) {
        for (int offset : {0, 7, 31, 32, 40}) {
          for (int si = 0; si <= scales; ++si) {
            for (int pco : {0, 37, 511}) {
              cac_settings_t s = settings(gi, range, offset, si, pco);
              for (double v : {0.0, 17.0, 127.0, 200.5, 255.0}) {
                double want = ref_intensity(r, v, gi, range, offset, si, pco);
                float got = cac_row_intensity(row, static_cast<float>(v), &s);
                // The bound is relative with a small absolute floor, because the code under test
                // returns a float.
                ASSERT_NEAR(want, got, 1e-4 * std::fabs(want) + 1e-4)
                    << std::hex << r.hw_id << std::dec << " gi " << gi << " range " << range << " off " << offset
                    << " scale " << si << " pco " << pco << " v " << v;
                // Feeding the float intensity back through the inverse recovers the raw value
                // within 2e-3.
                ASSERT_NEAR(v, cac_raw_for_intensity(row, got, &s), 2e-3);
              }
            }
          }
        }
      }
    }
  }
}

TEST(CacIntensity, GainRangeSelectsTheLastThreeEntries) {
  const ref_row& r = kRefRows[0];  // 0x0431: entries 15, 16, 17 differ
  const cac_chip_row_t* row = cac_find_chip_row(0x0431, 0);
  struct {
    int range;
    double gain;
  } cases[] = {{3, 1.0}, {2, 1.1455}, {0, 1.2887}};
  // With gain index 0 the range picks among entries 15 to 17. Offset 4 gives five offset steps,
  // and scale index 0 of an empty list gives 1.0, so the wanted value is 5 x 5.62 + 155 / gain.
  for (const auto& c : cases) {
    cac_settings_t s = settings(0, c.range, 4, 0, 0);
    double want = 5 * r.offset_step + (r.white - 100.0) / c.gain;
    EXPECT_NEAR(want, cac_row_intensity(row, 100.0f, &s), 1e-4) << "range " << c.range;
  }
  // An offset byte of 32 is offset 0.
  cac_settings_t s32 = settings(3, 0, 32, 0, 0);
  cac_settings_t s0 = settings(3, 0, 0, 0, 0);
  EXPECT_EQ(cac_row_intensity(row, 90.0f, &s0), cac_row_intensity(row, 90.0f, &s32));
  // Indexes beyond the fields never reach past the tables.
  cac_settings_t wild = settings(200, 9, 255, 250, 0);
  EXPECT_TRUE(std::isfinite(cac_row_intensity(cac_find_chip_row(0x0415, 0), 90.0f, &wild)));
}

TEST(CacChipRow, BestMatchOfIdAndRevision) {
  // An exact id and revision wins; otherwise the first row with the id is used, so revision 128 of
  // 0x0431 gets the first table, with gain 9.8039. An unknown id gets null.
  EXPECT_FLOAT_EQ(8.5470f, cac_find_chip_row(0x0431, 1)->gain[0]);
  EXPECT_FLOAT_EQ(9.8039f, cac_find_chip_row(0x0431, 128)->gain[0]);
  EXPECT_EQ(0, cac_find_chip_row(0x0431, 7)->variant);  // first row with the id
  EXPECT_EQ(0x0415, cac_find_chip_row(0x0415, 0x31)->hw_id);
  EXPECT_EQ(nullptr, cac_find_chip_row(0x0436, 0));
  // Revision 0 has no row for 0x0423, so this is the 0x0423 row found by id. Its words run from 7
  // down to 1: word 3 sits at scale index 4, word 9 is in no slot, index 6 holds word 1, and index
  // 7 is past the list.
  const cac_chip_row_t* row = cac_find_chip_row(0x0423, 0);
  EXPECT_EQ(4, cac_pixel_ctl_index_of(row, 3));
  EXPECT_EQ(CAC_NO_SCALE, cac_pixel_ctl_index_of(row, 9));
  EXPECT_EQ(1, cac_pixel_ctl_word_at(row, 6));
  EXPECT_EQ(CAC_NO_WORD, cac_pixel_ctl_word_at(row, 7));
}

// Narrowest window holding at least `percent` % of the pixels, straight from
// the definition: every upper bin, the highest lower bin that still holds it.
struct window_ref {
  int low, high, midpoint, median;
  double mean;
};

// For each upper bin, the downward scan stops at the first lower bin whose sum reaches the need,
// which gives the narrowest window ending there. Only a strictly narrower window replaces the
// best, so among equal widths the one ending lowest wins. With 10 pixels in bin 3 and 10 in bin 7
// at 50 %, the need is 10 and bin 3 alone meets it, giving the window 3..3 with mean 3.
window_ref brute_window(const uint32_t* h, uint32_t percent) {
  uint64_t total = 0;
  for (int b = 0; b < 256; ++b) total += h[b];
  // The need truncates, and 64 bits keep total times percent from overflowing. Percent 0 or an
  // empty histogram gives a need of 0, which the single bin 0 already meets, so the window is
  // 0..0.
  uint64_t need = total * percent / 100;
  window_ref best{0, 255, 0, 0, 0.0};
  bool found = false;
  for (int hi = 0; hi < 256; ++hi) {
    for (int lo = hi; lo >= 0; --lo) {
      uint64_t sum = 0;
      for (int b = lo; b <= hi; ++b) sum += h[b];
      if (sum < need) continue;
      if (!found || hi - lo < best.high - best.low) {
        best.low = lo;
        best.high = hi;
        found = true;
      }
      break;
    }
  }
  uint64_t count = 0;
  double weighted = 0;
  for (int b = best.low; b <= best.high; ++b) {
    count += h[b];
    weighted += static_cast<double>(b) * h[b];
  }
  // When the window holds no pixels, the mean falls back to the low bin.
  best.mean = count ? weighted / count : best.low;
  // The midpoint truncates: a window of 3..8 gives 5.
  best.midpoint = (best.low + best.high) / 2;
  best.median = best.low;
  uint64_t run = 0;
  for (int b = best.low; b <= best.high && count; ++b) {
    run += h[b];
    // The median is the first bin where the running count reaches half, doubled so the test stays
    // in integers: with a count of 5 it is the bin where the run reaches 3.
    if (2 * run >= count) {
      best.median = b;
      break;
    }
  }
  return best;
}

TEST(CacHistogram, WindowMatchesBruteForce) {
  // A fixed seed makes the sixty histograms the same on every run.
  std::mt19937 rng(4);
  std::vector<std::vector<uint32_t>> hists;
  for (int shape = 0; shape < 60; ++shape) {
    std::vector<uint32_t> h(256, 0);
    // Five kinds, twelve histograms each: dense data, isolated spikes, a smooth peak, equal counts
    // in scattered bins, and weight at both ends of the range.
    int kind = shape % 5;
    if (kind == 0) {  // dense noise
      for (auto& v : h) v = rng() % 50;
    } else if (kind == 1) {  // a few spikes
      for (int k = 0; k < 4; ++k) h[rng() % 256] += rng() % 1000 + 1;
    } else if (kind == 2) {  // a bump
      int c = static_cast<int>(rng() % 256);
      // A peak of 2000 at bin c, falling off on both sides.
      for (int b = 0; b < 256; ++b) h[b] = static_cast<uint32_t>(2000.0 * std::exp(-(b - c) * (b - c) / 300.0));
    } else if (kind == 3) {  // sparse with ties
      for (int k = 0; k < 6; ++k) h[rng() % 256] = 10;
    } else {  // both range ends
      h[0] = rng() % 300;
      h[255] = rng() % 300;
      for (int b = 60; b < 180; ++b) h[b] = rng() % 20;
    }
    hists.push_back(h);
  }
  hists.push_back(std::vector<uint32_t>(256, 0));  // empty
  for (const auto& h : hists) {
    // Both edges of the percent range, 0 and 100, are included.
    for (uint32_t percent : {0u, 50u, 90u, 99u, 100u}) {
      window_ref want = brute_window(h.data(), percent);
      int32_t low, high, mid, median;
      float mean;
      cac_histogram_window_mean(h.data(), &low, &high, &mean, &mid, &median, percent);
      ASSERT_EQ(want.low, low) << percent;
      ASSERT_EQ(want.high, high) << percent;
      ASSERT_EQ(want.midpoint, mid);
      ASSERT_EQ(want.median, median);
      ASSERT_NEAR(want.mean, mean, 1e-3);
    }
  }
  // All pixels in one bin: low = high = mean = that bin.
  uint32_t one[256] = {};
  one[77] = 500;
  int32_t low, high;
  float mean;
  // Null midpoint and median pointers are accepted when only the window and the mean are wanted.
  cac_histogram_window_mean(one, &low, &high, &mean, nullptr, nullptr, 99);
  EXPECT_EQ(77, low);
  EXPECT_EQ(77, high);
  EXPECT_FLOAT_EQ(77.0f, mean);
}

TEST(CacHistogram, MaskedHistogramAddsAndCountsExcluded) {
  const uint8_t image[6] = {1, 2, 2, 9, 9, 9};
  const uint8_t mask[6] = {0xFF, 0, 1, 0, 0xFF, 0};
  uint32_t h[256] = {};
  h[9] = 5;
  uint32_t excluded = 99;
  // Only pixels with a nonzero mask byte are counted, here pixels 0, 2 and 4. Counts add to what
  // the histogram already holds, so bin 9 goes from 5 to 6, while the excluded count is
  // overwritten, from 99 to 3.
  ASSERT_EQ(0, cac_masked_histogram(image, mask, &excluded, 3, 2, h));
  EXPECT_EQ(3u, excluded);
  EXPECT_EQ(1u, h[1]);
  EXPECT_EQ(1u, h[2]);
  EXPECT_EQ(6u, h[9]);
  // Without a mask every pixel counts: bin 9 gains three more and nothing is excluded.
  ASSERT_EQ(0, cac_masked_histogram(image, nullptr, &excluded, 3, 2, h));
  EXPECT_EQ(0u, excluded);
  EXPECT_EQ(9u, h[9]);
  // A null image or a null histogram gives -1.
  EXPECT_EQ(-1, cac_masked_histogram(nullptr, mask, &excluded, 3, 2, h));
  EXPECT_EQ(-1, cac_masked_histogram(image, mask, &excluded, 3, 2, nullptr));
}

// The fixture owns the geometry and the context; tests that build several call TearDown themselves
// and null both pointers, so the fixture's own TearDown then runs on null pointers.
struct CacContext : ::testing::Test {
  cac_geometry_t* geometry = nullptr;
  cac_context_t* context = nullptr;

  // The geometry is set for the frame size before the context is created from it and the nine-word
  // block.
  void make(uint16_t hw_id, uint16_t revision, uint32_t width, uint32_t height, const uint32_t* block) {
    geometry = cac_geometry_create();
    cac_window_config_t window{width, height, {}};
    cac_geometry_set_for_size(geometry, &window);
    context = cac_init(geometry, hw_id, revision, 0, 1, 0, block, 1);
    ASSERT_NE(nullptr, context);
  }
  void TearDown() override {
    cac_destroy(context);
    cac_geometry_free(geometry);
  }
};

// Block words 2, 3 and 4 give the gain index, the offset and the pixel-control word, and the scale
// index is the position of that word in the chip's list. For 0x0415 the list is 20, 4, 16, 0, so
// word 0 gives scale 3; for 0x0422, word 7 comes first and gives scale 0.
TEST_F(CacContext, StartSettingsComeFromTheConfigurationBlock) {
  struct {
    uint16_t hw_id;
    uint32_t width, height;
    uint32_t block[9];
    int gain_index, offset, word, scale;
  } cases[] = {
      // The three sensor configurations.
      {0x0415, 88, 112, {0x3FC, 200, 7, 22, 0, 0, 0, 0, 2}, 7, 22, 0, 3},
      {0x0423, 64, 150, {0x3FC, 600, 8, 7, 4, 511, 0, 1, 16}, 8, 7, 4, 3},
      {0x0422, 56, 64, {0x3FC, 200, 5, 13, 7, 0, 0, 0, 2}, 5, 13, 7, 0},
      // Out of range: offset and gain index fall back to 0; a word outside
      // the list leaves the chip's own word.
      {0x0415, 88, 112, {0x3FC, 0, 16, 32, 99, 0, 0, 0, 0}, 0, 0, 20, 0},
      // Nothing marked present: the chip's defaults.
      {0x0423, 64, 150, {0, 0, 8, 7, 4, 0, 0, 0, 0}, 0, 0, 7, 0},
      // No byte list: scale 0 and no word.
      {0x0431, 160, 160, {0x3FC, 0, 3, 4, 20, 0, 0, 0, 0}, 3, 4, 0xFFFF, 0},
  };
  // Each case rebuilds the context. The settings not taken from the block have the same fixed
  // values in every case, and the reference settings start equal to the working ones.
  for (const auto& c : cases) {
    make(c.hw_id, 0, c.width, c.height, c.block);
    cac_settings_t s;
    ASSERT_EQ(0, cac_get_settings(context, &s));
    EXPECT_EQ(c.gain_index, s.gain_index) << std::hex << c.hw_id;
    EXPECT_EQ(c.offset, s.offset) << std::hex << c.hw_id;
    EXPECT_EQ(c.word, s.pixel_ctl_word) << std::hex << c.hw_id;
    EXPECT_EQ(c.scale, s.scale_index) << std::hex << c.hw_id;
    EXPECT_EQ(0, s.gain_range);
    EXPECT_EQ(2, s.frame_count);
    EXPECT_EQ(3, s.mode);
    EXPECT_EQ(0, s.sample16);
    cac_settings_t r;
    ASSERT_EQ(0, cac_get_reference_settings(context, &r));
    EXPECT_EQ(0, memcmp(&s, &r, sizeof s));
    // Freed and nulled here so that the next make starts clean and nothing is freed twice.
    TearDown();
    context = nullptr;
    geometry = nullptr;
  }
}

// Known sizes give fixed window words and fill the six device words in the config; an unknown size
// gets the default window and leaves the device words at 0. Rows and columns follow the size in
// every case.
TEST(CacGeometry, WindowsBySize) {
  struct {
    uint32_t width, height;
    uint32_t window[8];
    uint32_t device[6];
  } cases[] = {
      {56, 64, {56, 64, 0, 0, 32, 80, 0, 35}, {0, 1, 0, 56, 0, 64}},
      {88, 112, {88, 10, 0, 56, 16, 80, 40, 16}, {0, 1, 0, 88, 56, 10}},
      {64, 150, {64, 150, 0, 0, 32, 80, 0, 35}, {0, 1, 0, 64, 0, 150}},
      {56, 192, {24, 50, 16, 71, 24, 50, 16, 71}, {0, 1, 16, 24, 71, 50}},
      {160, 160, {80, 10, 40, 75, 80, 10, 40, 75}, {0, 1, 40, 80, 75, 10}},
      {100, 100, {64, 56, 56, 48, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},  // unknown: defaults
  };
  for (const auto& c : cases) {
    cac_geometry_t* g = cac_geometry_create();
    ASSERT_NE(nullptr, g);
    cac_window_config_t config{c.width, c.height, {}};
    cac_geometry_set_for_size(g, &config);
    cac_geometry_t copy;
    cac_geometry_copy(g, &copy);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(c.window[i], copy.window[i]) << c.width << "x" << c.height << " " << i;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(c.device[i], config.word[i]) << c.width << "x" << c.height << " " << i;
    EXPECT_EQ(c.height, copy.rows);
    EXPECT_EQ(c.width, copy.cols);
    cac_geometry_free(g);
  }
}

TEST(CacContextMemory, InitFreesEverythingWhenAnAllocationFails) {
  cac_geometry_t* g = cac_geometry_create();
  cac_window_config_t window{88, 112, {}};
  cac_geometry_set_for_size(g, &window);
  const uint32_t block[9] = {0x3FC, 200, 7, 22, 0, 0, 0, 0, 2};
  int failures = fp::test::sweep_allocation_failures(
      [&] {
        cac_context_t* c = cac_init(g, 0x0415, 0x31, 0, 1, 0, block, 1);
        int rc = c == nullptr ? -12 : 0;
        cac_destroy(c);
        return rc;
      },
      [](int, int result) { EXPECT_EQ(-12, result); });
  EXPECT_EQ(2, failures);  // the context and its mask: the working buffers come with each update
  cac_geometry_free(g);
}

// The capacity is the buffer's byte count; the frames below use buffers with two bytes per pixel,
// so the capacity exceeds the pixel count.
vorantis_frame_t frame_of(std::vector<uint8_t>& pixels, uint16_t width, uint16_t height) {
  return vorantis_frame_t{width, height, 508, 8, 1, 0, 1, pixels.data(), static_cast<int32_t>(pixels.size())};
}

TEST_F(CacContext, FramesWithoutARangeLeaveTheSettings) {
  const uint32_t block[9] = {0x3FC, 200, 7, 22, 0, 0, 0, 0, 2};
  make(0x0415, 0x31, 88, 112, block);
  cac_settings_t before;
  cac_get_settings(context, &before);
  // Uniform frames at 0, 255 and a middle level have no range, so the update returns 1 and leaves
  // the settings alone.
  for (uint8_t level : {0, 255, 120}) {
    std::vector<uint8_t> pixels(88 * 112 * 2, level);
    vorantis_frame_t f = frame_of(pixels, 88, 112);
    EXPECT_EQ(1, cac_update_from_capture(context, &f)) << int(level);
    cac_settings_t after;
    cac_get_settings(context, &after);
    EXPECT_EQ(0, memcmp(&before, &after, sizeof before)) << int(level);
  }
  // Frames the buffers cannot hold are refused.
  std::vector<uint8_t> big(160 * 160, 50);
  vorantis_frame_t f = frame_of(big, 160, 160);
  // A 160 x 160 frame is larger than the 88 x 112 size the context was built for.
  EXPECT_EQ(-1, cac_update_from_capture(context, &f));
  f = frame_of(big, 88, 112);
  // A capacity of 100 bytes is below the 88 x 112 pixels the frame declares.
  f.capacity = 100;
  EXPECT_EQ(-1, cac_update_from_capture(context, &f));
}

// A finger filling the frame: ridges of period 8 between two intensities,
// seen through the model's inverse under the working settings.
void render(const cac_context_t* c, std::vector<uint8_t>& pixels, int width, int height, double valley,
            double ridge) {
  // Pixels are made through the model's inverse under the context's working settings, so the
  // update sees the chosen intensities as the chip would report them; values are rounded and
  // clamped to 0..255.
  cac_settings_t s;
  cac_get_settings(c, &s);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The phase runs from 0 to 1, so intensities span from valley to ridge.
      double phase = 0.5 + 0.5 * std::sin((x * 0.6 + y * 0.45));
      double intensity = valley + (ridge - valley) * phase;
      double raw = cac_raw_for_intensity(c->row, static_cast<float>(intensity), &s);
      pixels[y * width + x] = static_cast<uint8_t>(raw < 0 ? 0 : (raw > 255 ? 255 : std::lround(raw)));
    }
  }
}

TEST_F(CacContext, OnlyTheLastTwentyFramesDecide) {
  const uint32_t block[9] = {0x3FC, 200, 7, 22, 0, 0, 0, 0, 2};
  make(0x0415, 0x31, 88, 112, block);
  // The ring keeps the last CAC_RING updates. The first five frames have ridge 40 and the other
  // twenty have ridge 26, so once twenty faint frames have passed, no entry may still show the
  // strong ones.
  std::vector<uint8_t> pixels(88 * 112 * 2);
  vorantis_frame_t f = frame_of(pixels, 88, 112);
  // Five frames of a strong finger, then twenty of a faint one.
  for (int i = 0; i < 25; ++i) {
    render(context, pixels, 88, 112, i < 5 ? 8.0 : 14.0, i < 5 ? 40.0 : 26.0);
    ASSERT_EQ(0, cac_update_from_capture(context, &f));
    if (i == 4) {
      float strongest = 0;
      for (int k = 0; k < 5; ++k) strongest = std::max(strongest, context->ring_low[k]);
      // Right after the strong frames the ring does hold them, so the later check cannot pass just
      // because the ring never held them.
      ASSERT_GT(strongest, 35.0f);
    }
  }
  EXPECT_EQ(25u, context->update_count);
  // The lows stay under 30, below the strong frames' values above 35, and the highs stay above 11.
  for (int k = 0; k < CAC_RING; ++k) {
    EXPECT_LT(context->ring_low[k], 30.0f) << k;
    EXPECT_GT(context->ring_high[k], 11.0f) << k;
  }
  // Property 8's reset clears the history.
  ASSERT_EQ(0, cac_apply_properties(context, block));
  EXPECT_EQ(0u, context->update_count);
  cac_settings_t s;
  cac_get_settings(context, &s);
  // Applying the block also puts the settings back to the block's start values, and the reference
  // settings equal them.
  EXPECT_EQ(7, s.gain_index);
  EXPECT_EQ(22, s.offset);
  EXPECT_EQ(3, s.scale_index);
  cac_settings_t r;
  cac_get_reference_settings(context, &r);
  EXPECT_EQ(0, memcmp(&s, &r, sizeof s));
  // The reset checks the ranges as creation does: an offset, gain index or
  // word outside its field gives the start value, never an entry past a table.
  const uint32_t wild[9] = {0x38, 0, 16, 32, 99, 0, 0, 0, 0};
  ASSERT_EQ(0, cac_apply_properties(context, wild));
  cac_get_settings(context, &s);
  EXPECT_EQ(0, s.gain_index);
  EXPECT_EQ(0, s.offset);
  EXPECT_EQ(20, s.pixel_ctl_word);
  EXPECT_EQ(0, s.scale_index);
}

TEST(CacContextNoRow, AChipWithoutTablesIsNeverUpdated) {
  cac_geometry_t* g = cac_geometry_create();
  cac_window_config_t window{88, 112, {}};
  cac_geometry_set_for_size(g, &window);
  // For an id with no row, a context is still made, here with a null block, but every update fails
  // with -1.
  cac_context_t* c = cac_init(g, 0x0436, 0, 0, 1, 0, nullptr, 1);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(nullptr, c->row);
  cac_settings_t before;
  cac_get_settings(c, &before);
  EXPECT_EQ(CAC_NO_WORD, before.pixel_ctl_word);
  std::vector<uint8_t> pixels(88 * 112);
  // Multiplying by 7 gives a frame with range, so the -1 is not the no-range result.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
  vorantis_frame_t f{88, 112, 508, 8, 1, 0, 1, pixels.data(), static_cast<int32_t>(pixels.size())};
  EXPECT_EQ(-1, cac_update_from_capture(c, &f));
  cac_settings_t after;
  cac_get_settings(c, &after);
  EXPECT_EQ(0, memcmp(&before, &after, sizeof before));
  cac_destroy(c);
  cac_geometry_free(g);
}

TEST_F(CacContext, FingerMaskDropsTheAirAroundTheFinger) {
  // An all-zero block marks nothing present, so the context starts from the chip defaults.
  const uint32_t block[9] = {};
  make(0x0415, 0x31, 88, 112, block);
  // Ridges on the left 40 columns, bright air on the rest.
  std::vector<uint8_t> pixels(88 * 112 * 2);
  for (int y = 0; y < 112; ++y) {
    for (int x = 0; x < 88; ++x) {
      double ridge = 0.5 + 0.5 * std::sin(x * 0.8 + y * 0.3);
      // Finger columns run from 40 to 160 in raw values; the air is a flat 250.
      pixels[y * 88 + x] = static_cast<uint8_t>(x < 40 ? 40 + 120 * ridge : 250);
    }
  }
  vorantis_frame_t f = frame_of(pixels, 88, 112);
  ASSERT_EQ(0, cac_update_from_capture(context, &f));
  for (int y = 0; y < 112; ++y) {
    for (int x = 0; x < 88; ++x) {
      uint8_t m = context->mask[y * 88 + x];
      if (x < 40) {
        ASSERT_EQ(0xFF, m) << x << "," << y;  // the finger
      } else if (x >= 45) {
        ASSERT_EQ(0x00, m) << x << "," << y;  // air out of the finger's reach
      }
    }
  }
  // The histogram holds the finger and the strip of air next to it only.
  uint32_t counted = 0;
  for (uint32_t b : context->histogram) counted += b;
  EXPECT_EQ(45u * 112u, counted);  // columns 40 to 44 see the finger in their 11 x 11 window
}

// The update's working buffers live only while it runs; when they cannot be
// had the update says so and the settings stay, and the next one works.
TEST_F(CacContext, UpdateWithoutMemoryLeavesTheSettingsAndHoldsNothing) {
  const uint32_t block[9] = {};
  make(0x0415, 0x31, 88, 112, block);
  std::vector<uint8_t> pixels(88 * 112 * 2);
  for (int y = 0; y < 112; ++y) {
    for (int x = 0; x < 88; ++x) pixels[y * 88 + x] = static_cast<uint8_t>(40 + 120 * (0.5 + 0.5 * std::sin(x * 0.8 + y * 0.3)));
  }
  vorantis_frame_t f = frame_of(pixels, 88, 112);
  cac_settings_t before;
  cac_get_settings(context, &before);
  // The live heap bytes before the updates; after each update, failed or not, the same amount must
  // be live.
  const size_t held = tee_heap_live_bytes();
  for (uint64_t nth : {1, 2}) {
    // First the first and then the second allocation of the update is made to fail; fail_nth(0)
    // turns the injection off before anything else allocates.
    tee_heap_fail_nth(nth);
    EXPECT_EQ(FP_TA_ERR_OUT_OF_MEMORY, cac_update_from_capture(context, &f)) << nth;
    tee_heap_fail_nth(0);
    cac_settings_t after;
    cac_get_settings(context, &after);
    EXPECT_EQ(0, memcmp(&before, &after, sizeof before)) << nth;
    EXPECT_EQ(held, tee_heap_live_bytes()) << nth;
  }
  ASSERT_EQ(0, cac_update_from_capture(context, &f));
  EXPECT_EQ(held, tee_heap_live_bytes());
  // After a successful update, the image and scratch pointers are null again.
  EXPECT_EQ(nullptr, context->image);
  EXPECT_EQ(nullptr, context->scratch);
}

// The settings rule written out again in double precision: from the tracked
// span, the frame's mid intensity and the scale search's upper limit to the
// next gain step, offset, scale and pixel-control offset.
struct ref_settings {
  // The word is 0xFFFF when the chosen scale has no word.
  int gain_index, gain_range, offset, scale_index, word, pco;
};

// Unlike ref_intensity, an index past the list is clamped to the last scale; an empty list gives
// 1.0.
double ref_scale(const ref_row& r, int s) {
  if (r.scale.empty()) return 1.0;
  return r.scale[std::min<size_t>(static_cast<size_t>(s), r.scale.size() - 1)];
}

ref_settings ref_choose(const ref_row& r, int* limit, int scale_index, int ref_offset, double min_high,
                        double max_low, double mid) {
  const double g0 = r.gain[0];
  // The target is the gain times scale that spreads the tracked intensity span over 190 raw
  // counts: a span from 10 to 40 gives 190 / 30 = 6.33.
  const double target = 190.0 / (max_low - min_high);
  int pco = 0;
  // With a pixel step, the pixel-control offset is the whole number of steps under min_high,
  // clamped to 0..511: a step of 0.095 and min_high 10 give 105.
  if (r.pixel_step != 0.0) pco = static_cast<int>(std::clamp(std::trunc(min_high / r.pixel_step), 0.0, 511.0));
  const double p = pco * r.pixel_step;
  // The intensity of raw 127 at full offset, under the top gain and the next scale up.
  auto aux = [&](int s) { return p + (r.offset_step * 32 + (r.white - 127) / g0) / ref_scale(r, s + 1); };
  const int last = r.scale.empty() ? 0 : static_cast<int>(r.scale.size()) - 1;
  int s = std::min(scale_index, last);
  // The scale search runs from the current index up to the carried limit. It stops once the top
  // gain at this scale exceeds the target, or when raw 127 lies below the mid intensity and the
  // gain c, which maps max_low - aux onto 110 raw counts, is lower than both the target and the
  // top gain at this scale.
  while (s < *limit) {
    if (ref_scale(r, s) * g0 > target) break;
    if (aux(s) < mid) {
      double c = 110.0 / (max_low - aux(s));
      if (c < target && c < ref_scale(r, s) * g0) break;
    }
    ++s;
  }
  int i = 17;
  for (;;) {
    // The gain wanted at this scale, capped by the same c when raw 127 lies below mid. The pick is
    // the first table entry at or under it, or entry 17 if there is none, since the tables fall.
    double wanted = target / ref_scale(r, s);
    bool limited = false;
    if (aux(s) < mid && 110.0 / (max_low - aux(s)) / ref_scale(r, s) < wanted) {
      wanted = 110.0 / (max_low - aux(s)) / ref_scale(r, s);
      limited = true;
    }
    i = 17;
    for (int e = 0; e < 18; ++e) {
      if (r.gain[e] <= wanted) {
        i = e;
        break;
      }
    }
    if (s == 0) break;
    // At scale 0 the choice stands. Otherwise the intensity of raw 17 at full offset must reach
    // max_low, and a capped gain must not leave the product below the top gain of the scale
    // beneath; if either check fails, the scale steps down and the limit drops with it, for later
    // touches too.
    double dark = p + (r.offset_step * 32 + (r.white - 17) / r.gain[i]) / ref_scale(r, s);
    if (dark < max_low || (limited && r.gain[i] * ref_scale(r, s) < g0 * ref_scale(r, s - 1))) {
      --s;
      *limit = s;
      continue;
    }
    break;
  }
  ref_settings out{};
  // Entries 0 to 14 map to gain index 15 - i with range 3; entries 15, 16 and 17 map to index 0
  // with ranges 0, 2 and 3.
  out.gain_index = i <= 14 ? 15 - i : 0;
  out.gain_range = i <= 14 ? 3 : (i == 15 ? 0 : (i == 16 ? 2 : 3));
  // The offset moves from the reference offset so that raw 17 lands on max_low; it is rounded by
  // adding 0.5 and truncating, then clamped to 0..31.
  double dark = p + ((ref_offset + 1) * r.offset_step + (r.white - 17) / r.gain[i]) / ref_scale(r, s);
  double offset = std::trunc(ref_offset + ref_scale(r, s) * (max_low - dark) / r.offset_step + 0.5);
  out.offset = static_cast<int>(std::clamp(offset, 0.0, 31.0));
  out.scale_index = s;
  // A scale without a word in the list yields 0xFFFF.
  out.word = s < static_cast<int>(r.words.size()) ? r.words[s] : 0xFFFF;
  out.pco = pco;
  return out;
}

TEST_F(CacContext, UpdatesFollowTheDoublePrecisionRule) {
  // Series of touches, each on a fresh context: finger strengths (valley and
  // ridge intensity) from faint and narrow to strong and wide, and series
  // whose tracked span keeps growing or whose later touches clip flat.
  const std::vector<std::vector<std::pair<double, double>>> series = {
      {{10, 30}, {12, 42}, {8, 25}, {15, 21}, {5, 60}, {11, 33}, {20, 22}, {60, 180}, {14, 50}, {100, 230}},
      {{20, 200}, {25, 190}},
      {{20, 160}},
      {{20, 175}},
      {{40, 120}, {50, 110}, {45, 125}},
      {{60, 125}, {70, 128}},
      {{-40, 60}, {-30, 80}},
      {{30, 34}, {31, 33}, {29, 36}},
  };
  // With an empty block, every series starts from the chip defaults.
  const uint32_t block[9] = {};
  for (const ref_row& r : kRefRows) {
    for (const auto& touches : series) {
      SCOPED_TRACE(::testing::Message() << std::hex << r.hw_id << " revision " << r.revision << std::dec << " from "
                                        << touches[0].first << ".." << touches[0].second);
      make(r.hw_id, r.revision, 88, 112, block);
      std::vector<uint8_t> pixels(88 * 112 * 2);
      vorantis_frame_t f = frame_of(pixels, 88, 112);
      // The search ceiling starts at the last scale, and ref_choose carries it through the series.
      int limit = r.scale.empty() ? 0 : static_cast<int>(r.scale.size()) - 1;
      std::vector<double> highs;
      std::vector<double> lows;
      for (const auto& [valley, ridge] : touches) {
        cac_settings_t before;
        cac_get_settings(context, &before);
        // The touch as the chip reads it under the working settings (the
        // model's inverse in double precision).
        static const int kRange[4] = {0, 1, 1, 2};
        // The same entry choice as ref_intensity, applied to the settings the frame is captured
        // under.
        const int entry = before.gain_index != 0 ? 15 - before.gain_index : 15 + kRange[before.gain_range];
        const double g = r.gain[entry];
        const double k = ref_scale(r, before.scale_index);
        const double off = ((before.offset < 32 ? before.offset : 0) + 1) * r.offset_step;
        const double p = r.pixel_step != 0.0 ? before.pixel_ctl_offset * r.pixel_step : 0.0;
        uint32_t histogram[256] = {};
        for (int y = 0; y < 112; ++y) {
          for (int x = 0; x < 88; ++x) {
            double phase = 0.5 + 0.5 * std::sin(x * 0.6 + y * 0.45);
            double intensity = valley + (ridge - valley) * phase;
            // The forward model, inverse to ref_intensity: raw = white - g (k (I - p) - off),
            // rounded and clamped. Negative valleys push pixels into the clamp.
            double raw = std::clamp(std::round(r.white - g * (k * (intensity - p) - off)), 0.0, 255.0);
            pixels[y * 88 + x] = static_cast<uint8_t>(raw);
            ++histogram[pixels[y * 88 + x]];
          }
        }
        // The brute-force 99 % window of the frame gives its raw span.
        window_ref w = brute_window(histogram, 99);
        if (w.low == w.high) {
          // Clipped flat: nothing to calibrate on, the settings stay.
          ASSERT_EQ(1, cac_update_from_capture(context, &f));
          cac_settings_t after;
          cac_get_settings(context, &after);
          EXPECT_EQ(0, memcmp(&before, &after, sizeof before));
          continue;
        }
        ASSERT_EQ(0, cac_update_from_capture(context, &f));
        // Ridges closer than the 11 x 11 neighbourhood: every pixel is finger.
        ASSERT_EQ(std::vector<uint8_t>(88 * 112, 0xFF), std::vector<uint8_t>(context->mask, context->mask + 88 * 112));
        const int si = before.scale_index;
        auto intensity_of = [&](double v) { return ref_intensity(r, v, before.gain_index, before.gain_range,
                                                                 before.offset, si, before.pixel_ctl_offset); };
        // Intensities use the settings from before the update; the window's high raw end gives the
        // lower intensity, because intensity falls as raw rises.
        highs.push_back(intensity_of(w.high));
        lows.push_back(intensity_of(w.low));
        // Only the last twenty touches count, as in the ring.
        size_t from = highs.size() > 20 ? highs.size() - 20 : 0;
        double min_high = *std::min_element(highs.begin() + static_cast<long>(from), highs.end());
        double max_low = *std::max_element(lows.begin() + static_cast<long>(from), lows.end());
        // The mid intensity comes from the window's midpoint.
        ref_settings want = ref_choose(r, &limit, si, before.offset, min_high, max_low, intensity_of(w.midpoint));
        cac_settings_t got;
        cac_get_settings(context, &got);
        EXPECT_EQ(want.gain_index, got.gain_index) << valley << ".." << ridge;
        EXPECT_EQ(want.gain_range, got.gain_range) << valley << ".." << ridge;
        EXPECT_EQ(want.offset, got.offset) << valley << ".." << ridge;
        EXPECT_EQ(want.scale_index, got.scale_index) << valley << ".." << ridge;
        EXPECT_EQ(want.word, got.pixel_ctl_word) << valley << ".." << ridge;
        EXPECT_EQ(want.pco, got.pixel_ctl_offset) << valley << ".." << ridge;
        cac_settings_t reference;
        cac_get_reference_settings(context, &reference);
        // After the update, the reference settings are the ones the frame was taken under.
        EXPECT_EQ(0, memcmp(&before, &reference, sizeof before));
      }
      TearDown();
      context = nullptr;
      geometry = nullptr;
    }
  }
}

TEST(CacMap16, SpreadsTheWindowOverTheByteRange) {
  const uint32_t block[9] = {};
  cac_geometry_t* g = cac_geometry_create();
  cac_window_config_t window{88, 112, {}};
  cac_geometry_set_for_size(g, &window);
  // Chip 0x0423, revision 5, with an empty block.
  cac_context_t* c = cac_init(g, 0x0423, 5, 0, 1, 0, block, 1);
  ASSERT_NE(nullptr, c);
  // All samples in one 256-wide band map onto 0..255, in place.
  std::vector<uint16_t> samples(512);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(0x1200 + i % 256);
  // The output aliases the samples: the bytes are written over the first half of the samples
  // buffer.
  auto* bytes = reinterpret_cast<uint8_t*>(samples.data());
  // The 512 samples are passed as 32 x 16.
  ASSERT_EQ(0, cac_map_16bit(c, samples.data(), bytes, 32, 16));
  for (size_t i = 0; i < 512; ++i) ASSERT_EQ(i % 256, bytes[i]) << i;
  // Two bands: the window covers both, the lower band's start maps to 0.
  std::vector<uint16_t> two(1000);
  // The two values are 511 apart, so the window is compressed onto the byte range and the higher
  // value reaches 255.
  for (size_t i = 0; i < two.size(); ++i) two[i] = static_cast<uint16_t>(i < 500 ? 0x4000 : 0x41FF);
  std::vector<uint8_t> out(1000);
  ASSERT_EQ(0, cac_map_16bit(c, two.data(), out.data(), 100, 10));
  EXPECT_EQ(0, out[0]);
  EXPECT_EQ(255, out[999]);
  // A null context or a null sample pointer gives -1.
  EXPECT_EQ(-1, cac_map_16bit(nullptr, two.data(), out.data(), 100, 10));
  EXPECT_EQ(-1, cac_map_16bit(c, nullptr, out.data(), 100, 10));
  cac_destroy(c);
  cac_geometry_free(g);
}

TEST(CacHelpers, RowSumsAndEqualBytes) {
  const uint8_t image[6] = {1, 2, 3, 200, 200, 200};
  uint32_t sums[2];
  // One sum per row: 1 + 2 + 3 and 3 x 200.
  cac_sum_rows(image, 3, 2, sums);
  EXPECT_EQ(6u, sums[0]);
  EXPECT_EQ(600u, sums[1]);
  // The result is 1 when every byte matches and 0 otherwise.
  EXPECT_EQ(1, cac_all_bytes_equal(image + 3, 3));
  EXPECT_EQ(0, cac_all_bytes_equal(image, 3));
  uint8_t config[2] = {};
  vorantis_device_default_config(config);
  EXPECT_EQ(8, config[0]);
  EXPECT_EQ(1, config[1]);
}

}  // namespace
