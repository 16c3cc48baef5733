// The 45 commands as a table: the reply word and length each one gives, the
// areas each one needs (one byte less is refused before anything changes),
// and what each one does before INIT and after DEINIT, when the records it
// works on are missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fp_ta.h"
#include "fp_ta_state.h"
#include "ta_cmd_fixture.h"
#include "tee/heap.h"

namespace fp::test {
namespace {

struct Row {
  uint32_t id;
  Params params;
  int32_t status;         // after the HAL's start-up on 0x0415, empty group 0
  uint32_t length;        // reply length then
  int32_t before_init;    // status before INIT and after DEINIT
};

// Expectations written from the command layouts.
std::vector<Row> rows() {
  return {
      {TCI_FP_CMD_INIT, {}, -511, 4, 0},
      {TCI_FP_CMD_DEINIT, {}, 0, 4, 0},
      {TCI_FP_CMD_SET_ACTIVE_GROUP, Params().u32(0), 0, 4, 0},
      {TCI_FP_CMD_PRE_ENROLL, {}, 0, 16, 0},
      {TCI_FP_CMD_REMOVE, Params().u32(0).u32(0), 0, 4, -501},
      {TCI_FP_CMD_END_ENROLL, {}, -40953, 8, -510},
      {TCI_FP_CMD_STORETEMPLATE, {}, 0, 12, -510},
      {TCI_FP_CMD_WAIT_FOR_FINGER, Params().u32(1), 0, 4, -510},
      {TCI_FP_CMD_CHECK_FINGER_PRESENT, {}, 0, 8, -510},
      {TCI_FP_CMD_CAPTURE_IMAGE, {}, 1, 4, -510},
      {TCI_FP_CMD_START_ENROLL, {}, 0, 4, -510},
      {TCI_FP_CMD_ENROLL_IMG, {}, -501, 36, -510},
      {TCI_FP_CMD_BEGIN_AUTHENTICATE, Params().u32(0).u64(7), -509, 4, -510},
      {TCI_FP_CMD_AUTHENTICATE, {}, 0, 109, -510},
      {TCI_FP_CMD_END_AUTHENTICATE, {}, 0, 4, -510},
      {TCI_FP_CMD_GET_ENROLLED_FIDS, {}, 0, 28, 0},
      {TCI_FP_CMD_GET_REL_COORDS, Params().u32(0), 0, 16, -510},
      {TCI_FP_CMD_GET_IMAGE_QUALITY, {}, 0, 16, -510},
      {TCI_FP_CMD_GET_TEMPLATE_IDS, Params().u32(3), 0, 8 + 12, -510},
      {TCI_FP_CMD_SET_PROPERTY, Params().u32(0).u32(0), 0, 8, -510},
      {TCI_FP_CMD_GET_SUBRECT_COUNT, {}, 0, 8, -510},
      {TCI_FP_CMD_GET_SUBRECT, Params().u32(0), 0, 52, -510},
      {TCI_FP_CMD_GET_IMGAGE_DIMENTION, {}, 0, 16, -510},
      {TCI_FP_CMD_CHECKBOARD_TEST, {}, 0, 4, -510},
      {TCI_FP_CMD_GET_VERSION, {}, 0, 68, 0},
      {TCI_FP_CMD_AUTHORIZE_ENROL, Params().u32(0), -501, 4, -501},
      {TCI_FP_CMD_GET_TEMPLATE_DB_ID, {}, 0, 16, -501},
      {TCI_FP_CMD_WAKEUP, {}, 0, 4, -510},
      {TCI_FP_CMD_GET_LAST_IDENTIFY_ID, {}, 0, 8, 0},
      {TCI_FP_CMD_GET_AUTHENTICATOR_VERSION, {}, 0, 8, 0},
      {TCI_FP_CMD_READ_REG, Params().u32(24), 0, 8, -510},
      {TCI_FP_CMD_GET_TEE_INFO, {}, 0, 220, -510},
      {TCI_FP_CMD_INJECT, {}, 0, 4, -510},
      {TCI_FP_CMD_GET_TEMPLATE_SIZE, {}, 0, 8, -501},
      {TCI_FP_CMD_LOAD_TEMPLATE, {}, 0, 8, -510},
      {TCI_FP_CMD_SET_AUTH_TOKEN_KEY, Params().u32(0).u32(0), 0, 8, 0},
      {TCI_FP_CMD_STORE_SPLIT_BMP, Params().u32(0), 0, 12 + 1500, -510},
      {TCI_FP_CMD_UPDATE_TEMPLATE, {}, 0, 8, -510},
      {TCI_FP_CMD_GET_TEMPLATE_COUNT, {}, 0, 8, 0},
      {TCI_FP_CMD_TA_CONFIG, Params().u32(1).u32(1), 0, 4, -510},
      {TCI_FP_CMD_RETRIVE_IMAGE, Params().u32(0), 0, 8 + 88 * 112 * 2, -510},
      {TCI_FP_CMD_DEBUG_FINGER_DETECT, Params().u32(3).raw({10, 11, 240}), 0, 8 + 12, -510},
      {TCI_FP_CMD_DEEP_SLEEP, {}, 0, 4, -510},
      {TCI_FP_CMD_DBG_FINGER_STATUS_VERFICAE, {}, 0, 8 + 12, -510},
      {TCI_FP_CMD_SEND_BLOCK_TO_TA, Params().u32(1000).u32(1000).raw(std::vector<uint8_t>(1000, 7)), 0, 8, 0},
  };
}

const fp_ta_cmd_entry& table_row(uint32_t id) { return fp_ta_cmd_table[fp_ta_find_cmd(static_cast<int32_t>(id))]; }

bool zero_from(const CmdReply& r, uint32_t from) {
  for (size_t i = from; i < r.reply.size(); ++i) {
    if (r.reply[i] != 0) return false;
  }
  return true;
}

using CommandTable = TaCommandTest;

TEST_F(CommandTable, EveryRowIsListedOnce) {
  std::vector<Row> all = rows();
  ASSERT_EQ(all.size(), FP_CMD_COUNT);
  for (size_t i = 0; i < FP_CMD_COUNT; ++i) {
    size_t seen = 0;
    for (const Row& r : all) seen += r.id == fp_ta_cmd_table[i].id ? 1 : 0;
    EXPECT_EQ(seen, 1u) << fp_ta_cmd_table[i].name;
  }
}

TEST_F(CommandTable, ReplyWordAndLengthOfEveryCommand) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(table_row(row.id).name);
    start();
    CmdReply r = send(row.id, row.params);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.length, row.length);
    EXPECT_EQ(r.u32(0), FP_REPLY_WORD(row.id));
    // Replies that grow with data check their room themselves.
    bool grows = row.id == TCI_FP_CMD_GET_TEMPLATE_IDS || row.id == TCI_FP_CMD_STORE_SPLIT_BMP ||
                 row.id == TCI_FP_CMD_RETRIVE_IMAGE;
    if (!grows) {
      EXPECT_LE(r.length, table_row(row.id).reply_bytes);
    }
    EXPECT_TRUE(zero_from(r, r.length)) << "bytes past the reply length must read as zero";
  }
}

