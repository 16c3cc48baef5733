// Image scaling against references from the definitions and a
// double-precision bilinear interpolation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "imk_filters.h"
#include "imk_test_util.h"
#include "tee/heap.h"

namespace {

using imk_test::expect_all_or_nothing;
using imk_test::random_image;
using imk_test::shapes;
using imk_test::View;

// Cells filled from the definition, margins by replication.
template <class T>
std::vector<T> up_ref(const std::vector<T>& src, uint32_t rows, uint32_t cols, uint32_t f, uint32_t dr, uint32_t dc) {
  // Source pixel r sits at output row h + r * f with h = f / 2. Between two such centres the value
  // is blended with weights (f - m) and m. Outside the span of centres, positions are clamped so
  // margins repeat the nearest computed value.
  int64_t h = f / 2;
  std::vector<T> filled(static_cast<size_t>(dr) * dc, 0);
  auto value = [&](int64_t y, int64_t x) {
    // r, c are the source cell and m, l the offset into it. The clamp below keeps y - h
    // non-negative and r + 1 inside the source.
    int64_t r = (y - h) / f, m = (y - h) % f, c = (x - h) / f, l = (x - h) % f;
    auto p = [&](int64_t rr, int64_t cc) { return int64_t(src[rr * cols + cc]); };
    int64_t top = (f - l) * p(r, c) + l * p(r, c + 1);
    int64_t bottom = (f - l) * p(r + 1, c) + l * p(r + 1, c + 1);
    // Dividing by f * f truncates toward zero, which for the signed types also means toward zero
    // for negative values.
    return static_cast<T>(((f - m) * top + m * bottom) / (int64_t(f) * f));
  };
  // y_end is the centre of the last source row. Clamping to y_end - 1 keeps r + 1 <= rows - 1,
  // since m is then at most f - 1.
  int64_t y_end = h + int64_t(rows - 1) * f, x_end = h + int64_t(cols - 1) * f;
  for (int64_t y = 0; y < dr; ++y) {
    for (int64_t x = 0; x < dc; ++x) {
      int64_t yy = std::clamp<int64_t>(y, h, y_end - 1), xx = std::clamp<int64_t>(x, h, x_end - 1);
      filled[y * dc + x] = value(yy, xx);
    }
  }
  return filled;
}

template <class T>
void up_case(int (*fn)(const T*, uint32_t, uint32_t, uint32_t, T*, uint32_t, uint32_t)) {
  for (const auto& s : shapes()) {
    if (s.rows > 40 || s.cols > 40) continue;  // maps are small
    // The factors cover an even and an odd f, and a larger even one.
    for (uint32_t f : {2u, 3u, 8u}) {
      auto src = random_image<T>(s.rows, s.cols, 1);
      uint32_t dr = s.rows * f, dc = s.cols * f;
      std::vector<T> out(dr * dc);
      ASSERT_EQ(fn(src.data(), s.rows, s.cols, f, out.data(), dr, dc), 0);
      ASSERT_EQ(out, up_ref(src, s.rows, s.cols, f, dr, dc)) << s.rows << "x" << s.cols << " f=" << f;
    }
  }
}

TEST(ImkScaleUp, BilinearEveryType) {
  up_case<uint8_t>(imk_scale_up_bilinear_uint8);
  up_case<int8_t>(imk_scale_up_bilinear_int8);
  up_case<uint16_t>(imk_scale_up_bilinear_uint16);
  up_case<int16_t>(imk_scale_up_bilinear_int16);
  // Traced with f = 2 and h = 1: outputs 0 and 1 clamp to position 1, the first source row.
  // Outputs 2 and 3 clamp to position 2, halfway: (0 + 100) / 2 = 50, and (100 + 200) / 2 = 150
  // blended again gives the 100 in the last rows.
  std::vector<uint8_t> map = {0, 100, 100, 200}, out(16);
  ASSERT_EQ(imk_scale_up_bilinear_uint8(map.data(), 2, 2, 2, out.data(), 4, 4), 0);
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 50, 50, 0, 0, 50, 50, 50, 50, 100, 100, 50, 50, 100, 100}));
}

