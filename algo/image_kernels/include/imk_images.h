// Image record, histograms and image statistics (module imk_images).
//
// Conventions of every image kernel of the algorithm library:
// - An image is a caller-owned buffer of rows x cols pixels, row-major, cols
//   pixels per row, no padding; pixel (row, col) is at row * cols + col.
//   x is the column and y the row.
// - The pixel type is the name's suffix (_uint8, _int8, _uint16, _int16,
//   _uint32, _int32); no suffix means unsigned 8-bit. Masks, weights and
//   orientation fields are unsigned 8-bit.
// - Arguments: source, rows, cols, the operation's parameters, destination.
// - Results: 0 success, 9 scratch memory could not be had (nothing written),
//   14 a size does not fit. Scratch is allocated per call through the TA heap
//   and released before return; nothing is kept between calls.
// - Integer division truncates toward zero; shifts right round toward minus
//   infinity.
#pragma once

#include <cstdint>

#include "lib_result.h"

// One heap block: this header followed by rows * stride pixel bytes.
struct imk_image {
  uint8_t* pixels;          // first pixel: the byte after the header
  int32_t rows;
  int32_t cols;
  int32_t stride;           // bytes from one row to the next, >= cols * bytes_per_pixel
  int32_t bytes_per_pixel;
};

extern "C" {

// Null when a size is negative, the stride is below cols * bytes per pixel,
// or memory runs out. The pixels are not initialised.
imk_image* imk_image_create_ex(int32_t rows, int32_t cols, int32_t bytes_per_pixel, int32_t stride);
imk_image* imk_image_create(int32_t rows, int32_t cols, int32_t bytes_per_pixel);
void imk_image_delete(imk_image* image);  // null is ignored
void imk_image_clear(imk_image* image);   // zeroes rows * stride bytes
uint8_t* imk_image_ptr(const imk_image* image, int32_t row, int32_t col);
int32_t imk_image_offset(const imk_image* image, int32_t row, int32_t col);

// 256 counters, one per grey level.
void imk_image_histogram(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t* histogram);
// 2^n counters (n = 1..8; other n leave the histogram alone); pixel p counts
// in counter p >> (8 - n).
void imk_image_histogram_n(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t n, uint32_t* histogram);
// Mean grey level of a 256-bin histogram of `count` pixels (0 for no pixels).
uint32_t imk_hist_mean(const uint32_t* histogram, uint32_t count);
// Variance around `mean` (its low byte counts); 0 for no pixels.
uint32_t imk_hist_var(const uint32_t* histogram, uint32_t mean, uint32_t count);
// floor(sqrt(variance)).
uint32_t imk_hist_std(const uint32_t* histogram, uint32_t mean, uint32_t count);
// Variance and standard deviation of an 8-bit image; the mean's low byte
// goes to *mean_out when given.
uint32_t imk_image_var(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* mean_out);
uint32_t imk_image_std(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* mean_out);

}  // extern "C"
