// Match-on-card matcher, full build: cards pruned to 64 minutiae, a test for
// the dummy probe, a second attempt with ridge-flow angles and close pairs
// counted outside the matched area.
#include <cstdlib>
#include <cstring>

#include "lc_moc_core.h"
#include "lc_moc_full_variant.h"

namespace {

using core = lc_moc_core<lc_moc_full_variant>;
static_assert(core::head_bytes == QMX_MOC_HEAD_BYTES && core::record_bytes == QMX_MOC_RECORD_BYTES &&
              core::template_max == QMX_MOC_TEMPLATE_MAX);

}  // namespace

extern "C" const uint16_t lc_far_thresholds[12] = {3, 31, 96, 124, 189, 217, 282, 310, 375, 403, 468, 496};

LC_MOC_ENTRY_POINTS(core, qmx_moc_enroll, qmx_moc_verify, qmx_moc_decision_from_score)

struct qmx_moc_probe_lists {
  core::probe_lists lists;
};

extern "C" qmx_moc_probe_lists* qmx_moc_probe_lists_create(void) {
  auto* lists = static_cast<qmx_moc_probe_lists*>(malloc(sizeof(qmx_moc_probe_lists)));
  if (lists) memset(lists, 0, sizeof *lists);  // no points: the first probe claims them
  return lists;
}

extern "C" void qmx_moc_probe_lists_delete(qmx_moc_probe_lists* lists) { free(lists); }

extern "C" int qmx_moc_verify_kept(void* work, uint32_t work_size, const uint8_t* reference, const uint8_t* probe,
                                   uint32_t probe_length, uint16_t* record, uint32_t level, uint8_t* decision,
                                   uint32_t flags, qmx_moc_pose* pose, qmx_moc_probe_lists* lists) {
  return core::verify(work, work_size, reference, probe, probe_length, record, level, decision, flags, pose,
                      lists ? &lists->lists : nullptr);
}
