// Binarisation, binary clean-up, bit packing and the ridge/valley maps,
// checked against brute-force references written from the rules.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "imk_synth.h"
#include "qmx_binary.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each pixel is 1 when rng() % 100 falls below percent_ones, so 60 gives about 60 percent ones;
// the seed alone fixes the image.
Bytes random_binary(uint32_t rows, uint32_t cols, uint32_t seed, int percent_ones = 50) {
  std::mt19937 rng(seed);
  Bytes v(static_cast<size_t>(rows) * cols);
  for (auto& x : v) x = static_cast<int>(rng() % 100) < percent_ones ? 1 : 0;
  return v;
}

// Counts over the clipped 3x3 window.
struct Window {
  // ones counts the nonzero pixels of the window; size counts how many of its nine positions lie
  // on the image, e.g. 4 at a corner, 6 on an edge and 9 inside.
  int ones = 0, size = 0;
};
// Visits the 3x3 neighbourhood of (r, c), centre included, skipping positions off the image; the
// int64_t indices let r - 1 reach -1 at row 0 instead of wrapping around.
Window window(const Bytes& img, uint32_t rows, uint32_t cols, uint32_t r, uint32_t c) {
  Window w;
  for (int64_t i = int64_t{r} - 1; i <= r + 1; ++i) {
    for (int64_t j = int64_t{c} - 1; j <= c + 1; ++j) {
      if (i < 0 || j < 0 || i >= rows || j >= cols) continue;
      ++w.size;
      w.ones += img[i * cols + j] != 0;
    }
  }
  return w;
}

// Dilation turns a 0 into 1 when any pixel of its clipped window is nonzero; erosion turns a 1
// into 0 when any pixel of that window is zero (ones < size). Off-image positions are ignored, so
// the image edge neither erodes nor dilates. Reads come from img and writes go to a copy, so every
// pixel sees the original neighbours.
Bytes reference_morph(const Bytes& img, uint32_t rows, uint32_t cols, bool dilate) {
  Bytes out = img;
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      Window w = window(img, rows, cols, r, c);
      if (dilate && img[r * cols + c] == 0 && w.ones > 0) out[r * cols + c] = 1;
      if (!dilate && img[r * cols + c] == 1 && w.ones < w.size) out[r * cols + c] = 0;
    }
  }
  return out;
}

// A majority vote over the clipped window: 1 when more than 4 of its pixels are ones, except a
// 4-pixel corner window, which needs all four. An interior window of 9 needs 5 ones; an edge
// window of 6 with 5 ones gives 1, with 4 ones gives 0.
Bytes reference_smooth(const Bytes& img, uint32_t rows, uint32_t cols) {
  Bytes out(img.size());
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      Window w = window(img, rows, cols, r, c);
      out[r * cols + c] = (w.size == 4 ? w.ones == 4 : w.ones > 4) ? 1 : 0;
    }
  }
  return out;
}

using BinaryOp = int (*)(const uint8_t*, uint32_t, uint32_t, uint8_t*);

