// Algorithms for the enrolment, update and ground-truth tests, as a
// parameter: each names how to make the algorithm and the sensor size its
// touches have. The fixture stage stands in for the extractors until the real
// families (with their trained models) can enrol touches of the board; their
// variants join the list then.
//
// The fixture's own models ask for about 28 matched minutiae pairs before two
// touches link at level 12, more than a touch of a small sensor holds. The
// models here ask for 7 (level 12) and 9 (level 15) pairs of one template:
// genuine touches of the finger model share 7 to 30, impostors up to 5.
#pragma once

#include <cstdint>

#include "fixture_stage.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"

namespace enrol_fixture {

// Level l, count row r: 140 l + 20 r score points (256 a matched pair).
struct Thresholds {
  qmx_threshold_table table;
};

constexpr Thresholds make_thresholds() {
  Thresholds t{};
  for (int r = 0; r < QMX_THRESHOLD_ROWS; ++r) {
    for (int l = 1; l < QMX_THRESHOLD_LEVELS; ++l) t.table[r][l] = static_cast<uint16_t>(140 * l + 20 * r);
  }
  return t;
}

inline constexpr Thresholds kThresholds = make_thresholds();
inline const qmx_verifier_model kModel = {&fixture_verifier_c, 0, 3, fixture_weights, nullptr, 1, &kThresholds.table};
inline const qmx_verifier_model* const kModels[] = {&kModel, nullptr};

struct Variant {
  const char* name;
  qmx_algorithm* (*make)(qmx_context* context);
  uint16_t rows;  // touches of this sensor size
  uint16_t cols;
};

inline qmx_algorithm* make_fixture(qmx_context* context) {
  qmx_algorithm* algorithm = fp::test::fixture_algorithm(context, {'C'});
  if (algorithm) qmx_algorithm_set_models(algorithm, kModels);
  return algorithm;
}

// Every variant the enrolment and ground-truth tests run on.
inline const Variant kVariants[] = {
    {"fixture", make_fixture, 192, 160},
};

}  // namespace enrol_fixture
