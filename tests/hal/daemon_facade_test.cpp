// The daemon facade over a scripted proxy: the stop handshake and the
// worker, cancel from every state, set-active-group checks, service control,
// re-entry from callbacks, screen-off dropping, and a storm of operations
// from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "daemon_test_util.h"
#include "fpTac_assistant.h"
#include "fp_hal_module.h"
#include "fp_tool_control.h"
#include "hal_test_util.h"
#include "test_support.h"

namespace fp::test {
namespace {

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Waits (hang guard) until the worker is idle.
bool worker_idles(fpDameonImpl* d) {
  for (int i = 0; i < 2000; ++i) {
    if (d->worker()->is_thread_idle()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class FacadeTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    root_ = std::make_unique<DeviceRoot>();
  }
  void TearDown() override {
    DaemonTest::TearDown();
    root_.reset();
  }
  std::unique_ptr<DeviceRoot> root_;
};

TEST_F(FacadeTest, CancelWithNothingRunningSendsOneCancelledError) {
  make_daemon();
  EXPECT_EQ(daemon_->cancel(), 0);
  EXPECT_EQ(messages(), (Strings{"err 5"}));
  EXPECT_TRUE(worker_idles(daemon_));
}

// Each state: how to get there, and what the framework heard before the cancel.
struct CancelCase {
  const char* name;
  std::function<void(FacadeTest*, fpDameonImpl*, ScriptedProxy*)> enter;
  Strings before;
  bool default_task = false;
  // What the stopped task still reports (a removal in flight completes).
  Strings after = {};
};

TEST_F(FacadeTest, CancelFromEveryStateAnswersOnceAndTheWorkerIdles) {
  config_.set("fp_config_feature_navigator", 1);
  const CancelCase cases[] = {
      {"finger wait of an enrolment",
       [](FacadeTest*, fpDameonImpl* d, ScriptedProxy*) { d->enroll(nullptr, 1, 0); }, {}},
      {"finger wait of an authentication",
       [](FacadeTest*, fpDameonImpl* d, ScriptedProxy* p) {
         p->fids = {4};
         d->authenticate(5, 1);
       },
       {}},
      {"retry window of an authentication",
       [](FacadeTest*, fpDameonImpl* d, ScriptedProxy* p) {
         p->fids = {4};
         p->captures = {0, 0};
         p->identifies = {{0, 0, -1, 0}, {0, 0, -1, 0}};
         d->authenticate(5, 1);
       },
       {"acq 0", "acq 0", "auth 1 0"}},
      {"remove-all", [](FacadeTest*, fpDameonImpl* d, ScriptedProxy* p) {
         p->fids = {4, 6};
         p->block_on = "remove 4";
         d->delete_fid(1, 0);
       },
       {}, false, {"removed 1 4 1"}},
      {"enumerate", [](FacadeTest*, fpDameonImpl* d, ScriptedProxy* p) {
         p->fids = {4, 6};
         p->block_on = "list";
         d->enumerate();
       },
       {}},
      {"navigation", [](FacadeTest*, fpDameonImpl* d, ScriptedProxy*) { d->service_control(100, 1); }, {}, true},
  };
  for (const CancelCase& c : cases) {
    SCOPED_TRACE(c.name);
    make_daemon(1);
    proxy_->wait_when_empty = true;
    c.enter(this, daemon_, proxy_);
    ASSERT_TRUE(proxy_->wait_for_waiting());
    ASSERT_EQ(wait_messages(c.before.size()), c.before);
    take_messages();

    EXPECT_EQ(daemon_->cancel(), 0);
    if (c.default_task) {
      // The navigation loop is the default task: it starts again at once.
      EXPECT_TRUE(proxy_->wait_for_waiting());
      EXPECT_EQ(proxy_->count_calls("nav"), 2u);
    } else {
      EXPECT_TRUE(worker_idles(daemon_));
    }
    Strings expected = {"err 5"};
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(messages(), expected);
    delete daemon_;
    daemon_ = nullptr;
    EXPECT_EQ(take_messages(), expected);
  }
}

TEST_F(FacadeTest, ANewOperationStopsTheRunningOneWithoutAMessage) {
  make_daemon(2);
  proxy_->wait_when_empty = true;
  proxy_->fids = {4};
  EXPECT_EQ(daemon_->authenticate(1, 2), 0);
  ASSERT_TRUE(proxy_->wait_for_waiting());
  EXPECT_EQ(daemon_->get_fp_status(), FP_STATUS_AUTHENTICATE);
  EXPECT_EQ(daemon_->enroll(nullptr, 2, 0), 0);
  ASSERT_TRUE(proxy_->wait_for_waiting());
  EXPECT_EQ(daemon_->get_fp_status(), FP_STATUS_ENROLL);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(proxy_->count_calls("end"), 1u);
}

// A tool's stop (a tool client's cancel or read, a capture it posts) ends
// only what a tool may end: the framework's removal and enumeration run to
// their end and the framework hears all of their messages before the tool's
// call goes on; the framework's authentication ends with its error; the
// navigation loop ends and starts again.
TEST_F(FacadeTest, AToolsStopEndsOnlyWhatAToolMayEnd) {
  config_.set("fp_config_feature_navigator", 1);
  struct Case {
    const char* name;
    std::function<void(fpDameonImpl*, ScriptedProxy*)> enter;
    Strings heard;  // the framework's messages once the tool's call returned
  };
  const Case cases[] = {
      {"remove-all",
       [](fpDameonImpl* d, ScriptedProxy* p) {
         p->fids = {4, 6};
         p->block_on = "remove 4";
         d->delete_fid(1, 0);
       },
       {"removed 1 4 1", "removed 1 6 0"}},
      {"enumerate",
       [](fpDameonImpl* d, ScriptedProxy* p) {
         p->fids = {4, 6};
         p->block_on = "list";
         d->enumerate();
       },
       {"enum 1 4 1", "enum 1 6 0", "enum 1 0 0"}},
      {"finger wait of an authentication",
       [](fpDameonImpl* d, ScriptedProxy* p) {
         p->fids = {4};
         d->authenticate(5, 1);
       },
       {"err 1"}},
      {"navigation", [](fpDameonImpl* d, ScriptedProxy*) { d->service_control(100, 1); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_daemon(1);
    proxy_->wait_when_empty = true;
    c.enter(daemon_, proxy_);
    ASSERT_TRUE(proxy_->wait_for_waiting());
    const fp_operation running = daemon_->operation();
    daemon_->lock_mutex();
    fp_tool_goto_idle(daemon_);
    EXPECT_EQ(messages(), c.heard);
    EXPECT_EQ(daemon_->operation(), fp_operation::idle) << fp_operation_name(running);
    fp_tool_resume(daemon_);
    daemon_->unlock_mutex();
    delete daemon_;
    daemon_ = nullptr;
    take_messages();
  }
}

TEST_F(FacadeTest, EnrolWithoutATokenAuthorisesWithZeroBytes) {
  make_daemon(2);
  proxy_->captures = {0};
  proxy_->enrols = {{0, 0, 1, 1}};
  memset(&proxy_->last_token, 0xFF, sizeof proxy_->last_token);
  EXPECT_EQ(daemon_->enroll(nullptr, 2, 0), 0);
  EXPECT_EQ(wait_messages(2), (Strings{"acq 0", "enrolling 2 81 0"}));
  ASSERT_TRUE(worker_idles(daemon_));
  hw_auth_token_t zero{};
  EXPECT_EQ(memcmp(&proxy_->last_token, &zero, sizeof zero), 0);
  EXPECT_EQ(daemon_->get_authenticator_id(), proxy_->authenticator_id);
}

TEST_F(FacadeTest, ActiveGroupPathsAreCheckedAsDevicePaths) {
  make_daemon();
  std::filesystem::create_directories(root_->host("/data/system/users/0/fpdata"));
  // A folder that nobody may write, whoever runs the test.
  std::filesystem::create_directory_symlink("/proc/sys", root_->host("/data/readonly"));
  const std::string long_path = "/data/" + std::string(5000, 'x');
  struct {
    const char* path;
    int32_t result;
  } cases[] = {
      {nullptr, -22},
      {"/data/missing", -22},
      {"/data/readonly", -22},
      {"relative/path", -22},
      {long_path.c_str(), -22},
      {"/data/system/users/0/fpdata", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path != nullptr ? c.path : "(null)");
    proxy_->take_calls();
    EXPECT_EQ(daemon_->set_active_group(7, c.path), c.result);
    // Refused paths leave the worker and the trusted application untouched.
    EXPECT_EQ(proxy_->count_calls("group"), c.result == 0 ? 1u : 0u);
  }
  EXPECT_EQ(daemon_->tac()->current_gid(), 7);
}

TEST_F(FacadeTest, ShortOperationsAndServiceControl) {
  make_daemon(1);
  proxy_->take_calls();
  // post_enroll ends the challenge in the trusted application, with the
  // worker held idle like every other command on the caller's thread.
  EXPECT_EQ(daemon_->post_enroll(), 0);
  EXPECT_EQ(proxy_->take_calls(), (std::vector<std::string>{"post_enroll"}));
  EXPECT_EQ(daemon_->get_authenticator_id(), 0xA1u);  // the cache of the group's set, no command
  EXPECT_TRUE(proxy_->calls().empty());
  EXPECT_EQ(daemon_->pre_enroll(), 0xC0FFEEu);

  // Navigation is off in the configuration: nothing is started.
  EXPECT_EQ(daemon_->service_control(100, 1), 0);
  EXPECT_FALSE(daemon_->worker()->has_default_task());
  EXPECT_EQ(hal_logged(kTagInfo, "navigator is not enable, but received"), 1u);
  EXPECT_EQ(daemon_->service_control(111, 0), 0);
  EXPECT_EQ(proxy_->count_calls("service 111 0"), 1u);

  // Pausing a running enrolment does not stop it.
  proxy_->wait_when_empty = true;
  daemon_->enroll(nullptr, 1, 0);
  ASSERT_TRUE(proxy_->wait_for_waiting());
  EXPECT_EQ(daemon_->service_control(FP_SERVICE_CONTROL_CMD_ENROLL_PAUSE, 0), 0);
  EXPECT_FALSE(proxy_->stop_raised());
  EXPECT_EQ(daemon_->tac()->enroll_active(), 0);
  EXPECT_EQ(daemon_->service_control(FP_SERVICE_CONTROL_CMD_ENROLL_RESUME, 0), 0);
  EXPECT_EQ(daemon_->tac()->enroll_active(), 1);
  EXPECT_EQ(proxy_->count_calls("capture"), 1u);
}

TEST_F(FacadeTest, FingerDetectTestReportsItsResultButNotAStop) {
  make_daemon();
  static std::atomic<int32_t> seen{1};
  static std::atomic<int> calls{0};
  auto callback = [](int32_t r) {
    seen = r;
    ++calls;
  };
  proxy_->captures = {0};
  EXPECT_EQ(daemon_->finger_detect(callback), 0);
  ASSERT_TRUE(worker_idles(daemon_));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(seen.load(), 0);
  proxy_->wait_when_empty = true;
  daemon_->finger_detect(callback);
  ASSERT_TRUE(proxy_->wait_for_waiting());
  daemon_->cancel();
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(FacadeTest, OperationsFromInsideACallbackAreRefusedInsteadOfDeadlocking) {
  make_daemon(1);
  std::vector<int32_t> results;
  on_message_ = [&](const fingerprint_msg_t&) {
    results.push_back(daemon_->enroll(nullptr, 1, 0));
    results.push_back(daemon_->cancel());
    results.push_back(daemon_->set_active_group(1, "/data"));
    results.push_back(daemon_->service_control(111, 0));
    results.push_back(static_cast<int32_t>(daemon_->pre_enroll()));
    daemon_->get_authenticator_id();  // the cache, without the mutex
    results.push_back(0);
    results.push_back(daemon_->service_control(FP_SERVICE_CONTROL_CMD_ENROLL_PAUSE, 0));
  };
  const std::vector<int32_t> refused = {-35, -35, -35, -35, 0, 0, 0};
  std::filesystem::create_directories(root_->host("/data"));
  // On the caller's thread (the cancel message, the facade mutex held) ...
  EXPECT_EQ(daemon_->cancel(), 0);
  EXPECT_EQ(results, refused);
  // ... and on the worker (an acquired message of a running task).
  results.clear();
  proxy_->captures = {0};
  proxy_->enrols = {{0, 0, 1, 2}};
  daemon_->enroll(nullptr, 1, 0);
  wait_messages(2);
  ASSERT_TRUE(worker_idles(daemon_));
  ASSERT_GE(results.size(), 7u);
  EXPECT_EQ(std::vector<int32_t>(results.begin(), results.begin() + 7), refused);
  on_message_ = nullptr;
  // The facade is still in working order.
  take_messages();
  EXPECT_EQ(daemon_->cancel(), 0);
  EXPECT_EQ(messages(), (Strings{"err 5"}));
}

TEST_F(FacadeTest, ScreenOffWithTheFeatureOffDropsEveryMessage) {
  make_daemon(1);
  g_screen_on_off_status.store(0);
  // Until the framework first says, messages still go out with the screen off.
  daemon_->cancel();
  EXPECT_EQ(take_messages(), (Strings{"err 5"}));
  g_enable_authenticate_when_screen_off.store(0);
  daemon_->cancel();
  proxy_->captures = {0};
  proxy_->enrols = {{0, 0, 1, 1}};
  daemon_->enroll(nullptr, 1, 0);
  ASSERT_TRUE(worker_idles(daemon_));
  EXPECT_EQ(proxy_->count_calls("store"), 1u);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(g_authenticate_retry_flag.load(), 1);
}

TEST_F(FacadeTest, WithoutAWorkerThreadOpenFails) {
  thread_task::fail_next_start(EAGAIN);
  make_daemon();
  EXPECT_FALSE(daemon_->usable());
  EXPECT_EQ(daemon_->open_hal(), 0);
}

TEST_F(FacadeTest, OpenEnablesNavigationWhenConfigured) {
  config_.set("fp_config_feature_navigator", 1);
  make_daemon();
  proxy_->wait_when_empty = true;
  EXPECT_EQ(daemon_->open_hal(), FP_PROXY_DEVICE_ID);
  EXPECT_TRUE(daemon_->worker()->has_default_task());
  EXPECT_TRUE(proxy_->wait_for_waiting());
  EXPECT_EQ(daemon_->close_hal(), 0);
}

// Several threads start, stop and query operations at random while the
// flows run; every call returns, and once the storm is over one cancel
// leaves the worker idle.
TEST_F(FacadeTest, StormOfOperationsAndCancelsFromSeveralThreads) {
  make_daemon(1);
  proxy_->wait_when_empty = true;
  proxy_->fids = {4, 6};
  std::filesystem::create_directories(root_->host("/data/g"));
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t) + 17u);
      for (int i = 0; i < 60; ++i) {
        switch (std::uniform_int_distribution<int>(0, 7)(rng)) {
          case 0: daemon_->enroll(nullptr, 1, 0); break;
          case 1: daemon_->authenticate(static_cast<uint64_t>(i), 1); break;
          case 2: daemon_->cancel(); break;
          case 3: daemon_->enumerate(); break;
          case 4: daemon_->get_authenticator_id(); break;
          case 5: daemon_->set_active_group(1, "/data/g"); break;
          case 6: daemon_->service_control(FP_SERVICE_CONTROL_CMD_ENROLL_PAUSE + (i & 1), 0); break;
          default: {
            int32_t fids[20];
            int32_t count = 0;
            daemon_->get_enrolled_fids(fids, 20, &count);
          }
        }
        ++done;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(done.load(), 240);
  daemon_->cancel();
  EXPECT_TRUE(worker_idles(daemon_));
}

}  // namespace
}  // namespace fp::test
