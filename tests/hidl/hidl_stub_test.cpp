// Proxies and stubs of both interfaces in one process: requests and replies
// go through their wire image (loopback binder) or are written by hand, so
// that every parcel a stub or proxy sees is one it did not write itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "android/hardware/vorantishidlsvc/2.0/BnHwVorantisHidlSvc.h"
#include "android/hardware/vorantishidlsvc/2.0/BnHwVorantisHidlSvcClientCallback.h"
#include "android/hardware/vorantishidlsvc/2.0/BpHwVorantisHidlSvc.h"
#include "android/hardware/vorantishidlsvc/2.0/BpHwVorantisHidlSvcClientCallback.h"
#include "hidl/interface_support.h"
#include "hidl/seams.h"
#include "hidl_test_support.h"
#include "scripted_service.h"

namespace {

using namespace fp::hidltest;
using namespace android::hardware::vorantishidlsvc::V2_0;
using android::BAD_TYPE;
using android::BAD_VALUE;
using android::NO_MEMORY;
using android::OK;
using android::UNKNOWN_TRANSACTION;
using android::hardware::hidl_array;
using android::hardware::hidl_death_recipient;
using android::hardware::Status;
using android::hardware::toBinder;
using android::hardware::Void;
using android::hidl::base::V1_0::DebugInfo;
using android::hidl::base::V1_0::IBase;
namespace details = android::hardware::details;

// The scripted service, counting the base calls it answers itself.
struct CountingService : public ScriptedService {
  // Counts pings that reach the implementation; the stub-level ping check further down expects
  // this to stay 0, which shows that the stub answers ping itself.
  Return<void> ping() override {
    ++pings;
    return Void();
  }
  // Answers with pid 4242, which differs from both getpid() and -1. If this implementation were
  // ever reached instead of the stub's own answer, the debug-info checks would fail, and
  // debugInfos would no longer be 0.
  Return<void> getDebugInfo(getDebugInfo_cb cb) override {
    ++debugInfos;
    DebugInfo info;
    info.pid = 4242;
    cb(info);
    return Void();
  }
  int pings = 0;
  int debugInfos = 0;
};

// Puts an implementation's stub behind a LoopbackBinder and a proxy, so each proxy call is
// flattened to its wire image and read back on the stub side. The members are initialised in
// declaration order: the stub first, then the loop that wraps it, then the proxy over the loop.
struct Loop {
  explicit Loop(const sp<IVorantisHidlSvc>& impl)
      : stub(toBinder(impl)), loop(new LoopbackBinder(stub)), proxy(new BpHwVorantisHidlSvc(loop)) {}
  sp<IBinder> stub;
  sp<LoopbackBinder> loop;
  sp<BpHwVorantisHidlSvc> proxy;
};

// Sends a hand-written request straight to a stub.
status_t serve(const sp<IBinder>& stub, uint32_t code, const ImageBuilder& request, HwParcel* reply, uint32_t flags = 0,
               bool* sent = nullptr) {
  HwParcel data;
  // This codec refuses to encode any binder and refuses to decode any binder record. A
  // hand-written request can therefore carry no live binder; at most it carries a null binder.
  struct Codec : android::hardware::BinderCodec {
    status_t encode(const sp<IBinder>&, uint32_t*, uint64_t*) override { return BAD_TYPE; }
    status_t decode(uint32_t, uint64_t, sp<IBinder>*) override { return BAD_VALUE; }
  } codec;
  // The request image must unflatten cleanly. Otherwise the stub would see an empty parcel, and
  // the case would test the wrong thing.
  EXPECT_EQ(data.unflatten(request.image(), {}, codec), OK);
  bool replied = false;
  // The transact callback fires only when the stub actually sends a reply. The returned status and
  // the reply-sent flag are therefore reported separately, since a stub can return OK without
  // replying.
  status_t st = stub->transact(code, data, reply, flags, [&](HwParcel&) { replied = true; });
  if (sent != nullptr) *sent = replied;
  return st;
}

TEST(HidlStub, EveryMethodRoundTripsThroughTheWire) {
  sp<ScriptedService> impl = new ScriptedService;
  Loop l(impl);
  // The expected numbers are what ScriptedService returns for these arguments. The proxy must
  // carry them unchanged through request and reply.
  EXPECT_EQ(int32_t(l.proxy->svc_ctrl(5, 6)), 1011);
  EXPECT_EQ(int32_t(l.proxy->set_property(5, 6)), 1999);
  EXPECT_EQ(int32_t(l.proxy->cancel()), -2016);
  EXPECT_EQ(int32_t(l.proxy->capture_raw_img(3)), 403);
  EXPECT_EQ(int32_t(l.proxy->finger_detect_async()), 500);
  // A null callback and a real one get different answers (601 and 600), so the test can tell which
  // one crossed the wire.
  EXPECT_EQ(int32_t(l.proxy->set_callback(nullptr)), 601);
  EXPECT_EQ(impl->callback(), nullptr);
  sp<RecordingCallback> cb = new RecordingCallback;
  EXPECT_EQ(int32_t(l.proxy->set_callback(cb)), 600);
  EXPECT_EQ(impl->callback().get(), cb.get());  // a local object arrives as itself

  std::vector<int32_t> got;
  int calls = 0;
  EXPECT_TRUE(l.proxy
                  ->get_img_quality([&](int32_t r, const hidl_vec<int32_t>& v) {
                    ++calls;
                    EXPECT_EQ(r, 0);
                    got = v;
                  })
                  .isOk());
  EXPECT_EQ(got, (std::vector<int32_t>{70, 71, 72}));
  EXPECT_TRUE(l.proxy
                  ->get_size([&](int32_t, const hidl_vec<int32_t>& v) {
                    ++calls;
                    got = v;
                  })
                  .isOk());
  EXPECT_EQ(got, (std::vector<int32_t>{88, 80}));
  // The sizes 0, 1 and 25600 cover an empty vector, a single byte and a full 160×160 image. Each
  // reply must have result n and hold the bytes reversed.
  for (size_t n : {size_t(0), size_t(1), size_t(25600)}) {
    hidl_vec<int8_t> cmd = imagePattern(n);
    EXPECT_TRUE(l.proxy
                    ->ext_cmd(cmd,
                              [&](int32_t r, const hidl_vec<int8_t>& data) {
                                ++calls;
                                EXPECT_EQ(r, int32_t(n));
                                ASSERT_EQ(data.size(), n);
                                for (size_t i = 0; i < n; ++i) ASSERT_EQ(data[i], cmd[n - 1 - i]);
                              })
                    .isOk());
  }
  // Five callbacks in all: one from get_img_quality, one from get_size and three from ext_cmd.
  // Each result callback runs exactly once per call.
  EXPECT_EQ(calls, 5);
}

TEST(HidlStub, BaseMethodsOfBothInterfacesReportTheirChainsAndHashes) {
  // These are fixed expected values. Each object's hash chain must list its own interface's entry
  // first and the base entry second.
  const hidl_array<uint8_t, 32> svcHash = {{0xf0, 0x44, 0x51, 0x88, 0x42, 0xb0, 0x08, 0xbb, 0xf9, 0x9b, 0x93,
                                            0x70, 0xa0, 0x42, 0xbe, 0x84, 0xaa, 0xd8, 0x95, 0x44, 0x96, 0x07,
                                            0xbe, 0xa6, 0xc4, 0x9e, 0xe5, 0xd7, 0x83, 0x21, 0x5e, 0xc5}};
  const hidl_array<uint8_t, 32> cbHash = {{0x54, 0x6a, 0x8d, 0x9e, 0xd8, 0x12, 0x1a, 0x32, 0x21, 0x90, 0x19,
                                           0x8b, 0x72, 0x26, 0x7b, 0x6c, 0x5c, 0x93, 0xa2, 0x96, 0x6e, 0xcf,
                                           0x4f, 0x94, 0x89, 0xe1, 0x7a, 0x21, 0xf3, 0x56, 0xc5, 0x76}};
  const hidl_array<uint8_t, 32> baseHash = {{0xbd, 0xda, 0xb6, 0x18, 0x4d, 0x7a, 0x34, 0x6d, 0xa6, 0xa0, 0x7d,
                                             0xc0, 0x82, 0x8c, 0xf1, 0x9a, 0x69, 0x6f, 0x4c, 0xaa, 0x36, 0x11,
                                             0xc5, 0x1f, 0x2e, 0x14, 0x56, 0x5a, 0x14, 0xb4, 0x0f, 0xd9}};
  sp<IVorantisHidlSvc> svcImpl = new ScriptedService;
  sp<IVorantisHidlSvcClientCallback> cbImpl = new RecordingCallback;
  sp<IBase> svcProxy = new BpHwVorantisHidlSvc(new LoopbackBinder(toBinder(svcImpl)));
  sp<IBase> cbProxy = new BpHwVorantisHidlSvcClientCallback(new LoopbackBinder(toBinder(cbImpl)));
  struct Row {
    sp<IBase> object;
    const char* descriptor;
    hidl_array<uint8_t, 32> hash;
  };
  // Each interface is checked both as a local implementation and as its loopback proxy. Local and
  // remote answers to the base methods must therefore agree on descriptor, chain and hashes.
  for (const Row& r :
       {Row{svcImpl, IVorantisHidlSvc::descriptor, svcHash}, Row{svcProxy, IVorantisHidlSvc::descriptor, svcHash},
        Row{cbImpl, IVorantisHidlSvcClientCallback::descriptor, cbHash},
        Row{cbProxy, IVorantisHidlSvcClientCallback::descriptor, cbHash}}) {
    SCOPED_TRACE(std::string(r.descriptor) + (r.object->isRemote() ? " remote" : " local"));
    std::vector<std::string> chain;
    ASSERT_TRUE(r.object
                    ->interfaceChain([&](const hidl_vec<hidl_string>& c) {
                      for (const auto& s : c) chain.push_back(s);
                    })
                    .isOk());
    EXPECT_EQ(chain, (std::vector<std::string>{r.descriptor, "android.hidl.base@1.0::IBase"}));
    std::string descriptor;
    ASSERT_TRUE(r.object->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; }).isOk());
    EXPECT_EQ(descriptor, r.descriptor);
    std::vector<hidl_array<uint8_t, 32>> hashes;
    ASSERT_TRUE(
        r.object->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& h) { hashes.assign(h.begin(), h.end()); })
            .isOk());
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_TRUE(hashes[0] == r.hash);
    EXPECT_TRUE(hashes[1] == baseHash);
    // The base methods without results must succeed on both local and remote objects.
    EXPECT_TRUE(r.object->ping().isOk());
    EXPECT_TRUE(r.object->notifySyspropsChanged().isOk());
    EXPECT_TRUE(r.object->setHALInstrumentation().isOk());
    EXPECT_TRUE(r.object->debug(hidl_handle(), hidl_vec<hidl_string>{hidl_string("x")}).isOk());
  }
  // toString tells local from remote by the suffix, and prints a null pointer as "null".
  EXPECT_EQ(toString(sp<IVorantisHidlSvc>(svcImpl)),
            "[class or subclass of android.hardware.vorantishidlsvc@2.0::IVorantisHidlSvc]@local");
  EXPECT_EQ(toString(IVorantisHidlSvc::castFrom(svcProxy).withDefault(nullptr)),
            "[class or subclass of android.hardware.vorantishidlsvc@2.0::IVorantisHidlSvc]@remote");
  EXPECT_EQ(toString(IVorantisHidlSvcClientCallback::castFrom(cbProxy).withDefault(nullptr)),
            "[class or subclass of android.hardware.vorantishidlsvc@2.0::IVorantisHidlSvcClientCallback]@remote");
  EXPECT_EQ(toString(sp<IVorantisHidlSvc>()), "null");
  // A local object registers no death link: true for a recipient, false for none.
  struct Recipient : hidl_death_recipient {
    void serviceDied(uint64_t, const wp<IBase>&) override {}
  };
  sp<hidl_death_recipient> rec = new Recipient;
  EXPECT_TRUE(svcImpl->linkToDeath(rec, 1).withDefault(false));
  EXPECT_FALSE(svcImpl->linkToDeath(nullptr, 1).withDefault(true));
  EXPECT_TRUE(cbImpl->unlinkToDeath(rec).withDefault(false));
  EXPECT_FALSE(cbImpl->unlinkToDeath(nullptr).withDefault(true));
}

