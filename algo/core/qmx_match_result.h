// The record that identification and verification fill and the trusted
// application's wrapper reads: the decision, scores, the alignment of the match,
// the probe, and per candidate five blocks of statistics (one per stage index).
#pragma once

#include <cstdint>

struct qmx_transform;
struct qmx_template;
struct qmx_image;

struct qmx_stage_statistics {
  int32_t compared;              // templates compared
  uint16_t best_score;           // largest combined score
  int32_t score_drops;           // times an item score was lower than the one compared just before it
  int32_t compared_before_early; // templates compared before the first early-level match; -1 none
};
static_assert(sizeof(qmx_stage_statistics) == 16, "statistics blocks are 16 bytes");

constexpr int QMX_MATCH_STAGES = 5;

struct qmx_candidate_statistics {
  qmx_stage_statistics stage[QMX_MATCH_STAGES];
};
static_assert(sizeof(qmx_candidate_statistics) == 80, "candidate blocks are 80 bytes");

struct qmx_match_result {
  int32_t refcount;
  uint32_t level;
  uint16_t early_reject;
  uint16_t score;
  int16_t raw_score;
  int32_t decision;
  qmx_transform* transform;  // each of these three holds one reference
  qmx_template* tpl;
  qmx_image* image;
  int32_t quality;
  int32_t overlap;  // percent; -1 unknown
  uint16_t probe_height;
  uint16_t probe_width;
  uint16_t features[125];
  int32_t feature_count;
  int32_t stage;
  int32_t key;
  int32_t template_index;
  int32_t candidate_index;
  qmx_candidate_statistics* candidates;  // directly follows the header, one block per candidate
};

extern "C" {

qmx_match_result* qmx_match_result_create(int32_t candidate_count);
qmx_match_result* qmx_match_result_retain(qmx_match_result* result);
void qmx_match_result_release(qmx_match_result* result);
qmx_transform* qmx_match_result_get_transform(const qmx_match_result* result);
int32_t qmx_match_result_get_decision(const qmx_match_result* result);
int32_t qmx_match_result_get_template_index(const qmx_match_result* result);
int32_t qmx_match_result_get_candidate_index(const qmx_match_result* result);

}  // extern "C"
