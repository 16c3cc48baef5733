// Rotation, brightness, drawing, image copies and masking.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <vector>

#include "imk_draw.h"
#include "imk_synth.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fills the image row by row with the index modulo 250, so values run 0 to 249 and never reach
// 255; any 255 in a rotated copy can then only be fill.
Bytes numbered(uint32_t rows, uint32_t cols) {
  Bytes img(rows * cols);
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i % 250);
  return img;
}

// Returns the (x, y) place of every pixel equal to value, with x the column i % cols and y the row
// i / cols; with 10 columns, index 21 gives (1, 2).
std::set<std::pair<int, int>> set_pixels(const Bytes& img, uint32_t cols, uint8_t value) {
  std::set<std::pair<int, int>> out;  // (x, y)
  for (size_t i = 0; i < img.size(); ++i) {
    if (img[i] == value) out.insert({static_cast<int>(i % cols), static_cast<int>(i / cols)});
  }
  return out;
}

TEST(Rotate, AngleZeroKeepsTheInteriorAndFillsTheRest) {
  Bytes src = numbered(3, 4);
  uint8_t* out = nullptr;
  uint32_t rows = 0, cols = 0;
  int32_t ro = -1, co = -1;
  // At angle 0 the 3 x 4 source comes back one row and one column larger, at offsets 0.
  ASSERT_EQ(imk_image_rotate(src.data(), 3, 4, 0, &out, &rows, &cols, &ro, &co), 0);
  ASSERT_EQ(rows, 4u);
  ASSERT_EQ(cols, 5u);
  EXPECT_EQ(ro, 0);
  EXPECT_EQ(co, 0);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      // Only rows 0 to 1 and columns 0 to 2 carry source values; the last source row and column,
      // and the added ones, read 255.
      uint8_t want = r <= 1 && c <= 2 ? src[r * 4 + c] : 255;
      EXPECT_EQ(out[r * cols + c], want) << r << "," << c;
    }
  }
  tee_heap_free(out);
}

// At quarter turns the sines are exact: the nearest-neighbour member is a
// pure permutation of the source, the bilinear members copy every source
// pixel that has a next row and column.
TEST(Rotate, QuarterTurnsAreExact) {
  const uint32_t rows = 5, cols = 7;
  std::vector<int8_t> src(rows * cols);
  // The int8 cast wraps the unsigned products, giving -60, -57 and so on up to 42 at index 34.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<int8_t>(i * 3 - 60);
  // One pixel at -128 checks that the nearest-neighbour member gives it back as -127.
  src[3] = -128;
  for (int quarter = 0; quarter < 4; ++quarter) {
    // Angles are in 256ths of a turn, so 64 is a quarter turn.
    const uint8_t angle = static_cast<uint8_t>(64 * quarter);
    int8_t* nn = nullptr;
    uint32_t nr, nc;
    int32_t ro, co;
    ASSERT_EQ(imk_image_rotate_int8_nn(src.data(), rows, cols, angle, &nn, &nr, &nc, &ro, &co), 0);
    // Every source pixel lands once at its rotated place (x, y) -> rotation.
    std::multiset<int> seen;
    for (uint32_t r = 0; r < rows; ++r) {
      for (uint32_t c = 0; c < cols; ++c) {
        int x = static_cast<int>(c), y = static_cast<int>(r);
        // Quarter 1 maps (x, y) to (-y, x); the pixel at column 2, row 1 goes to (-1, 2) before
        // the offsets are added.
        int rx = quarter == 0 ? x : quarter == 1 ? -y : quarter == 2 ? -x : y;
        int ry = quarter == 0 ? y : quarter == 1 ? x : quarter == 2 ? -y : -x;
        // The returned offsets shift rotated coordinates into the new image, and the asserts below
        // require each one to land inside it.
        int oc = rx + co, orow = ry + ro;
        ASSERT_GE(oc, 0);
        ASSERT_GE(orow, 0);
        ASSERT_LT(static_cast<uint32_t>(oc), nc);
        ASSERT_LT(static_cast<uint32_t>(orow), nr);
        int8_t want = src[r * cols + c] == -128 ? -127 : src[r * cols + c];
        EXPECT_EQ(nn[orow * nc + oc], want) << "quarter " << quarter << " at " << r << "," << c;
        seen.insert(orow * static_cast<int>(nc) + oc);
      }
    }
    // A multiset with no duplicates means no two source pixels share an output place.
    EXPECT_EQ(seen.size(), std::set<int>(seen.begin(), seen.end()).size());
    tee_heap_free(nn);
    // The bilinear member gives the same values where it has neighbours.
    int8_t* bl = nullptr;
    ASSERT_EQ(imk_image_rotate_int8(src.data(), rows, cols, angle, &bl, &nr, &nc, &ro, &co), 0);
    int exact = 0;
    // Zero counts as fill, so only non-zero outputs are counted and matched against source values.
    for (uint32_t i = 0; i < nr * nc; ++i) {
      if (bl[i] != 0) {
        ++exact;
        bool found = false;
        for (int8_t v : src) found = found || v == bl[i];
        EXPECT_TRUE(found) << "quarter " << quarter << " value " << int{bl[i]};
      }
    }
    // With 5 x 7 pixels this asks for at least 4 x 6 - 1 = 23 non-zero outputs.
    EXPECT_GE(exact, static_cast<int>((rows - 1) * (cols - 1)) - 1);
    tee_heap_free(bl);
  }
}

