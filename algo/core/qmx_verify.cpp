/*
 * Scores a probe against multitemplates and builds, updates and re-serialises multitemplates.
 * verify walks the templates of a multitemplate's main group and runs the verifier on each. It
 * folds the best and second-best scores into one combined score and asks for a decision until one
 * accepts. It keeps the best template's match composed with that node's own transform, then
 * matches the best template again to collect its features. The raw-verify path wraps each
 * candidate as a serialised multitemplate, takes the decision verifier and model of a chosen
 * stage, and keeps the best candidate in the match result. The build and update paths read or
 * create a multitemplate, run qmx_multitemplate_update over the algorithm's stages and models, and
 * serialise the result.
 */
#include "qmx_verify.h"

#include <cstring>

#include "lib_result.h"
#include "qmx_context.h"
#include "qmx_hook.h"
#include "qmx_identify.h"
#include "qmx_match_result.h"
#include "qmx_multitemplate.h"
#include "qmx_multitemplate_internal.h"
#include "qmx_multitemplate_update.h"
#include "qmx_params.h"
#include "qmx_template.h"
#include "qmx_template_store.h"
#include "qmx_transform.h"
#include "qmx_verifier.h"

namespace {

// Length of the running list of best scores, held in descending order; only its first two entries
// feed the combined score.
constexpr int kTop = 20;
// Upper bound on the features copied into a match result; any further features the slot returned
// are dropped.
constexpr int kResultFeatures = 125;

// On success, scores holds the best combined score, then 1, then the feature count, then the
// features, so the caller must leave room for 3 + count words. On failure the index is 0, the
// decision 0 and no transform is handed out.
int verify(qmx_multitemplate* mt, const qmx_verifier_descriptor* verifier, qmx_context* context, qmx_template* probe,
           int32_t level, uint16_t* scores, int32_t* decision_out, qmx_transform** transform_out,
           int32_t* index_out, const qmx_verifier_model* model) {
  // A store with no templates has nothing to compare the probe with.
  const uint32_t e = qmx_template_store_get_count(mt->store);
  if (e == 0) return LIB_ERR_UNSUPPORTED;
  if (!verifier || !verifier->match || !verifier->decide) return LIB_ERR_OTHER;
  // Weight of the second-best score, which grows with the template count: e = 1 gives (6+60)/56 =
  // 1, e = 10 gives 120/56 = 2, e = 35 gives 270/56 = 4, and above 35 it is fixed at 5. With e =
  // 10, top scores 600 and 500 combine as (6000 + 2·500)/12 = 583.
  const uint32_t h = e <= 35 ? (6 * e + 60) / 56 : 5;
  const uint32_t weight = h + 10;
  uint16_t top[kTop] = {};
  int32_t best_score = -1;  // the first successful comparison sets the index, even at score 0
  int32_t best_index = -1;
  uint16_t best_combined = 0;
  qmx_transform* transform = nullptr;
  int32_t decided = 0;
  int error = 0;
  // The templates of the main group; the others have no place in its frame.
  uint32_t i = 0;
  // i counts positions among the aligned nodes only, so best_index matches the position that
  // qmx_multitemplate_get_aligned takes below. The loop ends as soon as error is set.
  for (const qmx_store_node* node = qmx_multitemplate_aligned_after(mt, nullptr); node && error == 0;
       node = qmx_multitemplate_aligned_after(mt, node), ++i) {
    // Without this node's own transform, its match could not be placed in the group's frame, so a
    // null here counts as a memory failure.
    qmx_transform* own = qmx_multitemplate_node_transform(mt, node);
    if (!own) {
      error = LIB_ERR_NO_MEMORY;
      break;
    }
    qmx_template* tpl = qmx_template_retain(node->tpl);
    uint16_t score = 0;
    qmx_transform* match = nullptr;
    // The stored template goes first and the probe second, the same order as the feature pass
    // below.
    int rc = qmx_verifier_run(context, verifier, model, tpl, probe, &score, &match);
    if (rc == 0) {
      // Strictly greater, so on a tie the earlier template stays best.
      if (score > best_score) {
        best_score = score;
        best_index = static_cast<int32_t>(i);
        if (match) {
          // The match is composed with the node's transform, which puts the probe in the group
          // frame. A failed compose leaves no transform and sets rc, and that ends the loop
          // through error.
          qmx_transform* placed = qmx_transform_compose(match, own);
          qmx_transform_release(transform);
          transform = placed;
          if (!placed) rc = LIB_ERR_NO_MEMORY;
        }
      }
      // Insertion keeps the list descending. Example: {900, 700, 0…} with score 800 becomes {900,
      // 800, 700, …}, and the last entry falls off. A score no greater than every entry is not
      // inserted, and an equal score goes after the entries it equals.
      for (int k = 0; k < kTop && rc == 0; ++k) {
        if (top[k] < score) {
          memmove(top + k + 1, top + k, (kTop - 1 - k) * sizeof(uint16_t));
          top[k] = score;
          break;
        }
      }
      // A single template is judged by its best score alone, with no second-best term.
      const uint16_t combined = e == 1 ? top[0] : static_cast<uint16_t>((10u * top[0] + h * top[1]) / weight);
      if (combined > best_combined) best_combined = combined;
      // The decision is asked for only until it first accepts; after that, decided stays 1 for the
      // rest of the walk. The thresholds are the model's, or none without a model.
      if (rc == 0 && !decided) {
        int32_t d = 0;
        rc = qmx_verifier_decision(context, combined, static_cast<int32_t>(e), level, model ? model->thresholds : nullptr,
                                   &d, nullptr);
        if (d == 1) decided = 1;
      }
    }
    qmx_transform_release(match);
    qmx_transform_release(own);
    qmx_template_release(tpl);
    // Any other failure is kept in error and ends the walk.
    if (rc == LIB_ERR_BAD_FORMAT) continue;  // a part missing: this template cannot be compared
    if (rc != 0) error = rc;
  }
  int result = error;
  // A walk in which no template could be compared is reported as a bad format.
  if (error == 0 && best_index < 0) result = LIB_ERR_BAD_FORMAT;
  if (result == 0) {
    // The best template once more, for its features.
    qmx_template* tpl = qmx_multitemplate_get_aligned(mt, static_cast<uint32_t>(best_index), nullptr, nullptr);
    uint16_t* features = nullptr;
    uint8_t count = 0;
    qmx_transform* match = nullptr;
    qmx_hook_enter(1);
    // A best template that cannot be fetched is treated as a memory failure.
    result = tpl && verifier && verifier->match ? verifier->match(context, tpl, probe, &features, &count, &match)
                                                : (tpl ? LIB_ERR_OTHER : LIB_ERR_NO_MEMORY);
    qmx_hook_leave(1);
    qmx_transform_release(match);
    qmx_template_release(tpl);
    if (result == 0 && scores) {
      scores[0] = best_combined;
      scores[1] = 1;
      scores[2] = count;
      if (count && features) memcpy(scores + 3, features, count * sizeof(uint16_t));
    }
    free(features);
  }
  // Any failure, including one in the feature pass, clears the index, the decision and the
  // transform.
  if (result != 0) {
    best_index = 0;
    decided = 0;
    qmx_transform_release(transform);
    transform = nullptr;
  }
  if (decision_out) *decision_out = decided;
  if (index_out) *index_out = best_index;
  // Ownership of the transform passes to the caller when asked for; otherwise it is released.
  if (transform_out) {
    *transform_out = transform;
  } else {
    qmx_transform_release(transform);
  }
  return result;
}

// Outputs are cleared first so that an early failure leaves them empty. The key is read from the
// node before the multitemplate that owns it is released, and it is 0 on failure.
int verify_serialized(qmx_template* serialized, const qmx_verifier_descriptor* verifier, qmx_context* context,
                      qmx_template* probe, int32_t level, uint16_t* scores, int32_t* decision,
                      qmx_transform** transform, int32_t* template_index, const qmx_verifier_model* model,
                      int32_t* key) {
  if (decision) *decision = 0;
  if (scores) scores[0] = 0;
  if (transform) *transform = nullptr;
  int code = 0;
  qmx_multitemplate* mt = qmx_multitemplate_read(serialized, &code);
  // A read failure other than lack of memory is reported as a bad format.
  if (!mt) return code == LIB_ERR_NO_MEMORY ? LIB_ERR_NO_MEMORY : LIB_ERR_BAD_FORMAT;
  int32_t index = 0;
  const int rc = verify(mt, verifier, context, probe, level, scores, decision, transform, &index, model);
  if (template_index) *template_index = index;
  if (key) {
    const qmx_store_node* node = rc == 0 ? qmx_multitemplate_aligned_node(mt, static_cast<uint32_t>(index)) : nullptr;
    *key = node ? node->key : 0;
  }
  qmx_multitemplate_release(mt);
  return rc;
}

// Walks n links from the first stage. A negative n, or one past the last stage, gives null.
const qmx_stage* stage_at(const qmx_algorithm* algorithm, int32_t n) {
  const qmx_stage* stage = algorithm->stages ? algorithm->stages->first : nullptr;
  for (int32_t i = 0; stage && i < n; ++i) stage = stage->next;
  return n < 0 ? nullptr : stage;
}

int32_t stage_count(const qmx_algorithm* algorithm) { return algorithm->stages ? algorithm->stages->count : 0; }

// Maps the enrolment settings onto update flags. Only building a multitemplate passes
// QMX_UPDATE_PIN_NEW; the update paths pass the unaligned flag alone.
uint32_t update_flags(const qmx_enrol_params& params) {
  return (params.update_mode ? QMX_UPDATE_UNALIGNED_OUTSIDE : 0) | (params.update_flag ? QMX_UPDATE_PIN_NEW : 0);
}

int make_multitemplate(qmx_algorithm* algorithm, qmx_template* const* templates, uint32_t count, bool flagged,
                       qmx_template** out) {
  if (out) *out = nullptr;
  if (!algorithm || !out || (count && !templates)) return LIB_ERR_BAD_ARGUMENT;
  const qmx_enrol_params& params = algorithm->enrol_params;
  qmx_multitemplate* mt = qmx_multitemplate_create(params.capacity);
  if (!mt) return LIB_ERR_NO_MEMORY;
  qmx_multitemplate_set_max_size(mt, static_cast<uint32_t>(params.size_limit));
  // flag0 is set only when no node in the store carries a nonzero first group byte.
  if (flagged) {
    bool grouped = false;
    for (const qmx_store_node* node = mt->store->first; node; node = node->next) {
      uint16_t length = 0;
      const uint8_t* group = qmx_template_store_attr_get(mt->store, node->key, QMX_ATTR_GROUP, &length);
      grouped = grouped || (group && length && group[0]);
    }
    if (!grouped) mt->flag0 = 1;
  }
  // One quota, taken from the enrolment parameters.
  const qmx_quota_request quota = {params.quota_type, params.quota};
  int rc = qmx_multitemplate_set_quotas(mt, &quota, 1);
  if (rc == 0) {
    // Every template given goes through the algorithm's stages and models at once.
    rc = qmx_multitemplate_update(mt, algorithm->stages, templates, count, algorithm->context, update_flags(params),
                                  nullptr, algorithm->models);
  }
  if (rc == 0) {
    *out = qmx_multitemplate_serialize(mt, params.serialisation_option);
    if (!*out) rc = LIB_ERR_NO_MEMORY;
  }
  // The working multitemplate is released on every path; only the serialised copy leaves.
  qmx_multitemplate_release(mt);
  return rc;
}

}  // namespace

