// The algorithm object and its stages, and the static descriptor records
// through which the framework reaches the extractors, preprocessors, quality
// estimators and verifiers of the library. Every descriptor, preprocessor list
// and model list is a constant record identified by its address; the modules
// that implement a record define it under the name declared here.
#pragma once

#include <cstdint>

struct qmx_context;
struct qmx_image;
struct qmx_template;
struct qmx_finger;
struct qmx_transform;
struct qmx_match_result;
struct qmx_quality;
struct qmx_feature_model;  // one row of a feature-model table (quality estimation)

struct qmx_algorithm;

// ---------------------------------------------------------------------------
// Descriptor records.

struct qmx_algorithm_descriptor {
  // A new algorithm (count 1) or NULL.
  qmx_algorithm* (*create)(qmx_context* context);
};

struct qmx_preprocessor_descriptor {
  // Returns a library code; *image_out receives a new reference (or NULL).
  int (*run)(qmx_context* context, qmx_image* image, qmx_image** image_out);
};

struct qmx_extractor_descriptor {
  // Returns a library code and a new template holding one part of the type.
  int (*extract)(qmx_context* context, qmx_image* image, qmx_finger* finger, int32_t type,
                 qmx_template** tpl);
  // The image geometry the extractor prefers; rows go with hres, cols with vres.
  void (*geometry)(qmx_context* context, uint16_t hres, uint16_t vres, uint16_t rows, uint16_t cols,
                   uint16_t* hres_out, uint16_t* vres_out, uint16_t* rows_out, uint16_t* cols_out);
};

struct qmx_quality_descriptor {
  // Returns a library code and a new quality object.
  int (*estimate)(qmx_context* context, qmx_image* image, qmx_quality** quality);
  // Returns a library code and an int32 comparison result.
  int (*compare)(qmx_context* context, qmx_image* a, qmx_image* b, int32_t* result);
};

struct qmx_verifier_model;

struct qmx_verifier_descriptor {
  // A is the stored template, B the probe. Returns a library code, a heap array
  // of features (the caller frees it), its length as the score type, and a new
  // transform that maps A onto B. An incoming transform is the hint of the
  // earlier stage; the slot releases or replaces it.
  int (*match)(qmx_context* context, qmx_template* a, qmx_template* b, uint16_t** features,
               uint8_t* score_type, qmx_transform** transform);
  // Turns features into one score through a model.
  int (*decide)(qmx_context* context, qmx_template* a, qmx_template* b, const uint16_t* features,
                uint8_t score_type, const qmx_verifier_model* model, uint16_t* score);
};

// Threshold table: rows for template counts 1, 2, 4, 8, 16, 32, 64; columns
// for levels 0..27.
constexpr int QMX_THRESHOLD_ROWS = 7;
constexpr int QMX_THRESHOLD_LEVELS = 28;
typedef uint16_t qmx_threshold_table[QMX_THRESHOLD_ROWS][QMX_THRESHOLD_LEVELS];

struct qmx_verifier_model {
  const qmx_verifier_descriptor* verifier;  // the decision verifier this model serves
  int16_t variant;
  uint8_t score_type;                        // feature count the model expects
  const void* coefficients;                  // second table of the score function
  const qmx_feature_model* feature_model;    // rows of the feature model
  int32_t model_flag;                        // handed to the score function
  const qmx_threshold_table* thresholds;     // NULL: no decision possible
  // A fusion model: the model of the deepest stage whose candidate score it
  // fuses with its own verifier's evidence (features: that combined score,
  // then the verifier's), thresholds set on the fused score. NULL otherwise.
  const qmx_verifier_model* fuses;
};

// A NULL-terminated list of model pointers.
typedef const qmx_verifier_model* const qmx_verifier_model_list[];

// ---------------------------------------------------------------------------
// Enrolment parameters, stages and the algorithm object.

struct qmx_enrol_params {
  uint8_t capacity;               // templates per multitemplate
  uint8_t quota;                  // quota for the template type below
  int32_t quota_type;             // template type letter of that quota
  int32_t serialisation_option;   // handed to the multitemplate serialisation
  int32_t update_mode;            // update strategy selector
  int32_t size_limit;             // size limit of a serialized multitemplate in bytes
  uint8_t image_count;            // images of an enrolment
  int32_t session_setting;        // handed to the enrolment session
  int32_t update_flag;            // second update selector
  // From the variant row, for the wrapper, which writes its own enrolment
  // gate over the area and the quality; the library reads none of the three.
  int32_t enrol_min_area;
  int32_t unused_value;
  uint8_t enrol_min_quality;
  // Called by identification after each comparison; a non-zero result stops it.
  int (*cancel_hook)(void);
};

