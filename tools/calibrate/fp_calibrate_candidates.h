// Impostor candidates as identification meets them: an enrolled finger (a
// multitemplate as the trusted application stores it) against a probe's
// template, scored with the deepest stage's verifiers on every template the
// finger holds, and a candidate's combined score over its first templates.
#pragma once

#include <cstdint>
#include <vector>

#include "fp_calibrate_fit.h"

struct qmx_algorithm;
struct qmx_template;
struct qmx_multitemplate;
struct qmx_context;

namespace fp::calibrate {

// An enrolled finger (a multitemplate as the trusted application stores it)
// as identification reads it: unpacked, serialized for the algorithm, then
// read back as its store. `mt` is NULL where the finger cannot be read;
// everything is released with the object.
struct StoredCandidate {
  StoredCandidate(qmx_algorithm* algorithm, const std::vector<uint8_t>& packed);
  ~StoredCandidate();
  StoredCandidate(const StoredCandidate&) = delete;
  StoredCandidate& operator=(const StoredCandidate&) = delete;
  qmx_template** handle = nullptr;  // the unpacked finger (fp_template_handle)
  qmx_template** prepared = nullptr;
  qmx_multitemplate* mt = nullptr;
};

// The score of every aligned template of an enrolled finger (in store order,
// the order identification takes them) against the probe: the deepest
// stage's match verifier gives the features, the model scores them as that
// stage's decision slot does. *stored: the finger's stored template count
// (the n of its decisions). False when the finger cannot be read or a
// comparison fails with an error (a comparison that finds no alignment
// scores as the model scores its features).
// With `ridge`, also every template's dense ridge correlation with the probe
// about the pose of that comparison (qmx_verifier_ridge; 0 where there is
// no pose or a template lacks part 'R'), what a fusion model adds.
bool score_candidate(qmx_algorithm* algorithm, const FeatureModel& model, const std::vector<uint8_t>& packed,
                     qmx_template* probe, std::vector<uint16_t>* scores, uint32_t* stored,
                     std::vector<uint16_t>* ridge = nullptr);

// The probe's quality as identification reads it to rate the probe (0 where
// it cannot be read, which identification does not rate poor).
uint8_t probe_quality(const qmx_template* probe);

// The index of the template identification fuses: the highest score of the
// first `count`, the first of equals.
uint32_t fused_template(const uint16_t* scores, uint32_t count);

// The evidence identification fuses when it correlates the `top` templates
// of highest score among the first `count` (the first of equals ranked
// first): the best of their correlations. `top` 1 is fused_template's.
uint16_t fused_evidence(const uint16_t* scores, const uint16_t* ridge, uint32_t count, uint32_t top);

// How identification takes a fused candidate's correlation, as a chip's
// configuration says: after its first `after` templates (0: all of them;
// qmx_fusion_evidence_after), the best of the correlations of the `top` of
// highest score among them (qmx_fusion_evidence_top), `top` falling to one
// for a probe rated poor (quality below `pass_on`, qmx_quality_passon).
struct EvidenceRule {
  uint32_t after = 0;
  uint32_t top = 1;
  int32_t pass_on = 0;
};

// The rule of an algorithm's context.
EvidenceRule evidence_rule(qmx_context* context);

// The evidence identification fuses for a candidate of n templates in store
// order against a probe of `quality` under `rule` (the first `after` of them
// stand for the first compared): what the fused tables are set on.
uint16_t candidate_evidence(const uint16_t* scores, const uint16_t* ridge, uint32_t n, const EvidenceRule& rule,
                            uint8_t quality);

// The combined score of a candidate of n templates whose compared templates
// scored scores[0..count): the library's combination of its two best.
uint16_t candidate_score(const uint16_t* scores, uint32_t count, uint32_t n);

// A digest of a model's rows and flags, to tell which model scored a file.
uint64_t model_digest(const FeatureModel& model);

}  // namespace fp::calibrate