TEST(HidlStub, StubEdgeCases) {
  sp<CountingService> impl = new CountingService;
  sp<IBinder> stub = toBinder(impl);
  const uint8_t one[4] = {1, 0, 0, 0};
  // One hand-written request per case, all sent to the same stub in order. callsAfter is therefore
  // a running total, not a per-case count.
  struct Case {
    const char* name;
    uint32_t code;
    std::function<void(ImageBuilder&)> request;
    status_t expect;
    bool replySent;
    size_t callsAfter;  // calls the implementation recorded in all
  };
  const std::string svc = IVorantisHidlSvc::descriptor;
  const std::string cb = IVorantisHidlSvcClientCallback::descriptor;
  const std::string base = IBase::descriptor;
  // Refused tokens give BAD_TYPE. A short read returns the reader's error, with no reply and no
  // call. Unknown codes, both past the method range and inside the base range, give
  // UNKNOWN_TRANSACTION. The three base codes listed here return OK without a token and without a
  // reply. A null binder reaches set_callback, but a plain int32 where a binder should be does
  // not.
  const Case cases[] = {
      {"callback token on code 1", 1, [&](ImageBuilder& b) { b.token(cb).i32(1).i32(2); }, BAD_TYPE, false, 0},
      {"svc_ctrl with one int32", 1, [&](ImageBuilder& b) { b.token(svc).i32(1); }, android::NOT_ENOUGH_DATA, false, 0},
      {"svc_ctrl whole", 1, [&](ImageBuilder& b) { b.token(svc).i32(1).i32(2); }, OK, true, 1},
      {"ext_cmd count without data", 9, [&](ImageBuilder& b) { b.token(svc).header(4).buffer(nullptr, 0, 0, 0); }, OK,
       false, 1},
      {"ext_cmd short data", 9, [&](ImageBuilder& b) { b.token(svc).header(8).buffer(one, 4, 0, 0); }, BAD_VALUE, false,
       1},
      {"set_callback without binder", 6, [&](ImageBuilder& b) { b.token(svc).i32(0); }, BAD_VALUE, false, 1},
      {"set_callback null", 6, [&](ImageBuilder& b) { b.token(svc).nullBinder(); }, OK, true, 2},
      {"instrumentation without token", 0x0F494E54, [](ImageBuilder&) {}, OK, false, 2},
      {"linkToDeath code", 0x0F4C5444, [](ImageBuilder&) {}, OK, false, 2},
      {"unlinkToDeath code", 0x0F555444, [](ImageBuilder&) {}, OK, false, 2},
      {"ping with service token", 0x0F504E47, [&](ImageBuilder& b) { b.token(svc); }, BAD_TYPE, false, 2},
      {"code 0", 0, [&](ImageBuilder& b) { b.token(svc); }, UNKNOWN_TRANSACTION, false, 2},
      {"code 10", 10, [&](ImageBuilder& b) { b.token(svc); }, UNKNOWN_TRANSACTION, false, 2},
      {"code 0x0F000000", 0x0F000000, [&](ImageBuilder& b) { b.token(base); }, UNKNOWN_TRANSACTION, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuilder b;
    c.request(b);
    HwParcel reply;
    bool sent = false;
    EXPECT_EQ(serve(stub, c.code, b, &reply, 0, &sent), c.expect);
    EXPECT_EQ(sent, c.replySent);
    // This only holds if each rejected case left the implementation untouched. A single stray call
    // would shift every later total.
    EXPECT_EQ(impl->calls().size(), c.callsAfter);
  }
  // The unexpected null is answered with exception -4 in the reply.
  ImageBuilder nulls;
  // This is the same request as the "ext_cmd count without data" case. Reading the reply's status
  // shows the null-vector answer, even though that case reported no reply callback.
  nulls.token(svc).header(4).buffer(nullptr, 0, 0, 0);
  HwParcel reply;
  ASSERT_EQ(serve(stub, 9, nulls, &reply), OK);
  Status st;
  ASSERT_EQ(st.readFromParcel(reply), OK);
  EXPECT_EQ(st.exceptionCode(), Status::EX_NULL_POINTER);

  // The flags are not examined: a oneway request with a two-way code runs.
  ImageBuilder oneway;
  oneway.token(svc).i32(7).i32(8);
  HwParcel ignored;
  // Flag 1 marks the request as oneway, yet svc_ctrl still runs with its arguments.
  EXPECT_EQ(serve(stub, 1, oneway, &ignored, 1), OK);
  EXPECT_EQ(impl->calls().back(), "svc_ctrl 7 8");

  // ping and getDebugInfo are the stub's own.
  ImageBuilder ping;
  ping.token(base);
  HwParcel pingReply;
  // With the base token, ping returns OK. The table shows that the service token is refused with
  // BAD_TYPE on the same code.
  EXPECT_EQ(serve(stub, 0x0F504E47, ping, &pingReply), OK);
  EXPECT_EQ(impl->pings, 0);
  for (bool debuggable : {false, true}) {
    // The debuggable setting is process-wide. When it is off, the stub reports pid -1 and ptr 0;
    // when it is on, it reports this process's pid and the address of the stub's local binder.
    details::setDebuggable(debuggable);
    sp<BpHwVorantisHidlSvc> proxy = new BpHwVorantisHidlSvc(new LoopbackBinder(stub));
    DebugInfo info;
    ASSERT_TRUE(proxy->getDebugInfo([&](const DebugInfo& i) { info = i; }).isOk());
    EXPECT_EQ(info.pid, debuggable ? getpid() : -1);
    EXPECT_EQ(info.ptr, debuggable ? uint64_t(reinterpret_cast<uintptr_t>(stub->localBinder())) : 0u);
    EXPECT_EQ(info.arch, DebugInfo::Architecture::IS_64BIT);
  }
  // The setting is turned off again here because the getDebugInfo sweep further down expects the
  // non-debuggable pid of -1.
  details::setDebuggable(false);
  EXPECT_EQ(impl->debugInfos, 0);
}

TEST(HidlStub, CallbackStubEdgeCases) {
  sp<RecordingCallback> impl = new RecordingCallback;
  sp<IBinder> stub = toBinder(impl);
  HwParcel reply;
  // A oneway call with the service's token is refused and reaches nothing.
  ImageBuilder wrongToken;
  wrongToken.token(IVorantisHidlSvc::descriptor).i32(1);
  // The callback stub checks its own token even on oneway calls.
  EXPECT_EQ(serve(stub, 1, wrongToken, &reply, 1), BAD_TYPE);
  ImageBuilder empty;
  // An empty image with result -3 and length 0 arrives as a single onRawImageCaptured event with
  // no bytes.
  empty.token(IVorantisHidlSvcClientCallback::descriptor).i32(-3).header(0).buffer(nullptr, 0, 0, 0).i32(0);
  EXPECT_EQ(serve(stub, 2, empty, &reply, 1), OK);
  ImageBuilder noData;  // count 5, no bytes
  noData.token(IVorantisHidlSvcClientCallback::descriptor).header(5).buffer(nullptr, 0, 0, 0).i32(5);
  HwParcel nullReply;
  // A count of 5 with no data behind it is refused before the implementation runs, so the event
  // count stays at 1.
  EXPECT_EQ(serve(stub, 3, noData, &nullReply, 1), OK);  // answered with exception -4, nothing called
  auto events = impl->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].method, "onRawImageCaptured");
  EXPECT_EQ(events[0].a, -3);
  EXPECT_TRUE(events[0].bytes.empty());

  // Through the proxy, the three arrive with their arguments.
  sp<BpHwVorantisHidlSvcClientCallback> proxy = new BpHwVorantisHidlSvcClientCallback(new LoopbackBinder(stub));
  EXPECT_TRUE(proxy->onFingerDetected(9).isOk());
  EXPECT_TRUE(proxy->onRawImageCaptured(0, imagePattern(25600), 25600).isOk());
  EXPECT_TRUE(proxy->onCommonPassiveRsp(hidl_vec<int8_t>{1, 2, 3}, 3).isOk());
  // The three proxy calls add events 1 to 3 after the single hand-written one. The indices below
  // rely on that order.
  events = impl->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].a, 9);
  EXPECT_EQ(events[2].bytes, std::vector<int8_t>(imagePattern(25600)));
  EXPECT_EQ(events[2].b, 25600);
  EXPECT_EQ(events[3].bytes, (std::vector<int8_t>{1, 2, 3}));
}

