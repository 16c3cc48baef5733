// Arbitrary frames through the trusted application's entry point. The first
// two input bytes choose the response area's size; the rest is the request
// area. The response area is guarded on both sides.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fp_ta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool inited = false;
  if (!inited) {
    tz_app_init();
    inited = true;
  }
  uint32_t rsp_len = 0x8040;
  if (size >= 2) {
    rsp_len = (static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8) % 0x8041;
    data += 2;
    size -= 2;
  }
  std::vector<uint8_t> req(data, data + size);
  constexpr size_t kGuard = 64;
  std::vector<uint8_t> rsp(rsp_len + 2 * kGuard, 0xC3);
  tz_app_cmd_handler(req.empty() ? nullptr : req.data(), static_cast<uint32_t>(req.size()),
                     rsp.data() + kGuard, rsp_len);
  for (size_t i = 0; i < kGuard; ++i) {
    if (rsp[i] != 0xC3 || rsp[kGuard + rsp_len + i] != 0xC3) abort();
  }
  bool untouched = true;  // null request or tiny response: nothing is written
  for (size_t i = 0; i < rsp_len; ++i) untouched = untouched && rsp[kGuard + i] == 0xC3;
  if (rsp_len >= 8 && !untouched) {
    uint32_t reply_length;
    memcpy(&reply_length, rsp.data() + kGuard + 4, 4);
    if (reply_length > rsp_len - 8) abort();
  }
  return 0;
}
