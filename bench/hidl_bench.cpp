// The vendor HIDL interface: a cross-process svc_ctrl round trip, ext_cmd
// with 25,600 bytes each way, a stream of 25,600-byte onRawImageCaptured
// callbacks from the service, and passthrough two-way and oneway calls.
// The hub and the scripted service run as processes of their own, in a
// temporary device root. Rates are per second of wall time.
#include <benchmark/benchmark.h>

#include <memory>

#include "android/hardware/vorantishidlsvc/2.0/BsVorantisHidlSvc.h"
#include "android/hardware/vorantishidlsvc/2.0/BsVorantisHidlSvcClientCallback.h"
#include "android/log_capture.h"
#include "hidl_test_support.h"
#include "scripted_service.h"
#include "test_support.h"

namespace {

using namespace fp::hidltest;
using namespace android::hardware::vorantishidlsvc::V2_0;

struct Session {
  Session() {
    android_log_set_stderr(0);
    writeManifest({"android.hardware.vorantishidlsvc@2.0::IVorantisHidlSvc/default hwbinder"});
    hub = startHub();
    service = startService();
    svc = waitForService();
  }
  fp::test::DeviceRoot root;
  Child hub;
  Child service;
  sp<IVorantisHidlSvc> svc;
};

Session& session() {
  static Session* s = new Session;
  return *s;
}

void BM_SvcCtrlRoundTrip(benchmark::State& state) {
  sp<IVorantisHidlSvc> svc = session().svc;
  for (auto _ : state) benchmark::DoNotOptimize(int32_t(svc->svc_ctrl(1, 2)));
}
BENCHMARK(BM_SvcCtrlRoundTrip)->UseRealTime();

void BM_ExtCmd25600EachWay(benchmark::State& state) {
  sp<IVorantisHidlSvc> svc = session().svc;
  hidl_vec<int8_t> cmd = imagePattern(25600);
  for (auto _ : state) {
    svc->ext_cmd(cmd, [](int32_t r, const hidl_vec<int8_t>& v) { benchmark::DoNotOptimize(r + int(v.size())); });
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * 25600);
}
BENCHMARK(BM_ExtCmd25600EachWay)->UseRealTime();

void BM_RawImageCallbackStream(benchmark::State& state) {
  sp<IVorantisHidlSvc> svc = session().svc;
  const int perBatch = 100;
  for (auto _ : state) {
    sp<RecordingCallback> cb = new RecordingCallback;
    svc->set_callback(cb);
    svc->svc_ctrl(9009, perBatch);
    cb->waitFor(perBatch);
  }
  svc->set_callback(nullptr);
  state.SetItemsProcessed(int64_t(state.iterations()) * perBatch);
  state.SetBytesProcessed(int64_t(state.iterations()) * perBatch * 25600);
}
BENCHMARK(BM_RawImageCallbackStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PassthroughTwoWay(benchmark::State& state) {
  sp<IVorantisHidlSvc> bs = new BsVorantisHidlSvc(new ScriptedService);
  for (auto _ : state) benchmark::DoNotOptimize(int32_t(bs->svc_ctrl(1, 2)));
}
BENCHMARK(BM_PassthroughTwoWay);

void BM_PassthroughOneway(benchmark::State& state) {
  sp<RecordingCallback> target = new RecordingCallback;
  sp<IVorantisHidlSvcClientCallback> bs = new BsVorantisHidlSvcClientCallback(target);
  size_t sent = 0;
  for (auto _ : state) {
    // Queue a batch and wait until the runner delivered it.
    for (int i = 0; i < 100; ++i) bs->onFingerDetected(i);
    sent += 100;
    target->waitFor(sent);
  }
  state.SetItemsProcessed(int64_t(sent));
}
BENCHMARK(BM_PassthroughOneway)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
