// The facade with the sidecar bridge as its tool service, over the whole
// stack with the sidecar stand-in installed: open starts the bridge, the
// tool-control tags answer as through the socket service, the assistant's
// reports reach the library per switch, and sidecar threads, framework
// operations, cancels and a board finger run together until the facade goes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "fpTac_assistant.h"
#include "fpTac_impl.h"
#include "fp_ext_svc2_bridge.h"
#include "fp_extension.h"
#include "fp_hal_module.h"
#include "fp_tool_services.h"
#include "fpdaemon_impl.h"
#include "hal_test_util.h"
#include "sidecar_stand_in.h"
#include "sim/fp_sim.h"
#include "stack_test_util.h"
#include "tool_control_rows.h"

namespace fp::test {
namespace {

using namespace std::chrono_literals;

class FacadeBridgeTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    set_config("fp_config_feature_navigator", 0);
    set_config("fp_config_feature_enable_ext_svc2", 1);
    // The bridge's mechanics, raw captures included.
    set_config("fp_config_feature_tool_factory_mode", 1);
    g_hal_normal_mode.store(1);
    reset_tool_switches();
    ta_->always(TCI_FP_CMD_GET_IMGAGE_DIMENTION, answer(0, {160, 160, 8}));
    lib_ = std::make_unique<Sidecar>("/system/lib64");
    ASSERT_TRUE(lib_->ok());
    (*lib_)->reset();
    daemon_ = new fpDameonImpl(nullptr, nullptr, fp_create_tool_service);
    ASSERT_NE(daemon_->open_hal(), 0);
    ASSERT_NE(daemon_->bridge(), nullptr);
    EXPECT_EQ(daemon_->extension(), nullptr) << "one tool service";
    EXPECT_EQ((*lib_)->add_count(), 1);
  }
  void TearDown() override {
    delete daemon_;
    daemon_ = nullptr;
    lib_.reset();
    BoardPeer::lift();
    reset_tool_switches();
    enable_logd_in_release_mode = 1;
    StackTest::TearDown();
  }
  int invoke(int entry, int arg0 = 0, int arg1 = 0) {
    fp_sidecar_call c = call_of(entry, arg0, arg1);
    return (*lib_)->invoke(&c);
  }
  fp_sidecar_cb_record record(int kind) {
    auto rec = std::make_unique<fp_sidecar_cb_record>();
    (*lib_)->record(kind, rec.get());
    return *rec;
  }

  fpDameonImpl* daemon_ = nullptr;
  std::unique_ptr<Sidecar> lib_;
};

TEST_F(FacadeBridgeTest, ToolControlTags) {
  ta_->always(TCI_FP_CMD_SET_PROPERTY, answer(0, {8}));
  for (const ToolTagRow& r : tool_tag_rows()) {
    SCOPED_TRACE(r.tag);
    EXPECT_EQ(invoke(FP_SIDECAR_SVC_CTRL, r.tag, r.value), r.result);
  }
  expect_tool_switches_set();
  EXPECT_EQ(hal_logged(kTagDebug,
                       "fp_ext_svc2_bridge navigator is not enable, but received FP_SERVICE_CONTROL_CMD_NAVIGATOR_ENABLE "
                       "cmd"),
            1u);
}

TEST_F(FacadeBridgeTest, AssistantReportsFollowTheirSwitches) {
  fpTacAssistant* assistant = daemon_->tac()->assistant();
  const int32_t info[2] = {4, 0x44332211};
  EXPECT_EQ(assistant->report_auth_result(0x51, 3), 0);
  EXPECT_EQ(assistant->report_ext_info(9, info), 0);
  EXPECT_EQ(record(FP_SIDECAR_CB_EXT_INFO).count, 0) << "both switches off";

  g_enable_report_auth_result.store(1);
  EXPECT_EQ(assistant->report_auth_result(0x51, 3), 0);
  fp_sidecar_cb_record r = record(FP_SIDECAR_CB_EXT_INFO);
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.length, 16);
  int32_t words[4];
  memcpy(words, r.data, sizeof words);
  EXPECT_EQ(std::vector<int32_t>(words, words + 4), (std::vector<int32_t>{100, 8, 0x51, 3}));
  EXPECT_EQ(assistant->report_ext_info(9, info), 0);
  EXPECT_EQ(record(FP_SIDECAR_CB_EXT_INFO).count, 1) << "extended information still off";

  g_enable_report_ext_info.store(1);
  EXPECT_EQ(assistant->report_ext_info(9, info), 0);
  r = record(FP_SIDECAR_CB_EXT_INFO);
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.length, 12);
  memcpy(words, r.data, 12);
  EXPECT_EQ(std::vector<int32_t>(words, words + 3), (std::vector<int32_t>{9, 4, 0x44332211}));
  const int32_t negative[1] = {-1};
  EXPECT_EQ(assistant->report_ext_info(9, negative), -22);
  EXPECT_EQ(record(FP_SIDECAR_CB_EXT_INFO).count, 2);
}

