/*
 * Scores an image for liveness and caches the score in the image. It runs the spoof-detection
 * library's block segmentation, feature extraction and classification in turn. A classifier holds
 * a context reference and points at a caller-owned model, which supplies the accepted size and
 * resolution ranges and per-level thresholds. Deciding compares the score with a level's
 * threshold. The verify wrapper runs a match first, scores only matched images and undoes the
 * match when scoring fails. Spoof-library error codes become library codes through a fixed table.
 */
#include "qmx_classifier.h"

#include <cstdlib>
#include <cstring>

#include "lib_result.h"
#include "qmx_context.h"
#include "qmx_identify.h"
#include "qmx_image.h"
#include "qmx_object.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "spoof_error.h"
#include "spoof_features.h"
#include "spoof_network.h"
#include "spoof_segment.h"

namespace {

// Library codes of the spoof-library codes 0..27; later codes give 17.
const uint8_t kSpoofCodes[28] = {0,  17, 1,  9,  17, 17, 17, 17, 1,  17, 17, 17, 17, 17,
                                 17, 17, 18, 18, 18, 18, 18, 18, 18, 17, 17, 17, 1,  2};

// Inclusive on both ends, so a model with min_rows equal to max_rows accepts exactly that row
// count.
bool within(uint32_t value, uint32_t low, uint32_t high) { return value >= low && value <= high; }

// The scoring's buffers, freed on every path.
struct Work {
  uint8_t* flags = nullptr;
  int32_t* values = nullptr;
  uint8_t* maps[3] = {};
  // free of NULL does nothing, so an early return after a partial allocation frees exactly what
  // was obtained.
  ~Work() {
    free(flags);
    free(values);
    for (uint8_t* map : maps) free(map);
  }
};

}  // namespace

// Codes from 28 up, which the table does not cover, give LIB_ERR_OTHER.
int qmx_classifier_result_code(uint32_t spoof_code) {
  return spoof_code < 28 ? kSpoofCodes[spoof_code] : int{LIB_ERR_OTHER};
}

qmx_classifier* qmx_classifier_create(qmx_context* context, const qmx_classifier_model* model) {
  if (!model) return nullptr;
  // The model is only pointed at, so it must outlive the classifier.
  qmx_classifier* classifier = static_cast<qmx_classifier*>(malloc(sizeof(qmx_classifier)));
  if (!classifier) return nullptr;
  classifier->refcount = 1;
  classifier->context = qmx_context_retain(context);
  classifier->model = model;
  classifier->destroy = qmx_classifier_destroy;
  return classifier;
}

qmx_classifier* qmx_classifier_retain(qmx_classifier* classifier) { return qmx_object_retain(classifier); }

void qmx_classifier_release(qmx_classifier* classifier) { qmx_object_release(classifier); }

void qmx_classifier_destroy(qmx_classifier* classifier) {
  if (!classifier) return;
  qmx_context_release(classifier->context);
  free(classifier);
}

