// The trusted-application proxy's waits on the virtual board, with the
// sensor commands answered by the sensor module in this process (as in the
// proxy tests): CPU time per second of wall time spent in the polling
// finger-up wait and in the navigation loop under a resting finger, and in
// an interrupt wait without a finger; the time from a finger placed to
// capture_img returning, and from set_stop_status(true) to a blocked wait
// returning. The CPU figures are those of the waiting thread, which also
// runs the sensor module's answers (the trusted application's share).
#include <benchmark/benchmark.h>

#include <android/log_capture.h>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <pthread.h>
#include <memory>
#include <thread>

#include "fp/build_id.h"
#include "fp_log.h"
#include "fp_nav.h"
#include "kernel/uinput_sink.h"
#include "kernel/vorantis_node.h"
#include "proxy_test_util.h"
#include "sim/fp_sim.h"

namespace {

using namespace std::chrono_literals;
using fp::test::BoardPeer;
using fp::test::ChannelRoot;
using fp::test::Recorder;
using fp::test::ScriptedTa;

std::atomic<int> g_polls{0};

// A thread running one proxy operation, whose CPU clock can be read from
// outside while it runs.
class Runner {
 public:
  explicit Runner(std::function<int32_t()> fn) : thread_([this, fn] { rc_ = fn(); }) {
    pthread_getcpuclockid(thread_.native_handle(), &clock_);
  }
  double cpu_s() const {
    timespec t{};
    clock_gettime(clock_, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  int32_t join() {
    thread_.join();
    return rc_;
  }

 private:
  int32_t rc_ = 0;
  std::thread thread_;
  clockid_t clock_{};
};

// CPU milliseconds the runner spends per second of wall time over `window`.
double cpu_ms_per_s(const Runner& r, std::chrono::milliseconds window) {
  double c0 = r.cpu_s();
  auto w0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  double c1 = r.cpu_s();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  return (c1 - c0) * 1000.0 / wall;
}

// A started proxy on a board whose chip the proxy knows as `revision`.
struct Rig {
  explicit Rig(uint8_t revision) {
    android_log_set_stderr(0);
    enable_logd_in_release_mode = 0;
    vorantis_node_reset();
    uinput_sink_reset();
    fp_nav_reset();
    board = std::make_unique<BoardPeer>(0x0415, revision);
    board->serve(ta);
    ta.once(TCI_FP_CMD_GET_TEE_INFO, fp::test::tee_info(revision, 0x0415, FP_BUILD_ID));
    proxy.reset(new fpTaEntryProxy(nullptr));
    proxy->open_hal();
    proxy->print_system_info();
    rec.keep(false);
    vorantis_node_set_poll_hook([](void*) { g_polls.fetch_add(1); }, nullptr);
    // The first touch of a finger grows its master print: do it here.
    BoardPeer::place(7);
    BoardPeer::lift();
  }
  ~Rig() {
    proxy.reset();
    vorantis_node_set_poll_hook(nullptr, nullptr);
    BoardPeer::lift();
  }
  static void until_polls(int n) {
    while (g_polls.load() < n) std::this_thread::sleep_for(100us);
  }

  ChannelRoot root;
  Recorder rec;
  ScriptedTa ta{rec};
  std::unique_ptr<BoardPeer> board;
  std::unique_ptr<fpTaEntryProxy> proxy;
};

constexpr auto kWindow = 500ms;

void BM_PollingFingerUpWait(benchmark::State& state) {
  Rig rig(22);  // older than revision 23: no interrupt on a lift
  double cpu = 0;
  for (auto _ : state) {
    BoardPeer::place(7);
    Runner r([&] { return rig.proxy->CaptureWaitFingerUp(); });
    std::this_thread::sleep_for(20ms);
    cpu = cpu_ms_per_s(r, kWindow);
    BoardPeer::lift();
    r.join();
    state.SetIterationTime(std::chrono::duration<double>(kWindow).count());
  }
  state.counters["cpu_ms_per_s"] = cpu;
}
BENCHMARK(BM_PollingFingerUpWait)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_NavigationLoopRestingFinger(benchmark::State& state) {
  Rig rig(23);
  double cpu = 0;
  for (auto _ : state) {
    g_polls = 0;
    Runner r([&] { return rig.proxy->nav_loop(); });
    Rig::until_polls(1);  // waiting for a touch
    BoardPeer::place(7);
    std::this_thread::sleep_for(20ms);
    cpu = cpu_ms_per_s(r, kWindow);
    rig.proxy->set_stop_status(true);
    r.join();
    rig.proxy->set_stop_status(false);
    BoardPeer::lift();
    state.SetIterationTime(std::chrono::duration<double>(kWindow).count());
  }
  state.counters["cpu_ms_per_s"] = cpu;
}
BENCHMARK(BM_NavigationLoopRestingFinger)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_InterruptWaitWithoutFinger(benchmark::State& state) {
  Rig rig(23);
  double cpu = 0;
  for (auto _ : state) {
    g_polls = 0;
    Runner r([&] { return rig.proxy->CaptureWaitFingerDown(); });
    Rig::until_polls(1);
    cpu = cpu_ms_per_s(r, kWindow);
    rig.proxy->set_stop_status(true);
    r.join();
    rig.proxy->set_stop_status(false);
    state.SetIterationTime(std::chrono::duration<double>(kWindow).count());
  }
  state.counters["cpu_ms_per_s"] = cpu;
}
BENCHMARK(BM_InterruptWaitWithoutFinger)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_FingerPlacedToCapture(benchmark::State& state) {
  Rig rig(23);
  for (auto _ : state) {
    g_polls = 0;
    Runner r([&] { return rig.proxy->capture_img(FP_CAPTURE_WAIT_FINGER_DOWN); });
    Rig::until_polls(1);
    auto t0 = std::chrono::steady_clock::now();
    BoardPeer::place(7);
    if (r.join() != 0) state.SkipWithError("capture failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    BoardPeer::lift();
  }
}
BENCHMARK(BM_FingerPlacedToCapture)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

void BM_StopToBlockedWaitReturning(benchmark::State& state) {
  Rig rig(23);
  for (auto _ : state) {
    g_polls = 0;
    Runner r([&] { return rig.proxy->CaptureWaitFingerDown(); });
    Rig::until_polls(1);
    auto t0 = std::chrono::steady_clock::now();
    rig.proxy->set_stop_status(true);
    if (r.join() != FP_HAL_STOPPED) state.SkipWithError("not stopped");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    rig.proxy->set_stop_status(false);
  }
}
BENCHMARK(BM_StopToBlockedWaitReturning)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
