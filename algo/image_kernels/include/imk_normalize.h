// Grey-level normalisation, histogram stretches, background subtraction and
// the block-mask segmentation of the finger area, with small mask helpers.
//
// Images are unsigned 8-bit, rows x cols, row-major. A block mask has one
// byte per block of block x block pixels (brows x bcols blocks, row-major):
// 0 background, non-zero finger; bit value 2 may mark border blocks. Gains
// are in units of 1/32.
//
// Results: 0, 9 when scratch memory could not be had (nothing written), 14
// when a size does not fit (a block of 0, a block grid larger than the image,
// or, for the segmentation and the block-wise normalisations, an image that
// is not exactly the block grid).
#pragma once

#include <cstdint>

#include "lib_result.h"

extern "C" {

// Gain 32 * sqrt(T / v) in units of 1/32 (0 for v = 0).
uint32_t imk_normalize_gain(uint32_t v, uint32_t t);
// Maps every pixel from mean m and variance v to mean t and variance T.
void imk_normalize_apply(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t m, uint32_t t, uint32_t v,
                         uint32_t target_variance, uint8_t* dst);
// Global normalisation from the image histogram, the mean moving halfway to
// the target.
void imk_normalize_image_simple(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t target_mean,
                                uint32_t target_deviation, uint8_t* dst);
// imk_normalize_image_simple(127, 80) that never writes 255.
void imk_normalize_image_default(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst);
// Global normalisation with the statistics of the foreground blocks.
int imk_normalize_globally(const uint8_t* src, uint32_t rows, uint32_t cols, const uint8_t* mask, uint32_t block,
                           uint32_t brows, uint32_t bcols, uint32_t target_mean, uint32_t target_deviation,
                           uint8_t* dst);
// Global normalisation over the textured 8 x 8 blocks, the target deviation
// between low and high following the measured variance.
int imk_normalize_adaptive(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t target_mean,
                           uint32_t deviation_low, uint32_t deviation_high, uint8_t* dst);
// Block-wise normalisations: smoothed, interpolated block statistics; every
// pixel of a background block becomes 255.
int imk_normalize_locally(const uint8_t* src, uint32_t rows, uint32_t cols, const uint8_t* mask, uint32_t block,
                          uint32_t brows, uint32_t bcols, uint32_t target_mean, uint32_t target_deviation,
                          uint8_t* dst);
// Background blocks take averaged statistics; marks the border blocks of the
// caller's mask with bit value 2 (left set on return).
int imk_normalize_locally_filled(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* mask, uint32_t block,
                                 uint32_t brows, uint32_t bcols, uint32_t target_mean, uint32_t target_deviation,
                                 uint8_t* dst);
// On the twice median-filtered image with block mid-range levels.
int imk_normalize_locally_median(const uint8_t* src, uint32_t rows, uint32_t cols, const uint8_t* mask,
                                 uint32_t block, uint32_t brows, uint32_t bcols, uint32_t target_mean,
                                 uint32_t target_deviation, uint8_t* dst);
// The per-block mapping of the block-wise normalisations: `means` is the
// full-size mean image, `variances` one value per block.
void imk_normalize_blocks_apply(const uint8_t* src, uint32_t cols, const uint8_t* mask, uint32_t block,
                                uint32_t brows, uint32_t bcols, uint32_t target_mean, uint32_t target_deviation,
                                const uint8_t* means, const uint16_t* variances, uint8_t* dst);

// Histogram stretch clipping `percent` of the pixels at each end; percent
// above 99 leaves dst untouched.
void imk_stretch(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t percent, uint8_t* dst);
// The same with the levels from `limit` up left out of the histogram.
void imk_stretch_limited(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t percent, uint32_t limit,
                         uint8_t* dst);
// The same with the histogram of the foreground blocks of a mask of
// mask_rows x mask_cols blocks; the range and low level go to the optional
// out pointers.
void imk_stretch_masked(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t percent, const uint8_t* mask,
                        uint32_t mask_rows, uint32_t mask_cols, uint32_t block, uint8_t* dst, uint32_t* range_out,
                        uint32_t* low_out);
// dst = clamp(offset + p - smooth background, 0, 255). 0, 9 or 14.
int imk_subtract_background(const uint8_t* src, uint32_t rows, uint32_t cols, int32_t offset, uint8_t* dst);
// Level that splits the values into two classes, iterated from `initial`.
uint8_t imk_histogram_threshold(const uint8_t* values, uint32_t rows, uint32_t cols, uint32_t initial);

// Block mask of the finger area (brows x bcols, rows = brows * block and
// cols = bcols * block). Scale 1 works on the image halved.
int imk_segment_image_scale(const uint8_t* image, uint32_t rows, uint32_t cols, uint32_t brows, uint32_t bcols,
                            uint32_t block, uint8_t* mask, uint32_t scale);
int imk_segment_image(const uint8_t* image, uint32_t rows, uint32_t cols, uint32_t brows, uint32_t bcols,
                      uint32_t block, uint8_t* mask);

// Centroid of the foreground blocks in pixels; the image centre when empty.
void imk_mask_centroid(const uint8_t* mask, uint32_t brows, uint32_t bcols, uint32_t block, uint32_t rows,
                       uint32_t cols, uint32_t* row, uint32_t* col);
// Copies the foreground blocks, fills the background blocks with 255.
void imk_mask_image_blocks(const uint8_t* mask, uint32_t brows, uint32_t bcols, uint32_t block, const uint8_t* src,
                           uint32_t rows, uint32_t cols, uint8_t* dst);
// Adds bit value 2 to foreground blocks on the grid edge or next to the
// background.
void imk_mask_mark_border(uint8_t* mask, uint32_t brows, uint32_t bcols);
// With flags bit value 2: a foreground block without four foreground
// 4-neighbours; with bit value 4: a background block next to the foreground.
int imk_mask_is_border_block(const uint8_t* mask, uint32_t brows, uint32_t bcols, uint32_t row, uint32_t col,
                             uint32_t flags);

}  // extern "C"
