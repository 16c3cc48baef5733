// The sidecar bridge over the whole HAL stack (real proxy and test
// interface, scripted trusted application, board fingers), driven through
// the sidecar stand-in: the library is loaded from where the device keeps
// it, its threads call the entry points, its callbacks record what the
// worker reports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <string>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fp/devroot.h"
#include "fp/fp_cmd.h"
#include "sim/fp_sim.h"
#include "fp_ext_svc2_bridge.h"
#include "fpTa_entryproxy.h"
#include "fpTac_assistant.h"
#include "fp_hal_flags.h"
#include "fp_hal_status.h"
#include "fp_log.h"
#include "fp_tool_services.h"
#include "fpdaemon_impl.h"
#include "hal_test_util.h"
#include "sidecar_stand_in.h"
#include "stack_test_util.h"
#include "stub_test_intf.h"
#include "tool_control_rows.h"

namespace fp::test {
namespace {

using namespace std::chrono_literals;

// An extended command: sub id, length, then the bytes.
std::vector<signed char> ext_command(uint32_t sub, uint32_t length, size_t bytes_given) {
  std::vector<signed char> cmd(8 + bytes_given, 0);
  memcpy(cmd.data(), &sub, 4);
  memcpy(cmd.data() + 4, &length, 4);
  return cmd;
}

class BridgeTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    set_config("fp_config_feature_navigator", 0);
    // The bridge's mechanics, the factory's steps (raw capture, injection,
    // the wipe) included.
    set_config("fp_config_feature_tool_factory_mode", 1);
  }
  void TearDown() override {
    stop_bridge();
    lib_.reset();
    StackTest::TearDown();
  }

  // Installs the stand-in in `folder` and opens it.
  void install(const char* folder, SidecarVariant variant = SidecarVariant::kWhole) {
    lib_ = std::make_unique<Sidecar>(folder, variant);
    ASSERT_TRUE(lib_->ok());
  }
  // Opens a facade: its open starts the bridge (under the facade's lock),
  // which loads whatever library is installed.
  void start_bridge() {
    daemon_ = new fpDameonImpl(nullptr, nullptr, fp_create_tool_service);
    ASSERT_NE(daemon_->open_hal(), 0) << "the open succeeds whatever became of the library";
    bridge_ = static_cast<fpExtSvc2Bridge*>(daemon_->bridge());
    ASSERT_NE(bridge_, nullptr);
  }
  // The facade goes, and its bridge with it.
  void stop_bridge() {
    delete daemon_;
    daemon_ = nullptr;
    bridge_ = nullptr;
  }
  int invoke(fp_sidecar_call* c) { return (*lib_)->invoke(c); }
  int invoke(int entry, int arg0 = 0, int arg1 = 0) {
    fp_sidecar_call c = call_of(entry, arg0, arg1);
    return invoke(&c);
  }
  fp_sidecar_cb_record record(int kind) {
    auto rec = std::make_unique<fp_sidecar_cb_record>();
    (*lib_)->record(kind, rec.get());
    return *rec;
  }

  fpDameonImpl* daemon_ = nullptr;
  fpExtSvc2Bridge* bridge_ = nullptr;
  std::unique_ptr<Sidecar> lib_;
};

