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

LC_MOC_ENTRY_POINTS(core, qmx_mochm_enroll, qmx_mochm_verify, qmx_mochm_decision_from_score)
