// The library's integer properties: every key a context (or the global list)
// holds, with the kind of value, the default a reader takes when nobody set
// it, and the values the readers mean something by. Code names a property
// by its QMX_PARAM_* name and reads it with qmx_param_get, so that each
// default is written here once. The keys are the names contexts store and
// callers set; they stay as they are.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qmx_context.h"
#include "qmx_match_result.h"

enum qmx_param : uint8_t {
  // The recipes' enrolment parameters.
  QMX_PARAM_MULTITEMPLATE_MAX_SIZE,
  QMX_PARAM_MULTITEMPLATE_VYN_TEMPLATES,
  QMX_PARAM_MULTITEMPLATE_TARRO_TEMPLATES,
  // The tarro recipe's stages.
  QMX_PARAM_TARRO_SPEED,
  QMX_PARAM_QOR_FAR_REJECT,
  QMX_PARAM_VYN_FAR_REJECT,
  QMX_PARAM_QOR_VERIFY_REJECT_FAR,
  QMX_PARAM_QOR_VERIFY_MIN_TEMPLATES,
  QMX_PARAM_VYN_EXTRACTOR_PREPROCESSOR,
  QMX_PARAM_VYN_VERIFY_REJECT_FAR,
  QMX_PARAM_VYN_VERIFY_MIN_TEMPLATES,
  QMX_PARAM_TARRO_VERIFY_REJECT_FAR,
  QMX_PARAM_TARRO_VERIFY_MIN_TEMPLATES,
  QMX_PARAM_DYNUPDATE_FAST,
  // Extraction and preprocessing.
  QMX_PARAM_EXTRACTOR_DPI,
  QMX_PARAM_VYN_FILTER_STD,
  QMX_PARAM_VYN_FILTER_MEAN,
  QMX_PARAM_VYN_FILTER_ENABLE,
  QMX_PARAM_MINUTIAE_ORDER,
  QMX_PARAM_MAX_MINUTIAE,
  QMX_PARAM_QOR_NO_RIDGE_CURVATURE,
  QMX_PARAM_TARRO_MAX_KEYPOINTS,
  QMX_PARAM_RIDGE_STEP,
  QMX_PARAM_RIDGE_PART,
  // What the algorithm object mirrors into its context, and the qor
  // verifier's search switches.
  QMX_PARAM_ALGORITHM_SENSOR_TYPE,
  QMX_PARAM_ALGORITHM_SENSOR_SIZE,
  QMX_PARAM_ALGORITHM_360,
  QMX_PARAM_QOR_SPECTRAL_FULLSEARCH,
  QMX_PARAM_QOR_SPECTRAL_INCREASE_HR_SEARCH_RANGE,
  QMX_PARAM_QOR_SPECTRAL_LOW_LATENCY,
  QMX_PARAM_QOR_FSEARCH,
  QMX_PARAM_SLICE_ROWS,
  // Verification and the dynamic update.
  QMX_PARAM_DYNUPDATE_MODE,
  QMX_PARAM_DYNUPDATE_MINQUALITY,
  QMX_PARAM_DYNUPDATE_MINAREA,
  QMX_PARAM_DYNUPDATE_MAXQUALITY,
  QMX_PARAM_DYNUPDATE_MAXAREA,
  QMX_PARAM_VERIFIER_FORCE_RAW_LINK,
  QMX_PARAM_VERIFIER_FORCE_MODEL_VARIANT,
  // Identification's settings (qmx_identify_settings).
  QMX_PARAM_ALGORITHM_QUALITY_PASSON,
  QMX_PARAM_FORCEDPRUNING_TEMPLATES,
  QMX_PARAM_FORCEDPRUNING_FINGERS,
  QMX_PARAM_FUSED_FINGERS,
  QMX_PARAM_POOR_FINGERS,
  QMX_PARAM_POOR_TEMPLATES,
  QMX_PARAM_POOR_EARLY,
  QMX_PARAM_FUSION_PAST_REJECT,
  QMX_PARAM_FUSION_EVIDENCE_AFTER,
  QMX_PARAM_FUSION_EVIDENCE_TOP,
  QMX_PARAM_FUSION_EVIDENCE_POSE,
  QMX_PARAM_COUNT
};

// What kind of value a property holds.
enum class qmx_param_type : uint8_t {
  on_off,    // a switch: 0 off; on as its row says (1, non-zero or above 0)
  choice,    // one of a few values that its row names
  count,     // a number of things
  byte,      // a number its reader keeps in 8 bits
  level,     // a security level (0 to 27; 0 none), or levels below one
  number,    // a measure: resolution, grey level, percentage, bytes, id
  last_stage // a stage index whose default is the chain's last stage: its reader gives it
};

