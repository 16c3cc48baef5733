// The finger/false-trigger classifier on board frames (a finger through the
// capture loop) at 112 x 88 and 160 x 160: the whole call, and its parts
// (features, model build, prediction); the contrast normalisation alone.
// Counters: peak_heap_bytes is the platform heap's peak during one call
// (the model's content, which libsvm frees with the C library, is counted
// apart as model_content_bytes).
#include <benchmark/benchmark.h>
#include <libsvm/svm.h>

#include <vector>

#include "board_frame.h"
#include "chip_filters.h"
#include "fp_capture.h"
#include "svm_image.h"
#include "tee/heap.h"
#include "tee/log.h"

namespace {

uint16_t chip_of(const benchmark::State& state) { return static_cast<uint16_t>(state.range(0)); }

void label(benchmark::State& state) {
  const fp::capture::Frame& f = bench::board_frame(chip_of(state));
  state.SetLabel(std::to_string(f.height) + " x " + std::to_string(f.width));
}

// Times `op` on a fresh copy of the frame each round (the operations work in
// place) and reports the platform heap's peak of one call.
template <class Op>
void per_frame(benchmark::State& state, Op op) {
  qsee_log_set_mask(0);
  const fp::capture::Frame& f = bench::board_frame(chip_of(state));
  std::vector<uint8_t> px;
  size_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    px = f.pixels;
    tee_heap_reset_peak();
    const size_t live = tee_heap_live_bytes();
    state.ResumeTiming();
    op(px.data(), f.width, f.height);
    benchmark::DoNotOptimize(px.data());
    peak = tee_heap_peak_bytes() - live;
  }
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  label(state);
}

void BM_SvmImagePredict(benchmark::State& state) {
  per_frame(state, [](uint8_t* px, int32_t cols, int32_t rows) {
    double result = 0;
    svm_image_predict(px, cols, rows, &result);
    benchmark::DoNotOptimize(result);
  });
}

void BM_SvmImageFeatures(benchmark::State& state) {
  per_frame(state, [](uint8_t* px, int32_t cols, int32_t rows) {
    double features[SVM_IMAGE_FEATURES];
    svm_image_features(px, cols, rows, SVM_IMAGE_LEVELS, features);
    benchmark::DoNotOptimize(features);
  });
}

void BM_GenSvmModel(benchmark::State& state) {
  for (auto _ : state) {
    svm_model* m = gen_svm_model();
    benchmark::DoNotOptimize(m);
    svm_model_release(m);
  }
  svm_model* m = gen_svm_model();
  // Content: rho, labels, counts, coefficient row and its array, vector
  // array, node block.
  state.counters["model_content_bytes"] = static_cast<double>(
      sizeof(double) + 4 * sizeof(int) + sizeof(double*) + m->l * (sizeof(double) + sizeof(svm_node*)) +
      11 * m->l * sizeof(svm_node));
  state.counters["support_vectors"] = m->l;
  svm_model_release(m);
}

void BM_SvmPredictOnly(benchmark::State& state) {
  svm_model* m = gen_svm_model();
  svm_node x[11];
  for (int i = 0; i < 10; ++i) x[i] = svm_node{i + 1, 0.1 * i - 0.4};
  x[10] = svm_node{-1, 0};
  for (auto _ : state) benchmark::DoNotOptimize(svm_predict(m, x));
  svm_model_release(m);
}

void BM_ChipPreprocess(benchmark::State& state) {
  per_frame(state, [](uint8_t* px, int32_t cols, int32_t rows) { chip_preprocess(px, cols, rows); });
}

}  // namespace

BENCHMARK(BM_SvmImagePredict)->Arg(0x0415)->Arg(0x0418)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SvmImageFeatures)->Arg(0x0415)->Arg(0x0418)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GenSvmModel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SvmPredictOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChipPreprocess)->Arg(0x0415)->Arg(0x0418)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