struct qmx_stage {
  qmx_stage* next;
  qmx_stage* previous;
  const qmx_verifier_descriptor* match_verifier;
  const qmx_verifier_descriptor* decision_verifier;
  uint8_t keep;               // templates of each candidate examined, best first; 255 = all
  int32_t level_offset;       // added to the requested level, in steps of 2048 score points
  int32_t reject_level;
  int32_t early_reject_level;
  uint8_t min_templates;      // compared templates before an early reject; 255 = off
  uint16_t flags;             // QMX_STAGE_FLAG_*
  const qmx_extractor_descriptor* extractor;  // or NULL
  int32_t type;               // type letter of the part the extractor produces
  int32_t second_type;        // type letter recorded beside it
  const qmx_preprocessor_descriptor* const* preprocessors;  // NULL-terminated, or NULL
};

// Link scoring stops before this stage.
constexpr uint16_t QMX_STAGE_FLAG_LINK_STOP = 0x0001;
// Features found in this stage are not carried to the next one.
constexpr uint16_t QMX_STAGE_FLAG_NO_CARRY = 0x0002;

struct qmx_stage_chain {
  qmx_stage* first;
  qmx_stage* last;
  int32_t count;
};

typedef int (*qmx_identify_fn)(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count,
                               qmx_template* probe_template, qmx_image* probe_image, int32_t level,
                               qmx_match_result* result);
typedef int (*qmx_verify_fn)(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count,
                             qmx_template* probe_template, qmx_match_result* result);

struct qmx_algorithm_ops {
  qmx_identify_fn identify;
  qmx_verify_fn verify;
};

constexpr int QMX_FEATURE_COUNT = 3;
constexpr int QMX_FEATURE_ROTATION_360 = 0;
constexpr int QMX_FEATURE_SPECTRAL_FULLSEARCH = 1;
constexpr int QMX_FEATURE_INCREASE_HR_SEARCH_RANGE = 2;

struct qmx_algorithm {
  int32_t refcount;
  qmx_context* context;
  qmx_stage_chain* stages;
  int32_t template_type;      // 'N' vyn family, 'O' tarro family
  int32_t sensor_type;
  int32_t sensor_size;        // size id 3..9
  int32_t feature_values[QMX_FEATURE_COUNT];
  int32_t feature_supported[QMX_FEATURE_COUNT];
  qmx_enrol_params enrol_params;
  const qmx_verifier_model* const* models;  // NULL-terminated, or NULL
  const void* spectral_filter;               // override of the spectral preprocessor's filter table
  qmx_identify_fn identify;
  qmx_verify_fn verify;
  // A part made from the touch itself after the stages (the dense ridge
  // image), when the context's qmx.ridge.part is 1: NULL when none.
  const qmx_extractor_descriptor* extra_extractor;
  int32_t extra_type;
  // Fusion models (NULL-terminated, or NULL): where one fuses the deepest
  // stage's model and both a finger's templates and the probe carry the
  // extra part, the deepest stage decides on the fused score.
  const qmx_verifier_model* const* fusions;
  void (*destroy)(qmx_algorithm* algorithm);
};

// ---------------------------------------------------------------------------
// Stages, chains and the algorithm object.

