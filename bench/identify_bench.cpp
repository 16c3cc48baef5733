// One authentication's identification against five full fingers, one
// enrolment step and the finalisation of an enrolment, with the peak of the
// platform heap that each needs (counter peak_heap_bytes).
//
// Algorithms:
// - scripted: stages whose verifiers read their features from the stored
//   templates; the identification core's own cost.
// - each row of kVariants: an algorithm on touches of the finger model at a
//   board sensor's size. Now the fixture stage at the size of the 0x0415
//   sensor (112 x 88), whose brute-force minutiae fit stands in for the real
//   verifiers; the real variants ("vynsq_xs_speed", "tarro_rectangular_s",
//   "tarro_square_xxs") join as rows when their extractors and trained models
//   can enrol board touches.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "enrol_fixture.h"
#include "fixture_stage.h"
#include "identify_script.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_enrol.h"
#include "qmx_identify.h"
#include "qmx_image.h"
#include "qmx_match_result.h"
#include "qmx_multitemplate.h"
#include "qmx_template.h"
#include "qmx_template_store.h"
#include "sim/fp_finger.h"
#include "tee/heap.h"

namespace {

using namespace identify_script;

constexpr int kFingers = 5;
constexpr uint16_t kRows = 112;
constexpr uint16_t kCols = 88;

using enrol_fixture::Variant;
const Variant kVariants[] = {
    {"fixture", enrol_fixture::make_fixture, kRows, kCols},
};

// Peak of the heap above what was live before `op`.
template <typename Op>
size_t peak_of(Op op) {
  const size_t live = tee_heap_live_bytes();
  tee_heap_reset_peak();
  op();
  return tee_heap_peak_bytes() - live;
}

// Touch i of a finger: a grid of 7 x 5 places 13 pixels apart (650 um),
// turned by up to 4 degrees either way, then again half a step off.
fp_sim_pose pose(int i) {
  fp_sim_pose p;
  fp_sim_pose_init(&p);
  p.distortion = 0;
  const int place = i % 35, round = i / 35;
  p.x_um = (place % 7 - 3) * 650 + round * 325;
  p.y_um = (place / 7 - 2) * 650 + round * 325;
  p.rotation_mdeg = (i * 7919) % 8000 - 4000;
  return p;
}

// ---- Scripted: the core alone ----

// Five fingers of `capacity` templates with impostor scores: every candidate
// runs to its end in every stage.
struct ScriptedFingers {
  ScriptedAlgorithm scripted{3};
  std::vector<qmx_template*> fingers;
  qmx_template* probe = nullptr;

  explicit ScriptedFingers(int capacity) {
    for (int s = 0; s < 3; ++s) {
      qmx_stage* stage = scripted.stage(s);
      stage->reject_level = 8;
      if (s > 0) qmx_stage_set_keep(stage, 8);
    }
    for (int f = 0; f < kFingers; ++f) {
      Cand cand;
      for (int i = 0; i < capacity; ++i) {
        Tpl tpl;
        tpl.key = i + 1;
        for (int s = 0; s < 3; ++s) {
          Part p;
          p.features = {static_cast<uint16_t>(300 + (i * 37) % 400), static_cast<uint16_t>(300 + (i * 53) % 400)};
          tpl.parts.push_back(p);
        }
        cand.templates.push_back(tpl);
      }
      fingers.push_back(make_candidate(cand, 3));
    }
    probe = container({{'C', size_only_qor(kRows, kCols, 60)}});
  }
  ~ScriptedFingers() {
    for (qmx_template* f : fingers) qmx_template_release(f);
    qmx_template_release(probe);
  }
};

void BM_IdentifyScripted(benchmark::State& state) {
  ScriptedFingers s(static_cast<int>(state.range(0)));
  size_t peak = 0;
  for (auto _ : state) {
    peak = peak_of([&] {
      qmx_match_result* result = nullptr;
      qmx_algorithm_verify_template_result(s.scripted.get(), s.fingers.data(), kFingers, s.probe, 14, &result);
      benchmark::DoNotOptimize(result);
      qmx_match_result_release(result);
    });
  }
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_IdentifyScripted)->Arg(20)->Arg(96)->Unit(benchmark::kMillisecond);

// ---- Fixture: touches of the finger model ----

struct VariantFingers {
  Variant variant;
  qmx_context* context = qmx_context_create();
  qmx_algorithm* algorithm = nullptr;
  std::vector<qmx_template*> fingers;

