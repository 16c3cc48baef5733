// Fuzz target: the two answers the HAL reads straight out of a shared buffer,
// keymaster64's key answer and the frame head of a trelk64 reply. The first
// input byte picks the application; the rest replaces its response area as
// the HAL reads it. A key or a reply handed on must lie inside that area, and
// a refused answer leaves nothing behind (no key, no open session).
#include <android/log_capture.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fp/tci_fp_frame.h"
#include "fp_tee_qsee.h"
#include "qseecom/QSEEComAPI.h"
#include "qseecom/keymaster.h"
#include "tee/device_secret.h"
#include "test_support.h"

namespace {

struct Answer {
  const char* app;
  const uint8_t* bytes;
  size_t size;
};

void replace(void* ctx, const char* app, const uint8_t*, uint32_t, uint8_t* rsp, uint32_t rsp_len) {
  const auto* a = static_cast<const Answer*>(ctx);
  if (strcmp(app, a->app) != 0) return;
  memset(rsp, 0, rsp_len);
  memcpy(rsp, a->bytes, a->size < rsp_len ? a->size : rsp_len);
}

// Reads every byte it is handed, so that a reply reaching past the buffer is
// seen by the sanitizers.
int take_reply(char* data, int len, void*) {
  if (len < 0 || static_cast<uint32_t>(len) > TCI_FP_HAL_RESPONSE_AREA - TCI_FP_RSP_REPLY) abort();
  volatile char sink = 0;
  for (int i = 0; i < len; ++i) sink = sink ^ data[i];
  return 0;
}

void set_up() {
  std::string root = (std::filesystem::current_path() / "hal_qsee_reply_fuzz_root").string();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::filesystem::create_directories(root + "/system/etc/firmware");
  std::filesystem::create_directories(root + "/vendor/etc/firmware");
  setenv("FP_DEVICE_ROOT", root.c_str(), 1);
  std::filesystem::path firmware = fp::test::firmware_dir();
  std::filesystem::copy_file(firmware / "keymaster64.so", root + "/system/etc/firmware/keymaster64.so");
  std::filesystem::copy_file(firmware / "hal_channel_ta.so", root + "/vendor/etc/firmware/trelk64.so");
  uint8_t secret[32];
  for (int i = 0; i < 32; ++i) secret[i] = static_cast<uint8_t>(0x40 + i);
  if (tee_device_secret_set(secret) != 0) abort();
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0xC0 + i);
  if (tee_secret_file_set(KEYMASTER_AUTH_TOKEN_KEY_PATH, key, sizeof key) != 0) abort();
  android_log_set_stderr(0);
  if (taOpen() != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (set_up(), true);
  (void)ready;
  if (size == 0) return 0;
  android_log_capture_clear();
  bool keymaster = (data[0] & 1) == 0;
  Answer answer{keymaster ? FP_QSEE_KM_NAME : FP_QSEE_TA_NAME, data + 1, size - 1};
  qseecom_test_set_exchange_hook(replace, &answer);
  if (keymaster) {
    uint8_t* key = nullptr;
    uint32_t length = 0;
    int rc = fp_qsee_km_get_encapsulated_key(&key, &length);
    if (rc == 0) {
      if (key == nullptr || length == 0 || length > KEYMASTER_RESPONSE_BYTES - KEYMASTER_KEY_OFFSET) abort();
      volatile uint8_t sink = 0;
      for (uint32_t i = 0; i < length; ++i) sink = sink ^ key[i];
      fp_qsee_km_release_encapsulated_key(key);
    } else if (key != nullptr || length != 0) {
      abort();
    }
    if (qseecom_test_open_sessions() != 1) abort();  // only trelk64's session stays
  } else {
    uint8_t cmd[8] = {0};
    int32_t rc = tlcFunc(cmd, sizeof cmd, take_reply, nullptr);
    (void)rc;
  }
  qseecom_test_set_exchange_hook(nullptr, nullptr);
  return 0;
}
