// Match-on-card matcher, full build: cards pruned to 64 minutiae, a test for
// the dummy probe, a second attempt with ridge-flow angles and close pairs
// counted outside the matched area.
#include "lc_moc_core.h"

namespace {

struct variant {
  static constexpr uint32_t max_minutiae = QMX_MOC_MAX_MINUTIAE;
  static constexpr uint32_t max_neighbours = 24;
  static constexpr uint32_t set_bytes = 8;
  static constexpr uint32_t enroll_work = QMX_MOC_ENROLL_WORK;
  static constexpr uint32_t verify_work = QMX_MOC_VERIFY_WORK;
  static constexpr uint32_t probe_max = 64;
  static constexpr uint32_t pool_pairs = 614;
  static constexpr bool pruned_reader = true;
  static constexpr bool dummy_test = true;
  static constexpr bool second_attempt = true;
  static constexpr bool close_pairs = true;
};
using core = lc_moc_core<variant>;
static_assert(core::head_bytes == QMX_MOC_HEAD_BYTES && core::record_bytes == QMX_MOC_RECORD_BYTES &&
              core::template_max == QMX_MOC_TEMPLATE_MAX);

}  // namespace

extern "C" {

const uint16_t lc_far_thresholds[12] = {3, 31, 96, 124, 189, 217, 282, 310, 375, 403, 468, 496};

int qmx_moc_enroll(void* work, uint32_t work_size, const uint8_t* card, uint32_t card_length, void* sink,
                   uint32_t capacity, uint32_t* written, qmx_moc_write_fn writer) {
  return core::enroll(work, work_size, card, card_length, sink, capacity, written, writer);
}

int qmx_moc_verify(void* work, uint32_t work_size, const uint8_t* reference, const uint8_t* probe,
                   uint32_t probe_length, uint16_t* record, uint32_t level, uint8_t* decision, uint32_t flags,
                   qmx_moc_pose* pose) {
  return core::verify(work, work_size, reference, probe, probe_length, record, level, decision, flags, pose);
}

int qmx_moc_decision_from_score(uint32_t score, uint32_t level, uint8_t* decision) {
  return core::decision_from_score(score, level, decision);
}

}  // extern "C"