TEST(BinaryMorphology, MatchesTheClippedWindowRulesOutOfAndInPlace) {
  struct Named {
    const char* name;
    BinaryOp op;
    std::function<Bytes(const Bytes&, uint32_t, uint32_t)> ref;
  };
  const Named ops[] = {
      {"erode", qmx_binary_erode, [](const Bytes& b, uint32_t r, uint32_t c) { return reference_morph(b, r, c, false); }},
      {"dilate", qmx_binary_dilate, [](const Bytes& b, uint32_t r, uint32_t c) { return reference_morph(b, r, c, true); }},
      {"open", qmx_binary_open,
       [](const Bytes& b, uint32_t r, uint32_t c) {
         // Opening is erosion followed by dilation, each a full pass over the previous result.
         return reference_morph(reference_morph(b, r, c, false), r, c, true);
       }},
      {"close", qmx_binary_close,
       [](const Bytes& b, uint32_t r, uint32_t c) {
         // Closing is dilation followed by erosion.
         return reference_morph(reference_morph(b, r, c, true), r, c, false);
       }},
      {"smooth", qmx_binary_smooth, reference_smooth},
  };
  // A single pixel, single rows and a 2x2 image, where every pixel is a corner, reach windows of
  // every clipped size.
  const uint32_t shapes[][2] = {{1, 1}, {1, 9}, {2, 2}, {2, 5}, {7, 3}, {20, 17}, {33, 40}};
  // The seed advances across operations and shapes, so every case gets a different image.
  uint32_t seed = 1;
  for (const Named& op : ops) {
    for (auto s : shapes) {
      Bytes src = random_binary(s[0], s[1], seed++, 60);
      Bytes want = op.ref(src, s[0], s[1]);
      // Filling with 9, a value no binary output takes, shows any pixel the kernel leaves
      // unwritten.
      Bytes out(src.size(), 9);
      ASSERT_EQ(op.op(src.data(), s[0], s[1], out.data()), 0);
      EXPECT_EQ(out, want) << op.name << " " << s[0] << "x" << s[1];
      Bytes inplace = src;
      // Source and destination are the same buffer here, so the kernel must not read neighbours it
      // has already overwritten.
      ASSERT_EQ(op.op(inplace.data(), s[0], s[1], inplace.data()), 0);
      EXPECT_EQ(inplace, want) << op.name << " in place " << s[0] << "x" << s[1];
    }
  }
}

TEST(BinaryMorphology, EdgeCasesOfTheSmoothingAndOpenings) {
  Bytes ones(4, 1), out(4);
  // In a 2x2 image every window has 4 pixels, so a pixel survives only when all four are ones: all
  // ones stay, and a single zero clears the whole image.
  ASSERT_EQ(qmx_binary_smooth(ones.data(), 2, 2, out.data()), 0);
  EXPECT_EQ(out, Bytes(4, 1));
  Bytes one_zero = {1, 1, 1, 0};
  ASSERT_EQ(qmx_binary_smooth(one_zero.data(), 2, 2, out.data()), 0);
  EXPECT_EQ(out, Bytes(4, 0));
  // A one-pixel line disappears under opening; a one-pixel gap closes.
  const uint32_t n = 9;
  // line is one row of ones across row 4; erosion removes it because each of its pixels has zeros
  // above and below. gap is its inverse, and dilation fills it.
  Bytes line(n * n, 0), gap(n * n, 1);
  for (uint32_t c = 0; c < n; ++c) {
    line[4 * n + c] = 1;
    gap[4 * n + c] = 0;
  }
  Bytes o(n * n);
  ASSERT_EQ(qmx_binary_open(line.data(), n, n, o.data()), 0);
  EXPECT_EQ(o, Bytes(n * n, 0));
  ASSERT_EQ(qmx_binary_close(gap.data(), n, n, o.data()), 0);
  EXPECT_EQ(o, Bytes(n * n, 1));
}

TEST(BinaryDespeckle, IsolatedPixelsFlipAndOthersStay) {
  const uint32_t n = 5;
  Bytes zeros(n * n, 0), ones(n * n, 1);
  zeros[2 * n + 2] = 1;
  ones[2 * n + 2] = 0;
  // Both calls run in place; a lone pixel opposite to all eight neighbours must flip.
  qmx_binary_despeckle(zeros.data(), n, n, zeros.data());
  qmx_binary_despeckle(ones.data(), n, n, ones.data());
  EXPECT_EQ(zeros, Bytes(n * n, 0));
  EXPECT_EQ(ones, Bytes(n * n, 1));
  // On the border nothing changes; a pair of ones is no speckle.
  Bytes pair(n * n, 0);
  // The one at pixel 0 is a lone corner pixel that must stay because the border is not changed;
  // the two adjacent ones in the middle each have a matching neighbour.
  pair[0] = 1;
  pair[2 * n + 2] = pair[2 * n + 3] = 1;
  Bytes out(n * n);
  qmx_binary_despeckle(pair.data(), n, n, out.data());
  EXPECT_EQ(out, pair);
}

