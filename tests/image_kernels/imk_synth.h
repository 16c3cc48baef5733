// Synthetic test images for the image kernels: gratings, a loop-shaped print
// with a known contact area, and deterministic noise.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "test_support.h"

namespace imk_test {

using Image = std::vector<uint8_t>;

constexpr double kPi = 3.14159265358979323846;

struct SensorSize {
  uint32_t rows, cols;
};
// The five sensor areas.
inline const SensorSize kSensorSizes[5] = {{160, 160}, {192, 56}, {150, 64}, {112, 88}, {64, 56}};

// Deterministic noise (a 64-bit LCG through Box-Muller), the same on every
// machine.
class Noise {
 public:
  explicit Noise(uint64_t seed) : state_(seed * 6364136223846793005ull + 1442695040888963407ull) {}
  double uniform() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>((state_ >> 11) + 1) / 9007199254740993.0;
  }
  double gauss() { return std::sqrt(-2 * std::log(uniform())) * std::cos(2 * kPi * uniform()); }

 private:
  uint64_t state_;
};

inline uint8_t clamp_byte(double v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : std::lround(v))); }

// mean + amplitude * cos(2 pi (x cos t + y sin t) / period + phase): the ridge
// normal points at angle t from the x axis (columns) toward y (rows).
inline Image grating(uint32_t rows, uint32_t cols, double period, double angle, double amplitude = 100,
                     double mean = 128, double phase = 0, double noise = 0, uint64_t seed = 1) {
  Image img(static_cast<size_t>(rows) * cols);
  Noise n(seed);
  const double c = std::cos(angle), s = std::sin(angle);
  for (uint32_t y = 0; y < rows; ++y) {
    for (uint32_t x = 0; x < cols; ++x) {
      double v = mean + amplitude * std::cos(2 * kPi * (x * c + y * s) / period + phase);
      if (noise > 0) v += noise * n.gauss();
      img[static_cast<size_t>(y) * cols + x] = clamp_byte(v);
    }
  }
  return img;
}

// A print whose ridges loop around a core, inside an elliptical contact area
// on a bright background; `contact` receives 1 inside the contact area.
struct PrintShape {
  double core_row, core_col;      // may lie outside the sensor
  double contact_row, contact_col;  // centre of the contact ellipse
  double radius_rows, radius_cols;
  double period = 9;
  double noise = 0;
  uint64_t seed = 7;
};

inline Image synthetic_print(uint32_t rows, uint32_t cols, const PrintShape& p, std::vector<uint8_t>* contact = nullptr) {
  Image img(static_cast<size_t>(rows) * cols);
  if (contact) contact->assign(img.size(), 0);
  Noise n(p.seed);
  for (uint32_t y = 0; y < rows; ++y) {
    for (uint32_t x = 0; x < cols; ++x) {
      double dy = (y - p.contact_row) / p.radius_rows, dx = (x - p.contact_col) / p.radius_cols;
      double rho = std::sqrt(dx * dx + dy * dy);
      bool inside = rho <= 1;
      // The skin's contrast fades over a few pixels at the edge of the
      // contact, as pressure falls off; the contact edge is where it is half.
      double depth = (1 - rho) * std::min(p.radius_rows, p.radius_cols);
      double w = std::clamp(depth / 6 + 0.5, 0.0, 1.0);
      // Loops around the core, a little flattened so the ridge direction
      // turns through every angle.
      double ry = (y - p.core_row) * 1.3, rx = x - p.core_col;
      double r = std::sqrt(rx * rx + ry * ry);
      double skin = 120 + 90 * std::cos(2 * kPi * r / p.period);
      double v = 225 + w * (skin - 225);
      if (p.noise > 0) v += p.noise * n.gauss();
      img[static_cast<size_t>(y) * cols + x] = clamp_byte(v);
      if (contact) (*contact)[static_cast<size_t>(y) * cols + x] = inside ? 1 : 0;
    }
  }
  return img;
}

// Pixel mask of a block mask (pixels outside the grid count as 0).
inline std::vector<uint8_t> block_pixels(const std::vector<uint8_t>& blocks, uint32_t bcols, uint32_t block,
                                         uint32_t rows, uint32_t cols) {
  std::vector<uint8_t> out(static_cast<size_t>(rows) * cols, 0);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      size_t b = static_cast<size_t>(r / block) * bcols + c / block;
      if (c / block < bcols && b < blocks.size()) out[static_cast<size_t>(r) * cols + c] = blocks[b] != 0;
    }
  }
  return out;
}

inline double intersection_over_union(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t both = 0, either = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    both += a[i] && b[i];
    either += a[i] || b[i];
  }
  return either ? static_cast<double>(both) / either : 1.0;
}

// Walks every allocation of each operation through the heap's failure
// switch: every failure must give 9 and leave nothing allocated, and the
// buffers the operations write (`outputs`) must be byte for byte as before.
using NamedOp = std::pair<const char*, std::function<int()>>;
struct Output {
  void* bytes;
  size_t size;
};
template <class T>
Output output_of(std::vector<T>& v) {
  return {v.data(), v.size() * sizeof(T)};
}
inline void expect_out_of_memory_everywhere(const std::vector<NamedOp>& ops, const std::vector<Output>& outputs = {}) {
  std::vector<std::vector<uint8_t>> before;
  for (const Output& o : outputs) {
    const auto* p = static_cast<const uint8_t*>(o.bytes);
    before.emplace_back(p, p + o.size);
  }
  auto restore = [&] {
    for (size_t i = 0; i < outputs.size(); ++i) std::memcpy(outputs[i].bytes, before[i].data(), outputs[i].size);
  };
  for (const auto& entry : ops) {
    int failures = fp::test::sweep_allocation_failures(
        entry.second,
        [&](int n, int rc) {
          EXPECT_EQ(rc, 9) << entry.first << " allocation " << n;
          for (size_t i = 0; i < outputs.size(); ++i) {
            EXPECT_EQ(std::memcmp(outputs[i].bytes, before[i].data(), outputs[i].size), 0)
                << entry.first << " allocation " << n << " changed output " << i;
          }
        },
        restore);
    EXPECT_GT(failures, 0) << entry.first;
  }
}

// Circular distance of two values modulo m.
inline int circular_distance(int a, int b, int m) {
  int d = ((a - b) % m + m) % m;
  return d > m / 2 ? m - d : d;
}

}  // namespace imk_test
