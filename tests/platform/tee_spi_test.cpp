// The platform SPI service: device state, argument checks, the fault script
// and the transcript, over the virtual board.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/fp_sim.h"
#include "tee/spi.h"

namespace {

class TeeSpiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes first, so each test starts with the device closed and its open and close
    // counts at zero.
    tee_spi_reset();
    // The first argument's bytes come back as the chip's id (0x04 and 0x15) in
    // DeviceStateAndCodes.
    fp_sim_install(0x0415, 0x31);
  }
  // The first field is the maximum frequency and the third is the bits per word;
  // RefusesBadArguments changes both.
  qsee_spi_config_t cfg = {4000000, {0, 0, 0, 1, 0}, 8, {1, 0, 0}, 0};

  // Sends on the sensor device with the fixture's cfg. Both transferred counts start at 0 and are
  // filled in by the call.
  int transfer(uint8_t* tx, uint32_t tx_len, uint8_t* rx, uint32_t rx_len) {
    qsee_spi_transaction_t t{tx, tx_len, 0};
    qsee_spi_transaction_t r{rx, rx_len, 0};
    return qsee_spi_full_duplex(QSEE_SPI_SENSOR_DEVICE, &cfg, &t, &r);
  }
};

TEST_F(TeeSpiTest, DeviceStateAndCodes) {
  uint8_t buf[4] = {0x00, 0, 0, 0};
  // A transfer before any open is refused with -9.
  EXPECT_EQ(-9, transfer(buf, 1, buf, 3));  // not open
  // Device 4 is refused with -19, while device 5 opens.
  EXPECT_EQ(-19, qsee_spi_open(4));
  EXPECT_EQ(0, qsee_spi_open(5));
  EXPECT_EQ(1, tee_spi_is_open());
  // The reported clock is 0 until the first transfer. After that it is the configured 4 MHz, and
  // it returns to 0 at close.
  EXPECT_EQ(0u, tee_spi_clock_hz());  // no transfer yet
  // A second open of a device that is already open gives -16.
  EXPECT_EQ(-16, qsee_spi_open(5));
  EXPECT_EQ(0, transfer(buf, 1, buf, 3));
  EXPECT_EQ(0x04, buf[1]);  // the chip's id, high byte
  EXPECT_EQ(0x15, buf[2]);
  EXPECT_EQ(4000000u, tee_spi_clock_hz());
  EXPECT_EQ(-19, qsee_spi_close(4));
  EXPECT_EQ(0, qsee_spi_close(5));
  EXPECT_EQ(0u, tee_spi_clock_hz());
  EXPECT_EQ(-9, qsee_spi_close(5));
  // Only the successful open and close are counted; the refused calls are not.
  EXPECT_EQ(1u, tee_spi_open_count());
  EXPECT_EQ(1u, tee_spi_close_count());
}

TEST_F(TeeSpiTest, RefusesBadArguments) {
  ASSERT_EQ(0, qsee_spi_open(5));
  uint8_t buf[8] = {0x18};
  qsee_spi_transaction_t t{buf, 1, 0};
  qsee_spi_transaction_t r{buf, 2, 0};
  // Each argument check gives -22: a null config or transaction, 16 bits per word, a zero
  // frequency, a null buffer, zero lengths, and more than QSEE_SPI_MAX_TRANSFER bytes.
  EXPECT_EQ(-22, qsee_spi_full_duplex(5, nullptr, &t, &r));
  EXPECT_EQ(-22, qsee_spi_full_duplex(5, &cfg, nullptr, &r));
  cfg.bits_per_word = 16;
  EXPECT_EQ(-22, qsee_spi_full_duplex(5, &cfg, &t, &r));
  cfg.bits_per_word = 8;
  cfg.max_frequency_hz = 0;
  EXPECT_EQ(-22, qsee_spi_full_duplex(5, &cfg, &t, &r));
  cfg.max_frequency_hz = 4000000;
  qsee_spi_transaction_t no_buffer{nullptr, 2, 0};
  EXPECT_EQ(-22, qsee_spi_full_duplex(5, &cfg, &t, &no_buffer));
  qsee_spi_transaction_t empty{buf, 0, 0};
  EXPECT_EQ(-22, qsee_spi_full_duplex(5, &cfg, &empty, &empty));
  qsee_spi_transaction_t huge{buf, QSEE_SPI_MAX_TRANSFER + 1, 0};
  EXPECT_EQ(-22, qsee_spi_full_duplex(5, &cfg, &t, &huge));
  // Refused transfers leave transferred at 0. A good one sets it to 1 on the transmit side and 2
  // on the receive side.
  EXPECT_EQ(0u, r.transferred);
  EXPECT_EQ(0, qsee_spi_full_duplex(5, &cfg, &t, &r));
  EXPECT_EQ(1u, t.transferred);
  EXPECT_EQ(2u, r.transferred);
}

