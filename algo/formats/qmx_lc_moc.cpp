// Match-on-card matcher, full build: cards pruned to 64 minutiae, a test for
// the dummy probe, a second attempt with ridge-flow angles and close pairs
// counted outside the matched area.
#include "lc_moc_core.h"
#include "lc_moc_full_variant.h"

namespace {

using core = lc_moc_core<lc_moc_full_variant>;
static_assert(core::head_bytes == QMX_MOC_HEAD_BYTES && core::record_bytes == QMX_MOC_RECORD_BYTES &&
              core::template_max == QMX_MOC_TEMPLATE_MAX);
static_assert(sizeof(core::probe_lists) == QMX_MOC_PROBE_LISTS_BYTES);

}  // namespace

extern "C" const uint16_t lc_far_thresholds[12] = {3, 31, 96, 124, 189, 217, 282, 310, 375, 403, 468, 496};

LC_MOC_ENTRY_POINTS(core, qmx_moc_enroll, qmx_moc_verify, qmx_moc_decision_from_score)

extern "C" int qmx_moc_prepare_probe(void* work, uint32_t work_size, const uint8_t* probe, uint32_t probe_length,
                                     void* lists, uint32_t lists_size) {
  if (!lists || lists_size < QMX_MOC_PROBE_LISTS_BYTES) return QMX_MOC_WORK_TOO_SMALL;
  return core::prepare_probe(work, work_size, probe, probe_length, static_cast<core::probe_lists*>(lists));
}

extern "C" int qmx_moc_verify_prepared(void* work, uint32_t work_size, const uint8_t* reference, const uint8_t* probe,
                                       uint32_t probe_length, const void* lists, uint16_t* record, uint32_t level,
                                       uint8_t* decision, uint32_t flags, qmx_moc_pose* pose) {
  return core::verify(work, work_size, reference, probe, probe_length, record, level, decision, flags, pose,
                      static_cast<const core::probe_lists*>(lists));
}
