// The verifier models of the shipped variants and their twelve lists. The
// tables come from the calibration's generated file; a model whose set is
// empty has no tables, and every decision on it answers "no table".
#include "qmx_algorithm.h"
#include "qmx_feature_model.h"
#include "ridge_correlate.h"

namespace {

#define QMX_MODEL_SET(name, rows, thresholds)                   \
  constexpr const qmx_feature_model* name##_rows = rows;        \
  constexpr const qmx_threshold_table* name##_thresholds = thresholds;
// The fusion of a set's candidate score with the dense ridge correlation:
// two rows (the combined score, the correlation's score) and the thresholds
// of the fused score.
#define QMX_RIDGE_SET(name, rows, thresholds)                          \
  constexpr const qmx_feature_model* name##_ridge_rows = rows;         \
  constexpr const qmx_threshold_table* name##_ridge_thresholds = thresholds;
#include "qmx_model_tables.inc"
#undef QMX_RIDGE_SET
#undef QMX_MODEL_SET

// Every model is variant 0 with no coefficient table; the flag is handed to
// the score function.
#define QMX_MODEL(record, verifier, score_type, set, flag) \
  const qmx_verifier_model record = {&verifier, 0, score_type, nullptr, set##_rows, flag, set##_thresholds};

QMX_MODEL(tarro_small_qor, qmx_verifier_qor, 30, tarro_small_qor, 1)
QMX_MODEL(tarro_small_vyn, qmx_verifier_vyn, 57, tarro_small_vyn, 1)
QMX_MODEL(tarro_small_tarro, qmx_verifier_tarro, 61, tarro_small_tarro, 1)
QMX_MODEL(tarro_6_qor, qmx_verifier_qor, 30, tarro_6_qor, 1)
QMX_MODEL(tarro_6_vyn, qmx_verifier_vyn, 57, tarro_6_vyn, 1)
QMX_MODEL(tarro_6_tarro, qmx_verifier_tarro, 61, tarro_6_tarro, 1)
QMX_MODEL(tarro_7_qor, qmx_verifier_qor, 30, tarro_7_qor, 1)
QMX_MODEL(tarro_7_vyn, qmx_verifier_vyn, 57, tarro_7_vyn, 1)
QMX_MODEL(tarro_7_tarro, qmx_verifier_tarro, 61, tarro_7_tarro, 1)
QMX_MODEL(tarro_9_qor, qmx_verifier_qor, 30, tarro_9_qor, 1)
QMX_MODEL(tarro_9_vyn, qmx_verifier_vyn, 57, tarro_9_vyn, 1)
QMX_MODEL(tarro_9_tarro, qmx_verifier_tarro, 61, tarro_9_tarro, 1)
QMX_MODEL(tarro_vesmor_qor, qmx_verifier_qor, 30, tarro_vesmor_qor, 1)
QMX_MODEL(tarro_vesmor_vyn, qmx_verifier_vyn, 57, tarro_vesmor_vyn, 1)
QMX_MODEL(tarro_vesmor_tarro, qmx_verifier_tarro, 61, tarro_vesmor_tarro, 1)
QMX_MODEL(vyn_5_qor, qmx_verifier_qor, 30, vyn_5_qor, 1)
QMX_MODEL(vyn_5_vyn, qmx_verifier_vyn, 57, vyn_5_vyn, 1)
QMX_MODEL(vyn_8_qor, qmx_verifier_qor, 30, vyn_8_qor, 1)
QMX_MODEL(vyn_8_vyn, qmx_verifier_vyn, 57, vyn_8_vyn, 1)
QMX_MODEL(vyn_9_qor, qmx_verifier_qor, 30, vyn_9_qor, 1)
QMX_MODEL(vyn_9_vyn, qmx_verifier_vyn, 57, vyn_9_vyn, 1)
// The vesmor vyn list scores its qor features with the tarro vesmor tables
// but without absolute weights.
QMX_MODEL(vyn_vesmor_qor, qmx_verifier_qor, 30, tarro_vesmor_qor, 0)

#undef QMX_MODEL

// The deepest sets of the lists whose configurations can store part 'R'.
const qmx_verifier_model tarro_6_vyn_ridge = {&qmx_verifier_ridge,         0, 2, nullptr, tarro_6_vyn_ridge_rows, 1,
                                              tarro_6_vyn_ridge_thresholds, &tarro_6_vyn};
const qmx_verifier_model tarro_9_tarro_ridge = {&qmx_verifier_ridge,           0, 2, nullptr, tarro_9_tarro_ridge_rows,
                                                1,                             tarro_9_tarro_ridge_thresholds,
                                                &tarro_9_tarro};
const qmx_verifier_model tarro_7_tarro_ridge = {&qmx_verifier_ridge,           0, 2, nullptr, tarro_7_tarro_ridge_rows,
                                                1,                             tarro_7_tarro_ridge_thresholds,
                                                &tarro_7_tarro};

}  // namespace

extern "C" {

const qmx_verifier_model* const qmx_models_tarro_small[] = {&tarro_small_qor, &tarro_small_vyn, &tarro_small_tarro,
                                                            nullptr};
const qmx_verifier_model* const qmx_models_tarro_6[] = {&tarro_6_qor, &tarro_6_vyn, &tarro_6_tarro, nullptr};
const qmx_verifier_model* const qmx_models_tarro_7[] = {&tarro_7_qor, &tarro_7_vyn, &tarro_7_tarro, nullptr};
const qmx_verifier_model* const qmx_models_tarro_9[] = {&tarro_9_qor, &tarro_9_vyn, &tarro_9_tarro, nullptr};
const qmx_verifier_model* const qmx_models_tarro_vesmor[] = {&tarro_vesmor_qor, &tarro_vesmor_vyn,
                                                             &tarro_vesmor_tarro, nullptr};
// The vyn lists of sizes 4, 6 and 7 share the tarro lists' first two models.
const qmx_verifier_model* const qmx_models_vyn_4[] = {&tarro_small_qor, &tarro_small_vyn, nullptr};
const qmx_verifier_model* const qmx_models_vyn_5[] = {&vyn_5_qor, &vyn_5_vyn, nullptr};
const qmx_verifier_model* const qmx_models_vyn_6[] = {&tarro_6_qor, &tarro_6_vyn, nullptr};
const qmx_verifier_model* const qmx_models_vyn_7[] = {&tarro_7_qor, &tarro_7_vyn, nullptr};
const qmx_verifier_model* const qmx_models_vyn_8[] = {&vyn_8_qor, &vyn_8_vyn, nullptr};
const qmx_verifier_model* const qmx_models_vyn_9[] = {&vyn_9_qor, &vyn_9_vyn, nullptr};
const qmx_verifier_model* const qmx_models_vyn_vesmor[] = {&vyn_vesmor_qor, &tarro_vesmor_vyn, nullptr};
const qmx_verifier_model* const qmx_models_ridge[] = {&tarro_6_vyn_ridge, &tarro_9_tarro_ridge, &tarro_7_tarro_ridge,
                                                      nullptr};

}  // extern "C"