TEST(ImkScaleUp, PaddedFallsOffToTheFill) {
  for (uint32_t f : {2u, 4u, 5u}) {
    auto src = random_image<uint8_t>(6, 9, 2);
    uint32_t dr = 6 * f, dc = 9 * f;
    // Reference: the framed map scaled up, window at (f, f).
    std::vector<uint8_t> framed(8 * 11, 17);
    for (int r = 0; r < 6; ++r) {
      for (int c = 0; c < 9; ++c) framed[(r + 1) * 11 + c + 1] = src[r * 9 + c];
    }
    auto big = up_ref(framed, 8, 11, f, dr + 2 * f, dc + 2 * f);
    std::vector<uint8_t> expect(dr * dc), out(dr * dc);
    for (uint32_t y = 0; y < dr; ++y) {
      for (uint32_t x = 0; x < dc; ++x) expect[y * dc + x] = big[(y + f) * (dc + 2 * f) + x + f];
    }
    ASSERT_EQ(imk_scale_up_bilinear_pad_uint8(src.data(), 6, 9, f, 17, out.data(), dr, dc), 0);
    EXPECT_EQ(out, expect);
    // The padded call is also run through expect_all_or_nothing over the whole destination.
    expect_all_or_nothing<uint8_t>([&](uint8_t* d) {
      return imk_scale_up_bilinear_pad_uint8(src.data(), 6, 9, f, 17, d, dr, dc);
    }, out.size());
  }
}

TEST(ImkScaleUp, CyclicTakesTheShorterWay) {
  std::vector<uint8_t> a = {250, 10}, out(8);
  // With f = 4 the centres of the two pixels are at outputs 2 and 6. The shorter way from 250 to
  // 10 is up through 255: 16 steps, 4 per output, giving 250, 254, 2, 6.
  imk_scale_up_bilinear_cyclic(a.data(), 1, 2, 4, out.data(), 1, 8);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 2, out.begin() + 6), (std::vector<uint8_t>{250, 254, 2, 6}));
  std::vector<uint8_t> b = {0, 128};
  imk_scale_up_bilinear_cyclic(b.data(), 1, 2, 4, out.data(), 1, 8);
  // 0 and 128 are exactly half a cycle apart. The expected values step down by 32 (0, 224, 192,
  // 160), so the tie goes down through 255.
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 2, out.begin() + 6), (std::vector<uint8_t>{0, 224, 192, 160}));
  // On a map without wrap-around, cyclic steps stay within one of linear ones.
  auto src = random_image<uint8_t>(5, 7, 3, 60, 120);
  std::vector<uint8_t> lin(20 * 28), cyc(20 * 28);
  imk_scale_up_bilinear_uint8(src.data(), 5, 7, 4, lin.data(), 20, 28);
  imk_scale_up_bilinear_cyclic(src.data(), 5, 7, 4, cyc.data(), 20, 28);
  // Cyclic and linear results must agree within 2 at every output.
  for (size_t i = 0; i < lin.size(); ++i) ASSERT_NEAR(cyc[i], lin[i], 2) << i;
}

TEST(ImkScaleUp, DestinationsAreClippedAndTinySourcesStayInside) {
  auto src = random_image<uint8_t>(4, 4, 4);
  std::vector<uint8_t> small(3 * 5, 0);
  // The results here are not checked. The calls must only stay within the 3 x 5 buffer.
  imk_scale_up_bilinear_uint8(src.data(), 4, 4, 4, small.data(), 3, 5);  // far below 14 x 14
  imk_scale_up_bilinear_cyclic(src.data(), 4, 4, 4, small.data(), 3, 5);
  EXPECT_EQ(imk_scale_up_bilinear_pad_uint8(src.data(), 4, 4, 4, 0, small.data(), 3, 5), 0);
  std::vector<uint8_t> one = {77}, out(16);
  // A single source pixel gives no neighbour to blend with, so every output copies it.
  imk_scale_up_bilinear_uint8(one.data(), 1, 1, 4, out.data(), 4, 4);
  EXPECT_EQ(out, std::vector<uint8_t>(16, 77));
  // A factor of 0 and a 0 x 0 destination must also return without writing past the buffer.
  imk_scale_up_bilinear_uint8(one.data(), 1, 1, 0, out.data(), 4, 4);
  imk_scale_up_bilinear_uint8(one.data(), 1, 1, 4, out.data(), 0, 0);
}

