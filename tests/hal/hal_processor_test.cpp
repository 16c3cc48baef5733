// The command processor: the request bytes of every builder against the
// trusted application's request layouts, the parsers against its reply
// layouts, buffer growth and out-of-memory paths.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "channel_test_util.h"
#include "fp/build_id.h"
#include "fp/fp_cmd.h"
#include "fpTa_commandprocessor.h"
#include "fp_auth_statistical.h"
#include "jni_util.h"

namespace {

using fp::test::ChannelRoot;
using fp::test::Frame;
using fp::test::le32;
using fp::test::Recorder;
using fp::test::Reply;

// Byte i is seed + 13*i, truncated to 8 bits. With seed 0x31 that gives 0x31, 0x3E, 0x4B and so
// on. Since 13 is odd, the values repeat only every 256 bytes, so a copy shifted by even one byte
// shows up as a mismatch.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
  return v;
}

// Fills every byte of the token from pattern() at seed 0x31. A token copied to the wrong offset or
// cut short then differs byte by byte from what the test expects.
hw_auth_token_t sample_token() {
  hw_auth_token_t t;
  auto bytes = pattern(sizeof t, 0x31);
  memcpy(&t, bytes.data(), sizeof t);
  return t;
}

// ---------------------------------------------------------------------------
// Builders: the whole request area the trusted application receives.

struct BuilderCase {
  const char* name;
  std::function<int32_t(fpTaCmdProcessor&)> build;  // builds, or builds and sends
  bool sends;                                       // the call sends by itself
  // This is the whole request expected for the case. Its offsets count from the start of the
  // request, so the command word sits at 16 and bytes 0-15 come before it. The test compares both
  // the length and every byte, so trailing zeros matter.
  fp::test::Layout want;
};

