// Ridge wavelength, orientation and peak strength per block from the power
// spectrum of a windowed neighbourhood (module imk_frequency).
//
// Block grid: brows x bcols blocks of `block` pixels; neighbourhoods reaching
// outside the image use only the pixels inside. Per-block outputs are bytes
// and optional (null skips them): wavelength in whole pixels (after the
// field's post-processing), frequency 1024 / wavelength (at most 255), the
// doubled-angle orientation of the spectral peak (8-bit, as qmx_atan2_ gives
// it) and the peak strength (32-point variant). Flat blocks get 0 in every
// output. The wavelength field holds 1/256 pixel per block, 0 unknown.
// Results: 0, 9 when scratch memory could not be had (before any output is
// written), 14 for a block of 0 or an empty grid, or the code of the field's
// final blur.
#pragma once

#include <cstdint>

#include "lib_result.h"

extern "C" {

// 32 x 32 neighbourhoods through the 2-D FFT; wavelengths outside
// min..max pixels count as unknown. `unused` is not read.
int imk_ridge_wavelengths_fft(const uint8_t* image, uint32_t rows, uint32_t cols, uint32_t block,
                              uint32_t max_wavelength, uint32_t min_wavelength, const void* unused, uint32_t brows,
                              uint32_t bcols, uint8_t* strength, uint8_t* wavelength, uint8_t* frequency,
                              uint8_t* orientation);
// 16 x 16 neighbourhoods of a half-resolution image, reported at full
// resolution; `strength` is not written.
int imk_ridge_wavelengths_fft16(const uint8_t* image, uint32_t rows, uint32_t cols, uint32_t block,
                                uint32_t max_wavelength, uint32_t min_wavelength, const void* unused, uint32_t brows,
                                uint32_t bcols, uint8_t* strength, uint8_t* wavelength, uint8_t* frequency,
                                uint8_t* orientation);
// Power spectrum of block (block_row, block_col)'s windowed 16 x 16
// neighbourhood around `mean`: 17 x 22 values, powers in columns 0..10 with
// the zero frequency at row 8, column 2 (columns 0 and 1 mirror 4 and 3);
// columns 11..21 are left 0 for the caller's peak emphasis.
void fftn2d8rw_spectrum16(const uint8_t* image, uint32_t rows, uint32_t cols, uint32_t block, uint32_t block_row,
                          uint32_t block_col, int32_t mean, int32_t* spectrum);
// Cleans the field, fills its holes and smooths it; whole-pixel wavelengths
// go to the optional out map.
int postprocess_frequency_field(uint16_t* field, uint32_t brows, uint32_t bcols, uint8_t* wavelength);
// Drops isolated cells and replaces every other by a trimmed mean with its
// 4-neighbours. 0 or 9.
int filter_wavelengths(uint16_t* field, uint32_t brows, uint32_t bcols);

}  // extern "C"