// A remote that answers every call with a scripted reply and counts what the
// proxy asks of it.
class ScriptedRemote : public BHwBinder {
 public:
  // When this is unset, the reply parcel stays empty. The proxy then meets a reply with no status
  // at all.
  std::function<void(HwParcel*)> reply;
  int transacts = 0;
  int links = 0;
  int unlinks = 0;
  std::vector<void*> linked;
  // Recipients are recorded in link order. unlinkToDeath expects them back in that same order and
  // checks each against the oldest one still linked.
  status_t linkToDeath(const sp<DeathRecipient>& r, void*, uint32_t) override {
    ++links;
    linked.push_back(r.get());
    return OK;
  }
  status_t unlinkToDeath(const wp<DeathRecipient>& r, void*, uint32_t, wp<DeathRecipient>*) override {
    ++unlinks;
    EXPECT_FALSE(linked.empty());
    if (!linked.empty()) {
      EXPECT_EQ(r.unsafe_get(), linked.front());
      linked.erase(linked.begin());
    }
    return OK;
  }

 protected:
  // Every transaction counts, sends whatever the reply hook wrote and returns OK. Any error
  // therefore shows only when the proxy parses the reply.
  status_t onTransact(uint32_t, const HwParcel&, HwParcel* out, uint32_t, TransactCallback cb) override {
    ++transacts;
    if (reply) reply(out);
    cb(*out);
    return OK;
  }
};

