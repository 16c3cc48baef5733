// The test interface over the trusted-application proxy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fpTestIntf.h"

class fpTaCmdProcessor;

// What the test interface asks of the proxy that creates it: the proxy's
// command processor and the operations it builds from commands and device
// waits. The test interface stands below the proxy and reaches it only
// through this; fpTaEntryProxy implements it.
class fpTestIntfTaHost {
 public:
  virtual ~fpTestIntfTaHost() = default;
  virtual fpTaCmdProcessor* cmd_processor() = 0;
  virtual int32_t get_image_size(int32_t* width, int32_t* height) = 0;
  virtual int32_t hal_configuration(int32_t tag, int32_t value) = 0;
  virtual int32_t get_image_quality(int32_t* area, int32_t* condition, int32_t* quality) = 0;
  virtual int32_t service_control(int32_t id, int32_t value) = 0;
  virtual int32_t finger_detect_test() = 0;
  virtual int32_t CaptureWaitFingerUp() = 0;
  virtual int32_t CaptureWaitFingerDown() = 0;
  virtual int32_t check_board() = 0;
  virtual int32_t self_test() = 0;
  virtual int32_t retrive_bmp(const uint8_t** data, size_t* len, int32_t enhance) = 0;
  virtual int32_t inject_img_data(int32_t width, int32_t height, int32_t len, const uint8_t* image) = 0;
};

// Extended command 1: image injection.
constexpr int32_t FP_EXT_CMD_INJECT_IMAGE = 1;
// Its data begins with i32 width, height and image length.
constexpr int32_t FP_EXT_CMD_INJECT_HEAD_BYTES = 12;

class fpTestIntfTaImpl : public fpTestIntf {
 public:
  fpTestIntfTaImpl() = default;
  ~fpTestIntfTaImpl() override = default;

  void setTaProxy(fpTestIntfTaHost* proxy) { proxy_ = proxy; }

  int32_t do_start_enroll_cmd() override;
  int32_t do_finish_enroll_cmd() override;
  int32_t do_enroll_image_cmd() override;
  int32_t do_get_finger_rect_cnt_cmd(int32_t* count) override;
  int32_t do_get_size_cmd(int32_t* width, int32_t* height) override;
  int32_t do_set_property_cmd(int32_t tag, int32_t value) override;
  int32_t do_get_image_quality_cmd(int32_t* area, int32_t* condition, int32_t* quality) override;
  int32_t do_get_templateIds_cmd(int32_t* ids, int32_t* count) override;
  int32_t do_get_finger_rect_cmd(int32_t index, int32_t* rect) override;
  int32_t capture_image_func(int32_t enhance, fp_capture_image_data_t* out) override;
  int32_t do_tool_control_cmd(int32_t id, int32_t value) override;
  int32_t do_selftest_cmd(int32_t* result) override;
  int32_t do_checkboard_cmd(int32_t* result) override;
  int32_t finger_detect_func(int32_t mode, int32_t* result) override;
  int32_t do_ext_cmd(int32_t subcommand, int32_t len, const uint8_t* data, uint8_t** out,
                     uint32_t* out_len) override;

  // CAPTURE_IMAGE, then the image into `buffer` (FP_TOOL_IMAGE_BYTES long):
  // 0 with *len bytes; FP_HAL_UNAVAILABLE when the capture fails or yields no image; FP_HAL_INVALID_ARGUMENT
  // when the image would not fit (nothing copied, *len 0).
  int32_t captureImgExecution(int32_t* len, uint8_t* buffer, int32_t enhance);

 private:
  fpTestIntfTaHost* proxy_ = nullptr;
};
