// The secure world's SPI service on the host, wired to the virtual board.
//
// The sensor hangs on SPI device 5. A device is opened (which starts its
// clock), used for full-duplex transfers and closed (which stops the clock).
// A transfer clocks max(transmit length, receive length) bytes: the transmit
// buffer is driven for its length, the receive buffer takes its length.
//
// Results: 0 on success; a failed transfer gives TEE_RESULT_FAILED (-1, worth
// retrying after a close and re-open); other failures give negated errno
// values:
//   -EBADF (-9)   device not open    -EBUSY (-16)  device already open
//   -ENODEV (-19) no such device     -EINVAL (-22) bad configuration or descriptor
// The fault script can make an open, close or transfer answer any code.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// The bus configuration record passed with every transfer (32 bytes).
struct qsee_spi_config_t {
  uint32_t max_frequency_hz;
  uint32_t mode_select[5];  // each 0 or 1: first or second value of a platform setting
  uint8_t bits_per_word;
  uint8_t option_bytes[3];
  uint32_t option_word;
};
static_assert(sizeof(qsee_spi_config_t) == 32, "the platform's configuration record is 32 bytes");

// One side of a transfer.
struct qsee_spi_transaction_t {
  void* buffer;
  uint32_t length;
  uint32_t transferred;  // written back by the service
};

constexpr uint32_t QSEE_SPI_SENSOR_DEVICE = 5;
constexpr uint32_t QSEE_SPI_MAX_TRANSFER = 65536;

int qsee_spi_open(uint32_t device);
int qsee_spi_close(uint32_t device);
int qsee_spi_full_duplex(uint32_t device, const qsee_spi_config_t* config, qsee_spi_transaction_t* tx,
                         qsee_spi_transaction_t* rx);

// --- test side

enum tee_spi_event_kind : uint32_t {
  TEE_SPI_EVENT_OPEN = 1,
  TEE_SPI_EVENT_CLOSE = 2,
  TEE_SPI_EVENT_TRANSFER = 3,
};

// One entry of the transcript. Transfers keep their first bytes.
constexpr size_t TEE_SPI_KEPT_BYTES = 32;
struct tee_spi_event {
  uint32_t kind;
  uint32_t device;
  int32_t result;
  uint32_t tx_length;
  uint32_t rx_length;
  uint32_t clocked;
  uint32_t frequency_hz;
  uint8_t tx[TEE_SPI_KEPT_BYTES];
  uint8_t rx[TEE_SPI_KEPT_BYTES];
};

// The transcript is a record for tests: it is kept only while a test has
// switched it on (it is off when the process starts), so that a long-running
// process keeps no history of its transfers.
void tee_spi_record(int on);
// Closes the device, clears the transcript, the fault script and the counters
// (the record switch stays as it is).
void tee_spi_reset(void);
size_t tee_spi_event_count(void);
// Copies event i (0 = oldest kept); returns 0, or -1 when out of range.
int tee_spi_event_get(size_t i, tee_spi_event* out);
void tee_spi_events_clear(void);

// Fault script: the nth call from now (1 = the next one) of the kind fails
// with `code`, and so do the `count` - 1 calls after it.
void tee_spi_fail_transfer(uint32_t nth, uint32_t count, int32_t code);
void tee_spi_fail_open(uint32_t nth, uint32_t count, int32_t code);
void tee_spi_fail_close(uint32_t nth, uint32_t count, int32_t code);

int tee_spi_is_open(void);
// Frequency of the running clock (that of the last transfer), 0 while closed.
uint32_t tee_spi_clock_hz(void);
// Successful opens and closes, and transfer calls (failed ones included),
// since the last reset.
uint32_t tee_spi_open_count(void);
uint32_t tee_spi_close_count(void);
uint32_t tee_spi_transfer_count(void);
}
