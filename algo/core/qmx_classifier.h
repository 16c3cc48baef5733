// The image classifier: binds a spoof-detection model to an algorithm
// context and scores an image for liveness with the spoof-detection library
// (block analysis and region labelling, the 720-value texture vector, the Q11
// perceptron), 0 (spoof) to 1000 (live). The score is cached in the image
// (its class_score) and decided against the model's threshold for a level
// 0..6.
//
// The library ships no model: whoever creates a classifier brings one, with
// a network of 720 inputs. Scoring uses the spoof library's one global error
// state, so only one scoring may run at a time.
#pragma once

#include <cstdint>

struct qmx_algorithm;
struct qmx_context;
struct qmx_image;
struct qmx_template;
struct qmx_transform;
struct spoof_network_t;  // spoof_network.h of the spoof-detection library

constexpr int32_t QMX_CLASSIFIER_LEVELS = 7;

struct qmx_classifier_model {
  int32_t loaded;  // 0: no model is present
  spoof_network_t* network;
  // One entry per level 0..6; the low 16 bits, read as a signed value, are
  // the threshold.
  const int32_t* thresholds;
  uint16_t min_rows;
  uint16_t max_rows;
  uint16_t hres;  // the resolution that goes with rows
  uint16_t max_cols;
  uint16_t min_cols;
  uint16_t vres;  // the resolution that goes with cols
};

struct qmx_classifier {
  int32_t refcount;
  qmx_context* context;               // one reference held
  const qmx_classifier_model* model;  // not owned
  void (*destroy)(qmx_classifier* classifier);
};

extern "C" {

// NULL for a NULL model or when memory runs out; retains the context.
qmx_classifier* qmx_classifier_create(qmx_context* context, const qmx_classifier_model* model);
qmx_classifier* qmx_classifier_retain(qmx_classifier* classifier);
void qmx_classifier_release(qmx_classifier* classifier);
// Releases the context and frees the object; the model is left alone.
void qmx_classifier_destroy(qmx_classifier* classifier);

// Liveness score 0..1000 of the image through *score (-1 when it fails):
// 0; 2 for a missing argument; 1 (LIB_ERR_UNSUPPORTED) without a loaded
// model; 18 (LIB_ERR_INCOMPATIBLE) for an image
// whose size or resolution lies outside the model's range; 9 when memory
// runs out or the pixels cannot be had; a mapped spoof-library code. An
// image scored before keeps its score, with any classifier.
int qmx_classifier_score(qmx_classifier* classifier, qmx_image* image, int32_t* score);
// The model's threshold for a level 0..6; -1 for a missing classifier or
// model, a level outside 0..6 or a model that is not loaded.
int16_t qmx_classifier_get_threshold(const qmx_classifier* classifier, int32_t level);
// *decision = 1 when the score reaches the level's threshold, else 0: 0, 2
// for a missing decision or a level outside 0..6, or the scoring's code.
int qmx_classifier_decide(qmx_classifier* classifier, qmx_image* image, int32_t level, int32_t* decision);
// The library result code of a spoof-library error code.
int qmx_classifier_result_code(uint32_t spoof_code);

// qmx_algorithm_verify_image, then, when it matched, the image's liveness
// score through *class_result (-1 until scored). A scoring failure undoes
// the match (decision 0, transform and probe template released, indexes 0)
// and is returned; a successful scoring lets the match stand whatever the
// score. Classifier and class_result are required (2).
int qmx_algorithm_verify_image_classified(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count,
                                          qmx_image* image, int32_t level, qmx_classifier* classifier,
                                          int32_t* decision, qmx_transform** transform, int32_t* candidate_index,
                                          int32_t* template_index, qmx_template** probe_template,
                                          int32_t* class_result);
}
