// Trace sections and instrumentation events of the proxy, stub and
// passthrough classes of both interfaces, with the values behind the
// pointers that each event carries.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <sstream>

#include "android/hardware/vorantishidlsvc/2.0/BpHwVorantisHidlSvc.h"
#include "android/hardware/vorantishidlsvc/2.0/BpHwVorantisHidlSvcClientCallback.h"
#include "android/hardware/vorantishidlsvc/2.0/BsVorantisHidlSvc.h"
#include "android/hardware/vorantishidlsvc/2.0/BsVorantisHidlSvcClientCallback.h"
#include "hidl/instrumentor.h"
#include "hidl/trace.h"
#include "hidl_test_support.h"
#include "scripted_service.h"

namespace {

using namespace fp::hidltest;
using namespace android::hardware::vorantishidlsvc::V2_0;
using android::hardware::toBinder;
namespace details = android::hardware::details;

// What each method's events point at: i int32, v vec<int32>, b vec<int8>,
// p a callback reference.
const std::map<std::string, std::pair<std::string, std::string>> kKinds = {
    {"svc_ctrl", {"ii", "i"}},
    {"set_property", {"ii", "i"}},
    {"cancel", {"", "i"}},
    {"capture_raw_img", {"i", "i"}},
    {"finger_detect_async", {"", "i"}},
    {"set_callback", {"p", "i"}},
    {"get_img_quality", {"", "iv"}},
    {"get_size", {"", "iv"}},
    {"ext_cmd", {"b", "ib"}},
    {"onFingerDetected", {"i", ""}},
    {"onRawImageCaptured", {"ibi", ""}},
    {"onCommonPassiveRsp", {"bi", ""}},
};

// Renders the pointers of one event as text, one kind letter per pointer, joined by commas. A
// count that differs from the kind string returns "arity N" before any pointer is read, and the
// mismatch shows up in the test's diff. For example, kinds "ib" with an int32 3 and a byte vector
// {4, 5} give "3,bytes2:4".
std::string render(const std::string& kinds, const std::vector<void*>& args) {
  if (kinds.size() != args.size()) return "arity " + std::to_string(args.size());
  std::ostringstream out;
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) out << ",";
    switch (kinds[i]) {
      case 'i':
        out << *static_cast<int32_t*>(args[i]);
        break;
      case 'v': {
        out << "{";
        // Each element is followed by a semicolon, so {70, 71, 72} renders as "{70;71;72;}".
        for (int32_t x : *static_cast<hidl_vec<int32_t>*>(args[i])) out << x << ";";
        out << "}";
        break;
      }
      case 'b': {
        auto* v = static_cast<hidl_vec<int8_t>*>(args[i]);
        // Only the size and the first byte are shown. An empty vector renders as "bytes0" with no
        // colon.
        out << "bytes" << v->size();
        if (v->size() > 0) out << ":" << int((*v)[0]);
        break;
      }
      case 'p':
        // Only whether the reference is set is shown, as "cb" or "null".
        out << (*static_cast<sp<IVorantisHidlSvcClientCallback>*>(args[i]) != nullptr ? "cb" : "null");
        break;
    }
  }
  return out.str();
}

// One instrumentation callback as recorded: the event number, interface::method, the rendered
// values and the kernel thread id.
struct Event {
  int event;
  std::string where;  // interface::method
  std::string values;
  uint64_t thread;
  // Equality ignores the thread, so expected events are written with thread 0. The passthrough
  // tests compare threads separately.
  bool operator==(const Event& o) const { return event == o.event && where == o.where && values == o.values; }
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << e.event << " " << e.where << "(" << e.values << ")";
}

class HidlTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback appends under mu because passthrough oneway exits arrive from another thread
    // than the test's.
    details::setInstrumentationProperty(true);
    details::setInstrumentationCallbacks(
        {[this](const details::InstrumentationEvent ev, const char* package, const char* version, const char* interface,
                const char* method, std::vector<void*>* args) {
          EXPECT_STREQ(package, "android.hardware.vorantishidlsvc");
          EXPECT_STREQ(version, "2.0");
          auto kinds = kKinds.find(method);
          std::string values;
          if (kinds != kKinds.end()) {
            // Events 0, 2 and 8 render with the first kind string (the arguments), and every other
            // event renders with the second (the results). In these tests, 2 and 0 come before 1
            // and 3 on proxy and stub, and 8 comes before 9 in passthrough.
            const bool entry = ev == 0 || ev == 2 || ev == 8;
            values = render(entry ? kinds->second.first : kinds->second.second, *args);
          } else {
            // Methods not in kKinds, such as interfaceChain, keep only their pointer count, for
            // example "n1".
            values = "n" + std::to_string(args->size());
          }
          std::lock_guard<std::mutex> l(mu);
          events.push_back(
              {int(ev), std::string(interface) + "::" + method, values, static_cast<uint64_t>(syscall(SYS_gettid))});
        }});
    atrace_set_enabled_tags(ATRACE_TAG_HAL);
    atrace_capture(true);
  }
  // Undoes SetUp in reverse order and drops the callbacks that capture this fixture.
  void TearDown() override {
    atrace_capture(false);
    atrace_set_enabled_tags(0);
    details::setInstrumentationProperty(false);
    details::setInstrumentationCallbacks({});
  }
  // Swaps the list out under the lock, so each call returns only the events since the previous
  // take and leaves the list empty.
  std::vector<Event> take() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<Event> e;
    e.swap(events);
    return e;
  }
  // Sections in order, checked to be balanced on every thread.
  std::vector<std::string> sections() {
    std::vector<std::string> names;
    std::map<uint64_t, int> depth;
    for (const AtraceEvent& e : atrace_captured()) {
      if (e.begin) names.push_back(e.name);
      // Depth per thread: a begin adds 1 and an end subtracts 1. A negative depth means an end
      // came before its begin.
      depth[e.thread] += e.begin ? 1 : -1;
      EXPECT_GE(depth[e.thread], 0) << "an end without its begin on thread " << e.thread;
    }
    for (const auto& [thread, d] : depth) EXPECT_EQ(d, 0) << "open sections on thread " << thread;
    // Capture starts again here. Each later check expects to see only the sections that follow
    // this call.
    atrace_capture(true);
    return names;
  }
  std::mutex mu;
  std::vector<Event> events;
};

// Each row calls the proxy over a loopback binder into the stub of a ScriptedService. It expects
// events 2 and 0 with the arguments, then 1 and 3 with the result, and a client section and a
// server section. The exit values follow the service's table: svc_ctrl(5, 6) gives 1000+5+6 =
// 1011, and set_property(5, 6) gives 2000+5-6 = 1999.
TEST_F(HidlTrace, ProxyAndStubOfTheServiceInterface) {
  sp<ScriptedService> impl = new ScriptedService;
  sp<BpHwVorantisHidlSvc> proxy = new BpHwVorantisHidlSvc(new LoopbackBinder(toBinder(impl)));
  struct Row {
    const char* method;
    std::function<void()> call;
    std::string entry;
    std::string exit;
  };
  sp<RecordingCallback> cb = new RecordingCallback;
  const Row rows[] = {
      {"svc_ctrl", [&] { proxy->svc_ctrl(5, 6); }, "5,6", "1011"},
      {"set_property", [&] { proxy->set_property(5, 6); }, "5,6", "1999"},
      {"cancel", [&] { proxy->cancel(); }, "", "-2016"},
      {"capture_raw_img", [&] { proxy->capture_raw_img(2); }, "2", "402"},
      {"finger_detect_async", [&] { proxy->finger_detect_async(); }, "", "500"},
      {"set_callback", [&] { proxy->set_callback(cb); }, "cb", "600"},
      {"get_img_quality", [&] { proxy->get_img_quality([](auto, auto&) {}); }, "", "0,{70;71;72;}"},
      {"get_size", [&] { proxy->get_size([](auto, auto&) {}); }, "", "0,{88;80;}"},
      {"ext_cmd",
       [&] {
         // The service answers with the size 2 and the bytes reversed to {5, 4}, which renders as
         // "2,bytes2:5".
         proxy->ext_cmd(hidl_vec<int8_t>{4, 5}, [](auto, auto&) {});
       },
       "bytes2:4", "2,bytes2:5"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.method);
    r.call();
    const std::string w = std::string("IVorantisHidlSvc::") + r.method;
    EXPECT_EQ(take(),
              (std::vector<Event>{{2, w, r.entry, 0}, {0, w, r.entry, 0}, {1, w, r.exit, 0}, {3, w, r.exit, 0}}));
    const std::string s = std::string("HIDL::IVorantisHidlSvc::") + r.method;
    EXPECT_EQ(sections(), (std::vector<std::string>{s + "::client", s + "::server"}));
  }
  // Base methods: the same pattern under their own names.
  proxy->interfaceChain([](const auto&) {});
  // interfaceChain is not in kKinds, so its values are only counts. The last event carries one
  // pointer, the chain.
  auto e = take();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[3].values, "n1");  // the chain
  EXPECT_EQ(sections(), (std::vector<std::string>{"HIDL::IVorantisHidlSvc::interfaceChain::client",
                                                  "HIDL::IVorantisHidlSvc::interfaceChain::server"}));
  // An empty result callback opens nothing and reports nothing.
  proxy->get_size(nullptr);
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(sections().empty());
}

