// Shared fixture of the sensor driver tests: a fresh board with one chip, the
// platform SPI service reset, the TA log captured and a virtual clock that
// steps on every read (so the driver's busy waits cost no real time).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tee/log.h"

namespace fp::test {

class SensorTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Installs a chip and probes it; the transcript is cleared afterwards.
  void install(uint16_t hw_id, uint8_t revision);
  void install_and_probe(uint16_t hw_id, uint8_t revision);


 public:
  // The SPI transcript since the last clear, one line per event:
  //   "open 5", "close 5"          device events (" = rc" when it failed)
  //   "94 0A 02"                   a transfer: the bytes driven
  //   "1C /2"                      ... with more bytes clocked than driven
  //   "2C ..9858"                  ... a long one: its first byte and length
  //   "18 /2 = -1"                 ... that failed
  static std::vector<std::string> transcript();
  static void clear_transcript();
  // Lines of tests/sensor/golden/<name>.txt (comments and blank lines skipped).
  static std::vector<std::string> golden(const std::string& name);
  // Number of log lines containing `text`.
  static size_t logged(const std::string& text);
};

// Joins lines for readable failure messages.
std::string join_lines(const std::vector<std::string>& lines);

}  // namespace fp::test