// Where the library is found, and what a broken one costs: the bridge
// stays in every case, only a loaded library is kept open and reached.
TEST_F(BridgeTest, LoadsFromTheSystemOrTheVendorFolderOrNotAtAll) {
  struct Case {
    const char* name;
    const char* folder;
    SidecarVariant variant;
    int refuse;
    int32_t load_result;
    int adds;
    int inits;
  } cases[] = {
      {"system", "/system/lib64", SidecarVariant::kWhole, 0, 0, 1, 1},
      {"vendor", "/vendor/lib64", SidecarVariant::kWhole, 0, 0, 1, 1},
      {"neither", nullptr, SidecarVariant::kWhole, 0, -2, 0, 0},
      {"without add", "/system/lib64", SidecarVariant::kWithoutAdd, 0, -22, 0, 0},
      {"without init", "/vendor/lib64", SidecarVariant::kWithoutInit, 0, -22, 0, 0},
      {"refused", "/system/lib64", SidecarVariant::kWhole, -5, -1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<DeviceRoot> scratch;
    if (c.folder != nullptr) {
      install(c.folder, c.variant);
    } else {
      // The stand-in outside both folders, for its controls only.
      scratch = std::make_unique<DeviceRoot>();
      install("/system/lib64");
    }
    (*lib_)->refuse_add(c.refuse);
    if (c.folder == nullptr) scratch.reset();
    android_log_capture_clear();
    start_bridge();
    ASSERT_NE(bridge_, nullptr);
    const bool ok = c.load_result == 0;
    EXPECT_EQ(bridge_->loaded(), ok);
    EXPECT_EQ((*lib_)->add_count(), c.adds);
    EXPECT_EQ((*lib_)->init_count(), c.inits);
    EXPECT_EQ(fp_ext_svc2_api_inst.bridge.load(), bridge_);
    EXPECT_EQ(hal_logged(kTagInfo, "fp_ext_svc2_bridge fpExtSvc2 add to system manager success"), ok ? 1u : 0u);
    EXPECT_EQ(hal_logged(kTagError, "fp_ext_svc2_bridge fpExtSvc2 add to system manager failed"), ok ? 0u : 1u);
    if (ok) {
      EXPECT_EQ((*lib_)->table(), reinterpret_cast<fp_ext_svc2_table*>(&fp_ext_svc2_api_inst));
      EXPECT_EQ(reinterpret_cast<void*>(fp_ext_svc2_api_inst.capture_cb),
                reinterpret_cast<void*>((*lib_)->table()->capture_cb));
    } else {
      // The code of a second attempt, into a table of the test's own.
      fpExtSvc2Api scratch_api{};
      EXPECT_EQ(bridge_->load_ext_svc2_lib(&scratch_api), c.load_result);
      EXPECT_FALSE(bridge_->loaded());
      // The callbacks left in the table belong to an earlier library, no
      // longer loaded: a report calls nothing.
      int32_t info[2] = {4, 0x01020304};
      EXPECT_EQ(bridge_->report_ext_info(9, info), 0);
    }
    // Only a registered library's clients get through.
    ta_->once(TCI_FP_CMD_GET_IMGAGE_DIMENTION, answer(0, {160, 160, 8}));
    EXPECT_EQ(invoke(FP_SIDECAR_GET_SIZE), ok ? 0 : -2);
    stop_bridge();
    EXPECT_EQ(fp_ext_svc2_api_inst.bridge.load(), nullptr);
    ta_->clear();
    serve_defaults();
    lib_.reset();
    for (const char* folder : {"/system/lib64", "/vendor/lib64"}) {
      std::filesystem::remove(root_->root().host(std::string(folder) + "/fp_ext_svc2.so"));
    }
  }
}

// Each entry reaches its test-interface operation on the worker's terms.
TEST_F(BridgeTest, EntriesReachTheTestInterface) {
  install("/system/lib64");
  start_bridge();
  ASSERT_TRUE(bridge_->loaded());
  sent();
  struct Row {
    const char* name;
    fp_sidecar_call call;
    std::vector<std::pair<uint32_t, TaAnswer>> script;
    int result;
    std::vector<uint32_t> commands;
  };
  const Row rows[] = {
      {"get_size", call_of(FP_SIDECAR_GET_SIZE), {{TCI_FP_CMD_GET_IMGAGE_DIMENTION, answer(0, {192, 56, 8})}}, 0,
       {TCI_FP_CMD_GET_IMGAGE_DIMENTION}},
      {"set_property", call_of(FP_SIDECAR_SET_PROPERTY, 0x7FFF, 5), {{TCI_FP_CMD_SET_PROPERTY, answer(0, {9})}}, 9,
       {TCI_FP_CMD_SET_PROPERTY}},
      {"img_quality", call_of(FP_SIDECAR_GET_IMG_QUALITY), {{TCI_FP_CMD_GET_IMAGE_QUALITY, answer(0, {61, 40, 1})}},
       0, {TCI_FP_CMD_GET_IMAGE_QUALITY}},
      {"self_test", call_of(FP_SIDECAR_SELF_TEST), {{TCI_FP_CMD_SET_PROPERTY, answer(0, {-3u})}}, -3,
       {TCI_FP_CMD_SET_PROPERTY, TCI_FP_CMD_DEEP_SLEEP}},
      // The sensor's -510 reaches the bridge as the HAL's I/O error.
      {"check_board", call_of(FP_SIDECAR_CHECK_BOARD), {{TCI_FP_CMD_CHECKBOARD_TEST, answer(-510)}}, FP_HAL_IO_ERROR,
       {TCI_FP_CMD_CHECKBOARD_TEST, TCI_FP_CMD_DEEP_SLEEP}},
      {"cancel", call_of(FP_SIDECAR_CANCEL), {}, 0, {}},
      {"ext_cmd_int", call_of(FP_SIDECAR_EXT_CMD_INT, 3), {}, -22, {}},
  };
  for (Row r : rows) {
    SCOPED_TRACE(r.name);
    for (const auto& [id, ans] : r.script) ta_->once(id, ans);
    // From a thread of the library.
    int handle = (*lib_)->start(&r.call);
    ASSERT_GE(handle, 0);
    EXPECT_EQ((*lib_)->join(handle), r.result);
    EXPECT_EQ(sent(), r.commands);
    const std::string name = r.name;
    if (name == "get_size") {
      EXPECT_EQ(r.call.out[0] * 1000 + r.call.out[1], 192056);
    }
    if (name == "set_property") {
      EXPECT_EQ(param_of(last_[0], 0), 0x7FFFu);
      EXPECT_EQ(param_of(last_[0], 1), 5u);
    }
    if (name == "img_quality") {
      EXPECT_EQ(r.call.out[0] * 10000 + r.call.out[1] * 100 + r.call.out[2], 610140);
    }
  }
  EXPECT_EQ(hal_logged(kTagError, "fp_ext_svc2_bridge ext_cmd_int invoked,cmd_cnt = 3, not implemented"), 1u);
}

// The head of an extended command is checked against the bytes given;
// nothing reaches the test interface otherwise, and no buffer comes back.
TEST_F(BridgeTest, ExtendedCommandsWithinTheirBytesOnly) {
  install("/system/lib64");
  start_bridge();
  sent();
  // The test interface's calls show in its debug line.
  enable_logd_in_release_mode = 1;
  auto calls = [] { return hal_logged(kTagDebug, "fpTestIntfTaImpl  do_ext_cmd invoked"); };
  // Sub 1 injects an image: width, height, length, then the pixels.
  std::vector<signed char> inject = ext_command(1, 12 + 4, 12 + 4);
  int32_t head[3] = {2, 2, 4};
  memcpy(inject.data() + 8, head, sizeof head);
  struct Row {
    const char* name;
    std::vector<signed char> cmd;
    int cmd_len;
    bool null_cmd;
    bool null_outputs;
    int result;
    size_t calls;
  } rows[] = {
      {"null cmd", {}, 8, true, false, -22, 0},
      {"below the head", ext_command(1, 0, 0), 7, false, false, -22, 0},
      {"length beyond the bytes", ext_command(1, 17, 16), 24, false, false, -22, 0},
      {"length beyond the int range", ext_command(1, 0xFFFFFFF8u, 16), 24, false, false, -22, 0},
      {"negative cmd_len", ext_command(1, 0, 0), -8, false, false, -22, 0},
      {"null results", inject, static_cast<int>(inject.size()), false, true, -22, 0},
      {"unknown sub", ext_command(9, 4, 4), 12, false, false, 0, 1},
      {"inject", inject, static_cast<int>(inject.size()), false, false, 0, 1},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    fp_sidecar_call c = call_of(FP_SIDECAR_EXT_CMD);
    c.cmd = r.null_cmd ? nullptr : r.cmd.data();
    c.cmd_len = r.cmd_len;
    c.null_outputs = r.null_outputs ? 1 : 0;
    c.ret_data = reinterpret_cast<signed char*>(&c);  // must be cleared
    c.ret_len = -7;
    const size_t before = calls();
    EXPECT_EQ(invoke(&c), r.result);
    EXPECT_EQ(calls() - before, r.calls);
    if (r.result == 0) {
      EXPECT_EQ(c.ret_data, nullptr);
      EXPECT_EQ(c.ret_len, 0);
    }
  }
  enable_logd_in_release_mode = 0;
  EXPECT_TRUE(sent().empty()) << "the injection stays in the HAL";
  EXPECT_EQ(hal_logged(kTagDebug, "fpTestIntfTaImpl do_ext_cmd inject_img_data, w=2,h = 2, len = 4"), 1u);
}

// Outside the factory mode the bridge's table serves no raw image, no
// injection, no wipe and no property that changes enrolment, matching,
// capture or calibration: each is refused at once, nothing reaches the
// trusted application or the test interface, and the worker is not stopped.
TEST_F(BridgeTest, FactoryStepsAreRefusedOutsideTheFactoryMode) {
  set_config("fp_config_feature_tool_factory_mode", 0);
  install("/system/lib64");
  start_bridge();
  ASSERT_TRUE(bridge_->loaded());
  enable_logd_in_release_mode = 1;
  auto calls = [] { return hal_logged(kTagDebug, "fpTestIntfTaImpl  do_ext_cmd invoked"); };
  std::vector<signed char> inject = ext_command(1, 12 + 4, 12 + 4);
  int32_t head[3] = {2, 2, 4};
  memcpy(inject.data() + 8, head, sizeof head);
  sent();
  const size_t before = calls();
  EXPECT_EQ(invoke(FP_SIDECAR_CAPTURE_RAW_IMAGE, 0), -1);
  EXPECT_EQ(invoke(FP_SIDECAR_SVC_CTRL, 5013, 1), -1);
  fp_sidecar_call c = call_of(FP_SIDECAR_EXT_CMD);
  c.cmd = inject.data();
  c.cmd_len = static_cast<int>(inject.size());
  EXPECT_EQ(invoke(&c), -1);
  for (int tag : {0x8001, 0x8002, 0x8004, 0, 1, 4, 8}) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(invoke(FP_SIDECAR_SET_PROPERTY, tag, 1), -1);
  }
  EXPECT_EQ(calls(), before);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(g_inject_enabled.load(), 0);
  EXPECT_EQ(record(FP_SIDECAR_CB_CAPTURE).count, 0);
  EXPECT_EQ(hal_logged(kTagError, "fp_ext_svc2_bridge raw image capture refused: not in the factory mode"), 1u);
  EXPECT_EQ(hal_logged(kTagError,
                       "fp_ext_svc2_bridge property 0x8002 refused: it may change enrolment, matching or calibration, "
                       "not in the factory mode"),
            1u);
  enable_logd_in_release_mode = 0;
}

