// Binary images: binarisation of the enhanced image into complementary ridge
// and valley images, their clean-up, 2:1 subsampling, bit packing and the
// ridge/valley bit maps.
//
// Binary images hold one byte per pixel, 0 or 1. The binarisations fill two
// complementary images a and b that start all 1: a usable pixel below its
// threshold gets a = 0, one at or above it b = 0; unusable pixels keep 1 in
// both. A pixel is usable when its quality byte is 16 or more. Grey input is
// signed 8-bit, centred on 0. Packed bit images have (cols + 7) / 8 bytes per
// row, pixel j in bit 7 - (j mod 8) of byte j / 8.
//
// Results: 0, 9 when scratch memory could not be had (nothing written), 14
// for a block size of 0 or a block grid that does not fit the image.
#pragma once

#include <cstdint>

#include "lib_result.h"

extern "C" {

// Threshold: the block means of the usable pixels (undefined blocks filled
// from their neighbours), blurred and scaled up to full size.
int qmx_binarize_block_mean(const int8_t* grey, const uint8_t* quality, uint32_t rows, uint32_t cols, uint32_t block,
                            uint8_t* out_a, uint8_t* out_b);
// Threshold: the percentile of every foreground block of the block mask
// (rows / block x cols / block bytes), smoothed; `unused` is not read.
int qmx_binarize_block_percentile(const int8_t* grey, const int8_t* unused, uint32_t rows, uint32_t cols,
                                  const uint8_t* block_mask, uint32_t block, uint32_t percentile, uint8_t* out_a,
                                  uint8_t* out_b);
// Threshold: the mean of all usable pixels.
void qmx_binarize_global_mean(const int8_t* grey, const uint8_t* quality, uint32_t rows, uint32_t cols,
                              uint8_t* out_a, uint8_t* out_b);
// Threshold: the mean along a line of the pixel's length through it in its
// direction (per-pixel maps: 8-bit angle, length); background blocks of the
// brows x bcols mask of `block` pixels end up 1 in both images.
int qmx_binarize_oriented(const int8_t* grey, uint32_t rows, uint32_t cols, const uint8_t* direction,
                          const uint8_t* length, const uint8_t* block_mask, uint32_t brows, uint32_t bcols,
                          uint32_t block, uint8_t* out_a, uint8_t* out_b);

// Sets the outer margins of both images to 1.
void qmx_binary_border_fill(uint8_t* a, uint8_t* b, uint32_t rows, uint32_t cols, uint32_t left, uint32_t right,
                            uint32_t top, uint32_t bottom);
// Flips usable pixels that disagree with 3 or 4 of their 4-neighbours, in a
// top-down and a bottom-up sweep; b follows a.
void qmx_binary_majority_masked(uint8_t* a, uint8_t* b, const uint8_t* quality, uint32_t rows, uint32_t cols);
// Removes isolated 1s and fills isolated 0s (interior pixels). In place.
void qmx_binary_despeckle(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst);
// 3x3 majority (clipped windows; corners need all four). In place. 0 or 9.
int qmx_binary_smooth(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst);
// 3x3 erosion and dilation over the clipped window. In place. 0 or 9.
int qmx_binary_erode(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst);
int qmx_binary_dilate(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst);
// Erode then dilate / dilate then erode; the first failure is returned.
int qmx_binary_open(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst);
int qmx_binary_close(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst);
// dst[i][j] = src[2i][2j] over rows / 2 x cols / 2.
void qmx_subsample_2(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst);
// 0/1 image to packed bits and back (the padding bits of a row are 0).
void qmx_binary_pack_bits(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst);
void qmx_binary_unpack_bits(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst);
// Ridge and valley bit maps (packed) of a signed 16-bit image: a pixel is
// ridge when the mean of its centre is not above the mean of a ring around
// it; the per-pixel scale selects the small or the large pattern.
void qmx_ridge_valley_maps(const int16_t* image, uint32_t rows, uint32_t cols, const uint16_t* scale,
                           uint8_t* ridge, uint8_t* valley);

}  // extern "C"
