// The HAL module over the real proxy, device node and virtual board, with a
// scripted trusted application (tests/hal/proxy_test_util.h): the module
// record and device slots, the codes without a facade, navigation mode,
// screen-off dropping, a second open, every allocation of open, the factory
// functions, and, in child processes, SIGTERM and a trusted application
// that dies.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "daemon_test_util.h"
#include "fp/build_id.h"
#include "fp/fp_cmd.h"
#include "fp_hal_module.h"
#include "fp_log.h"
#include "jni_util.h"
#include "kernel/vorantis_node.h"
#include "stack_test_util.h"
#include "sim/fp_sim.h"
#include "test_support.h"

namespace fp::test {
namespace {

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

std::mutex g_mu;
Strings g_msgs;
// Children print what they receive, for the parent to match.
bool g_print = false;

void framework_notify(const fingerprint_msg_t* msg) {
  std::string text = describe(*msg);
  if (g_print) fprintf(stderr, "msg %s\n", text.c_str());
  std::lock_guard<std::mutex> lock(g_mu);
  g_msgs.push_back(text);
}

Strings msgs() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_msgs;
}

Strings wait_msgs(size_t n) {
  for (int i = 0; i < 2000 && msgs().size() < n; ++i) std::this_thread::sleep_for(5ms);
  return msgs();
}

// Waits (hang guard) until the board's finger detection is armed: the flow
// waits for the finger to come or to go.
void clear_msgs() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_msgs.clear();
}

TaAnswer enrol_answer(int32_t result, int32_t current, int32_t total) {
  TaAnswer a = answer(0);
  a.word(8, 0).word(12, 80).word(16, static_cast<uint32_t>(result)).word(20, static_cast<uint32_t>(current));
  a.word(24, static_cast<uint32_t>(total)).word(28, 0).word(32, 0);
  return a;
}

class ModuleTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    g_screen_on_off_status.store(1);
    g_enable_authenticate_when_screen_off.store(-1);
    g_authenticate_retry_flag.store(0);
    g_nav_mode.store(0);
    clear_msgs();
  }
  void TearDown() override {
    if (dev_ != nullptr) dev_->common.close(&dev_->common);
    dev_ = nullptr;
    fp_closeHal();
    StackTest::TearDown();
  }

  int open() {
    hw_device_t* device = nullptr;
    int rc = HMI.methods->open(&HMI, "fingerprint", &device);
    dev_ = reinterpret_cast<fingerprint_device_t*>(device);
    if (dev_ != nullptr) dev_->set_notify(dev_, framework_notify);
    return rc;
  }

  // open, then group 1 made the active one (the flows act for it only);
  // the commands that took are forgotten.
  int open_in_group() {
    int rc = open();
    if (rc != 0) return rc;
    std::filesystem::create_directories(root_->root().host("/data/system/users/1/fpdata"));
    rc = dev_->set_active_group(dev_, 1, "/data/system/users/1/fpdata");
    forget();
    return rc;
  }

  size_t sent_count(uint32_t id) {
    size_t n = 0;
    for (uint32_t c : sent()) n += c == id ? 1 : 0;
    return n;
  }

  fingerprint_device_t* dev_ = nullptr;
};

TEST_F(ModuleTest, RecordAndDeviceSlots) {
  EXPECT_EQ(HMI.tag, 0x48574D54u);
  EXPECT_EQ(HMI.module_api_version, 0x0201);
  EXPECT_EQ(HMI.hal_api_version, 0);
  EXPECT_STREQ(HMI.id, "vorantis_fingerprint");
  EXPECT_STREQ(HMI.name, "VORANTIS Fingrprint HAL");
  EXPECT_STREQ(HMI.author, "Fingerprint");
  EXPECT_EQ(HMI.dso, nullptr);

  ASSERT_EQ(open(), 0);
  ASSERT_NE(dev_, nullptr);
  EXPECT_EQ(dev_->common.tag, 0x48574454u);
  EXPECT_EQ(dev_->common.version, 0x0201u);
  EXPECT_EQ(dev_->common.module, &HMI);
  EXPECT_EQ(dev_->notify, framework_notify);
  const auto* slots = reinterpret_cast<void* const*>(dev_);
  for (size_t byte = 112; byte < 312; byte += 8) {
    bool reserved = byte >= 256 && byte < 288;
    SCOPED_TRACE(byte);
    EXPECT_EQ(slots[byte / 8] == nullptr, reserved);
  }
  EXPECT_NE(fp_hal_daemon(), nullptr);
  EXPECT_EQ(dev_->common.close(&dev_->common), 0);
  dev_ = nullptr;
  EXPECT_EQ(fp_hal_daemon(), nullptr);
  EXPECT_EQ(qseecom_test_open_sessions(), 0);
}

