// Texture maps and the foreground mask against brute-force windows.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "classify_test_util.h"
#include "texture_maps.h"

namespace {

using classify_test::Image;
using classify_test::random_image;

// The four directional window sums of (x, y): differences of rows 1..rows-2
// and columns 1..cols-2 inside the window, summed in 64 bits.
struct Sums {
  // Indexes 0 to 3 hold the sums of differences to the west, north-west, north and north-east
  // neighbour, in the order directional_ref adds them.
  int64_t s[4];
};
// The window is clipped to rows 1..rows-2 and columns 1..cols-2, so every neighbour it reads (x-1,
// x+1, y-1) lies inside the image. The last row is never a window row and no row reads the row
// below it, so that row adds nothing. At (0, 0) with r 1 the window holds only the pixel (1, 1).
Sums directional_ref(const Image& img, int32_t cols, int32_t rows, int32_t x, int32_t y, int32_t r) {
  Sums out{{0, 0, 0, 0}};
  // Pixels are widened to 64 bits before subtracting, so negative differences and the sums of
  // large windows are exact.
  auto at = [&](int32_t xx, int32_t yy) { return int64_t{img[static_cast<size_t>(yy) * cols + xx]}; };
  for (int32_t yy = std::max(1, y - r); yy <= std::min(rows - 2, y + r); ++yy) {
    for (int32_t xx = std::max(1, x - r); xx <= std::min(cols - 2, x + r); ++xx) {
      const int64_t p = at(xx, yy);
      out.s[0] += std::abs(p - at(xx - 1, yy));
      out.s[1] += std::abs(p - at(xx - 1, yy - 1));
      out.s[2] += std::abs(p - at(xx, yy - 1));
      out.s[3] += std::abs(p - at(xx + 1, yy - 1));
    }
  }
  return out;
}

// g holds the weighted sums, imax and imin the indexes of the largest and smallest, j the index of
// the smallest mean of two neighbouring directions, d and q the two terms the maps are computed
// from.
struct Derived {
  int64_t g[4];
  int imax, imin, j;
  int64_t d, q;
};
Derived derive(const Sums& s) {
  Derived o{};
  o.g[0] = s.s[0];
  // The diagonal sums are scaled by 181/256, about 0.707. The shift truncates, so a sum of 256
  // becomes 181.
  o.g[1] = (181 * s.s[1]) >> 8;
  o.g[2] = s.s[2];
  o.g[3] = (181 * s.s[3]) >> 8;
  int64_t h[4];
  // h[k] is the truncated mean of direction k and the next one, wrapping from 3 back to 0.
  for (int k = 0; k < 4; ++k) h[k] = (o.g[k] + o.g[(k + 1) % 4]) >> 1;
  o.imax = o.imin = o.j = 0;
  // The comparisons are strict, so among equal values the lowest index wins; on a flat window all
  // three indexes stay 0.
  for (int k = 1; k < 4; ++k) {
    if (o.g[k] > o.g[o.imax]) o.imax = k;
    if (o.g[k] < o.g[o.imin]) o.imin = k;
    if (h[k] < h[o.j]) o.j = k;
  }
  // Each g is at most g[imax], so d is never positive and is zero exactly when all four sums are
  // equal.
  o.d = o.g[0] + o.g[1] + o.g[2] + o.g[3] - 4 * o.g[o.imax];
  o.q = 0;
  if (o.d != 0) {
    int j = o.j;
    // q is an integer quotient truncated toward zero. With g = {100, 0, 100, 0}: every h is 50, so
    // j is 0, d is 200 - 400 = -200, and q is (4800 - 1600) / -200 = -16.
    o.q = (48 * (o.g[(j + 2) % 4] - o.g[(j + 3) % 4]) + 16 * (o.g[(j + 1) % 4] - o.g[j])) / o.d;
  }
  return o;
}

// The reference returns 255 for a flat window, for a strongest sum below r*r*k, for a spread below
// a sixteenth of that floor, and for a source pixel of 251 or more. Otherwise it returns
// 127*(gmin-t)/(t+gmax), or 0 when gmin is below t.
uint8_t contrast_ref(const Image& src, int32_t cols, int32_t rows, int32_t x, int32_t y, int32_t r, int32_t k) {
  Derived o = derive(directional_ref(src, cols, rows, x, y, r));
  const int64_t floor = int64_t{r} * r * k;
  const int64_t gmax = o.g[o.imax];
  const int64_t gmin = o.g[o.imin];
  if (o.d == 0 || gmax < floor || gmax - gmin < (floor >> 4)) return 255;
  // With the g = {100, 0, 100, 0} example, |q| is 16, so t is 0 and the contrast is 127*0/100 = 0.
  const int64_t t = ((16 - std::abs(o.q)) * (gmax - gmin)) / 32;
  if (t + gmax == 0 || src[static_cast<size_t>(y) * cols + x] >= 251) return 255;
  return gmin >= t ? static_cast<uint8_t>(127 * (gmin - t) / (t + gmax)) : 0;
}

// A flat window reads 127. Every other window reads 32*j + 16 + q, capped at 126, so 127 only ever
// marks flat texture. The g = {100, 0, 100, 0} example reads 0 + 16 - 16 = 0.
uint8_t direction_ref(const Image& src, int32_t cols, int32_t rows, int32_t x, int32_t y, int32_t r) {
  Derived o = derive(directional_ref(src, cols, rows, x, y, r));
  if (o.d == 0) return 127;
  return static_cast<uint8_t>(std::min<int64_t>(32 * o.j + 16 + o.q, 126));
}

void check_maps(const Image& src, int32_t cols, int32_t rows, int32_t r, int32_t k, const char* what) {
  // A work buffer of exactly the stated size: ASan sees any overrun.
  std::vector<uint8_t> work(static_cast<size_t>(directional_work_bytes(cols, r)));
  // Both outputs start at 0x11, so a pixel the map leaves unwritten fails unless its reference
  // happens to be 17.
  Image contrast(src.size(), 0x11);
  Image direction(src.size(), 0x11);
  ASSERT_EQ(0, oriented_contrast_map(src.data(), contrast.data(), work.data(), cols, rows, r, k));
  // The orientation map reuses the work buffer the contrast map has just filled, so its result
  // must not depend on what the first map left there.
  ASSERT_EQ(0, ridge_orientation_map(src.data(), direction.data(), work.data(), cols, rows, r));
  for (int32_t y = 0; y < rows; ++y) {
    for (int32_t x = 0; x < cols; ++x) {
      const size_t i = static_cast<size_t>(y) * cols + x;
      // Every pixel is compared, border pixels included, where the clipped window is smallest or
      // empty.
      ASSERT_EQ(contrast_ref(src, cols, rows, x, y, r, k), contrast[i]) << what << " r " << r << " at " << x << "," << y;
      ASSERT_EQ(direction_ref(src, cols, rows, x, y, r), direction[i]) << what << " r " << r << " at " << x << "," << y;
    }
  }
}

TEST(DirectionalMaps, MatchTheirWindowDefinitions) {
  // Radius 18 is the largest that RefuseAndLeaveTheOutput does not see refused; radius 19 is
  // refused there.
  for (int32_t r : {1, 10, 16, 18}) {
    check_maps(classify_test::grating(80, 56, 0.3 * r, 4.5, static_cast<uint32_t>(r)), 80, 56, r, 5, "grating");
    check_maps(random_image(44, 56, static_cast<uint32_t>(r)), 44, 56, r, 5, "random");
    // A half-size image of a 20-row frame: the window reaches beyond it.
    check_maps(classify_test::grating(10, 10, 1.0, 4.0, 9), 10, 10, r, 5, "small");
  }
  // The classifier's sizes: the half image of 160 x 160 and 160 columns at r 16.
  check_maps(classify_test::grating(80, 80, 2.2, 5.0, 4), 80, 80, 10, 5, "half 160");
  // 160 columns is the widest size accepted; RefuseAndLeaveTheOutput sees 161 refused.
  check_maps(classify_test::grating(160, 64, 0.9, 9.0, 5), 160, 64, 16, 5, "full width");
}

TEST(DirectionalMaps, CheckerboardSumsWrapSixteenBitsYetStayExact) {
  // A 0/255 checkerboard: every W and N difference is 255, so a window of
  // radius 10 sums 441 x 255 = 112455, well past 16 bits.
  Image board(60 * 60);
  for (int32_t y = 0; y < 60; ++y) {
    // Diagonal neighbours of a checkerboard have the same colour, so the NW and NE sums are 0. An
    // inner window thus has g = {S, 0, S, 0}, which reads direction 0 and contrast 0.
    for (int32_t x = 0; x < 60; ++x) board[static_cast<size_t>(y) * 60 + x] = ((x + y) & 1) ? 255 : 0;
  }
  // check_maps compares against 64-bit sums, so any wrap inside the maps would show as a mismatch.
  // At radius 18 an inner window sums 37 x 37 x 255 = 349095.
  check_maps(board, 60, 60, 10, 5, "checkerboard");
  check_maps(board, 60, 60, 18, 5, "checkerboard");
}

TEST(DirectionalMaps, BrightPixelsFlatImagesAndTheLastRow) {
  // Pixels of 251 and more have no oriented texture whatever their
  // neighbourhood.
  Image img = classify_test::grating(40, 40, 0.0, 6.0, 2, 0);
  // Every fifth pixel, counted in raster order, is made bright, whatever lies around it.
  for (size_t i = 0; i < img.size(); i += 5) img[i] = static_cast<uint8_t>(251 + i % 5);
  std::vector<uint8_t> work(static_cast<size_t>(directional_work_bytes(40, 3)));
  Image contrast(img.size());
  // Radius 3 with k 1 gives a floor of 9 and a spread floor of 9 >> 4 = 0.
  ASSERT_EQ(0, oriented_contrast_map(img.data(), contrast.data(), work.data(), 40, 40, 3, 1));
  for (size_t i = 0; i < img.size(); i += 5) EXPECT_EQ(255, contrast[i]) << i;
  check_maps(img, 40, 40, 3, 1, "bright");

  Image flat(30 * 30, 77);
  Image direction(flat.size());
  // All directional sums of a uniform image are zero, so d is 0 everywhere and both maps take
  // their flat values.
  ASSERT_EQ(0, oriented_contrast_map(flat.data(), contrast.data(), work.data(), 30, 30, 3, 1));
  ASSERT_EQ(0, ridge_orientation_map(flat.data(), direction.data(), work.data(), 30, 30, 3));
  for (size_t i = 0; i < flat.size(); ++i) {
    ASSERT_EQ(255, contrast[i]);
    ASSERT_EQ(127, direction[i]);
  }
  // Only the last row differs: it contributes no difference, so the image
  // still reads flat.
  for (int32_t x = 0; x < 30; ++x) flat[29 * 30 + x] = static_cast<uint8_t>(x * 8);
  // The changed row is only ever a neighbour row, read as y-1 by no window row, so every sum stays
  // zero.
  ASSERT_EQ(0, ridge_orientation_map(flat.data(), direction.data(), work.data(), 30, 30, 3));
  for (size_t i = 0; i < flat.size(); ++i) ASSERT_EQ(127, direction[i]) << i;
}

TEST(DirectionalMaps, GratingsReadTheirDirection) {
  // Ridges along the rows read 0, along the columns 64, diagonals 32 / 96.
  for (int b : {0, 16, 32, 48, 64, 80, 96, 112}) {
    // b runs over steps of 16 up to 112. b * pi / 128 turns it into radians, so 128 would be half
    // a turn.
    const double angle = b * M_PI / 128.0;
    Image img = classify_test::grating(64, 64, angle, 8.0, 1, 0);
    std::vector<uint8_t> work(static_cast<size_t>(directional_work_bytes(64, 16)));
    Image direction(img.size());
    ASSERT_EQ(0, ridge_orientation_map(img.data(), direction.data(), work.data(), 64, 64, 16));
    // At the centre (32, 32) the radius-16 window lies wholly inside the 64 x 64 image.
    int v = direction[32 * 64 + 32];
    // Directions are compared modulo 128, since 0 and 128 are the same line. A reading of 125 for
    // b 0 gives min(125, 3) = 3 and passes.
    int diff = std::abs(v - b) % 128;
    diff = std::min(diff, 128 - diff);
    EXPECT_LE(diff, 6) << "direction " << b << " read " << v;
  }
}

TEST(DirectionalMaps, RefuseAndLeaveTheOutput) {
  Image src = random_image(40, 40, 1);
  std::vector<uint8_t> work(static_cast<size_t>(directional_work_bytes(161, 19)));
  Image dst(161 * 40, 0x33);
  const Image untouched = dst;
  EXPECT_EQ(CLASSIFY_ERR_SIZE, oriented_contrast_map(src.data(), dst.data(), work.data(), 40, 40, 19, 5));
  EXPECT_EQ(CLASSIFY_ERR_SIZE, ridge_orientation_map(src.data(), dst.data(), work.data(), 40, 40, 19));
  EXPECT_EQ(CLASSIFY_ERR_SIZE, ridge_orientation_map(src.data(), dst.data(), work.data(), 40, 40, 0));
  // The same buffer as source and output is refused.
  EXPECT_EQ(CLASSIFY_ERR_SIZE, ridge_orientation_map(dst.data(), dst.data(), work.data(), 40, 40, 3));
  // 161 columns are refused before anything is written; the 40 x 40 output could not hold that
  // many pixels.
  EXPECT_EQ(CLASSIFY_ERR_SIZE, ridge_orientation_map(dst.data(), src.data(), work.data(), 161, 40, 3));
  EXPECT_EQ(CLASSIFY_ERR_NULL, oriented_contrast_map(src.data(), dst.data(), nullptr, 40, 40, 3, 5));
  // Every refusal, including the calls that read dst as their source, left dst as it was.
  EXPECT_EQ(untouched, dst);
}

TEST(Resampling, HalvesAndDoubles) {
  Image src = random_image(88, 112, 7);
  Image half(44 * 56);
  ASSERT_EQ(0, image_downsample2(src.data(), half.data(), 88, 112));
  for (int32_t i = 0; i < 56; ++i) {
    for (int32_t j = 0; j < 44; ++j) {
      auto p = [&](int32_t y, int32_t x) { return int{src[static_cast<size_t>(y) * 88 + x]}; };
      // Each half-size pixel is the mean of its 2 x 2 block, rounded half up. Pixels 1, 2, 3 and 4
      // give (10 + 2) >> 2 = 3.
      int want = (p(2 * i, 2 * j) + p(2 * i, 2 * j + 1) + p(2 * i + 1, 2 * j) + p(2 * i + 1, 2 * j + 1) + 2) >> 2;
      ASSERT_EQ(want, half[static_cast<size_t>(i) * 44 + j]);
    }
  }
  Image doubled(88 * 112);
  ASSERT_EQ(0, image_upsample2(half.data(), doubled.data(), 44, 56));
  for (int32_t y = 0; y < 112; ++y) {
    // Doubling copies each pixel into a 2 x 2 block.
    for (int32_t x = 0; x < 88; ++x) ASSERT_EQ(half[static_cast<size_t>(y / 2) * 44 + x / 2], doubled[y * 88 + x]);
  }
  EXPECT_EQ(CLASSIFY_ERR_SIZE, image_upsample2(half.data(), doubled.data(), 81, 10));
}

TEST(DenseRegionMap, CountsTheCutWindow) {
  for (int32_t r : {0, 1, 10, 25}) {
    Image src = random_image(88, 112, static_cast<uint32_t>(r) + 3, 150, 255);
    Image dst(src.size(), 1);
    ASSERT_EQ(0, dense_region_map(src.data(), dst.data(), 88, 112, r, 220));
    // need is 60 % of the full window, truncated: r 1 needs 6*9/10 = 5 dark pixels, and r 0 needs
    // 0, so every inner pixel of that run reads 0. Near the edge the count comes from the clipped
    // window yet is still held against the full window's need.
    const int64_t need = 6 * (2 * r + 1) * (2 * r + 1) / 10;
    for (int32_t y = 0; y < 112; ++y) {
      for (int32_t x = 0; x < 88; ++x) {
        int64_t count = 0;
        for (int32_t yy = std::max(0, y - r); yy <= std::min(111, y + r); ++yy) {
          for (int32_t xx = std::max(0, x - r); xx <= std::min(87, x + r); ++xx) count += src[yy * 88 + xx] < 220;
        }
        // Border pixels read 255 whatever their window holds.
        const bool edge = x == 0 || y == 0 || x == 87 || y == 111;
        ASSERT_EQ(edge || count < need ? 255 : 0, dst[static_cast<size_t>(y) * 88 + x]) << r << " " << x << "," << y;
      }
    }
  }
}

TEST(RowExtentMask, BoundsPerRowPairAndTheTest) {
  for (int32_t rows : {20, 21, 112, 160}) {
    const int32_t cols = 88;
    Image map(static_cast<size_t>(cols) * rows, 255);
    std::mt19937 rng(static_cast<uint32_t>(rows));
    for (int32_t y = 0; y < rows; ++y) {
      // A skipped row keeps only 255 and has no extent.
      if (rng() % 4 == 0) continue;  // some rows without foreground
      int32_t a = static_cast<int32_t>(rng() % cols);
      int32_t b = static_cast<int32_t>(rng() % cols);
      // Steps of 1 to 3 leave gaps, so the extent is bounded only by the outermost marked pixels.
      for (int32_t x = std::min(a, b); x <= std::max(a, b); x += 1 + static_cast<int32_t>(rng() % 3)) {
        map[static_cast<size_t>(y) * cols + x] = 0;
      }
    }
    row_extent mask[ROW_EXTENT_MASK_ENTRIES];
    // Filling with 0x7F makes any entry the builder leaves unwritten fail: invalid entries must
    // read 0.
    memset(mask, 0x7F, sizeof mask);
    ASSERT_EQ(0, row_extent_mask_build(map.data(), mask, cols, rows));
    for (int32_t m = 0; m < ROW_EXTENT_MASK_ENTRIES; ++m) {
      int32_t left = -1;
      int32_t right = -1;
      // Entry m covers rows 2m and 2m+1 and is derived from row 2m+1 alone. It stays empty when
      // that row is the last one; with 21 rows, entry 10 would need row 21 and is empty.
      if (2 * m + 1 < rows - 1) {
        const uint8_t* row = map.data() + static_cast<size_t>(2 * m + 1) * cols;
        // The left edge is the first non-255 column from 1 up to cols-2.
        for (int32_t x = 1; x <= cols - 2 && left < 0; ++x) left = row[x] != 255 ? x : -1;
        // The right scan stops at column 2, so a row marked only at column 1 has no right edge.
        for (int32_t x = cols - 2; x >= 2 && right < 0; --x) right = row[x] != 255 ? x : -1;
      }
      // An empty row, or one with a single marked column, gives no extent.
      const bool valid = left >= 0 && right >= 0 && left < right;
      EXPECT_EQ(valid ? left : 0, mask[m].left) << rows << " entry " << m;
      EXPECT_EQ(valid ? right : 0, mask[m].right) << rows << " entry " << m;
      for (int32_t y = 2 * m; y <= 2 * m + 1; ++y) {
        // Columns just outside the image, from -2 to cols+1, must also read as outside the mask.
        for (int32_t x = -2; x < cols + 2; ++x) {
          ASSERT_EQ(valid && x >= left && x <= right, row_extent_mask_contains(mask, x, y)) << x << "," << y;
        }
      }
    }
    // Rows past the last entry and negative rows are outside the mask.
    EXPECT_FALSE(row_extent_mask_contains(mask, 10, 161));
    EXPECT_FALSE(row_extent_mask_contains(mask, 10, -1));
  }
  row_extent mask[ROW_EXTENT_MASK_ENTRIES];
  Image map(88 * 161, 0);
  // A map of 161 rows is refused.
  EXPECT_EQ(CLASSIFY_ERR_SIZE, row_extent_mask_build(map.data(), mask, 88, 161));
  EXPECT_FALSE(row_extent_mask_contains(nullptr, 1, 1));
}

}  // namespace
