// Identification of a captured image against the enrolled fingers, with the
// reasons of a non-match, and the update of a matched finger's multitemplate.
#include <cstring>

#include "fp_algo_internal.h"
#include "fp_algorithm.h"
#include "fp_ta_config.h"
#include "fp_ta_status.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_identify.h"
#include "qmx_image.h"
#include "qmx_quality.h"
#include "qmx_quality_estimate.h"
#include "qmx_template.h"
#include "qmx_verify.h"
#include "svm_image.h"

namespace {

struct Thresholds {
  uint32_t quality, area, condition, skin, artificial;
};

Thresholds identify_thresholds() {
  if (fp_config == nullptr) return {};
  return {fp_config->identify_min_quality, fp_config->identify_min_area, fp_config->identify_min_condition,
          fp_config->identify_min_skin, fp_config->identify_min_artificial};
}

// The finger verdict of the classification the option asks for; the caller's
// record takes the quality scores' grades. `graded` is the raw image's
// grading at 500 dpi when the caller has it (else null): the scores then
// take its base measures instead of measuring them again.
bool classify(const fp_algo_option_t* option, qmx_context* context, qmx_image* raw, const qmx_quality* graded,
              fp_quality_info* quality, const Thresholds& t) {
  bool finger = false;
  if (option->classify_flags & 1) {
    uint8_t q = 0, area = 0, condition = 0;
    uint16_t skin = 0, artificial = 0;
    const int scored =
        graded != nullptr
            ? tarro_image_quality_scores_graded(context, raw, graded, &q, &area, &condition, &skin, &artificial)
            : tarro_image_quality_scores(context, raw, &q, &area, &condition, &skin, &artificial);
    if (scored != 0) {
      FP_ALGO_LOG("Get Quality Failed ");
    } else {
      if (quality != nullptr) {
        quality->quality = q;
        quality->condition = condition;
        quality->coverage = area;
      }
      FP_ALGO_LOG("quality = %d ", q);
      FP_ALGO_LOG("condition = %d ", condition);
      FP_ALGO_LOG("area = %d ", area);
      FP_ALGO_LOG("skin_score = %d ", skin);
      FP_ALGO_LOG("artificial_score = %d ", artificial);
      finger = q >= t.quality && area >= t.area && condition >= t.condition && skin >= t.skin &&
               artificial >= t.artificial;
      FP_ALGO_LOG("%s", finger ? "qmx classified result: true" : "qmx classified result: false");
    }
  }
  if (option->classify_flags & 2) {
    double result = 0.0;
    // The classifier works on (and overwrites) the raw image's own copy. A
    // size it does not take leaves the verdict as it was; when it was to be
    // the only judge, a sensor it cannot judge is not called "not a finger".
    const int32_t rc = svm_image_predict(qmx_image_get_pixels(raw), qmx_image_get_cols(raw), qmx_image_get_rows(raw),
                                         &result);
    if (rc == 0) {
      const int32_t whole = static_cast<int32_t>(result);
      FP_ALGO_LOG("predict result = %d ", whole);
      fp_algo_set_finger_flag(whole > 0 ? 1 : 0);
      if (result > 0.0) {
        FP_ALGO_LOG("predict result: It's a finger! ");
        finger = true;
      } else {
        FP_ALGO_LOG("predict result: False trigger! ");
      }
    } else if (rc == CLASSIFY_ERR_SIZE && (option->classify_flags & 1) == 0) {
      finger = true;
    }
  }
  return finger;
}

// The wrapper's code for a library failure of identification.
int32_t identify_failure(int lib_rc) {
  return lib_rc == LIB_ERR_NO_MEMORY ? FP_TA_ERR_OUT_OF_MEMORY : FP_TA_ERR_FAILED;
}

}  // namespace

int32_t fp_algo_level(int32_t level) {
  if (level < 0) return 0;
  return level > 28 ? 28 : level;
}