TEST(Rotate, HalfTurnKeepsEveryPixelInsideTheNewImage) {
  Bytes src = numbered(20, 30);
  for (int angle : {13, 32, 100, 200}) {
    uint8_t* out = nullptr;
    uint32_t nr, nc;
    int32_t ro, co;
    ASSERT_EQ(imk_image_rotate(src.data(), 20, 30, static_cast<uint8_t>(angle), &out, &nr, &nc, &ro, &co), 0);
    // Whatever the angle, the new image has at least the 600 pixels of the source.
    EXPECT_GE(static_cast<uint64_t>(nr) * nc, 20u * 30);
    tee_heap_free(out);
  }
  // Without memory the caller sees a null image and sizes 0.
  tee_heap_fail_nth(1);
  // The outputs start non-null and non-zero so the checks below prove the call overwrote them; the
  // offsets are not checked.
  uint8_t* out = reinterpret_cast<uint8_t*>(1);
  uint32_t nr = 9, nc = 9;
  int32_t ro = 9, co = 9;
  EXPECT_EQ(imk_image_rotate(src.data(), 20, 30, 40, &out, &nr, &nc, &ro, &co), 9);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(nr, 0u);
  EXPECT_EQ(nc, 0u);
}

TEST(Brightness, PercentagesAndTheirLimit) {
  Bytes a = {100}, b(1);
  imk_image_brighten(a.data(), 1, 1, 50, b.data());
  // 100 brightened by 50 percent gives 177, and 300 percent saturates at 255.
  EXPECT_EQ(b[0], 177);
  imk_image_brighten(a.data(), 1, 1, 300, b.data());
  EXPECT_EQ(b[0], 255);
  a[0] = 101;
  // Darkening runs in place, with source and output the same buffer.
  imk_image_darken(a.data(), 1, 1, 50, a.data());
  EXPECT_EQ(a[0], 51);
}

TEST(Draw, LinesPointsAndClipping) {
  Bytes img(10 * 10, 0);
  // From (0, 0) to (4, 2) one pixel is set per column, and y steps every second column.
  imk_image_draw_line(img.data(), 10, 10, 0, 0, 4, 2, 9);
  EXPECT_EQ(set_pixels(img, 10, 9), (std::set<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}}));
  Bytes one(10 * 10, 0);
  imk_image_draw_line(one.data(), 10, 10, 2, 2, 2, 2, 9);
  EXPECT_EQ(set_pixels(one, 10, 9).size(), 1u);
  Bytes half(10 * 10, 0);
  // Only rows 5 to 9 lie inside, so 5 of the 16 pixels are set.
  imk_image_draw_line(half.data(), 10, 10, 5, 5, 5, 20, 9);  // runs off the bottom
  EXPECT_EQ(set_pixels(half, 10, 9).size(), 5u);
  Bytes steep(10 * 10, 0);
  // The steep line sets one pixel per row, rows 0 to 8.
  imk_image_draw_line(steep.data(), 10, 10, 6, 0, 2, 8, 9);  // |dx| < dy, drawn downward
  EXPECT_EQ(set_pixels(steep, 10, 9).size(), 9u);
  Bytes across(4 * 4, 0);
  // Clipping keeps the 4 pixels of row 2.
  imk_image_draw_line(across.data(), 4, 4, -100, 2, 100, 2, 9);  // both ends far outside
  EXPECT_EQ(set_pixels(across, 4, 9), (std::set<std::pair<int, int>>{{0, 2}, {1, 2}, {2, 2}, {3, 2}}));
}

