// Normalisation, stretches, background subtraction, segmentation and the
// mask helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "imk_board.h"
#include "imk_normalize.h"
#include "imk_synth.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using imk_test::kSensorSizes;

Bytes random_image(uint32_t rows, uint32_t cols, uint32_t seed, int lo = 0, int hi = 255) {
  std::mt19937 rng(seed);
  Bytes v(static_cast<size_t>(rows) * cols);
  for (auto& x : v) x = static_cast<uint8_t>(lo + static_cast<int>(rng() % (hi - lo + 1)));
  return v;
}

double mean_of(const Bytes& v) {
  double s = 0;
  for (uint8_t x : v) s += x;
  return s / v.size();
}

double deviation_of(const Bytes& v) {
  double m = mean_of(v), s = 0;
  for (uint8_t x : v) s += (x - m) * (x - m);
  return std::sqrt(s / v.size());
}

// With percent 100 the call must leave the output alone, which the 0xAB fill exposes; with percent
// 0 the levels 10 and 200 stretch linearly by integer division. For example, 105 maps to 95 * 255
// / 190 = 127.
TEST(Stretch, PercentAbove99LeavesTheOutputAndZeroSpansTheLevels) {
  Bytes img = random_image(10, 12, 1, 10, 200);
  // Pinning one pixel at each end makes the percent 0 range exactly 10 to 200, whatever the random
  // draw gives.
  img[0] = 10;
  img[1] = 200;
  Bytes out(img.size(), 0xAB);
  imk_stretch(img.data(), 10, 12, 100, out.data());
  EXPECT_EQ(out, Bytes(img.size(), 0xAB));
  imk_stretch(img.data(), 10, 12, 0, out.data());
  for (size_t i = 0; i < img.size(); ++i) EXPECT_EQ(out[i], img[i] > 10 ? (img[i] - 10) * 255 / 190 : 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 255);
}

TEST(Stretch, EndsThatCrossGiveARangeOfOne) {
  // Half the pixels at 50 and half at 150, 60 percent clipped at each end:
  // the low level passes the high one. The image splits at the low level.
  Bytes img(100);
  for (size_t i = 0; i < img.size(); ++i) img[i] = i % 2 ? 150 : 50;
  Bytes out(img.size());
  imk_stretch(img.data(), 10, 10, 60, out.data());
  // No pixel exceeds 150, so this expectation demands an all-zero output: both the 50 and the 150
  // pixels must land at 0.
  for (size_t i = 0; i < img.size(); ++i) EXPECT_EQ(out[i], img[i] > 150 ? 255 : 0) << i;
  // Equal ends: range 1 and the low level one below, so that level is bright.
  Bytes flat(100, 80);
  imk_stretch(flat.data(), 10, 10, 10, out.data());
  EXPECT_EQ(out, Bytes(100, 255));
}

TEST(Stretch, LimitedAndMaskedHistograms) {
  Bytes img = random_image(16, 16, 2, 20, 120);
  // Pixel 5 is outside the 0 to 200 limits, so it is not counted, yet it is still mapped and must
  // clamp at 255.
  img[5] = 250;  // left out of the limited histogram
  Bytes a(img.size()), b(img.size());
  imk_stretch_limited(img.data(), 16, 16, 0, 200, a.data());
  EXPECT_EQ(a[5], 255);
  // The mask is a 2 x 2 grid of 8-pixel blocks, so entry 1 selects rows 0 to 7 and columns 8 to
  // 15.
  Bytes mask = {0, 1, 0, 0};  // only the top right 8 x 8 block counts
  uint32_t range = 0, low = 0;
  // The low level and the range come back through the two pointers. They must equal that block's
  // minimum and its span, while the whole image is mapped with them.
  imk_stretch_masked(img.data(), 16, 16, 0, mask.data(), 2, 2, 8, b.data(), &range, &low);
  uint8_t lo = 255, hi = 0;
  for (uint32_t r = 0; r < 8; ++r) {
    for (uint32_t c = 8; c < 16; ++c) {
      lo = std::min(lo, img[r * 16 + c]);
      hi = std::max(hi, img[r * 16 + c]);
    }
  }
  EXPECT_EQ(low, lo);
  EXPECT_EQ(range, static_cast<uint32_t>(hi - lo));
  for (size_t i = 0; i < img.size(); ++i) {
    // Pixels outside the counted block can lie above its maximum, which is why the expected value
    // is held at 255.
    EXPECT_EQ(b[i], img[i] > lo ? std::min((img[i] - lo) * 255 / (hi - lo), 255) : 0);
  }
}