// The payload sources are function statics, so lambdas with empty captures can refer to them and
// their data stays valid for as long as the returned cases are used. The key is 32 + 88 = 120
// bytes, so the 25612-byte frame is mostly zeros after it.
std::vector<BuilderCase> builder_cases() {
  static const auto token = sample_token();
  static const auto key = pattern(32 + 88, 0x10);
  static const auto image = pattern(25600, 0x20);
  static const auto block = pattern(1000, 0x40);
  static const auto full_block = pattern(25600, 0x50);
  static const std::string long_path(600, 'p');
  static const uint8_t array_data[5] = {9, 8, 7, 6, 5};
  // The folder is not static, so the lambda captures a copy, and c_str() points into that copy.
  const std::string folder = "/data/system/users/0/fpdata";
  std::vector<BuilderCase> cases;
  // BEGIN_AUTHENTICATE: bytes 20-23 unread, byte 24 the operation id.
  cases.push_back({"BEGIN_AUTHENTICATE", [](auto& p) { return p.constructBeginAuthCmd(13, 0x0123456789ABCDEFull); },
                   false, Frame(16).u32(16, 13).u64(24, 0x0123456789ABCDEFull)});
  // SET_ACTIVE_GROUP: byte 20 group id, byte 24 char[512] folder.
  cases.push_back({"SET_ACTIVE_GROUP", [folder](auto& p) { return p.constructSetActiveGroupCmd(7, folder.c_str()); },
                   false, Frame(520).u32(16, 3).u32(20, 7).bytes(24, folder.data(), folder.size())});
  // Only 511 of the 600 characters are expected, so the last byte of the 512-byte field stays
  // zero. A group id of -1 appears as 0xFFFFFFFF.
  cases.push_back({"SET_ACTIVE_GROUP long folder", [](auto& p) { return p.constructSetActiveGroupCmd(-1, long_path.c_str()); },
                   false, Frame(520).u32(16, 3).u32(20, 0xFFFFFFFF).bytes(24, long_path.data(), 511)});
  // An empty folder leaves all 512 field bytes zero after the command word.
  cases.push_back({"SET_ACTIVE_GROUP empty folder", [](auto& p) { return p.constructSetActiveGroupCmd(0, ""); }, false,
                   Frame(520).u32(16, 3)});
  // AUTHORIZE_ENROL: byte 20 token length 69, byte 24 the token.
  cases.push_back({"AUTHORIZE_ENROL", [](auto& p) { return p.constructAuthorizeEnrolCmd(26, &token); }, false,
                   Frame(81).u32(16, 26).u32(20, 69).bytes(24, &token, 69)});
  // REMOVE: byte 20 group id, byte 24 finger id.
  cases.push_back({"REMOVE", [](auto& p) { return p.constructGidFidCmd(5, 3, 0x5A5A0001); }, false,
                   Frame(12).u32(16, 5).u32(20, 3).u32(24, 0x5A5A0001)});
  // SET_PROPERTY: byte 20 tag, byte 24 value.
  cases.push_back({"SET_PROPERTY", [](auto& p) { return p.constructSetProperityCmd(0x8003, -7); }, false,
                   Frame(12).u32(16, 20).u32(20, 0x8003).u32(24, static_cast<uint32_t>(-7))});
  // GET_REL_COORDS: byte 20 flag.
  cases.push_back({"GET_REL_COORDS", [](auto& p) { return p.constructRelCoordsCmd(1); }, false,
                   Frame(8).u32(16, 17).u32(20, 1)});
  // GET_SUBRECT: byte 20 index.
  cases.push_back({"GET_SUBRECT", [](auto& p) { return p.constructGetFingerRectCmd(4); }, false,
                   Frame(8).u32(16, 22).u32(20, 4)});
  // TA_CONFIG: byte 20 same-finger detection, byte 24 same-area detection.
  cases.push_back({"TA_CONFIG",
                   [](auto& p) {
                     // The expected frame holds the record's second value (1) at byte 20 and its
                     // third (0) at byte 24.
                     fp_cmd_ta_feature_config cfg{0, 1, 0};
                     return p.construct_ta_feature_config_cmd(&cfg);
                   },
                   false, Frame(12).u32(16, 41).u32(20, 1).u32(24, 0)});
  // SET_AUTH_TOKEN_KEY: byte 24 key length, byte 28 the key; 25612 bytes always.
  cases.push_back({"SET_AUTH_TOKEN_KEY",
                   [](auto& p) { return p.constructSetAuthTokenKeyCmd(key.data(), static_cast<int32_t>(key.size())); },
                   false, Frame(25612).u32(16, 37).u32(24, static_cast<uint32_t>(key.size())).bytes(28, key.data(), key.size())});
  // INJECT: byte 20 index, byte 24 length, byte 28 the image; 25612 bytes always.
  cases.push_back({"INJECT",
                   [](auto& p) { return p.constructInjectloadCmd(reinterpret_cast<const char*>(image.data()), 25600, 2); },
                   false, Frame(25612).u32(16, 33).u32(20, 2).u32(24, 25600).bytes(28, image.data(), 25600)});
  // LOAD_TEMPLATE: the id; the words the HAL adds (total, length, data) and 4 padding bytes.
  cases.push_back({"LOAD_TEMPLATE empty", [](auto& p) { return p.construct_load_template_cmd(nullptr, 0, 0); }, false,
                   Frame(16).u32(16, 36)});
  // A total of 5000 and a block of 1000 give a payload of 16 + 1000 = 1016 bytes.
  cases.push_back({"LOAD_TEMPLATE data",
                   [](auto& p) { return p.construct_load_template_cmd(reinterpret_cast<const char*>(block.data()), 5000, 1000); },
                   false, Frame(1016).u32(16, 36).u32(20, 5000).u32(24, 1000).bytes(28, block.data(), 1000)});
  // SEND_BLOCK_TO_TA: byte 20 total, byte 24 block length, byte 28 the block.
  cases.push_back({"SEND_BLOCK_TO_TA",
                   [](auto& p) {
                     // A 25600-byte block makes the payload 16 + 25600 = 25616 bytes, exactly the
                     // command buffer's initial capacity.
                     return p.construct_send_block_to_ta_cmd(reinterpret_cast<const char*>(full_block.data()), 70000, 25600);
                   },
                   false, Frame(25616).u32(16, 46).u32(20, 70000).u32(24, 25600).bytes(28, full_block.data(), 25600)});
  // Five bytes after the command word and length word make 13 bytes, with no padding to a word.
  cases.push_back({"array parameter",
                   [](auto& p) { return p.construct_array_para_cmd(43, array_data, sizeof array_data); }, false,
                   Frame(13).u32(16, 43).u32(20, 5).bytes(24, array_data, 5)});
  // GET_TEMPLATE_IDS: byte 20 n, the 62 ids the HAL reads.
  cases.push_back({"GET_TEMPLATE_IDS", [](auto& p) { return p.constructGetTemplateIdsCmd(); }, false,
                   Frame(8).u32(16, 19).u32(20, 62)});
  // These calls build and send in one step. The test therefore neither calls sendCmd nor checks
  // their return value.
  cases.push_back({"INIT (no payload)", [](auto& p) { return p.send_cmd_no_payload(1); }, true, Frame(4).u32(16, 1)});
  // WAIT_FOR_FINGER: byte 20 detection mode.
  cases.push_back({"WAIT_FOR_FINGER (one parameter)", [](auto& p) { return p.send_cmd_one_par(7, 1); }, true,
                   Frame(8).u32(16, 7).u32(20, 1)});
  cases.push_back({"READ_REG (one parameter)", [](auto& p) { return p.send_cmd_one_par(31, 0x18); }, true,
                   Frame(8).u32(16, 31).u32(20, 0x18)});
  // Each call builds a new vector, but every case refers to the same static payloads.
  return cases;
}

