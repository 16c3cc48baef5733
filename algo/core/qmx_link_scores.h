// Scoring a probe against a plain set of templates, stage by stage, as the
// enrolment session and the multitemplate update do to link the templates of
// one finger: every template is compared with the probe, the best ones go on
// to the next stage, and the caller gets the best scores with their
// decisions and transforms.
#pragma once

#include <cstdint>

struct qmx_context;
struct qmx_stage_chain;
struct qmx_template;
struct qmx_transform;
struct qmx_verifier_model;

struct qmx_link_result {
  uint16_t score;
  int32_t decision;          // at the requested level; 1 match
  qmx_transform* transform;  // maps the template onto the probe; one reference for the caller
  int32_t index;             // of the template in the caller's array
};

extern "C" {

// Compares the probe with each of `count` templates through the stages,
// stopping before the first stage whose flags say link scoring stops there.
// A template that is the probe object itself is not compared (score 0). *n
// is in/out: the number of results wanted, then written (best first). 0; 2
// bad arguments; 9 no memory or more than 128 features on one template;
// codes of the verifiers. The caller releases the results' transforms
// (qmx_link_results_release).
int qmx_link_scores(qmx_template* const* templates, uint32_t count, const qmx_stage_chain* stages,
                    qmx_context* context, qmx_template* probe, int32_t level, uint8_t* n, qmx_link_result* results,
                    const qmx_verifier_model* const* models);
void qmx_link_results_release(qmx_link_result* results, uint32_t n);

}  // extern "C"
