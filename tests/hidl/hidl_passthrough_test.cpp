// Passthrough wrappers: the oneway queue and its limit, argument copies,
// wrapping of callbacks handed to set_callback, and wrappers that go while
// their calls still wait.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "android/hardware/vorantishidlsvc/2.0/BpHwVorantisHidlSvcClientCallback.h"
#include "android/hardware/vorantishidlsvc/2.0/BsVorantisHidlSvc.h"
#include "android/hardware/vorantishidlsvc/2.0/BsVorantisHidlSvcClientCallback.h"
#include "hidl/seams.h"
#include "hidl_test_support.h"
#include "scripted_service.h"

namespace {

using namespace fp::hidltest;
using namespace android::hardware::vorantishidlsvc::V2_0;
using android::hardware::Status;
using android::hardware::toBinder;
using android::hardware::Void;

// Holds the runner inside the calls with results 0 and 1 until their gates
// open; records every result in order.
struct HoldingCallback : public RecordingCallback {
  // Sets entered to result+1 before blocking, so the test can tell which held call the runner is
  // inside.
  Return<void> onFingerDetected(int32_t result) override {
    if (result == 0 || result == 1) {
      entered = result + 1;
      (result == 0 ? first : second).wait();
    }
    if (releaseWrapperInside) wrapper.clear();  // the last reference to the wrapper goes on its own runner
    return RecordingCallback::onFingerDetected(result);
  }
  Gate first, second;
  std::atomic<int> entered{0};
  bool releaseWrapperInside = false;
  sp<IVorantisHidlSvcClientCallback> wrapper;
};

// Polls every millisecond for up to 20000 tries, about 20 seconds, and then asserts the condition
// once more.
void waitUntil(const std::function<bool()>& f) {
  for (int i = 0; i < 20000 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(f());
}

// A full oneway queue shows up as an EX_TRANSACTION_FAILED status on the caller's Return rather
// than as a blocked call.
bool refused(const Return<void>& r) { return r.status().exceptionCode() == Status::EX_TRANSACTION_FAILED; }

// Call 0 blocks the runner, so calls 1..3000 all wait in the queue, and the 3001st push (-1) is
// refused. When the runner takes call 1, one slot frees up: 3001 fits and -2 does not. The refused
// negatives never arrive, which leaves 0..3001, or 3002 events.
TEST(HidlPassthrough, TheOnewayQueueHolds3000WaitingCallsInOrder) {
  sp<HoldingCallback> impl = new HoldingCallback;
  sp<BsVorantisHidlSvcClientCallback> bs = new BsVorantisHidlSvcClientCallback(impl);
  ASSERT_TRUE(bs->onFingerDetected(0).isOk());
  waitUntil([&] { return impl->entered == 1; });
  for (int i = 1; i <= 3000; ++i) ASSERT_TRUE(bs->onFingerDetected(i).isOk()) << i;
  EXPECT_TRUE(refused(bs->onFingerDetected(-1)));
  impl->first.release();
  waitUntil([&] { return impl->entered == 2; });  // the runner took one: room for one
  EXPECT_TRUE(bs->onFingerDetected(3001).isOk());
  EXPECT_TRUE(refused(bs->onFingerDetected(-2)));
  impl->second.release();
  ASSERT_TRUE(impl->waitFor(3002));
  auto events = impl->events();
  ASSERT_EQ(events.size(), 3002u);
  for (int i = 0; i <= 3001; ++i) ASSERT_EQ(events[i].a, i);
}

// The two oneway calls return before the runner delivers them. Deleting the caller's vectors right
// away proves the wrapper queued copies of the 25600-byte and 3-byte payloads.
TEST(HidlPassthrough, AVectorFreedAfterTheCallStillArrivesWhole) {
  sp<RecordingCallback> impl = new RecordingCallback;
  sp<BsVorantisHidlSvcClientCallback> bs = new BsVorantisHidlSvcClientCallback(impl);
  {
    auto* data = new hidl_vec<int8_t>(imagePattern(25600));
    ASSERT_TRUE(bs->onCommonPassiveRsp(*data, 25600).isOk());
    auto* image = new hidl_vec<int8_t>{5, 6, 7};
    ASSERT_TRUE(bs->onRawImageCaptured(1, *image, 3).isOk());
    delete data;  // the caller's copies go at once (AddressSanitizer watches)
    delete image;
  }
  ASSERT_TRUE(impl->waitFor(2));
  auto events = impl->events();
  EXPECT_EQ(events[0].bytes, std::vector<int8_t>(imagePattern(25600)));
  EXPECT_EQ(events[1].bytes, (std::vector<int8_t>{5, 6, 7}));
}

// The wrapper goes out of scope while call 0 is held and calls 2..49 still wait. The 49 events are
// 0 followed by 2..49, so from index 1 on each event's value is its index plus one.
TEST(HidlPassthrough, QueuedCallsOutliveTheirWrapper) {
  sp<HoldingCallback> impl = new HoldingCallback;
  {
    sp<BsVorantisHidlSvcClientCallback> bs = new BsVorantisHidlSvcClientCallback(impl);
    ASSERT_TRUE(bs->onFingerDetected(0).isOk());
    waitUntil([&] { return impl->entered == 1; });
    for (int i = 2; i < 50; ++i) ASSERT_TRUE(bs->onFingerDetected(i).isOk());
  }
  impl->first.release();
  ASSERT_TRUE(impl->waitFor(49));
  auto events = impl->events();
  EXPECT_EQ(events.front().a, 0);
  for (size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].a, int32_t(i + 1));

  // The last reference to a wrapper dropped by its own task.
  sp<HoldingCallback> self = new HoldingCallback;
  self->releaseWrapperInside = true;
  self->wrapper = new BsVorantisHidlSvcClientCallback(self);
  {
    // Once w leaves scope, self->wrapper holds the test's only reference, which the held task
    // clears from inside its own call.
    sp<IVorantisHidlSvcClientCallback> w = self->wrapper;
    ASSERT_TRUE(w->onFingerDetected(0).isOk());
  }
  waitUntil([&] { return self->entered == 1; });
  self->first.release();  // the task now drops the wrapper's last reference
  ASSERT_TRUE(self->waitFor(1));
}

// Answers interfaceDescriptor with an empty name. The last part of the test below expects
// set_callback to refuse such a callback.
struct NamelessCallback : public RecordingCallback {
  Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override {
    cb(hidl_string(""));
    return Void();
  }
};

TEST(HidlPassthrough, SetCallbackWrapsLocalCallbacksOnly) {
  sp<ScriptedService> impl = new ScriptedService;
  sp<BsVorantisHidlSvc> bs = new BsVorantisHidlSvc(impl);

  // A null callback comes back with 601 and leaves the service without a callback.
  EXPECT_EQ(int32_t(bs->set_callback(nullptr)), 601);
  EXPECT_EQ(impl->callback(), nullptr);

  sp<RecordingCallback> remoteTarget = new RecordingCallback;
  // A proxy over a LoopbackBinder counts as remote, so the service receives the very same pointer,
  // unwrapped.
  sp<IVorantisHidlSvcClientCallback> proxy =
      new BpHwVorantisHidlSvcClientCallback(new LoopbackBinder(toBinder(remoteTarget)));
  EXPECT_EQ(int32_t(bs->set_callback(proxy)), 600);
  EXPECT_EQ(impl->callback().get(), proxy.get());

  sp<RecordingCallback> local = new RecordingCallback;
  // A local object reaches the service inside a BsVorantisHidlSvcClientCallback, not as itself.
  EXPECT_EQ(int32_t(bs->set_callback(local)), 600);
  sp<IVorantisHidlSvcClientCallback> passed = impl->callback();
  ASSERT_NE(passed, nullptr);
  EXPECT_NE(passed.get(), local.get());
  EXPECT_NE(dynamic_cast<BsVorantisHidlSvcClientCallback*>(passed.get()), nullptr);
  EXPECT_EQ(int32_t(impl->svc_ctrl(9001, 2)), 0);  // the service calls back through the wrapper
  ASSERT_TRUE(local->waitFor(2));

  // A local callback that no factory can wrap: refused, the service not called.
  const size_t before = impl->calls().size();
  sp<NamelessCallback> nameless = new NamelessCallback;
  Return<int32_t> r = bs->set_callback(nameless);
  EXPECT_EQ(r.status().exceptionCode(), Status::EX_TRANSACTION_FAILED);
  EXPECT_EQ(r.status().exceptionMessage(), "Cannot wrap passthrough interface.");
  EXPECT_EQ(impl->calls().size(), before);
}

// Counts the setHALInstrumentation calls that reach the implementation; the test expects the
// wrapper to answer that call itself and pass none through.
struct BaseCounting : public ScriptedService {
  Return<void> setHALInstrumentation() override {
    ++instrumentations;
    return Void();
  }
  std::atomic<int> instrumentations{0};
};

TEST(HidlPassthrough, BaseMethodsOfTheWrapper) {
  sp<BaseCounting> impl = new BaseCounting;
  sp<BsVorantisHidlSvc> bs = new BsVorantisHidlSvc(impl);
  EXPECT_TRUE(bs->setHALInstrumentation().isOk());
  EXPECT_EQ(impl->instrumentations, 0);
  EXPECT_FALSE(bs->isRemote());
  // Calls whose result callback is null fail with EX_ILLEGAL_ARGUMENT before any result is
  // produced.
  EXPECT_EQ(bs->get_img_quality(nullptr).status().exceptionCode(), Status::EX_ILLEGAL_ARGUMENT);
  EXPECT_EQ(bs->interfaceChain(nullptr).status().exceptionCode(), Status::EX_ILLEGAL_ARGUMENT);
  // notifySyspropsChanged only queues work, so the report counter is read first and then polled
  // until it rises by exactly one.
  const uint64_t reports = android::hardware::details::syspropChangeReports();
  EXPECT_TRUE(bs->notifySyspropsChanged().isOk());  // queued, run on the runner
  waitUntil([&] { return android::hardware::details::syspropChangeReports() == reports + 1; });
  std::vector<std::string> chain;
  EXPECT_TRUE(bs->interfaceChain([&](const hidl_vec<hidl_string>& c) { chain.assign(c.begin(), c.end()); }).isOk());
  EXPECT_EQ(chain.size(), 2u);
}

}  // namespace
