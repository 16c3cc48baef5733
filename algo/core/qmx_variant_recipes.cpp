// The family recipes and their variant rows.
#include "qmx_context.h"
#include "qmx_variants.h"

namespace {

// Every stage that screens with the quick verifier hands nothing on.
constexpr uint16_t kScreen = QMX_STAGE_FLAG_NO_CARRY;

struct stage_spec {
  const qmx_extractor_descriptor* extractor;
  int32_t type;
  int32_t second_type;
  const qmx_preprocessor_descriptor* const* preprocessors;
  const qmx_verifier_descriptor* match;
  const qmx_verifier_descriptor* decision;
  int32_t level_offset;
  int32_t reject_level;
  uint8_t keep;
  bool early_reject;
  int32_t early_level;
  uint8_t min_templates;
  uint16_t flags;
};

// The values every recipe takes from its row, and the family's quota.
struct row_values {
  uint8_t capacity, image_count;
  int32_t a, b;
  uint8_t c;
};

void fill_params(qmx_context* context, const row_values& row, const char* quota_key, int32_t quota_type,
                 qmx_enrol_params* params) {
  qmx_enrol_params_default(params);
  params->capacity = row.capacity;
  params->image_count = row.image_count;
  params->row_value_a = row.a;
  params->row_value_b = row.b;
  params->row_value_c = row.c;
  params->size_limit = qmx_context_get_int(context, "qmx.multitemplate.max_size", 0);
  params->quota = static_cast<uint8_t>(qmx_context_get_int(context, quota_key, 0));
  params->quota_type = quota_type;
}

// The indexes whose flag is set.
int32_t feature_list(const int32_t* flags, int32_t* list) {
  int32_t n = 0;
  for (int32_t i = 0; i < QMX_FEATURE_COUNT; ++i) {
    if (flags[i]) list[n++] = i;
  }
  return n;
}

qmx_algorithm* build(qmx_context* context, const stage_spec* specs, int count, int32_t template_type,
                     int32_t size_id, const int32_t* enabled_flags, const int32_t* supported_flags,
                     const qmx_enrol_params* params, const qmx_verifier_model* const* models) {
  qmx_stage_chain* chain = qmx_stage_chain_create();
  if (!chain) return nullptr;
  for (int i = 0; i < count; ++i) {
    const stage_spec& s = specs[i];
    qmx_stage* stage = qmx_stage_create(s.extractor, s.type, s.second_type, s.preprocessors, s.match, s.decision,
                                        s.level_offset, s.reject_level);
    if (!stage) {
      qmx_stage_chain_free(chain);
      return nullptr;
    }
    qmx_stage_set_keep(stage, s.keep);
    if (s.early_reject) qmx_stage_set_early_reject(stage, s.early_level, s.min_templates);
    qmx_stage_set_flags(stage, s.flags);
    qmx_stage_chain_append(chain, stage);
  }
  int32_t enabled[QMX_FEATURE_COUNT], supported[QMX_FEATURE_COUNT];
  const int32_t n_enabled = feature_list(enabled_flags, enabled);
  const int32_t n_supported = feature_list(supported_flags, supported);
  qmx_algorithm* algorithm = qmx_algorithm_create(context, chain, template_type, 1, size_id, enabled, n_enabled,
                                                  supported, n_supported, params);
  if (!algorithm) {
    qmx_stage_chain_free(chain);
    return nullptr;
  }
  qmx_algorithm_set_models(algorithm, models);
  return algorithm;
}

qmx_algorithm* vyn(qmx_context* context, const qmx_variant_records* r, const row_values& row, uint8_t keep2,
                   uint8_t keep3, int32_t size_id, int32_t half, const int32_t* enabled, const int32_t* supported,
                   const qmx_verifier_model* const* models) {
  if (!r) return nullptr;
  qmx_enrol_params params;
  fill_params(context, row, "qmx.multitemplate.vyn_templates", 'M', &params);
  const qmx_extractor_descriptor* x = half ? r->minutiae_half : r->minutiae;
  const stage_spec specs[] = {
      {.extractor = x, .type = 'C', .second_type = 'C', .preprocessors = nullptr, .match = r->quick,
       .decision = r->quick, .level_offset = 0, .reject_level = 0, .keep = 255, .early_reject = false, .early_level = 0,
       .min_templates = 0, .flags = kScreen},
      {.extractor = x, .type = 'C', .second_type = 'C', .preprocessors = nullptr, .match = r->qor, .decision = r->qor,
       .level_offset = 2, .reject_level = 2, .keep = keep2, .early_reject = false, .early_level = 0, .min_templates = 0,
       .flags = 0},
      {.extractor = r->spectral, .type = 'M', .second_type = 'N', .preprocessors = r->spectral_preprocessors,
       .match = r->vyn_stage, .decision = r->vyn, .level_offset = 0, .reject_level = 0, .keep = keep3,
       .early_reject = false, .early_level = 0, .min_templates = 0, .flags = 0},
  };
  return build(context, specs, 3, 'N', size_id, enabled, supported, &params, models);
}

uint8_t property_u8(qmx_context* context, const char* key, int32_t fallback) {
  return static_cast<uint8_t>(qmx_context_get_int(context, key, fallback));
}

}  // namespace

