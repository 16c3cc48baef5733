// Finger presence, image quality, quality fields, image difference, noise and
// stripe removal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "imk_board.h"
#include "imk_quality.h"
#include "imk_synth.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using imk_test::kSensorSizes;

// A print covering the whole glass.
Bytes full_print(uint32_t rows, uint32_t cols, double noise = 0, uint64_t seed = 5) {
  // The shape values scale with the frame size, so one call serves every sensor size. The seed
  // defaults to 5, so two calls with the same arguments give the same image, which the difference
  // test below relies on.
  imk_test::PrintShape shape{rows * 0.4, cols * 0.5, rows * 0.5, cols * 0.5, rows * 2.0, cols * 2.0, 9, noise, seed};
  return imk_test::synthetic_print(rows, cols, shape);
}

// Gives a frame with no ridges: a constant grey level plus Gaussian noise of the given spread,
// clamped into 0..255. A fixed seed makes each frame repeatable.
Bytes flat_with_noise(uint32_t rows, uint32_t cols, double level, double noise, uint64_t seed) {
  imk_test::Noise n(seed);
  Bytes img(rows * cols);
  for (auto& v : img) v = imk_test::clamp_byte(level + noise * n.gauss());
  return img;
}

// Holds the return code and the three outputs of one imk_image_quality_scale call, so a test can
// check them together.
struct Quality {
  int rc;
  uint8_t quality;
  int32_t area;
  uint8_t condition;
};

Quality quality_of(const Bytes& img, uint32_t rows, uint32_t cols, uint32_t scale = 1) {
  // The starting values are sentinels that the call has no reason to produce. A test can therefore
  // tell a written zero from an output the call never touched.
  Quality q{-1, 0xEE, -7, 0xEE};
  q.rc = imk_image_quality_scale(img.data(), rows, cols, &q.quality, &q.area, &q.condition, scale);
  return q;
}

TEST(FingerPresence, FlatSmallAndRidgedImages) {
  // Neither a uniform grey frame nor a nearly flat bright one counts as a finger, while a full
  // synthetic print counts as one at every sensor size.
  EXPECT_EQ(imk_finger_is_present(Bytes(160 * 160, 128).data(), 160, 160), 0);
  EXPECT_EQ(imk_finger_is_present(flat_with_noise(160, 160, 220, 2, 1).data(), 160, 160), 0);
  for (const auto& size : kSensorSizes) {
    EXPECT_EQ(imk_finger_is_present(full_print(size.rows, size.cols).data(), size.rows, size.cols), 1)
        << size.rows << "x" << size.cols;
  }
  Bytes tiny = imk_test::grating(10, 10, 4, 0);
  EXPECT_EQ(imk_finger_is_present(tiny.data(), 10, 10), 0);  // no whole 16-pixel block
  // Half resolution: blocks of 8, a window of at most 128 x 96, no blur.
  Bytes half = imk_test::grating(40, 40, 4.5, 0.3, 80);
  // At scale 2 the 40 x 40 grating counts as a finger. With only 7 rows no whole 8-pixel block
  // fits, so the same data does not.
  EXPECT_EQ(imk_finger_is_present_scale(half.data(), 40, 40, 2), 1);
  EXPECT_EQ(imk_finger_is_present_scale(half.data(), 7, 40, 2), 0);
  EXPECT_EQ(imk_finger_is_present_scale(half.data(), 40, 40, 0), 0);  // a scale of 0 is refused
}

TEST(ImageQuality, TooSmallAndBlankImagesGiveZeros) {
  Bytes img = imk_test::grating(11, 40, 5, 0);
  // With 11 rows, and a blank frame below, the call still returns 0 but writes zero into all three
  // outputs, replacing the sentinels.
  Quality q = quality_of(img, 11, 40);
  EXPECT_EQ(q.rc, 0);
  EXPECT_EQ(q.quality, 0);
  EXPECT_EQ(q.area, 0);
  EXPECT_EQ(q.condition, 0);
  Bytes blank = flat_with_noise(160, 160, 215, 3, 2);
  q = quality_of(blank, 160, 160);
  EXPECT_EQ(q.rc, 0);
  EXPECT_EQ(q.quality, 0);
  EXPECT_EQ(q.area, 0);
  EXPECT_EQ(q.condition, 0);
  // A scale of 0 is refused with code 14, the code these kernels use for arguments they reject.
  EXPECT_EQ(quality_of(blank, 160, 160, 0).rc, 14);
}

