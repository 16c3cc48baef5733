// The authentication flow: refuse while locked out, open an identification,
// then capture and identify touches until a match or a stop. Non-matches are
// retried without waiting for the lift, reported once per series of touches
// (at once or when the finger leaves) and counted towards the lock-out;
// matches are reported with the trusted application's signed token and may
// update the matched template.
#include <cstdlib>
#include <cstring>

#include "fpTac_assistant.h"
#include "fpTac_impl.h"
#include "fp/fp_result.h"
#include "fp_hal_flags.h"
#include "fp_auth_statistical.h"
#include "fp_config.h"
#include "fp_flow_clock.h"
#include "fp_hal_status.h"
#include "fp_log.h"
#include "jni_util.h"

namespace {

constexpr int kCaptureRetryMs = 20;
constexpr int kNoUpdateWaitMs = 15;
constexpr int64_t kRetryWindowMs = 2001;
constexpr int64_t kUpdateGapMs = 1000;
constexpr int32_t kNonFingerLimit = 10;
// A new series of touches begins with the lift of the last finger.
constexpr int32_t kSeriesStyle = FP_CAPTURE_WAIT_FINGER_UP | FP_CAPTURE_WAIT_FINGER_DOWN;

// Marks the statistics record of an attempt: type, time stamp, image.
void begin_record(big_data_result_t* record) {
  record->type = 'A';
  stamp_big_data_result(record);
  set_big_data_image_name(record, get_capture_img_store_file_full_name());
}

void write_record(big_data_result_t* record, int32_t result, uint8_t msg_index, int32_t retry, int32_t quality,
                  int32_t finger_status) {
  record->result = result;
  record->msg_index = msg_index;
  record->retry_count = static_cast<uint8_t>(retry);
  record->quality = quality;
  record->finger_status = static_cast<uint8_t>(finger_status);
  log_statistical_result(record);
}

// Whether the trusted application signed a token (an unsigned one is all zero).
bool has_token(const hw_auth_token_t& token) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&token);
  uint8_t any = 0;
  for (size_t i = 0; i < sizeof token; ++i) any |= bytes[i];
  return any != 0;
}

// The line between two series of touches in the statistics file.
void write_separator(big_data_result_t* record) {
  char type = record->type;
  record->type = 'S';
  log_statistical_result(record);
  record->type = type;
}

}  // namespace

bool fpTacImpl::deal_hal_lockout() {
  if (failed_auth_count_.load() < FP_LOCKOUT_ATTEMPTS) return false;
  // A monotonic clock: setting the wall clock back or forward neither
  // unlocks nor prolongs the lock-out, and the moment of the lock-out itself
  // (elapsed 0) is locked.
  int64_t elapsed = fp_flow_now_ms() - lockout_base_ms_.load();
  if (elapsed >= 0 && elapsed < FP_LOCKOUT_MS) {
    FP_LOGD("fpTac_Impl authenticate invoked,but HAL in lock out status, just return");
    send_error(FINGERPRINT_ERROR_LOCKOUT);
    return true;
  }
  failed_auth_count_.store(0);
  return false;
}

void fpTacImpl::report_unmatch(int32_t gid, const hw_auth_token_t* token) {
  fingerprint_msg_t msg;
  const int32_t flags = session_->flows().last_unmatch_flags;
  bool as_authenticated = false;
  if (g_screen_on_off_status.load() == 0) {
    as_authenticated = true;
  } else if ((flags & FP_IDENTIFY_ERROR_DIRTY) != 0) {
    send_acquired(FINGERPRINT_ACQUIRED_IMAGER_DIRTY);
  } else if ((flags & FP_IDENTIFY_ERROR_PARTIAL) != 0) {
    send_acquired(FINGERPRINT_ACQUIRED_PARTIAL);
  } else if ((flags & FP_IDENTIFY_ERROR_UNMATCH) != 0) {
    as_authenticated = true;
  }
  if (as_authenticated) {
    construct_match_msg(&msg, gid, 0, token);
    notify_msg(&msg);
    assistant_->report_auth_result(0, 0);
  }
  session_->flows().suppress_dirty = true;
  failed_auth_count_.fetch_add(1);
}

void fpTacImpl::authenticate(uint64_t operation_id, int32_t gid) {
  auth_ = auth_flow{};
  auth_.operation_id = operation_id;
  auth_.gid = gid;
  while (auth_.state != auth_state::done) auth_.state = auth_step(auth_.state);
}

