/*
 * Builds a grating test image: each pixel is 128 plus 90 times the cosine of its phase across the
 * ridges, plus uniform noise, clamped to 0..255.
 */
#include "classify_test_util.h"

#include <cmath>

namespace classify_test {

Image grating(int32_t cols, int32_t rows, double angle, double period, uint32_t seed, int noise) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-noise, noise);
  Image v(static_cast<size_t>(cols) * rows);
  // Ridges run along `angle`: the grey level varies across it.
  const double nx = -std::sin(angle);
  // With angle 0, (nx, ny) is (0, 1): the grey level changes only with y, so the ridges run
  // horizontally.
  const double ny = std::cos(angle);
  for (int32_t y = 0; y < rows; ++y) {
    for (int32_t x = 0; x < cols; ++x) {
      double phase = 2.0 * M_PI * (x * nx + y * ny) / period;
      int v0 = static_cast<int>(std::lround(128 + 90 * std::cos(phase))) + d(rng);
      v[static_cast<size_t>(y) * cols + x] = static_cast<uint8_t>(v0 < 0 ? 0 : (v0 > 255 ? 255 : v0));
    }
  }
  return v;
}

}  // namespace classify_test