TEST(BinaryMajority, FlipsAPixelThatDisagreesWithThreeNeighboursInBothImages) {
  const uint32_t n = 5;
  Bytes a(n * n, 1), b(n * n, 0), q(n * n, 200);
  a[2 * n + 2] = 0;
  b[2 * n + 2] = 1;
  a[0] = 0;  // border pixels are never visited
  Bytes low_quality = q;
  qmx_binary_majority_masked(a.data(), b.data(), q.data(), n, n);
  // Both centres flip: a's lone 0 becomes 1 and b's lone 1 becomes 0.
  EXPECT_EQ(a[2 * n + 2], 1);
  EXPECT_EQ(b[2 * n + 2], 0);
  EXPECT_EQ(a[0], 0);
  // Below quality 16 the pixel is left alone.
  a[2 * n + 2] = 0;
  // Quality 15 at the centre is one below the threshold of 16 that the test expects.
  low_quality[2 * n + 2] = 15;
  qmx_binary_majority_masked(a.data(), b.data(), low_quality.data(), n, n);
  EXPECT_EQ(a[2 * n + 2], 0);
}

TEST(BinaryBorderFill, SetsTheMarginsOfBothImages) {
  const uint32_t rows = 6, cols = 7;
  Bytes a(rows * cols, 0), b(rows * cols, 0);
  // As the check below reads them, the margins are 1 column on the left, 2 rows at the top, 2
  // columns on the right and 1 row at the bottom.
  qmx_binary_border_fill(a.data(), b.data(), rows, cols, 1, 2, 2, 1);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      uint8_t want = r < 2 || r >= rows - 1 || c < 1 || c >= cols - 2 ? 1 : 0;
      EXPECT_EQ(a[r * cols + c], want) << r << "," << c;
      EXPECT_EQ(b[r * cols + c], want) << r << "," << c;
    }
  }
  // Margins wider than the image fill it all and stay inside.
  qmx_binary_border_fill(a.data(), b.data(), rows, cols, 100, 100, 100, 100);
  // With every margin 100 in a 6x7 image, the whole of a must be set without writing past the
  // buffers.
  EXPECT_EQ(a, Bytes(rows * cols, 1));
}

TEST(BinaryBits, PackAndUnpackEveryWidth) {
  Bytes row = {1, 0, 0, 0, 0, 0, 0, 1};
  uint8_t packed = 0;
  // Bits are packed most significant first, so pixels 0 and 7 set give 0x81.
  qmx_binary_pack_bits(row.data(), 1, 8, &packed);
  EXPECT_EQ(packed, 0x81);
  for (uint32_t cols = 1; cols <= 20; ++cols) {
    const uint32_t rows = 3;
    Bytes src = random_binary(rows, cols, cols);
    // Exactly sized buffers: AddressSanitizer sees any read past a row.
    std::vector<uint8_t> bits((cols + 7) / 8 * rows);
    qmx_binary_pack_bits(src.data(), rows, cols, bits.data());
    for (uint32_t r = 0; r < rows; ++r) {
      for (uint32_t j = 0; j < cols; ++j) {
        // Each row takes (cols + 7) / 8 bytes, e.g. 2 bytes for 9 to 16 columns; pixel j is bit 7
        // - j % 8 of byte j / 8.
        ASSERT_EQ((bits[r * ((cols + 7) / 8) + j / 8] >> (7 - j % 8)) & 1, src[r * cols + j]);
      }
    }
    Bytes back(src.size());
    qmx_binary_unpack_bits(bits.data(), rows, cols, back.data());
    EXPECT_EQ(back, src) << cols;
  }
}

TEST(BinarySubsample, TakesEverySecondPixel) {
  Bytes src(5 * 7);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i);
  Bytes dst(2 * 3);
  // The output is rows / 2 by cols / 2, rounded down, taking the pixel at (2r, 2c): rows 0 and 2
  // and columns 0, 2 and 4 give 0, 2, 4 and 14, 16, 18.
  qmx_subsample_2(src.data(), 5, 7, dst.data());
  EXPECT_EQ(dst, (Bytes{0, 2, 4, 14, 16, 18}));
}

