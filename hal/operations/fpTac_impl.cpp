// The operation layer's construction, start-up, short operations, messages,
// removal and enumeration. The enrolment and authentication flows are in
// fpTac_enroll.cpp and fpTac_authenticate.cpp.
#include "fpTac_impl.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "fp/build_id.h"
#include "fpTac_assistant.h"
#include "fp_hal_flags.h"
#include "fp_auth_statistical.h"
#include "fp_config.h"
#include "fp_hal_status.h"
#include "fp_log.h"
#include "fp_new.h"
#include "fpdaemon_impl.h"
#include "jni_util.h"

namespace {

constexpr const char kBuildBranch[] = "marvo_k710_msm8937_android8.0_qsee4.05_64bit_mx2040-11a";
constexpr int kAndroidVersion = 8;
constexpr int32_t kListRoom = 20;
constexpr int32_t kNoGroup = -1;  // the current gid before the first set_active_group

// Enrolling, removed and enumerating messages: a finger and a count.
void fill_finger_count(fingerprint_msg_t* msg, int32_t type, int32_t gid, int32_t fid, int32_t count) {
  memset(msg, 0, sizeof *msg);
  msg->type = type;
  msg->data.enroll.finger.gid = static_cast<uint32_t>(gid);
  msg->data.enroll.finger.fid = static_cast<uint32_t>(fid);
  msg->data.enroll.remaining = static_cast<uint32_t>(count);
}

// Logged at construction and again by print_system_info on open.
void print_basic_info() {
  FP_LOGI("fpTac_Impl Version       :%s", fp_hal_version);
  FP_LOGI("fpTac_Impl Branch        :%s", kBuildBranch);
  FP_LOGI("fpTac_Impl Commit        :%s", FP_BUILD_ID);
  FP_LOGI("fpTac_Impl Android Ver   :%d", kAndroidVersion);
  FP_LOGI("fpTac_Impl Builder       :%s", fp_hal_builder);
  FP_LOGI("fpTac_Impl Mode          :Release");
}

}  // namespace

// For example FP_HAL_STOPPED gives the cancelled error whatever otherwise is, while
// FP_HAL_IO_ERROR gives otherwise; a value outside the enumeration falls to the final return and
// also gives otherwise.
int32_t fp_framework_error(int32_t status, int32_t otherwise) {
  // Every HAL status has its row (no default: a status added without one
  // does not compile). A status the framework has an error of its own for
  // gets that error; the others are failures of the step, which names them.
  switch (static_cast<fp_hal_status>(status)) {
    case FP_HAL_TIMED_OUT: return FINGERPRINT_ERROR_TIMEOUT;
    case FP_HAL_UNAVAILABLE:
    case FP_HAL_NO_DEVICE: return FINGERPRINT_ERROR_HW_UNAVAILABLE;
    case FP_HAL_NO_SPACE: return FINGERPRINT_ERROR_NO_SPACE;
    case FP_HAL_CANCELLED:
    case FP_HAL_STOPPED: return FINGERPRINT_ERROR_CANCELED;
    case FP_HAL_OK:
    case FP_HAL_NOT_DONE:
    case FP_HAL_POOR_IMAGE:
    case FP_HAL_NOT_YET:
    case FP_HAL_HANGUP:
    case FP_HAL_FAILED:
    case FP_HAL_IO_ERROR:
    case FP_HAL_NO_MEMORY:
    case FP_HAL_NOT_PERMITTED:
    case FP_HAL_BUSY:
    case FP_HAL_INVALID_ARGUMENT:
    case FP_HAL_IN_CALLBACK:
    case FP_HAL_NOT_SUPPORTED:
    case FP_HAL_FINGER_LOST:
    case FP_HAL_OUT_OF_SYNC:
    case FP_HAL_PIPE_ERROR: return otherwise;
  }
  return otherwise;
}

// Allocation goes through fp_malloc; as the operator is noexcept, a failed allocation makes the
// new expression yield null instead of throwing.
void* fpTacImpl::operator new(size_t size) noexcept { return fp_malloc(size); }

