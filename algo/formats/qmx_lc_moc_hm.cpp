// Match-on-card matcher, hm build for the smallest cards: 46 minutiae of 20
// neighbours each (templates of at most 1428 bytes), read without pruning,
// and none of the full build's dummy test, second attempt or close-pair rule.
#include "lc_moc_core.h"

namespace {

struct variant {
  static constexpr uint32_t max_minutiae = QMX_MOCHM_MAX_MINUTIAE;
  static constexpr uint32_t max_neighbours = 20;
  static constexpr uint32_t set_bytes = 6;
  static constexpr uint32_t enroll_work = QMX_MOCHM_ENROLL_WORK;
  static constexpr uint32_t verify_work = QMX_MOCHM_VERIFY_WORK;
  static constexpr uint32_t probe_max = 46;
  static constexpr uint32_t pool_pairs = 416;
  static constexpr bool pruned_reader = false;
  static constexpr bool dummy_test = false;
  static constexpr bool second_attempt = false;
  static constexpr bool close_pairs = false;
};
using core = lc_moc_core<variant>;
static_assert(core::head_bytes == QMX_MOCHM_HEAD_BYTES && core::record_bytes == QMX_MOCHM_RECORD_BYTES &&
              core::template_max == QMX_MOCHM_TEMPLATE_MAX);

}  // namespace

extern "C" {

int qmx_mochm_enroll(void* work, uint32_t work_size, const uint8_t* card, uint32_t card_length, void* sink,
                     uint32_t capacity, uint32_t* written, qmx_moc_write_fn writer) {
  return core::enroll(work, work_size, card, card_length, sink, capacity, written, writer);
}

int qmx_mochm_verify(void* work, uint32_t work_size, const uint8_t* reference, const uint8_t* probe,
                     uint32_t probe_length, uint16_t* record, uint32_t level, uint8_t* decision, uint32_t flags,
                     qmx_moc_pose* pose) {
  return core::verify(work, work_size, reference, probe, probe_length, record, level, decision, flags, pose);
}

int qmx_mochm_decision_from_score(uint32_t score, uint32_t level, uint8_t* decision) {
  return core::decision_from_score(score, level, decision);
}

}  // extern "C"