// root_ is a member, so it is constructed before SetUp runs. SetUp requires taOpen() to return 0
// before any test body runs.
class Processor : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(taOpen(), 0); }
  ChannelRoot root_;
};

TEST_F(Processor, RequestBytesFollowTheApplicationsLayouts) {
  Recorder rec;
  fpTaCmdProcessor p;
  // Dirty the command buffer first: unwritten bytes must still go out as zero.
  auto junk = pattern(25600, 0xEE);
  // Filling the whole 25600-byte data area with 0xEE means any shorter command that leaves old
  // bytes in place shows them in its request.
  ASSERT_EQ(p.constructInjectloadCmd(reinterpret_cast<const char*>(junk.data()), 25600, 9), 0);
  for (const auto& c : builder_cases()) {
    SCOPED_TRACE(c.name);
    // Drains anything recorded earlier, so the next take() holds only this case's exchange.
    rec.take();
    if (c.sends) {
      c.build(p);
    } else {
      ASSERT_EQ(c.build(p), 0);
      // Builders only fill the command buffer, so the test sends it here.
      p.sendCmd();
    }
    auto ex = rec.take();
    // Each case must produce exactly one exchange.
    ASSERT_EQ(ex.size(), 1u);
    std::vector<uint8_t> got = ex[0].request;
    // The test zeroes request bytes 4-7 before comparing, because the expected frames leave them
    // zero.
    memset(got.data() + 4, 0, 4);  // the sequence number is the transport's
    // The size is checked first, so a request that is too short or too long fails before the byte
    // loop indexes past the shorter vector.
    ASSERT_EQ(got.size(), c.want.data().size());
    for (size_t i = 0; i < got.size(); ++i) {
      // Stops at the first wrong byte and reports its offset.
      ASSERT_EQ(got[i], c.want.data()[i]) << "byte " << i;
    }
  }
}

// The limits follow the 25616-byte command buffer. An array of 25608 bytes plus its command and
// length words is 25616 and is accepted, while 25609 is refused. A template block of 25600 plus 16
// bytes of words also fits. A total of 1<<32 is refused because it cannot be held in the 32-bit
// total word.
TEST_F(Processor, BuildersRefuseWhatOneCommandCannotCarry) {
  fpTaCmdProcessor p;
  auto big = pattern(30000, 1);
  const auto* key = big.data();
  const auto* data = reinterpret_cast<const char*>(big.data());
  fp_cmd_ta_feature_config* no_cfg = nullptr;
  struct Case {
    const char* name;
    std::function<int32_t()> build;
    int32_t want;
  } cases[] = {
      {"key of 25600 bytes", [&] { return p.constructSetAuthTokenKeyCmd(key, 25600); }, 0},
      {"key of 25601 bytes", [&] { return p.constructSetAuthTokenKeyCmd(key, 25601); }, -22},
      {"negative key length", [&] { return p.constructSetAuthTokenKeyCmd(key, -1); }, -22},
      {"missing key", [&] { return p.constructSetAuthTokenKeyCmd(nullptr, 4); }, -22},
      {"image of 25601 bytes", [&] { return p.constructInjectloadCmd(data, 25601, 0); }, -22},
      {"negative image length", [&] { return p.constructInjectloadCmd(data, -100, 0); }, -22},
      {"template block of 25600", [&] { return p.construct_load_template_cmd(data, 25600, 25600); }, 0},
      {"template block of 25601", [&] { return p.construct_load_template_cmd(data, 25601, 25601); }, -22},
      {"block of 25601", [&] { return p.construct_send_block_to_ta_cmd(data, 99999, 25601); }, -22},
      {"total beyond 32 bits", [&] { return p.construct_send_block_to_ta_cmd(data, 1ull << 32, 16); }, -22},
      {"missing block data", [&] { return p.construct_send_block_to_ta_cmd(nullptr, 16, 16); }, -22},
      {"array of 25608", [&] { return p.construct_array_para_cmd(43, key, 25608); }, 0},
      {"array of 25609", [&] { return p.construct_array_para_cmd(43, key, 25609); }, -22},
      {"empty array", [&] { return p.construct_array_para_cmd(43, key, 0); }, -12},
      {"null array", [&] { return p.construct_array_para_cmd(43, nullptr, 4); }, -12},
      {"no TA_CONFIG record", [&] { return p.construct_ta_feature_config_cmd(no_cfg); }, -22},
      {"no token", [&] { return p.constructAuthorizeEnrolCmd(26, nullptr); }, -22},
  };
  for (const auto& c : cases) {
    // Each case starts from a 12-byte REMOVE command whose first word is 5. A refused builder is
    // then detectable if it changed the length or the first word.
    ASSERT_EQ(p.constructGidFidCmd(5, 1, 2), 0);
    int32_t rc = c.build();
    EXPECT_EQ(rc, c.want) << c.name;
    if (rc != 0) {
      // A refused build leaves the command that was there.
      EXPECT_EQ(p.cmd_length(), 12) << c.name;
      EXPECT_EQ(le32(p.cmd_buffer()), 5u) << c.name;
    }
  }
  // The sending form refuses a null, empty array with the same -12 as construct_array_para_cmd.
  EXPECT_EQ(p.send_cmd_array_para(43, nullptr, 0), -12);
}