bool fp_algo_candidates_usable(const fp_template_handle* candidates, int32_t count) {
  if (candidates == nullptr || count < 1 || count > 255) return false;
  for (int32_t i = 0; i < count; ++i) {
    if (candidates[i] == nullptr || *candidates[i] == nullptr) return false;
  }
  return true;
}

qmx_template** fp_algo_candidate_list(const fp_template_handle* candidates, int32_t count) {
  auto* list = static_cast<qmx_template**>(malloc(sizeof(qmx_template*) * static_cast<size_t>(count)));
  if (list == nullptr) return nullptr;
  for (int32_t i = 0; i < count; ++i) list[i] = *candidates[i];
  return list;
}

int32_t identifyImage(vorantis_frame_t* frame, const fp_template_handle* candidates, int32_t count, int32_t* index,
                      int32_t* score, fp_quality_info* quality, void*, fp_template_handle* matched) {
  int32_t idx = -FP_IDENTIFY_ERROR_UNMATCH;
  if (score != nullptr) *score = 0;
  if (matched != nullptr) *matched = nullptr;
  if (!fp_algo_frame_usable(frame)) {
    FP_ALGO_LOG("[remsk][identifyImage2] -------- img is empty ");
    if (index != nullptr) *index = idx;
    return 0;
  }
  FP_ALGO_LOG("[func]   identifyImage() 20160120");
  FP_ALGO_LOG("[func]   caditate_count = %d ", count);
  fp_algo_set_finger_flag(1);

  fp_algo_built built{};
  fp_algo_build(frame->width, frame->height, &built);
  int32_t result = 0;
  qmx_image* raw = nullptr;
  qmx_image* probe = nullptr;
  // Candidates to compare with but no algorithm to do it: a failure (no
  // memory for it, most likely), not a verdict on the finger.
  if (fp_algo_candidates_usable(candidates, count) && (built.option == nullptr || built.algorithm == nullptr)) {
    FP_ALGO_LOG("[remsk] no algorithm for identification");
    idx = -1;
    result = FP_TA_ERR_FAILED;
  } else if (built.option != nullptr) {
    const uint16_t dpi = static_cast<uint16_t>(built.option->dpi);
    qmx_context* context = qmx_algorithm_get_context(built.algorithm);
    // The capture as it came, also when an earlier operation has already
    // preprocessed the frame in place.
    raw = qmx_image_create(frame->height, frame->width, dpi, dpi,
                           fp_algo_unpreprocessed(frame->pixels, frame->width, frame->height), 0);
    fp_algo_preprocess_in_place(built.option, context, frame->pixels, frame->width, frame->height);
    probe = fp_algo_frame_image(frame, dpi, false);

    int32_t decision = 0;
    int32_t candidate = -1;
    qmx_template* probe_template = nullptr;
    int rc = LIB_ERR_BAD_ARGUMENT;
    bool listed = true;
    const bool usable = fp_algo_candidates_usable(candidates, count);
    if (usable && (raw == nullptr || probe == nullptr)) rc = LIB_ERR_NO_MEMORY;
    if (usable && raw != nullptr && probe != nullptr) {
      qmx_template** list = fp_algo_candidate_list(candidates, count);
      if (list == nullptr) {
        FP_ALGO_LOG("[lutov] malloc failed in line: %d", 1430);
        listed = false;
      } else {
        FP_ALGO_LOG("[lutov] before verify template.");
        FP_ALGO_LOG("[lutov] ver_far: %d", built.option->verify_level);
        rc = qmx_algorithm_verify_image(built.algorithm, list, static_cast<uint8_t>(count), probe,
                                        fp_algo_level(built.option->verify_level), &decision, nullptr, &candidate,
                                        nullptr, &probe_template);
        FP_ALGO_LOG("[remsk] T1C_7 qmx_algorithm_verify_image ");
        free(list);
      }
    }
    if (!listed) {
      // No list, no identification: a failure, not a miss.
      idx = -1;
      result = FP_TA_ERR_OUT_OF_MEMORY;
    } else if (usable && rc != 0 && rc != LIB_ERR_BAD_FORMAT) {
      // The library could not decide (no memory): that is no verdict on the
      // finger, so it is no miss either. A probe with nothing any template
      // can be compared with (LIB_ERR_BAD_FORMAT; a blank frame) is a miss,
      // graded below; stored fingers the library cannot read are dropped
      // when the group loads.
      FP_ALGO_LOG("[remsk] verification failed: %d", rc);
      qmx_template_release(probe_template);
      idx = -1;
      result = identify_failure(rc);
    } else if (rc == 0 && decision == 1 && candidate >= 0 && candidate < count) {
      idx = candidate;
      FP_ALGO_LOG("[remsk]    decision: MATCH, match index:%d, update deferred. ", candidate);
      if (probe_template != nullptr) {
        FP_ALGO_LOG("malloc verify_template.");
        fp_template_handle handle = nullptr;
        if (matched != nullptr) handle = static_cast<fp_template_handle>(malloc(sizeof(fp_template_cell)));
        if (handle != nullptr) {
          *handle = probe_template;
          *matched = handle;
        } else {
          qmx_template_release(probe_template);
        }
      }
      result = 1;
    } else {
      if (rc != 0) FP_ALGO_LOG("[remsk] verification failed: %d", rc);
      FP_ALGO_LOG("[remsk] else");
      FP_ALGO_LOG("[remsk] Not match!");
      qmx_template_release(probe_template);
      int32_t mask = FP_IDENTIFY_ERROR_UNMATCH;
      const Thresholds t = identify_thresholds();
      qmx_context* grading = qmx_context_create();
      qmx_quality* q = nullptr;
      uint32_t area = 0, grade = 0;
      if (grading != nullptr && raw != nullptr) qmx_image_quality_500(grading, raw, &q);
      if (q != nullptr) {
        area = qmx_quality_get_area(q);
        grade = qmx_quality_get_quality(q);
        FP_ALGO_LOG("[lutov] image area:%d!", static_cast<int32_t>(area));
        FP_ALGO_LOG("[remsk] image quality:%d!", static_cast<int32_t>(grade));
        if (quality != nullptr) {
          quality->coverage = static_cast<uint16_t>(area);
          quality->quality = static_cast<uint8_t>(grade);
          quality->condition = qmx_quality_get_condition(q);
        }
      }
      if (area < t.area) {
        // Log readers look for this line whole, without the library prefix.
        fp_log_printf("[lutov] match failed for low coverage:%d, thr:%d!", static_cast<int32_t>(area),
                      static_cast<int32_t>(t.area));
        mask |= FP_IDENTIFY_ERROR_PARTIAL;
      }
      if (grade < t.quality) mask |= FP_IDENTIFY_ERROR_DIRTY;
      if (built.option->classify_flags != 0 && raw != nullptr && !classify(built.option, grading, raw, q, quality, t)) {
        mask |= FP_IDENTIFY_ERROR_NONFINGER;
      }
      if (q != nullptr) qmx_quality_delete(q);
      qmx_context_release(grading);
      idx = -mask;
      if (mask & FP_IDENTIFY_ERROR_UNMATCH) FP_ALGO_LOG("ERROR_UNMATCH\\n");
      if (mask & FP_IDENTIFY_ERROR_NONFINGER) FP_ALGO_LOG("ERROR_NONFINGER\\n");
      if (mask & FP_IDENTIFY_ERROR_PARTIAL) FP_ALGO_LOG("ERROR_PARTIAL\\n");
      if (mask & FP_IDENTIFY_ERROR_DIRTY) FP_ALGO_LOG("ERROR_DIRTY\\n");
    }
  }
  qmx_image_release(raw);
  qmx_image_release(probe);
  fp_algo_unbuild(&built, "[remsk][identifyImageVesmorIC] -------- pOpt is null",
                  "[remsk][identifyImageVesmorIC] -------- algorithm is null");
  if (index != nullptr) *index = idx;
  return result;
}