// With zero variance the deviation target cannot act, and the level moves halfway to the target
// mean: (60 + 140) / 2 = 100.
TEST(Normalize, ConstantImageGoesHalfwayToTheTargetMean) {
  Bytes img(20 * 20, 60), out(img.size());
  imk_normalize_image_simple(img.data(), 20, 20, 140, 80, out.data());
  EXPECT_EQ(out, Bytes(img.size(), 100));
}

TEST(Normalize, SimpleMatchesTheDoublePrecisionMapping) {
  Bytes img = random_image(40, 30, 3, 60, 140);
  Bytes out(img.size());
  imk_normalize_image_simple(img.data(), 40, 30, 127, 60, out.data());
  // This is the reference mapping: a floored mean and a floored population variance, a target
  // level halfway between 127 and the mean, and a gain of sqrt(60^2 / variance). The tolerance of
  // 2 absorbs the kernel's integer rounding.
  double m = std::floor(mean_of(img));
  double var = 0;
  for (uint8_t x : img) var += (x - m) * (x - m);
  var = std::floor(var / img.size());
  double t = std::floor((127 + m) / 2), gain = std::sqrt(3600 / var);
  for (size_t i = 0; i < img.size(); ++i) {
    double want = std::clamp(t + (img[i] - m) * gain, 0.0, 255.0);
    EXPECT_NEAR(out[i], want, 2.0) << int{img[i]};
  }
  Bytes def(img.size());
  imk_normalize_image_default(img.data(), 40, 30, def.data());
  // For the default variant the only check is that this 60 to 140 image does not saturate at 255
  // anywhere.
  for (uint8_t v : def) EXPECT_NE(v, 255);
}

TEST(Normalize, GloballyWithoutForegroundMapsToHalfTheTarget) {
  Bytes img = random_image(24, 24, 4);
  Bytes mask(9, 0), out(img.size());
  // An all-zero 3 x 3 mask of 8-pixel blocks gives every pixel half the target mean, 150 / 2 = 75.
  ASSERT_EQ(imk_normalize_globally(img.data(), 24, 24, mask.data(), 8, 3, 3, 150, 100, out.data()), 0);
  EXPECT_EQ(out, Bytes(img.size(), 75));
  // The call returns 14 when the block grid does not match the image: here 4 block columns times 8
  // is not 24, and in the next call the block size is 0.
  EXPECT_EQ(imk_normalize_globally(img.data(), 24, 24, mask.data(), 8, 4, 3, 150, 100, out.data()), 14);
  EXPECT_EQ(imk_normalize_globally(img.data(), 24, 24, mask.data(), 0, 3, 3, 150, 100, out.data()), 14);
}

TEST(Normalize, AdaptiveLeavesAFlatImageAndSpreadsATexturedOne) {
  // Without texture the mean stays the target's and the variance low^2,
  // which below 500 keeps the deviation low: the gain is 1.
  Bytes flat(32 * 32, 90), out(flat.size());
  ASSERT_EQ(imk_normalize_adaptive(flat.data(), 32, 32, 128, 20, 80, out.data()), 0);
  EXPECT_EQ(out, flat);
  Bytes weak = imk_test::grating(64, 64, 8, 0.3, 30, 100);  // variance 450: the low deviation
  out.resize(weak.size());
  ASSERT_EQ(imk_normalize_adaptive(weak.data(), 64, 64, 128, 40, 80, out.data()), 0);
  EXPECT_NEAR(deviation_of(out), 40, 3);
  // The expected mean of 114 lies halfway between the target 128 and 100, as in the constant-image
  // case.
  EXPECT_NEAR(mean_of(out), 114, 3);
  Bytes strong = imk_test::grating(64, 64, 8, 0.3, 90, 128);  // variance about 4050: the high one
  ASSERT_EQ(imk_normalize_adaptive(strong.data(), 64, 64, 128, 40, 80, out.data()), 0);
  EXPECT_NEAR(deviation_of(out), 80, 4);
}

