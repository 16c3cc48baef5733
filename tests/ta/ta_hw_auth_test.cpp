// Hardware authentication tokens: the key from the keymaster application,
// enrolment challenges, incoming tokens minted by an independent Python
// writer, and issued tokens checked with the openssl command line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fp_db.h"
#include "fp_ta.h"
#include "fp_ta_context.h"
#include "fp_ta_hw_auth.h"
#include "fp_ta_platform.h"
#include "qseecom/keymaster.h"
#include "qseecom/ta_loader.h"
#include "ta_test_util.h"
#include "tee/device_secret.h"
#include "tee/hmac.h"
#include "tee/inter_app.h"
#include "tee/log.h"
#include "tee/random.h"
#include "tee/time.h"

namespace {

using fp::test::from_hex;
using fp::test::to_hex;
using fp::test::wrapped_key_from_keymaster;

// The 32-byte key 0xC0, 0xC1, … 0xDF. SetUp stores it as the keymaster token key, mint gives it to
// the Python writer, and the openssl check uses it, so all three sign with the same bytes.
std::vector<uint8_t> test_key() {
  std::vector<uint8_t> k(32);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(0xC0 + i);
  return k;
}

// Runs fp_hw_token.py with the hex key, version, challenge, user id, the fixed 77, the type and
// the fixed 123456, then parses its hex output. A failing command is recorded by EXPECT_EQ but
// still returns whatever was printed, so callers check the 69-byte size or the verdict.
std::vector<uint8_t> mint(uint64_t challenge, uint64_t user_id, int version = 0, uint32_t type = HW_AUTH_PASSWORD,
                          const std::vector<uint8_t>& key = test_key()) {
  std::string out;
  std::string cmd = fp::test::python_tool("fp_hw_token.py") + " " + to_hex(key) + " " + std::to_string(version) + " " +
                    std::to_string(challenge) + " " + std::to_string(user_id) + " 77 " + std::to_string(type) + " 123456";
  EXPECT_EQ(fp::test::run_command(cmd, {}, &out), 0);
  return from_hex(out);
}

class HwAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    // The virtual clock set below lets ChallengeAgeBoundary move time by exact amounts instead of
    // waiting.
    qsee_log_set_mask(0x18);
    tee_log_clear();
    tee_time_use_virtual(1000000);
    fp::test::install_test_device_secret();
    // The order matters. The keymaster image and the stored key must exist before
    // wrapped_key_from_keymaster can seal it, and the wrapped key must sit in the hw_auth slot
    // before fp_ta_hw_auth_init unwraps it.
    root_.install_image("keymaster64", "/system/etc/firmware");
    std::vector<uint8_t> key = test_key();
    ASSERT_EQ(tee_secret_file_set(KEYMASTER_AUTH_TOKEN_KEY_PATH, key.data(), 32), 0);
    std::vector<uint8_t> wrapped = wrapped_key_from_keymaster();
    fp_hw_auth_wrapped_key* w = fp_ta_hw_auth_wrapped_key();
    w->length = static_cast<uint32_t>(wrapped.size());
    memcpy(w->data, wrapped.data(), wrapped.size());
    ASSERT_EQ(fp_ta_hw_auth_init(), 0);
    // Exactly one success line means SetUp's init unwrapped the key from keymaster64 and did not
    // fall back to anything else.
    EXPECT_EQ(fp::test::log_has("\"fpCoreTA fp_ta_hw_auth \"\"fp_ta_hw_auth_unwrap_key success, send_app_name:keymaster64\""),
              1u);
    ctx_ = fp_ta_get_context();
  }
  // Tests switch to virtual time and scripted or failing randomness, so both are restored here. A
  // database created by a test is destroyed so the next test starts without one.
  void TearDown() override {
    tee_time_use_real();
    tee_random_use_system();
    if (ctx_ != nullptr && ctx_->user_db != nullptr) fp_db_destroy(&ctx_->user_db);
  }

  // Fails the test on a zero challenge, because a zero outgoing challenge is what
  // validate_incoming_token reads as "none issued".
  uint64_t challenge() {
    uint64_t c = 0;
    EXPECT_EQ(get_enrol_challenge(&c), 0);
    EXPECT_NE(c, 0u);
    return c;
  }

  fp::test::DeviceRoot root_;
  fp_ta_context* ctx_ = nullptr;
};

