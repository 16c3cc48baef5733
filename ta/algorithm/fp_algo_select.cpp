// Variant selection and the configured algorithm of every operation.
#include <cstring>

#include "fp_algo_internal.h"
#include "fp_algorithm.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_params.h"
#include "ridge_correlate.h"

namespace {

constinit const fp_algo_variant kVariants[] = {
    {"vyn", 6, "vynsq_xs", &qmx_algorithm_vynsq_xs},
    {"vyn", 6, "vynsq_xs_speed", &qmx_algorithm_vynsq_xs_speed},
    {"vyn", 6, "vynsq_xs_vesmor", &qmx_algorithm_vynsq_xs_vesmor},
    {"vyn", 7, "vynsq_xxs", &qmx_algorithm_vynsq_xxs},
    {"vyn", 7, "vynsq_xxs_speed", &qmx_algorithm_vynsq_xxs_speed},
    {"vyn", 9, "vyn_rectangular_s", &qmx_algorithm_vyn_rectangular_s},
    {"tarro", 6, "tarro_square_xs", &qmx_algorithm_tarro_square_xs},
    {"tarro", 6, "tarro_square_xs_vesmor", &qmx_algorithm_tarro_square_xs_vesmor},
    {"tarro", 7, "tarro_square_xxs", &qmx_algorithm_tarro_square_xxs},
    {"tarro", 9, "tarro_rectangular_s", &qmx_algorithm_tarro_rectangular_s},
    {"tarro", 9, "tarro_rectangular_s", &qmx_algorithm_tarro_rectangular_s},
    {nullptr, 0, nullptr, nullptr},
};

const fp_algo_variant* g_variants = kVariants;
int32_t g_ridge_part = -1;  // -1: where the configuration's list has a trained fusion
// Fused candidates that go on to the deepest stage (qmx.fused.fingers).
constexpr int32_t kFusedFingers = 1;
// Candidates of a probe rated poor that go on to the deepest stage
// (qmx.poor.fingers).
constexpr int32_t kPoorFingers = 1;
// What fp_algo_set_poor_cuts asks for; -1: the variant's own.
int32_t g_poor_templates = -1;
int32_t g_poor_early = -1;
// What fp_algo_set_fused_past_reject asks for; -1: the variant's own.
int32_t g_fused_past_reject = -1;

}  // namespace

const fp_algo_variant* fp_algo_variants(void) { return kVariants; }

void fp_algo_set_variants(const fp_algo_variant* table) { g_variants = table != nullptr ? table : kVariants; }

void fp_algo_set_ridge_part(int32_t on) { g_ridge_part = on < 0 ? -1 : (on != 0 ? 1 : 0); }

void fp_algo_set_poor_cuts(int32_t templates, int32_t early) {
  g_poor_templates = templates < 0 ? -1 : templates;
  g_poor_early = early < 0 ? -1 : (early != 0 ? 1 : 0);
}

void fp_algo_set_fused_past_reject(int32_t on) { g_fused_past_reject = on < 0 ? -1 : (on != 0 ? 1 : 0); }

const qmx_algorithm_descriptor* select_algo(const char* name, int32_t sensor_type, int32_t spmem) {
  const char* suffix = spmem != 0 ? "-spmem" : "";
  FP_ALGO_LOG("[select_algo] algo_prod_revision:%s algo_prod_number:%s ", qmx_product_revision(),
              qmx_product_number());
  if (name == nullptr) name = "qor";
  for (const fp_algo_variant* v = g_variants; v->variant != nullptr; ++v) {
    if (strcmp(v->variant, name) == 0) {
      FP_ALGO_LOG("[select_algo] algo = %s ", v->variant);
      return v->constructor;
    }
  }
  for (const fp_algo_variant* v = g_variants; v->variant != nullptr; ++v) {
    if (strcmp(v->family, name) == 0 && v->sensor_type == sensor_type && strstr(v->variant, suffix) != nullptr) {
      return v->constructor;
    }
  }
  for (const fp_algo_variant* v = g_variants; v->variant != nullptr; ++v) {
    if (strcmp(v->family, name) == 0 && v->sensor_type == sensor_type) return v->constructor;
  }
  return nullptr;
}

