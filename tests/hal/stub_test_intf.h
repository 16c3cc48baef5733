// A test interface that answers every operation with 0 and records the
// extended commands it is handed (reading each byte of their data), and a
// scripted proxy that hands it out: for the tool services over the scripted
// flows, where no trusted application answers tool commands.
#pragma once

#include <atomic>
#include <cstdint>

#include "daemon_test_util.h"
#include "fpTestIntf.h"

namespace fp::test {

class StubTestIntf : public fpTestIntf {
 public:
  int32_t do_start_enroll_cmd() override { return 0; }
  int32_t do_finish_enroll_cmd() override { return 0; }
  int32_t do_enroll_image_cmd() override { return 0; }
  int32_t do_get_finger_rect_cnt_cmd(int32_t*) override { return 0; }
  int32_t do_get_size_cmd(int32_t* width, int32_t* height) override {
    *width = 160;
    *height = 160;
    return 0;
  }
  int32_t do_set_property_cmd(int32_t, int32_t) override { return 0; }
  int32_t do_get_image_quality_cmd(int32_t*, int32_t*, int32_t*) override { return 0; }
  int32_t do_get_templateIds_cmd(int32_t*, int32_t*) override { return 0; }
  int32_t do_get_finger_rect_cmd(int32_t, int32_t*) override { return 0; }
  int32_t capture_image_func(int32_t, fp_capture_image_data_t*) override { return 0; }
  int32_t do_tool_control_cmd(int32_t, int32_t) override { return 0; }
  int32_t do_selftest_cmd(int32_t*) override { return 0; }
  int32_t do_checkboard_cmd(int32_t*) override { return 0; }
  int32_t finger_detect_func(int32_t, int32_t*) override { return 0; }
  int32_t do_ext_cmd(int32_t sub, int32_t len, const uint8_t* data, uint8_t** out, uint32_t* out_len) override {
    uint32_t sum = 0;
    for (int32_t i = 0; i < len; ++i) sum += data[i];
    checksum = sum;
    last_sub = sub;
    last_len = len;
    *out = nullptr;
    *out_len = 0;
    ext_calls.fetch_add(1);
    return sub == 1 ? -22 : -1;
  }

  std::atomic<int> ext_calls{0};
  int32_t last_sub = 0;
  int32_t last_len = -1;
  uint32_t checksum = 0;
};

// Hands out one StubTestIntf, its own as the proxy's is.
class StubIntfProxy : public ScriptedProxy {
 public:
  using ScriptedProxy::ScriptedProxy;
  ~StubIntfProxy() override { delete intf; }
  fpTestIntf* get_test_intf() override {
    if (intf == nullptr) intf = new StubTestIntf;
    return intf;
  }
  StubTestIntf* intf = nullptr;
};

}  // namespace fp::test
