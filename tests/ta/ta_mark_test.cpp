// Sensor mark map: the capture flattening and the gain update against a
// double-precision reference written from the rules, flat and saturated
// frames, and the stored block (round trip, XOR check, sizes, backup) read by
// an outside parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fp_ta.h"
#include "fp_ta_config.h"
#include "fp_ta_context.h"
#include "fp_tee_file.h"
#include "mark.h"
#include "ta_test_util.h"
#include "tee/file_faults.h"
#include "tee/heap.h"
#include "tee/log.h"
#include "vorantis_cac.h"

namespace {

using fp::test::file_exists;
using fp::test::read_file;

// W and H give the frame every test frame, reference and map uses, and N = 64 × 150 = 9600 is its
// pixel count, indexed row-major as y * W + x.
constexpr int W = 64;
constexpr int H = 150;
constexpr int N = W * H;
// kBackup is kMain with ".bak" appended; the file tests check whether a store or load leaves it
// behind.
const std::string kMain = "/data/system/users/0/fpdata/fp_mark_cfg_0";
const std::string kBackup = kMain + ".bak";

// ---------------------------------------------------------------------------
// Reference, in double precision.

// Intensity under the reference settings of a fresh 0x0423 context without a
// configuration block: gain entry 15 (1.0), offset 0, scale 1.0, no
// pixel-control offset.
double ref_intensity(double v) { return 2.8935 + (127.0 - v); }

// Weight that falls from 1 at the centre to 0 at distance radius: the distance becomes 90 / radius
// degrees per pixel, capped at 90. With radius 15, (0,0) gives cos 0° = 1 and (9,12), distance 15,
// gives cos 90° = 0.
double ref_cos(int i, int j, int radius) {
  double deg = std::min(90.0 / radius * std::sqrt(static_cast<double>(i * i + j * j)), 90.0);
  return std::cos(deg * M_PI / 180.0);
}

// Cosine-weighted sum, not mean, over a window × window square with edges clamped (replicated).
// The weights always use radius 15, so for window 21 the corner (10,10) still weighs cos 84.85° ≈
// 0.09, while for window 31 the corners past distance 15 weigh 0.
std::vector<double> ref_smooth(const std::vector<double>& in, int window) {
  int r = window / 2;
  std::vector<double> out(N);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      double sum = 0;
      for (int i = -r; i <= r; ++i) {
        for (int j = -r; j <= r; ++j) {
          int yy = std::clamp(y + i, 0, H - 1);
          int xx = std::clamp(x + j, 0, W - 1);
          sum += in[yy * W + xx] * ref_cos(i, j, 15);
        }
      }
      out[y * W + x] = sum;
    }
  }
  return out;
}

// Mask values: 0 for a saturated pixel (255), 0x80 for an unsaturated pixel with a saturated
// 8-neighbour, 0xFF for every other pixel.
std::vector<uint8_t> ref_mask(const std::vector<uint8_t>& px) {
  std::vector<uint8_t> mask(N);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      uint8_t m = 0xFF;
      if (px[y * W + x] == 255) {
        m = 0;
      } else {
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            int yy = y + dy;
            int xx = x + dx;
            if (yy >= 0 && yy < H && xx >= 0 && xx < W && px[yy * W + xx] == 255) m = 0x80;
          }
        }
      }
      mask[y * W + x] = m;
    }
  }
  return mask;
}

// Nearest pixel of the mask value in the window of radius r, first in
// row-major order on ties.
bool ref_nearest(const std::vector<uint8_t>& mask, uint8_t value, int x, int y, int r, int* qx, int* qy) {
  // best holds the squared distance; the strict < keeps the first pixel met in row-major order on
  // ties, and false is returned when no pixel of that value lies in the window.
  int best = -1;
  for (int dy = -r; dy <= r; ++dy) {
    for (int dx = -r; dx <= r; ++dx) {
      int yy = y + dy;
      int xx = x + dx;
      if (yy < 0 || yy >= H || xx < 0 || xx >= W || mask[yy * W + xx] != value) continue;
      int d2 = dx * dx + dy * dy;
      if (best < 0 || d2 < best) {
        best = d2;
        *qx = xx;
        *qy = yy;
      }
    }
  }
  return best >= 0;
}

