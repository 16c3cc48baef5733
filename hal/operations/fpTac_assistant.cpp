/*
 * Test and tool operations beside the framework flows, driven through the trusted-application
 * proxy: a finger-detect check, a comparison of enrolled ids with the framework's settings file, a
 * coverage percentage, and reports forwarded to the daemon's extension and bridge services.
 * Injection authentication and enrolment run on injected images without notifying the framework,
 * but fill in and log the shared statistics record. The ext-info reporter stubs only refuse.
 */
#include "fpTac_assistant.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sys/time.h>

#include "fp/fp_result.h"
#include "fpTa_entryproxy.h"
#include "fpTac_impl.h"
#include "fp_auth_statistical.h"
#include "fp_config.h"
#include "fp_hal_flags.h"
#include "fp_hal_status.h"
#include "fp_log.h"
#include "fpdaemon_impl.h"
#include "fp_xml_paser.h"

namespace {

constexpr int32_t kListRoom = 20;
constexpr uint64_t kInjectionOperationId = 0x11111111;
// The sub id under which the bridge carries authentication results.
constexpr int32_t kAuthExtInfo = 100;

// Capture styles of the injection tests: wait for a touch; wait for the
// lift, then a touch.
constexpr int32_t kInjectAuthStyle = 2;
constexpr int32_t kInjectEnrolStyle = 3;

// The result is a wall-clock difference in milliseconds; begin 10.900 s and now 11.100 s give
// 1·1000 + (100000 − 900000)/1000 = 200.
int64_t elapsed_ms(const timeval& begin) {
  timeval now;
  gettimeofday(&now, nullptr);
  return (now.tv_sec - begin.tv_sec) * 1000 + (now.tv_usec - begin.tv_usec) / 1000;
}

}  // namespace

fpTacAssistant::fpTacAssistant(fpTacImpl* tac, fpTaProxy* proxy, fpDameonImpl* daemon)
    : proxy_(proxy), tac_(tac), daemon_(daemon) {}

// Only the pointers are cleared; none of the three objects is freed here.
fpTacAssistant::~fpTacAssistant() {
  proxy_ = nullptr;
  tac_ = nullptr;
}

int32_t fpTacAssistant::finger_detect(fp_finger_detect_cb callback) {
  int32_t rc = proxy_->finger_detect_test();
  // The test still runs without a callback; only the report is lost.
  if (callback == nullptr) FP_LOGE("fpTac_Assistant finger_detected ,but cb is null, can't report to UI");
  if (rc == FP_HAL_STOPPED) {
    FP_LOGD("fpTac_Assistant finger_detect canceled by user");
  } else if (callback != nullptr) {
    try {
      callback(rc);
    } catch (...) {
      FP_LOGE("fpTac_Assistant finger_detected ,exception when notify to UI");
    }
  }
  return rc;
}

void fpTacAssistant::sync_fp_with_xml(int32_t user_id) {
  char path[128];
  snprintf(path, sizeof path, "/data/system/users/%d/settings_fingerprint.xml", user_id);
  int32_t ids[kListRoom] = {};
  int32_t count = 0;
  int32_t rc = tac_->get_enrolled_fids(ids, kListRoom, &count);
  if (rc != 0) {
    FP_LOGE("fpTac_Assistant get_enrolled_fids error:%d", rc);
    return;
  }
  int32_t xml_ids[kListRoom] = {};
  // xml_count goes in as the array's capacity and comes back as the number of ids read.
  int32_t xml_count = kListRoom;
  rc = get_fp_list_from_xml(path, xml_ids, &xml_count);
  if (rc != 0) {
    FP_LOGE("fpTac_Assistant get_fp_list_from_xml error:%d", rc);
    return;
  }
  // The count is clamped to the array size before it indexes ids and synced.
  if (count < 0) count = 0;
  if (count > kListRoom) count = kListRoom;
  // synced[i] marks a database id also found in the file; ids present only in the file are never
  // reported.
  bool synced[kListRoom] = {};
  for (int32_t i = 0; i < count; ++i) {
    for (int32_t j = 0; j < xml_count; ++j) {
      if (ids[i] == xml_ids[j]) synced[i] = true;
    }
  }
  FP_LOGD("fpTac_Assistant  fp list in db, total:%d", count);
  for (int32_t i = 0; i < count; ++i) FP_LOGD("fpTac_Assistant           :%x", static_cast<uint32_t>(ids[i]));
  FP_LOGD("fpTac_Assistant  fp list in xml, total:%d", xml_count);
  for (int32_t j = 0; j < xml_count; ++j) FP_LOGD("fpTac_Assistant           :%x", static_cast<uint32_t>(xml_ids[j]));
  for (int32_t i = 0; i < count; ++i) {
    if (!synced[i]) {
      FP_LOGE("fpTac_Assistant found a misSync fid:%x,how to process it? TBD", static_cast<uint32_t>(ids[i]));
    }
  }
}