TEST(Normalize, BlockwiseVariantsReachTheTargetOnTheFingerAndBlankTheBackground) {
  // 8 x 10 blocks of 12 pixels give a 96 x 120 image that exactly fits the grid.
  const uint32_t block = 12, brows = 8, bcols = 10, rows = brows * block, cols = bcols * block;
  Bytes img = imk_test::grating(rows, cols, 9, 0.7, 40, 90);
  Bytes mask(brows * bcols, 1);
  for (uint32_t c = 0; c < bcols; ++c) mask[c] = 0;  // top block row is background
  using Fn = std::function<int(Bytes&, Bytes&, Bytes&)>;
  const std::pair<const char*, Fn> variants[] = {
      {"locally",
       [&](Bytes& m, Bytes& in, Bytes& out) {
         return imk_normalize_locally(in.data(), rows, cols, m.data(), block, brows, bcols, 150, 50, out.data());
       }},
      {"filled",
       [&](Bytes& m, Bytes& in, Bytes& out) {
         return imk_normalize_locally_filled(in.data(), rows, cols, m.data(), block, brows, bcols, 150, 50,
                                             out.data());
       }},
      {"median",
       [&](Bytes& m, Bytes& in, Bytes& out) {
         return imk_normalize_locally_median(in.data(), rows, cols, m.data(), block, brows, bcols, 150, 50,
                                             out.data());
       }},
  };
  for (const auto& [name, fn] : variants) {
    // The mask and input are copied for each variant because the filled variant writes into the
    // mask and the in-place run overwrites its input.
    Bytes m = mask, in = img, out(img.size());
    ASSERT_EQ(fn(m, in, out), 0) << name;
    Bytes inner;
    for (uint32_t r = 0; r < rows; ++r) {
      for (uint32_t c = 0; c < cols; ++c) {
        if (r < block) {
          ASSERT_EQ(out[r * cols + c], 255) << name;
        } else if (r >= 3 * block && c >= 2 * block && c < cols - 2 * block && r < rows - 2 * block) {
          inner.push_back(out[r * cols + c]);
        }
      }
    }
    EXPECT_NEAR(mean_of(inner), 150, 12) << name;
    EXPECT_NEAR(deviation_of(inner), 50, 15) << name;
    // In place gives the same.
    Bytes m2 = mask, same = img;
    // Passing the same buffer as input and output must reproduce the separate-buffer result
    // exactly.
    ASSERT_EQ(fn(m2, same, same), 0) << name;
    EXPECT_EQ(same, out) << name;
    Bytes odd(img.size());
    // Dropping one row breaks rows == brows * block, so the call is refused with 14.
    EXPECT_EQ(imk_normalize_locally(img.data(), rows - 1, cols, mask.data(), block, brows, bcols, 150, 50,
                                    odd.data()),
              14);
  }
  // The filled variant marks the border blocks of the caller's mask.
  Bytes m = mask, out(img.size());
  ASSERT_EQ(imk_normalize_locally_filled(img.data(), rows, cols, m.data(), block, brows, bcols, 150, 50, out.data()),
            0);
  // The border marking writes 3. Block row 1 touches the background row, and column 0 lies on the
  // grid edge, while an interior block keeps 1.
  EXPECT_EQ(m[bcols], 3);            // next to the background
  EXPECT_EQ(m[3 * bcols + 5], 1);    // inside
  EXPECT_EQ(m[3 * bcols + 0], 3);    // on the grid edge
}

TEST(SubtractBackground, FlatImageBecomesTheOffset) {
  Bytes img(40 * 48, 200), out(img.size());
  // A flat image of 200 becomes the offset 100, an offset of 300 saturates at 255, and 7 rows are
  // refused with 14.
  ASSERT_EQ(imk_subtract_background(img.data(), 40, 48, 100, out.data()), 0);
  EXPECT_EQ(out, Bytes(img.size(), 100));
  ASSERT_EQ(imk_subtract_background(img.data(), 40, 48, 300, out.data()), 0);
  EXPECT_EQ(out, Bytes(img.size(), 255));
  EXPECT_EQ(imk_subtract_background(img.data(), 7, 48, 0, out.data()), 14);
}

TEST(HistogramThreshold, SettlesBetweenTwoClasses) {
  Bytes v(100);
  for (size_t i = 0; i < v.size(); ++i) v[i] = i < 70 ? 40 : 200;
  uint8_t t = imk_histogram_threshold(v.data(), 10, 10, 128);
  EXPECT_GT(t, 40);
  EXPECT_LE(t, 200);
  // (upper + 4 lower) / 5 with the classes 40 and 200: 72.
  EXPECT_EQ(t, 72);
  Bytes one(16, 90);
  // A single level gives (90 + 4 * 90) / 5 = 90, the level itself.
  EXPECT_EQ(imk_histogram_threshold(one.data(), 4, 4, 128), (90 + 4 * 90) / 5);
}

