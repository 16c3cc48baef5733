// Neighbourhood filters, medians, scaling, block statistics and grey-level
// morphology (module imk_filters). Conventions as in imk_images.h; every
// filter that allocates scratch does so all or nothing through
// lib_memory_check and returns 9, having written nothing, when it cannot.
// "In place" means the destination may be the source buffer.
#pragma once

#include <cstdint>

#include "lib_result.h"

extern "C" {

// ---- Convolution and blur filters ----

// 3x3 filter with nine signed taps (row-major, centre fifth) over the
// in-image neighbours, divided by the sum of their |taps| (0 when that is 0);
// the quotient is stored as one byte. dst must not be src.
void imk_filter_3x3(const uint8_t* src, uint32_t rows, uint32_t cols, const int8_t* kernel, uint8_t* dst);
// Sobel gradients divided by 8 (-127..127), 0 on the border; gx grows toward
// brighter pixels on the right, gy toward brighter pixels below.
void imk_sobel_horizontal(const uint8_t* src, uint32_t rows, uint32_t cols, int8_t* gx);
void imk_sobel_vertical(const uint8_t* src, uint32_t rows, uint32_t cols, int8_t* gy);
void imk_sobel_2(const uint8_t* src, uint32_t rows, uint32_t cols, int8_t* gx, int8_t* gy);

// 3x3 box blur: the mean of the in-image neighbours. In place. 0 or 9.
int imk_blur_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst);
int imk_blur_uint16(const uint16_t* src, uint32_t rows, uint32_t cols, uint16_t* dst);
int imk_blur_int8(const int8_t* src, uint32_t rows, uint32_t cols, int8_t* dst);
int imk_blur_int16(const int16_t* src, uint32_t rows, uint32_t cols, int16_t* dst);
int imk_blur_int32(const int32_t* src, uint32_t rows, uint32_t cols, int32_t* dst);

// 1-2-1 x 1-2-1 weighted blur over the in-image neighbours, divided by the
// weights used (16 inside, 12 on edges, 9 at corners). In place. 0 or 9.
int imk_blur_weighted_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst);
int imk_blur_weighted_int8(const int8_t* src, uint32_t rows, uint32_t cols, int8_t* dst);
int imk_blur_weighted_int16(const int16_t* src, uint32_t rows, uint32_t cols, int16_t* dst);
int imk_blur_weighted_int32(const int32_t* src, uint32_t rows, uint32_t cols, int32_t* dst);
int imk_blur_weighted_uint16(const uint16_t* src, uint32_t rows, uint32_t cols, uint16_t* dst);
// The weighted sums divided by 4, by 2 in the last column of an even-width
// image and halved again in the last row of an even-height image: on an
// image whose odd rows and columns are zero this interpolates the samples.
int imk_blur_weighted_int8_upsample(const int8_t* src, uint32_t rows, uint32_t cols, int8_t* dst);

// Blur weighted by a per-pixel weight image: the first and last rows are box
// blurred; the others get sum(w * p) / sum(w) over the in-image neighbours
// (0 when the weights sum to 0). Sums are wide enough for any weights. In place.
int imk_blur_with_weight_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, const uint8_t* weights, uint8_t* dst);
int imk_blur_with_weight_uint16(const uint16_t* src, uint32_t rows, uint32_t cols, const uint8_t* weights,
                                uint16_t* dst);
int imk_blur_with_weight_uint32(const uint32_t* src, uint32_t rows, uint32_t cols, const uint8_t* weights,
                                uint32_t* dst);
int imk_blur_with_weight_int8(const int8_t* src, uint32_t rows, uint32_t cols, const uint8_t* weights, int8_t* dst);
int imk_blur_with_weight_int16(const int16_t* src, uint32_t rows, uint32_t cols, const uint8_t* weights, int16_t* dst);
int imk_blur_with_weight_int32(const int32_t* src, uint32_t rows, uint32_t cols, const uint8_t* weights, int32_t* dst);

// Box blur where neighbours outside the image count as `border`; only the
// band of `band` pixels along the border (and the outermost ring) is
// written. Band 0 returns 0 at once. In place.
int imk_blur_edge_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t band, uint8_t border, uint8_t* dst);
// Rebuilds a band of width n ring by ring from the inside out, each pixel the
// mean of the adjacent pixels of the next inner ring. Nothing happens unless
// n < rows / 2 and n < cols / 2. Separate buffers give the in-place result.
void imk_replace_edge_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t n, uint8_t* dst);
// Pixels not deep inside the mask (mask nonzero with all eight neighbours
// nonzero, off the border) become the mean of their masked in-image
// neighbours. In place. 0 or 9.
int imk_blur_fingerprint_edge_uint8(const uint8_t* src, const uint8_t* mask, uint32_t rows, uint32_t cols,
                                    uint8_t* dst);
