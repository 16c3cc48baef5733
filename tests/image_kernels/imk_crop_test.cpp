// Cropping and padding to whole blocks, the finger's bounding box and the
// spectrum picture.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "imk_crop.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each value mixes the index with the row number, so neighbouring pixels and rows differ and a
// misplaced copy shows up.
Bytes ramp(uint32_t rows, uint32_t cols) {
  Bytes img(static_cast<size_t>(rows) * cols);
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 7 + i / cols * 3);
  return img;
}

// Frees, when the test leaves scope, the buffer that the pad and crop functions return through
// their out-parameter.
struct Owned {
  uint8_t* p = nullptr;
  ~Owned() { tee_heap_free(p); }
};

TEST(CropImage, CopiesOnlyThePartInsideTheSourceToTheMatchingPlace) {
  const uint32_t rows = 6, cols = 7;
  Bytes src = ramp(rows, cols);
  struct Case {
    uint32_t dr, dc;
    int32_t ro, co;
  };
  // The cases cover positive and negative offsets, a destination wider than the source, an offset
  // past every source row (10 against 6 rows) and an exact fit.
  for (Case k : {Case{4, 4, 1, 2}, Case{5, 5, -2, -3}, Case{4, 9, 3, 2}, Case{8, 9, -1, -1}, Case{3, 3, 10, 0},
                 Case{6, 7, 0, 0}}) {
    Bytes dst(static_cast<size_t>(k.dr) * k.dc, 0xEE);
    imk_crop_image(src.data(), rows, cols, k.dr, k.dc, k.ro, k.co, dst.data());
    for (uint32_t r = 0; r < k.dr; ++r) {
      for (uint32_t c = 0; c < k.dc; ++c) {
        // Destination (r, c) maps to source (r + ro, c + co); for Case{4,4,1,2}, destination (0,0)
        // takes source (1,2), and every unmapped pixel must keep 0xEE.
        int64_t sr = int64_t{r} + k.ro, sc = int64_t{c} + k.co;
        bool inside = sr >= 0 && sc >= 0 && sr < rows && sc < cols;
        uint8_t want = inside ? src[sr * cols + sc] : 0xEE;
        ASSERT_EQ(dst[r * k.dc + c], want) << k.ro << "," << k.co << " at " << r << "," << c;
      }
    }
  }
}

TEST(CropImage, CentreCropTakesTheMiddle) {
  Bytes src = ramp(9, 10);
  Bytes dst(5 * 4);
  // Cropping 9x10 to 5x4 starts at row (9-5)/2 = 2 and column (10-4)/2 = 3.
  imk_crop_center(src.data(), 9, 10, 5, 4, dst.data());
  for (uint32_t r = 0; r < 5; ++r) {
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(dst[r * 4 + c], src[(r + 2) * 10 + c + 3]);
  }
}

TEST(CropBlockSize, CutsTheRemainderAroundTheCentre) {
  Bytes src = ramp(100, 83);
  Owned out;
  uint32_t nr = 0, nc = 0;
  int32_t ro = -1, co = -1;
  // 100 rows keep 96 with 4 left over, 2 cut above; 83 columns keep 72 with 11 left over, 11/2 = 5
  // cut on the left.
  ASSERT_EQ(imk_crop_block_size(src.data(), 100, 83, 12, &out.p, &nr, &nc, &ro, &co), 0);
  EXPECT_EQ(nr, 96u);
  EXPECT_EQ(nc, 72u);
  EXPECT_EQ(ro, 2);
  EXPECT_EQ(co, 5);
  for (uint32_t r = 0; r < nr; ++r) {
    for (uint32_t c = 0; c < nc; ++c) ASSERT_EQ(out.p[r * nc + c], src[(r + 2) * 83 + c + 5]);
  }
  Owned same;
  // 96x72 is already whole blocks, so both offsets are 0 and the output equals the first 96*72
  // source bytes read as that image.
  ASSERT_EQ(imk_crop_block_size(src.data(), 96, 83 - 11, 12, &same.p, &nr, &nc, &ro, &co), 0);
  EXPECT_EQ(ro, 0);
  EXPECT_EQ(co, 0);
  EXPECT_EQ(0, memcmp(same.p, src.data(), 96 * 72));
}

