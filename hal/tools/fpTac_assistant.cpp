/*
 * Helps the TA client with sensor-tool tasks: a finger-detect test reported to a callback, a check
 * of enrolled fingerprint ids against the per-user settings XML, and conversion of a contact area
 * to a percentage of the sensor image. The flags below are process-wide atomics;
 * report_auth_result reads one. The reporting methods here return without sending anything.
 */
#include "fpTac_assistant.h"

#include <cstdio>
#include <exception>

#include "fpTa_entryproxy.h"
#include "fpTac_impl.h"
#include "fp_log.h"
#include "fp_xml_paser.h"

// Auth-result reporting stays off while this is 0; it is atomic so another thread can switch it.
std::atomic<int32_t> g_enable_report_auth_result{0};
std::atomic<int32_t> g_enable_report_ext_info{0};
std::atomic<int32_t> g_engineer_mode_enroll_status{0};

namespace {

// Capacity of the id lists read from the TA and the XML.
constexpr int32_t kListRoom = 20;

}  // namespace

fpTacAssistant::fpTacAssistant(fpTacImpl* tac, fpTaProxy* proxy, fpDameonImpl* daemon)
    : proxy_(proxy), tac_(tac), daemon_(daemon) {}

// Clears the proxy and TAC pointers without releasing them.
fpTacAssistant::~fpTacAssistant() {
  proxy_ = nullptr;
  tac_ = nullptr;
}

// The callback gets the result unless the proxy reports it stopped; callback exceptions are logged
// and swallowed, and the test result is returned on every path.
int32_t fpTacAssistant::finger_detect(fp_finger_detect_cb callback) {
  int32_t rc = proxy_->finger_detect_test();
  if (callback == nullptr) FP_LOGE("fpTac_Assistant finger_detected ,but cb is null, can't report to UI");
  if (rc == FP_PROXY_STOPPED) {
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

// Only compares and logs: each enrolled id missing from the XML is logged as out of sync and
// neither list changes. An error reading either list ends it early.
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
  // In: the room in xml_ids; out: the number of ids read.
  int32_t xml_count = kListRoom;
  rc = get_fp_list_from_xml(path, xml_ids, &xml_count);
  if (rc != 0) {
    FP_LOGE("fpTac_Assistant get_fp_list_from_xml error:%d", rc);
    return;
  }
  // Clamps the TAC's count into 0..kListRoom before it indexes the arrays.
  if (count < 0) count = 0;
  if (count > kListRoom) count = kListRoom;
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
  // 0 when the image size cannot be read.
  if (proxy_->get_image_size(&width, &height) != 0) return 0;
  // A size the trusted application never told leaves no sensor area to
  // divide by.
  if (width <= 0 || height <= 0) return 0;
  // The pixel count is multiplied in 64 bits. E.g. a 160 x 160 image gives 25600 / 400 = 64, and
  // area 32 gives 3200 / 64 = 50; results clamp to 0..100 and truncate.
  float divisor = static_cast<float>(static_cast<int64_t>(width) * height) / 400.0f;
  float ratio = static_cast<float>(area) * 100.0f / divisor;
  if (ratio <= 0.0f) return 0;
  if (ratio >= 100.0f) return 100;
  return static_cast<int32_t>(ratio);
}

int32_t fpTacAssistant::report_auth_result(int32_t /*fid*/, int32_t /*value*/) {
  // Returns 0 on every path; nothing is sent.
  if (g_enable_report_auth_result.load() == 0 || daemon_ == nullptr) return 0;
  // The tool services that carry the report start with the facade; none
  // runs here, so there is nobody to tell.
  return 0;
}

// Always logs and returns -22; the arguments are ignored.
int32_t fp_ext_info_reporter::construct_send_fid_msg(fpTacAssistant*, int32_t, int32_t, int32_t) {
  FP_LOGE("fp_ext_info_reporter  do not support report ext info in release mode");
  return -22;
}

int32_t fp_ext_info_reporter::construct_send_authenticate_msg(fpTacAssistant*, int32_t, int32_t, int32_t, int32_t,
                                                              int32_t) {
  FP_LOGE("fp_ext_info_reporter  do not support report ext info in release mode");
  return -22;
}
