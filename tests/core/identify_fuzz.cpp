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
  ScriptedAlgorithm scripted{2};
  qmx_template* probe = nullptr;
  Setup() {
    for (int i = 0; i < 2; ++i) {
      scripted.stage(i)->reject_level = 3;
      qmx_stage_set_early_reject(scripted.stage(i), 2, 2);
    }
    probe = container({{'C', fusion_with_minutiae(24, 120, 100, 40)},
                       {stage_type(0), part_bytes(Part())},
                       {stage_type(1), part_bytes(Part())}});
  }
};

Setup* setup() {
  static Setup* s = new Setup();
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
    expect_code(qmx_identify(candidates, 2, s->scripted.stages(), s->scripted.context(), s->probe, nullptr, level, result, s->scripted.models(), nullptr));
    qmx_match_result_release(result);
  }
  uint16_t scores[QMX_VERIFY_SCORE_WORDS];
  qmx_transform* transform = nullptr;
  int32_t index = 0, decision = 0;
  expect_code(qmx_verify_serialized(p, &kMatch[1], s->scripted.context(), s->probe, 3, scores, &decision, &transform,
                                    &index, s->scripted.models()[2]));
  qmx_transform_release(transform);

  for (int strategy : {0, 2}) {
    qmx_multitemplate* mt = qmx_multitemplate_deserialize(p);
    if (!mt) return;
    mt->update_enabled = 1;
    strategy ? qmx_multitemplate_use_random(mt) : qmx_multitemplate_use_coverage(mt);
    qmx_template* fresh = s->probe;
    int32_t updated = 0;
    const int rc = qmx_multitemplate_update(mt, s->scripted.stages(), &fresh, 1, s->scripted.context(),
                                            QMX_UPDATE_UNALIGNED_OUTSIDE, &updated, s->scripted.models());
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
