// A small application image for the loader's tests. Its reply: status 0, the
// number of commands this image instance has served, then the first 16 request
// bytes.
#include <cstdint>
#include <cstring>

namespace {
uint32_t g_served = 0;
bool g_inited = false;
}  // namespace

extern "C" __attribute__((visibility("default"))) void tz_app_init(void) { g_inited = true; }
extern "C" __attribute__((visibility("default"))) void tz_app_shutdown(void) {}
extern "C" __attribute__((visibility("default"))) void tz_app_cmd_handler(void* req, uint32_t req_len, void* rsp,
                                                                         uint32_t rsp_len) {
  if (rsp_len < 24 || !g_inited) return;
  ++g_served;
  auto* out = static_cast<uint8_t*>(rsp);
  memset(out, 0, rsp_len);
  memcpy(out + 4, &g_served, 4);
  memcpy(out + 8, req, req_len < 16 ? req_len : 16);
}