fpTacImpl::auth_state fpTacImpl::auth_step(auth_state state) {
  switch (state) {
    case auth_state::admit:
      return auth_admit();
    case auth_state::count_fingers:
      return auth_count_fingers();
    case auth_state::open:
      return auth_open();
    case auth_state::capture:
      return auth_capture();
    case auth_state::lifted:
      return auth_lifted();
    case auth_state::identify:
      return auth_identify();
    case auth_state::matched:
      return auth_matched();
    case auth_state::missed:
      return auth_missed();
    case auth_state::retry_at_once:
      return auth_retry_at_once();
    case auth_state::retry_window:
      return auth_retry_window();
    case auth_state::window_over:
      return auth_window_over();
    case auth_state::non_finger_limit:
      return auth_non_finger_limit();
    case auth_state::wait_lift:
      return auth_wait_lift();
    case auth_state::close:
      return auth_close();
    case auth_state::done:
      break;
  }
  return auth_state::done;
}

fpTacImpl::auth_state fpTacImpl::auth_admit() {
  // Only the active group's fingers are identified: a match reported under
  // another gid would hand that group a token for a finger it never had.
  if (!for_active_group(auth_.gid, "authenticate")) {
    send_error(FINGERPRINT_ERROR_HW_UNAVAILABLE);
    return auth_state::done;
  }
  if (deal_hal_lockout()) {
    FP_LOGD("fpTac_Impl authenticate, but hal in lock out status, exit");
    return auth_state::done;
  }
  lockout_base_ms_.store(fp_flow_now_ms());

  auth_.style = get_fp_config_feature_auth_first_enter_no_waitup() != 0
                    ? FP_CAPTURE_WAIT_FINGER_DOWN
                    : FP_CAPTURE_WAIT_FINGER_UP | FP_CAPTURE_WAIT_FINGER_DOWN;
  auth_.retry_enabled = get_fp_config_feature_auth_unmatch_retry() != 0;
  auth_.window_enabled = get_fp_config_feature_auth_retry_additional_2s() != 0;
  auth_.retry_times = auth_.retry_enabled ? get_fp_config_feature_auth_unmatch_retry_times() : 1;
  auth_.update_rule = get_fp_config_feature_auth_hal_contorl_update_tplt() != 0;
  auth_.continuous = get_fp_config_feature_auth_success_continuous() != 0;
  return auth_state::count_fingers;
}

fpTacImpl::auth_state fpTacImpl::auth_count_fingers() {
  int32_t count = 0;
  if (proxy_->get_enrolled_fid_cnts(&count) != 0) {
    // Without the count nothing can be identified; saying nothing would
    // leave the framework waiting for a result that never comes.
    FP_LOGE("fpTac_Impl  authenticate invoked,but enroll fids cnt is unknown");
    send_error(FINGERPRINT_ERROR_HW_UNAVAILABLE);
    proxy_->deep_sleep();
    return auth_state::done;
  }
  if (count < 1) {
    // Nothing can match: the framework hears so at once rather than waiting
    // for a result that no touch would bring.
    FP_LOGI("fpTac_Impl  authenticate invoked,but enroll fids cnt is 0");
    send_error(FINGERPRINT_ERROR_UNABLE_TO_PROCESS);
    proxy_->deep_sleep();
    return auth_state::done;
  }
  return auth_state::open;
}

fpTacImpl::auth_state fpTacImpl::auth_open() {
  if (proxy_->begin_authenticate(auth_.operation_id) != 0) {
    send_error(FINGERPRINT_ERROR_UNABLE_TO_PROCESS);
    return auth_state::close;
  }
  auth_.record = get_big_data_result();
  return auth_state::capture;
}

void fpTacImpl::auth_new_series(int32_t style) {
  auth_.unmatch = 0;
  auth_.non_finger = 0;
  auth_.attempts = 0;
  auth_.style = style;
}

fpTacImpl::auth_state fpTacImpl::auth_capture() {
  int32_t rc = capture_img(auth_.style);
  reset_global_big_data_result();
  begin_record(auth_.record);

  if (deal_hal_lockout()) {
    FP_LOGD("fpTac_Impl hal in lock out status, exit authenticate process");
    FP_LOGE("fpTac_Impl fpTacImpl:authenticate hal in lock status ,exit authenticate process");
    return auth_state::close;
  }
  ++auth_.attempts;

  if (rc == FP_HAL_STOPPED) {
    FP_LOGE("fpTac_Impl fpTacImpl:authenticate canceld ,exit authenticate process");
    return auth_state::close;
  }
  if (rc == FP_HAL_UNAVAILABLE) {
    send_error(fp_framework_error(rc, FINGERPRINT_ERROR_HW_UNAVAILABLE));
    return auth_state::close;
  }
  if (rc == FP_HAL_FINGER_LOST) return auth_state::lifted;
  if (rc != 0) {
    FP_LOGD("fpTac_Impl fpTacImpl:authenticate capture image acquired retry");
    fp_flow_sleep_ms(kCaptureRetryMs);
    return auth_state::capture;
  }
  return auth_state::identify;
}