// A clean touch (clean skin, no noise) of the virtual board's finger scores
// high at every sensor size and covers the glass; as noise is added the
// quality falls.
TEST(ImageQuality, CleanTouchScoresHighAndNoiseLowersIt) {
  for (const auto& size : kSensorSizes) {
    const uint32_t rows = size.rows, cols = size.cols;
    imk_test::Touch clean = imk_test::board_touch(11, imk_test::clean_pose(), rows, cols, true);
    // previous starts at 101, so the first check that quality does not rise passes for any score
    // from 0 to 100.
    int previous = 101, first = 0, last = 0;
    for (double sigma : {0.0, 30.0, 60.0, 90.0, 120.0, 160.0}) {
      // The noise generator is reseeded with 7 for every sigma. Each frame then carries the same
      // noise pattern at a larger amplitude, so any fall in quality is tied to sigma alone.
      imk_test::Noise noise(7);
      Bytes img(clean.grey.size());
      for (size_t i = 0; i < img.size(); ++i) img[i] = imk_test::clamp_byte(clean.grey[i] + sigma * noise.gauss());
      Quality q = quality_of(img, rows, cols);
      ASSERT_EQ(q.rc, 0);
      if (sigma == 0) {
        first = q.quality;
        EXPECT_GE(q.quality, 90) << rows << "x" << cols;
        // The allowed error on the area is 10% of the whole frame, not of the contact: 2560 pixels
        // on a 160 x 160 frame.
        EXPECT_NEAR(q.area, static_cast<double>(clean.contact_pixels), 0.1 * rows * cols) << rows << "x" << cols;
      }
      EXPECT_LE(q.quality, previous) << rows << "x" << cols << " noise " << sigma;
      previous = last = q.quality;
    }
    // Across the six noise levels the score must fall by at least 60 points, from the clean frame
    // to sigma 160.
    EXPECT_GE(first - last, 60) << rows << "x" << cols;
  }
}

TEST(ImageQuality, HalfResolutionAndPartialContact) {
  // Scale 2: blocks of 6 on a half-size image.
  Bytes half = full_print(80, 80);
  Quality q = quality_of(half, 80, 80, 2);
  EXPECT_EQ(q.rc, 0);
  EXPECT_GT(q.quality, 0);
  // A finger on part of the glass: the area follows the contact.
  fp_sim_pose pose = imk_test::clean_pose();
  // Reducing contact and moving the pose by y_um leaves part of the glass untouched, so the
  // measured area must follow touch.contact_pixels rather than the frame size.
  pose.contact = 60;
  pose.y_um = 2500;
  imk_test::Touch touch = imk_test::board_touch(12, pose, 160, 160);
  q = quality_of(touch.grey, 160, 160);
  ASSERT_EQ(q.rc, 0);
  // The area must be within 20% of the pixels in contact and below 90% of the 25600-pixel frame.
  EXPECT_NEAR(q.area, static_cast<double>(touch.contact_pixels), 0.2 * touch.contact_pixels);
  EXPECT_LT(q.area, 160 * 160 * 9 / 10);
  EXPECT_GT(q.quality, 50);
}

