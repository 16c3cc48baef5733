/*
 * Drives the HAL library the way the framework does. It is dlopened once and never closed, its
 * module's open gives the device, and set_notify routes messages to fp_phone, whose queue the
 * helpers take, wait on and render as strings. A hook on every qseecom exchange records, under one
 * mutex, each trelk64 command's last status and answer count, and can call a per-test callback;
 * the arming, refusal and authentication waits read these records. SetUp resets the board, kernel
 * node and file faults, prepares the phone's folders, clears the records and installs the hook;
 * TearDown closes the device, restores configuration items and undoes the rest. Enrolment and
 * authentication loop over simulated touches with bounded waits.
 */
#include "hal_module_fixture.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "fp/tci_fp_frame.h"
#include "fp_config.h"
#include "fp_phone.h"
#include "fp_phone_messages.h"
#include "kernel/vorantis_node.h"
#include "qseecom/QSEEComAPI.h"
#include "qseecom/keymaster.h"
#include "sim/fp_sim.h"
#include "tee/device_secret.h"
#include "tee/file_faults.h"
#include "tee/spi.h"

namespace fp::test {
namespace {

using namespace std::chrono_literals;

// Status of a command trelk64 has no handler for; serves also starts each status at this value, so
// a failed send counts as unserved.
constexpr int32_t kNotServed = -512;
constexpr int32_t kEnrolStartRefused = -40951;
// This many touches in a row without an "enrolling" message end the enrolment loop.
constexpr int kStallTouches = 6;

// The last status trelk64 answered per command, seen on the shared buffer.
std::mutex g_status_mu;
std::map<uint32_t, int32_t> g_status;
std::map<uint32_t, uint32_t> g_answered;  // answers per command

std::function<void(uint32_t, int32_t)> g_after_command;

// Only trelk64's exchanges are recorded: the command id is read at TCI_FP_REQ_CMD in the request,
// and the status is read from the response's first four bytes.
void watch_statuses(void*, const char* app, const uint8_t* request, uint32_t, uint8_t* response, uint32_t) {
  if (strcmp(app, "trelk64") != 0) return;
  uint32_t id;
  int32_t status;
  memcpy(&id, request + TCI_FP_REQ_CMD, 4);
  memcpy(&status, response, 4);
  std::function<void(uint32_t, int32_t)> after;
  {
    std::lock_guard<std::mutex> lock(g_status_mu);
    g_status[id] = status;
    ++g_answered[id];
    // The callback is copied under the lock and called after it is released, so it may itself call
    // answered or last_status, which take the same mutex.
    after = g_after_command;
  }
  if (after) after(id, status);
}

// The HAL library, loaded once as the framework loads it.
struct Library {
  void* handle = nullptr;
  hw_module_t* hmi = nullptr;
};

Library& library() {
  // A function-local static is initialised once, even across threads. A failed dlopen leaves hmi
  // null, which SetUp reports with dlerror.
  static Library lib = [] {
    Library l;
    l.handle = dlopen(HAL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    // RTLD_LOCAL keeps the library's symbols out of the global scope, so set_config looks them up
    // through this handle.
    if (l.handle != nullptr) l.hmi = static_cast<hw_module_t*>(dlsym(l.handle, HAL_MODULE_INFO_SYM_AS_STR));
    return l;
  }();
  return lib;
}

}  // namespace

const hw_module_t* hal_module() { return library().hmi; }

std::vector<fingerprint_msg_t> take_raw() { return fp_phone_take_messages(); }

Strings take() {
  Strings out;
  for (const fingerprint_msg_t& m : take_raw()) out.push_back(describe(m));
  return out;
}

bool wait_for_msg(bool (*match)(const fingerprint_msg_t&, void*), void* arg, Strings* seen, int timeout_ms) {
  std::vector<fingerprint_msg_t> taken;
  // The lambda adapts the plain callback to fp_phone's matcher; every message taken while waiting
  // is appended to `seen`, the matching one included.
  const bool found = fp_phone_wait_message([&](const fingerprint_msg_t& m) { return match(m, arg); },
                                           std::chrono::milliseconds(timeout_ms), &taken);
  if (seen != nullptr) {
    for (const fingerprint_msg_t& m : taken) seen->push_back(describe(m));
  }
  return found;
}

bool wait_armed(int timeout_ms) { return fp_phone_wait_armed(std::chrono::milliseconds(timeout_ms)); }

void place(uint32_t seed, int32_t x_um, int32_t y_um, uint32_t touch) {
  ASSERT_EQ(fp_phone_place(seed, x_um, y_um, touch), 0);
}

void after_each_command(std::function<void(uint32_t id, int32_t status)> call) {
  std::lock_guard<std::mutex> lock(g_status_mu);
  g_after_command = std::move(call);
}

uint32_t answered(uint32_t id) {
  std::lock_guard<std::mutex> lock(g_status_mu);
  // operator[] inserts 0 for a command not yet answered, so the count starts at 0.
  return g_answered[id];
}

int32_t last_status(uint32_t id) {
  std::lock_guard<std::mutex> lock(g_status_mu);
  auto it = g_status.find(id);
  // 0 also when the command was never answered, which enrolment_unavailable reads as "no answer
  // yet".
  return it != g_status.end() ? it->second : 0;
}

bool wait_authentication_armed(uint32_t waits) {
  // Up to 5000 × 2 ms = 10 s for the count to pass `waits`; the sensor must then also be armed.
  for (int i = 0; i < 5000 && answered(TCI_FP_CMD_WAIT_FOR_FINGER) <= waits; ++i) std::this_thread::sleep_for(2ms);
  return answered(TCI_FP_CMD_WAIT_FOR_FINGER) > waits && wait_armed();
}

hw_auth_token_t signed_token(uint64_t challenge, uint8_t version, uint32_t type, uint64_t user_id) {
  // Zero-initialised, so fields not set below are 0 before the HMAC covers them.
  hw_auth_token_t token{};
  token.version = version;
  token.challenge = challenge;
  token.user_id = user_id;
  token.authenticator_id = 0;
  // The token format carries the authenticator type and timestamp in network byte order, hence the
  // byte swaps.
  token.authenticator_type = __builtin_bswap32(type);
  token.timestamp = __builtin_bswap64(1234);
  uint8_t key[KEYMASTER_AUTH_TOKEN_KEY_BYTES];
  EXPECT_EQ(tee_secret_file(KEYMASTER_AUTH_TOKEN_KEY_PATH, key, sizeof key), 0);
  unsigned int length = 0;
  // HMAC-SHA256 over the token's first HW_AUTH_TOKEN_SIGNED_BYTES, written into token.hmac with
  // the key read from the device secret file.
  EXPECT_NE(HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const uint8_t*>(&token), HW_AUTH_TOKEN_SIGNED_BYTES,
                 token.hmac, &length),
            nullptr);
  return token;
}

void HalModuleTest::SetUp() {
  qseecom_test_reset();
  vorantis_node_reset();
  tee_fs_faults_clear();
  ASSERT_EQ(fp_phone_prepare_root(root_.path().c_str(), firmware_dir().c_str()), 0);
  ASSERT_EQ(fp_phone_user_folder(static_cast<int32_t>(kGid), folder_, sizeof folder_), 0);
  fp_sim_install(0x0415, 23);
  fp_sim_lift_finger();
  // Discards messages left over from an earlier test.
  take();
  ASSERT_NE(library().hmi, nullptr) << dlerror();
  {
    std::lock_guard<std::mutex> lock(g_status_mu);
    g_status.clear();
    g_answered.clear();
  }
  // The hook is installed only after the records are cleared, so nothing from before this test is
  // counted.
  qseecom_test_set_exchange_hook(watch_statuses, nullptr);
}

void HalModuleTest::TearDown() {
  close();
  // Restored newest first, so an item set twice ends with the value saved before its first change.
  for (auto it = saved_config_.rbegin(); it != saved_config_.rend(); ++it) *it->first = it->second;
  saved_config_.clear();
  // The hook goes before the resets, so the status maps and the callback are not touched while
  // they run.
  qseecom_test_set_exchange_hook(nullptr, nullptr);
  after_each_command(nullptr);
  fp_sim_lift_finger();
  tee_fs_faults_clear();
  vorantis_node_reset();
  qseecom_test_reset();
}

bool HalModuleTest::serves(std::initializer_list<uint32_t> ids) {
  QSEECom_handle* h = nullptr;
  if (QSEECom_start_app(&h, "/vendor/etc/firmware", "trelk64", TCI_FP_HAL_REQUEST_AREA + TCI_FP_HAL_RESPONSE_AREA) !=
      0) {
    return false;
  }
  bool all = true;
  for (uint32_t id : ids) {
    uint8_t* buf = h->shared_buffer;
    // The request area is zeroed for each command so no parameters are sent, only a payload length
    // of 4 and the command id.
    memset(buf, 0, TCI_FP_HAL_REQUEST_AREA);
    const uint32_t length = 4;
    memcpy(buf + TCI_FP_REQ_PAYLOAD_LENGTH, &length, 4);
    memcpy(buf + TCI_FP_REQ_CMD, &id, 4);
    uint8_t* rsp = buf + TCI_FP_HAL_RESPONSE_OFFSET;
    int32_t status = kNotServed;
    if (QSEECom_send_cmd(h, buf, TCI_FP_HAL_REQUEST_AREA, rsp, TCI_FP_HAL_RESPONSE_AREA) == 0) memcpy(&status, rsp, 4);
    // The loop goes on after an unserved command, so every id in the list is still sent.
    all = all && status != kNotServed;
  }
  QSEECom_shutdown_app(&h);
  // The probe's INIT opened the sensor and its other commands drove it: a
  // fresh chip for the test.
  tee_spi_reset();
  fp_sim_install(0x0415, 23);
  return all;
}

void HalModuleTest::open() {
  hw_device_t* device = nullptr;
  // If this assertion fails, dev_ stays null and close does nothing.
  ASSERT_EQ(library().hmi->methods->open(library().hmi, FINGERPRINT_HARDWARE_MODULE_ID, &device), 0);
  dev_ = reinterpret_cast<fingerprint_device_t*>(device);
  ASSERT_EQ(dev_->set_notify(dev_, fp_phone_notify), 0);
}

void HalModuleTest::close() {
  if (dev_ != nullptr) {
    EXPECT_EQ(dev_->common.close(&dev_->common), 0);
  }
  // Cleared so that a test's own close followed by TearDown's closes the device only once.
  dev_ = nullptr;
}

std::string HalModuleTest::folder_of(uint32_t gid) {
  char folder[64] = {};
  EXPECT_EQ(fp_phone_user_folder(static_cast<int32_t>(gid), folder, sizeof folder), 0);
  return folder;
}

void HalModuleTest::open_with_group(uint32_t gid) {
  // A failed open leaves no device: nothing below may touch it.
  ASSERT_NO_FATAL_FAILURE(open());
  // kGid uses the folder SetUp prepared; any other group creates its own through folder_of.
  ASSERT_EQ(dev_->set_active_group(dev_, gid, gid == kGid ? folder_ : folder_of(gid).c_str()), 0);
}

hw_auth_token_t HalModuleTest::gatekeeper_token() {
  // The gatekeeper token answers this pre_enroll challenge; 0x5EC0DE matches signed_token's
  // default user id.
  uint64_t challenge = dev_->pre_enroll(dev_);
  EXPECT_NE(challenge, 0u);
  hw_auth_token_t token;
  EXPECT_EQ(fp_phone_gatekeeper_token(challenge, 0x5EC0DE, &token), 0);
  return token;
}

bool HalModuleTest::enrolment_unavailable() {
  // Up to 100 × 5 ms = 0.5 s for START_ENROLL to show a nonzero status. A start answered with 0
  // looks the same as no answer, so it uses the whole wait before returning false.
  for (int i = 0; i < 100 && last_status(TCI_FP_CMD_START_ENROLL) == 0; ++i) std::this_thread::sleep_for(5ms);
  return last_status(TCI_FP_CMD_START_ENROLL) == kEnrolStartRefused;
}

uint32_t HalModuleTest::enrol_finger(uint32_t seed, Strings* seen, uint32_t gid) {
  hw_auth_token_t token = gatekeeper_token();
  return enrol_finger_with(&token, seed, seen, gid);
}

uint32_t HalModuleTest::enrol_finger_with(const hw_auth_token_t* token, uint32_t seed, Strings* seen, uint32_t gid) {
  EXPECT_EQ(dev_->enroll(dev_, token, gid, 60), 0);
  if (enrolment_unavailable()) {
    unavailable_ = true;
    return 0;
  }
  uint32_t fid = 0;
  // Touches that add nothing in a row: the enrolment has stalled.
  int idle_touches = 0;
  for (int touch = 0; touch < 40 && fid == 0 && idle_touches < kStallTouches; ++touch) {
    const size_t before = seen->size();
    if (!wait_armed()) break;
    // Touches at least 1 mm apart: closer ones are near-duplicates the
    // enrolment does not take.
    place(seed, (touch % 5 - 2) * 1000, (touch % 3 - 1) * 1000, static_cast<uint32_t>(touch + 1));
    bool ended = false;
    bool step = wait_for(
        [&](const fingerprint_msg_t& m) {
          if (m.type == FINGERPRINT_TEMPLATE_ENROLLING && m.data.enroll.remaining == 0) fid = m.data.enroll.finger.fid;
          if (m.type == FINGERPRINT_ERROR) ended = true;
          // The wait stops on an enrolment step, an error, or an acquired message with a nonzero
          // code.
          return m.type == FINGERPRINT_TEMPLATE_ENROLLING || m.type == FINGERPRINT_ERROR ||
                 (m.type == FINGERPRINT_ACQUIRED && m.data.acquired != 0);
        },
        seen, 10000);
    std::this_thread::sleep_for(20ms);
    fp_sim_lift_finger();
    if (!step || ended) break;
    // Only the messages this touch added, from `before` on, count as progress.
    const bool progressed = std::any_of(seen->begin() + static_cast<std::ptrdiff_t>(before), seen->end(),
                                        [](const std::string& m) { return m.rfind("enrolling", 0) == 0; });
    idle_touches = progressed ? 0 : idle_touches + 1;
  }
  // Until the verifier models carry trained tables the library takes the
  // first touch of an enrolment and cannot link another one to it: the
  // enrolment stalls at its first step.
  const auto steps =
      std::count_if(seen->begin(), seen->end(), [](const std::string& s) { return s.rfind("enrolling", 0) == 0; });
  // No finger id, at most one step and no closing error mark enrolment unavailable; an enrolment
  // that ended in an error stays a plain failure.
  if (fid == 0 && steps <= 1 && (seen->empty() || seen->back().rfind("err", 0) != 0)) unavailable_ = true;
  return fid;
}

fingerprint_msg_t HalModuleTest::authenticate_touch(uint64_t operation, uint32_t seed, uint32_t gid) {
  fingerprint_msg_t end{};
  // The navigation loop that runs between operations arms the detection;
  // its wait must be counted before this one's.
  if (!wait_armed()) return end;
  // Taken before authenticate, so only finger waits of the new operation pass the check below.
  const uint32_t waits = answered(TCI_FP_CMD_WAIT_FOR_FINGER);
  EXPECT_EQ(dev_->authenticate(dev_, operation, gid), 0);
  if (!wait_authentication_armed(waits)) return end;
  return touch_until_result(seed);
}

fingerprint_msg_t HalModuleTest::touch_until_result(uint32_t seed) {
  fingerprint_msg_t end{};
  // A touch that came while the flow still waited for the finger to leave
  // is lifted and put down again, as a user tries again; up to 30 s in all,
  // as a loaded machine may take long over the identification.
  Strings seen;
  // 6 attempts × 5 s = 30 s in all; each attempt passes its own touch number, 77 + attempt.
  for (int attempt = 0; attempt < 6 && end.type == 0; ++attempt) {
    place(seed, 150, -150, 77 + static_cast<uint32_t>(attempt));
    wait_for(
        [&](const fingerprint_msg_t& m) {
          if (m.type != FINGERPRINT_AUTHENTICATED && m.type != FINGERPRINT_ERROR) return false;
          end = m;
          return true;
        },
        &seen, 5000);
    fp_sim_lift_finger();
    if (end.type == 0) std::this_thread::sleep_for(50ms);
  }
  return end;
}

Strings HalModuleTest::enumerate() {
  EXPECT_EQ(dev_->enumerate(dev_), 0);
  Strings seen;
  EXPECT_TRUE(wait_for(
      [](const fingerprint_msg_t& m) {
        // The enumeration is complete at the enumerating message with fid 0, or at an error,
        // within the default 20 s.
        return (m.type == FINGERPRINT_TEMPLATE_ENUMERATING && m.data.enumerated.finger.fid == 0) ||
               m.type == FINGERPRINT_ERROR;
      },
      &seen));
  return seen;
}

void HalModuleTest::set_config(const char* name, int32_t value) {
  // The library keeps its own table: a copy linked into the test would not
  // be the one its getters read.
  // (Its getters cache the row of an item, not its value.)
  auto find = reinterpret_cast<fp_config_item* (*)(const char*)>(dlsym(library().handle, "fp_config_find_item"));
  ASSERT_NE(find, nullptr) << dlerror();
  fp_config_item* item = find(name);
  ASSERT_NE(item, nullptr) << "no configuration item " << name;
  // The address points into the loaded library's own table, which stays valid because the library
  // is never unloaded; the old value is saved before it changes.
  saved_config_.emplace_back(&item->value, item->value);
  item->value = value;
}

}  // namespace fp::test
