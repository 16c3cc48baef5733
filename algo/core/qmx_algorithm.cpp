// The algorithm object: one configured instance of the fingerprint algorithm,
// its features mirrored into its context, and the extraction of a template
// through its stages.
#include <cstdlib>

#include "lib_result.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_finger.h"
#include "qmx_identify.h"
#include "qmx_image.h"
#include "qmx_multipart.h"
#include "qmx_object.h"
#include "qmx_params.h"
#include "qmx_template.h"
#include "qmx_verifier.h"
#include "qmx_verifier_internal.h"
#include "qmx_verify.h"

namespace {

// The property that mirrors each feature.
constexpr qmx_param kFeatureParams[QMX_FEATURE_COUNT] = {
    QMX_PARAM_ALGORITHM_360, QMX_PARAM_QOR_SPECTRAL_FULLSEARCH, QMX_PARAM_QOR_SPECTRAL_INCREASE_HR_SEARCH_RANGE};

// The default identify and verify operations.
constexpr qmx_algorithm_ops kDefaultOps = {qmx_algorithm_identify_default, qmx_algorithm_verify_default};

// Valid indexes are 0..2, one per entry of kFeatureParams and of the two feature arrays. This
// guards every index into them, so an index of 3 or -1 gives false.
bool valid_feature(int32_t index) { return index >= 0 && index < QMX_FEATURE_COUNT; }

// The properties an algorithm keeps in its context; they go with it.
void remove_algorithm_properties(qmx_context* context) {
  // The five integer keys are the ones set_algorithm_properties writes. The failed path of
  // qmx_algorithm_create and qmx_algorithm_destroy both remove them.
  for (qmx_param p : {QMX_PARAM_ALGORITHM_SENSOR_SIZE, QMX_PARAM_ALGORITHM_SENSOR_TYPE, QMX_PARAM_QOR_SPECTRAL_FULLSEARCH,
                      QMX_PARAM_QOR_SPECTRAL_INCREASE_HR_SEARCH_RANGE, QMX_PARAM_ALGORITHM_360}) {
    qmx_context_remove_int(context, qmx_param_key(p));
  }
}

// Writes sensor type, sensor size and then the three feature values, stopping at the first
// non-zero code. Keys written before a failure stay in the context, so the caller must remove
// them.
int set_algorithm_properties(qmx_algorithm* a) {
  qmx_context* c = a->context;
  int rc = qmx_param_set(c, QMX_PARAM_ALGORITHM_SENSOR_TYPE, a->sensor_type);
  if (rc == 0) rc = qmx_param_set(c, QMX_PARAM_ALGORITHM_SENSOR_SIZE, a->sensor_size);
  // The order is index 1, 2, then 0. Each value goes through kFeatureParams to the same property
  // that qmx_algorithm_set_feature writes.
  for (int32_t f : {QMX_FEATURE_SPECTRAL_FULLSEARCH, QMX_FEATURE_INCREASE_HR_SEARCH_RANGE, QMX_FEATURE_ROTATION_360}) {
    if (rc == 0) rc = qmx_param_set(c, kFeatureParams[f], a->feature_values[f]);
  }
  return rc;
}

// True only when the lookup succeeds and yields a non-NULL buffer of length above 0. A NULL
// template, a missing part and an empty part all count as absent, so an empty part is made again.
bool has_nonempty_part(const qmx_template* tpl, int32_t type) {
  if (!tpl) return false;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  return qmx_template_get_part(tpl, static_cast<uint32_t>(type), &data, &length) == 0 && data && length > 0;
}

// The extra part (the dense ridge image) from the image as the caller gave
// it, merged into *tpl; only out of memory is a failure.
int add_extra_part(qmx_algorithm* algorithm, qmx_image* image, qmx_finger* finger, qmx_template** tpl,
                   bool always) {
  // Nothing is done without an extra extractor or an existing template. Nothing is done when not
  // forced and the ridge property is not 1. Nothing is done when the part is already there, so
  // repeated calls never add it twice.
  if (!algorithm->extra_extractor || !*tpl ||
      (!always && qmx_param_get(algorithm->context, QMX_PARAM_RIDGE_PART) != 1) ||
      has_nonempty_part(*tpl, algorithm->extra_type)) {
    return 0;
  }
  qmx_template* part = nullptr;
  // Extraction uses the image as given; none of the stages' preprocessors run on it.
  const int rc = algorithm->extra_extractor->extract(algorithm->context, image, finger, algorithm->extra_type, &part);
  if (rc != 0 || !part) {
    qmx_template_release(part);
    // Only out of memory reaches the caller. Any other failure, or success without a part, returns
    // 0 with *tpl unchanged.
    return rc == LIB_ERR_NO_MEMORY ? LIB_ERR_NO_MEMORY : 0;
  }
  // The part is released whether or not the merge worked. On failure *tpl still holds the stages'
  // parts.
  qmx_template* merged = qmx_multipart_merge(*tpl, part);
  qmx_template_release(part);
  if (!merged) return LIB_ERR_NO_MEMORY;
  // The old container is released only after a successful merge, so *tpl always holds a usable
  // template.
  qmx_template_release(*tpl);
  *tpl = merged;
  return 0;
}

// Runs the preprocessors in order on a view of the caller's pixels. Each
// input is released once its preprocessor ran; the first one that fails
// ends the run, and what it left is the result. NULL when nothing is left.
qmx_image* preprocess(qmx_context* context, const qmx_preprocessor_descriptor* const* list, qmx_image* image) {
  uint8_t* pixels = qmx_image_get_pixels(image);
  // No pixels gives NULL, which qmx_algorithm_run_stage reports as out of memory.
  if (!pixels) return nullptr;
  qmx_image* current = qmx_image_create_external(image->rows, image->cols, image->hres, image->vres, pixels,
                                                 image->type);
  // Stops at the list's NULL terminator or as soon as a step leaves no image. If the external
  // wrapper could not be made, the loop never runs and NULL is returned.
  for (const qmx_preprocessor_descriptor* const* p = list; current && *p; ++p) {
    qmx_image* out = nullptr;
    const int rc = (*p)->run(context, current, &out);
    // The input is released whatever the code, and the output becomes current even on failure. For
    // a list {A, B}: the wrapper goes through A to out1 and is released, then out1 goes through B
    // to out2 and is released, and out2 is returned. If A fails leaving NULL, the result is NULL.
    qmx_image_release(current);
    current = out;
    if (rc != 0) break;
  }
  return current;
}

}  // namespace