void fpTacImpl::operator delete(void* p) noexcept { fp_free(p); }

// The injected factory, when given, replaces the trusted-application proxy built over the
// session's link. The assistant is made only when a proxy exists, and either failure is only
// logged, so methods that dereference proxy_ or assistant_ need a fully built object; close_hal
// and set_stop_status check proxy_ for null before using it.
fpTacImpl::fpTacImpl(fpDameonImpl* daemon, fpHalSession* session, fp_proxy_factory make_proxy)
    : daemon_(daemon), session_(session) {
  proxy_ = make_proxy != nullptr ? make_proxy(this) : create_ta_proxy(this, session_->ta_link());
  if (proxy_ != nullptr) assistant_ = fp_new<fpTacAssistant>(this, proxy_, daemon);
  if (assistant_ == nullptr) FP_LOGE("fpTac_Impl malloc error!!!");
  print_basic_info();
}

// The assistant was given the proxy, so it is deleted first.
fpTacImpl::~fpTacImpl() {
  fp_delete(assistant_);
  assistant_ = nullptr;
  delete proxy_;
  proxy_ = nullptr;
}

// ---------------------------------------------------------------------------
// Start-up

int32_t fpTacImpl::open_hal() {
  // Returns 0 for each failure: an object that is not usable, a proxy open that returns 0, or a
  // failed system info check. Otherwise the proxy's non-zero result is returned.
  if (!usable()) {
    FP_LOGE("fpTac_Impl open_hal invoked,but open failed");
    return 0;
  }
  int32_t rc = proxy_->open_hal();
  if (rc == 0) {
    FP_LOGE("fpTac_Impl open_hal invoked,but open failed");
    return 0;
  }
  FP_LOGI("fpTac_Impl open_hal invoked,system config information:");
  if (print_system_info() != 0) {
    FP_LOGE("fpTac_Impl open_hal failed because of CA/TA commit id check error!!");
    return 0;
  }
  return rc;
}

// Logs build, configuration and the codes the duplicate and same-area hooks give (0 when a hook is
// absent); only the proxy's own check decides the result, a failure of which becomes
// FP_HAL_IO_ERROR.
int32_t fpTacImpl::print_system_info() {
  print_basic_info();
  FP_LOGI("fpTac_Impl is 64bit system:%d", is_64bit_system());
  print_fp_config_table();
  FP_LOGI("fpTac_Impl support VORANTIS_CONFIG_REPORT_FINGER_UPDOWN_EVENT: false");
  FP_LOGI("fpTac_Impl support ENV_TEE: true, TEE_NAME:%s", "qsee");
  FP_LOGI("fpTac_Impl support FEATURE_TEE_STORAGE: true");
  int32_t code = 0;
  int32_t type = 0;
  if (fp_global_env.hooks.on_enroll_duplicate != nullptr) fp_global_env.hooks.on_enroll_duplicate(&code, &type);
  FP_LOGI("fpTac_Impl on_enroll_duplicate code:%d type:%d", code, type);
  code = 0;
  if (fp_global_env.hooks.on_enroll_finger_same_area != nullptr) fp_global_env.hooks.on_enroll_finger_same_area(&code);
  FP_LOGI("fpTac_Impl on_enroll_finger_same_area code:%d", code);
  return proxy_->print_system_info() != 0 ? FP_HAL_IO_ERROR : 0;
}

int32_t fpTacImpl::close_hal() {
  // Always returns 0; without a proxy nothing is closed.
  if (proxy_ != nullptr) proxy_->close_hal();
  return 0;
}

int32_t fpTacImpl::set_stop_status(bool stop) {
  FP_LOGD("fpTac_Impl set_stop_status invoked new_status= %d", stop ? 1 : 0);
  // Without a proxy the request is ignored and 0 returned.
  return proxy_ != nullptr ? proxy_->set_stop_status(stop) : 0;
}

