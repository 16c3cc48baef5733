/*
 * Keeps the hardware authentication state that lives in the shared g_fp_ta_state: the token key
 * unwrapped from an inter-app message, the enrolment challenge with its issue time, and the
 * operation id for authentication. Init or set_key must succeed before any token is checked or
 * issued, since both paths refuse while key_valid is 0. Enrolment runs get_enrol_challenge, then
 * authorize_enrol, which stores the token and validates it; get_secure_user_id validates that
 * stored token again before reading it. Authentication runs set_auth_challenge, then
 * get_auth_result, which signs a fingerprint token with the last identify time.
 */
#include "fp_ta_hw_auth.h"

#include <cstring>

#include "fp_db.h"
#include "fp_ta.h"
#include "fp_ta_context.h"
#include "fp_ta_log.h"
#include "fp_ta_platform.h"
#include "fp_ta_state.h"
#include "tee/inter_app.h"

#define FP_TAG "fpCoreTA fp_ta_hw_auth "

namespace {

// Size of the sender name buffer; the sender check compares up to this many bytes.
constexpr uint32_t kSenderBytes = 256;
// Up to six draws are made to get a non-zero challenge; a draw that fails stops the loop at once.
constexpr int kChallengeDraws = 6;

// This module's part of the state (fp_ta_state.h).
fp_hw_auth_state& g_state = g_fp_ta_state.hw_auth;
fp_hw_auth_wrapped_key& g_wrapped = g_fp_ta_state.wrapped_key;

// Little-endian: v = 0x0102 gives p[0] = 0x02, p[1] = 0x01 and six zero bytes.
void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Inverse of put_le64, reading from the last byte down.
uint64_t get_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Big-endian: bytes 00 00 00 02 give 2.
uint32_t get_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// 1 version byte plus three 8-byte fields (challenge, user id, authenticator id) = 25; the 4-byte
// type ends at 29, where the timestamp starts.
constexpr uint32_t kAuthenticatorTypeAt = 25;

// Most significant byte first: v = 2, bytes = 4 gives 00 00 00 02.
void put_be(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

// Unwraps into the token key; the key counts as valid only on success.
int32_t take_key(const uint8_t* wrapped, uint32_t length) {
  // Cleared first, so a failed unwrap leaves no earlier key in use even though token_key keeps its
  // old bytes.
  g_state.key_valid = 0;
  // Tells the unwrap that token_key holds a whole 32-byte key.
  uint32_t key_length = FP_HW_AUTH_KEY_BYTES;
  int32_t rc = fp_ta_hw_auth_unwrap_key(wrapped, length, g_state.token_key, &key_length);
  if (rc != 0) return rc;
  g_state.key_valid = 1;
  return 0;
}

}  // namespace

fp_hw_auth_wrapped_key* fp_ta_hw_auth_wrapped_key(void) { return &g_wrapped; }

int32_t fp_ta_hw_auth_init(void) {
  g_state.context = fp_ta_get_context();
  g_state.auth_challenge = 0;
  g_state.enrol_challenge = 0;
  // All ones marks no issue time; validation rejects a zero challenge before it ever looks at the
  // time.
  g_state.enrol_challenge_time = ~0ull;
  g_state.key_valid = 0;
  // A stored length larger than the buffer is passed as 0, so the unwrap never reads past data.
  uint32_t length = g_wrapped.length <= sizeof g_wrapped.data ? g_wrapped.length : 0;
  return take_key(g_wrapped.data, length);
}

int32_t fp_ta_hw_auth_set_key(const uint8_t* wrapped, uint32_t length) { return take_key(wrapped, length); }

int32_t fp_ta_hw_auth_unwrap_key(const uint8_t* wrapped, uint32_t length, uint8_t* key, uint32_t* key_length) {
  char sender[kSenderBytes];
  memset(sender, 0, sizeof sender);
  FP_LOGT(FP_TAG, "%s invoked", "fp_ta_hw_auth_unwrap_key");
  if (wrapped == nullptr || key == nullptr || key_length == nullptr) {
    FP_LOGT(FP_TAG, "%s: decapsulate returns error %d", "fp_ta_hw_auth_unwrap_key", FP_TA_ERR_BAD_ARGUMENT);
    return FP_TA_ERR_FAILED;
  }
  // Opened into a local buffer: the caller's key changes only when the
  // message is authentic, from keymaster and carries a whole key.
  uint8_t plain[FP_HW_AUTH_KEY_BYTES];
  uint32_t plain_length = sizeof plain;
  // plain_length goes in as the room in plain and comes back as the length that was decrypted.
  int rc = qsee_decapsulate_inter_app_message(wrapped, length, sender, sizeof sender, plain, &plain_length);
  // A decrypted key must be exactly 32 bytes, and the caller must have room for all of it.
  if (rc == 0 && (plain_length != FP_HW_AUTH_KEY_BYTES || *key_length < FP_HW_AUTH_KEY_BYTES)) {
    rc = FP_TA_INTERNAL_KEY_SIZE;
  }
  if (rc != 0) {
    memset(plain, 0, sizeof plain);
    FP_LOGT(FP_TAG, "%s: decapsulate returns error %d", "fp_ta_hw_auth_unwrap_key", rc);
    return FP_TA_ERR_FAILED;
  }
  // The sender name must equal "keymaster64" within the first 256 bytes.
  if (strncmp(sender, FP_HW_AUTH_KEY_SENDER, kSenderBytes) != 0) {
    memset(plain, 0, sizeof plain);
    FP_LOGT(FP_TAG, "%s: received message from wrong app: %s", "fp_ta_hw_auth_unwrap_key", sender);
    return FP_TA_ERR_MISMATCH;
  }
  memcpy(key, plain, FP_HW_AUTH_KEY_BYTES);
  // The local copy is wiped on every path that leaves after decryption.
  memset(plain, 0, sizeof plain);
  *key_length = FP_HW_AUTH_KEY_BYTES;
  FP_LOGT(FP_TAG, "%s success, send_app_name:%s", "fp_ta_hw_auth_unwrap_key", sender);
  FP_LOGT(FP_TAG, "%s ta->hmac_size %d", "fp_ta_hw_auth_unwrap_key", static_cast<int>(*key_length));
  return 0;
}

int32_t get_enrol_challenge(uint64_t* out) {
  if (out == nullptr) return FP_TA_ERR_BAD_PARAM;
  *out = 0;
  // Cleared before drawing, so a failed draw leaves no challenge behind.
  g_state.enrol_challenge = 0;
  int rc = 0;
  uint64_t value = 0;
  for (int draw = 0; draw < kChallengeDraws && value == 0; ++draw) {
    rc = fp_secure_random(&value, sizeof value);
    if (rc != 0) break;
  }
  // A challenge of 0 means "none" to the token check; a source that gives
  // nothing else is a failure, not a challenge.
  if (rc != 0 || value == 0) {
    if (rc == 0) rc = FP_TA_ERR_FAILED;
    FP_LOGT(FP_TAG, "%s: retrieve fp_secure_random returned error: %d", "get_enrol_challenge", rc);
    return rc;
  }
  // The time is stored together with the value; validation measures the challenge's age from it.
  g_state.enrol_challenge_time = fp_get_time_ms();
  g_state.enrol_challenge = value;
  *out = value;
  return 0;
}

int32_t validate_incoming_token(void) {
  const uint8_t* token = g_state.stored_token;
  if (g_state.key_valid == 0) {
    FP_LOGT(FP_TAG, "%s key for hmac validation not initialized", "validate_incoming_token");
    return FP_TA_ERR_BAD_PARAM;
  }
  if (g_state.enrol_challenge == 0) {
    FP_LOGT(FP_TAG, "%s outgoing_challenge is zero!!!!!", "validate_incoming_token");
    return FP_TA_ERR_BAD_PARAM;
  }
  // Bytes 1 to 8 of the token hold the challenge in little-endian order.
  if (get_le64(token + 1) != g_state.enrol_challenge) {
    FP_LOGT(FP_TAG, "%s challenge is not identical", "validate_incoming_token");
    return FP_TA_ERR_BAD_PARAM;
  }
  // Issued at 1000 ms: at 601000 the age is 600000 and passes, at 601001 it is 600001 and the
  // token expires.
  if (fp_get_time_ms() - g_state.enrol_challenge_time > FP_HW_AUTH_CHALLENGE_LIFETIME_MS) {
    FP_LOGT(FP_TAG, "%s challenge expired", "validate_incoming_token");
    return FP_TA_ERR_EXPIRED;
  }
  uint8_t mac[32];
  // The MAC covers the signed bytes; the token's own MAC starts right after them.
  int rc = fp_hmac_sha256(token, HW_AUTH_TOKEN_SIGNED_BYTES, g_state.token_key, FP_HW_AUTH_KEY_BYTES, mac);
  if (rc != 0) {
    FP_LOGT(FP_TAG, "%s failed to create HMAC, error %d", "validate_incoming_token", rc);
    return FP_TA_ERR_STORE;
  }
  // Only the gatekeeper's token of a confirmed password authorises an
  // enrolment: a correctly signed token of another kind (the fingerprint
  // token this application issues itself after a match, or an unknown
  // version) is refused exactly as a forged one, so that holding one
  // enrolled finger never adds another without the password.
  const bool password_token =
      token[0] == HW_AUTH_TOKEN_VERSION && get_be32(token + kAuthenticatorTypeAt) == HW_AUTH_PASSWORD;
  // The MAC is compared before the kind is checked, and both failures give the same code.
  const int32_t differ = fp_ta_hw_auth_secure_compare(mac, token + HW_AUTH_TOKEN_SIGNED_BYTES, sizeof mac);
  if (differ != 0 || !password_token) {
    FP_LOGT(FP_TAG, "%s HMAC doesn't match", "validate_incoming_token");
    return FP_TA_ERR_BAD_PARAM;
  }
  return 0;
}

void clear_enrol_challenge(void) {
  g_state.enrol_challenge = 0;
  g_state.enrol_challenge_time = ~0ull;
}

int32_t authorize_enrol(const uint8_t* token, uint32_t length) {
  if (token == nullptr || length < HW_AUTH_TOKEN_SIZE) {
    FP_LOGT(FP_TAG, "%s buffer size too small for token", "authorize_enrol");
    return FP_TA_ERR_BAD_PARAM;
  }
  // The token is stored before it is validated, so get_secure_user_id can check it again later.
  memcpy(g_state.stored_token, token, HW_AUTH_TOKEN_SIZE);
  return validate_incoming_token();
}

int32_t get_secure_user_id(uint64_t* out) {
  int32_t rc = validate_incoming_token();
  if (rc != 0) return rc;
  // Bytes 9 to 16 hold the user id; success returns 1, not 0.
  if (out != nullptr) *out = get_le64(g_state.stored_token + 9);
  return 1;
}

int32_t set_auth_challenge(uint64_t operation_id) {
  // Clears the previous identify result, so a token is built only from a match made after this
  // operation id was set.
  fp_ta_reset_identify_result(&fp_ta_get_context()->last_identify);
  g_state.auth_challenge = operation_id;
  return 0;
}

uint64_t get_auth_challenge(void) { return g_state.auth_challenge; }

int32_t get_auth_result(uint8_t* out, uint32_t length, uint32_t slot) {
  if (out == nullptr || length < HW_AUTH_TOKEN_SIZE) {
    FP_LOGT(FP_TAG, "%s buffer size too small for token", "get_auth_result");
    return FP_TA_ERR_BAD_PARAM;
  }
  // A token signed with a key that was never unwrapped would be one anybody
  // could forge: without the key nothing is issued.
  if (g_state.key_valid == 0) {
    FP_LOGT(FP_TAG, "%s key for hmac validation not initialized", "get_auth_result");
    return FP_TA_ERR_BAD_PARAM;
  }
  const fp_ta_context* context = fp_ta_get_context();
  uint64_t user_id = 0;
  // A slot with no secure user id still gets a token, carrying user id 0.
  if (fp_db_get_secure_user_id(context->user_db, context->active_gid, slot, &user_id) != 0) user_id = 0;
  uint64_t authenticator_id = 0;
  if (fp_db_get_authenticator_id(context->user_db, &authenticator_id) != 0) return FP_TA_ERR_BAD_PARAM;
  uint8_t token[HW_AUTH_TOKEN_SIZE];
  // Layout: version, challenge at 1, user id at 9, authenticator id at 17, type at 25, identify
  // time at 29.
  token[0] = HW_AUTH_TOKEN_VERSION;
  put_le64(token + 1, g_state.auth_challenge);
  put_le64(token + 9, user_id);
  put_le64(token + 17, authenticator_id);
  put_be(token + kAuthenticatorTypeAt, HW_AUTH_FINGERPRINT, 4);
  put_be(token + 29, context->last_identify.time, 8);
  // The token is built on the stack, so out is written only once the HMAC has succeeded.
  int rc = fp_hmac_sha256(token, HW_AUTH_TOKEN_SIGNED_BYTES, g_state.token_key, FP_HW_AUTH_KEY_BYTES,
                          token + HW_AUTH_TOKEN_SIGNED_BYTES);
  if (rc != 0) {
    FP_LOGT(FP_TAG, "%s failed to create HMAC, error %d", "get_auth_result", rc);
    return FP_TA_ERR_STORE;
  }
  memcpy(out, token, HW_AUTH_TOKEN_SIZE);
  return 0;
}

int32_t fp_ta_hw_auth_secure_compare(const uint8_t* a, const uint8_t* b, uint32_t n) {
  uint8_t diff = 0;
  // Every byte is ORed in without exiting early; n = 0 gives 0.
  for (uint32_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff;
}
