/*
 * Implements the scripted proxy, the hand-moved clock and the facade fixture that the daemon tests
 * share. make_daemon builds a facade whose proxy factory, make_scripted, leaves the proxy it
 * creates in g_made, so the fixture can keep a pointer to it. The facade's messages go to collect,
 * which stores each as text and as a raw struct under msg_mu_ and wakes the waiters. Each scripted
 * operation first passes through record, which logs its name and may park it in wait_for_stop
 * until set_stop_status raises the stop flag. Queue-driven operations then pop their next scripted
 * answer.
 */
#include "daemon_test_util.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <android/log_capture.h>

#include "fpTac_assistant.h"
#include "fp_config.h"
#include "fp_flow_clock.h"
#include "fp_hal_module.h"
#include "fp_log.h"
#include "fp_tool_services.h"

namespace fp::test {

namespace {

// Set by make_scripted each time the factory runs; make_daemon nulls it first, so a factory that
// never ran fails its ASSERT_NE.
ScriptedProxy* g_made = nullptr;

fpTaProxy* make_scripted(fpTacImpl* owner) {
  g_made = new ScriptedProxy(owner);
  return g_made;
}

// The flow clock hooks installed by FakeClock: a flow's pause does not block but advances the
// shared counter by its milliseconds.
int64_t fake_now() { return FakeClock::now(); }
void fake_sleep(int32_t ms) { FakeClock::advance(ms); }

}  // namespace

// ---------------------------------------------------------------------------
// ScriptedProxy

void ScriptedProxy::record(const std::string& op) {
  // on_call runs before mu_ is taken, so the hook may call calls() or other locking members.
  if (on_call) on_call(op);
  bool block;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(op);
    // An empty block_on matches nothing, so by default no operation parks.
    block = !block_on.empty() && op == block_on;
  }
  // Parked after the lock scope ends, because wait_for_stop takes the non-recursive mu_ itself.
  if (block) wait_for_stop();
}

std::vector<std::string> ScriptedProxy::calls() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<std::string> ScriptedProxy::take_calls() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  out.swap(calls_);
  return out;
}

size_t ScriptedProxy::count_calls(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(mu_);
  // rfind(prefix, 0) == 0 is a starts-with test: the prefix "capture" counts both "capture 0" and
  // "capture 1".
  return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(),
                                           [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

bool ScriptedProxy::wait_for_waiting(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns false when the deadline passes without any operation parking.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return waiting_; });
}

int32_t ScriptedProxy::wait_for_stop() {
  std::unique_lock<std::mutex> lock(mu_);
  // Raising waiting_ and notifying wakes wait_for_waiting. If the stop is already raised, the wait
  // returns at once.
  waiting_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return stop_.load(); });
  waiting_ = false;
  return FP_HAL_STOPPED;
}

// Start-up, information and tests that the flows do not script.
int32_t ScriptedProxy::get_screen_status() { return 1; }
int32_t ScriptedProxy::open_hal() { return FP_PROXY_DEVICE_ID; }
int32_t ScriptedProxy::close_hal() { return 0; }
fpTestIntf* ScriptedProxy::get_test_intf() { return nullptr; }
int32_t ScriptedProxy::print_system_info() { return 0; }
int32_t ScriptedProxy::get_image_quality(int32_t*, int32_t*, int32_t*) { return 0; }
int32_t ScriptedProxy::hal_configuration(int32_t, int32_t) { return 0; }
int32_t ScriptedProxy::finger_detect_val_debug(int32_t, int32_t, int32_t, uint8_t*, int32_t) { return 0; }

uint64_t ScriptedProxy::pre_enroll() {
  record("pre_enroll");
  return challenge;
}

int32_t ScriptedProxy::post_enroll() {
  record("post_enroll");
  return 0;
}

int32_t ScriptedProxy::set_active_group(int32_t gid, const char*) {
  record("group " + std::to_string(gid));
  return group_rc;
}

int32_t ScriptedProxy::start_enroll(int32_t) {
  record("start");
  return start_rc;
}

int32_t ScriptedProxy::authorize_enrol(const hw_auth_token_t* token) {
  record("authorize");
  std::lock_guard<std::mutex> lock(mu_);
  if (token != nullptr) last_token = *token;
  return authorize_rc;
}

int32_t ScriptedProxy::finish_enroll() {
  record("finish");
  return 0;
}

