// Working records shared by identification and link scoring: a candidate
// holds items, one per template, which are compared with the probe stage by
// stage, accumulate their features, are ranked by score and pruned for the
// next stage. Not part of the library's interface.
#pragma once

#include <cstdint>

#include "qmx_algorithm.h"

struct qmx_context;
struct qmx_template;
struct qmx_transform;

constexpr int QMX_IDENTIFY_MAX_FEATURES = 128;
constexpr int QMX_IDENTIFY_TOP = 20;

struct qmx_identify_item {
  int32_t template_index;  // within its multitemplate, or in the caller's array
  int32_t key;             // store key of the template
  qmx_template* tpl;       // retained
  qmx_transform* own;      // the template's place in its group (group frame onto template), or NULL
  uint16_t features[QMX_IDENTIFY_MAX_FEATURES];
  int32_t feature_count;
  uint16_t score;
  qmx_transform* match;  // of the last comparison: template onto probe
  // The pose the stage before the deepest handed on (template onto probe),
  // kept for a fused candidate whose evidence is taken there
  // (qmx.fusion.evidence_pose); else NULL.
  qmx_transform* earlier;
  int32_t decision;      // link scoring only
};

struct qmx_identify_candidate {
  qmx_identify_item* storage;  // every item, owned
  uint32_t storage_count;
  qmx_identify_item** items;   // the items still in play, in order
  uint32_t item_count;
  int32_t cursor;  // index into items of the next comparison, -1 none
  int32_t index;   // position in the caller's array
  uint8_t n;       // templates of the multitemplate
  int32_t dropped;
  uint16_t best[QMX_IDENTIFY_TOP];
  uint16_t second[QMX_IDENTIFY_TOP];
  uint16_t combined;
  uint16_t combined2;
  qmx_identify_item* best_item;
  int32_t compared;    // templates compared in this stage
  int32_t early_seen;  // an early-level match was seen in this stage
  int32_t ridge;       // every template carries the algorithm's extra part (the dense ridge image)
  int32_t fused_fixed;      // the fused decision's evidence is taken
  uint16_t fused_evidence;  // and is this
};

// The stage's models: m1 by the rotation search in use
// (qmx_verifier_search_model), m2 the variant-2 model or m1. m2 may be NULL
// when not wanted.
void qmx_identify_stage_models(qmx_context* context, const qmx_verifier_model* const* models,
                               const qmx_stage* stage, const qmx_verifier_model** m1,
                               const qmx_verifier_model** m2);

// Allocates `count` zeroed items (all in play). false without memory.
bool qmx_identify_candidate_init(qmx_identify_candidate* candidate, uint32_t count);
// Releases what the items hold and frees them.
void qmx_identify_candidate_clear(qmx_identify_candidate* candidate);

// Runs the stage's match verifier on the item's template against the probe;
// the item's last transform goes in as the hint and the new one replaces it.
// 0 with the features (the caller hands them to qmx_identify_append); 17 no
// match verifier; the verifier's code.
int qmx_identify_match(qmx_context* context, const qmx_stage* stage, qmx_identify_item* item, qmx_template* probe,
                       uint16_t** features, uint8_t* count);
// Appends the features to the item's and frees them: 0, or 9 when the item
// would hold more than 128.
int qmx_identify_append(qmx_identify_item* item, uint16_t* features, uint8_t count);
// The stage's decision verifier over every feature of the item. 0, 17 no
// decision verifier, or the verifier's code.
int qmx_identify_decide(qmx_context* context, const qmx_stage* stage, qmx_identify_item* item, qmx_template* probe,
                        const qmx_verifier_model* model, uint16_t* score);

// Keeps the items whose template has a non-empty part of the type.
void qmx_identify_keep_with_part(qmx_identify_candidate* candidate, int32_t type);
// Whether one of the items in play has a non-empty part of the type.
bool qmx_identify_has_part(const qmx_identify_candidate* candidate, int32_t type);
// Items by score, highest first; equal scores keep their order.
void qmx_identify_sort_items(qmx_identify_candidate* candidate);

// The threshold table of a model, or NULL.
const qmx_threshold_table* qmx_identify_table(const qmx_verifier_model* model);
