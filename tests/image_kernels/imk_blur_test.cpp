// Convolution and blur filters against per-pixel references written from
// their definitions, for every pixel type and the test shapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "imk_filters.h"
#include "imk_test_util.h"

namespace {

using imk_test::check_both_ways;
using imk_test::expect_all_or_nothing;
using imk_test::random_image;
using imk_test::shapes;
using imk_test::View;

// Mean of in-image neighbours, weighted by wr(dr) * wc(dc).
template <class T>
std::vector<T> weighted_ref(const std::vector<T>& src, uint32_t rows, uint32_t cols, bool weighted) {
  // View wraps the flat buffer, and in() screens each tap, so taps outside the image are dropped
  // rather than clamped or mirrored, and the divisor shrinks with them.
  View<T> v{src.data(), rows, cols};
  std::vector<T> out(src.size());
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t c = 0; c < cols; ++c) {
      int64_t s = 0, w = 0;
      for (int dr = -1; dr <= 1; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
          if (!v.in(r + dr, c + dc)) continue;
          // Weighted taps are 1-2-1 times 1-2-1, so a full neighbourhood weighs 16 with the centre
          // at 4; box taps are all 1, summing to 9 inside the image and 4 at a corner.
          int64_t k = weighted ? (dr ? 1 : 2) * (dc ? 1 : 2) : 1;
          s += k * v.at(r + dr, c + dc);
          w += k;
        }
      }
      // w is at least 1 because the centre tap is always inside; integer division truncates toward
      // zero, so a sum of -5 over 4 gives -1, not -2.
      out[r * cols + c] = static_cast<T>(s / w);
    }
  }
  return out;
}


// Either kernel pointer may be null to skip that variant; each shape gets one random image with
// seed 1, and both references are built from that same source.
template <class T>
void box_and_weighted(int (*box)(const T*, uint32_t, uint32_t, T*), int (*weighted)(const T*, uint32_t, uint32_t, T*)) {
  for (const auto& s : shapes()) {
    auto src = random_image<T>(s.rows, s.cols, 1);
    if (box) check_both_ways<T>(box, src, s.rows, s.cols, weighted_ref(src, s.rows, s.cols, false), "box");
    if (weighted) check_both_ways<T>(weighted, src, s.rows, s.cols, weighted_ref(src, s.rows, s.cols, true), "weighted");
  }
}

TEST(ImkBlur, BoxAndWeightedEveryType) {
  box_and_weighted<uint8_t>(imk_blur_uint8, imk_blur_weighted_uint8);
  box_and_weighted<uint16_t>(imk_blur_uint16, imk_blur_weighted_uint16);
  box_and_weighted<int8_t>(imk_blur_int8, imk_blur_weighted_int8);
  box_and_weighted<int16_t>(imk_blur_int16, imk_blur_weighted_int16);
  box_and_weighted<int32_t>(imk_blur_int32, imk_blur_weighted_int32);
}

// A 2x2 image lets every pixel see all four, so each output is the plain mean (0+4+8+12)/4 = 6;
// source and destination are the same buffer, so this also runs in place.
TEST(ImkBlur, DocumentedValues) {
  std::vector<uint8_t> a = {0, 4, 8, 12};
  ASSERT_EQ(imk_blur_uint8(a.data(), 2, 2, a.data()), 0);
  EXPECT_EQ(a, std::vector<uint8_t>(4, 6));
  // The sum -5 over 4 truncates toward zero to -1 at every pixel.
  std::vector<int8_t> b = {-1, -1, -1, -2};
  ASSERT_EQ(imk_blur_int8(b.data(), 2, 2, b.data()), 0);
  EXPECT_EQ(b, std::vector<int8_t>(4, -1));
  std::vector<uint8_t> dot(25, 0), out(25);
  // A single 160 at the centre of 5x5 spreads by tap weight over 16: centre 4*160/16 = 40, side
  // neighbours (7, 11) 2*160/16 = 20, diagonals (6, 18) 160/16 = 10, and index 0, two away, gets
  // 0.
  dot[12] = 160;
  ASSERT_EQ(imk_blur_weighted_uint8(dot.data(), 5, 5, out.data()), 0);
  EXPECT_EQ(out[12], 40);
  EXPECT_EQ(out[7], 20);
  EXPECT_EQ(out[11], 20);
  EXPECT_EQ(out[6], 10);
  EXPECT_EQ(out[18], 10);
  EXPECT_EQ(out[0], 0);
}

