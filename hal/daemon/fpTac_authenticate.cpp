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
  const int32_t flags = fp_flow::last_unmatch_flags.load();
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
  fp_flow::suppress_dirty.store(1);
  failed_auth_count_.fetch_add(1);
}

void fpTacImpl::authenticate(uint64_t operation_id, int32_t gid) {
  // Only the active group's fingers are identified: a match reported under
  // another gid would hand that group a token for a finger it never had.
  if (!for_active_group(gid, "authenticate")) {
    send_error(FINGERPRINT_ERROR_HW_UNAVAILABLE);
    return;
  }
  if (deal_hal_lockout()) {
    FP_LOGD("fpTac_Impl authenticate, but hal in lock out status, exit");
    return;
  }
  lockout_base_ms_.store(fp_flow_now_ms());

  const int32_t first_style = get_fp_config_feature_auth_first_enter_no_waitup() != 0
                                  ? FP_CAPTURE_WAIT_FINGER_DOWN
                                  : FP_CAPTURE_WAIT_FINGER_UP | FP_CAPTURE_WAIT_FINGER_DOWN;
  const bool retry_enabled = get_fp_config_feature_auth_unmatch_retry() != 0;
  const bool window_enabled = get_fp_config_feature_auth_retry_additional_2s() != 0;
  const int32_t retry_times = retry_enabled ? get_fp_config_feature_auth_unmatch_retry_times() : 1;
  const bool update_rule = get_fp_config_feature_auth_hal_contorl_update_tplt() != 0;
  const bool continuous = get_fp_config_feature_auth_success_continuous() != 0;
  int32_t style = first_style;
  hw_auth_token_t token;
  memset(&token, 0, sizeof token);

  int32_t count = 0;
  if (proxy_->get_enrolled_fid_cnts(&count) != 0) {
    // Without the count nothing can be identified; saying nothing would
    // leave the framework waiting for a result that never comes.
    FP_LOGE("fpTac_Impl  authenticate invoked,but enroll fids cnt is unknown");
    send_error(FINGERPRINT_ERROR_HW_UNAVAILABLE);
    proxy_->deep_sleep();
    return;
  }
  if (count < 1) {
    // Nothing can match: the framework hears so at once rather than waiting
    // for a result that no touch would bring.
    FP_LOGI("fpTac_Impl  authenticate invoked,but enroll fids cnt is 0");
    send_error(FINGERPRINT_ERROR_UNABLE_TO_PROCESS);
    proxy_->deep_sleep();
    return;
  }

  bool allow_update = true;
  if (proxy_->begin_authenticate(operation_id) != 0) {
    send_error(FINGERPRINT_ERROR_UNABLE_TO_PROCESS);
  } else {
    big_data_result_t* record = get_big_data_result();
    int32_t attempts = 0;
    int32_t unmatch = 0;
    int32_t non_finger = 0;
    bool pending = false;
    bool window_active = false;
    int64_t window_start = 0;
    // Starts a new series of touches, the next capture with `next_style`.
    auto new_series = [&](int32_t next_style) {
      unmatch = 0;
      non_finger = 0;
      attempts = 0;
      style = next_style;
    };
    constexpr int32_t kSeriesStyle = FP_CAPTURE_WAIT_FINGER_UP | FP_CAPTURE_WAIT_FINGER_DOWN;

    for (;;) {
      int32_t fid = -1;
      int32_t rc = capture_img(style);
      reset_global_big_data_result();
      begin_record(record);

      if (deal_hal_lockout()) {
        FP_LOGD("fpTac_Impl hal in lock out status, exit authenticate process");
        FP_LOGE("fpTac_Impl fpTacImpl:authenticate hal in lock status ,exit authenticate process");
        break;
      }
      ++attempts;

      if (rc == FP_HAL_STOPPED) {
        FP_LOGE("fpTac_Impl fpTacImpl:authenticate canceld ,exit authenticate process");
        break;
      }
      if (rc == FP_HAL_UNAVAILABLE) {
        send_error(fp_framework_error(rc, FINGERPRINT_ERROR_HW_UNAVAILABLE));
        break;
      }
      if (rc == FP_HAL_FINGER_LOST) {
        if (retry_enabled && pending) {
          FP_LOGD("fpTac_Impl defer fingerup detected, will report unmatch msg");
          report_unmatch(gid, &token);
          record->predict_result = -1;
          write_record(record, -1, 2, retry_times - 1, record->quality, 0);
          pending = false;
        }
        write_separator(record);
        new_series(FP_CAPTURE_WAIT_FINGER_DOWN);
        window_active = false;
        continue;
      }
      if (rc != 0) {
        FP_LOGD("fpTac_Impl fpTacImpl:authenticate capture image acquired retry");
        fp_flow_sleep_ms(kCaptureRetryMs);
        continue;
      }

      fp_lib_identify_data_t data;
      memset(&data, 0, sizeof data);
      struct timeval begin = ca_timer_start(nullptr);
      rc = proxy_->authenticate(gid, &data, &fid, &token);
      int32_t identify_time = ca_timer_end(nullptr, begin);
      FP_LOGI("fpTac_Impl  KPI authenticate time:%d, image quality:%d, area:%d, retry_cnt:%d", identify_time,
              data.quality, assistant_->get_img_ratio(data.coverage), attempts - 1);
      if (rc != 0) {
        if (rc == FP_HAL_STOPPED) {
          FP_LOGE("fpTac_Impl authenticate canceld ,exit authenticate process");
        } else {
          write_record(record, -1, 3, unmatch, data.quality, attempts);
          send_error(FINGERPRINT_ERROR_UNABLE_TO_PROCESS);
        }
        break;
      }

      if (data.result == FP_IDENTIFY_MATCH || data.result == FP_IDENTIFY_MATCH_NO_UPDATE) {
        if (proxy_->get_stop_status()) {
          FP_LOGI("fpTac_Impl Authenticate finihsed, but canceled");
        } else {
          fingerprint_msg_t msg;
          construct_match_msg(&msg, gid, fid, &token);
          notify_msg(&msg);
          assistant_->report_auth_result(fid, 0);
          failed_auth_count_.store(0);
        }
        const int64_t now = fp_flow_now_ms();
        const bool first_match = !fp_flow::matched_before.exchange(true);
        const int64_t since_last = now - fp_flow::last_match_ms.exchange(now);
        if (data.result == FP_IDENTIFY_MATCH_NO_UPDATE) {
          allow_update = false;
        } else if (update_rule && (first_match || since_last > kUpdateGapMs)) {
          allow_update = true;
        }
        int32_t update_time = 0;
        if (allow_update) {
          struct timeval update_begin = ca_timer_start(nullptr);
          proxy_->update_template();
          update_time = ca_timer_end(nullptr, update_begin);
        }
        write_record(record, allow_update ? 1 : 2, 1, 0, data.quality, attempts);
        write_separator(record);
        if (g_enable_report_ext_info.load() != 0) {
          fp_ext_info_reporter::construct_send_authenticate_msg(assistant_, fid, data.result,
                                                                g_capture_image_time.load(), identify_time,
                                                                update_time);
        }
        if (!continuous) break;
        FP_LOGD("fpTac_Impl fpTacImpl:authenticate match, retry");
        new_series(kSeriesStyle);
        continue;
      }

      // No match: the index carries the non-match flags negated.
      int32_t flags = -data.index;
      fp_flow::last_unmatch_flags.store(flags);
      FP_LOGD("fpTac_Impl store_match_result=%d,g_screen_on_off_status = %d", flags, g_screen_on_off_status.load());
      if (g_screen_on_off_status.load() != 0) {
        flags &= ~FP_IDENTIFY_ERROR_NONFINGER;
        FP_LOGD("fpTac_Impl authenticate result = -2 in screen on status, just ignore it!");
      }
      const int32_t nf = (flags & FP_IDENTIFY_ERROR_NONFINGER) != 0 ? 1 : 0;
      non_finger += nf;
      const int32_t ut = unmatch + (1 - nf);
      bool report_now;
      if (!retry_enabled && nf == 0) {
        report_now = true;
        pending = false;
      } else {
        report_now = ut == retry_times && unmatch == ut - 1;
        pending = retry_enabled && ut < retry_times && nf == 0;
      }
      if (report_now && !proxy_->get_stop_status()) report_unmatch(gid, &token);
      write_record(record, nf != 0 ? -2 : -1, report_now ? 2 : 0, unmatch, data.quality, attempts);
      if (g_enable_report_ext_info.load() != 0) {
        fp_ext_info_reporter::construct_send_authenticate_msg(assistant_, 0, data.result,
                                                              g_capture_image_time.load(), identify_time, 0);
      }

      if (!retry_enabled) {
        write_separator(record);
        new_series(kSeriesStyle);
      } else if (!report_now) {
        if (window_enabled && window_active && fp_flow_now_ms() - window_start >= kRetryWindowMs) {
          write_separator(record);
          FP_LOGD("fpTac_Impl additional_2s_retry_processing = 0, stop additonal 2s retry");
          new_series(kSeriesStyle);
          window_active = false;
        } else if (non_finger > kNonFingerLimit) {
          write_separator(record);
          FP_LOGD("fpTac_Impl unmatch result = -2 accumulate > 10,retry and wait fingerup");
          new_series(kSeriesStyle);
        } else {
          // Once more at once: the finger is still on the sensor.
          style = 0;
          unmatch = ut;
        }
      } else if (!window_enabled) {
        write_separator(record);
        new_series(kSeriesStyle);
      } else {
        // The retry count bounds the misses held back before the report, not
        // what follows it: for two seconds the resting finger is identified
        // again as fast as the sensor gives images, its misses unreported and
        // uncounted, so that a finger that settles still matches. The lift or
        // the end of the window starts a new touch.
        FP_LOGD("fpTac_Impl additional_2s_retry_processing = 1, start additonal 2s retry");
        window_active = true;
        window_start = fp_flow_now_ms();
        unmatch = ut;
      }
      FP_LOGD("fpTac_Impl  authenticate unmatch retry unmatch_times=%d,capture_style= %d", unmatch, style);
    }
  }

  if (!allow_update) fp_flow_sleep_ms(kNoUpdateWaitMs);
  proxy_->end_authenticate();
  proxy_->deep_sleep();
  FP_LOGD("fpTac_Impl authenticate leave");
}
