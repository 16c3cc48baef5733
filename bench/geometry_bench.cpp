// The geometry that every enrolment touch runs: the coverage hull of the
// templates' corner points, the overlap of two touch areas, the link forest of
// a finger's templates and a walk over it with transforms into the root frame.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "qmx_alignment.h"
#include "qmx_link.h"
#include "qmx_polygon.h"
#include "qmx_template.h"
#include "qmx_transform.h"

namespace {

// Gives four corners of a 160-pixel square per template, each under its own random placement,
// seeded with 3 so every run sees the same cloud. The offsets fall in -60..59. The third argument
// is computed unsigned, so its byte is 0..19 or 236..255.
std::vector<qmx_point> corner_cloud(int templates) {
  std::mt19937 rng(3);
  std::vector<qmx_point> points;
  for (int t = 0; t < templates; ++t) {
    qmx_transform* placement = qmx_transform_create_500dpi(static_cast<int16_t>(rng() % 120) - 60,
                                                           static_cast<int16_t>(rng() % 120) - 60,
                                                           static_cast<uint8_t>(rng() % 40 - 20));
    const int16_t corners[4][2] = {{0, 0}, {160, 0}, {160, 160}, {0, 160}};
    for (const auto& c : corners) {
      qmx_point p;
      qmx_transform_apply_point(placement, c[0], c[1], &p.x, &p.y);
      points.push_back(p);
    }
    qmx_transform_release(placement);
  }
  return points;
}

// Arguments 5, 20 and 60 templates give hulls over 20, 80 and 240 points.
void BM_ConvexHull(benchmark::State& state) {
  std::vector<qmx_point> points = corner_cloud(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    qmx_polygon* hull = qmx_polygon_convex_hull(points.data(), static_cast<int32_t>(points.size()));
    benchmark::DoNotOptimize(qmx_polygon_area(hull));
    qmx_polygon_free(hull);
  }
}
BENCHMARK(BM_ConvexHull)->Arg(5)->Arg(20)->Arg(60);

void BM_PolygonIntersect(benchmark::State& state) {
  std::vector<qmx_point> a = corner_cloud(3);
  // `pa` is the hull of the first template's four corners only. `b` holds the corners of the
  // second and third templates, so the timed overlap is one touch against the union of two.
  std::vector<qmx_point> b(a.begin() + 4, a.end());
  qmx_polygon* pa = qmx_polygon_convex_hull(a.data(), 4);
  qmx_polygon* pb = qmx_polygon_convex_hull(b.data(), static_cast<int32_t>(b.size()));
  for (auto _ : state) {
    qmx_polygon* r = qmx_polygon_intersect(pa, pb);
    benchmark::DoNotOptimize(qmx_polygon_area(r));
    qmx_polygon_free(r);
  }
  qmx_polygon_free(pa);
  qmx_polygon_free(pb);
}
BENCHMARK(BM_PolygonIntersect);

// The traversal callback counts nodes through `user` and returns 0 for each node.
int count_visit(qmx_alignment_node**, qmx_alignment_node*, qmx_transform*, void* user) {
  ++*static_cast<int*>(user);
  return 0;
}

// Creates `n` templates with one-byte ids 0..n-1, then links them once before the loop. Only the
// forest build and its traversal are timed.
void BM_LinkForest(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 rng(5);
  std::vector<qmx_template*> templates;
  for (int i = 0; i < n; ++i) {
    uint8_t id = static_cast<uint8_t>(i);
    templates.push_back(qmx_template_create('C', &id, 1));
  }
  // Up to eight links per new template, as an enrolment scores them.
  qmx_link_list list = {nullptr, nullptr, 0};
  // Template b gets min(8, b) links to random earlier templates, so the same pair can repeat. Each
  // link has a score of 0..999 and a random transform, and the local link and transform references
  // are released once the list holds the link.
  for (int b = 1; b < n; ++b) {
    for (int k = 0; k < 8 && k < b; ++k) {
      int a = static_cast<int>(rng() % b);
      qmx_transform* t = qmx_transform_create_500dpi(static_cast<int16_t>(rng() % 80) - 40,
                                                     static_cast<int16_t>(rng() % 80) - 40,
                                                     static_cast<uint8_t>(rng()));
      qmx_link* link = qmx_link_new(templates[a], templates[b], static_cast<uint16_t>(rng() % 1000), 1, t);
      qmx_link_list_insert_sorted(link, &list);
      qmx_link_release(link);
      qmx_transform_release(t);
    }
  }
  qmx_link_forest forest = {nullptr, nullptr, 0};
  for (auto _ : state) {
    qmx_link_forest_build(&list, &forest);
    int visited = 0;
    // Walks every tree of the forest from its root slot, so `visited` covers all trees.
    for (qmx_link_forest_entry* e = forest.first; e; e = e->next) {
      qmx_alignment_traverse(qmx_link_tree_root_slot(e->tree), count_visit, &visited);
    }
    benchmark::DoNotOptimize(visited);
  }
  // Teardown runs forest, then list, then templates, after the timed loop.
  qmx_link_forest_clear(&forest);
  qmx_link_list_clear(&list);
  for (auto* t : templates) qmx_template_release(t);
}
BENCHMARK(BM_LinkForest)->Arg(10)->Arg(20)->Arg(40);

}  // namespace

BENCHMARK_MAIN();
