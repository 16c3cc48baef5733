// Fuzz target: the test interface's extended command over tool data. Byte 0
// picks the sub-command, the rest is the command's data, copied to a heap
// buffer of exactly its size so that a read past it is caught. The result
// must follow from the head alone: -1 for another sub-command, -22 for a
// head cut short or an image length below 0, beyond the data or beyond the
// injection store, else 0.
#include <android/log_capture.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fpTa_entryproxy.h"
#include "fpTestIntfTaImpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (android_log_set_stderr(0), true);
  (void)quiet;
  // No trusted application is needed: the injection store does not ask for one.
  static fpTaEntryProxy* proxy = new fpTaEntryProxy(nullptr);
  static fpTestIntf* intf = proxy->get_test_intf();
  if (size == 0 || size > 1 << 20) return 0;
  const int32_t sub = data[0] % 3;
  std::vector<uint8_t> body(data + 1, data + size);
  const auto len = static_cast<int32_t>(body.size());
  uint8_t* out = reinterpret_cast<uint8_t*>(&body);
  uint32_t out_len = 7;
  int32_t rc = intf->do_ext_cmd(sub, len, body.empty() ? nullptr : body.data(), &out, &out_len);

  int32_t expected = -1;
  if (sub == FP_EXT_CMD_INJECT_IMAGE) {
    expected = -22;
    if (len >= FP_EXT_CMD_INJECT_HEAD_BYTES) {
      int32_t image = static_cast<int32_t>(static_cast<uint32_t>(body[8]) | static_cast<uint32_t>(body[9]) << 8 |
                                           static_cast<uint32_t>(body[10]) << 16 |
                                           static_cast<uint32_t>(body[11]) << 24);
      if (image >= 0 && image <= len - FP_EXT_CMD_INJECT_HEAD_BYTES && image <= FP_TOOL_IMAGE_BYTES) expected = 0;
    }
  }
  if (rc != expected || out != nullptr || out_len != 0) abort();
  return 0;
}
