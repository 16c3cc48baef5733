// Singular points on analytic orientation fields and ridge curvature on
// drawn lines: Poincare indices, quality and neighbourhood rules, the four
// best cores, delta angles; straight lines, arcs of known centre, images
// without line ends, a junction on the second row, the step under 0x1000.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "minutiae_curvature.h"
#include "minutiae_pipeline.h"
#include "minutiae_singular.h"
#include "qmx_math.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

// Orientation codes (64 + ridge direction, 128 a half turn) of a field that
// turns by `turns` half turns around each centre, counted along the
// clockwise walk of the Poincare index (y down).
std::vector<uint8_t> field(int32_t rows, int32_t cols, const std::vector<std::pair<double, double>>& centres,
                           double turns) {
  std::vector<uint8_t> o(static_cast<size_t>(rows) * cols);
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < cols; ++c) {
      double theta = 0;
      for (auto [cr, cc] : centres) theta += turns * std::atan2(r - cr, c - cc) / 2;
      const long v = std::lround(theta * 128 / M_PI);
      o[static_cast<size_t>(r) * cols + c] = static_cast<uint8_t>(64 + ((v % 128) + 128) % 128);
    }
  }
  return o;
}

TEST(SingularPoints, PoincareIndexOfAnalyticFields) {
  const int32_t n = 41;
  const struct {
    double turns;
    uint8_t index;
  } cases[] = {{1, QMX_SP_CORE}, {2, QMX_SP_DOUBLE_CORE}, {-1, QMX_SP_DELTA}, {0, QMX_SP_REGULAR}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.turns);
    std::vector<uint8_t> o = field(n, n, {{20, 20}}, k.turns);
    EXPECT_EQ(qmx_poincare_index(o.data(), n, 20 * n + 20), k.index);
    // Away from the centre the field is regular.
    EXPECT_EQ(qmx_poincare_index(o.data(), n, 5 * n + 30), QMX_SP_REGULAR);
    std::vector<uint8_t> quality(o.size(), 90);
    qmx_singular_point items[QMX_SINGULAR_CAPACITY];
    int32_t count = -1;
    ASSERT_EQ(qmx_singular_points(o.data(), quality.data(), n, n, items, &count, QMX_SINGULAR_CAPACITY), 0);
    if (k.index == QMX_SP_REGULAR) {
      EXPECT_EQ(count, 0);
      continue;
    }
    ASSERT_GE(count, 1);
    for (int32_t i = 0; i < count; ++i) {
      // Next to a double core the walk passes over the centre and may see a
      // single one first.
      if (k.index == QMX_SP_DOUBLE_CORE) {
        EXPECT_TRUE(items[i].type == QMX_SP_CORE || items[i].type == QMX_SP_DOUBLE_CORE);
      } else {
        EXPECT_EQ(items[i].type, k.index);
      }
      EXPECT_LE(std::abs(static_cast<int>(items[i].position % n) - 20), 1);
      EXPECT_LE(std::abs(static_cast<int>(items[i].position / n) - 20), 1);
    }
    // Quality 40 or less never yields a point.
    std::vector<uint8_t> low(o.size(), 40);
    ASSERT_EQ(qmx_singular_points(o.data(), low.data(), n, n, items, &count, QMX_SINGULAR_CAPACITY), 0);
    EXPECT_EQ(count, 0);
  }
  // Images of one or two rows give none.
  std::vector<uint8_t> o(2 * 10, 64), q(2 * 10, 90);
  qmx_singular_point items[4];
  int32_t count = -1;
  EXPECT_EQ(qmx_singular_points(o.data(), q.data(), 2, 10, items, &count, 4), 0);
  EXPECT_EQ(count, 0);
}