TEST(HidlProxy, ProxyEdgeCases) {
  sp<ScriptedRemote> remote = new ScriptedRemote;
  sp<BpHwVorantisHidlSvc> proxy = new BpHwVorantisHidlSvc(new LoopbackBinder(remote));
  // An empty result callback: exception -3, nothing sent.
  Return<void> r = proxy->get_size(nullptr);
  EXPECT_EQ(r.status().exceptionCode(), Status::EX_ILLEGAL_ARGUMENT);
  EXPECT_EQ(remote->transacts, 0);
  // A remote exception comes back as it is, and the callback is not called.
  remote->reply = [](HwParcel* out) { Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "busy").writeToParcel(out); };
  r = proxy->get_img_quality([](int32_t, const hidl_vec<int32_t>&) { ADD_FAILURE() << "called"; });
  EXPECT_EQ(r.status().exceptionCode(), Status::EX_ILLEGAL_STATE);
  EXPECT_EQ(r.status().exceptionMessage(), "busy");
  // An OK status whose results are missing is a failure, never a value.
  remote->reply = [](HwParcel* out) { Status::ok().writeToParcel(out); };
  // The status says OK but no int32 follows it. The Return must still fail rather than yield a
  // made-up value.
  Return<int32_t> v = proxy->svc_ctrl(1, 2);
  EXPECT_FALSE(v.isOk());
  r = proxy->get_size([](int32_t, const hidl_vec<int32_t>&) { ADD_FAILURE() << "called"; });
  EXPECT_FALSE(r.isOk());

  // Death links stay in the proxy: unknown recipients never reach the
  // binder; two links of one recipient are two adapters, unlinked in order.
  struct Recipient : hidl_death_recipient {
    void serviceDied(uint64_t, const wp<IBase>&) override {}
  };
  sp<ScriptedRemote> direct = new ScriptedRemote;
  // This proxy sits directly on the remote, without a LoopbackBinder, so its link calls reach
  // ScriptedRemote's overrides.
  sp<BpHwVorantisHidlSvc> linking = new BpHwVorantisHidlSvc(direct);
  sp<hidl_death_recipient> a = new Recipient;
  sp<hidl_death_recipient> stranger = new Recipient;
  // A recipient that was never linked returns false, and no unlink reaches the binder.
  EXPECT_FALSE(linking->unlinkToDeath(stranger).withDefault(true));
  EXPECT_EQ(direct->unlinks, 0);
  // Linking the same recipient twice creates two binder links. Unlinking releases them oldest
  // first, and a third unlink returns false.
  EXPECT_TRUE(linking->linkToDeath(a, 1).withDefault(false));
  EXPECT_TRUE(linking->linkToDeath(a, 2).withDefault(false));
  EXPECT_EQ(direct->links, 2);
  EXPECT_TRUE(linking->unlinkToDeath(a).withDefault(false));
  EXPECT_EQ(direct->linked.size(), 1u);
  EXPECT_TRUE(linking->unlinkToDeath(a).withDefault(false));
  EXPECT_FALSE(linking->unlinkToDeath(a).withDefault(true));
  EXPECT_EQ(direct->unlinks, 2);
  // Linking and unlinking are done without any transaction.
  EXPECT_EQ(direct->transacts, 0);
}