TEST(ImageQuality, QualFromCoherences) {
  // A grid of 4 x 5 blocks of 12 pixels gives the 20 mask and coherence entries, and covers 48 x
  // 60 pixels.
  const uint32_t down = 4, across = 5, block = 12;
  Bytes mask(20, 1), zeros(20, 0), full(20, 255);
  uint8_t quality = 0xEE;
  int32_t area = -1;
  ASSERT_EQ(imk_image_quality_qual(nullptr, 48, 60, down, across, block, mask.data(), zeros.data(), 48, 60, &quality,
                                   &area, 1),
            0);
  // Every block is masked but all coherences are 0, yet the quality is 1, not 0. The area is every
  // block: 48 * 60 = 2880.
  EXPECT_EQ(quality, 1);
  EXPECT_EQ(area, 48 * 60);
  ASSERT_EQ(imk_image_quality_qual(nullptr, 48, 60, down, across, block, mask.data(), full.data(), 96, 120, &quality,
                                   &area, 1),
            0);
  // With coherence 255 the quality is the top score of 100. The area is reported for the 96 x 120
  // frame, twice each grid dimension: 11520 instead of 2880.
  EXPECT_EQ(quality, 100);
  EXPECT_EQ(area, 96 * 120);  // rescaled to the frame
  Bytes none(20, 0);
  ASSERT_EQ(imk_image_quality_qual(nullptr, 48, 60, down, across, block, none.data(), full.data(), 48, 60, &quality,
                                   &area, 1),
            0);
  // An empty mask gives zero quality and zero area, even though every coherence is 255.
  EXPECT_EQ(quality, 0);
  EXPECT_EQ(area, 0);
  // Half the blocks, coherence 154: ((154 * 99 >> 8) + 1 - 30) * 100 / 60 = 50.
  Bytes half(20, 0), mid(20, 154);
  for (int i = 0; i < 10; ++i) half[i] = 1;
  ASSERT_EQ(imk_image_quality_qual(nullptr, 48, 60, down, across, block, half.data(), mid.data(), 48, 60, &quality,
                                   &area, 1),
            0);
  // The first 10 of the 20 blocks are masked, so the area is half the grid: 1440 pixels.
  EXPECT_EQ(quality, ((((154 * 99) >> 8) + 1 - 30) * 100 / 60));
  EXPECT_EQ(area, 48 * 60 / 2);
}

TEST(ImageDifference, EqualImagesAndEveryPixelDifferent) {
  Bytes a = full_print(64, 56);
  // An image compared with itself differs nowhere.
  EXPECT_EQ(imk_image_difference(a.data(), a.data(), 64, 56), 0);
  Bytes dark(64 * 56, 0), bright(64 * 56, 255);
  // When every pixel differs, the result is the pixel count: 4 * 32 * 28 = 64 * 56 = 3584. At
  // scale 2 the 32 x 28 image likewise gives all 896 of its pixels.
  EXPECT_EQ(imk_image_difference(dark.data(), bright.data(), 64, 56), 4 * 32 * 28);
  EXPECT_EQ(imk_image_difference_scale(dark.data(), bright.data(), 32, 28, 2), 32 * 28);
  Bytes shifted = full_print(64, 56, 0, 5);
  // The buffer is shifted by four places in row-major order. The last four pixels keep a's values,
  // because shifted starts as the same image as a.
  for (size_t i = 0; i + 4 < shifted.size(); ++i) shifted[i] = a[i + 4];
  int32_t d = imk_image_difference(a.data(), shifted.data(), 64, 56);
  EXPECT_GT(d, 0);
  EXPECT_LT(d, 64 * 56);
  // Scales 0 and 3 are refused. The code comes back negated, -14, because a non-negative result is
  // a pixel count.
  EXPECT_EQ(imk_image_difference_scale(a.data(), a.data(), 64, 56, 0), -14);
  EXPECT_EQ(imk_image_difference_scale(a.data(), a.data(), 64, 56, 3), -14);
}

