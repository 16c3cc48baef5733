// The QSEECom transport of the HAL (framing, sequence numbers, limits and
// failures), the token key from keymaster64 and its hand-over to the trusted
// application, end to end through the loader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "channel_test_util.h"
#include "fpTa_commandprocessor.h"
#include "fpTa_entryproxy.h"
#include "fp_hal_status.h"
#include "fp_tee_qsee.h"
#include "jni_util.h"
#include "qseecom/keymaster.h"
#include "tee/device_secret.h"
#include "tee/inter_app.h"
#include "test_support.h"

namespace {

using fp::test::ChannelRoot;
using fp::test::kEchoCmd;
using fp::test::kReportKeyCmd;
using fp::test::kScriptedCmd;
using fp::test::le32;
using fp::test::Recorder;

// Builds a zero-filled command of `length` bytes and writes each word little-endian from offset 0,
// so the first word is the command code. For example, payload_of({kEchoCmd, 0x11223344}, 8) holds
// the code in bytes 0–3 and 44 33 22 11 in bytes 4–7. Callers pass a length that holds all the
// words.
std::vector<uint8_t> payload_of(std::initializer_list<uint32_t> words, size_t length) {
  std::vector<uint8_t> p(length, 0);
  size_t i = 0;
  for (uint32_t w : words) fp::test::put_le32(p.data() + 4 * i++, w);
  return p;
}

// Records what the reply callback saw. It holds the bytes of the last reply and the number of
// calls, and `answer` is the value the callback gives back to tlcFunc (0 by default).
struct Captured {
  std::vector<uint8_t> reply;
  int calls = 0;
  int answer = 0;
};

// Reply callback for tlcFunc, with ctx pointing at a Captured. Each call overwrites the stored
// reply, so after several commands only the last reply is kept, while `calls` counts all of them.
int capture(char* data, int len, void* ctx) {
  auto* c = static_cast<Captured*>(ctx);
  ++c->calls;
  c->reply.assign(data, data + len);
  return c->answer;
}

class Channel : public ::testing::Test {
 protected:
  ChannelRoot root_;
};

TEST_F(Channel, FramesThePayloadAndHandsTheReplyOver) {
  ASSERT_EQ(taOpen(), 0);
  EXPECT_STREQ(app_info.name, "trelk64");
  Recorder rec;
  // An earlier, longer command leaves nothing behind a shorter one.
  auto long_cmd = payload_of({kEchoCmd}, 3000);
  // Fills every byte after the command word with 0xA5. Any of these 3000 bytes left in the shared
  // buffer would then show up as a non-zero byte in the next, shorter request.
  memset(long_cmd.data() + 4, 0xA5, long_cmd.size() - 4);
  Captured got;
  ASSERT_EQ(tlcFunc(long_cmd.data(), static_cast<int>(long_cmd.size()), capture, &got), 0);
  auto cmd = payload_of({kEchoCmd, 0x11223344}, 8);
  ASSERT_EQ(tlcFunc(cmd.data(), static_cast<int>(cmd.size()), capture, &got), 0);
  // Both exchanges are recorded: ex[0] is the long command and ex[1] the 8-byte one.
  auto ex = rec.take();
  ASSERT_EQ(ex.size(), 2u);
  const auto& req = ex[1].request;
  // The request always spans the whole request area, whatever the payload length.
  ASSERT_EQ(req.size(), TCI_FP_HAL_REQUEST_AREA);
  // Request layout: word 0 is the payload length (8), word 1 the sequence number (one more than
  // the previous command's), bytes 8–15 are zero, and the payload starts at byte 16.
  EXPECT_EQ(le32(req.data()), 8u);
  EXPECT_EQ(le32(req.data() + 4), le32(ex[0].request.data() + 4) + 1);
  EXPECT_EQ(le32(req.data() + 16), kEchoCmd);
  EXPECT_EQ(le32(req.data() + 20), 0x11223344u);
  for (size_t i = 8; i < 16; ++i) EXPECT_EQ(req[i], 0) << i;
  // Every byte from 24 on, past the 8-byte payload, must be zero. This shows that the 0xA5 fill of
  // the longer command was cleared.
  for (size_t i = 24; i < req.size(); ++i) ASSERT_EQ(req[i], 0) << "stale byte at " << i;
  // The echo reply: word, declared length, sequence number as the application read them.
  ASSERT_EQ(got.calls, 2);
  ASSERT_EQ(got.reply.size(), 16u);
  // The reply word is the command code with bit 31 set.
  EXPECT_EQ(le32(got.reply.data()), 0x80000000u | kEchoCmd);
  EXPECT_EQ(le32(got.reply.data() + 4), 8u);
  EXPECT_EQ(le32(got.reply.data() + 8), le32(req.data() + 4));
  // qseeCmd points at the start of the session's shared buffer, and qseeRsp points 0x6440 bytes
  // further on.
  EXPECT_EQ(qseeCmd, qsee_sessionHandle->shared_buffer);
  EXPECT_EQ(qseeRsp, qsee_sessionHandle->shared_buffer + 0x6440);
  taClose();
  EXPECT_EQ(qsee_sessionHandle, nullptr);
}

TEST_F(Channel, PayloadOf25616IsSentAnd25617RefusedUntouched) {
  ASSERT_EQ(taOpen(), 0);
  std::vector<uint8_t> cmd = payload_of({kEchoCmd}, 25617);
  // Writes a position-dependent pattern (i * 7, taken modulo 256 by the cast), so a shifted or
  // truncated echo fails the memcmp below.
  for (size_t i = 4; i < cmd.size(); ++i) cmd[i] = static_cast<uint8_t>(i * 7);
  uint8_t* shared = qsee_sessionHandle->shared_buffer;
  // Fills both areas with 0x5C and keeps a copy, so any write made by the refused command shows
  // up.
  memset(shared, 0x5C, 0x6440 + 0x8040);
  std::vector<uint8_t> before(shared, shared + 0x6440 + 0x8040);
  Captured got;
  // A length of 25617 is one byte over the 25616 limit named in the log. The command is refused
  // with -1 before anything is sent or the callback runs.
  EXPECT_EQ(tlcFunc(cmd.data(), 25617, capture, &got), -1);
  EXPECT_EQ(got.calls, 0);
  EXPECT_EQ(memcmp(shared, before.data(), before.size()), 0) << "the refused command touched the buffer";
  EXPECT_EQ(fp::test::hal_logged(fp::test::kTagError, "error, CMD len 25617, but fp_cmd size 25616"), 1u);
  EXPECT_EQ(tlcFunc(cmd.data(), -1, capture, &got), -1);  // a negative length is a huge one

  ASSERT_EQ(tlcFunc(cmd.data(), 25616, capture, &got), 0);
  ASSERT_EQ(got.calls, 1);
  EXPECT_EQ(le32(got.reply.data() + 4), 25616u);
  // The reply is the 12-byte head followed by an echo of the 25612 payload bytes after the command
  // word.
  ASSERT_EQ(got.reply.size(), 12u + 25612u);
  EXPECT_EQ(memcmp(got.reply.data() + 12, cmd.data() + 4, 25612), 0);
}

// The first command of a process carries 1, numbers run to 100001, then 0.
TEST_F(Channel, SequenceNumbersStartAtOneAndWrapAfter100001) {
  ASSERT_EQ(taOpen(), 0);
  Recorder rec;
  rec.keep(false);
  auto cmd = payload_of({kEchoCmd}, 4);
  ASSERT_EQ(tlcFunc(cmd.data(), 4, nullptr, nullptr), 0);
  uint32_t first = rec.last_sequence();
  ASSERT_GE(first, 1u);  // earlier tests of this process may have sent already
  uint32_t previous = first;
  std::vector<uint32_t> around_wrap;
  // The counter cycles through the 100002 values 0…100001, so 100003 consecutive sends cross the
  // 100001 → 0 step at least once, wherever `first` lies.
  for (uint32_t i = 0; i < 100003; ++i) {
    ASSERT_EQ(tlcFunc(cmd.data(), 4, nullptr, nullptr), 0);
    uint32_t s = rec.last_sequence();
    // Only values near the wrap are collected, to keep the vector small. The steps 100000→100001,
    // 100001→0 and 0→1 push 100001, 0 and 1 in turn.
    if (previous >= 100000 || s <= 1) around_wrap.push_back(s);
    ASSERT_TRUE(s == previous + 1 || (previous == 100001 && s == 0)) << previous << " then " << s;
    previous = s;
  }
  // The numbers passed 100001 -> 0 -> 1 exactly once.
  std::vector<uint32_t> want = {100001, 0, 1};
  // Finds the contiguous run 100001, 0, 1 in the collected values.
  auto it = std::search(around_wrap.begin(), around_wrap.end(), want.begin(), want.end());
  EXPECT_NE(it, around_wrap.end());
  taClose();
  // The counter lives for the process, not the session.
  ASSERT_EQ(taOpen(), 0);
  ASSERT_EQ(tlcFunc(cmd.data(), 4, nullptr, nullptr), 0);
  // After taClose and taOpen, numbering continues from `previous`, so closing the session does not
  // reset the counter.
  EXPECT_EQ(rec.last_sequence(), previous + 1);
}

TEST(ChannelDeathTest, FirstCommandOfAProcessCarriesOne) {
  fp::test::use_threadsafe_death_tests();
  // The body runs in a child process, where no command has been sent yet. The child exits with 0
  // if the first sequence is 1, with 1 otherwise, and with 2 if the open fails.
  EXPECT_EXIT(
      {
        ChannelRoot root;
        Recorder rec;
        if (taOpen() != 0) _exit(2);
        auto cmd = payload_of({kEchoCmd}, 4);
        tlcFunc(cmd.data(), 4, nullptr, nullptr);
        _exit(rec.last_sequence() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Channel, StatusOfTheApplicationIsReturnedWithItsReply) {
  ASSERT_EQ(taOpen(), 0);
  Captured got;
  // An unknown command: -512 (the HAL's "not supported"), the (empty) reply
  // still handed over.
  auto unknown = payload_of({0x6000}, 4);
  // The application's status becomes tlcFunc's return value, and the reply is still handed to the
  // callback.
  EXPECT_EQ(tlcFunc(unknown.data(), 4, capture, &got), FP_HAL_NOT_SUPPORTED);
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(fp::test::hal_logged(fp::test::kTagError, " fp_tee_qsee int32_t tlcFunc(unsigned char *, int, "
                                                      "taGetRspCunc, void *) get response error -512"),
            1u);
  // A failure status with a reply: both reach the caller.
  auto scripted = payload_of({kScriptedCmd, static_cast<uint32_t>(-507), 12, 0x42}, 16);
  // After the code, the scripted words are the status to return (-507), the reply length (12), and
  // a value the test expects to find in the reply's last byte.
  EXPECT_EQ(tlcFunc(scripted.data(), 16, capture, &got), FP_HAL_IO_ERROR) << "-507: stored data lost";
  ASSERT_EQ(got.reply.size(), 12u);
  EXPECT_EQ(got.reply[11], 0x42);
  // A positive status (CAPTURE_IMAGE's 8) is passed on as well.
  auto eight = payload_of({kScriptedCmd, 8, 4, 0}, 16);
  EXPECT_EQ(tlcFunc(eight.data(), 16, capture, &got), FP_HAL_POOR_IMAGE);
}

TEST_F(Channel, BrokenRepliesAndTransportFailuresAreErrors) {
  ASSERT_EQ(taOpen(), 0);
  Captured got;
  // `declared_length` is the reply length the application claims. `callback_answer` is what
  // capture returns, and `want` and `want_calls` are tlcFunc's expected result and callback count.
  struct Case {
    const char* what;
    uint32_t declared_length;
    int callback_answer;
    int want;
    int want_calls;
  } cases[] = {
      {"whole response area", 0x8040 - 8, 0, 0, 1},
      {"one byte past the area", 0x8040 - 7, 0, -1, 0},
      {"far past the area", 0xFFFFFFF0u, 0, -1, 0},
      {"reply not stored", 16, -5, -1, 1},
  };
  // 0x8040 - 8 still fits the response area and is delivered. One more byte, or 0xFFFFFFF0, is
  // refused before the callback runs. A callback answer of -5 turns an otherwise good reply into
  // -1.
  for (const auto& c : cases) {
    // Resets the capture so that calls are counted per case.
    got = Captured{};
    got.answer = c.callback_answer;
    auto cmd = payload_of({kScriptedCmd, 0, c.declared_length, 1}, 16);
    EXPECT_EQ(tlcFunc(cmd.data(), 16, capture, &got), c.want) << c.what;
    EXPECT_EQ(got.calls, c.want_calls) << c.what;
  }
  // The platform refuses the send: -1 and no callback.
  qseecom_test_fail_next(QSEECOM_TEST_SEND, "trelk64", -EIO);
  got = Captured{};
  auto echo = payload_of({kEchoCmd}, 4);
  EXPECT_EQ(tlcFunc(echo.data(), 4, capture, &got), -1);
  EXPECT_EQ(got.calls, 0);
  EXPECT_EQ(fp::test::hal_logged(fp::test::kTagError, "send_cmd failed -5"), 1u);
  // After the session is closed nothing is sent.
  taClose();
  EXPECT_EQ(tlcFunc(echo.data(), 4, capture, &got), -1);
  EXPECT_EQ(fp::test::hal_logged(fp::test::kTagError, " fp_tee_qsee CAN NOT send Qsee CMD, TA is not loaded\n!!!"),
            1u);
}

TEST_F(Channel, OpenFailures) {
  // If the start fails, taOpen returns -1 and no session handle is kept.
  qseecom_test_fail_next(QSEECOM_TEST_START, "trelk64", -ENOENT);
  EXPECT_EQ(taOpen(), -1);
  EXPECT_EQ(qsee_sessionHandle, nullptr);
  EXPECT_EQ(fp::test::hal_logged(fp::test::kTagError, "fp_tee_qsee int taOpen() start_app failed: -2"), 1u);
  // No application information: -1, the session stays open until taClose.
  qseecom_test_fail_next(QSEECOM_TEST_APP_INFO, "trelk64", -EFAULT);
  EXPECT_EQ(taOpen(), -1);
  // If the application-info step fails, taOpen returns -1 but the session stays open (handle set,
  // one open session) until taClose.
  EXPECT_NE(qsee_sessionHandle, nullptr);
  EXPECT_EQ(qseecom_test_open_sessions(), 1);
  EXPECT_EQ(fp::test::hal_logged(fp::test::kTagError, "Error to get app info\n"), 1u);
  // Even when shutdown fails, taClose clears the handle and the session count drops to 0.
  qseecom_test_fail_next(QSEECOM_TEST_SHUTDOWN, "trelk64", -EIO);
  taClose();
  EXPECT_EQ(qsee_sessionHandle, nullptr);
  EXPECT_EQ(qseecom_test_open_sessions(), 0);
  EXPECT_EQ(fp::test::hal_logged(fp::test::kTagError, "fp_tee_qsee void taClose() shutdown_app failed: -5"), 1u);
}

// ---------------------------------------------------------------------------
// The token key

class KeymasterKey : public Channel {
 protected:
  void SetUp() override {
    // Writes a known key (bytes 0xC0 to 0xDF) as the stored auth-token key, so tests can compare
    // what arrives byte for byte.
    for (int i = 0; i < 32; ++i) key_[i] = static_cast<uint8_t>(0xC0 + i);
    ASSERT_EQ(tee_secret_file_set(KEYMASTER_AUTH_TOKEN_KEY_PATH, key_, sizeof key_), 0);
  }
  // Rewrites keymaster64's answer head (status, offset, length).
  struct Head {
    int32_t status;
    uint32_t offset;
    uint32_t length;
  };
  // Exchange hook that, for keymaster64 only, overwrites the response's first 12 bytes with the
  // status, offset and length from ctx, little-endian. Exchanges with other applications pass
  // unchanged.
  static void rewrite(void* ctx, const char* app, const uint8_t*, uint32_t, uint8_t* rsp, uint32_t) {
    if (strcmp(app, "keymaster64") != 0) return;
    const Head* h = static_cast<const Head*>(ctx);
    fp::test::put_le32(rsp, static_cast<uint32_t>(h->status));
    fp::test::put_le32(rsp + 4, h->offset);
    fp::test::put_le32(rsp + 8, h->length);
  }
  uint8_t key_[32];
};

TEST_F(KeymasterKey, FetchesTheSealedKeyAndClosesTheSession) {
  uint8_t* wrapped = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(fp_qsee_km_get_encapsulated_key(&wrapped, &length), 0);
  ASSERT_NE(wrapped, nullptr);
  // The sealed key is the 32-byte key plus TEE_IAM_OVERHEAD.
  ASSERT_EQ(length, 32 + TEE_IAM_OVERHEAD);
  char sender[64];
  uint8_t plain[32];
  uint32_t plain_length = sizeof plain;
  // Opening the sealed key with the platform's unwrap yields the sender's name and the original 32
  // bytes.
  ASSERT_EQ(qsee_decapsulate_inter_app_message(wrapped, length, sender, sizeof sender, plain, &plain_length), 0);
  EXPECT_STREQ(sender, "keymaster64");
  EXPECT_EQ(memcmp(plain, key_, 32), 0);
  fp_qsee_km_release_encapsulated_key(wrapped);
  // The keymaster64 session is closed again once the key has been fetched.
  EXPECT_EQ(qseecom_test_open_sessions(), 0);
}

TEST_F(KeymasterKey, AnswersOutsideTheResponseAreaAreRefused) {
  struct Case {
    Head head;
    int want;
  } cases[] = {
      {{0, 12, 32}, 0},              // the head, then 32 bytes
      {{0, 12, 948}, 0},             // up to the last byte of the area
      {{0, 12, 949}, -1},            // one past it
      {{0, 960, 1}, -1},             // starts at the end
      {{0, 0, 32}, -1},              // overlaps the head
      {{0, 0xFFFFFFF0u, 0x20}, -1},  // wraps around
      {{0, 12, 0}, -1},              // no key at all
      {{-38, 12, 32}, -1},           // keymaster refuses
  };
  // Accepted answers end at byte 960 of the response (12 + 948). 949 bytes, or an offset of 960,
  // fall outside. 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, so a plain sum check would pass it.
  for (const auto& c : cases) {
    Head h = c.head;
    // `h` lives through the iteration, so the hook's ctx stays valid for the call below.
    qseecom_test_set_exchange_hook(rewrite, &h);
    // Presets the outputs to non-null and 99, so a failure is seen to reset them to null and 0.
    uint8_t* wrapped = reinterpret_cast<uint8_t*>(1);
    uint32_t length = 99;
    EXPECT_EQ(fp_qsee_km_get_encapsulated_key(&wrapped, &length), c.want) << c.head.offset << "+" << c.head.length;
    if (c.want == 0) {
      EXPECT_EQ(length, c.head.length);
      EXPECT_NE(wrapped, nullptr);
    } else {
      EXPECT_EQ(wrapped, nullptr);
      EXPECT_EQ(length, 0u);
    }
    // Releases only a key that was actually returned.
    fp_qsee_km_release_encapsulated_key(c.want == 0 ? wrapped : nullptr);
    EXPECT_EQ(qseecom_test_open_sessions(), 0);
  }
  // Removes the hook so later exchanges are not rewritten.
  qseecom_test_set_exchange_hook(nullptr, nullptr);
  EXPECT_EQ(fp::test::hal_logged(fp::test::kTagError, "KEYMASTER_GET_AUTH_TOKEN_KEY returned status=-38"), 1u);
}

TEST_F(KeymasterKey, PlatformFailuresAreReturnedUnchanged) {
  uint8_t* wrapped = nullptr;
  uint32_t length = 0;
  qseecom_test_fail_next(QSEECOM_TEST_START, "keymaster64", -ENOENT);
  // The platform's negative errno comes back unchanged, here -ENOENT (-2).
  EXPECT_EQ(fp_qsee_km_get_encapsulated_key(&wrapped, &length), -ENOENT);
  qseecom_test_fail_next(QSEECOM_TEST_SEND, "keymaster64", -EPIPE);
  EXPECT_EQ(fp_qsee_km_get_encapsulated_key(&wrapped, &length), -EPIPE);
  EXPECT_EQ(wrapped, nullptr);
  EXPECT_EQ(qseecom_test_open_sessions(), 0);
  EXPECT_EQ(fp::test::hal_logged(fp::test::kTagError, "failed to send key auth token key command: -32"), 1u);
}

// The key that keymaster64 sealed reaches the trusted application through
// SET_AUTH_TOKEN_KEY, which opens it with the platform's unwrap.
TEST_F(KeymasterKey, HandOverDeliversTheSameKeyToTheApplication) {
  ASSERT_EQ(taOpen(), 0);
  fpTaCmdProcessor processor;
  Recorder rec;
  // Fetches the sealed key from keymaster64 and sends it to trelk64 through the processor.
  ASSERT_EQ(qsee_set_auth_token_key(&processor), 0);
  // kReportKeyCmd makes the application reply with a 4-byte word followed by the 32 key bytes it
  // now holds, 36 bytes in all.
  ASSERT_EQ(processor.send_cmd_no_payload(static_cast<int32_t>(kReportKeyCmd)), 0);
  ASSERT_EQ(processor.rsp_length(), 36);
  EXPECT_EQ(memcmp(processor.rsp_buffer() + 4, key_, 32), 0);
  auto ex = rec.take();
  ASSERT_EQ(ex.size(), 2u);
  // In the hand-over request, word 16 carries the command code 37 and word 24 carries the sealed
  // key's length.
  EXPECT_EQ(le32(ex[0].request.data()), 25612u);  // always the full payload
  EXPECT_EQ(le32(ex[0].request.data() + 16), 37u);
  EXPECT_EQ(le32(ex[0].request.data() + 24), 32 + TEE_IAM_OVERHEAD);
  EXPECT_EQ(fp::test::hal_logged(fp::test::kTagInfo, "fpTa_entryproxy SET AUTH TOKEN KEY, result = 0"), 1u);
}

TEST_F(KeymasterKey, HandOverFailures) {
  ASSERT_EQ(taOpen(), 0);
  {
    // No keymaster: -2, nothing sent.
    fpTaCmdProcessor processor;
    qseecom_test_fail_next(QSEECOM_TEST_START, "keymaster64", -ENOENT);
    // keymaster64 failing to start with -ENOENT yields -2, and nothing is sent to trelk64.
    EXPECT_EQ(qsee_set_auth_token_key(&processor), -2);
    EXPECT_EQ(fp::test::hal_logged(fp::test::kTagError, "can not get auth token from keymaster, -2"), 1u);
  }
  {
    // The application refuses the key: -5.
    fpTaCmdProcessor processor;
    qseecom_test_fail_next(QSEECOM_TEST_SEND, "trelk64", -EIO);
    EXPECT_EQ(qsee_set_auth_token_key(&processor), -5);
    EXPECT_EQ(fp::test::hal_logged(fp::test::kTagError, "fpTa_entryproxy SEND QSEE SET AUTH TOKEN KEY CMD failed"),
              1u);
  }
  {
    // A key sealed by another application is refused by the application.
    uint8_t junk[32] = {};
    uint8_t sealed[256];
    uint32_t sealed_length = sizeof sealed;
    // Seals 32 zero bytes with "gatekeeper" as the sender, so the key reaches the application with
    // the wrong origin.
    ASSERT_EQ(qsee_encapsulate_inter_app_message("gatekeeper", junk, sizeof junk, sealed, &sealed_length), 0);
    fpTaCmdProcessor processor;
    ASSERT_EQ(processor.constructSetAuthTokenKeyCmd(sealed, static_cast<int32_t>(sealed_length)), 0);
    EXPECT_EQ(processor.sendCmd(), -2);
  }
  {
    // The command buffer cannot be made: -12, nothing sent.
    fp_malloc_fail_nth(1);
    fpTaCmdProcessor processor;  // starts without a command buffer
    fp_malloc_fail_nth(0);
    ASSERT_EQ(processor.cmd_capacity(), 0);
    fp_malloc_fail_nth(1);
    Recorder rec;
    EXPECT_EQ(qsee_set_auth_token_key(&processor), -12);
    fp_malloc_fail_nth(0);
    EXPECT_EQ(rec.count(), 0u);
  }
  // Each failed hand-over has closed its keymaster64 session.
  EXPECT_EQ(qseecom_test_open_sessions(), 1);  // only trelk64's
}

}  // namespace
