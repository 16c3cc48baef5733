// The capture step shared by the flows, and the enrolment flow: authorise
// with the framework's token, open the enrolment, then capture and feed one
// touch at a time until the trusted application has the images it needs,
// store the new template and report its finger id.
#include <cstring>

#include "fp/fp_result.h"
#include "fpTac_assistant.h"
#include "fpTac_impl.h"
#include "fp_auth_statistical.h"
#include "fp_config.h"
#include "fp_flow_clock.h"
#include "fp_hal_flags.h"
#include "fp_hal_status.h"
#include "fp_log.h"
#include "jni_util.h"

namespace {

// Both wait flags are set, so each enrolment capture asks the proxy to wait for the finger to go
// up and then come down.
constexpr int32_t kEnrolStyle = FP_CAPTURE_WAIT_FINGER_UP | FP_CAPTURE_WAIT_FINGER_DOWN;
constexpr int kCaptureRetryMs = 20;
// Used while enrolment is paused; the images captured then are dropped.
constexpr int kPausedRetryMs = 50;
// Room for the id list read after a store; only its count is reported.
constexpr int32_t kListRoom = 20;

}  // namespace

// Reports each capture as an acquired message. The extra style left by the previous call is
// cleared before capturing, so it shapes exactly one capture, and only a poor image sets it again.
// suppress_dirty is cleared on every return, so it can mute only the next capture's dirty message.
// Other failures send nothing here and are left to the caller.
int32_t fpTacImpl::capture_img(int32_t style) {
  fp_flow_memory& memory = session_->flows();
  const int32_t extra = memory.extra_capture_style;
  memory.extra_capture_style = 0;
  int32_t rc = proxy_->capture_img(style | extra);
  const bool enrolling = memory.enrolling;
  if (rc == FP_HAL_POOR_IMAGE) {
    // Low quality or coverage: an authentication waits for the lift before
    // its next capture, so that the same poor touch is not taken again.
    memory.extra_capture_style = enrolling ? 0 : FP_CAPTURE_WAIT_FINGER_UP;
    // While enrolling, the dirty message always goes out; while authenticating, only if
    // suppress_dirty was not set.
    if (enrolling || !memory.suppress_dirty) {
      send_acquired(FINGERPRINT_ACQUIRED_IMAGER_DIRTY);
      FP_LOGD("fpTac_Impl berrat :FINGERPRINT_ACQUIRED_IMAGER_DIRTY");
    }
  } else if (rc == 0) {
    send_acquired(FINGERPRINT_ACQUIRED_GOOD);
  } else if (rc == FP_HAL_FINGER_LOST && (style & FP_CAPTURE_WAIT_FINGER_UP) != 0) {
    send_acquired(FINGERPRINT_ACQUIRED_TOO_FAST);
  }
  memory.suppress_dirty = false;
  return rc;
}

// Each step returns the next state; the loop stops on done, which only enrol_admit (refused gid)
// and enrol_end return. The token is read later, in enrol_authorise, so it must stay valid for the
// whole call; the timeout is unused.
int32_t fpTacImpl::enroll(const hw_auth_token_t* token, int32_t gid, int32_t /*timeout*/) {
  enrol_ = enrol_flow{};
  enrol_.token = token;
  enrol_.gid = gid;
  while (enrol_.state != enrol_state::done) enrol_.state = enrol_step(enrol_.state);
  return enrol_.result;
}

// done, or a value no case names, yields done and so ends the loop in enroll.
fpTacImpl::enrol_state fpTacImpl::enrol_step(enrol_state state) {
  switch (state) {
    case enrol_state::admit:
      return enrol_admit();
    case enrol_state::authorise:
      return enrol_authorise();
    case enrol_state::open:
      return enrol_open();
    case enrol_state::capture:
      return enrol_capture();
    case enrol_state::add_image:
      return enrol_add_image();
    case enrol_state::progress:
      return enrol_progress();
    case enrol_state::rejected:
      return enrol_rejected();
    case enrol_state::need_more:
      return enrol_need_more();
    case enrol_state::store:
      return enrol_store();
    case enrol_state::close:
      return enrol_close();
    case enrol_state::end:
      return enrol_end();
    case enrol_state::done:
      break;
  }
  return enrol_state::done;
}