int qmx_classifier_score(qmx_classifier* classifier, qmx_image* image, int32_t* score) {
  if (!classifier || !image || !score) return LIB_ERR_BAD_ARGUMENT;
  *score = -1;
  const qmx_classifier_model* model = classifier->model;
  if (!model || !model->loaded) return LIB_ERR_UNSUPPORTED;
  const uint16_t rows = qmx_image_get_rows(image);
  const uint16_t cols = qmx_image_get_cols(image);
  // Columns are checked against vres and rows against hres, as the model's fields pair them.
  if (!within(cols, model->min_cols, model->max_cols) || !within(rows, model->min_rows, model->max_rows) ||
      qmx_image_get_vres(image) != model->vres || qmx_image_get_hres(image) != model->hres) {
    return LIB_ERR_INCOMPATIBLE;
  }
  // The spoof library indexes pixels with 32-bit integers.
  const int64_t pixel_count = static_cast<int64_t>(rows) * cols;
  if (pixel_count > INT32_MAX) return LIB_ERR_INCOMPATIBLE;
  // -1 in the image means not yet scored. Any other cached value is returned at once, whichever
  // classifier produced it.
  const int16_t cached = qmx_image_get_class_score(image);
  if (cached != -1) {
    *score = cached;
    return 0;
  }

  // Block counts round up to whole 16-pixel blocks: 100 rows by 70 columns gives 7 by 5 blocks, so
  // each map takes 35 bytes.
  const int32_t block_rows = (rows + 15) / 16;
  const int32_t block_cols = (cols + 15) / 16;
  const size_t blocks = static_cast<size_t>(block_rows) * block_cols;
  const uint8_t* pixels = qmx_image_get_pixels(image);
  if (!pixels) return LIB_ERR_NO_MEMORY;
  Work work;
  work.flags = static_cast<uint8_t*>(malloc(static_cast<size_t>(pixel_count)));
  work.values = static_cast<int32_t*>(malloc(sizeof(int32_t) * SPOOF_FEATURE_COUNT));
  for (uint8_t*& map : work.maps) map = static_cast<uint8_t*>(malloc(blocks));
  if (!work.flags || !work.values || !work.maps[0] || !work.maps[1] || !work.maps[2]) return LIB_ERR_NO_MEMORY;
  // Segmentation is handed a copy of the pixels as a writable buffer. Feature extraction then
  // reads both the image's own pixels and that copy.
  memcpy(work.flags, pixels, static_cast<size_t>(pixel_count));

  // A code left from an earlier call would read as this call's failure.
  spoof_clear_error();
  spoof_segment_blocks(work.flags, rows, cols, work.maps[0], work.maps[1], work.maps[2], block_rows, block_cols);
  // Each stage runs only while no error code is set, and the first code seen ends the scoring.
  uint32_t code = spoof_get_error();
  if (code == 0) {
    spoof_extract_features(pixels, work.flags, work.values, rows, cols);
    code = spoof_get_error();
  }
  int32_t liveness = -1;
  if (code == 0) {
    const spoof_feature_vector_t vector = {SPOOF_FEATURE_COUNT, 1, work.values};
    spoof_classify(&vector, &model->network, &liveness);
    code = spoof_get_error();
  }
  // A failure caches nothing, so a later call tries again.
  if (code != 0) return qmx_classifier_result_code(code);
  qmx_image_set_class_score(image, static_cast<int16_t>(liveness));
  *score = liveness;
  return 0;
}

int16_t qmx_classifier_get_threshold(const qmx_classifier* classifier, int32_t level) {
  if (!classifier || level < 0 || level >= QMX_CLASSIFIER_LEVELS) return -1;
  const qmx_classifier_model* model = classifier->model;
  if (!model || !model->loaded || !model->thresholds) return -1;
  // Only the low half of the entry counts, read as signed: 0x000101F4 gives 500, and 0x0000FFFF
  // gives -1.
  return static_cast<int16_t>(model->thresholds[level] & 0xFFFF);
}

int qmx_classifier_decide(qmx_classifier* classifier, qmx_image* image, int32_t level, int32_t* decision) {
  if (!decision) return LIB_ERR_BAD_ARGUMENT;
  *decision = 0;
  if (level < 0 || level >= QMX_CLASSIFIER_LEVELS) return LIB_ERR_BAD_ARGUMENT;
  int32_t score = -1;
  const int rc = qmx_classifier_score(classifier, image, &score);
  if (rc != 0) return rc;
  *decision = score >= qmx_classifier_get_threshold(classifier, level) ? 1 : 0;
  return 0;
}

int qmx_algorithm_verify_image_classified(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count,
                                          qmx_image* image, int32_t level, qmx_classifier* classifier,
                                          int32_t* decision, qmx_transform** transform, int32_t* candidate_index,
                                          int32_t* template_index, qmx_template** probe_template,
                                          int32_t* class_result) {
  // class_result is reset before the argument check, so it reads -1 on every early return.
  if (class_result) *class_result = -1;
  if (!classifier || !class_result) return LIB_ERR_BAD_ARGUMENT;
  const int rc = qmx_algorithm_verify_image(algorithm, candidates, count, image, level, decision, transform,
                                            candidate_index, template_index, probe_template);
  // A failed match or no match returns the verify code as it is, with no scoring and class_result
  // left at -1.
  if (rc != 0 || *decision == 0) return rc;
  const int scored = qmx_classifier_score(classifier, image, class_result);
  if (scored == 0) return 0;
  *decision = 0;
  if (transform) {
    qmx_transform_release(*transform);
    *transform = nullptr;
  }
  if (probe_template) {
    qmx_template_release(*probe_template);
    *probe_template = nullptr;
  }
  if (candidate_index) *candidate_index = 0;
  if (template_index) *template_index = 0;
  return scored;
}