extern "C" {

// A NULL pointer is ignored. Apart from capacity, image count and update flag, every field starts
// at zero or NULL.
void qmx_enrol_params_default(qmx_enrol_params* params) {
  if (!params) return;
  params->capacity = 96;
  params->quota = 0;
  params->quota_type = 0;
  params->serialisation_option = 0;
  params->update_mode = 0;
  params->size_limit = 0;
  params->image_count = 32;
  params->session_setting = 0;
  params->update_flag = 1;
  params->enrol_min_area = 0;
  params->unused_value = 0;
  params->enrol_min_quality = 0;
  params->cancel_hook = nullptr;
}

qmx_algorithm* qmx_algorithm_create(qmx_context* context, qmx_stage_chain* stages, int32_t template_type,
                                    int32_t sensor_type, int32_t sensor_size, const int32_t* enabled,
                                    int32_t enabled_count, const int32_t* supported, int32_t supported_count,
                                    const qmx_enrol_params* params) {
  // A context made here is held by the algorithm alone.
  qmx_context* own = context ? nullptr : qmx_context_create();
  qmx_context* c = context ? context : own;
  // c is NULL only when the own context could not be made. A context that already holds an
  // algorithm is refused, so each context has at most one.
  if (!c || qmx_context_get_algorithm(c)) {
    qmx_context_release(own);
    return nullptr;
  }
  // The memory is plain malloc, so every field is set explicitly below.
  auto* a = static_cast<qmx_algorithm*>(malloc(sizeof(qmx_algorithm)));
  if (!a) {
    qmx_context_release(own);
    return nullptr;
  }
  a->refcount = 1;
  a->context = c;
  a->stages = stages;
  a->extra_extractor = nullptr;
  a->extra_type = 0;
  a->fusions = nullptr;
  a->template_type = template_type;
  a->sensor_type = sensor_type;
  a->sensor_size = sensor_size;
  // All features start off and unsupported, and the two lists only set the valid indexes they name
  // to 1. Enabling does not require support. Duplicates are harmless, and a count of 0 or less
  // reads nothing.
  for (int i = 0; i < QMX_FEATURE_COUNT; ++i) {
    a->feature_values[i] = 0;
    a->feature_supported[i] = 0;
  }
  for (int32_t i = 0; enabled && i < enabled_count; ++i) {
    if (valid_feature(enabled[i])) a->feature_values[enabled[i]] = 1;
  }
  for (int32_t i = 0; supported && i < supported_count; ++i) {
    if (valid_feature(supported[i])) a->feature_supported[supported[i]] = 1;
  }
  if (params) {
    // The parameters are copied by value, so later changes to the caller's record do not reach the
    // algorithm.
    a->enrol_params = *params;
  } else {
    qmx_enrol_params_default(&a->enrol_params);
  }
  a->models = nullptr;
  a->spectral_filter = nullptr;
  a->identify = kDefaultOps.identify;
  a->verify = kDefaultOps.verify;
  a->destroy = qmx_algorithm_destroy;

  // Recorded before anything is written, so the failure path below knows whether the properties
  // item existed before this call.
  const bool had_properties = qmx_context_get_item(c, QMX_CONTEXT_KEY_PROPERTIES) != nullptr;
  // Here a result of 0 means the store failed; the algorithm is not yet referenced anywhere, so it
  // is just freed.
  if (qmx_context_set_item(c, a, QMX_CONTEXT_KEY_ALGORITHM, nullptr) == 0) {
    free(a);
    qmx_context_release(own);
    return nullptr;
  }
  // Undoes in reverse: the property keys, the properties item if this call created it, then the
  // algorithm entry.
  if (set_algorithm_properties(a) != 0) {
    // Leave the context as it was found: no algorithm and none of its keys.
    remove_algorithm_properties(c);
    if (!had_properties) qmx_context_remove_item(c, QMX_CONTEXT_KEY_PROPERTIES);
    qmx_context_remove_item(c, QMX_CONTEXT_KEY_ALGORITHM);
    free(a);
    qmx_context_release(own);
    return nullptr;
  }
  // The algorithm takes its own reference before the temporary one is dropped. For a context made
  // here the counts go create, retain, release, leaving only the algorithm's reference. A caller's
  // context keeps the caller's reference plus this one.
  qmx_context_retain(c);
  qmx_context_release(own);
  return a;
}

qmx_algorithm* qmx_algorithm_retain(qmx_algorithm* algorithm) { return qmx_object_retain(algorithm); }

void qmx_algorithm_release(qmx_algorithm* algorithm) { qmx_object_release(algorithm); }

// Frees the owned chain, so stages taken from the algorithm must not be used afterwards. The
// context is cleaned before its reference is dropped, since that release may end it.
void qmx_algorithm_destroy(qmx_algorithm* algorithm) {
  if (!algorithm) return;
  qmx_stage_chain_free(algorithm->stages);
  qmx_context* c = algorithm->context;
  remove_algorithm_properties(c);
  // Only removes the entry if it still names this algorithm.
  if (qmx_context_get_algorithm(c) == algorithm) qmx_context_remove_item(c, QMX_CONTEXT_KEY_ALGORITHM);
  qmx_context_release(c);
  free(algorithm);
}

int qmx_algorithm_set_feature(qmx_algorithm* algorithm, int32_t index, int32_t value) {
  // A NULL algorithm is also reported as unsupported.
  if (!algorithm || !valid_feature(index) || !algorithm->feature_supported[index]) return LIB_ERR_UNSUPPORTED;
  // The property is stored first, so a failure leaves feature_values as it was.
  const int rc = qmx_param_set(algorithm->context, kFeatureParams[index], value);
  if (rc != 0) return rc;
  algorithm->feature_values[index] = value;
  return 0;
}

int32_t qmx_algorithm_get_feature(const qmx_algorithm* algorithm, int32_t index) {
  // A NULL algorithm or an out-of-range index reads as 0.
  return algorithm && valid_feature(index) ? algorithm->feature_values[index] : 0;
}

int32_t qmx_algorithm_has_feature(const qmx_algorithm* algorithm, int32_t index) {
  return algorithm && valid_feature(index) ? algorithm->feature_supported[index] : 0;
}

qmx_context* qmx_algorithm_get_context(const qmx_algorithm* algorithm) {
  return algorithm ? algorithm->context : nullptr;
}
qmx_stage_chain* qmx_algorithm_get_stages(const qmx_algorithm* algorithm) {
  return algorithm ? algorithm->stages : nullptr;
}
int32_t qmx_algorithm_get_template_type(const qmx_algorithm* algorithm) {
  return algorithm ? algorithm->template_type : 0;
}
int32_t qmx_algorithm_get_sensor_type(const qmx_algorithm* algorithm) {
  return algorithm ? algorithm->sensor_type : 0;
}
int32_t qmx_algorithm_get_sensor_size(const qmx_algorithm* algorithm) {
  return algorithm ? algorithm->sensor_size : 0;
}
qmx_enrol_params* qmx_algorithm_get_enrol_params(qmx_algorithm* algorithm) {
  return algorithm ? &algorithm->enrol_params : nullptr;
}
int32_t qmx_algorithm_stage_count(const qmx_algorithm* algorithm) {
  return algorithm ? qmx_stage_chain_count(algorithm->stages) : 0;
}

qmx_stage* qmx_algorithm_get_stage(const qmx_algorithm* algorithm, int32_t n) {
  // The bound check against the count lets the walk take exactly n links; the s test also stops at
  // a chain shorter than its count.
  if (!algorithm || n < 0 || n >= qmx_algorithm_stage_count(algorithm)) return nullptr;
  qmx_stage* s = qmx_stage_chain_first(algorithm->stages);
  for (int32_t i = 0; s && i < n; ++i) s = s->next;
  return s;
}

void qmx_algorithm_set_models(qmx_algorithm* algorithm, const qmx_verifier_model* const* models) {
  if (algorithm) algorithm->models = models;
}
const qmx_verifier_model* const* qmx_algorithm_get_models(const qmx_algorithm* algorithm) {
  return algorithm ? algorithm->models : nullptr;
}
void qmx_algorithm_set_spectral_filter(qmx_algorithm* algorithm, const void* filter) {
  if (algorithm) algorithm->spectral_filter = filter;
}
const void* qmx_algorithm_get_spectral_filter(const qmx_algorithm* algorithm) {
  return algorithm ? algorithm->spectral_filter : nullptr;
}
int qmx_algorithm_set_slice_rows(qmx_algorithm* algorithm, int32_t rows) {
  if (!algorithm) return LIB_ERR_BAD_ARGUMENT;
  return qmx_context_set_slice_rows(algorithm->context, rows);
}
int32_t qmx_algorithm_get_slice_rows(const qmx_algorithm* algorithm) {
  return qmx_context_get_slice_rows(algorithm ? algorithm->context : nullptr);
}

// Every extractor is asked with the caller's original values, not the previous winner's.
int qmx_algorithm_get_template_geometry(const qmx_algorithm* algorithm, uint16_t hres, uint16_t vres,
                                        uint16_t rows, uint16_t cols, uint16_t* hres_out, uint16_t* vres_out,
                                        uint16_t* rows_out, uint16_t* cols_out) {
  if (!algorithm || !hres_out || !vres_out || !rows_out || !cols_out) return LIB_ERR_BAD_ARGUMENT;
  *hres_out = hres;
  *vres_out = vres;
  *rows_out = rows;
  *cols_out = cols;
  // Starting at 0 means the first stage that reports a geometry always wins. For example, stages
  // reporting hres 250, 500 and 500 give the third stage's geometry.
  uint32_t largest = 0;
  for (const qmx_stage* s = qmx_stage_chain_first(algorithm->stages); s; s = s->next) {
    if (!s->extractor || !s->extractor->geometry) continue;
    uint16_t h = hres, v = vres, r = rows, c = cols;
    s->extractor->geometry(algorithm->context, hres, vres, rows, cols, &h, &v, &r, &c);
    // The finest resolution wins; of equals, the later stage.
    if (h >= largest) {
      largest = h;
      *hres_out = h;
      *vres_out = v;
      *rows_out = r;
      *cols_out = c;
    }
  }
  return 0;
}

const qmx_verifier_descriptor* qmx_algorithm_last_decision_verifier(const qmx_algorithm* algorithm) {
  return qmx_stage_get_decision_verifier(qmx_stage_chain_last(qmx_algorithm_get_stages(algorithm)));
}

// Finds the model of the last stage's decision verifier in the algorithm's list. It then asks for
// a decision on a single template; the argument 1 is the template count.
int qmx_algorithm_score_to_decision(const qmx_algorithm* algorithm, uint16_t score, int32_t level,
                                    int32_t* decision) {
  if (!algorithm) return LIB_ERR_UNSUPPORTED;
  const qmx_verifier_model* model = qmx_verifier_search_model(algorithm->context, algorithm->models,
                                                              qmx_algorithm_last_decision_verifier(algorithm));
  if (!model || !model->thresholds) return LIB_ERR_UNSUPPORTED;
  // Preset so the caller does not see a stale value if the decision routine leaves it untouched.
  if (decision) *decision = 0;
  return qmx_verifier_decision(algorithm->context, score, 1, level, model->thresholds, decision, nullptr);
}

void qmx_algorithm_set_callbacks(qmx_algorithm* algorithm, const qmx_algorithm_ops* ops) {
  if (!algorithm) return;
  // Each slot falls back to its default on its own, so a record with only verify set keeps the
  // default identify.
  algorithm->identify = ops && ops->identify ? ops->identify : kDefaultOps.identify;
  algorithm->verify = ops && ops->verify ? ops->verify : kDefaultOps.verify;
}

qmx_algorithm_ops qmx_algorithm_default_ops(void) { return kDefaultOps; }

int qmx_algorithm_extract_template(qmx_algorithm* algorithm, qmx_image* image, qmx_finger* finger,
                                   qmx_template** tpl) {
  // Clearing *tpl first makes this always build a new template; the _ex form extends whatever *tpl
  // holds.
  if (tpl) *tpl = nullptr;
  return qmx_algorithm_extract_template_ex(algorithm, image, finger, tpl);
}

int qmx_algorithm_extract_template_ex(qmx_algorithm* algorithm, qmx_image* image, qmx_finger* finger,
                                      qmx_template** tpl) {
  // A NULL image returns 0 before the other arguments are checked.
  if (!image) return 0;
  if (!tpl || !algorithm) return LIB_ERR_BAD_ARGUMENT;
  if (qmx_algorithm_stage_count(algorithm) == 0) return LIB_ERR_OTHER;
  if (!finger) finger = &g_qmx_unknown_finger;
  // Stages run in chain order. The first non-zero code is returned at once, with *tpl holding the
  // parts of the stages before it.
  for (const qmx_stage* s = qmx_stage_chain_first(algorithm->stages); s; s = s->next) {
    const int rc = qmx_algorithm_run_stage(algorithm->context, s, algorithm->stages, image, finger, tpl);
    if (rc != 0) return rc;
  }
  // Not forced here, so the ridge property decides.
  return add_extra_part(algorithm, image, finger, tpl, false);
}

int qmx_algorithm_add_extra_part(qmx_algorithm* algorithm, qmx_image* image, qmx_finger* finger, qmx_template** tpl) {
  if (!algorithm || !image || !tpl) return LIB_ERR_BAD_ARGUMENT;
  // Forced, so the part is made whatever the ridge property says.
  return add_extra_part(algorithm, image, finger ? finger : &g_qmx_unknown_finger, tpl, true);
}

const qmx_verifier_model* qmx_algorithm_deepest_fusion(const qmx_algorithm* algorithm) {
  if (!algorithm) return nullptr;
  // Uses the same model lookup as qmx_algorithm_score_to_decision, so both refer to the last
  // stage's model.
  return qmx_algorithm_fusion_of(algorithm,
                                 qmx_verifier_search_model(algorithm->context, algorithm->models,
                                                           qmx_algorithm_last_decision_verifier(algorithm)));
}

void qmx_algorithm_set_fusions(qmx_algorithm* algorithm, const qmx_verifier_model* const* fusions) {
  if (algorithm) algorithm->fusions = fusions;
}

const qmx_verifier_model* qmx_algorithm_fusion_of(const qmx_algorithm* algorithm, const qmx_verifier_model* base) {
  if (!algorithm || !algorithm->fusions || !base) return nullptr;
  // When several entries fuse the same base, the first in list order wins. An entry lacking
  // thresholds, a feature model or a verifier with a match function is skipped.
  for (const qmx_verifier_model* const* m = algorithm->fusions; *m; ++m) {
    if ((*m)->fuses == base && (*m)->thresholds && (*m)->feature_model && (*m)->verifier &&
        (*m)->verifier->match) {
      return *m;
    }
  }
  return nullptr;
}

void qmx_algorithm_set_extra_part(qmx_algorithm* algorithm, int32_t type, const qmx_extractor_descriptor* extractor) {
  if (!algorithm) return;
  // An extractor without an extract function counts as none, and the type is then reset to 0.
  algorithm->extra_extractor = extractor && extractor->extract ? extractor : nullptr;
  algorithm->extra_type = algorithm->extra_extractor ? type : 0;
}

int qmx_algorithm_run_stage(qmx_context* context, const qmx_stage* stage, const qmx_stage_chain* chain,
                            qmx_image* image, qmx_finger* finger, qmx_template** tpl) {
  (void)chain;
  if (!image) return 0;
  if (!stage || !tpl) return LIB_ERR_BAD_ARGUMENT;
  // A stage without an extractor adds nothing. It succeeds only when *tpl already holds a
  // template.
  if (!stage->extractor) return *tpl ? 0 : LIB_ERR_BAD_ARGUMENT;
  // Stages that share a part type share the part: the first one makes it.
  if (has_nonempty_part(*tpl, stage->type)) return 0;

  qmx_image* work = nullptr;
  // The preprocessors get a wrapper around the caller's pixels, so the caller's image object is
  // never released by the chain. Without preprocessors the stage takes an extra reference instead,
  // and either way it drops that reference after extraction.
  if (stage->preprocessors) {
    work = preprocess(context, stage->preprocessors, image);
    // Any NULL result is reported as out of memory, including a failed preprocessor that left no
    // image.
    if (!work) return LIB_ERR_NO_MEMORY;
  } else {
    work = qmx_image_retain(image);
  }

  qmx_template* part = nullptr;
  int rc = stage->extractor->extract(context, work, finger, stage->type, &part);
  qmx_image_release(work);
  if (rc != 0) {
    qmx_template_release(part);
    return rc;
  }
  // A slot that reports success without a part has produced nothing.
  if (!part) return LIB_ERR_OTHER;
  qmx_template* merged = qmx_multipart_merge(*tpl, part);
  qmx_template_release(part);
  // Without the merged container the caller keeps the parts it had.
  if (!merged) return LIB_ERR_OTHER;
  qmx_template_release(*tpl);
  *tpl = merged;
  return 0;
}

}  // extern "C"
