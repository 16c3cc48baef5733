// Minutiae export on touches of the virtual board's finger, per sensor size
// and path: the whole export of a 'C' template (fusion, with ridge
// curvature), the time of each step of the pipeline (microseconds per call,
// as counters), the heap allocations and the peak heap of a call; and the
// writers on the container of a 112 x 88 touch.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "formats_matchers/qmx_ansi378.h"
#include "formats_matchers/qmx_compactcard.h"
#include "formats_matchers/qmx_fusion.h"
#include "formats_matchers/qmx_iso19794_2.h"
#include "imk_filters.h"
#include "minutiae_export.h"
#include "sim/fp_finger.h"
#include "tee/heap.h"

namespace {

struct Area {
  uint32_t rows, cols;
};
// rows x cols of the five sensor areas that each export path is measured on.
constexpr Area kAreas[] = {{112, 88}, {150, 64}, {64, 56}, {192, 56}, {160, 160}};

// Every touch uses finger seed 7, a default pose and noise 20, so a given size always gets the
// same image. The finger is released before the image is returned.
std::vector<uint8_t> touch(uint32_t rows, uint32_t cols) {
  std::vector<uint8_t> grey(static_cast<size_t>(rows) * cols);
  fp_finger* finger = fp_finger_create(7);
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  pose.noise = 20;
  fp_finger_touch_grey(finger, &pose, static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), grey.data());
  fp_finger_release(finger);
  return grey;
}

// order records the step names in the order they first appear. Without it the counters would
// follow std::map's alphabetical order instead of the pipeline's order.
struct StepClock {
  std::chrono::steady_clock::time_point last;
  std::map<std::string, double> total_us;
  std::vector<std::string> order;
};

// Each step is charged the time since the previous step, or since last was set before the run.
// Repeated names accumulate across runs.
void on_step(void* context, const char* name) {
  auto* clock = static_cast<StepClock*>(context);
  const auto now = std::chrono::steady_clock::now();
  if (!clock->total_us.count(name)) clock->order.push_back(name);
  clock->total_us[name] += std::chrono::duration<double, std::micro>(now - clock->last).count();
  clock->last = now;
}

// The values are cast from the loop index in register_all, so this order must match that loop's
// paths array.
enum Path { kFull, kHalfWavelengths, kHalfResolution };

// The whole export, with the steps of the pipeline timed on a second pass.
void BM_Export(benchmark::State& state, Area area, Path path) {
  std::vector<uint8_t> grey = touch(area.rows, area.cols);
  uint32_t rows = area.rows, cols = area.cols;
  uint16_t flags = 0x0472 | QMX_EXPORT_CURVATURE;
  if (path == kHalfWavelengths) flags |= QMX_EXPORT_HALF_WAVELENGTHS;
  // The half-resolution path shrinks the touch before timing starts, for example 112 x 88 to 56 x
  // 44. The swap leaves grey holding the smaller image.
  if (path == kHalfResolution) {
    std::vector<uint8_t> half(static_cast<size_t>(rows / 2) * (cols / 2));
    imk_scale_bilinear(grey.data(), rows, cols, half.data(), rows / 2, cols / 2);
    grey.swap(half);
    rows /= 2;
    cols /= 2;
    flags |= QMX_EXPORT_HALF_RESOLUTION;
  }
  // The live bytes are taken and the peak is reset before the loop, so peak_KiB is the highest
  // heap level above what was already live.
  const size_t live = tee_heap_live_bytes();
  tee_heap_reset_peak();
  const uint64_t calls = tee_heap_alloc_calls();
  uint32_t minutiae = 0;
  for (auto _ : state) {
    uint8_t* out = nullptr;
    uint32_t length = 0;
    qmx_extract_template_format(grey.data(), static_cast<int32_t>(rows), static_cast<int32_t>(cols), 0, 0, 0, 0, 64, 21,
                                flags, QMX_EXPORT_KIND_CARD, &out, &length);
    benchmark::DoNotOptimize(out);
    qmx_template_buffer_free(out);
  }
  const double iterations = static_cast<double>(state.iterations());
  // The difference in allocation calls is divided by the number of iterations, giving allocations
  // per export.
  state.counters["allocs"] = static_cast<double>(tee_heap_alloc_calls() - calls) / iterations;
  state.counters["peak_KiB"] = static_cast<double>(tee_heap_peak_bytes() - live) / 1024.0;

  // The steps, pipeline alone, averaged over a few runs.
  StepClock clock;
  const qmx_minutiae_probe probe = {nullptr, on_step, &clock};
  const int runs = 20;
  for (int i = 0; i < runs; ++i) {
    // The container is set up by hand to match the timed export's arguments: a count of 64, sort
    // order 21, and the same flags.
    qmx_template_container* k = qmx_template_container_alloc();
    k->options = flags;
    k->minutiae.owner[QMX_OWNER_MAX_COUNT] = 64;
    k->minutiae.owner[QMX_OWNER_SORT_ORDER] = 21;
    k->cores.flags = k->deltas.flags = 1;
    k->orientation.flags = k->frequency.flags = 1;
    // The clock is reset just before each run, so container setup and teardown are not charged to
    // the first step.
    clock.last = std::chrono::steady_clock::now();
    qmx_minutiae_extract_image_probed(grey.data(), static_cast<int32_t>(rows), static_cast<int32_t>(cols), k, &probe);
    // Only the last run's count is kept.
    minutiae = k->minutiae.count;
    qmx_template_container_free(k);
  }
  // The accumulated totals are divided by runs to give microseconds per call.
  for (const std::string& name : clock.order) state.counters[name] = clock.total_us[name] / runs;
  state.counters["minutiae"] = minutiae;
}