// Unlike the serialised form, the caller keeps the multitemplate; it is never released here.
int qmx_verify_multitemplate(qmx_multitemplate* mt, const qmx_verifier_descriptor* verifier, qmx_context* context,
                             qmx_template* probe, int32_t level, uint16_t* scores, int32_t* decision,
                             qmx_transform** transform, int32_t* template_index, const qmx_verifier_model* model) {
  if (!mt || !mt->store) return LIB_ERR_BAD_ARGUMENT;
  return verify(mt, verifier, context, probe, level, scores, decision, transform, template_index, model);
}

int qmx_verify_serialized(qmx_template* multitemplate, const qmx_verifier_descriptor* verifier, qmx_context* context,
                          qmx_template* probe, int32_t level, uint16_t* scores, int32_t* decision,
                          qmx_transform** transform, int32_t* template_index, const qmx_verifier_model* model) {
  return verify_serialized(multitemplate, verifier, context, probe, level, scores, decision, transform,
                           template_index, model, nullptr);
}

// Rejects a zero count before any hook runs, then dispatches to the algorithm's own verify or to
// the default.
int qmx_algorithm_verify_raw(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count,
                             qmx_template* probe, qmx_match_result* result) {
  if (!algorithm || !candidates || count == 0 || !probe || !result) return LIB_ERR_BAD_ARGUMENT;
  qmx_verify_fn verify_op = algorithm->verify ? algorithm->verify : qmx_algorithm_verify_default;
  return verify_op(algorithm, candidates, count, probe, result);
}