// Reference flattening: the intensity times the gain (1 with no map), optionally smoothed with
// window 31, then rescaled so that the threshold t maps to 200 and the maximum intensity to 50.
// Only 0xFF pixels are rewritten; saturated and border pixels keep their raw values.
std::vector<uint8_t> ref_capture(const std::vector<uint8_t>& px, const std::vector<double>& gains, bool filter) {
  std::vector<uint8_t> mask = ref_mask(px);
  std::vector<double> img(N);
  for (int i = 0; i < N; ++i) img[i] = ref_intensity(px[i]) * (gains.empty() ? 1.0 : gains[i]);
  if (filter) img = ref_smooth(img, 31);
  uint32_t hist[256] = {};
  uint32_t masked = 0;
  double lo = 0;
  double hi = 0;
  bool first = true;
  for (int i = 0; i < N; ++i) {
    if (mask[i] == 0) {
      ++masked;
      continue;
    }
    // The histogram and extremes cover unmasked pixels only; the intensity is truncated and
    // clamped into 0..255 so that negative or large intensities still land in a bin.
    ++hist[static_cast<int>(std::clamp(std::trunc(img[i]), 0.0, 255.0))];
    if (first || img[i] < lo) lo = img[i];
    if (first || img[i] > hi) hi = img[i];
    first = false;
  }
  std::vector<uint8_t> out = px;
  // With every pixel saturated there is nothing to scale and the frame comes back unchanged.
  if (masked == N) return out;
  int32_t low = 0;
  cac_histogram_window_mean(hist, &low, nullptr, nullptr, nullptr, nullptr, 90);
  // With any saturated pixel the threshold is the low window mean cac_histogram_window_mean gives
  // for 90; otherwise it is the plain minimum intensity.
  double t = masked != 0 ? low : lo;
  // A flat frame has hi == t; the range then becomes 1, so every pixel maps to exactly 200.
  double range = hi - t > 0 ? hi - t : 1.0;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      int i = y * W + x;
      if (mask[i] != 0xFF) continue;
      // Example: levels 180, 120, 60 give intensities -50.1065, 9.8935, 69.8935; t = -50.1065 and
      // range = 120, so 120 maps to 0.5 × -150 + 200 = 125.
      double v = std::clamp((img[i] - t) / range * -150.0 + 200.0, 0.0, 255.0);
      int qx = 0;
      int qy = 0;
      // A pixel with a border pixel within radius 2 is pulled towards that pixel's raw value, with
      // weight cos 45° ≈ 0.71 at distance 1 and cos 63.6° ≈ 0.44 at distance √2.
      if (ref_nearest(mask, 0x80, x, y, 2, &qx, &qy)) {
        double w = ref_cos(qx - x, qy - y, 2);
        v = v * (1 - w) + w * px[qy * W + qx];
      }
      // The cast truncates, and the float code may round differently; expect_bytes_near allows one
      // level for that.
      out[i] = static_cast<uint8_t>(v);
    }
  }
  return out;
}

// The gains after folding the capture `px` as the n-th image into `old`.
std::vector<double> ref_fold(const std::vector<uint8_t>& px, const std::vector<double>& old_gains, int n) {
  // Reference fold: the raw gain is the mean smoothed intensity (window 21) over unmasked pixels
  // divided by the pixel's own smoothed intensity, clamped to 0.1..2.0, and then averaged into the
  // old gains as the n-th image.
  std::vector<uint8_t> mask = ref_mask(px);
  bool masked = std::count(mask.begin(), mask.end(), 0) != 0;
  std::vector<double> img(N);
  for (int i = 0; i < N; ++i) img[i] = ref_intensity(px[i]);
  std::vector<double> s = ref_smooth(img, 21);
  double total = 0;
  int counted = 0;
  for (int i = 0; i < N; ++i) {
    if (mask[i] != 0) {
      total += s[i];
      ++counted;
    }
  }
  // max(counted, 1) avoids dividing by zero when every pixel is saturated; in that case every gain
  // keeps its old value anyway.
  double m = total / std::max(counted, 1);
  // For n == 1 the old gain is 1.0 everywhere and old_gains is never read, so the first fold may
  // pass an empty vector.
  auto old = [&](int i) { return n == 1 ? 1.0 : old_gains[i]; };
  std::vector<double> out(N);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      int i = y * W + x;
      double g = old(i);
      if (mask[i] != 0) {
        g = std::clamp(m / s[i], 0.1, 2.0);
        int qx = 0;
        int qy = 0;
        // The second call overwrites qx, qy with the nearest saturated pixel, so the blend weight
        // uses the distance to it and the old gain taken is its own; both a border and a saturated
        // pixel must lie within 15.
        if (masked && ref_nearest(mask, 0x80, x, y, 15, &qx, &qy) && ref_nearest(mask, 0, x, y, 15, &qx, &qy)) {
          double w = ref_cos(qx - x, qy - y, 15);
          g = g * (1 - w) + w * old(qy * W + qx);
        }
      }
      // Running mean: with n = 2, g = 1.2 and old 1.0 the gain becomes 1.1; a saturated pixel has
      // g = old and keeps it exactly.
      out[i] = (g + (n - 1) * old(i)) / n;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Frames.

// Uneven sensitivity and a few marks, no saturation.
std::vector<uint8_t> marked_frame(int seed) {
  std::vector<uint8_t> px(N);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      // The terms keep v within about 18..182, and the clamp to 1..254 makes sure no pixel is ever
      // 255, so this frame has no saturation.
      double v = 100 + 40 * std::sin(x / 7.0 + seed) + 30 * std::cos(y / 11.0) + 12 * std::sin((x + 2 * y) * 0.9);
      // A disc of radius √40 around (30,70) darkened by 35 stands for a mark.
      if ((x - 30) * (x - 30) + (y - 70) * (y - 70) < 40) v -= 35;  // a mark
      px[y * W + x] = static_cast<uint8_t>(std::clamp(v, 1.0, 254.0));
    }
  }
  return px;
}