TEST(EnhanceQuality, BlankGivesWhiteAndAPrintGivesItsPicture) {
  Bytes blank = flat_with_noise(112, 88, 210, 2, 4);
  Bytes out(50 * 40, 0);
  // The near-flat 112 x 88 frame is resized into a 50 x 40 picture that is entirely white (255).
  ASSERT_EQ(imk_enhance_quality(blank.data(), 112, 88, 50, 40, out.data()), 0);
  EXPECT_EQ(out, Bytes(50 * 40, 255));
  Bytes print = full_print(112, 88);
  Bytes pic(100 * 70, 0);
  ASSERT_EQ(imk_enhance_quality(print.data(), 112, 88, 100, 70, pic.data()), 0);
  uint8_t lo = 255, hi = 0;
  for (uint8_t v : pic) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // A real print must give a picture spanning more than 100 grey levels.
  EXPECT_GT(hi - lo, 100);
  // A frame of 11 rows is refused with 14.
  EXPECT_EQ(imk_enhance_quality(print.data(), 11, 88, 100, 70, pic.data()), 14);
}

TEST(QualityField, CellsSampleTheImageAtTheirCentres) {
  const uint16_t rows = 100, cols = 80;
  Bytes img(rows * cols);
  // i % 97 varies along rows and across them, so sampling the wrong pixel shows up as a wrong
  // value.
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i % 97);
  qmx_quality_field field{};
  // A sentinel in flags shows that the call leaves that member as it was.
  field.flags = 0x5A5A;
  ASSERT_EQ(imk_quality_image_to_field(img.data(), rows, cols, rows, cols, 0, 0, 16, 16, &field), 0);
  ASSERT_NE(field.values, nullptr);
  EXPECT_EQ(field.flags, 0x5A5Au);  // the owner's word is not touched
  // The cell counts are rows / 16 + 1 and cols / 16 + 1. So 100 rows give 6 + 1 = 7 cells and 80
  // columns give 5 + 1 = 6, one more than 80 / 16.
  EXPECT_EQ(field.cells_down, 7);
  EXPECT_EQ(field.cells_across, 6);
  EXPECT_EQ(field.cell_height, 16);
  EXPECT_EQ(field.cell_width, 16);
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; j < 6; ++j) {
      int y = 8 + 16 * i, x = 8 + 16 * j;
      // Each cell reads the pixel at its centre, 8 + 16 * index. Centres past the image read 0:
      // the last column's centre is x = 88 >= 80, and the last row's is y = 104 >= 100.
      uint8_t want = y < rows && x < cols ? img[y * cols + x] : 0;
      EXPECT_EQ(field.values[i * 6 + j], want) << i << "," << j;
    }
  }
  // The image placed at an offset inside a larger frame: cells whose centres
  // fall outside the image stay 0.
  Bytes small(40 * 30, 77);
  // The field from the first call, with its buffer, is passed again. The 40 x 30 image sits at
  // offset (20, 30) in the 100 x 80 frame, so it covers rows 20..59 and columns 30..59.
  ASSERT_EQ(imk_quality_image_to_field(small.data(), rows, cols, 40, 30, 20, 30, 16, 16, &field), 0);
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; j < 6; ++j) {
      int y = 8 + 16 * i, x = 8 + 16 * j;
      bool inside = y >= 20 && y < 60 && x >= 30 && x < 60;
      EXPECT_EQ(field.values[i * 6 + j], inside ? 77 : 0) << i << "," << j;
    }
  }
  // The values buffer belongs to the caller, who releases it with tee_heap_free.
  tee_heap_free(field.values);
}

