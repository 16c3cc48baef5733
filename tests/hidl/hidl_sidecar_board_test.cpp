// A tool client in a process of its own reaches the board through the
// sidecar's IVorantisHidlSvc, the hub, the HAL's sidecar bridge and the
// worker (real proxy and test interface, scripted trusted application,
// board fingers): the image size, a raw capture that waits for the board's
// finger and delivers the retrieved image, a finger-detect test and a
// capture that a cancel ends with -2016.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "fp/devroot.h"
#include "sim/fp_sim.h"
#include "fp_ext_svc2_bridge.h"
#include "fp_tool_services.h"
#include "fpdaemon_impl.h"
#include "hidl/service_management.h"
#include "hidl_test_support.h"
#include "stack_test_util.h"

namespace fp::test {
namespace {

using namespace std::chrono_literals;
using fp::hidltest::buildProgram;
using fp::hidltest::Child;

// Waits (hang guard) until the board's finger detection is armed.
bool waitArmed() {
  for (int i = 0; i < 5000; ++i) {
    if (fp_sim_detect_armed() != 0) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

class SidecarOverTheBoard : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    set_config("fp_config_feature_navigator", 0);
    // A factory's client: raw captures are served.
    set_config("fp_config_feature_tool_factory_mode", 1);
    fp::hidltest::writeManifest({"android.hardware.vorantishidlsvc@2.0::IVorantisHidlSvc/default hwbinder"});
    hub_ = fp::hidltest::startHub();
    ASSERT_TRUE(hub_.running());
    // The sidecar with its service front end, where the HAL looks for it.
    ASSERT_EQ(fp_device_mkdirs("/system/lib64"), 0);
    char to[4096];
    fp_device_path("/system/lib64/fp_ext_svc2.so", to, sizeof to);
    std::filesystem::copy_file(buildProgram("lib/sidecar-hidl/fp_ext_svc2.so"), to,
                               std::filesystem::copy_options::overwrite_existing);

    daemon_ = new fpDameonImpl(nullptr, nullptr, fp_create_tool_service);
    ASSERT_NE(daemon_->open_hal(), 0);
    if (daemon_->bridge() == nullptr) {
      // As the facade's open creates it: under the facade's lock.
      daemon_->lock_mutex();
      bridge_ = new fpExtSvc2Bridge(daemon_->worker(), daemon_->tac(), daemon_);
      daemon_->unlock_mutex();
    }
    fpExtSvc2Bridge* bridge = bridge_ != nullptr ? bridge_ : static_cast<fpExtSvc2Bridge*>(daemon_->bridge());
    ASSERT_NE(bridge, nullptr);
    ASSERT_TRUE(bridge->loaded());
  }
  void TearDown() override {
    delete bridge_;  // one of the test's own; the facade deletes its own
    bridge_ = nullptr;
    delete daemon_;
    daemon_ = nullptr;
    StackTest::TearDown();
  }
  std::string ask(Child& client, const std::string& command) {
    EXPECT_TRUE(client.send(command)) << command;
    std::string line;
    EXPECT_TRUE(client.readLine(&line, 30s)) << command;
    return line;
  }

  fp::hidltest::Child hub_;
  fpDameonImpl* daemon_ = nullptr;
  fpExtSvc2Bridge* bridge_ = nullptr;
};

TEST_F(SidecarOverTheBoard, AClientCapturesDetectsAndCancelsThroughTheBridge) {
  // The trusted application's side of a raw capture: the board waits for
  // the finger and captures; the retrieved image is this pattern.
  std::vector<uint8_t> image(160 * 160);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 5);
  TaAnswer retrieved = answer(0, {static_cast<uint32_t>(image.size())});
  retrieved.bytes(8, image.data(), image.size());
  ta_->always(TCI_FP_CMD_RETRIVE_IMAGE, retrieved);
  ta_->always(TCI_FP_CMD_GET_IMGAGE_DIMENTION, answer(0, {160, 160, 8}));

  char imageFile[4096];
  fp_device_path("/client-image.bin", imageFile, sizeof imageFile);
  Child client({buildProgram("tests/hidl/hidl_sidecar_client"), imageFile}, true);
  std::string line;
  ASSERT_TRUE(client.readLine(&line, 30s));
  ASSERT_EQ(line, "ready");

  EXPECT_EQ(ask(client, "size"), "size 0 160 160");

  // A raw capture: answered at once, the image once a finger came.
  EXPECT_EQ(ask(client, "callback"), "callback 0");
  EXPECT_EQ(ask(client, "capture 0"), "capture 0");
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(waitArmed());
  BoardPeer::place(43);
  EXPECT_EQ(ask(client, "image"), "image 0 25600 25600");
  std::ifstream in(imageFile, std::ios::binary);
  std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, image);

  // A finger-detect test with the finger there.
  EXPECT_EQ(ask(client, "detect"), "detect 0");
  EXPECT_EQ(ask(client, "detected"), "detected 0");
  BoardPeer::lift();

  // A cancel while the capture waits for a finger.
  EXPECT_EQ(ask(client, "capture 1"), "capture 0");
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(waitArmed());
  EXPECT_EQ(ask(client, "cancel"), "cancel 0");
  EXPECT_EQ(ask(client, "image"), "image -2016 0 0");
}

// The bridge serves only callers the tool services accept (the configured
// uid or gid, -1 the library's own): the client's credentials come from the
// hub, which read them off the client's connection. A call made in the
// library's process, outside any transaction, is the library's own.
TEST_F(SidecarOverTheBoard, OnlyTheConfiguredUserOrGroupIsServed) {
  ta_->always(TCI_FP_CMD_GET_IMGAGE_DIMENTION, answer(0, {160, 160, 8}));
  Child client({buildProgram("tests/hidl/hidl_sidecar_client"), "/dev/null"}, true);
  std::string line;
  ASSERT_TRUE(client.readLine(&line, 30s));
  ASSERT_EQ(line, "ready");

  // The client runs as this test does; "other" is one above that.
  const int32_t uid = static_cast<int32_t>(geteuid());
  const int32_t gid = static_cast<int32_t>(getegid());
  const struct {
    const char* name;
    int32_t uid;
    int32_t gid;
    bool served;
  } cases[] = {
      {"the library's own user and group", -1, -1, true},
      {"the configured user, another group", uid, gid + 1, true},
      {"another user, the configured group", uid + 1, gid, true},
      {"another user and group", uid + 1, gid + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_config("fp_config_value_tool_client_uid", c.uid);
    set_config("fp_config_value_tool_client_gid", c.gid);
    // A round trip of this process through the hub orders the settings
    // before the binder threads' next calls, as the race checker sees it.
    android::hardware::details::HubStats stats{};
    ASSERT_TRUE(android::hardware::details::hubStats(getpid(), &stats));
    EXPECT_EQ(ask(client, "size"), c.served ? "size 0 160 160" : "size -13 0 0");
    EXPECT_EQ(ask(client, "ctrl 104 0") == "ctrl -13", !c.served);
    int width = 0, height = 0;
    EXPECT_EQ(fp_ext_svc2_api_inst.ext_get_size(&width, &height), c.served ? 0 : FP_HAL_NOT_PERMITTED);
  }
}

}  // namespace
}  // namespace fp::test
