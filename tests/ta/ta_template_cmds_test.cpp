// The stored fingers through the commands: a database written by the
// independent Python writer is loaded, listed, counted, measured, removed
// from and stored again, and the stored file read back by the Python
// readers; the enrolment challenge and the token that authorises an
// enrolment, minted by the Python token writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fp_ta_context.h"
#include "fp_ta_db_fs.h"
#include "sim/fp_sim.h"
#include "ta_cmd_fixture.h"
#include "ta_test_util.h"
#include "tee/file_faults.h"
#include "tee/time.h"
#include "vorantis_spi.h"

namespace fp::test {
namespace {

const std::string kNonce(64, 'a');
const std::string kIdA = "00000007" + std::string(56, '1');  // finger id 7
const std::string kIdC = "0a0b0c0d" + std::string(56, '2');  // finger id 0x0a0b0c0d
constexpr uint64_t kAuthenticatorId = 0x1122334455667788ull;

// Group 7 with fingers in slots 0 and 2 (blobs of 9 and 11 bytes).
const std::string kBlobA = empty_finger_hex();
const std::string kBlobC = empty_finger_hex(2);
std::string two_fingers_json() {
  return "{\"version\": 4, \"authenticator_id\": " + std::to_string(kAuthenticatorId) +
         ", \"user\": {\"gid\": 7, \"creation_nonce\": \"" + kNonce + "\", \"update_nonce\": \"" + kNonce +
         "\", \"slots\": [{\"id\": \"" + kIdA + "\", \"suid\": 41, \"blob\": \"" + kBlobA + "\"}, null, {\"id\": \"" +
         kIdC + "\", \"suid\": 42, \"blob\": \"" + kBlobC + "\"}, null, null]}}";
}

class Templates : public TaCommandTest {
 protected:
  void load_two_fingers() {
    store_database_file(7, two_fingers_json());
    start(0x0415, 7);
  }
  uint32_t count() { return send(TCI_FP_CMD_GET_TEMPLATE_COUNT).u32(4); }
};

TEST_F(Templates, StoredFingersAreListedCountedAndMeasured) {
  start(0x0415, 0);
  store_database_file(7, two_fingers_json());
  EXPECT_EQ(count(), 0u);
  // Selecting the group alone reads nothing; loading does.
  ASSERT_EQ(send(TCI_FP_CMD_SET_ACTIVE_GROUP, Params().u32(7)).status, 0);
  EXPECT_EQ(count(), 0u);
  ASSERT_EQ(send(TCI_FP_CMD_LOAD_TEMPLATE).status, 0);
  EXPECT_EQ(count(), 2u);

  CmdReply fids = send(TCI_FP_CMD_GET_ENROLLED_FIDS);
  EXPECT_EQ(fids.status, 0);
  EXPECT_EQ(fids.length, 28u);
  EXPECT_EQ(fids.u32(4), 7u);
  EXPECT_EQ(fids.u32(8), 0x0a0b0c0du);
  EXPECT_EQ(fids.bytes(12, 12), std::vector<uint8_t>(12, 0));
  EXPECT_EQ(fids.u32(24), 2u);

  CmdReply db_id = send(TCI_FP_CMD_GET_TEMPLATE_DB_ID);
  EXPECT_EQ(db_id.status, 0);
  EXPECT_EQ(db_id.u32(4), 0u);
  EXPECT_EQ(db_id.u64(8), kAuthenticatorId);

  // 25 bytes of frame, 72 of user block, 4 per slot, 44 and the blob per finger.
  CmdReply size = send(TCI_FP_CMD_GET_TEMPLATE_SIZE);
  EXPECT_EQ(size.status, 0);
  EXPECT_EQ(size.u32(4), 25u + 72 + 4 * 5 + 44 + 9 + 44 + 11);
}

TEST_F(Templates, RemoveThenStoreWritesTheRemainingFinger) {
  load_two_fingers();
  uint32_t size_before_remove = send(TCI_FP_CMD_GET_TEMPLATE_SIZE).u32(4);
  ASSERT_EQ(send(TCI_FP_CMD_CHECK_FINGER_PRESENT).status, 0);
  CmdReply removed = send(TCI_FP_CMD_REMOVE, Params().u32(7).u32(7));
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.length, 4u);
  EXPECT_EQ(vorantis_spi_is_open(), 0) << "REMOVE switches the sensor's clock off";
  EXPECT_EQ(count(), 1u);
  uint32_t size = send(TCI_FP_CMD_GET_TEMPLATE_SIZE).u32(4);
  EXPECT_EQ(size, size_before_remove - 44 - 9);
  CmdReply stored = send(TCI_FP_CMD_STORETEMPLATE);
  EXPECT_EQ(stored.status, 0);
  EXPECT_EQ(stored.length, 12u);
  EXPECT_EQ(stored.u32(4), 0u);
  EXPECT_EQ(stored.u32(8), size);
  std::string parsed = parse_database_file(7);
  EXPECT_NE(parsed.find("version 4\n"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("authenticator_id 1122334455667788"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("slot 0 free"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("slot 2 used id " + kIdC + " finger 168496141 suid 42 blob " + kBlobC), std::string::npos)
      << parsed;
  // Removing the last finger leaves a file without a user.
  ASSERT_EQ(send(TCI_FP_CMD_REMOVE, Params().u32(7).u32(0x0a0b0c0d)).status, 0);
  ASSERT_EQ(send(TCI_FP_CMD_STORETEMPLATE).status, 0);
  parsed = parse_database_file(7);
  EXPECT_NE(parsed.find("users 0\n"), std::string::npos) << parsed;
  EXPECT_EQ(send(TCI_FP_CMD_GET_ENROLLED_FIDS).u32(24), 0u);
}

TEST_F(Templates, RemoveOfIdZeroOnlyRenewsTheAuthenticatorId) {
  load_two_fingers();
  CmdReply r = send(TCI_FP_CMD_REMOVE, Params().u32(7).u32(0));
  EXPECT_EQ(r.status, 0);
  uint64_t renewed = send(TCI_FP_CMD_GET_TEMPLATE_DB_ID).u64(8);
  EXPECT_NE(renewed, kAuthenticatorId);
  EXPECT_EQ(count(), 2u);
  // An unknown finger id changes nothing.
  std::vector<uint8_t> db = packed_database();
  EXPECT_EQ(send(TCI_FP_CMD_REMOVE, Params().u32(7).u32(8)).status, -509);
  EXPECT_EQ(packed_database(), db);
}

// A stored database that cannot be read leaves no database behind, and
// nothing the commands do afterwards writes over the stored file.
TEST_F(Templates, UnreadableStoredDatabaseIsNeverOverwritten) {
  store_database_file(7, two_fingers_json());
  std::string path = root_.host(FP_DB_FOLDER "user_data_7");
  std::vector<uint8_t> file = read_file(path);
  file[60] ^= 1;
  write_file(path, file);
  start(0x0415, 0);
  ASSERT_EQ(send(TCI_FP_CMD_SET_ACTIVE_GROUP, Params().u32(7)).status, 0);
  EXPECT_NE(send(TCI_FP_CMD_LOAD_TEMPLATE).status, 0);
  EXPECT_TRUE(packed_database().empty());
  CmdReply fids = send(TCI_FP_CMD_GET_ENROLLED_FIDS);
  EXPECT_EQ(fids.status, 0);
  EXPECT_EQ(fids.u32(24), 0u);
  EXPECT_EQ(logged("Caution!!! fingerprint set has been deleted already!!!!"), 1u);
  EXPECT_EQ(send(TCI_FP_CMD_GET_TEMPLATE_COUNT).status, 0);
  EXPECT_EQ(send(TCI_FP_CMD_STORETEMPLATE).status, -501);
  EXPECT_EQ(send(TCI_FP_CMD_REMOVE, Params().u32(7).u32(7)).status, -501);
  EXPECT_EQ(send(TCI_FP_CMD_GET_TEMPLATE_DB_ID).status, -501);
  EXPECT_EQ(send(TCI_FP_CMD_GET_TEMPLATE_SIZE).status, -501);
  EXPECT_EQ(read_file(path), file);
}

TEST_F(Templates, FailedStoreKeepsWhatWasStored) {
  load_two_fingers();
  std::string path = root_.host(FP_DB_FOLDER "user_data_7");
  std::vector<uint8_t> file = read_file(path);
  ASSERT_EQ(send(TCI_FP_CMD_REMOVE, Params().u32(7).u32(7)).status, 0);
  tee_fs_fail_writes(1);
  CmdReply r = send(TCI_FP_CMD_STORETEMPLATE);
  EXPECT_EQ(r.status, -507);
  EXPECT_EQ(r.u32(8), 0u);
  EXPECT_EQ(read_file(path), file);
}

// The enrolment challenge and the token the framework's gatekeeper signs
// for it (minted here by the Python writer with the keymaster's key).
class EnrolToken : public TaCommandTest {
 protected:
  std::vector<uint8_t> mint(uint64_t challenge, uint64_t user_id, const std::vector<uint8_t>& key = test_token_key()) {
    std::string out;
    std::string cmd = python_tool("fp_hw_token.py") + " " + to_hex(key) + " 0 " + std::to_string(challenge) + " " +
                      std::to_string(user_id) + " 9 1 5000";
    EXPECT_EQ(run_command(cmd, {}, &out), 0);
    return from_hex(out);
  }
  uint64_t pre_enroll() {
    CmdReply r = send(TCI_FP_CMD_PRE_ENROLL);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.length, 16u);
    EXPECT_EQ(r.u32(4), 0u);
    EXPECT_NE(r.u64(8), 0u);
    return r.u64(8);
  }
  int32_t authorize(const std::vector<uint8_t>& token, uint32_t length = 69) {
    return send(TCI_FP_CMD_AUTHORIZE_ENROL, Params().u32(length).raw(token)).status;
  }
};

TEST_F(EnrolToken, TokensForTheChallengeAreAcceptedOthersRefused) {
  start();
  uint64_t challenge = pre_enroll();
  std::vector<uint8_t> token = mint(challenge, 0x55);
  EXPECT_EQ(authorize(token), 0);
  std::vector<uint8_t> flipped = token;
  flipped[40] ^= 0x10;
  EXPECT_EQ(authorize(flipped), -501);
  EXPECT_EQ(authorize(token, 68), -501);
  EXPECT_EQ(authorize(mint(challenge, 0x55, std::vector<uint8_t>(32, 1))), -501);
  EXPECT_EQ(logged("\"fp_ta \"\"Authorize Enrol failed:-501\""), 3u);
  // A new challenge replaces the old one.
  uint64_t second = pre_enroll();
  EXPECT_NE(second, challenge);
  EXPECT_EQ(authorize(token), -501);
  EXPECT_EQ(authorize(mint(second, 0x55)), 0);
}

TEST_F(EnrolToken, ChallengeExpiresOnTheClock) {
  start();
  uint64_t challenge = pre_enroll();
  tee_time_advance(600001);
  EXPECT_EQ(authorize(mint(challenge, 1)), -502);
}

}  // namespace
}  // namespace fp::test
