/*
 * Helpers shared by the identification stages. They pick a stage's verifier models, build and free
 * a candidate's items, run the stage's match and decision verifiers on one item, and prune and
 * rank the items in play. A candidate's storage owns every item for the candidate's whole life.
 * Its items array is an ordered list of pointers into storage that pruning shortens and sorting
 * reorders, so clearing must walk storage rather than items. Features from qmx_identify_match go
 * to qmx_identify_append, which caps them per item, and qmx_identify_decide then scores over all
 * of them.
 */
#include <cstring>

#include "lib_result.h"
#include "qmx_context.h"
#include "qmx_identify_internal.h"
#include "qmx_multipart.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "qmx_verifier.h"
#include "qmx_verifier_internal.h"

void qmx_identify_stage_models(qmx_context* context, const qmx_verifier_model* const* models,
                               const qmx_stage* stage, const qmx_verifier_model** m1,
                               const qmx_verifier_model** m2) {
  // A NULL stage hands a NULL verifier to both model lookups.
  const qmx_verifier_descriptor* verifier = stage ? stage->decision_verifier : nullptr;
  const qmx_verifier_model* first = qmx_verifier_search_model(context, models, verifier);
  *m1 = first;
  if (m2) {
    *m2 = qmx_verifier_find_model(models, verifier, 2);
    // When no variant-2 model is found, m2 is the same model as m1, so a caller asking for both
    // gets the first model twice.
    if (!*m2) *m2 = first;
  }
}

bool qmx_identify_candidate_init(qmx_identify_candidate* candidate, uint32_t count) {
  memset(candidate, 0, sizeof(*candidate));
  // -1 marks that no comparison is pending. With a count of 0 the candidate gets no arrays and
  // both counts stay 0.
  candidate->cursor = -1;
  if (count == 0) return true;
  candidate->storage = static_cast<qmx_identify_item*>(calloc(count, sizeof(qmx_identify_item)));
  candidate->items = static_cast<qmx_identify_item**>(malloc(count * sizeof(qmx_identify_item*)));
  if (!candidate->storage || !candidate->items) {
    free(candidate->storage);
    free(candidate->items);
    candidate->storage = nullptr;
    candidate->items = nullptr;
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) candidate->items[i] = &candidate->storage[i];
  candidate->storage_count = count;
  candidate->item_count = count;
  return true;
}

void qmx_identify_candidate_clear(qmx_identify_candidate* candidate) {
  if (!candidate) return;
  // Items leave `items` when pruned but stay in `storage`, which owns them all.
  for (uint32_t i = 0; i < candidate->storage_count; ++i) {
    qmx_template_release(candidate->storage[i].tpl);
    qmx_transform_release(candidate->storage[i].own);
    qmx_transform_release(candidate->storage[i].match);
    qmx_transform_release(candidate->storage[i].earlier);
  }
  free(candidate->storage);
  free(candidate->items);
  candidate->storage = nullptr;
  candidate->items = nullptr;
  candidate->storage_count = 0;
  candidate->item_count = 0;
}

int qmx_identify_match(qmx_context* context, const qmx_stage* stage, qmx_identify_item* item, qmx_template* probe,
                       uint16_t** features, uint8_t* count) {
  *features = nullptr;
  *count = 0;
  const qmx_verifier_descriptor* verifier = stage->match_verifier;
  if (!verifier || !verifier->match) return LIB_ERR_OTHER;
  const int rc = verifier->match(context, item->tpl, probe, features, count, &item->match);
  // A success that reports features but hands none back is turned into an error, so no caller
  // reads count entries from NULL.
  if (rc == 0 && *count && !*features) return LIB_ERR_OTHER;
  if (rc != 0) {
    // On failure any features are freed here, so the caller has nothing to free whatever the code.
    free(*features);
    *features = nullptr;
    *count = 0;
  }
  return rc;
}

int qmx_identify_append(qmx_identify_item* item, uint16_t* features, uint8_t count) {
  // Ownership of features passes in on both paths. For example, an item holding 120 features given
  // 10 more would reach 130 > 128, so the batch is freed and the item is left unchanged.
  if (item->feature_count + count > QMX_IDENTIFY_MAX_FEATURES) {
    free(features);
    return LIB_ERR_NO_MEMORY;
  }
  if (count) memcpy(item->features + item->feature_count, features, count * sizeof(uint16_t));
  item->feature_count += count;
  free(features);
  return 0;
}

int qmx_identify_decide(qmx_context* context, const qmx_stage* stage, qmx_identify_item* item, qmx_template* probe,
                        const qmx_verifier_model* model, uint16_t* score) {
  *score = 0;
  const qmx_verifier_descriptor* verifier = stage->decision_verifier;
  if (!verifier || !verifier->decide) return LIB_ERR_OTHER;
  // feature_count never passes 128 because of the cap in qmx_identify_append, so narrowing it to
  // uint8_t loses nothing.
  return verifier->decide(context, item->tpl, probe, item->features, static_cast<uint8_t>(item->feature_count),
                          model, score);
}

namespace {

bool item_has_part(const qmx_identify_item* item, int32_t type) {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  return qmx_template_get_part(item->tpl, static_cast<uint32_t>(type), &data, &length) == 0 && length > 0;
}

}  // namespace

void qmx_identify_keep_with_part(qmx_identify_candidate* candidate, int32_t type) {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < candidate->item_count; ++i) {
    qmx_identify_item* item = candidate->items[i];
    // Compacting in place keeps the survivors in their order. Dropped items stay in storage, where
    // qmx_identify_candidate_clear still releases them.
    if (item_has_part(item, type)) candidate->items[kept++] = item;
  }
  candidate->item_count = kept;
}

bool qmx_identify_has_part(const qmx_identify_candidate* candidate, int32_t type) {
  for (uint32_t i = 0; i < candidate->item_count; ++i) {
    if (item_has_part(candidate->items[i], type)) return true;
  }
  return false;
}

void qmx_identify_sort_items(qmx_identify_candidate* candidate) {
  // Insertion sort: stable, and a candidate holds at most 255 items.
  qmx_identify_item** items = candidate->items;
  for (uint32_t i = 1; i < candidate->item_count; ++i) {
    qmx_identify_item* item = items[i];
    uint32_t j = i;
    // Strict < moves an item only past lower scores, which keeps ties in their order. For example,
    // scores 5, 9, 5 become 9, 5, 5, with the two fives as they were.
    while (j > 0 && items[j - 1]->score < item->score) {
      items[j] = items[j - 1];
      --j;
    }
    items[j] = item;
  }
}

const qmx_threshold_table* qmx_identify_table(const qmx_verifier_model* model) {
  return model ? model->thresholds : nullptr;
}

