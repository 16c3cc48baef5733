// Decide slots that fold a verifier's features into one score through the
// feature model of a verifier model.
#include "qmx_feature_model.h"
#include "qmx_verifier.h"

namespace {

// A null model has no tables; a model with either its coefficients or its feature model set counts
// as able to score.
bool has_tables(const qmx_verifier_model* model) {
  return model && (model->coefficients || model->feature_model);
}

// score_type is passed on as the feature count, so a slot's type must equal the number of features
// its match produced.
uint16_t model_score(const uint16_t* features, uint8_t count, const qmx_verifier_model* model) {
  return qmx_feature_model_score(features, static_cast<const qmx_feature_model*>(model->coefficients),
                                 model->feature_model, count, model->model_flag);
}

// The decision verifiers of the later stages: the score type must be the
// slot's, and a model without tables cannot score (18).
int decide_with_model(uint8_t expected, const uint16_t* features, uint8_t score_type,
                      const qmx_verifier_model* model, uint16_t* score) {
  // score is zeroed before any check, so every later failure leaves a score of 0.
  if (!score) return LIB_ERR_BAD_ARGUMENT;
  *score = 0;
  if (score_type != expected || !features) return QMX_VERIFIER_OTHER;
  // Unlike the type-30 slot, a model without tables is reported here as QMX_VERIFIER_NO_MODEL.
  if (!has_tables(model)) return QMX_VERIFIER_NO_MODEL;
  *score = model_score(features, score_type, model);
  return 0;
}

}  // namespace

extern "C" {

// Applies the same checks as decide_with_model, but reports a missing table as
// QMX_VERIFIER_NO_TABLE. In the qor layout, features 0 and 9 are the card and spectral scores;
// when both are 0, the score stays 0 with success.
int qmx_verifier_decide_type30(qmx_context* context, qmx_template* a, qmx_template* b, const uint16_t* features,
                               uint8_t score_type, const qmx_verifier_model* model, uint16_t* score) {
  (void)context;
  (void)a;
  (void)b;
  if (!score) return LIB_ERR_BAD_ARGUMENT;
  *score = 0;
  if (score_type != 30 || !features) return QMX_VERIFIER_OTHER;
  if (!has_tables(model)) return QMX_VERIFIER_NO_TABLE;
  // Neither matcher found anything: no model can make a match of it.
  if (features[0] == 0 && features[9] == 0) return 0;
  *score = model_score(features, score_type, model);
  return 0;
}

// Types 4, 57 and 61 differ only in the type they accept; the context and both templates are
// ignored.
int qmx_verifier_decide_type4(qmx_context* context, qmx_template* a, qmx_template* b, const uint16_t* features,
                              uint8_t score_type, const qmx_verifier_model* model, uint16_t* score) {
  (void)context;
  (void)a;
  (void)b;
  return decide_with_model(4, features, score_type, model, score);
}

int qmx_verifier_decide_type57(qmx_context* context, qmx_template* a, qmx_template* b, const uint16_t* features,
                               uint8_t score_type, const qmx_verifier_model* model, uint16_t* score) {
  (void)context;
  (void)a;
  (void)b;
  return decide_with_model(57, features, score_type, model, score);
}

int qmx_verifier_decide_type61(qmx_context* context, qmx_template* a, qmx_template* b, const uint16_t* features,
                               uint8_t score_type, const qmx_verifier_model* model, uint16_t* score) {
  (void)context;
  (void)a;
  (void)b;
  return decide_with_model(61, features, score_type, model, score);
}

int qmx_verifier_decide_none(qmx_context* context, qmx_template* a, qmx_template* b, const uint16_t* features,
                             uint8_t score_type, const qmx_verifier_model* model, uint16_t* score) {
  (void)context;
  (void)a;
  (void)b;
  (void)features;
  (void)score_type;
  (void)model;
  // Every call fails with QMX_VERIFIER_NO_TABLE and leaves any score at 0, so a stage with this
  // slot never accepts.
  if (score) *score = 0;
  return QMX_VERIFIER_NO_TABLE;
}

}  // extern "C"
