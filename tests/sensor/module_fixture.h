// Fixture of the tests that reach the sensor through the sensor module: a
// board with one chip, the module opened for it with its configuration, and
// a synthetic finger placed where a test wants it.
#pragma once

#include <cstdint>

#include "fp_sensormodule.h"
#include "fp_ta_config.h"
#include "sensor_fixture.h"
#include "sim/fp_sim.h"

namespace fp::test {

class ModuleTest : public SensorTest {
 protected:
  void TearDown() override {
    close();
    fp_sim_clear_stuck_pixels();
    SensorTest::TearDown();
  }
  // The module opened for a chip with its configuration, the sensor open; the
  // transcript and the log cleared.
  void open(uint16_t hw_id, uint8_t revision) {
    close();
    install(hw_id, revision);
    ASSERT_EQ(0, fp_module_info_init(&info_));
    ASSERT_EQ(0, fp_ta_config_init(hw_id));
    ASSERT_EQ(0, fp_sensormodule_open());
    device_ = fp_sensormodule_device();
    clear_transcript();
    tee_log_clear();
  }
  void close() {
    fp_module_info_deinit(&info_);
    fp_ta_config_deinit();
    device_ = nullptr;
  }
  // Finger `seed`, centred and moved by (x_um, y_um) (one pixel is 50 um).
  void place(uint32_t seed = 42, int32_t x_um = 0, int32_t y_um = 0) {
    fp_sim_pose pose;
    fp_sim_pose_init(&pose);
    pose.touch_seed = seed;
    pose.x_um = x_um;
    pose.y_um = y_um;
    ASSERT_EQ(0, fp_sim_place_finger(seed, &pose));
  }
  int capture() { return fp_sensormodule_captureImage(&info_); }

  fp_module_info info_{};
  vorantis_device_t* device_ = nullptr;
};

}  // namespace fp::test