int32_t fpTacAssistant::get_img_ratio(int32_t area) {
  int32_t width = 0;
  int32_t height = 0;
  if (proxy_->get_image_size(&width, &height) != 0) return 0;
  // A size the trusted application never told leaves no sensor area to
  // divide by.
  if (width <= 0 || height <= 0) return 0;
  // For a 160 × 160 image, the divisor is 25600 / 400 = 64, so area 32 gives 32 · 100 / 64 = 50.
  float divisor = static_cast<float>(static_cast<int64_t>(width) * height) / 400.0f;
  float ratio = static_cast<float>(area) * 100.0f / divisor;
  if (ratio <= 0.0f) return 0;
  if (ratio >= 100.0f) return 100;
  return static_cast<int32_t>(ratio);
}

int32_t fpTacAssistant::report_auth_result(int32_t fid, int32_t value) {
  // Both services are skipped when reporting is off or there is no daemon; the result is always 0.
  if (g_enable_report_auth_result.load() == 0 || daemon_ == nullptr) return 0;
  if (fpToolService* extension = daemon_->extension()) extension->report_auth_result(fid, 0);
  if (fpToolService* bridge = daemon_->bridge()) {
    // The first element is the byte length in report_ext_info's layout: 8 bytes for the two int32
    // values fid and value.
    const int32_t info[3] = {8, fid, value};
    bridge->report_ext_info(kAuthExtInfo, info);
  }
  return 0;
}

int32_t fpTacAssistant::report_ext_info(int32_t subid, const int32_t* info) {
  // The length is checked before the enable flag, so a negative length is refused even while
  // reporting is off; a null info passes through.
  if (info != nullptr && info[0] < 0) {
    FP_LOGE("fpTac_Assistant report_ext_info invalid length:%d", info[0]);
    return FP_HAL_INVALID_ARGUMENT;
  }
  if (g_enable_report_ext_info.load() == 0 || daemon_ == nullptr) return 0;
  if (fpToolService* extension = daemon_->extension()) extension->report_ext_info(subid, info);
  if (fpToolService* bridge = daemon_->bridge()) bridge->report_ext_info(subid, info);
  return 0;
}

int32_t fpTacAssistant::injection_authenticate() {
  hw_auth_token_t token;
  memset(&token, 0, sizeof token);
  int32_t fid = -1;
  int32_t result = proxy_->begin_authenticate(kInjectionOperationId);
  // The outcome stays the begin error, and end_authenticate below still runs.
  if (result != 0) {
    FP_LOGE("fpTac_Assistant injection_authenticate begin_authenticate error:%d", result);
  } else {
    reset_global_big_data_result();
    big_data_result_t* record = get_big_data_result();
    record->type = 'A';
    // The proxy's own capture: an injection test tells the framework
    // nothing, not even that an image was taken.
    int32_t rc = proxy_->capture_img(kInjectAuthStyle);
    // The record is stamped after the capture returns.
    stamp_big_data_result(record);
    if (rc == FP_HAL_UNAVAILABLE) {
      FP_LOGE("fpTac_Assistant inject authenticate,no inject file");
      result = rc;
    } else if (rc != 0) {
      FP_LOGE("fpTac_Assistant inject authenticate,other error:%d", rc);
      result = rc;
    } else {
      fp_lib_identify_data_t identify;
      memset(&identify, 0, sizeof identify);
      timeval begin;
      gettimeofday(&begin, nullptr);
      rc = proxy_->authenticate(0, &identify, &fid, &token);
      FP_LOGD("fpTac_Assistant injection_authenticate time:%lld", static_cast<long long>(elapsed_ms(begin)));
      // msg_index codes used here: 3 for an identify error, 2 for no match, 1 for a match.
      record->msg_index = 0;
      record->retry_count = 0;
      record->quality = identify.quality;
      record->finger_status = 1;
      if (rc != 0) {
        record->result = -1;
        record->msg_index = 3;
        result = rc;
      } else if (identify.result != FP_IDENTIFY_MATCH && identify.result != FP_IDENTIFY_MATCH_NO_UPDATE) {
        record->result = -1;
        record->msg_index = 2;
        if (!proxy_->get_stop_status()) FP_LOGD("fpTac_Assistant injection_authentication discard unmatch notify msg");
        // A non-match is not an error: the result is 0.
        result = 0;
      } else {
        if (proxy_->get_stop_status()) {
          FP_LOGI("fpTac_Assistant Authenticate finihsed, but canceled");
        } else {
          FP_LOGI("fpTac_Assistant Inject_Authenticate,discard match notify msg");
        }
        // The result is 1 for a plain match and 2 for a match without template update; only the
        // former updates the template.
        record->result = identify.result == FP_IDENTIFY_MATCH ? 1 : 2;
        record->msg_index = 1;
        if (identify.result == FP_IDENTIFY_MATCH) proxy_->update_template();
        result = 1;
      }
      // The record is logged only after an identify; a failed begin or capture logs nothing.
      log_statistical_result(record);
    }
  }
  proxy_->end_authenticate();
  return result;
}

