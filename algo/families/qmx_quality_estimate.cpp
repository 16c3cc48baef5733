#include "qmx_quality_estimate.h"
#include "qmx_quality_estimate_internal.h"

#include <cstring>

#include "imk_images.h"
#include "imk_quality.h"
#include "lib_result.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_feature_model.h"
#include "qmx_image.h"
#include "qmx_quality.h"
#include "qmx_quality_features_internal.h"

namespace {

// The resolution an estimate measures at and the scale of its base measure.
struct Family {
  int32_t dpi;
  int32_t tolerance;
  uint32_t scale;
};
constexpr Family k500 = {500, 8, 1};
constexpr Family k250 = {250, 4, 2};

int32_t distance(int32_t a, int32_t b) { return a > b ? a - b : b - a; }

// Base measures of one image at the family's resolution, and the
// block-spectrum features when asked for.
struct Measures {
  uint8_t quality = 0;
  uint16_t area = 0;  // mm^2
  uint8_t condition = 0;
  uint16_t features[QMX_QUALITY_FEATURE_COUNT] = {};
};

// With `base` the base measures of this image at this family are known (an
// earlier measure of the same pixels) and are taken instead of measured again.
int measure(qmx_image* image, const Family& family, bool with_features, Measures* out,
            const Measures* base = nullptr) {
  const int32_t hres = qmx_image_get_hres(image);
  if (hres == 0 || hres != qmx_image_get_vres(image)) return LIB_ERR_UNSUPPORTED;
  // The nearest of the image's resolution, its half and its double that
  // lies within the tolerance; otherwise the family's own.
  int32_t t = family.dpi;
  if (distance(hres, family.dpi) <= family.tolerance) {
    t = hres;
  } else if (distance(hres / 2, family.dpi) <= family.tolerance) {
    t = hres / 2;
  } else if (distance(2 * hres, family.dpi) <= family.tolerance) {
    t = 2 * hres;
  }
  qmx_image* resampled = nullptr;
  qmx_image* measured = image;
  if (t != hres) {
    resampled = qmx_image_set_resolution(image, static_cast<uint16_t>(t), static_cast<uint16_t>(t));
    if (resampled == nullptr) return LIB_ERR_NO_MEMORY;
    measured = resampled;
  }
  const uint32_t rows = qmx_image_get_rows(measured);
  const uint32_t cols = qmx_image_get_cols(measured);
  const uint32_t n = rows * cols;
  uint8_t* pixels = qmx_image_get_pixels(measured);
  int rc = 0;
  if (pixels == nullptr && n != 0) rc = LIB_ERR_NO_MEMORY;  // a lazy source that could not be fetched
  int32_t area = 0;
  if (rc == 0 && base == nullptr) {
    const int measured_base = imk_image_quality_scale(pixels, rows, cols, &out->quality, &area, &out->condition,
                                                      family.scale);
    if (measured_base != 0) rc = qmx_result_code(measured_base);
  }
  if (rc == 0 && with_features) {
    imk_image header{pixels, static_cast<int32_t>(rows), static_cast<int32_t>(cols), static_cast<int32_t>(cols), 1};
    // Features that could not be measured would read as "no ridge
    // structure"; the image is not graded on them.
    if (qmx_quality_features_run(&header, out->features, nullptr) != 0) rc = LIB_ERR_NO_MEMORY;
  }
  qmx_image_release(resampled);
  if (rc != 0) return rc;
  if (base != nullptr) {
    out->quality = base->quality;
    out->area = base->area;
    out->condition = base->condition;
    return 0;
  }

  // Finger area in mm^2: pixels * (25.4 / t)^2 in integer steps. Kept in 64
  // bits so that no image size wraps it; the grade holds 16 bits.
  const uint64_t pixels_in = area < 0 ? 0 : (static_cast<uint64_t>(area) < n ? static_cast<uint64_t>(area) : n);
  const uint64_t per_pixel = family.scale == 1 ? 250000u / static_cast<uint32_t>(t)
                                               : 4u * (62500u / static_cast<uint32_t>(t));
  const uint64_t mm2 = (((pixels_in * per_pixel) >> 2) / 97) / static_cast<uint32_t>(t);
  out->area = static_cast<uint16_t>(mm2 > 0xFFFF ? 0xFFFF : mm2);
  return 0;
}

// A new quality object attached to the image, the caller's reference in *out.
int attach(qmx_image* image, uint8_t quality, uint16_t area, uint8_t condition, qmx_quality** out) {
  qmx_quality* q = qmx_quality_create(quality, area, condition);
  if (q == nullptr) return LIB_ERR_NO_MEMORY;
  qmx_image_set_quality(image, q);
  *out = q;
  return 0;
}

int estimate(qmx_image* image, const Family& family, qmx_quality** out) {
  if (image == nullptr || out == nullptr) return LIB_ERR_BAD_ARGUMENT;
  Measures m;
  const int rc = measure(image, family, false, &m);
  if (rc != 0) return rc;
  return attach(image, m.quality, m.area, m.condition, out);
}

// Model scores over [quality, area, condition, F0..F21].
uint16_t model_score(const Measures& m, const qmx_feature_model* model) {
  uint16_t v[QMX_QUALITY_MODEL_ROWS] = {m.quality, m.area, m.condition};
  memcpy(v + 3, m.features, sizeof(m.features));
  return qmx_feature_model_score(v, nullptr, model, QMX_QUALITY_MODEL_ROWS, 1);
}

// No ridge structure (an even wavelength field without orientation spread)
// or too little contrast.
bool structureless(const uint16_t* features) {
  return (features[9] <= 30 && features[11] == 0) || features[21] < 4;
}

int compare(qmx_image* a, qmx_image* b, uint32_t scale, int32_t* same) {
  if (a == nullptr || b == nullptr || same == nullptr) {
    if (same) *same = 0;
    return LIB_ERR_BAD_ARGUMENT;
  }
  *same = 0;
  const uint32_t rows = qmx_image_get_rows(a);
  const uint32_t cols = qmx_image_get_cols(a);
  if (rows != qmx_image_get_rows(b) || cols != qmx_image_get_cols(b)) return LIB_ERR_BAD_ARGUMENT;
  const uint8_t* pa = qmx_image_get_pixels(a);
  const uint8_t* pb = qmx_image_get_pixels(b);
  if ((pa == nullptr || pb == nullptr) && rows * cols != 0) return LIB_ERR_NO_MEMORY;
  const int32_t n = imk_image_difference_scale(pa, pb, rows, cols, scale);
  // The measure's own failures (-9 without memory) are failures here too,
  // not "not the same".
  if (n < 0) return n == -LIB_ERR_NO_MEMORY ? LIB_ERR_NO_MEMORY : LIB_ERR_BAD_SIZE;
  *same = static_cast<uint32_t>(n) <= rows * cols / 10 ? 1 : 0;
  return 0;
}

}  // namespace

