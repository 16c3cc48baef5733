// Row-window machinery shared by the in-place neighbourhood filters.
#pragma once

#include <cstdint>
#include <type_traits>

#include "lib_memory.h"

namespace imk {

// Accumulator wide enough for sums and weighted sums of a pixel type.
template <class T>
using Acc = std::conditional_t<(sizeof(T) >= 4), int64_t, int32_t>;

// Mean of two values in the type: unsigned shifts, signed truncates toward zero.
template <class T>
inline T mean2(T a, T b) {
  if constexpr (std::is_unsigned_v<T>) {
    return static_cast<T>((static_cast<uint64_t>(a) + b) >> 1);
  } else {
    return static_cast<T>((static_cast<int64_t>(a) + b) / 2);
  }
}

// Calls fn(r, up, mid, down, out) for each row r, where mid is a saved copy
// of source row r, up the saved copy of row r - 1 (null on the first row) and
// down source row r + 1 (null on the last). Because rows are saved before
// their destination row is written, dst may be src. Two row buffers of cols
// pixels are the only scratch; 9 when they cannot be had, before anything
// is written.
// The walk over caller-provided row buffers of cols pixels each.
template <class T, class D, class Fn>
void for_each_row_with(const T* src, uint32_t rows, uint32_t cols, D* dst, T* prev, T* cur, Fn fn) {
  size_t bytes = static_cast<size_t>(cols) * sizeof(T);
  for (uint32_t r = 0; r < rows; ++r) {
    memcpy(cur, src + static_cast<size_t>(r) * cols, bytes);
    const T* up = r > 0 ? prev : nullptr;
    const T* down = r + 1 < rows ? src + static_cast<size_t>(r + 1) * cols : nullptr;
    fn(r, up, static_cast<const T*>(cur), down, dst + static_cast<size_t>(r) * cols);
    T* t = prev;
    prev = cur;
    cur = t;
  }
}

template <class T, class D, class Fn>
int for_each_row(const T* src, uint32_t rows, uint32_t cols, D* dst, Fn fn) {
  if (rows == 0 || cols == 0) return LIB_OK;
  size_t bytes = static_cast<size_t>(cols) * sizeof(T);
  T* prev = static_cast<T*>(malloc(bytes));
  T* cur = static_cast<T*>(malloc(bytes));
  if (int rc = lib_memory_check(prev, cur, nullptr, nullptr, nullptr, nullptr, nullptr, 2)) return rc;
  for_each_row_with(src, rows, cols, dst, prev, cur, fn);
  free(prev);
  free(cur);
  return LIB_OK;
}

template <class T>
inline void sort_small(T* v, int n) {
  for (int i = 1; i < n; ++i) {
    T x = v[i];
    int j = i - 1;
    while (j >= 0 && v[j] > x) {
      v[j + 1] = v[j];
      --j;
    }
    v[j + 1] = x;
  }
}

// Median of n values (mean of the two middle ones for an even n); sorts v.
template <class T>
inline T median_of(T* v, int n) {
  sort_small(v, n);
  return (n & 1) ? v[n / 2] : mean2(v[n / 2 - 1], v[n / 2]);
}

}  // namespace imk
