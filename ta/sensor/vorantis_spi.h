// The trusted application's single path to the sensor's SPI bus: the device
// is opened on the first transfer (which starts its clock), a transfer that
// fails with -1 is retried after cycling the clock, and the clock is switched
// off on request between commands.
#pragma once

#include <cstdint>

int vorantis_spi_init(void);
// Full-duplex transfer: `tx_length` bytes are driven, `rx_length` bytes are
// clocked in. 0, -1 for a failed transfer (after four attempts), or the
// platform's error.
int vorantis_spi_writeread(const uint8_t* tx, uint32_t tx_length, uint8_t* rx, uint32_t rx_length);
// Register accesses and commands: `total_length` bytes clocked.
int vorantis_spi_transfer(const uint8_t* tx, uint8_t* rx, uint32_t tx_length, uint32_t total_length);
// Image reads: as many bytes driven as clocked.
int vorantis_spi_transfer_same_len(const uint8_t* tx, uint8_t* rx, uint32_t length);
int vorantis_spi_clk_disable(void);
int vorantis_spi_freq_setting(uint32_t khz);

// 1 while the platform device is open (its clock running).
int vorantis_spi_is_open(void);
// Forgets the open state without touching the platform (for tests that
// reset the platform's SPI service underneath).
void vorantis_spi_forget_state(void);
