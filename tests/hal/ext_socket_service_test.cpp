// The extension socket service over the whole HAL stack (real proxy, device
// node and board, scripted trusted application): the protocol through a
// Python client written from the protocol tables, and the service's
// behaviour against stalled, oversized, closing and non-reading clients and
// against the facade's destruction.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fp/devroot.h"
#include "fpTac_assistant.h"
#include "fpTac_impl.h"
#include "fp_extension.h"
#include "fp_hal_module.h"
#include "fp_log.h"
#include "fp_tool_services.h"
#include "fpdaemon_impl.h"
#include "hal_test_util.h"
#include "jni_util.h"
#include "sim/fp_sim.h"
#include "stack_test_util.h"
#include "tool_control_rows.h"
#include "ext_socket_test_client.h"

namespace fp::test {
namespace {

using namespace std::chrono_literals;


// Byte i is i * 13 + 5 cut to eight bits, so byte 0 is 5 and byte 20 is 265, which wraps to 9; the
// sequence is fixed, so an image read back can be compared byte for byte.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 5);
  return v;
}

// Each test gets a fresh facade with the tool service opened and the socket path resolved below
// the device root; TearDown destroys it unless a destruction test already set daemon_ to null.
class ExtSocketTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    // These settings are made before the facade is built below, so open_hal starts under them.
    set_config("fp_config_feature_enable_ext_svc2", 0);
    set_config("fp_config_feature_navigator", 0);
    // The service's mechanics, the factory's steps (raw capture, injection)
    // included; what it refuses outside the factory mode is the module's
    // hostile-caller test.
    set_config("fp_config_feature_tool_factory_mode", 1);
    g_hal_normal_mode.store(1);
    // Starts each test with the tool switches cleared; ToolControlTags checks that its tags set
    // them.
    reset_tool_switches();
    // Every dimension request gets 160 by 160, which is why command 24 replies M, 160, 160
    // throughout these tests.
    ta_->always(TCI_FP_CMD_GET_IMGAGE_DIMENTION, answer(0, {160, 160, 8}));
    char host[4096];
    // A nonzero result means the path did not fit the 4096-byte buffer, and the test stops there.
    ASSERT_EQ(fp_device_path("/data/vorantis/socket", host, sizeof host), 0);
    path_ = host;
    // open_hal reports success as nonzero here; the extension must exist because the report tests
    // call it directly.
    daemon_ = new fpDameonImpl(nullptr, nullptr, fp_create_tool_service);
    ASSERT_NE(daemon_->open_hal(), 0);
    ASSERT_NE(daemon_->extension(), nullptr);
  }
  void TearDown() override {
    // Deleting null is a no-op, so tests that destroyed the facade themselves pass through safely.
    delete daemon_;
    daemon_ = nullptr;
    // Lifts any finger a test placed, so the next test's board starts empty.
    BoardPeer::lift();
    reset_tool_switches();
    enable_logd_in_release_mode = 1;
    StackTest::TearDown();
  }

  // Runs the Python client's section; its exit status.
  int python(const std::string& section, const std::string& arg = "") {
    // The path and the argument are wrapped in single quotes for the shell; std::system returns
    // the raw wait status, so 0 means the script exited cleanly.
    std::string command = python3() + " " + hal_test_dir() + "/ext_socket_client.py '" + path_ + "' " + section;
    if (!arg.empty()) command += " '" + arg + "'";
    return std::system(command.c_str());
  }

  // Every image retrieval answers with status 0, the length n as the first word, and the pattern
  // bytes from offset 8.
  void serve_image(size_t n) {
    std::vector<uint8_t> image = pattern(n);
    TaAnswer retrieved = answer(0, {static_cast<uint32_t>(n)});
    retrieved.bytes(8, image.data(), image.size());
    ta_->always(TCI_FP_CMD_RETRIVE_IMAGE, retrieved);
  }

  // A report of `bytes` payload written by the worker, as the assistant's
  // reports are.
  void post_big_report(size_t bytes) {
    // Word 0 holds the byte count and the rest is filler; for 4 << 20 bytes that is 1048576 filler
    // words plus the count word.
    big_info_.assign(bytes / 4 + 1, 0x11111111);
    big_info_[0] = static_cast<int32_t>(bytes);
    // The task is set while the mutex is held and the worker is idle, then the worker is resumed,
    // so the report is written from the worker thread.
    daemon_->lock_mutex();
    daemon_->goto_idle();
    daemon_->worker()->set_thread_task(
        [](void* self) {
          auto* t = static_cast<ExtSocketTest*>(self);
          t->big_report_rc_ = t->daemon_->extension()->report_ext_info(7, t->big_info_.data());
        },
        this);
    daemon_->resume_thread();
    daemon_->unlock_mutex();
  }

  std::string path_;
  fpDameonImpl* daemon_ = nullptr;
  std::vector<int32_t> big_info_;
  // The value 1 means the report has not returned yet; the worker stores the result and the test
  // thread polls it, hence the atomic.
  std::atomic<int32_t> big_report_rc_{1};
};

