// The operation layer under the daemon facade: it owns the proxy of the
// trusted application and the test assistant, runs the enrolment,
// authentication, removal and enumeration flows, and turns their outcomes
// into the framework's fingerprint messages, which leave through the
// facade's notify.
//
// The flows talk to the trusted application only through the virtual
// operations of `fpTaProxy`, so a scripted proxy can stand in for it.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>

#include "fpTa_entryproxy.h"
#include "fp_hal_session.h"
#include "hardware/fingerprint.h"

struct big_data_result_t;
class fpDameonImpl;
class fpTacAssistant;
class fpTestIntf;

typedef void (*fp_finger_detect_cb)(int32_t result);
// Makes the proxy of an operation layer (tests hand a scripted one in).
typedef fpTaProxy* (*fp_proxy_factory)(fpTacImpl* owner);

// Service-control ids the operation layer serves itself.
enum {
  FP_SERVICE_CONTROL_CMD_NAVIGATOR_ENABLE = 100,
  FP_SERVICE_CONTROL_CMD_ENROLL_PAUSE = 5000,
  FP_SERVICE_CONTROL_CMD_ENROLL_RESUME = 5001,
};

// The framework's FINGERPRINT_ERROR_* for a failed step's HAL status: the one
// place where HAL results become framework errors. FP_HAL_TIMED_OUT is
// FINGERPRINT_ERROR_TIMEOUT; FP_HAL_UNAVAILABLE and FP_HAL_NO_DEVICE
// FINGERPRINT_ERROR_HW_UNAVAILABLE; FP_HAL_NO_SPACE FINGERPRINT_ERROR_NO_SPACE;
// FP_HAL_CANCELLED and FP_HAL_STOPPED FINGERPRINT_ERROR_CANCELED; every other
// status, and a number the HAL does not name, is the step's own error,
// `otherwise`.
int32_t fp_framework_error(int32_t status, int32_t otherwise);

// Failed authentications that lock authentication out, and for how long.
constexpr int32_t FP_LOCKOUT_ATTEMPTS = 50;
constexpr int64_t FP_LOCKOUT_MS = 30000;

class fpTacImpl {
 public:
  // Creates the proxy with `create_ta_proxy` over the session's link (or
  // with `make_proxy` when one is given; the layer owns the proxy either
  // way) and the assistant. A missing proxy or assistant (no memory) leaves
  // the layer unusable: `usable()` tells, open_hal fails. The session is the
  // facade's and outlives the layer.
  fpTacImpl(fpDameonImpl* daemon, fpHalSession* session, fp_proxy_factory make_proxy = nullptr);
  virtual ~fpTacImpl();
  fpTacImpl(const fpTacImpl&) = delete;
  fpTacImpl& operator=(const fpTacImpl&) = delete;

  // Part of the HAL's counting allocator, like the proxy.
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  bool usable() const { return proxy_ != nullptr && assistant_ != nullptr; }

  // Start-up: the proxy's open_hal (non-zero on success) and the build check;
  // 0 when either fails.
  int32_t open_hal();
  int32_t close_hal();
  int32_t print_system_info();
  int32_t set_stop_status(bool stop);
  int32_t service_control(int32_t id, int32_t value);
  int32_t navigation_loop();

  // Short operations (caller's thread, worker idle).
  uint64_t pre_enroll();
  int32_t post_enroll();
  uint64_t get_authenticator_id();
  int32_t set_active_group(int32_t gid, const char* path);
  int32_t get_enrolled_fids(int32_t* fids, int32_t max, int32_t* count);
  int32_t push_gain_shift_pixctl(int32_t gain, int32_t shift, int32_t pixctl, uint8_t* buffer, int32_t size);
  int32_t deep_sleep();
  fpTestIntf* get_test_intf();

  // Flows (worker).
  int32_t enroll(const hw_auth_token_t* token, int32_t gid, int32_t timeout);
  void authenticate(uint64_t operation_id, int32_t gid);
  // fid 0 removes every finger; messages only when `notify` is set. A
  // removal with messages is the framework's and is refused (error message
  // 6, -5) for a group that is not the active one, for a finger that is not
  // enrolled, and whenever the trusted application could not do it.
  int32_t delete_fid(int32_t gid, int32_t fid, bool notify);
  int32_t enumerate();
  int32_t finger_detect(fp_finger_detect_cb callback);
  // The capture step of the flows and the assistant: the proxy's capture and
  // the acquired message it calls for.
  int32_t capture_img(int32_t style);

  void notify_msg(const fingerprint_msg_t* msg);

  // Message builders: each zeroes the record, fills it and logs one line.
  static void construct_error_msg(fingerprint_msg_t* msg, int32_t code);
  static void construct_acquire_msg(fingerprint_msg_t* msg, int32_t code);
  static void construct_enrolling_msg(fingerprint_msg_t* msg, int32_t gid, int32_t fid, int32_t current,
                                      int32_t total);
  static void construct_remove_msg(fingerprint_msg_t* msg, int32_t gid, int32_t fid, int32_t remaining);
  static void construct_match_msg(fingerprint_msg_t* msg, int32_t gid, int32_t fid, const hw_auth_token_t* token);
  static void construct_enumerating_msg(fingerprint_msg_t* msg, int32_t gid, int32_t fid, int32_t remaining);
  static const char* get_acquire_msg_desc(int32_t code);

  fpTaProxy* proxy() { return proxy_; }
  fpTacAssistant* assistant() { return assistant_; }
  fpDameonImpl* daemon() { return daemon_; }
  int32_t current_gid() const { return current_gid_.load(); }
  uint8_t enroll_active() const { return enroll_active_.load(); }
  int32_t failed_auth_count() const { return failed_auth_count_.load(); }
  // Reads the authenticator id from the trusted application into the cache.
  void refresh_authenticator_id();