TEST(QualityField, NeverReadsOrWritesPastItsGrid) {
  // 104 rows: the last cell centre (row 104) lies just past the image.
  Bytes img(104 * 16, 5);
  qmx_quality_field field{};
  ASSERT_EQ(imk_quality_image_to_field(img.data(), 104, 16, 104, 16, 0, 0, 16, 16, &field), 0);
  EXPECT_EQ(field.cells_down, 7);
  EXPECT_EQ(field.cells_across, 2);
  // Cell (6, 0) has its centre at row 104, past the image, so it reads 0. Cell (5, 0) at row 88
  // reads the image value 5.
  EXPECT_EQ(field.values[6 * 2], 0);
  EXPECT_EQ(field.values[5 * 2], 5);
  // An image larger than the frame fills only the frame's cells.
  Bytes big(200 * 200, 9);
  // The 32 x 32 frame, not the 200 x 200 image, sets the grid: 32 / 16 + 1 = 3 cells each way.
  ASSERT_EQ(imk_quality_image_to_field(big.data(), 32, 32, 200, 200, 0, 0, 16, 16, &field), 0);
  EXPECT_EQ(field.cells_down, 3);
  EXPECT_EQ(field.cells_across, 3);
  // More cells than the byte counts hold, or than the cells it already has:
  // refused.
  uint8_t* held = field.values;
  // Each case asks for more cells than allowed: 600 / 2 + 1 = 301 rows of cells; 64 / 16 + 1 = 5,
  // giving 25 cells against the 9 already held; and 64 / 1 + 1 = 65 rows. Each is refused with 14.
  EXPECT_EQ(imk_quality_image_to_field(big.data(), 600, 32, 200, 200, 0, 0, 2, 16, &field), 14);
  EXPECT_EQ(imk_quality_image_to_field(big.data(), 64, 64, 200, 200, 0, 0, 16, 16, &field), 14);
  EXPECT_EQ(imk_quality_image_to_field(big.data(), 64, 64, 200, 200, 0, 0, 1, 16, &field), 14);
  // Refused calls leave the buffer pointer unchanged, so the one final free is still correct.
  EXPECT_EQ(field.values, held);
  tee_heap_free(field.values);
}

TEST(QualityFromReliability, ScalesCoherencesAndBlanksTheBackground) {
  // A 3 x 4 grid of 8-pixel blocks matches the 24 x 32 output image.
  const uint32_t down = 3, across = 4, block = 8;
  Bytes rel(12, 255), mask(12, 1);
  // Entry 5 is block row 1, column 1 (1 * 4 + 1), the block the loop below expects to be all 0.
  mask[5] = 0;
  Bytes out(24 * 32, 0xEE);
  ASSERT_EQ(imk_quality_from_reliability(rel.data(), mask.data(), down, across, block, out.data(), 24, 32), 0);
  for (uint32_t r = 0; r < 24; ++r) {
    for (uint32_t c = 0; c < 32; ++c) {
      uint8_t v = out[r * 32 + c];
      if (r / 8 == 1 && c / 8 == 1) {
        EXPECT_EQ(v, 0);
      } else {
        EXPECT_GE(v, 1);
        EXPECT_LE(v, 99);
      }
    }
  }
  // Reliability 255 traces to 255 * 99 = 25245, and 25245 >> 8 = 98, plus 1 gives 99.
  EXPECT_EQ(out[12 * 32 + 20], 99);  // deep inside: (255 * 99 >> 8) + 1
  // An out image smaller than the block grid is written only within itself.
  Bytes small(10 * 10, 0xEE);
  // A 10 x 10 output smaller than the 24 x 32 grid is accepted. A block size of 0 is refused with
  // 14.
  ASSERT_EQ(imk_quality_from_reliability(rel.data(), mask.data(), down, across, block, small.data(), 10, 10), 0);
  EXPECT_EQ(imk_quality_from_reliability(rel.data(), mask.data(), down, across, 0, small.data(), 10, 10), 14);
}

// The high-pass by brute force from its kernels.
int8_t noise_reference(const Bytes& img, int rows, int cols, int r, int c) {
  auto p = [&](int y, int x) { return static_cast<int>(img[y * cols + x]); };
  bool top = r == 0, bottom = r == rows - 1, left = c == 0, right = c == cols - 1;
  int v;
  if ((top || bottom) && (left || right)) {
    v = (2 * p(r, c) - p(r, left ? 1 : cols - 2) - p(top ? 1 : rows - 2, c)) / 4;
  } else if (top || bottom) {
    int inner = top ? 1 : rows - 2;
    v = (-2 * p(r, c - 1) + 4 * p(r, c) - 2 * p(r, c + 1) + p(inner, c - 1) - 2 * p(inner, c) + p(inner, c + 1)) / 12;
  } else if (left || right) {
    int inner = left ? 1 : cols - 2;
    v = (-2 * p(r - 1, c) + 4 * p(r, c) - 2 * p(r + 1, c) + p(r - 1, inner) - 2 * p(r, inner) + p(r + 1, inner)) / 12;
  } else {
    const int k[3] = {1, -2, 1};
    v = 0;
    for (int i = -1; i <= 1; ++i) {
      for (int j = -1; j <= 1; ++j) v += k[i + 1] * k[j + 1] * p(r + i, c + j);
    }
    v /= 16;
  }
  return static_cast<int8_t>(std::clamp(v, -128, 127));
}

