// Whether the verifier models the library ships for a configuration carry
// trained threshold tables. Until calibration trains them every decision of
// the shipped models is "no table": an enrolment takes its first touch and
// links no other, and nothing matches.
#pragma once

#include <cstdint>

namespace fp::test {

// For the configuration in force (fp_config) and a frame of width x height.
bool shipped_models_trained(uint16_t width, uint16_t height);
// For the configuration of a chip, built for the question and dropped again
// when none is in force.
bool shipped_models_trained_for_chip(uint16_t hw_id);

}  // namespace fp::test
