/*
 * Wraps the platform's SPI service for the sensor behind one full-duplex transfer,
 * vorantis_spi_writeread, which both transfer helpers call. The file-wide spi_is_open flag links
 * the calls: a transfer opens the device whenever the flag is clear, and vorantis_spi_clk_disable
 * closes it and clears the flag, so the next transfer reopens it. The frequency set by
 * vorantis_spi_freq_setting is kept in the shared configuration that every later transfer uses.
 */
#include "vorantis_spi.h"

#include "fp_ta_status.h"
#include "tee/spi.h"
#include "vorantis_log.h"

namespace {

constexpr uint32_t kClockHz = 4000000;

uint32_t spi_port = QSEE_SPI_SENSOR_DEVICE;
uint32_t spi_device = QSEE_SPI_SENSOR_DEVICE;
// Set only after a successful open and cleared only after a successful close or by
// vorantis_spi_forget_state; a transfer checks it to decide whether to open the device first.
uint8_t spi_is_open = 0;
// The bus settings the sensor needs; only the frequency ever changes.
qsee_spi_config_t spi_config = {kClockHz, {0, 0, 0, 1, 0}, 8, {1, 0, 0}, 0};

}  // namespace

int vorantis_spi_init(void) {
  spi_device = spi_port;
  VORANTIS_LOG("%s init spi port %d ok, clk freq:%dhz", "vorantis_spi_init", static_cast<int>(spi_device),
               static_cast<int>(kClockHz));
  return 0;
}

int vorantis_spi_writeread(const uint8_t* tx, uint32_t tx_length, uint8_t* rx, uint32_t rx_length) {
  // Starts at -1, so the clock is cycled after each of the first three -1 failures and the fourth
  // ends the loop: four transfers in all.
  int attempt = -1;
  for (;;) {
    if (spi_is_open == 0) {
      int rc = qsee_spi_open(spi_device);
      if (rc != 0) {
        VORANTIS_LOG("%s: qsee_spi_open FAILED on device: %d with retval = %d", "vorantis_spi_writeread",
                     static_cast<int>(spi_device), rc);
        // Callers read status bytes through here: a positive platform code
        // must never pass for a register value.
        return rc > 0 ? FP_TA_ERR_FAILED : rc;
      }
      spi_is_open = 1;
      VORANTIS_LOG("%s enable spi ok", "vorantis_spi_writeread");
    }
    qsee_spi_transaction_t txd{const_cast<uint8_t*>(tx), tx_length, 0};
    qsee_spi_transaction_t rxd{rx, rx_length, 0};
    int rc = qsee_spi_full_duplex(spi_device, &spi_config, &txd, &rxd);
    if (rc == 0) return 0;
    VORANTIS_LOG("%s - qsee_spi_full_duplex FAILED: retval = %d", "vorantis_spi_writeread", rc);
    if (rc > 0) return FP_TA_ERR_FAILED;  // as for the open: never a positive value upwards
    if (rc != -1) return rc;
    VORANTIS_LOG("%s re-enable spi clock", "vorantis_spi_writeread");
    // A successful close clears spi_is_open, so the next pass of the loop reopens the device
    // before it retries.
    vorantis_spi_clk_disable();
    ++attempt;
    if (attempt >= 3) break;
  }
  VORANTIS_LOG("%s re-enable spi clock timeout, check your hardware!!!!", "vorantis_spi_writeread");
  return FP_TA_ERR_FAILED;
}

int vorantis_spi_transfer(const uint8_t* tx, uint8_t* rx, uint32_t tx_length, uint32_t total_length) {
  return vorantis_spi_writeread(tx, tx_length, rx, total_length);
}

int vorantis_spi_transfer_same_len(const uint8_t* tx, uint8_t* rx, uint32_t length) {
  return vorantis_spi_writeread(tx, length, rx, length);
}

int vorantis_spi_clk_disable(void) {
  if (spi_is_open == 0) {
    VORANTIS_LOG("%s: spi already closed!", "vorantis_spi_clk_disable");
    return 0;
  }
  int rc = qsee_spi_close(spi_device);
  if (rc != 0) {
    VORANTIS_LOG("%s: close spi error!", "vorantis_spi_clk_disable");
    return rc;
  }
  VORANTIS_LOG("%s: close spi ok!", "vorantis_spi_clk_disable");
  spi_is_open = 0;
  return 0;
}

int vorantis_spi_freq_setting(uint32_t khz) {
  VORANTIS_LOG("%s current spi freq:%dkhz, change to %dkhz", "vorantis_spi_freq_setting",
               static_cast<int>(spi_config.max_frequency_hz / 1000), static_cast<int>(khz));
  // Stored in hertz and read by the next transfer: 4000 kHz gives 4000000, the starting clock.
  spi_config.max_frequency_hz = khz * 1000;
  return 0;
}

int vorantis_spi_is_open(void) { return spi_is_open; }

void vorantis_spi_forget_state(void) { spi_is_open = 0; }