int32_t update_template(vorantis_frame_t* frame, fp_template_handle probe, const fp_template_handle* candidates,
                        int32_t count, int32_t index, uint16_t* score) {
  // Only a candidate that is there can be updated: an index outside the
  // candidates of the last identification (a non-match leaves a negative
  // one), or a place whose template has gone, builds nothing.
  if (!fp_algo_frame_usable(frame) || candidates == nullptr || index < 0 || index >= count ||
      candidates[index] == nullptr || *candidates[index] == nullptr) {
    return FP_TA_ERR_FAILED;
  }
  fp_algo_built built{};
  fp_algo_build(frame->width, frame->height, &built);
  if (built.option == nullptr || built.algorithm == nullptr) {
    fp_algo_unbuild(&built, "[remsk][update_template] -------- pOpt is null",
                    "[remsk][update_template] -------- algorithm is null");
    return FP_TA_ERR_FAILED;
  }
  const uint16_t dpi = static_cast<uint16_t>(built.option->dpi);
  // The parts the probe lacks come from the image preprocessed as
  // identification preprocesses it, on a copy: the frame stays as it is.
  qmx_template* fresh = nullptr;
  qmx_image* image = qmx_image_create(frame->height, frame->width, dpi, dpi, frame->pixels, 0);
  if (image != nullptr) {
    fp_algo_preprocess_buffer(built.option, qmx_algorithm_get_context(built.algorithm), qmx_image_get_pixels(image),
                              frame->width, frame->height);
    int rc = 0;
    if (probe != nullptr && *probe != nullptr) {
      fresh = qmx_template_copy(*probe);
      rc = fresh != nullptr ? qmx_algorithm_extract_template_ex(built.algorithm, image, nullptr, &fresh)
                            : LIB_ERR_NO_MEMORY;
      FP_ALGO_LOG("[remsk] T1C_7 qmx_algorithm_extract_template_ex ");
    } else {
      FP_ALGO_LOG("[QMX]qmx_algorithm_extract_template in update_template Start");
      rc = qmx_algorithm_extract_template(built.algorithm, image, nullptr, &fresh);
      FP_ALGO_LOG("[QMX]qmx_algorithm_extract_template Ends");
    }
    // A template missing a stage's part is not folded in.
    if (rc != 0) {
      qmx_template_release(fresh);
      fresh = nullptr;
    }
    qmx_image_release(image);
  }
  int32_t result = 0;
  qmx_template* updated = nullptr;
  if (fresh != nullptr) {
    uint16_t s = 0;
    qmx_algorithm_compare_template(built.algorithm, candidates[index], 1, fresh, &s);
    FP_ALGO_LOG("[remsk][update_template] score = %d ", s);
    if (score != nullptr) *score = s;
    // The updated multitemplate is written straight into a packed template
    // of its own, which UPDATE_TEMPLATE hands to the database's slot as it
    // is (fp_algo_take_packed): the finger is not held a third time in a
    // packed copy while the slot still holds the old one.
    auto* packed = static_cast<fp_algo_packed_block*>(calloc(1, sizeof(fp_algo_packed_block)));
    if (packed != nullptr) {
      qmx_algorithm_update_multitemplate_placed(built.algorithm, *candidates[index], &fresh, 1,
                                                fp_algo_packed_place, packed, fp_algo_packed_release, &updated);
      if (updated == nullptr) fp_algo_packed_release(packed);
    }
    FP_ALGO_LOG("[remsk][update_template] qmx upadte mutitemplate finished !");
  }
  if (updated != nullptr) {
    // The candidate takes the updated multitemplate (this reference) in
    // place of its old one.
    qmx_template_release(*candidates[index]);
    *candidates[index] = updated;
    FP_ALGO_LOG("[remsk]    decision: MATCH and Update! ");
    result = 1;
  } else {
    FP_ALGO_LOG("[remsk]    decision: MATCH and no Update! ");
  }
  qmx_template_release(fresh);
  fp_algo_unbuild(&built, "[remsk][update_template] -------- pOpt is null",
                  "[remsk][update_template] -------- algorithm is null");
  return result;
}
