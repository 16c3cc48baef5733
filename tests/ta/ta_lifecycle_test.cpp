// INIT, DEINIT and the start-up commands: INIT failing at each of its steps
// and recovering through DEINIT, INIT twice, the sensor clock after INIT,
// the token key's hand-over and the version replies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fp/build_id.h"
#include "fp_sensormodule.h"
#include "fp_ta_config.h"
#include "fp_ta_hw_auth.h"
#include "fp_ta_state.h"
#include "sim/fp_sim.h"
#include "ta_cmd_fixture.h"
#include "tee/heap.h"
#include "vorantis_spi.h"

namespace fp::test {
namespace {

using Lifecycle = TaCommandTest;

std::string text_at(const CmdReply& r, uint32_t offset, uint32_t size) {
  std::vector<uint8_t> field = r.bytes(offset, size);
  return std::string(reinterpret_cast<const char*>(field.data()), strnlen(reinterpret_cast<const char*>(field.data()), size));
}

TEST_F(Lifecycle, InitWithoutAChipFailsAndDeinitRecovers) {
  size_t live = tee_heap_live_count();
  fp_sim_remove_chip();
  CmdReply r = send(TCI_FP_CMD_INIT);
  EXPECT_EQ(r.status, -510);
  EXPECT_EQ(r.length, 4u);
  EXPECT_EQ(vorantis_spi_is_open(), 0);
  // The failed INIT stays in place: a second one is refused until DEINIT.
  EXPECT_EQ(send(TCI_FP_CMD_INIT).status, -511);
  EXPECT_EQ(send(TCI_FP_CMD_DEINIT).status, 0);
  EXPECT_EQ(tee_heap_live_count(), live);
  EXPECT_EQ(send(TCI_FP_CMD_DEINIT).status, 0);
  start();
  EXPECT_EQ(send(TCI_FP_CMD_GET_TEMPLATE_COUNT).status, 0);
}

// Every allocation INIT makes may fail: INIT reports it, the clock is off,
// DEINIT takes down what was set up, nothing leaks, and a later INIT works.
TEST_F(Lifecycle, EveryAllocationOfInitMayFail) {
  install(0x0415, 0x31);
  ASSERT_EQ(send(TCI_FP_CMD_SET_AUTH_TOKEN_KEY,
                 Params().u32(0).u32(static_cast<uint32_t>(wrapped_key_.size())).raw(wrapped_key_))
                .status,
            0);
  size_t live = tee_heap_live_count();
  int failures = 0;
  for (uint64_t n = 1; n < 10000; ++n) {
    tee_heap_fail_nth(n);
    CmdReply r = send(TCI_FP_CMD_INIT);
    bool reached = tee_heap_fail_pending() == 0;
    tee_heap_fail_nth(0);
    if (!reached) {
      EXPECT_EQ(r.status, 0);
      break;
    }
    ++failures;
    SCOPED_TRACE("allocation " + std::to_string(n));
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(r.status == -504 || r.status == -510 || r.status == -12 || r.status == -1) << r.status;
    EXPECT_EQ(vorantis_spi_is_open(), 0);
    EXPECT_EQ(send(TCI_FP_CMD_DEINIT).status, 0);
    EXPECT_EQ(tee_heap_live_count(), live);
  }
  EXPECT_GT(failures, 3);
  EXPECT_EQ(vorantis_spi_is_open(), 0);
  EXPECT_EQ(send(TCI_FP_CMD_GET_TEMPLATE_COUNT).status, 0);
}

TEST_F(Lifecycle, InitTwiceIsRefusedAtOnce) {
  start();
  fp_module_info* info = fp_ta_get_module_info();
  uint64_t allocations = tee_heap_alloc_calls();
  clear_transcript();
  CmdReply r = send(TCI_FP_CMD_INIT);
  EXPECT_EQ(r.status, -511);
  EXPECT_EQ(tee_heap_alloc_calls(), allocations) << "nothing is allocated";
  EXPECT_TRUE(transcript().empty()) << "the sensor is not reopened: " << join_lines(transcript());
  EXPECT_EQ(fp_ta_get_module_info(), info);
  EXPECT_EQ(vorantis_spi_is_open(), 0);
  EXPECT_EQ(send(TCI_FP_CMD_GET_IMGAGE_DIMENTION).status, 0);
}

TEST_F(Lifecycle, ClockIsOffAfterInitAndDeinit) {
  start();
  EXPECT_EQ(vorantis_spi_is_open(), 0);
  EXPECT_EQ(send(TCI_FP_CMD_CHECK_FINGER_PRESENT).status, 0);  // a transfer switches it on
  EXPECT_EQ(vorantis_spi_is_open(), 1);
  EXPECT_EQ(send(TCI_FP_CMD_DEINIT).status, 0);
  EXPECT_EQ(vorantis_spi_is_open(), 0);
}

// Without the token key INIT reports the unwrap's failure, yet sensor and
// database are ready; only the token check misses the key.
TEST_F(Lifecycle, InitWithoutTokenKeyLeavesEverythingElseReady) {
  start(0x0415, 0, false);
  EXPECT_EQ(send(TCI_FP_CMD_GET_TEMPLATE_COUNT).status, 0);
  EXPECT_EQ(send(TCI_FP_CMD_CHECK_FINGER_PRESENT).status, 0);
  CmdReply pre = send(TCI_FP_CMD_PRE_ENROLL);
  ASSERT_EQ(pre.status, 0);
  std::vector<uint8_t> token(69, 0);
  uint64_t challenge = pre.u64(8);
  memcpy(token.data() + 1, &challenge, 8);
  EXPECT_EQ(send(TCI_FP_CMD_AUTHORIZE_ENROL, Params().u32(69).raw(token)).status, -501);
  EXPECT_EQ(logged("validate_incoming_token key for hmac validation not initialized"), 1u);
}

// A chip the configuration does not know gets the 0x0415 configuration.
TEST_F(Lifecycle, UnknownHardwareIdGetsTheDefaultConfiguration) {
  start(0x0434);
  ASSERT_NE(fp_config, nullptr);
  EXPECT_STREQ(fp_config->config_name, "vynsq_xs_speed");
  EXPECT_EQ(fp_config->min_coverage, 7u);
}

TEST_F(Lifecycle, VersionReplies) {
  CmdReply v = send(TCI_FP_CMD_GET_VERSION);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.length, 68u);
  EXPECT_EQ(text_at(v, 4, 32), "TA-V1.2.0-Dec 29 2017 15:59:48");
  EXPECT_EQ(text_at(v, 36, 32), "DR-V1.0.1_1018");
  EXPECT_EQ(v.bytes(34, 2), std::vector<uint8_t>(2, 0));
  EXPECT_EQ(v.bytes(50, 18), std::vector<uint8_t>(18, 0));
  CmdReply a = send(TCI_FP_CMD_GET_AUTHENTICATOR_VERSION);
  EXPECT_EQ(a.u32(4), 0x0415u);
  EXPECT_EQ(a.length, 8u);
}

// The wrapped key is kept for the next INIT: a length past the key buffer
// or past the request is refused and the stored key stays as it was.
TEST_F(Lifecycle, TokenKeyLengthsAreChecked) {
  fp_hw_auth_wrapped_key* stored = fp_ta_hw_auth_wrapped_key();
  std::vector<uint8_t> key(25600, 0x5A);
  CmdReply ok = send(TCI_FP_CMD_SET_AUTH_TOKEN_KEY, Params().u32(0).u32(25600).raw(key));
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.length, 8u);
  EXPECT_EQ(stored->length, 25600u);
  EXPECT_EQ(stored->data[25599], 0x5A);
  std::vector<uint8_t> small(100, 0x11);
  ASSERT_EQ(send(TCI_FP_CMD_SET_AUTH_TOKEN_KEY, Params().u32(0).u32(100).raw(small)).status, 0);
  struct Case {
    uint32_t declared;
    uint32_t request_area;
  } cases[] = {
      {25601, TCI_FP_HAL_REQUEST_AREA},   // more than the key buffer holds
      {0xFFFFFFFF, TCI_FP_HAL_REQUEST_AREA},
      {100, TCI_FP_REQ_CMD + 12 + 99},  // the key runs one byte past the request
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.declared) + " in " + std::to_string(c.request_area));
    CmdReply r = send(TCI_FP_CMD_SET_AUTH_TOKEN_KEY, Params().u32(0).u32(c.declared).raw(small), c.request_area);
    EXPECT_EQ(r.status, -501);
    EXPECT_EQ(stored->length, 100u);
    EXPECT_EQ(stored->data[0], 0x11);
  }
  EXPECT_EQ(send(TCI_FP_CMD_SET_AUTH_TOKEN_KEY, Params().u32(0).u32(100).raw(small), TCI_FP_REQ_CMD + 12 + 100).status,
            0);
}

