/*
 * Scores a probe against a caller's plain array of templates through a chain of stages, using the
 * identification candidate machinery. Each template becomes one candidate item holding a reference
 * to it, and score_stage matches, extends and decides every item. Before each following stage, the
 * items are filtered by that stage's part type, sorted and cut. Scoring ends at the end of the
 * chain or before the first stage flagged to stop link scoring, and the best items are copied into
 * the caller's results.
 */
#include "qmx_link_scores.h"

#include "lib_result.h"
#include "qmx_algorithm.h"
#include "qmx_identify_internal.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "qmx_verifier.h"

namespace {

bool stops_link_scoring(const qmx_stage* stage) { return (stage->flags & QMX_STAGE_FLAG_LINK_STOP) != 0; }

// Compares every item but the probe itself in one stage.
int score_stage(qmx_context* context, const qmx_stage* stage, qmx_identify_candidate* candidate,
                qmx_template* probe, int32_t level, const qmx_verifier_model* model) {
  for (uint32_t i = 0; i < candidate->item_count; ++i) {
    qmx_identify_item* item = candidate->items[i];
    // Scores are reset first, so the probe's own item reads 0; a failing match, append or decide
    // aborts the whole stage with that code.
    item->score = 0;
    if (item->tpl == probe) continue;
    uint16_t* features = nullptr;
    uint8_t count = 0;
    int rc = qmx_identify_match(context, stage, item, probe, &features, &count);
    if (rc == 0) rc = qmx_identify_append(item, features, count);
    if (rc == 0) rc = qmx_identify_decide(context, stage, item, probe, model, &item->score);
    if (rc != 0) return rc;
    if (stage->flags & QMX_STAGE_FLAG_NO_CARRY) item->feature_count = 0;
    int32_t decision = 0;
    // A verifier failure is taken as decision 0 rather than as an error.
    if (qmx_verifier_decision(context, item->score, 1, level, qmx_identify_table(model), &decision, nullptr) != 0) {
      decision = 0;
    }
    item->decision = decision;
  }
  return 0;
}

}  // namespace

int qmx_link_scores(qmx_template* const* templates, uint32_t count, const qmx_stage_chain* stages,
                    qmx_context* context, qmx_template* probe, int32_t level, uint8_t* n, qmx_link_result* results,
                    const qmx_verifier_model* const* models) {
  if (!n || !stages || !probe || (count && !templates) || (*n && !results)) return LIB_ERR_BAD_ARGUMENT;
  // *n is cleared before any work, so every error returns with zero results written.
  const uint32_t wanted = *n;
  *n = 0;
  qmx_identify_candidate candidate;
  if (!qmx_identify_candidate_init(&candidate, count)) return LIB_ERR_NO_MEMORY;
  for (uint32_t i = 0; i < count; ++i) {
    candidate.storage[i].template_index = static_cast<int32_t>(i);
    candidate.storage[i].tpl = qmx_template_retain(templates[i]);
  }
  int rc = 0;
  for (const qmx_stage* stage = stages->first; stage && !stops_link_scoring(stage) && rc == 0;
       stage = stage->next) {
    const qmx_verifier_model* model = nullptr;
    qmx_identify_stage_models(context, models, stage, &model, nullptr);
    rc = score_stage(context, stage, &candidate, probe, level, model);
    if (rc != 0) break;
    const qmx_stage* next = stage->next;
    if (next && !stops_link_scoring(next)) {
      qmx_identify_keep_with_part(&candidate, next->type);
      qmx_identify_sort_items(&candidate);
      // The survivors are cut to the larger of the wanted count and the next stage's keep. For
      // example, 3 wanted with keep 10 leaves 10 items, and 12 wanted leaves 12.
      const uint32_t keep = wanted > next->keep ? wanted : next->keep;
      if (candidate.item_count > keep) candidate.item_count = keep;
    } else {
      qmx_identify_sort_items(&candidate);
    }
  }
  if (rc == 0) {
    uint32_t written = 0;
    for (; written < wanted && written < candidate.item_count; ++written) {
      const qmx_identify_item* item = candidate.items[written];
      // Each result takes its own transform reference, so the results stay valid after the
      // candidate is cleared below.
      results[written] = {item->score, item->decision, qmx_transform_retain(item->match), item->template_index};
    }
    *n = static_cast<uint8_t>(written);
  }
  qmx_identify_candidate_clear(&candidate);
  return rc;
}

void qmx_link_results_release(qmx_link_result* results, uint32_t n) {
  if (!results) return;
  for (uint32_t i = 0; i < n; ++i) {
    qmx_transform_release(results[i].transform);
    results[i].transform = nullptr;
  }
}
