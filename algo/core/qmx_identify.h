// Identification: is a probe (an image, or a template already extracted)
// one of several enrolled candidates, each a serialized multitemplate ('P')
// of one finger? The algorithm's stages run in order: each extracts the
// probe's part for that stage, compares the probe with the candidates'
// templates round-robin, ranks and prunes them, and accepts a candidate at
// once when its combined score, normalised by the candidate's template count
// onto the level scale, clears the stage's threshold. Also the verification
// entry points that the trusted application's wrapper calls.
//
// Level scale: security levels 0..27 map to normalised scores 0..61229;
// normalised scores run from 0 to 63276, and 63277 means "never". Level 28
// decides nothing: the best candidate is reported with its score.
#pragma once

#include <cstdint>

#include "qmx_algorithm.h"

struct qmx_context;
struct qmx_image;
struct qmx_match_result;
struct qmx_template;
struct qmx_transform;

constexpr uint16_t QMX_SCORE_NEVER = 63277;
constexpr uint16_t QMX_SCORE_TOP = 63276;
constexpr int QMX_DIAG_STAGES = 5;
constexpr int QMX_DIAG_CANDIDATES = 10;
constexpr int QMX_DIAG_INDEXES = 32;

// One candidate in one stage of the diagnostics.
struct qmx_identify_diag_candidate {
  uint8_t examined;
  uint16_t combined;          // combined score
  uint16_t level;             // level reached, 0..28
  uint16_t reject_threshold;  // of the decision at the end of the stage
  uint8_t indexes[QMX_DIAG_INDEXES];  // of the first templates compared
  uint8_t compared;           // templates compared
};

struct qmx_identify_diag_stage {
  uint8_t reached;
  uint8_t ended;     // the identification ended in this stage
  uint8_t decision;  // the decision at that stage
  qmx_identify_diag_candidate candidates[QMX_DIAG_CANDIDATES];
};

// One record for the whole library, cleared at the start of every
// identification; stages 0..4 and candidates 0..9 only.
struct qmx_identify_diagnostics {
  qmx_identify_diag_stage stages[QMX_DIAG_STAGES];
};