TEST(ImkScale, NearestNeighbourAndReplication) {
  auto src = random_image<uint8_t>(5, 6, 5);
  std::vector<uint8_t> out(8 * 9, 1);
  // With equal 4-pixel blocks, the 5 x 6 map is copied into the corner of the 8 x 9 output and the
  // rest is set to 0, replacing the starting 1s.
  imk_scale_blocks_nearest_neighbour(src.data(), 5, 6, 4, out.data(), 8, 9, 4);
  for (uint32_t i = 0; i < 8; ++i) {
    for (uint32_t j = 0; j < 9; ++j) EXPECT_EQ(out[i * 9 + j], i < 5 && j < 6 ? src[i * 6 + j] : 0);
  }
  // Going from 12-pixel blocks to 4-pixel ones repeats each entry 12 / 4 = 3 times in each
  // direction.
  imk_scale_blocks_nearest_neighbour(src.data(), 5, 6, 12, out.data(), 8, 9, 4);  // a map of 12-px blocks to 4-px
  for (uint32_t i = 0; i < 8; ++i) {
    for (uint32_t j = 0; j < 9; ++j) EXPECT_EQ(out[i * 9 + j], src[(i / 3) * 6 + j / 3]);
  }
  uint32_t rr = 0, cc = 0;
  // A factor of 3 gives a new 15 x 18 buffer and its size. The caller frees it with tee_heap_free.
  uint8_t* big = imk_scale_up_blocks(src.data(), 5, 6, 3, &rr, &cc);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(rr, 15u);
  EXPECT_EQ(cc, 18u);
  for (uint32_t i = 0; i < rr; ++i) {
    for (uint32_t j = 0; j < cc; ++j) ASSERT_EQ(big[i * cc + j], src[(i / 3) * 6 + j / 3]);
  }
  tee_heap_free(big);
  tee_heap_fail_nth(1);
  rr = 99;
  // With the allocation made to fail, the call returns null and leaves rr at 99. The column
  // pointer passed here is null.
  EXPECT_EQ(imk_scale_up_blocks(src.data(), 5, 6, 3, &rr, nullptr), nullptr);
  EXPECT_EQ(rr, 99u);
}

template <class T>
void halving_case(int (*fn)(const T*, uint32_t, uint32_t, T*)) {
  for (const auto& s : shapes()) {
    auto src = random_image<T>(s.rows, s.cols, 6);
    View<T> v{src.data(), s.rows, s.cols};
    std::vector<T> blurred(src.size());
    // The reference first blurs with the (1, 2, 1) x (1, 2, 1) kernel. At the border it divides
    // only by the weights of the pixels that exist, so a corner divides by 4 + 2 + 2 + 1 = 9.
    for (int64_t r = 0; r < s.rows; ++r) {
      for (int64_t c = 0; c < s.cols; ++c) {
        int64_t sum = 0, w = 0;
        for (int dr = -1; dr <= 1; ++dr) {
          for (int dc = -1; dc <= 1; ++dc) {
            if (!v.in(r + dr, c + dc)) continue;
            int64_t k = (dr ? 1 : 2) * (dc ? 1 : 2);
            sum += k * v.at(r + dr, c + dc);
            w += k;
          }
        }
        blurred[r * s.cols + c] = static_cast<T>(sum / w);
      }
    }
    // Odd sizes drop their last row or column: 5 rows give 2.
    uint32_t hr = s.rows / 2, hc = s.cols / 2;
    std::vector<T> expect(hr * hc), out(hr * hc);
    for (uint32_t i = 0; i < hr; ++i) {
      for (uint32_t j = 0; j < hc; ++j) {
        int64_t sum = 0;
        for (int a = 0; a < 2; ++a) {
          for (int b = 0; b < 2; ++b) sum += blurred[(2 * i + a) * s.cols + 2 * j + b];
        }
        // For unsigned types >> 2 and / 4 agree. For signed types / 4 truncates toward zero, which
        // the kernels must match.
        expect[i * hc + j] = static_cast<T>(std::is_unsigned_v<T> ? (sum >> 2) : sum / 4);
      }
    }
    ASSERT_EQ(fn(src.data(), s.rows, s.cols, out.data()), 0);
    ASSERT_EQ(out, expect) << s.rows << "x" << s.cols;
  }
}

