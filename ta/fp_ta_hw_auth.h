// Hardware authentication tokens: the enrolment challenge, the check of the
// token that authorises an enrolment, and the signed token issued after a
// match. Tokens are signed with HMAC-SHA256 under the token key, which the
// platform keymaster application seals for the trusted application; the HAL
// passes it in wrapped (SET_AUTH_TOKEN_KEY) and INIT unwraps it.
#pragma once

#include <cstdint>

#include "fp/hw_auth_token.h"

struct fp_ta_context;

constexpr uint32_t FP_HW_AUTH_KEY_BYTES = 32;
constexpr uint32_t FP_HW_AUTH_WRAPPED_KEY_BYTES = 25600;
constexpr uint64_t FP_HW_AUTH_CHALLENGE_LIFETIME_MS = 600000;
#define FP_HW_AUTH_KEY_SENDER "keymaster64"

struct fp_hw_auth_state {
  fp_ta_context* context;
  uint64_t auth_challenge;        // operation id of BEGIN_AUTHENTICATE
  uint64_t enrol_challenge;       // last challenge issued (0 = none)
  uint64_t enrol_challenge_time;  // uptime in ms when it was issued
  uint8_t stored_token[HW_AUTH_TOKEN_SIZE];  // last token handed in by AUTHORIZE_ENROL
  uint8_t token_key[FP_HW_AUTH_KEY_BYTES];
  uint32_t key_valid;
};

// The wrapped key as SET_AUTH_TOKEN_KEY stores it for the next INIT.
struct fp_hw_auth_wrapped_key {
  uint32_t length;
  uint8_t data[FP_HW_AUTH_WRAPPED_KEY_BYTES];
};

fp_hw_auth_wrapped_key* fp_ta_hw_auth_wrapped_key(void);

// Resets the state and unwraps the stored wrapped key: 0, -1 (the message
// could not be opened or holds no 32-byte key), -2 (not from "keymaster64").
int32_t fp_ta_hw_auth_init(void);
int32_t fp_ta_hw_auth_set_key(const uint8_t* wrapped, uint32_t length);
int32_t fp_ta_hw_auth_unwrap_key(const uint8_t* wrapped, uint32_t length, uint8_t* key, uint32_t* key_length);

// A fresh non-zero 64-bit challenge: 0, or -1 when the random source fails or
// gives nothing but zeros.
int32_t get_enrol_challenge(uint64_t* out);
// 0, -501 (short token, no key, no or another challenge, bad HMAC, or a
// token that is not version 0 of the password authenticator), -502
// (challenge 600001 ms old or older), -507 (HMAC not computed).
int32_t authorize_enrol(const uint8_t* token, uint32_t length);
int32_t validate_incoming_token(void);
// Ends the enrolment challenge (as if none had been issued): a token
// authorises one enrolment, so a finished one uses its challenge up.
void clear_enrol_challenge(void);
// 1 and the stored token's user id, or the validation's code.
int32_t get_secure_user_id(uint64_t* out);
int32_t set_auth_challenge(uint64_t operation_id);
uint64_t get_auth_challenge(void);
// Signs a token for database slot `slot` of the active group into `out`
// (at least 69 bytes): 0, -501 (short buffer, no token key, no database),
// -507 (HMAC not computed). `out` is written only on success.
int32_t get_auth_result(uint8_t* out, uint32_t length, uint32_t slot);
// 0 when the n bytes are equal; takes the same time wherever they differ.
int32_t fp_ta_hw_auth_secure_compare(const uint8_t* a, const uint8_t* b, uint32_t n);
