// Fixture of the command tests: the trusted application's entry point driven
// with framed commands as the HAL sends them, over a board with one chip, a
// device root of its own, the tests' device secret and the keymaster
// application holding the tests' token key.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fp/fp_cmd.h"
#include "fp/tci_fp_frame.h"
#include "sensor_fixture.h"
#include "ta_frames.h"
#include "ta_guarded_area.h"
#include "test_support.h"

namespace fp::test {

// Frames one command as the HAL does (declared length 4 + parameters,
// sequence number, command id, parameters) into a request area of
// `request_area` bytes and runs it through tz_app_cmd_handler with a
// response area of `response_area` bytes.
CmdReply run_command_frame(uint32_t id, const std::vector<uint8_t>& params,
                           uint32_t request_area = TCI_FP_HAL_REQUEST_AREA,
                           uint32_t response_area = TCI_FP_HAL_RESPONSE_AREA);

// The tests' token key (0xC0, 0xC1, ... 0xDF).
std::vector<uint8_t> test_token_key();

// In hex, the smallest packed template the algorithm reads as a finger (a
// multitemplate holding no template; 9 bytes), followed by `padding` bytes
// 0xFF that its reader skips: the blob of a stored finger that no test
// compares a touch with.
std::string empty_finger_hex(size_t padding = 0);

class TaCommandTest : public SensorTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  CmdReply send(uint32_t id, const Params& params = {}, uint32_t request_area = TCI_FP_HAL_REQUEST_AREA,
                uint32_t response_area = TCI_FP_HAL_RESPONSE_AREA) {
    return run_command_frame(id, params.bytes, request_area, response_area);
  }
  // The start-up the HAL runs: the wrapped token key, INIT, the group's
  // database. With `key` false no key is handed over.
  void start(uint16_t hw_id = 0x0415, uint32_t gid = 0, bool key = true);
  void stop() { send(TCI_FP_CMD_DEINIT); }
  // INJECT of `pixels` standing in for a capture: the tests play the sensor,
  // so the injected touch is marked as the trusted application's own capture
  // (secure-side state that no command sets). INJECT's status.
  int32_t inject_as_capture(const std::vector<uint8_t>& pixels);
  // A stored database of group `gid` made from a description (the
  // fp_db_format.py writer's JSON), written as the group's secure file on a
  // partition that holds no anchor yet (forget_database_anchors).
  void store_database_file(uint32_t gid, const std::string& json);
  // The group's stored database, opened and parsed by the outside readers.
  std::string parse_database_file(uint32_t gid);
  // The packed in-memory database (empty when there is none).
  static std::vector<uint8_t> packed_database();
  // Every file below the device root's data folder with its bytes.
  std::map<std::string, std::vector<uint8_t>> data_files() const;

  // Walks the allocations of one command: for n = 1, 2, ... `state` brings
  // the trusted application into the state the command works in, the n-th
  // allocation of `command` fails, `judge(n, reply)` checks what it did, and
  // DEINIT follows, after which the heap must hold what it held before
  // `state`. Ends with the first run that reaches no failure, whose status
  // must be 0; returns the number of runs with a failed allocation.
  int sweep_allocations(const std::function<void()>& state, const std::function<CmdReply()>& command,
                        const std::function<void(uint64_t n, const CmdReply& r)>& judge);

  DeviceRoot root_;
  std::vector<uint8_t> wrapped_key_;
};

}  // namespace fp::test
