// Beside identification: the raw verification, which scores a probe
// template against candidates with one stage's decision verifier and decides
// nothing, and the building and updating of serialized multitemplates ('P')
// from plain templates with the algorithm's enrolment parameters.
#pragma once

#include <cstdint>

#include "qmx_algorithm.h"

struct qmx_context;
struct qmx_match_result;
struct qmx_multitemplate;
struct qmx_template;
struct qmx_transform;

// Words of a verification's scores: the largest combined score, the value 1,
// the feature count, then up to 255 features.
constexpr int QMX_VERIFY_SCORE_WORDS = 3 + 255;

extern "C" {

// Compares the probe with each template of the multitemplate through the
// verifier and model (QMX_VERIFY_SCORE_WORDS words of scores). 0; 1
// (LIB_ERR_UNSUPPORTED) an empty multitemplate; 3 (LIB_ERR_BAD_FORMAT) no
// template could be compared; the verifier's or the
// decision's code. Decision, transform (retained: group frame onto probe)
// and index are written when their pointers are given.
int qmx_verify_multitemplate(qmx_multitemplate* mt, const qmx_verifier_descriptor* verifier, qmx_context* context,
                             qmx_template* probe, int32_t level, uint16_t* scores, int32_t* decision,
                             qmx_transform** transform, int32_t* template_index, const qmx_verifier_model* model);
// The same on a serialized multitemplate: 3 when it cannot be read.
int qmx_verify_serialized(qmx_template* multitemplate, const qmx_verifier_descriptor* verifier, qmx_context* context,
                          qmx_template* probe, int32_t level, uint16_t* scores, int32_t* decision,
                          qmx_transform** transform, int32_t* template_index, const qmx_verifier_model* model);

// The algorithm's verify operation, and the default one: the best candidate
// by its combined score (a later one wins a tie) with the last stage's
// decision verifier (qmx.verifier.force_raw_link names another stage,
// qmx.verifier.force_model_variant another model). 2 bad arguments; 9 no
// memory; 17 no such stage, verifier or model; codes of the verification.
int qmx_algorithm_verify_raw(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count,
                             qmx_template* probe, qmx_match_result* result);
int qmx_algorithm_verify_default(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count,
                                 qmx_template* probe, qmx_match_result* result);
// The raw score and transform (retained) of the best candidate.
int qmx_algorithm_verify_raw_score(qmx_algorithm* algorithm, qmx_template* const* candidates, uint8_t count,
                                   qmx_template* probe, uint16_t* score, qmx_transform** transform);

// A new 'P' template of the templates, made with the enrolment parameters.
// 0; 2 bad arguments; 9 no memory or no serialisation; codes of the update.
int qmx_algorithm_make_multitemplate(qmx_algorithm* algorithm, qmx_template* const* templates, uint32_t count,
                                     qmx_template** multitemplate);
int qmx_algorithm_make_multitemplate_flagged(qmx_algorithm* algorithm, qmx_template* const* templates,
                                             uint32_t count, qmx_template** multitemplate);
// Every candidate as a serialized multitemplate ('P' ones retained, others
// made into one-template multitemplates); NULL when one cannot be made.
qmx_template** qmx_algorithm_prepare_candidates(qmx_algorithm* algorithm, qmx_template* const* candidates,
                                                uint32_t count);
void qmx_algorithm_release_candidates(qmx_template** prepared, uint32_t count);
// The multitemplate with the new templates added: *updated is a new 'P'
// template when anything changed, else NULL. The caller's template is never
// changed. 0; 2 bad arguments; 3 unreadable; 9 no memory; codes of the update.
int qmx_algorithm_update_multitemplate(qmx_algorithm* algorithm, qmx_template* multitemplate,
                                       qmx_template* const* templates, uint32_t count, qmx_template** updated);
// The same with the updated multitemplate's bytes placed by the caller (see
// qmx_multitemplate_write_placed): *updated reads them in place without
// owning them, and release(context) is called when it is destroyed. Without
// an updated template, release is never called and what place gave stays
// the caller's.
int qmx_algorithm_update_multitemplate_placed(qmx_algorithm* algorithm, qmx_template* multitemplate,
                                              qmx_template* const* templates, uint32_t count,
                                              uint8_t* (*place)(void* context, uint32_t size), void* context,
                                              void (*release)(void* context), qmx_template** updated);
// Feeds a matched probe back into its multitemplate when the dynamic update
// is on and the probe is good enough.
int qmx_algorithm_dynamic_update(qmx_algorithm* algorithm, qmx_template* multitemplate, qmx_match_result* result,
                                 qmx_template** updated);

}  // extern "C"