extern "C" {

const qmx_vyn_variant_row qmx_vyn_variant_rows[QMX_VYN_VARIANT_ROWS] = {
    {64, 24, 24, 33, 81, 20, 4}, {72, 32, 32, 25, 81, 20, 5}, {96, 32, 40, 17, 81, 20, 6},
    {96, 32, 40, 13, 81, 20, 7}, {64, 24, 24, 33, 81, 20, 8}, {72, 32, 32, 25, 81, 20, 9},
    {64, 24, 24, 33, 81, 20, 4}, {72, 32, 32, 25, 81, 20, 5}, {96, 32, 40, 17, 81, 20, 6},
    {96, 32, 40, 13, 81, 20, 7}, {64, 24, 24, 33, 81, 20, 8}, {72, 32, 32, 25, 81, 20, 9},
};
const int32_t qmx_vyn_variant_enabled[QMX_VYN_VARIANT_ROWS][QMX_FEATURE_COUNT] = {
    {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1},
    {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1},
};
const int32_t qmx_vyn_variant_supported[QMX_VYN_VARIANT_ROWS][QMX_FEATURE_COUNT] = {
    {1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1},
    {1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1},
};

const qmx_tarro_variant_row qmx_tarro_variant_rows[QMX_TARRO_VARIANT_ROWS] = {
    {'O', 32, 16, 16, 46, 121, 20, 3}, {'O', 64, 24, 24, 33, 81, 20, 4}, {'O', 72, 32, 32, 25, 81, 20, 5},
    {'O', 96, 32, 40, 17, 81, 20, 6},  {'O', 96, 32, 40, 13, 81, 20, 7}, {'O', 64, 24, 24, 33, 81, 20, 8},
    {'O', 72, 32, 32, 25, 81, 20, 9},
};
const int32_t qmx_tarro_variant_enabled[QMX_TARRO_VARIANT_ROWS][QMX_FEATURE_COUNT] = {
    {1, 1, 0}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1},
};
const int32_t qmx_tarro_variant_supported[QMX_TARRO_VARIANT_ROWS][QMX_FEATURE_COUNT] = {
    {1, 0, 0}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1},
};

qmx_algorithm* qmx_vyn_recipe(qmx_context* context, const qmx_variant_records* records, int32_t row, int32_t half,
                              const qmx_verifier_model* const* models) {
  if (row < 0 || row >= QMX_VYN_VARIANT_ROWS) return nullptr;
  const qmx_vyn_variant_row& v = qmx_vyn_variant_rows[row];
  const row_values values = {v.capacity, v.image_count, v.row_value_a, v.row_value_b, v.row_value_c};
  return vyn(context, records, values, v.keep, static_cast<uint8_t>(v.keep / 3), v.size_id, half,
             qmx_vyn_variant_enabled[row], qmx_vyn_variant_supported[row], models);
}

