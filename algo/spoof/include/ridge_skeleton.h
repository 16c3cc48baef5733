// Ridge binarisation and thinning: a contrast-normalised 8-bit fingerprint
// image becomes a one-pixel-wide skeleton of its dark ridges.
//
// The image is smoothed along the local ridge direction, binarised twice
// against local means (the second time with a window chosen per pixel from
// the local density of ridge edges), cleaned and thinned. In a binary image 0
// is ridge and 255 background. Offsets are (dx, dy): dx columns to the right,
// dy rows down.
//
// Every operation refuses images of more than 160 columns or 32767 pixels
// (CLASSIFY_ERR_SIZE) and null buffers (CLASSIFY_ERR_NULL) before it writes.
#pragma once

#include <cstdint>

#include "classify_result.h"
#include "texture_maps.h"

extern "C" {

// Oriented half-kernels for the directions b = 0..64: band l (weight 8 - l)
// of direction b holds the offsets from index[8b + l] up to, not including,
// index[8b + l + 1]. Each half-kernel lies in the lower half plane (dy > 0,
// or dy = 0 and dx > 0) with |dx| <= 5 and dy <= 5, and weighs 60. For b =
// 65..126 the half-kernel is that of 128 - b with every dx negated.
constexpr int32_t ORIENTED_KERNEL_DIRECTIONS = 65;
constexpr int32_t ORIENTED_KERNEL_INDEX_ENTRIES = 8 * ORIENTED_KERNEL_DIRECTIONS + 1;
constexpr int32_t ORIENTED_KERNEL_POINTS = 886;
constexpr int32_t ORIENTED_KERNEL_REACH = 5;
extern const int16_t oriented_kernel_index[ORIENTED_KERNEL_INDEX_ENTRIES];
extern const int16_t oriented_kernel_dx[ORIENTED_KERNEL_POINTS];
extern const int16_t oriented_kernel_dy[ORIENTED_KERNEL_POINTS];

// Smooths src along the ridge directions of dir (a ridge-direction map)
// inside the mask into dst; near supplies the corners. A pixel outside the
// mask or without a direction becomes 255. The border w (at least the
// kernels' reach of 5, at most half of each side) is smoothed one-sided.
int32_t oriented_smooth(const uint8_t* src, uint8_t* dst, const uint8_t* dir, const uint8_t* near,
                        const row_extent* mask, int32_t cols, int32_t rows, int32_t w);

// dst = 255 where src is 255 or 2 src >= (box mean ra + box mean rb), else 0.
// work is scratch of cols x rows bytes.
int32_t binarize_two_means(const uint8_t* src, uint8_t* dst, uint8_t* work, int32_t cols, int32_t rows, int32_t ra,
                           int32_t rb);

// Edge flags (1 where a pixel inside the mask differs from one of its four
// neighbours), the global edge density 0..127 and a selector map of the local
// density over a window of radius 16. Returns the density, or the negative
// of a result code when refused.
int32_t edge_density_map(const uint8_t* binary, uint8_t* sel, uint8_t* flags, const row_extent* mask, int32_t cols,
                         int32_t rows);

// Binarises src against its box mean of radius ra where sel >= 55, rb where
// 48 <= sel <= 54 and rc where sel <= 47. work is scratch of cols x rows.
int32_t binarize_selected_radius(const uint8_t* src, uint8_t* dst, const uint8_t* sel, uint8_t* work, int32_t cols,
                                 int32_t rows, int32_t ra, int32_t rb, int32_t rc);

// Majority cleaning of a binary image in place; work is scratch of cols x rows.
int32_t binary_majority_clean(uint8_t* image, uint8_t* work, int32_t cols, int32_t rows);

// Thins the black (0) strokes of a binary image in place to one pixel; the
// interior ends up 0 (skeleton) or 255.
int32_t thin_binary(uint8_t* image, int32_t cols, int32_t rows);
}