// A refused gid ends the flow before enrolling is set, so neither close nor end runs.
fpTacImpl::enrol_state fpTacImpl::enrol_admit() {
  // The finger would be stored in the active group's database whatever the
  // gid, and reported under a gid that never got it.
  if (!for_active_group(enrol_.gid, "enroll")) {
    send_error(FINGERPRINT_ERROR_HW_UNAVAILABLE);
    enrol_.result = FP_HAL_INVALID_ARGUMENT;
    return enrol_state::done;
  }
  // Makes capture_img treat poor images the enrolment way until enrol_end clears it.
  session_->flows().enrolling = true;
  if (get_fp_config_feature_enable_sync_xml() != 0) {
    struct timeval begin = ca_timer_start(nullptr);
    assistant_->sync_fp_with_xml(current_gid_.load());
    ca_timer_end("sync fp list time:", begin);
  }
  return enrol_state::authorise;
}

fpTacImpl::enrol_state fpTacImpl::enrol_authorise() {
  // A null token is passed as a value-initialised one, so the proxy never receives null; with
  // authorisation disabled rc stays 0.
  const hw_auth_token_t zero_token{};
  const hw_auth_token_t* token = enrol_.token != nullptr ? enrol_.token : &zero_token;
  int32_t rc = 0;
  if (get_fp_config_value_disable_authorize_enroll() == 0) rc = proxy_->authorize_enrol(token);
  // In an engineer-mode enrolment test a rejected token is only logged and the flow still opens.
  if (rc != 0 && g_engineer_mode_enroll_status.load() != 0) {
    FP_LOGE("fpTac_Impl  authorize_enrol ingored error in engineer mode enroll test");
  } else if (rc != 0) {
    FP_LOGE("fpTac_Impl  authorize_enrol failed!!!!!!!");
    send_error(fp_framework_error(rc, FINGERPRINT_ERROR_HW_UNAVAILABLE));
    enrol_.result = FP_HAL_INVALID_ARGUMENT;
    // Nothing was opened: nothing to finish.
    return enrol_state::end;
  }
  return enrol_state::open;
}

fpTacImpl::enrol_state fpTacImpl::enrol_open() {
  // A failed start still goes to close, so finish_enroll runs. On success the pause flag is reset
  // to active and progress reporting starts again from 0.
  if (proxy_->start_enroll(enrol_.gid) < 0) {
    send_error(FINGERPRINT_ERROR_NO_SPACE);
    enrol_.result = FP_HAL_NO_SPACE;
    return enrol_state::close;
  }
  enroll_active_.store(1);
  enrol_.previous = 0;
  return enrol_state::capture;
}

fpTacImpl::enrol_state fpTacImpl::enrol_capture() {
  int32_t rc = capture_img(kEnrolStyle);
  // Only a stop or an unavailable trusted application ends the enrolment here; a stop sends no
  // error, and any other failure, a poor image included, captures again.
  if (rc != 0) {
    FP_LOGE("fpTac_Impl capture_img error,exit enroll procedure errcode=%d", rc);
    if (rc == FP_HAL_STOPPED) {
      enrol_.result = rc;
      return enrol_state::close;
    }
    // The trusted application is gone: retrying would spin for ever
    // without telling anybody.
    if (rc == FP_HAL_UNAVAILABLE) {
      send_error(fp_framework_error(rc, FINGERPRINT_ERROR_HW_UNAVAILABLE));
      enrol_.result = rc;
      return enrol_state::close;
    }
    fp_flow_sleep_ms(kCaptureRetryMs);
    return enrol_state::capture;
  }
  // Set to 0 by service_control pause; each good image is then dropped until resume.
  if (enroll_active_.load() == 0) {
    FP_LOGD("fpTac_Impl enroll is paused, just capture image and wait to resume");
    fp_flow_sleep_ms(kPausedRetryMs);
    return enrol_state::capture;
  }
  return enrol_state::add_image;
}

