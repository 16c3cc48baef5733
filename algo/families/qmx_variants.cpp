// The nineteen algorithm descriptors and their create slots: a family recipe
// on a variant row with the library's own records and the variant's model
// list.
#include "qmx_context.h"
#include "qmx_identify.h"
#include "qmx_params.h"
#include "qmx_variants.h"

namespace {

const qmx_variant_records kRecords = {
    &qmx_minutiae_extractor_500,  &qmx_minutiae_extractor_250, &qmx_minutiae_extractor_500_half,
    &qmx_spectral_extractor,      &qmx_tarro_extractor,        qmx_spectral_preprocessor_list,
    qmx_tarro_preprocessor_list,  &qmx_verifier_quick,         &qmx_verifier_qor,
    &qmx_verifier_vyn_stage,      &qmx_verifier_vyn,           &qmx_verifier_tarro_stage,
    &qmx_verifier_tarro,
};

constexpr int32_t kFamilyDpi = 650;

// Most variants work at 650 dpi unless the caller's context says otherwise;
// the slot holds its own reference to the context while it builds.
template <typename Build>
qmx_algorithm* at_family_dpi(qmx_context* context, Build build) {
  qmx_context* c = qmx_context_retain_or_create(context);
  if (!c) return nullptr;
  qmx_algorithm* algorithm = nullptr;
  if (qmx_context_set_int_default(c, qmx_param_key(QMX_PARAM_EXTRACTOR_DPI), kFamilyDpi) == 0) algorithm = build(c);
  qmx_context_release(c);
  return algorithm;
}

qmx_algorithm* vyn_row(qmx_context* context, int32_t row, int32_t half, const qmx_verifier_model* const* models) {
  return at_family_dpi(context,
                       [&](qmx_context* c) { return qmx_vyn_recipe(c, &kRecords, row, half, models); });
}

qmx_algorithm* tarro_row_at_family_dpi(qmx_context* context, int32_t row, const qmx_verifier_model* const* models) {
  return at_family_dpi(context, [&](qmx_context* c) { return qmx_tarro_recipe(c, &kRecords, row, models); });
}

// The algorithm with one integer setting of its own context; NULL, the
// algorithm released, when the setting cannot be kept.
qmx_algorithm* with_setting(qmx_algorithm* algorithm, qmx_param p, int32_t value) {
  if (algorithm && qmx_param_set(qmx_algorithm_get_context(algorithm), p, value) != 0) {
    qmx_algorithm_release(algorithm);
    return nullptr;
  }
  return algorithm;
}

qmx_algorithm* with_models(qmx_algorithm* algorithm, const qmx_verifier_model* const* models) {
  if (algorithm) qmx_algorithm_set_models(algorithm, models);
  return algorithm;
}

// A fused finger takes the ridge correlation of its `top` best templates by
// the deepest stage's score, the best of them (a probe rated poor keeps one).
qmx_algorithm* with_fused_top(qmx_algorithm* algorithm, int32_t top) {
  return with_setting(algorithm, QMX_PARAM_FUSION_EVIDENCE_TOP, top);
}

// 88 x 112's fused fingers take six: on real fingers that stage's pose is
// wrong for the best template often enough that one correlation loses
// genuine evidence the next ones find (at the point where no real impostor
// passes, 19.9 % of genuine attempts rejected with three against 21.8 % with
// one; with six, its rows and map learned on it, 48 of 160 rejected at
// level 14 held out against 50 with three, 86 against 89 at level 22), for
// three correlations more than three (some 5.9 million instructions, 0.4 ms,
// each) on the one fused finger that goes on. Its fused tables are set on
// that rule (docs/log/2026-12-14-accuracy-record.md, "Why the fused decision
// keeps less than the fusion measured before it" and "More correlations for
// a probe not rated poor").
constexpr int32_t kFusedTop88x112 = 6;

}  // namespace

