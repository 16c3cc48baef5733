/*
 * Allocates a match result as one zeroed block: the header, padded up to the statistics alignment,
 * followed by one statistics block per candidate, with candidates pointing into the same block.
 * Results are reference-counted, and the last release drops the held transform, template and image
 * before freeing the whole block.
 */
#include "qmx_match_result.h"

#include <cstring>

#include "qmx_image.h"
#include "qmx_template.h"
#include "qmx_transform.h"

namespace {

// The candidate blocks start at the first suitably aligned offset behind the header.
constexpr size_t kHeaderBytes =
    (sizeof(qmx_match_result) + alignof(qmx_candidate_statistics) - 1) / alignof(qmx_candidate_statistics) *
    alignof(qmx_candidate_statistics);

}  // namespace

qmx_match_result* qmx_match_result_create(int32_t candidate_count) {
  // Rejects negative counts and counts whose byte size would overflow size_t; a count of zero is
  // allowed and gives a header alone.
  if (candidate_count < 0 ||
      static_cast<size_t>(candidate_count) > (SIZE_MAX - kHeaderBytes) / sizeof(qmx_candidate_statistics)) {
    return nullptr;
  }
  size_t bytes = kHeaderBytes + static_cast<size_t>(candidate_count) * sizeof(qmx_candidate_statistics);
  auto* block = static_cast<uint8_t*>(malloc(bytes));
  if (!block) return nullptr;
  memset(block, 0, bytes);
  auto* result = reinterpret_cast<qmx_match_result*>(block);
  result->refcount = 1;
  result->candidates = reinterpret_cast<qmx_candidate_statistics*>(block + kHeaderBytes);
  for (int32_t i = 0; i < candidate_count; ++i) {
    // Zeroing leaves every counter at 0, but the early-match field uses -1 for none, so it is set
    // explicitly in every stage block.
    for (auto& stage : result->candidates[i].stage) stage.compared_before_early = -1;
  }
  return result;
}

qmx_match_result* qmx_match_result_retain(qmx_match_result* result) {
  if (result) result->refcount++;
  return result;
}

void qmx_match_result_release(qmx_match_result* result) {
  if (!result) return;
  // Because of the post-decrement, only the call that finds the count at 1 frees the block.
  if (result->refcount-- != 1) return;
  qmx_transform_release(result->transform);
  qmx_template_release(result->tpl);
  qmx_image_release(result->image);
  free(result);
}

qmx_transform* qmx_match_result_get_transform(const qmx_match_result* result) {
  return result ? result->transform : nullptr;
}
int32_t qmx_match_result_get_decision(const qmx_match_result* result) { return result ? result->decision : 0; }
int32_t qmx_match_result_get_template_index(const qmx_match_result* result) {
  return result ? result->template_index : 0;
}
int32_t qmx_match_result_get_candidate_index(const qmx_match_result* result) {
  return result ? result->candidate_index : 0;
}