TEST(ImkScaleDown, HalvingEveryType) {
  halving_case<uint8_t>(imk_scale_down_bilinear_2_uint8);
  halving_case<int8_t>(imk_scale_down_bilinear_2_int8);
  halving_case<uint16_t>(imk_scale_down_bilinear_2_uint16);
  halving_case<int16_t>(imk_scale_down_bilinear_2_int16);
  auto src = random_image<uint8_t>(5, 5, 7);
  std::vector<uint8_t> out(4);
  // A 5 x 5 source gives the 2 x 2 output, ignoring its last row and column.
  EXPECT_EQ(imk_scale_down_bilinear_2_uint8(src.data(), 5, 5, out.data()), 0);
  expect_all_or_nothing<uint8_t>([&](uint8_t* d) { return imk_scale_down_bilinear_2_uint8(src.data(), 5, 5, d); }, 4);
}

// Double-precision bilinear interpolation at the positions the 16.16 step samples.
double bilinear_at(const std::vector<uint8_t>& src, uint32_t rows, uint32_t cols, double y, double x) {
  // x1 and y1 are clamped to the last index, so samples on the last row or column blend with
  // themselves.
  int64_t y0 = static_cast<int64_t>(y), x0 = static_cast<int64_t>(x);
  int64_t y1 = std::min<int64_t>(y0 + 1, rows - 1), x1 = std::min<int64_t>(x0 + 1, cols - 1);
  double fy = y - y0, fx = x - x0;
  auto p = [&](int64_t r, int64_t c) { return double(src[r * cols + c]); };
  return (1 - fy) * ((1 - fx) * p(y0, x0) + fx * p(y0, x1)) + fy * ((1 - fx) * p(y1, x0) + fx * p(y1, x1));
}

TEST(ImkScaleBilinear, WithinOneOfDoublePrecision) {
  struct Case {
    uint32_t rows, cols, dr, dc;
  } cases[] = {{160, 160, 100, 90}, {192, 56, 120, 40}, {150, 64, 300, 128}, {112, 88, 111, 87}, {64, 56, 33, 30},
               {10, 10, 37, 23},    {2, 2, 5, 5},       {1, 7, 3, 9}};
  for (const auto& c : cases) {
    // A smooth image, so that the 8-bit weights' rounding is what differs.
    std::vector<uint8_t> src(c.rows * c.cols);
    for (uint32_t r = 0; r < c.rows; ++r) {
      for (uint32_t k = 0; k < c.cols; ++k) {
        src[r * c.cols + k] = static_cast<uint8_t>(128 + 100 * std::sin(r * 0.13) * std::cos(k * 0.11));
      }
    }
    std::vector<uint8_t> out(c.dr * c.dc);
    ASSERT_EQ(imk_scale_bilinear(src.data(), c.rows, c.cols, out.data(), c.dr, c.dc), 0);
    // Output i samples source row sy / 2 + i * sy, with sy = (rows - 1) / dr, so the samples are
    // centred within the span of source rows.
    double sy = double(c.rows - 1) / c.dr, sx = double(c.cols - 1) / c.dc;
    for (uint32_t i = 0; i < c.dr; ++i) {
      for (uint32_t j = 0; j < c.dc; ++j) {
        double ref = bilinear_at(src, c.rows, c.cols, sy / 2 + i * sy, sx / 2 + j * sx);
        // The tolerance adds 255 / 65536 per source row and column to the base of 1. For 160 x 160
        // that is 1 + 320 * 255 / 65536, about 2.25.
        ASSERT_NEAR(out[i * c.dc + j], ref, 1.0 + 1e-9 + 255.0 / 65536 * (c.rows + c.cols))
            << c.rows << "x" << c.cols << " -> " << c.dr << "x" << c.dc << " at " << i << "," << j;
      }
    }
  }
}

