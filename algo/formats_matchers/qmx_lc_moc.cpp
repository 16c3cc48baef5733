// Match-on-card matcher, full build: cards pruned to 64 minutiae, a test for
// the dummy probe, a second attempt with ridge-flow angles and close pairs
// counted outside the matched area.
#include "lc_moc_core.h"
#include "lc_moc_full_variant.h"

namespace {

using core = lc_moc_core<lc_moc_full_variant>;
static_assert(core::head_bytes == QMX_MOC_HEAD_BYTES && core::record_bytes == QMX_MOC_RECORD_BYTES &&
              core::template_max == QMX_MOC_TEMPLATE_MAX);

}  // namespace

extern "C" const uint16_t lc_far_thresholds[12] = {3, 31, 96, 124, 189, 217, 282, 310, 375, 403, 468, 496};

LC_MOC_ENTRY_POINTS(core, qmx_moc_enroll, qmx_moc_verify, qmx_moc_decision_from_score)