TEST(Binarize, GlobalMeanSplitsUsablePixelsAtTheirMean) {
  const uint32_t rows = 8, cols = 9;
  std::vector<int8_t> grey(rows * cols);
  Bytes quality(rows * cols, 40);
  std::mt19937 rng(3);
  // Grey levels run from -100 to 99.
  for (auto& g : grey) g = static_cast<int8_t>(static_cast<int>(rng() % 200) - 100);
  // One pixel below quality 16 is left out of the mean and must come out as 1 in both images.
  quality[5] = 15;
  int64_t sum = 0, n = 0;
  for (size_t i = 0; i < grey.size(); ++i) {
    if (quality[i] >= 16) {
      sum += grey[i];
      ++n;
    }
  }
  // C++ division truncates toward zero, so a negative mean rounds up; the kernel must use the same
  // threshold.
  int64_t mean = sum / n;
  Bytes a(grey.size()), b(grey.size());
  qmx_binarize_global_mean(grey.data(), quality.data(), rows, cols, a.data(), b.data());
  for (size_t i = 0; i < grey.size(); ++i) {
    if (quality[i] < 16) {
      // A sum of 2 means both images hold 1 at an unusable pixel.
      EXPECT_EQ(a[i] + b[i], 2);
      continue;
    }
    // a is 1 at or above the mean and b is its complement.
    EXPECT_EQ(a[i], grey[i] < mean ? 0 : 1) << i;
    EXPECT_EQ(b[i], grey[i] < mean ? 1 : 0) << i;
  }
}

TEST(Binarize, BlockMeanFillsUndefinedBlocksFromTheirNeighbours) {
  // Two levels around 10 in every block: the block means are 10 everywhere,
  // so the undefined block in the middle takes 10 from its neighbours and
  // the threshold stays 10 across the image.
  const uint32_t block = 4, rows = 12, cols = 16;
  std::vector<int8_t> grey(rows * cols);
  Bytes quality(rows * cols, 100);
  for (uint32_t r = 0; r < rows; ++r) {
    // A checkerboard of 0 and 20, so every block mean is 10.
    for (uint32_t c = 0; c < cols; ++c) grey[r * cols + c] = static_cast<int8_t>((r + c) % 2 ? 20 : 0);
  }
  // Block (1, 1), the middle of the 3x4 block grid, gets quality 0 and so has no mean of its own.
  for (uint32_t r = 4; r < 8; ++r) {
    for (uint32_t c = 4; c < 8; ++c) quality[r * cols + c] = 0;
  }
  Bytes a(grey.size()), b(grey.size());
  ASSERT_EQ(qmx_binarize_block_mean(grey.data(), quality.data(), rows, cols, block, a.data(), b.data()), 0);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      size_t i = r * cols + c;
      if (quality[i] == 0) {
        EXPECT_EQ(a[i] + b[i], 2) << r << "," << c;
      } else {
        EXPECT_EQ(a[i], grey[i] < 10 ? 0 : 1) << r << "," << c;
        EXPECT_EQ(a[i] + b[i], 1) << r << "," << c;
      }
    }
  }
  // A block size of 0 and a 3x3 image smaller than one 4-pixel block both give 14.
  EXPECT_EQ(qmx_binarize_block_mean(grey.data(), quality.data(), rows, cols, 0, a.data(), b.data()), 14);
  EXPECT_EQ(qmx_binarize_block_mean(grey.data(), quality.data(), 3, 3, 4, a.data(), b.data()), 14);
}

TEST(Binarize, BlockPercentileSplitsForegroundBlocksAtThePercentile) {
  const uint32_t block = 8, rows = 16, cols = 24;
  std::vector<int8_t> grey(rows * cols);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      // Every 8x8 block holds the same values, from -64 to 62 in steps of 2.
      grey[r * cols + c] = static_cast<int8_t>(((r % block) * block + c % block) * 2 - 64);  // -64..62 per block
    }
  }
  // The mask covers 2 block rows by 3 block columns; block (1, 1) is background.
  Bytes mask = {1, 1, 1, 1, 0, 1};
  Bytes a(grey.size()), b(grey.size());
  // The quality argument is passed as nullptr.
  ASSERT_EQ(qmx_binarize_block_percentile(grey.data(), nullptr, rows, cols, mask.data(), block, 50, a.data(),
                                          b.data()),
            0);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      size_t i = r * cols + c;
      bool fg = mask[(r / block) * 3 + c / block] != 0;
      if (!fg) {
        EXPECT_EQ(a[i] + b[i], 2);
        continue;
      }
      EXPECT_EQ(a[i] + b[i], 1);
      // The running count passes half of the 64 pixels at value 0; every
      // foreground block has the same threshold, so the blur keeps it.
      EXPECT_EQ(a[i], grey[i] < 0 ? 0 : 1) << r << "," << c;
    }
  }
}