qmx_algorithm* qmx_vyn_recipe_fixed(qmx_context* context, const qmx_variant_records* records, int32_t size_id,
                                    int32_t half, const qmx_verifier_model* const* models) {
  static const int32_t enabled[QMX_FEATURE_COUNT] = {1, 1, 1};
  static const int32_t supported[QMX_FEATURE_COUNT] = {1, 0, 1};
  const row_values values = {64, 24, 33, 81, 20};
  return vyn(context, records, values, 24, 8, size_id, half, enabled, supported, models);
}

qmx_algorithm* qmx_tarro_recipe(qmx_context* context, const qmx_variant_records* r, int32_t row,
                                const qmx_verifier_model* const* models) {
  if (!r || row < 0 || row >= QMX_TARRO_VARIANT_ROWS) return nullptr;
  const qmx_tarro_variant_row& v = qmx_tarro_variant_rows[row];
  const row_values values = {v.capacity, v.image_count, v.row_value_a, v.row_value_b, v.row_value_c};
  qmx_enrol_params params;
  fill_params(context, values, "qmx.multitemplate.tarro_templates", 'O', &params);

  const qmx_extractor_descriptor* x =
      qmx_context_get_int(context, "qmx.tarro.speed", 0) == 1 ? r->minutiae_fast : r->minutiae;
  const int32_t qor_reject = qmx_context_get_int(context, "qmx.qor.far.reject", 0);
  const int32_t vyn_reject = qmx_context_get_int(context, "qmx.vyn.far.reject", 0);
  const qmx_preprocessor_descriptor* const* spectral_pre =
      qmx_context_get_int(context, "qmx.vyn.extractor.preprocessor", 1) != 0 ? r->spectral_preprocessors : nullptr;
  const uint16_t spectral_flags =
      qmx_context_get_int(context, "qmx.dynupdate.fast", 0) == 1 ? QMX_STAGE_FLAG_LINK_STOP : 0;
  const auto half_keep = static_cast<uint8_t>(v.keep / 2);
  const stage_spec specs[] = {
      {.extractor = x, .type = 'C', .second_type = 'C', .preprocessors = nullptr, .match = r->quick,
       .decision = r->quick, .level_offset = 0, .reject_level = 0, .keep = 255, .early_reject = false, .early_level = 0,
       .min_templates = 0, .flags = kScreen},
      {.extractor = x, .type = 'C', .second_type = 'C', .preprocessors = nullptr, .match = r->qor, .decision = r->qor,
       .level_offset = 6, .reject_level = qor_reject, .keep = v.keep, .early_reject = true,
       .early_level = qmx_context_get_int(context, "qmx.qor.verify.reject_far", 0),
       .min_templates = property_u8(context, "qmx.qor.verify.min_templates", 14), .flags = 0},
      {.extractor = r->spectral, .type = 'M', .second_type = 'C', .preprocessors = spectral_pre, .match = r->vyn_stage,
       .decision = r->vyn, .level_offset = 6, .reject_level = vyn_reject, .keep = half_keep, .early_reject = true,
       .early_level = qmx_context_get_int(context, "qmx.vyn.verify.reject_far", 3),
       .min_templates = property_u8(context, "qmx.vyn.verify.min_templates", 5), .flags = spectral_flags},
      {.extractor = r->keypoints, .type = 'O', .second_type = 'C', .preprocessors = r->keypoint_preprocessors,
       .match = r->tarro_stage, .decision = r->tarro, .level_offset = 0, .reject_level = 0, .keep = half_keep,
       .early_reject = true, .early_level = qmx_context_get_int(context, "qmx.tarro.verify.reject_far", 4),
       .min_templates = property_u8(context, "qmx.tarro.verify.min_templates", 4), .flags = QMX_STAGE_FLAG_LINK_STOP},
  };
  return build(context, specs, 4, v.template_type, v.size_id, qmx_tarro_variant_enabled[row],
               qmx_tarro_variant_supported[row], &params, models);
}

}  // extern "C"
