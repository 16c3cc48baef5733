// Crypto helpers shared by the platform's secure files and inter-application
// messages (OpenSSL libcrypto). Not part of the platform's interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tee/byte_source.h"

namespace tee_crypto {

constexpr size_t KEY_BYTES = 32;
constexpr size_t IV_BYTES = 16;
constexpr size_t TAG_BYTES = 32;

// HKDF-SHA256 (empty salt) of the device secret with `info`: 32 bytes of key.
// Returns 0 or a negative errno.
int derive_key(const char* info, uint8_t out[KEY_BYTES]);

// AES-256-CTR in place; the IV is the initial 128-bit counter block.
int aes256_ctr(const uint8_t key[KEY_BYTES], const uint8_t iv[IV_BYTES], uint8_t* data, size_t length);

// AES-256-CTR in place of the `length` bytes at byte `offset` of a stream
// whose initial counter block is `iv` (the counter is a 128-bit big-endian
// number): pieces of a stream give the bytes of the whole.
int aes256_ctr_at(const uint8_t key[KEY_BYTES], const uint8_t iv[IV_BYTES], uint64_t offset, uint8_t* data,
                  size_t length);

// HMAC-SHA256 over `a` followed by `b` (either may be empty).
int hmac_sha256(const uint8_t key[KEY_BYTES], const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length,
                uint8_t out[TAG_BYTES]);

// HMAC with `digest` ("SHA256", "SHA1") under a key of any length over
// `length` bytes that `source` produces piece by piece into `block`; the
// HMAC's size goes to *out_length. 0, the source's failure, or a negative errno.
int hmac_from(const char* digest, const uint8_t* key, size_t key_length, uint32_t length, tee_byte_source source,
              void* arg, uint8_t* block, uint32_t block_size, uint8_t* out, size_t out_size, size_t* out_length);

// Fresh random bytes from the platform's own generator (not the TA's PRNG
// service, whose test modes must not weaken the platform's IVs).
int random_bytes(uint8_t* out, size_t length);

// Equal in constant time: the time does not depend on where bytes differ.
bool tags_equal(const uint8_t* a, const uint8_t* b, size_t length);

// Wipes key material.
void wipe(void* p, size_t length);

}  // namespace tee_crypto
