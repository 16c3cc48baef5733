// The platform keymaster application on the host ("keymaster64", started from
// "/system/etc/firmware"): it hands out the key that signs hardware
// authentication tokens, sealed as an inter-application message from
// "keymaster64" so that only a trusted application can open it.
//
// Request at the start of the shared buffer: u32 command, u32 authenticator
// type (2, fingerprint), sent as 64 bytes. Response 64 bytes further on: i32
// status, u32 key offset counted from the response's start, u32 key length,
// then the sealed key.
#pragma once

#include <cstdint>

constexpr uint32_t KEYMASTER_GET_AUTH_TOKEN_KEY = 0x205;
constexpr uint32_t KEYMASTER_AUTHENTICATOR_FINGERPRINT = 2;
constexpr uint32_t KEYMASTER_REQUEST_BYTES = 64;
constexpr uint32_t KEYMASTER_RESPONSE_OFFSET = 64;
constexpr uint32_t KEYMASTER_RESPONSE_BYTES = 960;
constexpr uint32_t KEYMASTER_KEY_OFFSET = 12;
constexpr int32_t KEYMASTER_ERROR_UNIMPLEMENTED = -100;
constexpr int32_t KEYMASTER_ERROR_INVALID_ARGUMENT = -38;
constexpr int32_t KEYMASTER_ERROR_UNKNOWN = -1000;

// The token key itself: 32 bytes kept below the device root, created with
// random bytes on first use; tests fix it by writing this file.
#define KEYMASTER_AUTH_TOKEN_KEY_PATH "/persist/keymaster/auth_token_key"
constexpr uint32_t KEYMASTER_AUTH_TOKEN_KEY_BYTES = 32;
#define KEYMASTER_APP_NAME "keymaster64"