// The writers on the container of a 112 x 88 touch.
struct Container {
  // The buffer from the container-kind export is reinterpreted as the container itself, and the
  // destructor frees it.
  qmx_template_container* k = nullptr;
  Container() {
    std::vector<uint8_t> grey = touch(112, 88);
    uint8_t* out = nullptr;
    uint32_t length = 0;
    qmx_extract_template_format(grey.data(), 112, 88, 0, 0, 0, 0, 64, 21, 0x0472 | QMX_EXPORT_CURVATURE,
                                QMX_EXPORT_KIND_CONTAINER, &out, &length);
    k = reinterpret_cast<qmx_template_container*>(out);
  }
  ~Container() { qmx_template_container_free(k); }
};

// The first writer benchmark to call this pays for the extraction, but it does so before its
// timing loop.
Container& container() {
  static Container c;
  return c;
}

void BM_WriteIsoV3WithBlocks(benchmark::State& state) {
  qmx_template_container* k = container().k;
  for (auto _ : state) {
    uint8_t* r = nullptr;
    // Each extend call takes &r and may replace the buffer, so r is read again after every call
    // and freed once at the end.
    qmx_minutiastruct_to_iso19794_2_v3(&k->minutiae, &r);
    qmx_iso19794_2_extend_ref_points(&r, &k->cores, &k->deltas);
    qmx_iso19794_2_extend_orientation_field(&r, &k->orientation);
    qmx_iso19794_2_extend_frequency_field(&r, &k->frequency);
    benchmark::DoNotOptimize(r);
    tee_heap_free(r);
  }
}

void BM_WriteAnsiV3(benchmark::State& state) {
  qmx_template_container* k = container().k;
  for (auto _ : state) {
    uint8_t* r = nullptr;
    uint32_t n = 0;
    qmx_minutiastruct_to_ansi378_v3(&k->minutiae, &r, &n);
    benchmark::DoNotOptimize(r);
    tee_heap_free(r);
  }
}

void BM_WriteCardFusionQor(benchmark::State& state) {
  qmx_template_container* k = container().k;
  // The range argument selects the output: 0 is the card only, 1 adds fusion, 2 adds qor.
  const int kind = static_cast<int>(state.range(0));
  for (auto _ : state) {
    uint8_t* r = nullptr;
    uint8_t* card = nullptr;
    uint32_t n = 0;
    qmx_minutiastruct_to_iso19794_2_v3(&k->minutiae, &r);
    qmx_convert_iso_standard_to_compactcard(r, qmx_iso19794_2_get_length(r), 64, &card, &n);
    qmx_iso_compactcard_extend_proprietary_data(&card, &k->minutiae, &n);
    uint8_t* t = nullptr;
    uint32_t tn = 0;
    if (kind == 1) {
      // The dimensions 112 and 88 match the touch the container was built from.
      qmx_iso_compactcard_to_iso_fusion(card, n, &k->orientation, &k->frequency, nullptr, 112, 88, 0, 90, &t, &tn);
    } else if (kind == 2) {
      qmx_iso_compactcard_to_qor(card, n, &k->orientation, &k->frequency, &t, &tn);
    }
    benchmark::DoNotOptimize(t);
    tee_heap_free(t);
    tee_heap_free(card);
    tee_heap_free(r);
  }
  state.SetLabel(kind == 0 ? "card" : (kind == 1 ? "card + fusion" : "card + qor"));
}

void register_all() {
  const char* paths[] = {"full", "0x0800", "0x1000"};
  for (const Area& a : kAreas) {
    for (int p = 0; p < 3; ++p) {
      const std::string name = "Export/" + std::to_string(a.rows) + "x" + std::to_string(a.cols) + "/" + paths[p];
      // The area and path are bound at registration, so each of the fifteen names runs its own
      // export.
      benchmark::RegisterBenchmark(name.c_str(), BM_Export, a, static_cast<Path>(p))->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::RegisterBenchmark("Write/iso_v3_with_blocks", BM_WriteIsoV3WithBlocks)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Write/ansi_v3", BM_WriteAnsiV3)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Write/card", BM_WriteCardFusionQor)
      ->Arg(0)
      ->Arg(1)
      ->Arg(2)
      ->Unit(benchmark::kMicrosecond);
}

// The comma expression calls register_all during static initialisation.
const bool registered = (register_all(), true);

}  // namespace

BENCHMARK_MAIN();