TEST_F(HwAuth, PythonMintedTokenIsAcceptedAndGivesItsUserId) {
  uint64_t c = challenge();
  std::vector<uint8_t> token = mint(c, 0x1122334455667788ull);
  // 69 bytes is the token size every test passes to authorize_enrol.
  ASSERT_EQ(token.size(), 69u);
  ASSERT_EQ(authorize_enrol(token.data(), 69), 0);
  uint64_t suid = 0;
  // get_secure_user_id reports success with 1, not 0, and hands back the user id from the stored
  // token.
  EXPECT_EQ(get_secure_user_id(&suid), 1);
  EXPECT_EQ(suid, 0x1122334455667788ull);
  // A token under another key is not.
  EXPECT_EQ(authorize_enrol(mint(c, 1, 0, HW_AUTH_PASSWORD, std::vector<uint8_t>(32, 1)).data(), 69),
            FP_TA_ERR_BAD_PARAM);
  // The count is 1, so only the wrongly keyed token logged a mismatch; the correct one logged
  // nothing.
  EXPECT_EQ(fp::test::log_has("validate_incoming_token HMAC doesn't match"), 1u);
}

// Only version 0 of the password authenticator authorises an enrolment: a
// correctly signed token of another kind is refused as a forged one, with
// its log line, and leaves no token that END_ENROLL could take.
TEST_F(HwAuth, OnlyPasswordTokensOfVersionZeroAuthorise) {
  const uint64_t c = challenge();
  struct Kind {
    int version;
    uint32_t type;
  } refused[] = {{0, HW_AUTH_FINGERPRINT}, {1, HW_AUTH_PASSWORD}, {7, HW_AUTH_PASSWORD}, {0, 0},
                 {0, 3},  {0, 0x01000000}, {0, 0xFFFFFFFF}};
  for (const Kind& k : refused) {
    SCOPED_TRACE(::testing::Message() << "version " << k.version << " type " << k.type);
    // Clearing the log before each kind makes the count of 1 below belong to this kind alone.
    tee_log_clear();
    EXPECT_EQ(authorize_enrol(mint(c, 1, k.version, k.type).data(), 69), FP_TA_ERR_BAD_PARAM);
    EXPECT_EQ(fp::test::log_has("\"fpCoreTA fp_ta_hw_auth \"\"validate_incoming_token HMAC doesn't match\""), 1u);
    // Preset to 9 so the check can see that a refused token leaves the output untouched.
    uint64_t suid = 9;
    EXPECT_EQ(get_secure_user_id(&suid), FP_TA_ERR_BAD_PARAM);
    EXPECT_EQ(suid, 9u);
  }
  // The challenge is still live after seven refusals, so a refused token does not use it up.
  EXPECT_EQ(authorize_enrol(mint(c, 1).data(), 69), 0);
}

// A challenge that has been used up refuses the token made for it.
TEST_F(HwAuth, AClearedChallengeRefusesItsToken) {
  const std::vector<uint8_t> token = mint(challenge(), 5);
  ASSERT_EQ(authorize_enrol(token.data(), 69), 0);
  clear_enrol_challenge();
  EXPECT_EQ(authorize_enrol(token.data(), 69), FP_TA_ERR_BAD_PARAM);
  // After clearing, the outgoing challenge is zero. That check refuses the token before any
  // signature or age check.
  EXPECT_EQ(fp::test::log_has("validate_incoming_token outgoing_challenge is zero!!!!!"), 1u);
  uint64_t suid = 9;
  EXPECT_EQ(get_secure_user_id(&suid), FP_TA_ERR_BAD_PARAM);
}

