// The command channel as the platform drives it: framing, refusals, the
// command table and its per-id cache, and the log lines of a command.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fp/fp_cmd.h"
#include "fp/tci_fp_frame.h"
#include "fp_ta.h"
#include "tee/log.h"

namespace {

// status is the first response word and length the second, copied out of the area after the call.
struct Reply {
  int32_t status;
  uint32_t length;
  std::vector<uint8_t> area;  // the whole response area
};

// Sends one frame with the HAL's area sizes (or the sizes given).
Reply send(uint32_t declared, int32_t id, uint32_t req_area = TCI_FP_HAL_REQUEST_AREA,
           uint32_t rsp_area = TCI_FP_HAL_RESPONSE_AREA) {
  // At least 20 bytes are allocated so the id at offset 16 always fits. The handler is told
  // req_area, so a 16-byte area hides the id word. The sn word of 77 sits at offset 4.
  std::vector<uint8_t> req(req_area < 20 ? 20 : req_area, 0);
  memcpy(req.data(), &declared, 4);
  uint32_t sn = 77;
  memcpy(req.data() + 4, &sn, 4);
  memcpy(req.data() + 16, &id, 4);
  Reply r;
  // The 0xA5 fill makes any byte the handler fails to clear visible to all_zero_from.
  r.area.assign(rsp_area, 0xA5);  // stale bytes: must all be cleared
  tz_app_cmd_handler(req.data(), req_area, r.area.data(), rsp_area);
  memcpy(&r.status, r.area.data(), 4);
  memcpy(&r.length, r.area.data() + 4, 4);
  return r;
}

// This returns true when from is at or past the end.
bool all_zero_from(const std::vector<uint8_t>& v, size_t from) {
  for (size_t i = from; i < v.size(); ++i) {
    if (v[i] != 0) return false;
  }
  return true;
}

class TaChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    // tz_app_init runs before the log is cleared, so its lines never count in a test.
    tee_log_record(1);  // these tests read the log
    tz_app_init();
    tee_log_clear();
  }
  void TearDown() override { tee_log_record(0); }
};

TEST_F(TaChannel, FramingTable) {
  // A declared length of 4 with an unknown id gives -512. Lengths 0, 0x80000000 and 0xFFFFFFFF
  // give 0. 0x40000 is still accepted, while 0x40001 gives -1. Every case answers length 0 with a
  // zero tail.
  struct Case {
    uint32_t declared;
    int32_t id;
    int32_t status;
  } cases[] = {
      {4, 0, -512},           {4, 12, -512},       {4, 47, -512},           {4, -1, -512},
      {4, 0x7FFFFFFF, -512},  {0, 1, 0},           {0, 47, 0},              {0x80000000u, 1, 0},
      {0x40000, 47, -512},    {0x40001, 1, -1},    {0x40001, 47, -1},       {0xFFFFFFFFu, 25, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("declared " + std::to_string(c.declared) + " id " + std::to_string(c.id));
    Reply r = send(c.declared, c.id);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.length, 0u);
    EXPECT_TRUE(all_zero_from(r.area, 8)) << "the response tail must read as zero";
  }
}

TEST_F(TaChannel, LaterCommandsStillDispatchAfterUnknownIds) {
  // Unknown ids must not disturb the table or its cache for later lookups.
  for (int32_t bad : {0, 12, 47, -1, 0x7FFFFFFF}) send(4, bad);
  EXPECT_EQ(fp_ta_find_cmd(25), 24);
  EXPECT_EQ(fp_ta_find_cmd(46), 44);
  EXPECT_STREQ(fp_ta_cmd_name(40), "TCI_FP_CMD_GET_TEMPLATE_COUNT");
}

TEST_F(TaChannel, TableHoldsEveryCommandOnceInProtocolOrder) {
  // Rows follow the protocol order, not the ids; id 34 sits at row 5.
  for (size_t row = 0; row < FP_CMD_COUNT; ++row) {
    EXPECT_EQ(fp_ta_cmd_table[row].id, fp_cmd_names[row].id);
    EXPECT_STREQ(fp_ta_cmd_table[row].name, fp_cmd_names[row].name);
    // Only the test and factory commands have no handler of the table's own.
    const uint32_t id = fp_ta_cmd_table[row].id;
    const bool factory = id == TCI_FP_CMD_INJECT || id == TCI_FP_CMD_STORE_SPLIT_BMP || id == TCI_FP_CMD_RETRIVE_IMAGE ||
                         id == TCI_FP_CMD_DEBUG_FINGER_DETECT || id == TCI_FP_CMD_DBG_FINGER_STATUS_VERFICAE ||
                         id == TCI_FP_CMD_SEND_BLOCK_TO_TA;
    EXPECT_EQ(fp_ta_cmd_table[row].handler == nullptr, factory) << fp_ta_cmd_table[row].name;
    EXPECT_NE(fp_ta_cmd_table[row].id, 12u);
  }
  // The known ids are 1 to 46 except 12, which is 45 commands; any other id finds no row and is
  // named "Unknown Cmd".
  for (int32_t id = -2; id <= 48; ++id) {
    bool known = id >= 1 && id <= 46 && id != 12;
    int32_t row = fp_ta_find_cmd(id);
    if (!known) {
      EXPECT_EQ(row, -1) << id;
      EXPECT_STREQ(fp_ta_cmd_name(id), "Unknown Cmd");
    } else {
      ASSERT_GE(row, 0) << id;
      EXPECT_EQ(fp_ta_cmd_table[row].id, static_cast<uint32_t>(id));
    }
  }
  EXPECT_STREQ(fp_ta_cmd_name(1), "TCI_FP_CMD_INIT");
  EXPECT_STREQ(fp_ta_cmd_name(34), "TCI_FP_CMD_END_ENROLL");
  EXPECT_EQ(fp_ta_find_cmd(34), 5);
}

