// SPI access: open on demand, the retry policy, closes, errors.
#include <gtest/gtest.h>

#include "sensor_fixture.h"
#include "tee/spi.h"
#include "vorantis_chip.h"
#include "vorantis_spi.h"

namespace fp::test {
namespace {

class SpiAccessTest : public SensorTest {};

// Drives one command byte and clocks two, which the transcript shows as "18 /2", and returns the
// driver's transfer result.
int read_irq_register() {
  uint8_t tx[2] = {0x18, 0};
  uint8_t rx[2] = {};
  return vorantis_spi_transfer(tx, rx, 1, 2);
}

TEST_F(SpiAccessTest, OpensOnFirstTransferAndClosesOnRequest) {
  vorantis_spi_init();
  EXPECT_EQ(1u, logged("vorantis_spi_init init spi port 5 ok, clk freq:4000000hz"));
  EXPECT_EQ(0, tee_spi_is_open());  // init does not open
  EXPECT_EQ(0, read_irq_register());
  EXPECT_EQ(1, tee_spi_is_open());
  EXPECT_EQ(4000000u, tee_spi_clock_hz());
  // A second transfer on the open port does not open it again, so the open count stays 1.
  EXPECT_EQ(0, read_irq_register());  // stays open: one open in all
  EXPECT_EQ(1u, tee_spi_open_count());
  EXPECT_EQ(1u, logged("vorantis_spi_writeread enable spi ok"));

  EXPECT_EQ(0, vorantis_spi_clk_disable());
  EXPECT_EQ(0, tee_spi_is_open());
  EXPECT_EQ(0u, tee_spi_clock_hz());
  EXPECT_EQ(1u, logged("vorantis_spi_clk_disable: close spi ok!"));
  // Closing again only logs.
  EXPECT_EQ(0, vorantis_spi_clk_disable());
  EXPECT_EQ(1u, logged("vorantis_spi_clk_disable: spi already closed!"));
  // The second disable found the port closed and did not reach the platform close.
  EXPECT_EQ(1u, tee_spi_close_count());

  // The next transfer opens again, once.
  EXPECT_EQ(0, read_irq_register());
  EXPECT_EQ(2u, logged("enable spi ok"));
}

TEST_F(SpiAccessTest, KeepsFailingWithMinusOneFourAttemptsThenTimeout) {
  EXPECT_EQ(0, read_irq_register());  // open
  clear_transcript();
  // Fails more transfers than the driver attempts, so every retry fails and the call ends in its
  // timeout.
  tee_spi_fail_transfer(1, 100, -1);
  EXPECT_EQ(-1, read_irq_register());
  EXPECT_EQ(golden("retry_four_attempts"), transcript()) << join_lines(transcript());
  EXPECT_EQ(0, vorantis_spi_is_open());  // left closed
  EXPECT_EQ(4u, logged("qsee_spi_full_duplex FAILED: retval = -1"));
  EXPECT_EQ(5u, logged("vorantis_spi_writeread re-enable spi clock"));  // four failures and the timeout
  EXPECT_EQ(1u, logged("re-enable spi clock timeout, check your hardware!!!!"));
}

TEST_F(SpiAccessTest, OneFailureCostsOneCloseOpenCycle) {
  EXPECT_EQ(0, read_irq_register());
  tee_spi_fail_transfer(1, 1, -1);
  EXPECT_EQ(0, read_irq_register());
  // One failed transfer costs one close and one reopen; the retry then succeeds and the port stays
  // open.
  EXPECT_EQ(2u, tee_spi_open_count());
  EXPECT_EQ(1u, tee_spi_close_count());
  EXPECT_EQ(1, vorantis_spi_is_open());
}

TEST_F(SpiAccessTest, OtherTransferCodesAreNotRetried) {
  EXPECT_EQ(0, read_irq_register());
  tee_spi_fail_transfer(1, 1, -22);
  // Codes other than -1 come back unchanged and cause no close.
  EXPECT_EQ(-22, read_irq_register());
  EXPECT_EQ(0u, tee_spi_close_count());
  // A positive platform code never travels up as if it were data.
  tee_spi_fail_transfer(1, 1, 7);
  EXPECT_EQ(-1, read_irq_register());
  EXPECT_EQ(0u, tee_spi_close_count());
}

TEST_F(SpiAccessTest, OpenFailures) {
  struct Case {
    int32_t platform;
    int expected;
  } cases[] = {{-19, -19}, {5, -1}, {1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    // The log is cleared for each case, so each case's failure message is counted once.
    tee_log_clear();
    tee_spi_fail_open(1, 1, c.platform);
    EXPECT_EQ(c.expected, read_irq_register());
    EXPECT_EQ(0, vorantis_spi_is_open());  // state stays closed
    char text[96];
    snprintf(text, sizeof text, "qsee_spi_open FAILED on device: 5 with retval = %d", c.platform);
    EXPECT_EQ(1u, logged(text));
    // The next transfer tries to open again, and succeeds.
    EXPECT_EQ(0, read_irq_register());
    // Closing again makes the next case's injected open failure hit a real open attempt.
    EXPECT_EQ(0, vorantis_spi_clk_disable());
  }
}

TEST_F(SpiAccessTest, PositiveOpenErrorIsNeverReadAsAStatusByte) {
  vorantis_chip_t* chip = vorantis_chip_state();
  tee_spi_fail_open(1, 1, 0x44);
  // The positive open code surfaces as -1 rather than as a register value.
  EXPECT_EQ(-1, vorantis_read_irq(chip, 1));
}

TEST_F(SpiAccessTest, FailedCloseLeavesTheDeviceOpen) {
  EXPECT_EQ(0, read_irq_register());
  tee_spi_fail_close(1, 1, -5);
  EXPECT_EQ(-5, vorantis_spi_clk_disable());
  EXPECT_EQ(1u, logged("vorantis_spi_clk_disable: close spi error!"));
  EXPECT_EQ(1, vorantis_spi_is_open());
  // The port is still open after the failed close, so this transfer needs no open.
  EXPECT_EQ(0, read_irq_register());  // no re-open
  EXPECT_EQ(1u, tee_spi_open_count());
}

TEST_F(SpiAccessTest, FrequencySettingChangesTheClock) {
  EXPECT_EQ(0, vorantis_spi_freq_setting(1000));
  EXPECT_EQ(1u, logged("vorantis_spi_freq_setting current spi freq:4000khz, change to 1000khz"));
  EXPECT_EQ(0, read_irq_register());
  EXPECT_EQ(1000000u, tee_spi_clock_hz());
  // Puts the clock back to the 4000 kHz reported at init.
  vorantis_spi_freq_setting(4000);
}

}  // namespace
}  // namespace fp::test