TEST_F(HwAuth, ChallengeAgeBoundary) {
  uint64_t c = challenge();
  std::vector<uint8_t> token = mint(c, 5);
  // 600000 units of virtual time after the challenge is still accepted; one unit more is refused,
  // so the age limit is inclusive.
  tee_time_advance(600000);
  EXPECT_EQ(authorize_enrol(token.data(), 69), 0);
  tee_time_advance(1);
  EXPECT_EQ(authorize_enrol(token.data(), 69), FP_TA_ERR_EXPIRED);
  uint64_t suid = 9;
  EXPECT_EQ(get_secure_user_id(&suid), FP_TA_ERR_EXPIRED);  // the stored token is checked again
  EXPECT_EQ(suid, 9u);
  // Two lines: one from the refused authorize_enrol and one from get_secure_user_id re-checking
  // the token stored earlier.
  EXPECT_EQ(fp::test::log_has("\"fpCoreTA fp_ta_hw_auth \"\"validate_incoming_token challenge expired\""), 2u);
}

TEST_F(HwAuth, EveryFlippedBitIsRefused) {
  uint64_t c = challenge();
  const std::vector<uint8_t> token = mint(c, 5);
  // Every one of the 69 × 8 = 552 bits is flipped in turn. For example, bit 13 flips mask 1 << 5
  // in byte 1.
  for (size_t bit = 0; bit < 69 * 8; ++bit) {
    std::vector<uint8_t> bad = token;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    ASSERT_EQ(authorize_enrol(bad.data(), 69), FP_TA_ERR_BAD_PARAM) << "bit " << bit;
  }
  // The untouched token still passes, so none of the refusals cleared the challenge.
  EXPECT_EQ(authorize_enrol(token.data(), 69), 0);
}

TEST_F(HwAuth, ChallengesAndShortTokens) {
  // No challenge issued yet.
  ASSERT_EQ(fp_ta_hw_auth_init(), 0);
  // Challenge 1 is signed correctly, but no challenge has been issued since init, so the zero
  // check refuses it.
  std::vector<uint8_t> token = mint(1, 5);
  EXPECT_EQ(authorize_enrol(token.data(), 69), FP_TA_ERR_BAD_PARAM);
  EXPECT_EQ(fp::test::log_has("validate_incoming_token outgoing_challenge is zero!!!!!"), 1u);
  // A second challenge replaces the first.
  uint64_t first = challenge();
  uint64_t second = challenge();
  EXPECT_EQ(authorize_enrol(mint(first, 5).data(), 69), FP_TA_ERR_BAD_PARAM);
  EXPECT_EQ(fp::test::log_has("validate_incoming_token challenge is not identical"), 1u);
  token = mint(second, 5);
  EXPECT_EQ(authorize_enrol(token.data(), 69), 0);
  // One byte short is refused before any validation, even though the same token was just accepted
  // at 69.
  EXPECT_EQ(authorize_enrol(token.data(), 68), FP_TA_ERR_BAD_PARAM);
  EXPECT_EQ(fp::test::log_has("authorize_enrol buffer size too small for token"), 1u);
  // A failing HMAC computation shows up as FP_TA_ERR_STORE, not as a bad token.
  tee_hmac_fail_next(1);
  EXPECT_EQ(authorize_enrol(token.data(), 69), FP_TA_ERR_STORE);
}

TEST_F(HwAuth, ChallengeGeneratorNeverHandsOutZero) {
  // Five zero draws, then a value: that value.
  std::vector<uint8_t> script(5 * 8, 0);
  // Each draw takes 8 bytes. This one reads as 1, so the bytes are read least significant first.
  for (uint8_t b : {1, 0, 0, 0, 0, 0, 0, 0}) script.push_back(b);
  tee_random_use_script(script.data(), static_cast<uint32_t>(script.size()));
  uint64_t c = 0;
  EXPECT_EQ(get_enrol_challenge(&c), 0);
  EXPECT_EQ(c, 1u);
  // Six zero draws: a failure, and no challenge stays behind.
  script.assign(6 * 8, 0);
  tee_random_use_script(script.data(), static_cast<uint32_t>(script.size()));
  // Preset to 9 so the check can see the failure writes 0 rather than leaving the old value.
  c = 9;
  EXPECT_EQ(get_enrol_challenge(&c), -1);
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(fp::test::log_has("get_enrol_challenge: retrieve fp_secure_random returned error: -1"), 1u);
  // After the failed draw, a token for challenge 0 meets the zero-challenge check, so no earlier
  // challenge survived.
  EXPECT_EQ(authorize_enrol(mint(0, 5).data(), 69), FP_TA_ERR_BAD_PARAM);
  EXPECT_EQ(fp::test::log_has("outgoing_challenge is zero"), 1u);
  // A failing source.
  tee_random_use_failing(3);
  EXPECT_EQ(get_enrol_challenge(&c), -1);
  EXPECT_EQ(c, 0u);
}