uint8_t qmx_tarro_quality_grade(uint8_t base_quality, const uint16_t* features, uint16_t quality_score) {
  if (base_quality == 0) return 0;
  const int32_t score = structureless(features) ? 30000 : quality_score;
  const int32_t quality = 1 + (9999 * (25000 - score)) / 25000;
  return static_cast<uint8_t>(quality < 1 ? 1 : (quality > 100 ? 100 : quality));
}

void qmx_tarro_scores_from(uint8_t base_quality, uint16_t area_mm2, uint8_t condition, const uint16_t* features,
                           uint16_t score_a, uint16_t score_b, uint8_t* quality, uint8_t* area,
                           uint8_t* condition_out, uint16_t* skin, uint16_t* artificial) {
  int32_t art = 1 + (9999 * (15000 - static_cast<int32_t>(score_a))) / 15000;
  art = art < 1 ? 1 : art;
  int32_t sk = 1 + (9999 * (8000 - static_cast<int32_t>(score_b))) / 6500;
  sk = sk < 1 ? 1 : (sk > 10000 ? 10000 : sk);
  const bool gated = structureless(features) || base_quality == 0;
  *quality = gated ? 0 : base_quality;
  *area = static_cast<uint8_t>(area_mm2);  // sensor areas lie far below 256 mm^2
  *condition_out = condition;
  *skin = gated ? 0 : static_cast<uint16_t>(sk);
  *artificial = gated ? 0 : static_cast<uint16_t>(art);
}