TEST(MaskHelpers, CentroidBordersAndBlockCopies) {
  Bytes empty(12, 0);
  uint32_t r = 0, c = 0;
  // With no foreground the centroid falls back to the image middle: 31 / 2 = 15 and 41 / 2 = 20.
  imk_mask_centroid(empty.data(), 3, 4, 10, 31, 41, &r, &c);
  EXPECT_EQ(r, 15u);
  EXPECT_EQ(c, 20u);
  Bytes mask = {0, 1, 1, 0,  //
                0, 1, 1, 1,  //
                0, 0, 1, 0};
  // With foreground, each cell counts at its block centre, 5 + 10 * the mean index, in integer
  // arithmetic. That gives rows 5 + 50 / 6 = 13 and columns 5 + 110 / 6 = 23.
  imk_mask_centroid(mask.data(), 3, 4, 10, 30, 40, &r, &c);
  EXPECT_EQ(r, 5u + 10 * 5 / 6);   // rows 0, 0, 1, 1, 1, 2
  EXPECT_EQ(c, 5u + 10 * 11 / 6);  // columns 1, 2, 1, 2, 3, 2
  // Border tests.
  EXPECT_EQ(imk_mask_is_border_block(mask.data(), 3, 4, 1, 2, 2), 0);  // all four neighbours set
  EXPECT_EQ(imk_mask_is_border_block(mask.data(), 3, 4, 1, 1, 2), 1);  // background to the left
  EXPECT_EQ(imk_mask_is_border_block(mask.data(), 3, 4, 0, 1, 2), 1);  // no neighbour above
  EXPECT_EQ(imk_mask_is_border_block(mask.data(), 3, 4, 1, 1, 4), 0);  // foreground without bit 2
  EXPECT_EQ(imk_mask_is_border_block(mask.data(), 3, 4, 1, 0, 4), 1);  // background next to foreground
  // Cell (2, 0) is background, but its neighbours (1, 0) and (2, 1) are also background, so test 4
  // finds nothing.
  EXPECT_EQ(imk_mask_is_border_block(mask.data(), 3, 4, 2, 0, 4), 0);
  EXPECT_EQ(imk_mask_is_border_block(mask.data(), 3, 4, 2, 0, 2), 0);
  EXPECT_EQ(imk_mask_is_border_block(mask.data(), 3, 4, 9, 9, 6), 0);  // off the grid
  Bytes marked = {0, 0, 0, 0, 0,  //
                  0, 1, 1, 1, 0,  //
                  0, 1, 1, 1, 0,  //
                  0, 1, 1, 1, 0,  //
                  0, 0, 0, 0, 1};
  // The square's interior cell 12 stays 1, its corner cell 6 becomes 3, the lone cell 24 on the
  // grid corner becomes 3, and background stays 0.
  imk_mask_mark_border(marked.data(), 5, 5);
  EXPECT_EQ(marked[12], 1);
  EXPECT_EQ(marked[6], 3);
  EXPECT_EQ(marked[24], 3);
  EXPECT_EQ(marked[0], 0);
  Bytes src = random_image(20, 30, 5), dst(src.size(), 0);
  // The 2 x 3 grid reads the first six mask entries three per row, as the index in the check does.
  // Foreground blocks copy the source, and all other pixels become 255.
  imk_mask_image_blocks(mask.data(), 2, 3, 10, src.data(), 20, 30, dst.data());  // first two rows of the mask
  for (uint32_t y = 0; y < 20; ++y) {
    for (uint32_t x = 0; x < 30; ++x) {
      bool fg = mask[(y / 10) * 3 + x / 10] != 0;
      ASSERT_EQ(dst[y * 30 + x], fg ? src[y * 30 + x] : 255);
    }
  }
}