// Results of the long tests come back through the library's callbacks.
TEST_F(BridgeTest, FingerDetectAndCaptureReportThroughTheCallbacks) {
  install("/vendor/lib64");
  start_bridge();
  ASSERT_TRUE(bridge_->loaded());

  // Capture: answered at once; once a finger came, the image the trusted
  // application hands back, and its length.
  std::vector<uint8_t> image(160 * 160);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 5);
  TaAnswer retrieved = answer(0, {static_cast<uint32_t>(image.size())});
  retrieved.bytes(8, image.data(), image.size());
  ta_->always(TCI_FP_CMD_RETRIVE_IMAGE, retrieved);
  ta_->always(TCI_FP_CMD_GET_IMGAGE_DIMENTION, answer(0, {160, 160, 8}));
  EXPECT_EQ(invoke(FP_SIDECAR_CAPTURE_RAW_IMAGE, 0), 0);
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(wait_armed());
  BoardPeer::place(43);
  ASSERT_EQ((*lib_)->wait_callbacks(FP_SIDECAR_CB_CAPTURE, 1, 10000), 1);
  fp_sidecar_cb_record rec = record(FP_SIDECAR_CB_CAPTURE);
  EXPECT_EQ(rec.result, 0);
  EXPECT_EQ(rec.length, 25600);
  EXPECT_FALSE(rec.null_data);
  EXPECT_EQ(memcmp(rec.data, image.data(), image.size()), 0);

  // Finger detect with the finger there.
  EXPECT_EQ(invoke(FP_SIDECAR_FINGER_DETECT_TEST), 0);
  ASSERT_EQ((*lib_)->wait_callbacks(FP_SIDECAR_CB_FINGER_DETECT, 1, 10000), 1);
  EXPECT_EQ(record(FP_SIDECAR_CB_FINGER_DETECT).result, 0);
  BoardPeer::lift();

  // A cancel during the capture's finger wait: -2016, no image.
  EXPECT_EQ(invoke(FP_SIDECAR_CAPTURE_RAW_IMAGE, 1), 0);
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(wait_armed());
  EXPECT_EQ(invoke(FP_SIDECAR_CANCEL), 0);
  ASSERT_EQ((*lib_)->wait_callbacks(FP_SIDECAR_CB_CAPTURE, 2, 10000), 2);
  rec = record(FP_SIDECAR_CB_CAPTURE);
  EXPECT_EQ(rec.result, -2016);
  EXPECT_EQ(rec.length, 0);
}

