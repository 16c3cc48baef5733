/*
 * Carries each test-interface request to the trusted application through the host set by
 * setTaProxy. Some requests build, send and parse a command on the host's command processor;
 * others forward to a host operation; three only log and return 0. With no host, a request returns
 * FP_HAL_UNAVAILABLE, unless an argument check fails first. Raw capture chains a finger-up wait, a
 * finger-down wait and the capture command, then copies the host's bitmap into the caller's
 * fixed-size buffer. Injection reads a little-endian 12-byte head and checks the announced length
 * before passing the rest on.
 */
#include "fpTestIntfTaImpl.h"

#include <cstring>

#include "fp/fp_cmd.h"
#include "fpTa_commandprocessor.h"
#include "fp_hal_status.h"
#include "fp_log.h"
#include "jni_util.h"

// Base default: succeeds and does nothing; fpTestIntfTaImpl does not override it.
int32_t fpTestIntf::do_navigator_addkey_cmd(int32_t* /*key*/, int32_t /*value*/) { return 0; }

namespace {

// Little-endian: bytes 10 00 00 00 give 16, and FF FF FF FF gives -1.
int32_t le_i32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

int32_t fpTestIntfTaImpl::do_start_enroll_cmd() {
  FP_LOGD("fpTestIntfTaImpl do_start_enroll_cmd");
  // The processor is null when no host is set or the host has none.
  fpTaCmdProcessor* processor = proxy_ != nullptr ? proxy_->cmd_processor() : nullptr;
  if (processor == nullptr) return FP_HAL_UNAVAILABLE;
  return processor->send_cmd_no_payload(TCI_FP_CMD_START_ENROLL);
}

int32_t fpTestIntfTaImpl::do_finish_enroll_cmd() {
  FP_LOGD("fpTestIntfTaImpl do_finish_enroll_cmd  invoked");
  return 0;
}

int32_t fpTestIntfTaImpl::do_enroll_image_cmd() {
  FP_LOGD("fpTestIntfTaImpl do_enroll_image_cmd invoked");
  return 0;
}

// The count is never written; callers keep whatever they passed in.
int32_t fpTestIntfTaImpl::do_get_finger_rect_cnt_cmd(int32_t* /*count*/) {
  FP_LOGD("fpTestIntfTaImpl do_get_finger_rect_cnt_cmd invoked");
  return 0;
}

int32_t fpTestIntfTaImpl::do_get_size_cmd(int32_t* width, int32_t* height) {
  FP_LOGD("fpTestIntfTaImpl do_get_size_cmd invoked");
  if (proxy_ == nullptr) return FP_HAL_UNAVAILABLE;
  return proxy_->get_image_size(width, height);
}

int32_t fpTestIntfTaImpl::do_set_property_cmd(int32_t tag, int32_t value) {
  FP_LOGD("fpTestIntfTaImpl do_set_property_cmd invoked tag:%d, value:%d", tag, value);
  if (proxy_ == nullptr) return FP_HAL_UNAVAILABLE;
  return proxy_->hal_configuration(tag, value);
}

int32_t fpTestIntfTaImpl::do_get_image_quality_cmd(int32_t* area, int32_t* condition, int32_t* quality) {
  FP_LOGD("fpTestIntfTaImpl do_get_image_quality_cmd invoked");
  if (proxy_ == nullptr) return FP_HAL_UNAVAILABLE;
  return proxy_->get_image_quality(area, condition, quality);
}

int32_t fpTestIntfTaImpl::do_get_templateIds_cmd(int32_t* ids, int32_t* count) {
  FP_LOGD("fpTestIntfTaImpl do_get_template_ids_cmd invoked");
  fpTaCmdProcessor* processor = proxy_ != nullptr ? proxy_->cmd_processor() : nullptr;
  // Building, sending and parsing must all succeed in turn; the reply fills `count` and `ids`.
  if (processor == nullptr || processor->constructGetTemplateIdsCmd() != 0 || processor->sendCmd() != 0) {
    FP_LOGE("fpTestIntfTaImpl do_get_template_ids_cmd ERROR!!");
    return FP_HAL_UNAVAILABLE;
  }
  return processor->processGetTemplateIdsRsp(count, ids);
}

int32_t fpTestIntfTaImpl::do_get_finger_rect_cmd(int32_t index, int32_t* rect) {
  FP_LOGD("fpTestIntfTaImpl do_get_finger_rect_cmd invoked");
  fpTaCmdProcessor* processor = proxy_ != nullptr ? proxy_->cmd_processor() : nullptr;
  if (processor == nullptr || processor->constructGetFingerRectCmd(index) != 0 || processor->sendCmd() != 0) {
    FP_LOGE("fpTestIntfTaImpl do_get_finger_rect_cmd ERROR!!");
    return FP_HAL_UNAVAILABLE;
  }
  return processor->processGetFingerRectRsp(rect);
}

int32_t fpTestIntfTaImpl::capture_image_func(int32_t enhance, fp_capture_image_data_t* out) {
  FP_LOGD("fpTestIntfTaImpl capture_image_func invoked bmp_enhancement=%d", enhance);
  // A null output is rejected before any wait starts.
  if (out == nullptr) return FP_HAL_INVALID_ARGUMENT;
  int32_t rc = proxy_ != nullptr ? proxy_->CaptureWaitFingerUp() : FP_HAL_UNAVAILABLE;
  // rc is 0 here only when proxy_ is set.
  if (rc == 0) rc = proxy_->CaptureWaitFingerDown();
  // out->len is written only once captureImgExecution gets past the capture command; earlier
  // failures leave the caller's value.
  if (rc == 0) rc = captureImgExecution(&out->len, out->data, enhance);
  out->result = rc;
  FP_LOGD("fpTestIntfTaImpl capture_image_func res:%d, image len:%d", rc, out->len);
  return rc;
}

int32_t fpTestIntfTaImpl::captureImgExecution(int32_t* len, uint8_t* buffer, int32_t enhance) {
  FP_LOGD("fpTestIntfTaImpl CaptureImageExecution:");
  if (len == nullptr || buffer == nullptr) return FP_HAL_INVALID_ARGUMENT;
  fpTaCmdProcessor* processor = proxy_ != nullptr ? proxy_->cmd_processor() : nullptr;
  // The timer covers the capture command and the size query.
  struct timeval begin = ca_timer_start(nullptr);
  if (processor == nullptr || processor->send_cmd_no_payload(TCI_FP_CMD_CAPTURE_IMAGE) != 0) {
    FP_LOGE("fpTestIntfTaImpl construct TCI_FP_CMD_CAPTURE_IMAGE error!");
    return FP_HAL_UNAVAILABLE;
  }
  *len = 0;
  int32_t width = 0;
  int32_t height = 0;
  // Width and height are only logged; the call's result is not checked.
  proxy_->get_image_size(&width, &height);
  ca_timer_end(" KPI capture tool caputre time", begin);
  const uint8_t* image = nullptr;
  size_t count = 0;
  // The call's result is ignored; the null-or-empty check below decides.
  proxy_->retrive_bmp(&image, &count, enhance);
  // A capture that brings no image back has failed, whatever its status said.
  if (image == nullptr || count == 0) {
    FP_LOGE("fpTestIntfTaImpl captureImgExecution no image retrieved");
    return FP_HAL_UNAVAILABLE;
  }
  // The tool services hand in buffers of FP_TOOL_IMAGE_BYTES.
  if (count > static_cast<size_t>(FP_TOOL_IMAGE_BYTES)) {
    FP_LOGE("fpTestIntfTaImpl captureImgExecution image of %zu bytes exceeds %d", count, FP_TOOL_IMAGE_BYTES);
    return FP_HAL_INVALID_ARGUMENT;
  }
  // The count was bounded by FP_TOOL_IMAGE_BYTES above.
  memcpy(buffer, image, count);
  *len = static_cast<int32_t>(count);
  FP_LOGD("fpTestIntfTaImpl captureImgExecution OK!:width:%d, height:%d, len:%zu", width, height, count);
  return 0;
}

int32_t fpTestIntfTaImpl::do_tool_control_cmd(int32_t id, int32_t value) {
  FP_LOGD("fpTestIntfTaImpl do_tool_control_cmd invoked p0=%d, p1=%d", id, value);
  if (proxy_ == nullptr) return FP_HAL_UNAVAILABLE;
  return proxy_->service_control(id, value);
}

int32_t fpTestIntfTaImpl::do_selftest_cmd(int32_t* result) {
  FP_LOGD("fpTestIntfTaImpl doSelftestCmd invoked");
  int32_t rc = proxy_ != nullptr ? proxy_->self_test() : FP_HAL_UNAVAILABLE;
  // The result is mirrored into `result` when one is given.
  if (result != nullptr) *result = rc;
  return rc;
}

int32_t fpTestIntfTaImpl::do_checkboard_cmd(int32_t* result) {
  FP_LOGD("fpTestIntfTaImpl do_check_board_cmd invoked");
  int32_t rc = proxy_ != nullptr ? proxy_->check_board() : FP_HAL_UNAVAILABLE;
  if (result != nullptr) *result = rc;
  return rc;
}

// The mode is ignored; the detection is the capture-mode finger-down wait.
int32_t fpTestIntfTaImpl::finger_detect_func(int32_t /*mode*/, int32_t* result) {
  FP_LOGD("fpTestIntfTaImpl finger_detect_func invoked ");
  int32_t rc = proxy_ != nullptr ? proxy_->finger_detect_test() : FP_HAL_UNAVAILABLE;
  if (result != nullptr) *result = rc;
  FP_LOGD("fpTestIntfTaImpl finger_detect_func res:%d", rc);
  return rc;
}

int32_t fpTestIntfTaImpl::do_ext_cmd(int32_t subcommand, int32_t len, const uint8_t* data, uint8_t** out,
                                     uint32_t* out_len) {
  FP_LOGD("fpTestIntfTaImpl  do_ext_cmd invoked sub_cmd_id=%d,additional_len=%d", subcommand, len);
  // Outputs are cleared first, so every outcome, including errors, leaves them null and 0.
  if (out != nullptr) *out = nullptr;
  if (out_len != nullptr) *out_len = 0;
  if (subcommand != FP_EXT_CMD_INJECT_IMAGE) {
    FP_LOGE("fpTestIntfTaImpl  do_ext_cmd invoked unknown subid = %d, ingore it", subcommand);
    return FP_HAL_FAILED;
  }
  // The head and the image it announces must both lie inside the data.
  if (data == nullptr || len < FP_EXT_CMD_INJECT_HEAD_BYTES) {
    FP_LOGE("fpTestIntfTaImpl do_ext_cmd inject data too short: %d", len);
    return FP_HAL_INVALID_ARGUMENT;
  }
  // Head: width at byte 0, height at byte 4, image length at byte 8; the image follows.
  int32_t width = le_i32(data);
  int32_t height = le_i32(data + 4);
  int32_t image_len = le_i32(data + 8);
  FP_LOGD("fpTestIntfTaImpl do_ext_cmd inject_img_data, w=%d,h = %d, len = %d ", width, height, image_len);
  // The room left is len minus 12 (len is at least 12 here). With len 1036, an image_len of 1024
  // passes, while 1025 and any negative value are rejected.
  if (image_len < 0 || image_len > len - FP_EXT_CMD_INJECT_HEAD_BYTES) {
    FP_LOGE("fpTestIntfTaImpl do_ext_cmd inject length %d beyond the %d bytes given", image_len,
            len - FP_EXT_CMD_INJECT_HEAD_BYTES);
    return FP_HAL_INVALID_ARGUMENT;
  }
  // The host is checked only after validation, so malformed data reports FP_HAL_INVALID_ARGUMENT
  // even without a host.
  if (proxy_ == nullptr) return FP_HAL_UNAVAILABLE;
  return proxy_->inject_img_data(width, height, image_len, data + FP_EXT_CMD_INJECT_HEAD_BYTES);
}