extern "C" {

// A stage with keep 255, early reject off (minimum 255, level 0), flags 0 and
// no links; NULL when memory runs out.
qmx_stage* qmx_stage_create(const qmx_extractor_descriptor* extractor, int32_t type, int32_t second_type,
                            const qmx_preprocessor_descriptor* const* preprocessors,
                            const qmx_verifier_descriptor* match_verifier,
                            const qmx_verifier_descriptor* decision_verifier, int32_t level_offset,
                            int32_t reject_level);
void qmx_stage_free(qmx_stage* stage);

// One field each; a NULL stage reads as 0 or NULL.
void qmx_stage_set_keep(qmx_stage* stage, uint8_t keep);
uint8_t qmx_stage_get_keep(const qmx_stage* stage);
int32_t qmx_stage_get_type(const qmx_stage* stage);
int32_t qmx_stage_get_second_type(const qmx_stage* stage);
const qmx_preprocessor_descriptor* const* qmx_stage_get_preprocessors(const qmx_stage* stage);
const qmx_verifier_descriptor* qmx_stage_get_match_verifier(const qmx_stage* stage);
const qmx_verifier_descriptor* qmx_stage_get_decision_verifier(const qmx_stage* stage);
int32_t qmx_stage_get_level_offset(const qmx_stage* stage);
int32_t qmx_stage_get_reject_level(const qmx_stage* stage);
const qmx_extractor_descriptor* qmx_stage_get_extractor(const qmx_stage* stage);
uint16_t qmx_stage_get_flags(const qmx_stage* stage);
void qmx_stage_set_flags(qmx_stage* stage, uint16_t flags);    // ORs the bits in
void qmx_stage_clear_flags(qmx_stage* stage, uint16_t flags);  // clears the bits given
qmx_stage* qmx_stage_next(const qmx_stage* stage);
qmx_stage* qmx_stage_prev(const qmx_stage* stage);
// True when the stage hands its features on to the next one.
int qmx_stage_carries_features(const qmx_stage* stage);
void qmx_stage_set_early_reject(qmx_stage* stage, int32_t level, uint8_t min_templates);
// 1 with the level and minimum; 0 with level 0 and minimum 255 when early
// reject is off. Either output may be NULL.
int qmx_stage_get_early_reject(const qmx_stage* stage, int32_t* level, uint8_t* min_templates);

qmx_stage_chain* qmx_stage_chain_create(void);
void qmx_stage_chain_append(qmx_stage_chain* chain, qmx_stage* stage);
// Takes a stage out of its chain without freeing it.
void qmx_stage_chain_unlink(qmx_stage_chain* chain, qmx_stage* stage);
// Frees every stage from the first, then the chain. NULL is ignored.
void qmx_stage_chain_free(qmx_stage_chain* chain);
int32_t qmx_stage_chain_count(const qmx_stage_chain* chain);
qmx_stage* qmx_stage_chain_first(const qmx_stage_chain* chain);
qmx_stage* qmx_stage_chain_last(const qmx_stage_chain* chain);
// The extractor of the last stage that has one, or NULL.
const qmx_extractor_descriptor* qmx_stage_chain_last_extractor(const qmx_stage_chain* chain);
// The last stage decides at the requested level and keeps its features.
void qmx_stage_chain_open_last(qmx_stage_chain* chain);

// Enrolment parameters of a new algorithm.
void qmx_enrol_params_default(qmx_enrol_params* params);

// A new algorithm (count 1) that owns the chain, or NULL (no memory, or the
// context already holds an algorithm; the chain then stays the caller's).
// A NULL context gets one of its own. Feature indexes outside 0..2 in the
// two lists are ignored.
qmx_algorithm* qmx_algorithm_create(qmx_context* context, qmx_stage_chain* stages, int32_t template_type,
                                    int32_t sensor_type, int32_t sensor_size, const int32_t* enabled,
                                    int32_t enabled_count, const int32_t* supported, int32_t supported_count,
                                    const qmx_enrol_params* params);
qmx_algorithm* qmx_algorithm_retain(qmx_algorithm* algorithm);
void qmx_algorithm_release(qmx_algorithm* algorithm);
void qmx_algorithm_destroy(qmx_algorithm* algorithm);

// 0; 1 when the feature is not supported (or not one of 0..2); 9 when its
// property cannot be stored (the value then stays as it was).
int qmx_algorithm_set_feature(qmx_algorithm* algorithm, int32_t index, int32_t value);
int32_t qmx_algorithm_get_feature(const qmx_algorithm* algorithm, int32_t index);
int32_t qmx_algorithm_has_feature(const qmx_algorithm* algorithm, int32_t index);

qmx_context* qmx_algorithm_get_context(const qmx_algorithm* algorithm);
qmx_stage_chain* qmx_algorithm_get_stages(const qmx_algorithm* algorithm);
int32_t qmx_algorithm_get_template_type(const qmx_algorithm* algorithm);
int32_t qmx_algorithm_get_sensor_type(const qmx_algorithm* algorithm);
int32_t qmx_algorithm_get_sensor_size(const qmx_algorithm* algorithm);
qmx_enrol_params* qmx_algorithm_get_enrol_params(qmx_algorithm* algorithm);
int32_t qmx_algorithm_stage_count(const qmx_algorithm* algorithm);
qmx_stage* qmx_algorithm_get_stage(const qmx_algorithm* algorithm, int32_t n);
void qmx_algorithm_set_models(qmx_algorithm* algorithm, const qmx_verifier_model* const* models);
const qmx_verifier_model* const* qmx_algorithm_get_models(const qmx_algorithm* algorithm);
void qmx_algorithm_set_spectral_filter(qmx_algorithm* algorithm, const void* filter);
const void* qmx_algorithm_get_spectral_filter(const qmx_algorithm* algorithm);
int qmx_algorithm_set_slice_rows(qmx_algorithm* algorithm, int32_t rows);
int32_t qmx_algorithm_get_slice_rows(const qmx_algorithm* algorithm);

// The geometry the stages' extractors prefer: the largest horizontal
// resolution wins, a later stage wins a tie; the inputs when no extractor
// says. 0, or 2 for a NULL algorithm or output.
int qmx_algorithm_get_template_geometry(const qmx_algorithm* algorithm, uint16_t hres, uint16_t vres,
                                        uint16_t rows, uint16_t cols, uint16_t* hres_out, uint16_t* vres_out,
                                        uint16_t* rows_out, uint16_t* cols_out);
const qmx_verifier_descriptor* qmx_algorithm_last_decision_verifier(const qmx_algorithm* algorithm);
// The decision of the last stage's model at a level for one template: 1 when
// there is no such model or it has no threshold table, else as
// qmx_verifier_decision.
int qmx_algorithm_score_to_decision(const qmx_algorithm* algorithm, uint16_t score, int32_t level,
                                    int32_t* decision);

// A NULL record or member restores that operation's default.
void qmx_algorithm_set_callbacks(qmx_algorithm* algorithm, const qmx_algorithm_ops* ops);
qmx_algorithm_ops qmx_algorithm_default_ops(void);

// The part that extraction adds after the stages when the context's
// qmx.ridge.part is 1 (NULL: none). Off by default: a finger enrolled
// without it is stored, matched and updated exactly as before.
void qmx_algorithm_set_extra_part(qmx_algorithm* algorithm, int32_t type, const qmx_extractor_descriptor* extractor);
// The extra part made from the image into *tpl whatever qmx.ridge.part says
// (a probe meeting fingers that carry it); nothing when *tpl has it or there
// is no extra extractor. 0, or 9 out of memory (*tpl kept).
int qmx_algorithm_add_extra_part(qmx_algorithm* algorithm, qmx_image* image, qmx_finger* finger, qmx_template** tpl);
// The fusion models identification looks in (NULL: none).
void qmx_algorithm_set_fusions(qmx_algorithm* algorithm, const qmx_verifier_model* const* fusions);
// The fusion model of the list that fuses `base` and has thresholds, or NULL.
const qmx_verifier_model* qmx_algorithm_fusion_of(const qmx_algorithm* algorithm, const qmx_verifier_model* base);
// The fusion of the deepest stage's model (as the rotation search picks it), or NULL.
const qmx_verifier_model* qmx_algorithm_deepest_fusion(const qmx_algorithm* algorithm);

// Extraction through the stages. *tpl is in/out: a template given in it
// gains the parts it lacks (and is replaced by the merged container). 0 for
// a NULL image (nothing done); 2 for a NULL output; 17 without stages; else
// the first failing stage's code, with the parts of the stages before it.
// Then the extra part, when it is on and missing: out of memory gives 9 (the
// stages' parts kept); an image it cannot be made from leaves it out.
int qmx_algorithm_extract_template(qmx_algorithm* algorithm, qmx_image* image, qmx_finger* finger,
                                   qmx_template** tpl);
int qmx_algorithm_extract_template_ex(qmx_algorithm* algorithm, qmx_image* image, qmx_finger* finger,
                                      qmx_template** tpl);
int qmx_algorithm_run_stage(qmx_context* context, const qmx_stage* stage, const qmx_stage_chain* chain,
                            qmx_image* image, qmx_finger* finger, qmx_template** tpl);

}  // extern "C"