// The callback methods return nothing. Their exit events therefore carry no pointers, and the
// empty kind string renders them as "".
TEST_F(HidlTrace, ProxyAndStubOfTheCallbackInterface) {
  sp<RecordingCallback> impl = new RecordingCallback;
  sp<BpHwVorantisHidlSvcClientCallback> proxy =
      new BpHwVorantisHidlSvcClientCallback(new LoopbackBinder(toBinder(impl)));
  struct Row {
    const char* method;
    std::function<void()> call;
    std::string entry;
  };
  const Row rows[] = {
      {"onFingerDetected", [&] { proxy->onFingerDetected(3); }, "3"},
      {"onRawImageCaptured", [&] { proxy->onRawImageCaptured(3, hidl_vec<int8_t>{7}, 1); }, "3,bytes1:7,1"},
      {"onCommonPassiveRsp", [&] { proxy->onCommonPassiveRsp(hidl_vec<int8_t>{}, 0); }, "bytes0,0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.method);
    r.call();
    const std::string w = std::string("IVorantisHidlSvcClientCallback::") + r.method;
    // An exit with any pointer would render as "arity N" instead of "", so this comparison also
    // checks that the exits carry none.
    EXPECT_EQ(take(), (std::vector<Event>{{2, w, r.entry, 0}, {0, w, r.entry, 0}, {1, w, "", 0}, {3, w, "", 0}}));
    const std::string s = std::string("HIDL::IVorantisHidlSvcClientCallback::") + r.method;
    EXPECT_EQ(sections(), (std::vector<std::string>{s + "::client", s + "::server"}));
  }
}

// The passthrough wrapper reports only events 8 and 9 and opens a single "::passthrough" section.
// svc_ctrl(1, 2) gives 1000+1+2 = 1003.
TEST_F(HidlTrace, PassthroughWrappersOfBothInterfaces) {
  sp<ScriptedService> impl = new ScriptedService;
  sp<BsVorantisHidlSvc> bs = new BsVorantisHidlSvc(impl);
  struct Row {
    const char* method;
    std::function<void()> call;
    std::string entry;
    std::string exit;
  };
  const Row rows[] = {
      {"svc_ctrl", [&] { bs->svc_ctrl(1, 2); }, "1,2", "1003"},
      {"set_property", [&] { bs->set_property(5, 6); }, "5,6", "1999"},
      {"cancel", [&] { bs->cancel(); }, "", "-2016"},
      {"capture_raw_img", [&] { bs->capture_raw_img(2); }, "2", "402"},
      {"finger_detect_async", [&] { bs->finger_detect_async(); }, "", "500"},
      // (A local callback would be wrapped, and the cast of the wrapper
      // reports the wrapper's own interfaceChain in between.)
      {"set_callback", [&] { bs->set_callback(nullptr); }, "null", "601"},
      {"get_img_quality", [&] { bs->get_img_quality([](auto, auto&) {}); }, "", "0,{70;71;72;}"},
      {"get_size", [&] { bs->get_size([](auto, auto&) {}); }, "", "0,{88;80;}"},
      {"ext_cmd", [&] { bs->ext_cmd(hidl_vec<int8_t>{9}, [](auto, auto&) {}); }, "bytes1:9", "1,bytes1:9"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.method);
    r.call();
    const std::string w = std::string("IVorantisHidlSvc::") + r.method;
    EXPECT_EQ(take(), (std::vector<Event>{{8, w, r.entry, 0}, {9, w, r.exit, 0}}));
    EXPECT_EQ(sections(), (std::vector<std::string>{std::string("HIDL::IVorantisHidlSvc::") + r.method +
                                                    "::passthrough"}));
  }

  // The oneway callbacks: entry on the caller's thread, exit on the
  // runner's; the section begins and ends on the caller's thread.
  sp<RecordingCallback> target = new RecordingCallback;
  sp<BsVorantisHidlSvcClientCallback> cbs = new BsVorantisHidlSvcClientCallback(target);
  const Row oneway[] = {
      {"onFingerDetected", [&] { cbs->onFingerDetected(4); }, "4", ""},
      {"onRawImageCaptured", [&] { cbs->onRawImageCaptured(3, hidl_vec<int8_t>{7}, 1); }, "3,bytes1:7,1", ""},
      {"onCommonPassiveRsp", [&] { cbs->onCommonPassiveRsp(hidl_vec<int8_t>{1, 2}, 2); }, "bytes2:1,2", ""},
  };
  // delivered grows by one per row and is passed to waitFor, so the rows wait on 1, 2 and 3 in
  // turn.
  size_t delivered = 0;
  for (const Row& r : oneway) {
    SCOPED_TRACE(r.method);
    r.call();
    ASSERT_TRUE(target->waitFor(++delivered));
    std::vector<Event> e;
    // The exit is reported from the runner's thread and can arrive after delivery is seen. The
    // loop polls up to 1000 times with 1 ms sleeps until both events are in.
    for (int i = 0; i < 1000 && e.size() < 2; ++i) {
      auto more = take();
      e.insert(e.end(), more.begin(), more.end());
      if (e.size() < 2) usleep(1000);
    }
    const std::string w = std::string("IVorantisHidlSvcClientCallback::") + r.method;
    ASSERT_EQ(e, (std::vector<Event>{{8, w, r.entry, 0}, {9, w, "", 0}}));
    EXPECT_EQ(e[0].thread, static_cast<uint64_t>(syscall(SYS_gettid)));
    EXPECT_NE(e[1].thread, e[0].thread);
    // Even though the exit event comes from another thread, exactly one begin and one end are
    // captured, and both are on the test thread.
    std::vector<AtraceEvent> raw = atrace_captured();
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(raw[0].name, std::string("HIDL::IVorantisHidlSvcClientCallback::") + r.method + "::passthrough");
    EXPECT_EQ(raw[0].thread, raw[1].thread);
    EXPECT_EQ(raw[0].thread, static_cast<uint64_t>(syscall(SYS_gettid)));
    // Checks that the sections are balanced and restarts capture for the next row.
    sections();
  }
}

// A callback that holds the runner inside its first call.
struct HeldCallback : public RecordingCallback {
  // Result 0 releases entered and then blocks on gate, which parks the runner inside the first
  // call. Any other value goes straight to the recording base.
  Return<void> onFingerDetected(int32_t result) override {
    if (result == 0) {
      entered.release();
      gate.wait();
    }
    return RecordingCallback::onFingerDetected(result);
  }
  Gate entered, gate;
};

// The mend: a oneway call that the full queue refuses still ends the section
// it began, on the caller's thread.
TEST_F(HidlTrace, ARefusedOnewayCallEndsItsSectionOnTheCallersThread) {
  sp<HeldCallback> target = new HeldCallback;
  sp<BsVorantisHidlSvcClientCallback> cbs = new BsVorantisHidlSvcClientCallback(target);
  ASSERT_TRUE(cbs->onFingerDetected(0).isOk());
  // Waits until the runner is held inside call 0, so that the next 3000 calls stay queued instead
  // of being consumed.
  target->entered.wait();
  for (int i = 1; i <= 3000; ++i) ASSERT_TRUE(cbs->onFingerDetected(i).isOk());
  // Discards the sections and events of the accepted calls, so the checks below see only those of
  // the refused call.
  sections();
  take();
  Return<void> refused = cbs->onFingerDetected(-1);
  EXPECT_EQ(refused.status().exceptionCode(), android::hardware::Status::EX_TRANSACTION_FAILED);
  std::vector<AtraceEvent> raw = atrace_captured();
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_TRUE(raw[0].begin);
  EXPECT_FALSE(raw[1].begin);
  EXPECT_EQ(raw[0].thread, static_cast<uint64_t>(syscall(SYS_gettid)));
  EXPECT_EQ(raw[1].thread, raw[0].thread);
  // Only the entry event: the refused call never runs, so no exit follows.
  EXPECT_EQ(take(), (std::vector<Event>{{8, "IVorantisHidlSvcClientCallback::onFingerDetected", "-1", 0}}));
  // Opening the gate lets the runner finish call 0 and then drain the 3000 queued calls.
  target->gate.release();
  // Every queued call reports its exit from the runner before the test ends.
  size_t exits = 0;
  // 3001 exits means calls 0 through 3000. The polling stops after about 20 seconds at most.
  for (int i = 0; i < 20000 && exits < 3001; ++i) {
    for (const Event& e : take()) exits += e.event == 9;
    if (exits < 3001) usleep(1000);
  }
  ASSERT_EQ(exits, 3001u);
  ASSERT_TRUE(target->waitFor(3001));
  // None of the delivered events carries -1, the refused value.
  for (const auto& ev : target->events()) EXPECT_NE(ev.a, -1);
  sections();
}

TEST_F(HidlTrace, WithoutTheHalTagNoSectionsAndWithoutThePropertyNoEvents) {
  atrace_set_enabled_tags(0);
  sp<ScriptedService> impl = new ScriptedService;
  sp<BpHwVorantisHidlSvc> proxy = new BpHwVorantisHidlSvc(new LoopbackBinder(toBinder(impl)));
  proxy->svc_ctrl(1, 1);
  // With the tag off, the four proxy and stub events still arrive.
  EXPECT_EQ(take().size(), 4u);
  EXPECT_TRUE(atrace_captured().empty());

  // Objects built while the property is off report nothing, until a stub is
  // told to configure itself again (setHALInstrumentation) with it on.
  details::setInstrumentationProperty(false);
  // This service, its stub and the proxy are all built while the property is off.
  sp<ScriptedService> quiet = new ScriptedService;
  sp<IBinder> stub = toBinder(quiet);
  sp<BpHwVorantisHidlSvc> quietProxy = new BpHwVorantisHidlSvc(new LoopbackBinder(stub));
  quietProxy->svc_ctrl(1, 1);
  EXPECT_TRUE(take().empty());
  details::setInstrumentationProperty(true);
  quietProxy->svc_ctrl(1, 1);
  // Turning the property on afterwards changes nothing for objects that already exist.
  EXPECT_TRUE(take().empty());
  HwParcel data, reply;
  // The transaction goes straight to the stub. Only the stub reconfigures itself, so events 0 and
  // 1 appear and the proxy's 2 and 3 do not.
  ASSERT_EQ(stub->transact(details::kSetHALInstrumentation, data, &reply, 1), android::OK);
  quietProxy->svc_ctrl(1, 1);
  auto e = take();
  ASSERT_EQ(e.size(), 2u);  // the stub's own, not yet the proxy's
  EXPECT_EQ(e[0].event, 0);
  EXPECT_EQ(e[1].event, 1);
}

}  // namespace