// The same with saturated air along one edge and a few saturated specks.
std::vector<uint8_t> saturated_frame() {
  std::vector<uint8_t> px = marked_frame(3);
  // Row y saturates x = 0..19 - y for y = 0..11, a triangle of 174 pixels in the top-left corner,
  // plus the two specks below.
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 20 - y; ++x) px[y * W + x] = 255;
  }
  px[80 * W + 40] = 255;
  px[120 * W + 5] = 255;
  return px;
}

vorantis_frame_t frame_of(std::vector<uint8_t>& px) {
  // The frame points into px without copying, so compensation writes into px, and px must outlive
  // the frame; capacity is the vector's size.
  return vorantis_frame_t{W, H, 508, 8, 1, 0, 1, px.data(), static_cast<int32_t>(px.size())};
}

std::vector<double> gains_of_map() {
  std::vector<double> g(N);
  // Reads every gain from whatever block mark_context holds now, so the result depends on the last
  // fold or load.
  for (int i = 0; i < N; ++i) g[i] = mark_gain(mark_context->data, static_cast<uint32_t>(i));
  return g;
}

class MarkMap : public ::testing::Test {
 protected:
  // Each test starts from a fresh map and a cac context for a W × H geometry, built with the same
  // arguments as the fuzz target's.
  void SetUp() override {
    qsee_log_set_mask(0x18);
    tee_log_clear();
    fp::test::install_test_device_secret();
    ASSERT_EQ(0, mark_init());
    geometry_ = cac_geometry_create();
    cac_window_config_t window{W, H, {}};
    cac_geometry_set_for_size(geometry_, &window);
    cac_ = cac_init(geometry_, 0x0423, 5, 0, 1, 0, nullptr, 1);
    ASSERT_NE(nullptr, cac_);
    context_ = fp_ta_get_context();
  }
  void TearDown() override {
    // fp_ta_config_deinit also undoes any fp_ta_config_init a test made.
    mark_deinit();
    cac_destroy(cac_);
    cac_geometry_free(geometry_);
    fp_ta_config_deinit();
  }

  // Captures `px` through the map and folds it in; returns the flattened frame.
  std::vector<uint8_t> capture_and_fold(const std::vector<uint8_t>& px) {
    // The capture flattens the copy through the current map, and the image call then folds that
    // flattened frame into the map, raising its count by one.
    std::vector<uint8_t> copy = px;
    vorantis_frame_t f = frame_of(copy);
    EXPECT_EQ(0, mark_compensate_capture(cac_, &f));
    EXPECT_EQ(0, mark_compensate_image(cac_, &f));
    return copy;
  }

  // Maps a device path to the host file under root_, for direct file checks.
  std::string host(const std::string& p) const { return root_.host(p); }

  fp::test::DeviceRoot root_;
  cac_geometry_t* geometry_ = nullptr;
  cac_context_t* cac_ = nullptr;
  fp_ta_context* context_ = nullptr;
};

void expect_bytes_near(const std::vector<uint8_t>& want, const std::vector<uint8_t>& got, const char* what) {
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // One level of slack covers float versus double rounding just before truncation.
    ASSERT_LE(std::abs(int(want[i]) - int(got[i])), 1) << what << " pixel " << i;
  }
}