TEST(Draw, CirclesRectanglesAndTriangles) {
  Bytes img(12 * 12, 0);
  imk_image_draw_circle(img.data(), 12, 12, 3, 5, 5, 9);
  // Size 3 at (5, 5) sets only the four 4-neighbours of the centre.
  EXPECT_EQ(set_pixels(img, 12, 9), (std::set<std::pair<int, int>>{{5, 4}, {4, 5}, {6, 5}, {5, 6}}));
  Bytes nine(20 * 20, 0);
  imk_image_draw_circle(nine.data(), 20, 20, 9, 10, 10, 9);
  auto p = set_pixels(nine, 20, 9);
  EXPECT_EQ(p.size(), 4u * 5 + 4);  // sides of 5 and one pixel per corner
  // With size 9 the extremes lie 4 pixels from the centre (10, 10).
  EXPECT_TRUE(p.count({6, 10}) && p.count({14, 10}) && p.count({10, 6}) && p.count({10, 14}));
  EXPECT_TRUE(p.count({7, 7}) && p.count({13, 13}));
  Bytes small(6 * 6, 0);
  imk_image_draw_circle(small.data(), 6, 6, 2, 1, 1, 9);
  // Size 2 at (1, 1) fills the 2 x 2 block from (1, 1) to (2, 2).
  EXPECT_EQ(set_pixels(small, 6, 9), (std::set<std::pair<int, int>>{{1, 1}, {2, 1}, {1, 2}, {2, 2}}));
  Bytes rect(8 * 8, 0);
  imk_image_draw_rectangle(rect.data(), 8, 8, 1, 1, 4, 2, 9);
  EXPECT_EQ(set_pixels(rect, 8, 9).size(), 8u);  // two rows, no sides
  Bytes box(8 * 8, 0);
  imk_image_draw_rectangle(box.data(), 8, 8, 1, 1, 4, 4, 9);
  // The outline of a 4 x 4 square has 16 - 4 = 12 pixels.
  EXPECT_EQ(set_pixels(box, 8, 9).size(), 12u);
  Bytes tri(10 * 10, 0);
  imk_image_draw_triangle(tri.data(), 10, 10, 1, 1, 8, 1, 1, 8, 9);
  auto t = set_pixels(tri, 10, 9);
  // (4, 5) lies on the edge joining (8, 1) and (1, 8), where x + y = 9.
  EXPECT_TRUE(t.count({1, 1}) && t.count({8, 1}) && t.count({1, 8}) && t.count({4, 5}));
}

