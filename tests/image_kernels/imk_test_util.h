// Shared helpers of the image-kernel tests: shapes, random images, and the
// check that a kernel that cannot get its scratch leaves everything alone.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "test_support.h"

namespace imk_test {

struct Shape {
  uint32_t rows, cols;
};

// The small shapes that reach every border case, then the five sensor areas.
inline const std::vector<Shape>& shapes() {
  static const std::vector<Shape> s = {{2, 2},   {2, 7},   {7, 2},    {33, 17}, {160, 160},
                                       {192, 56}, {150, 64}, {112, 88}, {64, 56}};
  return s;
}

template <class T>
std::vector<T> random_image(uint32_t rows, uint32_t cols, uint32_t seed, int64_t lo = std::numeric_limits<T>::min(),
                            int64_t hi = std::numeric_limits<T>::max()) {
  std::mt19937_64 rng(seed * 7919u + rows * 31u + cols);
  std::uniform_int_distribution<int64_t> dist(lo, hi);
  std::vector<T> v(static_cast<size_t>(rows) * cols);
  for (auto& x : v) x = static_cast<T>(dist(rng));
  return v;
}

// Pixel of an image with bounds by the test's own arithmetic.
template <class T>
struct View {
  const T* p;
  int64_t rows, cols;
  bool in(int64_t r, int64_t c) const { return r >= 0 && c >= 0 && r < rows && c < cols; }
  T at(int64_t r, int64_t c) const { return p[r * cols + c]; }
};

template <class T>
T mean_of_two(T a, T b) {
  if constexpr (std::is_unsigned_v<T>) return static_cast<T>((uint64_t(a) + b) >> 1);
  else return static_cast<T>((int64_t(a) + b) / 2);
}

template <class T>
T median_ref(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return (n & 1) ? v[n / 2] : mean_of_two(v[n / 2 - 1], v[n / 2]);
}

// Runs a kernel out of place and in place; both must equal the reference.
template <class T, class Kernel>
void check_both_ways(Kernel kernel, const std::vector<T>& src, uint32_t rows, uint32_t cols,
                     const std::vector<T>& expect, const char* what) {
  std::vector<T> out(src.size());
  ASSERT_EQ(kernel(src.data(), rows, cols, out.data()), 0);
  ASSERT_EQ(out, expect) << what << " " << rows << "x" << cols;
  std::vector<T> inplace = src;
  ASSERT_EQ(kernel(inplace.data(), rows, cols, inplace.data()), 0);
  ASSERT_EQ(inplace, expect) << what << " in place " << rows << "x" << cols;
}

// Runs `op` through every allocation failure: each must give 9, leave the
// destination byte-identical and leak nothing (the sweep checks the heap).
template <class T>
void expect_all_or_nothing(const std::function<int(T* dst)>& op, size_t dst_size, T fill = T(0x5A)) {
  std::vector<T> dst(dst_size, fill);
  std::vector<T> before = dst;
  int failures = fp::test::sweep_allocation_failures(
      [&] { return op(dst.data()); },
      [&](int n, int rc) {
        EXPECT_EQ(rc, 9) << "allocation " << n;
        EXPECT_TRUE(std::memcmp(dst.data(), before.data(), dst.size() * sizeof(T)) == 0) << "allocation " << n;
      },
      [&] { dst = before; });
  EXPECT_GE(failures, 1);
}

}  // namespace imk_test
