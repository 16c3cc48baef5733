// Arbitrary bytes as the wrapped token key that the normal world hands in.
// Byte 0 chooses: bit 0 seals the rest as a genuine message (byte 1 the sender
// name's length, then the name, then the payload) so that sender and length
// rules run behind a valid tag; bit 1 then flips one sealed byte (byte 0's
// upper bits pick it), which must be refused. Without bit 0 the rest is the
// wrapped message itself, given once directly and once through the buffer
// that INIT unwraps. Whatever is accepted must be the key that signs tokens.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fp_db.h"
#include "fp_ta_context.h"
#include "fp_ta_hw_auth.h"
#include "fp_ta_platform.h"
#include "fuzz_device_root.h"
#include "tee/inter_app.h"

namespace {

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  fp::fuzz::use_device_root("ta_key_unwrap_fuzz-root");
  fp_ta_context* ctx = fp_ta_get_context();
  if (ctx->user_db == nullptr && fp_db_create(&ctx->user_db, nullptr, 0) != 0) abort();
}

// After an unwrap with result `rc`: a token is issued only with a valid key,
// and then it is signed with exactly `key` (when known).
void check_signing(int32_t rc, const uint8_t* key) {
  uint8_t token[69];
  int32_t issued = get_auth_result(token, sizeof token, 0);
  if (rc != 0) {
    if (issued != -501) abort();
    return;
  }
  if (issued != 0) abort();
  if (key == nullptr) return;
  uint8_t mac[32];
  if (fp_hmac_sha256(token, 37, key, 32, mac) != 0 || memcmp(mac, token + 37, 32) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup();
  if (size < 1 || size > 2 * FP_HW_AUTH_WRAPPED_KEY_BYTES) return 0;
  const uint8_t mode = data[0];
  if ((mode & 1) != 0) {
    if (size < 2) return 0;
    size_t name_length = data[1] % 40;
    if (size < 2 + name_length) return 0;
    std::string name(reinterpret_cast<const char*>(data + 2), name_length);
    std::vector<uint8_t> payload(data + 2 + name_length, data + size);
    if (payload.size() > TEE_IAM_MAX_PAYLOAD) return 0;
    std::vector<uint8_t> sealed(TEE_IAM_OVERHEAD + payload.size());
    auto sealed_length = static_cast<uint32_t>(sealed.size());
    if (qsee_encapsulate_inter_app_message(name.c_str(), payload.data(), static_cast<uint32_t>(payload.size()),
                                           sealed.data(), &sealed_length) != 0) {
      return 0;  // names the sealing side refuses (empty or too long)
    }
    bool flipped = (mode & 2) != 0;
    if (flipped) sealed[(mode >> 2) * 7919u % sealed_length] ^= 0x01;
    int32_t rc = fp_ta_hw_auth_set_key(sealed.data(), sealed_length);
    int32_t want = -1;
    if (!flipped && payload.size() == 32) want = strcmp(name.c_str(), "keymaster64") == 0 ? 0 : -2;
    if (rc != want) abort();
    check_signing(rc, payload.data());
    return 0;
  }
  const uint8_t* wrapped = data + 1;
  auto length = static_cast<uint32_t>(size - 1);
  int32_t rc = fp_ta_hw_auth_set_key(wrapped, length);
  if (rc != 0 && rc != -1 && rc != -2) abort();
  check_signing(rc, nullptr);
  // The same bytes through INIT's buffer; a stored length beyond the buffer is no key.
  fp_hw_auth_wrapped_key* stored = fp_ta_hw_auth_wrapped_key();
  memcpy(stored->data, wrapped, length < sizeof stored->data ? length : sizeof stored->data);
  stored->length = length;
  int32_t init_rc = fp_ta_hw_auth_init();
  if (length > sizeof stored->data ? init_rc != -1 : init_rc != rc) abort();
  check_signing(init_rc, nullptr);
  return 0;
}