// ---------------------------------------------------------------------------
// The protocol through the Python client

TEST_F(ExtSocketTest, EveryCommandAnswersItsExactBytes) {
  // Once-answers are used in the order the Python section sends its property requests; -3u wraps
  // to 0xFFFFFFFD, so a negative value travels as an unsigned word.
  ta_->once(TCI_FP_CMD_SET_PROPERTY, answer(0, {9}));   // 25
  ta_->once(TCI_FP_CMD_SET_PROPERTY, answer(0, {8}));   // 30 tag 121
  ta_->once(TCI_FP_CMD_SET_PROPERTY, answer(0, {-3u}));  // 31
  ta_->always(TCI_FP_CMD_GET_IMAGE_QUALITY, answer(0, {61, 40, 1}));
  TaAnswer ids = answer(0, {62});
  // The 62 ids are 1000 through 1061, one word each from byte 8.
  for (uint32_t i = 0; i < 62; ++i) ids.word(8 + 4 * i, 1000 + i);
  ta_->always(TCI_FP_CMD_GET_TEMPLATE_IDS, ids);
  TaAnswer rect = answer(0);
  // The twelve rectangle words are 70 through 81, from byte 4.
  for (uint32_t i = 0; i < 12; ++i) rect.word(4 + 4 * i, 70 + i);
  ta_->always(TCI_FP_CMD_GET_SUBRECT, rect);
  ta_->always(TCI_FP_CMD_CHECKBOARD_TEST, answer(-510));
  EXPECT_EQ(python("protocol"), 0);
}