// The proxy hands every tool service the same test interface: a second
// service that comes and goes leaves it working for the bridge, and the
// facade's end frees it once.
TEST_F(FacadeBridgeTest, ASecondToolServiceThatEndsLeavesTheTestInterfaceWorking) {
  fpTestIntf* intf = daemon_->tac()->get_test_intf();
  ASSERT_NE(intf, nullptr);
  daemon_->lock_mutex();
  auto* second = new fpExtension(daemon_->worker(), daemon_->tac(), daemon_);
  daemon_->unlock_mutex();
  delete second;
  EXPECT_EQ(daemon_->tac()->get_test_intf(), intf);
  fp_sidecar_call size = call_of(FP_SIDECAR_GET_SIZE);
  EXPECT_EQ((*lib_)->invoke(&size), 0);
  EXPECT_EQ(size.out[0], 160);
  EXPECT_EQ(size.out[1], 160);
}

TEST_F(FacadeBridgeTest, DestroyedWhileABridgeCaptureWaits) {
  EXPECT_EQ(invoke(FP_SIDECAR_CAPTURE_RAW_IMAGE, 0), 0);
  ASSERT_TRUE(wait_armed());
  delete daemon_;
  daemon_ = nullptr;
  // The stopped capture told the library, while its callback slot was still
  // reachable; nothing is reachable afterwards.
  fp_sidecar_cb_record r = record(FP_SIDECAR_CB_CAPTURE);
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.result, FP_HAL_STOPPED);
  for (int entry = 0; entry < FP_SIDECAR_ENTRY_COUNT; ++entry) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(invoke(entry, 0, 0), FP_HAL_UNAVAILABLE);
  }
}

// Everything at once (for the thread sanitizer): sidecar threads calling
// entries, framework operations and cancels, a finger coming and going,
// then the destruction with sidecar threads still calling.
TEST_F(FacadeBridgeTest, StormOfSidecarThreadsFrameworkOperationsAndTheFinger) {
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  const int entries[] = {FP_SIDECAR_GET_SIZE, FP_SIDECAR_SVC_CTRL, FP_SIDECAR_CAPTURE_RAW_IMAGE, FP_SIDECAR_CANCEL,
                         FP_SIDECAR_FINGER_DETECT_TEST, FP_SIDECAR_GET_IMG_QUALITY};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        int entry = entries[(i + t) % 6];
        fp_sidecar_call c = call_of(entry, entry == FP_SIDECAR_SVC_CTRL ? 104 : 0, 0);
        int handle = (*lib_)->start(&c);
        if (handle >= 0) (*lib_)->join(handle);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      switch (i % 3) {
        case 0: daemon_->authenticate(1, 0); break;
        case 1: daemon_->cancel(); break;
        default: daemon_->enumerate();
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  std::thread finger = BoardPeer::tap_until(done);
  for (auto& t : threads) t.join();
  // Sidecar threads still calling while the facade goes.
  std::vector<std::thread> late;
  for (int t = 0; t < 2; ++t) {
    late.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        fp_sidecar_call c = call_of(t == 0 ? FP_SIDECAR_GET_SIZE : FP_SIDECAR_CAPTURE_RAW_IMAGE, 0, 0);
        int handle = (*lib_)->start(&c);
        if (handle < 0) continue;
        int rc = (*lib_)->join(handle);
        EXPECT_TRUE(rc == 0 || rc == FP_HAL_UNAVAILABLE) << rc;
      }
    });
  }
  std::this_thread::sleep_for(5ms);
  delete daemon_;
  daemon_ = nullptr;
  for (auto& t : late) t.join();
  done.store(true);
  finger.join();
  EXPECT_EQ(invoke(FP_SIDECAR_GET_SIZE), FP_HAL_UNAVAILABLE);
}

}  // namespace
}  // namespace fp::test