// ---------------------------------------------------------------------------
// Parsers: replies laid out by the trusted application's reply tables.

void give(fpTaCmdProcessor& p, const std::vector<uint8_t>& reply) {
  // taProcessRsp takes a mutable char pointer, so the reply is copied first. A failed ASSERT here
  // returns only from give(), not from the calling test.
  std::vector<char> copy(reply.begin(), reply.end());
  ASSERT_EQ(taProcessRsp(copy.data(), static_cast<int>(copy.size()), &p), 0);
}

// The cases give these thresholds. Finger down needs at least 7 zones, so 7 and 12 give 0 while 6
// and 0 give 11. Navigation needs at least 2 zones. Finger up needs 0 zones. Modes 3 and -1 give
// -5.
TEST_F(Processor, CheckFingerPresentJudgesTheZoneCount) {
  fpTaCmdProcessor p;
  struct Case {
    uint16_t zones;
    int32_t mode;
    int32_t want;
  } cases[] = {
      {7, PRESENT_MODE_FINGER_DOWN, 0},   {6, PRESENT_MODE_FINGER_DOWN, 11}, {12, PRESENT_MODE_FINGER_DOWN, 0},
      {0, PRESENT_MODE_FINGER_DOWN, 11},  {2, PRESENT_MODE_NAVIGATION, 0},   {1, PRESENT_MODE_NAVIGATION, 11},
      {0, PRESENT_MODE_FINGER_UP, 0},     {1, PRESENT_MODE_FINGER_UP, 11},   {7, 3, -5},
      {7, -1, -5},
      {0xFFFF, PRESENT_MODE_FINGER_DOWN, 11},  // read as a signed count
  };
  for (const auto& c : cases) {
    // CHECK_FINGER_PRESENT: word; byte 4 u16 zones; bytes 6-7 zero; 8 bytes.
    give(p, Reply(8).u32(0, 0x80000008).u32(4, c.zones).data());
    EXPECT_EQ(p.processCheckFingerPresentRsp(c.mode), c.want) << c.zones << " zones, mode " << c.mode;
  }
  // The test expects exactly one error line naming mode 3.
  EXPECT_EQ(fp::test::hal_logged(fp::test::kTagError, " fpTa_commandprocessor CheckFingerPresent arg error!:3"), 1u);
}