TEST_F(HwAuth, IssuedTokensVerifyWithOpenssl) {
  // The two fingerprints go into gid 11 at slots 0 and 1. Slot 4 stays empty.
  ASSERT_EQ(fp_db_create(&ctx_->user_db, nullptr, 0), 0);
  ctx_->active_gid = 11;
  for (uint64_t suid : {0xAAAAull, 0xBBBBull}) {
    auto* p = static_cast<uint8_t*>(fp_ta_malloc(8));
    memset(p, 'O', 8);
    template_t t{p, 8};
    ASSERT_EQ(fp_db_add_fingerprint(ctx_->user_db, 11, suid, &t, nullptr), 0);
  }
  ASSERT_EQ(set_auth_challenge(0x0102030405060708ull), 0);
  EXPECT_EQ(get_auth_challenge(), 0x0102030405060708ull);
  EXPECT_EQ(ctx_->last_identify.time, ~0ull);  // cleared by the new authentication
  for (uint32_t slot : {0u, 1u, 4u}) {
    SCOPED_TRACE(slot);
    // The timestamp ends in the slot number, so each issued token's bytes 29..36 can be checked
    // exactly.
    ctx_->last_identify.time = 0x0000012345678900ull + slot;
    uint8_t token[69];
    ASSERT_EQ(get_auth_result(token, sizeof token, slot), 0);
    EXPECT_EQ(token[0], 0);
    // Token layout: byte 0 version, 1..8 challenge, 9..16 user id, 17..24 authenticator id (read
    // in host order), 25..28 type, 29..36 timestamp (big-endian, as the hex checks show), 37..68
    // the MAC.
    uint64_t challenge_le, user_le, auth_le;
    memcpy(&challenge_le, token + 1, 8);
    memcpy(&user_le, token + 9, 8);
    memcpy(&auth_le, token + 17, 8);
    EXPECT_EQ(challenge_le, 0x0102030405060708ull);
    EXPECT_EQ(user_le, slot == 0 ? 0xAAAAull : slot == 1 ? 0xBBBBull : 0u);  // a free slot gives user id 0
    EXPECT_EQ(auth_le, ctx_->user_db->authenticator_id);
    EXPECT_EQ(to_hex(token + 25, 4), "00000002");
    EXPECT_EQ(to_hex(token + 29, 8), "00000123456789" + std::string(slot == 0 ? "00" : slot == 1 ? "01" : "04"));
    std::string out;
    // An HMAC-SHA256 over the first 37 bytes, computed by openssl with the test key, must appear
    // in its output as the hex of the token's last 32 bytes.
    ASSERT_EQ(fp::test::run_command("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + to_hex(test_key()),
                                    std::vector<uint8_t>(token, token + 37), &out),
              0);
    EXPECT_NE(out.find(to_hex(token + 37, 32)), std::string::npos) << out;
  }
}

TEST_F(HwAuth, IssuingFailuresWriteNothing) {
  uint8_t token[69];
  // 0xEE everywhere, so the final check can show that no failing call wrote a single byte.
  memset(token, 0xEE, sizeof token);
  EXPECT_EQ(get_auth_result(token, 68, 0), FP_TA_ERR_BAD_PARAM);
  // Enough room, but no user database has been created yet, so there is nothing to issue from.
  EXPECT_EQ(get_auth_result(token, 69, 0), FP_TA_ERR_BAD_PARAM);  // no database
  ASSERT_EQ(fp_db_create(&ctx_->user_db, nullptr, 0), 0);
  tee_hmac_fail_next(1);
  EXPECT_EQ(get_auth_result(token, 69, 0), FP_TA_ERR_STORE);
  EXPECT_EQ(fp::test::log_has("get_auth_result failed to create HMAC, error -1"), 1u);
  EXPECT_EQ(std::vector<uint8_t>(token, token + 69), std::vector<uint8_t>(69, 0xEE));
}

