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

LC_MOC_ENTRY_POINTS(core, qmx_mochd_enroll, qmx_mochd_verify, qmx_mochd_decision_from_score)
