// Steps of the tarro family that its tests and reference harness reach on
// their own; not part of the library's interface.
#pragma once

#include <cstdint>

#include "tarro.h"

extern "C" {

// xorshift64* (shifts 12, 25, 27): advances the state and returns the output.
uint64_t tarro_random_next(uint64_t* state);

// The pose search of the matcher on decoded keypoints: nearest-descriptor
// pairs, random two-point sampling seeded from the candidates, and the count
// of pairs that the best transform maps within 4 pixels. *xf enters with the
// starting transform. 0; 9 no memory; 17 fewer than two candidate pairs (a
// set without keypoints).
int tarro_match_pose(const tarro_keypoint_set* a, const tarro_keypoint_set* b, tarro_transform* xf,
                     int32_t* inliers);

// The orientation step both detectors share: for each keypoint the peak of a
// 32-bin histogram of the gradient angles of the smoothed image s2 over the
// 11 x 11 window, weighted by magnitude and window, refined between the
// peak's neighbours (4 within bin 0 when the histogram is empty). 0 or 9.
int tarro_orient_keypoints(const uint8_t* s2, uint32_t rows, uint32_t cols, tarro_detected_keypoint* points,
                           int32_t count);

}  // extern "C"