// An entry called from a callback runs on the worker, which it would have
// to wait for: -35, and the worker goes on.
TEST_F(BridgeTest, AnEntryFromACallbackOnTheWorkerGets35) {
  install("/system/lib64");
  start_bridge();
  (*lib_)->call_in_callback(FP_SIDECAR_GET_SIZE);
  BoardPeer::place(42);
  EXPECT_EQ(invoke(FP_SIDECAR_FINGER_DETECT_TEST), 0);
  ASSERT_EQ((*lib_)->wait_callbacks(FP_SIDECAR_CB_FINGER_DETECT, 1, 10000), 1);
  EXPECT_EQ(record(FP_SIDECAR_CB_FINGER_DETECT).entry_result, -35);
  (*lib_)->call_in_callback(-1);
  ta_->once(TCI_FP_CMD_GET_IMGAGE_DIMENTION, answer(0, {160, 160, 8}));
  EXPECT_EQ(invoke(FP_SIDECAR_GET_SIZE), 0);
}

// A client of the library that calls while the library registers (the
// facade's open holds its lock, the library waits for the client) is turned
// away instead of waiting for the lock.
TEST_F(BridgeTest, ACallDuringTheAddDoesNotWaitForTheOpen) {
  install("/system/lib64");
  fp_sidecar_call during = call_of(FP_SIDECAR_GET_SIZE);
  (*lib_)->call_during_add(&during);
  start_bridge();
  ASSERT_TRUE(bridge_->loaded());
  (*lib_)->during_add_result(&during);
  EXPECT_EQ(during.result, -2);
  // Once registered, the same call goes through.
  ta_->once(TCI_FP_CMD_GET_IMGAGE_DIMENTION, answer(0, {160, 160, 8}));
  EXPECT_EQ(invoke(FP_SIDECAR_GET_SIZE), 0);
}

