// The spectral stage's verifiers: the alignment features of the two spectral
// maps, refined from the alignment of the stages before, and the decision
// verifier that makes the whole qor-then-spectral comparison of a pair.
#include <cstdlib>

#include "qmx_context.h"
#include "qmx_multipart.h"
#include "qmx_params.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "qmx_verifier.h"
#include "qmx_verifier_internal.h"
#include "spectral_align.h"
#include "spectral_map.h"

namespace {

constexpr uint8_t kVynStageFeatures = 27;
constexpr uint8_t kVynFeatures = 57;

// The search and comparison settings of the spectral stage.
constexpr qmx_spectral_alignment_params kParams = {4, 16, 32, 7, 96, 256, 1, 21, 21, 21, 64};

// What the probe's decoded map is kept under in the probe's memo.
constexpr uint32_t kDecodedMapMemo = 'M';

void delete_map(void* map) { qmx_feature_map_delete(static_cast<qmx_feature_map*>(map)); }

// The decoded map of the probe, which identification compares with every
// kept template of every finger at this stage: decoded once and kept in the
// probe's memo. NULL outside identification and when the map does not
// decode or cannot be kept; the comparison then decodes it itself, as it
// reports what is wrong with it.
const qmx_feature_map* probe_map(qmx_context* context, const uint8_t* map, uint32_t length) {
  if (const void* kept = qmx_context_probe_memo(context, kDecodedMapMemo, map, length))
    return static_cast<const qmx_feature_map*>(kept);
  if (!qmx_context_get_item(context, QMX_CONTEXT_KEY_PROBE_MEMO)) return nullptr;
  qmx_feature_map* decoded = nullptr;
  if (qmx_feature_map_decode(map, length, &decoded) != LIB_OK) return nullptr;
  if (qmx_context_keep_in_probe_memo(context, kDecodedMapMemo, map, length, decoded, delete_map) != LIB_OK) {
    qmx_feature_map_delete(decoded);
    return nullptr;
  }
  return decoded;
}

}  // namespace

extern "C" {

int qmx_verifier_vyn_stage_match(qmx_context* context, qmx_template* a, qmx_template* b, uint16_t** features,
                                 uint8_t* score_type, qmx_transform** transform) {
  if (!features || !score_type) return LIB_ERR_BAD_ARGUMENT;
  *features = nullptr;
  *score_type = 0;
  // The spectral stage refines the alignment of the stages before it.
  if (!transform || !*transform) return QMX_VERIFIER_NO_TABLE;
  const uint8_t *map_a = nullptr, *map_b = nullptr;
  uint32_t length_a = 0, length_b = 0;
  int rc = qmx_template_get_part(a, 'M', &map_a, &length_a);
  if (rc == 0) rc = qmx_template_get_part(b, 'M', &map_b, &length_b);
  if (rc != 0) return rc;
  const int32_t dpi = qmx_param_get(context, QMX_PARAM_EXTRACTOR_DPI);
  int16_t dx = 0, dy = 0;
  uint8_t angle = 0;
  qmx_transform_get(*transform, &dx, &dy, &angle, dpi);
  qmx_spectral_pose pose = {angle, dx, dy};
  uint16_t values[QMX_SPECTRAL_ALIGNMENT_VALUES];
  uint32_t count = QMX_SPECTRAL_ALIGNMENT_VALUES;
  const qmx_feature_map* decoded = probe_map(context, map_b, length_b);
  rc = decoded ? qmx_spectral_alignment_features_decoded(map_a, length_a, decoded, values, &count, &pose, &kParams)
               : qmx_spectral_alignment_features(map_a, length_a, map_b, length_b, values, &count, &pose, &kParams);
  if (rc != 0) return qmx_result_code(rc);
  if (count != kVynStageFeatures) return QMX_VERIFIER_NO_TABLE;
  qmx_transform* refined = qmx_transform_create(static_cast<int16_t>(pose.x), static_cast<int16_t>(pose.y),
                                                pose.angle, static_cast<int16_t>(dpi));
  if (!refined) return LIB_ERR_NO_MEMORY;
  return qmx_verifier_hand_out_features(values, kVynStageFeatures, refined, transform, features, score_type);
}

int qmx_verifier_vyn_match(qmx_context* context, qmx_template* a, qmx_template* b, uint16_t** features,
                           uint8_t* score_type, qmx_transform** transform) {
  return qmx_verifier_chain(context, a, b, qmx_verifier_spectral_match, qmx_verifier_vyn_stage_match, kVynFeatures,
                            0, features, score_type, transform);
}

const qmx_verifier_descriptor qmx_verifier_vyn_stage = {qmx_verifier_vyn_stage_match, qmx_verifier_decide_none};
const qmx_verifier_descriptor qmx_verifier_vyn = {qmx_verifier_vyn_match, qmx_verifier_decide_type57};

}  // extern "C"
