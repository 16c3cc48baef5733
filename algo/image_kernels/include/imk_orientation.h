// Ridge orientation and its clarity (module imk_orientation).
//
// Blocks of block x block pixels from (0, 0), blocks_down x blocks_across,
// one value per block, row-major; the blocks must lie inside the image. A
// block mask marks the background with 0.
// - Orientation byte: 64 + the ridge direction (0..127, 128 per half turn,
//   from the direction of increasing column toward increasing row), so
//   64..191; modulo 128 it is the direction of the ridge normal.
// - Reliability and coherence: 0..255 per block.
// - The repair operations take and return plain ridge directions 0..127.
// Scale 1 means full resolution: the image is blurred before the gradients.
// Results: 0, 9 when scratch memory could not be had, 14 for a block of 0 (or
// above 181, whose pixel count a block counter cannot hold) or blocks that
// do not fit the image.
#pragma once

#include <cstdint>

#include "lib_result.h"

extern "C" {

// Reliability limits of the two smoothing passes of the orientation field.
extern const uint8_t bro_smooth_thresholds[2];

int imk_ridge_orientations_scale(const uint8_t* src, uint32_t rows, uint32_t cols, const uint8_t* mask,
                                 uint8_t* orientation, uint8_t* reliability, uint32_t blocks_down,
                                 uint32_t blocks_across, uint32_t block, uint8_t* raw_angle, uint32_t scale);
int imk_ridge_orientations(const uint8_t* src, uint32_t rows, uint32_t cols, const uint8_t* mask,
                           uint8_t* orientation, uint8_t* reliability, uint32_t blocks_down, uint32_t blocks_across,
                           uint32_t block, uint8_t* raw_angle);
// 255 * |doubled gradient vector| / gradient energy per block, blurred; the
// mask (or null) only shapes the pixel ranges.
int imk_ridge_orientation_coherence_scale(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* coherence,
                                          const uint8_t* mask, uint32_t blocks_down, uint32_t blocks_across,
                                          uint32_t block, uint32_t scale);
int imk_ridge_orientation_coherence(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* coherence,
                                    const uint8_t* mask, uint32_t blocks_down, uint32_t blocks_across,
                                    uint32_t block);
// Orientation map to one orientation per pixel (cyclic interpolation by
// `factor`), written within dst_rows x dst_cols.
int imk_scale_up_orientation(const uint8_t* orientation, uint32_t rows, uint32_t cols, uint32_t factor, uint8_t* dst,
                             uint32_t dst_rows, uint32_t dst_cols);
// Fills cells of quality 0 from their weighted neighbours until none is left
// or a pass fills nothing.
int imk_orientation_replace_null_values(uint8_t* direction, uint8_t* quality, uint8_t* weight, uint32_t rows,
                                        uint32_t cols);
// Replaces a cell that differs by more than 20 from two agreeing opposite
// neighbours with their average; `unused` is not read.
int imk_orientation_replace_perpendicular_orientations(uint8_t* direction, const uint8_t* unused, uint32_t rows,
                                                       uint32_t cols);
// 1-2-1 weighted vector blur of the masked cells with quality.
int imk_orientation_blur_weighted(uint8_t* direction, uint8_t* quality, uint8_t* weight, const uint8_t* mask,
                                  uint32_t rows, uint32_t cols);

}  // extern "C"