TEST_F(ModuleTest, WithoutAFacadeEachOperationHasItsCode) {
  fingerprint_device_t dev{};
  hw_auth_token_t token{};
  int32_t fids[5];
  int32_t count = 0;
  char buf[4] = {};
  EXPECT_EQ(fp_hal_daemon(), nullptr);
  EXPECT_EQ(fp_set_notify(&dev, framework_notify), 0);
  EXPECT_EQ(dev.notify, framework_notify);
  EXPECT_EQ(fp_preEnroll(&dev), static_cast<uint64_t>(-19));
  EXPECT_EQ(fp_enroll(&dev, &token, 1, 0), -19);
  EXPECT_EQ(fp_postEnroll(&dev), -19);
  EXPECT_EQ(fp_getAuthenticatorId(&dev), static_cast<uint64_t>(-19));
  EXPECT_EQ(fp_cancel(&dev), -19);
  EXPECT_EQ(fp_enumerate(&dev), -2);
  EXPECT_EQ(fp_remove(&dev, 1, 2), -19);
  EXPECT_EQ(fp_setActiveGroup(&dev, 1, "/data"), -19);
  EXPECT_EQ(fp_authenticate(&dev, 1, 1), -19);
  EXPECT_EQ(fp_service_control(111, 0), -2);
  EXPECT_EQ(fp_getEnrolledFids(fids, 5, &count), -19);
  EXPECT_EQ(finger_detect_async(nullptr), -1);
  EXPECT_EQ(finger_detect(), -1);
  EXPECT_EQ(capture_image_test_sync(0), -2);
  EXPECT_EQ(deadpixel_test(), -1);
  EXPECT_EQ(interrupt_test(), -1);
  EXPECT_EQ(spi_test(), -1);
  EXPECT_EQ(set_fp_chip_idle(), 0);
  EXPECT_EQ(push_gain_shift_pixctl(1, 2, 3, nullptr, 4), -22);
  EXPECT_EQ(push_gain_shift_pixctl(1, 2, 3, buf, 4), -2);
  EXPECT_EQ(factory_exit(), 0);
  EXPECT_GE(hal_logged(kTagError, "fp_hal daemon_hal_instance is not initilized"), 15u);
  EXPECT_TRUE(msgs().empty());
}