int qmx_algorithm_verify_default(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count,
                                 qmx_template* probe, qmx_match_result* result) {
  if (!algorithm || (count && !candidates) || !probe || !result) return LIB_ERR_BAD_ARGUMENT;
  qmx_template** prepared = qmx_algorithm_prepare_candidates(algorithm, candidates, count);
  if (!prepared) return LIB_ERR_NO_MEMORY;
  qmx_context* context = algorithm->context;
  // The stage defaults to the last one. With no stages the link is -1, so no stage, no verifier
  // and no model are found, and the call fails with LIB_ERR_OTHER.
  const int32_t link = qmx_param_get_or(context, QMX_PARAM_VERIFIER_FORCE_RAW_LINK, stage_count(algorithm) - 1);
  const qmx_stage* stage = stage_at(algorithm, link);
  const qmx_verifier_descriptor* verifier = stage ? stage->decision_verifier : nullptr;
  const int16_t variant = static_cast<int16_t>(qmx_param_get(context, QMX_PARAM_VERIFIER_FORCE_MODEL_VARIANT));
  const qmx_verifier_model* model = verifier ? qmx_verifier_find_model(algorithm->models, verifier, variant) : nullptr;
  // Without a model the candidate loop is skipped, but the prepared candidates are still released.
  int rc = model ? 0 : LIB_ERR_OTHER;
  uint16_t best = 0;
  uint16_t* scores = rc == 0 ? static_cast<uint16_t*>(malloc(QMX_VERIFY_SCORE_WORDS * sizeof(uint16_t))) : nullptr;
  if (rc == 0 && !scores) rc = LIB_ERR_NO_MEMORY;
  for (uint32_t i = 0; i < count && rc == 0; ++i) {
    qmx_transform* transform = nullptr;
    int32_t index = 0, key = 0;
    // Level 0 and no decision output: only the raw combined score matters here.
    rc = verify_serialized(prepared[i], verifier, context, probe, 0, scores, nullptr, &transform, &index, model, &key);
    if (rc != 0) break;
    // Compared as the unsigned score it is: a later candidate wins a tie.
    if (scores[0] >= best) {
      // The copy is taken before result is touched, so a failed copy leaves the previous best
      // intact.
      qmx_template* copy = qmx_template_copy(probe);
      if (!copy) {
        qmx_transform_release(transform);
        rc = LIB_ERR_NO_MEMORY;
        break;
      }
      best = scores[0];
      qmx_transform_release(result->transform);
      // The result takes the transform, and the local is cleared so the release below frees only a
      // losing candidate's transform.
      result->transform = transform;
      transform = nullptr;
      result->raw_score = static_cast<int16_t>(best);
      // Example: a slot that returned 130 features puts 125 in the result.
      const uint32_t features = scores[2] < kResultFeatures ? scores[2] : kResultFeatures;
      result->feature_count = static_cast<int32_t>(features);
      memcpy(result->features, scores + 3, features * sizeof(uint16_t));
      qmx_template_release(result->tpl);
      result->tpl = copy;
      result->candidate_index = static_cast<int32_t>(i);
      result->template_index = index;
      result->key = key;
    }
    qmx_transform_release(transform);
  }
  free(scores);
  qmx_algorithm_release_candidates(prepared, count);
  return rc;
}