  fpHalSession* session() { return session_; }

 private:
  // Whether `gid` names the active group, the one whose database the
  // trusted application holds and acts on. For another group (or when no
  // group is active) the operation is logged as refused and false returned:
  // it must change nothing and no message may name a group it never touched.
  bool for_active_group(int32_t gid, const char* operation);
  // Sends an error, acquired, ... message built by `build`.
  void send_error(int32_t code);
  void send_acquired(int32_t code);
  // Whether authentication is locked out now; sends error 7 when it is.
  bool deal_hal_lockout();
  // Whether the proxy's stop flag is up and ends the running operation (a
  // tool's stop lets the framework's removal and enumeration finish).
  bool stop_requested();
  // Reports the last non-match (screen and flags decide how) and counts it.
  void report_unmatch(int32_t gid, const hw_auth_token_t* token);

  // The authentication flow, one state per step; each step's function does
  // that step and returns the next state.
  enum class auth_state : uint8_t {
    admit,             // group, lock-out, configuration
    count_fingers,     // anything enrolled to identify against
    open,              // the trusted application's identification opens
    capture,           // one touch
    lifted,            // the finger left: a held-back miss is reported, a new series begins
    identify,          // the touch against the enrolled fingers
    matched,           // the match reported, the template perhaps updated
    missed,            // the miss classified, reported or held back, recorded
    retry_at_once,     // a held-back miss: the resting finger is captured again
    retry_window,      // after the report: misses go unreported for a while
    window_over,       // the retry window has run out: a new touch
    non_finger_limit,  // too many non-finger images: a new touch
    wait_lift,         // the series ends: the next capture waits for lift and touch
    close,             // the identification closes
    done,
  };
  // What an authentication carries from one step and one touch to the next.
  struct auth_flow {
    auth_state state = auth_state::admit;
    uint64_t operation_id = 0;
    int32_t gid = 0;
    // The configuration, read once at the start.
    bool retry_enabled = false;
    bool window_enabled = false;
    bool update_rule = false;
    bool continuous = false;
    int32_t retry_times = 1;
    // The next capture's style.
    int32_t style = 0;
    hw_auth_token_t token{};
    bool allow_update = true;
    big_data_result_t* record = nullptr;
    // The series of touches since the last lift.
    int32_t attempts = 0;
    int32_t unmatch = 0;
    int32_t non_finger = 0;
    bool pending = false;  // a miss held back, reported when the finger leaves
    bool window_active = false;
    int64_t window_start = 0;
    // The touch being identified.
    int32_t fid = -1;
    fp_lib_identify_data_t data{};
    int32_t identify_time = 0;
    int32_t unmatch_total = 0;  // the series' misses with this one
  };
  auth_state auth_step(auth_state state);
  auth_state auth_admit();
  auth_state auth_count_fingers();
  auth_state auth_open();
  auth_state auth_capture();
  auth_state auth_lifted();
  auth_state auth_identify();
  auth_state auth_matched();
  auth_state auth_missed();
  auth_state auth_retry_at_once();
  auth_state auth_retry_window();
  auth_state auth_window_over();
  auth_state auth_non_finger_limit();
  auth_state auth_wait_lift();
  auth_state auth_close();
  // Starts a new series of touches, the next capture with `style`.
  void auth_new_series(int32_t style);
  // The line every miss's retry decision logs.
  void auth_log_retry() const;

  // The enrolment flow, in the same manner.
  enum class enrol_state : uint8_t {
    admit,      // group check, the framework's list synchronised
    authorise,  // the framework's token
    open,       // the trusted application's enrolment opens
    capture,    // one touch (or a pause)
    add_image,  // the touch fed to the enrolment
    progress,   // an accepted image: progress reported or the finger complete
    rejected,   // an image not taken: the reason reported
    need_more,  // whether the enrolment wants another touch
    store,      // the new template stored and its finger id reported
    close,      // the trusted application's enrolment closes
    end,        // authenticator id refreshed, sensor asleep
    done,
  };
  struct enrol_flow {
    enrol_state state = enrol_state::admit;
    const hw_auth_token_t* token = nullptr;
    int32_t gid = 0;
    int32_t result = 0;
    // The highest count reported so far.
    int32_t previous = 0;
    // The image being added.
    big_data_result_t* record = nullptr;
    struct timeval begin {};
    fp_lib_enroll_data_t data{};
  };
  enrol_state enrol_step(enrol_state state);
  enrol_state enrol_admit();
  enrol_state enrol_authorise();
  enrol_state enrol_open();
  enrol_state enrol_capture();
  enrol_state enrol_add_image();
  enrol_state enrol_progress();
  enrol_state enrol_rejected();
  enrol_state enrol_need_more();
  enrol_state enrol_store();
  enrol_state enrol_close();
  enrol_state enrol_end();

  fpDameonImpl* daemon_;
  fpHalSession* session_;
  fpTaProxy* proxy_ = nullptr;
  fpTacAssistant* assistant_ = nullptr;
  // Shared with the threads of the tool services and the facade's callers.
  std::atomic<uint8_t> enroll_active_{0};
  std::atomic<int32_t> current_gid_{-1};
  std::atomic<uint64_t> authenticator_id_{0};
  std::atomic<int32_t> failed_auth_count_{0};
  // Base of the lock-out window, in the flows' clock.
  std::atomic<int64_t> lockout_base_ms_{0};
  // The running flows' state; only the worker's flow touches them.
  auth_flow auth_;
  enrol_flow enrol_;
};