void expect_gains_near(const std::vector<double>& want, const std::vector<double>& got, const char* what) {
  for (int i = 0; i < N; ++i) {
    ASSERT_TRUE(std::isfinite(got[i])) << what << " pixel " << i;
    // Relative 2e-5 plus absolute 1e-6, so gains near zero are not held to an impossible relative
    // bound.
    ASSERT_NEAR(want[i], got[i], 2e-5 * std::fabs(want[i]) + 1e-6) << what << " pixel " << i;
  }
}

TEST_F(MarkMap, CaptureFlatteningMatchesReference) {
  struct {
    const char* what;
    std::vector<uint8_t> frame;
    bool with_map;
    bool filter;
  } cases[] = {
      {"no map", marked_frame(1), false, false},
      {"no map, saturated edge", saturated_frame(), false, false},
      {"with map", marked_frame(2), true, false},
      {"with map, saturated edge", saturated_frame(), true, false},
      {"smoothed", marked_frame(2), false, true},
  };
  // Each case reinitialises the map, so a map only exists when the case folds marked_frame(5)
  // itself, and the gains the reference uses are read back after that single fold.
  for (auto& c : cases) {
    mark_deinit();
    ASSERT_EQ(0, mark_init());
    if (c.filter) {
      // The filter case enables mark_filter_enable, which the reference matches with its 31
      // smoothing; the config is torn down at the end of every case.
      ASSERT_EQ(0, fp_ta_config_init(0x0423));
      fp_config->mark_filter_enable = 1;
    }
    std::vector<double> gains;
    if (c.with_map) {
      capture_and_fold(marked_frame(5));
      gains = gains_of_map();
    }
    std::vector<uint8_t> got = c.frame;
    vorantis_frame_t f = frame_of(got);
    ASSERT_EQ(0, mark_compensate_capture(cac_, &f)) << c.what;
    expect_bytes_near(ref_capture(c.frame, gains, c.filter), got, c.what);
    fp_ta_config_deinit();
  }
}

// The smoothing's window sum bit for bit as a plain float transcription (the
// same terms in the same order, each product rounded before its sum), on
// random images and weights for both windows the map uses, values at very
// different scales included, whatever inner loops the build uses.
TEST(MarkWindowSum, BitForBitAsAPlainTranscription) {
  // A fixed seed keeps the images reproducible; 21 and 31 are the map's windows, 1 and 3 are small
  // edge cases, and the padded image gives every output pixel a full window.
  std::mt19937 rng(53);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (uint32_t side : {21u, 31u, 1u, 3u}) {
    const int pw = W + static_cast<int>(side) - 1, ph = H + static_cast<int>(side) - 1;
    for (int trial = 0; trial < 2; ++trial) {
      std::vector<float> padded(static_cast<size_t>(pw) * ph), weights(side * side), out(N);
      // Trial 0 stays within ±300; trial 1 scales each value by a power of two between 2^-20 and
      // 2^19, so any reordering of the sum would change the rounding.
      for (float& v : padded) v = unit(rng) * (trial == 0 ? 300.0f : std::ldexp(1.0f, static_cast<int>(rng() % 40) - 20));
      for (float& v : weights) v = unit(rng);
      mark_window_sum(padded.data(), weights.data(), side, out.data());
      for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
          float sum = 0.0f;
          for (uint32_t i = 0; i < side; ++i) {
            for (uint32_t j = 0; j < side; ++j) {
              // volatile forces each product to be rounded to float before it is added, keeping
              // fused multiply-add or reordering out of the reference; memcmp then compares the
              // exact bit patterns.
              const volatile float term = padded[(y + i) * pw + x + j] * weights[i * side + j];
              sum = sum + term;
            }
          }
          ASSERT_EQ(std::memcmp(&sum, &out[y * W + x], sizeof sum), 0)
              << "side " << side << " trial " << trial << " at " << x << "," << y << ": " << out[y * W + x]
              << " instead of " << sum;
        }
      }
    }
  }
}

TEST_F(MarkMap, ReferenceLevelMapsTo200AndMaximumTo50) {
  // Three levels, no saturation: the brightest raw value has the smallest
  // intensity (the reference, 200), the darkest the largest (50).
  std::vector<uint8_t> px(N, 120);
  px[10] = 180;
  px[20] = 60;
  std::vector<uint8_t> got = px;
  vorantis_frame_t f = frame_of(got);
  ASSERT_EQ(0, mark_compensate_capture(cac_, &f));
  // 180 has the smallest intensity, -50.1065, and becomes t; 60 has the largest, 69.8935, so the
  // range is 120.
  EXPECT_EQ(200, got[10]);
  EXPECT_EQ(50, got[20]);
  // 120 lies at (60 / 120) of the range: 200 - 75.
  EXPECT_EQ(125, got[0]);
}

