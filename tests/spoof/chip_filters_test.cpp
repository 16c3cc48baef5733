// Chip preprocessing filters against brute-force windows.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "chip_filters.h"
#include "classify_test_util.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

using classify_test::box_mean_ref;
using classify_test::Image;
using classify_test::random_image;
using classify_test::window_sum;

struct Size {
  int32_t cols, rows;
};

TEST(ChipBoxMean, MatchesTheWindowDefinitionForEveryRadius) {
  // Minimum sizes for each radius, the widest image, a tall one, and the
  // 112 x 88 sensor read as 88 columns of 112 rows.
  for (int32_t r = 0; r <= 33; ++r) {
    // For radii 1..32 the side is the smallest accepted size, 2r + 1. The copy radii, 0 and 33,
    // use 3.
    const int32_t side = r >= 1 && r <= 32 ? 2 * r + 1 : 3;
    const std::vector<Size> sizes = {{side, side}, {side + 1, side}, {160, side}, {88, 112}, {side, 190}};
    for (const Size& s : sizes) {
      // This skips sizes the filter refuses: too many pixels, or fewer rows than the window.
      if (s.cols * s.rows > CLASSIFY_MAX_PIXELS || (r >= 1 && r <= 32 && s.rows < 2 * r + 1)) continue;
      Image src = random_image(s.cols, s.rows, static_cast<uint32_t>(r));
      // Filling with 0xA5 makes any pixel the filter left unwritten show up as a mismatch.
      Image dst(src.size(), 0xA5);
      ASSERT_EQ(0, chip_box_mean(src.data(), dst.data(), s.cols, s.rows, r)) << r;
      EXPECT_EQ(box_mean_ref(src, s.cols, s.rows, r), dst) << "radius " << r << " " << s.cols << "x" << s.rows;
    }
  }
}

TEST(ChipBoxMean, CornerOfRadiusOneRoundsHalvesUp) {
  // (10 + 20 + 30 + 41 + 2) / 4 = 25 at the top-left corner.
  Image src(9, 0);
  // In a 3-wide image, indices 0, 1, 3 and 4 are the top-left 2 x 2 block, which is the whole
  // clipped radius-1 window at (0, 0).
  src[0] = 10;
  src[1] = 20;
  src[3] = 30;
  src[4] = 41;
  Image dst(9);
  ASSERT_EQ(0, chip_box_mean(src.data(), dst.data(), 3, 3, 1));
  EXPECT_EQ(25, dst[0]);
}

TEST(ChipBoxMean, RadiiOutsideOneToThirtyTwoCopy) {
  Image src = random_image(10, 4, 3);
  // This covers radii below, above and far above the range, including one past 16 bits, and every
  // one of them copies.
  for (int32_t r : {0, 33, -1, 1000, 65536 + 5}) {
    Image dst(src.size(), 0);
    ASSERT_EQ(0, chip_box_mean(src.data(), dst.data(), 10, 4, r)) << r;
    EXPECT_EQ(src, dst) << r;
  }
}

TEST(ChipBoxMean, RefusesWhatItCannotFilterAndWritesNothing) {
  Image src = random_image(160, 204, 5);
  Image dst(src.size(), 0x5A);
  // After every refusal dst must still equal this snapshot.
  const Image untouched = dst;
  struct Case {
    int32_t cols, rows, r;
  } cases[] = {
      {4, 5, 3},      // fewer than 2r + 1 columns
      {7, 6, 3},      // fewer than 2r + 1 rows
      {161, 10, 1},   // more than 160 columns
      {160, 205, 1},  // more than 32767 pixels
      {0, 10, 1},     {10, 0, 1}, {-4, 10, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CLASSIFY_ERR_SIZE, chip_box_mean(src.data(), dst.data(), c.cols, c.rows, c.r))
        << c.cols << "x" << c.rows << " r " << c.r;
    EXPECT_EQ(untouched, dst);
  }
  EXPECT_EQ(CLASSIFY_ERR_NULL, chip_box_mean(nullptr, dst.data(), 10, 10, 1));
  EXPECT_EQ(CLASSIFY_ERR_NULL, chip_box_mean(src.data(), nullptr, 10, 10, 1));
  // Identical source and destination are refused as a size error.
  EXPECT_EQ(CLASSIFY_ERR_SIZE, chip_box_mean(src.data(), src.data(), 10, 10, 1));
}