// Synthetic partial touches: the finger blocks of the segmentation must
// cover the print's known contact area, pixel by pixel.
TEST(Segmentation, PartialTouchesAgreeWithTheContactArea) {
  const uint32_t block = 12;
  int checked = 0;
  for (const auto& size : kSensorSizes) {
    // The sensor size is cut down to whole blocks so that the image fits the block grid the
    // segmentation requires.
    const uint32_t brows = size.rows / block, bcols = size.cols / block;
    const uint32_t rows = brows * block, cols = bcols * block;
    struct Touch {
      double row, col, rr, rc;
    };
    const Touch touches[] = {
        {rows * 0.6, cols * 0.5, rows * 0.55, cols * 0.5},   // lower part of the glass
        {rows * 0.45, cols * 0.25, rows * 0.6, cols * 0.55},  // off to the left
        {rows * 0.2, cols * 0.6, rows * 0.5, cols * 0.7},     // top right
    };
    uint64_t seed = 1;
    for (const Touch& t : touches) {
      imk_test::PrintShape shape{rows * 0.4, cols * 0.45, t.row, t.col, t.rr, t.rc, 9, 8, seed++};
      std::vector<uint8_t> contact;
      Bytes img = imk_test::synthetic_print(rows, cols, shape, &contact);
      // The 0xEE fill makes any entry the segmentation fails to write trip the at-most-1 check
      // below.
      Bytes mask(brows * bcols, 0xEE);
      ASSERT_EQ(imk_segment_image(img.data(), rows, cols, brows, bcols, block, mask.data()), 0);
      double iou =
          imk_test::intersection_over_union(imk_test::block_pixels(mask, bcols, block, rows, cols), contact);
      EXPECT_GE(iou, 0.8) << size.rows << "x" << size.cols << " touch " << seed;
      for (uint8_t m : mask) ASSERT_LE(m, 1);
      ++checked;
    }
  }
  // 15 is three touches for each of the five sensor sizes the test expects.
  EXPECT_EQ(checked, 15);
}

// Partial touches of the virtual board's finger (translated, turned, with
// less contact), those that cover at least 40 percent of the glass: the
// finger blocks agree with the known contact area. Blocks of 12 pixels leave
// the narrowest sensors four or five blocks across, so a touch whose edge
// cuts through a block column can lose a few points; the mean does not.
TEST(Segmentation, PartialTouchesOfTheBoardsFingerAgreeWithTheContactArea) {
  const uint32_t block = 12;
  for (const auto& size : kSensorSizes) {
    const uint32_t brows = size.rows / block, bcols = size.cols / block;
    const uint32_t rows = brows * block, cols = bcols * block;
    // A fixed seed for the pose picker keeps the 40 poses the same on every run.
    imk_test::Noise pick(5);
    double sum = 0, worst = 1;
    int judged = 0;
    for (int t = 0; t < 40; ++t) {
      fp_sim_pose pose;
      fp_sim_pose_init(&pose);
      // Contact is drawn from 40 to 94 and both offsets from -2000 to 2000.
      pose.contact = 40 + static_cast<int32_t>(pick.uniform() * 55);
      pose.x_um = static_cast<int32_t>((pick.uniform() - 0.5) * 4000);
      pose.y_um = static_cast<int32_t>((pick.uniform() - 0.5) * 4000);
      pose.rotation_mdeg = static_cast<int32_t>((pick.uniform() - 0.5) * 40000);
      pose.touch_seed = static_cast<uint32_t>(t + 1);
      imk_test::Touch touch = imk_test::board_touch(100 + t % 5, pose, rows, cols);
      // The product is compared in 64 bits, so the largest sensors cannot overflow. Touches
      // covering under 40 percent of the glass are skipped and not judged.
      if (touch.contact_pixels * 100 < 40ull * rows * cols) continue;
      Bytes mask(brows * bcols);
      ASSERT_EQ(imk_segment_image(touch.grey.data(), rows, cols, brows, bcols, block, mask.data()), 0);
      double iou =
          imk_test::intersection_over_union(imk_test::block_pixels(mask, bcols, block, rows, cols), touch.contact);
      EXPECT_GE(iou, 0.7) << size.rows << "x" << size.cols << " touch " << t;
      sum += iou;
      worst = std::min(worst, iou);
      ++judged;
    }
    // At least 25 of the 40 poses must survive the contact cut, so the mean rests on enough
    // samples.
    ASSERT_GE(judged, 25) << size.rows << "x" << size.cols;
    EXPECT_GE(sum / judged, 0.9) << size.rows << "x" << size.cols << " (worst " << worst << ")";
  }
}