TEST_F(HwAuth, KeysThatAreNotFromKeymasterAreRefused) {
  ASSERT_EQ(fp_db_create(&ctx_->user_db, nullptr, 0), 0);
  uint64_t c = challenge();
  const std::vector<uint8_t> token = mint(c, 5);
  std::vector<uint8_t> key = test_key();
  uint8_t sealed[200];
  // In/out: the sealed length going in and the length written coming out. It is reset before each
  // reuse.
  uint32_t sealed_length = sizeof sealed;
  uint8_t out[69];
  // From another application: -2, and the key is not valid any more.
  ASSERT_EQ(qsee_encapsulate_inter_app_message("othertrustedapp", key.data(), 32, sealed, &sealed_length), 0);
  EXPECT_EQ(fp_ta_hw_auth_set_key(sealed, sealed_length), -2);
  EXPECT_EQ(fp::test::log_has("fp_ta_hw_auth_unwrap_key: received message from wrong app: othertrustedapp"), 1u);
  EXPECT_EQ(authorize_enrol(token.data(), 69), FP_TA_ERR_BAD_PARAM);
  EXPECT_EQ(fp::test::log_has("validate_incoming_token key for hmac validation not initialized"), 1u);
  EXPECT_EQ(get_auth_result(out, 69, 0), FP_TA_ERR_BAD_PARAM);  // nothing is signed without a key
  // Tampered, or not a 32-byte key: -1.
  ASSERT_EQ(qsee_encapsulate_inter_app_message("keymaster64", key.data(), 32, sealed, &sealed_length), 0);
  // One flipped bit inside the sealed message must make unwrapping fail.
  sealed[60] ^= 1;
  EXPECT_EQ(fp_ta_hw_auth_set_key(sealed, sealed_length), -1);
  sealed_length = sizeof sealed;
  ASSERT_EQ(qsee_encapsulate_inter_app_message("keymaster64", key.data(), 16, sealed, &sealed_length), 0);
  EXPECT_EQ(fp_ta_hw_auth_set_key(sealed, sealed_length), -1);
  // A null message of length 0 is refused the same way as a tampered one.
  EXPECT_EQ(fp_ta_hw_auth_set_key(nullptr, 0), -1);
  EXPECT_EQ(get_auth_result(out, 69, 0), FP_TA_ERR_BAD_PARAM);
  // INIT without a wrapped key: -1, no key.
  fp_ta_hw_auth_wrapped_key()->length = 0;
  EXPECT_EQ(fp_ta_hw_auth_init(), -1);
  EXPECT_EQ(get_auth_result(out, 69, 0), FP_TA_ERR_BAD_PARAM);
  // The right message again: the key is back.
  sealed_length = sizeof sealed;
  ASSERT_EQ(qsee_encapsulate_inter_app_message("keymaster64", key.data(), 32, sealed, &sealed_length), 0);
  EXPECT_EQ(fp_ta_hw_auth_set_key(sealed, sealed_length), 0);
  EXPECT_EQ(get_auth_result(out, 69, 0), 0);
  // The log was not cleared in this test, so the two lines are SetUp's unwrap and the final
  // set_key.
  EXPECT_EQ(fp::test::log_has("ta->hmac_size 32"), 2u);
}

TEST_F(HwAuth, SecureCompare) {
  const uint8_t a[4] = {1, 2, 3, 4};
  const uint8_t b[4] = {1, 2, 3, 5};
  EXPECT_EQ(fp_ta_hw_auth_secure_compare(a, a, 4), 0);
  EXPECT_NE(fp_ta_hw_auth_secure_compare(a, b, 4), 0);
  // Only the first n bytes are compared: with 3, the differing fourth byte is ignored and the
  // result is 0.
  EXPECT_EQ(fp_ta_hw_auth_secure_compare(a, b, 3), 0);
}

}  // namespace
