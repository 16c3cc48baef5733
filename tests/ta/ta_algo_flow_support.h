// A sensor for the algorithm module's tests: its configuration, the two
// frames of a module info handed to the algorithm module, and touches of the
// board's finger model injected into them as INJECT does, with the fixture
// variants of ta_algo_fixture.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "fixture_stage.h"
#include "fp_algomodule.h"
#include "fp_algorithm.h"
#include "qmx_algorithm.h"
#include "ta_algo_fixture.h"

namespace fp::test {

struct SensorSize {
  uint32_t hw_id;
  uint16_t width;
  uint16_t height;
  // The verification level at which the fixture tells this sensor's fingers
  // apart: genuine touches of the smallest sensor share too few minutiae for
  // a higher one.
  int32_t fixture_level;
};

constexpr SensorSize kSensor0415{0x0415, 88, 112, 20};
constexpr SensorSize kSensor0423{0x0423, 64, 150, 20};
constexpr SensorSize kSensor0422{0x0422, 56, 64, 14};

class AlgoFlowBase : public ::testing::Test {
 protected:
  // Configuration, table, variants and frames for a sensor. The verification
  // level becomes the sensor's fixture level (the fixture's minutiae counts
  // are far below what the configured levels ask of the trained models).
  void start(const SensorSize& sensor);
  void TearDown() override;

  // A touch of finger `seed` at a pose, registered with the fixture as the
  // extractor will see it (after the configuration's preprocessing).
  FixtureTouch touch(uint32_t seed, int32_t x_um = 0, int32_t y_um = 0, int32_t rotation_mdeg = 0);
  // The pixels the preprocessing of the configuration makes of a picture.
  std::vector<uint8_t> preprocessed(const std::vector<uint8_t>& raw) const;
  // INJECT: the touch into both frames, rated into the module's record.
  void inject(const FixtureTouch& t);
  void inject(const std::vector<uint8_t>& pixels);

  // An enrolment of `count` touches of a finger at poses around the centre
  // (0: as many as the enrolment needs); the packed template.
  std::vector<uint8_t> enrol(uint32_t seed, int count = 0);
  // Loads packed templates as candidates 0, 1, ... (the candidates read the
  // fixture's own copy of the bytes, kept until the next load).
  void load(const std::vector<std::vector<uint8_t>>& templates);
  // AUTHENTICATE's identification of a touch.
  fp_lib_identify_data_t identify(const FixtureTouch& t, int32_t count);

  // Poses of an enrolment: a spiral of offsets a quarter of the sensor apart,
  // turned a little.
  void enrol_pose(int i, int32_t* x_um, int32_t* y_um, int32_t* rotation_mdeg) const;

  std::vector<uint8_t> working() const { return {working_.begin(), working_.begin() + bytes()}; }
  size_t bytes() const { return static_cast<size_t>(sensor_.width) * sensor_.height; }

  SensorSize sensor_{};
  fp_module_info info_{};
  std::vector<uint8_t> raw_;
  std::vector<uint8_t> working_;
  int32_t candidates_ = 0;
  std::vector<std::vector<uint8_t>> loaded_;  // the bytes the candidates read
};

// Walks every allocation of a step of the module whose state lives on: for
// n = 1, 2, ... `prepare` sets the state up, the n-th allocation of `step`
// fails, `check(n, result)` judges what is left, and `clean` takes the state
// down again, after which the heap must hold what it held before `prepare`.
// Ends with the first run that does not reach the failure; returns the number
// of runs with a failed allocation.
int sweep_steps(const std::function<void()>& prepare, const std::function<int()>& step,
                const std::function<void(int n, int result)>& check, const std::function<void()>& clean);

}  // namespace fp::test