TEST(ImageNoise, HighPassMatchesItsKernels) {
  // The four shapes reach every branch of the reference: 2 x 2 is all corners, 2 x 5 adds top and
  // bottom edges, 7 x 3 adds left and right edges, and 33 x 40 adds interior pixels.
  for (auto shape : {std::pair<int, int>{2, 2}, {2, 5}, {7, 3}, {33, 40}}) {
    const int rows = shape.first, cols = shape.second;
    // The seed is derived from the shape, so each shape gets different but repeatable random
    // pixels.
    std::mt19937 rng(rows * 100 + cols);
    Bytes img(rows * cols);
    for (auto& v : img) v = static_cast<uint8_t>(rng());
    std::vector<int8_t> noise(img.size());
    ASSERT_EQ(imk_image_noise(img.data(), rows, cols, noise.data()), 0);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        ASSERT_EQ(noise[r * cols + c], noise_reference(img, rows, cols, r, c)) << rows << "x" << cols << " " << r << "," << c;
      }
    }
  }
  // The kernels' extremes: a one-pixel checkerboard of 0 and 255 gives
  // +-127.5, truncated to +-127.
  Bytes board(16 * 16);
  for (int i = 0; i < 256; ++i) board[i] = ((i / 16 + i % 16) % 2) ? 255 : 0;
  std::vector<int8_t> noise(board.size());
  ASSERT_EQ(imk_image_noise(board.data(), 16, 16, noise.data()), 0);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(noise[i], board[i] ? 127 : -127) << i;
}

TEST(ImageNoise, NoiseLevelOfTheMaskedBlocks) {
  // 160 / 16 = 10 blocks each way, which is the 100-entry mask grid.
  const uint32_t rows = 160, cols = 160, block = 16;
  Bytes mask(100, 1), none(100, 0);
  Bytes clean = full_print(rows, cols);
  // With no block in the mask, the noise level is 0.
  EXPECT_EQ(imk_image_noise_value_5(clean.data(), rows, cols, none.data(), 10, 10, block), 0);
  // The checkerboard's noise image is +-127 everywhere: the sum of squares
  // times 1024 is far beyond 32 bits, and the level is the maximum.
  Bytes board(rows * cols);
  for (size_t i = 0; i < board.size(); ++i) board[i] = ((i / cols + i % cols) % 2) ? 255 : 0;
  EXPECT_EQ(imk_image_noise_value_5(board.data(), rows, cols, mask.data(), 10, 10, block), 255);
  // Noise on a flat image, over the blocks of the mask's left half: 32 times
  // the RMS of the high-pass there.
  Bytes noisy = flat_with_noise(rows, cols, 128, 6, 8);
  Bytes left(100, 0);
  double squares = 0, count = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols / 2; ++c) {
      double v = noise_reference(noisy, rows, cols, r, c);
      squares += v * v;
      ++count;
    }
  }
  // Mask columns 0..4 cover pixel columns 0..79, the same pixels the reference loop above summed.
  for (uint32_t r = 0; r < 10; ++r) {
    for (uint32_t c = 0; c < 5; ++c) left[r * 10 + c] = 1;
  }
  // The expected level is sqrt(mean square * 1024), that is 32 times the RMS of the high-pass,
  // within 1.
  EXPECT_NEAR(imk_image_noise_value_5(noisy.data(), rows, cols, left.data(), 10, 10, block),
              std::sqrt(squares * 1024 / count), 1.0);
}

