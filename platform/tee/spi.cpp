/*
 * Simulates one SPI bus that only QSEE_SPI_SENSOR_DEVICE may use, with all state under one mutex.
 * A device must be opened before full-duplex transfers will run, and closing it clears the
 * recorded clock. Open, close and transfer calls are each numbered from the last reset, and
 * tee_spi_fail_* can make a chosen run of those numbers fail with a given code. While recording is
 * on, each call appends an event, and only the newest kKeepEvents are kept. Transfers pass their
 * bytes through fp_sim_spi_transfer.
 */
#include "tee/spi.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "sim/fp_sim.h"
#include "tee/tee_result.h"

namespace {

// Once this many events are held, each new event drops the oldest.
constexpr size_t kKeepEvents = 65536;

struct Fault {
  uint64_t from = 0;  // call number (1-based, counted since reset) of the first failure
  uint64_t to = 0;    // one past the last
  int32_t code = 0;
  // For example, from 5 and to 7 fail calls 5 and 6. A default Fault (0, 0) never hits.
  bool hits(uint64_t call) const { return call >= from && call < to; }
};

struct SpiState {
  std::mutex mu;
  bool open = false;
  uint32_t clock_hz = 0;
  // These three counters include rejected calls and set fault numbering. good_opens and
  // good_closes count only calls that succeeded.
  uint64_t opens = 0;      // calls, failed ones included
  uint64_t closes = 0;
  uint64_t transfers = 0;
  uint32_t good_opens = 0;
  uint32_t good_closes = 0;
  Fault open_fault;
  Fault close_fault;
  Fault transfer_fault;
  bool recording = false;
  std::deque<tee_spi_event> events;
};

SpiState& state() {
  // The state is allocated once and never deleted, so it stays usable during static destruction.
  static SpiState* s = new SpiState;
  return *s;
}

void record(SpiState& s, const tee_spi_event& e) {
  if (!s.recording) return;
  if (s.events.size() == kKeepEvents) s.events.pop_front();
  s.events.push_back(e);
}

tee_spi_event bus_event(uint32_t kind, uint32_t device, int32_t result) {
  // Value-initialised, so open and close events carry zero lengths and zeroed byte copies.
  tee_spi_event e{};
  e.kind = kind;
  e.device = device;
  e.result = result;
  return e;
}

// nth counts from the next call. With 10 calls made so far, nth 1 and count 2 fail calls 11 and
// 12. Either value at 0 disarms the fault.
void arm(Fault& f, uint64_t calls_so_far, uint32_t nth, uint32_t count, int32_t code) {
  if (nth == 0 || count == 0) {
    f = Fault{};
    return;
  }
  f.from = calls_so_far + nth;
  f.to = f.from + count;
  f.code = code;
}

}  // namespace

extern "C" int qsee_spi_open(uint32_t device) {
  SpiState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  uint64_t call = ++s.opens;
  int rc = 0;
  // The counter has already advanced, and an armed fault takes precedence over every other check.
  if (s.open_fault.hits(call)) {
    rc = s.open_fault.code;
  } else if (device != QSEE_SPI_SENSOR_DEVICE) {
    rc = -ENODEV;
  } else if (s.open) {
    rc = -EBUSY;
  } else {
    s.open = true;
    ++s.good_opens;
  }
  record(s, bus_event(TEE_SPI_EVENT_OPEN, device, rc));
  return rc;
}

extern "C" int qsee_spi_close(uint32_t device) {
  SpiState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  uint64_t call = ++s.closes;
  int rc = 0;
  if (s.close_fault.hits(call)) {
    rc = s.close_fault.code;
  } else if (device != QSEE_SPI_SENSOR_DEVICE) {
    rc = -ENODEV;
  } else if (!s.open) {
    rc = -EBADF;
  } else {
    s.open = false;
    // Clearing the clock here is why tee_spi_clock_hz reads 0 after close.
    s.clock_hz = 0;
    ++s.good_closes;
  }
  record(s, bus_event(TEE_SPI_EVENT_CLOSE, device, rc));
  return rc;
}

