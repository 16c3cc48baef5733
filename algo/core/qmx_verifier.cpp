// Running a verifier with a model, and judging its score at a level.
#include <cstdlib>

#include "formats_matchers/qmx_fusion.h"
#include "qmx_context.h"
#include "qmx_math.h"
#include "qmx_multipart.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "qmx_verifier.h"
#include "qmx_verifier_internal.h"

namespace {

// Marks a table cell with no threshold, and is the threshold output whenever none was computed.
constexpr uint16_t kNoDecision = 0xFFFF;

// The two rows a template count falls between.
void rows_for_count(uint32_t n, int* low, int* high) {
  // Picks the two rows of QMX_THRESHOLD_ROW_COUNTS that bracket the count. A count of 0 or 1 gives
  // row 0 twice, so nothing is interpolated. A count of 5 gives rows 2 and 3 (counts 4 and 8).
  // Anything above 32 gives rows 5 and 6, which extrapolates past 64.
  if (n < 2) {
    *low = *high = 0;
  } else if (n == 2) {
    *low = 0, *high = 1;
  } else if (n <= 4) {
    *low = 1, *high = 2;
  } else if (n <= 8) {
    *low = 2, *high = 3;
  } else if (n <= 16) {
    *low = 3, *high = 4;
  } else if (n <= 32) {
    *low = 4, *high = 5;
  } else {
    *low = 5, *high = 6;
  }
}

}  // namespace

