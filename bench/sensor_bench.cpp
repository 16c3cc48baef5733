// One calibrated capture (with the mark-map flattening on the 150 x 64
// sensor) and one navigation step, per chip, through the sensor module over
// the virtual board, and alone: the calibration's update, the mark map's
// flattening and folding, and the navigation block matcher. The driver's
// 1 ms polls run on the platform's virtual clock, so the figures are the work
// of the trusted application, the SPI layer and the board, not waiting.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "fp_sensormodule.h"
#include "fp_ta_config.h"
#include "mark.h"
#include "sim/fp_sim.h"
#include "tee/log.h"
#include "tee/spi.h"
#include "tee/time.h"
#include "vorantis_cac.h"
#include "vorantis_spi.h"
#include "vorantisdevice.h"

namespace {

std::string chip_name(const benchmark::State& state) {
  char name[16];
  snprintf(name, sizeof name, "0x%04x", static_cast<unsigned>(state.range(0)));
  return name;
}

struct Sensor {
  fp_module_info info{};
  bool ok = false;

  explicit Sensor(uint16_t hw_id) {
    qsee_log_set_mask(0);
    tee_time_use_virtual(1000);
    tee_time_set_step(1);
    tee_spi_reset();
    vorantis_spi_forget_state();
    fp_sim_install(hw_id, 0x31);
    if (fp_module_info_init(&info) != 0 || fp_ta_config_init(hw_id) != 0) return;
    if (fp_config->mark_map_enable != 0 && mark_init() != 0) return;
    fp_sim_pose pose;
    fp_sim_pose_init(&pose);
    if (fp_sim_place_finger(42, &pose) != 0 || fp_sensormodule_open() != 0) return;
    ok = true;
  }
  ~Sensor() {
    fp_module_info_deinit(&info);
    fp_ta_config_deinit();
    mark_deinit();
    fp_sim_lift_finger();
    tee_time_use_real();
  }
  // Slides the placed finger to x_um (one sensor pixel is 50 um).
  void move(int32_t x_um) {
    fp_sim_pose pose;
    fp_sim_pose_init(&pose);
    pose.x_um = x_um;
    fp_sim_move_finger(&pose);
  }
};

void BM_CalibratedCapture(benchmark::State& state) {
  Sensor sensor(static_cast<uint16_t>(state.range(0)));
  if (!sensor.ok) {
    state.SkipWithError("sensor did not open");
    return;
  }
  for (auto _ : state) {
    if (fp_sensormodule_captureImage(&sensor.info) != 0) {
      state.SkipWithError("capture failed");
      break;
    }
  }
  state.SetLabel(fp_config->mark_map_enable != 0 ? chip_name(state) + " with mark map" : chip_name(state));
}

void BM_MotionStep(benchmark::State& state) {
  Sensor sensor(static_cast<uint16_t>(state.range(0)));
  if (!sensor.ok) {
    state.SkipWithError("sensor did not open");
    return;
  }
  int32_t x = 0;
  int32_t y = 0;
  int step = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sensor.move((step & 1) != 0 ? 200 : 0);  // the finger slides back and forth
    ++step;
    state.ResumeTiming();
    if (fp_sensormodule_GetRelativeCoords(&x, &y, 0) != 0) {
      state.SkipWithError("motion failed");
      break;
    }
  }
  state.SetLabel(chip_name(state));
}

// The block matcher alone on two navigation images of a chip's geometry.
void BM_MotionMatch(benchmark::State& state) {
  Sensor sensor(static_cast<uint16_t>(state.range(0)));
  vorantis_device_t* device = fp_sensormodule_device();
  if (!sensor.ok || device == nullptr) {
    state.SkipWithError("sensor did not open");
    return;
  }
  // Two navigation images of the finger one step apart, as the chip delivers them.
  int32_t dx = 0;
  int32_t dy = 0;
  for (int32_t x_um : {0, 200}) {
    sensor.move(x_um);
    if (fp_sensormodule_GetRelativeCoords(&dx, &dy, 0) != 0) {
      state.SkipWithError("motion failed");
      return;
    }
  }
  // Two images flipped the ping-pong twice: the newer one is in the first frame.
  const uint8_t* previous = device->nav_frame[1].pixels;
  const uint8_t* fresh = device->nav_frame[0].pixels;
  for (auto _ : state) {
    vorantis_motion_match(device, previous, fresh, &dx, &dy);
    benchmark::DoNotOptimize(dx);
  }
  state.SetLabel(chip_name(state));
}

// The calibration's update alone (finger mask, histogram window, next
// settings) on a board frame of each chip.
void BM_CalibrationUpdate(benchmark::State& state) {
  Sensor sensor(static_cast<uint16_t>(state.range(0)));
  if (!sensor.ok || fp_sensormodule_captureImage(&sensor.info) != 0 || vorantis_device_cac() == nullptr) {
    state.SkipWithError("no capture");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(cac_update_from_capture(vorantis_device_cac(), &sensor.info.raw));
  }
  state.SetLabel(chip_name(state));
}

// The mark map's two passes on the 150 x 64 sensor: flattening a capture,
// and folding a capture into the map (the 21 x 21 smoothing).
void BM_MarkFlatten(benchmark::State& state) {
  Sensor sensor(0x0423);
  if (!sensor.ok || fp_sensormodule_captureImage(&sensor.info) != 0 || mark_context == nullptr) {
    state.SkipWithError("no capture");
    return;
  }
  const cac_context_t* cac = vorantis_device_cac();
  mark_compensate_image(cac, &sensor.info.raw);  // a map to flatten with
  fp_config->mark_filter_enable = static_cast<uint8_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(mark_compensate_capture(cac, &sensor.info.raw));
  state.SetLabel(state.range(0) != 0 ? "31 x 31 smoothing on" : "no smoothing");
}

void BM_MarkFold(benchmark::State& state) {
  Sensor sensor(0x0423);
  if (!sensor.ok || fp_sensormodule_captureImage(&sensor.info) != 0 || mark_context == nullptr) {
    state.SkipWithError("no capture");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(mark_compensate_image(vorantis_device_cac(), &sensor.info.raw));
}

BENCHMARK(BM_CalibrationUpdate)->Arg(0x0415)->Arg(0x0423)->Arg(0x0422)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MarkFlatten)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MarkFold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CalibratedCapture)->Arg(0x0415)->Arg(0x0423)->Arg(0x0422)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MotionStep)->Arg(0x0415)->Arg(0x0423)->Arg(0x0422)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MotionMatch)->Arg(0x0415)->Arg(0x0423)->Arg(0x0422)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