// A stop counts only when the session says it ends the running operation; removal and enumeration
// poll this between fingers.
bool fpTacImpl::stop_requested() { return proxy_->get_stop_status() && session_->stop_ends_running(); }

// Pause and resume only set the flag that enrol_capture reads and never reach the proxy; every
// other id does.
int32_t fpTacImpl::service_control(int32_t id, int32_t value) {
  if (id == FP_SERVICE_CONTROL_CMD_ENROLL_RESUME) {
    enroll_active_.store(1);
    FP_LOGD("fpTac_Impl service_control resume enroll");
    return 0;
  }
  if (id == FP_SERVICE_CONTROL_CMD_ENROLL_PAUSE) {
    enroll_active_.store(0);
    FP_LOGD("fpTac_Impl service_control pause enroll");
    return 0;
  }
  return proxy_->service_control(id, value);
}

int32_t fpTacImpl::navigation_loop() { return proxy_->nav_loop(); }

// ---------------------------------------------------------------------------
// Short operations

uint64_t fpTacImpl::pre_enroll() { return proxy_->pre_enroll(); }

int32_t fpTacImpl::post_enroll() { return proxy_->post_enroll(); }

// Reads the cached id without calling the proxy; refresh_authenticator_id renews it after
// set_active_group, enrolment and removal.
uint64_t fpTacImpl::get_authenticator_id() {
  uint64_t id = authenticator_id_.load();
  FP_LOGD("fpTac_Impl  get_authenticator_id invoked iRet=%" PRIu64 " ", id);
  return id;
}

void fpTacImpl::refresh_authenticator_id() { authenticator_id_.store(proxy_->get_authenticator_id()); }

int32_t fpTacImpl::set_active_group(int32_t gid, const char* path) {
  // Stored before the proxy call, so the gid becomes the active group for for_active_group and
  // enumerate even if that call fails.
  current_gid_.store(gid);
  int32_t rc = proxy_->set_active_group(gid, path);
  refresh_authenticator_id();
  return rc;
}

int32_t fpTacImpl::get_enrolled_fids(int32_t* fids, int32_t max, int32_t* count) {
  FP_LOGD("fpTac_Impl get_enrolled_fids invoked");
  return proxy_->get_enrolled_fids(fids, max, count);
}

int32_t fpTacImpl::push_gain_shift_pixctl(int32_t gain, int32_t shift, int32_t pixctl, uint8_t* buffer, int32_t size) {
  return proxy_->finger_detect_val_debug(gain, shift, pixctl, buffer, size);
}

int32_t fpTacImpl::deep_sleep() { return proxy_->deep_sleep(); }

fpTestIntf* fpTacImpl::get_test_intf() { return proxy_->get_test_intf(); }

int32_t fpTacImpl::finger_detect(fp_finger_detect_cb callback) { return assistant_->finger_detect(callback); }

// ---------------------------------------------------------------------------
// Messages

void fpTacImpl::notify_msg(const fingerprint_msg_t* msg) {
  // Messages are dropped when there is no daemon.
  if (daemon_ != nullptr) daemon_->notify(msg);
}

// Only the active gid passes; before the first set_active_group the active value is kNoGroup and
// every gid is refused, -1 included.
bool fpTacImpl::for_active_group(int32_t gid, const char* operation) {
  const int32_t active = current_gid_.load();
  if (active != kNoGroup && gid == active) return true;
  FP_LOGE("fpTac_Impl %s for gid %d refused, the active group is %d", operation, gid, active);
  return false;
}

void fpTacImpl::send_error(int32_t code) {
  fingerprint_msg_t msg;
  construct_error_msg(&msg, code);
  notify_msg(&msg);
}

void fpTacImpl::send_acquired(int32_t code) {
  fingerprint_msg_t msg;
  construct_acquire_msg(&msg, code);
  notify_msg(&msg);
}

void fpTacImpl::construct_error_msg(fingerprint_msg_t* msg, int32_t code) {
  memset(msg, 0, sizeof *msg);
  msg->type = FINGERPRINT_ERROR;
  msg->data.error = code;
  FP_LOGI("fpTac_Impl  construct_error_msg,ErrorCode=%d", code);
}

