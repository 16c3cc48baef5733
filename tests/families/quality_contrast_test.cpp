// Histogram contrast step of the minutiae pipeline: the cases it must leave
// alone, the three-mode case it brightens, the brightening rule itself and
// its behaviour without memory. The step is also compared byte for byte with
// an independent Python transcription (quality_contrast_check.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qmx_contrast.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

using Image = std::vector<uint8_t>;

struct Mode {
  int centre;  // grey level
  int share;   // percent of the pixels
};

// An image whose grey levels form the given modes (each a triangle of
// +-6 grey levels around its centre), the pixels shuffled so that every
// block sees the same mixture.
Image modes_image(uint32_t rows, uint32_t cols, const std::vector<Mode>& modes, uint32_t seed = 1) {
  const size_t n = static_cast<size_t>(rows) * cols;
  Image img;
  img.reserve(n);
  static const int kOffsets[] = {0, -1, 1, 0, -2, 2, 0, -1, 1, -3, 3, -4, 4, 0, -5, 5, -6, 6, -1, 1};
  for (size_t m = 0; m < modes.size(); ++m) {
    const size_t count = m + 1 == modes.size() ? n - img.size() : n * modes[m].share / 100;
    for (size_t i = 0; i < count; ++i) {
      img.push_back(static_cast<uint8_t>(std::clamp(modes[m].centre + kOffsets[i % 20], 0, 255)));
    }
  }
  std::mt19937 rng(seed);
  std::shuffle(img.begin(), img.end(), rng);
  return img;
}

// The brightening as a per-pixel rule over a copy of the original.
Image brighten_reference(const Image& img, uint32_t rows, uint32_t cols, uint32_t t) {
  Image out = img;
  auto at = [&](uint32_t r, uint32_t c) { return img[static_cast<size_t>(r) * cols + c]; };
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      const uint32_t v = at(r, c);
      if (v <= t) continue;
      if (r == 0 || c == 0 || r + 1 == rows || c + 1 == cols) {
        out[static_cast<size_t>(r) * cols + c] = 255;
        continue;
      }
      uint32_t bright = 0;
      for (int dr = -1; dr <= 1; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
          if ((dr || dc) && at(r + dr, c + dc) > t) ++bright;
        }
      }
      out[static_cast<size_t>(r) * cols + c] = static_cast<uint8_t>(v + bright * (255 - v) / 8);
    }
  }
  return out;
}

// Dark ridges, valleys and a bright third mode, as the step wants them.
const std::vector<Mode> kThreeModes = {{30, 40}, {130, 40}, {210, 20}};

struct EdgeCase {
  std::string name;
  uint32_t rows, cols, block;
  Image image;
  int result;
};

