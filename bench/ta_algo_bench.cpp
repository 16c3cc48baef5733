// The algorithm module's steps per sensor configuration, with the peak of
// the platform heap that each needs above what was live before it (counter
// peak_heap_bytes):
// - EnrolStep: one ENROLL_IMG step, the duplicate check against 4 enrolled
//   fingers included;
// - FinishEnrol: finishing a 12-touch enrolment and packing its template;
// - Identify: one AUTHENTICATE identification against 5 fingers, each
//   multitemplate at its full capacity (30), filled through the update path;
// - Update: folding the image into a full finger's multitemplate.
// Touches are rendered by the board's finger model and injected as INJECT
// does (rendering is not timed).
//
// Variants: "shipped" is the configuration's own variant with the library's
// shipped models (without trained tables every decision is "no table", so
// identification runs every stage of every finger: its worst case);
// "fixture" stands the fixture stage in (ta_algo_fixture.h).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixture_stage.h"
#include "fp_algomodule.h"
#include "fp_ta_config.h"
#include "fp_ta_platform.h"
#include "qmx_multitemplate.h"
#include "qmx_template.h"
#include "qmx_template_store.h"
#include "sim/fp_finger.h"
#include "ta_algo_fixture.h"
#include "tee/heap.h"

namespace {

struct Config {
  uint32_t hw_id;
  uint16_t width;
  uint16_t height;
};

constexpr Config kConfigs[] = {{0x0415, 88, 112}, {0x0423, 64, 150}, {0x0422, 56, 64}};
constexpr int kFingers = 5;
constexpr int kCapacity = 30;

// Peak of the heap above what was live before `op`.
template <typename Op>
size_t peak_of(Op op) {
  const size_t live = tee_heap_live_bytes();
  tee_heap_reset_peak();
  op();
  return tee_heap_peak_bytes() - live;
}

class Sensor {
 public:
  Sensor(const Config& c, bool fixture) : c_(c), fixture_(fixture) {
    fp_ta_config_deinit();
    fp_ta_config_init(c.hw_id);
    // The level at which the fixture tells the fingers of each sensor apart.
    if (fixture) fp_config->verify_level = c.hw_id == 0x0422 ? 14 : 20;
    fp_algo_set_variants(fixture ? fp::test::kFlowVariants : nullptr);
    fp_initAlgAndPPLib();
    const size_t capacity = bytes() * 2;
    raw_.assign(capacity, 0);
    working_.assign(capacity, 0);
    info_.raw = vorantis_frame_t{c.width, c.height, 508, 8, 1, 0, 1, raw_.data(), static_cast<int32_t>(capacity)};
    info_.working =
        vorantis_frame_t{c.width, c.height, 508, 8, 1, 0, 1, working_.data(), static_cast<int32_t>(capacity)};
    fp_algo_set_module_info(&info_);
    getIalgorithm(&table_, sizeof table_);
  }
  ~Sensor() {
    fp_identifyEnd();
    fp_identifyStart();
    fp_algo_set_module_info(nullptr);
    fp_algo_set_variants(nullptr);
    fp_ta_config_deinit();
    fp::test::fixture_registry_clear();
  }

  size_t bytes() const { return static_cast<size_t>(c_.width) * c_.height; }

  // Touch i of a finger: a grid of places a quarter of the sensor apart,
  // turned a little, then again half a step off.
  void inject(uint32_t seed, int i) {
    fp_sim_pose pose;
    fp_sim_pose_init(&pose);
    const int32_t step = (c_.width / 4 > 12 ? c_.width / 4 : 12) * 50;
    const int place = i % 25, round = i / 25;
    pose.x_um = (place % 5 - 2) * step + round * step / 2;
    pose.y_um = (place / 5 - 2) * step + round * step / 2;
    pose.rotation_mdeg = (i * 7919) % 8000 - 4000;
    pose.touch_seed = seed * 1000 + static_cast<uint32_t>(i);
    const std::vector<uint8_t> t = fp::test::fixture_sensor_touch(seed, pose, c_.width, c_.height).pixels;
    memcpy(raw_.data(), t.data(), t.size());
    memcpy(working_.data(), t.data(), t.size());
    fp_get_image_quality(&info_.working, fp_algo_quality_record());
  }

  // Opens an enrolment and adds touches 0 .. count-1 of a finger.
  void start_enrolment(uint32_t seed, int count) {
    fp_startEnroll();
    for (int i = 0; i < count; ++i) {
      inject(seed, i);
      fp_lib_enroll_data_t data{};
      fp_updateEnrolData(&data, &info_.working);
    }
  }

  std::vector<uint8_t> enrol(uint32_t seed) {
    start_enrolment(seed, 12);
    template_t t{};
    fp_finishEnroll(&t);
    std::vector<uint8_t> out(t.tpl, t.tpl + t.size);
    fp_ta_free(t.tpl);
    return out;
  }

  // The candidates read the bytes in place: they are kept until the next load.
  void load(const std::vector<std::vector<uint8_t>>& fingers) {
    fp_identifyEnd();
    count_ = 0;
    loaded_ = fingers;
    for (auto& f : loaded_) {
      template_t t{f.data(), static_cast<uint32_t>(f.size())};
      fp_unpackTemplate(&t, &count_);
    }
  }

