// Contract violations end the process with the exact fatal line: a result
// callback called twice or never, a value taken from a failed result.
#include <gtest/gtest.h>

#include <functional>

#include "android/hardware/vorantishidlsvc/2.0/BpHwVorantisHidlSvc.h"
#include "android/hardware/vorantishidlsvc/2.0/BpHwVorantisHidlSvcClientCallback.h"
#include "android/hardware/vorantishidlsvc/2.0/BsVorantisHidlSvc.h"
#include "android/log_capture.h"
#include "hidl_test_support.h"
#include "scripted_service.h"
#include "test_support.h"

namespace {

using namespace fp::hidltest;
using namespace android::hardware::vorantishidlsvc::V2_0;
using android::hardware::Status;
using android::hardware::toBinder;
using android::hardware::Void;

// Answers every result-callback method `times` times (0, 1 or 2).
struct Misbehaving : public ScriptedService {
  // times is how often each result-callback method below calls its callback: 0 leaves it uncalled,
  // 2 calls it twice, and the row test in this file expects the matching fatal line for each.
  explicit Misbehaving(int t) : times(t) {}
  Return<void> get_img_quality(get_img_quality_cb cb) override {
    for (int i = 0; i < times; ++i) cb(0, {});
    return Void();
  }
  Return<void> get_size(get_size_cb cb) override {
    for (int i = 0; i < times; ++i) cb(0, {});
    return Void();
  }
  Return<void> ext_cmd(const hidl_vec<int8_t>&, ext_cmd_cb cb) override {
    for (int i = 0; i < times; ++i) cb(0, {});
    return Void();
  }
  Return<void> getHashChain(getHashChain_cb cb) override {
    for (int i = 0; i < times; ++i) cb({});
    return Void();
  }
  // Fails instead of answering; any caller that takes the int32_t value out of this failed Return
  // ends the process with the HidlStatus line expected below.
  Return<int32_t> set_property(int32_t, int32_t) override {
    return Status::fromExceptionCode(Status::EX_ILLEGAL_STATE);
  }
  int times;
};

// Breaks the contract from the callback side: interfaceChain never calls its callback, and
// interfaceDescriptor calls it twice, so the fatal lines carry the callback interface's tag.
struct MisbehavingCallback : public RecordingCallback {
  Return<void> interfaceChain(interfaceChain_cb) override { return Void(); }
  Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override {
    cb(descriptor);
    cb(descriptor);
    return Void();
  }
};

// Sends every call through the client proxy and a loopback binder to impl's stub, so the calls
// take the binderized path.
sp<BpHwVorantisHidlSvc> over(const sp<IVorantisHidlSvc>& impl) {
  return new BpHwVorantisHidlSvc(new LoopbackBinder(toBinder(impl)));
}

void die(const std::function<void()>& f) {
  // Log lines go to stderr here because EXPECT_DEATH matches the dying process's stderr against
  // its pattern.
  android_log_set_stderr(1);
  f();
}

TEST(HidlDeath, AResultCallbackCalledTwiceOrNeverEndsTheService) {
  fp::test::use_threadsafe_death_tests();
  // The dots are escaped because EXPECT_DEATH reads the expected text as a regular expression.
  const std::string tag = "F/android\\.hardware\\.vorantishidlsvc@2\\.0::VorantisHidlSvc: ";
  struct Row {
    const char* method;
    std::function<void(const sp<BpHwVorantisHidlSvc>&)> call;
  };
  const Row rows[] = {
      {"get_img_quality", [](auto p) { p->get_img_quality([](auto, auto&) {}); }},
      {"get_size", [](auto p) { p->get_size([](auto, auto&) {}); }},
      {"ext_cmd", [](auto p) { p->ext_cmd({}, [](auto, auto&) {}); }},
      {"getHashChain", [](auto p) { p->getHashChain([](auto&) {}); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.method);
    // Each death check builds its own service and proxy inside the dying process, so nothing is
    // shared between the twice and never cases.
    EXPECT_DEATH(die([&] { r.call(over(new Misbehaving(2))); }),
                 tag + r.method + ": _hidl_cb called a second time, but must be called once\\.");
    EXPECT_DEATH(die([&] { r.call(over(new Misbehaving(0))); }),
                 tag + r.method + ": _hidl_cb not called, but must be called once\\.");
  }
}

TEST(HidlDeath, TheCallbackStubUsesItsOwnTag) {
  fp::test::use_threadsafe_death_tests();
  const std::string tag = "F/android\\.hardware\\.vorantishidlsvc@2\\.0::VorantisHidlSvcClientCallback: ";
  auto proxy = [] {
    sp<IVorantisHidlSvcClientCallback> impl = new MisbehavingCallback;
    return sp<BpHwVorantisHidlSvcClientCallback>(
        new BpHwVorantisHidlSvcClientCallback(new LoopbackBinder(toBinder(impl))));
  };
  EXPECT_DEATH(die([&] { proxy()->interfaceChain([](auto&) {}); }),
               tag + "interfaceChain: _hidl_cb not called, but must be called once\\.");
  EXPECT_DEATH(die([&] { proxy()->interfaceDescriptor([](auto&) {}); }),
               tag + "interfaceDescriptor: _hidl_cb called a second time, but must be called once\\.");
}

TEST(HidlDeath, AValueMethodThatFailsEndsTheServiceAndThePassthroughCaller) {
  fp::test::use_threadsafe_death_tests();
  const std::string text = "F/HidlStatus: value taken from a failed call: Status\\(-5, EX\\)";
  EXPECT_DEATH(die([] { over(new Misbehaving(1))->set_property(1, 2); }), text);
  // The same failed value, taken through the in-process passthrough wrapper instead of the binder
  // proxy, ends the process with the same line.
  EXPECT_DEATH(die([] { sp<BsVorantisHidlSvc>(new BsVorantisHidlSvc(new Misbehaving(1)))->set_property(1, 2); }), text);
  // A client that drops a failed result unexamined goes on.
  Return<int32_t> dropped = Status::fromStatusT(android::DEAD_OBJECT);
  (void)dropped;
}

}  // namespace