// The upsample reference uses the 1-2-1 taps of the weighted blur but divides by a fixed 4 instead
// of the weight sum, so zeros at odd positions are filled in from the even samples.
TEST(ImkBlur, UpsampleDivisors) {
  for (const auto& s : shapes()) {
    auto src = random_image<int8_t>(s.rows, s.cols, 2, -20, 20);
    View<int8_t> v{src.data(), s.rows, s.cols};
    std::vector<int8_t> expect(src.size());
    for (int64_t r = 0; r < s.rows; ++r) {
      for (int64_t c = 0; c < s.cols; ++c) {
        int64_t sum = 0;
        for (int dr = -1; dr <= 1; ++dr) {
          for (int dc = -1; dc <= 1; ++dc) {
            if (v.in(r + dr, c + dc)) sum += (dr ? 1 : 2) * (dc ? 1 : 2) * v.at(r + dr, c + dc);
          }
        }
        // Per axis, an even position gets its own sample at weight 2 and an odd one two samples at
        // weight 1, each over 2; the last index of an even length is odd with a single neighbour,
        // so that axis divides by 1.
        int64_t div = 4;
        if (c == s.cols - 1 && s.cols % 2 == 0) div /= 2;
        if (r == s.rows - 1 && s.rows % 2 == 0) div /= 2;
        expect[r * s.cols + c] = static_cast<int8_t>(sum / div);
      }
    }
    check_both_ways<int8_t>(imk_blur_weighted_int8_upsample, src, s.rows, s.cols, expect, "upsample");
  }
  // Even samples of a ramp are interpolated between.
  std::vector<int8_t> sparse(16, 0), out(16);
  sparse[0] = 8;
  sparse[2] = 16;
  // Row 0 holds 8 at column 0 and 16 at column 2: out[1] = (2*8 + 2*16) / 4 = 12, out[0] = 4*8/4 =
  // 8 and out[2] = 4*16/4 = 16.
  ASSERT_EQ(imk_blur_weighted_int8_upsample(sparse.data(), 4, 4, out.data()), 0);
  EXPECT_EQ(out[0], 8);
  EXPECT_EQ(out[1], 12);
  EXPECT_EQ(out[2], 16);
}

// The reference weighs each neighbour by the weight map at that neighbour's position, except on
// the first and last rows, where every tap weighs 1.
template <class T>
void with_weight_case(int (*fn)(const T*, uint32_t, uint32_t, const uint8_t*, T*)) {
  for (const auto& s : shapes()) {
    auto src = random_image<T>(s.rows, s.cols, 3);
    // Full-range weights: 255 x pixel over three rows overflows 16 bits.
    auto w = random_image<uint8_t>(s.rows, s.cols, 4);
    // Rows 2 to 4 get weight 0, so row 3, whose three neighbour rows all weigh 0, has ws = 0 and
    // must come out 0; rows 2 and 4 still draw weight from rows 1 and 5.
    if (s.rows > 4) std::fill(w.begin() + s.cols * 2, w.begin() + s.cols * 5, 0);  // rows with no weight
    View<T> v{src.data(), s.rows, s.cols};
    std::vector<T> expect(src.size());
    for (int64_t r = 0; r < s.rows; ++r) {
      for (int64_t c = 0; c < s.cols; ++c) {
        int64_t sum = 0, ws = 0, n = 0;
        bool edge_row = r == 0 || r == s.rows - 1;
        for (int dr = -1; dr <= 1; ++dr) {
          for (int dc = -1; dc <= 1; ++dc) {
            if (!v.in(r + dr, c + dc)) continue;
            int64_t k = edge_row ? 1 : w[(r + dr) * s.cols + c + dc];
            sum += k * v.at(r + dr, c + dc);
            ws += k;
            ++n;
          }
        }
        // A pixel whose in-image neighbours carry no weight gives 0 instead of dividing by zero.
        expect[r * s.cols + c] = ws ? static_cast<T>(sum / ws) : T(0);
      }
    }
    // Adapts the five-argument kernel to the four-argument form check_both_ways takes, capturing
    // the weight map by reference.
    auto kernel = [&](const T* in, uint32_t rr, uint32_t cc, T* out) { return fn(in, rr, cc, w.data(), out); };
    check_both_ways<T>(kernel, src, s.rows, s.cols, expect, "with weight");
  }
}

