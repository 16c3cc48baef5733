// A tool-service stand-in for the fuzz target and the benchmark: a test
// interface that answers at once (capture and finger detect included;
// extended command 7 returns 16 bytes), a scripted proxy that hands it out,
// and the socket service over them below a fresh device root.
#pragma once

#include <android/log_capture.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "daemon_test_util.h"
#include "fp/devroot.h"
#include "fp_config.h"
#include "fp_extension.h"
#include "fp_hal_module.h"
#include "fpTestIntf.h"
#include "fp_tool_services.h"
#include "fpdaemon_impl.h"
#include "jni_util.h"

namespace fp::test {

// Capture mode 1 gives a whole 25600-byte image, 2 a failure, others 64
// bytes.
class StubIntf : public fpTestIntf {
 public:
  int32_t do_start_enroll_cmd() override { return 0; }
  int32_t do_finish_enroll_cmd() override { return -1; }
  int32_t do_enroll_image_cmd() override { return 0; }
  int32_t do_get_finger_rect_cnt_cmd(int32_t* count) override { return *count = 3, 0; }
  int32_t do_get_size_cmd(int32_t* w, int32_t* h) override { return *w = 160, *h = 160, 0; }
  int32_t do_set_property_cmd(int32_t, int32_t) override { return 0; }
  int32_t do_get_image_quality_cmd(int32_t* a, int32_t* c, int32_t* q) override { return *a = 1, *c = 2, *q = 3, 0; }
  int32_t do_get_templateIds_cmd(int32_t* ids, int32_t* count) override {
    for (int i = 0; i < 62; ++i) ids[i] = i;
    return *count = 62, 0;
  }
  int32_t do_get_finger_rect_cmd(int32_t index, int32_t* rect) override {
    for (int i = 0; i < 12; ++i) rect[i] = index + i;
    return 0;
  }
  int32_t capture_image_func(int32_t enhance, fp_capture_image_data_t* out) override {
    out->len = enhance == 1 ? FP_TOOL_IMAGE_BYTES : 64;
    memset(out->data, 0x5A, static_cast<size_t>(out->len));
    out->result = enhance == 2 ? -2 : 0;
    return out->result;
  }
  int32_t do_tool_control_cmd(int32_t, int32_t value) override { return value & 0xFF; }
  int32_t do_selftest_cmd(int32_t* r) override { return *r = 0, 0; }
  int32_t do_checkboard_cmd(int32_t* r) override { return *r = 0, 0; }
  int32_t finger_detect_func(int32_t, int32_t* r) override { return *r = 0, 0; }
  int32_t do_ext_cmd(int32_t sub, int32_t len, const uint8_t* data, uint8_t** out, uint32_t* out_len) override {
    *out = nullptr;
    *out_len = 0;
    uint32_t sum = 0;
    for (int32_t i = 0; i < len; ++i) sum += data[i];  // every byte is readable
    if (sub != 7) return -1;
    *out = static_cast<uint8_t*>(fp_malloc(16));
    if (*out == nullptr) return -12;
    memset(*out, static_cast<int>(sum & 0xFF), 16);
    *out_len = 16;
    return 0;
  }
};

class StubProxy : public ScriptedProxy {
 public:
  using ScriptedProxy::ScriptedProxy;
  fpTestIntf* get_test_intf() override { return &intf_; }

 private:
  StubIntf intf_;
};

inline fpTaProxy* make_stub_proxy(fpTacImpl* owner) { return new StubProxy(owner); }

inline std::string g_stub_host;

// A facade over the stub with the socket service started below a fresh
// device root; `navigation` leaves the navigation loop as the worker's
// default task, so that every command stops it and starts it again.
inline fpDameonImpl* start_stub_service(bool navigation) {
  android_log_set_stderr(0);
  static char root[] = "/tmp/ext_socket_stub.XXXXXX";
  static const bool rooted = [] {
    if (mkdtemp(root) == nullptr) abort();
    setenv("FP_DEVICE_ROOT", root, 1);
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    });
    return true;
  }();
  (void)rooted;
  fp_device_mkdirs("/data");
  fp_config_find_item("fp_config_feature_enable_ext_svc2")->value = 0;
  fp_config_find_item("fp_config_feature_navigator")->value = navigation ? 1 : 0;
  fp_config_reset_cache();
  g_hal_normal_mode.store(1);
  auto* d = new fpDameonImpl(nullptr, make_stub_proxy, fp_create_tool_service);
  if (d->open_hal() == 0 || d->extension() == nullptr) abort();
  char host[4096];
  fp_device_path("/data/vorantis/socket", host, sizeof host);
  g_stub_host = host;
  return d;
}

inline int connect_stub_service() {
  size_t slash = g_stub_host.rfind('/');
  // The service thread creates the folder: it may not be there yet.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    int dir = open(g_stub_host.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", dir, g_stub_host.substr(slash + 1).c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (dir >= 0) close(dir);
    if (rc == 0) return fd;
    close(fd);
    usleep(1000);
  }
  fprintf(stderr, "the service does not take clients\n");
  abort();
}


}  // namespace fp::test
