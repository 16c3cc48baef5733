// The sidecar bridge on a phone with the real trelk64 on the virtual board:
// one entry point (the image size) as the sidecar library calls it from a
// thread of its own, with the worker idle and with the navigation loop as
// the worker's default task. Each call takes the facade's lock, stops the
// worker, asks the trusted application and lets the worker go on.
#include <benchmark/benchmark.h>

#include <android/log_capture.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "fp_config.h"
#include "fp_ext_svc2_bridge.h"
#include "fp_hal_module.h"
#include "fp_log.h"
#include "fp_phone.h"
#include "fpdaemon_impl.h"
#include "kernel/vorantis_node.h"
#include "sim/fp_sim.h"

namespace {

void quiet(const fingerprint_msg_t*) {}

void set_config(const char* name, int32_t value) {
  if (fp_config_item* item = fp_config_find_item(name)) item->value = value;
  fp_config_reset_cache();
}

// A phone with the sidecar library installed and the HAL module opened.
class Phone {
 public:
  explicit Phone(bool navigation) {
    set_config("fp_config_feature_navigator", navigation ? 1 : 0);
    android_log_set_stderr(0);
    enable_logd_in_release_mode = 0;
    root_ = (std::filesystem::temp_directory_path() / ("fp-bench-svc2-" + std::to_string(getpid()))).string();
    ok_ = fp_phone_prepare_root(root_.c_str(), FP_BENCH_FIRMWARE_DIR) == 0;
    std::error_code ec;
    std::filesystem::create_directories(root_ + "/system/lib64", ec);
    std::filesystem::copy_file(FP_BENCH_SIDECAR, root_ + "/system/lib64/fp_ext_svc2.so",
                               std::filesystem::copy_options::overwrite_existing, ec);
    ok_ = ok_ && !ec;
    vorantis_node_reset();
    fp_sim_install(0x0415, 23);
    hw_device_t* device = nullptr;
    ok_ = ok_ && HMI.methods->open(&HMI, "fingerprint", &device) == 0;
    dev_ = reinterpret_cast<fingerprint_device_t*>(device);
    if (!ok_) return;
    dev_->set_notify(dev_, quiet);
    fpDameonImpl* daemon = fp_hal_daemon();
    if (daemon->bridge() == nullptr) {
      own_ = new fpExtSvc2Bridge(daemon->worker(), daemon->tac(), daemon);
    }
    ok_ = fp_ext_svc2_api_inst.bridge.load() != nullptr;
  }
  ~Phone() {
    delete own_;
    if (dev_ != nullptr) dev_->common.close(&dev_->common);
    std::filesystem::remove_all(root_);
  }
  bool ok() const { return ok_; }

 private:
  std::string root_;
  fingerprint_device_t* dev_ = nullptr;
  fpExtSvc2Bridge* own_ = nullptr;
  bool ok_ = false;
};

void BM_BridgeGetSize(benchmark::State& state) {
  const bool navigation = state.range(0) != 0;
  Phone phone(navigation);
  if (!phone.ok()) {
    state.SkipWithError("the HAL or the sidecar bridge did not start");
    return;
  }
  int width = 0;
  int height = 0;
  int failures = 0;
  for (auto _ : state) {
    failures += fp_ext_svc2_api_inst.ext_get_size(&width, &height) != 0;
  }
  if (failures != 0) state.SkipWithError("ext_get_size failed");
  state.SetLabel(navigation ? "navigation loop" : "worker idle");
}
BENCHMARK(BM_BridgeGetSize)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
