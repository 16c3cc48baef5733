/*
 * Holds what the extension socket service and the sidecar bridge share: the checks that gate a
 * tool request (factory mode, property tags, a running framework operation, client credentials),
 * the tool-control switch, and the capture and finger-detect tasks the worker runs once. A request
 * enters through fp_tool_control, which acts only with both a facade and a test interface and then
 * switches on the tag in control. Tags that change state run inside fp_tool_idle_call (stop the
 * worker, call, resume); reads go through fp_tool_read_call, which first refuses with FP_HAL_BUSY
 * during enrolment or authentication. Callers hold the facade's lock throughout.
 */
#include "fp_hal_status.h"
#include "fp_tool_control.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "fpTa_entryproxy.h"
#include "fpTac_assistant.h"
#include "fpTac_impl.h"
#include "fp_config.h"
#include "fp_hal_flags.h"
#include "fp_log.h"
#include "jni_util.h"
#include "fpdaemon_impl.h"

// The socket style logs the disabled-navigator line at info, restarts injected images at the first
// one and does not trace; the bridge style traces every call at debug and keeps the injection
// index.
const fp_tool_style fp_tool_style_socket = {"fp_extension", true, false, FP_LOG_INFO};
const fp_tool_style fp_tool_style_bridge = {"fp_ext_svc2_bridge", false, true, FP_LOG_DEBUG};

int32_t fp_tool_goto_idle(fpDameonImpl* daemon) {
  // The status is read before goto_idle, which stops the worker and so changes what a later read
  // would return.
  const int32_t status = daemon->get_fp_status();
  int32_t rc = daemon->goto_idle(fp_stop_origin::tool);
  // Only an interrupted enrolment or authentication is answered with the hardware-unavailable
  // error, so the framework is not left waiting for its result.
  if (status == FP_STATUS_ENROLL || status == FP_STATUS_AUTHENTICATE) {
    FP_LOGE("fp_tool a tool request ended the framework's %s",
            status == FP_STATUS_ENROLL ? "enrolment" : "authentication");
    fingerprint_msg_t msg;
    fpTacImpl::construct_error_msg(&msg, FINGERPRINT_ERROR_HW_UNAVAILABLE);
    daemon->notify(&msg);
  }
  return rc;
}

bool fp_tool_factory_allows(const char* prefix, const char* what) {
  // A nonzero factory-mode setting allows everything; otherwise the refusal is logged and false
  // returned.
  if (get_fp_config_feature_tool_factory_mode() != 0) return true;
  FP_LOGE("%s %s refused: not in the factory mode", prefix, what);
  return false;
}

bool fp_tool_property_allowed(int32_t tag, const char* prefix) {
  // These three tags pass in any mode; every other tag falls through to the factory-mode check.
  switch (tag) {
    case FP_PROPERTY_SELF_TEST:
    case FP_PROPERTY_IMG_BIT_WIDTH:
    case FP_PROPERTY_PREDICT_RESULT:
      return true;
    default:
      break;
  }
  if (get_fp_config_feature_tool_factory_mode() != 0) return true;
  FP_LOGE("%s property 0x%x refused: it may change enrolment, matching or calibration, not in the factory mode",
          prefix, static_cast<unsigned>(tag));
  return false;
}

bool fp_tool_framework_busy(fpDameonImpl* daemon, const char* prefix, const char* what) {
  const int32_t status = daemon->get_fp_status();
  // Any status other than enrolment or authentication counts as idle, so the read may stop the
  // worker.
  if (status != FP_STATUS_ENROLL && status != FP_STATUS_AUTHENTICATE) return false;
  FP_LOGE("%s %s refused: the framework's %s runs", prefix, what,
          status == FP_STATUS_ENROLL ? "enrolment" : "authentication");
  return true;
}

bool fp_tool_client_allowed(int fd, const char* prefix) {
  ucred peer{};
  socklen_t length = sizeof peer;
  // A length other than sizeof(ucred) is refused like a failed call, so a partly filled record is
  // never checked.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
    FP_LOGE("%s client refused: its credentials cannot be read (%d)", prefix, -errno);
    return false;
  }
  return fp_tool_caller_allowed(peer.pid, peer.uid, peer.gid, prefix);
}

