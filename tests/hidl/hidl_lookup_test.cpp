// Service lookup, registration and notifications against a hub of its own
// per test: transports 0, 1 and 2, getStub, no hub, the log lines of the
// binderized lookup, and a dead registration.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "android/hardware/vorantishidlsvc/2.0/BsVorantisHidlSvc.h"
#include "android/log_capture.h"
#include "fp/devroot.h"
#include "hidl/seams.h"
#include "hidl_test_support.h"
#include "scripted_service.h"
#include "test_support.h"

namespace {

using namespace fp::hidltest;
using namespace android::hardware::vorantishidlsvc::V2_0;
using android::hardware::Void;
using android::hidl::base::V1_0::IBase;
using android::hidl::manager::V1_0::IServiceNotification;
using Clock = std::chrono::steady_clock;

const char* kTag = "android.hardware.vorantishidlsvc@2.0::VorantisHidlSvc";
const std::string kSvc = "android.hardware.vorantishidlsvc@2.0::IVorantisHidlSvc";

void installPassthroughImpl() {
  ASSERT_EQ(fp_device_mkdirs("/vendor/lib64/hw"), 0);
  char to[4096];
  fp_device_path("/vendor/lib64/hw/android.hardware.vorantishidlsvc@2.0-impl.so", to, sizeof to);
  std::filesystem::copy_file(buildProgram("tests/hidl/hidl_passthrough_impl.so"), to,
                             std::filesystem::copy_options::overwrite_existing);
}

bool isPassthrough(const sp<IVorantisHidlSvc>& s) { return dynamic_cast<BsVorantisHidlSvc*>(s.get()) != nullptr; }

size_t logged(const char* needle) { return android_log_capture_find(kTag, needle); }

class HidlLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    android_log_capture_enable(1);  // these tests read the log
    android_log_capture_clear();
  }
  fp::test::DeviceRoot mRoot;
};

TEST_F(HidlLookup, TransportsDecideBetweenBinderAndPassthrough) {
  installPassthroughImpl();
  Child hub = startHub();
  // Transport 0, nothing registered: one silent binderized try, then the
  // in-process implementation, wrapped.
  sp<IVorantisHidlSvc> s = IVorantisHidlSvc::getService();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(isPassthrough(s));
  EXPECT_EQ(int32_t(s->svc_ctrl(1, 1)), 1002);
  EXPECT_EQ(IVorantisHidlSvc::getService("none"), nullptr);  // no wrapper around nothing
  // An in-process object of another interface: its cast gives null, and so
  // does the lookup (no wrapper around nothing).
  EXPECT_EQ(IVorantisHidlSvc::getService("alien"), nullptr);
  EXPECT_EQ(android_log_capture_count(), 0u);

  // Transport 0 with a registered service: the binderized one.
  Child service = startService();
  s = IVorantisHidlSvc::getService();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->isRemote());
  // Transport 2: passthrough only, even with the service registered.
  writeManifest({kSvc + "/default passthrough"});
  s = IVorantisHidlSvc::getService();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(isPassthrough(s));
  // Transport 1 asked for the stub: passthrough all the same.
  writeManifest({kSvc + "/default hwbinder", kSvc + "/elsewhere hwbinder"});
  EXPECT_TRUE(IVorantisHidlSvc::getService("default", true)->isRemote() == false);
  EXPECT_TRUE(isPassthrough(IVorantisHidlSvc::tryGetService("default", true)));
  // Transport 1: the binderized one; one that is not there is not looked for
  // in process (one try, no waiting, for tryGetService).
  EXPECT_TRUE(IVorantisHidlSvc::getService()->isRemote());
  EXPECT_EQ(IVorantisHidlSvc::tryGetService("elsewhere"), nullptr);
  EXPECT_EQ(logged("Will do try"), 0u);
}

