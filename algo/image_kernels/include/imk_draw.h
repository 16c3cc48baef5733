// Rotation, brightness, drawing, copying and masking of 8-bit images (module
// imk_images). Conventions as in imk_images.h; drawing coordinates are x
// (column) and y (row), and every drawn pixel is clipped to the image on its
// own, so any coordinates are accepted.
#pragma once

#include <cstdint>

#include "lib_result.h"

extern "C" {

// Rotates by an 8-bit angle into a new image (the caller frees it) large
// enough for every source pixel; the source origin lands at (*row_offset,
// *col_offset). Pixels no source pixel reaches are 255 (unsigned), 0 (signed)
// or -128 (signed nearest neighbour, which writes source -128 as -127). 0, or
// 9 with a null image and sizes 0 when memory runs out.
int imk_image_rotate(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t angle, uint8_t** out,
                     uint32_t* out_rows, uint32_t* out_cols, int32_t* row_offset, int32_t* col_offset);
int imk_image_rotate_int8(const int8_t* src, uint32_t rows, uint32_t cols, uint8_t angle, int8_t** out,
                          uint32_t* out_rows, uint32_t* out_cols, int32_t* row_offset, int32_t* col_offset);
int imk_image_rotate_int8_nn(const int8_t* src, uint32_t rows, uint32_t cols, uint8_t angle, int8_t** out,
                             uint32_t* out_rows, uint32_t* out_cols, int32_t* row_offset, int32_t* col_offset);

// p + (255 - p) k / 100 and p - p k / 100, k = percent limited to 100. In place.
void imk_image_brighten(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t percent, uint8_t* dst);
void imk_image_darken(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t percent, uint8_t* dst);

void imk_image_draw_line(uint8_t* image, uint32_t rows, uint32_t cols, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                         uint8_t value);
// An octagon inside a diameter x diameter box around (x, y).
void imk_image_draw_circle(uint8_t* image, uint32_t rows, uint32_t cols, uint32_t diameter, int32_t x, int32_t y,
                           uint8_t value);
void imk_image_draw_rectangle(uint8_t* image, uint32_t rows, uint32_t cols, int32_t x, int32_t y, uint32_t width,
                              uint32_t height, uint8_t value);
void imk_image_draw_triangle(uint8_t* image, uint32_t rows, uint32_t cols, int32_t x0, int32_t y0, int32_t x1,
                             int32_t y1, int32_t x2, int32_t y2, uint8_t value);
// Decimal number in a 4 x 7 font on boxes of the inverted colour, at least
// min_digits digits; nothing is drawn for a magnitude of 10^9 or more.
void imk_image_draw_number(uint8_t* image, uint32_t rows, uint32_t cols, int32_t number, uint8_t min_digits,
                           int32_t x, int32_t y, uint8_t colour);
// Copies (or averages in) the source at column x, row y of the destination;
// source pixels equal to a transparent value below 256 are skipped.
void imk_image_draw_image(uint8_t* dst, uint16_t dst_rows, uint16_t dst_cols, const uint8_t* src, uint16_t src_rows,
                          uint16_t src_cols, int32_t x, int32_t y, uint16_t transparent);
void imk_image_blend_image(uint8_t* dst, uint16_t dst_rows, uint16_t dst_cols, const uint8_t* src, uint16_t src_rows,
                           uint16_t src_cols, int32_t x, int32_t y, uint16_t transparent);
// rows[i] = buffer + i * stride.
void imk_images_1D_to_2D(uint8_t* buffer, uint32_t rows, uint32_t stride, uint8_t** row_pointers);
void imk_set_pixel(uint8_t* image, uint16_t rows, uint16_t cols, uint16_t row, uint16_t col, uint8_t value);
// dst = 1 where src differs from value, else 0.
void imk_get_mask(const uint8_t* src, uint16_t rows, uint16_t cols, uint8_t value, uint8_t* dst);
// Fills the pixels outside the mask (one byte per pixel, 0 outside) with a
// smooth continuation of the grey levels at the mask's border. In place.
// 0, or 9 when memory runs out (dst then holds the source at least inside
// the mask).
int imk_mask_image(const uint8_t* src, uint16_t rows, uint16_t cols, const uint8_t* mask, uint8_t* dst);

}  // extern "C"