TEST(CropBlockSize, RefusesImagesBelowOneBlockAndABlockOfZero) {
  Bytes src = ramp(20, 20);
  Owned out;
  uint32_t nr = 7, nc = 7;
  int32_t ro = 7, co = 7;
  // Under one block of 12 in either direction, or with block 0, it returns 14, leaves out.p null
  // and does not touch the sizes.
  EXPECT_EQ(imk_crop_block_size(src.data(), 11, 20, 12, &out.p, &nr, &nc, &ro, &co), 14);
  EXPECT_EQ(imk_crop_block_size(src.data(), 20, 11, 12, &out.p, &nr, &nc, &ro, &co), 14);
  EXPECT_EQ(imk_crop_block_size(src.data(), 20, 20, 0, &out.p, &nr, &nc, &ro, &co), 14);
  EXPECT_EQ(out.p, nullptr);
  EXPECT_EQ(nr, 7u);
}

TEST(PadToBlocks, SizesFollowTheRemainderRule) {
  struct Case {
    uint32_t rows, cols, block;
    bool up;
    uint32_t nr, nc;
    int32_t ro, co;
  };
  // A remainder of at most a quarter block is cropped with offset remainder/2; otherwise the
  // padding puts pad/2 before the image, so 99 rows pad by 5 to 104 with 2 above, giving -2.
  const Case cases[] = {
      {193, 40, 4, false, 192, 40, 0, 0},    // remainder 1 <= 1: cropped
      {194, 40, 4, false, 196, 40, -1, 0},   // remainder 2 > 1: padded
      {100, 100, 12, false, 108, 108, -4, -4},
      {99, 64, 8, false, 104, 64, -2, 0},    // remainder 3 > 2: padded, image 2 rows in
      {50, 51, 16, false, 48, 48, 1, 1},    // remainders 2 and 3 <= 4: cropped both ways
      {50, 61, 16, false, 48, 64, 1, -1},   // one cropped, one padded
      {193, 40, 4, true, 196, 40, -1, 0},   // never crops
  };
  for (const Case& k : cases) {
    Bytes src = ramp(k.rows, k.cols);
    Owned out;
    uint32_t nr, nc;
    int32_t ro, co;
    // Both functions share one signature; the fifth argument picks the margin fill, 0 here.
    auto fn = k.up ? imk_pad_up_to_blocks : imk_pad_to_blocks;
    ASSERT_EQ(fn(src.data(), k.rows, k.cols, k.block, 0, &out.p, &nr, &nc, &ro, &co), 0) << k.rows;
    EXPECT_EQ(nr, k.nr) << k.rows << "x" << k.cols;
    EXPECT_EQ(nc, k.nc) << k.rows << "x" << k.cols;
    EXPECT_EQ(ro, k.ro) << k.rows << "x" << k.cols;
    EXPECT_EQ(co, k.co) << k.rows << "x" << k.cols;
    // The source (cropped where its origin is positive) lies at the origin.
    for (uint32_t r = 0; r < nr; ++r) {
      for (uint32_t c = 0; c < nc; ++c) {
        int64_t sr = int64_t{r} + ro, sc = int64_t{c} + co;
        if (sr < 0 || sc < 0 || sr >= k.rows || sc >= k.cols) continue;
        ASSERT_EQ(out.p[r * nc + c], src[sr * k.cols + sc]) << r << "," << c;
      }
    }
  }
}

TEST(PadToBlocks, RefusesImagesBelowThreeBlocks) {
  Bytes src = ramp(11, 200);
  Owned out;
  uint32_t nr, nc;
  int32_t ro, co;
  // 11 rows are fewer than 3 blocks of 4 = 12, so it returns 14 although 200 columns would do.
  EXPECT_EQ(imk_pad_to_blocks(src.data(), 11, 200, 4, 0, &out.p, &nr, &nc, &ro, &co), 14);
  EXPECT_EQ(imk_pad_to_blocks(src.data(), 11, 200, 0, 0, &out.p, &nr, &nc, &ro, &co), 14);
  EXPECT_EQ(out.p, nullptr);
}

