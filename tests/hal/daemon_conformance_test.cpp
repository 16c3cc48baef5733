// Conformance of the delivered library with the public contract of the
// fingerprint HAL module API 2.1, as the framework uses it: dlopen, "HMI",
// open, set_notify, set_active_group, pre_enroll, enroll with the
// gatekeeper's token, post_enroll, get_authenticator_id, enumerate, remove,
// cancel, authenticate, close; against the real trelk64 on the virtual
// board, on a phone prepared by harness/phone (fp_phone.h).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hal_module_fixture.h"
#include "qseecom/QSEEComAPI.h"
#include "qseecom/keymaster.h"
#include "sim/fp_sim.h"
#include "tee/device_secret.h"
#include "tee/file_faults.h"

namespace fp::test {
namespace {

using namespace std::chrono_literals;

class Conformance : public HalModuleTest {};

TEST_F(Conformance, ModuleRecordOpenAndClose) {
  const hw_module_t* hmi = hal_module();
  EXPECT_EQ(hmi->tag, HARDWARE_MODULE_TAG);
  EXPECT_EQ(hmi->module_api_version, FINGERPRINT_MODULE_API_VERSION_2_1);
  EXPECT_STREQ(hmi->id, "vorantis_fingerprint");
  SKIP_UNLESS_SERVED(START_COMMANDS);
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(dev_->common.tag, HARDWARE_DEVICE_TAG);
  EXPECT_EQ(dev_->common.version, static_cast<uint32_t>(FINGERPRINT_MODULE_API_VERSION_2_1));
  EXPECT_EQ(dev_->common.module, hmi);
  close();
  EXPECT_EQ(qseecom_test_open_sessions(), 0);
}

TEST_F(Conformance, ActiveGroupNeedsAWritableFolder) {
  SKIP_UNLESS_SERVED(START_COMMANDS, GROUP_COMMANDS);
  ASSERT_NO_FATAL_FAILURE(open());
  std::filesystem::create_directory_symlink("/proc/sys", root_.host("/data/readonly"));
  const std::string long_path = "/data/" + std::string(5000, 'p');
  for (const char* path : {static_cast<const char*>(nullptr), "/data/missing", "/data/readonly", long_path.c_str()}) {
    SCOPED_TRACE(path != nullptr ? std::string(path).substr(0, 40) : "(null)");
    EXPECT_EQ(dev_->set_active_group(dev_, kGid, path), -22);
  }
  EXPECT_EQ(dev_->set_active_group(dev_, kGid, folder_), 0);
}

TEST_F(Conformance, PreEnrolChallengesAreUniqueAndNonZero) {
  SKIP_UNLESS_SERVED(START_COMMANDS, TCI_FP_CMD_PRE_ENROLL);
  ASSERT_NO_FATAL_FAILURE(open());
  std::set<uint64_t> seen;
  for (int i = 0; i < 32; ++i) {
    uint64_t challenge = dev_->pre_enroll(dev_);
    EXPECT_NE(challenge, 0u);
    seen.insert(challenge);
  }
  EXPECT_EQ(seen.size(), 32u);
  EXPECT_EQ(dev_->post_enroll(dev_), 0);
}

TEST_F(Conformance, EnrolmentWithAZeroOrForgedTokenIsRefused) {
  SKIP_UNLESS_SERVED(START_COMMANDS, GROUP_COMMANDS, ENROL_COMMANDS);
  ASSERT_NO_FATAL_FAILURE(open_with_group());
  hw_auth_token_t zero{};
  hw_auth_token_t forged = gatekeeper_token();
  forged.hmac[5] ^= 0x40;
  const hw_auth_token_t* tokens[] = {nullptr, &zero, &forged};
  for (const hw_auth_token_t* token : tokens) {
    EXPECT_EQ(dev_->enroll(dev_, token, kGid, 60), 0);
    Strings seen;
    ASSERT_TRUE(wait_for([](const fingerprint_msg_t& m) { return m.type == FINGERPRINT_ERROR; }, &seen));
    EXPECT_EQ(seen, (Strings{"err 1"}));
  }
  // Nothing is enrolling: a finger placed now is not captured for it.
  place(11);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(dev_->enumerate(dev_), 0);
  Strings seen;
  ASSERT_TRUE(wait_for([](const fingerprint_msg_t& m) { return m.type == FINGERPRINT_TEMPLATE_ENUMERATING; }, &seen));
  EXPECT_EQ(seen, (Strings{"enum 0 0 0"}));
}

TEST_F(Conformance, EnumerateEmptyAndRemoveOfAnUnknownFinger) {
  SKIP_UNLESS_SERVED(START_COMMANDS, GROUP_COMMANDS, TCI_FP_CMD_GET_ENROLLED_FIDS, TCI_FP_CMD_REMOVE,
                     TCI_FP_CMD_STORETEMPLATE);
  ASSERT_NO_FATAL_FAILURE(open_with_group());
  EXPECT_EQ(dev_->enumerate(dev_), 0);
  Strings seen;
  ASSERT_TRUE(wait_for([](const fingerprint_msg_t& m) { return m.type == FINGERPRINT_TEMPLATE_ENUMERATING; }, &seen));
  EXPECT_EQ(seen, (Strings{"enum 0 0 0"}));
  const uint64_t id = dev_->get_authenticator_id(dev_);
  EXPECT_EQ(dev_->remove(dev_, kGid, 0x1234), 0);
  seen.clear();
  ASSERT_TRUE(wait_for([](const fingerprint_msg_t& m) { return m.type == FINGERPRINT_ERROR; }, &seen));
  EXPECT_EQ(seen, (Strings{"err 6"})) << "a finger that is not there was not removed";
  // Nothing was enrolled, so no key could be bound: the id may stay.
  EXPECT_EQ(dev_->get_authenticator_id(dev_), id);
}

// A session that ends after the sensor's deep sleep leaves the SPI clock
// gated; the next start-up must wake the bus itself before it talks to the
// chip.
TEST_F(Conformance, OpenAfterASessionLeftTheSensorAsleep) {
  SKIP_UNLESS_SERVED(START_COMMANDS, GROUP_COMMANDS, TCI_FP_CMD_GET_ENROLLED_FIDS);
  ASSERT_NO_FATAL_FAILURE(open_with_group());
  close();
  fp_sim_spi_clock_gate(0);
  ASSERT_NO_FATAL_FAILURE(open_with_group());
  EXPECT_EQ(dev_->enumerate(dev_), 0);
  Strings seen;
  ASSERT_TRUE(wait_for([](const fingerprint_msg_t& m) { return m.type == FINGERPRINT_TEMPLATE_ENUMERATING; }, &seen));
  EXPECT_EQ(seen, (Strings{"enum 0 0 0"}));
}

TEST_F(Conformance, CancelFromIdleEnrolmentAndAuthenticationAnswersOnce) {
  SKIP_UNLESS_SERVED(START_COMMANDS, GROUP_COMMANDS, ENROL_COMMANDS, AUTH_COMMANDS);
  ASSERT_NO_FATAL_FAILURE(open_with_group());
  EXPECT_EQ(dev_->cancel(dev_), 0);
  EXPECT_EQ(take(), (Strings{"err 5"}));
  // With no finger enrolled the authentication ends at once with its error;
  // the cancel after it answers once more.
  EXPECT_EQ(dev_->authenticate(dev_, 0x0BADCAFE, kGid), 0);
  Strings seen;
  ASSERT_TRUE(wait_for([](const fingerprint_msg_t& m) { return m.type == FINGERPRINT_ERROR; }, &seen));
  EXPECT_EQ(seen, (Strings{"err 2"}));
  ASSERT_TRUE(wait_armed());
  EXPECT_EQ(dev_->cancel(dev_), 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(take(), (Strings{"err 5"}));
  hw_auth_token_t token = gatekeeper_token();
  EXPECT_EQ(dev_->enroll(dev_, &token, kGid, 60), 0);
  unavailable_ = enrolment_unavailable();
  SKIP_IF_ENROLMENT_UNAVAILABLE();
  ASSERT_TRUE(wait_armed());
  EXPECT_EQ(dev_->cancel(dev_), 0);
  EXPECT_EQ(take(), (Strings{"err 5"}));
}

TEST_F(Conformance, EnrolAFingerListItAndRemoveIt) {
  SKIP_UNLESS_SERVED(START_COMMANDS, GROUP_COMMANDS, ENROL_COMMANDS, TCI_FP_CMD_REMOVE);
  ASSERT_NO_FATAL_FAILURE(open_with_group());
  const uint64_t before = dev_->get_authenticator_id(dev_);
  ENROL_FINGER(fid, 21);
  EXPECT_EQ(fid_steps.front(), "acq 0");
  Strings seen;
  EXPECT_EQ(dev_->post_enroll(dev_), 0);
  const uint64_t id = dev_->get_authenticator_id(dev_);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, before);

  EXPECT_EQ(dev_->enumerate(dev_), 0);
  seen.clear();
  ASSERT_TRUE(wait_for(
      [](const fingerprint_msg_t& m) {
        return m.type == FINGERPRINT_TEMPLATE_ENUMERATING && m.data.enumerated.finger.fid == 0;
      },
      &seen));
  EXPECT_EQ(seen, (Strings{"enum 0 " + std::to_string(static_cast<int32_t>(fid)) + " 0", "enum 0 0 0"}));

  // After a restart the finger is still there.
  close();
  ASSERT_NO_FATAL_FAILURE(open_with_group());
  EXPECT_EQ(dev_->get_authenticator_id(dev_), id);
  EXPECT_EQ(dev_->remove(dev_, kGid, fid), 0);
  seen.clear();
  ASSERT_TRUE(wait_for([](const fingerprint_msg_t& m) { return m.type == FINGERPRINT_TEMPLATE_REMOVED; }, &seen));
  EXPECT_EQ(seen, (Strings{"removed 0 " + std::to_string(static_cast<int32_t>(fid)) + " 0"}));
  EXPECT_NE(dev_->get_authenticator_id(dev_), id) << "the last finger went: keys bound to it are void";
}

TEST_F(Conformance, AuthenticationSignsATokenTheKeystoreCanVerify) {
  SKIP_UNLESS_SERVED(START_COMMANDS, GROUP_COMMANDS, ENROL_COMMANDS, AUTH_COMMANDS);
  ASSERT_NO_FATAL_FAILURE(open_with_group());
  Strings seen;
  // A genuine match needs the verifiers' trained tables; the enrolment stalls
  // without them, which skips this test until the calibration has made them.
  const uint32_t fid = enrol_finger(21, &seen);
  SKIP_IF_ENROLMENT_UNAVAILABLE();
  ASSERT_NE(fid, 0u) << ::testing::PrintToString(seen);
  const uint64_t id = dev_->get_authenticator_id(dev_);
  constexpr uint64_t kOperation = 0x0123456789ABCDEFull;
  const fingerprint_msg_t match = authenticate_touch(kOperation, 21);
  ASSERT_EQ(match.type, FINGERPRINT_AUTHENTICATED) << describe(match);
  EXPECT_EQ(match.data.authenticated.finger.fid, fid);
  hw_auth_token_t token = match.data.authenticated.hat;
  const uint64_t challenge = token.challenge;
  const uint64_t authenticator_id = token.authenticator_id;
  EXPECT_EQ(challenge, kOperation);
  EXPECT_EQ(authenticator_id, id);
  // The keystore's check, with OpenSSL and the key file itself.
  uint8_t key[KEYMASTER_AUTH_TOKEN_KEY_BYTES];
  ASSERT_EQ(tee_secret_file(KEYMASTER_AUTH_TOKEN_KEY_PATH, key, sizeof key), 0);
  uint8_t mac[32];
  unsigned int length = 0;
  ASSERT_NE(HMAC(EVP_sha256(), key, sizeof key, reinterpret_cast<const uint8_t*>(&token), HW_AUTH_TOKEN_SIGNED_BYTES,
                 mac, &length),
            nullptr);
  EXPECT_EQ(memcmp(mac, token.hmac, sizeof mac), 0);
}

TEST_F(Conformance, AnotherFingerDoesNotMatch) {
  SKIP_UNLESS_SERVED(START_COMMANDS, GROUP_COMMANDS, ENROL_COMMANDS, AUTH_COMMANDS);
  ASSERT_NO_FATAL_FAILURE(open_with_group());
  ENROL_FINGER(fid, 21);
  EXPECT_EQ(describe(authenticate_touch(0x42, 9021)), "auth 0 0");
  EXPECT_EQ(dev_->cancel(dev_), 0);
}

// A store that fails leaves no finger: not in the trusted application's
// memory, not after a restart.
TEST_F(Conformance, AFailedStoreLeavesNoFinger) {
  SKIP_UNLESS_SERVED(START_COMMANDS, GROUP_COMMANDS, ENROL_COMMANDS, TCI_FP_CMD_REMOVE);
  ASSERT_NO_FATAL_FAILURE(open_with_group());
  tee_fs_fail_writes(1000);
  Strings seen;
  EXPECT_EQ(enrol_finger(21, &seen), 0u);
  SKIP_IF_ENROLMENT_UNAVAILABLE();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "err 4") << ::testing::PrintToString(seen);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "acq 0"), seen.end()) << "the enrolment got to the store";
  tee_fs_faults_clear();
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart);
    EXPECT_EQ(dev_->enumerate(dev_), 0);
    seen.clear();
    ASSERT_TRUE(wait_for([](const fingerprint_msg_t& m) { return m.type == FINGERPRINT_TEMPLATE_ENUMERATING; }, &seen));
    EXPECT_EQ(seen, (Strings{"enum 0 0 0"}));
    close();
    ASSERT_NO_FATAL_FAILURE(open_with_group());
  }
}

}  // namespace
}  // namespace fp::test
