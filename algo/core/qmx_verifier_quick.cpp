// The quick verifier of every first stage: orientation and ridge-period
// histograms of the two block maps, without any alignment.
#include <cstdlib>

#include "formats_matchers/qmx_fusion.h"
#include "formats_matchers/qmx_fourier_match.h"
#include "qmx_context.h"
#include "qmx_multipart.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "qmx_verifier.h"
#include "qmx_verifier_internal.h"

namespace {

constexpr uint8_t kQuickFeatures = 3;
// The third feature rewards block maps whose stored parts are of like size.
constexpr int32_t kLengthBonus = 300;

}  // namespace

extern "C" {

int qmx_verifier_quick_match(qmx_context* context, qmx_template* a, qmx_template* b, uint16_t** features,
                             uint8_t* score_type, qmx_transform** transform) {
  (void)context;
  if (!features || !score_type) return LIB_ERR_BAD_ARGUMENT;
  *features = nullptr;
  *score_type = 0;
  if (transform) {
    qmx_transform_release(*transform);
    *transform = nullptr;
  }
  if (!a || !b) return LIB_ERR_BAD_ARGUMENT;

  uint16_t out[2] = {0, 0};
  uint16_t third = 0;
  int rc = 0;
  if (qmx_template_get_type(a) == 'B' && qmx_template_get_type(b) == 'B') {
    rc = qmx_spectral_quick_match(a->data, a->length, b->data, b->length, out);
  } else {
    const uint8_t* map_a = nullptr;
    const uint8_t* map_b = nullptr;
    uint32_t length_a = 0, length_b = 0;
    rc = qmx_template_get_part(a, 'B', &map_a, &length_a);
    if (rc == 0) rc = qmx_template_get_part(b, 'B', &map_b, &length_b);
    if (rc != 0) return rc;
    uint8_t* dec_a = nullptr;
    uint8_t* dec_b = nullptr;
    uint32_t dec_length_a = 0, dec_length_b = 0;
    rc = qmx_fusion_spectral_to_matcher(map_a, length_a, &dec_a, &dec_length_a, nullptr, nullptr, nullptr, nullptr, 1,
                                        nullptr, nullptr);
    if (rc == 0) {
      rc = qmx_fusion_spectral_to_matcher(map_b, length_b, &dec_b, &dec_length_b, nullptr, nullptr, nullptr, nullptr,
                                          1, nullptr, nullptr);
    }
    if (rc != 0) {
      free(dec_a);
      free(dec_b);
      // A map that does not decode is a bad part; memory is memory.
      return rc == LIB_ERR_NO_MEMORY ? rc : LIB_ERR_BAD_FORMAT;
    }
    rc = qmx_spectral_quick_match(dec_a, dec_length_a, dec_b, dec_length_b, out);
    if (dec_length_a == dec_length_b) {
      // Floored at 0: parts more than 300 bytes apart earn nothing (as a
      // 16-bit difference it wrapped to a large bonus).
      const int64_t gap = static_cast<int64_t>(length_a) - length_b;
      const int64_t bonus = kLengthBonus - (gap < 0 ? -gap : gap);
      third = static_cast<uint16_t>(bonus > 0 ? bonus : 0);
    }
    free(dec_a);
    free(dec_b);
  }
  if (rc != 0) return qmx_result_code(rc);
  const uint16_t values[kQuickFeatures] = {out[0], out[1], third};
  return qmx_verifier_hand_out_features(values, kQuickFeatures, nullptr, transform, features, score_type);
}

int qmx_verifier_decide_type3(qmx_context* context, qmx_template* a, qmx_template* b, const uint16_t* features,
                              uint8_t score_type, const qmx_verifier_model* model, uint16_t* score) {
  (void)context;
  (void)a;
  (void)b;
  (void)model;
  if (!score) return LIB_ERR_BAD_ARGUMENT;
  *score = 0;
  if (score_type != kQuickFeatures || !features) return QMX_VERIFIER_OTHER;
  // Computed wide and held at the top of the scale.
  const uint32_t sum = (static_cast<uint32_t>(features[2]) + features[1]) * 3 + static_cast<uint32_t>(features[0]) * 2;
  *score = static_cast<uint16_t>(sum > 0xFFFF ? 0xFFFF : sum);
  return 0;
}

const qmx_verifier_descriptor qmx_verifier_quick = {qmx_verifier_quick_match, qmx_verifier_decide_type3};

}  // extern "C"