TEST(PadSmooth, ConstantImageGrowsConstantAndMarginsAreMeansOfTheRing) {
  Bytes src(5 * 6, 90);
  Bytes dst(9 * 11, 0);
  // The 5x6 source is placed at row 2 and column 3 of the 9x11 destination.
  ASSERT_EQ(imk_pad_smooth(src.data(), 5, 6, 9, 11, 2, 3, dst.data()), 0);
  for (uint8_t v : dst) ASSERT_EQ(v, 90);
  // One new row above a row 0 30 60 90: ends average two, the rest three.
  Bytes row = {0, 30, 60, 90};
  Bytes out(2 * 4, 0);
  // The source sits at row 1 of a 2x4 destination; each new pixel is the truncated mean of the
  // pixels below it in columns c-1 to c+1: (0+30)/2 = 15, (0+30+60)/3 = 30 and (60+90)/2 = 75.
  ASSERT_EQ(imk_pad_smooth(row.data(), 1, 4, 2, 4, 1, 0, out.data()), 0);
  Bytes want = {15, 30, 60, 75, 0, 30, 60, 90};
  EXPECT_EQ(out, want);
  // Row offset 2 puts the single source row past the destination's second row, so the call returns
  // 14.
  EXPECT_EQ(imk_pad_smooth(row.data(), 1, 4, 2, 4, 2, 0, out.data()), 14);
}

TEST(PadBorderMax, BrightBorderGivesBrightMarginsAndKeepsTheInterior) {
  const uint32_t rows = 30, cols = 27;
  Bytes src(rows * cols);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      bool border = r < 8 || c < 8 || r >= rows - 8 || c >= cols - 8;
      src[r * cols + c] = border ? 255 : static_cast<uint8_t>((r * 13 + c * 7) % 200);
    }
  }
  // Rows and columns of the border rows all 255: the margins stay 255.
  Owned out;
  uint32_t nr, nc;
  int32_t ro, co;
  // 30 rows leave 6 over blocks of 8 and 27 columns leave 3, both above 2, so both pad to 32 with
  // ro = -1 and co = -2.
  ASSERT_EQ(imk_pad_to_blocks(src.data(), rows, cols, 8, 1, &out.p, &nr, &nc, &ro, &co), 0);
  ASSERT_EQ(nr, 32u);
  ASSERT_EQ(nc, 32u);
  for (uint32_t r = 0; r < nr; ++r) {
    for (uint32_t c = 0; c < nc; ++c) {
      int64_t sr = int64_t{r} + ro, sc = int64_t{c} + co;
      bool margin = sr < 0 || sc < 0 || sr >= rows || sc >= cols;
      // Pixels within 2 of the source edge are checked neither as margin nor as interior.
      bool deep = sr >= 2 && sc >= 2 && sr < rows - 2 && sc < cols - 2;
      if (margin) {
        ASSERT_EQ(out.p[r * nc + c], 255) << r << "," << c;
      } else if (deep) {
        ASSERT_EQ(out.p[r * nc + c], src[sr * cols + sc]) << r << "," << c;
      }
    }
  }
}

TEST(PadToBlocks, OtherModesLeaveZeroMargins) {
  Bytes src(30 * 30, 77);
  Owned out;
  uint32_t nr, nc;
  int32_t ro, co;
  // 30x30 pads to 32x32 with ro = co = -1, so out.p[0] is a margin pixel and (1,1) holds source
  // (0,0).
  ASSERT_EQ(imk_pad_to_blocks(src.data(), 30, 30, 8, 5, &out.p, &nr, &nc, &ro, &co), 0);
  EXPECT_EQ(out.p[0], 0);
  EXPECT_EQ(out.p[static_cast<size_t>(-ro) * nc + static_cast<size_t>(-co)], 77);
}

TEST(BlockwiseMax, RunsAndTheLastPartialRun) {
  Bytes v = {1, 9, 3, 4, 2, 8, 5};
  // Groups of three take their maximum: {1,9,3} gives 9, {4,2,8} gives 8, and the lone 5 stays.
  imk_blockwise_max_1d(v.data(), 7, 3);
  EXPECT_EQ(v, (Bytes{9, 9, 9, 8, 8, 8, 5}));
  imk_blockwise_max_1d(v.data(), 7, 0);  // a group of 0 changes nothing
  EXPECT_EQ(v[6], 5);
}

