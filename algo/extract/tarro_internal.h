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

}  // extern "C"
