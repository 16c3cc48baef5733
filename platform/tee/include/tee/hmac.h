// HMAC of the secure world's crypto service on the host (OpenSSL libcrypto).
#pragma once

#include <cstdint>

#include "tee/byte_source.h"

extern "C" {

constexpr uint32_t QSEE_HMAC_SHA1 = 1;
constexpr uint32_t QSEE_HMAC_SHA256 = 2;

// Computes the HMAC of `message` under `key` into `out` (32 bytes for SHA-256,
// 20 for SHA-1). Returns 0, or -1 for an unknown algorithm, a null pointer or
// an injected failure.
int qsee_hmac(uint32_t algorithm, const uint8_t* message, uint32_t message_length,
              const uint8_t* key, uint32_t key_length, uint8_t* out);

// qsee_hmac of a message of `message_length` bytes that `source` produces
// piece by piece into the caller's `block` of `block_size` bytes: the same
// HMAC. 0, or -1 (also when the source fails).
int qsee_hmac_from(uint32_t algorithm, uint32_t message_length, tee_byte_source source, void* arg, uint8_t* block,
                   uint32_t block_size, const uint8_t* key, uint32_t key_length, uint8_t* out);

// The next `count` calls of qsee_hmac or qsee_hmac_from fail.
void tee_hmac_fail_next(uint32_t count);
}
