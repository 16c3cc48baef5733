// Verifiers and decisions. A verifier's match slot compares a stored template
// A with a probe B and gives 16-bit features, their count (the score type)
// and the transform that maps A onto B (qmx_transform's sense); its decide
// slot folds the features into one 16-bit score through a model. A decision
// judges a score at a security level 0..27 against the model's threshold
// table, interpolated by the number of templates the candidate holds.
//
// Record types and the descriptor, model and list records by name are in
// qmx_algorithm.h.
#pragma once

#include <cstdint>

#include "lib_result.h"
#include "qmx_algorithm.h"

// Results of the verifiers and decisions besides 0.
constexpr int QMX_VERIFIER_NO_TABLE = LIB_ERR_UNSUPPORTED;       // no table, a 0xFFFF cell, or a slot that decides nothing
constexpr int QMX_VERIFIER_OTHER = LIB_ERR_OTHER;                // score type mismatch, a table ending in 0, a status out of range
constexpr int QMX_VERIFIER_NO_MODEL = LIB_ERR_INCOMPATIBLE;      // model without tables (score types 4, 57, 61)

// Levels: 0..27 decide, 28 asks for the score only.
constexpr int32_t QMX_LEVEL_MAX = 27;
constexpr int32_t QMX_LEVEL_SCORE_ONLY = 28;

// Template counts of the seven rows of a threshold table.
constexpr int32_t QMX_THRESHOLD_ROW_COUNTS[QMX_THRESHOLD_ROWS] = {1, 2, 4, 8, 16, 32, 64};

// An 8-bit angle and an offset in pixels.
struct qmx_alignment_pose {
  uint8_t angle;
  int32_t dx;
  int32_t dy;
};

extern "C" {

// The first model of the list for that decision verifier and variant
// (compared as 16 bits); NULL for a NULL list or none.
const qmx_verifier_model* qmx_verifier_find_model(const qmx_verifier_model* const* list,
                                                  const qmx_verifier_descriptor* verifier, int32_t variant);

// Match, then decide with the model. *score = 0 and *transform = NULL first
// (an incoming transform is not released: the argument is an output). 17 for
// a NULL model (nothing run), a model whose score type differs from the
// match's feature count, or a model with neither table; else the decide
// slot's result. The transform is handed out only with result 0.
int qmx_verifier_run(qmx_context* context, const qmx_verifier_descriptor* verifier, const qmx_verifier_model* model,
                     qmx_template* a, qmx_template* b, uint16_t* score, qmx_transform** transform);

// The decision of a score at a level for a candidate of `count` templates
// (taken as 8 bits). *decision = 1 when the interpolated threshold is
// strictly below the score. Results: 0; 1 no table or a 0xFFFF cell; 17 the
// table's last cell is 0; 2 no decision output or a level outside 0..27. The
// threshold output (may be NULL) is 0xFFFF unless a threshold was computed.
int qmx_verifier_decision(qmx_context* context, uint16_t score, int32_t count, int32_t level,
                          const qmx_threshold_table* table, int32_t* decision, uint16_t* threshold);

// Level arithmetic in 16 bits: 28 stays 28; a negative sum gives 0;
// otherwise the sum, at most 27.
int32_t qmx_level_add(int32_t level, int32_t delta);

// Image size and finger quality of a fusion template ('C', or the 'C' part of
// a container). Defaults 192, 192 and 0 stay when the template has no image
// size part; the result is then the reader's code (0 when found). Outputs may
// be NULL.
int qmx_template_quality(const qmx_template* tpl, int32_t* columns, int32_t* rows, int32_t* quality);

// A pose (angle, dx, dy) between two frames re-expressed between two others
// whose origins lie at (xA, yA) and (xB, yB) of the first ones:
// (angle, dx + (R(angle) (xA, yA)).x - xB, dy + (R(angle) (xA, yA)).y - yB),
// R in Q14 with truncating shifts.
qmx_alignment_pose qmx_alignment_hint(uint8_t angle, int32_t dx, int32_t dy, int32_t xa, int32_t ya, int32_t xb,
                                      int32_t yb);

// Decide slots.
int qmx_verifier_decide_type3(qmx_context* context, qmx_template* a, qmx_template* b, const uint16_t* features,
                              uint8_t score_type, const qmx_verifier_model* model, uint16_t* score);
int qmx_verifier_decide_type30(qmx_context* context, qmx_template* a, qmx_template* b, const uint16_t* features,
                               uint8_t score_type, const qmx_verifier_model* model, uint16_t* score);
int qmx_verifier_decide_type4(qmx_context* context, qmx_template* a, qmx_template* b, const uint16_t* features,
                              uint8_t score_type, const qmx_verifier_model* model, uint16_t* score);
int qmx_verifier_decide_type57(qmx_context* context, qmx_template* a, qmx_template* b, const uint16_t* features,
                               uint8_t score_type, const qmx_verifier_model* model, uint16_t* score);
int qmx_verifier_decide_type61(qmx_context* context, qmx_template* a, qmx_template* b, const uint16_t* features,
                               uint8_t score_type, const qmx_verifier_model* model, uint16_t* score);
int qmx_verifier_decide_none(qmx_context* context, qmx_template* a, qmx_template* b, const uint16_t* features,
                             uint8_t score_type, const qmx_verifier_model* model, uint16_t* score);

// Match slots (A stored, B probe).
int qmx_verifier_quick_match(qmx_context* context, qmx_template* a, qmx_template* b, uint16_t** features,
                             uint8_t* score_type, qmx_transform** transform);
int qmx_verifier_spectral_match(qmx_context* context, qmx_template* a, qmx_template* b, uint16_t** features,
                                uint8_t* score_type, qmx_transform** transform);
int qmx_verifier_spectral_match_alt(qmx_context* context, qmx_template* a, qmx_template* b, uint16_t** features,
                                    uint8_t* score_type, qmx_transform** transform);
// The spectral stage: needs the transform of the stages before it (else 1),
// which it replaces by the refined alignment of the two spectral maps; 27
// features.
int qmx_verifier_vyn_stage_match(qmx_context* context, qmx_template* a, qmx_template* b, uint16_t** features,
                                 uint8_t* score_type, qmx_transform** transform);
// The qor match, then the spectral stage on its alignment: 30 + 27 features
// and the refined alignment.
int qmx_verifier_vyn_match(qmx_context* context, qmx_template* a, qmx_template* b, uint16_t** features,
                           uint8_t* score_type, qmx_transform** transform);
// The vyn match, then the keypoint stage on its alignment: 57 + 4 features;
// the alignment handed out is the vyn match's.
int qmx_verifier_tarro_match(qmx_context* context, qmx_template* a, qmx_template* b, uint16_t** features,
                             uint8_t* score_type, qmx_transform** transform);
// The keypoint stage: needs the transform of the stages before it (else 1),
// which it replaces by the tarro alignment. Features: the tarro score, the
// distance and the angle between the two alignments, 0.
int qmx_verifier_tarro_stage_match(qmx_context* context, qmx_template* a, qmx_template* b, uint16_t** features,
                                   uint8_t* score_type, qmx_transform** transform);

}  // extern "C"
