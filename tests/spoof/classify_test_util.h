// Shared helpers of the classifier's tests: random and patterned images, and
// the brute-force windows the filters are checked against.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace classify_test {

using Image = std::vector<uint8_t>;

inline Image random_image(int32_t cols, int32_t rows, uint32_t seed, int lo = 0, int hi = 255) {
  std::mt19937 rng(seed * 2654435761u + static_cast<uint32_t>(cols * 977 + rows));
  std::uniform_int_distribution<int> d(lo, hi);
  Image v(static_cast<size_t>(cols) * rows);
  for (auto& x : v) x = static_cast<uint8_t>(d(rng));
  return v;
}

// Smooth ridges of period `period` pixels at `angle` radians plus noise: an
// image with a clear direction.
Image grating(int32_t cols, int32_t rows, double angle, double period, uint32_t seed, int noise = 12);

// Sum over the window of radius r around (x, y) cut to the image, and its
// pixel count, the plain way.
struct WindowSum {
  int64_t sum;
  int64_t count;
};
inline WindowSum window_sum(const Image& img, int32_t cols, int32_t rows, int32_t x, int32_t y, int32_t r) {
  WindowSum w{0, 0};
  for (int32_t yy = y - r; yy <= y + r; ++yy) {
    for (int32_t xx = x - r; xx <= x + r; ++xx) {
      if (xx < 0 || yy < 0 || xx >= cols || yy >= rows) continue;
      w.sum += img[static_cast<size_t>(yy) * cols + xx];
      ++w.count;
    }
  }
  return w;
}

// Box mean by the definition: (S + N/2) / N over the cut window.
inline Image box_mean_ref(const Image& img, int32_t cols, int32_t rows, int32_t r) {
  if (r < 1 || r > 32) return img;
  Image out(img.size());
  for (int32_t y = 0; y < rows; ++y) {
    for (int32_t x = 0; x < cols; ++x) {
      WindowSum w = window_sum(img, cols, rows, x, y, r);
      out[static_cast<size_t>(y) * cols + x] = static_cast<uint8_t>((w.sum + w.count / 2) / w.count);
    }
  }
  return out;
}

}  // namespace classify_test
