// The register protocol: byte layouts, commands and their completion poll,
// image read-outs and their error check.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sensor_fixture.h"
#include "sim/fp_sim.h"
#include "tee/spi.h"
#include "tee/time.h"
#include "vorantis_chip.h"

namespace fp::test {
namespace {

class ProtocolTest : public SensorTest {
 protected:
  vorantis_chip_t* chip = vorantis_chip_state();
};

TEST_F(ProtocolTest, RegisterWriteAndReadBytes) {
  uint8_t value[2] = {0xAA, 0x55};  // memory order: 0x55AA
  vorantis_reg_t w{0x50, 1, 2, value};
  ASSERT_EQ(0, vorantis_reg_access(chip, &w));
  uint8_t peek[2] = {};
  EXPECT_EQ(2u, fp_sim_register_peek(0x50, peek, 2));
  EXPECT_EQ(0x55, peek[0]);
  EXPECT_EQ(0xAA, peek[1]);

  // The status register clocks address, dummy and value.
  uint8_t status = 0;
  vorantis_reg_t r{0x14, 0, 1, &status};
  ASSERT_EQ(0, vorantis_reg_access(chip, &r));
  EXPECT_EQ(0x1E, status);  // awake after power-up

  EXPECT_EQ((std::vector<std::string>{"open 5", "50 55 AA", "14 00 /3"}), transcript());
}

TEST_F(ProtocolTest, ZoneMapReadsAsBigEndianValue) {
  // A black image over the whole sensor covers every zone; the finger query
  // latches 0x0FFF, which travels as 0x0F 0xFF.
  std::vector<uint8_t> black(112 * 88, 0);
  ASSERT_EQ(0, fp_sim_place_image(black.data(), 88, 112, 0, 0));
  ASSERT_EQ(0, vorantis_cmd(chip, VORANTIS_CMD_FINGER_QUERY));
  uint8_t map[2] = {};
  vorantis_reg_t r{0x80, 0, 2, map};
  ASSERT_EQ(0, vorantis_reg_access(chip, &r));
  EXPECT_EQ(0x0FFF, map[0] | map[1] << 8);
  tee_spi_event e;
  ASSERT_EQ(0, tee_spi_event_get(tee_spi_event_count() - 1, &e));
  EXPECT_EQ(0x0F, e.rx[1]);
  EXPECT_EQ(0xFF, e.rx[2]);
}

TEST_F(ProtocolTest, RegisterSizeLimit) {
  uint8_t data[17] = {};
  vorantis_reg_t big{0x58, 1, 17, data};
  EXPECT_EQ(-12, vorantis_reg_access(chip, &big));
  EXPECT_EQ(1u, logged("vorantis_reg_access : illegal register size"));
  EXPECT_EQ(0u, tee_spi_transfer_count());  // nothing on the bus
  vorantis_reg_t max{0x58, 1, 16, data};
  EXPECT_EQ(0, vorantis_reg_access(chip, &max));
  EXPECT_EQ(1u, tee_spi_transfer_count());
}

TEST_F(ProtocolTest, ReadOfFailedTransferIsZero) {
  uint8_t id[2] = {0x12, 0x34};
  vorantis_reg_t r{0x00, 0, 2, id};
  tee_spi_fail_transfer(1, 1, -22);
  EXPECT_EQ(-22, vorantis_reg_access(chip, &r));
  EXPECT_EQ(1u, logged("[wofe_kernel] spi_sync failed."));
  EXPECT_EQ(0, id[0] | id[1]);
}

TEST_F(ProtocolTest, SleepCommandsDoNotPoll) {
  ASSERT_GE(vorantis_read_irq(chip, 1), 0);  // opens the device
  for (uint8_t cmd : {VORANTIS_CMD_SLEEP, VORANTIS_CMD_DEEP_SLEEP}) {
    clear_transcript();
    ASSERT_EQ(0, vorantis_cmd(chip, cmd));
    char line[4];
    snprintf(line, sizeof line, "%02X", cmd);
    EXPECT_EQ(transcript().back(), line);
    EXPECT_EQ(2u, transcript().size());  // clear + command
  }
}

TEST_F(ProtocolTest, CommandPollGivesUpAfterThreeReadsAndStillSucceeds) {
  fp_sim_fault_no_completion(1);
  uint64_t before = qsee_get_uptime();
  ASSERT_EQ(0, vorantis_cmd(chip, VORANTIS_CMD_CAPTURE));
  std::vector<std::string> t = transcript();
  ASSERT_GE(t.size(), 5u);
  EXPECT_EQ((std::vector<std::string>{"1C /2", "30", "18 /2", "18 /2", "18 /2"}),
            std::vector<std::string>(t.end() - 5, t.end()));
  EXPECT_GE(qsee_get_uptime() - before, 3u);  // three 1 ms waits
  // With completion the poll stops at the first read.
  clear_transcript();
  ASSERT_EQ(0, vorantis_cmd(chip, VORANTIS_CMD_CAPTURE));
  EXPECT_EQ((std::vector<std::string>{"1C /2", "30", "18 /2"}), transcript());
}

TEST_F(ProtocolTest, ImageReadStatus) {
  std::vector<uint8_t> buffer(2000, 0);
  struct Case {
    uint8_t injected;
    int expected;
  } cases[] = {{0x00, 0}, {0x04, -5}, {0x02, 0}, {0x06, -5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.injected);
    ASSERT_EQ(0, vorantis_cmd(chip, VORANTIS_CMD_CAPTURE));
    fp_sim_fault_spurious_irq(c.injected);
    EXPECT_EQ(c.expected, vorantis_read_image(chip, buffer.data(), 0, 100, buffer.size()));
  }
  // A read-out without a captured frame is a read-out error.
  EXPECT_EQ(-5, vorantis_read_image(chip, buffer.data(), 0, 100, buffer.size()));
  // So is a chip that reports a bad transfer.
  ASSERT_EQ(0, vorantis_cmd(chip, VORANTIS_CMD_CAPTURE));
  fp_sim_fault_readout_error(1);
  EXPECT_EQ(-5, vorantis_read_image(chip, buffer.data(), 0, 100, buffer.size()));
}

TEST_F(ProtocolTest, ImageBytesFollowTwoLeadingBytes) {
  // A test-pattern frame: the image bytes start at offset + 2.
  ASSERT_EQ(0, vorantis_write_reg(chip, 0x50, 2, 0xAA55));
  ASSERT_EQ(0, vorantis_write_reg(chip, 0xC4, 1, 0x04));
  uint8_t window[4] = {0, 2, 0, 8};
  ASSERT_EQ(0, vorantis_write_block(chip, 0xA8, window, 4));
  ASSERT_EQ(0, vorantis_cmd(chip, VORANTIS_CMD_CAPTURE));
  std::vector<uint8_t> buffer(200, 0xEE);
  ASSERT_EQ(0, vorantis_read_image(chip, buffer.data(), 40, 16, buffer.size()));
  EXPECT_EQ(0xEE, buffer[39]);
  for (int i = 0; i < 16; ++i) {
    int row = i / 8;
    int col = i % 8;
    EXPECT_EQ(((row + col) & 1) == 0 ? 0xAA : 0x55, buffer[40 + 2 + i]) << i;
  }
}

TEST_F(ProtocolTest, ImageReadChecksTheWholeTransferWindow) {
  std::vector<uint8_t> buffer(100, 0);
  ASSERT_EQ(0, vorantis_cmd(chip, VORANTIS_CMD_CAPTURE));
  clear_transcript();
  // offset + length fits, but the transfer also sends from offset + 10 and
  // writes length + 2 bytes: 10 + 80 + 12 = 102 bytes would be touched.
  EXPECT_EQ(0, vorantis_read_image(chip, buffer.data(), 10, 80, buffer.size()));
  EXPECT_EQ(1u, logged("Image buffer too small for offset +10 (max 100 bytes)"));
  EXPECT_EQ((std::vector<std::string>{"1C /2"}), transcript());  // status only
  // Exactly fitting goes through.
  ASSERT_EQ(0, vorantis_cmd(chip, VORANTIS_CMD_CAPTURE));
  clear_transcript();
  EXPECT_EQ(0, vorantis_read_image(chip, buffer.data(), 8, 80, buffer.size()));
  EXPECT_EQ((std::vector<std::string>{"2C ..82", "1C /2"}), transcript());
}

}  // namespace
}  // namespace fp::test