TEST(ImkBlur, WithWeightEveryTypeAndFullRangeWeights) {
  with_weight_case<uint8_t>(imk_blur_with_weight_uint8);
  with_weight_case<uint16_t>(imk_blur_with_weight_uint16);
  with_weight_case<uint32_t>(imk_blur_with_weight_uint32);
  with_weight_case<int8_t>(imk_blur_with_weight_int8);
  with_weight_case<int16_t>(imk_blur_with_weight_int16);
  with_weight_case<int32_t>(imk_blur_with_weight_int32);
}

template <class T>
void fingerprint_edge_case(int (*fn)(const T*, const uint8_t*, uint32_t, uint32_t, T*)) {
  for (const auto& s : shapes()) {
    auto src = random_image<T>(s.rows, s.cols, 5);
    // Mask values run 0 to 3, and any nonzero value counts as set.
    auto mask = random_image<uint8_t>(s.rows, s.cols, 6, 0, 3);  // mostly set, some holes
    View<T> v{src.data(), s.rows, s.cols};
    View<uint8_t> m{mask.data(), s.rows, s.cols};
    std::vector<T> expect = src;
    for (int64_t r = 0; r < s.rows; ++r) {
      for (int64_t c = 0; c < s.cols; ++c) {
        // A pixel keeps its value only if all nine neighbours lie inside the image and are set, so
        // every pixel on the image border is recomputed.
        bool keep = true;
        for (int dr = -1; dr <= 1; ++dr) {
          for (int dc = -1; dc <= 1; ++dc) keep = keep && m.in(r + dr, c + dc) && m.at(r + dr, c + dc);
        }
        if (keep) continue;
        // Otherwise it becomes the truncated mean of the set in-image neighbours, itself included;
        // if none are set, it keeps its source value.
        int64_t sum = 0, n = 0;
        for (int dr = -1; dr <= 1; ++dr) {
          for (int dc = -1; dc <= 1; ++dc) {
            if (m.in(r + dr, c + dc) && m.at(r + dr, c + dc)) {
              sum += v.at(r + dr, c + dc);
              ++n;
            }
          }
        }
        if (n) expect[r * s.cols + c] = static_cast<T>(sum / n);
      }
    }
    auto kernel = [&](const T* in, uint32_t rr, uint32_t cc, T* out) { return fn(in, mask.data(), rr, cc, out); };
    check_both_ways<T>(kernel, src, s.rows, s.cols, expect, "fingerprint edge");
  }
}

TEST(ImkBlur, FingerprintEdgeEveryType) {
  fingerprint_edge_case<uint8_t>(imk_blur_fingerprint_edge_uint8);
  fingerprint_edge_case<uint16_t>(imk_blur_fingerprint_edge_uint16);
  fingerprint_edge_case<int8_t>(imk_blur_fingerprint_edge_int8);
  fingerprint_edge_case<int16_t>(imk_blur_fingerprint_edge_int16);
  // An all-zero mask changes nothing.
  auto src = random_image<uint8_t>(9, 9, 7);
  std::vector<uint8_t> zero(81, 0), out(81);
  // With every mask value 0, each pixel finds n = 0 set neighbours and keeps its source value.
  ASSERT_EQ(imk_blur_fingerprint_edge_uint8(src.data(), zero.data(), 9, 9, out.data()), 0);
  EXPECT_EQ(out, src);
}