// Destruction: a call in flight finishes before anything is freed, every
// later call answers -2, and nothing reaches the worker or the library.
TEST_F(BridgeTest, DestructionWaitsForTheCallInFlightThenEveryEntryGets2) {
  install("/system/lib64");
  start_bridge();
  // The trusted application holds the size query until released.
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  bool release = false;
  ta_->always(TCI_FP_CMD_GET_IMGAGE_DIMENTION, [&](const uint8_t*) {
    std::unique_lock<std::mutex> lock(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return answer(0, {120, 80, 8});
  });
  fp_sidecar_call slow = call_of(FP_SIDECAR_GET_SIZE);
  int handle = (*lib_)->start(&slow);
  ASSERT_GE(handle, 0);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inside; }));
  }
  std::thread destroy([&] { stop_bridge(); });
  // The slot goes first; the destructor then waits for the call.
  for (int i = 0; i < 5000 && fp_ext_svc2_api_inst.bridge.load() != nullptr; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fp_ext_svc2_api_inst.bridge.load(), nullptr);
  EXPECT_EQ(invoke(FP_SIDECAR_GET_SIZE), -2) << "a call after destruction began";
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ((*lib_)->join(handle), 0);
  EXPECT_EQ(slow.out[0] * 1000 + slow.out[1], 120080);
  destroy.join();
  ta_->clear();
  serve_defaults();
  sent();
  for (int e = 0; e < FP_SIDECAR_ENTRY_COUNT; ++e) {
    fp_sidecar_call c = call_of(e);
    EXPECT_EQ(invoke(&c), -2) << "entry " << e;
  }
  EXPECT_TRUE(sent().empty());
  // The entry and callback slots keep their values.
  EXPECT_NE(fp_ext_svc2_api_inst.ext_get_size, nullptr);
  EXPECT_NE(fp_ext_svc2_api_inst.capture_cb, nullptr);
}

// Extended information: subid, then length and bytes, to the callback.
TEST_F(BridgeTest, ExtendedInformationReachesTheCallback) {
  install("/system/lib64");
  start_bridge();
  int32_t auth[3] = {8, 0x51, 0};
  EXPECT_EQ(bridge_->report_ext_info(100, auth), 0);
  fp_sidecar_cb_record rec = record(FP_SIDECAR_CB_EXT_INFO);
  EXPECT_EQ(rec.length, 16);
  int32_t want[4] = {100, 8, 0x51, 0};
  EXPECT_EQ(memcmp(rec.data, want, 16), 0);
  int32_t empty[1] = {0};
  EXPECT_EQ(bridge_->report_ext_info(7, empty), 0);
  rec = record(FP_SIDECAR_CB_EXT_INFO);
  EXPECT_EQ(rec.length, 8);
  int32_t want_empty[2] = {7, 0};
  EXPECT_EQ(memcmp(rec.data, want_empty, 8), 0);
  int32_t negative[1] = {-1};
  EXPECT_EQ(bridge_->report_ext_info(7, negative), -22);
  EXPECT_EQ(record(FP_SIDECAR_CB_EXT_INFO).count, 2);
}