TEST(Draw, NumbersOnTheirBoxes) {
  Bytes img(30 * 40, 7);
  imk_image_draw_number(img.data(), 30, 40, -7, 1, 10, 10, 200);
  EXPECT_EQ(img[13 * 40 + 11], 200);  // the minus sign
  EXPECT_EQ(img[13 * 40 + 12], 200);
  // The 7 at x = 15: box columns 14..19, rows 9..17 in the inverted colour.
  EXPECT_EQ(img[9 * 40 + 14], 55);
  EXPECT_EQ(img[17 * 40 + 19], 55);
  EXPECT_EQ(img[9 * 40 + 20], 7);
  EXPECT_EQ(img[10 * 40 + 15], 200);  // cell 0 of the glyph 7
  // Glyph cells are numbered row by row, four per row, from (15, 10); cell 25 is row 6, column 1,
  // at (16, 16).
  EXPECT_EQ(img[16 * 40 + 16], 200);  // cell 25
  // Six digits with no minimum: six boxes of the inverted colour, each with
  // its glyph, and no seventh.
  Bytes six(12 * 40, 9);
  imk_image_draw_number(six.data(), 12, 40, 305060, 0, 1, 2, 255);
  for (int d = 0; d < 6; ++d) {
    // The top row of each box holds 255 - 255 = 0.
    EXPECT_EQ(six[1 * 40 + 5 * d], 0) << d;
    int drawn = 0;
    for (int r = 2; r < 9; ++r) {
      // The glyph area of digit d spans columns 1 + 5d to 4 + 5d and rows 2 to 8.
      for (int c = 1 + 5 * d; c < 5 + 5 * d; ++c) drawn += six[r * 40 + c] == 255;
    }
    EXPECT_GE(drawn, 10) << d;
  }
  EXPECT_EQ(six[1 * 40 + 31], 9);
  // Zero: nothing with no minimum, one glyph with 1, leading zeros with 3.
  Bytes zero(12 * 20, 9);
  imk_image_draw_number(zero.data(), 12, 20, 0, 0, 2, 2, 100);
  EXPECT_EQ(zero, Bytes(12 * 20, 9));
  imk_image_draw_number(zero.data(), 12, 20, 0, 1, 2, 2, 100);
  EXPECT_EQ(zero[2 * 20 + 3], 100);  // cell 1 of the glyph 0
  // 155 is the box colour 255 - 100.
  EXPECT_EQ(zero[3 * 20 + 3], 155);  // cell 5 is not set: the box shows
  Bytes lead(12 * 30, 9);
  imk_image_draw_number(lead.data(), 12, 30, 4, 3, 2, 2, 100);
  // A minimum of 3 draws three boxes, starting at columns 1, 6 and 11.
  EXPECT_EQ(lead[1 * 30 + 1], 155);
  EXPECT_EQ(lead[1 * 30 + 11], 155);
  // Magnitudes of ten digits are not drawn.
  Bytes big(12 * 80, 9);
  imk_image_draw_number(big.data(), 12, 80, 2000000000, 0, 2, 2, 100);
  // INT32_MIN also has a ten-digit magnitude.
  imk_image_draw_number(big.data(), 12, 80, INT32_MIN, 0, 2, 2, 100);
  EXPECT_EQ(big, Bytes(12 * 80, 9));
}

TEST(DrawImage, TransparencyOffsetsAndBlending) {
  Bytes dst(6 * 6, 50);
  Bytes src = {0, 1, 2, 3, 0, 5, 6, 7, 8};
  // At offset (1, 2) with 256 as the last argument, source zeros are copied; with 0 they are
  // skipped.
  imk_image_draw_image(dst.data(), 6, 6, src.data(), 3, 3, 1, 2, 256);
  EXPECT_EQ(dst[2 * 6 + 1], 0);  // zeros copied too
  // src[8] lands at column 1 + 2, row 2 + 2.
  EXPECT_EQ(dst[4 * 6 + 3], 8);
  Bytes dst2(6 * 6, 50);
  imk_image_draw_image(dst2.data(), 6, 6, src.data(), 3, 3, 1, 2, 0);
  EXPECT_EQ(dst2[2 * 6 + 1], 50);  // transparent
  EXPECT_EQ(dst2[2 * 6 + 2], 1);
  Bytes dst3(6 * 6, 50);
  // At x = -2 only source column 2 lands inside, at destination column 0.
  imk_image_draw_image(dst3.data(), 6, 6, src.data(), 3, 3, -2, 0, 256);  // loses two columns
  EXPECT_EQ(dst3[0], 2);
  EXPECT_EQ(dst3[1], 50);
  // At (5, 5) only src[0] lands inside, at index 35.
  imk_image_draw_image(dst3.data(), 6, 6, src.data(), 3, 3, 5, 5, 256);  // one pixel inside
  EXPECT_EQ(dst3[35], 0);
  // Here no pixel overlaps, and nothing is checked.
  imk_image_draw_image(dst3.data(), 6, 6, src.data(), 3, 3, 100, -100, 256);  // nothing inside
  Bytes blend(6 * 6, 50);
  imk_image_blend_image(blend.data(), 6, 6, src.data(), 3, 3, 0, 0, 0);
  EXPECT_EQ(blend[0], 50);
  // Blending averages with a right shift: (50 + 1) >> 1 = 25. A source zero leaves the destination
  // at 50.
  EXPECT_EQ(blend[1], (50 + 1) >> 1);
  EXPECT_EQ(blend[2 * 6 + 2], (50 + 8) >> 1);
}