struct qmx_param_row {
  qmx_param name;
  const char* key;
  qmx_param_type type;
  int32_t default_value;
  int32_t lowest, highest;  // the values its readers mean something by
};

constexpr int32_t QMX_PARAM_ANY = INT32_MAX;

// One row per property, in the order of qmx_param.
inline constexpr qmx_param_row qmx_param_table[QMX_PARAM_COUNT] = {
    // Size limit in bytes of a serialized multitemplate that every recipe
    // stores into its enrolment parameters; 0 no limit.
    {QMX_PARAM_MULTITEMPLATE_MAX_SIZE, "qmx.multitemplate.max_size", qmx_param_type::number, 0, 0, QMX_PARAM_ANY},
    // Quota of 'M' templates in a vyn recipe's enrolment parameters.
    {QMX_PARAM_MULTITEMPLATE_VYN_TEMPLATES, "qmx.multitemplate.vyn_templates", qmx_param_type::byte, 0, 0, 255},
    // Quota of 'O' templates in a tarro recipe's enrolment parameters.
    {QMX_PARAM_MULTITEMPLATE_TARRO_TEMPLATES, "qmx.multitemplate.tarro_templates", qmx_param_type::byte, 0, 0, 255},
    // 1: the tarro recipe's first two stages extract minutiae at half resolution.
    {QMX_PARAM_TARRO_SPEED, "qmx.tarro.speed", qmx_param_type::on_off, 0, 0, 1},
    // Reject level of the tarro recipe's second (qor) stage.
    {QMX_PARAM_QOR_FAR_REJECT, "qmx.qor.far.reject", qmx_param_type::level, 0, 0, 27},
    // Reject level of the tarro recipe's spectral stage.
    {QMX_PARAM_VYN_FAR_REJECT, "qmx.vyn.far.reject", qmx_param_type::level, 0, 0, 27},
    // Early-reject level of the tarro recipe's qor stage.
    {QMX_PARAM_QOR_VERIFY_REJECT_FAR, "qmx.qor.verify.reject_far", qmx_param_type::level, 0, 0, 27},
    // Templates the qor stage compares before its early reject.
    {QMX_PARAM_QOR_VERIFY_MIN_TEMPLATES, "qmx.qor.verify.min_templates", qmx_param_type::byte, 14, 0, 255},
    // Non-zero: the spectral preprocessors run in front of the tarro recipe's spectral stage.
    {QMX_PARAM_VYN_EXTRACTOR_PREPROCESSOR, "qmx.vyn.extractor.preprocessor", qmx_param_type::on_off, 1, 0, 1},
    // Early-reject level of the tarro recipe's spectral stage.
    {QMX_PARAM_VYN_VERIFY_REJECT_FAR, "qmx.vyn.verify.reject_far", qmx_param_type::level, 3, 0, 27},
    // Templates the spectral stage compares before its early reject.
    {QMX_PARAM_VYN_VERIFY_MIN_TEMPLATES, "qmx.vyn.verify.min_templates", qmx_param_type::byte, 5, 0, 255},
    // Early-reject level of the keypoint stage.
    {QMX_PARAM_TARRO_VERIFY_REJECT_FAR, "qmx.tarro.verify.reject_far", qmx_param_type::level, 4, 0, 27},
    // Templates the keypoint stage compares before its early reject.
    {QMX_PARAM_TARRO_VERIFY_MIN_TEMPLATES, "qmx.tarro.verify.min_templates", qmx_param_type::byte, 4, 0, 255},
    // The multitemplate's update strategy (QMX_STRATEGY_*: 2 random, 3 first,
    // 4 the caller's, others by coverage); 1 also stops the tarro recipe's
    // enrolment linking at its spectral stage.
    {QMX_PARAM_DYNUPDATE_FAST, "qmx.dynupdate.fast", qmx_param_type::choice, 2, 0, 4},
    // Resolution at which the extractors work and the verifiers express
    // transforms; most variants' create slots pin 650 into their context.
    {QMX_PARAM_EXTRACTOR_DPI, "qmx.extractor.dpi", qmx_param_type::number, 500, 1, 65535},
    // Target standard deviation of the vyn filter preprocessor.
    {QMX_PARAM_VYN_FILTER_STD, "qmx.vyn.filter.std", qmx_param_type::number, 70, 0, 255},
    // Target mean of the vyn filter preprocessor.
    {QMX_PARAM_VYN_FILTER_MEAN, "qmx.vyn.filter.mean", qmx_param_type::number, 127, 0, 255},
    // 0: the vyn filter preprocessor hands on a copy of its input.
    {QMX_PARAM_VYN_FILTER_ENABLE, "qmx.vyn.filter.enable", qmx_param_type::on_off, 1, 0, 1},
    // Sort order of the minutiae extractors (0: quality, best first; bits 2
    // to 4 a key 1 to 4, low bits 2 descending).
    {QMX_PARAM_MINUTIAE_ORDER, "qmx.minutiae_order", qmx_param_type::choice, 0, 0, 19},
    // Most minutiae an extractor keeps.
    {QMX_PARAM_MAX_MINUTIAE, "qmx.max_minutiae", qmx_param_type::byte, 64, 0, 255},
    // Non-zero: the minutiae extractors of size ids 4 to 9 skip the ridge curvature.
    {QMX_PARAM_QOR_NO_RIDGE_CURVATURE, "qmx.qor.no_ridge_curvature", qmx_param_type::on_off, 0, 0, 1},
    // Keypoint limit of the tarro extractor (its low 16 bits; 0 by image
    // size); read from the global list only.
    {QMX_PARAM_TARRO_MAX_KEYPOINTS, "qmx.tarro.max_keypoints", qmx_param_type::count, 0, 0, 65535},
    // Grid step in pixels of the dense ridge image (part 'R'); 0 by
    // resolution, below 0 five.
    {QMX_PARAM_RIDGE_STEP, "qmx.ridge.step", qmx_param_type::number, 0, 0, QMX_PARAM_ANY},
    // 1: every new touch gets its dense ridge image (part 'R').
    {QMX_PARAM_RIDGE_PART, "qmx.ridge.part", qmx_param_type::on_off, 0, 0, 1},
    // Sensor type given at the algorithm's creation (written, not read).
    {QMX_PARAM_ALGORITHM_SENSOR_TYPE, "qmx.algorithm.sensor_type", qmx_param_type::number, 0, 0, QMX_PARAM_ANY},
    // Sensor size id given at the algorithm's creation.
    {QMX_PARAM_ALGORITHM_SENSOR_SIZE, "qmx.algorithm.sensor_size", qmx_param_type::number, 0, 0, QMX_PARAM_ANY},
    // Feature 0: the full-turn rotation search; also picks the model variant.
    {QMX_PARAM_ALGORITHM_360, "qmx.algorithm.360", qmx_param_type::on_off, 1, 0, 1},
    // Feature 1: the qor verifier's spectral full search.
    {QMX_PARAM_QOR_SPECTRAL_FULLSEARCH, "qmx.qor.spectral_fullsearch", qmx_param_type::on_off, 0, 0, 1},
    // Feature 2: the qor verifier's wider high-resolution search range.
    {QMX_PARAM_QOR_SPECTRAL_INCREASE_HR_SEARCH_RANGE, "qmx.qor.spectral_increase_hr_search_range",
     qmx_param_type::on_off, 1, 0, 1},
    // Non-zero: the qor verifier's spectral matching in its low-latency mode.
    {QMX_PARAM_QOR_SPECTRAL_LOW_LATENCY, "qmx.qor.spectral_low_latency", qmx_param_type::on_off, 0, 0, 1},
    // Non-zero: the qor verifier's full search for size ids outside 4 to 9
    // (a key without the qmx. prefix).
    {QMX_PARAM_QOR_FSEARCH, "qor.fsearch", qmx_param_type::on_off, 0, 0, 1},
    // Rows of an image slice (an accessor only; nothing in the library reads it).
    {QMX_PARAM_SLICE_ROWS, "slice_rows", qmx_param_type::count, 96, 0, QMX_PARAM_ANY},
    // Non-zero: the dynamic update's quality and area gates apply.
    {QMX_PARAM_DYNUPDATE_MODE, "qmx.dynupdate.mode", qmx_param_type::on_off, 0, 0, 1},
    // Least probe quality for a dynamic update.
    {QMX_PARAM_DYNUPDATE_MINQUALITY, "qmx.dynupdate.minquality", qmx_param_type::number, 10, 0, 100},
    // Least overlap in percent for a dynamic update.
    {QMX_PARAM_DYNUPDATE_MINAREA, "qmx.dynupdate.minarea", qmx_param_type::number, 15, 0, 100},
    // Highest probe quality the update strategy takes.
    {QMX_PARAM_DYNUPDATE_MAXQUALITY, "qmx.dynupdate.maxquality", qmx_param_type::number, 60, 0, 100},
    // Highest probe area in percent the update strategy takes.
    {QMX_PARAM_DYNUPDATE_MAXAREA, "qmx.dynupdate.maxarea", qmx_param_type::number, 75, 0, 100},
    // Stage whose decision verifier the default verify operation uses; by
    // default the chain's last (the reader gives it).
    {QMX_PARAM_VERIFIER_FORCE_RAW_LINK, "qmx.verifier.force_raw_link", qmx_param_type::last_stage, 0, 0,
     QMX_MATCH_STAGES - 1},
    // Model variant of the default verify operation (kept in 16 bits).
    {QMX_PARAM_VERIFIER_FORCE_MODEL_VARIANT, "qmx.verifier.force_model_variant", qmx_param_type::number, 0,
     INT16_MIN, INT16_MAX},
    // Probe quality below which identification rates the probe poor.
    {QMX_PARAM_ALGORITHM_QUALITY_PASSON, "qmx.algorithm.quality_passon", qmx_param_type::number, 55, 0, 100},
    // Levels below a stage's reject level from which templates are pruned
    // (below 0 none).
    {QMX_PARAM_FORCEDPRUNING_TEMPLATES, "qmx.forcedpruning.templates", qmx_param_type::level, -1, -1, 27},
    // Candidates kept for the last stages (0 all).
    {QMX_PARAM_FORCEDPRUNING_FINGERS, "qmx.forcedpruning.fingers", qmx_param_type::count, 0, 0, 255},
    // Fused candidates that go on to the deepest stage (0 all).
    {QMX_PARAM_FUSED_FINGERS, "qmx.fused.fingers", qmx_param_type::count, 0, 0, 255},
    // Candidates of a probe rated poor that go on to the deepest stage (0 all).
    {QMX_PARAM_POOR_FINGERS, "qmx.poor.fingers", qmx_param_type::count, 0, 0, 255},
    // Templates of each such candidate the deepest stage keeps (0 the stage's keep).
    {QMX_PARAM_POOR_TEMPLATES, "qmx.poor.templates", qmx_param_type::count, 0, 0, 255},
    // 1: a poor probe's candidates are ranked and cut already two stages
    // before the deepest.
    {QMX_PARAM_POOR_EARLY, "qmx.poor.early", qmx_param_type::on_off, 0, 0, 1},
    // Above 0: candidates that the deepest stage fuses pass the earlier
    // stages' rejects and early rejects.
    {QMX_PARAM_FUSION_PAST_REJECT, "qmx.fusion.past_reject", qmx_param_type::on_off, 0, 0, 1},
    // Templates a fused candidate compares before its evidence is fixed and
    // the early rule judges (0 the whole finger).
    {QMX_PARAM_FUSION_EVIDENCE_AFTER, "qmx.fusion.evidence_after", qmx_param_type::count, 0, 0, 255},
    // Templates of highest stage score whose correlations a fused candidate's
    // evidence takes the best of (below 1 one).
    {QMX_PARAM_FUSION_EVIDENCE_TOP, "qmx.fusion.evidence_top", qmx_param_type::count, 1, 1, 255},
    // The pose the fused evidence is taken about (QMX_FUSION_POSE_*: 0 the
    // deepest stage's, 1 the stage before's).
    {QMX_PARAM_FUSION_EVIDENCE_POSE, "qmx.fusion.evidence_pose", qmx_param_type::choice, 0, 0, 1},
};