bool fp_tool_caller_allowed(pid_t pid, uid_t uid, gid_t gid, const char* prefix) {
  const int32_t want_uid = get_fp_config_value_tool_client_uid();
  const int32_t want_gid = get_fp_config_value_tool_client_gid();
  // A negative configured id means the process's own effective id. Example: uid -1 and gid 1000
  // configured: a peer with gid 1000 passes whatever its uid, since either match is enough.
  const uid_t allowed_uid = want_uid < 0 ? geteuid() : static_cast<uid_t>(want_uid);
  const gid_t allowed_gid = want_gid < 0 ? getegid() : static_cast<gid_t>(want_gid);
  if (uid == allowed_uid || gid == allowed_gid) return true;
  FP_LOGE("%s client refused: pid %d uid %u gid %u", prefix, static_cast<int>(pid), static_cast<unsigned>(uid),
          static_cast<unsigned>(gid));
  return false;
}

int32_t fp_tool_resume(fpDameonImpl* daemon) { return daemon->resume_thread(); }

namespace {

int32_t control(fpDameonImpl* daemon, fpTestIntf* intf, int32_t tag, int32_t value, const fp_tool_style& style) {
  const char* p = style.prefix;
  switch (tag) {
    case FP_TOOL_CONTROL_NAVIGATOR_ENABLE:
      // Tag 100 returns 0 whether or not navigation is configured; only the log line tells the two
      // apart.
      if (get_fp_config_feature_navigator() != 0) {
        fp_tool_idle_call(daemon, [&] {
          daemon->set_navigation(value != 0);
          return 0;
        });
      } else {
        fp_hal_log(style.navigator_off_level,
                   "%s navigator is not enable, but received FP_SERVICE_CONTROL_CMD_NAVIGATOR_ENABLE cmd", p);
      }
      return 0;
    case FP_TOOL_CONTROL_GET_NAVIGATOR_TASK:
      // Answered without stopping the worker: 1 while it has a default task installed.
      return daemon->worker()->has_default_task() ? 1 : 0;
    case FP_TOOL_CONTROL_ENGINEER_MODE_ENROLL:
      g_engineer_mode_enroll_status.store(value);
      return 0;
    case FP_TOOL_CONTROL_DELETE_ALL_FIDS:
      FP_LOGD("%s service_control delete all enrolled fids", p);
      return 0;
    case FP_TOOL_CONTROL_PRINT_SYSTEM_INFO: {
      fpTacImpl* tac = daemon->tac();
      if (tac == nullptr) {
        FP_LOGE("%s Print system info error,some instance is null", p);
        return FP_HAL_UNAVAILABLE;
      }
      // The result is FP_HAL_BUSY or FP_HAL_OK from the read bracket, not anything
      // print_system_info returns.
      return fp_tool_read_call(daemon, p, "system information", [&] { tac->print_system_info(); });
    }
    case FP_TOOL_CONTROL_RELEASE_MODE_ENABLE_LOGD:
      enable_logd_in_release_mode.store(value);
      return 0;
    case FP_TOOL_CONTROL_SET_INJECT_STATUS:
      // Switching injection on wipes every finger: a factory's step only.
      if (value != 0 && !fp_tool_factory_allows(p, "injection and the wipe of every finger")) {
        return FP_HAL_FAILED;
      }
      g_inject_enabled.store(value);
      // The flag is stored before the wipe runs, and the base-directory hook is optional.
      if (value != 0) {
        if (fp_global_env.hooks.generate_base_dir != nullptr) fp_global_env.hooks.generate_base_dir();
        fp_tool_idle_call(daemon, [&] {
          // The framework hears of every finger removed, and the
          // authenticator id is renewed, as a removal of all does.
          fpTacImpl* tac = daemon->tac();
          tac->delete_fid(tac->current_gid(), 0, true);
          if (style.reset_inject_index) g_inject_img_idx.store(0);
          return 0;
        });
      }
      return 0;
    case FP_TOOL_CONTROL_INJECTION_AUTHENTICATE_TEST:
      FP_LOGI("%s FP_SERVICE_CONTROL_CMD_INJECTION_AUTHENTICATE_TEST cmd", p);
      FP_LOGI("%s injection authenticate test is not supported here", p);
      return FP_HAL_FAILED;
    case FP_TOOL_CONTROL_MISC_CONTROL_AGING_TEST:
      g_enable_report_auth_result.store(value);
      return 0;
    case FP_TOOL_CONTROL_MISC_REPORT_EXT_RESULT:
      g_enable_report_ext_info.store(value);
      return 0;
    case FP_TOOL_CONTROL_DBG_FINGER_STATUS_VERFICATE:
      FP_LOGI("%s FP_SERVICE_CONTROL_CMD_DBG_FINGER_STATUS_VERFICATE cmd disable on release mode", p);
      return 0;
    case FP_TOOL_CONTROL_INJECTION_ENROLL_TEST:
      FP_LOGI("%s FP_SERVICE_CONTROL_CMD_INJECTION_ENROLL_TEST cmd, operation:%d", p, value);
      FP_LOGI("%s injection enroll test is not supported here", p);
      return FP_HAL_FAILED;
    default: {
      // The proxy's service controls read or test, navigation's event
      // configuration excepted.
      if (tag == FP_SERVICE_CONTROL_CMD_NAV_EVENT_CONFIG) {
        // Navigation event configuration changes state, so it stops the worker even during
        // enrolment or authentication and returns the test interface's own result.
        return fp_tool_idle_call(daemon, [&] { return intf->do_tool_control_cmd(tag, value); });
      }
      // Starts as FP_HAL_BUSY so that a read refused without running the call reports busy to the
      // client.
      int32_t result = FP_HAL_BUSY;
      fp_tool_read_call(daemon, p, "service control", [&] { result = intf->do_tool_control_cmd(tag, value); });
      return result;
    }
  }
}

}  // namespace

