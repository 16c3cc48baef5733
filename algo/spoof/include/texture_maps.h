// Texture maps and the foreground mask: where an 8-bit image holds
// fingerprint-like texture and which way its ridges run.
//
// Four sums of directional grey-level differences (west, north-west, north,
// north-east) over a square window give an oriented-texture map and a
// ridge-direction map; the dense-region map turns the oriented-texture map
// into a foreground map, and the row-extent mask condenses a foreground map
// into a left and right bound per pair of rows.
//
// Map values: oriented texture 0..127 (lower is stronger), 255 none; ridge
// direction 0..126 (128 steps per half turn, 0 along the rows, 64 along the
// columns), 127 none; foreground 0, background 255.
//
// Images are cols x rows bytes, row after row. The maps refuse images of more
// than 160 columns or 32767 pixels (CLASSIFY_ERR_SIZE, dst untouched).
#pragma once

#include <cstdint>

#include "classify_result.h"

extern "C" {

// One entry per pair of rows: entry m covers rows 2m and 2m + 1.
struct row_extent {
  int16_t left;
  int16_t right;
};
constexpr int32_t ROW_EXTENT_MASK_ENTRIES = 81;
constexpr int32_t ROW_EXTENT_MASK_MAX_ROWS = 160;
// 81 entries, 324 bytes. An entry is valid when left >= 0, right >= 1 and
// left < right; {0, 0} marks a pair of rows without foreground.
typedef row_extent row_extent_mask[ROW_EXTENT_MASK_ENTRIES];

// dst (cols/2 x rows/2) = rounded 2x2 averages of src.
int32_t image_downsample2(const uint8_t* src, uint8_t* dst, int32_t cols, int32_t rows);
// src is cols x rows; dst (2 cols x 2 rows) repeats every pixel in a 2x2 block.
int32_t image_upsample2(const uint8_t* src, uint8_t* dst, int32_t cols, int32_t rows);

// Work buffer of both directional maps: 4 x (2r + 1) x cols bytes.
int32_t directional_work_bytes(int32_t cols, int32_t r);

// Oriented-texture map of window radius r (1..18) and factor k (k > 0).
// Differences come from rows 1..rows-2 and columns 1..cols-2 only, also where
// the window reaches beyond the image.
int32_t oriented_contrast_map(const uint8_t* src, uint8_t* dst, uint8_t* work, int32_t cols, int32_t rows, int32_t r,
                              int32_t k);
// Ridge-direction map of window radius r (1..18).
int32_t ridge_orientation_map(const uint8_t* src, uint8_t* dst, uint8_t* work, int32_t cols, int32_t rows, int32_t r);

// Foreground map: a pixel (not on the image's outer rows and columns) is
// foreground (0) when at least 6 (2r + 1)^2 / 10 pixels of its window (radius
// r, 0..160, cut to the image) lie below level; all others are 255.
int32_t dense_region_map(const uint8_t* src, uint8_t* dst, int32_t cols, int32_t rows, int32_t r, int32_t level);

// Fills the mask from a foreground map (255 = background); images of more
// than 160 rows are refused (the mask holds 81 entries). All entries past the
// image's row pairs are {0, 0}.
int32_t row_extent_mask_build(const uint8_t* map, row_extent* mask, int32_t cols, int32_t rows);
// Whether (x, y) lies inside the mask; false for y outside 0..160 and for a
// null mask.
bool row_extent_mask_contains(const row_extent* mask, int32_t x, int32_t y);
}

// The columns of row y that row_extent_mask_contains takes: lo .. hi, none
// when lo > hi. Read once for a row, for the loops that test every pixel.
struct row_extent_row {
  int32_t lo, hi;
  bool contains(int32_t x) const { return lo <= x && x <= hi; }
};
inline row_extent_row row_extent_mask_row(const row_extent* mask, int32_t y) {
  if (mask == nullptr || y < 0 || y > ROW_EXTENT_MASK_MAX_ROWS) return {1, 0};
  const row_extent& e = mask[y >> 1];
  if (!(e.right >= 1 && e.left >= 0 && e.left < e.right)) return {1, 0};
  return {e.left, e.right};
}
