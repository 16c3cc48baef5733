// The full build's limits of the match-on-card matcher: cards pruned to 64
// minutiae, a test for the dummy probe, a second attempt with ridge-flow
// angles and close pairs counted outside the matched area. In an anonymous
// namespace, as every module's variant is, so that the module keeps its
// matcher's copy to itself; its tests reach the matcher's steps with it.
#pragma once

#include <cstdint>

#include "formats_matchers/qmx_lc_moc.h"

namespace {

struct lc_moc_full_variant {
  static constexpr uint32_t max_minutiae = QMX_MOC_MAX_MINUTIAE;
  static constexpr uint32_t max_neighbours = 24;
  static constexpr uint32_t set_bytes = 8;
  static constexpr uint32_t enroll_work = QMX_MOC_ENROLL_WORK;
  static constexpr uint32_t verify_work = QMX_MOC_VERIFY_WORK;
  static constexpr uint32_t probe_max = 64;
  static constexpr uint32_t pool_pairs = 614;
  static constexpr bool pruned_reader = true;
  [[maybe_unused]] static constexpr bool dummy_test = true;
  [[maybe_unused]] static constexpr bool second_attempt = true;
  [[maybe_unused]] static constexpr bool close_pairs = true;
};

}  // namespace
