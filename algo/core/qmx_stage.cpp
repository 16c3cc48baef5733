// Matcher stages and the chain that holds them in order.
#include <cstdlib>

#include "qmx_algorithm.h"

namespace {

// Every new stage starts with this keep value; qmx_stage_set_keep may overwrite it later.
constexpr uint8_t kKeepAll = 255;
// Stored in min_templates, 255 means early reject is off: qmx_stage_get_early_reject tests
// min_templates against it and ignores early_reject_level while it holds.
constexpr uint8_t kEarlyRejectOff = 255;

}  // namespace

extern "C" {

// Allocates one unlinked stage. The descriptor pointers and the preprocessor array are stored, not
// copied, so they must outlive the stage. Early reject starts off, keep starts at 255 and flags
// start at 0, so the stage carries features.
qmx_stage* qmx_stage_create(const qmx_extractor_descriptor* extractor, int32_t type, int32_t second_type,
                            const qmx_preprocessor_descriptor* const* preprocessors,
                            const qmx_verifier_descriptor* match_verifier,
                            const qmx_verifier_descriptor* decision_verifier, int32_t level_offset,
                            int32_t reject_level) {
  auto* stage = static_cast<qmx_stage*>(malloc(sizeof(qmx_stage)));
  if (!stage) return nullptr;
  stage->next = nullptr;
  stage->previous = nullptr;
  stage->match_verifier = match_verifier;
  stage->decision_verifier = decision_verifier;
  stage->keep = kKeepAll;
  stage->level_offset = level_offset;
  stage->reject_level = reject_level;
  stage->early_reject_level = 0;
  stage->min_templates = kEarlyRejectOff;
  stage->flags = 0;
  stage->extractor = extractor;
  stage->type = type;
  stage->second_type = second_type;
  stage->preprocessors = preprocessors;
  return stage;
}

void qmx_stage_free(qmx_stage* stage) { free(stage); }

void qmx_stage_set_keep(qmx_stage* stage, uint8_t keep) {
  if (stage) stage->keep = keep;
}
uint8_t qmx_stage_get_keep(const qmx_stage* stage) { return stage ? stage->keep : 0; }
int32_t qmx_stage_get_type(const qmx_stage* stage) { return stage ? stage->type : 0; }
int32_t qmx_stage_get_second_type(const qmx_stage* stage) { return stage ? stage->second_type : 0; }
const qmx_preprocessor_descriptor* const* qmx_stage_get_preprocessors(const qmx_stage* stage) {
  return stage ? stage->preprocessors : nullptr;
}
const qmx_verifier_descriptor* qmx_stage_get_match_verifier(const qmx_stage* stage) {
  return stage ? stage->match_verifier : nullptr;
}
const qmx_verifier_descriptor* qmx_stage_get_decision_verifier(const qmx_stage* stage) {
  return stage ? stage->decision_verifier : nullptr;
}
int32_t qmx_stage_get_level_offset(const qmx_stage* stage) { return stage ? stage->level_offset : 0; }
int32_t qmx_stage_get_reject_level(const qmx_stage* stage) { return stage ? stage->reject_level : 0; }
const qmx_extractor_descriptor* qmx_stage_get_extractor(const qmx_stage* stage) {
  return stage ? stage->extractor : nullptr;
}
uint16_t qmx_stage_get_flags(const qmx_stage* stage) { return stage ? stage->flags : 0; }
void qmx_stage_set_flags(qmx_stage* stage, uint16_t flags) {
  // Sets the given bits and keeps the others; qmx_stage_clear_flags takes them away again with AND
  // NOT.
  if (stage) stage->flags = static_cast<uint16_t>(stage->flags | flags);
}
void qmx_stage_clear_flags(qmx_stage* stage, uint16_t flags) {
  if (stage) stage->flags = static_cast<uint16_t>(stage->flags & ~flags);
}
qmx_stage* qmx_stage_next(const qmx_stage* stage) { return stage ? stage->next : nullptr; }
qmx_stage* qmx_stage_prev(const qmx_stage* stage) { return stage ? stage->previous : nullptr; }
// Features are carried unless QMX_STAGE_FLAG_NO_CARRY is set; a NULL stage carries nothing.
int qmx_stage_carries_features(const qmx_stage* stage) {
  return stage && (stage->flags & QMX_STAGE_FLAG_NO_CARRY) == 0;
}

// Passing min_templates 255 switches early reject off again, whatever level is given.
void qmx_stage_set_early_reject(qmx_stage* stage, int32_t level, uint8_t min_templates) {
  if (!stage) return;
  stage->early_reject_level = level;
  stage->min_templates = min_templates;
}

// When early reject is off, or the stage is NULL, the outputs read level 0 and min_templates 255
// and the result is 0. Either output pointer may be NULL.
int qmx_stage_get_early_reject(const qmx_stage* stage, int32_t* level, uint8_t* min_templates) {
  const bool on = stage && stage->min_templates != kEarlyRejectOff;
  if (level) *level = on ? stage->early_reject_level : 0;
  if (min_templates) *min_templates = on ? stage->min_templates : kEarlyRejectOff;
  return on ? 1 : 0;
}

qmx_stage_chain* qmx_stage_chain_create(void) {
  auto* chain = static_cast<qmx_stage_chain*>(malloc(sizeof(qmx_stage_chain)));
  if (!chain) return nullptr;
  chain->first = nullptr;
  chain->last = nullptr;
  chain->count = 0;
  return chain;
}

// Links stage at the tail. Its old links are overwritten, so it must not still sit in a chain. The
// first append also sets first.
void qmx_stage_chain_append(qmx_stage_chain* chain, qmx_stage* stage) {
  if (!chain || !stage) return;
  stage->next = nullptr;
  stage->previous = chain->last;
  if (chain->last) {
    chain->last->next = stage;
  } else {
    chain->first = stage;
  }
  chain->last = stage;
  chain->count++;
}

// Walks the chain first, so a stage of another chain, or one already taken out, changes nothing
// and the count stays right. Example: in A-B-C, unlinking B links A to C; unlinking C then makes A
// the last.
void qmx_stage_chain_unlink(qmx_stage_chain* chain, qmx_stage* stage) {
  if (!chain || !stage) return;
  // Only a stage of this chain may be taken out of it.
  qmx_stage* s = chain->first;
  while (s && s != stage) s = s->next;
  if (!s) return;
  if (stage->previous) {
    stage->previous->next = stage->next;
  } else {
    chain->first = stage->next;
  }
  if (stage->next) {
    stage->next->previous = stage->previous;
  } else {
    chain->last = stage->previous;
  }
  stage->next = nullptr;
  stage->previous = nullptr;
  chain->count--;
}

// Frees every linked stage along with the chain. The descriptors they point to are not freed, and
// a stage unlinked earlier is the caller's to free.
void qmx_stage_chain_free(qmx_stage_chain* chain) {
  if (!chain) return;
  qmx_stage* stage = chain->first;
  while (stage) {
    qmx_stage* next = stage->next;
    qmx_stage_free(stage);
    stage = next;
  }
  free(chain);
}

int32_t qmx_stage_chain_count(const qmx_stage_chain* chain) { return chain ? chain->count : 0; }
qmx_stage* qmx_stage_chain_first(const qmx_stage_chain* chain) { return chain ? chain->first : nullptr; }
qmx_stage* qmx_stage_chain_last(const qmx_stage_chain* chain) { return chain ? chain->last : nullptr; }

// Searches from the last stage backwards, so the latest stage that has an extractor wins. Gives
// NULL when no stage has one, or the chain is NULL or empty.
const qmx_extractor_descriptor* qmx_stage_chain_last_extractor(const qmx_stage_chain* chain) {
  for (const qmx_stage* s = qmx_stage_chain_last(chain); s; s = s->previous) {
    if (s->extractor) return s->extractor;
  }
  return nullptr;
}

// Opens the final stage: its level offset and reject level go to 0 and the no-carry flag is
// cleared, so it carries features. An empty chain is left as it is.
void qmx_stage_chain_open_last(qmx_stage_chain* chain) {
  qmx_stage* last = qmx_stage_chain_last(chain);
  if (!last) return;
  last->level_offset = 0;
  last->reject_level = 0;
  qmx_stage_clear_flags(last, QMX_STAGE_FLAG_NO_CARRY);
}

}  // extern "C"
