// The daemon over the real trelk64 on the virtual board, on a phone prepared
// by harness/phone: the round trip of a cancel (from idle, from a finger wait,
// from the navigation loop), one enrolment touch, and one authentication
// touch against 1 and 5 enrolled fingers split into capture, identification
// and template update. The touches need enrolments; while trelk64 cannot
// start one, those rows report why they did not run.
#include <benchmark/benchmark.h>

#include <android/log_capture.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <thread>

#include "fpTa_entryproxy.h"
#include "fpTac_impl.h"
#include "fp_config.h"
#include "fp_hal_module.h"
#include "fp_log.h"
#include "fp_phone.h"
#include "fpdaemon_impl.h"
#include "kernel/vorantis_node.h"
#include "sim/fp_sim.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The single user group used for the folder, the active group and every proxy call.
constexpr int32_t kGid = 0;

// Polls the simulator every 100 µs for up to 5000 tries, about half a second plus sleep overhead.
// It returns false on timeout, which no caller here checks.
bool wait_armed() {
  for (int i = 0; i < 5000; ++i) {
    if (fp_sim_detect_armed() != 0) return true;
    std::this_thread::sleep_for(100us);
  }
  return false;
}

// Places finger `seed` at the default pose. Only the touch seed changes, so each touch number
// gives a different touch of the same finger.
void place(uint32_t seed, uint32_t touch) {
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  pose.touch_seed = touch;
  fp_sim_place_finger(seed, &pose);
}

// The notify callback drops every message.
void quiet(const fingerprint_msg_t*) {}

// An unknown name leaves the configuration unchanged, but the cache is reset either way.
void set_config(const char* name, int32_t value) {
  if (fp_config_item* item = fp_config_find_item(name)) item->value = value;
  fp_config_reset_cache();
}

// A phone with the HAL module opened on it.
class Phone {
 public:
  // With navigation on, its loop is the worker's default task; the touch
  // rows drive the proxy from this thread and need the worker idle.
  explicit Phone(bool navigation = false) {
    // The navigator setting is written before the module is opened.
    set_config("fp_config_feature_navigator", navigation ? 1 : 0);
    android_log_set_stderr(0);
    enable_logd_in_release_mode = 0;
    // The root is named after the process id, so concurrent runs use separate folders, and the
    // destructor removes it.
    root_ = (std::filesystem::temp_directory_path() / ("fp-bench-phone-" + std::to_string(getpid()))).string();
    // Each later step joins `ok_` with &&, so a failure skips the open and the group setup. The
    // node reset and simulator install still run.
    ok_ = fp_phone_prepare_root(root_.c_str(), FP_BENCH_FIRMWARE_DIR) == 0 &&
          fp_phone_user_folder(kGid, folder_, sizeof folder_) == 0;
    vorantis_node_reset();
    fp_sim_install(0x0415, 23);
    hw_device_t* device = nullptr;
    ok_ = ok_ && HMI.methods->open(&HMI, "fingerprint", &device) == 0;
    dev_ = reinterpret_cast<fingerprint_device_t*>(device);
    if (ok_) {
      dev_->set_notify(dev_, quiet);
      ok_ = dev_->set_active_group(dev_, kGid, folder_) == 0;
    }
  }
  ~Phone() {
    // Closes only a device that opened, then lifts any finger left down before deleting the root.
    if (dev_ != nullptr) dev_->common.close(&dev_->common);
    fp_sim_lift_finger();
    std::filesystem::remove_all(root_);
  }
  bool ok() const { return ok_; }
  fingerprint_device_t* dev() { return dev_; }
  // The proxy is reached through the daemon rather than through the device.
  fpTaProxy* proxy() { return fp_hal_daemon()->tac()->proxy(); }

 private:
  std::string root_;
  char folder_[64] = {};
  fingerprint_device_t* dev_ = nullptr;
  bool ok_ = false;
};

// Argument 0 cancels from idle, 1 from an authentication waiting for a finger, and 2 from the
// navigation loop. Only argument 2 builds the phone with navigation on.
void BM_CancelRoundTrip(benchmark::State& state) {
  const int from = static_cast<int>(state.range(0));
  Phone phone(from == 2);
  if (!phone.ok()) {
    state.SkipWithError("the HAL did not open on trelk64");
    return;
  }
  fingerprint_device_t* dev = phone.dev();
  dev->setNavMode(dev, from == 2 ? 1 : 0);
  for (auto _ : state) {
    // The setup is untimed, so each sample is the cancel alone. Waiting for the detector to be
    // armed makes the cancel hit a capture that is already waiting.
    state.PauseTiming();
    // A finger wait: the authentication's capture waits for a touch.
    if (from == 1) dev->authenticate(dev, 1, kGid);
    if (from != 0) wait_armed();
    state.ResumeTiming();
    dev->cancel(dev);
  }
  dev->setNavMode(dev, 0);
  state.SetLabel(from == 0 ? "idle" : from == 1 ? "finger wait" : "navigation");
}
BENCHMARK(BM_CancelRoundTrip)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Starts an enrolment in the trusted application; false when it refuses.
bool start_enrolment(Phone& phone) { return phone.proxy()->start_enroll(kGid) == 0; }