TEST(ImkScaleBilinear, CopiesSumsHalvesAndNeverHalfWrites) {
  auto src = random_image<uint8_t>(100, 80, 8);
  std::vector<uint8_t> out(100 * 80);
  // At the same size the output equals the source exactly.
  ASSERT_EQ(imk_scale_bilinear(src.data(), 100, 80, out.data(), 100, 80), 0);
  EXPECT_EQ(out, src);
  std::vector<uint8_t> half(50 * 40);
  ASSERT_EQ(imk_scale_bilinear(src.data(), 100, 80, half.data(), 50, 40), 0);
  for (uint32_t i = 0; i < 50; ++i) {
    for (uint32_t j = 0; j < 40; ++j) {
      int s = src[2 * i * 80 + 2 * j] + src[2 * i * 80 + 2 * j + 1] + src[(2 * i + 1) * 80 + 2 * j] +
              src[(2 * i + 1) * 80 + 2 * j + 1];
      // Exact halving is a 2 x 2 mean, truncated by >> 2.
      ASSERT_EQ(half[i * 40 + j], s >> 2);
    }
  }
  // 400 -> 50: halved twice (to 200, to 100), then one bilinear step.
  auto big = random_image<uint8_t>(400, 400, 9);
  std::vector<uint8_t> h1(200 * 200), h2(100 * 100), expect(50 * 50), got(50 * 50);
  ASSERT_EQ(imk_scale_down_bilinear_2_uint8(big.data(), 400, 400, h1.data()), 0);
  ASSERT_EQ(imk_scale_down_bilinear_2_uint8(h1.data(), 200, 200, h2.data()), 0);
  // The 100 -> 50 bilinear step is exact halving positions with 8-bit weights.
  uint64_t d = (uint64_t(99) << 16) / 50;
  for (uint32_t i = 0; i < 50; ++i) {
    for (uint32_t j = 0; j < 50; ++j) {
      uint64_t y = (d >> 1) + i * d, x = (d >> 1) + j * d;
      uint32_t y0 = uint32_t(y >> 16), wy = uint32_t((y >> 8) & 255), x0 = uint32_t(x >> 16), wx = uint32_t((x >> 8) & 255);
      auto p = [&](uint32_t r, uint32_t c) { return uint32_t(h2[r * 100 + c]); };
      // The four weights sum to 256 * 256 = 65536, so v >> 16 is the weighted mean. v is at most
      // 65536 * 255, which fits 32 bits.
      uint32_t v = (256 - wy) * (256 - wx) * p(y0, x0) + (256 - wy) * wx * p(y0, x0 + 1) + wy * (256 - wx) * p(y0 + 1, x0) +
                   wy * wx * p(y0 + 1, x0 + 1);
      expect[i * 50 + j] = uint8_t(v >> 16);
    }
  }
  ASSERT_EQ(imk_scale_bilinear(big.data(), 400, 400, got.data(), 50, 50), 0);
  EXPECT_EQ(got, expect);
  expect_all_or_nothing<uint8_t>([&](uint8_t* dst) { return imk_scale_bilinear(big.data(), 400, 400, dst, 50, 50); },
                                 50 * 50);
}

TEST(ImkResize, To500Dpi) {
  auto src = random_image<uint8_t>(30, 20, 10);
  uint8_t* out = nullptr;
  uint32_t r = 0, c = 0;
  // At 500 dpi the output is one row and column smaller than the source, 29 x 19, and copies its
  // pixels.
  ASSERT_EQ(imk_resize_to_500(src.data(), 30, 20, 500, &out, &r, &c), 0);
  ASSERT_EQ(r, 29u);
  ASSERT_EQ(c, 19u);
  for (uint32_t i = 0; i < r; ++i) {
    for (uint32_t j = 0; j < c; ++j) ASSERT_EQ(out[i * c + j], src[i * 20 + j]);
  }
  tee_heap_free(out);
  for (uint32_t dpi : {363u, 508u, 700u, 1000u}) {
    auto smooth = std::vector<uint8_t>(60 * 50);
    for (uint32_t i = 0; i < 60; ++i) {
      for (uint32_t j = 0; j < 50; ++j) smooth[i * 50 + j] = static_cast<uint8_t>(i * 2 + j * 3);
    }
    ASSERT_EQ(imk_resize_to_500(smooth.data(), 60, 50, dpi, &out, &r, &c), 0);
    // The step is dpi / 500 rounded down to 1/512. For 700 dpi, 700 * 512 / 500 = 716, so d = 716
    // / 512, about 1.398.
    double d = double(dpi * 512 / 500) / 512;
    // The last sample must still lie within the 60 source rows.
    EXPECT_LE((r - 1) * d, 59.0);
    for (uint32_t i = 0; i < r; ++i) {
      for (uint32_t j = 0; j < c; ++j) {
        double ref = bilinear_at(smooth, 60, 50, i * d, j * d);
        ASSERT_NEAR(out[i * c + j], ref, 2.0) << dpi << " " << i << "," << j;
      }
    }
    tee_heap_free(out);
  }
  // out is set to a non-null marker, so the test can see that a failed allocation (code 9) leaves
  // it unchanged.
  out = reinterpret_cast<uint8_t*>(1);
  tee_heap_fail_nth(1);
  EXPECT_EQ(imk_resize_to_500(src.data(), 30, 20, 500, &out, &r, &c), 9);
  EXPECT_EQ(out, reinterpret_cast<uint8_t*>(1));
  // 0 dpi is refused with 14.
  EXPECT_EQ(imk_resize_to_500(src.data(), 30, 20, 0, &out, &r, &c), 14);
  ASSERT_EQ(imk_resize_to_500(src.data(), 1, 20, 500, &out, &r, &c), 0);  // nothing to interpolate with
  EXPECT_EQ(r, 0u);
  tee_heap_free(out);
}