void fpTacImpl::construct_acquire_msg(fingerprint_msg_t* msg, int32_t code) {
  memset(msg, 0, sizeof *msg);
  msg->type = FINGERPRINT_ACQUIRED;
  msg->data.acquired = code;
  FP_LOGI("fpTac_Impl  construct_acquire_msg,Acquirecode=%d->%s", code, get_acquire_msg_desc(code));
}

void fpTacImpl::construct_enrolling_msg(fingerprint_msg_t* msg, int32_t gid, int32_t fid, int32_t current,
                                        int32_t total) {
  // Remaining is total minus current, except that current 0 reports total - 1. With total 8:
  // current 0 gives 7, 3 gives 5 and 8 gives 0.
  fill_finger_count(msg, FINGERPRINT_TEMPLATE_ENROLLING, gid, fid, current == 0 ? total - 1 : total - current);
  FP_LOGI("fpTac_Impl  construct_enrolling_msg,gid=%d, fid = 0x%x, iCurEnrolledCnt=%d,iTotalEnrollCnt=%d", gid,
          static_cast<uint32_t>(fid), current, total);
}

void fpTacImpl::construct_remove_msg(fingerprint_msg_t* msg, int32_t gid, int32_t fid, int32_t remaining) {
  fill_finger_count(msg, FINGERPRINT_TEMPLATE_REMOVED, gid, fid, remaining);
  FP_LOGI("fpTac_Impl  construct_remove_msg,gid=%d, fid = 0x%x, remaining = %d", gid, static_cast<uint32_t>(fid),
          remaining);
}

void fpTacImpl::construct_match_msg(fingerprint_msg_t* msg, int32_t gid, int32_t fid, const hw_auth_token_t* token) {
  memset(msg, 0, sizeof *msg);
  msg->type = FINGERPRINT_AUTHENTICATED;
  msg->data.authenticated.finger.gid = static_cast<uint32_t>(gid);
  msg->data.authenticated.finger.fid = static_cast<uint32_t>(fid);
  // Without a token the hat stays zeroed from the memset.
  if (token != nullptr) memcpy(&msg->data.authenticated.hat, token, sizeof(hw_auth_token_t));
  FP_LOGI("fpTac_Impl  construct_match_msg,ifid=0x%x", static_cast<uint32_t>(fid));
}

void fpTacImpl::construct_enumerating_msg(fingerprint_msg_t* msg, int32_t gid, int32_t fid, int32_t remaining) {
  fill_finger_count(msg, FINGERPRINT_TEMPLATE_ENUMERATING, gid, fid, remaining);
  FP_LOGI("fpTac_Impl  construct_enumerating_msg,gid = %d ,fid=0x%x,remaining=%d", gid, static_cast<uint32_t>(fid),
          remaining);
}

