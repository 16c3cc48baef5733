/*
 * Checks the qmx polygon and point routines against small exact references. cross, area2,
 * inside_ref, on_boundary and monotone_chain are 64-bit integer versions, and clipped_area_ref
 * clips in double precision. Randomised tests draw coordinates over several spans so that small
 * grids hit vertices and edges while large ones stress overflow. Other tests pin down growth
 * limits, boundary rules at edges and vertices, int16 extremes and allocation failure. A fixture
 * checks that every test frees all tee heap blocks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "qmx_polygon.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

using Points = std::vector<qmx_point>;

class Polygon : public ::testing::Test {
 protected:
  void SetUp() override { live_ = tee_heap_live_count(); }
  void TearDown() override { EXPECT_EQ(tee_heap_live_count(), live_) << "leak"; }
  size_t live_ = 0;
};

// Append returns the index where the new points start (0 here), or -1 when refused.
qmx_polygon* make(const Points& points) {
  qmx_polygon* p = qmx_polygon_new();
  EXPECT_EQ(qmx_polygon_append(p, points.data(), static_cast<uint16_t>(points.size())), 0);
  return p;
}

// The int arguments are narrowed to int16_t, so callers keep them within -32768..32767.
qmx_point pt(int x, int y) { return {static_cast<int16_t>(x), static_cast<int16_t>(y)}; }

// Z component of (a - o) x (b - o) in 64 bits: positive when o, a, b turn counterclockwise with y
// up, zero when collinear.
int64_t cross(qmx_point o, qmx_point a, qmx_point b) {
  return (static_cast<int64_t>(a.x) - o.x) * (static_cast<int64_t>(b.y) - o.y) -
         (static_cast<int64_t>(a.y) - o.y) * (static_cast<int64_t>(b.x) - o.x);
}

// Twice the exact signed area.
int64_t area2(const Points& p) {
  // Shoelace sum, so the square (0,0), (10,0), (10,10), (0,10) gives 200, and reversing the
  // listing flips the sign.
  int64_t s = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    const qmx_point& a = p[i];
    const qmx_point& b = p[(i + 1) % p.size()];
    s += static_cast<int64_t>(a.x) * b.y - static_cast<int64_t>(a.y) * b.x;
  }
  return s;
}

// Points on the left, bottom and top edges and at the corners count as inside, while those on the
// right edge do not, apart from the corner (10,10). The mean point is the vertex average (5,5).
TEST_F(Polygon, SquareAreaAndPointCases) {
  const Points square = {pt(0, 0), pt(10, 0), pt(10, 10), pt(0, 10)};
  qmx_polygon* p = make(square);
  EXPECT_EQ(qmx_polygon_area(p), 100);
  EXPECT_EQ(qmx_polygon_signed_area(p), 100);
  qmx_point mean = qmx_polygon_mean_point(p);
  EXPECT_EQ(mean.x, 5);
  EXPECT_EQ(mean.y, 5);
  const struct {
    int x, y, inside;
  } cases[] = {{5, 5, 1}, {0, 0, 1}, {10, 10, 1}, {0, 5, 1}, {5, 0, 1}, {5, 10, 1},
               {10, 5, 0},  // the ray starts on the right edge
               {15, 5, 0}, {-1, 5, 0}, {5, -1, 0}, {5, 11, 0}, {-5, 0, 0}, {-5, 10, 0}, {11, 10, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(qmx_point_in_polygon_at(pt(c.x, c.y), p), c.inside) << c.x << "," << c.y;
  }
  // The same square listed the other way round.
  Points reversed(square.rbegin(), square.rend());
  for (const auto& c : cases) {
    EXPECT_EQ(qmx_point_in_polygon(pt(c.x, c.y), reversed.data(), 4), c.inside) << c.x << "," << c.y;
  }
  // Fewer than three points enclose nothing, so a two-point list gives 0.
  EXPECT_EQ(qmx_points_signed_area(reversed.data(), 4), -100);
  EXPECT_EQ(qmx_point_in_polygon(pt(0, 0), square.data(), 2), 0);
  qmx_polygon_free(p);
}

TEST_F(Polygon, RayAlongAHorizontalEdgeOutsideThePolygonCountsNothing) {
  // The row of the rectangle's edge, left of it, is outside: the two vertical
  // edges and the horizontal edge touch the ray, which passes the rectangle by.
  const Points rect = {pt(10, 0), pt(20, 0), pt(20, 5), pt(10, 5)};
  // Both the top and bottom edge rows, left of the rectangle, count as outside.
  EXPECT_EQ(qmx_point_in_polygon(pt(5, 5), rect.data(), 4), 0);
  EXPECT_EQ(qmx_point_in_polygon(pt(5, 0), rect.data(), 4), 0);
  EXPECT_EQ(qmx_point_in_polygon(pt(15, 5), rect.data(), 4), 1);
  // A ray through a peak vertex, and through a vertex where the boundary goes on.
  const Points diamond = {pt(10, 0), pt(20, 10), pt(10, 20), pt(0, 10)};
  EXPECT_EQ(qmx_point_in_polygon(pt(-5, 0), diamond.data(), 4), 0);
  EXPECT_EQ(qmx_point_in_polygon(pt(-5, 10), diamond.data(), 4), 0);
  EXPECT_EQ(qmx_point_in_polygon(pt(5, 10), diamond.data(), 4), 1);
}

// Even-odd test for points on no edge, in 64-bit arithmetic.
bool inside_ref(qmx_point p, const Points& poly) {
  bool in = false;
  for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const qmx_point& a = poly[i];
    const qmx_point& b = poly[j];
    // The half-open test a.y > p.y counts a vertex on the ray's row for only one of its two edges.
    if ((a.y > p.y) != (b.y > p.y)) {
      // x of the edge at p.y compared with p.x, without division.
      int64_t lhs = (static_cast<int64_t>(p.x) - a.x) * (static_cast<int64_t>(b.y) - a.y);
      int64_t rhs = (static_cast<int64_t>(b.x) - a.x) * (static_cast<int64_t>(p.y) - a.y);
      // Multiplying p.x < x_edge by (b.y - a.y) reverses the inequality when the edge runs
      // downward. Each edge crossing right of p toggles the result.
      if ((b.y > a.y) ? lhs < rhs : lhs > rhs) in = !in;
    }
  }
  return in;
}

// True when p is collinear with some edge and inside that edge's bounding box, i.e. on the segment
// itself.
bool on_boundary(qmx_point p, const Points& poly) {
  for (size_t i = 0; i < poly.size(); ++i) {
    qmx_point a = poly[i], b = poly[(i + 1) % poly.size()];
    if (cross(a, b, p) == 0 && std::min(a.x, b.x) <= p.x && p.x <= std::max(a.x, b.x) &&
        std::min(a.y, b.y) <= p.y && p.y <= std::max(a.y, b.y))
      return true;
  }
  return false;
}

TEST_F(Polygon, PointInPolygonAgreesWithAnEvenOddReferenceAtAnyScale) {
  std::mt19937 rng(17);
  for (int span : {12, 200, 30000}) {  // small grids hit vertices and edges often; wide ones would wrap 32 bits
    std::uniform_int_distribution<int> coord(-span, span);
    for (int trial = 0; trial < 400; ++trial) {
      // Three to ten random vertices, so polygons may self-intersect, which the even-odd reference
      // still decides.
      Points poly(3 + rng() % 8);
      for (auto& q : poly) q = pt(coord(rng), coord(rng));
      for (int k = 0; k < 60; ++k) {
        // A third of the probes share a vertex's y, with x near another vertex, to put the ray
        // through vertices.
        qmx_point p = k % 3 == 0 ? pt(poly[rng() % poly.size()].x + coord(rng) % 3, poly[rng() % poly.size()].y)
                                 : pt(coord(rng), coord(rng));
        // Boundary points are skipped because the reference gives no rule for them.
        if (on_boundary(p, poly)) continue;
        ASSERT_EQ(qmx_point_in_polygon(p, poly.data(), static_cast<int32_t>(poly.size())), inside_ref(p, poly) ? 1 : 0)
            << "span " << span << " trial " << trial;
      }
    }
  }
}

// Capacity starts at 0, becomes 4 on the first point and doubles to 8. Append returns the start
// index: 1, then 3, then 65003.
TEST_F(Polygon, AppendGrowsRemoveShiftsAndLimitsHold) {
  qmx_polygon* p = qmx_polygon_new();
  EXPECT_EQ(p->count, 0);
  EXPECT_EQ(p->capacity, 0);
  EXPECT_EQ(p->points, nullptr);
  EXPECT_EQ(qmx_polygon_append_point(p, pt(1, 2)), 0);
  EXPECT_EQ(p->capacity, 4);
  Points three = {pt(3, 4), pt(5, 6), pt(7, 8)};
  EXPECT_EQ(qmx_polygon_append(p, three.data(), 3), 1);  // a full array grows too
  EXPECT_EQ(p->capacity, 8);
  EXPECT_EQ(p->count, 4);
  // Index 4 is one past the last point and -1 is negative, so both removals are ignored; remove(1)
  // shifts the rest down.
  qmx_polygon_remove(p, 4);
  qmx_polygon_remove(p, -1);
  EXPECT_EQ(p->count, 4);
  qmx_polygon_remove(p, 1);
  ASSERT_EQ(p->count, 3);
  EXPECT_EQ(p->points[1].x, 5);
  EXPECT_EQ(p->points[2].y, 8);

  // 65535 points at most; a refused append leaves the polygon as it was.
  Points many(65000, pt(1, 1));
  EXPECT_EQ(qmx_polygon_append(p, many.data(), 65000), 3);
  EXPECT_EQ(p->count, 65003);
  EXPECT_GE(p->capacity, 65003);
  Points more(600, pt(2, 2));
  // 65003 + 600 exceeds 65535, so nothing is added. 532 more fill the limit exactly, and capacity
  // stops at 65535 rather than doubling.
  EXPECT_EQ(qmx_polygon_append(p, more.data(), 600), -1);
  EXPECT_EQ(p->count, 65003);
  EXPECT_EQ(qmx_polygon_append(p, more.data(), 532), 65003);
  EXPECT_EQ(p->count, 65535);
  EXPECT_EQ(p->capacity, 65535);
  EXPECT_EQ(qmx_polygon_append_point(p, pt(0, 0)), -1);
  qmx_polygon_free(p);
  qmx_polygon_free(nullptr);

  // Failed growth keeps the old points.
  p = make({pt(1, 1), pt(2, 2), pt(3, 3), pt(4, 4)});
  // With the first allocation failing, growing beyond capacity 4 fails, and the four points stay
  // in place.
  tee_heap_fail_nth(1);
  EXPECT_EQ(qmx_polygon_append_point(p, pt(9, 9)), -1);
  tee_heap_fail_nth(0);
  EXPECT_EQ(p->count, 4);
  EXPECT_EQ(p->points[3].x, 4);
  qmx_polygon_free(p);
}

TEST_F(Polygon, ExtremeCoordinatesDoNotWrap) {
  const qmx_point a = pt(32767, -32768), b = pt(-32768, 32767);
  // 32767 * 32767 - 32768 * 32768 is -65535, and halving truncates toward zero to -32767.
  EXPECT_EQ(qmx_half_cross(a, b), (32767LL * 32767 - (-32768LL) * (-32768)) / 2);
  // The right edge stays left of x = 32767, where the test ray ends.
  const Points big = {pt(-32768, -32768), pt(32766, -32768), pt(32766, 32767), pt(-32768, 32767)};
  qmx_polygon* p = make(big);
  // Width 32766 + 32768 = 65534 times height 32767 + 32768 = 65535, which needs 64 bits.
  EXPECT_EQ(qmx_polygon_area(p), 65534LL * 65535);
  EXPECT_EQ(qmx_point_in_polygon_at(pt(0, 0), p), 1);
  EXPECT_EQ(qmx_point_in_polygon_at(pt(-32768, 0), p), 1);
  EXPECT_EQ(qmx_point_in_polygon_at(pt(32766, 0), p), 0);
  qmx_point mean = qmx_polygon_mean_point(p);
  // x averages (-32768 + 32766 + 32766 - 32768) / 4 = -1. y averages -2 / 4, which truncates to 0.
  EXPECT_EQ(mean.x, -1);
  EXPECT_EQ(mean.y, 0);
  qmx_polygon_free(p);
  // A point exactly at the radius is outside, as (3,4) against radius 5 also shows. 65535 squared
  // exceeds 32 bits.
  EXPECT_EQ(qmx_point_in_circle(pt(32767, 0), {pt(-32768, 0), 65535}), 0);
  EXPECT_EQ(qmx_point_in_circle(pt(32766, 0), {pt(-32768, 0), 65535}), 1);
  EXPECT_EQ(qmx_point_in_circle(pt(3, 4), {pt(0, 0), 5}), 0);
  EXPECT_EQ(qmx_point_in_circle(pt(3, 3), {pt(0, 0), 5}), 1);
  EXPECT_EQ(qmx_same_side(pt(-32768, 0), pt(32767, 0), pt(0, 32767), pt(0, -32768)), 0);
  // (5,0) lies on the line, and a point on the line counts as on the same side.
  EXPECT_EQ(qmx_same_side(pt(-32768, 0), pt(32767, 0), pt(0, 32767), pt(5, 0)), 1);
  EXPECT_EQ(qmx_segments_cross(pt(-32768, 0), pt(32767, 0), pt(0, 32767), pt(0, -32768)), 1);
  EXPECT_EQ(qmx_segments_cross(pt(0, 0), pt(10, 0), pt(10, 5), pt(10, -5)), 0);  // touching is no crossing
}

// Andrew's monotone chain without collinear points: the vertices of the hull.
Points monotone_chain(Points p) {
  // Sorts by x then y and drops duplicates, then builds the lower and upper chains, popping on
  // cross <= 0 so collinear points are left out.
  std::sort(p.begin(), p.end(), [](qmx_point a, qmx_point b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
  p.erase(std::unique(p.begin(), p.end(), [](qmx_point a, qmx_point b) { return a.x == b.x && a.y == b.y; }),
          p.end());
  if (p.size() < 3) return p;
  Points h(2 * p.size());
  size_t k = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    while (k >= 2 && cross(h[k - 2], h[k - 1], p[i]) <= 0) --k;
    h[k++] = p[i];
  }
  for (size_t i = p.size() - 1, t = k + 1; i > 0; --i) {
    while (k >= t && cross(h[k - 2], h[k - 1], p[i - 1]) <= 0) --k;
    h[k++] = p[i - 1];
  }
  // The last point pushed repeats the first one, so k - 1 vertices remain.
  h.resize(k - 1);
  return h;
}

TEST_F(Polygon, ConvexHullAgreesWithAMonotoneChainReference) {
  std::mt19937 rng(23);
  for (int span : {6, 50, 1000, 32000}) {
    std::uniform_int_distribution<int> coord(-span, span);
    for (int trial = 0; trial < 300; ++trial) {
      Points points(3 + rng() % 60);
      for (auto& q : points) q = pt(coord(rng), coord(rng));
      Points ref = monotone_chain(points);
      // The reference keeps fewer than three vertices when all points are collinear or equal, and
      // those inputs are skipped.
      if (ref.size() < 3) continue;
      int32_t count = 0;
      // The returned array is on the tee heap and is freed with tee_heap_free. The hull may keep
      // collinear boundary points, so the checks compare vertices, boundary and area rather than
      // exact lists.
      qmx_point* hull = qmx_convex_hull(points.data(), static_cast<int32_t>(points.size()), &count);
      ASSERT_NE(hull, nullptr);
      Points got(hull, hull + count);
      tee_heap_free(hull);
      // Every vertex of the reference is on the hull, every hull point is on
      // the reference's boundary, and both enclose the same area.
      for (const auto& v : ref) {
        EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](qmx_point g) { return g.x == v.x && g.y == v.y; }))
            << "span " << span << " trial " << trial << " misses (" << v.x << "," << v.y << ")";
      }
      for (const auto& g : got) EXPECT_TRUE(on_boundary(g, ref)) << "span " << span << " trial " << trial;
      EXPECT_EQ(area2(got), area2(ref)) << "span " << span << " trial " << trial;
    }
  }
}

TEST_F(Polygon, ConvexHullSmallCases) {
  const Points square_centre = {pt(5, 5), pt(0, 0), pt(10, 0), pt(10, 10), pt(0, 10)};
  qmx_polygon* hull = qmx_polygon_convex_hull(square_centre.data(), 5);
  ASSERT_NE(hull, nullptr);
  ASSERT_EQ(hull->count, 4);
  // Capacity equals the input count of 5, while the interior point (5,5) is dropped and the hull
  // starts at (0,0).
  EXPECT_EQ(hull->capacity, 5);
  EXPECT_EQ(hull->points[0].x, 0);
  EXPECT_EQ(hull->points[0].y, 0);
  EXPECT_EQ(qmx_polygon_area(hull), 100);
  qmx_polygon_free(hull);

  const Points edge_point = {pt(0, 0), pt(10, 0), pt(5, 0), pt(10, 10), pt(0, 10)};
  hull = qmx_polygon_convex_hull(edge_point.data(), 5);
  EXPECT_EQ(hull->count, 5);  // a point on a hull edge stays on the hull
  qmx_polygon_free(hull);

  const Points two = {pt(3, 9), pt(7, 2)};
  hull = qmx_polygon_convex_hull(two.data(), 2);
  ASSERT_EQ(hull->count, 2);
  EXPECT_EQ(hull->points[0].y, 2);  // the lower point first
  EXPECT_EQ(hull->points[1].y, 9);
  EXPECT_EQ(qmx_polygon_area(hull), 0);
  qmx_polygon_free(hull);

  hull = qmx_polygon_convex_hull(two.data(), 1);
  ASSERT_EQ(hull->count, 1);
  qmx_polygon_free(hull);
  // Zero points still give a polygon, only an empty one. The array form instead returns null and
  // sets count to 0.
  hull = qmx_polygon_convex_hull(two.data(), 0);
  ASSERT_NE(hull, nullptr);
  EXPECT_EQ(hull->count, 0);
  EXPECT_EQ(qmx_polygon_area(hull), 0);
  qmx_polygon_free(hull);
  int32_t count = 7;
  EXPECT_EQ(qmx_convex_hull(two.data(), 0, &count), nullptr);
  EXPECT_EQ(count, 0);
}

// Exact-enough reference: clip in double precision with true intersection points.
using DPoints = std::vector<std::pair<double, double>>;
double dcross(std::pair<double, double> o, std::pair<double, double> a, std::pair<double, double> b) {
  return (a.first - o.first) * (b.second - o.second) - (a.second - o.second) * (b.first - o.first);
}
// Clips subject against each clipper edge in turn. orient makes the inside the left side of each
// edge for either turning sense, and points on an edge are kept. t is where the signed distance
// crosses zero between prev and cur. Clipping stops once nothing is left, and the absolute area is
// returned.
double clipped_area_ref(const Points& subject, const Points& clipper) {
  DPoints out;
  for (auto q : subject) out.emplace_back(q.x, q.y);
  double orient = area2(clipper) > 0 ? 1 : -1;
  for (size_t i = 0; i < clipper.size() && !out.empty(); ++i) {
    std::pair<double, double> a(clipper[i].x, clipper[i].y);
    std::pair<double, double> b(clipper[(i + 1) % clipper.size()].x, clipper[(i + 1) % clipper.size()].y);
    DPoints in = out;
    out.clear();
    for (size_t k = 0; k < in.size(); ++k) {
      auto cur = in[k], prev = in[(k + in.size() - 1) % in.size()];
      double sc = dcross(a, b, cur) * orient, sp = dcross(a, b, prev) * orient;
      if ((sc >= 0) != (sp >= 0)) {
        double t = sp / (sp - sc);
        out.emplace_back(prev.first + t * (cur.first - prev.first), prev.second + t * (cur.second - prev.second));
      }
      if (sc >= 0) out.push_back(cur);
    }
  }
  double s = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    auto p = out[i], q = out[(i + 1) % out.size()];
    s += p.first * q.second - p.second * q.first;
  }
  return std::fabs(s) / 2;
}

double perimeter(const Points& p) {
  double s = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    auto a = p[i], b = p[(i + 1) % p.size()];
    s += std::hypot(a.x - b.x, a.y - b.y);
  }
  return s;
}

// Takes the hull of 4 to 23 points in a square around the centre. It may have fewer than three
// vertices, which callers skip.
Points random_convex(std::mt19937& rng, int cx, int cy, int radius) {
  std::uniform_int_distribution<int> d(-radius, radius);
  Points cloud(4 + rng() % 20);
  for (auto& q : cloud) q = pt(cx + d(rng), cy + d(rng));
  Points hull = monotone_chain(cloud);
  if (rng() % 2) std::reverse(hull.begin(), hull.end());  // either turning sense
  return hull;
}

TEST_F(Polygon, ClippingAreaAgreesWithAnExactReference) {
  std::mt19937 rng(29);
  int compared = 0;
  for (int radius : {20, 150, 2000}) {
    for (int trial = 0; trial < 300; ++trial) {
      Points s = random_convex(rng, 0, 0, radius);
      // The clipper's centre is drawn in [-radius, radius), so the two polygons overlap in part,
      // fully or not at all.
      Points c = random_convex(rng, static_cast<int>(rng() % (2 * radius)) - radius,
                               static_cast<int>(rng() % (2 * radius)) - radius, radius);
      if (s.size() < 3 || c.size() < 3) continue;
      qmx_polygon* ps = make(s);
      qmx_polygon* pc = make(c);
      qmx_polygon* r = qmx_polygon_intersect(ps, pc);
      ASSERT_NE(r, nullptr);
      Points got(r->points, r->points + r->count);
      double want = clipped_area_ref(s, c);
      // Intersection vertices are rounded to integers, which moves the boundary by about a unit.
      // The allowed area error therefore grows with the perimeter and the vertex count.
      double tolerance = 2 * perimeter(got) + got.size() + 2;
      EXPECT_NEAR(static_cast<double>(qmx_polygon_area(r)), want, tolerance)
          << "radius " << radius << " trial " << trial;
      // No consecutive repeats, the closing pair included.
      for (size_t i = 0; got.size() > 1 && i < got.size(); ++i) {
        const auto& a = got[i];
        const auto& b = got[(i + 1) % got.size()];
        EXPECT_FALSE(a.x == b.x && a.y == b.y);
      }
      ++compared;
      for (auto* q : {ps, pc, r}) qmx_polygon_free(q);
    }
  }
  // More than 800 of the 900 trials must reach the comparison, so skipped degenerate polygons stay
  // rare.
  EXPECT_GT(compared, 800);
}

TEST_F(Polygon, IntersectionOfItselfAndOfDisjointOrEmptyPolygons) {
  const Points square = {pt(0, 0), pt(10, 0), pt(10, 10), pt(0, 10)};
  qmx_polygon* p = make(square);
  qmx_polygon* self = qmx_polygon_intersect(p, p);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->count, 4);
  EXPECT_EQ(qmx_polygon_area(self), 100);
  // The corners are compared as a set, so the result may start at any corner and run in either
  // order.
  std::set<std::pair<int, int>> corners;
  for (int i = 0; i < self->count; ++i) corners.insert({self->points[i].x, self->points[i].y});
  EXPECT_EQ(corners, (std::set<std::pair<int, int>>{{0, 0}, {10, 0}, {10, 10}, {0, 10}}));

  qmx_polygon* far = make({pt(20, 20), pt(30, 20), pt(30, 30), pt(20, 30)});
  qmx_polygon* none = qmx_polygon_intersect(p, far);
  ASSERT_NE(none, nullptr);  // disjoint: an empty polygon, area 0
  EXPECT_EQ(none->count, 0);
  EXPECT_EQ(qmx_polygon_area(none), 0);
  qmx_polygon* empty = qmx_polygon_new();
  // An empty or null operand on either side gives an empty polygon, not null.
  for (auto* r : {qmx_polygon_intersect(empty, p), qmx_polygon_intersect(p, empty), qmx_polygon_intersect(nullptr, p)}) {
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->count, 0);
    qmx_polygon_free(r);
  }
  // A clipper of two points encloses nothing.
  qmx_polygon* segment = make({pt(0, 0), pt(10, 10)});
  qmx_polygon* r = qmx_polygon_intersect(p, segment);
  EXPECT_EQ(r->count, 0);
  for (auto* q : {p, self, far, none, empty, segment, r}) qmx_polygon_free(q);
}

TEST_F(Polygon, AllocationFailuresGiveNullAndLeakNothing) {
  const Points a = {pt(0, 0), pt(40, 0), pt(40, 40), pt(0, 40), pt(-5, 20)};
  const Points b = {pt(20, -10), pt(60, 20), pt(20, 50)};
  qmx_polygon* pa = make(a);
  qmx_polygon* pb = make(b);
  // Every allocation inside the intersection can fail and must make it return null. The fixture's
  // TearDown catches any leak along those paths.
  int failures = fp::test::sweep_allocation_failures(
      [&] {
        qmx_polygon* r = qmx_polygon_intersect(pa, pb);
        int ok = r != nullptr;
        qmx_polygon_free(r);
        return ok;
      },
      [](int, int ok) { EXPECT_EQ(ok, 0); });
  EXPECT_GT(failures, 3);
  failures = fp::test::sweep_allocation_failures(
      [&] {
        qmx_polygon* r = qmx_polygon_convex_hull(a.data(), 5);
        int ok = r != nullptr;
        qmx_polygon_free(r);
        return ok;
      },
      [](int, int ok) { EXPECT_EQ(ok, 0); });
  EXPECT_EQ(failures, 3);  // polygon, hull array, sort records
  qmx_polygon_free(pa);
  qmx_polygon_free(pb);
}

}  // namespace
