// Histogram contrast step of the minutiae pipeline: the image is copied into
// the pipeline's work buffer and, when the grey levels of its darker blocks
// fall into three clear modes, everything above the first valley is pushed
// toward white in proportion to how many of its neighbours are bright too.
// Ridges keep their grey while the valleys and the third, brightest mode
// open up, so the later binarisation sees stronger ridge contrast. A
// unimodal or weak histogram leaves a plain copy.
#pragma once

#include <cstdint>

extern "C" {

// Copies source (rows x cols, cols the stride) into destination and returns
// 1 when it brightened the copy, else 0. Source and destination may be the
// same buffer. Without the block-mean scratch, with no block darker than the
// cut (blank or flat frames, frames whose brightest pixel is 8 or less,
// frames smaller than one block) or a block size of 0 the destination holds
// the plain copy and the result is 0.
int qmx_prescale_blockwise(const uint8_t* source, uint32_t rows, uint32_t cols, uint8_t* destination,
                           uint32_t block);
// The same with the full-resolution block size 12.
int qmx_prescale_blockwise_12(const uint8_t* source, uint32_t rows, uint32_t cols, uint8_t* destination);

// In place: each interior pixel v above the threshold becomes
// v + n (255 - v) / 8 with n the number of its 8 neighbours above the
// threshold (before the pass); border pixels above the threshold become 255.
// 0, or 9 with the image unchanged when its two row buffers cannot be had.
int qmx_brighten_above_threshold(uint8_t* image, uint32_t rows, uint32_t cols, uint32_t threshold);

}  // extern "C"
