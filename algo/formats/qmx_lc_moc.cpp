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

extern "C" const uint16_t lc_far_thresholds[12] = {3, 31, 96, 124, 189, 217, 282, 310, 375, 403, 468, 496};

LC_MOC_ENTRY_POINTS(core, qmx_moc_enroll, qmx_moc_verify, qmx_moc_decision_from_score)