TEST(SingularPoints, NeighbourhoodRulesAndTheFourBestCores) {
  // Five cores, each in a region of its own quality.
  const int32_t n = 120;
  std::vector<std::pair<double, double>> centres = {{20, 20}, {20, 90}, {60, 55}, {100, 20}, {100, 95}};
  std::vector<uint8_t> f = field(n, n, centres, 1);
  std::vector<uint8_t> quality(f.size(), 45);
  const uint8_t q[5] = {50, 90, 70, 60, 80};
  for (int k = 0; k < 5; ++k) {
    for (int32_t r = -6; r <= 6; ++r) {
      for (int32_t c = -6; c <= 6; ++c) {
        quality[static_cast<size_t>(centres[k].first + r) * n + static_cast<size_t>(centres[k].second + c)] = q[k];
      }
    }
  }
  qmx_singular_point items[QMX_SINGULAR_CAPACITY];
  int32_t count = 0;
  ASSERT_EQ(qmx_singular_points(f.data(), quality.data(), n, n, items, &count, QMX_SINGULAR_CAPACITY), 0);
  ASSERT_EQ(count, 5);
  // Best quality first.
  for (int32_t i = 1; i < count; ++i) EXPECT_GE(quality[items[i - 1].position], quality[items[i].position]);
  qmx_ref_points cores{}, deltas{};
  qmx_singular_points_select(items, count, n, &cores, &deltas);
  ASSERT_EQ(cores.count, 4);
  EXPECT_EQ(deltas.count, 0);
  const int want_y[4] = {20, 100, 60, 100}, want_x[4] = {90, 95, 55, 20};
  for (int i = 0; i < 4; ++i) {
    EXPECT_LE(std::abs(cores.points[i].y - want_y[i]), 1) << i;
    EXPECT_LE(std::abs(cores.points[i].x - want_x[i]), 1) << i;
    EXPECT_EQ(cores.points[i].info_type, 1u);
  }
  // The capacity bounds what is kept.
  ASSERT_EQ(qmx_singular_points(f.data(), quality.data(), n, n, items, &count, 2), 0);
  EXPECT_EQ(count, 2);
}

TEST(SingularPoints, DeltasCarryThreeAnglesAndNullRecordsAreSkipped) {
  qmx_singular_point items[3] = {{5 * 40 + 7, QMX_SP_DELTA, 10, {0, 0}},
                                 {9 * 40 + 3, QMX_SP_CORE, 200, {0, 0}},
                                 {2 * 40 + 1, QMX_SP_DELTA, 250, {0, 0}}};
  qmx_ref_points deltas{};
  qmx_singular_points_select(items, 3, 40, nullptr, &deltas);
  ASSERT_EQ(deltas.count, 2);
  EXPECT_EQ(deltas.points[0].x, 7);
  EXPECT_EQ(deltas.points[0].y, 5);
  EXPECT_EQ(deltas.points[0].angle[0], 10);
  EXPECT_EQ(deltas.points[0].angle[1], 95);
  EXPECT_EQ(deltas.points[0].angle[2], 180);
  EXPECT_EQ(deltas.points[1].angle[1], (250 + 85) & 255);
  EXPECT_EQ(deltas.points[1].angle[2], 250 - 86);
  // A field's delta: three angles 85 and 86 apart.
  const int32_t n = 41;
  std::vector<uint8_t> o = field(n, n, {{20, 20}}, -1), q(o.size(), 90);
  qmx_singular_point found[QMX_SINGULAR_CAPACITY];
  int32_t count = 0;
  ASSERT_EQ(qmx_singular_points(o.data(), q.data(), n, n, found, &count, QMX_SINGULAR_CAPACITY), 0);
  qmx_ref_points d2{};
  qmx_singular_points_select(found, count, n, nullptr, &d2);
  ASSERT_GE(d2.count, 1);
  EXPECT_EQ(static_cast<uint8_t>(d2.points[0].angle[1] - d2.points[0].angle[0]), 85);
  EXPECT_EQ(static_cast<uint8_t>(d2.points[0].angle[0] - d2.points[0].angle[2]), 86);
}

TEST(SingularPoints, PeaksCoherenceAndDrawing) {
  const int32_t n = 41;
  std::vector<uint8_t> o = field(n, n, {{20, 20}}, 1), map(o.size(), 100);
  map[20 * n + 20] = 200;
  map[5 * n + 5] = 220;  // a peak where the field is regular
  qmx_singular_point items[4];
  int32_t count = 0;
  qmx_singular_points_from_peaks(map.data(), o.data(), n, n, items, &count, 4);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(items[0].position, 20u * n + 20);
  // A uniform field is fully coherent: -255 everywhere; around the core less.
  std::vector<uint8_t> uniform(o.size(), 100);
  std::vector<int16_t> coherence(o.size());
  ASSERT_EQ(qmx_orientation_coherence(uniform.data(), n, n, coherence.data()), 0);
  for (int16_t v : coherence) EXPECT_EQ(v, -255);
  ASSERT_EQ(qmx_orientation_coherence(o.data(), n, n, coherence.data()), 0);
  EXPECT_GT(coherence[20 * n + 20], -200);
  EXPECT_LT(coherence[5 * n + 5], coherence[20 * n + 20] - 50);
  uint8_t* drawn = nullptr;
  std::vector<uint8_t> grey(o.size(), 100);
  ASSERT_EQ(qmx_draw_singular_points(grey.data(), n, n, items, count, &drawn), 0);
  ASSERT_NE(drawn, nullptr);
  EXPECT_EQ(drawn[0], 100 + 155 / 2);
  EXPECT_EQ(drawn[20 * n + 20], 0);  // the direction line starts at the point
  tee_heap_free(drawn);
}