// The result lives only for this call, so the transform is retained for the caller before the
// result is released.
int qmx_algorithm_verify_raw_score(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count,
                                   qmx_template* probe, uint16_t* score, qmx_transform** transform) {
  if (score) *score = 0;
  if (transform) *transform = nullptr;
  if (!score || !probe || !candidates || !algorithm || count == 0) return LIB_ERR_BAD_ARGUMENT;
  qmx_match_result* result = qmx_match_result_create(count);
  if (!result) return LIB_ERR_NO_MEMORY;
  const int rc = qmx_algorithm_verify_raw(algorithm, candidates, count, probe, result);
  if (rc == 0) {
    *score = static_cast<uint16_t>(result->raw_score);
    if (transform) *transform = qmx_transform_retain(result->transform);
  }
  qmx_match_result_release(result);
  return rc;
}

int qmx_algorithm_make_multitemplate(qmx_algorithm* algorithm, qmx_template* const* templates, uint32_t count,
                                     qmx_template** multitemplate) {
  return make_multitemplate(algorithm, templates, count, false, multitemplate);
}

// The flagged form may mark the new multitemplate with flag0; see make_multitemplate.
int qmx_algorithm_make_multitemplate_flagged(qmx_algorithm* algorithm, qmx_template* const* templates,
                                             uint32_t count, qmx_template** multitemplate) {
  return make_multitemplate(algorithm, templates, count, true, multitemplate);
}