int32_t fpTacAssistant::injection_enroll(int32_t operation) {
  switch (operation) {
    // Operations 1 to 3 only delegate or read; every other path falls into the capture below, and
    // only operation 4 reaches it.
    case 1: return proxy_->start_enroll(0);
    case 2: return proxy_->finish_enroll();
    case 3: return last_injected_fid_.load();
    case 4: break;
    default: return FP_HAL_INVALID_ARGUMENT;
  }
  int32_t rc = proxy_->capture_img(kInjectEnrolStyle);
  if (rc != 0) {
    FP_LOGE("fpTac_Assistant  injection_capture_img error result = %d", rc);
    return rc;
  }
  reset_global_big_data_result();
  fp_lib_enroll_data_t data;
  memset(&data, 0, sizeof data);
  rc = proxy_->enroll_img(&data);
  // A capture error is passed back as is, but any enroll failure becomes FP_HAL_INVALID_ARGUMENT.
  if (rc != 0 || data.enroll_result < 0) {
    FP_LOGE("fpTac_Assistant  injection_enroll_img error ret = %d ,result = %d", rc, data.enroll_result);
    return FP_HAL_INVALID_ARGUMENT;
  }
  // With total_count 8 and current_count 5, remaining is 3; once the counts are equal it is 0.
  int32_t remaining = data.total_count - data.current_count;
  big_data_result_t* record = get_big_data_result();
  // The record is filled only when the statistics feature is on, yet it is logged on every path
  // below.
  if (get_fp_config_feature_record_statistical() != 0) {
    stamp_big_data_result(record);
    record->type = 'E';
    record->fid = 0;
    // Counts are narrowed to uint8_t, so values above 255 wrap.
    record->current = static_cast<uint8_t>(data.current_count);
    record->total = static_cast<uint8_t>(data.total_count);
    record->msg_index = 0;
    record->retry_count = 0;
    record->quality = data.quality;
    set_big_data_image_name(record, get_capture_img_store_file_full_name());
  }
  if (data.current_count != data.total_count) {
    log_statistical_result(record);
    return remaining;
  }
  int32_t fid = 0;
  rc = proxy_->enrol_store_template(0, &fid);
  // The id is recorded even when storing failed.
  record->fid = static_cast<uint32_t>(fid);
  log_statistical_result(record);
  if (rc != 0) {
    FP_LOGD("fpTac_Assistant injection_enroll store templates error");
    // The finger is in the trusted application's memory but not stored:
    // take it out, or it would be listed until the next restart.
    if (fid != 0) proxy_->delete_fid(0, fid);
    last_injected_fid_.store(0);
    // The authenticator id is refreshed after both a failed and a successful store.
    tac_->refresh_authenticator_id();
    return FP_HAL_INVALID_ARGUMENT;
  }
  last_injected_fid_.store(fid);
  tac_->refresh_authenticator_id();
  return remaining;
}

// Both reporter entry points always refuse with FP_HAL_INVALID_ARGUMENT, whatever their arguments.
int32_t fp_ext_info_reporter::construct_send_fid_msg(fpTacAssistant*, int32_t, int32_t, int32_t) {
  FP_LOGE("fp_ext_info_reporter  do not support report ext info in release mode");
  return FP_HAL_INVALID_ARGUMENT;
}

int32_t fp_ext_info_reporter::construct_send_authenticate_msg(fpTacAssistant*, int32_t, int32_t, int32_t, int32_t,
                                                              int32_t) {
  FP_LOGE("fp_ext_info_reporter  do not support report ext info in release mode");
  return FP_HAL_INVALID_ARGUMENT;
}
