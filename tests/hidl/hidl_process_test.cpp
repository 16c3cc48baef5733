// Across real processes: this test process is the client, the scripted
// service and the hub run as processes of their own.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "hidl/interface_support.h"
#include "hidl/seams.h"
#include "hidl/service_management.h"
#include "hidl_test_support.h"
#include "test_support.h"

namespace {

using namespace fp::hidltest;
using android::OK;
using android::hardware::hidl_death_recipient;
using android::hardware::hidl_handle;
using android::hardware::Status;
using android::hidl::base::V1_0::IBase;
using Clock = std::chrono::steady_clock;

const char* kManifestLine = "android.hardware.vorantishidlsvc@2.0::IVorantisHidlSvc/default hwbinder";

class HidlProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeManifest({kManifestLine});
    mHub = startHub();
    mService = startService();
    mSvc = waitForService();
    ASSERT_NE(mSvc, nullptr);
  }

  fp::test::DeviceRoot mRoot;
  Child mHub;
  Child mService;
  sp<IVorantisHidlSvc> mSvc;
};

struct DeathRecorder : public hidl_death_recipient {
  void serviceDied(uint64_t cookie, const wp<IBase>&) override {
    std::lock_guard<std::mutex> l(mu);
    cookies.push_back(cookie);
  }
  std::vector<uint64_t> seen() {
    std::lock_guard<std::mutex> l(mu);
    return cookies;
  }
  std::mutex mu;
  std::vector<uint64_t> cookies;
};

bool isDead(const android::hardware::details::return_status& r) {
  return r.status().exceptionCode() == Status::EX_TRANSACTION_FAILED && r.status().transactionError() == -32;
}

