// Cropping and padding of 8-bit images to whole blocks, and two helpers of
// the block-wise analysis (the finger's bounding box, a spectrum picture).
//
// Images are (pixels, rows, cols): rows the outer loop, cols the row length,
// no row padding. Offsets and origins are signed: a negative origin puts the
// source that many pixels into the destination. Results: 0, 9 when memory
// runs out (nothing left allocated), 14 when a size does not fit.
#pragma once

#include <cstdint>

#include "lib_result.h"

extern "C" {

// Copies the part of src inside the dst_rows x dst_cols window whose top-left
// corner lies at (row_origin, col_origin) of src to the same place in dst;
// destination pixels outside that part are left as they are.
void imk_crop_image(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t dst_rows, uint32_t dst_cols,
                    int32_t row_origin, int32_t col_origin, uint8_t* dst);
// imk_crop_image of the centred window.
void imk_crop_center(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t dst_rows, uint32_t dst_cols,
                     uint8_t* dst);
// Crops to whole blocks around the centre into a new image (the caller frees
// it). 14 when a side is below one block (or the block is 0), 9, or 0.
int imk_crop_block_size(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t block, uint8_t** dst,
                        uint32_t* new_rows, uint32_t* new_cols, int32_t* row_origin, int32_t* col_origin);

// Brings each side to whole blocks, cropping a small remainder (at most a
// quarter block) and padding a larger one, into a new image (the caller frees
// it); mode 0 fills the margins smoothly, mode 1 from the border maxima, other
// modes leave them 0. 14 when a side is below three blocks, 9, or 0.
int imk_pad_to_blocks(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t block, int32_t mode,
                      uint8_t** dst, uint32_t* new_rows, uint32_t* new_cols, int32_t* row_origin,
                      int32_t* col_origin);
// The same, padding every remainder (never cropping).
int imk_pad_up_to_blocks(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t block, int32_t mode,
                         uint8_t** dst, uint32_t* new_rows, uint32_t* new_cols, int32_t* row_origin,
                         int32_t* col_origin);
// Places src at (top, left) of dst and grows it ring by ring into the margins,
// each new pixel the mean of the adjacent pixels of the filled region. 14 when
// src does not fit at the margins.
int imk_pad_smooth(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t dst_rows, uint32_t dst_cols,
                   uint32_t top, uint32_t left, uint8_t* dst);
// Places src at (top, left) of dst, fills the margins with the maxima of the
// image's outer eight rows and columns, smooths twice and puts the image back
// inside its outer two-pixel ring. 14 when src does not fit, 9, or 0.
int imk_pad_border_max(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t dst_rows, uint32_t dst_cols,
                       uint32_t top, uint32_t left, uint8_t* dst);
// Every run of `group` bytes (and the last partial run) becomes its maximum.
void imk_blockwise_max_1d(uint8_t* values, uint32_t count, uint32_t group);
// Bytes a block-aligned working copy needs beyond the image; 0 for a block
// or divisor of 0.
uint32_t imk_block_overhead(uint32_t rows, uint32_t cols, uint32_t block, uint32_t divisor);
// Bounding box of the finger: rows and columns brighter than 211 on average
// are background; the box around the centre grows by 16 pixels each way.
// When its scratch cannot be had the whole image is reported.
void imk_image_projections(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t* height, uint32_t* width,
                           uint32_t* row_origin, uint32_t* col_origin);
// N x N picture of a half spectrum (N rows of N / 2 + 1), zero frequency at
// (N / 2, N / 2): min(255, (|re| + |im|) >> 8).
void imk_spectrum_magnitude_image(uint8_t* dst, const int32_t* re, const int32_t* im, uint32_t n);

}  // extern "C"