TEST(ImkBlur, Filter3x3AndSobelAgainstDefinitions) {
  for (const auto& s : shapes()) {
    auto src = random_image<uint8_t>(s.rows, s.cols, 8);
    View<uint8_t> v{src.data(), s.rows, s.cols};
    // The second kernel is the identity, and the third uses the int8 extremes -128 and 127.
    const int8_t kernels[3][9] = {{1, 2, 1, 0, 0, 0, -1, -2, -1}, {0, 0, 0, 0, 1, 0, 0, 0, 0}, {-128, 127, 5, -3, 9, 0, 1, -1, 64}};
    for (const auto& k : kernels) {
      std::vector<uint8_t> out(src.size()), expect(src.size());
      for (int64_t r = 0; r < s.rows; ++r) {
        for (int64_t c = 0; c < s.cols; ++c) {
          int64_t sum = 0, n = 0;
          for (int dr = -1; dr <= 1; ++dr) {
            for (int dc = -1; dc <= 1; ++dc) {
              if (!v.in(r + dr, c + dc)) continue;
              // Taps are read row by row, so dr = -1, dc = -1 is k[0] and the centre is k[4].
              int t = k[(dr + 1) * 3 + dc + 1];
              sum += t * v.at(r + dr, c + dc);
              // The divisor is the sum of the absolute taps that land inside the image; the
              // identity gives n = 1 and copies the pixel, and a pixel whose in-image taps are all
              // 0 gets 0.
              n += std::abs(t);
            }
          }
          // Conversion to uint8_t keeps the low 8 bits, so negative sums wrap rather than clamp.
          expect[r * s.cols + c] = static_cast<uint8_t>(n ? sum / n : 0);
        }
      }
      imk_filter_3x3(src.data(), s.rows, s.cols, k, out.data());
      ASSERT_EQ(out, expect) << s.rows << "x" << s.cols;
    }
    // gx and gy start at 99 while the expectations start at 0, so the kernels must write the zeros
    // on the one-pixel border themselves.
    std::vector<int8_t> gx(src.size(), 99), gy(src.size(), 99), ex(src.size(), 0), ey(src.size(), 0);
    for (int64_t r = 1; r + 1 < s.rows; ++r) {
      for (int64_t c = 1; c + 1 < s.cols; ++c) {
        // K is the 1-2-1 column sum and D the vertical difference at column cc; with 255 pixels,
        // |K(c+1) - K(c-1)| is at most 1020, and 1020 / 8 = 127 still fits int8.
        auto K = [&](int64_t cc) { return v.at(r - 1, cc) + 2 * v.at(r, cc) + v.at(r + 1, cc); };
        auto D = [&](int64_t cc) { return v.at(r + 1, cc) - v.at(r - 1, cc); };
        ex[r * s.cols + c] = static_cast<int8_t>((K(c + 1) - K(c - 1)) / 8);
        ey[r * s.cols + c] = static_cast<int8_t>((D(c - 1) + 2 * D(c) + D(c + 1)) / 8);
      }
    }
    imk_sobel_2(src.data(), s.rows, s.cols, gx.data(), gy.data());
    ASSERT_EQ(gx, ex);
    ASSERT_EQ(gy, ey);
    // Refilled so that imk_sobel_horizontal must write its own border zeros instead of inheriting
    // those left by imk_sobel_2.
    std::fill(gx.begin(), gx.end(), 99);
    imk_sobel_horizontal(src.data(), s.rows, s.cols, gx.data());
    ASSERT_EQ(gx, ex);
    imk_sobel_vertical(src.data(), s.rows, s.cols, gy.data());
    ASSERT_EQ(gy, ey);
  }
  // A vertical step: gx 127 beside it, gy 0.
  std::vector<uint8_t> step(36);
  // Columns 0 to 2 are 0 and columns 3 to 5 are 255.
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 6; ++c) step[r * 6 + c] = c >= 3 ? 255 : 0;
  }
  std::vector<int8_t> gx(36), gy(36);
  imk_sobel_2(step.data(), 6, 6, gx.data(), gy.data());
  // At columns 2 and 3 the bright side has K = 4*255 = 1020 and the dark side 0, so gx = 1020 / 8
  // = 127 after truncation; all rows are equal, so every gy is 0.
  for (int r = 1; r <= 4; ++r) {
    EXPECT_EQ(gx[r * 6 + 2], 127);
    EXPECT_EQ(gx[r * 6 + 3], 127);
  }
  EXPECT_EQ(gx[0], 0);
  EXPECT_EQ(*std::max_element(gy.begin(), gy.end()), 0);
}

