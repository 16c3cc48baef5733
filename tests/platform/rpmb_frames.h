// Replay-protected partition frames made outside the platform layer, with
// OpenSSL: the key the device derives from its secret, a frame's MAC and its
// big-endian fields. The partition's test and the fuzz target of its reader
// build and sign frames with these, so neither trusts the code it checks.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tee/rpmb.h"

namespace fp::test::rpmb {

inline uint32_t get(const uint8_t* frame, uint32_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | frame[at + i];
  return v;
}

inline void put(uint8_t* frame, uint32_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) frame[at + i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

// HKDF-SHA256 of the device secret with the partition key's label, as the
// platform states it. Empty when OpenSSL fails.
inline std::vector<uint8_t> device_key(const uint8_t* secret, size_t secret_bytes) {
  std::vector<uint8_t> key(32);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  char digest[] = "SHA256";
  char info[] = TEE_RPMB_KEY_INFO;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret), secret_bytes),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, strlen(info)),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, key.data(), key.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) key.clear();
  return key;
}

// HMAC-SHA256 over bytes 228 to 511 of a frame.
inline std::vector<uint8_t> mac(const std::vector<uint8_t>& key, const uint8_t* frame) {
  std::vector<uint8_t> out(32);
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), frame + TEE_RPMB_DATA_AT,
       TEE_RPMB_FRAME_BYTES - TEE_RPMB_DATA_AT, out.data(), &n);
  return out;
}

inline void sign(const std::vector<uint8_t>& key, uint8_t* frame) {
  const std::vector<uint8_t> m = mac(key, frame);
  memcpy(frame + TEE_RPMB_MAC_AT, m.data(), m.size());
}

}  // namespace fp::test::rpmb
