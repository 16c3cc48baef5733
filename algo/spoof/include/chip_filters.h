// Chip preprocessing filters: local contrast normalisation of a raw 8-bit
// sensor image.
//
// Each pixel is divided by the mean of its neighbourhood, the ratio is
// stretched to 0..255 and lightly smoothed. The box mean underneath costs the
// same per pixel whatever the radius (running column and window sums).
//
// Images are cols x rows bytes, row after row, no padding. Every filter
// refuses (CLASSIFY_ERR_SIZE, nothing written) images of more than 160
// columns or 32767 pixels, and images with fewer than 2r + 1 rows or columns
// for a radius r that it filters with; null buffers are CLASSIFY_ERR_NULL.
// A radius outside 1..32 is not refused: the box mean then copies the image
// and the deviation gives (copy, zero), whatever the image's size.
#pragma once

#include <cstdint>

#include "classify_result.h"

extern "C" {

// dst = box mean of src with radius r (window cut to the image, halves round
// up). src and dst must be different buffers.
int32_t chip_box_mean(const uint8_t* src, uint8_t* dst, int32_t cols, int32_t rows, int32_t r);

// Deviation of each pixel from its box mean, 16384 meaning "equal to the
// mean", 0..32768, returned as a high-byte plane (0..128) and a low-byte plane.
int32_t chip_box_deviation16(const uint8_t* src, uint8_t* hi, uint8_t* lo, int32_t cols, int32_t rows, int32_t r);

// a = box mean of radius r1, b = box mean of radius r2 of image, then image =
// their rounded average. a and b are scratch of cols x rows bytes.
int32_t chip_box_mean_pair(uint8_t* image, uint8_t* a, uint8_t* b, int32_t cols, int32_t rows, int32_t r1,
                           int32_t r2);

// Normalises pixels in place (at least 9 x 9). Takes its three scratch
// buffers before it writes: without them LIB_ERR_NO_MEMORY and the
// pixels stay as they were.
int32_t chip_preprocess(uint8_t* pixels, int32_t cols, int32_t rows);

// The same on the caller's scratch (four different buffers of cols x rows
// bytes). Afterwards t holds the smoothed image like pixels, and h, l the
// high and low planes of the normalised values c (0..1024, 512 = equal to the
// local mean) from which the image was stretched.
int32_t chip_preprocess_scratch(uint8_t* pixels, uint8_t* t, uint8_t* h, uint8_t* l, int32_t cols, int32_t rows);
}
