// Chip driver operations against the board's chip model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "sensor_fixture.h"
#include "sim/fp_sim.h"
#include "tee/spi.h"
#include "tee/time.h"
#include "vorantis_chip.h"

namespace fp::test {
namespace {

class DriverOpsTest : public SensorTest {
 protected:
  void SetUp() override {
    SensorTest::SetUp();
    install_and_probe(0x0415, 0x31);
  }
  vorantis_chip_t* chip = vorantis_chip_state();

  int read_mode(uint32_t mode, std::vector<uint8_t>& out) {
    chip->setup.capture_mode = mode;
    return vorantis_read(static_cast<uint32_t>(out.size()), out.data());
  }
  void place_black() {
    std::vector<uint8_t> black(static_cast<size_t>(chip->rows) * chip->cols, 0);
    ASSERT_EQ(0, fp_sim_place_image(black.data(), chip->cols, chip->rows, 0, 0));
  }
};

TEST_F(DriverOpsTest, SleepSettles) {
  uint64_t t0 = qsee_get_uptime();
  EXPECT_EQ(0, vorantis_sleep(chip, 0));
  EXPECT_EQ(FP_SIM_SLEEP, fp_sim_power_state());
  EXPECT_EQ(1, fp_sim_detect_armed());  // regular sleep keeps finger detection
  EXPECT_EQ(0, vorantis_sleep(chip, 1));
  EXPECT_EQ(FP_SIM_DEEP_SLEEP, fp_sim_power_state());
  EXPECT_EQ(0, fp_sim_detect_armed());
  EXPECT_LT(qsee_get_uptime() - t0, 20u);

  // A slower chip needs more reads; five are allowed.
  fp_sim_set_settle_reads(4);
  clear_transcript();
  EXPECT_EQ(0, vorantis_sleep(chip, 0));
  size_t status_reads = 0;
  for (const std::string& l : transcript()) status_reads += l == "14 00 /3";
  EXPECT_EQ(1u + 5u, status_reads);  // the wake's read and five after the command
  fp_sim_set_settle_reads(1);
}

TEST_F(DriverOpsTest, SleepThatNeverSettles) {
  struct Case {
    int deep;
    int expected;
    const char* message;
  } cases[] = {{0, -11, "vorantis_sleep regular FAILED"}, {1, -5, "vorantis_sleep deep FAILED"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deep);
    tee_log_clear();
    fp_sim_fault_status(0x02);
    uint64_t t0 = qsee_get_uptime();
    EXPECT_EQ(c.expected, vorantis_sleep(chip, c.deep));
    EXPECT_EQ(1u, logged(c.message));
    EXPECT_GE(qsee_get_uptime() - t0, 5u);  // five 1 ms waits
    // A status with only bit 0 counts as settled at once.
    fp_sim_fault_status(0x01);
    EXPECT_EQ(0, vorantis_sleep(chip, c.deep));
    fp_sim_fault_clear_status();
  }
}

TEST_F(DriverOpsTest, SleepFailuresOnTheBus) {
  // The command transfer fails (attempts 4 times) -> its code.
  tee_spi_fail_transfer(5, 4, -1);  // wake: clear, reset, status; cmd: clear; then the command
  EXPECT_EQ(-1, vorantis_sleep(chip, 0));
  EXPECT_EQ(1u, logged("vorantis_sleep regular command failed -1"));
  // A failed status read ends the wait: -11 for regular sleep.
  tee_log_clear();
  tee_spi_fail_transfer(6, 1, -22);
  EXPECT_EQ(-11, vorantis_sleep(chip, 0));
  EXPECT_EQ(1u, logged("vorantis_sleep regular read status failed -22"));
}

TEST_F(DriverOpsTest, SelfTest) {
  EXPECT_EQ(0, vorantis_selftest_short());
  EXPECT_EQ(0, chip->selftest_result);
  EXPECT_EQ(1u, logged("vorantis_selftest_short read status reg:0x1e"));

  fp_sim_fault_bad_reset(0x1C);
  EXPECT_EQ(255, vorantis_selftest_short());
  EXPECT_EQ(0xFF, chip->selftest_result);
  EXPECT_EQ(1u, logged("selftest, status check fail on exit: 28."));

  // An identification that fails ends the test quietly.
  fp_sim_fault_clear_all();
  tee_log_clear();
  tee_spi_fail_transfer(4, 1, -22);  // wake: clear, reset, status; then the id read
  EXPECT_EQ(255, vorantis_selftest_short());
  EXPECT_EQ(0u, logged("selftest,"));
}

TEST_F(DriverOpsTest, ArmingWhoseStatusNeverSettlesStillArms) {
  fp_sim_fault_status(0x0E);
  std::vector<uint8_t> out(4);
  EXPECT_EQ(4, read_mode(7, out));  // treated as armed
  EXPECT_EQ(14, chip->task_result);
  EXPECT_EQ(9u, chip->phase);
  EXPECT_EQ(1u, logged("vorantis_capture_task FAILED 14"));
}

TEST_F(DriverOpsTest, ArmingWithoutSleepUsesTheArmCommand) {
  chip->setup.sleep_detect = 0;
  std::vector<uint8_t> out(4);
  clear_transcript();
  EXPECT_EQ(4, read_mode(7, out));
  std::vector<std::string> t = transcript();
  EXPECT_EQ("28", t[t.size() - 2]);
  EXPECT_EQ("18 /2", t.back());  // the command's completion poll
  EXPECT_EQ(FP_SIM_ACTIVE, fp_sim_power_state());
  EXPECT_EQ(1, fp_sim_detect_armed());
}

TEST_F(DriverOpsTest, InvalidCaptureModes) {
  std::vector<uint8_t> out(16);
  for (uint32_t mode : {0u, 13u}) {
    clear_transcript();
    EXPECT_EQ(-22, read_mode(mode, out));
    EXPECT_EQ(0u, chip->mode);
    EXPECT_TRUE(transcript().empty());
  }
}

TEST_F(DriverOpsTest, FingerQuery) {
  EXPECT_EQ(0, vorantis_finger_query(chip));
  place_black();
  EXPECT_EQ(0x0FFF, vorantis_finger_query(chip));
  EXPECT_EQ(0x0FFF, chip->zone_map);
  // Half the sensor: the zones of the covered columns only.
  std::vector<uint8_t> half(112 * 88, 255);
  for (int r = 0; r < 112; ++r) {
    for (int c = 0; c < 36; ++c) half[r * 88 + c] = 0;
  }
  ASSERT_EQ(0, fp_sim_place_image(half.data(), 88, 112, 0, 0));
  int map = vorantis_finger_query(chip);
  EXPECT_EQ(0x00F, map);  // column group 0 (columns 8..15): zones 0..3
  EXPECT_EQ(fp_sim_covered_zones(), map);
  fp_sim_lift_finger();
  EXPECT_EQ(0, vorantis_read_zone_map(chip));
}

TEST_F(DriverOpsTest, FingerQueryOfPreArmedChipTrustsItsCalibration) {
  install_and_probe(0x0415, 0x30);
  std::vector<uint8_t> out(4);
  EXPECT_EQ(4, read_mode(12, out));  // mode 12 writes the pre-arm block
  EXPECT_EQ(1, chip->setup.pre_arm);
  place_black();
  clear_transcript();
  EXPECT_EQ(0x0FFF, vorantis_finger_query(chip));
  EXPECT_EQ((std::vector<std::string>{"3C /13"}), transcript());  // no command 0x24
}

TEST_F(DriverOpsTest, PreArmedCaptureWaitsForTheChipsCalibration) {
  install_and_probe(0x0415, 0x30);
  std::vector<uint8_t> out(4);
  ASSERT_EQ(4, read_mode(12, out));
  std::vector<uint8_t> frame(112 * 88);
  chip->setup.skip_setup = 1;
  // No finger: the calibration never finishes -> read-out error code.
  EXPECT_EQ(-5, read_mode(10, frame));
  place_black();
  EXPECT_EQ(112 * 88, read_mode(10, frame));
}

TEST_F(DriverOpsTest, ZoneRegisters) {
  uint8_t out[24];
  uint32_t len = 0;
  EXPECT_EQ(0, vorantis_read_zone_regs(chip, out, &len));
  EXPECT_EQ(12u, len);
  install_and_probe(0x0423, 0x05);
  EXPECT_EQ(0, vorantis_read_zone_regs(chip, out, &len));
  EXPECT_EQ(24u, len);
  EXPECT_EQ((std::vector<std::string>{"78 /13", "8C /13"}), transcript());
}

TEST_F(DriverOpsTest, TestPatternsAndStuckPixels) {
  ASSERT_EQ(0, fp_sim_add_stuck_pixel(5, 7, 0x33));
  std::vector<uint8_t> frame(112 * 88);
  struct Case {
    uint32_t mode;
    uint8_t same_parity;
    uint8_t other_parity;
  } cases[] = {{3, 0xAA, 0x55}, {4, 0x55, 0xAA}, {5, 0xFF, 0xFF}, {6, 0x00, 0x00}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(112 * 88, read_mode(c.mode, frame));
    int wrong = 0;
    for (int r = 0; r < 112; ++r) {
      for (int col = 0; col < 88; ++col) {
        uint8_t want = ((r + col) & 1) == 0 ? c.same_parity : c.other_parity;
        if (r == 5 && col == 7) want = 0x33;
        wrong += frame[r * 88 + col] != want;
      }
    }
    EXPECT_EQ(0, wrong);
  }
}

TEST_F(DriverOpsTest, SixteenBitFrames) {
  install_and_probe(0x0423, 0x05);
  place_black();
  std::vector<uint8_t> frame8(150 * 64);
  chip->setup.skip_setup = 1;
  ASSERT_EQ(150 * 64, read_mode(10, frame8));
  chip->setup.sample16 = 1;
  std::vector<uint8_t> frame16(150 * 64 * 2);
  ASSERT_EQ(150 * 64 * 2, read_mode(10, frame16));
  EXPECT_EQ(150u * 64u * 2u, chip->read_offset);
  // 14-bit samples, most significant byte first, on the 8-bit scale x 64.
  double mean8 = 0;
  double mean16 = 0;
  for (int i = 0; i < 150 * 64; ++i) {
    uint32_t v = static_cast<uint32_t>(frame16[2 * i]) << 8 | frame16[2 * i + 1];
    EXPECT_LT(v, 16384u);
    mean16 += v / 64.0;
    mean8 += frame8[i];
  }
  mean8 /= 150 * 64;
  mean16 /= 150 * 64;
  EXPECT_NEAR(mean8, mean16, 1.0);

  // A read never hands out more than asked; the rest stays available.
  std::vector<uint8_t> part(1000);
  EXPECT_EQ(1000, read_mode(10, part));
  EXPECT_EQ(150u * 64u * 2u - 1000u, chip->available);
  EXPECT_EQ(0, chip->drained);
}

TEST_F(DriverOpsTest, NavigationFramesAreBinned) {
  place_black();
  std::vector<uint8_t> full(112 * 88);
  chip->setup.skip_setup = 1;
  ASSERT_EQ(112 * 88, read_mode(10, full));
  std::vector<uint8_t> nav(112 * 88 / 4);
  clear_transcript();
  ASSERT_EQ(112 * 88 / 4, read_mode(11, nav));
  std::vector<std::string> t = transcript();
  EXPECT_NE(std::find(t.begin(), t.end(), "A4 01 AA 10"), t.end());
  EXPECT_NE(std::find(t.begin(), t.end(), "2C ..2466"), t.end());
  // Each navigation pixel is the mean of a 2 x 2 block (up to noise).
  double diff = 0;
  for (int r = 0; r < 56; ++r) {
    for (int c = 0; c < 44; ++c) {
      double block = (full[(2 * r) * 88 + 2 * c] + full[(2 * r) * 88 + 2 * c + 1] + full[(2 * r + 1) * 88 + 2 * c] +
                      full[(2 * r + 1) * 88 + 2 * c + 1]) / 4.0;
      diff += std::abs(block - nav[r * 44 + c]);
    }
  }
  EXPECT_LT(diff / (56 * 44), 2.0);
}

TEST_F(DriverOpsTest, SeveralFramesAndTheirLimits) {
  std::vector<uint8_t> out(3 * 112 * 88);
  chip->setup.frame_count = 2;
  ASSERT_EQ(2 * 112 * 88, read_mode(2, out));
  // A fifth per-frame setting does not exist.
  install_and_probe(0x0422, 0x02);
  chip->setup.frame_count = 5;
  std::vector<uint8_t> small(5 * 64 * 56);
  EXPECT_EQ(-22, read_mode(2, small));
  // Frames past the image buffer are refused, not written.
  install_and_probe(0x0415, 0x31);
  chip->setup.frame_count = 3;
  EXPECT_EQ(3 * 112 * 88, read_mode(2, out));
  EXPECT_EQ(1u, logged("Image buffer too small for offset +19712 (max 29568 bytes)"));
}

TEST_F(DriverOpsTest, DetectThreshold) {
  EXPECT_EQ(0, vorantis_set_finger_detect_threshold(chip, 14));
  EXPECT_EQ(0xFE, chip->setup.detect_threshold);
  for (int bad : {15, -1}) {
    EXPECT_EQ(-22, vorantis_set_finger_detect_threshold(chip, bad));
    EXPECT_EQ(0xFE, chip->setup.detect_threshold);
  }
  EXPECT_EQ(1u, logged("vorantis_set_finger_detect_threshold unable to set finger detect threshold 15"));
  chip->type = 8;
  EXPECT_EQ(0, vorantis_set_finger_detect_threshold(chip, 3));
  EXPECT_EQ(0xE003, chip->setup.detect_threshold);
}

TEST_F(DriverOpsTest, DetectLevel) {
  int level = vorantis_measure_detect_level(chip);
  EXPECT_GE(level, 0);
  EXPECT_LE(level, 14);  // a quiet background gives a usable threshold
  // Dead pixels in a measurement window read black: the sum runs past 509.
  for (int r = 39; r < 48; ++r) {
    for (int c = 32; c < 40; ++c) fp_sim_add_stuck_pixel(static_cast<uint16_t>(r), static_cast<uint16_t>(c), 0);
  }
  EXPECT_EQ(-22, vorantis_measure_detect_level(chip));
}

TEST_F(DriverOpsTest, IdleLoopEnds) {
  chip->stop = 1;
  EXPECT_EQ(0, vorantis_idle_detect_loop(chip));
  chip->stop = 0;
  tee_spi_fail_transfer(27, 1000, -22);  // from the second setup write on
  EXPECT_EQ(-22, vorantis_idle_detect_loop(chip));
}

TEST_F(DriverOpsTest, CloseSendsTheChipToDeepSleep) {
  std::vector<uint8_t> out(4);
  ASSERT_EQ(4, read_mode(7, out));
  EXPECT_EQ(0, vorantis_close());
  EXPECT_EQ(1, chip->stop);
  EXPECT_EQ(FP_SIM_DEEP_SLEEP, fp_sim_power_state());
  EXPECT_EQ(0, fp_sim_detect_armed());
}

}  // namespace
}  // namespace fp::test
