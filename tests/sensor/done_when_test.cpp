// The whole road from the driver to the finger, for the three chips the
// device table can run: probe, arm finger detection, get the interrupt when
// the board places a finger, confirm it, read a frame that shows the finger.
// Each frame is written as a PGM file into the build's test-output folder.
#include <gtest/gtest.h>
#include <poll.h>

#include <cmath>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "sensor_fixture.h"
#include "sim/fp_image_file.h"
#include "sim/fp_sim.h"
#include "test_support.h"
#include "vorantis_chip.h"
#include "vorantis_spi.h"
#include "vorantisdriver.h"

namespace fp::test {
namespace {

class DoneWhenTest : public SensorTest, public ::testing::WithParamInterface<uint16_t> {};

bool irq_pending() {
  pollfd p{fp_sim_irq_fd(), POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST_P(DoneWhenTest, ProbeArmInterruptFrame) {
  const uint16_t hw_id = GetParam();
  const uint8_t revision = hw_id == 0x0415 ? 0x31 : 0x05;
  install(hw_id, revision);

  // Probe: identified, defaults loaded, chip in deep sleep.
  ASSERT_EQ(0, vorantis_driver_probe());
  uint16_t id = 0;
  vorantis_driver_get_hwid(&id);
  ASSERT_EQ(hw_id, id);
  const vorantis_chip_t* chip = vorantis_chip_state();
  const int rows = chip->rows;
  const int cols = chip->cols;
  EXPECT_EQ(FP_SIM_DEEP_SLEEP, fp_sim_power_state());

  // Arm finger-down detection as the device layer does: the per-type setup
  // is rewritten and the types 8 and 9 get their detection sample values.
  vorantis_driver_set_skip_setup(0);
  vorantis_driver_set_capture_mode(7);
  if (chip->type == 8 || chip->type == 9) {
    vorantis_driver_set_sample16(0);
    if (chip->type == 8) vorantis_driver_set_dc_level(450);
    vorantis_driver_set_dc_select(chip->type == 9 ? 1 : 0);
    vorantis_driver_set_a0_sel(0);
    vorantis_driver_set_a0_word(0);
    vorantis_driver_set_a0_bit0(0);
    vorantis_driver_set_a4_count(1);
    vorantis_driver_set_ac_mode(chip->type == 8 ? 3 : 9);
    vorantis_driver_set_setting_index(0);
    vorantis_driver_set_gain_a(2);
    vorantis_driver_set_gain_b(10);
  }
  uint8_t marker[4];
  ASSERT_EQ(4, vorantis_driver_read(marker, 4));
  EXPECT_EQ(0, memcmp(chip->buffer, "F:DN", 4));
  vorantis_spi_clk_disable();  // as the TA does between commands
  EXPECT_EQ(1, fp_sim_detect_armed());
  EXPECT_FALSE(irq_pending());

  // The finger arrives: the interrupt line rises and the descriptor polls readable.
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  pose.rotation_mdeg = 8000;
  pose.x_um = -250;
  pose.touch_seed = 3;
  ASSERT_EQ(0, fp_sim_place_finger(1234, &pose));
  EXPECT_TRUE(irq_pending());
  EXPECT_EQ(1u, fp_sim_irq_rising_edges());

  // Confirm: enough zones covered; the query's clearing read drops the line.
  uint16_t zones = 0;
  ASSERT_EQ(0, vorantis_check_finger_present_status(&zones));
  EXPECT_EQ(0x0FFF, zones);
  EXPECT_FALSE(irq_pending());

  // Capture one frame with the setup kept (skip_setup), mode 10.
  vorantis_driver_set_skip_setup(1);
  vorantis_driver_set_capture_mode(10);
  vorantis_driver_set_frame_count(1);
  std::vector<uint8_t> frame(static_cast<size_t>(rows) * cols);
  ASSERT_EQ(rows * cols, vorantis_driver_read(frame.data(), static_cast<uint32_t>(frame.size())));

  // The frame shows the placed finger: raw values fall where the scene's
  // intensity rises (ridges), pixel for pixel.
  std::vector<double> scene(frame.size());
  ASSERT_EQ(frame.size(), fp_sim_scene_intensity(scene.data(), scene.size()));
  std::vector<double> raw(frame.begin(), frame.end());
  double r = correlation(raw, scene);
  EXPECT_LT(r, -0.95) << "frame does not follow the finger";
  double lo = 255;
  double hi = 0;
  for (uint8_t v : frame) {
    lo = std::min(lo, static_cast<double>(v));
    hi = std::max(hi, static_cast<double>(v));
  }
  EXPECT_GT(hi - lo, 20.0);  // ridges and valleys, not a flat field
  EXPECT_GT(lo, 0.0);        // and not clipped
  EXPECT_LT(hi, 255.0);

  std::string dir = binary_dir() + "/test-output";
  mkdir(dir.c_str(), 0755);
  char name[64];
  snprintf(name, sizeof name, "/done_when_%04x.pgm", hw_id);
  ASSERT_EQ(0, fp_image_write_pgm((dir + name).c_str(), frame.data(), static_cast<uint32_t>(cols),
                                  static_cast<uint32_t>(rows)));
  uint8_t* back = nullptr;
  uint32_t w = 0;
  uint32_t h = 0;
  ASSERT_EQ(0, fp_image_read_file((dir + name).c_str(), &back, &w, &h));
  EXPECT_EQ(static_cast<uint32_t>(cols), w);
  EXPECT_EQ(static_cast<uint32_t>(rows), h);
  EXPECT_EQ(0, memcmp(back, frame.data(), frame.size()));
  fp_image_free(back);

  // Lifting and sleeping: deep sleep, detection off, line low.
  fp_sim_lift_finger();
  EXPECT_EQ(0, vorantis_driver_close());
  EXPECT_EQ(FP_SIM_DEEP_SLEEP, fp_sim_power_state());
  EXPECT_FALSE(irq_pending());
}

INSTANTIATE_TEST_SUITE_P(Chips, DoneWhenTest, ::testing::Values(0x0415, 0x0423, 0x0422),
                         [](const ::testing::TestParamInfo<uint16_t>& p) {
                           char name[16];
                           snprintf(name, sizeof name, "chip_%04x", p.param);
                           return std::string(name);
                         });

}  // namespace
}  // namespace fp::test