int imk_blur_fingerprint_edge_uint16(const uint16_t* src, const uint8_t* mask, uint32_t rows, uint32_t cols,
                                     uint16_t* dst);
int imk_blur_fingerprint_edge_int8(const int8_t* src, const uint8_t* mask, uint32_t rows, uint32_t cols, int8_t* dst);
int imk_blur_fingerprint_edge_int16(const int16_t* src, const uint8_t* mask, uint32_t rows, uint32_t cols,
                                    int16_t* dst);
// 1-2-1 vertical blur of the even (flags bit 0) and/or odd (bit 1) rows. In place.
int imk_blur_vertically_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t flags, uint8_t* dst);
// Pixels darker than their neighbours by more than `threshold` become the
// mean of their shallow direct neighbours. In place. 0 or 9.
int imk_despeckle_dark_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t threshold, uint8_t* dst);

// ---- Median and oriented filters ----

// 3x3 median inside, mean of the two middle values on the border; images of
// one row or column are copied. In place. 0, or 9 when the two row buffers
// cannot be had (destination untouched).
int imk_median_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst);
int imk_median_uint16(const uint16_t* src, uint32_t rows, uint32_t cols, uint16_t* dst);
int imk_median_uint32(const uint32_t* src, uint32_t rows, uint32_t cols, uint32_t* dst);
int imk_median_int8(const int8_t* src, uint32_t rows, uint32_t cols, int8_t* dst);
int imk_median_int16(const int16_t* src, uint32_t rows, uint32_t cols, int16_t* dst);
int imk_median_int32(const int32_t* src, uint32_t rows, uint32_t cols, int32_t* dst);
// Median of the pixel and its in-image direct neighbours (mean of the two
// middle values of an even count). In place. 0 or 9.
int imk_median_small_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst);
int imk_median_small_uint16(const uint16_t* src, uint32_t rows, uint32_t cols, uint16_t* dst);
int imk_median_small_uint32(const uint32_t* src, uint32_t rows, uint32_t cols, uint32_t* dst);
int imk_median_small_int8(const int8_t* src, uint32_t rows, uint32_t cols, int8_t* dst);
int imk_median_small_int16(const int16_t* src, uint32_t rows, uint32_t cols, int16_t* dst);
int imk_median_small_int32(const int32_t* src, uint32_t rows, uint32_t cols, int32_t* dst);
// Median of the nine values around one interior pixel, written to that
// pixel of dst only; nothing for a pixel on the border.
void imk_median_pixel(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t row, uint32_t col, uint8_t* dst);
// Median of five (mean of nine) samples along the orientation class of each
// pixel at least 2 (3) pixels from the border; orientations are 64 + the
// ridge direction, modulo a half turn of 128. In place. 0 or 9.
int imk_oriented_median(const uint8_t* src, uint32_t rows, uint32_t cols, const uint8_t* orientation, uint8_t* dst);
int imk_oriented_mean(const uint8_t* src, uint32_t rows, uint32_t cols, const uint8_t* orientation, uint8_t* dst);

// ---- Scaling ----

// Bilinear up-scaling by an integer factor f: source sample (r, c) lands at
// (f/2 + r f, f/2 + c f); the margins replicate the nearest filled pixel.
// Writes are clipped to dst_rows x dst_cols. Always 0.
int imk_scale_up_bilinear_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t f, uint8_t* dst,
                                uint32_t dst_rows, uint32_t dst_cols);
int imk_scale_up_bilinear_int8(const int8_t* src, uint32_t rows, uint32_t cols, uint32_t f, int8_t* dst,
                               uint32_t dst_rows, uint32_t dst_cols);
int imk_scale_up_bilinear_uint16(const uint16_t* src, uint32_t rows, uint32_t cols, uint32_t f, uint16_t* dst,
                                 uint32_t dst_rows, uint32_t dst_cols);
int imk_scale_up_bilinear_int16(const int16_t* src, uint32_t rows, uint32_t cols, uint32_t f, int16_t* dst,
                                uint32_t dst_rows, uint32_t dst_cols);
