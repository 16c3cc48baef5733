// Image stages of the spoof check between the block analysis and the line
// thinning: [1 2 1]/4 smoothing, an Otsu threshold, eight symmetric smoothing
// kernels, the ridge period of every region block from a 32-sample oriented
// signature and its integer Fourier transform, and the block-wise
// binarisation of the image by an oriented second-derivative filter.
//
// Integer arithmetic on 8-bit images of height rows of width bytes and on
// byte maps of 16 x 16 blocks (block (by, bx) covers rows 16 by..16 by + 15
// and columns 16 bx..16 bx + 15, cut by the image edge). Orientations are
// ridge directions in whole degrees 1..180 (0 = none); periods are in
// sixteenths of a pixel, 32..255. Nothing allocates or fails.
#pragma once

#include <cstdint>

extern "C" {

constexpr int32_t SPOOF_BLOCK = 16;
constexpr int32_t SPOOF_DEFAULT_PERIOD = 160;  // 10 pixels, for blocks without orientation
constexpr int32_t SPOOF_KERNEL_TYPES = 8;

// 128 times the tap sum of each smoothing kernel: its response to a constant 128.
extern const int32_t spoof_kernel_sums[SPOOF_KERNEL_TYPES];
// Period (sixteenths of a pixel) of the winning frequency bin 2..16, at bin - 2.
extern const uint8_t spoof_period_table[15];

// [1 2 1]/4 smoothing of every row (the ends weighted 3 and 1), then of every
// column, in place. A direction of fewer than two values is left as it is.
void spoof_smooth_121(uint8_t* buffer, int32_t rows, int32_t row_length);

// Otsu threshold 0..254 of count byte values (0 when no split qualifies);
// the best between-class score goes to *best_score when it is given.
int32_t spoof_otsu_threshold(const uint8_t* values, int32_t count, int32_t* best_score);

// destination[l] = sum over the kernel's taps of tap x source[l + 7 + offset]
// for l = 0..19 (no scaling). Types above 7 filter as 7, below 0 as 0.
void spoof_filter_row(const int32_t* source, int32_t kernel_type, int32_t* destination);

// Kernel type of the binarisation for a block's period: (max(period >> 4, 2)
// - 1) >> 1, so 32 gives 0, the default 160 gives 4 and 255 gives 7.
int32_t spoof_period_kernel_type(int32_t period);

// Kernel taps of a type (its length through *length), for checks of the table.
const int32_t* spoof_kernel_taps(int32_t kernel_type, int32_t* length);

// The 32-point integer FFT of the period estimation, in place on re and im
// (Q7 twiddles of whole degrees).
void spoof_fft32(int32_t* re, int32_t* im);

// Fills the period map: 160 for blocks without orientation, otherwise the
// period of the strongest frequency of the block's signature; smoothed when
// both block dimensions exceed 2.
void spoof_block_periods(const uint8_t* image, int32_t height, int32_t width, const uint8_t* orientation,
                         uint8_t* periods, int32_t block_rows, int32_t block_cols);

// Replaces every oriented block of the image by 0 and 255, in raster order
// and in place.
void spoof_binarise_blocks(uint8_t* image, int32_t height, int32_t width, const uint8_t* orientation,
                           const uint8_t* periods, int32_t block_rows, int32_t block_cols);
}