TEST_F(ModuleTest, ModeFollowsNavigationAndTheRunningTask) {
  ASSERT_EQ(open_in_group(), 0);
  EXPECT_EQ(dev_->getMode(dev_), 0);
  EXPECT_EQ(dev_->setNavMode(dev_, 1), 0);
  EXPECT_EQ(g_nav_mode.load(), 1);
  EXPECT_EQ(dev_->getMode(dev_), 1);
  // An enrolment waits for the finger: no navigation meanwhile.
  EXPECT_EQ(dev_->enroll(dev_, nullptr, 1, 60), 0);
  for (int i = 0; i < 400 && fp_hal_daemon()->get_fp_status() != FP_STATUS_ENROLL; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(dev_->getMode(dev_), 0);
  EXPECT_EQ(dev_->cancel(dev_), 0);
  EXPECT_EQ(dev_->getMode(dev_), 1);
  EXPECT_EQ(dev_->setNavMode(dev_, 0), 0);
  EXPECT_EQ(dev_->getMode(dev_), 0);
  // The timing slots reach the gesture engine.
  EXPECT_EQ(dev_->setTapTimeout(dev_, 120), 0);
  EXPECT_EQ(dev_->setDoubleTapMinTime(dev_, 41), 0);
  EXPECT_EQ(dev_->setDoubleTapTimeout(dev_, 301), 0);
  EXPECT_EQ(dev_->setLongPressTimeout(dev_, 501), 0);
  EXPECT_EQ(g_tap_timeout.load(), 120);
  EXPECT_EQ(g_double_tap_mintime.load(), 41);
  EXPECT_EQ(g_double_tap_timeout.load(), 301);
  EXPECT_EQ(g_long_press_timeout.load(), 501);
}

TEST_F(ModuleTest, ScreenOffDropsMessagesAndScreenOnClearsTheRetryFlag) {
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(dev_->fp_enable_fffeature(dev_, 0), 0);
  EXPECT_EQ(dev_->fp_screen_off(dev_), 0);
  EXPECT_EQ(dev_->cancel(dev_), 0);
  EXPECT_TRUE(msgs().empty());
  EXPECT_EQ(g_authenticate_retry_flag.load(), 1);
  EXPECT_EQ(dev_->fp_screen_on(dev_), 0);
  EXPECT_EQ(g_authenticate_retry_flag.load(), 0);
  EXPECT_EQ(dev_->cancel(dev_), 0);
  EXPECT_EQ(msgs(), (Strings{"err 5"}));
  // With the feature on, the screen state no longer matters.
  EXPECT_EQ(dev_->fp_enable_fffeature(dev_, 255), 0);
  EXPECT_EQ(g_enable_authenticate_when_screen_off.load(), 255);
  dev_->fp_screen_off(dev_);
  EXPECT_EQ(dev_->cancel(dev_), 0);
  EXPECT_EQ(msgs().size(), 2u);
  dev_->fp_screen_on(dev_);
}

TEST_F(ModuleTest, ASecondOpenReplacesTheFirstFacade) {
  ASSERT_EQ(open(), 0);
  fingerprint_device_t* first = dev_;
  fpDameonImpl* first_facade = fp_hal_daemon();
  sent();
  ASSERT_EQ(open(), 0);
  EXPECT_NE(dev_, first);
  EXPECT_NE(fp_hal_daemon(), nullptr);
  EXPECT_EQ(qseecom_test_open_sessions(), 1);
  std::vector<uint32_t> ids = sent();
  auto deinit = std::find(ids.begin(), ids.end(), static_cast<uint32_t>(TCI_FP_CMD_DEINIT));
  auto init = std::find(ids.begin(), ids.end(), static_cast<uint32_t>(TCI_FP_CMD_INIT));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), static_cast<uint32_t>(TCI_FP_CMD_DEINIT)), 1);
  EXPECT_LT(deinit, init) << "the first facade went before the second started";
  (void)first_facade;
  EXPECT_EQ(dev_->cancel(dev_), 0);
  EXPECT_EQ(msgs(), (Strings{"err 5"}));
  // The first device's close finds the current facade: the framework owns
  // that order; here the first device is only freed.
  fp_free(first);
}

