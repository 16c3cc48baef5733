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
//
// The wide search finds a pose of its own: the stored image turned into the
// probe's frame at each turn of a set, and correlated the same way with the
// probe over every shift at once (each skin tapered over its own border),
// the peak taken among the shifts where the stored skin covers a quarter of
// the probe's or more. Its pose can start qmx_ridge_poc. The turns can be
// preselected from the touches' ridge directions.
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

// The turns a wide search tries at most, and the default set's count.
#define QMX_RIDGE_POC_MAX_TURNS 64
#define QMX_RIDGE_POC_WIDE_TURNS 21

// The wide search over `count` turns (angles of stored touch a in probe b,
// 65536ths of a turn): for each, a resampled into b's frame as qmx_ridge_poc
// resamples it, both tapered over their own skin's border, the phase-only
// correlation (as qmx_ridge_poc's) over every whole shift, its peak among
// the shifts where a's skin covers 25 % of b's skin or more (and at least 64
// samples); the turn's score is that peak times the square root of the
// share. The best turn's match, its pose in qmx_ridge_pose's convention
// (the peak's shift in whole samples). 0 with the match (score 0 where no
// shift is covered enough); 2 bad arguments (a NULL, images of different
// steps or resolutions, count 0 or above QMX_RIDGE_POC_MAX_TURNS, a
// transform that would pass 256 samples a side); 9 out of memory. Scratch:
// rows + cols + 2 counts of the probe's, and one block of 4 F + 4 max(C, P)
// + fr + fc doubles, F = fr x fc the transform (each side the least power
// of two that holds the turned stored skin's side plus the probe's, less
// the shifts that cannot reach a quarter of the probe's skin; at most 256,
// else 2), C the largest turned canvas (at most (a's rows + cols + 3)^2
// samples), P the probe's samples. For two touches of 56 x 44 samples all
// skin at the default turns 672 KiB, of 64 x 56 1.22 MiB; the bound of 256
// holds it below 4 MiB.
struct qmx_ridge_poc_found {
  int32_t score;       // peak x sqrt(share), 0..10000
  int32_t peak;        // -10000..10000
  int32_t share;       // shared samples / probe's skin samples, 0..10000
  uint32_t shared;     // samples of the probe's skin the stored skin covers
  qmx_ridge_pose pose;  // a at pose in b, the shift in 1/16 sample (whole samples)
};
int qmx_ridge_poc_search(const qmx_ridge_image* a, const qmx_ridge_image* b, const int32_t* turns, uint32_t count,
                         qmx_ridge_poc_found* out);

// The default set: -30..30 degrees in steps of 3 (QMX_RIDGE_POC_WIDE_TURNS
// angles into turns).
void qmx_ridge_poc_wide_turns(int32_t* turns);

// The turns of a set most likely to hold stored touch a's turn in probe b,
// from the two touches' ridge directions: the structure tensor (Sobel of
// the samples smoothed by a 3 x 3 binomial) of blocks of 8 x 8 samples,
// each block's doubled direction weighted by its coherence, summed as the
// first eight circular harmonics of each touch; the turns
// ranked by the two direction distributions' agreement when a's is turned
// by each (a smooth kernel of about 14 degrees). The k best peaks of that
// agreement over the set (a turn level with or above its neighbours; the
// best of the other turns where there are fewer peaks) and each one's
// neighbours in the set (index +-1), in the set's order, into out (room for
// count); *out_count their number. 0; 2 bad arguments (a NULL, count 0 or
// above QMX_RIDGE_POC_MAX_TURNS, k 0); 9 out of memory (scratch: three
// 32-bit values a sample of the larger image).
int qmx_ridge_poc_preselect(const qmx_ridge_image* a, const qmx_ridge_image* b, const int32_t* turns, uint32_t count,
                            uint32_t k, int32_t* out, uint32_t* out_count);

}  // extern "C"
