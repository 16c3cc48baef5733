// The virtual board and the sensor driver: how long a master print takes to
// grow, a touch to render, and the driver to probe, arm and read a frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "sim/fp_finger.h"
#include "sim/fp_sim.h"
#include "tee/log.h"
#include "tee/spi.h"
#include "vorantis_chip.h"
#include "vorantis_spi.h"
#include "vorantisdriver.h"

namespace {

void BM_MasterPrint(benchmark::State& state) {
  uint32_t seed = 1000;
  for (auto _ : state) {
    // A fresh seed each time: the board keeps recent masters in a cache.
    fp_finger* f = fp_finger_create(seed++);
    benchmark::DoNotOptimize(f);
    fp_finger_release(f);
  }
}
BENCHMARK(BM_MasterPrint)->Unit(benchmark::kMillisecond);

void BM_TouchRender(benchmark::State& state) {
  fp_finger* f = fp_finger_create(7);
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  pose.distortion = 30;
  pose.rotation_mdeg = 9000;
  const uint16_t rows = static_cast<uint16_t>(state.range(0));
  const uint16_t cols = static_cast<uint16_t>(state.range(1));
  std::vector<double> out(static_cast<size_t>(rows) * cols);
  for (auto _ : state) {
    ++pose.touch_seed;
    fp_finger_touch_intensity(f, &pose, rows, cols, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  fp_finger_release(f);
}
BENCHMARK(BM_TouchRender)->Args({112, 88})->Args({150, 64})->Args({64, 56})->Unit(benchmark::kMicrosecond);

void BM_DriverProbe(benchmark::State& state) {
  qsee_log_set_mask(0);
  fp_sim_install(0x0415, 0x31);
  for (auto _ : state) {
    tee_spi_reset();
    vorantis_spi_forget_state();
    benchmark::DoNotOptimize(vorantis_driver_probe());
  }
}
BENCHMARK(BM_DriverProbe)->Unit(benchmark::kMicrosecond);

// One capture-mode-10 frame through the whole path: driver, SPI service,
// chip model and analogue front end.
void BM_DriverFrame(benchmark::State& state) {
  qsee_log_set_mask(0);
  const uint16_t hw_id = static_cast<uint16_t>(state.range(0));
  fp_sim_install(hw_id, 0x31);
  tee_spi_reset();
  vorantis_spi_forget_state();
  vorantis_driver_probe();
  fp_sim_place_finger(5, nullptr);
  vorantis_driver_set_skip_setup(1);
  vorantis_driver_set_capture_mode(10);
  const vorantis_chip_t* chip = vorantis_chip_state();
  std::vector<uint8_t> frame(static_cast<size_t>(chip->rows) * chip->cols);
  for (auto _ : state) {
    tee_spi_events_clear();
    benchmark::DoNotOptimize(vorantis_driver_read(frame.data(), static_cast<uint32_t>(frame.size())));
  }
  fp_sim_lift_finger();
}
BENCHMARK(BM_DriverFrame)->Arg(0x0415)->Arg(0x0423)->Arg(0x0422)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
