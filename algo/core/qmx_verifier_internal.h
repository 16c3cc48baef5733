// Helpers shared by the verifiers whose match slots chain other verifiers.
#pragma once

#include <cstdint>

struct qmx_transform;

// One new array of `total` features: the first set, then the second. 0; 17
// when the counts do not add up to total; 9 without memory.
int qmx_verifier_join_features(const uint16_t* first, uint8_t first_count, const uint16_t* second,
                               uint8_t second_count, uint8_t total, uint16_t** joined);

// Hands a new transform to the caller's output (releasing what the output
// held), or releases it when there is no output.
void qmx_verifier_hand_out(qmx_transform** output, qmx_transform* transform);
