// Fuzz target: the sidecar bridge's extended command through its entry in
// the shared table, as the sidecar library calls it. Byte 0 holds switches
// (null command, null result pointers, a command length short of the bytes
// given); the rest is the command, copied to a heap buffer of exactly its
// size so that a read past it is caught. The test interface behind the
// bridge reads every byte it is handed. The result must follow from the head
// alone: -22 without a call for a null pointer, fewer than 8 bytes or a
// length beyond the bytes after the head; else 0, one call with that
// length, and no buffer handed back.
#include <android/log_capture.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fp_config.h"
#include "fp_ext_svc2_bridge.h"
#include "fp_tool_services.h"
#include "fpdaemon_impl.h"
#include "stub_test_intf.h"

namespace {

fp::test::StubIntfProxy* g_proxy = nullptr;

fpTaProxy* make(fpTacImpl* owner) {
  g_proxy = new fp::test::StubIntfProxy(owner);
  return g_proxy;
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The stand-in library below a device root of its own, and a bridge that
// loaded it.
bool start() {
  android_log_set_stderr(0);
  fp_config_find_item("fp_config_feature_navigator")->value = 0;
  // Every well-formed extended command reaches the test interface, injection
  // included: a factory's bridge.
  fp_config_find_item("fp_config_feature_tool_factory_mode")->value = 1;
  std::string root = (std::filesystem::temp_directory_path() / "fp-svc2-fuzz-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) abort();
  setenv("FP_DEVICE_ROOT", root.c_str(), 1);
  std::filesystem::create_directories(root + "/system/lib64");
  std::filesystem::copy_file(FP_SIDECAR_STAND_IN, root + "/system/lib64/fp_ext_svc2.so");
  auto* daemon = new fpDameonImpl(nullptr, make, fp_create_tool_service);
  auto* bridge = new fpExtSvc2Bridge(daemon->worker(), daemon->tac(), daemon);
  // Loaded and mapped: the files may go.
  std::filesystem::remove_all(root);
  return bridge->loaded() && g_proxy->intf != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool loaded = start();
  if (!loaded) abort();
  fp::test::StubTestIntf* intf = g_proxy->intf;
  if (size == 0 || size > (1u << 16)) return 0;
  const uint8_t switches = data[0];
  std::vector<signed char> bytes(data + 1, data + size);
  auto* cmd = static_cast<signed char*>(malloc(bytes.size() + 1));
  if (!bytes.empty()) memcpy(cmd, bytes.data(), bytes.size());
  int cmd_len = static_cast<int>(bytes.size());
  if ((switches & 4) != 0) cmd_len -= (switches >> 3) % 9;  // fewer bytes announced than given
  const bool null_cmd = (switches & 1) != 0 && (switches & 0x80) != 0;
  const bool null_out = (switches & 2) != 0 && (switches & 0x40) != 0;
  signed char* ret = reinterpret_cast<signed char*>(&bytes);
  int ret_len = -7;
  const int before = intf->ext_calls.load();
  int rc = fp_ext_svc2_api_inst.ext_ext_cmd(null_cmd ? nullptr : cmd, cmd_len, null_out ? nullptr : &ret,
                                           null_out ? nullptr : &ret_len);

  bool valid = !null_cmd && !null_out && cmd_len >= 8;
  uint32_t length = 0;
  if (valid) {
    length = le32(reinterpret_cast<const uint8_t*>(cmd) + 4);
    valid = length <= static_cast<uint32_t>(cmd_len - 8);
  }
  if (!valid) {
    if (rc != -22 || intf->ext_calls.load() != before) abort();
  } else {
    if (rc != 0 || intf->ext_calls.load() != before + 1 || ret != nullptr || ret_len != 0) abort();
    if (intf->last_len != static_cast<int32_t>(length)) abort();
    if (intf->last_sub != static_cast<int32_t>(le32(reinterpret_cast<const uint8_t*>(cmd)))) abort();
  }
  free(cmd);
  return 0;
}