TEST_F(MarkMap, GainUpdateMatchesReference) {
  // The first fold starts from an empty map, so n = 1 and no old gains are needed.
  std::vector<uint8_t> a = marked_frame(1);
  capture_and_fold(a);
  EXPECT_EQ(1, mark_update_count(mark_context->data));
  std::vector<double> after_a = ref_fold(a, {}, 1);
  expect_gains_near(after_a, gains_of_map(), "first fold");

  // The second image has saturated pixels: their gains stay, and the pixels
  // near the saturation lean towards the old gain of the nearest saturated
  // pixel.
  std::vector<uint8_t> b = saturated_frame();
  // The second fold needs the gains from before it as the reference's old map.
  std::vector<double> before = gains_of_map();
  capture_and_fold(b);
  EXPECT_EQ(2, mark_update_count(mark_context->data));
  EXPECT_NE(0u, mark_context->masked_count);
  expect_gains_near(ref_fold(b, before, 2), gains_of_map(), "second fold");
  for (int i = 0; i < N; ++i) {
    if (b[i] == 255) {
      // A saturated pixel's gain must equal its old gain to float precision.
      ASSERT_FLOAT_EQ(static_cast<float>(before[i]), static_cast<float>(gains_of_map()[i]));
    }
  }
}

// Every level folds into a fresh map; edge clamping gives a flat image the same smoothed sum at
// every pixel, so m / s is 1 whatever the intensity's sign, and level 255 leaves every gain
// untouched.
TEST_F(MarkMap, FlatAndSaturatedFramesGiveNoNaN) {
  struct {
    const char* what;
    uint8_t level;
  } cases[] = {
      {"flat", 100},
      {"dark flat", 0},      // large intensities
      {"saturated", 255},    // every pixel keeps its gain
      {"below zero", 200},   // every intensity negative
      {"zero", 130},         // intensities of almost 0
  };
  for (const auto& c : cases) {
    mark_deinit();
    ASSERT_EQ(0, mark_init());
    std::vector<uint8_t> px(N, c.level);
    vorantis_frame_t f = frame_of(px);
    ASSERT_EQ(0, mark_compensate_capture(cac_, &f)) << c.what;
    ASSERT_EQ(0, mark_compensate_image(cac_, &f)) << c.what;
    EXPECT_EQ(1, mark_update_count(mark_context->data)) << c.what;
    for (int i = 0; i < N; ++i) {
      ASSERT_FLOAT_EQ(1.0f, mark_gain(mark_context->data, static_cast<uint32_t>(i))) << c.what << " " << i;
    }
    if (c.level != 255) {
      // A flat frame is at its reference level everywhere.
      for (int i = 0; i < N; ++i) ASSERT_EQ(200, px[i]) << c.what << " " << i;
    }
    // A later capture through the map stays finite too.
    std::vector<uint8_t> again = marked_frame(4);
    vorantis_frame_t g = frame_of(again);
    ASSERT_EQ(0, mark_compensate_capture(cac_, &g)) << c.what;
  }
}

TEST_F(MarkMap, RefusesWhatItCannotUse) {
  std::vector<uint8_t> px(N, 100);
  vorantis_frame_t f = frame_of(px);
  // A null cac or frame, a geometry other than W × H, a capacity one pixel short, and any call
  // after mark_deinit must each return -1.
  EXPECT_EQ(-1, mark_compensate_capture(nullptr, &f));
  EXPECT_EQ(-1, mark_compensate_capture(cac_, nullptr));
  vorantis_frame_t wrong = f;
  wrong.width = 88;
  wrong.height = 112;
  EXPECT_EQ(-1, mark_compensate_capture(cac_, &wrong));
  wrong = f;
  wrong.capacity = N - 1;
  EXPECT_EQ(-1, mark_compensate_capture(cac_, &wrong));
  EXPECT_EQ(-1, mark_compensate_image(cac_, nullptr));
  mark_deinit();
  EXPECT_EQ(-1, mark_compensate_capture(cac_, &f));
  EXPECT_EQ(-1, mark_compensate_image(cac_, &f));
  EXPECT_EQ(-1, fp_load_mark_data_from_file(context_, 0));
  EXPECT_EQ(-1, fp_store_mark_data_to_file(context_));
}