TEST(ImageDenoise, SubtractsTheHighPass) {
  Bytes flat(30 * 30, 90), out(30 * 30);
  // The high-pass of a flat image is 0, so denoising returns it unchanged.
  ASSERT_EQ(imk_image_denoise(flat.data(), 30, 30, out.data()), 0);
  EXPECT_EQ(out, flat);
  Bytes spot = flat;
  spot[15 * 30 + 15] = 250;
  ASSERT_EQ(imk_image_denoise(spot.data(), 30, 30, out.data()), 0);
  // The single bright pixel has a strong high-pass, and subtracting it pulls the pixel below 250.
  EXPECT_LT(out[15 * 30 + 15], 250);
}

// Stripe removal by a 128-bit reference of the rule.
Bytes destripe_reference(const Bytes& img, uint32_t rows, uint32_t cols) {
  // Row sums can be up to cols * 255, and the products below can exceed 64 bits on large frames,
  // so 128-bit integers keep the reference exact.
  std::vector<__int128> sums(rows, 0);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) sums[r] += img[r * cols + c];
  }
  // d(i) is the second difference of the row sums, with the first and last rows repeated past the
  // ends.
  auto d = [&](uint32_t i) { return 2 * sums[i] - sums[i ? i - 1 : 0] - sums[i + 1 < rows ? i + 1 : i]; };
  __int128 p = 0, q = 0;
  for (uint32_t i = 0; i < rows; ++i) {
    p += d(i) * d(i);
    q += d(i) * sums[i];
  }
  Bytes out = img;
  // p is 0 only when every d(i) is 0. The image is then returned unchanged, which also avoids
  // dividing by zero.
  if (p == 0) return out;
  // g is the fitted gain in 16.16 fixed point, divided by cols so it applies per pixel rather than
  // per row sum.
  __int128 g = q * 65536 / p / cols;
  for (uint32_t i = 0; i < rows; ++i) {
    // Adding 32768 before dividing by 65536 rounds to nearest. The branch for negatives floors, so
    // shift = -1 gives -((1 + 65535) / 65536) = -1.
    __int128 shift = g * d(i) + 32768;
    shift = shift >= 0 ? shift / 65536 : -((-shift + 65535) / 65536);  // arithmetic shift
    for (uint32_t c = 0; c < cols; ++c) {
      __int128 v = img[i * cols + c] - shift;
      out[i * cols + c] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
  }
  return out;
}

TEST(ImageDestripe, RowsWithoutStructureStayAndStripesArePulledIn) {
  Bytes even = full_print(64, 56);
  // Rows that are shifts of one another have equal sums: every D_i is 0.
  Bytes equal(40 * 30);
  for (uint32_t r = 0; r < 40; ++r) {
    // Each row is a cyclic shift of the same 30 values, so all row sums are equal and every d(i)
    // is 0.
    for (uint32_t c = 0; c < 30; ++c) equal[r * 30 + c] = static_cast<uint8_t>(((c + r) % 30) * 37 % 251);
  }
  Bytes same = equal;
  ASSERT_EQ(imk_image_denoise_rows(same.data(), 40, 30), 0);
  EXPECT_EQ(same, equal);
  // One brighter row moves toward its neighbours.
  Bytes striped = even;
  // Row 20 is brightened by 40, capped at 255, to form one stripe.
  for (uint32_t c = 0; c < 56; ++c) striped[20 * 56 + c] = static_cast<uint8_t>(std::min(255, striped[20 * 56 + c] + 40));
  Bytes fixed = striped;
  ASSERT_EQ(imk_image_denoise_rows(fixed.data(), 64, 56), 0);
  int64_t before = 0, after = 0;
  for (uint32_t c = 0; c < 56; ++c) {
    before += striped[20 * 56 + c];
    after += fixed[20 * 56 + c];
  }
  EXPECT_LT(after, before);
  // Beyond the row being pulled toward its neighbours, the result must match the reference bit for
  // bit.
  EXPECT_EQ(fixed, destripe_reference(striped, 64, 56));
}

