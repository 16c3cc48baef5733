// First stage of the spoof check: the fingerprint region as the largest
// connected area of 16 x 16 blocks with a clear ridge orientation, the
// block-wise binarisation of the image, and the flag image that the texture
// features read: 0 outside the region and on the outermost rows and columns,
// otherwise bit 0, plus bit 1 on the one-pixel-wide skeleton of the dark
// ridges or bit 2 on that of the bright valleys.
//
// The image copy is height rows of width bytes; the three block maps are
// block_rows x block_cols bytes, (height + 15) / 16 by (width + 15) / 16.
// Nothing allocates and no error is set.
#pragma once

#include <cstdint>

extern "C" {

constexpr int32_t SPOOF_FLAG_REGION = 1;
constexpr int32_t SPOOF_FLAG_DARK_LINE = 2;
constexpr int32_t SPOOF_FLAG_BRIGHT_LINE = 4;
constexpr int32_t SPOOF_MAX_LABELS = 99;
constexpr int32_t SPOOF_MIN_COHERENCE = 70;

// The whole stage. On return the image copy holds the flag image, the
// orientation map the region's smoothed ridge directions (0 elsewhere) and
// the mask map the ridge period map.
void spoof_segment_blocks(uint8_t* image, int32_t height, int32_t width, uint8_t* orientation, uint8_t* coherence,
                          uint8_t* mask, int32_t block_rows, int32_t block_cols);

// Block analysis: smoothed ridge orientation (degrees 1..180, 0 = none),
// smoothed coherence 0..255 and raw orientation of every block whose mean
// grey value is at most 249 and whose variance exceeds 59.
void spoof_block_orientation(const uint8_t* image, int32_t height, int32_t width, uint8_t* orientation,
                             uint8_t* coherence, uint8_t* raw_orientation, int32_t block_rows, int32_t block_cols);

// The region of a block analysis: the blocks with an orientation and a
// coherence of at least 70, labelled, of which the largest connected area
// (the smaller label on a tie) becomes the mask (1, others 0); the
// orientation is cleared outside it.
void spoof_region_mask(uint8_t* orientation, const uint8_t* coherence, uint8_t* mask, int32_t block_rows,
                       int32_t block_cols);

// Labels the candidate blocks (mask 1) of a block map in place with
// 4-connectivity: each block ends up with the root label of its region
// (1..99), and blocks that would open a 100th label are dropped (0).
void spoof_label_regions(uint8_t* mask, int32_t block_rows, int32_t block_cols);

// Root of a label, with path compression of the parent table.
uint8_t spoof_label_find(uint8_t label, uint8_t* parent);

// Thins one layer (bit) of a flag image to one pixel width, in place.
void spoof_thin_layer(uint8_t* flags, int32_t height, int32_t width, uint8_t bit);
}