TEST_F(ExtSocketTest, UnknownIdsEndTheConnectionWithoutAReplyAndTheNextClientIsServed) {
  // Each id gets its own client run, and each must be logged as unknown once, which gives the
  // count of 3 below.
  for (const char* id : {"33", "34", "99"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(python("unknown", id), 0);
  }
  EXPECT_EQ(hal_logged(kTagError, "Unknown extension"), 3u);
}

TEST_F(ExtSocketTest, ToolControlTags) {
  ta_->always(TCI_FP_CMD_SET_PROPERTY, answer(0, {8}));
  EXPECT_EQ(python("tags", tool_tag_arg()), 0);
  expect_tool_switches_set();
  EXPECT_EQ(hal_logged(kTagInfo,
                       "fp_extension navigator is not enable, but received FP_SERVICE_CONTROL_CMD_NAVIGATOR_ENABLE cmd"),
            1u);
}

TEST_F(ExtSocketTest, CaptureAnswersAtOnceThenReportsTheImage) {
  serve_image(25600);
  // The finger goes down only after the service arms the capture; joining the thread keeps it from
  // outliving the fixture.
  std::thread placer([] {
    if (wait_armed()) BoardPeer::place(42);
  });
  EXPECT_EQ(python("capture", "25600"), 0);
  placer.join();
}

TEST_F(ExtSocketTest, FingerDetectAnswersAtOnceThenReportsItsResult) {
  std::thread placer([] {
    if (wait_armed()) BoardPeer::place(42);
  });
  EXPECT_EQ(python("detect", "0"), 0);
  placer.join();
}

TEST_F(ExtSocketTest, ACaptureThatFailsReportsItsResultWithoutAnImage) {
  // No image comes back from the trusted application.
  ta_->always(TCI_FP_CMD_RETRIVE_IMAGE, answer(-512));
  // connect succeeds only after the service passes the data descriptor, and first_bytes holds the
  // one data byte sent with it.
  Client c;
  ASSERT_TRUE(c.connect(path_));
  EXPECT_EQ(c.first_bytes, 1u);
  c.send_words({29, 0});
  EXPECT_EQ(c.read_words(1), std::vector<uint32_t>{M});
  // The capture must be waiting for the finger before it is placed, or the failure path would
  // never run.
  ASSERT_TRUE(wait_armed());
  BoardPeer::place(42);
  std::vector<uint8_t> report = Client::read_n(c.data, 8);
  ASSERT_EQ(report.size(), 8u);
  int32_t words[2];
  memcpy(words, report.data(), 8);
  EXPECT_EQ(words[0], 12);
  EXPECT_EQ(words[1], -2);
  // Nothing follows the result.
  c.send_words({24});
  EXPECT_EQ(c.read_words(3), (std::vector<uint32_t>{M, 160, 160}));
  pollfd p{c.data, POLLIN, 0};
  // A zero timeout checks only what is already queued: no image bytes follow the failed result.
  EXPECT_EQ(poll(&p, 1, 0), 0);
  EXPECT_EQ(hal_logged(kTagError, "fp_extension capture_result error:-2"), 1u);
}

TEST_F(ExtSocketTest, ACaptureBufferThatCannotBeHadReportsMinusTwelveWithoutAnImage) {
  Client c;
  ASSERT_TRUE(c.connect(path_));
  // Reading and posting the request allocate nothing: the capture task's
  // image buffer is the next allocation.
  fp_malloc_fail_nth(1);
  c.send_words({29, 0});
  EXPECT_EQ(c.read_words(1), std::vector<uint32_t>{M});
  std::vector<uint8_t> report = Client::read_n(c.data, 8);
  fp_malloc_fail_nth(0);
  ASSERT_EQ(report.size(), 8u);
  int32_t words[2];
  memcpy(words, report.data(), 8);
  EXPECT_EQ(words[0], 12);
  EXPECT_EQ(words[1], -12);
  c.send_words({24});
  EXPECT_EQ(c.read_words(3), (std::vector<uint32_t>{M, 160, 160}));
  pollfd p{c.data, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "no image follows";
}

// ---------------------------------------------------------------------------
// Clients the service must survive

TEST_F(ExtSocketTest, AClientStalledMidRequestDoesNotBlockTheFramework) {
  Client c;
  ASSERT_TRUE(c.connect(path_));
  // The service now waits for the value word while the framework calls below must still return
  // within kGuardMs.
  c.send_words({25, 0x7FFF});  // the value never comes
  std::this_thread::sleep_for(20ms);
  auto cancel = std::async(std::launch::async, [this] { return daemon_->cancel(); });
  ASSERT_EQ(cancel.wait_for(std::chrono::milliseconds(kGuardMs)), std::future_status::ready);
  EXPECT_EQ(cancel.get(), 0);
  auto fids = std::async(std::launch::async, [this] {
    int32_t ids[5];
    int32_t count = -1;
    return daemon_->get_enrolled_fids(ids, 5, &count);
  });
  ASSERT_EQ(fids.wait_for(std::chrono::milliseconds(kGuardMs)), std::future_status::ready);
  // This word is the missing value, and the reply M shows the half-read request was finished, not
  // dropped.
  c.send_words({5});
  EXPECT_EQ(c.read_words(1), std::vector<uint32_t>{M});
}

TEST_F(ExtSocketTest, OversizedClientCountsAreRefusedBeforeAnyAllocation) {
  struct Row {
    const char* what;
    std::vector<uint32_t> request;
    std::vector<uint32_t> reply;
  };
  // 0x40000001 keys times 4 bytes wraps to 4 in 32 bits; 25613 is one more than the 12-byte head
  // plus the 25600-byte image; 0xFFFFFFFF is -1 as a signed length.
  const Row rows[] = {
      {"35 with 65 keys", {35, 65}, {}},
      {"35 with a count that would wrap", {35, 0x40000001}, {}},
      {"37 one byte beyond a head and an image", {37, 1, 25613}, {M, 1, static_cast<uint32_t>(-22), 0}},
      {"37 with a negative length", {37, 1, 0xFFFFFFFF}, {M, 1, static_cast<uint32_t>(-22), 0}},
  };
  // The blocks in use while no client is connected; a connection's own
  // records go when it ends, a moment after the client sees the end.
  {
    // The service's listening socket exists once a client was served.
    Client warm;
    ASSERT_TRUE(warm.connect(path_));
    warm.send_words({24});
    EXPECT_EQ(warm.read_words(3), (std::vector<uint32_t>{M, 160, 160}));
    // Id 99 is unknown, so the service ends this connection without a reply.
    warm.send_words({99});
    EXPECT_TRUE(warm.closed_by_peer());
  }
  std::this_thread::sleep_for(20ms);
  // This block count serves as the baseline; each refused request must return to it once its
  // connection's records are freed.
  const int32_t idle = get_malloc_cnt();
  auto settled = [idle] {
    // Polls for up to about 2000 ms for the count to return to idle and returns whatever count it
    // last saw.
    for (int i = 0; i < 2000 && get_malloc_cnt() != idle; ++i) std::this_thread::sleep_for(1ms);
    return get_malloc_cnt();
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Client c;
    ASSERT_TRUE(c.connect(path_));
    c.send_words({24});
    EXPECT_EQ(c.read_words(3), (std::vector<uint32_t>{M, 160, 160}));
    std::vector<uint32_t> v = r.request;
    // The raw send carries the whole request at once, so the service sees the oversized count
    // before any payload.
    ASSERT_EQ(send(c.cmd, v.data(), v.size() * 4, MSG_NOSIGNAL), static_cast<ssize_t>(v.size() * 4));
    if (!r.reply.empty()) {
      EXPECT_EQ(c.read_words(r.reply.size()), r.reply);
    }
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(settled(), idle);
  }
  // 64 keys are taken.
  Client c;
  ASSERT_TRUE(c.connect(path_));
  // 66 words make the id 35, a count of 64, and 64 keys of 466; the maximum is accepted with a
  // plain M.
  std::vector<uint32_t> keys(66, 466);
  keys[0] = 35;
  keys[1] = 64;
  ASSERT_EQ(send(c.cmd, keys.data(), keys.size() * 4, MSG_NOSIGNAL), static_cast<ssize_t>(keys.size() * 4));
  EXPECT_EQ(c.read_words(1), std::vector<uint32_t>{M});
  // A whole head and image are taken (and refused by the injection for
  // their content, not for their size).
  std::vector<uint32_t> ext(3 + 25612 / 4, 0);
  ext[0] = 37;
  ext[1] = 1;
  ext[2] = 25612;
  ext[3] = 160;
  ext[4] = 160;
  ext[5] = 25600;
  ASSERT_EQ(send(c.cmd, ext.data(), ext.size() * 4, MSG_NOSIGNAL), static_cast<ssize_t>(ext.size() * 4));
  EXPECT_EQ(c.read_words(4), (std::vector<uint32_t>{M, 1, 0, 0}));
}

TEST_F(ExtSocketTest, AClientThatClosesItsDataDescriptorDoesNotStallTheWorker) {
  Client c;
  ASSERT_TRUE(c.connect(path_));
  // The client keeps only its command socket, so the service's writes on the data socket have no
  // reader.
  close(c.data);
  c.data = -1;
  post_big_report(4 << 20);
  // The report fails at once (the service holds no copy of the client's
  // end), so the worker is free for the framework.
  for (int i = 0; i < 2000 && big_report_rc_.load() == 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(big_report_rc_.load(), -EPIPE);
  // The worker and the command connection still answer after the failed report.
  c.send_words({24});
  EXPECT_EQ(c.read_words(3), (std::vector<uint32_t>{M, 160, 160}));
}

TEST_F(ExtSocketTest, AClientThatNeverReadsLosesItsReportAndTheCancelStillAnswers) {
  Client c;
  ASSERT_TRUE(c.connect(path_));
  post_big_report(4 << 20);
  // A 4 MiB report is more than the socket can buffer, so the worker is still blocked in the write
  // after 50 ms.
  std::this_thread::sleep_for(50ms);  // the report fills the socket and waits
  EXPECT_EQ(big_report_rc_.load(), 1) << "the report is still being written";
  auto cancel = std::async(std::launch::async, [this] { return daemon_->cancel(); });
  ASSERT_EQ(cancel.wait_for(std::chrono::milliseconds(kGuardMs)), std::future_status::ready);
  EXPECT_EQ(big_report_rc_.load(), FP_HAL_CANCELLED);
  // That client's connection ends; the next one is served.
  EXPECT_TRUE(c.closed_by_peer());
  Client next;
  ASSERT_TRUE(next.connect(path_));
  next.send_words({24});
  EXPECT_EQ(next.read_words(3), (std::vector<uint32_t>{M, 160, 160}));
}

// ---------------------------------------------------------------------------
// The assistant's reports through the socket service

TEST_F(ExtSocketTest, AssistantReportsFollowTheirSwitches) {
  Client c;
  ASSERT_TRUE(c.connect(path_));
  fpTacAssistant* assistant = daemon_->tac()->assistant();
  const int32_t info[2] = {4, 0x44332211};
  // Both switches off: nothing is written.
  EXPECT_EQ(assistant->report_auth_result(0x51, 0), 0);
  EXPECT_EQ(assistant->report_ext_info(9, info), 0);
  pollfd p{c.data, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 50), 0);
  g_enable_report_auth_result.store(1);
  EXPECT_EQ(assistant->report_auth_result(0x51, 5), 0);
  // The auth report is three words: id 14, the finger id 0x51, and a zero third word.
  EXPECT_EQ(Client::read_n(c.data, 12), (std::vector<uint8_t>{14, 0, 0, 0, 0x51, 0, 0, 0, 0, 0, 0, 0}))
      << "report 14 carries auth_time 0";
  EXPECT_EQ(assistant->report_ext_info(9, info), 0);
  EXPECT_EQ(poll(&p, 1, 50), 0) << "extended information still off";
  g_enable_report_ext_info.store(1);
  EXPECT_EQ(assistant->report_ext_info(9, info), 0);
  // The ext-info report is id 15, the report id 9, the length 4, then the four info bytes as sent,
  // read little-endian here.
  EXPECT_EQ(Client::read_n(c.data, 16),
            (std::vector<uint8_t>{15, 0, 0, 0, 9, 0, 0, 0, 4, 0, 0, 0, 0x11, 0x22, 0x33, 0x44}));
  const int32_t empty[1] = {0};
  // A zero length still sends the three-word head, with no body.
  EXPECT_EQ(assistant->report_ext_info(3, empty), 0);
  EXPECT_EQ(Client::read_n(c.data, 12), (std::vector<uint8_t>{15, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
  const int32_t negative[1] = {-4};
  // A negative length is refused with -22 by both the assistant and the extension, and nothing is
  // written.
  EXPECT_EQ(assistant->report_ext_info(3, negative), -22);
  EXPECT_EQ(daemon_->extension()->report_ext_info(3, negative), -22);
  EXPECT_EQ(poll(&p, 1, 50), 0);
}

TEST_F(ExtSocketTest, ReportsWithoutAClientAreDropped) {
  g_enable_report_auth_result.store(1);
  g_enable_report_ext_info.store(1);
  const int32_t info[2] = {4, 1};
  // With no client connected both reports are dropped, and they still return 0.
  EXPECT_EQ(daemon_->extension()->report_auth_result(1, 0), 0);
  EXPECT_EQ(daemon_->extension()->report_ext_info(1, info), 0);
}

// ---------------------------------------------------------------------------
// Destruction

TEST_F(ExtSocketTest, DestroyedWhileAClientIsIdle) {
  Client c;
  ASSERT_TRUE(c.connect(path_));
  c.send_words({24});
  EXPECT_EQ(c.read_words(3), (std::vector<uint32_t>{M, 160, 160}));
  // The client sits idle on a finished request; destruction must log try_exit and one lost
  // connection and close the client's end.
  delete daemon_;
  daemon_ = nullptr;
  EXPECT_EQ(hal_logged(kTagInfo, "fp_extension try_exit "), 1u);
  EXPECT_EQ(hal_logged(kTagError, "fp_extension Connection lost"), 1u);
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(ExtSocketTest, DestroyedWhileACaptureWaitsForTheFinger) {
  Client c;
  ASSERT_TRUE(c.connect(path_));
  c.send_words({29, 0});
  EXPECT_EQ(c.read_words(1), std::vector<uint32_t>{M});
  // Destroys the facade while the capture task is blocked waiting for a finger that is never
  // placed.
  ASSERT_TRUE(wait_armed());
  delete daemon_;
  daemon_ = nullptr;
  EXPECT_EQ(hal_logged(kTagError, "fp_extension Connection lost"), 1u);
  // The stopped capture's report went out, or nothing did; the connection
  // is gone either way.
  std::vector<uint8_t> report = Client::read_n(c.data, 8);
  if (report.size() == 8) {
    int32_t words[2];
    memcpy(words, report.data(), 8);
    EXPECT_EQ(words[0], 12);
    // A report that arrives must carry the stopped result; a short read means none was sent.
    EXPECT_EQ(words[1], FP_HAL_STOPPED);
  }
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(ExtSocketTest, DestroyedWhileAReportIsWritten) {
  Client c;
  ASSERT_TRUE(c.connect(path_));
  // After 50 ms the worker is blocked writing to a client that never reads; destruction must
  // cancel it.
  post_big_report(4 << 20);
  std::this_thread::sleep_for(50ms);
  delete daemon_;
  daemon_ = nullptr;
  EXPECT_EQ(big_report_rc_.load(), FP_HAL_CANCELLED);
  EXPECT_EQ(hal_logged(kTagError, "fp_extension Connection lost"), 1u);
}

TEST_F(ExtSocketTest, TheExitFlagEndsAnIdleConnectionAndTheServiceThread) {
  Client c;
  ASSERT_TRUE(c.connect(path_));
  // request_exit alone ends the idle connection; the later delete still logs one try_exit and one
  // lost connection.
  static_cast<fpExtension*>(daemon_->extension())->request_exit();
  EXPECT_TRUE(c.closed_by_peer());
  delete daemon_;
  daemon_ = nullptr;
  EXPECT_EQ(hal_logged(kTagInfo, "fp_extension try_exit "), 1u);
  EXPECT_EQ(hal_logged(kTagError, "fp_extension Connection lost"), 1u);
}

// ---------------------------------------------------------------------------
// Everything at once (for the thread sanitizer): tool clients, framework
// operations and cancels, a finger coming and going, then the destruction.

TEST_F(ExtSocketTest, StormOfClientsFrameworkOperationsAndTheFinger) {
  serve_image(1000);
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 6; ++round) {
        Client c;
        if (!c.connect(path_)) return;
        // The index (i + t + round) % 6 rotates the commands per thread and round; for t 1, round
        // 0, i 0 it picks 29.
        const uint32_t cmds[] = {24, 29, 23, 36, 30, 24};
        for (int i = 0; i < 6; ++i) {
          uint32_t id = cmds[(i + t + round) % 6];
          // Commands 29 and 36 take one argument word and reply M only, 30 takes a tag and a value
          // and replies two words, and the rest send the id alone.
          if (id == 29 || id == 36) {
            c.send_words({id, 0});
          } else if (id == 30) {
            c.send_words({30, 104, 0});
          } else {
            c.send_words({id});
          }
          // Only complete replies are counted, since a reply can be cut short when a connection
          // ends during the storm.
          size_t n = id == 24 ? 3 : (id == 29 || id == 36) ? 1 : 2;
          if (c.read_words(n).size() == n) answered.fetch_add(1);
        }
        // Every other client leaves its reports unread.
        if ((round + t) % 2 == 0) Client::read_n(c.data, 8);
      }
    });
  }
  // Twenty framework calls cycle through authenticate, cancel, enumerate and enrolled-id lookup, 2
  // ms apart, alongside the clients.
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      switch (i % 4) {
        case 0: daemon_->authenticate(1, 0); break;
        case 1: daemon_->cancel(); break;
        case 2: daemon_->enumerate(); break;
        default: {
          int32_t ids[5];
          int32_t count = 0;
          daemon_->get_enrolled_fids(ids, 5, &count);
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  // The finger taps until done is set after every client and framework thread has joined.
  std::thread finger = BoardPeer::tap_until(done);
  for (auto& t : threads) t.join();
  done.store(true);
  finger.join();
  EXPECT_GT(answered.load(), 0);
  // A last client mid-connection when the facade goes.
  Client last;
  ASSERT_TRUE(last.connect(path_));
  // This capture request is still in flight when the facade is deleted, which must log exactly one
  // lost connection.
  last.send_words({29, 0});
  delete daemon_;
  daemon_ = nullptr;
  EXPECT_EQ(hal_logged(kTagError, "fp_extension Connection lost"), 1u);
}

}  // namespace
}  // namespace fp::test