TEST(Binarize, OrientedComparesWithTheMeanAlongTheLine) {
  const uint32_t rows = 10, cols = 12, block = 2;
  std::mt19937 rng(11);
  std::vector<int8_t> grey(rows * cols);
  for (auto& g : grey) g = static_cast<int8_t>(static_cast<int>(rng() % 255) - 127);
  Bytes dir(rows * cols), len(rows * cols);
  for (size_t i = 0; i < dir.size(); ++i) {
    // Direction values 0, 64, 128 and 192 step along +column, +row, -column and -row, as the
    // switch below reads them; lengths run from 0 to 6.
    dir[i] = static_cast<uint8_t>(i % 4 * 64);  // along a row or a column
    len[i] = static_cast<uint8_t>(i % 7);
  }
  // With 2-pixel blocks, the 10x12 image has a 5x6 block mask; index 7 is row 1, column 1.
  Bytes mask(5 * 6, 1);
  mask[7] = 0;  // block (1, 1)
  Bytes a(grey.size()), b(grey.size());
  ASSERT_EQ(qmx_binarize_oriented(grey.data(), rows, cols, dir.data(), len.data(), mask.data(), 5, 6, block, a.data(),
                                  b.data()),
            0);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      size_t i = r * cols + c;
      if (r / 2 == 1 && c / 2 == 1) {
        EXPECT_EQ(a[i] + b[i], 2);
        continue;
      }
      // Quarter turns: exact unit steps along the line.
      int dr = 0, dc = 0;
      switch (dir[i]) {
        case 0: dc = 1; break;
        case 64: dr = 1; break;
        case 128: dc = -1; break;
        default: dr = -1; break;
      }
      // Half the length is taken on each side, so lengths 0 and 1 use the pixel alone and 6 uses 7
      // pixels; taps off the image are dropped, and the centre keeps n at least 1.
      int half = len[i] / 2, sum = 0, n = 0;
      for (int k = -half; k <= half; ++k) {
        int y = static_cast<int>(r) + k * dr, x = static_cast<int>(c) + k * dc;
        if (y < 0 || x < 0 || y >= static_cast<int>(rows) || x >= static_cast<int>(cols)) continue;
        sum += grey[y * cols + x];
        ++n;
      }
      EXPECT_EQ(a[i], grey[i] < sum / n ? 0 : 1) << r << "," << c;
      EXPECT_EQ(a[i] + b[i], 1);
    }
  }
}

