// Running window sums shared by the classifier's filters.
//
// Every filter here sums something over a square window of radius r cut to
// the image, for every pixel. One running sum per column (the window's rows)
// and one along the row (the window's columns) make that a constant amount of
// work per pixel whatever r. The column sums live in a fixed array, which is
// why the filters take at most CLASSIFY_MAX_COLS columns.
#pragma once

#include <cstdint>

#include "classify_result.h"

namespace classify {

inline bool image_fits(int32_t cols, int32_t rows) {
  return cols >= 1 && rows >= 1 && cols <= CLASSIFY_MAX_COLS && rows <= CLASSIFY_MAX_PIXELS &&
         cols * rows <= CLASSIFY_MAX_PIXELS;
}

inline int32_t min32(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t max32(int32_t a, int32_t b) { return a > b ? a : b; }

// For every pixel (x, y), in raster order: emit(x, y, S, N) with S the sum of
// value(xx, yy) over rows y - r .. y + r and columns x - r .. x + r cut to the
// image, and N the number of pixels in that cut window. value must stay below
// 2^32 / (2r + 1)^2 for the sums to hold. Needs cols <= CLASSIFY_MAX_COLS.
template <class Value, class Emit>
void window_sums(int32_t cols, int32_t rows, int32_t r, Value value, Emit emit) {
  uint32_t column[CLASSIFY_MAX_COLS] = {};
  for (int32_t yy = 0; yy < r && yy < rows; ++yy) {
    for (int32_t x = 0; x < cols; ++x) column[x] += value(x, yy);
  }
  for (int32_t y = 0; y < rows; ++y) {
    const bool enters = y + r < rows, leaves = y - r - 1 >= 0;
    if (enters && leaves) {
      // Both rows in one pass (the same sums: they wrap alike in 32 bits).
      for (int32_t x = 0; x < cols; ++x) column[x] += value(x, y + r) - value(x, y - r - 1);
    } else if (enters) {
      for (int32_t x = 0; x < cols; ++x) column[x] += value(x, y + r);
    } else if (leaves) {
      for (int32_t x = 0; x < cols; ++x) column[x] -= value(x, y - r - 1);
    }
    const int32_t n_rows = min32(y + r, rows - 1) - max32(y - r, 0) + 1;
    uint32_t s = 0;
    for (int32_t xx = 0; xx < r && xx < cols; ++xx) s += column[xx];
    auto at_edge = [&](int32_t x) {
      if (x + r < cols) s += column[x + r];
      if (x - r - 1 >= 0) s -= column[x - r - 1];
      const int32_t n_cols = min32(x + r, cols - 1) - max32(x - r, 0) + 1;
      emit(x, y, s, static_cast<uint32_t>(n_rows * n_cols));
    };
    // Away from the left and right edges the window's columns enter and
    // leave on every step and it holds 2r + 1 of them: the edge tests and
    // the window's width are left out there.
    const int32_t inner_begin = r + 1, inner_end = cols - r;
    int32_t x = 0;
    for (; x < cols && x < inner_begin; ++x) at_edge(x);
    const uint32_t n_inner = static_cast<uint32_t>(n_rows * (2 * r + 1));
    for (; x < inner_end; ++x) {
      s += column[x + r];
      s -= column[x - r - 1];
      emit(x, y, s, n_inner);
    }
    for (; x < cols; ++x) at_edge(x);
  }
}

// Box filters of chip_filters.cpp without their argument checks, for the
// operations that check everything first and then filter several times.
// A radius the box filters really filter with; any other radius degrades the
// box mean to a copy.
inline bool filtering_radius(int32_t r) { return r >= 1 && r <= 32; }
// Sizes a box filter of radius r can serve: the image's limits, and for a
// filtering radius at least 2r + 1 rows and columns.
inline bool box_fits(int32_t cols, int32_t rows, int32_t r) {
  if (!image_fits(cols, rows)) return false;
  return !filtering_radius(r) || (rows >= 2 * r + 1 && cols >= 2 * r + 1);
}
void box_mean(const uint8_t* src, uint8_t* dst, int32_t cols, int32_t rows, int32_t r);

}  // namespace classify