  VariantFingers(const Variant& v, int capacity) : variant(v) {
    algorithm = v.make(context);
    for (int f = 0; f < kFingers; ++f) {
      qmx_multitemplate* mt = qmx_multitemplate_create(static_cast<uint8_t>(capacity));
      for (int i = 0; i < capacity; ++i) {
        const fp::test::FixtureTouch t = fp::test::fixture_touch(1000 + f, pose(i), v.rows, v.cols);
        qmx_image* image = fp::test::fixture_image(t);
        qmx_template* tpl = nullptr;
        qmx_algorithm_extract_template(algorithm, image, nullptr, &tpl);
        qmx_image_release(image);
        int32_t key = 0;
        qmx_template_store_add_auto(mt->store, tpl, &key);
        qmx_template_release(tpl);
        const uint8_t alignment[6] = {0, 0, 0, 0, 0, 0}, group = 0;
        qmx_template_store_attr_add(mt->store, key, QMX_ATTR_ALIGNMENT, alignment, 6);
        qmx_template_store_attr_add(mt->store, key, QMX_ATTR_GROUP, &group, 1);
      }
      fingers.push_back(qmx_multitemplate_serialize(mt, 0));
      qmx_multitemplate_release(mt);
    }
  }
  ~VariantFingers() {
    for (qmx_template* f : fingers) qmx_template_release(f);
    qmx_algorithm_release(algorithm);
    qmx_context_release(context);
  }
  qmx_template* probe_of(uint32_t seed) {
    fp_sim_pose p;
    fp_sim_pose_init(&p);
    p.distortion = 0;
    p.x_um = 130;
    p.y_um = -90;
    const fp::test::FixtureTouch t = fp::test::fixture_touch(seed, p, variant.rows, variant.cols);
    qmx_image* image = fp::test::fixture_image(t);
    qmx_template* tpl = nullptr;
    qmx_algorithm_extract_template(algorithm, image, nullptr, &tpl);
    qmx_image_release(image);
    return tpl;
  }
};

// range(0): capacity; range(1): 1 genuine probe (finger 4), 0 impostor.
void BM_Identify(benchmark::State& state, const Variant& v) {
  VariantFingers f(v, static_cast<int>(state.range(0)));
  qmx_template* probe = f.probe_of(state.range(1) ? 1004 : 77);
  size_t peak = 0;
  int32_t decision = 0;
  for (auto _ : state) {
    peak = peak_of([&] {
      qmx_algorithm_verify_template(f.algorithm, f.fingers.data(), kFingers, probe, 14, &decision, nullptr, nullptr,
                                    nullptr);
    });
  }
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["decision"] = decision;
  qmx_template_release(probe);
}

// One enrolment step: the image that makes `range(0)` accepted templates
// (peak_heap_bytes above what the session held before it: session_bytes).
void BM_EnrolStep(benchmark::State& state, const Variant& v) {
  const int n = static_cast<int>(state.range(0));
  VariantFingers f(v, 0);
  std::vector<qmx_image*> images;
  for (int i = 0; i < n; ++i) {
    images.push_back(fp::test::fixture_image(fp::test::fixture_touch(1000, pose(i), v.rows, v.cols)));
  }
  size_t peak = 0, session = 0;
  uint8_t coverage = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const size_t before = tee_heap_live_bytes();
    qmx_enrol_session* s = qmx_enrol_session_create_for_algorithm(f.algorithm, nullptr, nullptr, nullptr);
    for (int i = 0; i + 1 < n; ++i) qmx_enrol_add_image(s, images[i], nullptr, &coverage);
    session = tee_heap_live_bytes() - before;
    state.ResumeTiming();
    peak = peak_of([&] { qmx_enrol_add_image(s, images[n - 1], nullptr, &coverage); });
    state.PauseTiming();
    qmx_enrol_destroy(s);
    state.ResumeTiming();
  }
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["session_bytes"] = static_cast<double>(session);
  state.counters["coverage"] = coverage;
  for (qmx_image* image : images) qmx_image_release(image);
}

// Finalising a session of `range(0)` accepted templates into capacity range(1).
void BM_EnrolFinalize(benchmark::State& state, const Variant& v) {
  const int n = static_cast<int>(state.range(0));
  VariantFingers f(v, 0);
  qmx_enrol_session* s = qmx_enrol_session_create_for_algorithm(f.algorithm, nullptr, nullptr, nullptr);
  for (int i = 0; i < n; ++i) {
    qmx_image* image = fp::test::fixture_image(fp::test::fixture_touch(1000, pose(i), v.rows, v.cols));
    qmx_enrol_add_image(s, image, nullptr, nullptr);
    qmx_image_release(image);
  }
  size_t peak = 0;
  for (auto _ : state) {
    peak = peak_of([&] {
      qmx_template* p = nullptr;
      qmx_enrol_session_finalize(s, static_cast<uint8_t>(state.range(1)), &p);
      benchmark::DoNotOptimize(p);
      qmx_template_release(p);
    });
  }
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["accepted"] = qmx_enrol_get_count(s);
  qmx_enrol_destroy(s);
}
}  // namespace

int main(int argc, char** argv) {
  for (const Variant& v : kVariants) {
    const std::string name = v.name;
    benchmark::RegisterBenchmark(("BM_Identify/" + name).c_str(), [v](benchmark::State& st) { BM_Identify(st, v); })
        ->Args({20, 0})
        ->Args({20, 1})
        ->Args({96, 0})
        ->Args({96, 1})
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_EnrolStep/" + name).c_str(), [v](benchmark::State& st) { BM_EnrolStep(st, v); })
        ->Arg(8)
        ->Arg(32)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(10);
    benchmark::RegisterBenchmark(("BM_EnrolFinalize/" + name).c_str(),
                                 [v](benchmark::State& st) { BM_EnrolFinalize(st, v); })
        ->Args({32, 96})
        ->Args({32, 20})
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