// A dead row and a saturated row on a large frame: D_i^2 and D_i R_i pass
// 32 bits.
TEST(ImageDestripe, DeadAndSaturatedLinesOnALargeFrame) {
  const uint32_t rows = 192, cols = 160;
  // One row sum can reach 160 * 255 = 40800. A second difference can then reach 81600, whose
  // square, about 6.7e9, exceeds 2^32.
  Bytes img = full_print(rows, cols, 10, 3);
  for (uint32_t c = 0; c < cols; ++c) {
    img[40 * cols + c] = 0;
    img[41 * cols + c] = 255;
  }
  Bytes by_rows = img;
  ASSERT_EQ(imk_image_denoise_rows(by_rows.data(), rows, cols), 0);
  EXPECT_EQ(by_rows, destripe_reference(img, rows, cols));
  // Columns: the same rule on the transposed image.
  Bytes t(rows * cols);
  for (uint32_t r = 0; r < rows; ++r) {
    // The transposed image lets the row reference check the column kernel. Element (r, c) moves to
    // (c, r) in a cols x rows image.
    for (uint32_t c = 0; c < cols; ++c) t[c * rows + r] = img[r * cols + c];
  }
  Bytes want_t = destripe_reference(t, cols, rows);
  Bytes by_cols = img;
  ASSERT_EQ(imk_image_denoise_columns(by_cols.data(), rows, cols), 0);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) ASSERT_EQ(by_cols[r * cols + c], want_t[c * rows + r]);
  }
}

TEST(QualityAllocation, EveryFailedAllocationIsReportedAndLeavesNothing) {
  const uint32_t rows = 112, cols = 88;
  Bytes print = full_print(rows, cols, 5);
  Bytes mask(42, 1), rel(42, 200), out(rows * cols);
  std::vector<int8_t> noise(rows * cols);
  Bytes lines = print;
  Quality full = quality_of(print, rows, cols);
  ASSERT_EQ(full.rc, 0);
  // A frame that the presence test or the condition could not judge is not
  // graded: every failed allocation is 9 with zero grades.
  ASSERT_GT(full.quality, 0);
  Quality q;
  fp::test::sweep_allocation_failures(
      [&] {
        q = quality_of(print, rows, cols);
        return q.rc;
      },
      [&](int, int rc) {
        EXPECT_EQ(rc, 9);
        // For each injected failure the quality call must return 9 and leave its three outputs
        // zeroed.
        EXPECT_EQ(q.quality + q.area + q.condition, 0);
      });
  // The display image goes on without its blur or normalisation.
  fp::test::sweep_allocation_failures(
      [&] { Bytes o(60 * 50); return imk_enhance_quality(print.data(), rows, cols, 60, 50, o.data()); },
      [](int, int rc) { EXPECT_TRUE(rc == 0 || rc == 9) << rc; });
  // Each named operation is run under expect_out_of_memory_everywhere together with the buffers
  // out, noise and lines that these operations write.
  const std::vector<imk_test::NamedOp> ops = {
      {"reliability", [&] { return imk_quality_from_reliability(rel.data(), mask.data(), 6, 7, 16, out.data(), rows, cols); }},
      {"noise", [&] { return imk_image_noise(print.data(), rows, cols, noise.data()); }},
      {"denoise", [&] { return imk_image_denoise(print.data(), rows, cols, out.data()); }},
      {"rows", [&] { return imk_image_denoise_rows(lines.data(), rows, cols); }},
      {"columns", [&] { return imk_image_denoise_columns(lines.data(), rows, cols); }},
      {"field",
       [&] {
         qmx_quality_field f{};
         // The field's buffer is freed whatever the return code, so each run starts from an empty
         // field.
         int rc = imk_quality_image_to_field(print.data(), rows, cols, rows, cols, 0, 0, 16, 16, &f);
         tee_heap_free(f.values);
         return rc;
       }},
      {"difference", [&] { int32_t d = imk_image_difference(print.data(), print.data(), rows, cols); return d < 0 ? -d : d; }},
  };
  imk_test::expect_out_of_memory_everywhere(ops, {imk_test::output_of(out), imk_test::output_of(noise),
                                                  imk_test::output_of(lines)});
}

}  // namespace
