// The spectral matcher's resampling, for its tests: the canvas that the
// search lays on the second map for one rotation, handed out entry by entry
// whatever way the matcher keeps it.
#pragma once

#include <cstdint>

// Rows of a canvas whose data extent is described row by row.
constexpr int32_t QMX_SPECTRAL_BOX_ROWS = 80;

// The data extent of a resampled canvas: the first and last rows and columns
// holding data, and with row bounds the first and last data column of rows
// 0..79 (first > last: the row holds none).
struct qmx_spectral_canvas_box {
  int32_t r0, r1, c0, c1;
  int16_t first[QMX_SPECTRAL_BOX_ROWS];
  int16_t last[QMX_SPECTRAL_BOX_ROWS];
};

extern "C" {

// Work bytes that resampling onto a canvas of cw x ch entries needs.
uint64_t qmx_spectral_resample_work(int32_t cw, int32_t ch);

// Resamples a map of w x h entries {orientation, period}, rows `stride`
// entries apart, as the search does for one rotation: onto a canvas of
// cw x ch entries turned by a (512 per turn) about its centre, shifted by
// (sx, sy) / 32 of an entry and scaled by s / 32, built in `work`
// (qmx_spectral_resample_work bytes, whatever they held). The canvas comes
// out in `out` as ch rows of cw entries {orientation, period}, its extent in
// `box` (row bounds with `rowwise`). Returns the box's area as the search
// takes it: 0 for a canvas without data, one whose data reach row 80, or a
// single entry.
int64_t qmx_spectral_resample(const uint8_t* map, int32_t w, int32_t h, int32_t stride, int32_t cw, int32_t ch,
                              int32_t a, int32_t sx, int32_t sy, uint32_t s, bool rowwise, uint8_t* work,
                              uint8_t* out, qmx_spectral_canvas_box* box);

}  // extern "C"