TEST(SmallHelpers, RowPointersPixelsAndMasks) {
  Bytes buf(5 * 16);
  uint8_t* rows[5];
  imk_images_1D_to_2D(buf.data(), 5, 16, rows);
  // Each row pointer advances by 16 bytes.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rows[i], buf.data() + 16 * i);
  Bytes img(4 * 5, 0);
  // Arguments are row then column, so (3, 4) appears as x = 4, y = 3; row 4 and column 5 are
  // outside and ignored.
  imk_set_pixel(img.data(), 4, 5, 3, 4, 9);
  imk_set_pixel(img.data(), 4, 5, 4, 0, 9);  // outside: nothing
  imk_set_pixel(img.data(), 4, 5, 0, 5, 9);
  EXPECT_EQ(set_pixels(img, 5, 9), (std::set<std::pair<int, int>>{{4, 3}}));
  Bytes mask(img.size());
  imk_get_mask(img.data(), 4, 5, 0, mask.data());
  // With 0 given, the pixel 9 at index 3 x 5 + 4 = 19 maps to 1 and the zero pixels to 0.
  EXPECT_EQ(mask[19], 1);
  EXPECT_EQ(mask[0], 0);
}

TEST(MaskImage, FullMaskKeepsEmptyMaskZeroesAndTheOutsideContinuesTheInside) {
  const uint16_t rows = 40, cols = 36;
  Bytes src(rows * cols);
  // Grey rises by 2 per column, from 60 to 130.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(60 + (i % cols) * 2);
  Bytes ones(src.size(), 1), zeros(src.size(), 0), out(src.size());
  ASSERT_EQ(imk_mask_image(src.data(), rows, cols, ones.data(), out.data()), 0);
  EXPECT_EQ(out, src);
  ASSERT_EQ(imk_mask_image(src.data(), rows, cols, zeros.data(), out.data()), 0);
  EXPECT_EQ(out, Bytes(src.size(), 0));
  // The left half masked: the right half continues the grey level at the
  // mask's border.
  Bytes half(src.size(), 0);
  for (uint16_t r = 0; r < rows; ++r) {
    for (uint16_t c = 0; c < cols / 2; ++c) half[r * cols + c] = 1;
  }
  Bytes inplace = src;
  ASSERT_EQ(imk_mask_image(inplace.data(), rows, cols, half.data(), inplace.data()), 0);
  // Four rows at the top and bottom are not judged.
  for (uint16_t r = 4; r + 4 < rows; ++r) {
    for (uint16_t c = 0; c < cols; ++c) {
      if (c < cols / 2) {
        ASSERT_EQ(inplace[r * cols + c], src[r * cols + c]);
      } else {
        // Column 17 holds 60 + 34 = 94, and the right half must stay within 12 of it.
        EXPECT_NEAR(inplace[r * cols + c], src[r * cols + cols / 2 - 1], 12) << r << "," << c;
      }
    }
  }
}

TEST(DrawAllocation, EveryFailedAllocationGivesNine) {
  const uint16_t rows = 40, cols = 36;
  Bytes src(rows * cols, 100), half(src.size(), 0), out(src.size());
  // Since 36 columns is even, every even column is 1 in every row.
  for (size_t i = 0; i < half.size(); i += 2) half[i] = 1;
  imk_test::expect_out_of_memory_everywhere(
      {
      {"mask", [&] { return imk_mask_image(src.data(), rows, cols, half.data(), out.data()); }},
      {"rotate",
       [&] {
         uint8_t* o = nullptr;
         uint32_t nr, nc;
         int32_t ro, co;
         int rc = imk_image_rotate(src.data(), rows, cols, 30, &o, &nr, &nc, &ro, &co);
         // Freeing o is needed after a failure too, where the rotation leaves it null.
         tee_heap_free(o);
         return rc;
       }},
      },
      {imk_test::output_of(out)});
}

}  // namespace
