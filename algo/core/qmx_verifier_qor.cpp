// The qor verifier of every second stage: the match-on-card matcher on the
// two compact cards gives a first alignment and score; the spectral matcher
// then compares the two block maps, at that alignment when the cards agreed
// well enough, else with a search of its own. Thirty features come out of
// both, with the transform of the better-founded alignment.
#include <cstdlib>

#include "formats_matchers/qmx_fusion.h"
#include "formats_matchers/qmx_lc_moc.h"
#include "formats_matchers/qmx_moc_wrapper.h"
#include "formats_matchers/qmx_fourier_match.h"
#include "qmx_context.h"
#include "qmx_math.h"
#include "qmx_multipart.h"
#include "qmx_params.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "qmx_verifier.h"
#include "qmx_verifier_internal.h"

namespace {

constexpr uint8_t kQorFeatures = 30;

// Words of the match-on-card extra-score record.
constexpr int kMocScore = 0;
constexpr int kMocStatus = 2;
constexpr int kMocMatched = 4;
constexpr int kMocFirstValue = 3;
// Words of the spectral extra-score record.
constexpr int kSpectralScore = 0;
constexpr int kSpectralStatus = 2;
constexpr int kSpectralFirstValue = 3;

// Cards that agree on at least this many minutiae fix the pose.
constexpr uint16_t kTrustedPairs = 8;
constexpr uint32_t kCardScaleNum = 197;  // card units (0.1 mm) to pixels at 500 dpi
constexpr uint32_t kCardScaleDen = 100;

// What the probe card's neighbour lists are kept under in the probe's memo.
constexpr uint32_t kProbeListsMemo = 'L';

void delete_lists(void* lists) { qmx_moc_probe_lists_delete(static_cast<qmx_moc_probe_lists*>(lists)); }

// The neighbour lists of the probe card, which identification compares with
// every kept template: kept in the probe's memo, where they fill as the
// comparisons go. NULL outside identification and when they cannot be kept;
// the card matcher then builds them for each comparison.
qmx_moc_probe_lists* probe_lists(qmx_context* context, const uint8_t* card, uint32_t length) {
  if (const void* kept = qmx_context_probe_memo(context, kProbeListsMemo, card, length))
    return static_cast<qmx_moc_probe_lists*>(const_cast<void*>(kept));
  if (!qmx_context_get_item(context, QMX_CONTEXT_KEY_PROBE_MEMO)) return nullptr;
  qmx_moc_probe_lists* lists = qmx_moc_probe_lists_create();
  if (!lists) return nullptr;
  if (qmx_context_keep_in_probe_memo(context, kProbeListsMemo, card, length, lists, delete_lists) != LIB_OK) {
    qmx_moc_probe_lists_delete(lists);
    return nullptr;
  }
  return lists;
}

struct decoded_map {
  uint8_t* data = nullptr;
  uint32_t length = 0;
  int x_offset = 0;
  int y_offset = 0;
};

// ⌊25 √q + 0.5⌋: the largest k with (2k - 1)² ≤ 2500 q.
uint32_t quality_norm(int32_t q) { return (qmx_sqrt_32(2500u * static_cast<uint32_t>(q)) + 1) / 2; }

int32_t clamp_quality(int32_t q) { return q < 0 ? 0 : (q > 100 ? 100 : q); }

uint8_t search_flags_low(int32_t size_id, uint16_t matched, int32_t full_search, int32_t hr_range, int32_t r360) {
  uint32_t flags = QMX_SPECTRAL_EXTRA | QMX_SPECTRAL_RAW_SCORE;
  const bool trusted = matched >= kTrustedPairs;
  if (size_id >= 4 && size_id <= 9) {
    if (trusted) flags |= QMX_SPECTRAL_AT_POSE;
  } else if (!full_search || trusted) {
    flags |= QMX_SPECTRAL_AT_POSE;
  }
  if (size_id != 1 && size_id != 2) flags |= QMX_SPECTRAL_NO_SAMPLING;
  if (hr_range) flags |= QMX_SPECTRAL_WIDE_FINE;
  if (r360) {
    flags |= QMX_SPECTRAL_FULL_TURN;
    if ((size_id == 8 || size_id == 9) && !(flags & QMX_SPECTRAL_AT_POSE)) flags |= QMX_SPECTRAL_SQUARE;
  }
  return static_cast<uint8_t>(flags);
}

int spectral_match(qmx_context* context, qmx_template* a, qmx_template* b, uint16_t** features,
                   uint8_t* score_type, qmx_transform** transform, int skip_fine) {
  if (!features || !score_type) return LIB_ERR_BAD_ARGUMENT;
  *features = nullptr;
  *score_type = 0;
  if (transform) {
    qmx_transform_release(*transform);
    *transform = nullptr;
  }
  if (!a || !b) return LIB_ERR_BAD_ARGUMENT;
  int32_t size_id = qmx_param_get(context, QMX_PARAM_ALGORITHM_SENSOR_SIZE);
  if (size_id == 0) size_id = 2;
  const int32_t r360 = qmx_param_get(context, QMX_PARAM_ALGORITHM_360);

  const uint8_t *card_a = nullptr, *card_b = nullptr, *map_a = nullptr, *map_b = nullptr;
  uint32_t card_a_length = 0, card_b_length = 0, map_a_length = 0, map_b_length = 0;
  int rc = qmx_template_get_part(a, QMX_TEMPLATE_ISO_COMPACT_CARD, &card_a, &card_a_length);
  if (rc == 0) rc = qmx_template_get_part(a, 'B', &map_a, &map_a_length);
  if (rc == 0) rc = qmx_template_get_part(b, QMX_TEMPLATE_ISO_COMPACT_CARD, &card_b, &card_b_length);
  if (rc == 0) rc = qmx_template_get_part(b, 'B', &map_b, &map_b_length);
  if (rc != 0) return rc;
  // The ridge-curvature records go along only when both templates have one.
  const uint8_t *curve_a = nullptr, *curve_b = nullptr;
  uint32_t curve_a_length = 0, curve_b_length = 0;
  const bool curves = qmx_template_get_part(a, 'S', &curve_a, &curve_a_length) == 0 &&
                      qmx_template_get_part(b, 'S', &curve_b, &curve_b_length) == 0 && curve_a_length == 4 &&
                      curve_b_length == 4;

  uint16_t moc[QMX_MOC_RECORD_WORDS] = {};
  moc[1] = QMX_MOC_RECORD_ASK;
  qmx_moc_pose moc_pose{};
  rc = qmx_moc_enroll_verify_kept(card_a, card_a_length, card_b, card_b_length, &moc_pose, 0, nullptr, moc,
                                  r360 ? QMX_MOC_EXTRA | QMX_MOC_WIDE_ROTATION : QMX_MOC_EXTRA,
                                  probe_lists(context, card_b, card_b_length));
  if (rc != 0) return qmx_result_code(rc);
  const int32_t moc_dx = moc_pose.dx * static_cast<int32_t>(kCardScaleNum) / static_cast<int32_t>(kCardScaleDen);
  const int32_t moc_dy = moc_pose.dy * static_cast<int32_t>(kCardScaleNum) / static_cast<int32_t>(kCardScaleDen);

  decoded_map da, db;
  rc = qmx_fusion_spectral_to_matcher(map_a, map_a_length, &da.data, &da.length, &da.y_offset, &da.x_offset, nullptr,
                                      nullptr, skip_fine, nullptr, curves ? curve_a : nullptr);
  if (rc == 0) {
    rc = qmx_fusion_spectral_to_matcher(map_b, map_b_length, &db.data, &db.length, &db.y_offset, &db.x_offset,
                                        nullptr, nullptr, skip_fine, nullptr, curves ? curve_b : nullptr);
  }
  if (rc != 0) {
    free(da.data);
    free(db.data);
    // A map that does not decode is a bad part; memory is memory.
    return rc == LIB_ERR_NO_MEMORY ? rc : LIB_ERR_BAD_FORMAT;
  }

  const int32_t full_search =
      qmx_param_get(context, QMX_PARAM_QOR_FSEARCH) || qmx_param_get(context, QMX_PARAM_QOR_SPECTRAL_FULLSEARCH);
  const uint8_t low = search_flags_low(size_id, moc[kMocMatched], full_search,
                                       qmx_param_get(context, QMX_PARAM_QOR_SPECTRAL_INCREASE_HR_SEARCH_RANGE),
                                       r360);
  uint32_t mode = low;
  if (qmx_param_get(context, QMX_PARAM_QOR_SPECTRAL_LOW_LATENCY)) mode += QMX_SPECTRAL_LOW_LATENCY;

  const uint32_t need = qmx_spectral_match_required_mem(da.data, da.length, db.data, db.length, mode);
  void* work = need ? malloc(need) : nullptr;
  if (!work) {
    free(da.data);
    free(db.data);
    return need ? LIB_ERR_NO_MEMORY : QMX_VERIFIER_OTHER;
  }
  // The card pose, moved from the image frame into the block maps' frames,
  // whose origins lie at each grid's offset.
  const qmx_alignment_pose hint =
      qmx_alignment_hint(moc_pose.rotation, moc_dx, moc_dy, da.x_offset, da.y_offset, db.x_offset, db.y_offset);
  qmx_spectral_pose pose{hint.angle, hint.dx, hint.dy};
  uint16_t spectral[QMX_SPECTRAL_RECORD_WORDS] = {};
  spectral[1] = QMX_SPECTRAL_RECORD_ASK;
  rc = qmx_spectral_match(work, need, da.data, da.length, db.data, db.length, 0, spectral, nullptr, &pose, mode);
  free(work);
  free(da.data);
  free(db.data);
  if (rc != 0) return rc;

  int32_t qa = 0, qb = 0;
  qmx_template_quality(a, nullptr, nullptr, &qa);
  qmx_template_quality(b, nullptr, nullptr, &qb);
  // The image-size byte may hold anything up to 255; qualities run 0..100.
  qa = clamp_quality(qa);
  qb = clamp_quality(qb);
  const int32_t q_max = qa > qb ? qa : qb;
  const uint32_t norm = quality_norm(q_max > 60 ? q_max : 60);
  uint32_t spectral_score = norm ? static_cast<uint32_t>(spectral[kSpectralScore]) * 232u / norm : 0;
  if (spectral_score > 0xFFFF) spectral_score = 0xFFFF;

  // The spectral pose back in the image frame, the frame of the card pose.
  const qmx_alignment_pose found =
      qmx_alignment_hint(pose.angle, pose.x, pose.y, -da.x_offset, -da.y_offset, -db.x_offset, -db.y_offset);
  uint32_t distance = 0, angle_gap = 0;
  if (spectral_score && moc[kMocScore]) {
    const int64_t ex = static_cast<int64_t>(found.dx) - moc_dx, ey = static_cast<int64_t>(found.dy) - moc_dy;
    const int64_t squared = ex * ex + ey * ey;
    distance = qmx_sqrt_32(static_cast<uint32_t>(squared > 0xFFFFFFFFll ? 0xFFFFFFFFll : squared));
    angle_gap = qmx_angle_difference(moc_pose.rotation, found.angle);
  }

  if ((moc[kMocStatus] != 1 && moc[kMocStatus] != 9) || (spectral[kSpectralStatus] != 1 &&
                                                          spectral[kSpectralStatus] != 17)) {
    return QMX_VERIFIER_OTHER;
  }
  uint16_t f[kQorFeatures];
  f[0] = moc[kMocScore];
  for (int i = 0; i < 8; ++i) f[1 + i] = moc[kMocFirstValue + i];
  f[9] = static_cast<uint16_t>(spectral_score);
  for (int i = 0; i < 16; ++i) f[10 + i] = spectral[kSpectralFirstValue + i];
  f[26] = static_cast<uint16_t>(distance);
  f[27] = static_cast<uint16_t>(angle_gap);
  f[28] = static_cast<uint16_t>(qa > qb ? qa - qb : qb - qa);
  f[29] = static_cast<uint16_t>(qmx_sqrt_32(static_cast<uint32_t>(6400 - 64 * q_max)));

  qmx_transform* pair_pose = nullptr;
  if (transform) {
    const int32_t dpi = qmx_param_get(context, QMX_PARAM_EXTRACTOR_DPI);
    const bool at_card_pose = (low & QMX_SPECTRAL_AT_POSE) != 0;
    pair_pose = at_card_pose ? qmx_transform_create(static_cast<int16_t>(moc_dx), static_cast<int16_t>(moc_dy),
                                                    moc_pose.rotation, static_cast<int16_t>(dpi))
                             : qmx_transform_create(static_cast<int16_t>(found.dx), static_cast<int16_t>(found.dy),
                                                    found.angle, static_cast<int16_t>(dpi));
    if (!pair_pose) return LIB_ERR_NO_MEMORY;
  }
  return qmx_verifier_hand_out_features(f, kQorFeatures, pair_pose, transform, features, score_type);
}

}  // namespace

extern "C" {

int qmx_verifier_spectral_match(qmx_context* context, qmx_template* a, qmx_template* b, uint16_t** features,
                                uint8_t* score_type, qmx_transform** transform) {
  return spectral_match(context, a, b, features, score_type, transform, 1);
}

int qmx_verifier_spectral_match_alt(qmx_context* context, qmx_template* a, qmx_template* b, uint16_t** features,
                                    uint8_t* score_type, qmx_transform** transform) {
  return spectral_match(context, a, b, features, score_type, transform, 0);
}

const qmx_verifier_descriptor qmx_verifier_qor = {qmx_verifier_spectral_match, qmx_verifier_decide_type30};
const qmx_verifier_descriptor qmx_verifier_qor_alt = {qmx_verifier_spectral_match_alt, qmx_verifier_decide_type30};

}  // extern "C"
