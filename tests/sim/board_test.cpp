// The board's chip model seen from the bus, its lines and its scenes.
// These tests speak the wire protocol directly (no driver in between).
#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "sim/fp_sim.h"
#include "test_support.h"

namespace fp::test {
namespace {

// One exchange: `tx` driven, `clocked` bytes clocked; returns what came back.
std::vector<uint8_t> xfer(std::vector<uint8_t> tx, uint32_t clocked) {
  std::vector<uint8_t> rx(clocked, 0xEE);
  EXPECT_EQ(0, fp_sim_spi_transfer(tx.data(), static_cast<uint32_t>(tx.size()), rx.data(), clocked));
  return rx;
}
uint8_t read1(uint8_t address) { return xfer({address}, 2)[1]; }
uint8_t status() { return xfer({0x14, 0x00}, 3)[2]; }

bool line_polls_high() {
  pollfd p{fp_sim_irq_fd(), POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override { fp_sim_install(0x0415, 0x31); }
  void TearDown() override { fp_sim_lift_finger(); }
  static void place_uniform(uint8_t grey) {
    std::vector<uint8_t> img(112 * 88, grey);
    ASSERT_EQ(0, fp_sim_place_image(img.data(), 88, 112, 0, 0));
  }
};

TEST_F(BoardTest, IdentityRegisters) {
  struct Case {
    uint16_t id;
    uint8_t rev;
    std::vector<uint8_t> rev_bytes;
  } cases[] = {{0x0415, 0x31, {0x01, 0x31, 0x00}}, {0x0423, 0x07, {0x01, 0x00, 0x07}}, {0x1234, 0x02, {0x01, 0x02, 0x00}}};
  for (const Case& c : cases) {
    fp_sim_install(c.id, c.rev);
    std::vector<uint8_t> id = xfer({0x00}, 3);
    EXPECT_EQ(c.id >> 8, id[1]);
    EXPECT_EQ(c.id & 0xFF, id[2]);
    std::vector<uint8_t> rev = xfer({0x04}, 4);
    EXPECT_EQ(c.rev_bytes, std::vector<uint8_t>(rev.begin() + 1, rev.end()));
  }
  fp_sim_chip_info info;
  fp_sim_chip_info_get(&info);
  EXPECT_EQ(1, info.present);
  EXPECT_EQ(0x1234, info.hw_id);
  EXPECT_EQ(0, info.type);
  uint16_t rows = 0;
  uint16_t cols = 0;
  EXPECT_EQ(1, fp_sim_sensor_size(0x0423, &rows, &cols));
  EXPECT_EQ(150, rows);
  EXPECT_EQ(64, cols);
  EXPECT_EQ(0, fp_sim_sensor_size(0x9999, &rows, &cols));
}

TEST_F(BoardTest, WritesAreReadBackAndStatusSettlesAfterSleep) {
  xfer({0x94, 0x0A, 0x02}, 3);
  std::vector<uint8_t> back = xfer({0x94}, 3);
  EXPECT_EQ(0x0A, back[1]);
  EXPECT_EQ(0x02, back[2]);

  EXPECT_EQ(0x1E, status());  // awake
  xfer({0x34}, 1);            // regular sleep
  EXPECT_EQ(FP_SIM_SLEEP, fp_sim_power_state());
  EXPECT_NE(0, status() & 0x0E);  // one unsettled read
  EXPECT_EQ(0, status() & 0x0E);
  fp_sim_set_settle_reads(3);
  xfer({0x38}, 1);
  for (int i = 0; i < 3; ++i) EXPECT_NE(0, status() & 0x0E);
  EXPECT_EQ(0, status() & 0x0E);
  EXPECT_EQ(FP_SIM_DEEP_SLEEP, fp_sim_power_state());
  // Any write wakes the chip.
  xfer({0xC8, 0x06}, 2);
  EXPECT_EQ(FP_SIM_ACTIVE, fp_sim_power_state());
  EXPECT_EQ(0x1E, status());
}

TEST_F(BoardTest, InterruptStatusClearsOnReadAndCompletionKeepsTheLineLow) {
  xfer({0x30}, 1);  // capture
  EXPECT_EQ(0x80, read1(0x18));
  EXPECT_EQ(0x80, read1(0x18));  // no side effect
  EXPECT_EQ(0, fp_sim_irq_level());
  EXPECT_FALSE(line_polls_high());
  EXPECT_EQ(0x80, read1(0x1C));
  EXPECT_EQ(0x00, read1(0x1C));  // cleared
}

TEST_F(BoardTest, FingerEventRaisesThePollableLine) {
  int fd = fp_sim_irq_fd();
  ASSERT_GE(fd, 0);
  xfer({0x28}, 1);  // arm (no detect control written: fires on a change)
  EXPECT_EQ(1, fp_sim_detect_armed());
  EXPECT_FALSE(line_polls_high());
  place_uniform(0);
  EXPECT_TRUE(line_polls_high());
  EXPECT_EQ(1, fp_sim_irq_level());
  EXPECT_EQ(0, fp_sim_detect_armed());  // one event per arming
  EXPECT_EQ(0x81, read1(0x18));         // finger event and the arm command's completion
  EXPECT_EQ(0x81, read1(0x1C));
  EXPECT_FALSE(line_polls_high());
  EXPECT_EQ(1u, fp_sim_irq_rising_edges());
  // Same descriptor for the life of the process, also across chips.
  fp_sim_install(0x0422, 1);
  EXPECT_EQ(fd, fp_sim_irq_fd());
}

TEST_F(BoardTest, DetectionRules) {
  struct Case {
    uint8_t reg;
    std::vector<uint8_t> value;
    bool finger_at_arm;
    bool fires_at_arm;
    bool fires_on_change;
  } cases[] = {
      {0xF0, {0x00, 0x04, 0x00, 0x60}, false, false, true},  // down: fires when placed
      {0xF0, {0x00, 0x04, 0x00, 0x60}, true, true, false},   // down with finger already there
      {0xF0, {0x00, 0x06, 0x00, 0x60}, true, false, true},   // up: fires when lifted
      {0xF0, {0x00, 0x06, 0x00, 0x60}, false, true, false},  // up without finger
      {0xF0, {0x00, 0x00, 0x00, 0x00}, true, false, true},   // no rule: a change
  };
  for (const Case& c : cases) {
    fp_sim_install(0x0415, 0x31);
    std::vector<uint8_t> w = {c.reg};
    w.insert(w.end(), c.value.begin(), c.value.end());
    xfer(w, static_cast<uint32_t>(w.size()));
    if (c.finger_at_arm) place_uniform(0);
    xfer({0x34}, 1);
    EXPECT_EQ(c.fires_at_arm, fp_sim_irq_level() == 1);
    if (c.finger_at_arm) {
      fp_sim_lift_finger();
    } else {
      place_uniform(0);
    }
    if (!c.fires_at_arm) {
      EXPECT_EQ(c.fires_on_change, fp_sim_irq_level() == 1);
    }
  }
  // The chips with the 0x7C control: the finger-down controls of type 9 and
  // type 8 fire at once for a finger already there, as on arrival.
  struct Control {
    uint16_t hw_id;
    std::vector<uint8_t> value;
  } controls[] = {{0x0422, {0x00, 0x90, 0x0F, 0xFF}}, {0x0423, {0x14, 0x02, 0x0F, 0xFF}}};
  for (const Control& c : controls) {
    for (bool finger_at_arm : {false, true}) {
      SCOPED_TRACE(testing::Message() << std::hex << c.hw_id << (finger_at_arm ? " finger resting" : " no finger"));
      fp_sim_install(c.hw_id, 1);
      std::vector<uint8_t> w = {0x7C};
      w.insert(w.end(), c.value.begin(), c.value.end());
      xfer(w, static_cast<uint32_t>(w.size()));
      if (finger_at_arm) place_uniform(0);
      xfer({0x28}, 1);
      EXPECT_EQ(finger_at_arm ? 1 : 0, fp_sim_irq_level());
      place_uniform(0);
      EXPECT_EQ(1, fp_sim_irq_level());
      fp_sim_lift_finger();
    }
  }
}

TEST_F(BoardTest, ResetLineAndSoftReset) {
  place_uniform(0);
  fp_sim_fault_spurious_irq(0x01);
  EXPECT_EQ(1, fp_sim_irq_level());
  xfer({0x94, 0x0A, 0x02}, 3);
  fp_sim_reset_line(1);
  EXPECT_EQ(0, fp_sim_irq_level());
  EXPECT_EQ(0x00, xfer({0x00}, 3)[1]);  // held in reset: no answer
  fp_sim_reset_line(0);
  EXPECT_EQ(1u, fp_sim_reset_count());
  EXPECT_EQ(0x04, xfer({0x00}, 3)[1]);
  EXPECT_EQ(0u, fp_sim_register_peek(0x94, nullptr, 0));  // registers back to power-up
  EXPECT_EQ(1, fp_sim_finger_placed());                    // the finger stays

  // A soft reset keeps the registers and clears the state machine.
  xfer({0x94, 0x0A, 0x02}, 3);
  fp_sim_fault_spurious_irq(0x05);
  xfer({0x08, 0x55}, 2);
  EXPECT_EQ(0, read1(0x18));
  EXPECT_EQ(2u, fp_sim_register_peek(0x94, nullptr, 0));
  fp_sim_fault_bad_reset(0x1C);
  xfer({0x08, 0x55}, 2);
  EXPECT_EQ(0x1C, status());
}

TEST_F(BoardTest, ClockGateAndEmptySocket) {
  fp_sim_spi_clock_gate(0);
  uint8_t tx[2] = {0x00, 0};
  uint8_t rx[2] = {};
  EXPECT_EQ(-EIO, fp_sim_spi_transfer(tx, 1, rx, 2));
  fp_sim_spi_clock_gate(1);
  EXPECT_EQ(1, fp_sim_spi_clock_gated_on());
  fp_sim_remove_chip();
  EXPECT_EQ(0, fp_sim_spi_transfer(tx, 1, rx, 2));
  EXPECT_EQ(0xFF, rx[1]);
}

TEST_F(BoardTest, FrameReadOutAndFaults) {
  xfer({0xA8, 0, 2, 0, 8}, 5);  // 2 x 8 window
  xfer({0x30}, 1);
  read1(0x1C);
  std::vector<uint8_t> out = xfer({0x2C}, 2 + 16);
  EXPECT_EQ(0, read1(0x1C) & 0x04);
  // A second read-out has no frame behind it.
  xfer({0x2C}, 2 + 16);
  EXPECT_EQ(0x04, read1(0x1C) & 0x04);
  // Clocking past the frame runs the FIFO dry.
  xfer({0x30}, 1);
  read1(0x1C);
  std::vector<uint8_t> longer = xfer({0x2C}, 2 + 20);
  EXPECT_EQ(0xFF, longer[2 + 16]);
  EXPECT_EQ(0x04, read1(0x1C) & 0x04);
  // The injected read-out error corrupts the data and sets bit 2.
  xfer({0x30}, 1);
  read1(0x1C);
  fp_sim_fault_readout_error(1);
  std::vector<uint8_t> bad = xfer({0x2C}, 2 + 16);
  EXPECT_EQ(0x04, read1(0x1C) & 0x04);
  EXPECT_NE(std::vector<uint8_t>(out.begin() + 2, out.end()), std::vector<uint8_t>(bad.begin() + 2, bad.end()));
  EXPECT_EQ(3u, fp_sim_frames_captured());
}

TEST_F(BoardTest, ImageScenesAreCentredCroppedAndPadded) {
  // A 10 x 4 black bar centred on the 88 x 112 sensor.
  std::vector<uint8_t> bar(10 * 4, 0);
  ASSERT_EQ(0, fp_sim_place_image(bar.data(), 10, 4, 0, 0));
  std::vector<double> scene(112 * 88);
  ASSERT_EQ(scene.size(), fp_sim_scene_intensity(scene.data(), scene.size()));
  auto at = [&](int r, int c) { return scene[r * 88 + c]; };
  EXPECT_DOUBLE_EQ(36.8, at(54, 39));  // top-left of the bar: row (112-4)/2, col (88-10)/2
  EXPECT_DOUBLE_EQ(36.8, at(57, 48));
  EXPECT_DOUBLE_EQ(2.0, at(53, 39));  // air around it
  EXPECT_DOUBLE_EQ(2.0, at(54, 49));
  // Moved by whole pixels.
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  pose.x_um = 100;   // two pixels right
  pose.y_um = -50;   // one pixel up
  ASSERT_EQ(0, fp_sim_move_finger(&pose));
  ASSERT_EQ(scene.size(), fp_sim_scene_intensity(scene.data(), scene.size()));
  EXPECT_DOUBLE_EQ(36.8, at(53, 41));
  EXPECT_DOUBLE_EQ(2.0, at(53, 40));
  // Larger than the sensor: the centre is kept.
  std::vector<uint8_t> big(300 * 300);
  for (int r = 0; r < 300; ++r) {
    for (int c = 0; c < 300; ++c) big[r * 300 + c] = static_cast<uint8_t>(c < 150 ? 0 : 255);
  }
  ASSERT_EQ(0, fp_sim_place_image(big.data(), 300, 300, 0, 0));
  ASSERT_EQ(scene.size(), fp_sim_scene_intensity(scene.data(), scene.size()));
  EXPECT_DOUBLE_EQ(36.8, at(0, 43));  // column 43 of the sensor is image column 149
  EXPECT_DOUBLE_EQ(2.0, at(0, 44));
  EXPECT_EQ(-22, fp_sim_place_image(big.data(), 0, 300, 0, 0));
}

TEST_F(BoardTest, ZonesFollowTheScene) {
  EXPECT_EQ(0, fp_sim_covered_zones());
  place_uniform(0);
  EXPECT_EQ(0x0FFF, fp_sim_covered_zones());
  place_uniform(255);
  EXPECT_EQ(0, fp_sim_covered_zones());
  // A finger pressed off to one side covers only the zones under it.
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  pose.x_um = 6500;  // pad edge crosses the sensor
  ASSERT_EQ(0, fp_sim_place_finger(77, &pose));
  uint16_t zones = fp_sim_covered_zones();
  EXPECT_NE(0, zones);
  EXPECT_NE(0x0FFF, zones);
}

TEST_F(BoardTest, ControlFromAnotherThread) {
  // The HAL waits on the line in one thread while a test places the finger in another.
  xfer({0x28}, 1);
  std::thread t([] {
    std::vector<uint8_t> img(112 * 88, 0);
    fp_sim_place_image(img.data(), 88, 112, 0, 0);
  });
  pollfd p{fp_sim_irq_fd(), POLLIN, 0};
  EXPECT_EQ(1, poll(&p, 1, 5000));
  t.join();
}

TEST_F(BoardTest, BadPosesAreRefused) {
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  pose.pressure = 101;
  EXPECT_EQ(-22, fp_sim_place_finger(1, &pose));
  EXPECT_EQ(-22, fp_sim_move_finger(nullptr));
  fp_sim_pose_init(&pose);
  EXPECT_EQ(-2, fp_sim_move_finger(&pose));  // nothing placed
  EXPECT_EQ(-2, fp_sim_place_image_file("/nonexistent/x.pgm", 0, 0));
}

}  // namespace
}  // namespace fp::test