// Templates of type 'P' are taken as they are with a new reference; any other template is wrapped
// as a one-template multitemplate. The array has at least one slot, so a count of 0 still returns
// a non-null array. Any failure releases everything prepared and returns null.
qmx_template** qmx_algorithm_prepare_candidates(qmx_algorithm* algorithm, qmx_template* const* candidates,
                                                uint32_t count) {
  if (!algorithm || (count && !candidates)) return nullptr;
  qmx_template** prepared = static_cast<qmx_template**>(calloc(count ? count : 1, sizeof(qmx_template*)));
  if (!prepared) return nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    qmx_template* candidate = candidates[i];
    int rc = 0;
    if (candidate && qmx_template_get_type(candidate) == 'P') {
      prepared[i] = qmx_template_retain(candidate);
    } else {
      rc = qmx_algorithm_make_multitemplate(algorithm, &candidate, 1, &prepared[i]);
    }
    if (rc != 0 || !prepared[i]) {
      qmx_algorithm_release_candidates(prepared, count);
      return nullptr;
    }
  }
  return prepared;
}

void qmx_algorithm_release_candidates(qmx_template** prepared, uint32_t count) {
  if (!prepared) return;
  for (uint32_t i = 0; i < count; ++i) qmx_template_release(prepared[i]);
  free(prepared);
}

namespace {

// The update of both forms: `serialize(mt, option, updated)` writes the
// changed multitemplate out and gives 0 or a code.
template <typename Serialize>
int update_multitemplate(qmx_algorithm* algorithm, qmx_template* multitemplate, qmx_template* const* templates,
                         uint32_t count, qmx_template** updated, Serialize serialize) {
  // When the update changes nothing, nothing is serialised: the call returns 0 with *updated left
  // null.
  if (updated) *updated = nullptr;
  if (!algorithm || !multitemplate || !updated || (count && !templates)) return LIB_ERR_BAD_ARGUMENT;
  int code = 0;
  qmx_multitemplate* mt = qmx_multitemplate_read(multitemplate, &code);
  if (!mt) return code == LIB_ERR_NO_MEMORY ? LIB_ERR_NO_MEMORY : LIB_ERR_BAD_FORMAT;
  const qmx_enrol_params& params = algorithm->enrol_params;
  qmx_multitemplate_select_strategy(algorithm->context, mt, 0);
  int32_t changed = 0;
  int rc = qmx_multitemplate_update(mt, algorithm->stages, templates, count, algorithm->context,
                                    params.update_mode ? QMX_UPDATE_UNALIGNED_OUTSIDE : 0, &changed,
                                    algorithm->models);
  if (rc == 0 && changed) rc = serialize(mt, params.serialisation_option, updated);
  qmx_multitemplate_release(mt);
  return rc;
}

}  // namespace

int qmx_algorithm_update_multitemplate(qmx_algorithm* algorithm, qmx_template* multitemplate,
                                       qmx_template* const* templates, uint32_t count, qmx_template** updated) {
  // Serialises to a newly allocated template; a null result is a memory failure.
  return update_multitemplate(algorithm, multitemplate, templates, count, updated,
                              [](qmx_multitemplate* mt, int option, qmx_template** out) {
                                *out = qmx_multitemplate_serialize(mt, option);
                                return *out ? 0 : LIB_ERR_NO_MEMORY;
                              });
}

