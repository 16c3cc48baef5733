// Helpers shared by the verifiers whose match slots chain other verifiers,
// and the model lookup shared by everything that judges with a stage's model.
#pragma once

#include <cstdint>

#include "qmx_algorithm.h"

struct qmx_context;
struct qmx_template;
struct qmx_transform;

typedef int (*qmx_match_slot)(qmx_context* context, qmx_template* a, qmx_template* b, uint16_t** features,
                              uint8_t* score_type, qmx_transform** transform);

// One new array of `total` features: the first set, then the second. 0; 17
// when the counts do not add up to total; 9 without memory.
int qmx_verifier_join_features(const uint16_t* first, uint8_t first_count, const uint16_t* second,
                               uint8_t second_count, uint8_t total, uint16_t** joined);

// Hands a new transform to the caller's output (releasing what the output
// held), or releases it when there is no output.
void qmx_verifier_hand_out(qmx_transform** output, qmx_transform* transform);

// A stage's result handed to the caller: a new array of the `count` values as
// its features and, when the stage found one, its alignment `found` (through
// qmx_verifier_hand_out). 0; 9 without memory, when nothing is handed out and
// `found` is released.
int qmx_verifier_hand_out_features(const uint16_t* values, uint8_t count, qmx_transform* found,
                                   qmx_transform** transform, uint16_t** features, uint8_t* score_type);

// Two stages of a pair from scratch: `first`, then `second` refining the
// first's alignment; the features joined into `total`. The alignment handed
// out is the second's, or the first's with keep_first. On failure nothing
// is handed out and the caller's transform stays.
int qmx_verifier_chain(qmx_context* context, qmx_template* a, qmx_template* b, qmx_match_slot first,
                       qmx_match_slot second, uint8_t total, int keep_first, uint16_t** features,
                       uint8_t* score_type, qmx_transform** transform);

// The model of a decision verifier for the rotation search in use: variant 0
// with the full-turn search (qmx.algorithm.360, on unless set to 0), else
// variant 1; the other variant stands in when that one is missing. NULL when
// the list holds neither.
const qmx_verifier_model* qmx_verifier_search_model(qmx_context* context, const qmx_verifier_model* const* models,
                                                    const qmx_verifier_descriptor* verifier);
