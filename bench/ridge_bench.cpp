// The dense ridge image and its correlation on finger-model touches of the
// three shipped sensor areas (rows x cols at 508 dpi):
//   make       qmx_ridge_image_make: band, amplitude, whitening, four-level samples
//   make_unwhitened
//              the same without the whitening (qmx_ridge_image_make_options,
//              whiten 0): the probe's second image, for the phase-only
//              correlation only
//   encode     part 'R' bytes
//   correlate  one stored touch against a probe about a pose one degree and
//              two samples off (the default search: 7 angles, 9 x 9 whole
//              samples, then half and quarter samples)
//   union5     five stored touches placed in the probe's frame
//   poc        the phase-only correlation of the skin one stored touch and
//              the probe share, at the pose the correlation refined (three
//              turns a degree apart, the peak within 3 samples)
//   poc1turn   the same at the pose's turn alone
//   pocwide    the phase-only correlation's own pose: the whole-surface
//              search over -30..30 degrees in steps of 3, then the common
//              region (poc) at the pose it finds
//   pocwide_k1, pocwide_k2
//              the same over the turns preselected from the ridge
//              directions (the best one or two and their neighbours),
//              the preselection included
//   preselect  the preselection alone
// Counters: heap allocations per call, the peak heap above what was live, and
// the part's size in bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ridge_correlate.h"
#include "ridge_poc.h"
#include "area_kernel_bench.h"
#include "finger_touch.h"
#include "tee/heap.h"

