// The family recipes and their variant rows.
#include "qmx_context.h"
#include "qmx_params.h"
#include "qmx_variants.h"

namespace {

// Every stage that screens with the quick verifier hands nothing on.
constexpr uint16_t kScreen = QMX_STAGE_FLAG_NO_CARRY;

// The arguments build gives qmx_stage_create and the stage setters for one stage; keep and flags
// are always applied, while early_level and min_templates reach the stage only when early_reject
// is true.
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

// The enrolment values every recipe takes from its row.
struct row_values {
  // Holds only the enrolment fields both row types share; keep, size_id and template_type reach
  // the recipes separately.
  uint8_t capacity, image_count;
  int32_t enrol_min_area, unused_value;
  uint8_t enrol_min_quality;
};

// Works on either row type because both declare these five fields under the same names.
template <typename Row>
row_values values_of(const Row& v) {
  return {.capacity = v.capacity,
          .image_count = v.image_count,
          .enrol_min_area = v.enrol_min_area,
          .unused_value = v.unused_value,
          .enrol_min_quality = v.enrol_min_quality};
}

// Starts from qmx_enrol_params_default, so every field not set below keeps its default. The size
// limit comes from the multitemplate size property. The quota property, whichever one the recipe
// names, is cut to 8 bits, so a value of 300 becomes 44. quota_type is the letter the recipe
// passes: 'M' for vyn, 'O' for tarro.
void fill_params(qmx_context* context, const row_values& row, qmx_param quota, int32_t quota_type,
                 qmx_enrol_params* params) {
  qmx_enrol_params_default(params);
  params->capacity = row.capacity;
  params->image_count = row.image_count;
  params->enrol_min_area = row.enrol_min_area;
  params->unused_value = row.unused_value;
  params->enrol_min_quality = row.enrol_min_quality;
  params->size_limit = qmx_param_get(context, QMX_PARAM_MULTITEMPLATE_MAX_SIZE);
  params->quota = static_cast<uint8_t>(qmx_param_get(context, quota));
  params->quota_type = quota_type;
}

// The indexes whose flag is set.
int32_t feature_list(const int32_t* flags, int32_t* list) {
  // Writes the set indexes in rising order: flags {1, 0, 1} give the list {0, 2} and the count 2.
  // The list must have room for QMX_FEATURE_COUNT entries.
  int32_t n = 0;
  for (int32_t i = 0; i < QMX_FEATURE_COUNT; ++i) {
    if (flags[i]) list[n++] = i;
  }
  return n;
}

// Turns the specs into a chain in array order, then wraps the chain in an algorithm with the
// template type, size id, feature lists and enrolment parameters. If any stage or the algorithm
// cannot be created, the chain is freed and NULL is returned. On success the chain is not freed
// here, and the models are attached only once the algorithm exists.
qmx_algorithm* build(qmx_context* context, const stage_spec* specs, int count, int32_t template_type,
                     int32_t size_id, const int32_t* enabled_flags, const int32_t* supported_flags,
                     const qmx_enrol_params* params, const qmx_verifier_model* const* models) {
  qmx_stage_chain* chain = qmx_stage_chain_create();
  if (!chain) return nullptr;
  for (int i = 0; i < count; ++i) {
    const stage_spec& s = specs[i];
    // A stage is appended only after its keep, early reject and flags are set, so a failure here
    // leaves in the chain just the stages before it.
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
  // feature_list writes at most QMX_FEATURE_COUNT indexes, so these arrays always suffice.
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

// Builds three vyn stages: a quick minutiae screen, the qor stage at level offset and reject level
// 2, and a spectral stage on 'M' and 'N' types. The algorithm's template type is 'N'. half swaps
// the extractor of the first two stages only. keep2 and keep3 are the qor and spectral keep
// counts.
qmx_algorithm* vyn(qmx_context* context, const qmx_variant_records* r, const row_values& row, uint8_t keep2,
                   uint8_t keep3, int32_t size_id, int32_t half, const int32_t* enabled, const int32_t* supported,
                   const qmx_verifier_model* const* models) {
  // Checked here because the records are read for the extractor and for every stage below.
  if (!r) return nullptr;
  qmx_enrol_params params;
  fill_params(context, row, QMX_PARAM_MULTITEMPLATE_VYN_TEMPLATES, 'M', &params);
  const qmx_extractor_descriptor* x = half ? r->minutiae_half : r->minutiae;
  // build appends the stages in this order, so the screen, which keeps 255 and carries the
  // no-carry flag, comes ahead of the qor and spectral stages.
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
  // The count 3 must match the length of specs.
  return build(context, specs, 3, 'N', size_id, enabled, supported, &params, models);
}

// Cuts the property to 8 bits, so 260 gives 4.
uint8_t property_u8(qmx_context* context, qmx_param p) {
  return static_cast<uint8_t>(qmx_param_get(context, p));
}

// The rows of sizes 4 to 9, which both families take: the vyn rows 0 to 5
// and, for the half-resolution variants, 6 to 11; the tarro rows 1 to 6.
constexpr qmx_vyn_variant_row kSizes[6] = {
    {.capacity = 64, .image_count = 24, .keep = 24, .enrol_min_area = 33,
     .unused_value = 81, .enrol_min_quality = 20, .size_id = 4},
    {.capacity = 72, .image_count = 32, .keep = 32, .enrol_min_area = 25,
     .unused_value = 81, .enrol_min_quality = 20, .size_id = 5},
    {.capacity = 96, .image_count = 32, .keep = 40, .enrol_min_area = 17,
     .unused_value = 81, .enrol_min_quality = 20, .size_id = 6},
    {.capacity = 96, .image_count = 32, .keep = 40, .enrol_min_area = 13,
     .unused_value = 81, .enrol_min_quality = 20, .size_id = 7},
    {.capacity = 64, .image_count = 24, .keep = 24, .enrol_min_area = 33,
     .unused_value = 81, .enrol_min_quality = 20, .size_id = 8},
    {.capacity = 72, .image_count = 32, .keep = 32, .enrol_min_area = 25,
     .unused_value = 81, .enrol_min_quality = 20, .size_id = 9},
};

// Copies a vyn row field by field and sets template type 'O'; being constexpr, it lets the tarro
// table below be constant-initialised.
constexpr qmx_tarro_variant_row tarro_row(const qmx_vyn_variant_row& v) {
  return {.template_type = 'O',
          .capacity = v.capacity,
          .image_count = v.image_count,
          .keep = v.keep,
          .enrol_min_area = v.enrol_min_area,
          .unused_value = v.unused_value,
          .enrol_min_quality = v.enrol_min_quality,
          .size_id = v.size_id};
}

}  // namespace

extern "C" {

// Rows 6 to 11 repeat rows 0 to 5 exactly; the half-resolution extractor is picked by the recipe's
// half argument, not by the row index.
constinit const qmx_vyn_variant_row qmx_vyn_variant_rows[QMX_VYN_VARIANT_ROWS] = {
    kSizes[0], kSizes[1], kSizes[2], kSizes[3], kSizes[4], kSizes[5],
    kSizes[0], kSizes[1], kSizes[2], kSizes[3], kSizes[4], kSizes[5],
};
const int32_t qmx_vyn_variant_enabled[QMX_VYN_VARIANT_ROWS][QMX_FEATURE_COUNT] = {
    {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1},
    {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1},
};
// Every vyn row supports indexes 0 and 2 only, which feature_list turns into the list {0, 2}; all
// three indexes are enabled.
const int32_t qmx_vyn_variant_supported[QMX_VYN_VARIANT_ROWS][QMX_FEATURE_COUNT] = {
    {1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1},
    {1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1},
};

// Row 0 is the tarro family's own size 3 row (keep 16, area 46); rows 1 to 6 are the shared sizes
// 4 to 9, retyped by tarro_row.
constinit const qmx_tarro_variant_row qmx_tarro_variant_rows[QMX_TARRO_VARIANT_ROWS] = {
    {.template_type = 'O', .capacity = 32, .image_count = 16, .keep = 16, .enrol_min_area = 46,
     .unused_value = 121, .enrol_min_quality = 20, .size_id = 3},
    tarro_row(kSizes[0]), tarro_row(kSizes[1]), tarro_row(kSizes[2]),
    tarro_row(kSizes[3]), tarro_row(kSizes[4]), tarro_row(kSizes[5]),
};
// Row 0 enables indexes 0 and 1 and supports index 0 only; every other row enables all three and
// supports 0 and 2.
const int32_t qmx_tarro_variant_enabled[QMX_TARRO_VARIANT_ROWS][QMX_FEATURE_COUNT] = {
    {1, 1, 0}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1},
};
const int32_t qmx_tarro_variant_supported[QMX_TARRO_VARIANT_ROWS][QMX_FEATURE_COUNT] = {
    {1, 0, 0}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1}, {1, 0, 1},
};

// A row outside 0..11 is rejected before indexing; NULL records are caught inside vyn. The
// spectral stage keeps a third of the row's keep, truncated: 24 gives 8, 32 gives 10, 40 gives 13.
qmx_algorithm* qmx_vyn_recipe(qmx_context* context, const qmx_variant_records* records, int32_t row, int32_t half,
                              const qmx_verifier_model* const* models) {
  if (row < 0 || row >= QMX_VYN_VARIANT_ROWS) return nullptr;
  const qmx_vyn_variant_row& v = qmx_vyn_variant_rows[row];
  return vyn(context, records, values_of(v), v.keep, static_cast<uint8_t>(v.keep / 3), v.size_id, half,
             qmx_vyn_variant_enabled[row], qmx_vyn_variant_supported[row], models);
}

// The vyn recipe with the values of kSizes[0] but the caller's size id; 8 is 24 / 3, as the row
// recipe would compute it.
qmx_algorithm* qmx_vyn_recipe_fixed(qmx_context* context, const qmx_variant_records* records, int32_t size_id,
                                    int32_t half, const qmx_verifier_model* const* models) {
  static const int32_t enabled[QMX_FEATURE_COUNT] = {1, 1, 1};
  static const int32_t supported[QMX_FEATURE_COUNT] = {1, 0, 1};
  const row_values values = {
      .capacity = 64, .image_count = 24, .enrol_min_area = 33, .unused_value = 81, .enrol_min_quality = 20};
  return vyn(context, records, values, 24, 8, size_id, half, enabled, supported, models);
}

// Builds four tarro stages: quick screen, qor, spectral and keypoint. The last three use early
// rejection, with levels and minimum template counts read from context properties. The row
// supplies the enrolment values, keep, template type and size id. Records and row are both checked
// before any property is read.
qmx_algorithm* qmx_tarro_recipe(qmx_context* context, const qmx_variant_records* r, int32_t row,
                                const qmx_verifier_model* const* models) {
  if (!r || row < 0 || row >= QMX_TARRO_VARIANT_ROWS) return nullptr;
  const qmx_tarro_variant_row& v = qmx_tarro_variant_rows[row];
  qmx_enrol_params params;
  fill_params(context, values_of(v), QMX_PARAM_MULTITEMPLATE_TARRO_TEMPLATES, 'O', &params);

  // The fast minutiae extractor is used only when the speed property is exactly 1; any other value
  // gives the regular one.
  const qmx_extractor_descriptor* x =
      qmx_param_get(context, QMX_PARAM_TARRO_SPEED) == 1 ? r->minutiae_fast : r->minutiae;
  const int32_t qor_reject = qmx_param_get(context, QMX_PARAM_QOR_FAR_REJECT);
  const int32_t vyn_reject = qmx_param_get(context, QMX_PARAM_VYN_FAR_REJECT);
  // Any nonzero value of the preprocessor property puts the spectral preprocessors in front of the
  // stage; 0 leaves it without any.
  const qmx_preprocessor_descriptor* const* spectral_pre =
      qmx_param_get(context, QMX_PARAM_VYN_EXTRACTOR_PREPROCESSOR) != 0 ? r->spectral_preprocessors : nullptr;
  // The spectral stage gets the link-stop flag only when the fast dynamic update property is
  // exactly 1.
  const uint16_t spectral_flags =
      qmx_param_get(context, QMX_PARAM_DYNUPDATE_FAST) == 1 ? QMX_STAGE_FLAG_LINK_STOP : 0;
  // The spectral and keypoint stages keep half the qor count, truncated: 16 gives 8, 40 gives 20.
  const auto half_keep = static_cast<uint8_t>(v.keep / 2);
  // The qor and spectral stages use level offset 6 and reject levels from properties; the keypoint
  // stage uses offset 0 and always carries link-stop. Here the spectral stage's second type is
  // 'C', where vyn uses 'N'.
  const stage_spec specs[] = {
      {.extractor = x, .type = 'C', .second_type = 'C', .preprocessors = nullptr, .match = r->quick,
       .decision = r->quick, .level_offset = 0, .reject_level = 0, .keep = 255, .early_reject = false, .early_level = 0,
       .min_templates = 0, .flags = kScreen},
      {.extractor = x, .type = 'C', .second_type = 'C', .preprocessors = nullptr, .match = r->qor, .decision = r->qor,
       .level_offset = 6, .reject_level = qor_reject, .keep = v.keep, .early_reject = true,
       .early_level = qmx_param_get(context, QMX_PARAM_QOR_VERIFY_REJECT_FAR),
       .min_templates = property_u8(context, QMX_PARAM_QOR_VERIFY_MIN_TEMPLATES), .flags = 0},
      {.extractor = r->spectral, .type = 'M', .second_type = 'C', .preprocessors = spectral_pre, .match = r->vyn_stage,
       .decision = r->vyn, .level_offset = 6, .reject_level = vyn_reject, .keep = half_keep, .early_reject = true,
       .early_level = qmx_param_get(context, QMX_PARAM_VYN_VERIFY_REJECT_FAR),
       .min_templates = property_u8(context, QMX_PARAM_VYN_VERIFY_MIN_TEMPLATES), .flags = spectral_flags},
      {.extractor = r->keypoints, .type = 'O', .second_type = 'C', .preprocessors = r->keypoint_preprocessors,
       .match = r->tarro_stage, .decision = r->tarro, .level_offset = 0, .reject_level = 0, .keep = half_keep,
       .early_reject = true, .early_level = qmx_param_get(context, QMX_PARAM_TARRO_VERIFY_REJECT_FAR),
       .min_templates = property_u8(context, QMX_PARAM_TARRO_VERIFY_MIN_TEMPLATES), .flags = QMX_STAGE_FLAG_LINK_STOP},
  };
  // The count 4 must match specs; the template type is the row's, 'O' in every row.
  return build(context, specs, 4, v.template_type, v.size_id, qmx_tarro_variant_enabled[row],
               qmx_tarro_variant_supported[row], &params, models);
}

}  // extern "C"
