// Algorithm variants: the family recipes that build an algorithm's stage
// chain from a variant row and the qmx.* properties, the rows themselves,
// the create slots of the nineteen algorithm descriptors (declared by name in
// qmx_algorithm.h), and the two preprocessors the recipes put in front of
// stages.
//
// The vyn family has three stages (quick minutiae screen, minutiae
// verification, spectral verification; templates 'N'), the tarro family a
// fourth, keypoint stage (templates 'O'). A recipe takes the records it puts
// into the stages from a qmx_variant_records table, so that the framework's
// tests can build every recipe on fixture records; the create slots pass
// the library's own table.
#pragma once

#include <cstdint>

#include "qmx_algorithm.h"

// A variant row: what a recipe builds for one sensor size. The enrolment
// values go into the algorithm's enrolment parameters (qmx_enrol_params,
// under the same names); the library reads enrol_min_area,
// enrol_min_quality and unused_value nowhere, it only carries them.
struct qmx_vyn_variant_row {
  uint8_t capacity;           // templates per multitemplate
  uint8_t image_count;        // images of an enrolment
  uint8_t keep;               // templates of each candidate the qor stage examines; the spectral stage a third
  int32_t enrol_min_area;     // least area of an enrolment image
  int32_t unused_value;       // read by nothing
  uint8_t enrol_min_quality;  // least quality of an enrolment image
  int32_t size_id;            // the sensor size id the algorithm is made with
};

struct qmx_tarro_variant_row {
  int32_t template_type;      // type letter of the templates ('O')
  uint8_t capacity;
  uint8_t image_count;
  uint8_t keep;               // templates the qor stage examines; the spectral and keypoint stages half
  int32_t enrol_min_area;
  int32_t unused_value;
  uint8_t enrol_min_quality;
  int32_t size_id;
};

constexpr int QMX_VYN_VARIANT_ROWS = 12;
constexpr int QMX_TARRO_VARIANT_ROWS = 7;

// The records a recipe puts into its stages.
struct qmx_variant_records {
  const qmx_extractor_descriptor* minutiae;       // minutiae at qmx.extractor.dpi
  const qmx_extractor_descriptor* minutiae_half;  // minutiae at half of it (the vyn "speed" rows)
  const qmx_extractor_descriptor* minutiae_fast;  // the tarro family's choice with qmx.tarro.speed 1
  const qmx_extractor_descriptor* spectral;
  const qmx_extractor_descriptor* keypoints;
  const qmx_preprocessor_descriptor* const* spectral_preprocessors;
  const qmx_preprocessor_descriptor* const* keypoint_preprocessors;
  const qmx_verifier_descriptor* quick;
  const qmx_verifier_descriptor* qor;
  const qmx_verifier_descriptor* vyn_stage;
  const qmx_verifier_descriptor* vyn;
  const qmx_verifier_descriptor* tarro_stage;
  const qmx_verifier_descriptor* tarro;
};

