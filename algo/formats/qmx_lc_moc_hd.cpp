// Match-on-card matcher, hd build: the card's first 64 minutiae without
// pruning, probes of their first 46, a smaller pair pool, and none of the
// full build's dummy test, second attempt or close-pair rule.
#include "lc_moc_core.h"

namespace {

struct variant {
  static constexpr uint32_t max_minutiae = QMX_MOC_MAX_MINUTIAE;
  static constexpr uint32_t max_neighbours = 24;
  static constexpr uint32_t set_bytes = 8;
  static constexpr uint32_t enroll_work = QMX_MOC_ENROLL_WORK;
  static constexpr uint32_t verify_work = QMX_MOCHD_VERIFY_WORK;
  static constexpr uint32_t probe_max = 46;
  static constexpr uint32_t pool_pairs = 416;
  static constexpr bool pruned_reader = false;
  static constexpr bool dummy_test = false;
  static constexpr bool second_attempt = false;
  static constexpr bool close_pairs = false;
};
using core = lc_moc_core<variant>;
static_assert(core::head_bytes == QMX_MOC_HEAD_BYTES && core::template_max == QMX_MOC_TEMPLATE_MAX);

}  // namespace

extern "C" {

int qmx_mochd_enroll(void* work, uint32_t work_size, const uint8_t* card, uint32_t card_length, void* sink,
                     uint32_t capacity, uint32_t* written, qmx_moc_write_fn writer) {
  return core::enroll(work, work_size, card, card_length, sink, capacity, written, writer);
}

int qmx_mochd_verify(void* work, uint32_t work_size, const uint8_t* reference, const uint8_t* probe,
                     uint32_t probe_length, uint16_t* record, uint32_t level, uint8_t* decision, uint32_t flags,
                     qmx_moc_pose* pose) {
  return core::verify(work, work_size, reference, probe, probe_length, record, level, decision, flags, pose);
}

int qmx_mochd_decision_from_score(uint32_t score, uint32_t level, uint8_t* decision) {
  return core::decision_from_score(score, level, decision);
}

}  // extern "C"