// Each row stands at its name's place.
constexpr bool qmx_param_table_in_order() {
  for (size_t i = 0; i < static_cast<size_t>(QMX_PARAM_COUNT); ++i) {
    if (qmx_param_table[i].name != static_cast<qmx_param>(i)) return false;
  }
  return true;
}
static_assert(qmx_param_table_in_order(), "qmx_param_table: a row out of its name's place");

constexpr const char* qmx_param_key(qmx_param p) { return qmx_param_table[p].key; }
constexpr int32_t qmx_param_default(qmx_param p) { return qmx_param_table[p].default_value; }

// The property's value: the context's own, else the global list's, else the
// table's default (qmx_context_get_int).
inline int32_t qmx_param_get(qmx_context* context, qmx_param p) {
  return qmx_context_get_int(context, qmx_param_key(p), qmx_param_default(p));
}
// The same with the reader's default, for a property whose default the
// reader works out (qmx_param_type::last_stage).
inline int32_t qmx_param_get_or(qmx_context* context, qmx_param p, int32_t reader_default) {
  return qmx_context_get_int(context, qmx_param_key(p), reader_default);
}
// The property's value for a context, its default without one (the global
// list is asked only through a context).
inline int32_t qmx_param_get_if_context(qmx_context* context, qmx_param p) {
  return context ? qmx_param_get(context, p) : qmx_param_default(p);
}
inline int qmx_param_set(qmx_context* context, qmx_param p, int32_t value) {
  return qmx_context_set_int(context, qmx_param_key(p), value);
}