TEST(BlockOverhead, ExtraBytesOfABlockAlignedCopy) {
  // ((100 + 8) / 16) = 6 blocks each way: 96 x 96 < 100 x 100, no overhead.
  EXPECT_EQ(imk_block_overhead(100, 100, 16, 1), 0u);
  // ((100 + 4) / 13) = 8 blocks each way: 104 x 104 - 100 x 100.
  EXPECT_EQ(imk_block_overhead(100, 100, 13, 2), 104u * 104 - 100 * 100);
  // A block of 0, or a last argument of 0, gives 0.
  EXPECT_EQ(imk_block_overhead(100, 100, 0, 1), 0u);
  EXPECT_EQ(imk_block_overhead(100, 100, 16, 0), 0u);
}

TEST(ImageProjections, BoxAroundTheDarkAreaGrownBy16) {
  const uint32_t rows = 120, cols = 100;
  Bytes img(rows * cols, 250);
  // The dark square covers rows 40 to 79 and columns 30 to 69.
  for (uint32_t r = 40; r < 80; ++r) {
    for (uint32_t c = 30; c < 70; ++c) img[r * cols + c] = 60;
  }
  uint32_t h, w, ro, co;
  imk_image_projections(img.data(), rows, cols, &h, &w, &ro, &co);
  // Background rows up to 39 and from 80; columns up to 29 and from 70.
  EXPECT_EQ(ro, 39u - 16);
  // So ro = 23 and h = 96 - 23 + 1 = 74; likewise co = 13 and w = 86 - 13 + 1 = 74.
  EXPECT_EQ(h, 80u + 16 - ro + 1);
  EXPECT_EQ(co, 29u - 16);
  EXPECT_EQ(w, 70u + 16 - co + 1);
  Bytes dark(rows * cols, 10);
  // With no background row or column, the box is the whole image.
  imk_image_projections(dark.data(), rows, cols, &h, &w, &ro, &co);
  EXPECT_EQ(ro, 0u);
  EXPECT_EQ(co, 0u);
  EXPECT_EQ(h, rows);
  EXPECT_EQ(w, cols);
}

TEST(SpectrumImage, ZeroFrequencyAtTheCentreAndTheMirrorHalf) {
  // The spectrum has n/2 + 1 = 9 columns, and its values carry 8 fraction bits, so 100 << 8 shows
  // as 100.
  const uint32_t n = 16, half = 9;
  std::vector<int32_t> re(n * half, 0), im(n * half, 0);
  re[0] = 100 << 8;                      // zero frequency
  re[3 * half + 2] = 40 << 8;            // (u 3, v 2)
  im[3 * half + 2] = -(20 << 8);
  re[1 * half + 8] = 1 << 20;            // saturates
  Bytes img(n * n);
  imk_spectrum_magnitude_image(img.data(), re.data(), im.data(), n);
  // Frequencies are shifted by n/2, so (0,0) lands at (8,8) and (3,2) at (11,10); the expected 60
  // matches |40| + |-20|.
  EXPECT_EQ(img[8 * n + 8], 100);
  EXPECT_EQ(img[(8 + 3) * n + 8 + 2], 60);
  EXPECT_EQ(img[(8 - 3) * n + 8 - 2], 60);  // the conjugate mirror
  EXPECT_EQ(img[(8 + 1) * n + 0], 255);     // v = 8 shows at column 0 (-8)
  // img[0] is (-8,-8), the mirror of (8,8), whose input is 0.
  EXPECT_EQ(img[0], 0);
}

TEST(CropAllocation, EveryFailedAllocationIsReportedAndLeavesNothing) {
  Bytes src = ramp(50, 61);
  // Each run frees whatever the call left in out, and every failing run must return 9.
  fp::test::sweep_allocation_failures(
      [&] {
        uint8_t* out = nullptr;
        uint32_t nr, nc;
        int32_t ro, co;
        int rc = imk_pad_to_blocks(src.data(), 50, 61, 16, 1, &out, &nr, &nc, &ro, &co);
        tee_heap_free(out);
        return rc;
      },
      [](int, int rc) { EXPECT_EQ(rc, 9); });
  fp::test::sweep_allocation_failures(
      [&] {
        uint8_t* out = nullptr;
        uint32_t nr, nc;
        int32_t ro, co;
        int rc = imk_crop_block_size(src.data(), 50, 61, 16, &out, &nr, &nc, &ro, &co);
        tee_heap_free(out);
        return rc;
      },
      [](int, int rc) { EXPECT_EQ(rc, 9); });
}

}  // namespace