TEST(RidgeValleyMaps, CentreAgainstRingByBruteForce) {
  const uint32_t rows = 23, cols = 21;
  std::mt19937 rng(5);
  std::vector<int16_t> img(rows * cols);
  std::vector<uint16_t> scale(rows * cols);
  for (size_t i = 0; i < img.size(); ++i) {
    img[i] = static_cast<int16_t>(static_cast<int>(rng() % 4000) - 2000);
    // A scale below 2304 picks the 5x5 pattern for that pixel, and 2304 or above picks the larger
    // one.
    scale[i] = static_cast<uint16_t>(rng() % 2 ? 2303 : 2304);
  }
  const uint32_t stride = (cols + 7) / 8;
  // Filling with 0xFF shows any bit the maps leave unset.
  Bytes ridge(stride * rows, 0xFF), valley(stride * rows, 0xFF);
  qmx_ridge_valley_maps(img.data(), rows, cols, scale.data(), ridge.data(), valley.data());
  auto p = [&](int r, int c) { return static_cast<int64_t>(img[r * cols + c]); };
  for (int r = 0; r < static_cast<int>(rows); ++r) {
    for (int c = 0; c < static_cast<int>(cols); ++c) {
      bool large = scale[r * cols + c] >= 2304;
      // Pixels closer to the edge than the pattern's reach, 2 or 5, must be marked as ridge.
      int margin = large ? 5 : 2;
      bool want_ridge = true;
      if (r >= margin && c >= margin && r + margin < static_cast<int>(rows) && c + margin < static_cast<int>(cols)) {
        int64_t inner = 0, ring = 0;
        // The inner sum is the centre plus taps at (±1, ±2) and (±2, ±1), 9 pixels; the ring adds
        // axis taps at distance 5, taps at (±5, ±2) and (±2, ±5), and diagonals at (±4, ±4), 16
        // pixels.
        if (large) {
          inner = p(r, c);
          for (int s1 : {-1, 1}) {
            for (int s2 : {-2, 2}) inner += p(r + s1, c + s2) + p(r + s2, c + s1);
          }
          for (int s : {-5, 5}) ring += p(r + s, c) + p(r, c + s);
          for (int s1 : {-5, 5}) {
            for (int s2 : {-2, 2}) ring += p(r + s1, c + s2) + p(r + s2, c + s1);
          }
          for (int s1 : {-4, 4}) {
            for (int s2 : {-4, 4}) ring += p(r + s1, c + s2);
          }
        } else {
          // The inner sum is the 3x3 core (9 pixels) and the ring is the other 16 pixels of the
          // 5x5 window.
          for (int i = -2; i <= 2; ++i) {
            for (int j = -2; j <= 2; ++j) {
              if (std::abs(i) <= 1 && std::abs(j) <= 1) inner += p(r + i, c + j);
              else ring += p(r + i, c + j);
            }
          }
        }
        // 16 * inner - 9 * ring compares the 9-pixel mean with the 16-pixel mean, so a pixel is a
        // ridge when the inner mean is not above the ring mean; a flat region gives 0 and counts
        // as ridge.
        want_ridge = 16 * inner - 9 * ring < 1;
      }
      bool got_ridge = (ridge[r * stride + c / 8] >> (7 - c % 8)) & 1;
      bool got_valley = (valley[r * stride + c / 8] >> (7 - c % 8)) & 1;
      ASSERT_EQ(got_ridge, want_ridge) << r << "," << c;
      // valley must be the complement of ridge at every pixel.
      ASSERT_NE(got_ridge, got_valley) << r << "," << c;
    }
  }
}

TEST(BinaryAllocation, EveryFailedAllocationGivesNineAndLeavesNothing) {
  const uint32_t rows = 24, cols = 16;
  Bytes bin = random_binary(rows, cols, 9);
  std::vector<int8_t> grey(rows * cols, 5);
  // a and b start at 3 and 4, so any write on a failing path shows.
  Bytes quality(rows * cols, 100), mask(6, 1), a(rows * cols, 3), b(rows * cols, 4), inplace = bin;
  const std::vector<imk_test::NamedOp> ops = {
      {"smooth", [&] { return qmx_binary_smooth(inplace.data(), rows, cols, inplace.data()); }},
      {"open", [&] { return qmx_binary_open(inplace.data(), rows, cols, inplace.data()); }},
      {"close", [&] { return qmx_binary_close(bin.data(), rows, cols, a.data()); }},
      {"block mean",
       [&] { return qmx_binarize_block_mean(grey.data(), quality.data(), rows, cols, 8, a.data(), b.data()); }},
      {"block percentile",
       [&] {
         return qmx_binarize_block_percentile(grey.data(), nullptr, rows, cols, mask.data(), 8, 30, a.data(), b.data());
       }},
  };
  // The sweep compares inplace, a and b after every failed allocation and restores them between
  // attempts.
  imk_test::expect_out_of_memory_everywhere(ops, {imk_test::output_of(inplace), imk_test::output_of(a), imk_test::output_of(b)});
}

}  // namespace