TEST(MarkMapMemory, InitFailsCleanlyAndDeinitFreesAll) {
  // Every failing run must return -12, mark_context must be set exactly when init returns 0, and
  // the sweep must see exactly seven failing runs.
  int failures = fp::test::sweep_allocation_failures(
      [] {
        int rc = mark_init();
        EXPECT_EQ(rc == 0, mark_context != nullptr);
        mark_deinit();
        return rc;
      },
      [](int, int result) { EXPECT_EQ(-12, result); });
  EXPECT_EQ(7, failures);
}

// A compensation allocates its work area for the call only: without memory
// it refuses with -12 and leaves the frame, the kept capture and the map as
// they were; with it, the result is the one the map gives otherwise.
TEST_F(MarkMap, CompensationWithoutMemoryChangesNothing) {
  // The live heap count taken before a capture and fold must be the same after it, so the work
  // areas are freed before the calls return.
  const size_t resting = tee_heap_live_count();
  capture_and_fold(marked_frame(5));
  EXPECT_EQ(tee_heap_live_count(), resting);
  const std::vector<uint8_t> frame = saturated_frame();
  std::vector<uint8_t> want = frame;
  vorantis_frame_t w = frame_of(want);
  auto block = [] { return std::vector<uint8_t>(mark_context->data, mark_context->data + MARK_DATA_SIZE); };
  const std::vector<uint8_t> map = block();
  // Kept copies of the mask and samples from the last capture; a capture that fails must leave
  // both unchanged.
  const std::vector<uint8_t> kept_mask(mark_context->mask, mark_context->mask + N);
  const std::vector<uint16_t> kept_samples(mark_context->samples, mark_context->samples + N);
  std::vector<uint8_t> got;
  int failures = fp::test::sweep_allocation_failures(
      [&] {
        got = frame;
        vorantis_frame_t f = frame_of(got);
        return mark_compensate_capture(cac_, &f);
      },
      [&](int, int result) {
        EXPECT_EQ(FP_TA_ERR_OUT_OF_MEMORY, result);
        EXPECT_EQ(got, frame);
        EXPECT_EQ(std::vector<uint8_t>(mark_context->mask, mark_context->mask + N), kept_mask);
        EXPECT_EQ(std::vector<uint16_t>(mark_context->samples, mark_context->samples + N), kept_samples);
      });
  // One failing run in each sweep, and the last successful run leaves its output in got, which
  // must equal a normal capture of the same frame.
  EXPECT_EQ(1, failures);
  ASSERT_EQ(0, mark_compensate_capture(cac_, &w));
  EXPECT_EQ(got, want);
  // A fold that runs out of memory must leave the block byte for byte; the count of 2 shows only
  // the sweep's successful run was folded after the first.
  failures = fp::test::sweep_allocation_failures([&] { return mark_compensate_image(cac_, &w); },
                                                 [&](int, int result) {
                                                   EXPECT_EQ(FP_TA_ERR_OUT_OF_MEMORY, result);
                                                   EXPECT_EQ(block(), map);
                                                 });
  EXPECT_EQ(1, failures);
  EXPECT_EQ(2, mark_update_count(mark_context->data));
}

// ---------------------------------------------------------------------------
// Files.

std::vector<uint8_t> block_now() {
  // Copy of the whole map block as it stands in memory.
  return std::vector<uint8_t>(mark_context->data, mark_context->data + MARK_DATA_SIZE);
}

// Decrypts the stored container with the test device secret, then has the block parser print the
// count, the chosen pixels' gains and the sum; any nonzero exit becomes "rejected".
std::string parse_block(const std::vector<uint8_t>& container, const std::string& pixels = "") {
  std::string plain;
  std::string secret = fp::test::to_hex(fp::test::test_device_secret());
  EXPECT_EQ(0, fp::test::run_command(fp::test::python_tool("fp_secure_file.py") + " " + secret, container, &plain));
  std::string parsed;
  int rc = fp::test::run_command(fp::test::python_tool("fp_mark_block.py") + " " + pixels,
                                 std::vector<uint8_t>(plain.begin(), plain.end()), &parsed);
  return rc == 0 ? parsed : "rejected";
}