TEST_F(Processor, FixedFieldRepliesReadAtTheirOffsets) {
  fpTaCmdProcessor p;
  // PRE_ENROLL and GET_TEMPLATE_DB_ID: word; 4-7 zero; byte 8 u64; 16 bytes.
  give(p, Reply(16).u32(0, 0x80000004).u64(8, 0xFEDCBA9876543210ull).data());
  uint64_t v64 = 0;
  EXPECT_EQ(p.processPreEnrollRsp(&v64), 0);
  EXPECT_EQ(v64, 0xFEDCBA9876543210ull);
  // processGetAuthenticatorIdRsp reads the same layout, a u64 at byte 8.
  give(p, Reply(16).u32(0, 0x8000001B).u64(8, 0x1122334455667788ull).data());
  EXPECT_EQ(p.processGetAuthenticatorIdRsp(&v64), 0);
  EXPECT_EQ(v64, 0x1122334455667788ull);
  // ENROLL_IMG: word; 4-7 zero; bytes 8-35 the enrolment record.
  give(p, Reply(36).u32(0, 0x8000000B).u32(8, 100).u32(12, 55).u32(16, 3).u32(20, 4).u32(24, 12).u32(32, 0x321).data());
  fp_lib_enroll_data_t e{};
  EXPECT_EQ(p.processEnrollImgRsp(&e), 0);
  EXPECT_EQ(e.progress, 100);
  EXPECT_EQ(e.quality, 55);
  EXPECT_EQ(e.enroll_result, 3);
  EXPECT_EQ(e.current_count, 4);
  EXPECT_EQ(e.total_count, 12);
  EXPECT_EQ(e.reserved, 0);
  EXPECT_EQ(e.coverage, 0x321);
  // GET_REL_COORDS: word; byte 4 result; byte 8 x; byte 12 y.
  give(p, Reply(16).u32(0, 0x80000011).u32(4, static_cast<uint32_t>(-3)).u32(8, static_cast<uint32_t>(-12)).u32(12, 40).data());
  int32_t x = 0, y = 0, status = 0;
  EXPECT_EQ(p.processGetRelCoordsRsp(&x, &y, &status), 0);
  EXPECT_EQ(status, -3);
  EXPECT_EQ(x, -12);
  EXPECT_EQ(y, 40);
  // GET_IMAGE_QUALITY: word; byte 4 coverage; byte 8 quality; byte 12 condition.
  give(p, Reply(16).u32(0, 0x80000012).u32(4, 900).u32(8, 61).u32(12, 2).data());
  int32_t area = 0, condition = 0, quality = 0;
  // The output order (area, condition, quality) differs from the reply order (coverage 4, quality
  // 8, condition 12), so each value is checked by name.
  EXPECT_EQ(p.processGetImageQualityRsp(&area, &condition, &quality), 0);
  EXPECT_EQ(area, 900);
  EXPECT_EQ(quality, 61);
  EXPECT_EQ(condition, 2);
  // GET_IMGAGE_DIMENTION: word; byte 4 width; byte 8 height; byte 12 bits.
  give(p, Reply(16).u32(0, 0x80000017).u32(4, 56).u32(8, 192).u32(12, 8).data());
  int32_t width = 0, height = 0;
  // The bits word at byte 12 has no output here.
  EXPECT_EQ(p.processGetImgFormatRsp(&width, &height), 0);
  EXPECT_EQ(width, 56);
  EXPECT_EQ(height, 192);
  // GET_SUBRECT: word; bytes 4-51 the record; GET_SUBRECT_COUNT: word; byte 4 count.
  Reply rect(52);
  rect.u32(0, 0x80000016);
  // i*11 - 5 gives -5, 6, 17 and so on: twelve distinct words, the first one negative.
  for (int i = 0; i < 12; ++i) rect.u32(4 + 4 * i, static_cast<uint32_t>(i * 11 - 5));
  give(p, rect.data());
  int32_t words[FP_FINGER_RECT_WORDS + 1];
  // The sentinel just past FP_FINGER_RECT_WORDS must survive, showing the parser writes no
  // further.
  words[FP_FINGER_RECT_WORDS] = 0x7777;
  EXPECT_EQ(p.processGetFingerRectRsp(words), 0);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(words[i], i * 11 - 5);
  EXPECT_EQ(words[FP_FINGER_RECT_WORDS], 0x7777);
  give(p, Reply(8).u32(0, 0x80000015).u32(4, 3).data());
  int32_t count = 0;
  EXPECT_EQ(p.processGetFingerRectCntRsp(&count), 0);
  EXPECT_EQ(count, 3);
  // READ_REG and SET_PROPERTY: word; byte 4 value.
  give(p, Reply(8).u32(0, 0x8000001F).u32(4, 0x81).data());
  int32_t reg = 0;
  EXPECT_EQ(p.processReadRegRsp(&reg), 0);
  EXPECT_EQ(reg, 0x81);
  uint32_t word = 0;
  // process_one_par_rsp reads the same byte-4 word as processReadRegRsp, as unsigned, from the
  // reply already stored.
  EXPECT_EQ(p.process_one_par_rsp(&word), 0);
  EXPECT_EQ(word, 0x81u);
  EXPECT_EQ(p.processNoPayloadRsp(0), 0);
}

TEST_F(Processor, AuthenticateReplyFillsRecordFingerTokenAndStatistics) {
  fpTaCmdProcessor p;
  auto token = pattern(69, 0x70);
  // AUTHENTICATE: word; 4-27 identify record; 28 finger id; 32 token length; 36 token; 109 bytes.
  Reply r(109);
  // The identify record takes bytes 4-27: result, score, index, a zero word, coverage and quality.
  r.u32(0, 0x8000000E).u32(4, 1).u32(8, 4321).u32(12, 2).u32(16, 0).u32(20, 800).u32(24, 66);
  r.u32(28, 0xAB000002).u32(32, 69).bytes(36, token.data(), 69);
  give(p, r.data());
  fp_lib_identify_data_t d{};
  int32_t fid = 0;
  hw_auth_token_t t;
  // The path argument has no effect on any of the checked outputs.
  EXPECT_EQ(p.processAuthenticateRsp(&d, &fid, "/ignored", &t), 0);
  EXPECT_EQ(d.result, 1);
  EXPECT_EQ(d.score, 4321);
  EXPECT_EQ(d.index, 2);
  EXPECT_EQ(d.coverage, 800);
  EXPECT_EQ(d.quality, 66);
  EXPECT_EQ(static_cast<uint32_t>(fid), 0xAB000002u);
  EXPECT_EQ(memcmp(&t, token.data(), 69), 0);
  // Parsing also records the score and finger id in get_big_data_result().
  EXPECT_EQ(get_big_data_result()->score, 4321);
  EXPECT_EQ(get_big_data_result()->fid, 0xAB000002u);

  // A length word beyond the token record: only the record's 69 bytes.
  struct Case {
    uint32_t declared;
    size_t copied;
  } cases[] = {{200, 69}, {70, 69}, {10, 10}, {0, 0}};
  for (const auto& c : cases) {
    r.u32(32, c.declared);
    give(p, r.data());
    uint8_t out[69 + 8];
    memset(out, 0xEE, sizeof out);
    // Null record, finger and path outputs are accepted when only the token is wanted.
    EXPECT_EQ(p.processAuthenticateRsp(nullptr, nullptr, nullptr, reinterpret_cast<hw_auth_token_t*>(out)), 0);
    EXPECT_EQ(memcmp(out, token.data(), c.copied), 0) << c.declared;
    for (size_t i = c.copied; i < 69; ++i) EXPECT_EQ(out[i], 0) << c.declared << " byte " << i;
    // The eight 0xEE bytes after the token catch any write beyond 69 bytes.
    for (size_t i = 69; i < sizeof out; ++i) EXPECT_EQ(out[i], 0xEE) << "wrote past the token";
  }
}

