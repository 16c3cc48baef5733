// Image quality and finger presence (module imk_quality).
//
// Images are unsigned 8-bit unless said otherwise. Scale s is the image's
// resolution divisor (1 full resolution, 2 half): quality blocks are 12 / s
// pixels, presence blocks 16 / s. Qualities run 1..100. Results: 0, 9 when
// scratch memory could not be had (after releasing what the call took), 14
// when a size or scale argument does not fit (a scale or block of 0, blocks
// outside the image, a quality field larger than its byte-sized grid or than
// the cell buffer it already holds).
#pragma once

#include <cstdint>

#include "formats_matchers/qmx_minutiae.h"
#include "lib_result.h"

extern "C" {

// 1 when the central window holds a finger (mean block variance above 20),
// else 0; also 0 when the window holds no whole block or memory runs out.
int imk_finger_is_present_scale(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t scale);
int imk_finger_is_present(const uint8_t* src, uint32_t rows, uint32_t cols);
// Quality 1..100 (0 without a finger), foreground area in pixels and the
// condition (percentage of bright pixels in the finger's interior).
int imk_image_quality_scale(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* quality, int32_t* area,
                            uint8_t* condition, uint32_t scale);
int imk_image_quality(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* quality, int32_t* area,
                      uint8_t* condition);
int imk_image_quality_cond(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t blocks_down,
                           uint32_t blocks_across, uint32_t block, const uint8_t* mask, uint8_t* condition);
// Quality from the block coherences of the masked blocks (computed when
// `coherence` is null) and the foreground area rescaled to the frame.
int imk_image_quality_qual(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t blocks_down,
                           uint32_t blocks_across, uint32_t block, const uint8_t* mask, const uint8_t* coherence,
                           uint32_t frame_rows, uint32_t frame_cols, uint8_t* quality, int32_t* area, uint32_t scale);
// Normalised display image of out_rows x out_cols (255 everywhere without a
// finger).
int imk_enhance_quality(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t out_rows, uint32_t out_cols,
                        uint8_t* out);
// Number of pixels (of the input images) that differ by more than 32 after
// halving (s = 1) and normalising both; -14 for a scale other than 1 or 2,
// -9 when memory runs out.
int32_t imk_image_difference_scale(const uint8_t* a, const uint8_t* b, uint32_t rows, uint32_t cols, uint32_t scale);
int32_t imk_image_difference(const uint8_t* a, const uint8_t* b, uint32_t rows, uint32_t cols);
// Per-pixel quality (1..100, 0 in background blocks) from block reliability.
int imk_quality_from_reliability(const uint8_t* reliability, const uint8_t* mask, uint32_t blocks_down,
                                 uint32_t blocks_across, uint32_t block, uint8_t* out, uint32_t out_rows,
                                 uint32_t out_cols);
// Samples the quality image, placed at (row_offset, col_offset) of a frame,
// at the centres of cells of cell_height x cell_width covering the frame,
// into the field (its cell values allocated with malloc when null).
int imk_quality_image_to_field(const uint8_t* quality, uint16_t frame_rows, uint16_t frame_cols, uint16_t image_rows,
                               uint16_t image_cols, uint16_t row_offset, uint16_t col_offset, uint8_t cell_height,
                               uint8_t cell_width, qmx_quality_field* field);
// Second-difference high-pass as signed bytes (its values stay within -127..127).
int imk_image_noise(const uint8_t* src, uint32_t rows, uint32_t cols, int8_t* noise);
// About 32 times the RMS noise over the masked blocks, 0..255 (0 without a
// masked block, 255 when memory runs out).
uint8_t imk_image_noise_value_5(const uint8_t* src, uint32_t rows, uint32_t cols, const uint8_t* mask,
                                uint32_t blocks_down, uint32_t blocks_across, uint32_t block);
int imk_image_denoise(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst);
// Remove row (column) stripes in place.
int imk_image_denoise_rows(uint8_t* image, uint32_t rows, uint32_t cols);
int imk_image_denoise_columns(uint8_t* image, uint32_t rows, uint32_t cols);

}  // extern "C"