// Out-of-image taps count as the border value, and the divisor is always 9; only pixels within
// band of an edge are written, so the prefilled 77 must survive elsewhere.
TEST(ImkBlur, BorderValueBlurWritesOnlyTheBand) {
  for (const auto& s : shapes()) {
    for (uint32_t band : {1u, 2u, 5u}) {
      auto src = random_image<uint8_t>(s.rows, s.cols, 9);
      View<uint8_t> v{src.data(), s.rows, s.cols};
      const uint8_t border = 200;
      std::vector<uint8_t> expect(src.size(), 77);
      for (int64_t r = 0; r < s.rows; ++r) {
        for (int64_t c = 0; c < s.cols; ++c) {
          // When band reaches half the rows or columns, every pixel falls in the band.
          bool in_band = r < band || r >= int64_t(s.rows) - band || c < band || c >= int64_t(s.cols) - band;
          if (!in_band) continue;
          int64_t sum = 0;
          for (int dr = -1; dr <= 1; ++dr) {
            for (int dc = -1; dc <= 1; ++dc) sum += v.in(r + dr, c + dc) ? v.at(r + dr, c + dc) : border;
          }
          // A corner pixel with band 1, for example, adds 4 source pixels and 5 taps of 200, all
          // over 9.
          expect[r * s.cols + c] = static_cast<uint8_t>(sum / 9);
        }
      }
      std::vector<uint8_t> out(src.size(), 77);
      ASSERT_EQ(imk_blur_edge_uint8(src.data(), s.rows, s.cols, band, border, out.data()), 0);
      ASSERT_EQ(out, expect);
      // In place: the pixels outside the band keep the source values.
      for (size_t i = 0; i < expect.size(); ++i) {
        if (expect[i] == 77 && out[i] == 77) expect[i] = src[i];
      }
      // In place, band pixels must equal the out-of-place result, so the kernel has to blur from
      // the original values, not from pixels it has already overwritten.
      std::vector<uint8_t> inplace = src;
      ASSERT_EQ(imk_blur_edge_uint8(inplace.data(), s.rows, s.cols, band, border, inplace.data()), 0);
      for (int64_t r = 0; r < s.rows; ++r) {
        for (int64_t c = 0; c < s.cols; ++c) {
          bool in_band = r < band || r >= int64_t(s.rows) - band || c < band || c >= int64_t(s.cols) - band;
          uint8_t want = in_band ? out[r * s.cols + c] : src[r * s.cols + c];
          ASSERT_EQ(inplace[r * s.cols + c], want);
        }
      }
    }
  }
  // Band 0 writes no pixel, leaving the destination's 9s.
  std::vector<uint8_t> src(16, 5), dst(16, 9);
  EXPECT_EQ(imk_blur_edge_uint8(src.data(), 4, 4, 0, 0, dst.data()), 0);
  EXPECT_EQ(dst, std::vector<uint8_t>(16, 9));
}