fpTacImpl::auth_state fpTacImpl::auth_lifted() {
  big_data_result_t* record = auth_.record;
  if (auth_.retry_enabled && auth_.pending) {
    FP_LOGD("fpTac_Impl defer fingerup detected, will report unmatch msg");
    report_unmatch(auth_.gid, &auth_.token);
    record->predict_result = -1;
    write_record(record, -1, 2, auth_.retry_times - 1, record->quality, 0);
    auth_.pending = false;
  }
  write_separator(record);
  auth_new_series(FP_CAPTURE_WAIT_FINGER_DOWN);
  auth_.window_active = false;
  return auth_state::capture;
}

fpTacImpl::auth_state fpTacImpl::auth_identify() {
  fp_lib_identify_data_t& data = auth_.data;
  auth_.fid = -1;
  memset(&data, 0, sizeof data);
  struct timeval begin = ca_timer_start(nullptr);
  int32_t rc = proxy_->authenticate(auth_.gid, &data, &auth_.fid, &auth_.token);
  auth_.identify_time = ca_timer_end(nullptr, begin);
  FP_LOGI("fpTac_Impl  KPI authenticate time:%d, image quality:%d, area:%d, retry_cnt:%d", auth_.identify_time,
          data.quality, assistant_->get_img_ratio(data.coverage), auth_.attempts - 1);
  if (rc != 0) {
    if (rc == FP_HAL_STOPPED) {
      FP_LOGE("fpTac_Impl authenticate canceld ,exit authenticate process");
    } else {
      write_record(auth_.record, -1, 3, auth_.unmatch, data.quality, auth_.attempts);
      send_error(FINGERPRINT_ERROR_UNABLE_TO_PROCESS);
    }
    return auth_state::close;
  }
  if (data.result != FP_IDENTIFY_MATCH && data.result != FP_IDENTIFY_MATCH_NO_UPDATE) return auth_state::missed;
  if (!has_token(auth_.token)) {
    // A finger id reaches the framework only with the token that proves it:
    // a match the trusted application did not sign for is no match.
    FP_LOGE("fpTac_Impl authenticate: match on fid %d without a token, taken as no match", auth_.fid);
    data.result = FP_IDENTIFY_NO_MATCH;
    data.index = -FP_IDENTIFY_ERROR_UNMATCH;
    auth_.fid = 0;
    return auth_state::missed;
  }
  return auth_state::matched;
}

fpTacImpl::auth_state fpTacImpl::auth_matched() {
  const fp_lib_identify_data_t& data = auth_.data;
  const int32_t fid = auth_.fid;
  if (proxy_->get_stop_status()) {
    FP_LOGI("fpTac_Impl Authenticate finihsed, but canceled");
  } else {
    fingerprint_msg_t msg;
    construct_match_msg(&msg, auth_.gid, fid, &auth_.token);
    notify_msg(&msg);
    assistant_->report_auth_result(fid, 0);
    failed_auth_count_.store(0);
  }
  const int64_t now = fp_flow_now_ms();
  fp_flow_memory& memory = session_->flows();
  const bool first_match = !memory.matched_before;
  const int64_t since_last = now - memory.last_match_ms;
  memory.matched_before = true;
  memory.last_match_ms = now;
  if (data.result == FP_IDENTIFY_MATCH_NO_UPDATE) {
    auth_.allow_update = false;
  } else if (auth_.update_rule && (first_match || since_last > kUpdateGapMs)) {
    auth_.allow_update = true;
  }
  int32_t update_time = 0;
  if (auth_.allow_update) {
    struct timeval update_begin = ca_timer_start(nullptr);
    proxy_->update_template();
    update_time = ca_timer_end(nullptr, update_begin);
  }
  write_record(auth_.record, auth_.allow_update ? 1 : 2, 1, 0, data.quality, auth_.attempts);
  write_separator(auth_.record);
  if (g_enable_report_ext_info.load() != 0) {
    fp_ext_info_reporter::construct_send_authenticate_msg(assistant_, fid, data.result, g_capture_image_time.load(),
                                                          auth_.identify_time, update_time);
  }
  if (!auth_.continuous) return auth_state::close;
  FP_LOGD("fpTac_Impl fpTacImpl:authenticate match, retry");
  auth_new_series(kSeriesStyle);
  return auth_state::capture;
}

