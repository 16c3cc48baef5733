// What the trusted application does with a finger's stored data on every
// load, match and update: reading and writing the serialized multitemplate,
// splitting and merging the per-touch containers, and choosing a victim by
// coverage when a multitemplate is full.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "qmx_multipart.h"
#include "qmx_multitemplate.h"
#include "qmx_template.h"
#include "qmx_template_store.h"

namespace {

std::vector<uint8_t> noise(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// One touch: a container of a minutiae, a spectral and a keypoint part.
qmx_template* touch(std::mt19937& rng) {
  const std::vector<uint8_t> c = noise(rng, 800), m = noise(rng, 600), o = noise(rng, 400);
  qmx_template* t1 = qmx_multipart_put(nullptr, 'C', c.data(), static_cast<uint32_t>(c.size()));
  qmx_template* t2 = qmx_multipart_put(t1, 'M', m.data(), static_cast<uint32_t>(m.size()));
  qmx_template* t3 = qmx_multipart_put(t2, 'O', o.data(), static_cast<uint32_t>(o.size()));
  qmx_template_release(t1);
  qmx_template_release(t2);
  return t3;
}

// A full finger: `count` touches with alignment and group attributes.
qmx_multitemplate* finger(int count) {
  std::mt19937 rng(7);
  qmx_multitemplate* mt = qmx_multitemplate_create(static_cast<uint8_t>(count));
  for (int i = 0; i < count; ++i) {
    qmx_template* t = touch(rng);
    int32_t key = 0;
    qmx_template_store_add_auto(mt->store, t, &key);
    const uint8_t alignment[6] = {0, static_cast<uint8_t>(i), 0xFF, static_cast<uint8_t>(256 - i), 3, 0};
    const uint8_t group = 0;
    qmx_template_store_attr_add(mt->store, key, QMX_ATTR_ALIGNMENT, alignment, 6);
    qmx_template_store_attr_add(mt->store, key, QMX_ATTR_GROUP, &group, 1);
    qmx_template_release(t);
  }
  return mt;
}

void BM_MultitemplateSerialize(benchmark::State& state) {
  qmx_multitemplate* mt = finger(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    qmx_template* p = qmx_multitemplate_serialize(mt, 0);
    benchmark::DoNotOptimize(p);
    qmx_template_release(p);
  }
  qmx_multitemplate_release(mt);
}
BENCHMARK(BM_MultitemplateSerialize)->Arg(5)->Arg(20);

// Read-only data, as loaded from the database: the templates are views.
void BM_MultitemplateDeserialize(benchmark::State& state) {
  qmx_multitemplate* mt = finger(static_cast<int>(state.range(0)));
  qmx_template* p = qmx_multitemplate_serialize(mt, 0);
  qmx_template_set_writable(p, 0);
  for (auto _ : state) {
    qmx_multitemplate* back = qmx_multitemplate_deserialize(p);
    benchmark::DoNotOptimize(back);
    qmx_multitemplate_release(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * p->length);
  qmx_template_release(p);
  qmx_multitemplate_release(mt);
}
BENCHMARK(BM_MultitemplateDeserialize)->Arg(5)->Arg(20);

// A verifier asks a stored touch for the part it compares.
void BM_ContainerGetPart(benchmark::State& state) {
  std::mt19937 rng(3);
  qmx_template* t = touch(rng);
  for (auto _ : state) {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    benchmark::DoNotOptimize(qmx_template_get_part(t, 'O', &data, &length));
    benchmark::DoNotOptimize(data);
  }
  qmx_template_release(t);
}
BENCHMARK(BM_ContainerGetPart);

// The stage runner merges the stage templates of one image.
void BM_ContainerMerge(benchmark::State& state) {
  std::mt19937 rng(5);
  const std::vector<uint8_t> c = noise(rng, 800), m = noise(rng, 600), o = noise(rng, 400);
  qmx_template* tc = qmx_template_create('C', c.data(), static_cast<uint32_t>(c.size()));
  qmx_template* tm = qmx_template_create('M', m.data(), static_cast<uint32_t>(m.size()));
  qmx_template* to = qmx_template_create('O', o.data(), static_cast<uint32_t>(o.size()));
  for (auto _ : state) {
    qmx_template* a = qmx_multipart_merge(tc, tm);
    qmx_template* b = qmx_multipart_merge(a, to);
    benchmark::DoNotOptimize(b);
    qmx_template_release(a);
    qmx_template_release(b);
  }
  qmx_template_release(tc);
  qmx_template_release(tm);
  qmx_template_release(to);
}
BENCHMARK(BM_ContainerMerge);

// Coverage victim among `count` candidates of 40 minutiae and a 5 x 5 grid each.
void BM_VictimCoverage(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::mt19937 rng(11);
  std::vector<std::vector<qmx_update_point>> points(count);
  std::vector<qmx_update_candidate> storage(count);
  std::vector<qmx_update_candidate*> list;
  for (int i = 0; i < count; ++i) {
    const int dx = static_cast<int>(rng() % 120) - 60;
    const int dy = static_cast<int>(rng() % 120) - 60;
    for (int k = 0; k < 40; ++k) {
      points[i].push_back({static_cast<int16_t>(dy + rng() % 160), static_cast<int16_t>(dx + rng() % 160), 0});
    }
    for (int a = 0; a < 5; ++a) {
      for (int b = 0; b < 5; ++b) {
        points[i].push_back({static_cast<int16_t>(dy + a * 40), static_cast<int16_t>(dx + b * 40), 0});
      }
    }
    storage[i] = {};
    storage[i].state = QMX_CANDIDATE_KEPT;
    storage[i].points = points[i].data();
    storage[i].point_count = static_cast<uint8_t>(points[i].size());
    list.push_back(&storage[i]);
  }
  const qmx_update_group group = {0, count};
  for (auto _ : state) {
    benchmark::DoNotOptimize(qmx_victim_coverage(nullptr, &group, 1, list.data(), static_cast<uint32_t>(count)));
  }
}
BENCHMARK(BM_VictimCoverage)->Arg(6)->Arg(21);

}  // namespace

BENCHMARK_MAIN();