// Enrols finger `seed` through the proxy; its finger id, or 0.
int32_t enrol(Phone& phone, uint32_t seed) {
  // Tries touches 1..39 of finger `seed`. It stops when the reported count reaches a nonzero
  // total, lifts the finger before storing, and returns 0 if the touches run out or the store
  // fails.
  fpTaProxy* proxy = phone.proxy();
  if (!start_enrolment(phone)) return 0;
  for (uint32_t touch = 1; touch < 40; ++touch) {
    place(seed, touch);
    fp_lib_enroll_data_t data{};
    if (proxy->capture_img(FP_CAPTURE_WAIT_FINGER_DOWN) == 0 && proxy->enroll_img(&data) == 0 &&
        data.current_count >= data.total_count && data.total_count > 0) {
      int32_t fid = 0;
      fp_sim_lift_finger();
      return proxy->enrol_store_template(kGid, &fid) == 0 ? fid : 0;
    }
    fp_sim_lift_finger();
  }
  return 0;
}

// Runs a fixed 16 touches of finger 21. Touch counters 8 and 16 start a fresh enrolment first,
// outside the timing.
void BM_EnrolmentTouch(benchmark::State& state) {
  Phone phone;
  if (!phone.ok() || !start_enrolment(phone)) {
    state.SkipWithError("trelk64 cannot start an enrolment yet (START_ENROLL refused)");
    return;
  }
  fpTaProxy* proxy = phone.proxy();
  double capture_ms = 0;
  double enrol_ms = 0;
  uint32_t touch = 1;
  for (auto _ : state) {
    state.PauseTiming();
    if (touch % 8 == 0) start_enrolment(phone);
    place(21, touch++);
    state.ResumeTiming();
    auto t0 = Clock::now();
    proxy->capture_img(FP_CAPTURE_WAIT_FINGER_DOWN);
    auto t1 = Clock::now();
    fp_lib_enroll_data_t data{};
    proxy->enroll_img(&data);
    auto t2 = Clock::now();
    // Capture and enrolment times are summed here and reported per iteration through
    // kAvgIterations.
    capture_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    enrol_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    state.PauseTiming();
    fp_sim_lift_finger();
    state.ResumeTiming();
  }
  state.counters["capture_ms"] = benchmark::Counter(capture_ms, benchmark::Counter::kAvgIterations);
  state.counters["enrol_ms"] = benchmark::Counter(enrol_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EnrolmentTouch)->Unit(benchmark::kMillisecond)->Iterations(16);

// Enrolls fingers 21 to 21 + fingers - 1, then probes with finger 21, so every probe is of the
// first enrolled finger. Touch seeds start at 100, clear of the enrolment seeds 1..39.
void BM_AuthenticationTouch(benchmark::State& state) {
  const int fingers = static_cast<int>(state.range(0));
  Phone phone;
  if (!phone.ok() || !start_enrolment(phone)) {
    state.SkipWithError("trelk64 cannot start an enrolment yet (START_ENROLL refused)");
    return;
  }
  for (int f = 0; f < fingers; ++f) {
    if (enrol(phone, 21 + static_cast<uint32_t>(f)) == 0) {
      state.SkipWithError("an enrolment did not complete (the verifier models are not trained yet)");
      return;
    }
  }
  fpTaProxy* proxy = phone.proxy();
  double capture_ms = 0;
  double identify_ms = 0;
  double update_ms = 0;
  uint32_t touch = 100;
  for (auto _ : state) {
    state.PauseTiming();
    proxy->begin_authenticate(7);
    place(21, touch++);
    state.ResumeTiming();
    auto t0 = Clock::now();
    proxy->capture_img(FP_CAPTURE_WAIT_FINGER_DOWN);
    auto t1 = Clock::now();
    fp_lib_identify_data_t data{};
    int32_t fid = 0;
    hw_auth_token_t token;
    proxy->authenticate(kGid, &data, &fid, &token);
    auto t2 = Clock::now();
    // The template update runs only when the result is 1, so non-matching touches add almost
    // nothing to update_ms.
    if (data.result == 1) proxy->update_template();
    auto t3 = Clock::now();
    capture_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    identify_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    update_ms += std::chrono::duration<double, std::milli>(t3 - t2).count();
    state.PauseTiming();
    // Ending the authentication and lifting the finger are untimed, leaving the next pass to start
    // from the same state.
    proxy->end_authenticate();
    fp_sim_lift_finger();
    state.ResumeTiming();
  }
  state.counters["capture_ms"] = benchmark::Counter(capture_ms, benchmark::Counter::kAvgIterations);
  state.counters["identify_ms"] = benchmark::Counter(identify_ms, benchmark::Counter::kAvgIterations);
  state.counters["update_ms"] = benchmark::Counter(update_ms, benchmark::Counter::kAvgIterations);
}
// Rows for 1 and 5 enrolled fingers, with 16 touches each.
BENCHMARK(BM_AuthenticationTouch)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(16);

}  // namespace

BENCHMARK_MAIN();