extern "C" {

const qmx_verifier_model* qmx_verifier_find_model(const qmx_verifier_model* const* list,
                                                  const qmx_verifier_descriptor* verifier, int32_t variant) {
  if (!list) return nullptr;
  // The list ends at a NULL entry; a verifier matches by pointer, and the variant matches after
  // truncation to 16 bits, so 65536 finds variant 0.
  for (; *list; ++list) {
    if ((*list)->verifier == verifier && (*list)->variant == static_cast<int16_t>(variant)) return *list;
  }
  return nullptr;
}

int qmx_verifier_run(qmx_context* context, const qmx_verifier_descriptor* verifier, const qmx_verifier_model* model,
                     qmx_template* a, qmx_template* b, uint16_t* score, qmx_transform** transform) {
  // Outputs are cleared before any check, so even a NULL model leaves a zero score; a NULL model
  // is reported ahead of the other argument checks.
  if (score) *score = 0;
  if (transform) *transform = nullptr;
  if (!model) return QMX_VERIFIER_OTHER;
  if (!verifier || !score || !transform) return LIB_ERR_BAD_ARGUMENT;
  uint16_t* features = nullptr;
  uint8_t score_type = 0;
  int rc = verifier->match(context, a, b, &features, &score_type, transform);
  if (rc == 0) {
    // The model must expect the feature count the match produced, and must carry at least one of
    // its two tables.
    if (model->score_type != score_type || (!model->coefficients && !model->feature_model)) {
      rc = QMX_VERIFIER_OTHER;
    } else {
      rc = verifier->decide(context, a, b, features, score_type, model, score);
    }
  }
  // The features are owned here and are freed whatever the result.
  free(features);
  if (rc != 0) {
    // A failed run hands out nothing.
    qmx_transform_release(*transform);
    *transform = nullptr;
    *score = 0;
  }
  return rc;
}

int qmx_verifier_decision(qmx_context* context, uint16_t score, int32_t count, int32_t level,
                          const qmx_threshold_table* table, int32_t* decision, uint16_t* threshold) {
  (void)context;
  if (decision) *decision = 0;
  if (threshold) *threshold = kNoDecision;
  if (!table) return QMX_VERIFIER_NO_TABLE;
  const qmx_threshold_table& t = *table;
  // Checked before the arguments, so a bad table is reported ahead of a bad level or a missing
  // output.
  if (t[QMX_THRESHOLD_ROWS - 1][QMX_THRESHOLD_LEVELS - 1] == 0) return QMX_VERIFIER_OTHER;
  if (!decision || level < 0 || level > QMX_LEVEL_MAX) return LIB_ERR_BAD_ARGUMENT;

  // Only the low 8 bits count: 300 reads as 44, and -1 as 255.
  const uint32_t n = static_cast<uint32_t>(count) & 0xFF;
  int low = 0, high = 0;
  rows_for_count(n, &low, &high);
  const uint16_t lo = t[low][level], hi = t[high][level];
  if (lo == kNoDecision || hi == kNoDecision) return QMX_VERIFIER_NO_TABLE;

  // Computed wide and held to 16 bits: counts above 64 extrapolate, and a
  // table may fall from one row to the next; a wrapped value would read as
  // a low threshold that accepts.
  int64_t value = lo;
  if (low != high) {
    const int64_t c_low = QMX_THRESHOLD_ROW_COUNTS[low], c_high = QMX_THRESHOLD_ROW_COUNTS[high];
    // Linear in the count between the two rows, truncated toward zero. With 5 templates, 100 at
    // row count 4 and 200 at 8, the threshold is 100 + 1 * 100 / 4 = 125.
    value = lo + (static_cast<int64_t>(n) - c_low) * (static_cast<int64_t>(hi) - lo) / (c_high - c_low);
  }
  if (value < 0) value = 0;
  if (value > 0xFFFF) value = 0xFFFF;
  // A score equal to the threshold decides 0; only a higher score decides 1.
  const auto limit = static_cast<uint16_t>(value);
  *decision = limit < score ? 1 : 0;
  if (threshold) *threshold = limit;
  return 0;
}

int32_t qmx_level_add(int32_t level, int32_t delta) {
  // The score-only level passes through whatever the delta.
  if (level == QMX_LEVEL_SCORE_ONLY) return QMX_LEVEL_SCORE_ONLY;
  // Levels are 16-bit quantities.
  const auto sum = static_cast<int16_t>(static_cast<uint16_t>((static_cast<uint32_t>(level) + delta) & 0xFFFF));
  // The sum wraps in 16 bits before it is clamped: 26 + 5 gives 27, 3 - 5 gives 0, and 40000 reads
  // as negative and gives 0.
  if (sum < 0) return 0;
  return sum > QMX_LEVEL_MAX ? QMX_LEVEL_MAX : sum;
}

int qmx_template_quality(const qmx_template* tpl, int32_t* columns, int32_t* rows, int32_t* quality) {
  // The defaults are written before the NULL check, so callers see 192, 192 and 0 even on failure.
  if (columns) *columns = 192;
  if (rows) *rows = 192;
  if (quality) *quality = 0;
  if (!tpl) return LIB_ERR_BAD_ARGUMENT;
  const uint8_t* data = tpl->data;
  uint32_t length = tpl->length;
  // A 'T' container is read through its 'C' part; if that part cannot be had, the reader's code is
  // returned.
  if (qmx_template_get_type(tpl) == 'T') {
    const int rc = qmx_multipart_get(tpl, 'C', &data, &length);
    if (rc != 0) return rc;
  }
  tlv_element size_part{};
  int rc = qmx_fusion_to_parts(data, length, nullptr, nullptr, nullptr, &size_part);
  if (rc != 0) return rc;
  int r = 0, c = 0;
  uint8_t q = 0;
  rc = qmx_fusion_idim_to_parts(size_part.value, size_part.length, &r, &c, &q);
  if (rc != 0) return rc;
  if (columns) *columns = c;
  if (rows) *rows = r;
  if (quality) *quality = q;
  return 0;
}

qmx_alignment_pose qmx_alignment_hint(uint8_t angle, int32_t dx, int32_t dy, int32_t xa, int32_t ya, int32_t xb,
                                      int32_t yb) {
  // Q14 trigonometry with 64-bit products, so xa * c cannot overflow before the shift.
  const int64_t c = qmx_cos_(angle), s = qmx_sin_(angle);
  qmx_alignment_pose pose;
  pose.angle = angle;
  pose.dx = static_cast<int32_t>(dx + ((xa * c - ya * s) >> 14) - xb);
  pose.dy = static_cast<int32_t>(dy + ((xa * s + ya * c) >> 14) - yb);
  return pose;
}

}  // extern "C"