// The cases show the rules. Up to five ids are copied, limited by cap, and none are copied when
// cap is zero or negative. The count is the reply's count limited to 5 and to cap, so a count of 5
// with cap 3 gives 3. A count of 0xFFFFFFFF, read as signed, gives 0.
TEST_F(Processor, EnrolledIdsNeverOverrunTheCallersArray) {
  fpTaCmdProcessor p;
  // GET_ENROLLED_FIDS: word; 4-23 five ids; 24 count; 28 bytes.
  auto reply = [](uint32_t count) {
    Reply r(28);
    r.u32(0, 0x80000010);
    for (int i = 0; i < 5; ++i) r.u32(4 + 4 * i, 0x100u + i);
    return r.u32(24, count).data();
  };
  struct Case {
    uint32_t count;
    int32_t cap;
    int32_t want_copied;
    int32_t want_count;
  } cases[] = {
      {2, 5, 5, 2},     // five slots copied whatever the count
      {2, 8, 5, 2},     // a larger array still gets five
      {5, 3, 3, 3},     // only what the array holds
      {2, 3, 3, 2},
      {9, 5, 5, 5},     // a count beyond five ids is bounded
      {0xFFFFFFFF, 5, 5, 0},
      {3, 0, 0, 0},
      {3, -4, 0, 0},
  };
  for (const auto& c : cases) {
    give(p, reply(c.count));
    // Eight slots prefilled with -77 reveal exactly how many ids were written.
    int32_t ids[8];
    for (int32_t& v : ids) v = -77;
    int32_t count = -1;
    EXPECT_EQ(p.processGetEnrolledFidsRsp(ids, c.cap, &count), 0);
    EXPECT_EQ(count, c.want_count) << c.count << "/" << c.cap;
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(ids[i], i < c.want_copied ? 0x100 + i : -77) << c.count << "/" << c.cap << " slot " << i;
    }
  }
}