// The HAL module's facade and the JNI front end's live in one process. Each
// talks to a trusted-application session of its own: the end of one leaves
// the other's commands reaching its own session, and every session started
// is shut.
TEST_F(ModuleTest, AFacadeBesideTheModulesKeepsItsOwnTrustedApplicationSession) {
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(qseecom_test_open_sessions(), 1);
  auto* other = new fpDameonImpl(nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(other->open_hal(), 0);
  EXPECT_EQ(qseecom_test_open_sessions(), 2);
  delete other;
  EXPECT_EQ(qseecom_test_open_sessions(), 1);
  std::filesystem::create_directories(root_->root().host("/data/system/users/1/fpdata"));
  forget();
  EXPECT_EQ(dev_->set_active_group(dev_, 1, "/data/system/users/1/fpdata"), 0);
  EXPECT_EQ(sent_count(TCI_FP_CMD_SET_ACTIVE_GROUP), 1u);
  dev_->common.close(&dev_->common);
  dev_ = nullptr;
  EXPECT_EQ(qseecom_test_open_sessions(), 0);
}

TEST_F(ModuleTest, EveryAllocationOfOpenMayFail) {
  set_config("fp_config_feature_navigator", 0);
  int32_t before = get_malloc_cnt();
  ASSERT_EQ(open(), 0);
  const int32_t allocations = get_malloc_cnt() - before;
  dev_->common.close(&dev_->common);
  dev_ = nullptr;
  ASSERT_EQ(get_malloc_cnt(), before);
  ASSERT_GE(allocations, 8) << "device, facade, worker, operation layer, assistant, proxy and its parts";
  for (int32_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    vorantis_node_reset();
    before = get_malloc_cnt();
    fp_malloc_fail_nth(static_cast<uint32_t>(n));
    int rc = open();
    fp_malloc_fail_nth(0);
    if (rc == 0) {
      // Opened whole: it works (a buffer is made again when first needed).
      EXPECT_EQ(dev_->cancel(dev_), 0);
      dev_->common.close(&dev_->common);
      dev_ = nullptr;
    } else {
      EXPECT_EQ(rc, n == 1 ? -12 : -1);
      EXPECT_EQ(dev_, nullptr);
      EXPECT_EQ(fp_hal_daemon(), nullptr);
    }
    // The allocator counts the failed attempt too.
    EXPECT_EQ(get_malloc_cnt(), before + 1);
    EXPECT_EQ(qseecom_test_open_sessions(), 0);
    EXPECT_EQ(vorantis_node_open_count(), 0);
  }
}

TEST_F(ModuleTest, FactoryFunctions) {
  set_config("fp_config_feature_navigator", 0);
  ASSERT_EQ(factory_init(), 0);
  EXPECT_EQ(g_hal_normal_mode.load(), 0);
  sent();
  // Both tests run the same self test.
  ta_->always(TCI_FP_CMD_SET_PROPERTY, answer(0, {0}));
  EXPECT_EQ(spi_test(), 0);
  EXPECT_EQ(interrupt_test(), 0);
  EXPECT_EQ(sent_count(TCI_FP_CMD_SET_PROPERTY), 2u);
  ta_->always(TCI_FP_CMD_SET_PROPERTY, answer(0, {7}));
  EXPECT_EQ(spi_test(), -1);
  ta_->always(TCI_FP_CMD_CHECKBOARD_TEST, answer(-3));
  EXPECT_EQ(deadpixel_test(), -1);
  // The capture test's refusal comes back unchanged.
  EXPECT_EQ(capture_image_test_sync(1), -22);
  char buf[8] = {};
  EXPECT_EQ(push_gain_shift_pixctl(1, 2, 3, buf, sizeof buf), -22);
  sent();
  EXPECT_EQ(set_fp_chip_idle(), 0);
  EXPECT_EQ(sent_count(TCI_FP_CMD_DEEP_SLEEP), 1u);
  // A finger on the board passes the finger-detect test.
  BoardPeer::place(42);
  EXPECT_EQ(finger_detect(), 0);
  int32_t fids[5];
  int32_t count = -1;
  EXPECT_EQ(fp_getEnrolledFids(fids, 5, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(factory_exit(), 0);
  EXPECT_EQ(fp_hal_daemon(), nullptr);
  g_hal_normal_mode.store(1);
}

TEST_F(ModuleTest, EnrolmentThroughTheModuleOverTheBoard) {
  set_config("fp_config_feature_navigator", 0);
  ASSERT_EQ(open_in_group(), 0);
  ta_->once(TCI_FP_CMD_ENROLL_IMG, enrol_answer(0, 1, 2));
  ta_->once(TCI_FP_CMD_ENROLL_IMG, enrol_answer(0, 2, 2));
  ta_->always(TCI_FP_CMD_END_ENROLL, answer(0, {0x3A}));
  hw_auth_token_t token{};
  EXPECT_EQ(dev_->enroll(dev_, &token, 1, 60), 0);
  // Two touches: the flow waits for each lift and each touch.
  ASSERT_TRUE(wait_armed());
  BoardPeer::place(42);
  wait_msgs(2);
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(wait_armed());
  BoardPeer::lift();
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(wait_armed());
  BoardPeer::place(42, 500, 0);
  EXPECT_EQ(wait_msgs(4), (Strings{"acq 0", "enrolling 1 0 1", "acq 0", "enrolling 1 58 0"}));
  BoardPeer::lift();
}

// ---------------------------------------------------------------------------
// Reliability over the real proxy and board

// Waits (hang guard) until the facade's worker is idle.
bool worker_idles() {
  for (int i = 0; i < 2000; ++i) {
    fpDameonImpl* d = fp_hal_daemon();
    if (d != nullptr && d->worker()->is_thread_idle()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TaAnswer fid_list(std::initializer_list<uint32_t> fids) {
  TaAnswer a = answer(0);
  size_t offset = 4;
  for (uint32_t f : fids) {
    a.word(offset, f);
    offset += 4;
  }
  a.word(0x18, static_cast<uint32_t>(fids.size()));
  return a;
}

TaAnswer identify_answer(int32_t result, int32_t index, uint32_t fid) {
  TaAnswer a = answer(0);
  a.word(4, static_cast<uint32_t>(result)).word(8, 0).word(12, static_cast<uint32_t>(index)).word(16, 0);
  a.word(20, 50).word(24, 60).word(0x1C, fid);
  return a;
}

TEST_F(ModuleTest, CancelFromEveryStateAnswersOnceAndTheWorkerIdles) {
  set_config("fp_config_feature_auth_first_enter_nowait_up", 1);
  // A command that takes a while, for a cancel to arrive in the middle.
  auto slow = [](TaAnswer a) {
    return [a](const uint8_t*) {
      std::this_thread::sleep_for(100ms);
      return a;
    };
  };
  struct Case {
    const char* name;
    std::function<void()> enter;
    Strings before;  // what the framework heard first
    Strings after;   // what the stopped task still reports
    bool navigation = false;
    // A capture in flight when the cancel came may still be acknowledged:
    // the cancel message goes out before the task is stopped.
    bool capture_in_flight = false;
  };
  const Case cases[] = {
      {"idle", [] {}, {}, {}},
      {"finger wait", [this] { dev_->enroll(dev_, nullptr, 1, 60); }, {}, {}},
      {"retry window",
       [this] {
         ta_->always(TCI_FP_CMD_GET_TEMPLATE_COUNT, answer(0, {1}));
         ta_->always(TCI_FP_CMD_AUTHENTICATE, identify_answer(0, -1, 0));
         BoardPeer::place(42);
         dev_->authenticate(dev_, 5, 1);
         // The first miss is held, the second reported; then the window
         // identifies silently for as long as the finger rests.
         wait_msgs(3);
       },
       {"acq 0", "acq 0", "auth 1 0"}, {}, false, true},
      {"remove-all",
       [this, slow] {
         ta_->always(TCI_FP_CMD_GET_ENROLLED_FIDS, fid_list({4, 6}));
         ta_->always(TCI_FP_CMD_REMOVE, slow(answer(0)));
         dev_->remove(dev_, 1, 0);
         std::this_thread::sleep_for(30ms);
       },
       {}, {"removed 1 4 1"}},
      {"enumerate",
       [this, slow] {
         ta_->always(TCI_FP_CMD_GET_ENROLLED_FIDS, slow(fid_list({4, 6})));
         dev_->enumerate(dev_);
         std::this_thread::sleep_for(30ms);
       },
       {}, {}},
      {"navigation", [this] { dev_->setNavMode(dev_, 1); }, {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_config("fp_config_feature_navigator", c.navigation ? 1 : 0);
    ASSERT_EQ(open_in_group(), 0);
    c.enter();
    if (c.navigation) {
      ASSERT_TRUE(wait_armed());
    }
    Strings heard = msgs();
    EXPECT_EQ(Strings(heard.begin(), heard.begin() + std::min(heard.size(), c.before.size())), c.before);
    clear_msgs();
    EXPECT_EQ(dev_->cancel(dev_), 0);
    Strings expected = {"err 5"};
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    Strings got = msgs();
    if (c.capture_in_flight && got.size() == 2 && got[1] == "acq 0") got.pop_back();
    EXPECT_EQ(got, expected);
    if (c.navigation) {
      // Navigation is the default task: it waits for the finger again.
      EXPECT_TRUE(wait_armed());
      EXPECT_TRUE(fp_hal_daemon()->worker()->has_default_task());
    } else {
      EXPECT_TRUE(worker_idles());
    }
    size_t heard_before_close = msgs().size();
    dev_->common.close(&dev_->common);
    dev_ = nullptr;
    EXPECT_EQ(msgs().size(), heard_before_close) << "nothing after the worker went idle";
    BoardPeer::lift();
    ta_->clear();
    serve_defaults();
    clear_msgs();
  }
}

// Operations and cancels from several threads while a finger comes and goes
// on the board: every call returns, and one cancel afterwards leaves the
// worker idle.
TEST_F(ModuleTest, StormOfOperationsWhileAFingerComesAndGoes) {
  set_config("fp_config_feature_navigator", 0);
  ta_->always(TCI_FP_CMD_GET_TEMPLATE_COUNT, answer(0, {1}));
  ta_->always(TCI_FP_CMD_GET_ENROLLED_FIDS, fid_list({4}));
  ta_->always(TCI_FP_CMD_AUTHENTICATE, identify_answer(0, -1, 0));
  ta_->always(TCI_FP_CMD_ENROLL_IMG, enrol_answer(0, 1, 5));
  ASSERT_EQ(open_in_group(), 0);
  std::filesystem::create_directories(root_->root().host("/data/g"));
  std::atomic<bool> storm{true};
  std::thread finger([&] {
    uint32_t seed = 1;
    while (storm.load()) {
      BoardPeer::place(seed++ % 3 + 40);
      std::this_thread::sleep_for(4ms);
      BoardPeer::lift();
      std::this_thread::sleep_for(3ms);
    }
  });
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t) + 5u);
      for (int i = 0; i < 25; ++i) {
        switch (std::uniform_int_distribution<int>(0, 6)(rng)) {
          case 0: dev_->enroll(dev_, nullptr, 1, 60); break;
          case 1: dev_->authenticate(dev_, static_cast<uint64_t>(i), 1); break;
          case 2: dev_->cancel(dev_); break;
          case 3: dev_->enumerate(dev_); break;
          case 4: dev_->remove(dev_, 1, 4); break;
          case 5: dev_->set_active_group(dev_, 1, "/data/g"); break;
          default: dev_->get_authenticator_id(dev_);
        }
        ++done;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 8)(rng)));
      }
    });
  }
  for (auto& th : threads) th.join();
  storm = false;
  finger.join();
  EXPECT_EQ(done.load(), 75);
  BoardPeer::lift();
  EXPECT_EQ(dev_->cancel(dev_), 0);
  EXPECT_TRUE(worker_idles());
}