extern "C" {

// Normalised scores of levels 0..28.
extern const uint16_t qmx_level_thresholds[29];

// A raw score normalised onto the level scale for a candidate of n templates
// by a threshold table; 0 without a table.
uint16_t qmx_level_score(uint16_t score, uint32_t n, const qmx_threshold_table* table);
// A candidate's score from its two best item scores b0 >= b1 and its
// template count n.
uint16_t qmx_combined_score(uint16_t b0, uint16_t b1, uint32_t n);
// Templates a fused candidate compares before its extra part's evidence is
// taken, at the best of them, and from which on it is accepted as soon as
// its fused score passes (the context's qmx.fusion.evidence_after); 0, the
// default and for a context of NULL, takes the evidence at the best of all
// its templates after the last one. The fused tables are set on the rule
// the configuration names.
int32_t qmx_fusion_evidence_after(qmx_context* context);
// Templates of highest stage score among those compared whose extra part's
// evidence a fused candidate takes, the best of them (the context's
// qmx.fusion.evidence_top); 1, the default and for a context of NULL, takes
// the evidence of the best template alone. A probe rated poor takes one.
int32_t qmx_fusion_evidence_top(qmx_context* context);
// The templates whose evidence a fused candidate takes for one probe: `top`
// (qmx_fusion_evidence_top), or one for a probe rated poor, whose finger
// reaches the deepest stage however it scores and so bounds AUTHENTICATE's
// worst case.
int32_t qmx_fusion_evidence_taken(int32_t top, bool poor);
// The probe quality below which identification rates a probe poor (the
// context's qmx.algorithm.quality_passon; 55, the default and for a context
// of NULL), and whether it rates a probe of `quality` so: a quality of 0 is
// one it could not read, not a poor one.
int32_t qmx_quality_passon(qmx_context* context);
bool qmx_quality_rated_poor(uint32_t quality, int32_t pass_on);
// Where a fused candidate's extra part's evidence is taken (the context's
// qmx.fusion.evidence_pose): QMX_FUSION_POSE_DEEPEST, the default and for a
// context of NULL or a value out of range, about the pose the deepest
// stage's comparison found; QMX_FUSION_POSE_EARLIER about the pose the stage
// before it handed on (none where the deepest stage is the first). The fused
// tables are set on the rule the configuration names.
constexpr int32_t QMX_FUSION_POSE_DEEPEST = 0;
constexpr int32_t QMX_FUSION_POSE_EARLIER = 1;
int32_t qmx_fusion_evidence_pose(qmx_context* context);

// Identification's settings, as a context holds them (qmx_params.h names
// each property and its default); read once at the start of every
// identification.
struct qmx_identify_settings {
  int32_t pass_on;           // quality below which a probe is rated poor (qmx_quality_passon)
  int32_t forced_templates;  // levels below a stage's reject level from which templates are pruned; below 0 none
  int32_t forced_fingers;    // candidates kept for the last stages (0: all)
  int32_t fused_fingers;     // fused candidates that go on to the deepest stage (0: all)
  int32_t poor_fingers;      // candidates of a poor probe that go on to the deepest stage (0: all)
  int32_t poor_templates;    // templates of each such candidate the deepest stage keeps (0: the stage's keep)
  int32_t poor_early;        // 1: a poor probe's candidates are ranked and cut before the stage before too
  int32_t fused_after;       // qmx_fusion_evidence_after
  int32_t fused_top;         // qmx_fusion_evidence_top
  int32_t fused_pose;        // qmx_fusion_evidence_pose
  bool past_reject;          // fused candidates pass the earlier stages' rejects, where the deepest stage fuses
};
qmx_identify_settings qmx_identify_settings_of(qmx_context* context);

// Diagnostics: enable allocates and clears the record when there is none (0,
// or 9 and diagnostics stay off); disable frees it; get returns it or NULL.
int qmx_identify_diagnostics_enable(void);
void qmx_identify_diagnostics_disable(void);
const qmx_identify_diagnostics* qmx_identify_diagnostics_get(void);

// The identification core. Exactly one of probe_template and probe_image.
// 0 (the decision is in the result); 2 bad arguments; 3 a candidate that is
// not a readable multitemplate; 9 no memory or more than 128 features on one
// template; codes of extraction, verifiers and the cancel hook, which end
// the identification at once.
int qmx_identify(qmx_template* const* multitemplates, uint8_t count, const qmx_stage_chain* stages,
                 qmx_context* context, qmx_template* probe_template, qmx_image* probe_image, int32_t level,
                 qmx_match_result* result, const qmx_verifier_model* const* models, const qmx_enrol_params* params);

// The algorithm's identify operation, and the default one (candidates made
// into serialized multitemplates first).
int qmx_algorithm_identify(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count,
                           qmx_template* probe_template, qmx_image* probe_image, int32_t level,
                           qmx_match_result* result);
int qmx_algorithm_identify_default(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count,
                                   qmx_template* probe_template, qmx_image* probe_image, int32_t level,
                                   qmx_match_result* result);

// Verification entry points: a match result for the candidates, the
// identification, the outputs copied out. Outputs are cleared first (the
// decision to 0, the others to NULL or 0) and written only through pointers
// given. 2 for a missing probe, candidate list, algorithm, required output
// or a count of 0; 9 when the result cannot be made; else the
// identification's code.
int qmx_algorithm_verify_template(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count,
                                  qmx_template* probe, int32_t level, int32_t* decision, qmx_transform** transform,
                                  int32_t* candidate_index, int32_t* template_index);
int qmx_algorithm_verify_template_result(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count,
                                         qmx_template* probe, int32_t level, qmx_match_result** result);
int qmx_algorithm_verify_image(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count,
                               qmx_image* probe, int32_t level, int32_t* decision, qmx_transform** transform,
                               int32_t* candidate_index, int32_t* template_index, qmx_template** probe_template);
int qmx_algorithm_verify_image_result(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count,
                                      qmx_image* probe, int32_t level, qmx_match_result** result);
// The score of the best candidate at the score-only level.
int qmx_algorithm_compare_template(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count,
                                   qmx_template* probe, uint16_t* score);

}  // extern "C"