// Names used only in log lines; any code not listed gets the unknown name.
const char* fpTacImpl::get_acquire_msg_desc(int32_t code) {
  switch (code) {
    case 0: return "FINGERPRINT_ACQUIRED_GOOD";
    case 1: return "FINGERPRINT_ACQUIRED_PARTIAL";
    case 2: return "FINGERPRINT_ACQUIRED_INSUFFICIENT";
    case 3: return "FINGERPRINT_ACQUIRED_IMAGER_DIRTY";
    case 4: return "FINGERPRINT_ACQUIRED_TOO_SLOW";
    case 5: return "FINGERPRINT_ACQUIRED_TOO_FAST";
    case 6: return "FINGERPRINT_ACQUIRED_DETECTED";
    case 1002: return "FINGERPRINT_ACQUIRED_VENDOR_CAPTURE_MOVE";
    case 1004: return "FINGERPRINT_ACQUIRED_VENDOR_CAPTURE_FINGERDOWN";
    case 1005: return "FINGERPRINT_ACQUIRED_VENDOR_CAPTURE_FINGERUP";
    case 1006: return "FINGERPRINT_ACQUIRED_VENDOR_CAPTURE_UNKNOWN";
    case 1007: return "FINGERPRINT_ACQUIRED_VENDOR_ALGO_4103";
    case 1008: return "FINGERPRINT_ACQUIRED_VENDOR_ALGO_4104";
    case 1009: return "FINGERPRINT_ACQUIRED_VENDOR_ALGO_IMAGEENROLLED";
    case 1010: return "FINGERPRINT_ACQUIRED_VENDOR_ALGO_FILL_IND_UP";
    case 1011: return "FINGERPRINT_ACQUIRED_VENDOR_ALGO_FILL_IND_DOWN";
    case 1012: return "FINGERPRINT_ACQUIRED_VENDOR_ALGO_FILL_IND_LEFT";
    case 1013: return "FINGERPRINT_ACQUIRED_VENDOR_ALGO_FILL_IND_RIGHT";
    case 1014: return "FINGERPRINT_ACQUIRED_VENDOR_ALGO_FILL_IND_UNKNOWN";
    case 1015: return "FINGERPRINT_ACQUIRED_VENDOR_ALGO_UNKNOWN";
    default: return "FINGERPRINT_ACQUIRED_ERROR_UNKNOWN";
  }
}

// ---------------------------------------------------------------------------
// Removal and enumeration

int32_t fpTacImpl::delete_fid(int32_t gid, int32_t fid, bool notify) {
  FP_LOGD("fpTac_Impl delete_fid igid:%d, ifid: 0x%x invoked", gid, static_cast<uint32_t>(fid));
  // The framework's removal names a group; the clean-ups of the enrolment
  // and the tools act on the active group whatever they pass.
  if (notify && !for_active_group(gid, "delete_fid")) {
    send_error(FINGERPRINT_ERROR_UNABLE_TO_REMOVE);
    return FP_HAL_IO_ERROR;
  }
  int32_t list[kListRoom] = {};
  // count starts at the room given and is clamped after the call, so a count out of range from the
  // proxy cannot index past list.
  int32_t count = kListRoom;
  int32_t result = 0;
  int32_t remaining = 0;
  bool refreshed = false;
  fingerprint_msg_t msg;
  int32_t rc = proxy_->get_enrolled_fids(list, kListRoom, &count);
  count = std::clamp(count, 0, kListRoom);
  if (rc != 0) {
    FP_LOGE("fpTac_Impl get_enrolled_fids error");
    result = FP_HAL_IO_ERROR;
  } else if (fid != 0) {
    const bool listed = std::find(list, list + count, fid) != list + count;
    // A finger that is not enrolled was not removed: saying so would let
    // the framework forget a finger that is still there, or one it never
    // had.
    if (!listed) {
      FP_LOGE("fpTac_Impl delete_fid fid 0x%x is not enrolled", static_cast<uint32_t>(fid));
      result = FP_HAL_IO_ERROR;
    } else if (proxy_->delete_fid(gid, fid) != 0) {
      result = FP_HAL_IO_ERROR;
    } else {
      log_delete_fid_statistical_info(static_cast<uint32_t>(fid));
      // Renewing the authenticator id voids every key bound to it: when
      // the last finger went. Renewed before the message goes out, so that
      // whoever reads the id on it sees the new one; a renewal that failed
      // leaves those keys valid, and the removal is not done.
      if (count == 1) {
        if (proxy_->delete_fid(gid, 0) != 0) result = FP_HAL_IO_ERROR;
        refresh_authenticator_id();
        refreshed = true;
      }
      if (result == 0 && notify) {
        construct_remove_msg(&msg, gid, fid, 0);
        notify_msg(&msg);
      }
      // remaining is count - 1 even when renewal failed; e.g. three listed fingers leave 2.
      remaining = count - 1;
    }
  } else {
    FP_LOGI("fpTac_Impl delete_fid all fids invoked");
    remaining = count;
    // Stops at the first failure or stop request. Each removal sends a message whose remaining
    // counts down, so three fingers send 2, 1 and 0.
    for (int32_t i = 0; i < count && result == 0; ++i) {
      if (stop_requested()) {
        FP_LOGI("fpTac_Impl cancel received when delete fid = 0");
        result = FP_HAL_STOPPED;
        break;
      }
      FP_LOGD("fpTac_Impl delete_fid fid: 0x%x", static_cast<uint32_t>(list[i]));
      if (proxy_->delete_fid(gid, list[i]) != 0) {
        FP_LOGE("fpTac_Impl Remove fid:%d failed!!", list[i]);
        result = FP_HAL_IO_ERROR;
        break;
      }
      log_delete_fid_statistical_info(static_cast<uint32_t>(list[i]));
      remaining = std::max(0, remaining - 1);
      if (notify) {
        construct_remove_msg(&msg, gid, list[i], remaining);
        notify_msg(&msg);
      }
    }
    // The new authenticator id ends the set; when the trusted application
    // cannot give one (it holds no database, its file being unusable), the
    // removal did not happen, and an empty set is not reported as removed.
    if (result != FP_HAL_IO_ERROR && proxy_->delete_fid(gid, 0) != 0) {
      FP_LOGE("fpTac_Impl delete_fid all fids failed to renew the authenticator id");
      if (result == 0) result = FP_HAL_IO_ERROR;
    }
    // An empty set gets one removed message with fid 0 and remaining 0, sent only if renewal
    // succeeded.
    if (count == 0 && result == 0 && notify) {
      construct_remove_msg(&msg, gid, 0, 0);
      notify_msg(&msg);
    }
  }
  // Only FP_HAL_IO_ERROR is reported, always as unable to remove since fp_framework_error maps it
  // to otherwise; a stop sends no error.
  if (result == FP_HAL_IO_ERROR && notify) send_error(fp_framework_error(result, FINGERPRINT_ERROR_UNABLE_TO_REMOVE));
  // Extended info type 1 carries the fid asked for, 0 for all, and what remains.
  if (g_enable_report_ext_info.load() != 0) fp_ext_info_reporter::construct_send_fid_msg(assistant_, 1, fid, remaining);
  // The single-finger path already refreshed; every other path refreshes here, failures included.
  if (!refreshed) refresh_authenticator_id();
  return result;
}