const qmx_verifier_model* qmx_verifier_search_model(qmx_context* context, const qmx_verifier_model* const* models,
                                                    const qmx_verifier_descriptor* verifier) {
  // Variant 0 is preferred when qmx_context_get_360 is nonzero, variant 1 otherwise; the other
  // variant is the fallback.
  const int32_t preferred = qmx_context_get_360(context) != 0 ? 0 : 1;
  const qmx_verifier_model* model = qmx_verifier_find_model(models, verifier, preferred);
  return model ? model : qmx_verifier_find_model(models, verifier, 1 - preferred);
}

int qmx_verifier_join_features(const uint16_t* first, uint8_t first_count, const uint16_t* second,
                               uint8_t second_count, uint8_t total, uint16_t** joined) {
  *joined = nullptr;
  // The sum is taken in int, so 200 + 100 never matches an 8-bit total. On a mismatch nothing is
  // allocated and *joined stays NULL.
  int rc = first_count + second_count == total ? 0 : QMX_VERIFIER_OTHER;
  uint16_t* f = nullptr;
  if (rc == 0) {
    f = static_cast<uint16_t*>(malloc(total * sizeof(uint16_t)));
    if (!f) rc = LIB_ERR_NO_MEMORY;
  }
  if (rc == 0) {
    for (int i = 0; i < first_count; ++i) f[i] = first[i];
    for (int i = 0; i < second_count; ++i) f[first_count + i] = second[i];
    *joined = f;
  }
  return rc;
}

void qmx_verifier_hand_out(qmx_transform** output, qmx_transform* transform) {
  // A transform already in the output is released before being replaced; with no output, the new
  // transform is released instead.
  if (output) {
    qmx_transform_release(*output);
    *output = transform;
  } else {
    qmx_transform_release(transform);
  }
}

int qmx_verifier_hand_out_features(const uint16_t* values, uint8_t count, qmx_transform* found,
                                   qmx_transform** transform, uint16_t** features, uint8_t* score_type) {
  // The count doubles as the score type. On allocation failure, found is released; a NULL found
  // leaves the transform output untouched.
  auto* f = static_cast<uint16_t*>(malloc(count * sizeof(uint16_t)));
  if (!f) {
    qmx_transform_release(found);
    return LIB_ERR_NO_MEMORY;
  }
  for (int i = 0; i < count; ++i) f[i] = values[i];
  if (found) qmx_verifier_hand_out(transform, found);
  *features = f;
  *score_type = count;
  return 0;
}

// Runs two match slots on the same pair and joins their features, the first slot's ahead of the
// second's, into total entries. keep_first picks whose transform is handed out, and the other is
// released. A failure of the first slot is returned at once.
int qmx_verifier_chain(qmx_context* context, qmx_template* a, qmx_template* b, qmx_match_slot first,
                       qmx_match_slot second, uint8_t total, int keep_first, uint16_t** features,
                       uint8_t* score_type, qmx_transform** transform) {
  if (!features || !score_type) return LIB_ERR_BAD_ARGUMENT;
  *features = nullptr;
  *score_type = 0;
  uint16_t* f1 = nullptr;
  uint8_t n1 = 0;
  qmx_transform* t1 = nullptr;
  int rc = first(context, a, b, &f1, &n1, &t1);
  if (rc != 0) return rc;
  // The second stage works on a copy, so that the first's alignment can be
  // the one handed out.
  qmx_transform* t2 = t1 ? qmx_transform_copy(t1) : nullptr;
  // If the transform cannot be copied, the chain fails rather than running the second slot without
  // the first slot's alignment.
  if (t1 && !t2) rc = LIB_ERR_NO_MEMORY;
  uint16_t* f2 = nullptr;
  uint8_t n2 = 0;
  if (rc == 0) rc = second(context, a, b, &f2, &n2, &t2);
  uint16_t* joined = nullptr;
  if (rc == 0) rc = qmx_verifier_join_features(f1, n1, f2, n2, total, &joined);
  // Both feature arrays are freed on every path from here on; joined holds whatever is kept.
  free(f1);
  free(f2);
  if (rc != 0) {
    qmx_transform_release(t1);
    qmx_transform_release(t2);
    return rc;
  }
  qmx_verifier_hand_out(transform, keep_first ? t1 : t2);
  qmx_transform_release(keep_first ? t2 : t1);
  *features = joined;
  *score_type = total;
  return 0;
}