// ---------------------------------------------------------------------------
// Ridge curvature.

struct Thinned {
  int32_t rows, cols;
  std::vector<uint8_t> px;  // 0 skeleton, 1 background
  Thinned(int32_t r, int32_t c) : rows(r), cols(c), px(static_cast<size_t>(r) * c, 1) {}
  void set(int32_t r, int32_t c) {
    if (r >= 0 && r < rows && c >= 0 && c < cols) px[static_cast<size_t>(r) * cols + c] = 0;
  }
  // An 8-connected digital line.
  void segment(int32_t r0, int32_t c0, int32_t r1, int32_t c1) {
    const int n = std::max(std::abs(r1 - r0), std::abs(c1 - c0));
    for (int i = 0; i <= n; ++i) {
      set(static_cast<int32_t>(std::lround(r0 + (r1 - r0) * double(i) / n)),
          static_cast<int32_t>(std::lround(c0 + (c1 - c0) * double(i) / n)));
    }
  }
  // An arc of radius R around (cr, cc) from angle a0 to a1 (radians, y down),
  // one pixel per step, thinned to 8-connectivity by construction.
  void arc(double cr, double cc, double radius, double a0, double a1) {
    int32_t pr = INT32_MIN, pc = INT32_MIN;
    const int steps = static_cast<int>(std::ceil(std::fabs(a1 - a0) * radius * 3));
    for (int i = 0; i <= steps; ++i) {
      const double a = a0 + (a1 - a0) * i / steps;
      const int32_t r = static_cast<int32_t>(std::lround(cr + radius * std::sin(a)));
      const int32_t c = static_cast<int32_t>(std::lround(cc + radius * std::cos(a)));
      if (r == pr && c == pc) continue;
      set(r, c);
      pr = r;
      pc = c;
    }
    // Drop corner pixels so every point has two neighbours.
    for (int pass = 0; pass < 2; ++pass) {
      for (int32_t r = 1; r + 1 < rows; ++r) {
        for (int32_t c = 1; c + 1 < cols; ++c) {
          auto on = [&](int32_t rr, int32_t cc2) { return px[static_cast<size_t>(rr) * cols + cc2] == 0; };
          if (!on(r, c)) continue;
          if ((on(r - 1, c) && on(r, c + 1) && !on(r - 1, c + 1)) ||
              (on(r - 1, c) && on(r, c - 1) && !on(r - 1, c - 1)) ||
              (on(r + 1, c) && on(r, c + 1) && !on(r + 1, c + 1)) ||
              (on(r + 1, c) && on(r, c - 1) && !on(r + 1, c - 1))) {
            px[static_cast<size_t>(r) * cols + c] = 1;
          }
        }
      }
    }
  }
  std::array<uint8_t, 4> measure(uint32_t options = 0) {
    qmx_template_container k{};
    k.options = options;
    memset(k.curvature, 0xEE, 4);
    const qmx_curvature_image image = {nullptr, rows, cols};
    EXPECT_EQ(qmx_ridge_curvature(&image, px.data(), &k), 0);
    return {k.curvature[0], k.curvature[1], k.curvature[2], k.curvature[3]};
  }
};

// The pipeline hands byte 0 out as 64 - g (the measurement's own frame has x
// and y swapped).
uint8_t library_direction(uint8_t g) { return static_cast<uint8_t>(64 - g); }