TEST_F(HidlLookup, Transport1WaitsForTheServiceWithoutALogLine) {
  writeManifest({kSvc + "/default hwbinder"});
  Child hub = startHub();
  auto lookup = std::async(std::launch::async, [] { return IVorantisHidlSvc::getService(); });
  EXPECT_EQ(lookup.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  Child service = startService();
  ASSERT_EQ(lookup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  sp<IVorantisHidlSvc> s = lookup.get();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(int32_t(s->cancel()), -2016);
  EXPECT_EQ(android_log_capture_find(kTag, nullptr), 0u);
}

TEST_F(HidlLookup, ADeadRegistrationIsTriedAgainOnceASecondFromTheThirdTry) {
  writeManifest({kSvc + "/default hwbinder"});
  Child hub = startHub({"--keep-dead-registrations"});
  Child service = startService();
  ASSERT_NE(waitForService(), nullptr);
  service.kill();
  service.wait();
  auto tryTwo = Clock::now();
  auto lookup = std::async(std::launch::async, [] { return IVorantisHidlSvc::getService(); });
  // tryTwo: a moment before the line was logged (and its second of sleep
  // began), even when this thread sees the line late on a busy machine.
  ASSERT_TRUE(waitForLog(kTag,
                         "getService: Will do try 2 for "
                         "android.hardware.vorantishidlsvc@2.0::IVorantisHidlSvc/default in 1s...",
                         std::chrono::seconds(20), &tryTwo));
  EXPECT_GE(logged("IVorantisHidlSvc: found dead hwbinder service"), 2u);
  service = startService();
  ASSERT_EQ(lookup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto found = Clock::now();
  sp<IVorantisHidlSvc> s = lookup.get();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(int32_t(s->svc_ctrl(0, 1)), 1001);
  // The third try came only after its second of sleep.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(found - tryTwo).count(), 900);
  EXPECT_EQ(logged("Will do try 1 "), 0u);
}

// An object whose interface chain changes between calls, registered from
// this process: the lookup's own cast sees what the registration did not.
struct Changeling : public RecordingCallback {
  explicit Changeling(std::vector<int> script) : mScript(std::move(script)) {}
  Return<void> interfaceChain(interfaceChain_cb cb) override {
    int step = mScript[std::min(mCalls++, mScript.size() - 1)];
    if (step == 2) return android::hardware::Status::fromExceptionCode(android::hardware::Status::EX_SECURITY);
    hidl_vec<hidl_string> chain{hidl_string(step == 0 ? IVorantisHidlSvc::descriptor : descriptor),
                                hidl_string(IBase::descriptor)};
    cb(chain);
    return Void();
  }
  std::vector<int> mScript;  // 0 service chain, 1 callback chain, 2 failure
  size_t mCalls = 0;
};

TEST_F(HidlLookup, CastFailuresEndTheBinderizedLookupWithTheirLogLines) {
  writeManifest({kSvc + "/odd hwbinder", kSvc + "/denied hwbinder"});
  Child hub = startHub();
  auto sm = android::hardware::defaultServiceManager();
  ASSERT_NE(sm, nullptr);
  sp<Changeling> odd = new Changeling({0, 1});
  ASSERT_TRUE(sm->add("odd", odd).withDefault(false));
  EXPECT_EQ(IVorantisHidlSvc::getService("odd"), nullptr);
  EXPECT_EQ(logged("IVorantisHidlSvc: received incompatible service; bug in hwservicemanager?"), 1u);
  sp<Changeling> denied = new Changeling({0, 1, 2});
  ASSERT_TRUE(sm->add("denied", denied).withDefault(false));
  EXPECT_EQ(IVorantisHidlSvc::tryGetService("denied"), nullptr);
  EXPECT_EQ(logged("IVorantisHidlSvc: cannot call into hwbinder service: Status(-1, EX): ''; No permission? Check for "
                   "selinux denials."),
            1u);
}

struct Notifications : public IServiceNotification {
  Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name, bool preexisting) override {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(std::string(fqName) + "/" + std::string(name) + (preexisting ? " preexisting" : " new"));
    cv.notify_all();
    return Void();
  }
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return seen.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
};

TEST_F(HidlLookup, RegistrationAndNotifications) {
  Child hub = startHub();
  sp<Notifications> before = new Notifications;
  ASSERT_TRUE(IVorantisHidlSvc::registerForNotifications("default", before));
  Child service = startService();
  ASSERT_TRUE(before->waitFor(1));
  EXPECT_EQ(before->seen[0], kSvc + "/default new");
  sp<Notifications> after = new Notifications;
  ASSERT_TRUE(IVorantisHidlSvc::registerForNotifications("default", after));
  ASSERT_TRUE(after->waitFor(1));
  EXPECT_EQ(after->seen[0], kSvc + "/default preexisting");

  // The callback interface registers and is found like the service interface.
  sp<RecordingCallback> local = new RecordingCallback;
  ASSERT_EQ(local->registerAsService("cb"), android::OK);
  sp<IVorantisHidlSvcClientCallback> found = IVorantisHidlSvcClientCallback::tryGetService("cb");
  EXPECT_EQ(found.get(), local.get());  // in its own process, the object itself
}

// A registration belongs to the connection that owns the registered object:
// another connection of the service's process that opens and closes again
// (empty) takes nothing away, while the service's own connection going still
// drops it. Each lookup runs in a fresh process, whose connection the hub
// takes in after the other one closed.
TEST_F(HidlLookup, ARegistrationGoesWithItsOwnConnectionOnly) {
  writeManifest({kSvc + "/default hwbinder"});
  Child hub = startHub();
  struct Case {
    const char* name;
    std::vector<std::string> serviceArgs;
    bool killService;
    const char* lookup;
  };
  const Case cases[] = {
      {"another connection of the service's process closes", {"--extra-connection"}, false, "found 1"},
      {"the service's own connection closes", {}, true, "found 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child service = startService(c.serviceArgs);
    if (c.killService) {
      service.kill();
      service.wait();
    }
    Child lookup({buildProgram("tests/hidl/hidl_test_client"), "--lookup", "default"});
    std::string line;
    ASSERT_TRUE(lookup.readLine(&line));
    EXPECT_EQ(line, c.lookup);
  }
}

TEST_F(HidlLookup, WithoutAHub) {
  // The device root has no hub.
  const size_t registrations = android::hardware::details::registrationsReported().size();
  EXPECT_EQ(IVorantisHidlSvc::getService(), nullptr);
  EXPECT_EQ(logged("getService: defaultServiceManager() is null"), 1u);
  EXPECT_EQ(IVorantisHidlSvcClientCallback::tryGetService(), nullptr);
  sp<ScriptedService> s = new ScriptedService;
  EXPECT_EQ(s->registerAsService("x"), -38);
  auto reported = android::hardware::details::registrationsReported();
  ASSERT_EQ(reported.size(), registrations + 1);
  EXPECT_EQ(reported.back(), "android.hardware.vorantishidlsvc@2.0::IVorantisHidlSvc/x");
  EXPECT_FALSE(IVorantisHidlSvc::registerForNotifications("x", new Notifications));
  EXPECT_TRUE(s->calls().empty());
}

}  // namespace
