// The spoof check's image stages: smoothing, Otsu, the kernel and period
// tables, block orientation and period on gratings of known angle and
// period, region labelling, and the flag image of whole images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sim/fp_finger.h"
#include "spoof_features.h"
#include "spoof_filters.h"
#include "spoof_segment.h"

namespace {

using Image = std::vector<uint8_t>;

// Ridges running at `degrees` (from the columns towards the rows, as the
// library measures them) with a period of `period` pixels.
Image grating(int32_t h, int32_t w, double degrees, double period, uint32_t seed = 1, int noise = 6) {
  // across is the signed distance perpendicular to the ridges, so at 0 degrees across = y and the
  // stripes run along the rows. Pixels are 128 plus 90 times the cosine of 2 * pi * across /
  // period, plus uniform noise within +-noise, clamped to 0..255.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-noise, noise);
  const double a = degrees * M_PI / 180;
  Image img(static_cast<size_t>(h) * w);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const double across = -x * std::sin(a) + y * std::cos(a);
      const double v = 128 + 90 * std::cos(2 * M_PI * across / period) + d(rng);
      img[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  return img;
}

// Orientations repeat every 180 degrees, so the difference is folded: 178 against 2 gives 176,
// then 180 - 176 = 4.
int angle_distance(int a, int b) {
  const int d = std::abs(a - b) % 180;
  return std::min(d, 180 - d);
}

// One byte per 16 x 16 block, with counts rounded up: 160 pixels give 10 blocks, 112 give 7 and 88
// give 6.
struct Maps {
  int32_t rows, cols;
  std::vector<uint8_t> orientation, coherence, third;
  Maps(int32_t h, int32_t w)
      : rows((h + 15) / 16),
        cols((w + 15) / 16),
        orientation(static_cast<size_t>(rows) * cols),
        coherence(orientation.size()),
        third(orientation.size()) {}
};

TEST(SpoofFilters, SmoothingRules) {
  // Down the columns, end pixels weigh 3:1 with their neighbour and inner pixels 1:2:1, truncated:
  // top (3*10+20)/4 = 12, middle (10+2*20+30)/4 = 20, bottom (20+3*30)/4 = 27.
  Image img = {10, 10, 10, 20, 20, 20, 30, 30, 30};
  spoof_smooth_121(img.data(), 3, 3);
  EXPECT_EQ(img, (Image{12, 12, 12, 20, 20, 20, 27, 27, 27}));
  // Along a row of two pixels: (3*0+100)/4 = 25 and (0+3*100)/4 = 75.
  Image two = {0, 100};  // only the end rules apply
  spoof_smooth_121(two.data(), 1, 2);
  EXPECT_EQ(two, (Image{25, 75}));
  Image one = {9};
  spoof_smooth_121(one.data(), 1, 1);
  EXPECT_EQ(one, Image{9});
}

// Otsu by its definition, every threshold computed from scratch.
int32_t otsu_brute_force(const Image& v) {
  // For each t, class 0 holds the pixels at or below t. Class means use integer division, and the
  // score is w0 * w1 * d^2. The >= comparison lets a later threshold win a tie, and the loop stops
  // once class 1 is empty.
  int32_t best = -1, threshold = 0;
  const int32_t n = static_cast<int32_t>(v.size());
  int64_t total = 0;  // values of 255 count as pixels but not in the total
  for (uint8_t x : v) total += x == 255 ? 0 : x;
  for (int32_t t = 0; t < 255; ++t) {
    int32_t w0 = 0;
    int64_t m0 = 0;
    for (uint8_t x : v)
      if (x <= t) {
        ++w0;
        m0 += x;
      }
    if (w0 == 0) continue;
    if (n - w0 == 0) break;
    const int64_t d = (total - m0) / (n - w0) - m0 / w0;
    const int64_t score = static_cast<int64_t>(w0) * (n - w0) * d * d;
    if (score >= best) {
      best = static_cast<int32_t>(score);
      threshold = t;
    }
  }
  return threshold;
}

TEST(SpoofFilters, OtsuAgainstBruteForce) {
  std::mt19937 rng(4);
  for (int round = 0; round < 400; ++round) {
    Image v(256);
    // Four kinds of input in turn: uniform noise, two clusters, a dark range with a third of the
    // pixels at 255, and a narrow band of 100..102.
    const int kind = round % 4;
    for (auto& x : v) {
      if (kind == 0) x = static_cast<uint8_t>(rng());
      if (kind == 1) x = static_cast<uint8_t>(rng() % 2 ? 40 + rng() % 30 : 180 + rng() % 76);
      if (kind == 2) x = static_cast<uint8_t>(rng() % 3 == 0 ? 255 : rng() % 120);
      if (kind == 3) x = static_cast<uint8_t>(100 + rng() % 3);
    }
    int32_t score = -1;
    ASSERT_EQ(spoof_otsu_threshold(v.data(), 256, &score), otsu_brute_force(v)) << round;
    ASSERT_GE(score, 0);
  }
  Image same(256, 90);
  // Every t below 90 leaves class 0 empty, and t = 90 leaves class 1 empty, so no threshold is
  // ever scored and the result stays 0.
  EXPECT_EQ(spoof_otsu_threshold(same.data(), 256, nullptr), 0);
  Image two(256, 10);
  std::fill(two.begin() + 128, two.end(), 200);
  // Every threshold from 10 to 199 splits the same way: the later wins.
  EXPECT_EQ(spoof_otsu_threshold(two.data(), 256, nullptr), 199);
}

TEST(SpoofFilters, KernelPeriodAndWaveletTablesFollowTheirRules) {
  for (int32_t type = 0; type < SPOOF_KERNEL_TYPES; ++type) {
    int32_t length = 0;
    // Each kernel must be symmetric, and spoof_kernel_sums must hold 128 times its tap sum.
    const int32_t* taps = spoof_kernel_taps(type, &length);
    int32_t sum = 0;
    for (int32_t i = 0; i < length; ++i) {
      sum += taps[i];
      EXPECT_EQ(taps[i], taps[length - 1 - i]) << "type " << type << " is symmetric";
    }
    EXPECT_EQ(spoof_kernel_sums[type], 128 * sum) << type;

    // The filter is the plain convolution around source[l + 7].
    int32_t source[34], out[20];
    // out[l] is centred on source[l + 7], so a kernel of 15 taps reads from source[l] to source[l
    // + 14]; at l = 19 that reaches source[33], the last element.
    for (int32_t i = 0; i < 34; ++i) source[i] = (i * 37) % 255 - 60;
    spoof_filter_row(source, type, out);
    for (int32_t l = 0; l < 20; ++l) {
      int32_t want = 0;
      for (int32_t i = 0; i < length; ++i) want += taps[i] * source[l + 7 - length / 2 + i];
      EXPECT_EQ(out[l], want) << type << " " << l;
    }
  }
  int32_t length = 0;
  // Type 9 returns the same taps as type 7.
  EXPECT_EQ(spoof_kernel_taps(9, &length), spoof_kernel_taps(7, nullptr));  // 7 and above filter as 7
  for (int32_t bin = 2; bin <= 16; ++bin)
    EXPECT_EQ(spoof_period_table[bin - 2], std::min(255, static_cast<int>(std::lround(512.0 / bin)))) << bin;
  for (int32_t k = 0; k < 16; ++k)
    EXPECT_EQ(spoof_wavelet_high_pass[k], (k % 2 ? 1 : -1) * spoof_wavelet_low_pass[15 - k]) << k;
  EXPECT_EQ(spoof_period_kernel_type(32), 0);
  EXPECT_EQ(spoof_period_kernel_type(160), 4);
  EXPECT_EQ(spoof_period_kernel_type(255), 7);
  EXPECT_EQ(spoof_period_kernel_type(0), 0);
}

// Gratings of every orientation: interior blocks within 5 degrees and a
// clear coherence; periods of the frequency bins exactly, and a period
// between bins on the nearer one.
TEST(SpoofBlocks, GratingsGiveTheirOrientationAndPeriod) {
  const int32_t h = 160, w = 160;
  int worst = 0;
  for (int degrees = 0; degrees < 180; degrees += 7) {
    for (int bin : {3, 4, 5, 6}) {
      // A period of 32 / bin pixels, so bins 3..6 give 10.67, 8, 6.4 and 5.33 pixels. The expected
      // period byte is 512 / bin, for example 128 for bin 4.
      const Image img = grating(h, w, degrees, 32.0 / bin, degrees + bin);
      Maps m(h, w);
      spoof_block_orientation(img.data(), h, w, m.orientation.data(), m.coherence.data(), m.third.data(), m.rows,
                              m.cols);
      std::vector<uint8_t> periods(m.orientation.size());
      spoof_block_periods(img.data(), h, w, m.orientation.data(), periods.data(), m.rows, m.cols);
      // The outer ring of blocks is skipped because those blocks reach the image edge.
      for (int32_t by = 1; by + 1 < m.rows; ++by)
        for (int32_t bx = 1; bx + 1 < m.cols; ++bx) {
          const int32_t i = by * m.cols + bx;
          ASSERT_GE(m.orientation[i], 1);
          ASSERT_LE(m.orientation[i], 180);
          worst = std::max(worst, angle_distance(m.orientation[i], degrees));
          ASSERT_LE(angle_distance(m.orientation[i], degrees), 5) << degrees << " block " << by << "," << bx;
          ASSERT_GE(m.coherence[i], 200) << degrees;
          ASSERT_EQ(periods[i], spoof_period_table[bin - 2]) << degrees << " degrees, bin " << bin;
        }
    }
  }
  std::printf("gratings: worst block orientation error %d degrees\n", worst);

  // Nine pixels lie between the bins of 8 (3.56 periods) and 10.67 pixels.
  const Image img = grating(h, w, 30, 9.0);
  Maps m(h, w);
  spoof_block_orientation(img.data(), h, w, m.orientation.data(), m.coherence.data(), m.third.data(), m.rows, m.cols);
  std::vector<uint8_t> periods(m.orientation.size());
  spoof_block_periods(img.data(), h, w, m.orientation.data(), periods.data(), m.rows, m.cols);
  for (int32_t by = 2; by + 2 < m.rows; ++by)
    for (int32_t bx = 2; bx + 2 < m.cols; ++bx) EXPECT_NEAR(periods[by * m.cols + bx], 144, 27);
}

TEST(SpoofBlocks, NoOrientationLeavesTheImageAndTheDefaultPeriod) {
  const int32_t h = 64, w = 80;
  Image img = grating(h, w, 45, 8);
  const Image before = img;
  Maps m(h, w);
  // All-zero orientations mean that no block has a direction. The 7s must all become
  // SPOOF_DEFAULT_PERIOD, and binarising must then leave the image untouched.
  std::vector<uint8_t> periods(m.orientation.size(), 7);
  spoof_block_periods(img.data(), h, w, m.orientation.data(), periods.data(), m.rows, m.cols);
  EXPECT_EQ(periods, std::vector<uint8_t>(periods.size(), SPOOF_DEFAULT_PERIOD));
  spoof_binarise_blocks(img.data(), h, w, m.orientation.data(), periods.data(), m.rows, m.cols);
  EXPECT_EQ(img, before);
}

// spoof_region_mask on hand-made block maps.
struct RegionCase {
  int32_t rows, cols;
  std::vector<uint8_t> orientation, coherence, mask;
  // '#' blocks get orientation 45 and the others 0, coherence is uniform, and the mask is
  // prefilled with 9 so that unwritten blocks are visible.
  RegionCase(int32_t r, int32_t c, const std::vector<const char*>& picture, uint8_t coherence_value = 200)
      : rows(r), cols(c), orientation(r * c), coherence(r * c, coherence_value), mask(r * c, 9) {
    for (int32_t y = 0; y < r; ++y)
      for (int32_t x = 0; x < c; ++x) orientation[y * c + x] = picture[y][x] == '#' ? 45 : 0;
  }
  std::vector<const char*> run() {
    spoof_region_mask(orientation.data(), coherence.data(), mask.data(), rows, cols);
    out.assign(rows, std::string(cols, '.'));
    for (int32_t i = 0; i < rows * cols; ++i) {
      // The mask must be nonzero exactly where an orientation remains, so every dropped block must
      // also have its orientation cleared.
      EXPECT_EQ(mask[i] != 0, orientation[i] != 0) << "orientation cleared outside the region";
      if (mask[i]) out[i / cols][i % cols] = '#';
    }
    std::vector<const char*> lines;
    for (auto& s : out) lines.push_back(s.c_str());
    return lines;
  }
  std::vector<std::string> out;
};

void expect_picture(const std::vector<const char*>& got, const std::vector<const char*>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_STREQ(got[i], want[i]) << "row " << i;
}

TEST(SpoofRegions, TheLargestConnectedAreaSurvives) {
  // The left area of five blocks beats the top-right area of three and the bottom-right pair.
  RegionCase c(4, 6, {"##..#.", "#..##.", "##....", "....##"});
  expect_picture(c.run(), {"##....", "#.....", "##....", "......"});

  // A U whose arms carry two labels until its bottom joins them.
  RegionCase u(3, 5, {"#...#", "#.#.#", "#####"});
  expect_picture(u.run(), {"#...#", "#.#.#", "#####"});

  RegionCase none(2, 3, {"...", "..."});
  expect_picture(none.run(), {"...", "..."});
}

TEST(SpoofRegions, CoherenceSeventyKeepsABlockAndSixtyNineDropsIt) {
  RegionCase c(2, 3, {"###", "###"}, 70);
  // Block 2 is the top-right block; dropping it alone leaves the rest connected.
  c.coherence[2] = 69;
  expect_picture(c.run(), {"##.", "###"});
}

// Equal areas: the smaller root label wins. The U (first in raster order)
// ends with root label 3, the area inside it with label 2.
TEST(SpoofRegions, EqualAreasGoToTheSmallerRootLabel) {
  RegionCase c(4, 14, {"#.##########.#", "#.##########.#", "#............#", "##############"});
  expect_picture(c.run(), {"..##########..", "..##########..", "..............", ".............."});
}

// Once labels 1..99 are in use, every block that would open a new label is
// dropped, even the largest area.
TEST(SpoofRegions, NoLabelBeyondNinetyNine) {
  std::vector<std::string> rows(24, std::string(20, '.'));
  // The single blocks sit on even rows 0..18 and even columns, ten per row, and four full rows at
  // the bottom form the largest area.
  for (int y = 0; y < 20; y += 2)
    for (int x = 0; x < 20; x += 2) rows[y][x] = '#';  // 100 single blocks
  for (int y = 20; y < 24; ++y) rows[y] = std::string(20, '#');
  std::vector<const char*> picture;
  for (auto& r : rows) picture.push_back(r.c_str());
  RegionCase c(24, 20, picture);
  std::vector<uint8_t> labels(c.orientation.size());
  for (size_t i = 0; i < labels.size(); ++i) labels[i] = c.orientation[i] ? 1 : 0;
  spoof_label_regions(labels.data(), 24, 20);
  // Labels are given in raster order: nine full rows of single blocks (90) plus nine more on row
  // 18 up to column 16 make 99.
  EXPECT_EQ(labels[18 * 20 + 16], 99);
  EXPECT_EQ(labels[18 * 20 + 18], 0);  // the 100th single block
  for (int i = 20 * 20; i < 24 * 20; ++i) ASSERT_EQ(labels[i], 0) << i;

  std::vector<std::string> want(24, std::string(20, '.'));
  // The bottom band never got a label, so every surviving area has one block, and the tie goes to
  // label 1 at (0,0).
  want[0][0] = '#';  // all areas of one block: label 1 wins
  std::vector<const char*> expected;
  for (auto& r : want) expected.push_back(r.c_str());
  expect_picture(c.run(), expected);
}

// Flag image checks: outer rows and columns 0, only the values the stage
// makes, and both line layers one pixel wide (no 2 x 2 square).
void expect_flag_image(const Image& flags, int32_t h, int32_t w) {
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t f = flags[y * w + x];
      // Only these values occur: 1 marks the region, and 2 and 4 add the dark-line and bright-line
      // layers.
      ASSERT_TRUE(f == 0 || f == 1 || f == 3 || f == 5) << static_cast<int>(f);
      if (y == 0 || x == 0 || y == h - 1 || x == w - 1) {
        ASSERT_EQ(f, 0) << y << "," << x;
      }
    }
  for (uint8_t bit : {2, 4})
    for (int32_t y = 0; y + 1 < h; ++y)
      for (int32_t x = 0; x + 1 < w; ++x) {
        const bool square = (flags[y * w + x] & bit) && (flags[y * w + x + 1] & bit) &&
                            (flags[(y + 1) * w + x] & bit) && (flags[(y + 1) * w + x + 1] & bit);
        ASSERT_FALSE(square) << "layer " << int(bit) << " at " << y << "," << x;
      }
}

// The image is taken by value and replaced by the segmentation in place, so the returned image is
// the flag image.
Image segment(Image img, int32_t h, int32_t w, Maps* m) {
  spoof_segment_blocks(img.data(), h, w, m->orientation.data(), m->coherence.data(), m->third.data(), m->rows, m->cols);
  return img;
}

TEST(SpoofSegment, AWhiteImageHasNoRegion) {
  const int32_t h = 112, w = 88;
  // Near-white 252, with every seventh pixel at 255.
  Image white(h * w, 252);
  for (size_t i = 0; i < white.size(); i += 7) white[i] = 255;
  Maps m(h, w);
  const Image flags = segment(white, h, w, &m);
  EXPECT_EQ(flags, Image(flags.size(), 0));
  EXPECT_EQ(m.orientation, std::vector<uint8_t>(m.orientation.size(), 0));
  std::vector<int32_t> values(SPOOF_FEATURE_COUNT, -1);
  Image consumed = flags;
  // Features are read from the white image and a copy of its flags; with no region, every feature
  // must be 0.
  spoof_extract_features(white.data(), consumed.data(), values.data(), h, w);
  EXPECT_EQ(values, std::vector<int32_t>(SPOOF_FEATURE_COUNT, 0));
}

TEST(SpoofSegment, GratingsGiveThinLinesOnTheirRidgesAndValleys) {
  const int32_t h = 112, w = 88;
  for (int degrees : {0, 30, 90, 135}) {
    const Image img = grating(h, w, degrees, 9, degrees);
    Maps m(h, w);
    const Image flags = segment(img, h, w, &m);
    expect_flag_image(flags, h, w);
    int32_t region = 0, dark = 0, dark_on_ridge = 0, bright = 0, bright_on_valley = 0;
    for (int32_t i = 0; i < h * w; ++i) {
      region += flags[i] != 0;
      if (flags[i] & 2) {
        ++dark;
        dark_on_ridge += img[i] < 128;
      }
      if (flags[i] & 4) {
        ++bright;
        bright_on_valley += img[i] >= 128;
      }
    }
    // The whole image but its frame is one region; the lines follow the
    // grating's dark and bright stripes.
    EXPECT_EQ(region, (h - 2) * (w - 2)) << degrees;
    EXPECT_GT(dark, h * w / 20) << degrees;
    EXPECT_GT(bright, h * w / 20) << degrees;
    // More than 95% of dark-line pixels must lie on grating pixels below 128, and likewise
    // bright-line pixels on pixels of 128 and above.
    EXPECT_GT(dark_on_ridge, dark * 95 / 100) << degrees;
    EXPECT_GT(bright_on_valley, bright * 95 / 100) << degrees;
  }
}

TEST(SpoofSegment, BoardTouchesGiveARegionAndThinLines) {
  // A simulated finger from seed 2024; the third size also shifts the pose by 5000 um.
  fp_finger* finger = fp_finger_create(2024);
  ASSERT_NE(finger, nullptr);
  struct Size {
    int32_t h, w;
    int32_t dx_um;
  };
  for (const Size& s : {Size{112, 88, 0}, Size{160, 160, 0}, Size{160, 160, 5000}}) {
    fp_sim_pose pose;
    fp_sim_pose_init(&pose);
    pose.x_um = s.dx_um;  // half the finger off the sensor
    Image img(static_cast<size_t>(s.h) * s.w);
    ASSERT_EQ(fp_finger_touch_grey(finger, &pose, static_cast<uint16_t>(s.h), static_cast<uint16_t>(s.w), img.data()),
              0);
    Maps m(s.h, s.w);
    const Image flags = segment(img, s.h, s.w, &m);
    expect_flag_image(flags, s.h, s.w);
    int32_t region = 0, lines = 0;
    for (uint8_t f : flags) {
      region += f != 0;
      lines += (f & 6) != 0;
    }
    // Centred touches must cover more than half the image. The shifted touch must cover more than
    // a sixth and less than three quarters.
    EXPECT_GT(region, s.h * s.w / (s.dx_um ? 6 : 2));
    EXPECT_GT(lines, region / 10);
    if (s.dx_um) {
      EXPECT_LT(region, s.h * s.w * 3 / 4);
    }
  }
  fp_finger_release(finger);
}

TEST(SpoofSegment, MapsThatDoNotCoverTheImageLeaveNoRegion) {
  const int32_t h = 64, w = 64;
  Image img = grating(h, w, 45, 8);
  std::vector<uint8_t> a(4), b(4), c(4);
  // 2 x 2 block maps cover only 32 x 32 of the 64 x 64 image, and the whole image comes back 0.
  spoof_segment_blocks(img.data(), h, w, a.data(), b.data(), c.data(), 2, 2);
  EXPECT_EQ(img, Image(img.size(), 0));
}

}  // namespace