namespace {

struct Area {
  uint16_t rows, cols;
};
constexpr Area kAreas[] = {{112, 88}, {150, 64}, {64, 56}};

std::vector<uint8_t> touch(uint32_t seed, int32_t x_um, int32_t y_um, int32_t mdeg, const Area& a) {
  return fp::bench::finger_touch(seed, x_um, y_um, mdeg, a.rows, a.cols);
}

template <class F>
void measure(benchmark::State& state, F body) {
  fp::bench::measure_heap(state, body, "peak_heap_B");
}

qmx_ridge_image* make(const std::vector<uint8_t>& grey, const Area& a) {
  qmx_ridge_image* r = nullptr;
  qmx_ridge_image_make(grey.data(), a.rows, a.cols, 508, &r);
  return r;
}

void BM_make(benchmark::State& state, Area a) {
  const std::vector<uint8_t> grey = touch(11, 0, 0, 0, a);
  measure(state, [&] { qmx_ridge_image_delete(make(grey, a)); });
}

void BM_make_unwhitened(benchmark::State& state, Area a) {
  const std::vector<uint8_t> grey = touch(11, 0, 0, 0, a);
  const qmx_ridge_make_options unwhitened{0, 0};
  measure(state, [&] {
    qmx_ridge_image* r = nullptr;
    qmx_ridge_image_make_options(grey.data(), a.rows, a.cols, 508, &unwhitened, &r);
    qmx_ridge_image_delete(r);
  });
}

void BM_encode(benchmark::State& state, Area a) {
  qmx_ridge_image* r = make(touch(11, 0, 0, 0, a), a);
  uint32_t length = 0;
  measure(state, [&] {
    uint8_t* data = nullptr;
    qmx_ridge_image_encode(r, &data, &length);
    tee_heap_free(data);
  });
  state.counters["part_B"] = length;
  qmx_ridge_image_delete(r);
}

void BM_correlate(benchmark::State& state, Area a) {
  qmx_ridge_image* stored = make(touch(21, 0, 0, 0, a), a);
  qmx_ridge_image* probe = make(touch(21, 300, -200, 4000, a), a);
  const qmx_ridge_search search = qmx_ridge_default_search();
  const qmx_ridge_pose start{182, 32, -32};
  int32_t score = 0;
  measure(state, [&] {
    qmx_ridge_match m{};
    qmx_ridge_correlate(stored, probe, &start, &search, &m);
    score = m.score;
  });
  state.counters["score"] = score;
  qmx_ridge_image_delete(stored);
  qmx_ridge_image_delete(probe);
}

void BM_poc(benchmark::State& state, Area a, int32_t turns) {
  qmx_ridge_image* stored = make(touch(21, 0, 0, 0, a), a);
  qmx_ridge_image* probe = make(touch(21, 300, -200, 4000, a), a);
  const qmx_ridge_search search = qmx_ridge_default_search();
  const qmx_ridge_pose start{182, 32, -32};
  qmx_ridge_match refined{};
  qmx_ridge_correlate(stored, probe, &start, &search, &refined);
  qmx_ridge_search narrow = qmx_ridge_poc_default_search();
  narrow.angle_steps = turns;
  int32_t score = 0;
  measure(state, [&] {
    qmx_ridge_poc_match m{};
    qmx_ridge_poc(stored, probe, &refined.pose, &narrow, &m);
    score = m.score;
  });
  state.counters["score"] = score;
  qmx_ridge_image_delete(stored);
  qmx_ridge_image_delete(probe);
}

// The probe turned 12 degrees and moved: a pose the wide search must find.
void BM_pocwide(benchmark::State& state, Area a, uint32_t k) {
  qmx_ridge_image* stored = make(touch(21, 0, 0, 0, a), a);
  qmx_ridge_image* probe = make(touch(21, 300, -200, 12000, a), a);
  int32_t wide[QMX_RIDGE_POC_WIDE_TURNS];
  qmx_ridge_poc_wide_turns(wide);
  const qmx_ridge_search narrow = qmx_ridge_poc_default_search();
  int32_t score = 0, turns = 0;
  measure(state, [&] {
    int32_t chosen[QMX_RIDGE_POC_WIDE_TURNS];
    uint32_t count = QMX_RIDGE_POC_WIDE_TURNS;
    const int32_t* set = wide;
    if (k > 0) {
      qmx_ridge_poc_preselect(stored, probe, wide, QMX_RIDGE_POC_WIDE_TURNS, k, chosen, &count);
      set = chosen;
    }
    qmx_ridge_poc_found found{};
    qmx_ridge_poc_match m{};
    if (qmx_ridge_poc_search(stored, probe, set, count, &found) == 0) qmx_ridge_poc(stored, probe, &found.pose, &narrow, &m);
    score = m.score;
    turns = static_cast<int32_t>(count);
  });
  state.counters["score"] = score;
  state.counters["turns"] = turns;
  qmx_ridge_image_delete(stored);
  qmx_ridge_image_delete(probe);
}

void BM_preselect(benchmark::State& state, Area a) {
  qmx_ridge_image* stored = make(touch(21, 0, 0, 0, a), a);
  qmx_ridge_image* probe = make(touch(21, 300, -200, 12000, a), a);
  int32_t wide[QMX_RIDGE_POC_WIDE_TURNS];
  qmx_ridge_poc_wide_turns(wide);
  measure(state, [&] {
    int32_t chosen[QMX_RIDGE_POC_WIDE_TURNS];
    uint32_t count = 0;
    qmx_ridge_poc_preselect(stored, probe, wide, QMX_RIDGE_POC_WIDE_TURNS, 2, chosen, &count);
  });
  qmx_ridge_image_delete(stored);
  qmx_ridge_image_delete(probe);
}

void BM_union5(benchmark::State& state, Area a) {
  std::vector<qmx_ridge_image*> stored;
  std::vector<qmx_ridge_pose> poses;
  for (int k = 0; k < 5; ++k) {
    stored.push_back(make(touch(21, 400 * (k - 2), 300 * (k % 2), 0, a), a));
    poses.push_back(qmx_ridge_pose{0, 16 * (k - 2), 0});
  }
  qmx_ridge_image* probe = make(touch(21, 0, 0, 0, a), a);
  measure(state, [&] {
    qmx_ridge_match m{};
    qmx_ridge_correlate_union(stored.data(), poses.data(), 5, probe, &m);
  });
  for (qmx_ridge_image* r : stored) qmx_ridge_image_delete(r);
  qmx_ridge_image_delete(probe);
}

bool register_all() {
  for (const Area& a : kAreas) {
    const std::string size = std::to_string(a.rows) + "x" + std::to_string(a.cols);
    benchmark::RegisterBenchmark(("make/" + size).c_str(), [a](benchmark::State& s) { BM_make(s, a); });
    benchmark::RegisterBenchmark(("make_unwhitened/" + size).c_str(),
                                 [a](benchmark::State& s) { BM_make_unwhitened(s, a); });
    benchmark::RegisterBenchmark(("encode/" + size).c_str(), [a](benchmark::State& s) { BM_encode(s, a); });
    benchmark::RegisterBenchmark(("correlate/" + size).c_str(), [a](benchmark::State& s) { BM_correlate(s, a); });
    benchmark::RegisterBenchmark(("poc/" + size).c_str(), [a](benchmark::State& s) { BM_poc(s, a, 1); });
    benchmark::RegisterBenchmark(("poc1turn/" + size).c_str(), [a](benchmark::State& s) { BM_poc(s, a, 0); });
    benchmark::RegisterBenchmark(("union5/" + size).c_str(), [a](benchmark::State& s) { BM_union5(s, a); });
    benchmark::RegisterBenchmark(("pocwide/" + size).c_str(), [a](benchmark::State& s) { BM_pocwide(s, a, 0); });
    benchmark::RegisterBenchmark(("pocwide_k1/" + size).c_str(), [a](benchmark::State& s) { BM_pocwide(s, a, 1); });
    benchmark::RegisterBenchmark(("pocwide_k2/" + size).c_str(), [a](benchmark::State& s) { BM_pocwide(s, a, 2); });
    benchmark::RegisterBenchmark(("preselect/" + size).c_str(), [a](benchmark::State& s) { BM_preselect(s, a); });
  }
  return true;
}

const bool registered = register_all();

}  // namespace

BENCHMARK_MAIN();
