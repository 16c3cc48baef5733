// The block-spectrum feature pass with its failure reported and its cells
// open to inspection: the quality estimation needs to know when the features
// were not measured, and tests compare the cells and spectra with
// references.
#pragma once

#include <cstdint>

#include "qmx_quality_features.h"

constexpr int QMX_QUALITY_CELLS = 100;     // 10 x 10 cells of 8 x 8 pixels
constexpr int QMX_QUALITY_SPECTRUM = 32 * 17;  // half spectrum of one 32 x 32 window

// What the pass finds in one cell.
struct qmx_quality_cell {
  uint32_t energy;          // spectral energy of the window
  uint32_t peaks;           // peaks of the peak response
  uint32_t in_band;         // peaks at a ridge wavelength
  uint32_t sharp;           // in-band peaks that stand out of their neighbourhood
  uint32_t variance;        // grey-level variance of the window
  uint32_t has_peak;        // 1 when peaks > 0
  uint32_t best_power;      // power of the strongest in-band peak
  uint8_t dominance;        // how far that peak stands above the one it replaced
  uint16_t best_wavelength; // its wavelength, 1/256 pixel (0: none)
  uint8_t best_angle;       // doubled orientation of its frequency vector, 8-bit angle
};

// Optional views into one pass.
struct qmx_quality_features_probe {
  qmx_quality_cell* cells;  // receives the 100 cell records (row by row), or NULL
  // Called with each analysed window's half spectrum (32 rows of 17 values).
  void (*spectrum)(void* user, int cell, const int32_t* re, const int32_t* im);
  void* user;
};

extern "C" {

// qmx_quality_features that reports its outcome: 0; 9 when its scratch
// memory cannot be had (features all 0); 2 for a null array, or for an
// image record that is not a readable 8-bit image (features all 0).
int qmx_quality_features_run(const imk_image* image, uint16_t features[QMX_QUALITY_FEATURE_COUNT],
                             const qmx_quality_features_probe* probe);

// Steps from the windows' half spectra on: the cell measures and the
// features of 100 cells given their variances and spectra (100 x 32 x 17
// values each; cells of variance 31 or less are not read). 0, 2 for a null
// argument, 9 without scratch (features all 0).
int qmx_quality_features_from_spectra(const uint32_t* variances, const int32_t* re, const int32_t* im,
                                      uint16_t features[QMX_QUALITY_FEATURE_COUNT], qmx_quality_cell* cells);

}  // extern "C"
