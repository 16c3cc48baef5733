// The ridge image's inner steps, for its tests.
#pragma once

#include <cstdint>

extern "C" {

// The mean over a (2r + 1)-square with the border continued (an index
// outside the image held to its nearest row or column), each mean rounded
// half away from zero, of a rows x cols image of values in place; `line`
// holds max(rows, cols) values of scratch. As the ridge image takes its band.
void qmx_ridge_box_mean(int32_t* values, uint32_t rows, uint32_t cols, int32_t r, int32_t* line);

}  // extern "C"

struct qmx_ridge_image;

extern "C" {

// The whitening's transform, for the phase-only correlation of ridge images
// (ridge_poc.cpp): in place, n (a power of two) complex values spaced by
// stride, forward or inverse (unscaled), the same bits on every processor;
// roots: the n-point twiddles from qmx_ridge_fft_roots (the same bits as
// those the transform works out for itself, which cost more than the
// butterflies on the short rows of a ridge image).
void qmx_ridge_fft(double* re, double* im, uint32_t n, uint32_t stride, bool inverse, const double* roots);
// The forward twiddles of an n-point transform: n / 2 cosines, then n / 2 sines.
void qmx_ridge_fft_roots(double* roots, uint32_t n);

// The bilinear value (1/16 of a level) of an image at (x, y) in 1/256
// sample, as the correlation reads it: false off the image or where a
// neighbour lies off the skin.
bool qmx_ridge_sample(const qmx_ridge_image* image, int64_t x256, int64_t y256, int32_t* value);

}  // extern "C"