TEST(ImkBlur, ReplaceEdgeRebuildsRingsFromTheInside) {
  // 7x7 ramp, band 2: ring at distance 1 from the inner 3x3, then distance 0.
  const uint32_t n = 7;
  std::vector<uint8_t> src(n * n);
  for (uint32_t i = 0; i < n * n; ++i) src[i] = static_cast<uint8_t>(i * 5);
  std::vector<uint8_t> expect = src;
  auto at = [&](int64_t r, int64_t c) -> uint8_t& { return expect[r * n + c]; };
  // Rings are rebuilt from the inside out, so ring 0 averages the already rebuilt ring 1 stored in
  // expect.
  for (int d = 1; d >= 0; --d) {
    int64_t lo = d + 1, hi = n - 2 - d;  // extent of the next inner ring
    for (int64_t c = d; c <= int64_t(n) - 1 - d; ++c) {
      for (int64_t row : {int64_t(d), int64_t(n) - 1 - d}) {
        // Each top or bottom pixel averages up to three pixels of the adjacent inner row, limited
        // to the inner ring's columns; at (1,1) only column 2 qualifies, giving at(2,2) = 16*5 =
        // 80.
        int64_t from = row == d ? row + 1 : row - 1, sum = 0, cnt = 0;
        for (int64_t cc = c - 1; cc <= c + 1; ++cc) {
          if (cc >= lo && cc <= hi) {
            sum += at(from, cc);
            ++cnt;
          }
        }
        // cnt is at least 1, because the column next to each end of the ring lies within lo..hi.
        at(row, c) = static_cast<uint8_t>(sum / cnt);
      }
    }
    // The column pass also covers the corners and overwrites what the row pass wrote there.
    for (int64_t r = d; r <= int64_t(n) - 1 - d; ++r) {
      for (int64_t col : {int64_t(d), int64_t(n) - 1 - d}) {
        int64_t from = col == d ? col + 1 : col - 1, sum = 0, cnt = 0;
        for (int64_t rr = r - 1; rr <= r + 1; ++rr) {
          if (rr >= lo && rr <= hi) {
            sum += at(rr, from);
            ++cnt;
          }
        }
        at(r, col) = static_cast<uint8_t>(sum / cnt);
      }
    }
  }
  std::vector<uint8_t> out(n * n, 1), inplace = src;
  // The out-of-place and in-place runs must produce the same rings.
  imk_replace_edge_uint8(src.data(), n, n, 2, out.data());
  imk_replace_edge_uint8(inplace.data(), n, n, 2, inplace.data());
  EXPECT_EQ(out, expect);
  EXPECT_EQ(inplace, expect);
  // Band 2 on a 4-row image is not below 4 / 2: nothing happens.
  std::vector<uint8_t> small(32, 3), dst(32, 8);
  imk_replace_edge_uint8(small.data(), 4, 8, 2, dst.data());
  EXPECT_EQ(dst, std::vector<uint8_t>(32, 8));
  // Band 0 copies the source into the destination instead, unlike imk_blur_edge_uint8, whose band
  // 0 writes nothing.
  imk_replace_edge_uint8(small.data(), 4, 8, 0, dst.data());
  EXPECT_EQ(dst, small);
}

TEST(ImkBlur, VerticalBlurOfSelectedRows) {
  for (const auto& s : shapes()) {
    auto src = random_image<uint8_t>(s.rows, s.cols, 10);
    View<uint8_t> v{src.data(), s.rows, s.cols};
    // Bit 0 of flags selects even rows and bit 1 odd rows, so 0 changes nothing and 3 smooths
    // every row.
    for (uint32_t flags = 0; flags < 4; ++flags) {
      std::vector<uint8_t> expect = src;
      for (int64_t r = 0; r < s.rows; ++r) {
        if (!((flags >> (r & 1)) & 1)) continue;
        for (int64_t c = 0; c < s.cols; ++c) {
          // Every tap reads the source, not expect, so smoothing one row does not feed into the
          // next.
          int v0 = v.at(r, c);
          // The first and last rows average with their only vertical neighbour and shift by 1;
          // inner rows use 1-2-1 and shift by 2.
          if (r == 0) expect[c] = static_cast<uint8_t>((v0 + v.at(1, c)) >> 1);
          else if (r == s.rows - 1) expect[r * s.cols + c] = static_cast<uint8_t>((v0 + v.at(r - 1, c)) >> 1);
          else expect[r * s.cols + c] = static_cast<uint8_t>((v.at(r - 1, c) + 2 * v0 + v.at(r + 1, c)) >> 2);
        }
      }
      auto kernel = [&](const uint8_t* in, uint32_t rr, uint32_t cc, uint8_t* out) {
        return imk_blur_vertically_uint8(in, rr, cc, flags, out);
      };
      check_both_ways<uint8_t>(kernel, src, s.rows, s.cols, expect, "vertical");
    }
  }
}

