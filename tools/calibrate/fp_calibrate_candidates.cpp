/*
 * Scores one enrolled finger's stored templates against a probe and reduces those scores the way
 * identification does. score_candidate builds a StoredCandidate (the finger unpacked, prepared and
 * read back as a multitemplate), then runs the last stage's decision verifier over each aligned
 * template, scoring its features with the model and optionally collecting ridge evidence at the
 * same pose. fused_template, fused_evidence, candidate_evidence and candidate_score then reduce
 * those per-template arrays, with evidence_rule supplying the context's settings for
 * candidate_evidence. model_digest hashes a model so scores can be tied to it.
 */
#include "fp_calibrate_candidates.h"

#include <algorithm>

#include "fp_algorithm.h"
#include "qmx_algorithm.h"
#include "qmx_identify.h"
#include "qmx_multitemplate.h"
#include "qmx_multitemplate_internal.h"
#include "qmx_template.h"
#include "qmx_template_store.h"
#include "qmx_transform.h"
#include "qmx_verifier.h"
#include "qmx_verify.h"
#include "ridge_correlate.h"
#include "tee/heap.h"

namespace fp::calibrate {

StoredCandidate::StoredCandidate(qmx_algorithm* algorithm, const std::vector<uint8_t>& packed) {
  // Returning early leaves prepared and mt null, which score_candidate treats as an unreadable
  // finger.
  if (templateUnPack(packed.data(), static_cast<uint32_t>(packed.size()), &handle) != 0 || handle == nullptr) return;
  prepared = qmx_algorithm_prepare_candidates(algorithm, handle, 1);
  int code = 0;
  mt = prepared != nullptr ? qmx_multitemplate_read(prepared[0], &code) : nullptr;
}

// Releases in the reverse order of construction: the read store, then the prepared candidates,
// then the unpacked handle.
StoredCandidate::~StoredCandidate() {
  qmx_multitemplate_release(mt);
  if (prepared != nullptr) qmx_algorithm_release_candidates(prepared, 1);
  templateDelete(handle);
}

bool score_candidate(qmx_algorithm* algorithm, const FeatureModel& model, const std::vector<uint8_t>& packed,
                     qmx_template* probe, std::vector<uint16_t>* scores, uint32_t* stored,
                     std::vector<uint16_t>* ridge) {
  scores->clear();
  if (ridge != nullptr) ridge->clear();
  *stored = 0;
  const qmx_stage* last = qmx_stage_chain_last(algorithm->stages);
  // The decision verifier's own match runs the chain of stages that feeds
  // it (for a keypoint stage, the spectral match and then the keypoints').
  const qmx_verifier_descriptor* verifier = last != nullptr ? last->decision_verifier : nullptr;
  // Without a decision verifier nothing can be scored, so the result is false with scores empty
  // and *stored 0.
  if (verifier == nullptr || verifier->match == nullptr) return false;
  const StoredCandidate candidate(algorithm, packed);
  qmx_multitemplate* mt = candidate.mt;
  bool ok = mt != nullptr;
  if (ok) *stored = qmx_template_store_get_count(mt->store);
  qmx_context* context = algorithm->context;
  for (const qmx_store_node* node = ok ? qmx_multitemplate_aligned_after(mt, nullptr) : nullptr; node != nullptr && ok;
       node = qmx_multitemplate_aligned_after(mt, node)) {
    uint16_t* features = nullptr;
    uint8_t count = 0;
    qmx_transform* transform = nullptr;
    const int rc = verifier->match(context, node->tpl, probe, &features, &count, &transform);
    // model_score reads one feature per model row, so fewer features fail the candidate; a failure
    // ends the loop after this node, whose transform is still released below.
    ok = rc == 0 && features != nullptr && count >= model.rows.size();
    if (ok) scores->push_back(model_score(model, features));
    tee_heap_free(features);  // the library allocates on the platform heap
    if (ok && ridge != nullptr) {
      uint16_t evidence = 0;
      uint16_t* f = nullptr;
      uint8_t n = 0;
      // The ridge match runs only where the first match produced a pose; otherwise the evidence
      // stays 0.
      if (transform != nullptr && qmx_verifier_ridge.match(context, node->tpl, probe, &f, &n, &transform) == 0 &&
          f != nullptr && n >= 1) {
        evidence = f[0];
      }
      tee_heap_free(f);
      ridge->push_back(evidence);
    }
    qmx_transform_release(transform);
  }
  return ok;
}

uint32_t fused_template(const uint16_t* scores, uint32_t count) {
  uint32_t best = 0;
  // Strict comparison keeps the first of equal scores, and count 0 returns 0; scores {5, 9, 9}
  // give 1.
  for (uint32_t i = 1; i < count; ++i) {
    if (scores[i] > scores[best]) best = i;
  }
  return best;
}

uint16_t fused_evidence(const uint16_t* scores, const uint16_t* ridge, uint32_t count, uint32_t top) {
  std::vector<uint32_t> order(count);
  for (uint32_t i = 0; i < count; ++i) order[i] = i;
  // The stable sort keeps tied scores in index order, so earlier templates rank first.
  std::stable_sort(order.begin(), order.end(), [scores](uint32_t a, uint32_t b) { return scores[a] > scores[b]; });
  uint16_t best = 0;
  // A top of 0 counts as 1; scores {3, 7, 7}, ridge {10, 2, 4} and top 2 take indices 1 and 2,
  // giving 4.
  for (uint32_t k = 0; k < count && k < std::max<uint32_t>(top, 1); ++k) best = std::max(best, ridge[order[k]]);
  return best;
}

uint8_t probe_quality(const qmx_template* probe) {
  int32_t quality = 0;
  if (qmx_template_quality(probe, nullptr, nullptr, &quality) != 0) return 0;
  // Clamping before narrowing makes out-of-range qualities saturate instead of wrapping.
  return static_cast<uint8_t>(std::clamp<int32_t>(quality, 0, 255));
}

EvidenceRule evidence_rule(qmx_context* context) {
  EvidenceRule rule;
  rule.after = static_cast<uint32_t>(qmx_fusion_evidence_after(context));
  rule.top = static_cast<uint32_t>(qmx_fusion_evidence_top(context));
  rule.pass_on = qmx_quality_passon(context);
  return rule;
}

uint16_t candidate_evidence(const uint16_t* scores, const uint16_t* ridge, uint32_t n, const EvidenceRule& rule,
                            uint8_t quality) {
  // An after of 0, or of n or more, compares all n templates; after 3 with n 5 compares the first
  // 3.
  const uint32_t compared = rule.after > 0 && rule.after < n ? rule.after : n;
  const bool poor = qmx_quality_rated_poor(quality, rule.pass_on);
  return fused_evidence(scores, ridge, compared,
                        static_cast<uint32_t>(qmx_fusion_evidence_taken(static_cast<int32_t>(rule.top), poor)));
}

uint16_t candidate_score(const uint16_t* scores, uint32_t count, uint32_t n) {
  uint16_t b0 = 0, b1 = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // One pass keeps the best two, counting a repeated score twice: {8, 8, 3} gives b0 8 and b1 8.
    if (scores[i] > b0) {
      b1 = b0;
      b0 = scores[i];
    } else if (scores[i] > b1) {
      b1 = scores[i];
    }
  }
  return qmx_combined_score(b0, b1, n);
}

uint64_t model_digest(const FeatureModel& model) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  auto add = [&h](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 1099511628211ull;
    }
  };
  add(model.rows.size(), 4);
  for (const qmx_feature_model& r : model.rows) {
    add(r.min, 2);
    add(r.max, 2);
    add(r.mean, 4);
    add(r.scale, 4);
    // Weights hash as their 16-bit two's-complement patterns, so negative weights change the
    // digest as well.
    add(static_cast<uint16_t>(r.w1), 2);
    add(static_cast<uint16_t>(r.w2), 2);
  }
  add(static_cast<uint32_t>(model.flag), 4);
  add(model.qor_rule ? 1 : 0, 1);
  return h;
}

}  // namespace fp::calibrate