TEST(HidlProxy, CastFromChecksTheChain) {
  sp<IVorantisHidlSvc> svcImpl = new ScriptedService;
  sp<IVorantisHidlSvcClientCallback> cbImpl = new RecordingCallback;
  // Remote objects whose chain lacks the descriptor cast to null, with success.
  sp<IBase> remoteCb = new BpHwVorantisHidlSvcClientCallback(new LoopbackBinder(toBinder(cbImpl)));
  // The callback proxy's chain lacks the service descriptor. With emitError set, the cast still
  // succeeds and yields null.
  Return<sp<IVorantisHidlSvc>> none = IVorantisHidlSvc::castFrom(remoteCb, true);
  EXPECT_TRUE(none.isOk());
  EXPECT_EQ(none.withDefault(nullptr), nullptr);
  // This is a base-only proxy, so castFrom must ask the remote for its chain. The result is a
  // remote service proxy that forwards svc_ctrl.
  sp<IBase> remoteSvc = new android::hidl::base::V1_0::BpHwBase(new LoopbackBinder(toBinder(svcImpl)));
  sp<IVorantisHidlSvc> cast = IVorantisHidlSvc::castFrom(remoteSvc, true);
  ASSERT_NE(cast, nullptr);
  EXPECT_TRUE(cast->isRemote());
  EXPECT_EQ(int32_t(cast->svc_ctrl(1, 1)), 1002);
  // A local object is itself; null stays null.
  EXPECT_EQ(IVorantisHidlSvc::castFrom(sp<IBase>(svcImpl)).withDefault(nullptr).get(), svcImpl.get());
  EXPECT_EQ(IVorantisHidlSvc::castFrom(sp<IBase>(cbImpl)).withDefault(nullptr), nullptr);
  EXPECT_EQ(IVorantisHidlSvc::castFrom(sp<IBase>()).withDefault(nullptr), nullptr);
  // A failing chain call: its status with emitError, else null with success.
  sp<ScriptedRemote> broken = new ScriptedRemote;
  // Every call on this remote returns a DEAD_OBJECT status, so the chain query itself fails.
  broken->reply = [](HwParcel* out) { Status::fromStatusT(android::DEAD_OBJECT).writeToParcel(out); };
  sp<IBase> dead = new android::hidl::base::V1_0::BpHwBase(broken);
  Return<sp<IVorantisHidlSvc>> failed = IVorantisHidlSvc::castFrom(dead, true);
  EXPECT_TRUE(failed.isDeadObject());
  // Without emitError, the same failure comes back as a successful null.
  Return<sp<IVorantisHidlSvc>> quiet = IVorantisHidlSvc::castFrom(dead, false);
  EXPECT_TRUE(quiet.isOk());
  EXPECT_EQ(quiet.withDefault(nullptr), nullptr);
}

