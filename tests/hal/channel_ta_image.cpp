// A small trusted application for the HAL's channel tests, installed in
// place of trelk64. It reads the request frame as the trusted application
// does (payload length at 0, sequence number at 4, fp_cmd at 16) and answers:
//   37 SET_AUTH_TOKEN_KEY  opens the wrapped key (byte 24 length, byte 28
//                          message) with the platform's inter-application
//                          unwrap and keeps it when "keymaster64" sealed it:
//                          status 0, -1 (not opened) or -2 (other sender);
//                          reply {word, 0}
//   0x7001 report key      reply {word, the 32 key bytes}; -501 without a key
//   0x7002 echo            reply {word, payload length, sequence number,
//                          the payload bytes after the id}
//   0x7003 scripted        status = word at 20, reply length = word at 24
//                          (reported as given), reply bytes = byte at 28 for
//                          as much of that as the response area holds
//   anything else          -512, no reply
#include <cstdint>
#include <cstring>

#include "tee/inter_app.h"

namespace {

constexpr uint32_t kReportKey = 0x7001;
constexpr uint32_t kEcho = 0x7002;
constexpr uint32_t kScripted = 0x7003;

uint8_t g_key[32];
bool g_have_key = false;

uint32_t get(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void put(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

int32_t take_key(const uint8_t* req, uint32_t req_len) {
  uint32_t length = get(req + 24);
  if (length > req_len - 28) return -501;
  char sender[256] = {};
  uint8_t key[64];
  uint32_t key_length = sizeof key;
  if (qsee_decapsulate_inter_app_message(req + 28, length, sender, sizeof sender, key, &key_length) != 0 ||
      key_length != sizeof g_key) {
    return -1;
  }
  if (strcmp(sender, "keymaster64") != 0) return -2;
  memcpy(g_key, key, sizeof g_key);
  g_have_key = true;
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void tz_app_init(void) {}
extern "C" __attribute__((visibility("default"))) void tz_app_shutdown(void) {}

extern "C" __attribute__((visibility("default"))) void tz_app_cmd_handler(void* request, uint32_t req_len,
                                                                         void* response, uint32_t rsp_len) {
  auto* req = static_cast<uint8_t*>(request);
  auto* rsp = static_cast<uint8_t*>(response);
  if (req_len < 32 || rsp_len < 64) return;
  uint32_t declared = get(req);
  uint32_t id = get(req + 16);
  uint8_t* reply = rsp + 8;
  uint32_t room = rsp_len - 8;
  int32_t status = 0;
  uint32_t reply_length = 4;
  memset(rsp, 0, 8 + 64);
  put(reply, 0x80000000u | id);
  switch (id) {
    case 37:
      status = take_key(req, req_len);
      put(reply + 4, 0);
      reply_length = 8;
      break;
    case kReportKey:
      if (!g_have_key) {
        status = -501;
        break;
      }
      memcpy(reply + 4, g_key, sizeof g_key);
      reply_length = 4 + sizeof g_key;
      break;
    case kEcho: {
      uint32_t payload = declared >= 4 && declared <= req_len - 16 ? declared - 4 : 0;
      if (payload > room - 12) payload = room - 12;
      put(reply + 4, declared);
      put(reply + 8, get(req + 4));
      memcpy(reply + 12, req + 20, payload);
      reply_length = 12 + payload;
      break;
    }
    case kScripted: {
      status = static_cast<int32_t>(get(req + 20));
      reply_length = get(req + 24);
      uint32_t fill = reply_length < room ? reply_length : room;
      if (fill > 4) memset(reply + 4, req[28], fill - 4);
      break;
    }
    default:
      status = -512;
      reply_length = 0;
      put(reply, 0);
      break;
  }
  put(rsp, static_cast<uint32_t>(status));
  put(rsp + 4, reply_length);
}