TEST_F(MarkMap, StoreAndLoadRoundTrip) {
  capture_and_fold(marked_frame(1));
  capture_and_fold(saturated_frame());
  // A successful store leaves only the main file; the in-memory block then has an XOR of 0, so the
  // store sealed it in place.
  ASSERT_EQ(0, fp_store_mark_data_to_file(context_));
  EXPECT_TRUE(file_exists(host(kMain)));
  EXPECT_FALSE(file_exists(host(kBackup)));
  std::vector<uint8_t> stored = block_now();
  EXPECT_EQ(0, mark_xor_block(stored.data(), MARK_DATA_SIZE));

  // The outside parser agrees on the block.
  std::string parsed = parse_block(read_file(host(kMain)), "0 4321");
  double sum = 0;
  for (double g : gains_of_map()) sum += g;
  char line[96];
  EXPECT_NE(std::string::npos, parsed.find("count 2\n")) << parsed;
  snprintf(line, sizeof line, "gain 4321 %.6f\n", mark_gain(mark_context->data, 4321));
  EXPECT_NE(std::string::npos, parsed.find(line)) << parsed;
  // The parser's line ending in the gain sum at three decimals must agree with the sum over every
  // gain read back.
  snprintf(line, sizeof line, " %.3f\n", sum);
  EXPECT_NE(std::string::npos, parsed.find(line)) << parsed;

  // A fresh map loads the same block; the group id does not matter.
  mark_deinit();
  ASSERT_EQ(0, mark_init());
  // Group id 7 still loads the file stored for 0, and the load records kMain as main_path.
  ASSERT_EQ(0, fp_load_mark_data_from_file(context_, 7));
  EXPECT_EQ(stored, block_now());
  EXPECT_STREQ(kMain.c_str(), mark_context->main_path);
}

TEST_F(MarkMap, LoadFallsBackToTheBackupAndStartsEmptyWithoutFiles) {
  // Without any files a load succeeds and leaves a map with a count of 0.
  ASSERT_EQ(0, fp_load_mark_data_from_file(context_, 0));
  EXPECT_EQ(0, mark_update_count(mark_context->data));

  capture_and_fold(marked_frame(1));
  ASSERT_EQ(0, fp_store_mark_data_to_file(context_));
  std::vector<uint8_t> stored = block_now();
  // A store cut after its backup was written and the main file deleted.
  ASSERT_EQ(0, std::rename(host(kMain).c_str(), host(kBackup).c_str()));
  mark_deinit();
  ASSERT_EQ(0, mark_init());
  // With only the backup present the load takes its block, writes the main file again and removes
  // the backup.
  ASSERT_EQ(0, fp_load_mark_data_from_file(context_, 0));
  EXPECT_EQ(stored, block_now());
  EXPECT_TRUE(file_exists(host(kMain)));
  EXPECT_FALSE(file_exists(host(kBackup)));
}