TEST_F(Processor, FieldsBeyondTheReplyReadAsZeroNotAsAnEarlierReply) {
  fpTaCmdProcessor p;
  // A long reply full of ones, then short ones: nothing of the first shows.
  std::vector<uint8_t> ones(4096, 0xFF);
  // A 4096-byte reply of 0xFF bytes is stored first, so any field the next, shorter reply lacks
  // would show 0xFF if it were read from old data.
  give(p, ones);
  // The reply is 12 bytes: n = 1 at byte 4 and the single id at byte 8. Every later id position
  // lies past the end of the reply.
  give(p, Reply(12).u32(0, 0x80000013).u32(4, 1).u32(8, 0xAAAA).data());  // GET_TEMPLATE_IDS with n = 1
  int32_t ids[FP_TEMPLATE_IDS_READ + 1];
  ids[FP_TEMPLATE_IDS_READ] = 0x5151;
  int32_t n = 0;
  EXPECT_EQ(p.processGetTemplateIdsRsp(&n, ids), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(ids[0], 0xAAAA);
  for (int i = 1; i < FP_TEMPLATE_IDS_READ; ++i) EXPECT_EQ(ids[i], 0) << i;
  EXPECT_EQ(ids[FP_TEMPLATE_IDS_READ], 0x5151);
  give(p, ones);
  // With only the reply word present, the challenge at byte 8 is outside the reply.
  give(p, Reply(4).u32(0, 0x80000004).data());  // a reply word only
  uint64_t challenge = 1;
  EXPECT_EQ(p.processPreEnrollRsp(&challenge), 0);
  EXPECT_EQ(challenge, 0u);
  fp_lib_enroll_data_t e;
  memset(&e, 0x11, sizeof e);
  // processEnrollImgRsp still returns 0 on this reply and zeroes the fields that lie past its end.
  EXPECT_EQ(p.processEnrollImgRsp(&e), 0);
  EXPECT_EQ(e.progress, 0);
  EXPECT_EQ(e.coverage, 0);
}

TEST_F(Processor, ByteArraysMustLieInsideTheReply) {
  fpTaCmdProcessor p;
  auto chunk = pattern(1500, 0x61);
  // STORE_SPLIT_BMP: word; 4 bytes left; 8 chunk length; 12 the chunk.
  Reply split(12 + 1500);
  // The reply holds exactly 1500 chunk bytes after the 12-byte header.
  split.u32(0, 0x80000026).u32(4, 9252).u32(8, 1500).bytes(12, chunk.data(), 1500);
  give(p, split.data());
  const uint8_t* data = nullptr;
  size_t len = 0;
  uint32_t left = 0;
  ASSERT_EQ(p.process_get_byte_array_rsp(&data, &len, &left), 0);
  EXPECT_EQ(len, 1500u);
  EXPECT_EQ(left, 9252u);
  EXPECT_EQ(memcmp(data, chunk.data(), 1500), 0);
  // The returned pointer points into the stored reply; the chunk is not copied.
  EXPECT_EQ(data, p.rsp_buffer() + 12);
  // A length of 1501 needs 12 + 1501 = 1513 bytes, one more than the reply's 1512.
  split.u32(8, 1501);  // one byte more than the reply holds
  give(p, split.data());
  data = nullptr;
  len = 7;
  left = 7;
  // A refusal returns -5 and leaves all three outputs as they were.
  EXPECT_EQ(p.process_get_byte_array_rsp(&data, &len, &left), -5);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(left, 7u);
  // RETRIVE_IMAGE: word; 4 image length; 8 the image.
  Reply image(8 + 64);
  image.u32(0, 0x8000002A).u32(4, 64);
  give(p, image.data());
  EXPECT_EQ(p.process_retrive_bmp_rsp(&data, &len), 0);
  EXPECT_EQ(len, 64u);
  EXPECT_EQ(data, p.rsp_buffer() + 8);
  // Each declared length exceeds the 64 bytes after offset 8, including values at the top of the
  // 32-bit range.
  for (uint32_t declared : {65u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    give(p, image.u32(4, declared).data());
    EXPECT_EQ(p.process_retrive_bmp_rsp(&data, &len), -5) << declared;
    // process_get_msg_array_rsp applies the same length check to the same layout.
    EXPECT_EQ(p.process_get_msg_array_rsp(&data, &len), -5) << declared;
  }
  give(p, Reply(8).u32(0, 0x8000002B).data());  // DEBUG_FINGER_DETECT without output
  // A zero length word is accepted and gives a length of 0.
  EXPECT_EQ(p.process_get_msg_array_rsp(&data, &len), 0);
  EXPECT_EQ(len, 0u);
}

TEST_F(Processor, VersionsAndTeeInfo) {
  fpTaCmdProcessor p;
  // GET_VERSION: word; 4-35 TA version; 36-67 driver version; 68 bytes.
  std::string ta_version = "TA-V1.2.0-Dec 29 2017 15:59:48";
  // The driver version fills all 32 bytes with no terminator. The log line must show exactly those
  // 32 characters, with nothing from byte 68 on.
  std::string unterminated(32, 'D');
  give(p, Reply(68).u32(0, 0x80000019).bytes(4, ta_version.data(), ta_version.size()).bytes(36, unterminated.data(), 32).data());
  EXPECT_EQ(p.processGetVersionRsp(), 0);
  EXPECT_EQ(fp::test::hal_logged(fp::test::kTagInfo, "processGetVersionRsp TA-Version: " + ta_version), 1u);
  EXPECT_EQ(fp::test::hal_logged(fp::test::kTagInfo, "processGetVersionRsp Dr-Version: " + unterminated), 1u);
  // Besides the two versions read from the reply, the HAL logs its own version line.
  EXPECT_EQ(fp::test::hal_logged(fp::test::kTagInfo, "processGetVersionRsp CA-Version: V1.4.3-M171102-C: Dec 29 2017 15:59:58"), 1u);

  // GET_TEE_INFO: 220 bytes; 4 revision; 8 hardware id; 12, 16 features;
  // 20 configuration name; 84 algorithm release; 148 build identifier.
  auto tee_info = [](const std::string& commit) {
    Reply r(220);
    r.u32(0, 0x80000020).u32(4, 23).u32(8, 0x0415).u32(12, 1).u32(16, 1);
    std::string name = "VOR_0415", release = "T3C11";
    r.bytes(20, name.data(), name.size()).bytes(84, release.data(), release.size());
    return r.bytes(148, commit.data(), commit.size()).u32(212, 1).u32(216, 1).data();
  };
  uint32_t revision = 0, hwid = 0;
  give(p, tee_info(FP_BUILD_ID));
  EXPECT_EQ(p.process_get_tee_info_rsp(&revision, &hwid), 0);
  EXPECT_EQ(revision, 23u);
  EXPECT_EQ(hwid, 0x0415u);
  EXPECT_EQ(fp::test::hal_logged(fp::test::kTagInfo, " fpTa_commandprocessor TA COMMIT ID         : " FP_BUILD_ID), 1u);
  std::string other(FP_BUILD_ID);
  // Changes character 39 to something else, so the id differs in exactly one position.
  other[39] = other[39] == 'a' ? 'b' : 'a';
  // The test tries four mismatches: one changed character, one character short, one extra
  // character, and 64 'f' characters. Each must give -5 and one error line, four in all.
  for (const std::string& commit : {other, std::string(FP_BUILD_ID).substr(0, 39), std::string(FP_BUILD_ID) + "0",
                                    std::string(64, 'f')}) {
    give(p, tee_info(commit));
    EXPECT_EQ(p.process_get_tee_info_rsp(&revision, &hwid), -5) << commit;
  }
  EXPECT_EQ(fp::test::hal_logged(fp::test::kTagError, "TA CA commit id is not equal, can't use fingerprint"), 4u);
}

// ---------------------------------------------------------------------------
// Buffers

TEST_F(Processor, ReplyBufferGrowsToTheLargestReplyAndKeepsIt) {
  fpTaCmdProcessor p;
  // The command buffer starts at 16 + 25600 = 25616 bytes; the reply buffer starts at 32768.
  EXPECT_EQ(p.cmd_capacity(), 25616);
  EXPECT_EQ(p.rsp_capacity(), 32768);
  std::vector<uint8_t> big(40000, 0x3C);
  // A 40000-byte reply grows the reply buffer to exactly 40000.
  give(p, big);
  EXPECT_EQ(p.rsp_capacity(), 40000);
  EXPECT_EQ(p.rsp_length(), 40000);
  give(p, Reply(8).u32(0, 0x80000028).u32(4, 2).data());
  // A later 8-byte reply keeps the 40000-byte capacity; only the length follows it.
  EXPECT_EQ(p.rsp_capacity(), 40000);
  EXPECT_EQ(p.rsp_length(), 8);
  // The command buffer stays as it is for every payload the transport takes.
  ASSERT_EQ(p.construct_send_block_to_ta_cmd(reinterpret_cast<const char*>(big.data()), 25600, 25600), 0);
  EXPECT_EQ(p.cmd_capacity(), 25616);
}

TEST_F(Processor, WithoutMemoryNothingIsSentAndNoReplyIsKept) {
  {
    // With the first allocation failing, the constructor is left with no command buffer but a
    // 32768-byte reply buffer.
    fp_malloc_fail_nth(1);
    fpTaCmdProcessor p;  // no command buffer
    fp_malloc_fail_nth(0);
    EXPECT_EQ(p.cmd_capacity(), 0);
    EXPECT_EQ(p.rsp_capacity(), 32768);
    // A builder repairs the missing buffer, or reports -12 without it.
    fp_malloc_fail_nth(1);
    // The builder returns -12 and leaves the length at 0. The next call, with allocation working,
    // gets a buffer of exactly 8 bytes: the command word plus the flag.
    EXPECT_EQ(p.constructRelCoordsCmd(1), -12);
    EXPECT_EQ(p.cmd_length(), 0);
    EXPECT_EQ(p.constructRelCoordsCmd(1), 0);
    EXPECT_EQ(p.cmd_capacity(), 8);

    // A reply that cannot be stored fails the send and leaves no reply.
    give(p, Reply(16).u32(0, 0x80000004).u64(8, 77).data());
    Recorder rec;
    fp_malloc_fail_nth(1);
    // 32800 bytes exceed the 32768-byte buffer, so storing the reply needs a larger one, and that
    // allocation is made to fail.
    rec.script(0, std::vector<uint8_t>(32800, 0x44));  // more than the buffer holds
    EXPECT_EQ(p.send_cmd_no_payload(4), -1);
    fp_malloc_fail_nth(0);
    // After the failure the reply buffer is gone, not just empty.
    EXPECT_EQ(p.rsp_length(), 0);
    EXPECT_EQ(p.rsp_buffer(), nullptr);
    uint64_t challenge = 5;
    // Parsing with no reply stored still returns 0 and gives a zero challenge.
    EXPECT_EQ(p.processPreEnrollRsp(&challenge), 0);
    EXPECT_EQ(challenge, 0u);
    // The next reply brings a buffer again.
    rec.script(0, Reply(16).u32(0, 0x80000004).u64(8, 99).data());
    // A reply that arrives with allocation working gets a new buffer and is parsed normally.
    EXPECT_EQ(p.send_cmd_no_payload(4), 0);
    EXPECT_EQ(p.processPreEnrollRsp(&challenge), 0);
    EXPECT_EQ(challenge, 99u);
  }
}

}  // namespace