// Fails the n-th parcel write of a call (request or reply), for every n the
// call makes: the caller must see the right values or a failed Return.
void sweep(const char* name, const std::function<bool()>& callIsRight) {
  // First the call is run with no failure, to count the parcel writes it makes. Then the call is
  // repeated with write 1, then write 2 and so on, up to that count, failing one write each time.
  // The failure is reset after each round, so it never carries over into the next round or the
  // next sweep.
  SCOPED_TRACE(name);
  details::failNthParcelWrite(0);
  ASSERT_TRUE(callIsRight());
  const uint64_t writes = details::parcelWritesSeen();
  ASSERT_GT(writes, 0u);
  for (uint64_t n = 1; n <= writes; ++n) {
    details::failNthParcelWrite(n);
    EXPECT_TRUE(callIsRight()) << "write " << n << " of " << writes;
    details::failNthParcelWrite(0);
  }
}

TEST(HidlStub, AFailedWriteNeverGivesAWrongValue) {
  sp<ScriptedService> impl = new ScriptedService;
  Loop l(impl);
  // A call passes if its Return failed or if it returned exactly the expected value. A successful
  // Return with a wrong value fails.
  auto value = [](Return<int32_t> r, int32_t expect) { return !r.isOk() || int32_t(r) == expect; };
  sweep("svc_ctrl", [&] { return value(l.proxy->svc_ctrl(2, 3), 1005); });
  sweep("set_property", [&] { return value(l.proxy->set_property(2, 3), 1999); });
  sweep("cancel", [&] { return value(l.proxy->cancel(), -2016); });
  sweep("capture_raw_img", [&] { return value(l.proxy->capture_raw_img(1), 401); });
  sweep("finger_detect_async", [&] { return value(l.proxy->finger_detect_async(), 500); });
  sp<RecordingCallback> cb = new RecordingCallback;
  sweep("set_callback", [&] { return value(l.proxy->set_callback(cb), 600); });
  auto vec32 = [](auto call, std::vector<int32_t> expect) {
    bool right = true;
    int calls = 0;
    Return<void> r = call([&](int32_t res, const hidl_vec<int32_t>& v) {
      ++calls;
      right = res == 0 && std::vector<int32_t>(v) == expect;
    });
    // A successful Return must have called the callback exactly once with the right values. A
    // failed one must not have called it at all.
    return r.isOk() ? calls == 1 && right : calls == 0;
  };
  sweep("get_img_quality", [&] {
    return vec32([&](auto cb2) { return l.proxy->get_img_quality(cb2); }, {70, 71, 72});
  });
  sweep("get_size", [&] { return vec32([&](auto cb2) { return l.proxy->get_size(cb2); }, {88, 80}); });
  sweep("ext_cmd", [&] {
    int calls = 0;
    bool right = true;
    Return<void> r = l.proxy->ext_cmd(hidl_vec<int8_t>{1, 2, 3}, [&](int32_t res, const hidl_vec<int8_t>& v) {
      ++calls;
      right = res == 3 && std::vector<int8_t>(v) == std::vector<int8_t>{3, 2, 1};
    });
    return r.isOk() ? calls == 1 && right : calls == 0;
  });
  sweep("interfaceChain", [&] {
    size_t n = 0;
    Return<void> r = l.proxy->interfaceChain([&](const hidl_vec<hidl_string>& c) { n = c.size(); });
    return !r.isOk() || n == 2;
  });
  sweep("interfaceDescriptor", [&] {
    std::string d;
    Return<void> r = l.proxy->interfaceDescriptor([&](const hidl_string& s) { d = s; });
    return !r.isOk() || d == IVorantisHidlSvc::descriptor;
  });
  sweep("getHashChain", [&] {
    size_t n = 0;
    Return<void> r = l.proxy->getHashChain([&](const auto& h) { n = h.size(); });
    return !r.isOk() || n == 2;
  });
  sweep("getDebugInfo", [&] {
    DebugInfo info;
    Return<void> r = l.proxy->getDebugInfo([&](const DebugInfo& i) { info = i; });
    // -1 is the non-debuggable answer. It relies on the debuggable setting being off.
    return !r.isOk() || info.pid == -1;
  });
  sweep("ping", [&] {
    l.proxy->ping();  // no value that could be wrong: it must only not crash or leak
    return true;
  });

  // The callback interface: whatever arrives is what was sent.
  sp<RecordingCallback> target = new RecordingCallback;
  sp<BpHwVorantisHidlSvcClientCallback> cbProxy =
      new BpHwVorantisHidlSvcClientCallback(new LoopbackBinder(toBinder(target)));
  // A oneway callback whose write failed may never arrive, which is accepted. If it does arrive,
  // there must be exactly one new event, and it must match the sent method and arguments in full.
  auto arrivedWhole = [&](const std::function<void()>& call, const RecordingCallback::Event& want) {
    size_t before = target->events().size();
    call();
    auto events = target->events();
    if (events.size() == before) return true;  // not delivered: a failed write
    const auto& got = events.back();
    return events.size() == before + 1 && got.method == want.method && got.a == want.a && got.bytes == want.bytes &&
           got.b == want.b;
  };
  sweep("onFingerDetected",
        [&] { return arrivedWhole([&] { cbProxy->onFingerDetected(-7); }, {"onFingerDetected", -7, {}, 0}); });
  sweep("onRawImageCaptured", [&] {
    return arrivedWhole([&] { cbProxy->onRawImageCaptured(4, hidl_vec<int8_t>{9, 8}, 2); },
                        {"onRawImageCaptured", 4, {9, 8}, 2});
  });
  sweep("onCommonPassiveRsp", [&] {
    return arrivedWhole([&] { cbProxy->onCommonPassiveRsp(hidl_vec<int8_t>{5, 6, 7}, 3); },
                        {"onCommonPassiveRsp", 0, {5, 6, 7}, 3});
  });
}

// The mend: a reply that cannot be written whole is not sent; the stub
// returns the failing write's status.
TEST(HidlStub, AReplyWithAFailedWriteIsNotSent) {
  sp<ScriptedService> impl = new ScriptedService;
  Loop l(impl);
  // Request writes: token, then nothing for get_size; reply writes: status,
  // int32, vector header, vector data. Fail the int32 (the 3rd write).
  details::failNthParcelWrite(3);
  // The callback would only run if a partly written reply were delivered.
  Return<void> r = l.proxy->get_size([](int32_t, const hidl_vec<int32_t>&) { ADD_FAILURE() << "called"; });
  // The injection is cleared right after the call so that no later write in this process fails.
  details::failNthParcelWrite(0);
  EXPECT_FALSE(r.isOk());
  // The proxy sees the write's NO_MEMORY as a transaction error. The loopback records that no
  // reply went out and that the server side returned NO_MEMORY.
  EXPECT_EQ(r.status().transactionError(), NO_MEMORY);
  EXPECT_FALSE(l.loop->lastReplySent());
  EXPECT_EQ(l.loop->lastServerStatus(), NO_MEMORY);
}

}  // namespace