// The same over the source framed by one sample of `fill`, so values fall
// off to the fill value over one block at the outer edge. 0 or 9.
int imk_scale_up_bilinear_pad_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t f, uint8_t fill,
                                    uint8_t* dst, uint32_t dst_rows, uint32_t dst_cols);
// The same for values on a circle of 256, stepping the shorter way round.
void imk_scale_up_bilinear_cyclic(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t f, uint8_t* dst,
                                  uint32_t dst_rows, uint32_t dst_cols);
// dst(i, j) = src(i d / b, j d / b), or 0 outside the source.
void imk_scale_blocks_nearest_neighbour(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t b, uint8_t* dst,
                                        uint32_t dst_rows, uint32_t dst_cols, uint32_t d);
// Halving after a weighted pre-blur into rows/2 x cols/2. 0 or 9.
int imk_scale_down_bilinear_2_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst);
int imk_scale_down_bilinear_2_int8(const int8_t* src, uint32_t rows, uint32_t cols, int8_t* dst);
int imk_scale_down_bilinear_2_uint16(const uint16_t* src, uint32_t rows, uint32_t cols, uint16_t* dst);
int imk_scale_down_bilinear_2_int16(const int16_t* src, uint32_t rows, uint32_t cols, int16_t* dst);
// Resampling to any size in 16.16 fixed point, halving first while the
// source is more than twice the destination both ways. 0, or 9 when the
// halving images cannot be had (destination untouched).
int imk_scale_bilinear(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst, uint32_t dst_rows,
                       uint32_t dst_cols);
// New (rows b) x (cols b) buffer of replicated pixels (the caller frees it),
// or null; the new size goes through the optional pointers.
uint8_t* imk_scale_up_blocks(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t b, uint32_t* out_rows,
                             uint32_t* out_cols);
// Resamples an image of `dpi` to 500 dpi into a new buffer (the caller frees
// it). 0, 9, or 14 for a resolution below one dot per inch step.
int imk_resize_to_500(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t dpi, uint8_t** out,
                      uint32_t* out_rows, uint32_t* out_cols);
// Copies the source onto a canvas filled with `fill` at the offset; 14
// (nothing written) when it does not fit.
int imk_increase_image_size(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst, uint32_t dst_rows,
                            uint32_t dst_cols, uint32_t row_offset, uint32_t col_offset, uint8_t fill);
// Sigma blur: the mean of the window pixels within `threshold` of the centre
// value, over a canvas framed with 255. In place. 0 or 9.
int imk_blur_selective_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t radius, uint8_t threshold,
                             uint8_t* dst);

// ---- Blockwise statistics and morphology ----

// Block maps of blocks_down x blocks_across values; the blocks must lie in
// the image (cols is the row stride, rows is not read).
void imk_mean_blockwise_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t block, uint32_t blocks_down,
                              uint32_t blocks_across, uint8_t* dst);
void imk_mean_blockwise_int8(const int8_t* src, uint32_t rows, uint32_t cols, uint32_t block, uint32_t blocks_down,
                             uint32_t blocks_across, int8_t* dst);
void imk_mean_blockwise_uint16(const uint16_t* src, uint32_t rows, uint32_t cols, uint32_t block, uint32_t blocks_down,
                               uint32_t blocks_across, uint16_t* dst);
void imk_mean_blockwise_int16(const int16_t* src, uint32_t rows, uint32_t cols, uint32_t block, uint32_t blocks_down,
                              uint32_t blocks_across, int16_t* dst);
// Spread around the given block means over every second row and column.
void imk_var_blockwise_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, const uint8_t* means, uint32_t block,
                             uint32_t blocks_down, uint32_t blocks_across, uint16_t* dst);
void imk_min_max_blockwise_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t block,
                                 uint32_t blocks_down, uint32_t blocks_across, uint8_t* min_map, uint8_t* max_map);
void imk_min_max_blockwise_int8(const int8_t* src, uint32_t rows, uint32_t cols, uint32_t block, uint32_t blocks_down,
                                uint32_t blocks_across, int8_t* min_map, int8_t* max_map);
// Dominant period of a profile among the cycle counts k_low..k_high, in
// samples times 256; 0 when none has power.
uint16_t imk_SFT_8(const uint8_t* signal, uint32_t k_low, uint32_t k_high, uint32_t n);
// 3x3 (or cross) minimum and maximum filters and their compositions. In
// place. 0 or 9; opening and closing are all or nothing.
int imk_erode_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst);
int imk_dilate_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst);
int imk_erode_small_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst);
int imk_dilate_small_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst);
int imk_open_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst);
int imk_close_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst);

}  // extern "C"