// A storm: library threads call every entry while the framework enrols,
// authenticates and cancels and a finger comes and goes; then the facade
// goes while the library still calls. Every call ends, the ones after the
// teardown with -2.
TEST_F(BridgeTest, StormOfEntriesAndFrameworkOperationsThenTeardown) {
  install("/system/lib64");
  start_bridge();
  ASSERT_TRUE(bridge_->loaded());
  ta_->always(TCI_FP_CMD_GET_IMGAGE_DIMENTION, answer(0, {160, 160, 8}));
  daemon_->set_notify([](const fingerprint_msg_t*, void*) {});
  ASSERT_EQ(daemon_->tac()->set_active_group(1, "/data"), 0);
  std::atomic<bool> storm{true};
  std::thread finger([&] {
    uint32_t seed = 1;
    while (storm.load()) {
      BoardPeer::place(seed++ % 3 + 40);
      std::this_thread::sleep_for(3ms);
      BoardPeer::lift();
      std::this_thread::sleep_for(2ms);
    }
  });
  std::thread framework([&] {
    for (int i = 0; storm.load(); ++i) {
      switch (i % 4) {
        case 0: daemon_->authenticate(static_cast<uint64_t>(i), 1); break;
        case 1: daemon_->cancel(); break;
        case 2: daemon_->enroll(nullptr, 1, 60); break;
        default: daemon_->cancel();
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<signed char> cmd = ext_command(9, 4, 4);
  constexpr int kThreads = 4;
  std::atomic<int> calls{0};
  std::atomic<int> after_teardown{0};
  std::atomic<bool> gone{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      const int entries[] = {FP_SIDECAR_GET_SIZE,         FP_SIDECAR_SET_PROPERTY,       FP_SIDECAR_SELF_TEST,
                             FP_SIDECAR_CAPTURE_RAW_IMAGE, FP_SIDECAR_FINGER_DETECT_TEST, FP_SIDECAR_CANCEL,
                             FP_SIDECAR_SVC_CTRL,         FP_SIDECAR_EXT_CMD,            FP_SIDECAR_GET_IMG_QUALITY};
      for (int i = 0;; ++i) {
        const bool was_gone = gone.load();
        fp_sidecar_call c = call_of(entries[(i + t) % 9], 104, 0);
        c.cmd = cmd.data();
        c.cmd_len = static_cast<int>(cmd.size());
        int rc = invoke(&c);
        calls.fetch_add(1);
        if (was_gone) {
          EXPECT_EQ(rc, -2);
          if (after_teardown.fetch_add(1) >= 4 * kThreads) return;
        }
      }
    });
  }
  while (calls.load() < 200) std::this_thread::sleep_for(1ms);
  storm = false;
  framework.join();
  finger.join();
  BoardPeer::lift();
  // The facade goes while the library still calls.
  stop_bridge();
  gone = true;
  for (auto& th : clients) th.join();
}

std::atomic<int> g_notified{0};

// The tool-control tags, the same table the socket service answers, through
// the library's entry; then what only the bridge does with 5013: all fingers
// of the active group removed, each removal told to the framework, the
// injection index kept.
TEST_F(BridgeTest, ToolControlTags) {
  install("/system/lib64");
  start_bridge();
  ASSERT_TRUE(bridge_->loaded());
  ta_->always(TCI_FP_CMD_SET_PROPERTY, answer(0, {8}));
  reset_tool_switches();
  for (const ToolTagRow& r : tool_tag_rows()) {
    SCOPED_TRACE(r.tag);
    EXPECT_EQ(invoke(FP_SIDECAR_SVC_CTRL, r.tag, r.value), r.result);
  }
  expect_tool_switches_set();
  EXPECT_FALSE(daemon_->worker()->has_default_task());

  TaAnswer fids = answer(0);
  fids.word(4, 4).word(8, 6).word(0x18, 2);
  ta_->always(TCI_FP_CMD_GET_ENROLLED_FIDS, fids);
  daemon_->set_notify([](const fingerprint_msg_t* m, void*) {
    if (m->type == FINGERPRINT_TEMPLATE_REMOVED) g_notified.fetch_add(1);
  });
  ASSERT_EQ(fp_device_mkdirs("/data/system/users/0/fpdata"), 0);
  ASSERT_EQ(daemon_->set_active_group(0, "/data/system/users/0/fpdata"), 0);
  g_notified.store(0);
  g_inject_img_idx.store(3);
  sent();
  EXPECT_EQ(invoke(FP_SIDECAR_SVC_CTRL, 5013, 1), 0);
  std::vector<uint32_t> commands = sent();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), TCI_FP_CMD_REMOVE), 3) << "4, 6, then the group";
  EXPECT_EQ(g_inject_enabled.load(), 1);
  EXPECT_EQ(g_inject_img_idx.load(), 3);
  EXPECT_EQ(g_notified.load(), 2) << "one removal message per finger";
  reset_tool_switches();
  enable_logd_in_release_mode = 0;
  g_inject_img_idx.store(0);
}