TEST(Segmentation, HolesInsideTheFingerAreFilled) {
  const uint32_t block = 12, brows = 13, bcols = 13, rows = brows * block, cols = bcols * block;
  imk_test::PrintShape shape{70, 80, 78, 78, 400, 400, 9, 6, 3};
  Bytes img = imk_test::synthetic_print(rows, cols, shape);
  // The patch spans pixels 60 to 95, which is blocks 5 to 7 in each direction (60 / 12 = 5, 95 /
  // 12 = 7); exactly those blocks are checked below.
  for (uint32_t r = 60; r < 96; ++r) {
    for (uint32_t c = 60; c < 96; ++c) img[r * cols + c] = 225;  // a blank patch in the middle
  }
  Bytes mask(brows * bcols);
  ASSERT_EQ(imk_segment_image(img.data(), rows, cols, brows, bcols, block, mask.data()), 0);
  for (uint32_t r = 5; r < 8; ++r) {
    for (uint32_t c = 5; c < 8; ++c) EXPECT_EQ(mask[r * bcols + c], 1) << r << "," << c;
  }
}

TEST(Segmentation, RefusesAnImageThatIsNotTheBlockGrid) {
  Bytes img(96 * 96, 100), mask(64);
  // Block 12 times 8 rows is 96, not 95, so the call returns 14; a block of 0 is refused likewise.
  EXPECT_EQ(imk_segment_image(img.data(), 95, 96, 8, 8, 12, mask.data()), 14);
  EXPECT_EQ(imk_segment_image(img.data(), 96, 96, 8, 8, 0, mask.data()), 14);
  EXPECT_EQ(imk_segment_image(img.data(), 8, 8, 8, 8, 1, mask.data()), 14);  // halved block of 0
  // The same 96 x 96 grid is accepted by the scaled entry point at scale 2.
  EXPECT_EQ(imk_segment_image_scale(img.data(), 96, 96, 8, 8, 12, mask.data(), 2), 0);
}

TEST(Segmentation, OddBlocksSpreadTheSpareLines) {
  // Block 13 halves to 6 with a spare line per two blocks; a blank image on
  // the left and a print on the right must still split down the middle.
  const uint32_t block = 13, brows = 6, bcols = 8, rows = brows * block, cols = bcols * block;
  // A 13-pixel block over 6 x 8 blocks gives a 78 x 104 image.
  imk_test::PrintShape shape{40, 80, 39, 150, 200, 96, 9, 4, 9};
  std::vector<uint8_t> contact;
  Bytes img = imk_test::synthetic_print(rows, cols, shape, &contact);
  Bytes mask(brows * bcols);
  ASSERT_EQ(imk_segment_image(img.data(), rows, cols, brows, bcols, block, mask.data()), 0);
  EXPECT_GE(imk_test::intersection_over_union(imk_test::block_pixels(mask, bcols, block, rows, cols), contact), 0.8);
}

TEST(NormalizeAllocation, EveryFailedAllocationGivesNineAndLeavesNothing) {
  const uint32_t block = 12, brows = 6, bcols = 5, rows = brows * block, cols = bcols * block;
  imk_test::PrintShape shape{30, 30, 36, 30, 40, 40, 9, 5, 2};
  Bytes img = imk_test::synthetic_print(rows, cols, shape);
  // seg starts at 7 and mask has one background block at entry 0, so the border paths run and any
  // write is visible.
  Bytes mask(brows * bcols, 1), out(img.size()), seg(brows * bcols, 7);
  mask[0] = 0;
  // The filled variant gets its own copy because it writes border marks into the mask it is given,
  // which would otherwise change the mask the other operations read.
  Bytes filled = mask;  // the filled normalisation marks the mask's border blocks
  const std::vector<imk_test::NamedOp> ops = {
      {"globally",
       [&] { return imk_normalize_globally(img.data(), rows, cols, mask.data(), block, brows, bcols, 150, 80, out.data()); }},
      {"locally",
       [&] { return imk_normalize_locally(img.data(), rows, cols, mask.data(), block, brows, bcols, 150, 80, out.data()); }},
      {"median",
       [&] {
         return imk_normalize_locally_median(img.data(), rows, cols, mask.data(), block, brows, bcols, 150, 80,
                                             out.data());
       }},
      {"background", [&] { return imk_subtract_background(img.data(), rows, cols, 128, out.data()); }},
      {"segment", [&] { return imk_segment_image(img.data(), rows, cols, brows, bcols, block, seg.data()); }},
      {"filled",
       [&] {
         return imk_normalize_locally_filled(img.data(), rows, cols, filled.data(), block, brows, bcols, 150, 80,
                                             out.data());
       }},
  };
  // Each operation must return 9 under every injected allocation failure and leave all four listed
  // buffers as they were.
  imk_test::expect_out_of_memory_everywhere(ops, {imk_test::output_of(out), imk_test::output_of(mask),
                                                  imk_test::output_of(seg), imk_test::output_of(filled)});
}

}  // namespace
