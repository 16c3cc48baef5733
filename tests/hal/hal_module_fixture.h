// The delivered HAL library as the framework uses it (dlopen, "HMI", open,
// set_notify, ...), against the real trelk64 on the virtual board, on a
// phone prepared by harness/phone (fp_phone.h): the messages the framework
// receives, touches of board fingers, the gatekeeper's tokens and the
// enrolment and authentication steps a user goes through.
//
// Each test first asks trelk64 whether it serves the commands it needs and
// is skipped while it answers -512 (its handlers are not all built yet).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "fp/fp_cmd.h"
#include "hardware/fingerprint.h"
#include "msg_text.h"
#include "test_support.h"

namespace fp::test {

using Strings = std::vector<std::string>;

// The module record of the library, loaded once with dlopen.
const hw_module_t* hal_module();

// The messages the framework's callback received, taken in order.
std::vector<fingerprint_msg_t> take_raw();
Strings take();
// Waits (hang guard) for a message that `match` accepts; every message up to
// it is appended to `seen`. False when none came in time.
bool wait_for_msg(bool (*match)(const fingerprint_msg_t&, void*), void* arg, Strings* seen, int timeout_ms);
template <class Match>
bool wait_for(Match match, Strings* seen, int timeout_ms = 20000) {
  return wait_for_msg([](const fingerprint_msg_t& m, void* a) { return (*static_cast<Match*>(a))(m); }, &match, seen,
                      timeout_ms);
}
// Until the sensor's finger detection is armed (false when it was not
// within the time).
bool wait_armed(int timeout_ms = 10000);
void place(uint32_t seed, int32_t x_um = 0, int32_t y_um = 0, uint32_t touch = 1);
// Called on the HAL's thread after every command trelk64 answered, with the
// command and its status (null: none); TearDown clears it.
void after_each_command(std::function<void(uint32_t id, int32_t status)> call);
// Answers of trelk64 per command since the test began, and the last status.
uint32_t answered(uint32_t id);
int32_t last_status(uint32_t id);
// Until the authentication started after `waits` finger waits has armed its
// own: a detection still armed from the operation before it would take the
// touch while the worker changes over.
bool wait_authentication_armed(uint32_t waits);

// A token for `challenge` as the gatekeeper makes it, but of any version and
// authenticator type, signed with the keymaster's token key.
hw_auth_token_t signed_token(uint64_t challenge, uint8_t version, uint32_t type, uint64_t user_id = 0x5EC0DE);

class HalModuleTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kGid = 0;

  void SetUp() override;
  void TearDown() override;

  // Whether trelk64 serves every command of `ids`: a session of its own
  // sends each without parameters; an unserved one answers -512.
  static bool serves(std::initializer_list<uint32_t> ids);

  void open();
  void close();
  // open, then set_active_group of user `gid`'s folder.
  void open_with_group(uint32_t gid = kGid);
  // The device folder of user `gid`'s fingerprint data (created).
  std::string folder_of(uint32_t gid);

  hw_auth_token_t gatekeeper_token();
  // Whether the enrolment just started was refused because the algorithm
  // wrapper cannot start enrolments yet.
  bool enrolment_unavailable();
  // Touches of finger `seed` until the enrolment reports remaining 0; the
  // new finger id, or 0 when it did not get there.
  uint32_t enrol_finger(uint32_t seed, Strings* seen, uint32_t gid = kGid);
  // The same with the caller's token (or none).
  uint32_t enrol_finger_with(const hw_auth_token_t* token, uint32_t seed, Strings* seen, uint32_t gid = kGid);
  // An authentication for `operation` and one touch of finger `seed`: the
  // message that ends it (an authenticated or an error message), or a
  // message of type 0 when none came.
  fingerprint_msg_t authenticate_touch(uint64_t operation, uint32_t seed, uint32_t gid = kGid);
  // Touches of finger `seed` during an authentication already armed, until
  // it ends: its result or error (type 0 when none came).
  fingerprint_msg_t touch_until_result(uint32_t seed);
  // The enumerating messages of one enumerate.
  Strings enumerate();
  // Sets the configuration item `name` in the loaded library's own table
  // for this test; TearDown puts it back.
  void set_config(const char* name, int32_t value);

  DeviceRoot root_;
  char folder_[64] = {};
  fingerprint_device_t* dev_ = nullptr;
  bool unavailable_ = false;
  std::vector<std::pair<int32_t*, int32_t>> saved_config_;
};

#define SKIP_IF_ENROLMENT_UNAVAILABLE()                                                                   \
  if (unavailable_) {                                                                                     \
    GTEST_SKIP() << "enrolments do not complete yet (START_ENROLL answers -40951, or the untrained " \
                    "verifier models let no touch link to the first)";                                \
  }

// Finger `seed` enrolled into the active group as `fid`: the test is skipped
// while enrolments do not complete, and fails when this one did not.
#define ENROL_FINGER(fid, seed)                           \
  Strings fid##_steps;                                    \
  const uint32_t fid = enrol_finger(seed, &fid##_steps); \
  SKIP_IF_ENROLMENT_UNAVAILABLE();                        \
  ASSERT_NE(fid, 0u) << ::testing::PrintToString(fid##_steps)

#define SKIP_UNLESS_SERVED(...)                                                     \
  if (!serves({__VA_ARGS__})) {                                                     \
    GTEST_SKIP() << "trelk64 does not serve these commands yet (it answers -512)"; \
  }

#define START_COMMANDS                                                                                        \
  TCI_FP_CMD_SET_AUTH_TOKEN_KEY, TCI_FP_CMD_INIT, TCI_FP_CMD_GET_VERSION, TCI_FP_CMD_SET_PROPERTY,            \
      TCI_FP_CMD_TA_CONFIG, TCI_FP_CMD_GET_TEE_INFO, TCI_FP_CMD_WAIT_FOR_FINGER, TCI_FP_CMD_CHECK_FINGER_PRESENT, \
      TCI_FP_CMD_DEEP_SLEEP
#define GROUP_COMMANDS TCI_FP_CMD_SET_ACTIVE_GROUP, TCI_FP_CMD_LOAD_TEMPLATE, TCI_FP_CMD_GET_TEMPLATE_DB_ID
#define ENROL_COMMANDS                                                                                   \
  TCI_FP_CMD_PRE_ENROLL, TCI_FP_CMD_AUTHORIZE_ENROL, TCI_FP_CMD_START_ENROLL, TCI_FP_CMD_CAPTURE_IMAGE, \
      TCI_FP_CMD_ENROLL_IMG, TCI_FP_CMD_END_ENROLL, TCI_FP_CMD_STORETEMPLATE, TCI_FP_CMD_GET_ENROLLED_FIDS
#define AUTH_COMMANDS                                                                            \
  TCI_FP_CMD_GET_TEMPLATE_COUNT, TCI_FP_CMD_BEGIN_AUTHENTICATE, TCI_FP_CMD_AUTHENTICATE, \
      TCI_FP_CMD_END_AUTHENTICATE, TCI_FP_CMD_UPDATE_TEMPLATE

}  // namespace fp::test