TEST(ImkBlur, DespeckleDark) {
  for (const auto& s : shapes()) {
    // The background is 100 to 255, and every 13th pixel is divided by 3 to make dark specks.
    auto src = random_image<uint8_t>(s.rows, s.cols, 11, 100, 255);
    for (size_t i = 0; i < src.size(); i += 13) src[i] = static_cast<uint8_t>(src[i] / 3);  // dark specks
    View<uint8_t> v{src.data(), s.rows, s.cols};
    for (uint8_t threshold : {uint8_t(0), uint8_t(30), uint8_t(120)}) {
      std::vector<int> depth(src.size(), 0);
      for (int64_t r = 0; r < s.rows; ++r) {
        for (int64_t c = 0; c < s.cols; ++c) {
          // An out-of-image neighbour gives 255, which counts as brighter, so a border pixel needs
          // only its in-image neighbour on that axis to be brighter.
          auto diff = [&](int64_t rr, int64_t cc) { return v.in(rr, cc) ? v.at(rr, cc) - v.at(r, c) : 255; };
          int u = diff(r - 1, c), d = diff(r + 1, c), l = diff(r, c - 1), rt = diff(r, c + 1);
          // A pixel is a pit only if both vertical neighbours are brighter; its depth is the
          // smaller rise, lowered further by the horizontal rises when both of those are brighter
          // too.
          if (u > 0 && d > 0) {
            int dep = std::min(u, d);
            if (l > 0 && rt > 0) dep = std::min(dep, std::min(l, rt));
            depth[r * s.cols + c] = dep;
          }
        }
      }
      std::vector<uint8_t> expect = src;
      for (int64_t r = 0; r < s.rows; ++r) {
        for (int64_t c = 0; c < s.cols; ++c) {
          // Only pits deeper than threshold change, taking the mean of the 4-neighbours that are
          // not themselves deeper than threshold; with no such neighbour, the pixel keeps its
          // value.
          if (depth[r * s.cols + c] <= threshold) continue;
          int sum = 0, n = 0;
          const int64_t nb[4][2] = {{r - 1, c}, {r + 1, c}, {r, c - 1}, {r, c + 1}};
          for (const auto& p : nb) {
            if (v.in(p[0], p[1]) && depth[p[0] * s.cols + p[1]] <= threshold) {
              sum += v.at(p[0], p[1]);
              ++n;
            }
          }
          if (n) expect[r * s.cols + c] = static_cast<uint8_t>(sum / n);
        }
      }
      auto kernel = [&](const uint8_t* in, uint32_t rr, uint32_t cc, uint8_t* out) {
        return imk_despeckle_dark_uint8(in, rr, cc, threshold, out);
      };
      check_both_ways<uint8_t>(kernel, src, s.rows, s.cols, expect, "despeckle");
    }
  }
  std::vector<uint8_t> flat(25, 200), out(25);
  // The centre pit is 100 deep, and its 200 neighbours have depth 0: at threshold 50 it becomes
  // their mean 200, while at threshold 100 it is not deeper and stays 100.
  flat[12] = 100;
  ASSERT_EQ(imk_despeckle_dark_uint8(flat.data(), 5, 5, 50, out.data()), 0);
  EXPECT_EQ(out[12], 200);
  ASSERT_EQ(imk_despeckle_dark_uint8(flat.data(), 5, 5, 100, out.data()), 0);
  EXPECT_EQ(out[12], 100);
}

