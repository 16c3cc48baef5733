// The spectral family per image and per comparison on finger-model touches
// of the three sensor areas the vyn variants serve (rows x cols): 64 x 150 at
// `qmx.extractor.dpi` 500 (kept at 508 dpi), 56 x 64 and 88 x 112 at 650
// (resampled from 508 dpi), as the spectral stage runs them.
//   extract        the extractor's slot: resampling, block spectra, template 'M'
//   enhance        imk_enhance_by_dpi at 508 dpi (64-point blocks)
//   preprocess     qmx_spectral_preprocess at 508 dpi (32-point blocks)
//   align_genuine  alignment features of two touches of one finger, hinted
//                  one block and two angle units off
//   align_impostor the same for two fingers, hinted with the identity
// Counters: heap allocations per call and the peak heap above what was live.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_image.h"
#include "qmx_template.h"
#include "area_kernel_bench.h"
#include "finger_touch.h"
#include "spectral_align.h"
#include "spectral_enhance.h"
#include "fourier_extract.h"
#include "tee/heap.h"


namespace {

struct Area {
  uint16_t rows, cols;
  int32_t dpi;  // qmx.extractor.dpi of the variants for this area
};
constexpr Area kAreas[] = {{64, 150, 500}, {56, 64, 650}, {88, 112, 650}};

std::vector<uint8_t> touch(uint32_t seed, int32_t x_um, int32_t y_um, int32_t mdeg, const Area& a) {
  return fp::bench::finger_touch(seed, x_um, y_um, mdeg, a.rows, a.cols);
}

template <class F>
void measure(benchmark::State& state, F body) {
  fp::bench::measure_heap(state, body, "peak_heap_B");
}

qmx_context* context_for(const Area& a) {
  qmx_context* ctx = qmx_context_create();
  qmx_context_set_int(ctx, "qmx.extractor.dpi", a.dpi);
  return ctx;
}

std::vector<uint8_t> extract(qmx_context* ctx, const std::vector<uint8_t>& grey, const Area& a) {
  qmx_image* image = qmx_image_create(a.rows, a.cols, 508, 508, grey.data(), 0);
  qmx_template* t = nullptr;
  qmx_spectral_extractor.extract(ctx, image, nullptr, 'M', &t);
  std::vector<uint8_t> bytes(qmx_template_get_data(t), qmx_template_get_data(t) + qmx_template_get_size(t));
  qmx_template_release(t);
  qmx_image_release(image);
  return bytes;
}

void BM_extract(benchmark::State& state, Area a) {
  qmx_context* ctx = context_for(a);
  const std::vector<uint8_t> grey = touch(11, 0, 0, 0, a);
  qmx_image* image = qmx_image_create(a.rows, a.cols, 508, 508, grey.data(), 0);
  measure(state, [&] {
    qmx_template* t = nullptr;
    qmx_spectral_extractor.extract(ctx, image, nullptr, 'M', &t);
    qmx_template_release(t);
  });
  qmx_image_release(image);
  qmx_context_release(ctx);
}

void BM_enhance(benchmark::State& state, Area a) {
  const std::vector<uint8_t> grey = touch(12, 0, 0, 0, a);
  std::vector<uint8_t> out(grey.size());
  measure(state, [&] { imk_enhance_by_dpi(grey.data(), a.rows, a.cols, 508, out.data()); });
}

void BM_preprocess(benchmark::State& state, Area a) {
  const std::vector<uint8_t> grey = touch(13, 0, 0, 0, a);
  qmx_image* image = qmx_image_create(a.rows, a.cols, 508, 508, grey.data(), 0);
  measure(state, [&] {
    qmx_image* out = nullptr;
    qmx_spectral_preprocess(nullptr, image, &out);
    qmx_image_release(out);
  });
  qmx_image_release(image);
}

void BM_align(benchmark::State& state, Area a, bool genuine) {
  qmx_context* ctx = context_for(a);
  const std::vector<uint8_t> t1 = extract(ctx, touch(21, 0, 0, 0, a), a);
  const std::vector<uint8_t> t2 = extract(ctx, touch(genuine ? 21 : 22, 250, -150, 3000, a), a);
  qmx_context_release(ctx);
  const qmx_spectral_pose hint = genuine ? qmx_spectral_pose{2, 8, -4} : qmx_spectral_pose{0, 0, 0};
  uint32_t value0 = 0;
  measure(state, [&] {
    uint16_t values[27];
    uint32_t count = 27;
    qmx_spectral_pose pose = hint;
    qmx_spectral_alignment_features(t1.data(), uint32_t(t1.size()), t2.data(), uint32_t(t2.size()), values, &count,
                                    &pose, nullptr);
    value0 = values[0];
  });
  state.counters["value0"] = value0;
  state.counters["template_B"] = double(t1.size());
}

bool register_all() {
  for (const Area& a : kAreas) {
    const std::string size = std::to_string(a.rows) + "x" + std::to_string(a.cols);
    benchmark::RegisterBenchmark(("extract/" + size).c_str(), [a](benchmark::State& s) { BM_extract(s, a); });
    benchmark::RegisterBenchmark(("enhance/" + size).c_str(), [a](benchmark::State& s) { BM_enhance(s, a); });
    benchmark::RegisterBenchmark(("preprocess/" + size).c_str(), [a](benchmark::State& s) { BM_preprocess(s, a); });
    benchmark::RegisterBenchmark(("align_genuine/" + size).c_str(), [a](benchmark::State& s) { BM_align(s, a, true); });
    benchmark::RegisterBenchmark(("align_impostor/" + size).c_str(),
                                 [a](benchmark::State& s) { BM_align(s, a, false); });
  }
  return true;
}

const bool registered = register_all();

}  // namespace

BENCHMARK_MAIN();