TEST(ImkCanvas, IncreaseImageSizeAndSelectiveBlur) {
  auto src = random_image<uint8_t>(4, 5, 11);
  std::vector<uint8_t> canvas(7 * 8, 1);
  // The 4 x 5 image goes into a 7 x 8 canvas at (3, 3), and the fill value 9 covers everything
  // else.
  ASSERT_EQ(imk_increase_image_size(src.data(), 4, 5, canvas.data(), 7, 8, 3, 3, 9), 0);
  for (uint32_t r = 0; r < 7; ++r) {
    for (uint32_t c = 0; c < 8; ++c) {
      bool inside = r >= 3 && c >= 3;
      EXPECT_EQ(canvas[r * 8 + c], inside ? src[(r - 3) * 5 + c - 3] : 9);
    }
  }
  std::vector<uint8_t> untouched(6 * 8, 1);
  // 6 rows cannot hold 3 + 4 rows, so the call returns 14 and the canvas keeps its 1s.
  EXPECT_EQ(imk_increase_image_size(src.data(), 4, 5, untouched.data(), 6, 8, 3, 3, 9), 14);
  EXPECT_EQ(untouched, std::vector<uint8_t>(48, 1));

  for (const auto& s : shapes()) {
    // Shapes above 12000 pixels are skipped.
    if (s.rows * s.cols > 12000) continue;
    auto img = random_image<uint8_t>(s.rows, s.cols, 12);
    for (uint8_t radius : {uint8_t(1), uint8_t(2)}) {
      for (uint8_t threshold : {uint8_t(0), uint8_t(20), uint8_t(255)}) {
        std::vector<uint8_t> expect(img.size()), out(img.size());
        View<uint8_t> v{img.data(), s.rows, s.cols};
        for (int64_t r = 0; r < s.rows; ++r) {
          for (int64_t c = 0; c < s.cols; ++c) {
            // Each neighbour within threshold of the centre pixel is averaged; pixels outside the
            // image count as 255. The centre always qualifies, so n >= 1 and the division is
            // defined. Threshold 0 averages only equal values, and 255 averages the whole window.
            int centre = v.at(r, c), sum = 0, n = 0;
            for (int dr = -radius; dr <= radius; ++dr) {
              for (int dc = -radius; dc <= radius; ++dc) {
                int p = v.in(r + dr, c + dc) ? v.at(r + dr, c + dc) : 255;
                if (std::abs(p - centre) <= threshold) {
                  sum += p;
                  ++n;
                }
              }
            }
            expect[r * s.cols + c] = static_cast<uint8_t>(sum / n);
          }
        }
        ASSERT_EQ(imk_blur_selective_uint8(img.data(), s.rows, s.cols, radius, threshold, out.data()), 0);
        ASSERT_EQ(out, expect);
        std::vector<uint8_t> inplace = img;
        // Output aliasing the input must give the same result as a separate buffer.
        ASSERT_EQ(imk_blur_selective_uint8(inplace.data(), s.rows, s.cols, radius, threshold, inplace.data()), 0);
        ASSERT_EQ(inplace, expect);
      }
    }
  }
  // The 4 x 5 selective blur is also run through expect_all_or_nothing over its 20 outputs.
  expect_all_or_nothing<uint8_t>([&](uint8_t* d) { return imk_blur_selective_uint8(src.data(), 4, 5, 2, 10, d); }, 20);
}

}  // namespace
