/*
 * Computes HMAC-SHA256 or HMAC-SHA1 with OpenSSL, over a whole message or over a caller's byte
 * source. A counter of injected failures, set by tee_hmac_fail_next, makes that many calls fail.
 */
#include "tee/hmac.h"

#include <atomic>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "tee_crypto.h"
#include "tee/tee_result.h"

namespace {

std::atomic<uint32_t> g_fail{0};

// True when this call is one of the injected failures.
bool fail_now() {
  uint32_t pending = g_fail.load();
  // Decrements only while positive; a failed exchange reloads pending and retries, so concurrent
  // callers each take a distinct failure.
  while (pending > 0 && !g_fail.compare_exchange_weak(pending, pending - 1)) {
  }
  return pending > 0;
}

}  // namespace

extern "C" int qsee_hmac(uint32_t algorithm, const uint8_t* message, uint32_t message_length,
                         const uint8_t* key, uint32_t key_length, uint8_t* out) {
  // Checked before the arguments, so even an invalid call uses up an injected failure.
  if (fail_now()) return TEE_RESULT_FAILED;
  const EVP_MD* md = nullptr;
  if (algorithm == QSEE_HMAC_SHA256) md = EVP_sha256();
  else if (algorithm == QSEE_HMAC_SHA1) md = EVP_sha1();
  if (md == nullptr || out == nullptr || (message == nullptr && message_length != 0) ||
      (key == nullptr && key_length != 0)) {
    return TEE_RESULT_FAILED;
  }
  // Gives HMAC a valid pointer for a null key or message of length 0.
  static const uint8_t empty = 0;
  unsigned int out_len = 0;
  if (HMAC(md, key != nullptr ? key : &empty, static_cast<int>(key_length),
           message != nullptr ? message : &empty, message_length, out, &out_len) == nullptr) {
    return TEE_RESULT_FAILED;
  }
  return 0;
}

extern "C" int qsee_hmac_from(uint32_t algorithm, uint32_t message_length, tee_byte_source source, void* arg,
                              uint8_t* block, uint32_t block_size, const uint8_t* key, uint32_t key_length,
                              uint8_t* out) {
  if (fail_now()) return TEE_RESULT_FAILED;
  const char* digest = algorithm == QSEE_HMAC_SHA256 ? "SHA256" : algorithm == QSEE_HMAC_SHA1 ? "SHA1" : nullptr;
  // Digest sizes in bytes; any other algorithm has no digest name and fails below.
  const size_t want = algorithm == QSEE_HMAC_SHA256 ? 32 : 20;
  if (digest == nullptr || out == nullptr || (key == nullptr && key_length != 0)) return TEE_RESULT_FAILED;
  size_t produced = 0;
  int rc = tee_crypto::hmac_from(digest, key, key_length, message_length, source, arg, block, block_size, out, want,
                                 &produced);
  // Success only when the full digest length was produced.
  return rc == 0 && produced == want ? TEE_RESULT_OK : TEE_RESULT_FAILED;
}

extern "C" void tee_hmac_fail_next(uint32_t count) { g_fail = count; }