int32_t ScriptedProxy::enroll_img(fp_lib_enroll_data_t* data) {
  record("enroll_img");
  // A raised stop ends the step before the queue is touched, so the scripted answer stays for a
  // later run.
  if (stop_.load()) return FP_HAL_STOPPED;
  std::lock_guard<std::mutex> lock(mu_);
  if (enrols.empty()) return -2;
  EnrolStep s = enrols.front();
  enrols.pop_front();
  data->enroll_result = s.result;
  data->current_count = s.current;
  data->total_count = s.total;
  data->quality = s.quality;
  return s.rc;
}

int32_t ScriptedProxy::enrol_store_template(int32_t, int32_t* fid) {
  record("store");
  std::lock_guard<std::mutex> lock(mu_);
  *fid = store_fid;
  // END_ENROLL succeeded: the finger is in memory even when the store fails.
  if (store_fid != 0) fids.push_back(store_fid);
  return store_rc;
}

int32_t ScriptedProxy::capture_img(int32_t style) {
  record("capture " + std::to_string(style));
  if (stop_.load()) return FP_HAL_STOPPED;
  int32_t rc = 0;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (captures.empty()) {
      // Without wait_when_empty an empty queue ends the capture at once. Otherwise the lock is
      // dropped first, since wait_for_stop locks mu_ again.
      if (!wait_when_empty) return FP_HAL_STOPPED;
      lock.unlock();
      return wait_for_stop();
    }
    rc = captures.front();
    captures.pop_front();
  }
  // Runs outside the lock, so the hook may refill the queues.
  if (on_captured) on_captured(rc);
  return rc;
}

int32_t ScriptedProxy::finger_detect_test() {
  record("finger_detect");
  // Records two entries: "finger_detect", then the capture's own "capture <style>".
  return capture_img(FP_CAPTURE_WAIT_FINGER_DOWN);
}

int32_t ScriptedProxy::begin_authenticate(uint64_t operation_id) {
  record("begin " + std::to_string(operation_id));
  return begin_rc;
}

int32_t ScriptedProxy::authenticate(int32_t, fp_lib_identify_data_t* result, int32_t* fid, hw_auth_token_t* token) {
  record("identify");
  if (stop_.load()) return FP_HAL_STOPPED;
  IdentifyStep s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (identifies.empty()) return -2;
    s = identifies.front();
    identifies.pop_front();
  }
  // The stop is raised while this identify still returns its scripted answer, so the flow sees a
  // result and a stop together.
  if (s.stop) stop_.store(true);
  result->result = s.result;
  result->index = s.index;
  result->quality = 70;
  result->coverage = 40;
  *fid = s.fid;
  memset(token, 0, sizeof *token);
  // A token is filled only for results 1 or 2 with s.token set; every other answer leaves the
  // memset zeros.
  if ((s.result == 1 || s.result == 2) && s.token) {
    token->challenge = 0x1111;
    token->authenticator_id = authenticator_id;
  }
  return s.rc;
}

int32_t ScriptedProxy::update_template() {
  record("update");
  return 0;
}

int32_t ScriptedProxy::end_authenticate() {
  record("end");
  return 0;
}

int32_t ScriptedProxy::delete_fid(int32_t, int32_t fid) {
  record("remove " + std::to_string(fid));
  std::lock_guard<std::mutex> lock(mu_);
  auto it = remove_rc.find(fid);
  int32_t rc = it != remove_rc.end() ? it->second : 0;
  // fid 0 removes nothing from the list but bumps authenticator_id, for example from 0xA1 to 0xA2
  // after a successful remove-all. A scripted non-zero rc leaves both unchanged.
  if (rc == 0 && fid != 0) fids.erase(std::remove(fids.begin(), fids.end(), fid), fids.end());
  if (rc == 0 && fid == 0) ++authenticator_id;
  return rc;
}

uint64_t ScriptedProxy::get_authenticator_id() {
  record("authid");
  std::lock_guard<std::mutex> lock(mu_);
  return authenticator_id;
}

int32_t ScriptedProxy::get_enrolled_fid_cnts(int32_t* count) {
  record("count");
  std::lock_guard<std::mutex> lock(mu_);
  if (count_rc != 0) return count_rc;
  *count = static_cast<int32_t>(fids.size());
  return 0;
}

int32_t ScriptedProxy::get_enrolled_fids(int32_t* fids_out, int32_t capacity, int32_t* count) {
  record("list");
  std::lock_guard<std::mutex> lock(mu_);
  if (list_rc != 0) return list_rc;
  int32_t n = static_cast<int32_t>(fids.size());
  // At most min(n, capacity, 5) fids are copied, yet count reports all n: seven fids with capacity
  // 5 copy five and report 7.
  for (int32_t i = 0; i < n && i < capacity && i < 5; ++i) fids_out[i] = fids[static_cast<size_t>(i)];
  *count = n;
  return 0;
}

