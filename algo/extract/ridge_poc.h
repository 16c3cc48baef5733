// A phase-only correlation of two ridge images over the skin they share at a
// given pose: a measure beside the dense ridge correlation (ridge_correlate.h),
// made on the same stored part 'R' and the probe's own ridge image.
//
// The stored image is resampled into the probe's frame at the pose; both are
// cut to the samples they both cover, tapered over that region's border, and
// correlated by their cross spectrum normalised to unit amplitude at every
// frequency of the ridge band (the whitening's band), so that every ridge
// frequency weighs alike and a shared period or direction alone does not
// peak. The peak is searched within a few samples of the pose; the score is
// the peak times the square root of the share of the probe's skin covered.
// A touch against itself peaks at 1. No decision reads it.
#pragma once

#include <cstdint>

#include "ridge_correlate.h"

struct qmx_ridge_poc_match {
  int32_t score;    // peak x sqrt(share), 0..10000 (a negative peak gives 0)
  int32_t peak;     // the correlation surface's peak, -10000..10000
  int32_t share;    // shared samples / probe's skin samples, 0..10000
  uint32_t shared;  // samples both cover at the peak's turn
  int32_t angle;    // the turn where the peak lies, 65536ths of a turn
  int32_t dx, dy;   // the peak's shift in the probe's frame, whole samples: what the pose's own is off by
};

extern "C" {

// The phase-only correlation of stored touch a and probe b (a at `pose` in b,
// as qmx_ridge_correlate reports it) at the pose's angle and at
// +-search->angle_steps steps of search->angle_step about it, the peak within
// +-search->shift_radius whole samples of the pose; the best turn's score.
// 0 with the match (score 0 where fewer than 64 samples are shared); 2 bad
// arguments (a NULL, images of different steps or resolutions, more than 8
// angle steps or a step above 4096, a radius outside 0..8, a probe whose
// transform would pass 256 samples a side); 9 out of memory.
int qmx_ridge_poc(const qmx_ridge_image* a, const qmx_ridge_image* b, const qmx_ridge_pose* pose,
                  const qmx_ridge_search* search, qmx_ridge_poc_match* out);

// The narrow search: +-1 degree in 1-degree steps, the peak within 3 samples.
qmx_ridge_search qmx_ridge_poc_default_search(void);

}  // extern "C"