int tarro_image_quality(qmx_context*, qmx_image* image, qmx_quality** out) {
  if (image == nullptr || out == nullptr) return LIB_ERR_BAD_ARGUMENT;
  Measures m;
  const int rc = measure(image, k500, true, &m);
  if (rc != 0) return rc;
  const uint8_t quality = qmx_tarro_quality_grade(m.quality, m.features, model_score(m, tarro_quality_model));
  return attach(image, quality, m.area, m.condition, out);
}

int qmx_image_quality_500(qmx_context*, qmx_image* image, qmx_quality** out) { return estimate(image, k500, out); }

int qmx_image_quality_250(qmx_context*, qmx_image* image, qmx_quality** out) { return estimate(image, k250, out); }

int qmx_quality_compare_images(qmx_context*, qmx_image* a, qmx_image* b, int32_t* same) {
  return compare(a, b, 1, same);
}

int qmx_quality_compare_images_500(qmx_context*, qmx_image* a, qmx_image* b, int32_t* same) {
  return compare(a, b, 1, same);
}

int qmx_quality_compare_images_250(qmx_context*, qmx_image* a, qmx_image* b, int32_t* same) {
  const uint16_t hres = qmx_image_get_hres(b);
  return compare(a, b, hres >= 241 && hres <= 259 ? 2 : 1, same);
}

namespace {

int scores(qmx_context* context, qmx_image* image, const Measures* base, uint8_t* quality, uint8_t* area,
           uint8_t* condition, uint16_t* skin, uint16_t* artificial) {
  if (context == nullptr || image == nullptr || quality == nullptr || area == nullptr || condition == nullptr ||
      skin == nullptr || artificial == nullptr) {
    return LIB_ERR_BAD_ARGUMENT;
  }
  Measures m;
  const int rc = measure(image, k500, true, &m, base);
  if (rc != 0) return rc;
  qmx_tarro_scores_from(m.quality, m.area, m.condition, m.features, model_score(m, tarro_quality_model),
                        model_score(m, tarro_skin_model), quality, area, condition, skin, artificial);
  return 0;
}

}  // namespace

int tarro_image_quality_scores(qmx_context* context, qmx_image* image, uint8_t* quality, uint8_t* area,
                               uint8_t* condition, uint16_t* skin, uint16_t* artificial) {
  return scores(context, image, nullptr, quality, area, condition, skin, artificial);
}

int tarro_image_quality_scores_graded(qmx_context* context, qmx_image* image, const qmx_quality* graded,
                                      uint8_t* quality, uint8_t* area, uint8_t* condition, uint16_t* skin,
                                      uint16_t* artificial) {
  if (graded == nullptr) return LIB_ERR_BAD_ARGUMENT;
  Measures base;
  base.quality = qmx_quality_get_quality(graded);
  base.area = qmx_quality_get_area(graded);
  base.condition = qmx_quality_get_condition(graded);
  return scores(context, image, &base, quality, area, condition, skin, artificial);
}

extern "C" {
const qmx_quality_descriptor qmx_quality_tarro = {tarro_image_quality, qmx_quality_compare_images};
const qmx_quality_descriptor qmx_quality_500 = {qmx_image_quality_500, qmx_quality_compare_images_500};
const qmx_quality_descriptor qmx_quality_250 = {qmx_image_quality_250, qmx_quality_compare_images_250};
}