extern "C" int qsee_spi_full_duplex(uint32_t device, const qsee_spi_config_t* config, qsee_spi_transaction_t* tx,
                                    qsee_spi_transaction_t* rx) {
  SpiState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  uint64_t call = ++s.transfers;
  tee_spi_event e = bus_event(TEE_SPI_EVENT_TRANSFER, device, 0);
  // A missing transaction counts as length 0, so an event can still be recorded before the call is
  // rejected.
  uint32_t tx_length = tx != nullptr ? tx->length : 0;
  uint32_t rx_length = rx != nullptr ? rx->length : 0;
  // The bus clocks the longer side. With tx 4 and rx 6, 6 bytes are clocked and the transmit side
  // is padded with zeros.
  uint32_t clocked = tx_length > rx_length ? tx_length : rx_length;
  e.tx_length = tx_length;
  e.rx_length = rx_length;
  e.clocked = clocked;
  if (tx != nullptr && tx->buffer != nullptr) {
    // The sent bytes are captured before validation, so rejected transfers still show what was
    // offered, up to TEE_SPI_KEPT_BYTES.
    memcpy(e.tx, tx->buffer, tx_length < TEE_SPI_KEPT_BYTES ? tx_length : TEE_SPI_KEPT_BYTES);
  }
  int rc = 0;
  if (s.transfer_fault.hits(call)) {
    rc = s.transfer_fault.code;
  } else if (device != QSEE_SPI_SENSOR_DEVICE) {
    rc = -ENODEV;
  } else if (!s.open) {
    rc = -EBADF;
  } else if (config == nullptr || config->bits_per_word != 8 || config->max_frequency_hz == 0 || tx == nullptr ||
             rx == nullptr || (tx_length > 0 && tx->buffer == nullptr) || (rx_length > 0 && rx->buffer == nullptr) ||
             clocked == 0 || clocked > QSEE_SPI_MAX_TRANSFER) {
    // Only 8-bit words are accepted, with a nonzero frequency, both transactions present, buffers
    // for any nonzero side, and 1 to QSEE_SPI_MAX_TRANSFER bytes clocked.
    rc = -EINVAL;
  } else {
    // The receive buffer may overlap the transmit buffer (the driver reads an
    // image into the buffer that holds its command): take the transmit bytes
    // first, as the shift register would.
    std::vector<uint8_t> out(clocked, 0);
    // Bytes past tx_length stay zero, which is the padding.
    if (tx_length > 0) memcpy(out.data(), tx->buffer, tx_length);
    std::vector<uint8_t> in(clocked, 0);
    if (fp_sim_spi_transfer(out.data(), tx_length, in.data(), clocked) != 0) {
      rc = TEE_RESULT_FAILED;  // the bus clock is gated off: nothing moved
    } else {
      // Only rx_length bytes go back to the caller. The transferred fields are set only on
      // success.
      if (rx_length > 0) memcpy(rx->buffer, in.data(), rx_length);
      tx->transferred = tx_length;
      rx->transferred = rx_length;
      // The clock is recorded only when a transfer succeeds.
      s.clock_hz = config->max_frequency_hz;
      memcpy(e.rx, in.data(), clocked < TEE_SPI_KEPT_BYTES ? clocked : TEE_SPI_KEPT_BYTES);
    }
  }
  e.result = rc;
  // The requested frequency is logged even for failed calls.
  e.frequency_hz = config != nullptr ? config->max_frequency_hz : 0;
  record(s, e);
  return rc;
}

extern "C" void tee_spi_record(int on) {
  SpiState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.recording = on != 0;
  // Turning recording off also discards the history.
  if (!s.recording) s.events.clear();
}

extern "C" void tee_spi_reset(void) {
  SpiState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.open = false;
  s.clock_hz = 0;
  // Reset leaves the recording flag as it was.
  s.opens = s.closes = s.transfers = 0;
  s.good_opens = s.good_closes = 0;
  s.open_fault = s.close_fault = s.transfer_fault = Fault{};
  s.events.clear();
}

extern "C" size_t tee_spi_event_count(void) {
  SpiState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.events.size();
}

extern "C" int tee_spi_event_get(size_t i, tee_spi_event* out) {
  SpiState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Index 0 is the oldest event still kept.
  if (i >= s.events.size() || out == nullptr) return -1;
  *out = s.events[i];
  return 0;
}

extern "C" void tee_spi_events_clear(void) {
  SpiState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.events.clear();
}

extern "C" void tee_spi_fail_transfer(uint32_t nth, uint32_t count, int32_t code) {
  SpiState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // The fault is armed relative to the calls made so far, so nth counts from now.
  arm(s.transfer_fault, s.transfers, nth, count, code);
}

extern "C" void tee_spi_fail_open(uint32_t nth, uint32_t count, int32_t code) {
  SpiState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  arm(s.open_fault, s.opens, nth, count, code);
}

extern "C" void tee_spi_fail_close(uint32_t nth, uint32_t count, int32_t code) {
  SpiState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  arm(s.close_fault, s.closes, nth, count, code);
}

extern "C" int tee_spi_is_open(void) {
  SpiState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.open ? 1 : 0;
}

extern "C" uint32_t tee_spi_clock_hz(void) {
  SpiState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Reports 0 while closed, whatever was last stored.
  return s.open ? s.clock_hz : 0;
}

extern "C" uint32_t tee_spi_open_count(void) {
  SpiState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.good_opens;
}

extern "C" uint32_t tee_spi_close_count(void) {
  SpiState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.good_closes;
}

extern "C" uint32_t tee_spi_transfer_count(void) {
  SpiState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Unlike the open and close counts, this counts every transfer call, failed ones included,
  // truncated to 32 bits.
  return static_cast<uint32_t>(s.transfers);
}