int32_t fp_tool_control(fpDameonImpl* daemon, fpTestIntf* intf, int32_t tag, int32_t value,
                        const fp_tool_style& style) {
  if (style.trace_calls) FP_LOGD("%s svc_ctrl tag:%d, value:%d", style.prefix, tag, value);
  int32_t result = FP_HAL_FAILED;
  // With a null facade or test interface, control is never entered and FP_HAL_FAILED comes back.
  if (intf != nullptr && daemon != nullptr) result = control(daemon, intf, tag, value, style);
  if (style.trace_calls) FP_LOGD("%s svc_ctrl tag:%d, result:%d", style.prefix, tag, result);
  return result;
}

int32_t fp_tool_capture(fpTestIntf* intf, int32_t mode, fp_capture_image_data_t* record) {
  auto* buffer = static_cast<uint8_t*>(fp_malloc(FP_TOOL_IMAGE_BYTES));
  if (buffer == nullptr) {
    *record = {-12, 0, nullptr};
    return record->result;
  }
  memset(buffer, 0, FP_TOOL_IMAGE_BYTES);
  *record = {-16, 0, buffer};
  // The capture writes result and length into the record; without a test interface it keeps its
  // initial values.
  if (intf != nullptr) intf->capture_image_func(mode, record);
  // The record must keep naming our buffer and a length inside it.
  record->data = buffer;
  // Clamped into the buffer: a length of -5 becomes 0, one larger than FP_TOOL_IMAGE_BYTES becomes
  // FP_TOOL_IMAGE_BYTES.
  if (record->len < 0 || record->len > FP_TOOL_IMAGE_BYTES) record->len = record->len < 0 ? 0 : FP_TOOL_IMAGE_BYTES;
  return record->result;
}

int32_t fp_tool_finger_detect(fpTestIntf* intf) {
  int32_t result = FP_HAL_FAILED;
  // The result stays FP_HAL_FAILED unless finger_detect_func writes one through the pointer.
  if (intf != nullptr) intf->finger_detect_func(0, &result);
  return result;
}