TEST(ImkBlur, NoScratchMeansNothingWritten) {
  // Each lambda leaves only the destination open, and expect_all_or_nothing gets the element count
  // 33 * 17 = 561.
  auto src8 = random_image<uint8_t>(33, 17, 12);
  auto w = random_image<uint8_t>(33, 17, 13);
  auto s16 = random_image<int16_t>(33, 17, 14);
  const size_t n = src8.size();
  expect_all_or_nothing<uint8_t>([&](uint8_t* d) { return imk_blur_uint8(src8.data(), 33, 17, d); }, n);
  expect_all_or_nothing<int16_t>([&](int16_t* d) { return imk_blur_weighted_int16(s16.data(), 33, 17, d); }, n);
  expect_all_or_nothing<int8_t>([&](int8_t* d) {
    // The uint8 source bytes are reused as int8 input.
    return imk_blur_weighted_int8_upsample(reinterpret_cast<const int8_t*>(src8.data()), 33, 17, d);
  }, n);
  expect_all_or_nothing<uint8_t>([&](uint8_t* d) { return imk_blur_with_weight_uint8(src8.data(), 33, 17, w.data(), d); }, n);
  expect_all_or_nothing<uint8_t>([&](uint8_t* d) { return imk_blur_edge_uint8(src8.data(), 33, 17, 3, 9, d); }, n);
  expect_all_or_nothing<uint8_t>([&](uint8_t* d) {
    return imk_blur_fingerprint_edge_uint8(src8.data(), w.data(), 33, 17, d);
  }, n);
  expect_all_or_nothing<uint8_t>([&](uint8_t* d) { return imk_blur_vertically_uint8(src8.data(), 33, 17, 3, d); }, n);
  expect_all_or_nothing<uint8_t>([&](uint8_t* d) { return imk_despeckle_dark_uint8(src8.data(), 33, 17, 10, d); }, n);
  // In place too: the source must survive a failed call.
  expect_all_or_nothing<uint8_t>([&](uint8_t* d) { return imk_blur_uint8(d, 33, 17, d); }, n);
}

TEST(ImkBlur, DegenerateSizesStayInsideTheBuffers) {
  // One row or column, and empty images: exact-size buffers under ASan.
  for (auto [r, c] : {std::pair<uint32_t, uint32_t>{1, 1}, {1, 9}, {9, 1}, {0, 5}, {5, 0}}) {
    auto src = random_image<uint8_t>(r, c, 15);
    std::vector<uint8_t> out(src.size());
    EXPECT_EQ(imk_blur_uint8(src.data(), r, c, out.data()), 0);
    EXPECT_EQ(imk_blur_weighted_uint8(src.data(), r, c, out.data()), 0);
    // The source doubles as the weight map and, below, as the mask, and imk_sobel_2 gets the same
    // buffer for both gradients.
    EXPECT_EQ(imk_blur_with_weight_uint8(src.data(), r, c, src.data(), out.data()), 0);
    EXPECT_EQ(imk_blur_edge_uint8(src.data(), r, c, 2, 0, out.data()), 0);
    EXPECT_EQ(imk_blur_fingerprint_edge_uint8(src.data(), src.data(), r, c, out.data()), 0);
    EXPECT_EQ(imk_blur_vertically_uint8(src.data(), r, c, 3, out.data()), 0);
    EXPECT_EQ(imk_despeckle_dark_uint8(src.data(), r, c, 0, out.data()), 0);
    imk_replace_edge_uint8(src.data(), r, c, 1, out.data());
    std::vector<int8_t> g(src.size());
    imk_sobel_2(src.data(), r, c, g.data(), g.data());
    const int8_t k[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    imk_filter_3x3(src.data(), r, c, k, out.data());
    // In a 1x1 image only the centre tap of the all-ones kernel is inside, so the divisor is 1 and
    // the pixel is copied.
    if (r * c == 1) {
      EXPECT_EQ(out[0], src[0]);
    }
  }
}

}  // namespace