TEST_F(TaChannel, CachedLookupBehavesAsTheFirst) {
  // Each command starts from the state DEINIT leaves, so both runs meet the
  // same records (challenges and other random fields may differ).
  for (int32_t id = 1; id <= 46; ++id) {
    // The row is taken before any send, so later lookups, possibly cached, must agree with it.
    int32_t first = fp_ta_find_cmd(id);
    send(4, TCI_FP_CMD_DEINIT);
    Reply a = send(4, id);
    send(4, TCI_FP_CMD_DEINIT);
    Reply b = send(4, id);
    EXPECT_EQ(fp_ta_find_cmd(id), first);
    EXPECT_EQ(a.status, b.status) << id;
    EXPECT_EQ(a.length, b.length) << id;
    // The 12 bytes compared are status, length and the first payload word.
    EXPECT_EQ(std::vector<uint8_t>(a.area.begin(), a.area.begin() + 12),
              std::vector<uint8_t>(b.area.begin(), b.area.begin() + 12))
        << id;
  }
  send(4, TCI_FP_CMD_DEINIT);
}

TEST_F(TaChannel, SmallAreasAreNeverOverrun) {
  // A response area of exactly 8 bytes holds status and length only.
  Reply r = send(4, 25, TCI_FP_HAL_REQUEST_AREA, 8);
  EXPECT_EQ(r.length, 0u);
  EXPECT_EQ(r.area.size(), 8u);
  // A request area without a command id word is refused.
  Reply s = send(4, 25, 16);
  EXPECT_EQ(s.status, -501);
  EXPECT_EQ(s.length, 0u);
}

TEST_F(TaChannel, NullOrTinyAreasLeaveTheResponseUntouched) {
  uint8_t req[20] = {4};
  uint8_t rsp[8];
  memset(rsp, 0x5A, sizeof rsp);
  // A null request, a 7-byte response and a null response are each refused and logged once, giving
  // three lines; rsp keeps its 0x5A fill.
  tz_app_cmd_handler(nullptr, 20, rsp, sizeof rsp);
  tz_app_cmd_handler(req, 20, rsp, 7);
  for (uint8_t b : rsp) EXPECT_EQ(b, 0x5A);
  tz_app_cmd_handler(req, 20, nullptr, 8);
  EXPECT_EQ(tee_log_find("tz_app_cmd_handler invalid input"), 3u);
}

TEST_F(TaChannel, LogsEachCommandAsTheProtocolDoes) {
  send(4, 47);
  EXPECT_EQ(tee_log_find("\"fp_ta \"\"tz_app_cmd_handler cmd length 4\""), 1u);
  EXPECT_EQ(tee_log_find("\"fp_ta \"\"TA got CMD 47:Unknown Cmd, sn:77, "), 1u);
  EXPECT_EQ(tee_log_find("\"fp_ta \"\"tz_app_cmd_handler cmd process rsp -512, rsp_len 0\""), 1u);
  // 262144 is 0x40000, the largest length the framing accepts.
  send(0x40001, 1);
  EXPECT_EQ(tee_log_find("TA Tlfingerprint: Error, invalid cipher data length (> 262144)."), 1u);
  send(0, 1);
  EXPECT_EQ(tee_log_find("cmd length is 0, is this a test cmd sent by qseecom_sample_client?"), 1u);
}

TEST_F(TaChannel, InitSetsTheLogMaskAndAnnouncesTheApplication) {
  // The mask is cleared first so that the check shows INIT itself setting 0x18.
  qsee_log_set_mask(0);
  tz_app_init();
  EXPECT_EQ(qsee_log_get_mask(), 0x18u);
  EXPECT_EQ(tee_log_find("\"fp_ta \"\"tz_app_fingerprint init, "), 1u);
  tz_app_shutdown();
  EXPECT_EQ(tee_log_find("tz_app_shutdown invoked"), 1u);
}

TEST_F(TaChannel, ReplyWordsOfTheProtocol) {
  // A reply word is 0x80000000 plus the command id: GET_TEMPLATE_COUNT is 40, so 0x80000028.
  EXPECT_EQ(FP_REPLY_WORD(TCI_FP_CMD_GET_TEMPLATE_COUNT), 0x80000028u);
  EXPECT_EQ(FP_REPLY_WORD(TCI_FP_CMD_TA_CONFIG), 0x80000029u);
  EXPECT_EQ(FP_REPLY_WORD(TCI_FP_CMD_SEND_BLOCK_TO_TA), 0x8000002Eu);
  // Read as signed, these codes are -501 and -513.
  EXPECT_EQ(static_cast<uint32_t>(FP_TA_ERR_BAD_PARAM), 0xFFFFFE0Bu);
  EXPECT_EQ(static_cast<uint32_t>(FP_TA_ERR_RELEASE), 0xFFFFFDFFu);
}

}  // namespace