TEST(RidgeCurvature, StraightLinesArcsAndNoLineEnds) {
  const std::array<uint8_t, 4> none = {0, 128, 0, 255};
  Thinned empty(100, 100);
  EXPECT_EQ(empty.measure(), none);
  Thinned circle(100, 100);
  circle.arc(50, 50, 30, 0, 2 * M_PI);
  EXPECT_EQ(circle.measure(), none);

  // Lines without a staircase (a slanted digital line wobbles by a few units).
  for (auto [r0, c0, r1, c1] :
       {std::array<int32_t, 4>{10, 5, 10, 94}, {5, 20, 94, 20}, {8, 8, 90, 90}, {90, 8, 8, 90}}) {
    Thinned line(100, 100);
    line.segment(r0, c0, r1, c1);
    const auto bytes = line.measure();
    EXPECT_EQ(bytes[2], 0);  // mean magnitude
    EXPECT_EQ(bytes[3], 0);
  }

  // Arcs of a third of a turn around (100, 100) facing every way: the
  // magnitude rises with the curvature, the direction points to the centre.
  for (int facing = 0; facing < 256; facing += 32) {
    int previous = -1;
    for (double radius : {90.0, 70.0, 55.0}) {
      SCOPED_TRACE(testing::Message() << "facing " << facing << " radius " << radius);
      Thinned arc(200, 200);
      const double mid = facing * M_PI / 128;  // from the centre to the arc's middle
      arc.arc(100, 100, radius, mid - M_PI / 3, mid + M_PI / 3);
      const auto bytes = arc.measure();
      EXPECT_GT(bytes[2], previous);
      previous = bytes[2];
      EXPECT_LE(qmx_angle_difference(library_direction(bytes[0]), facing + 128), 8);
    }
  }
}

TEST(RidgeCurvature, JunctionOnTheSecondRowStaysInside) {
  // Exact-size image: the knot clean-up around a junction on row 1 reads
  // nothing above row 0.
  Thinned t(40, 40);
  t.segment(1, 20, 30, 20);
  t.set(0, 19);
  t.set(0, 21);
  t.segment(1, 2, 1, 10);
  const auto bytes = t.measure();
  EXPECT_EQ(bytes[2], 0);
  // The traced line is marked 255, the knot's pixels too.
  EXPECT_EQ(t.px[20 * 40 + 20], 255);
  EXPECT_EQ(t.px[1 * 40 + 20], 255);
}

TEST(RidgeCurvature, HalfResolutionStepsOnePoint) {
  // A window of 30 points (60 x 60 image) spans a chord below 36 but above
  // 18: only the one-point step of half-resolution input samples it.
  Thinned line(60, 60);
  line.segment(10, 2, 10, 57);
  EXPECT_EQ(line.measure(0)[1], 128);  // no sample
  Thinned again(60, 60);
  again.segment(10, 2, 10, 57);
  const auto half = again.measure(QMX_EXPORT_HALF_RESOLUTION);
  EXPECT_EQ(half[1], 0);
  EXPECT_EQ(half[3], 0);

  // The sample lists themselves: (points - window) / step + 1 windows (the
  // chord of 39 pixels passes both thresholds).
  qmx_point_list points = {nullptr, 0, 0};
  std::vector<qmx_line_point> p(50);
  for (int i = 0; i < 50; ++i) p[static_cast<size_t>(i)] = {10, static_cast<int16_t>(i)};
  points.points = p.data();
  points.count = 50;
  for (int32_t step : {1, 2}) {
    qmx_sample_list samples = {nullptr, 0, 0};
    ASSERT_EQ(qmx_line_curvature_samples(&points, 50, 40, step, &samples), 0);
    EXPECT_EQ(samples.count, (50 - 40) / step + 1);
    tee_heap_free(samples.samples);
  }
}

TEST(RidgeCurvature, WithoutMemoryTheBytesStay) {
  Thinned t(100, 100);
  t.arc(100, 50, 60, -M_PI * 0.8, -M_PI * 0.2);
  const std::vector<uint8_t> source = t.px;
  qmx_template_container k{};
  fp::test::sweep_allocation_failures(
      [&] {
        t.px = source;
        memset(k.curvature, 0xEE, 4);
        const qmx_curvature_image image = {nullptr, 100, 100};
        return qmx_ridge_curvature(&image, t.px.data(), &k);
      },
      [&](int, int rc) {
        EXPECT_EQ(rc, 9);
        for (uint8_t b : k.curvature) EXPECT_EQ(b, 0xEE);
      });
}

}  // namespace
