/*
 * Implements the persistent-object cryptography over tee_crypto. Each call checks its buffers, may
 * fail once on a test switch, derives its key from the device secret, runs AES-256-CTR or
 * HMAC-SHA256, and wipes the key before returning. The switches live in one atomic bit mask: a
 * matching call clears its bit, and tee_gp_crypto_fail_next replaces the whole mask.
 */
#include <atomic>
#include <cerrno>

#include "tee/gp_storage.h"
#include "tee_crypto.h"

namespace {

// Holds TEE_GP_FAIL_ bits; fetch_and clears a bit and reports whether it was set in one atomic
// step, so two threads cannot both take the same failure.
std::atomic<uint32_t> g_fail_ops{0};

// True once for each armed operation.
bool fail_now(uint32_t op) { return (g_fail_ops.fetch_and(~op) & op) != 0; }

// The key is derived anew on each call and wiped even when derivation or encryption fails.
int ctr(uint8_t* data, uint32_t length, const uint8_t* iv, uint32_t offset = 0) {
  uint8_t key[tee_crypto::KEY_BYTES];
  int rc = tee_crypto::derive_key(TEE_GP_ENCRYPTION_INFO, key);
  if (rc == 0) rc = tee_crypto::aes256_ctr_at(key, iv, offset, data, length);
  tee_crypto::wipe(key, sizeof key);
  return rc;
}

int tag_of(const uint8_t* data, uint32_t length, const uint8_t* aad, uint32_t aad_length, uint8_t* tag) {
  uint8_t key[tee_crypto::KEY_BYTES];
  int rc = tee_crypto::derive_key(TEE_GP_INTEGRITY_INFO, key);
  if (rc == 0) rc = tee_crypto::hmac_sha256(key, aad, aad_length, data, length, tag);
  tee_crypto::wipe(key, sizeof key);
  return rc;
}

bool bad_buffers(const uint8_t* data, uint32_t length, const uint8_t* aad, uint32_t aad_length) {
  // Null pointers pass only with zero length, so an empty payload or empty aad may be given as
  // null.
  return (data == nullptr && length != 0) || (aad == nullptr && aad_length != 0);
}

}  // namespace

extern "C" int gpCrypto_Encrypt(void*, uint8_t* data, uint32_t length, uint8_t* iv, uint32_t iv_length) {
  // Arguments are checked before the switch, so an invalid call does not use up an armed failure.
  if (iv == nullptr || iv_length != tee_crypto::IV_BYTES || bad_buffers(data, length, nullptr, 0)) return -EINVAL;
  if (fail_now(TEE_GP_FAIL_ENCRYPT)) return -EIO;
  // A fresh IV is drawn on each call; if drawing fails, the data is left as it was.
  int rc = tee_crypto::random_bytes(iv, tee_crypto::IV_BYTES);
  return rc != 0 ? rc : ctr(data, length, iv);
}

extern "C" int gpCrypto_Decrypt(void*, uint8_t* data, uint32_t length, const uint8_t* iv, uint32_t iv_length) {
  if (iv == nullptr || iv_length != tee_crypto::IV_BYTES || bad_buffers(data, length, nullptr, 0)) return -EINVAL;
  if (fail_now(TEE_GP_FAIL_DECRYPT)) return -EIO;
  return ctr(data, length, iv);
}

extern "C" int gpCrypto_Encrypt_Part(void*, uint8_t* data, uint32_t length, const uint8_t* iv, uint32_t iv_length,
                                     uint32_t offset) {
  if (iv == nullptr || iv_length != tee_crypto::IV_BYTES || bad_buffers(data, length, nullptr, 0)) return -EINVAL;
  if (fail_now(TEE_GP_FAIL_ENCRYPT)) return -EIO;
  return ctr(data, length, iv, offset);
}

extern "C" int gpCrypto_Integrity_Protect(void*, const uint8_t* data, uint32_t length, const uint8_t* aad,
                                          uint32_t aad_length, uint8_t* tag, uint32_t tag_length) {
  if (tag == nullptr || tag_length != tee_crypto::TAG_BYTES || bad_buffers(data, length, aad, aad_length)) {
    return -EINVAL;
  }
  if (fail_now(TEE_GP_FAIL_PROTECT)) return -EIO;
  return tag_of(data, length, aad, aad_length, tag);
}

extern "C" int gpCrypto_Integrity_Protect_From(void*, uint32_t length, tee_byte_source source, void* arg,
                                               uint8_t* block, uint32_t block_size, uint8_t* tag,
                                               uint32_t tag_length) {
  if (tag == nullptr || tag_length != tee_crypto::TAG_BYTES || source == nullptr ||
      (length != 0 && (block == nullptr || block_size == 0))) {
    return -EINVAL;
  }
  if (fail_now(TEE_GP_FAIL_PROTECT)) return -EIO;
  uint8_t key[tee_crypto::KEY_BYTES];
  int rc = tee_crypto::derive_key(TEE_GP_INTEGRITY_INFO, key);
  size_t produced = 0;
  if (rc == 0) {
    rc = tee_crypto::hmac_from("SHA256", key, sizeof key, length, source, arg, block, block_size, tag,
                               tee_crypto::TAG_BYTES, &produced);
  }
  tee_crypto::wipe(key, sizeof key);
  // A tag of any size other than TAG_BYTES counts as an I/O failure even when hmac_from reports
  // success.
  return rc == 0 && produced != tee_crypto::TAG_BYTES ? -EIO : rc;
}

extern "C" int gpCrypto_Integrity_Verify(void*, const uint8_t* data, uint32_t length, const uint8_t* aad,
                                         uint32_t aad_length, const uint8_t* tag, uint32_t tag_length) {
  if (tag == nullptr || tag_length != tee_crypto::TAG_BYTES || bad_buffers(data, length, aad, aad_length)) {
    return -EINVAL;
  }
  if (fail_now(TEE_GP_FAIL_VERIFY)) return -EIO;
  uint8_t want[tee_crypto::TAG_BYTES];
  int rc = tag_of(data, length, aad, aad_length, want);
  // -EBADMSG only when the tag could be computed; a key or HMAC failure returns its own code.
  if (rc == 0 && !tee_crypto::tags_equal(want, tag, sizeof want)) rc = -EBADMSG;
  tee_crypto::wipe(want, sizeof want);
  return rc;
}

extern "C" void tee_gp_crypto_fail_next(uint32_t ops) { g_fail_ops = ops; }