TEST(ContrastStep, LeavesAPlainCopyUnlessThreeClearModes) {
  Image dim = modes_image(64, 64, {{2, 40}, {5, 40}, {8, 20}});
  Image white = modes_image(96, 96, kThreeModes);
  white[500] = 255;
  std::vector<EdgeCase> cases = {
      {"three clear modes", 96, 96, 12, modes_image(96, 96, kThreeModes), 1},
      {"three clear modes, half-resolution blocks", 96, 96, 6, modes_image(96, 96, kThreeModes), 1},
      {"with a white pixel the cut is 247", 96, 96, 12, white, 1},
      {"unimodal", 96, 96, 12, modes_image(96, 96, {{120, 100}}), 0},
      {"bimodal", 96, 96, 12, modes_image(96, 96, {{40, 50}, {170, 50}}), 0},
      {"dark mode of 20 percent", 96, 96, 12, modes_image(96, 96, {{30, 16}, {130, 64}, {210, 20}}), 0},
      {"second mode at bin 22", 96, 96, 12, modes_image(96, 96, {{20, 40}, {88, 40}, {200, 20}}), 0},
      {"brightest pixel 8: no block below the cut", 64, 64, 6, dim, 0},
      {"flat frame", 64, 64, 6, Image(64 * 64, 128), 0},
      {"blank frame", 64, 64, 12, Image(64 * 64, 255), 0},
      {"black frame", 64, 64, 12, Image(64 * 64, 0), 0},
      {"fewer rows than one block", 11, 96, 12, modes_image(11, 96, kThreeModes), 0},
      {"fewer columns than one block", 96, 5, 6, modes_image(96, 5, kThreeModes), 0},
      {"block size 0", 96, 96, 0, modes_image(96, 96, kThreeModes), 0},
      {"empty frame", 0, 0, 12, Image(), 0},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.image.size(), size_t{c.rows} * c.cols);
    Image out(c.image.size() + 1, 0x5A);
    EXPECT_EQ(qmx_prescale_blockwise(c.image.data(), c.rows, c.cols, out.data(), c.block), c.result);
    EXPECT_EQ(out.back(), 0x5A) << "wrote past the destination";
    out.pop_back();
    if (c.result == 0) {
      EXPECT_EQ(out, c.image);
      continue;
    }
    // Brightened: nothing got darker, something got brighter, and the result
    // is the brightening rule at some threshold.
    int changed = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_GE(out[i], c.image[i]);
      changed += out[i] != c.image[i];
    }
    EXPECT_GT(changed, 0);
    bool some_threshold = false;
    for (uint32_t t = 0; t < 256 && !some_threshold; ++t) {
      some_threshold = brighten_reference(c.image, c.rows, c.cols, t) == out;
    }
    EXPECT_TRUE(some_threshold);
    // In place gives the same.
    Image same = c.image;
    EXPECT_EQ(qmx_prescale_blockwise(same.data(), c.rows, c.cols, same.data(), c.block), 1);
    EXPECT_EQ(same, out);
  }
  Image out(96 * 96);
  const Image three = modes_image(96, 96, kThreeModes);
  EXPECT_EQ(qmx_prescale_blockwise_12(three.data(), 96, 96, out.data()), 1);
}

TEST(ContrastStep, BrighteningFollowsThePerPixelRule) {
  std::mt19937 rng(5);
  const uint32_t shapes[][2] = {{1, 1}, {1, 9}, {9, 1}, {2, 7}, {3, 3}, {17, 23}, {64, 150}};
  for (const auto& shape : shapes) {
    for (uint32_t t : {0u, 1u, 100u, 200u, 254u, 255u, 1000u}) {
      SCOPED_TRACE(std::to_string(shape[0]) + "x" + std::to_string(shape[1]) + " threshold " + std::to_string(t));
      Image img(static_cast<size_t>(shape[0]) * shape[1]);
      for (auto& p : img) p = static_cast<uint8_t>(rng() % 256);
      Image out = img;
      EXPECT_EQ(qmx_brighten_above_threshold(out.data(), shape[0], shape[1], t), 0);
      EXPECT_EQ(out, brighten_reference(img, shape[0], shape[1], t));
      for (size_t i = 0; i < img.size(); ++i) {
        if (img[i] <= t) {
          ASSERT_EQ(out[i], img[i]) << "pixel at or below the threshold changed";
        }
      }
    }
  }
}

TEST(ContrastStep, WithoutMemoryTheCopyStaysPlain) {
  const Image three = modes_image(96, 96, kThreeModes);
  Image out(three.size());
  int failures = fp::test::sweep_allocation_failures(
      [&] { return qmx_prescale_blockwise(three.data(), 96, 96, out.data(), 12); },
      [&](int n, int result) {
        EXPECT_EQ(result, 0) << "allocation " << n;
        EXPECT_EQ(out, three) << "allocation " << n;
      },
      [&] { std::fill(out.begin(), out.end(), 0); });
  EXPECT_EQ(failures, 3);  // block means, then the two row buffers

  Image img = three;
  failures = fp::test::sweep_allocation_failures(
      [&] { return qmx_brighten_above_threshold(img.data(), 96, 96, 40); },
      [&](int n, int result) {
        EXPECT_EQ(result, 9) << "allocation " << n;
        EXPECT_EQ(img, three) << "allocation " << n;
      },
      [&] { img = three; });
  EXPECT_EQ(failures, 2);
}

}  // namespace
