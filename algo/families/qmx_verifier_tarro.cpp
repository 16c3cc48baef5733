// The keypoint stage's verifiers: the tarro matcher started from the
// alignment of the stages before it.
#include <cstdlib>

#include "qmx_math.h"
#include "qmx_multipart.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "qmx_verifier.h"
#include "qmx_verifier_internal.h"
#include "tarro.h"

namespace {

constexpr uint8_t kTarroStageFeatures = 4;
constexpr uint8_t kTarroFeatures = 61;
constexpr int32_t kTarroDpi = 500;

// The tarro match of the 'O' parts started from `hint`: the score, the
// distance and angle between the hint and the alignment found, and that
// alignment as a new transform (at 500 dpi).
int tarro_features(qmx_template* a, qmx_template* b, const qmx_transform* hint, uint16_t out[4],
                   qmx_transform** found) {
  const uint8_t *part_a = nullptr, *part_b = nullptr;
  uint32_t length_a = 0, length_b = 0;
  int rc = qmx_template_get_part(a, 'O', &part_a, &length_a);
  if (rc == 0) rc = qmx_template_get_part(b, 'O', &part_b, &length_b);
  if (rc != 0) return rc;
  int16_t dx = 0, dy = 0;
  uint8_t angle = 0;
  qmx_transform_get(hint, &dx, &dy, &angle, kTarroDpi);
  tarro_transform xf = {dx, dy, angle};
  int16_t* score = nullptr;
  uint8_t matched = 0;
  rc = tarro_match(part_a, length_a, part_b, length_b, &score, &matched, &xf);
  if (rc != 0) return rc;
  const int16_t value = *score;
  free(score);
  if (matched != 1) return QMX_VERIFIER_OTHER;
  const int64_t ex = static_cast<int64_t>(xf.dx) - dx, ey = static_cast<int64_t>(xf.dy) - dy;
  const int64_t squared = ex * ex + ey * ey;
  out[0] = static_cast<uint16_t>(value);
  out[1] = static_cast<uint16_t>(qmx_sqrt_32(static_cast<uint32_t>(squared > 0xFFFFFFFFll ? 0xFFFFFFFFll : squared)));
  out[2] = qmx_angle_difference(angle, xf.angle);
  out[3] = 0;
  if (found) {
    *found = qmx_transform_create(static_cast<int16_t>(xf.dx), static_cast<int16_t>(xf.dy), xf.angle, kTarroDpi);
    if (!*found) return LIB_ERR_NO_MEMORY;
  }
  return 0;
}

}  // namespace

extern "C" {

int qmx_verifier_tarro_stage_match(qmx_context* context, qmx_template* a, qmx_template* b, uint16_t** features,
                                   uint8_t* score_type, qmx_transform** transform) {
  (void)context;
  if (!features || !score_type) return LIB_ERR_BAD_ARGUMENT;
  *features = nullptr;
  *score_type = 0;
  // The keypoint stage refines the alignment of the stages before it.
  if (!transform || !*transform) return QMX_VERIFIER_NO_TABLE;
  uint16_t values[kTarroStageFeatures];
  qmx_transform* found = nullptr;
  const int rc = tarro_features(a, b, *transform, values, &found);
  if (rc != 0) return rc;
  return qmx_verifier_hand_out_features(values, kTarroStageFeatures, found, transform, features, score_type);
}

// The alignment handed on is the spectral stage's, not the keypoints'.
int qmx_verifier_tarro_match(qmx_context* context, qmx_template* a, qmx_template* b, uint16_t** features,
                             uint8_t* score_type, qmx_transform** transform) {
  return qmx_verifier_chain(context, a, b, qmx_verifier_vyn_match, qmx_verifier_tarro_stage_match, kTarroFeatures,
                            1, features, score_type, transform);
}

const qmx_verifier_descriptor qmx_verifier_tarro_stage = {qmx_verifier_tarro_stage_match, qmx_verifier_decide_type4};
const qmx_verifier_descriptor qmx_verifier_tarro = {qmx_verifier_tarro_match, qmx_verifier_decide_type61};

}  // extern "C"