// ---------------------------------------------------------------------------
// The authentication report over the scripted flows

constexpr IdentifyStep kMatch{0, 1, 0, 5};
constexpr IdentifyStep kMiss{0, 0, -1, 0};

class BridgeReportTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    lib_ = std::make_unique<Sidecar>("/vendor/lib64");
    ASSERT_TRUE(lib_->ok());
    daemon_ = new fpDameonImpl(nullptr, make, fp_create_tool_service);
    proxy_ = made_;
    daemon_->set_notify(collect);
    ASSERT_NE(daemon_->open_hal(), 0);
    ASSERT_NE(daemon_->bridge(), nullptr);
    ASSERT_TRUE(static_cast<fpExtSvc2Bridge*>(daemon_->bridge())->loaded());
    ASSERT_EQ(daemon_->tac()->set_active_group(1, "/data"), 0);
  }
  void TearDown() override {
    DaemonTest::TearDown();
    lib_.reset();
  }
  static fpTaProxy* make(fpTacImpl* owner) {
    made_ = new StubIntfProxy(owner);
    return made_;
  }
  // Authenticates once over `steps`; the messages it sent.
  std::vector<std::string> authenticate(std::vector<IdentifyStep> steps) {
    take_messages();
    proxy_->fids = {5};
    proxy_->captures.assign(steps.size(), 0);
    proxy_->identifies.assign(steps.begin(), steps.end());
    daemon_->tac()->authenticate(7, 1);
    return take_messages();
  }
  int svc_ctrl(int tag, int value) {
    fp_sidecar_call c{};
    c.entry = FP_SIDECAR_SVC_CTRL;
    c.arg0 = tag;
    c.arg1 = value;
    return (*lib_)->invoke(&c);
  }

  DeviceRoot root_;
  std::unique_ptr<Sidecar> lib_;
  static inline StubIntfProxy* made_ = nullptr;
};

// With 5018 on, every authenticated message (a miss as well as a match)
// reaches the library as {100, 8, fid, 0}; with it off, none does.
TEST_F(BridgeReportTest, AuthenticationResultsFollowTheAgingSwitch) {
  config_.set("fp_config_feature_auth_unmatch_retry", 0);
  auto rec = std::make_unique<fp_sidecar_cb_record>();
  struct Step {
    int aging;
    IdentifyStep identify;
    std::vector<std::string> messages;
    int reports;
    int32_t fid;
  } steps[] = {
      {1, kMiss, {"acq 0", "auth 1 0"}, 1, 0},
      {1, kMatch, {"acq 0", "auth 1 5"}, 2, 5},
      {0, kMatch, {"acq 0", "auth 1 5"}, 2, 5},
      {0, kMiss, {"acq 0", "auth 1 0"}, 2, 5},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.messages.back());
    ASSERT_EQ(svc_ctrl(5018, st.aging), 0);
    EXPECT_EQ(authenticate({st.identify}), st.messages);
    (*lib_)->record(FP_SIDECAR_CB_EXT_INFO, rec.get());
    EXPECT_EQ(rec->count, st.reports);
    EXPECT_EQ(rec->length, 16);
    int32_t want[4] = {100, 8, st.fid, 0};
    EXPECT_EQ(memcmp(rec->data, want, 16), 0);
  }
}

}  // namespace
}  // namespace fp::test
