// The spectral matcher's inner steps, for its tests: the canvas that the
// search lays on the second map for one rotation, handed out entry by entry
// whatever way the matcher keeps it, the coarse search's scores of a row of
// placements, and where the sub-cell stage starts and what it leaves.
#pragma once

#include <cstdint>

#include "formats_matchers/qmx_fourier_match.h"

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

// The coarse search's scores, unsampled, of the placements (dx_first + i
// dx_step, dy) for i < count of the moved block map on the fixed one, both
// w x h maps of {orientation, period} entries row by row, not turned: what
// the search scores a placement with for its overlap weight constant k and
// least overlap min_overlap (0 where it refuses the placement). `work` holds
// at least qmx_spectral_row_scores_work(...) bytes. 0, or
// LIB_ERR_UNSUPPORTED for a missing argument, a map side of 0 or above 255,
// a work area too small, or dy, the first or the last dx beyond +-1024.
uint32_t qmx_spectral_row_scores_work(uint32_t fixed_w, uint32_t fixed_h, uint32_t moved_w, uint32_t moved_h);
int qmx_spectral_row_scores(void* work, uint32_t work_size, const uint8_t* fixed, uint32_t fixed_w, uint32_t fixed_h,
                            const uint8_t* moved, uint32_t moved_w, uint32_t moved_h, int32_t dy, int32_t dx_first,
                            int32_t dx_step, uint32_t count, int64_t min_overlap, uint32_t k, uint32_t* scores);

// The search's sub-cell stage as a match runs it: where it starts (the best
// placement the finest stage left, in the maps it worked on) and what it
// leaves, so that a test can redo the stage from its start.
struct qmx_spectral_sub_cell_trace {
  int32_t entered;      // 0: the search ended before the stage (an early accept, or nothing to place)
  int32_t mode;         // 1: the sampled correlation scored the search's earlier stages
  int32_t fine;         // 1: the maps were the fine ones (3 x 3 entries a block)
  uint32_t k;           // the overlap weight's constant of those maps
  int64_t min_overlap;  // the stage's least overlap
  int32_t a, dx, dy;    // the placement it starts from (sub-cell offset 0, 0)
  uint32_t start_score;
  int32_t best_sx, best_sy;  // after it: the sub-cell offset of the best placement (1/32 entry)
  uint32_t best_score;
};

// qmx_spectral_match at level 0 with the stage traced; the trace is cleared
// first. LIB_ERR_UNSUPPORTED also for a missing trace.
int qmx_spectral_match_traced(void* work, uint32_t work_size, const uint8_t* first, uint32_t first_length,
                              const uint8_t* second, uint32_t second_length, uint32_t flags, uint16_t* record,
                              qmx_spectral_pose* pose, qmx_spectral_sub_cell_trace* trace);

}  // extern "C"