extern "C" {

qmx_algorithm* qmx_algorithm_vynsq_xs_create(qmx_context* context) {
  return with_fused_top(vyn_row(context, 2, 0, qmx_models_vyn_6), kFusedTop88x112);
}
qmx_algorithm* qmx_algorithm_vynsq_xs_speed_create(qmx_context* context) {
  return with_fused_top(vyn_row(context, 8, 1, qmx_models_vyn_6), kFusedTop88x112);
}
qmx_algorithm* qmx_algorithm_vynsq_xxs_create(qmx_context* context) { return vyn_row(context, 3, 0, qmx_models_vyn_7); }
qmx_algorithm* qmx_algorithm_vynsq_xxs_speed_create(qmx_context* context) {
  return vyn_row(context, 9, 1, qmx_models_vyn_7);
}
qmx_algorithm* qmx_algorithm_vyn_rectangular_s_create(qmx_context* context) {
  return vyn_row(context, 5, 0, qmx_models_vyn_9);
}
// The rectangular algorithm (size id 9) with its own models.
qmx_algorithm* qmx_algorithm_vynsq_xs_vesmor_create(qmx_context* context) {
  return with_models(qmx_algorithm_vyn_rectangular_s_create(context), qmx_models_vyn_vesmor);
}
qmx_algorithm* qmx_algorithm_vyn_rectangular_s_speed_create(qmx_context* context) {
  return vyn_row(context, 11, 1, qmx_models_vyn_9);
}
qmx_algorithm* qmx_algorithm_vyn_size5_create(qmx_context* context) { return vyn_row(context, 1, 0, qmx_models_vyn_5); }
qmx_algorithm* qmx_algorithm_vyn_size5_speed_create(qmx_context* context) {
  return vyn_row(context, 7, 1, qmx_models_vyn_5);
}
// The hand-built slots work on the context as given.
qmx_algorithm* qmx_algorithm_vyn_size4_create(qmx_context* context) {
  return qmx_vyn_recipe_fixed(context, &kRecords, 4, 0, qmx_models_vyn_4);
}
qmx_algorithm* qmx_algorithm_vyn_size4_speed_create(qmx_context* context) {
  return qmx_vyn_recipe_fixed(context, &kRecords, 4, 1, qmx_models_vyn_4);
}
qmx_algorithm* qmx_algorithm_vyn_size8_create(qmx_context* context) {
  return qmx_vyn_recipe_fixed(context, &kRecords, 8, 0, qmx_models_vyn_8);
}
qmx_algorithm* qmx_algorithm_vyn_size8_speed_create(qmx_context* context) {
  return qmx_vyn_recipe_fixed(context, &kRecords, 8, 1, qmx_models_vyn_8);
}
qmx_algorithm* qmx_algorithm_tarro_square_xs_create(qmx_context* context) {
  return tarro_row_at_family_dpi(context, 3, qmx_models_tarro_6);
}
qmx_algorithm* qmx_algorithm_tarro_square_xs_vesmor_create(qmx_context* context) {
  return with_models(qmx_algorithm_tarro_square_xs_create(context), qmx_models_tarro_vesmor);
}
// 56 x 64's fused fingers take the best correlation of their three best
// templates: on the real cut that gains genuine accepts where the best
// template's pose misses (FRR at a real FAR of 1e-3 40.1 % against 42.8 %
// with one), and its correlations are the cheapest (some 0.5 ms each). Six,
// as 88 x 112 takes, moved no genuine attempt across a level there. Its
// keypoint stage costs some 0.17 ms a template, so a fused finger compares
// all of its kept templates before it decides.
// Its correlations start about the spectral stage's pose, as 64 x 150's do:
// its fused tables are set on correlations about that pose (the calibration
// scores a candidate with the keypoint stage's decision verifier, which hands
// on the spectral stage's alignment), so that identification correlating
// about the keypoint stage's pose would decide on scores the tables were not
// set on. It costs nothing more: the same correlations.
qmx_algorithm* qmx_algorithm_tarro_square_xxs_create(qmx_context* context) {
  return with_setting(with_fused_top(tarro_row_at_family_dpi(context, 4, qmx_models_tarro_7), 3),
                      QMX_PARAM_FUSION_EVIDENCE_POSE, QMX_FUSION_POSE_EARLIER);
}
qmx_algorithm* qmx_algorithm_tarro_rectangular_s_create(qmx_context* context) {
  qmx_algorithm* algorithm = qmx_tarro_recipe(context, &kRecords, 6, qmx_models_tarro_9);
  // 64 x 150 keeps 150 touches of 9.8 KB in the trusted application's 2 MiB
  // with five full fingers: its dense ridge images take one sample per 3 x 3
  // pixels (about 280 bytes a touch instead of 630), so that loading the
  // database and writing an updated finger keep some 110 KiB of the heap
  // free. On real touches the fusion keeps most of what the finer grid gives
  // (docs/log/2026-12-14-accuracy-record.md, "The dense ridge correlation on
  // 64 x 150, trained and measured").
  // Its deepest stage, the keypoint match, costs some 0.3 ms a template: a
  // fused finger takes the ridge correlation after its first four templates
  // and is accepted as soon as its fused score passes, instead of comparing
  // all of its templates first, so that AUTHENTICATE at full capacity keeps
  // within 20 ms; its fused tables are set on that rule.
  // A touch rated poor takes both further cuts (qmx.poor.templates 8,
  // qmx.poor.early 1): only both together bring its worst case to
  // AUTHENTICATE's budget, for at most about 5 of 110 real genuine accepts at
  // level 14 (estimated from above; docs/log/2026-12-14-accuracy-record.md,
  // "AUTHENTICATE's worst case"). The other variants take neither: 88 x 112
  // would rank at its screening stage, which ranks genuine fingers poorly,
  // and 56 x 64 is within the budget without them.
  // The correlation starts about the spectral stage's pose, not the keypoint
  // stage's: on real touches the keypoints find the pose of fewer genuine
  // pairs (docs/accuracy.md, "What limits a miss"), and the fused tables are
  // set on correlations about that pose (the calibration scores a candidate
  // with the keypoint stage's decision verifier, which hands on the
  // spectral stage's alignment). It costs nothing more: one correlation.
  struct setting {
    qmx_param name;
    int32_t value;
  };
  constexpr setting kSettings[] = {
      {QMX_PARAM_RIDGE_STEP, 3},
      {QMX_PARAM_FUSION_EVIDENCE_AFTER, 4},
      {QMX_PARAM_FUSION_EVIDENCE_POSE, QMX_FUSION_POSE_EARLIER},
      {QMX_PARAM_POOR_TEMPLATES, 8},
      {QMX_PARAM_POOR_EARLY, 1},
  };
  for (const setting& s : kSettings) algorithm = with_setting(algorithm, s.name, s.value);
  return algorithm;
}
qmx_algorithm* qmx_algorithm_tarro_size3_create(qmx_context* context) {
  return qmx_tarro_recipe(context, &kRecords, 0, qmx_models_tarro_small);
}
qmx_algorithm* qmx_algorithm_tarro_size4_create(qmx_context* context) {
  return qmx_tarro_recipe(context, &kRecords, 1, qmx_models_tarro_small);
}

const qmx_algorithm_descriptor qmx_algorithm_vynsq_xs = {qmx_algorithm_vynsq_xs_create};
const qmx_algorithm_descriptor qmx_algorithm_vynsq_xs_speed = {qmx_algorithm_vynsq_xs_speed_create};
const qmx_algorithm_descriptor qmx_algorithm_vynsq_xxs = {qmx_algorithm_vynsq_xxs_create};
const qmx_algorithm_descriptor qmx_algorithm_vynsq_xxs_speed = {qmx_algorithm_vynsq_xxs_speed_create};
const qmx_algorithm_descriptor qmx_algorithm_vyn_rectangular_s = {qmx_algorithm_vyn_rectangular_s_create};
const qmx_algorithm_descriptor qmx_algorithm_vynsq_xs_vesmor = {qmx_algorithm_vynsq_xs_vesmor_create};
const qmx_algorithm_descriptor qmx_algorithm_vyn_rectangular_s_speed = {qmx_algorithm_vyn_rectangular_s_speed_create};
const qmx_algorithm_descriptor qmx_algorithm_vyn_size5 = {qmx_algorithm_vyn_size5_create};
const qmx_algorithm_descriptor qmx_algorithm_vyn_size5_speed = {qmx_algorithm_vyn_size5_speed_create};
const qmx_algorithm_descriptor qmx_algorithm_vyn_size4 = {qmx_algorithm_vyn_size4_create};
const qmx_algorithm_descriptor qmx_algorithm_vyn_size4_speed = {qmx_algorithm_vyn_size4_speed_create};
const qmx_algorithm_descriptor qmx_algorithm_vyn_size8 = {qmx_algorithm_vyn_size8_create};
const qmx_algorithm_descriptor qmx_algorithm_vyn_size8_speed = {qmx_algorithm_vyn_size8_speed_create};
const qmx_algorithm_descriptor qmx_algorithm_tarro_square_xs = {qmx_algorithm_tarro_square_xs_create};
const qmx_algorithm_descriptor qmx_algorithm_tarro_square_xs_vesmor = {qmx_algorithm_tarro_square_xs_vesmor_create};
const qmx_algorithm_descriptor qmx_algorithm_tarro_square_xxs = {qmx_algorithm_tarro_square_xxs_create};
const qmx_algorithm_descriptor qmx_algorithm_tarro_rectangular_s = {qmx_algorithm_tarro_rectangular_s_create};
const qmx_algorithm_descriptor qmx_algorithm_tarro_size3 = {qmx_algorithm_tarro_size3_create};
const qmx_algorithm_descriptor qmx_algorithm_tarro_size4 = {qmx_algorithm_tarro_size4_create};

}  // extern "C"