// The reply the HAL checks at open: chip, configuration, algorithm release,
// the build identifier it compares with its own, and TA_CONFIG's words.
TEST_F(Lifecycle, TeeInfoPerSensor) {
  struct Case {
    uint16_t hw_id;
    const char* config;
  } cases[] = {{0x0415, "vynsq_xs_speed"}, {0x0423, "tarro_rectangular_s"}, {0x0422, "tarro_square_xxs"},
               {0x0434, "vynsq_xs_speed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    start(c.hw_id);
    CmdReply r = send(TCI_FP_CMD_GET_TEE_INFO);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.length, 220u);
    EXPECT_EQ(r.u32(0), 0x80000020u);
    EXPECT_EQ(r.u32(4), fp_ta_get_module_info()->revision);
    EXPECT_EQ(r.u32(8), c.hw_id);
    EXPECT_EQ(r.u32(12), 1u);
    EXPECT_EQ(r.u32(16), 1u);
    EXPECT_EQ(text_at(r, 20, 64), c.config);
    EXPECT_EQ(text_at(r, 84, 64), "T3C11");
    EXPECT_EQ(text_at(r, 148, 64), FP_BUILD_ID);
    EXPECT_EQ(text_at(r, 148, 64).size(), 40u);
    EXPECT_EQ(r.bytes(148 + 40, 24), std::vector<uint8_t>(24, 0));
    EXPECT_EQ(r.u32(212), 1u);
    EXPECT_EQ(r.u32(216), 1u);
  }
  // TA_CONFIG's words are reported back and switch the duplicate checks.
  ASSERT_EQ(send(TCI_FP_CMD_TA_CONFIG, Params().u32(0).u32(0)).status, 0);
  CmdReply r = send(TCI_FP_CMD_GET_TEE_INFO);
  EXPECT_EQ(r.u32(212), 0u);
  EXPECT_EQ(r.u32(216), 0u);
  EXPECT_EQ(fp_config->enrol_same_finger_detect, 0u);
  // Each word is a switch: another value is refused and changes nothing.
  EXPECT_EQ(send(TCI_FP_CMD_TA_CONFIG, Params().u32(1).u32(2)).status, -501);
  EXPECT_EQ(send(TCI_FP_CMD_GET_TEE_INFO).u32(216), 0u);
  EXPECT_EQ(fp_config->enrol_same_finger_detect, 0u);
  ASSERT_EQ(send(TCI_FP_CMD_TA_CONFIG, Params().u32(1).u32(1)).status, 0);
  EXPECT_EQ(send(TCI_FP_CMD_GET_TEE_INFO).u32(216), 1u);
  EXPECT_EQ(fp_config->enrol_same_area_detect, 1u);
}

}  // namespace
}  // namespace fp::test