// An area one byte smaller than the row's fixed sizes is refused before the
// handler runs: nothing outside the areas is touched and nothing changes.
TEST_F(CommandTable, AreasOneByteShortAreRefused) {
  start();
  std::vector<uint8_t> db = packed_database();
  fp_module_info* info = fp_ta_get_module_info();
  for (const Row& row : rows()) {
    const fp_ta_cmd_entry& e = table_row(row.id);
    SCOPED_TRACE(e.name);
    CmdReply short_request = send(row.id, row.params, TCI_FP_REQ_CMD + e.request_bytes - 1);
    EXPECT_EQ(short_request.status, -501);
    EXPECT_LE(short_request.length, 4u);
    CmdReply short_reply = send(row.id, row.params, TCI_FP_HAL_REQUEST_AREA, TCI_FP_RSP_REPLY + e.reply_bytes - 1);
    EXPECT_EQ(short_reply.status, -501);
    EXPECT_LE(short_reply.length, 4u);
    EXPECT_EQ(packed_database(), db);
    EXPECT_EQ(fp_ta_get_module_info(), info);
  }
  // Still initialised and answering.
  EXPECT_EQ(send(TCI_FP_CMD_INIT).status, -511);
  EXPECT_EQ(send(TCI_FP_CMD_GET_TEMPLATE_COUNT).status, 0);
}

// Before INIT and after DEINIT the module info, configuration, algorithm
// interface and database are missing: commands that need them are refused
// without touching them, the others answer as usual; nothing is allocated.
TEST_F(CommandTable, EveryCommandBeforeInitAndAfterDeinit) {
  for (bool after_deinit : {false, true}) {
    for (const Row& row : rows()) {
      if (row.id == TCI_FP_CMD_INIT) continue;
      SCOPED_TRACE(std::string(table_row(row.id).name) + (after_deinit ? " after DEINIT" : " before INIT"));
      if (after_deinit) {
        start();
        stop();
      }
      size_t live = tee_heap_live_count();
      CmdReply r = send(row.id, row.params);
      EXPECT_EQ(r.status, row.before_init);
      EXPECT_EQ(r.u32(0), FP_REPLY_WORD(row.id));
      EXPECT_EQ(tee_heap_live_count(), live);
      EXPECT_EQ(fp_ta_get_module_info(), nullptr);
    }
  }
}

}  // namespace
}  // namespace fp::test