template <typename F>
bool eventually(F f, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  const auto deadline = Clock::now() + timeout;
  while (!f()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(HidlProcessTest, AKilledServiceFailsCallsTellsItsDeathOnceAndCanComeBack) {
  sp<DeathRecorder> recorder = new DeathRecorder;
  ASSERT_TRUE(mSvc->linkToDeath(recorder, 77).withDefault(false));
  ASSERT_EQ(int32_t(mSvc->svc_ctrl(1, 2)), 1003);

  // A call in flight when the service goes.
  auto inFlight = std::async(std::launch::async, [svc = mSvc] { return svc->svc_ctrl(9007, 20000); });
  ASSERT_TRUE(eventually([&] { return int32_t(mSvc->svc_ctrl(9008, 0)) == 1; }));
  mService.kill();
  Return<int32_t> failed = inFlight.get();
  EXPECT_TRUE(isDead(failed)) << failed.description();
  EXPECT_TRUE(isDead(mSvc->svc_ctrl(1, 2)));
  EXPECT_TRUE(isDead(mSvc->get_size([](int32_t, const hidl_vec<int32_t>&) { ADD_FAILURE() << "no result"; })));
  ASSERT_TRUE(eventually([&] { return !recorder->seen().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(recorder->seen(), std::vector<uint64_t>{77});

  // Back again: the lookup (transport 1) finds the new one.
  mService.wait();
  mService = startService();
  sp<IVorantisHidlSvc> again = IVorantisHidlSvc::getService();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(int32_t(again->svc_ctrl(3, 4)), 1007);
}

TEST_F(HidlProcessTest, ADeadClientsCallbackFailsAndItsObjectsAreFreed) {
  Child client({buildProgram("tests/hidl/hidl_test_client"), "--hold-callback"});
  ASSERT_TRUE(client.waitForLine("ready 600"));
  const pid_t pid = client.pid();
  android::hardware::details::HubStats stats;
  ASSERT_TRUE(android::hardware::details::hubStats(pid, &stats));
  EXPECT_EQ(stats.nodes, 1);  // the callback's stub, held by the service

  EXPECT_EQ(int32_t(mSvc->svc_ctrl(9004, 0)), 0);  // delivered while the client lives
  client.kill();
  client.wait();
  // The service's next callback fails: the client is gone.
  ASSERT_TRUE(eventually([&] { return int32_t(mSvc->svc_ctrl(9004, 0)) == -32; }));
  // Once the service lets its proxy go, nothing of the client is left.
  EXPECT_EQ(int32_t(mSvc->svc_ctrl(9003, 0)), 0);
  ASSERT_TRUE(eventually(
      [&] { return android::hardware::details::hubStats(pid, &stats) && stats.nodes == 0 && stats.handles == 0; }));
}

TEST_F(HidlProcessTest, ACallbackKeptOnlyByTheServiceStillGetsCallbacksUntilDropped) {
  wp<RecordingCallback> weak;
  {
    sp<RecordingCallback> cb = new RecordingCallback;
    weak = cb;
    ASSERT_EQ(int32_t(mSvc->set_callback(cb)), 600);
  }
  ASSERT_EQ(int32_t(mSvc->svc_ctrl(9001, 3)), 0);
  {
    sp<RecordingCallback> cb = weak.promote();
    ASSERT_NE(cb, nullptr);
    ASSERT_TRUE(cb->waitFor(3));
    auto events = cb->events();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(events[i].a, i);
  }
  // The service drops it: the hub releases the stub, and with it the object.
  ASSERT_EQ(int32_t(mSvc->svc_ctrl(9003, 0)), 0);
  EXPECT_TRUE(eventually([&] { return weak.promote() == nullptr; }));
}

TEST_F(HidlProcessTest, CallbacksMadeInsideSetCallbackGetThrough) {
  Child inside = startService({"--name", "inside", "--call-inside"});
  sp<IVorantisHidlSvc> svc = waitForService("inside");
  ASSERT_NE(svc, nullptr);
  sp<RecordingCallback> cb = new RecordingCallback;
  // 600: the two-way ping and interfaceChain from inside the call succeeded.
  EXPECT_EQ(int32_t(svc->set_callback(cb)), 600);
  ASSERT_TRUE(cb->waitFor(1));
  EXPECT_EQ(cb->events()[0].method, "onFingerDetected");
  EXPECT_EQ(cb->events()[0].a, 1);
}

TEST_F(HidlProcessTest, AThousandOnewayCallsArriveInOrder) {
  sp<RecordingCallback> cb = new RecordingCallback;
  ASSERT_EQ(int32_t(mSvc->set_callback(cb)), 600);
  ASSERT_EQ(int32_t(mSvc->svc_ctrl(9001, 1000)), 0);
  ASSERT_TRUE(cb->waitFor(1000));
  auto events = cb->events();
  ASSERT_EQ(events.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(events[i].a, i) << "at " << i;
}

int openDescriptors(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// The count of `pid`'s open descriptors once it is back to `expected`, or
// the last count seen when the hang guard passes. A binder thread sends its
// reply before it lets go of the call's parcel and the descriptors it owns:
// the caller may hear the answer a moment before they are closed.
int descriptorsSettleTo(pid_t pid, int expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int n = openDescriptors(pid);
  while (n != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    n = openDescriptors(pid);
  }
  return n;
}

TEST_F(HidlProcessTest, DebugWithADescriptorLeavesNoneOpenAlsoWhenTheReadFails) {
  ASSERT_EQ(int32_t(mSvc->svc_ctrl(0, 0)), 1000);  // the service's threads are up
  const int serviceBefore = openDescriptors(mService.pid());
  const int hubBefore = openDescriptors(mHub.pid());
  ASSERT_GT(serviceBefore, 0);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  native_handle_t* h = native_handle_create(1, 0);
  h->data[0] = fds[0];
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(mSvc->debug(hidl_handle(h), hidl_vec<hidl_string>{hidl_string("-a")}).isOk());
  }
  // The handle, then an int32 where the option strings should be: the
  // stub's read fails after the descriptor has arrived.
  sp<IBinder> binder = android::hardware::toBinder(mSvc);
  for (int i = 0; i < 5; ++i) {
    HwParcel data;
    data.writeInterfaceToken(IBase::descriptor);
    data.writeNativeHandleNoDup(h);
    data.writeInt32(3);
    HwParcel reply;
    EXPECT_NE(binder->transact(android::hardware::details::kDebug, data, &reply, 0), OK);
  }
  EXPECT_EQ(int32_t(mSvc->svc_ctrl(0, 0)), 1000);
  EXPECT_EQ(descriptorsSettleTo(mService.pid(), serviceBefore), serviceBefore);
  EXPECT_EQ(descriptorsSettleTo(mHub.pid(), hubBefore), hubBefore);
  native_handle_delete(h);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