TEST_F(TeeSpiTest, OverlappingBuffersTakeTheTransmitBytesFirst) {
  ASSERT_EQ(0, qsee_spi_open(5));
  // Window of 2 x 8 pixels showing the test pattern 0xAA / 0x55.
  uint8_t w1[3] = {0x50, 0xAA, 0x55};
  uint8_t w2[2] = {0xC4, 0x04};
  uint8_t w3[5] = {0xA8, 0, 2, 0, 8};
  uint8_t cap[1] = {0x30};
  uint8_t sink[8];
  // These four commands prepare the simulated sensor for the capture read below.
  ASSERT_EQ(0, transfer(w1, 3, sink, 3));
  ASSERT_EQ(0, transfer(w2, 2, sink, 2));
  ASSERT_EQ(0, transfer(w3, 5, sink, 5));
  ASSERT_EQ(0, transfer(cap, 1, sink, 1));
  // The driver's way: receive at the buffer's start, send from 10 bytes on.
  uint8_t buffer[40] = {};
  buffer[10] = 0x2C;
  // Transmit covers bytes 10 to 27 and receive covers bytes 0 to 17, so the two overlap in bytes
  // 10 to 17. The transmit bytes must be taken before the received ones overwrite them.
  ASSERT_EQ(0, transfer(buffer + 10, 18, buffer, 18));
  // Pixel i is in row i / 8 and column i % 8, which gives a checkerboard. Pixel 0 is 0xAA, pixel 1
  // is 0x55, and pixel 8 (row 1, column 0) is 0x55.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(((i / 8 + i % 8) & 1) == 0 ? 0xAA : 0x55, buffer[2 + i]) << i;
}

TEST_F(TeeSpiTest, FaultScriptAndTranscript) {
  // The transcript is kept only while a test has switched it on.
  ASSERT_EQ(0, qsee_spi_open(5));
  ASSERT_EQ(0, qsee_spi_close(5));
  EXPECT_EQ(0u, tee_spi_event_count());
  tee_spi_record(1);
  // The arguments are which call fails (counting from 1), how many calls fail, and the code
  // returned. Here the first open returns 3.
  tee_spi_fail_open(1, 1, 3);
  EXPECT_EQ(3, qsee_spi_open(5));  // a positive code, as a platform may give
  EXPECT_EQ(0, tee_spi_is_open());
  EXPECT_EQ(0, qsee_spi_open(5));
  uint8_t tx[2] = {0x18, 0};
  uint8_t rx[2] = {};
  // The second and third transfers fail with -1, while the first and fourth go through.
  tee_spi_fail_transfer(2, 2, -1);
  EXPECT_EQ(0, transfer(tx, 1, rx, 2));
  EXPECT_EQ(-1, transfer(tx, 1, rx, 2));
  EXPECT_EQ(-1, transfer(tx, 1, rx, 2));
  EXPECT_EQ(0, transfer(tx, 1, rx, 2));
  tee_spi_fail_close(1, 1, -5);
  EXPECT_EQ(-5, qsee_spi_close(5));
  EXPECT_EQ(1, tee_spi_is_open());  // a failed close leaves it open
  EXPECT_EQ(0, qsee_spi_close(5));

  // Eight events are kept: two opens, four transfers and two closes. The open and close made
  // before recording was switched on are not among them.
  ASSERT_EQ(8u, tee_spi_event_count());
  tee_spi_event e;
  ASSERT_EQ(0, tee_spi_event_get(0, &e));
  EXPECT_EQ(TEE_SPI_EVENT_OPEN, e.kind);
  EXPECT_EQ(3, e.result);
  // Event 2 is the first transfer, and it records the lengths, the bytes clocked, the frequency
  // and the transmitted bytes.
  ASSERT_EQ(0, tee_spi_event_get(2, &e));
  EXPECT_EQ(TEE_SPI_EVENT_TRANSFER, e.kind);
  EXPECT_EQ(0, e.result);
  EXPECT_EQ(1u, e.tx_length);
  EXPECT_EQ(2u, e.rx_length);
  EXPECT_EQ(2u, e.clocked);
  EXPECT_EQ(4000000u, e.frequency_hz);
  EXPECT_EQ(0x18, e.tx[0]);
  ASSERT_EQ(0, tee_spi_event_get(3, &e));
  EXPECT_EQ(-1, e.result);
  // Event 6 is the close that failed with -5.
  ASSERT_EQ(0, tee_spi_event_get(6, &e));
  EXPECT_EQ(TEE_SPI_EVENT_CLOSE, e.kind);
  EXPECT_EQ(-5, e.result);
  EXPECT_EQ(-1, tee_spi_event_get(8, &e));
  tee_spi_events_clear();
  EXPECT_EQ(0u, tee_spi_event_count());
  ASSERT_EQ(0, qsee_spi_open(5));
  EXPECT_EQ(1u, tee_spi_event_count());
  tee_spi_record(0);  // switching it off forgets what was kept
  EXPECT_EQ(0u, tee_spi_event_count());
  // With recording off, the close adds nothing.
  EXPECT_EQ(0, qsee_spi_close(5));
  EXPECT_EQ(0u, tee_spi_event_count());
}

TEST_F(TeeSpiTest, GatedClockFailsTheTransfer) {
  ASSERT_EQ(0, qsee_spi_open(5));
  uint8_t tx[2] = {0x18, 0};
  uint8_t rx[2] = {};
  // Gating the simulated clock makes the transfer fail with -1, and ungating it lets the next one
  // through.
  fp_sim_spi_clock_gate(0);
  EXPECT_EQ(-1, transfer(tx, 1, rx, 2));
  fp_sim_spi_clock_gate(1);
  EXPECT_EQ(0, transfer(tx, 1, rx, 2));
}

}  // namespace