fpTacImpl::enrol_state fpTacImpl::enrol_add_image() {
  // The statistics record filled during the capture is kept for enrol_progress and enrol_store,
  // and the global one is reset for the next capture.
  enrol_.record = get_big_data_result();
  reset_global_big_data_result();
  enrol_.begin = ca_timer_start(nullptr);
  fp_lib_enroll_data_t& data = enrol_.data;
  // Zeroed so fields the trusted application leaves unset read as 0; only status NONE counts as an
  // accepted image.
  memset(&data, 0, sizeof data);
  int32_t rc = proxy_->enroll_img(&data);
  if (rc == FP_HAL_STOPPED) {
    enrol_.result = rc;
    return enrol_state::close;
  }
  if (rc != 0) {
    send_error(FINGERPRINT_ERROR_UNABLE_TO_PROCESS);
    enrol_.result = rc;
    return enrol_state::close;
  }
  FP_LOGD("fpTac_Impl berrat:enroll_result = %d ", data.enroll_result);
  return data.enroll_result == FP_ENROL_STATUS_NONE ? enrol_state::progress : enrol_state::rejected;
}

// A count below the last reported one goes on silently; reaching the total goes to store, which
// sends the final message; otherwise the remaining count is reported, e.g. current 3 of total 8
// reports 5.
fpTacImpl::enrol_state fpTacImpl::enrol_progress() {
  const int32_t current = enrol_.data.current_count;
  const int32_t total = enrol_.data.total_count;
  big_data_result_t* record = enrol_.record;
  int32_t enrol_time = ca_timer_end(" KPI enrollimage time", enrol_.begin);
  int32_t capture_time = g_capture_image_time.load();
  FP_LOGD("fpTac_Impl  capture_img time = %d, enroll time = %d, total= %d", capture_time, enrol_time,
          capture_time + enrol_time);
  if (get_fp_config_feature_record_statistical() != 0) {
    get_current_timestamp(record->timestamp, sizeof record->timestamp);
    record->type = 'E';
    record->fid = 0;
    record->current = static_cast<uint8_t>(current);
    record->total = static_cast<uint8_t>(total);
    record->quality = enrol_.data.quality;
    record->msg_index = 0;
    record->retry_count = 0;
    set_big_data_image_name(record, get_capture_img_store_file_full_name());
  }
  // An older count than already reported: nothing new to say.
  if (current < enrol_.previous) return enrol_state::need_more;
  if (current >= total) return enrol_state::store;
  log_statistical_result(record);
  // After a stop request no message goes out, though previous still advances.
  if (!proxy_->get_stop_status()) {
    fingerprint_msg_t msg;
    construct_enrolling_msg(&msg, enrol_.gid, 0, current, total);
    notify_msg(&msg);
  }
  enrol_.previous = current;
  return enrol_state::need_more;
}

// A missing hook or a hook code of 0 sends nothing. Too close, already enrolled and partial go on
// to need_more; other positive results report dirty and capture again without checking counts; any
// remaining result ends with an error but result 0.
fpTacImpl::enrol_state fpTacImpl::enrol_rejected() {
  const int32_t result = enrol_.data.enroll_result;
  if (result == FP_ENROL_STATUS_TOO_CLOSE) {
    int32_t code = 0;
    if (fp_global_env.hooks.on_enroll_finger_same_area != nullptr) {
      fp_global_env.hooks.on_enroll_finger_same_area(&code);
    }
    if (code != 0) send_acquired(code);
  } else if (result == FP_ENROL_STATUS_ALREADY_ENROLLED) {
    int32_t code = 0;
    int32_t type = 0;
    if (fp_global_env.hooks.on_enroll_duplicate != nullptr) fp_global_env.hooks.on_enroll_duplicate(&code, &type);
    // Type 0 sends the code as acquired, any other type as an error, and the flow carries on in
    // both cases.
    if (code != 0 && type == 0) send_acquired(code);
    if (code != 0 && type != 0) send_error(code);
  } else if (result == FP_ENROL_STATUS_LOW_AREA) {
    send_acquired(FINGERPRINT_ACQUIRED_PARTIAL);
  } else if (result > 0) {
    FP_LOGD("fpTac_Impl  enroll_img enroll_result = %d, report quality bad msg and then retry capture", result);
    send_acquired(FINGERPRINT_ACQUIRED_IMAGER_DIRTY);
    return enrol_state::capture;
  } else {
    send_error(FINGERPRINT_ERROR_UNABLE_TO_PROCESS);
    enrol_.result = 0;
    return enrol_state::close;
  }
  return enrol_state::need_more;
}

