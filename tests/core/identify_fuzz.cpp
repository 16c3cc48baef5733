// Fuzz target for what identification, raw verification and the
// multitemplate update read of a stored multitemplate ('P' data): the
// templates of its main group with their alignment and group attributes, the
// scripted stages' parts inside them, and the minutiae records of every
// template format that the linked update places. Whatever the data, the
// calls end with one of their codes, and an update that succeeds writes a
// multitemplate that reads back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "identify_script.h"
#include "qmx_context.h"
#include "qmx_identify.h"
#include "qmx_match_result.h"
#include "qmx_multitemplate.h"
#include "qmx_multitemplate_update.h"
#include "qmx_template.h"
#include "qmx_verify.h"
#include "tee/heap.h"

namespace {

using namespace identify_script;

struct Setup {
  qmx_context* context;
  qmx_stage_chain* chain;
  qmx_threshold_table table;
  qmx_verifier_model models[2];
  const qmx_verifier_model* list[3];
  qmx_template* probe;
};

Setup* setup() {
  static Setup* s = nullptr;
  if (s) return s;
  s = new Setup();
  s->context = qmx_context_create();
  s->chain = qmx_stage_chain_create();
  const Table t = rising_table(150, 40);
  for (int r = 0; r < 7; ++r) {
    for (int k = 0; k < 28; ++k) s->table[r][k] = t[r][k];
  }
  for (int i = 0; i < 2; ++i) {
    qmx_stage* stage = qmx_stage_create(nullptr, static_cast<int32_t>(stage_type(i)), 'N', nullptr, &kMatch[i],
                                        &kMatch[i], 0, 3);
    qmx_stage_set_early_reject(stage, 2, 2);
    qmx_stage_chain_append(s->chain, stage);
    s->models[i] = {&kMatch[i], 1, 2, &s->table, nullptr, 1, &s->table};
    s->list[i] = &s->models[i];
  }
  s->list[2] = nullptr;
  s->probe = container({{'C', fusion_with_minutiae(24, 120, 100, 40)},
                        {stage_type(0), part_bytes(Part())},
                        {stage_type(1), part_bytes(Part())}});
  return s;
}

const int kKnownCodes[] = {0, 1, 2, 3, 6, 9, 13, 17, 19};

void expect_code(int rc) {
  for (int known : kKnownCodes) {
    if (rc == known) return;
  }
  // The scripted parts may ask for any code through their first byte.
  if (rc > 0 && rc < 256) return;
  abort();
}

void exercise(qmx_template* p) {
  Setup* s = setup();
  for (int32_t level : {5, 28}) {
    qmx_match_result* result = qmx_match_result_create(2);
    qmx_template* candidates[2] = {p, p};
    expect_code(qmx_identify(candidates, 2, s->chain, s->context, s->probe, nullptr, level, result, s->list, nullptr));
    qmx_match_result_release(result);
  }
  uint16_t scores[QMX_VERIFY_SCORE_WORDS];
  qmx_transform* transform = nullptr;
  int32_t index = 0, decision = 0;
  expect_code(qmx_verify_serialized(p, &kMatch[1], s->context, s->probe, 3, scores, &decision, &transform, &index,
                                    s->list[1]));
  qmx_transform_release(transform);

  for (int strategy : {0, 2}) {
    qmx_multitemplate* mt = qmx_multitemplate_deserialize(p);
    if (!mt) return;
    mt->update_enabled = 1;
    strategy ? qmx_multitemplate_use_random(mt) : qmx_multitemplate_use_coverage(mt);
    qmx_template* fresh = s->probe;
    int32_t updated = 0;
    const int rc = qmx_multitemplate_update(mt, s->chain, &fresh, 1, s->context, QMX_UPDATE_UNALIGNED_OUTSIDE,
                                            &updated, s->list);
    expect_code(rc);
    if (rc == 0) {
      qmx_template* written = qmx_multitemplate_serialize(mt, 0);
      if (!written) abort();
      qmx_multitemplate* back = qmx_multitemplate_deserialize(written);
      if (!back || qmx_template_store_get_count(back->store) != qmx_template_store_get_count(mt->store)) abort();
      qmx_multitemplate_release(back);
      qmx_template_release(written);
    }
    qmx_multitemplate_release(mt);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  qmx_template* p = qmx_template_create('P', data, static_cast<uint32_t>(size));
  if (!p) return 0;
  exercise(p);
  qmx_template_release(p);
  return 0;
}
