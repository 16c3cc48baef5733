/*
 * Implements the tee_crypto helpers on OpenSSL libcrypto's EVP interfaces. They cover HKDF from
 * the device secret, in-place AES-256-CTR that can start at any byte of a stream, HMAC over two
 * buffers or over bytes pulled from a callback, random bytes, constant-time comparison and wiping.
 * Functions that need an OpenSSL context create and free it within the call, so no state is shared
 * between calls. OpenSSL failures map to -ENOMEM when a context cannot be made and to -EIO when a
 * step fails.
 */
#include "tee_crypto.h"

#include <cerrno>
#include <cstring>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "tee/device_secret.h"

namespace tee_crypto {

int derive_key(const char* info, uint8_t out[KEY_BYTES]) {
  uint8_t secret[TEE_DEVICE_SECRET_BYTES];
  // The secret sits on the stack and is wiped on each later exit path.
  int rc = tee_device_secret(secret);
  if (rc != 0) return rc;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the KDF, so the fetched handle can be released at once.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) {
    wipe(secret, sizeof secret);
    return -ENOMEM;
  }
  // Kept in a writable array because the parameter constructor takes char*. A length of 0 makes
  // OpenSSL use strlen.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret, sizeof secret),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info), strlen(info)),
      OSSL_PARAM_construct_end(),
  };
  rc = EVP_KDF_derive(ctx, out, KEY_BYTES, params) == 1 ? 0 : -EIO;
  EVP_KDF_CTX_free(ctx);
  wipe(secret, sizeof secret);
  return rc;
}

int aes256_ctr(const uint8_t key[KEY_BYTES], const uint8_t iv[IV_BYTES], uint8_t* data, size_t length) {
  // CTR is its own inverse; the whole buffer is the piece at offset 0.
  return aes256_ctr_at(key, iv, 0, data, length);
}

int aes256_ctr_at(const uint8_t key[KEY_BYTES], const uint8_t iv[IV_BYTES], uint64_t offset, uint8_t* data,
                  size_t length) {
  // The counter block of the piece's first whole block: iv + offset / 16,
  // carried through all 128 bits as the cipher carries it.
  uint8_t counter[IV_BYTES];
  memcpy(counter, iv, IV_BYTES);
  uint64_t add = offset / 16;
  // Adds offset / 16 to the big-endian counter byte by byte with carry. For offset 40, add is 2,
  // and a last byte of 0xFF becomes 0x01 with 1 carried into the byte before it.
  for (int i = IV_BYTES - 1; i >= 0 && add != 0; --i) {
    const uint64_t sum = counter[i] + (add & 0xFF);
    counter[i] = static_cast<uint8_t>(sum);
    add = (add >> 8) + (sum >> 8);
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return -ENOMEM;
  int ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, counter);
  // A piece that starts inside a block skips that block's first key bytes.
  const int skip = static_cast<int>(offset % 16);
  // For offset 40, skip is 8: eight dummy bytes advance the keystream to byte 8 of counter block
  // iv + 2.
  if (ok == 1 && skip != 0) {
    uint8_t unused[16] = {};
    int out_len = 0;
    ok = EVP_EncryptUpdate(ctx, unused, &out_len, unused, skip);
    wipe(unused, sizeof unused);
  }
  size_t done = 0;
  while (ok == 1 && done < length) {
    // Pieces are capped at 2^30 because EVP_EncryptUpdate takes an int length. CTR output always
    // equals input length, so out_len is not checked.
    int chunk = static_cast<int>(length - done > (1u << 30) ? (1u << 30) : length - done);
    int out_len = 0;
    ok = EVP_EncryptUpdate(ctx, data + done, &out_len, data + done, chunk);
    done += static_cast<size_t>(chunk);
  }
  EVP_CIPHER_CTX_free(ctx);
  return ok == 1 ? 0 : -EIO;
}

int hmac_sha256(const uint8_t key[KEY_BYTES], const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length,
                uint8_t out[TAG_BYTES]) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  EVP_MAC_free(mac);
  if (ctx == nullptr) return -ENOMEM;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  size_t out_len = 0;
  // Empty parts skip the update. The result must also be exactly TAG_BYTES long.
  bool ok = EVP_MAC_init(ctx, key, KEY_BYTES, params) == 1 && (a_length == 0 || EVP_MAC_update(ctx, a, a_length) == 1) &&
            (b_length == 0 || EVP_MAC_update(ctx, b, b_length) == 1) &&
            EVP_MAC_final(ctx, out, &out_len, TAG_BYTES) == 1 && out_len == TAG_BYTES;
  EVP_MAC_CTX_free(ctx);
  return ok ? 0 : -EIO;
}

int hmac_from(const char* digest, const uint8_t* key, size_t key_length, uint32_t length, tee_byte_source source,
              void* arg, uint8_t* block, uint32_t block_size, uint8_t* out, size_t out_size, size_t* out_length) {
  // A zero-length message needs no block buffer.
  if (source == nullptr || (length != 0 && (block == nullptr || block_size == 0))) return -EINVAL;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  EVP_MAC_free(mac);
  if (ctx == nullptr) return -ENOMEM;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                         OSSL_PARAM_construct_end()};
  static const uint8_t kEmpty = 0;
  // A null key is replaced by a pointer to a static byte, so init never sees a null key pointer.
  int rc = EVP_MAC_init(ctx, key != nullptr ? key : &kEmpty, key_length, params) == 1 ? 0 : -EIO;
  // For length 100 and block_size 64, source is asked for 64 bytes at offset 0, then 36 at offset
  // 64. A nonzero source result stops the loop and is returned unchanged.
  for (uint32_t done = 0; rc == 0 && done < length;) {
    const uint32_t piece = length - done < block_size ? length - done : block_size;
    rc = source(arg, done, block, piece);
    if (rc == 0 && EVP_MAC_update(ctx, block, piece) != 1) rc = -EIO;
    done += piece;
  }
  // out_size is the capacity of out; the HMAC's real size lands in *out_length.
  if (rc == 0 && EVP_MAC_final(ctx, out, out_length, out_size) != 1) rc = -EIO;
  EVP_MAC_CTX_free(ctx);
  return rc;
}

int random_bytes(uint8_t* out, size_t length) {
  // The length is narrowed to int for RAND_bytes.
  return RAND_bytes(out, static_cast<int>(length)) == 1 ? 0 : -EIO;
}

bool tags_equal(const uint8_t* a, const uint8_t* b, size_t length) { return CRYPTO_memcmp(a, b, length) == 0; }

void wipe(void* p, size_t length) { OPENSSL_cleanse(p, length); }

}  // namespace tee_crypto