extern "C" {

// Rows, with the enabled and supported feature flags of each (1 = feature
// index on).
extern const qmx_vyn_variant_row qmx_vyn_variant_rows[QMX_VYN_VARIANT_ROWS];
extern const int32_t qmx_vyn_variant_enabled[QMX_VYN_VARIANT_ROWS][QMX_FEATURE_COUNT];
extern const int32_t qmx_vyn_variant_supported[QMX_VYN_VARIANT_ROWS][QMX_FEATURE_COUNT];
extern const qmx_tarro_variant_row qmx_tarro_variant_rows[QMX_TARRO_VARIANT_ROWS];
extern const int32_t qmx_tarro_variant_enabled[QMX_TARRO_VARIANT_ROWS][QMX_FEATURE_COUNT];
extern const int32_t qmx_tarro_variant_supported[QMX_TARRO_VARIANT_ROWS][QMX_FEATURE_COUNT];

// The recipes, on the context as given. NULL for a row outside the table, a
// failed allocation (the stages built are freed) or a context that already
// holds an algorithm. `half` picks the minutiae extractor at half the
// resolution for the first two stages.
qmx_algorithm* qmx_vyn_recipe(qmx_context* context, const qmx_variant_records* records, int32_t row, int32_t half,
                              const qmx_verifier_model* const* models);
// The vyn recipe with the values of the hand-built slots (capacity 64, image
// count 24, enrolment area 33, unused 81, quality 20, keep 24 and 8) at a
// size id.
qmx_algorithm* qmx_vyn_recipe_fixed(qmx_context* context, const qmx_variant_records* records, int32_t size_id,
                                    int32_t half, const qmx_verifier_model* const* models);
qmx_algorithm* qmx_tarro_recipe(qmx_context* context, const qmx_variant_records* records, int32_t row,
                                const qmx_verifier_model* const* models);

// Create slots of the nineteen descriptors. Those of "vynsq_xs",
// "vynsq_xs_speed", "vynsq_xxs", "vynsq_xxs_speed", "vyn_rectangular_s" (and
// its vesmor twin), the rectangular speed and size-5 rows, "tarro_square_xs"
// (and its vesmor twin) and "tarro_square_xxs" retain the context or make one
// and pin qmx.extractor.dpi to 650 unless it is set; the others use the
// context as given.
qmx_algorithm* qmx_algorithm_vynsq_xs_create(qmx_context* context);
qmx_algorithm* qmx_algorithm_vynsq_xs_speed_create(qmx_context* context);
qmx_algorithm* qmx_algorithm_vynsq_xxs_create(qmx_context* context);
qmx_algorithm* qmx_algorithm_vynsq_xxs_speed_create(qmx_context* context);
qmx_algorithm* qmx_algorithm_vyn_rectangular_s_create(qmx_context* context);
qmx_algorithm* qmx_algorithm_vynsq_xs_vesmor_create(qmx_context* context);
qmx_algorithm* qmx_algorithm_vyn_rectangular_s_speed_create(qmx_context* context);
qmx_algorithm* qmx_algorithm_vyn_size5_create(qmx_context* context);
qmx_algorithm* qmx_algorithm_vyn_size5_speed_create(qmx_context* context);
qmx_algorithm* qmx_algorithm_vyn_size4_create(qmx_context* context);
qmx_algorithm* qmx_algorithm_vyn_size4_speed_create(qmx_context* context);
qmx_algorithm* qmx_algorithm_vyn_size8_create(qmx_context* context);
qmx_algorithm* qmx_algorithm_vyn_size8_speed_create(qmx_context* context);
qmx_algorithm* qmx_algorithm_tarro_square_xs_create(qmx_context* context);
qmx_algorithm* qmx_algorithm_tarro_square_xs_vesmor_create(qmx_context* context);
qmx_algorithm* qmx_algorithm_tarro_square_xxs_create(qmx_context* context);
qmx_algorithm* qmx_algorithm_tarro_rectangular_s_create(qmx_context* context);
qmx_algorithm* qmx_algorithm_tarro_size3_create(qmx_context* context);
qmx_algorithm* qmx_algorithm_tarro_size4_create(qmx_context* context);

// The tarro preprocessor's maps: the local variance of every pixel over its
// 9 x 9 window clipped at the borders, ((16 S2 - S1 floor(16 S1 / n)) / n) /
// 16 held at 255; and the foreground mask, 255 where fewer than 6/255 of the
// 17 x 17 window's pixels have a variance below 5, else 0. 0, 2 or 9.
int qmx_tarro_variance_map(const uint8_t* pixels, uint32_t rows, uint32_t cols, uint8_t* variance);
int qmx_tarro_foreground_mask(const uint8_t* variance, uint32_t rows, uint32_t cols, uint8_t* mask);

// Preprocessor run slots. The tarro preprocessor hands on an image it could
// not enhance (a resolution or size the enhancement refuses) stretched and
// masked, with the enhancement's code.
int qmx_tarro_preprocess(qmx_context* context, qmx_image* image, qmx_image** out);
int qmx_vyn_filter_preprocess(qmx_context* context, qmx_image* image, qmx_image** out);

}  // extern "C"
