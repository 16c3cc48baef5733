// The platform keymaster application on the host: answers the request for the
// authentication token key with the key sealed for the trusted application.
#include <cstring>

#include "qseecom/keymaster.h"
#include "tee/device_secret.h"
#include "tee/inter_app.h"

#define KM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

int32_t get_auth_token_key(uint8_t* response, uint32_t response_length) {
  uint8_t key[KEYMASTER_AUTH_TOKEN_KEY_BYTES];
  if (tee_secret_file(KEYMASTER_AUTH_TOKEN_KEY_PATH, key, sizeof key) != 0) return KEYMASTER_ERROR_UNKNOWN;
  uint32_t sealed = response_length - KEYMASTER_KEY_OFFSET;
  int rc = qsee_encapsulate_inter_app_message(KEYMASTER_APP_NAME, key, sizeof key, response + KEYMASTER_KEY_OFFSET,
                                              &sealed);
  memset(key, 0, sizeof key);
  if (rc != 0) return KEYMASTER_ERROR_UNKNOWN;
  put_u32(response + 4, KEYMASTER_KEY_OFFSET);
  put_u32(response + 8, sealed);
  return 0;
}

}  // namespace

KM_EXPORT void tz_app_init(void) {}

KM_EXPORT void tz_app_shutdown(void) {}

KM_EXPORT void tz_app_cmd_handler(void* request, uint32_t request_length, void* response, uint32_t response_length) {
  if (request == nullptr || response == nullptr || response_length < KEYMASTER_KEY_OFFSET) return;
  auto* rsp = static_cast<uint8_t*>(response);
  memset(rsp, 0, response_length);
  int32_t status;
  if (request_length < 8) {
    status = KEYMASTER_ERROR_INVALID_ARGUMENT;
  } else {
    const auto* req = static_cast<const uint8_t*>(request);
    if (get_u32(req) != KEYMASTER_GET_AUTH_TOKEN_KEY) status = KEYMASTER_ERROR_UNIMPLEMENTED;
    else if (get_u32(req + 4) != KEYMASTER_AUTHENTICATOR_FINGERPRINT) status = KEYMASTER_ERROR_INVALID_ARGUMENT;
    else status = get_auth_token_key(rsp, response_length);
  }
  put_u32(rsp, static_cast<uint32_t>(status));
}