int32_t ScriptedProxy::nav_loop() {
  record("nav");
  // The navigation loop only ends through a stop.
  return wait_for_stop();
}

int32_t ScriptedProxy::set_stop_status(bool stop) {
  std::lock_guard<std::mutex> lock(mu_);
  // Stored and notified under mu_, so a waiter in wait_for_stop cannot miss the wake-up between
  // checking its predicate and sleeping.
  stop_.store(stop);
  cv_.notify_all();
  return 0;
}

int32_t ScriptedProxy::service_control(int32_t id, int32_t value) {
  record("service " + std::to_string(id) + " " + std::to_string(value));
  return 0;
}

int32_t ScriptedProxy::get_image_size(int32_t* w, int32_t* h) {
  std::lock_guard<std::mutex> lock(mu_);
  *w = width;
  *h = height;
  return 0;
}

int32_t ScriptedProxy::deep_sleep() {
  record("sleep");
  return 0;
}

// ---------------------------------------------------------------------------

FakeClock::FakeClock() { fp_flow_set_clock(fake_now, fake_sleep); }

// Hands the flows null hooks again, detaching them from the shared counter.
FakeClock::~FakeClock() { fp_flow_set_clock(nullptr, nullptr); }

// ---------------------------------------------------------------------------
// DaemonTest

void DaemonTest::collect(const fingerprint_msg_t* msg, void*) {
  // The hook is copied under the lock and called after the notify, outside it, so it may call
  // messages() or take_messages().
  std::function<void(const fingerprint_msg_t&)> hook;
  {
    std::lock_guard<std::mutex> lock(msg_mu_);
    msgs_.push_back(describe(*msg));
    raw_.push_back(*msg);
    hook = on_message_;
  }
  msg_cv_.notify_all();
  if (hook) hook(*msg);
}

void DaemonTest::SetUp() {
  android_log_set_stderr(0);
  android_log_capture_clear();
  enable_logd_in_release_mode = 1;
  g_screen_on_off_status.store(1);
  g_enable_authenticate_when_screen_off.store(-1);
  g_authenticate_retry_flag.store(0);
  g_enable_report_ext_info.store(0);
  g_enable_report_auth_result.store(0);
  g_engineer_mode_enroll_status.store(0);
  // No navigation loop unless a test asks for it.
  config_.set("fp_config_feature_navigator", 0);
  // The message lists are static and shared across tests, so each SetUp empties them and drops the
  // hook.
  std::lock_guard<std::mutex> lock(msg_mu_);
  msgs_.clear();
  raw_.clear();
  on_message_ = nullptr;
}

void DaemonTest::TearDown() {
  delete daemon_;
  daemon_ = nullptr;
  // Only cleared, not deleted: the proxy is reached through the facade deleted just above.
  proxy_ = nullptr;
  enable_logd_in_release_mode = 0;
  std::lock_guard<std::mutex> lock(msg_mu_);
  on_message_ = nullptr;
}

void DaemonTest::make_daemon(int32_t active_gid) {
  g_made = nullptr;
  daemon_ = new fpDameonImpl(nullptr, make_scripted, fp_create_tool_service);
  ASSERT_NE(daemon_, nullptr);
  proxy_ = g_made;
  ASSERT_NE(proxy_, nullptr);
  daemon_->set_notify(collect);
  if (active_gid != -1) {
    ASSERT_EQ(daemon_->tac()->set_active_group(active_gid, "/data"), 0);
    // Drops the calls that set_active_group made, so a test sees only what its flow does.
    proxy_->take_calls();
  }
}

std::vector<std::string> DaemonTest::messages() {
  std::lock_guard<std::mutex> lock(msg_mu_);
  return msgs_;
}

std::vector<std::string> DaemonTest::take_messages() {
  std::lock_guard<std::mutex> lock(msg_mu_);
  std::vector<std::string> out;
  out.swap(msgs_);
  // raw_ is cleared too, keeping the two lists the same length.
  raw_.clear();
  return out;
}

std::vector<std::string> DaemonTest::wait_messages(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(msg_mu_);
  // Returns every message so far, even if the deadline passed with fewer than n.
  msg_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [n] { return msgs_.size() >= n; });
  return msgs_;
}

}  // namespace fp::test
