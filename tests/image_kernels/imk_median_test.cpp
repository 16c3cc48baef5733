// Medians, oriented filters, block statistics and morphology against
// per-pixel references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "imk_filters.h"
#include "imk_test_util.h"

namespace {

using imk_test::check_both_ways;
using imk_test::expect_all_or_nothing;
using imk_test::median_ref;
using imk_test::random_image;
using imk_test::shapes;
using imk_test::View;


// Builds per-pixel references for the 3 x 3 median and the five-point cross median, where border
// pixels use only their neighbours inside the image, and compares each kernel against them.
template <class T>
void medians(int (*square)(const T*, uint32_t, uint32_t, T*), int (*cross)(const T*, uint32_t, uint32_t, T*)) {
  auto all = shapes();
  // Single-row and single-column images are added to the common shapes.
  all.push_back({1, 5});
  all.push_back({5, 1});
  for (const auto& s : all) {
    for (uint32_t seed : {1u, 2u}) {
      // Seed 2 draws from few values so that ties are common.
      auto src = seed == 1 ? random_image<T>(s.rows, s.cols, seed) : random_image<T>(s.rows, s.cols, seed, 0, 3);
      View<T> v{src.data(), s.rows, s.cols};
      std::vector<T> sq(src.size()), cr(src.size());
      for (int64_t r = 0; r < s.rows; ++r) {
        for (int64_t c = 0; c < s.cols; ++c) {
          std::vector<T> n9, n5;
          for (int dr = -1; dr <= 1; ++dr) {
            for (int dc = -1; dc <= 1; ++dc) {
              if (!v.in(r + dr, c + dc)) continue;
              n9.push_back(v.at(r + dr, c + dc));
              if (dr == 0 || dc == 0) n5.push_back(v.at(r + dr, c + dc));
            }
          }
          // On a single row or column the square median keeps each pixel as it is, while the cross
          // median still takes the median of its in-bounds neighbours along the line.
          bool line = s.rows == 1 || s.cols == 1;
          sq[r * s.cols + c] = line ? v.at(r, c) : median_ref(n9);
          cr[r * s.cols + c] = median_ref(n5);
        }
      }
      check_both_ways<T>(square, src, s.rows, s.cols, sq, "median");
      check_both_ways<T>(cross, src, s.rows, s.cols, cr, "cross median");
    }
  }
}

TEST(ImkMedian, SquareAndCrossEveryType) {
  medians<uint8_t>(imk_median_uint8, imk_median_small_uint8);
  medians<uint16_t>(imk_median_uint16, imk_median_small_uint16);
  medians<uint32_t>(imk_median_uint32, imk_median_small_uint32);
  medians<int8_t>(imk_median_int8, imk_median_small_int8);
  medians<int16_t>(imk_median_int16, imk_median_small_int16);
  medians<int32_t>(imk_median_int32, imk_median_small_int32);
}

// Every pixel of a 2 x 2 image sees all four, and an even count averages the two middle values:
// (20 + 30) / 2 = 25.
TEST(ImkMedian, DocumentedValues) {
  std::vector<uint8_t> a = {10, 20, 30, 40}, out(4);
  ASSERT_EQ(imk_median_uint8(a.data(), 2, 2, out.data()), 0);
  EXPECT_EQ(out, std::vector<uint8_t>(4, 25));
  std::vector<int8_t> b = {-1, -2, -3, -4}, ob(4);
  // Sorted -4, -3, -2, -1, the middle pair sums to -5, which halved and truncated toward zero
  // gives -2.
  ASSERT_EQ(imk_median_int8(b.data(), 2, 2, ob.data()), 0);
  EXPECT_EQ(ob, std::vector<int8_t>(4, -2));
  std::vector<uint32_t> big = {0xFFFFFFFFu, 0xFFFFFFFDu, 1, 3}, obig(4);
  ASSERT_EQ(imk_median_uint32(big.data(), 2, 2, obig.data()), 0);
  EXPECT_EQ(obig[0], (uint64_t(3) + 0xFFFFFFFDu) / 2);  // no wrap in the sum
  // A horizontal line survives the cross median, a diagonal one does not.
  std::vector<uint8_t> line(49, 0), diag(49, 0), o(49);
  for (int c = 0; c < 7; ++c) line[3 * 7 + c] = 200;
  for (int i = 0; i < 7; ++i) diag[i * 7 + i] = 200;
  // On the line each pixel sees itself and its left and right neighbours at 200 against only two
  // zeros above and below, so 200 wins; a diagonal pixel's cross holds one 200 and four zeros.
  ASSERT_EQ(imk_median_small_uint8(line.data(), 7, 7, o.data()), 0);
  for (int c = 1; c < 6; ++c) EXPECT_EQ(o[3 * 7 + c], 200);
  ASSERT_EQ(imk_median_small_uint8(diag.data(), 7, 7, o.data()), 0);
  for (int i = 1; i < 6; ++i) EXPECT_EQ(o[i * 7 + i], 0);
  // Single pixel median.
  auto src = random_image<uint8_t>(5, 6, 3);
  std::vector<uint8_t> dst(30, 7), expect(30, 7);
  // A pixel in the first row, or in the last column, has no full 3 x 3 window, so nothing is
  // written.
  imk_median_pixel(src.data(), 5, 6, 0, 2, dst.data());
  EXPECT_EQ(dst, expect);
  imk_median_pixel(src.data(), 5, 6, 2, 5, dst.data());
  EXPECT_EQ(dst, expect);
  // An interior pixel gets the median of its 3 x 3 window and is the only value written.
  imk_median_pixel(src.data(), 5, 6, 2, 3, dst.data());
  std::vector<uint8_t> n9;
  for (int r = 1; r <= 3; ++r) {
    for (int c = 2; c <= 4; ++c) n9.push_back(src[r * 6 + c]);
  }
  expect[2 * 6 + 3] = median_ref(n9);
  EXPECT_EQ(dst, expect);
}

// The sampling patterns, as (row, column) offsets per direction class.
const int kMedian[8][5][2] = {
    {{-2, 0}, {-1, 0}, {0, 0}, {1, 0}, {2, 0}},   {{-2, 1}, {-1, 0}, {0, 0}, {1, 0}, {2, -1}},
    {{-2, 2}, {-1, 1}, {0, 0}, {1, -1}, {2, -2}}, {{-1, 2}, {0, 1}, {0, 0}, {0, -1}, {1, -2}},
    {{0, -2}, {0, -1}, {0, 0}, {0, 1}, {0, 2}},   {{1, 2}, {0, 1}, {0, 0}, {0, -1}, {-1, -2}},
    {{-2, -2}, {-1, -1}, {0, 0}, {1, 1}, {2, 2}}, {{-2, -1}, {-1, 0}, {0, 0}, {1, 0}, {2, 1}},
};
// Each mean pattern holds nine offsets reaching at most three pixels from the centre, so the mean
// needs a margin of 3 where the five-point median patterns need 2.
const int kMean[8][9][2] = {
    {{-3, 0}, {-2, 0}, {-1, 0}, {0, -1}, {0, 0}, {0, 1}, {1, 0}, {2, 0}, {3, 0}},
    {{-3, 1}, {-2, 1}, {-1, 0}, {-1, 1}, {0, 0}, {1, -1}, {1, 0}, {2, -1}, {3, -1}},
    {{-2, 2}, {-1, 0}, {-1, 1}, {0, -1}, {0, 0}, {0, 1}, {1, -1}, {1, 0}, {2, -2}},
    {{-1, 1}, {-1, 2}, {-1, 3}, {0, -1}, {0, 0}, {0, 1}, {1, -3}, {1, -2}, {1, -1}},
    {{-1, 0}, {0, -3}, {0, -2}, {0, -1}, {0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}},
    {{-1, -3}, {-1, -2}, {-1, -1}, {0, -1}, {0, 0}, {0, 1}, {1, 1}, {1, 2}, {1, 3}},
    {{-2, -2}, {-1, -1}, {-1, 0}, {0, -1}, {0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 2}},
    {{-3, -1}, {-2, -1}, {-1, -1}, {-1, 0}, {0, 0}, {1, 0}, {1, 1}, {2, 1}, {3, 1}},
};

// Orientations above 128 fold back by 128; for example 70 gives floor(78 / 16) = 4, 124 gives
// floor(132 / 16) = 8, which wraps to class 0, and 129 folds to 1 and lands in class 0.
int class_of(int o) {
  // The class whose central orientation 16 k is nearest, on a half turn of 128.
  int v = o > 128 ? o - 128 : o;
  return static_cast<int>(std::lround(std::floor((v + 8) / 16.0))) % 8;
}

TEST(ImkOriented, MedianAndMeanAgainstThePatterns) {
  for (const auto& s : shapes()) {
    auto src = random_image<uint8_t>(s.rows, s.cols, 4);
    auto orient = random_image<uint8_t>(s.rows, s.cols, 5);
    View<uint8_t> v{src.data(), s.rows, s.cols};
    // The references start as copies of the source, so pixels within 2 of the edge for the median,
    // or 3 for the mean, keep their source values.
    std::vector<uint8_t> med = src, mean = src;
    for (int64_t r = 0; r < s.rows; ++r) {
      for (int64_t c = 0; c < s.cols; ++c) {
        int k = class_of(orient[r * s.cols + c]);
        if (r >= 2 && c >= 2 && r + 2 < s.rows && c + 2 < s.cols) {
          std::vector<uint8_t> n;
          for (const auto& o : kMedian[k]) n.push_back(v.at(r + o[0], c + o[1]));
          med[r * s.cols + c] = median_ref(n);
        }
        if (r >= 3 && c >= 3 && r + 3 < s.rows && c + 3 < s.cols) {
          int sum = 0;
          for (const auto& o : kMean[k]) sum += v.at(r + o[0], c + o[1]);
          // The mean is the nine-sample sum divided by 9, truncated.
          mean[r * s.cols + c] = static_cast<uint8_t>(sum / 9);
        }
      }
    }
    // The lambdas bind the orientation map so the oriented filters are called with the same
    // arguments as the plain ones.
    auto m = [&](const uint8_t* in, uint32_t rr, uint32_t cc, uint8_t* out) {
      return imk_oriented_median(in, rr, cc, orient.data(), out);
    };
    auto a = [&](const uint8_t* in, uint32_t rr, uint32_t cc, uint8_t* out) {
      return imk_oriented_mean(in, rr, cc, orient.data(), out);
    };
    // Out of place the unwritten border keeps the destination's old values.
    std::vector<uint8_t> pre = src;
    ASSERT_EQ(m(src.data(), s.rows, s.cols, pre.data()), 0);
    ASSERT_EQ(pre, med);
    // With source and destination in the same buffer the result must equal the out-of-place one.
    std::vector<uint8_t> in_med = src;
    ASSERT_EQ(m(in_med.data(), s.rows, s.cols, in_med.data()), 0);
    ASSERT_EQ(in_med, med);
    pre = src;
    ASSERT_EQ(a(src.data(), s.rows, s.cols, pre.data()), 0);
    ASSERT_EQ(pre, mean);
    std::vector<uint8_t> inplace = src;
    ASSERT_EQ(a(inplace.data(), s.rows, s.cols, inplace.data()), 0);
    ASSERT_EQ(inplace, mean);
  }
}

TEST(ImkOriented, DocumentedBehaviour) {
  // Only the centre of a 5x5 image is written; a 4-row image is left alone.
  std::vector<uint8_t> src(25), orient(25, 0), dst(25, 9);
  for (int i = 0; i < 25; ++i) src[i] = static_cast<uint8_t>(i * 10);
  ASSERT_EQ(imk_oriented_median(src.data(), 5, 5, orient.data(), dst.data()), 0);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(dst[i], i == 12 ? 120 : 9) << i;
  std::fill(dst.begin(), dst.end(), 9);
  // Four rows leave no row with two rows above and two below.
  ASSERT_EQ(imk_oriented_median(src.data(), 4, 5, orient.data(), dst.data()), 0);
  EXPECT_EQ(dst, std::vector<uint8_t>(25, 9));
  // The mean needs a margin of 3, which a 5 x 5 image lacks, so nothing changes.
  ASSERT_EQ(imk_oriented_mean(src.data(), 5, 5, orient.data(), dst.data()), 0);
  EXPECT_EQ(dst, std::vector<uint8_t>(25, 9));
  // A horizontal line survives along it (64) and goes across it (0).
  std::vector<uint8_t> line(81, 0), out(81);
  for (int c = 0; c < 9; ++c) line[4 * 9 + c] = 200;
  std::vector<uint8_t> along(81, 64), across(81, 0);
  // Orientation 64 is class 4, the horizontal pattern, whose five samples all lie on the line;
  // orientation 0 samples the column instead, four zeros against one 200.
  ASSERT_EQ(imk_oriented_median(line.data(), 9, 9, along.data(), out.data()), 0);
  EXPECT_EQ(out[4 * 9 + 4], 200);
  ASSERT_EQ(imk_oriented_median(line.data(), 9, 9, across.data(), out.data()), 0);
  EXPECT_EQ(out[4 * 9 + 4], 0);
  // Orientations 129 and 128 both sample as class 0.
  auto img = random_image<uint8_t>(9, 9, 6);
  // 129 folds to 1 and 128 stays 128, which wraps to class 0, so both match orientation 0.
  std::vector<uint8_t> o129(81, 129), o128(81, 128), o0(81, 0), r1(81), r2(81), r3(81);
  imk_oriented_mean(img.data(), 9, 9, o129.data(), r1.data());
  imk_oriented_mean(img.data(), 9, 9, o128.data(), r2.data());
  imk_oriented_mean(img.data(), 9, 9, o0.data(), r3.data());
  EXPECT_EQ(r1, r3);
  EXPECT_EQ(r2, r3);
}

TEST(ImkBlockwise, MeansVariancesAndExtremes) {
  for (const auto& s : shapes()) {
    for (uint32_t block : {1u, 2u, 3u, 4u, 8u}) {
      // Only whole blocks are counted; leftover rows and columns at the right and bottom are
      // ignored.
      uint32_t down = s.rows / block, across = s.cols / block;
      auto u8 = random_image<uint8_t>(s.rows, s.cols, 7);
      auto i8 = random_image<int8_t>(s.rows, s.cols, 8);
      auto u16 = random_image<uint16_t>(s.rows, s.cols, 9);
      auto i16 = random_image<int16_t>(s.rows, s.cols, 10);
      std::vector<uint8_t> mu8(down * across), mn(down * across), mx(down * across);
      std::vector<int8_t> mi8(down * across), mn8(down * across), mx8(down * across);
      std::vector<uint16_t> mu16(down * across), var(down * across);
      std::vector<int16_t> mi16(down * across);
      imk_mean_blockwise_uint8(u8.data(), 0, s.cols, block, down, across, mu8.data());
      imk_mean_blockwise_int8(i8.data(), 0, s.cols, block, down, across, mi8.data());
      imk_mean_blockwise_uint16(u16.data(), 0, s.cols, block, down, across, mu16.data());
      imk_mean_blockwise_int16(i16.data(), 0, s.cols, block, down, across, mi16.data());
      imk_var_blockwise_uint8(u8.data(), 0, s.cols, mu8.data(), block, down, across, var.data());
      imk_min_max_blockwise_uint8(u8.data(), 0, s.cols, block, down, across, mn.data(), mx.data());
      imk_min_max_blockwise_int8(i8.data(), 0, s.cols, block, down, across, mn8.data(), mx8.data());
      for (uint32_t bi = 0; bi < down; ++bi) {
        for (uint32_t bj = 0; bj < across; ++bj) {
          int64_t s8 = 0, si8 = 0, s16 = 0, si16 = 0;
          int lo = 255, hi = 0, lo8 = 127, hi8 = -128;
          for (uint32_t r = bi * block; r < (bi + 1) * block; ++r) {
            for (uint32_t c = bj * block; c < (bj + 1) * block; ++c) {
              size_t i = r * s.cols + c;
              s8 += u8[i];
              si8 += i8[i];
              s16 += u16[i];
              si16 += i16[i];
              lo = std::min<int>(lo, u8[i]);
              hi = std::max<int>(hi, u8[i]);
              lo8 = std::min<int>(lo8, i8[i]);
              hi8 = std::max<int>(hi8, i8[i]);
            }
          }
          size_t k = bi * across + bj;
          int64_t area = int64_t(block) * block;
          // Block means are the sums divided by the block area, truncated.
          ASSERT_EQ(mu8[k], s8 / area);
          ASSERT_EQ(mi8[k], si8 / area);
          ASSERT_EQ(mu16[k], s16 / area);
          ASSERT_EQ(mi16[k], si16 / area);
          ASSERT_EQ(mn[k], lo);
          ASSERT_EQ(mx[k], hi);
          ASSERT_EQ(mn8[k], lo8);
          ASSERT_EQ(mx8[k], hi8);
          // The variance samples every second row and column of the block, e = (block + 1) / 2 per
          // side (2 x 2 samples in a 3 x 3 block), around the truncated mean.
          int64_t sq = 0, e = (block + 1) / 2;
          for (uint32_t r = 0; r < block; r += 2) {
            for (uint32_t c = 0; c < block; c += 2) {
              int64_t d = u8[(bi * block + r) * s.cols + bj * block + c] - int64_t(mu8[k]);
              sq += d * d;
            }
          }
          ASSERT_EQ(var[k], sq / (e * e));
        }
      }
    }
  }
  // Alternating 0 and 255 in a 4x4 block: mean 127. A null minimum map.
  std::vector<uint8_t> alt(16), mean(1), mx(1, 0);
  // (i / 4 + i) & 1 flips with each column and each row, a checkerboard of eight 0s and eight
  // 255s: 2040 / 16 truncates to 127.
  for (int i = 0; i < 16; ++i) alt[i] = ((i / 4 + i) & 1) ? 255 : 0;
  imk_mean_blockwise_uint8(alt.data(), 4, 4, 4, 1, 1, mean.data());
  EXPECT_EQ(mean[0], 127);
  // A null minimum map is accepted and only the maximum is written.
  imk_min_max_blockwise_uint8(alt.data(), 4, 4, 4, 1, 1, nullptr, mx.data());
  EXPECT_EQ(mx[0], 255);
  std::vector<uint8_t> none(1, 42);
  // A block size of zero writes nothing.
  imk_mean_blockwise_uint8(alt.data(), 4, 4, 0, 1, 1, none.data());
  EXPECT_EQ(none[0], 42);
}

TEST(ImkBlockwise, SingleFrequencyScan) {
  std::vector<uint8_t> alt(32);
  for (int i = 0; i < 32; ++i) alt[i] = (i & 1) ? 2 : 0;
  // Results are periods in 1/256 pixel: the alternating 0, 2 profile has 16 cycles in 32 samples,
  // a period of 2, returned as 512; the search from 5 up to 4 cycles is empty and a flat profile
  // has no peak, and both give 0.
  EXPECT_EQ(imk_SFT_8(alt.data(), 1, 16, 32), 512);
  EXPECT_EQ(imk_SFT_8(alt.data(), 5, 4, 32), 0);
  std::vector<uint8_t> flat(32, 0);
  EXPECT_EQ(imk_SFT_8(flat.data(), 1, 16, 32), 0);
  // Cosine profiles of k cycles: the period n / k comes back.
  for (int k = 2; k <= 12; ++k) {
    const int n = 64;
    std::vector<uint8_t> sig(n);
    for (int j = 0; j < n; ++j) sig[j] = static_cast<uint8_t>(std::lround(100 + 90 * std::cos(2 * M_PI * k * j / n)));
    // For k = 8, 64 samples give (64 << 8) / 8 = 2048, a period of 8 pixels.
    EXPECT_EQ(imk_SFT_8(sig.data(), 1, 20, n), (n << 8) / k) << k;
  }
  // Long bright profiles whose sums pass 32 bits still find their period.
  std::vector<uint8_t> longsig(4000);
  for (int j = 0; j < 4000; ++j) longsig[j] = static_cast<uint8_t>(std::lround(127 + 127 * std::cos(2 * M_PI * j / 10.0)));
  // A 10-pixel period over 4000 samples is 400 cycles, inside 390..410, and returns (4000 << 8) /
  // 400 = 2560.
  EXPECT_EQ(imk_SFT_8(longsig.data(), 390, 410, 4000), (4000 << 8) / 400);
}

TEST(ImkMorphology, ErodeDilateOpenClose) {
  // The reference takes the minimum (erosion) or maximum (dilation) over the in-bounds 3 x 3
  // window, or over the five-point cross when cross is set.
  auto ref = [](const std::vector<uint8_t>& src, uint32_t rows, uint32_t cols, bool minimum, bool cross) {
    View<uint8_t> v{src.data(), rows, cols};
    std::vector<uint8_t> out(src.size());
    for (int64_t r = 0; r < rows; ++r) {
      for (int64_t c = 0; c < cols; ++c) {
        int best = minimum ? 255 : 0;
        for (int dr = -1; dr <= 1; ++dr) {
          for (int dc = -1; dc <= 1; ++dc) {
            if (!v.in(r + dr, c + dc) || (cross && dr && dc)) continue;
            best = minimum ? std::min<int>(best, v.at(r + dr, c + dc)) : std::max<int>(best, v.at(r + dr, c + dc));
          }
        }
        out[r * cols + c] = static_cast<uint8_t>(best);
      }
    }
    return out;
  };
  for (const auto& s : shapes()) {
    auto src = random_image<uint8_t>(s.rows, s.cols, 11);
    check_both_ways<uint8_t>(imk_erode_uint8, src, s.rows, s.cols, ref(src, s.rows, s.cols, true, false), "erode");
    check_both_ways<uint8_t>(imk_dilate_uint8, src, s.rows, s.cols, ref(src, s.rows, s.cols, false, false), "dilate");
    check_both_ways<uint8_t>(imk_erode_small_uint8, src, s.rows, s.cols, ref(src, s.rows, s.cols, true, true),
                             "erode small");
    check_both_ways<uint8_t>(imk_dilate_small_uint8, src, s.rows, s.cols, ref(src, s.rows, s.cols, false, true),
                             "dilate small");
    // Opening is erosion then dilation, closing the reverse, both with the full 3 x 3 window.
    auto opened = ref(ref(src, s.rows, s.cols, true, false), s.rows, s.cols, false, false);
    auto closed = ref(ref(src, s.rows, s.cols, false, false), s.rows, s.cols, true, false);
    check_both_ways<uint8_t>(imk_open_uint8, src, s.rows, s.cols, opened, "open");
    check_both_ways<uint8_t>(imk_close_uint8, src, s.rows, s.cols, closed, "close");
  }
  // Opening removes a bright dot and keeps a bright 3x3 square.
  std::vector<uint8_t> img(100, 0), out(100);
  // Pixel 11 is a lone dot at row 1, column 1: erosion removes it and dilation has nothing to
  // restore, while the 3 x 3 square erodes to its centre and dilates back whole.
  img[11] = 255;
  for (int r = 5; r < 8; ++r) {
    for (int c = 5; c < 8; ++c) img[r * 10 + c] = 255;
  }
  ASSERT_EQ(imk_open_uint8(img.data(), 10, 10, out.data()), 0);
  EXPECT_EQ(out[11], 0);
  for (int r = 5; r < 8; ++r) {
    for (int c = 5; c < 8; ++c) EXPECT_EQ(out[r * 10 + c], 255);
  }
}

// Each filter is run on a 33 x 17 image, neither side a multiple of the others' block sizes; the
// close case passes the destination as its own source.
TEST(ImkMedian, NoScratchMeansNothingWritten) {
  auto src = random_image<uint8_t>(33, 17, 12);
  auto orient = random_image<uint8_t>(33, 17, 13);
  auto s32 = random_image<int32_t>(33, 17, 14);
  const size_t n = src.size();
  expect_all_or_nothing<uint8_t>([&](uint8_t* d) { return imk_median_uint8(src.data(), 33, 17, d); }, n);
  expect_all_or_nothing<int32_t>([&](int32_t* d) { return imk_median_small_int32(s32.data(), 33, 17, d); }, n);
  expect_all_or_nothing<uint8_t>([&](uint8_t* d) { return imk_oriented_median(src.data(), 33, 17, orient.data(), d); }, n);
  expect_all_or_nothing<uint8_t>([&](uint8_t* d) { return imk_oriented_mean(src.data(), 33, 17, orient.data(), d); }, n);
  expect_all_or_nothing<uint8_t>([&](uint8_t* d) { return imk_erode_uint8(src.data(), 33, 17, d); }, n);
  expect_all_or_nothing<uint8_t>([&](uint8_t* d) { return imk_dilate_small_uint8(src.data(), 33, 17, d); }, n);
  expect_all_or_nothing<uint8_t>([&](uint8_t* d) { return imk_open_uint8(src.data(), 33, 17, d); }, n);
  expect_all_or_nothing<uint8_t>([&](uint8_t* d) { return imk_close_uint8(d, 33, 17, d); }, n);
}

}  // namespace
