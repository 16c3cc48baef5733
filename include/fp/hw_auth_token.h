// The Android hardware authentication token, as the framework defines it and
// the HAL carries it unchanged: 69 bytes, packed. Challenge, user id and
// authenticator id are in host (little-endian) order; the authenticator type
// and the timestamp are big-endian; the HMAC-SHA256 covers bytes 0 to 36.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t HW_AUTH_TOKEN_VERSION = 0;
constexpr uint32_t HW_AUTH_PASSWORD = 1;     // authenticator type of the gatekeeper (PIN, pattern, password)
constexpr uint32_t HW_AUTH_FINGERPRINT = 2;  // authenticator type for fingerprint
constexpr size_t HW_AUTH_TOKEN_SIZE = 69;
constexpr size_t HW_AUTH_TOKEN_SIGNED_BYTES = 37;  // bytes covered by the HMAC

struct __attribute__((packed)) hw_auth_token_t {
  uint8_t version;
  uint64_t challenge;
  uint64_t user_id;
  uint64_t authenticator_id;
  uint32_t authenticator_type;  // big-endian
  uint64_t timestamp;           // milliseconds, big-endian
  uint8_t hmac[32];
};

static_assert(sizeof(hw_auth_token_t) == HW_AUTH_TOKEN_SIZE);
static_assert(offsetof(hw_auth_token_t, version) == 0);
static_assert(offsetof(hw_auth_token_t, challenge) == 1);
static_assert(offsetof(hw_auth_token_t, user_id) == 9);
static_assert(offsetof(hw_auth_token_t, authenticator_id) == 17);
static_assert(offsetof(hw_auth_token_t, authenticator_type) == 25);
static_assert(offsetof(hw_auth_token_t, timestamp) == 29);
static_assert(offsetof(hw_auth_token_t, hmac) == HW_AUTH_TOKEN_SIGNED_BYTES);