fpTacImpl::enrol_state fpTacImpl::enrol_need_more() {
  // An accepted image at the full count never reaches here, since enrol_progress sends it to
  // store.
  if (enrol_.data.current_count < enrol_.data.total_count) return enrol_state::capture;
  // The trusted application counts the images complete but did not
  // accept this one: nothing can be stored, and the framework must not
  // wait for an enrolment that has ended.
  if (enrol_.data.enroll_result != FP_ENROL_STATUS_NONE) send_error(FINGERPRINT_ERROR_UNABLE_TO_PROCESS);
  enrol_.result = 0;
  return enrol_state::close;
}

// Every outcome goes to close. The fid is recorded and logged even when storing failed.
fpTacImpl::enrol_state fpTacImpl::enrol_store() {
  const int32_t gid = enrol_.gid;
  const int32_t total = enrol_.data.total_count;
  big_data_result_t* record = enrol_.record;
  int32_t fid = 0;
  int32_t rc = proxy_->enrol_store_template(gid, &fid);
  record->fid = static_cast<uint32_t>(fid);
  log_statistical_result(record);
  if (rc != 0) {
    FP_LOGE("fpTac_Impl store template error:%d", rc);
    // The finger is enrolled in the trusted application's memory
    // but not stored: take it out again, or enumerate would list a
    // finger that a restart forgets.
    if (fid != 0) proxy_->delete_fid(gid, fid);
    send_error(FINGERPRINT_ERROR_NO_SPACE);
  } else if (fid == 0) {
    FP_LOGE(
        "fpTac_Impl before store template,but found fid = 0, can't process this situation,exit enroll function "
        "with error");
    send_error(FINGERPRINT_ERROR_NO_SPACE);
  } else if (proxy_->get_stop_status()) {
    FP_LOGI(
        "fpTac_Impl after store template,but receive stop enroll command,exit enroll function and delete "
        "fid=0x%x",
        static_cast<uint32_t>(fid));
    // notify false skips the group check and all messages.
    delete_fid(gid, fid, false);
  } else {
    fingerprint_msg_t msg;
    // current equals total, so remaining is 0 and the message carries the new fid.
    construct_enrolling_msg(&msg, gid, fid, total, total);
    notify_msg(&msg);
    if (g_enable_report_ext_info.load() != 0) {
      int32_t fids[kListRoom] = {};
      int32_t count = 0;
      get_enrolled_fids(fids, kListRoom, &count);
      fp_ext_info_reporter::construct_send_fid_msg(assistant_, 2, fid, count);
    }
  }
  return enrol_state::close;
}

// Reached from every exit after a successful authorisation, a failed start included.
fpTacImpl::enrol_state fpTacImpl::enrol_close() {
  proxy_->finish_enroll();
  return enrol_state::end;
}

// Reached from close or straight from a rejected token; clearing enrolling returns capture_img to
// the authentication handling of poor images.
fpTacImpl::enrol_state fpTacImpl::enrol_end() {
  refresh_authenticator_id();
  proxy_->deep_sleep();
  FP_LOGD("fpTac_Impl tac enroll finished");
  session_->flows().enrolling = false;
  return enrol_state::done;
}