// Lists the active group's fingers one message each, then the closing message. A failed list read
// counts as empty, so only the closing message goes out. Three fids send remaining 2, 1 and 0,
// then fid 0 with remaining 0.
int32_t fpTacImpl::enumerate() {
  FP_LOGD("fpTac_Impl get_enrolled_fids invoked");
  int32_t list[kListRoom] = {};
  int32_t count = 0;
  const int32_t gid = current_gid_.load();
  // Before a group is active there is no set to list, and no group id that
  // a message could truthfully carry.
  if (gid == kNoGroup) {
    FP_LOGE("fpTac_Impl enumerate refused, no active group");
    send_error(FINGERPRINT_ERROR_HW_UNAVAILABLE);
    return FP_HAL_INVALID_ARGUMENT;
  }
  if (proxy_->get_enrolled_fids(list, kListRoom, &count) != 0) count = 0;
  // Clamped as in delete_fid, so a wrong count cannot read past list.
  count = std::clamp(count, 0, kListRoom);
  fingerprint_msg_t msg;
  for (int32_t i = 0; i < count; ++i) {
    // Checked before each finger only, so a stop requested after the last one still lets the
    // closing message go out.
    if (stop_requested()) {
      FP_LOGD("fpTac_Impl enumerating is interrupted");
      return FP_HAL_STOPPED;
    }
    construct_enumerating_msg(&msg, gid, list[i], count - 1 - i);
    notify_msg(&msg);
  }
  // Every enumeration ends with the closing message (fid 0, remaining 0): for
  // an empty set it is the only message; after fingers the last one has
  // already carried remaining 0, and the closing message repeats the end
  // whatever the count. A stopped enumeration sends none.
  construct_enumerating_msg(&msg, gid, 0, 0);
  notify_msg(&msg);
  return 0;
}
