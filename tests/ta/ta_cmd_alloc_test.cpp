// Every command in a state where it works, with each of its allocations
// failing in turn: it reports a failure code or an honest result, the stored
// files and the packed database stay byte for byte as they were (LOAD_TEMPLATE
// leaves no database, as a failed load does), and nothing leaks.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fp_ta.h"
#include "sim/fp_sim.h"
#include "ta_cmd_fixture.h"
#include "ta_test_util.h"
#include "tee/heap.h"

namespace fp::test {
namespace {

const std::string kNonce(64, 'b');

// Group 7 with fingers in slots 0 and 3.
std::string database_json() {
  return "{\"version\": 4, \"authenticator_id\": 99, \"user\": {\"gid\": 7, \"creation_nonce\": \"" + kNonce +
         "\", \"update_nonce\": \"" + kNonce + "\", \"slots\": [{\"id\": \"00000007" + std::string(56, '3') +
         "\", \"suid\": 1, \"blob\": \"" + empty_finger_hex(3) + "\"}, null, null, {\"id\": \"00000009" +
         std::string(56, '4') + "\", \"suid\": 2, \"blob\": \"" + empty_finger_hex() + "\"}, null]}}";
}

struct Case {
  uint32_t id;
  Params params;
};

class CommandAllocation : public TaCommandTest {
 protected:
  // The working state: group 7 loaded from its file, a finger on the board,
  // an enrolment challenge issued.
  void working_state(const std::vector<uint8_t>& stored) {
    // The same file on a device that has not anchored another one yet.
    forget_database_anchors();
    write_file(root_.host("/data/system/users/0/fpdata/user_data_7"), stored);
    start(0x0415, 7);
    challenge_ = send(TCI_FP_CMD_PRE_ENROLL).u64(8);
  }

  void sweep(const Case& c, const std::vector<uint8_t>& stored) {
    SCOPED_TRACE(fp_cmd_names[fp_ta_find_cmd(static_cast<int32_t>(c.id))].name);
    Params params = c.params;
    std::map<std::string, std::vector<uint8_t>> before_files;
    std::vector<uint8_t> before_db;
    auto state = [&] {
      working_state(stored);
      if (c.id == TCI_FP_CMD_AUTHORIZE_ENROL) params = Params().u32(69).raw(token_for(challenge_));
      before_files = data_files();
      before_db = packed_database();
    };
    auto judge = [&](uint64_t, const CmdReply& r) {
      if (r.status == 0) return;
      EXPECT_EQ(data_files(), before_files);
      std::vector<uint8_t> after_db = packed_database();
      if (c.id == TCI_FP_CMD_LOAD_TEMPLATE) {
        EXPECT_TRUE(after_db.empty() || after_db == before_db);
      } else {
        EXPECT_EQ(after_db, before_db);
      }
    };
    failed_ += sweep_allocations(state, [&] { return send(c.id, params); }, judge);
  }

  std::vector<uint8_t> token_for(uint64_t challenge) {
    std::string out;
    EXPECT_EQ(run_command(python_tool("fp_hw_token.py") + " " + to_hex(test_token_key()) + " 0 " +
                              std::to_string(challenge) + " 5 9 1 5000",
                          {}, &out),
              0);
    return from_hex(out);
  }

  uint64_t challenge_ = 0;
  int failed_ = 0;
};

TEST_F(CommandAllocation, EveryCommandInAWorkingState) {
  store_database_file(7, database_json());
  std::vector<uint8_t> stored = read_file(root_.host("/data/system/users/0/fpdata/user_data_7"));
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  ASSERT_EQ(fp_sim_place_finger(3, &pose), 0);
  const Case cases[] = {
      {TCI_FP_CMD_DEINIT, {}},
      {TCI_FP_CMD_SET_ACTIVE_GROUP, Params().u32(7)},
      {TCI_FP_CMD_PRE_ENROLL, {}},
      {TCI_FP_CMD_REMOVE, Params().u32(7).u32(9)},
      {TCI_FP_CMD_REMOVE, Params().u32(7).u32(0)},
      {TCI_FP_CMD_STORETEMPLATE, {}},
      {TCI_FP_CMD_WAIT_FOR_FINGER, Params().u32(1)},
      {TCI_FP_CMD_CHECK_FINGER_PRESENT, {}},
      {TCI_FP_CMD_GET_ENROLLED_FIDS, {}},
      {TCI_FP_CMD_GET_REL_COORDS, Params().u32(0)},
      {TCI_FP_CMD_SET_PROPERTY, Params().u32(0).u32(0xFFF)},
      {TCI_FP_CMD_GET_IMGAGE_DIMENTION, {}},
      {TCI_FP_CMD_CHECKBOARD_TEST, {}},
      {TCI_FP_CMD_GET_VERSION, {}},
      {TCI_FP_CMD_AUTHORIZE_ENROL, {}},
      {TCI_FP_CMD_GET_TEMPLATE_DB_ID, {}},
      {TCI_FP_CMD_WAKEUP, {}},
      {TCI_FP_CMD_GET_LAST_IDENTIFY_ID, {}},
      {TCI_FP_CMD_GET_AUTHENTICATOR_VERSION, {}},
      {TCI_FP_CMD_READ_REG, Params().u32(24)},
      {TCI_FP_CMD_GET_TEMPLATE_SIZE, {}},
      {TCI_FP_CMD_LOAD_TEMPLATE, {}},
      {TCI_FP_CMD_SET_AUTH_TOKEN_KEY, Params().u32(0).u32(4).u32(0)},
      {TCI_FP_CMD_STORE_SPLIT_BMP, Params().u32(0)},
      {TCI_FP_CMD_GET_TEMPLATE_COUNT, {}},
      {TCI_FP_CMD_TA_CONFIG, Params().u32(1).u32(1)},
      {TCI_FP_CMD_RETRIVE_IMAGE, Params().u32(0)},
      {TCI_FP_CMD_DEBUG_FINGER_DETECT, Params().u32(3).raw({10, 11, 240})},
      {TCI_FP_CMD_DEEP_SLEEP, {}},
      {TCI_FP_CMD_DBG_FINGER_STATUS_VERFICAE, {}},
      {TCI_FP_CMD_SEND_BLOCK_TO_TA, Params().u32(64).u32(64).raw(std::vector<uint8_t>(64, 1))},
  };
  for (const Case& c : cases) sweep(c, stored);
  // Loading (the file, decrypted in place), storing (one container, packed in
  // place), the check-board test and the block transfer allocate.
  EXPECT_GE(failed_, 9);
}

}  // namespace
}  // namespace fp::test
