// The tarro family on one host core: extraction per image at the three sensor
// sizes of the tarro variants (with its keypoint count), and one comparison
// of two templates, genuine (a second touch of the finger, moved and turned
// by 8 degrees) and impostor (another finger).
#include <benchmark/benchmark.h>

#include <vector>

#include "qmx_algorithm.h"
#include "qmx_image.h"
#include "qmx_template.h"
#include "tarro.h"
#include "tarro_test_util.h"
#include "tee/heap.h"

namespace {

using tarro_test::Bytes;

// Image size in rows and columns, used both for the synthetic touch and for qmx_image_create.
struct Sensor {
  uint16_t rows, cols;
};
// Benchmark argument 0 indexes this array, so only 0, 1 and 2 are valid.
constexpr Sensor kSensors[] = {{64, 150}, {56, 64}, {88, 112}};

// Returns the template bytes, or an empty vector when extraction returns nonzero. The template and
// image are released on every call, so iterations do not accumulate heap.
Bytes extract(const Bytes& pixels, Sensor s) {
  qmx_image* image = qmx_image_create(s.rows, s.cols, 508, 508, pixels.data(), 0);
  qmx_template* tpl = nullptr;
  Bytes out;
  if (qmx_tarro_extractor.extract(nullptr, image, nullptr, 'O', &tpl) == 0) {
    out.assign(qmx_template_get_data(tpl), qmx_template_get_data(tpl) + qmx_template_get_size(tpl));
  }
  qmx_template_release(tpl);
  qmx_image_release(image);
  return out;
}

void extraction(benchmark::State& state) {
  const Sensor s = kSensors[state.range(0)];
  // Every iteration extracts the same touch of finger 101, so each iteration does the same work.
  const Bytes pixels = tarro_test::touch(101, tarro_test::pose(0, 0, 0, 1), s.rows, s.cols);
  size_t bytes = 0;
  // Peak and base are both taken before the loop, so the counter shows only what extraction adds.
  // For example, peak 150000 with base 100000 gives about 48.8 KiB.
  tee_heap_reset_peak();
  const size_t base = tee_heap_live_bytes();
  for (auto _ : state) bytes = extract(pixels, s).size();
  // Assumes a 12-byte fixed part and 22 bytes per keypoint: 232 bytes give (232 - 12) / 22 = 10.
  state.counters["keypoints"] = static_cast<double>((bytes - 12) / 22);
  state.counters["peak_heap_KiB"] = static_cast<double>(tee_heap_peak_bytes() - base) / 1024.0;
  state.SetLabel(std::to_string(s.rows) + " x " + std::to_string(s.cols));
}

void comparison(benchmark::State& state) {
  const Sensor s = kSensors[state.range(0)];
  const bool genuine = state.range(1) != 0;
  // Both templates are extracted before timing starts, so the loop measures tarro_match alone.
  const Bytes a = extract(tarro_test::touch(101, tarro_test::pose(0, 0, 0, 1), s.rows, s.cols), s);
  const Bytes b = extract(tarro_test::touch(genuine ? 101 : 202, tarro_test::pose(300, -200, 8000, 2), s.rows, s.cols),
                          s);
  int score = -1;
  tee_heap_reset_peak();
  const size_t base = tee_heap_live_bytes();
  for (auto _ : state) {
    int16_t* value = nullptr;
    uint8_t matched = 0;
    tarro_transform xf = {0, 0, 0};
    const int rc = tarro_match(a.data(), static_cast<uint32_t>(a.size()), b.data(), static_cast<uint32_t>(b.size()),
                               &value, &matched, &xf);
    // A failed match shows as -rc, so an rc of 3 reports a score of -3.
    score = rc == 0 ? *value : -rc;
    // The score buffer from each successful match is freed before the next iteration, so the peak
    // reflects a single comparison.
    tee_heap_free(value);
  }
  state.counters["score"] = score;
  state.counters["peak_heap_KiB"] = static_cast<double>(tee_heap_peak_bytes() - base) / 1024.0;
  state.SetLabel(std::to_string(s.rows) + " x " + std::to_string(s.cols) + (genuine ? " genuine" : " impostor"));
}

}  // namespace

BENCHMARK(extraction)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
// Runs all six pairs of sensor index and genuine flag, where 1 is genuine and 0 is impostor.
BENCHMARK(comparison)->ArgsProduct({{0, 1, 2}, {1, 0}})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