// ---------------------------------------------------------------------------
// Child processes: a hang or a crash fails the parent's expectation.

class ModuleDeathTest : public ModuleTest {};

TEST_F(ModuleDeathTest, SigtermDuringAnEnrolmentCancelsAndExitsZero) {
  fp::test::use_threadsafe_death_tests();
  EXPECT_EXIT(
      {
        alarm(20);
        g_print = true;
        if (open_in_group() != 0) _exit(3);
        dev_->enroll(dev_, nullptr, 1, 60);
        std::this_thread::sleep_for(50ms);
        kill(getpid(), SIGTERM);
        for (;;) pause();
      },
      ::testing::ExitedWithCode(0), "msg err 5");
}

// The trusted application dies: every later command fails.
TEST_F(ModuleDeathTest, ADeadTrustedApplicationIsReportedInAWait) {
  fp::test::use_threadsafe_death_tests();
  EXPECT_EXIT(
      {
        alarm(20);
        g_print = true;
        set_config("fp_config_feature_navigator", 0);
        if (open_in_group() != 0) _exit(3);
        dev_->enroll(dev_, nullptr, 1, 60);
        std::this_thread::sleep_for(50ms);
        qseecom_test_kill_sends(nullptr, -ENODEV);
        BoardPeer::place(42);
        if (wait_msgs(1) != Strings{"err 1"}) _exit(4);
        dev_->common.close(&dev_->common);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "msg err 1");
}

TEST_F(ModuleDeathTest, ADeadTrustedApplicationIsReportedInAnIdentification) {
  fp::test::use_threadsafe_death_tests();
  EXPECT_EXIT(
      {
        alarm(20);
        g_print = true;
        set_config("fp_config_feature_navigator", 0);
        set_config("fp_config_feature_auth_first_enter_nowait_up", 1);
        if (open_in_group() != 0) _exit(3);
        ta_->always(TCI_FP_CMD_GET_TEMPLATE_COUNT, answer(0, {1}));
        // The capture is the last command that reaches it.
        ta_->always(TCI_FP_CMD_CAPTURE_IMAGE, [this](const uint8_t*) {
          TaAnswer a = board_->capture_image();
          qseecom_test_kill_sends(nullptr, -ENODEV);
          return a;
        });
        BoardPeer::place(42);
        dev_->authenticate(dev_, 5, 1);
        if (wait_msgs(2) != Strings{"acq 0", "err 2"}) _exit(4);
        dev_->common.close(&dev_->common);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "msg acq 0\nmsg err 2");
}

TEST_F(ModuleDeathTest, ATrustedApplicationThatDiesAtOpenFailsTheOpen) {
  fp::test::use_threadsafe_death_tests();
  EXPECT_EXIT(
      {
        alarm(20);
        // INIT answers, then nothing does.
        ta_->always(TCI_FP_CMD_INIT, [](const uint8_t*) {
          qseecom_test_kill_sends(nullptr, -ENODEV);
          return answer(0);
        });
        int rc = open();
        fprintf(stderr, "open %d facade %s sessions %d\n", rc, fp_hal_daemon() == nullptr ? "gone" : "kept",
                qseecom_test_open_sessions());
        _exit(rc == -1 ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "open -1 facade gone sessions 0");
}

}  // namespace
}  // namespace fp::test
