// The test interface through which the tool services (extension socket and
// sidecar bridge) reach the trusted application for factory and tuning work.
// The proxy creates its implementation on the first request and hands the
// same object to every later one; it stays the proxy's, and the tool services
// borrow it for as long as they run.
#pragma once

#include <cstdint>

// The images the tool services capture and inject are at most this big.
constexpr int32_t FP_TOOL_IMAGE_BYTES = 25600;

// What a raw capture hands back: the first failing step's result (or 0),
// the bytes of image data and the caller's buffer that holds them.
struct fp_capture_image_data_t {
  int32_t result;
  int32_t len;
  uint8_t* data;
};

class fpTestIntf {
 public:
  fpTestIntf() = default;
  virtual ~fpTestIntf() = default;
  fpTestIntf(const fpTestIntf&) = delete;
  fpTestIntf& operator=(const fpTestIntf&) = delete;

  virtual int32_t do_start_enroll_cmd() = 0;
  virtual int32_t do_finish_enroll_cmd() = 0;
  virtual int32_t do_enroll_image_cmd() = 0;
  virtual int32_t do_get_finger_rect_cnt_cmd(int32_t* count) = 0;
  virtual int32_t do_get_size_cmd(int32_t* width, int32_t* height) = 0;
  virtual int32_t do_set_property_cmd(int32_t tag, int32_t value) = 0;
  virtual int32_t do_get_image_quality_cmd(int32_t* area, int32_t* condition, int32_t* quality) = 0;
  // `ids` holds 62 entries.
  virtual int32_t do_get_templateIds_cmd(int32_t* ids, int32_t* count) = 0;
  // `rect` holds 12 entries.
  virtual int32_t do_get_finger_rect_cmd(int32_t index, int32_t* rect) = 0;
  // `out->data` holds 25600 bytes (FP_TOOL_IMAGE_BYTES).
  virtual int32_t capture_image_func(int32_t enhance, fp_capture_image_data_t* out) = 0;
  virtual int32_t do_tool_control_cmd(int32_t id, int32_t value) = 0;
  virtual int32_t do_selftest_cmd(int32_t* result) = 0;
  virtual int32_t do_checkboard_cmd(int32_t* result) = 0;
  virtual int32_t do_navigator_addkey_cmd(int32_t* key, int32_t value);
  virtual int32_t finger_detect_func(int32_t mode, int32_t* result) = 0;
  // No extended command returns data: *out is set to null, *out_len to 0.
  virtual int32_t do_ext_cmd(int32_t subcommand, int32_t len, const uint8_t* data, uint8_t** out,
                             uint32_t* out_len) = 0;
};