TEST(ChipBoxDeviation, MatchesTheDefinitionAndClampsBothEnds) {
  for (int32_t r : {1, 4, 9, 32}) {
    for (const Size& s : {Size{2 * r + 1, 2 * r + 1}, Size{88, 112}, Size{160, 2 * r + 5}}) {
      // Extreme pixels beside their means push d past both clamps.
      Image src = random_image(s.cols, s.rows, static_cast<uint32_t>(r) + 100, 0, 255);
      // Every seventh pixel alternates between 0 and 255, which places extremes beside ordinary
      // window means.
      for (size_t i = 0; i < src.size(); i += 7) src[i] = (i / 7) % 2 ? 255 : 0;
      Image hi(src.size());
      Image lo(src.size());
      ASSERT_EQ(0, chip_box_deviation16(src.data(), hi.data(), lo.data(), s.cols, s.rows, r));
      for (int32_t y = 0; y < s.rows; ++y) {
        for (int32_t x = 0; x < s.cols; ++x) {
          const size_t i = static_cast<size_t>(y) * s.cols + x;
          auto w = window_sum(src, s.cols, s.rows, x, y, r);
          // d is 128 times the pixel minus half of 256 times the window mean, with the division
          // floored before the shift.
          int64_t d = 128 * int64_t{src[i]} - ((256 * w.sum / w.count) >> 1);
          // Example: a pixel of 255 in a window whose sum is 0 gives d = 32640, clamped to 32768
          // (hi 128, lo 0). A pixel of 0 beside an all-255 window gives d = -32640, which becomes
          // 0.
          int64_t v = d < -16384 ? 0 : std::min<int64_t>(d + 16384, 32768);
          ASSERT_EQ(v, 256 * hi[i] + lo[i]) << r << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST(ChipBoxDeviation, RadiusOutsideTheRangeGivesCopyAndZero) {
  Image src = random_image(12, 12, 9);
  Image hi(src.size(), 1);
  Image lo(src.size(), 1);
  ASSERT_EQ(0, chip_box_deviation16(src.data(), hi.data(), lo.data(), 12, 12, 0));
  // At radius 0 hi receives a copy of the source and lo is zeroed.
  EXPECT_EQ(src, hi);
  EXPECT_EQ(Image(src.size(), 0), lo);
}

TEST(ChipBoxMeanPair, AveragesTheTwoMeansRoundingUp) {
  Image image = random_image(88, 112, 11);
  const Image original = image;
  Image a(image.size());
  Image b(image.size());
  // The input image is overwritten with the combined result, so the references are computed from
  // the saved original.
  ASSERT_EQ(0, chip_box_mean_pair(image.data(), a.data(), b.data(), 88, 112, 1, 2));
  Image ra = box_mean_ref(original, 88, 112, 1);
  Image rb = box_mean_ref(original, 88, 112, 2);
  EXPECT_EQ(ra, a);
  EXPECT_EQ(rb, b);
  // Adding 1 before the shift rounds halves up; for example, means of 3 and 4 give 4.
  for (size_t i = 0; i < image.size(); ++i) ASSERT_EQ((ra[i] + rb[i] + 1) >> 1, image[i]) << i;
}

// The stretch and smoothing of the normalisation on images whose normalised
// values are known: uniform and two-level images.
TEST(ChipPreprocess, UniformImagesNormaliseToZero) {
  for (uint8_t v : {0, 1, 128, 254, 255}) {
    Image img(30 * 20, v);
    ASSERT_EQ(0, chip_preprocess(img.data(), 30, 20));
    // Every level, including both extremes, must normalise to all zeros.
    EXPECT_EQ(Image(img.size(), 0), img) << int(v);
  }
}

TEST(ChipPreprocess, TopOfANarrowRangeSaturatesInsteadOfWrapping) {
  // One slightly brighter pixel on the top row (which the smoothing leaves
  // alone) of a flat field: the normalised values span a few steps only, so
  // 255 (max - min) / (max - min - 1) exceeds 255 at the top. It must read
  // 255, not the low 8 bits of that number.
  Image img(40 * 40, 100);
  // Index 20 is column 20 of the top row in a 40-wide image.
  img[20] = 104;
  ASSERT_EQ(0, chip_preprocess(img.data(), 40, 40));
  EXPECT_EQ(255, img[20]);
}

TEST(ChipPreprocess, ScratchFormLeavesTheSmoothedImageInT) {
  Image img = classify_test::grating(88, 112, 0.6, 9.0, 3);
  Image plain = img;
  ASSERT_EQ(0, chip_preprocess(plain.data(), 88, 112));
  Image t(img.size());
  Image h(img.size());
  Image l(img.size());
  ASSERT_EQ(0, chip_preprocess_scratch(img.data(), t.data(), h.data(), l.data(), 88, 112));
  EXPECT_EQ(plain, img);
  EXPECT_EQ(plain, t);
  // The 16-bit value formed from h and l must stay at or below 1024 for every pixel.
  for (size_t i = 0; i < img.size(); ++i) ASSERT_LE(256 * h[i] + l[i], 1024);
}

TEST(ChipPreprocess, RefusalsAndNoMemoryLeaveThePixelsAlone) {
  Image img = random_image(160, 204, 4);
  const Image original = img;
  for (Size s : {Size{8, 40}, Size{40, 8}, Size{161, 20}, Size{160, 205}}) {
    EXPECT_EQ(CLASSIFY_ERR_SIZE, chip_preprocess(img.data(), s.cols, s.rows)) << s.cols << "x" << s.rows;
  }
  EXPECT_EQ(CLASSIFY_ERR_NULL, chip_preprocess(nullptr, 20, 20));
  Image t(img.size());
  // Here l starts one byte into img, so the buffers overlap, and the call is refused as a size
  // error.
  EXPECT_EQ(CLASSIFY_ERR_SIZE, chip_preprocess_scratch(img.data(), t.data(), t.data(), img.data() + 1, 20, 20));
  EXPECT_EQ(CLASSIFY_ERR_NULL, chip_preprocess_scratch(img.data(), nullptr, t.data(), t.data(), 20, 20));
  EXPECT_EQ(original, img);

  Image expected = img;
  ASSERT_EQ(0, chip_preprocess(expected.data(), 88, 112));
  // In each run one allocation is made to fail. The check requires a no-memory result with the
  // pixels untouched, and the reset restores img before the next run.
  const int failures = fp::test::sweep_allocation_failures(
      [&] { return chip_preprocess(img.data(), 88, 112); },
      [&](int n, int result) {
        EXPECT_EQ(LIB_ERR_NO_MEMORY, result) << n;
        EXPECT_EQ(original, img) << "allocation " << n;
      },
      [&] { img = original; });
  // Exactly three runs must report an injected failure.
  EXPECT_EQ(3, failures);
  // A normal run after the sweep must still match the earlier result, so the failed runs left no
  // lasting effect.
  ASSERT_EQ(0, chip_preprocess(img.data(), 88, 112));
  EXPECT_EQ(expected, img);
}

}  // namespace
