// Block-spectrum quality features: 22 values F0..F21 that describe the
// centre 80 x 80 pixels of an 8-bit image through 100 overlapping, windowed
// 32 x 32 FFTs, one per 8 x 8 cell: ridge energy, the strongest in-band ridge
// frequency with its orientation, how sharp and how dominant that spectral
// peak is, and the local contrast, summarised over the cells (means, spreads,
// counts and neighbour consistency). The quality estimation feeds them with
// its three base measures into its feature models.
#pragma once

#include <cstdint>

#include "imk_images.h"

constexpr int QMX_QUALITY_FEATURE_COUNT = 22;

extern "C" {

// Fills features F0..F21 of an 8-bit image (pixels, rows, cols, stride; one
// byte per pixel). The caller zeroes the array: F2..F8 and F17..F20 are
// added into it, the others stored. Cells of the centre window that fall
// outside a small image read only in-image pixels. Without scratch memory,
// or for an image record that is not a readable 8-bit image, every feature
// is 0.
void qmx_quality_features(const imk_image* image, uint16_t features[QMX_QUALITY_FEATURE_COUNT]);

}  // extern "C"