// ---------------------------------------------------------------------------
// The records of the library, each defined by the module that implements it.

extern "C" {

// Algorithm variants.
extern const qmx_algorithm_descriptor qmx_algorithm_vynsq_xs;
extern const qmx_algorithm_descriptor qmx_algorithm_vynsq_xs_speed;
extern const qmx_algorithm_descriptor qmx_algorithm_vynsq_xxs;
extern const qmx_algorithm_descriptor qmx_algorithm_vynsq_xxs_speed;
extern const qmx_algorithm_descriptor qmx_algorithm_vyn_rectangular_s;
extern const qmx_algorithm_descriptor qmx_algorithm_vynsq_xs_vesmor;
extern const qmx_algorithm_descriptor qmx_algorithm_vyn_rectangular_s_speed;
extern const qmx_algorithm_descriptor qmx_algorithm_vyn_size5;
extern const qmx_algorithm_descriptor qmx_algorithm_vyn_size5_speed;
extern const qmx_algorithm_descriptor qmx_algorithm_vyn_size4;
extern const qmx_algorithm_descriptor qmx_algorithm_vyn_size4_speed;
extern const qmx_algorithm_descriptor qmx_algorithm_vyn_size8;
extern const qmx_algorithm_descriptor qmx_algorithm_vyn_size8_speed;
extern const qmx_algorithm_descriptor qmx_algorithm_tarro_square_xs;
extern const qmx_algorithm_descriptor qmx_algorithm_tarro_square_xs_vesmor;
extern const qmx_algorithm_descriptor qmx_algorithm_tarro_square_xxs;
extern const qmx_algorithm_descriptor qmx_algorithm_tarro_rectangular_s;
extern const qmx_algorithm_descriptor qmx_algorithm_tarro_size3;
extern const qmx_algorithm_descriptor qmx_algorithm_tarro_size4;

// Preprocessors and the two static preprocessor lists (one entry each).
extern const qmx_preprocessor_descriptor qmx_tarro_preprocessor;
extern const qmx_preprocessor_descriptor qmx_vyn_filter_preprocessor;
extern const qmx_preprocessor_descriptor qmx_preprocessor;  // the spectral preprocessor
extern const qmx_preprocessor_descriptor* const qmx_tarro_preprocessor_list[];
extern const qmx_preprocessor_descriptor* const qmx_spectral_preprocessor_list[];

// Extractors.
extern const qmx_extractor_descriptor qmx_tarro_extractor;
extern const qmx_extractor_descriptor qmx_minutiae_extractor_500;
extern const qmx_extractor_descriptor qmx_minutiae_extractor_500_half;
extern const qmx_extractor_descriptor qmx_minutiae_extractor_250;
extern const qmx_extractor_descriptor qmx_spectral_extractor;
extern const qmx_extractor_descriptor qmx_spectral_extractor_coarse;

// Quality estimators.
extern const qmx_quality_descriptor qmx_quality_tarro;
extern const qmx_quality_descriptor qmx_quality_500;
extern const qmx_quality_descriptor qmx_quality_250;

// Verifiers.
extern const qmx_verifier_descriptor qmx_verifier_quick;
extern const qmx_verifier_descriptor qmx_verifier_qor;
extern const qmx_verifier_descriptor qmx_verifier_qor_alt;
extern const qmx_verifier_descriptor qmx_verifier_vyn_stage;
extern const qmx_verifier_descriptor qmx_verifier_vyn;
extern const qmx_verifier_descriptor qmx_verifier_tarro_stage;
extern const qmx_verifier_descriptor qmx_verifier_tarro;

// Verifier-model lists of the variants.
extern const qmx_verifier_model* const qmx_models_tarro_small[];
extern const qmx_verifier_model* const qmx_models_tarro_6[];
extern const qmx_verifier_model* const qmx_models_tarro_7[];
extern const qmx_verifier_model* const qmx_models_tarro_9[];
extern const qmx_verifier_model* const qmx_models_tarro_vesmor[];
extern const qmx_verifier_model* const qmx_models_vyn_4[];
extern const qmx_verifier_model* const qmx_models_vyn_5[];
extern const qmx_verifier_model* const qmx_models_vyn_6[];
extern const qmx_verifier_model* const qmx_models_vyn_7[];
extern const qmx_verifier_model* const qmx_models_vyn_8[];
extern const qmx_verifier_model* const qmx_models_vyn_9[];
extern const qmx_verifier_model* const qmx_models_vyn_vesmor[];
// The fusion models of the deepest sets with the dense ridge correlation
// (qmx_algorithm_set_fusions); one without thresholds is not trained.
extern const qmx_verifier_model* const qmx_models_ridge[];

}  // extern "C"