qmx_algorithm* create_algorithm(const qmx_algorithm_descriptor* const* descriptor, const fp_algo_option_t* option) {
  if (descriptor == nullptr || *descriptor == nullptr || (*descriptor)->create == nullptr || option == nullptr) {
    return nullptr;
  }
  qmx_algorithm* algorithm = (*descriptor)->create(nullptr);
  if (algorithm == nullptr) return nullptr;
  // The option row's enrolment values, where it gives one, over the variant's.
  qmx_enrol_params* p = qmx_algorithm_get_enrol_params(algorithm);
  if (option->mt_size != 0) p->capacity = static_cast<uint8_t>(option->mt_size);
  if (option->mt_max_size != 0) p->size_limit = option->mt_max_size;
  if (option->enrol_param_8 != 0) p->serialisation_option = option->enrol_param_8;
  if (option->enr_samples != 0) p->image_count = static_cast<uint8_t>(option->enr_samples);
  if (option->enrol_param_12 != 0) p->update_mode = option->enrol_param_12;
  if (option->gate_enable != 0) {
    if (option->gate_min_quality != 0) p->enrol_min_quality = static_cast<uint8_t>(option->gate_min_quality);
    if (option->gate_min_area != 0) p->enrol_min_area = option->gate_min_area;
  }
  if (option->enrol_param_28 != 0) p->update_flag = option->enrol_param_28;
  if (option->rotation_search != 0) qmx_algorithm_set_feature(algorithm, QMX_FEATURE_ROTATION_360, 1);
  // Every touch can carry its dense ridge image (part 'R'); it is made only
  // where the context turns qmx.ridge.part on. Without the property (no
  // memory to store it) a touch goes without the part, as before.
  qmx_algorithm_set_extra_part(algorithm, static_cast<int32_t>(QMX_TEMPLATE_RIDGE), &qmx_ridge_extractor);
  qmx_algorithm_set_fusions(algorithm, qmx_models_ridge);
  // New touches carry the part where the deepest stage decides with it (its
  // fusion is trained): there the budgets were measured with it.
  qmx_context* context = qmx_algorithm_get_context(algorithm);
  const bool part = g_ridge_part < 0 ? qmx_algorithm_deepest_fusion(algorithm) != nullptr : g_ridge_part == 1;
  if (part) qmx_param_set(context, QMX_PARAM_RIDGE_PART, 1);
  // Only the finger that ranks first at the stage before goes on to the fused
  // decision: a probe that every finger lets past the earlier stages (a touch
  // rated poor is dropped by none of their rejects) would otherwise pay the
  // fused stage's templates and correlation on each of five full fingers,
  // over AUTHENTICATE's budget. Fingers without the part are not counted, and
  // identification applies it only where the deepest stage fuses.
  qmx_param_set(context, QMX_PARAM_FUSED_FINGERS, kFusedFingers);
  // A touch rated poor is dropped by no stage's reject or early reject, so
  // every finger would reach the deepest stage with all its kept templates:
  // only the finger that ranks first at the stage before goes on.
  qmx_param_set(context, QMX_PARAM_POOR_FINGERS, kPoorFingers);
  // Its further cuts are the variant's own (qmx_variants), unless a tool or
  // test asks for others.
  if (g_poor_templates >= 0) qmx_param_set(context, QMX_PARAM_POOR_TEMPLATES, g_poor_templates);
  if (g_poor_early >= 0) qmx_param_set(context, QMX_PARAM_POOR_EARLY, g_poor_early);
  // Whether fused fingers pass the earlier stages' rejects is the variant's
  // own (qmx_variants) too, unless a tool or test asks otherwise.
  if (g_fused_past_reject >= 0) qmx_param_set(context, QMX_PARAM_FUSION_PAST_REJECT, g_fused_past_reject);
  return algorithm;
}

void fp_algo_build(int32_t rows, int32_t cols, fp_algo_built* out) {
  out->option = create_option_v2(rows, cols);
  out->algorithm = nullptr;
  if (out->option == nullptr) return;
  const qmx_algorithm_descriptor* descriptor = select_algo(out->option->algo_name, out->option->sensor_type, 0);
  out->algorithm = create_algorithm(&descriptor, out->option);
}

void fp_algo_unbuild(fp_algo_built* built, const char* no_option_log, const char* no_algorithm_log) {
  if (built->option != nullptr) {
    free(built->option);
  } else if (no_option_log != nullptr) {
    FP_ALGO_LOG("%s", no_option_log);
  }
  if (built->algorithm != nullptr) {
    qmx_algorithm_release(built->algorithm);
  } else if (no_algorithm_log != nullptr) {
    FP_ALGO_LOG("%s", no_algorithm_log);
  }
  built->option = nullptr;
  built->algorithm = nullptr;
}