// The store's steps, as the case names show, are writing the backup, deleting the main file and
// renaming; the new map reaches disk once the main file is gone, because a load then takes the
// backup.
TEST_F(MarkMap, FailedOrCutStoresLeaveAWholeMap) {
  capture_and_fold(marked_frame(1));
  ASSERT_EQ(0, fp_store_mark_data_to_file(context_));
  const std::vector<uint8_t> old_block = block_now();
  const std::vector<uint8_t> old_file = read_file(host(kMain));
  struct {
    const char* what;
    void (*fault)();
    bool stored;       // the store reports success
    bool new_on_disk;  // the next load gets the new map
    std::string log;
  } cases[] = {
      {"backup write fails", [] { tee_fs_fail_writes(1); }, false, false,
       "\"mark \"\"write " + kBackup + " failed, iRet:-5\""},
      {"delete fails", [] { tee_fs_fail_removes(1); }, true, true,
       "\"mark \"\"del " + kMain + " failed, is the first time write? ret:"},
      {"rename fails", [] { tee_fs_fail_renames(1); }, false, true, ""},
      {"cut before the backup", [] { tee_fs_crash_before_step(1); }, false, false, ""},
      {"cut inside the backup", [] { tee_fs_crash_inside_step(1, 100); }, false, false, ""},
      {"cut before the delete", [] { tee_fs_crash_before_step(2); }, false, false, ""},
      {"cut inside the delete", [] { tee_fs_crash_inside_step(2, 0); }, false, true, ""},
      {"cut before the rename", [] { tee_fs_crash_before_step(3); }, false, true, ""},
      {"cut inside the rename", [] { tee_fs_crash_inside_step(3, 0); }, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the same stored old map and no backup, then folds one more image so
    // that the new block differs.
    fp::test::write_file(host(kMain), old_file);
    std::remove(host(kBackup).c_str());
    mark_deinit();
    ASSERT_EQ(0, mark_init());
    ASSERT_EQ(0, fp_load_mark_data_from_file(context_, 0));
    ASSERT_EQ(old_block, block_now());
    capture_and_fold(saturated_frame());
    std::vector<uint8_t> new_block = block_now();
    // The copy is sealed so that it matches the block the store writes, with its XOR check filled
    // in.
    mark_seal_block(new_block.data(), MARK_DATA_SIZE);
    ASSERT_NE(old_block, new_block);

    tee_fs_faults_clear();
    tee_log_clear();
    c.fault();
    int32_t rc = fp_store_mark_data_to_file(context_);
    if (c.stored) {
      EXPECT_EQ(0, rc);
    } else {
      EXPECT_EQ(FP_TA_ERR_STORE, rc);
    }
    if (!c.log.empty()) {
      EXPECT_EQ(1u, fp::test::log_has(c.log));
    }
    tee_fs_faults_clear();  // reboot: the files decide
    mark_deinit();
    ASSERT_EQ(0, mark_init());
    EXPECT_EQ(0, fp_load_mark_data_from_file(context_, 0));
    // After the faults are cleared, the files alone decide whether the reload gets the new map or
    // the old one.
    EXPECT_EQ(c.new_on_disk ? new_block : old_block, block_now());
  }
}

TEST_F(MarkMap, CorruptOrWronglySizedBlocksLeaveAnEmptyMap) {
  capture_and_fold(marked_frame(1));
  // good is sealed, so its XOR check holds and it loads unchanged.
  mark_seal_block(mark_context->data, MARK_DATA_SIZE);
  const std::vector<uint8_t> good = block_now();

  // with_count and with_gain0 reseal after the change, so only the plausibility checks can refuse
  // those blocks; flipped leaves the check broken, and resized fails the size check first.
  auto with_count = [&](int32_t count) {
    std::vector<uint8_t> b = good;
    memcpy(b.data(), &count, 4);
    mark_seal_block(b.data(), MARK_DATA_SIZE);
    return b;
  };
  auto with_gain0 = [&](float gain) {
    std::vector<uint8_t> b = good;
    memcpy(b.data() + 8, &gain, 4);
    mark_seal_block(b.data(), MARK_DATA_SIZE);
    return b;
  };
  auto flipped = [&](size_t at) {
    std::vector<uint8_t> b = good;
    b[at] ^= 0x10;
    return b;
  };
  auto resized = [&](size_t size) {
    std::vector<uint8_t> b = good;
    b.resize(size, 0);
    return b;
  };
  struct {
    const char* what;
    std::vector<uint8_t> block;
    bool loads;
    const char* log;
  } cases[] = {
      {"whole", good, true, nullptr},
      {"count flipped", flipped(0), false, "crc verify mark data error !"},
      {"check flipped", flipped(4), false, "crc verify mark data error !"},
      {"gain flipped", flipped(5000), false, "crc verify mark data error !"},
      {"last byte flipped", flipped(MARK_DATA_SIZE - 1), false, "crc verify mark data error !"},
      {"negative count", with_count(-3), false, "crc verify mark data error !"},
      {"gain not a number", with_gain0(std::nanf("")), false, "crc verify mark data error !"},
      {"gain of 0", with_gain0(0.0f), false, "crc verify mark data error !"},
      {"one byte short", resized(MARK_DATA_SIZE - 1), false, "mark data file size"},
      {"one byte long", resized(MARK_DATA_SIZE + 1), false, "mark data file size"},
      {"far too long", resized(MARK_DATA_SIZE + 1024), false, "mark data file size too big!!!"},
  };
  for (const auto& c : cases) {
    tee_log_clear();
    // Each case overwrites the main file through the TA file API and then loads it.
    ASSERT_EQ(0, fp_tee_file_write(kMain.c_str(), 0, c.block.data(), static_cast<uint32_t>(c.block.size())));
    int32_t rc = fp_load_mark_data_from_file(context_, 0);
    if (c.loads) {
      EXPECT_EQ(0, rc) << c.what;
      EXPECT_EQ(good, block_now()) << c.what;
      continue;
    }
    EXPECT_NE(0, rc) << c.what;
    // A refused block must leave the map count at 0 and log its reason; XOR and plausibility
    // failures share one message.
    EXPECT_EQ(0, mark_update_count(mark_context->data)) << c.what;
    EXPECT_EQ(0, mark_xor_block(mark_context->data, MARK_DATA_SIZE)) << c.what;  // all zero
    EXPECT_GE(fp::test::log_has(c.log), 1u) << c.what;
  }
  // An empty file is no map and no error.
  std::vector<uint8_t> nothing;
  // A zero-length file makes the load return 0 with an empty map and only log that the size could
  // not be read.
  fp::test::write_file(host(kMain), nothing);
  tee_log_clear();
  EXPECT_EQ(0, fp_load_mark_data_from_file(context_, 0));
  EXPECT_GE(fp::test::log_has("get file size failed !"), 1u);
}

}  // namespace