  int templates_of(int index) const {
    qmx_multitemplate* mt = qmx_multitemplate_deserialize(*fp_algo_candidate_set()->handles[index]);
    const int n = mt != nullptr ? qmx_template_store_get_count(qmx_multitemplate_get_store(mt)) : 0;
    qmx_multitemplate_release(mt);
    return n;
  }

  // Feeds touches of the finger at `index` into its multitemplate through
  // the update operation until it holds its full capacity.
  void fill(uint32_t seed, int index) {
    for (int i = 12; templates_of(index) < kCapacity && i < 12 + 4 * kCapacity; ++i) {
      inject(seed, i);
      update(index);
    }
  }

  int update(int index) {
    uint16_t score = 0;
    return table_.update_template(&info_.raw, nullptr, fp_algo_candidate_set()->handles, count_, index, &score);
  }

  // Five enrolled fingers at full capacity as candidates.
  void five_full_fingers() {
    std::vector<std::vector<uint8_t>> fingers;
    for (int f = 0; f < kFingers; ++f) fingers.push_back(enrol(seed(f)));
    load(fingers);
    for (int f = 0; f < kFingers; ++f) fill(seed(f), f);
  }

  static uint32_t seed(int f) { return static_cast<uint32_t>(22 + 16 * f); }

  fp_module_info info_{};
  int32_t count_ = 0;

 private:
  Config c_;
  bool fixture_;
  std::vector<uint8_t> raw_, working_;
  std::vector<std::vector<uint8_t>> loaded_;
  Ialgorithm table_{};
};

void EnrolStep(benchmark::State& state, Config c, bool fixture) {
  Sensor s(c, fixture);
  std::vector<std::vector<uint8_t>> four;
  for (int f = 1; f <= 4; ++f) four.push_back(s.enrol(Sensor::seed(f)));
  s.load(four);
  size_t peak = 0;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (i % 12 == 0) {
      fp_identifyStart();
      fp_startEnroll();
    }
    s.inject(Sensor::seed(0), i % 12);
    state.ResumeTiming();
    peak = std::max(peak, peak_of([&] {
      fp_lib_enroll_data_t data{};
      fp_identifyImage(&s.info_.working, &data, s.count_);
      fp_updateEnrolData(&data, &s.info_.working);
    }));
    ++i;
  }
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}

void FinishEnrol(benchmark::State& state, Config c, bool fixture) {
  Sensor s(c, fixture);
  size_t peak = 0, size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.start_enrolment(Sensor::seed(0), 12);
    state.ResumeTiming();
    template_t t{};
    peak = std::max(peak, peak_of([&] { fp_finishEnroll(&t); }));
    state.PauseTiming();
    size = t.size;
    fp_ta_free(t.tpl);
    state.ResumeTiming();
  }
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["packed_bytes"] = static_cast<double>(size);
}

void Identify(benchmark::State& state, Config c, bool fixture) {
  Sensor s(c, fixture);
  s.five_full_fingers();
  int templates = 0;
  for (int f = 0; f < kFingers; ++f) templates += s.templates_of(f);
  size_t peak = 0;
  int matched = 0, runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.inject(Sensor::seed(2), 60 + runs % 7);
    state.ResumeTiming();
    fp_lib_identify_data_t d{};
    peak = std::max(peak, peak_of([&] { fp_identifyImage_identify(&s.info_.working, &d, s.count_); }));
    matched += d.result == 1;
    ++runs;
  }
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["templates"] = templates;
  state.counters["matched"] = runs != 0 ? static_cast<double>(matched) / runs : 0;
}

void Update(benchmark::State& state, Config c, bool fixture) {
  Sensor s(c, fixture);
  s.five_full_fingers();
  const std::vector<uint8_t> full = fp::test::candidate_bytes(2);
  size_t peak = 0;
  int runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The same full multitemplate before every update.
    template_t t{const_cast<uint8_t*>(full.data()), static_cast<uint32_t>(full.size())};
    int32_t index = 2;
    fp_unpackTemplate(&t, &index);
    s.inject(Sensor::seed(2), 80 + runs % 7);
    state.ResumeTiming();
    peak = std::max(peak, peak_of([&] { s.update(2); }));
    ++runs;
  }
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}

const char* name_of(const Config& c) {
  return c.hw_id == 0x0415 ? "0x0415" : c.hw_id == 0x0423 ? "0x0423" : "0x0422";
}

void register_all() {
  for (bool fixture : {false, true}) {
    for (const Config& c : kConfigs) {
      const std::string tail = std::string("/") + name_of(c) + (fixture ? "/fixture" : "/shipped");
      benchmark::RegisterBenchmark(("EnrolStep" + tail).c_str(), EnrolStep, c, fixture)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(120);
      // Each run of these needs a whole enrolment or a new touch first
      // (untimed): a fixed number of runs keeps the wall time bounded.
      benchmark::RegisterBenchmark(("FinishEnrol" + tail).c_str(), FinishEnrol, c, fixture)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(20);
      benchmark::RegisterBenchmark(("Identify" + tail).c_str(), Identify, c, fixture)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(50);
      benchmark::RegisterBenchmark(("Update" + tail).c_str(), Update, c, fixture)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(30);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
