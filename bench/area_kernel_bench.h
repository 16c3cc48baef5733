// Kernels measured at the five sensor areas: time per call, heap allocations
// per call and the peak scratch (bytes above what was live before the call),
// both read from the TA heap's counters.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tee/heap.h"

namespace fp::bench {

struct Area {
  uint32_t cols, rows;
};
inline constexpr Area kSensorAreas[] = {{160, 160}, {192, 56}, {150, 64}, {112, 88}, {64, 56}};

// One kernel over the inputs of an area; Inputs is built from an Area.
template <class Inputs>
struct AreaKernel {
  const char* name;
  std::function<void(Inputs&)> kernel;
};

// Runs `body` once to warm up, then per iteration, and records its heap
// allocations per call ("allocs") and its peak above what was live before
// (the counter `peak_counter`).
template <class F>
void measure_heap(benchmark::State& state, F body, const char* peak_counter) {
  body();
  const size_t live = tee_heap_live_bytes();
  tee_heap_reset_peak();
  const uint64_t calls = tee_heap_alloc_calls();
  for (auto _ : state) {
    body();
    benchmark::ClobberMemory();
  }
  const double iters = double(state.iterations());
  state.counters["allocs"] = double(tee_heap_alloc_calls() - calls) / iters;
  state.counters[peak_counter] = double(tee_heap_peak_bytes() - live);
}

template <class Inputs>
void run_area_kernel(benchmark::State& state, Area area, const std::function<void(Inputs&)>& kernel) {
  Inputs in(area);
  measure_heap(state, [&] { kernel(in); }, "scratch_B");
}

// Registers every kernel at every sensor area as "<name>/<cols>x<rows>".
template <class Inputs>
bool register_area_kernels(const std::vector<AreaKernel<Inputs>>& kernels) {
  for (const auto& e : kernels) {
    for (const auto& a : kSensorAreas) {
      std::string name = std::string(e.name) + "/" + std::to_string(a.cols) + "x" + std::to_string(a.rows);
      const std::function<void(Inputs&)>* k = &e.kernel;
      benchmark::RegisterBenchmark(name.c_str(), [a, k](benchmark::State& s) { run_area_kernel<Inputs>(s, a, *k); });
    }
  }
  return true;
}

}  // namespace fp::bench