int qmx_algorithm_update_multitemplate_placed(qmx_algorithm* algorithm, qmx_template* multitemplate,
                                              qmx_template* const* templates, uint32_t count,
                                              uint8_t* (*place)(void* context, uint32_t size), void* context,
                                              void (*release)(void* context), qmx_template** updated) {
  // Without a place callback there is nowhere to write, so the call fails before anything is read.
  if (!place) {
    if (updated) *updated = nullptr;
    return LIB_ERR_BAD_ARGUMENT;
  }
  return update_multitemplate(algorithm, multitemplate, templates, count, updated,
                              [&](qmx_multitemplate* mt, int option, qmx_template** out) {
                                // The settings are written first, then the store goes through the
                                // caller's place callback. Any failure in either is reported as a
                                // memory failure.
                                if (qmx_multitemplate_write_settings(mt, option) != 0) return LIB_ERR_NO_MEMORY;
                                return qmx_multitemplate_write_placed(qmx_multitemplate_get_store(mt), place,
                                                                      context, release, out) == 0
                                           ? LIB_OK
                                           : LIB_ERR_NO_MEMORY;
                              });
}

int qmx_algorithm_dynamic_update(qmx_algorithm* algorithm, qmx_template* multitemplate, qmx_match_result* result,
                                 qmx_template** updated) {
  if (updated) *updated = nullptr;
  if (!algorithm || !multitemplate || !result || !updated) return LIB_ERR_BAD_ARGUMENT;
  qmx_context* context = algorithm->context;
  // With the gate on, weak results are skipped with 0 and no update. Example: with a minimum
  // quality of 40 and a minimum area of 50, quality 60 with area 80 is skipped, since both values
  // fall below twice their minimum. Quality 90 with area 80 passes.
  if (qmx_param_get(context, QMX_PARAM_DYNUPDATE_MODE) != 0) {
    const int32_t min_quality = qmx_param_get(context, QMX_PARAM_DYNUPDATE_MINQUALITY);
    const int32_t min_area = qmx_param_get(context, QMX_PARAM_DYNUPDATE_MINAREA);
    const int32_t quality = result->quality;
    const int32_t area = result->overlap;
    if (quality < min_quality || area < min_area || (quality < 2 * min_quality && area < 2 * min_area)) return 0;
  }
  int code = 0;
  qmx_multitemplate* mt = qmx_multitemplate_read(multitemplate, &code);
  if (!mt) return code == LIB_ERR_NO_MEMORY ? LIB_ERR_NO_MEMORY : LIB_ERR_BAD_FORMAT;
  // probe starts as a new reference to the result's template and goes into extraction and back
  // out. If it comes back null, that is a bad argument.
  qmx_template* probe = qmx_template_retain(result->tpl);
  int rc = qmx_algorithm_extract_template_ex(algorithm, result->image, nullptr, &probe);
  if (rc == 0 && !probe) rc = LIB_ERR_BAD_ARGUMENT;
  if (rc == 0) {
    qmx_template_release(result->tpl);
    // The result keeps the probe that is used for the update.
    result->tpl = qmx_template_retain(probe);
    // The caller's strategy, favouring the matched template's key and carrying the result's
    // quality and overlap into the update.
    qmx_multitemplate_select_strategy(context, mt, QMX_STRATEGY_CALLER);
    qmx_multitemplate_set_favoured_key(mt, result->key);
    qmx_multitemplate_set_probe_quality(mt, result->quality);
    qmx_multitemplate_set_probe_area(mt, result->overlap);
    const qmx_enrol_params& params = algorithm->enrol_params;
    rc = qmx_multitemplate_update(mt, algorithm->stages, &probe, 1, context,
                                  params.update_mode ? QMX_UPDATE_UNALIGNED_OUTSIDE : 0, nullptr, algorithm->models);
  }
  // Unlike update_multitemplate, this serialises whether or not anything changed.
  if (rc == 0) {
    *updated = qmx_multitemplate_serialize(mt, algorithm->enrol_params.serialisation_option);
    if (!*updated) rc = LIB_ERR_NO_MEMORY;
  }
  qmx_template_release(probe);
  qmx_multitemplate_release(mt);
  return rc;
}
