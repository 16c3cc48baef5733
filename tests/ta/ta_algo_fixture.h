// The fixture stage standing in for the variants that the configurations
// name: every configuration's variant becomes a one-stage fixture algorithm
// (tests/fixtures/fixture_stage.h) whose models link touches sharing 5
// minutiae at level 12, until the library's trained models can judge board
// touches. Shared by the algorithm module's tests, fuzz target and benchmark.
#pragma once

#include <cstdint>
#include <vector>

#include "fixture_stage.h"
#include "fp_algorithm.h"
#include "qmx_algorithm.h"

namespace fp::test {

// The fixture's models with thresholds of 100 score points a level and 20 a
// count row (256 points a matched minutiae pair).
extern const qmx_verifier_model* const kFlowModels[];
// Variant table that makes every configuration's variant a one-stage fixture
// algorithm with kFlowModels.
extern const fp_algo_variant kFlowVariants[];

// The pixels the configuration in force (fp_config) makes of a raw picture
// of width x height before extraction.
std::vector<uint8_t> fixture_preprocessed(const std::vector<uint8_t>& raw, uint16_t width, uint16_t height);
// A touch of finger `seed` for a sensor of width x height, registered with
// the fixture both as captured and as the extractor will see it after the
// configuration's preprocessing. The finger has clean skin (see
// fp_finger_create_clean): the flows these touches drive count on the
// fixture matcher's fit of the touches' truth minutiae telling the poses of
// an enrolment spiral apart, and were set on these touches (with a natural
// finger's truth, the fit lays one touch of the spiral on the smallest
// sensor onto an earlier one and the session does not count it).
FixtureTouch fixture_sensor_touch(uint32_t seed, const fp_sim_pose& pose, uint16_t width, uint16_t height);
// The same for a touch at an offset and turn from the centre; the touch seed
// follows from the finger and the pose.
FixtureTouch fixture_sensor_touch_at(uint32_t seed, int32_t x_um, int32_t y_um, int32_t rotation_mdeg,
                                     uint16_t width, uint16_t height);
// Pose of touch `i` of an enrolment on a sensor `width` pixels wide: a
// spiral of offsets a quarter of the sensor apart, turned a little.
void fixture_enrol_pose(uint16_t width, int i, int32_t* x_um, int32_t* y_um, int32_t* rotation_mdeg);

// The bytes of the algorithm module's candidate at an index, type letter
// first, as it would pack them (empty when the place holds none).
std::vector<uint8_t> candidate_bytes(int index);

}  // namespace fp::test