fpTacImpl::auth_state fpTacImpl::auth_missed() {
  const fp_lib_identify_data_t& data = auth_.data;
  // No match: the index carries the non-match flags negated.
  int32_t flags = -data.index;
  session_->flows().last_unmatch_flags = flags;
  FP_LOGD("fpTac_Impl store_match_result=%d,g_screen_on_off_status = %d", flags, g_screen_on_off_status.load());
  if (g_screen_on_off_status.load() != 0) {
    flags &= ~FP_IDENTIFY_ERROR_NONFINGER;
    FP_LOGD("fpTac_Impl authenticate result = -2 in screen on status, just ignore it!");
  }
  const int32_t nf = (flags & FP_IDENTIFY_ERROR_NONFINGER) != 0 ? 1 : 0;
  auth_.non_finger += nf;
  const int32_t ut = auth_.unmatch + (1 - nf);
  auth_.unmatch_total = ut;
  bool report_now;
  if (!auth_.retry_enabled && nf == 0) {
    report_now = true;
    auth_.pending = false;
  } else {
    report_now = ut == auth_.retry_times && auth_.unmatch == ut - 1;
    auth_.pending = auth_.retry_enabled && ut < auth_.retry_times && nf == 0;
  }
  if (report_now && !proxy_->get_stop_status()) report_unmatch(auth_.gid, &auth_.token);
  write_record(auth_.record, nf != 0 ? -2 : -1, report_now ? 2 : 0, auth_.unmatch, data.quality, auth_.attempts);
  if (g_enable_report_ext_info.load() != 0) {
    fp_ext_info_reporter::construct_send_authenticate_msg(assistant_, 0, data.result, g_capture_image_time.load(),
                                                          auth_.identify_time, 0);
  }

  if (!auth_.retry_enabled) return auth_state::wait_lift;
  if (!report_now) {
    if (auth_.window_enabled && auth_.window_active && fp_flow_now_ms() - auth_.window_start >= kRetryWindowMs) {
      return auth_state::window_over;
    }
    if (auth_.non_finger > kNonFingerLimit) return auth_state::non_finger_limit;
    return auth_state::retry_at_once;
  }
  if (!auth_.window_enabled) return auth_state::wait_lift;
  return auth_state::retry_window;
}

void fpTacImpl::auth_log_retry() const {
  FP_LOGD("fpTac_Impl  authenticate unmatch retry unmatch_times=%d,capture_style= %d", auth_.unmatch, auth_.style);
}

fpTacImpl::auth_state fpTacImpl::auth_retry_at_once() {
  // Once more at once: the finger is still on the sensor.
  auth_.style = 0;
  auth_.unmatch = auth_.unmatch_total;
  auth_log_retry();
  return auth_state::capture;
}

fpTacImpl::auth_state fpTacImpl::auth_retry_window() {
  // The retry count bounds the misses held back before the report, not
  // what follows it: for two seconds the resting finger is identified
  // again as fast as the sensor gives images, its misses unreported and
  // uncounted, so that a finger that settles still matches. The lift or
  // the end of the window starts a new touch.
  FP_LOGD("fpTac_Impl additional_2s_retry_processing = 1, start additonal 2s retry");
  auth_.window_active = true;
  auth_.window_start = fp_flow_now_ms();
  auth_.unmatch = auth_.unmatch_total;
  auth_log_retry();
  return auth_state::capture;
}

fpTacImpl::auth_state fpTacImpl::auth_window_over() {
  write_separator(auth_.record);
  FP_LOGD("fpTac_Impl additional_2s_retry_processing = 0, stop additonal 2s retry");
  auth_new_series(kSeriesStyle);
  auth_.window_active = false;
  auth_log_retry();
  return auth_state::capture;
}

fpTacImpl::auth_state fpTacImpl::auth_non_finger_limit() {
  // The window, if one is open, stays open: only a lift or its end closes it.
  write_separator(auth_.record);
  FP_LOGD("fpTac_Impl unmatch result = -2 accumulate > 10,retry and wait fingerup");
  auth_new_series(kSeriesStyle);
  auth_log_retry();
  return auth_state::capture;
}

fpTacImpl::auth_state fpTacImpl::auth_wait_lift() {
  write_separator(auth_.record);
  auth_new_series(kSeriesStyle);
  auth_log_retry();
  return auth_state::capture;
}

fpTacImpl::auth_state fpTacImpl::auth_close() {
  if (!auth_.allow_update) fp_flow_sleep_ms(kNoUpdateWaitMs);
  proxy_->end_authenticate();
  proxy_->deep_sleep();
  FP_LOGD("fpTac_Impl authenticate leave");
  return auth_state::done;
}
