/*
 * Sets up and tears down the shared world of the sensor tests. SetUp records the TA log and SPI
 * events, runs a stepped virtual clock, resets the platform SPI service and the driver's SPI
 * state, and installs a default chip. TearDown undoes the recording and the clock. transcript
 * renders the recorded SPI events as text lines and golden loads the expected lines, so a test
 * compares two vectors.
 */
#include "sensor_fixture.h"

#include <cstdio>
#include <fstream>

#include "sim/fp_sim.h"
#include "tee/log.h"
#include "tee/spi.h"
#include "tee/time.h"
#include "test_support.h"
#include "vorantis_chip.h"
#include "vorantis_spi.h"

namespace fp::test {

void SensorTest::SetUp() {
  qsee_log_set_mask(0x18);
  tee_log_record(1);  // the tests read the secure world's log (logged)
  tee_log_clear();
  tee_time_use_virtual(1000);
  tee_time_set_step(1);
  tee_spi_reset();
  tee_spi_record(1);  // the protocol tests read the transcript
  vorantis_spi_forget_state();
  fp_sim_install(0x0415, 0x31);
}

void SensorTest::TearDown() {
  tee_spi_record(0);
  tee_log_record(0);
  tee_time_use_real();
  fp_sim_lift_finger();
}

void SensorTest::install(uint16_t hw_id, uint8_t revision) {
  tee_spi_reset();
  vorantis_spi_forget_state();
  fp_sim_install(hw_id, revision);
}

void SensorTest::install_and_probe(uint16_t hw_id, uint8_t revision) {
  install(hw_id, revision);
  vorantis_probe_t probe{nullptr};
  // ASSERT_EQ returns from this helper on a failed probe, leaving the transcript and the log as
  // the probe left them.
  ASSERT_EQ(0, vorantis_probe(&probe));
  clear_transcript();
  tee_log_clear();
}

std::vector<std::string> SensorTest::transcript() {
  std::vector<std::string> out;
  size_t n = tee_spi_event_count();
  for (size_t i = 0; i < n; ++i) {
    tee_spi_event e;
    tee_spi_event_get(i, &e);
    char line[160];
    size_t len = 0;
    if (e.kind == TEE_SPI_EVENT_OPEN || e.kind == TEE_SPI_EVENT_CLOSE) {
      len = snprintf(line, sizeof line, "%s %u", e.kind == TEE_SPI_EVENT_OPEN ? "open" : "close", e.device);
    } else if (e.tx_length > 18) {
      len = snprintf(line, sizeof line, "%02X ..%u", e.tx[0], e.clocked);
    } else {
      for (uint32_t b = 0; b < e.tx_length; ++b) {
        len += snprintf(line + len, sizeof line - len, b == 0 ? "%02X" : " %02X", e.tx[b]);
      }
      // Bytes are separated by spaces; e.g. tx {0x18} with 2 bytes clocked gives "18 /2".
      if (e.clocked != e.tx_length) len += snprintf(line + len, sizeof line - len, " /%u", e.clocked);
    }
    if (e.result != 0) snprintf(line + len, sizeof line - len, " = %d", e.result);
    out.emplace_back(line);
  }
  return out;
}

void SensorTest::clear_transcript() { tee_spi_events_clear(); }

std::vector<std::string> SensorTest::golden(const std::string& name) {
  std::ifstream in(source_dir() + "/tests/sensor/golden/" + name + ".txt");
  EXPECT_TRUE(in.good()) << "missing golden " << name;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    size_t hash = line.find('#');
    // Everything from '#' on is dropped, along with trailing spaces and CR, so "open 5  # note"
    // compares as "open 5"; lines left empty are skipped.
    if (hash != std::string::npos) line.erase(hash);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

size_t SensorTest::logged(const std::string& text) { return tee_log_find(text.c_str()); }

std::string join_lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

}  // namespace fp::test
