#include "qmx_polygon.h"

#include <cstring>

#include "qmx_context.h"

namespace {

constexpr int32_t kMaxPoints = 65535;

int64_t cross(int64_t ux, int64_t uy, int64_t vx, int64_t vy) { return ux * vy - uy * vx; }

// Sign of the cross product of (b - a) and (p - a): which side of the line a-b p lies on.
int side(qmx_point a, qmx_point b, qmx_point p) {
  int64_t c = cross(b.x - a.x, b.y - a.y, p.x - a.x, p.y - a.y);
  return (c > 0) - (c < 0);
}

bool same_point(qmx_point a, qmx_point b) { return a.x == b.x && a.y == b.y; }

}  // namespace

qmx_polygon* qmx_polygon_new(void) {
  qmx_polygon* polygon = static_cast<qmx_polygon*>(malloc(sizeof(qmx_polygon)));
  if (!polygon) return nullptr;
  polygon->points = nullptr;
  polygon->count = 0;
  polygon->capacity = 0;
  return polygon;
}

void qmx_polygon_free(qmx_polygon* polygon) {
  if (!polygon) return;
  free(polygon->points);
  free(polygon);
}

int32_t qmx_polygon_append(qmx_polygon* polygon, const qmx_point* points, uint16_t n) {
  if (!polygon || (n && !points)) return QMX_POLYGON_APPEND_FAILED;
  int32_t previous = polygon->count;
  int32_t needed = previous + n;
  if (needed > kMaxPoints) return QMX_POLYGON_APPEND_FAILED;
  if (needed >= polygon->capacity && !(needed == kMaxPoints && polygon->capacity == kMaxPoints)) {
    int32_t grown = polygon->capacity < 2 ? 4 : 2 * polygon->capacity;
    if (grown < polygon->capacity + n) grown = polygon->capacity + n;
    if (grown > kMaxPoints) grown = kMaxPoints;
    qmx_point* array = static_cast<qmx_point*>(malloc(sizeof(qmx_point) * static_cast<size_t>(grown)));
    if (!array) return QMX_POLYGON_APPEND_FAILED;
    if (previous) memcpy(array, polygon->points, sizeof(qmx_point) * static_cast<size_t>(previous));
    free(polygon->points);
    polygon->points = array;
    polygon->capacity = static_cast<uint16_t>(grown);
  }
  if (n) memcpy(polygon->points + previous, points, sizeof(qmx_point) * n);
  polygon->count = needed;
  return previous;
}

int32_t qmx_polygon_append_point(qmx_polygon* polygon, qmx_point point) {
  return qmx_polygon_append(polygon, &point, 1);
}

void qmx_polygon_remove(qmx_polygon* polygon, int32_t index) {
  if (!polygon || index < 0 || index >= polygon->count) return;
  memmove(polygon->points + index, polygon->points + index + 1,
          sizeof(qmx_point) * static_cast<size_t>(polygon->count - index - 1));
  polygon->count--;
}

int32_t qmx_half_cross(qmx_point a, qmx_point b) {
  return static_cast<int32_t>((static_cast<int64_t>(b.y) * a.x - static_cast<int64_t>(a.y) * b.x) / 2);
}

int64_t qmx_points_signed_area(const qmx_point* points, int32_t n) {
  if (!points || n <= 2) return 0;
  int64_t area = qmx_half_cross(points[n - 1], points[0]);
  for (int32_t i = 0; i + 1 < n; ++i) area += qmx_half_cross(points[i], points[i + 1]);
  return area;
}

int64_t qmx_polygon_signed_area(const qmx_polygon* polygon) {
  return polygon ? qmx_points_signed_area(polygon->points, polygon->count) : 0;
}

int64_t qmx_polygon_area(const qmx_polygon* polygon) {
  int64_t area = qmx_polygon_signed_area(polygon);
  return area < 0 ? -area : area;
}

qmx_point qmx_polygon_mean_point(const qmx_polygon* polygon) {
  if (!polygon || polygon->count <= 0) return {0, 0};
  int64_t sx = 0;
  int64_t sy = 0;
  for (int32_t i = 0; i < polygon->count; ++i) {
    sx += polygon->points[i].x;
    sy += polygon->points[i].y;
  }
  return {static_cast<int16_t>(sx / polygon->count), static_cast<int16_t>(sy / polygon->count)};
}

int qmx_same_side(qmx_point a, qmx_point b, qmx_point p, qmx_point q) {
  return side(a, b, p) * side(a, b, q) >= 0 ? 1 : 0;
}

int qmx_segments_cross(qmx_point a1, qmx_point a2, qmx_point b1, qmx_point b2) {
  return side(a1, a2, b1) * side(a1, a2, b2) < 0 && side(b1, b2, a1) * side(b1, b2, a2) < 0 ? 1 : 0;
}

int qmx_point_in_polygon(qmx_point point, const qmx_point* points, int32_t n) {
  if (!points || n < 3) return 0;
  // Edge i runs from point i to the next, the last back to the first (no
  // division per edge: keypoint counts call this thousands of times a match).
  for (int32_t i = 0; i < n; ++i) {
    qmx_point e0 = points[i];
    qmx_point e1 = points[i + 1 < n ? i + 1 : 0];
    if (same_point(e0, point)) return 1;
    // A point on a horizontal edge is inside (the ray would run along it).
    if (e0.y == point.y && e1.y == point.y && static_cast<int64_t>(point.x - e0.x) * (point.x - e1.x) <= 0) return 1;
  }
  const qmx_point ray_end = {32767, point.y};
  int32_t crossings = 0;
  for (int32_t i = 0; i < n; ++i) {
    qmx_point e0 = points[i];
    qmx_point e1 = points[i + 1 < n ? i + 1 : 0];
    if (e0.y == e1.y) continue;  // a horizontal edge never crosses the ray, it can only run along it
    // The ray lies on the line y = point.y and runs right: the edge can cross
    // it only with its ends strictly on either side of that line (the first
    // half of qmx_segments_cross, read off without its products). Most edges
    // of a polygon lie wholly above or below a point.
    const bool straddles = (e0.y < point.y && e1.y > point.y) || (e0.y > point.y && e1.y < point.y);
    if (straddles && qmx_segments_cross(point, ray_end, e0, e1)) {
      ++crossings;
      continue;
    }
    // An edge that touches the ray with its upper end counts once, so that a
    // ray through a vertex counts the two edges there as one crossing, or as
    // none at a peak.
    qmx_point upper = e0.y > e1.y ? e0 : e1;
    if (upper.y == point.y && upper.x > point.x && upper.x < 32767) ++crossings;
  }
  return crossings & 1;
}

int qmx_point_in_polygon_at(qmx_point point, const qmx_polygon* polygon) {
  return polygon ? qmx_point_in_polygon(point, polygon->points, polygon->count) : 0;
}

int qmx_point_in_circle(qmx_point point, qmx_circle circle) {
  int64_t dx = point.x - circle.centre.x;
  int64_t dy = point.y - circle.centre.y;
  return dx * dx + dy * dy < static_cast<int64_t>(circle.radius) * circle.radius ? 1 : 0;
}

namespace {

// Sort record of the hull: the point's offset from the pivot and its squared distance.
struct HullRecord {
  int32_t index;
  int32_t dx;
  int32_t dy;
  int64_t distance;  // 64 bits so that far points cannot wrap
};

// By angle around the pivot, then by distance. Every point lies at or above
// the pivot (at an angle in [0, pi)), so the exact cross product orders the
// angles; a point on the pivot itself comes first.
int compare_hull_records(const void* a, const void* b) {
  const auto* p = static_cast<const HullRecord*>(a);
  const auto* q = static_cast<const HullRecord*>(b);
  bool p_zero = p->distance == 0;
  bool q_zero = q->distance == 0;
  if (p_zero || q_zero) return p_zero == q_zero ? 0 : (p_zero ? -1 : 1);
  int64_t c = cross(p->dx, p->dy, q->dx, q->dy);
  if (c != 0) return c > 0 ? -1 : 1;
  if (p->distance != q->distance) return p->distance < q->distance ? -1 : 1;
  return 0;
}

}  // namespace

qmx_point* qmx_convex_hull(const qmx_point* points, int32_t n, int32_t* count) {
  if (count) *count = 0;
  if (!points || n <= 0) return nullptr;
  qmx_point* hull = static_cast<qmx_point*>(malloc(sizeof(qmx_point) * static_cast<size_t>(n)));
  if (!hull) return nullptr;
  int32_t pivot = 0;
  for (int32_t i = 1; i < n; ++i) {
    if (points[i].y < points[pivot].y || (points[i].y == points[pivot].y && points[i].x < points[pivot].x)) pivot = i;
  }
  if (n == 1) {
    hull[0] = points[0];
    if (count) *count = 1;
    return hull;
  }
  HullRecord* records = static_cast<HullRecord*>(malloc(sizeof(HullRecord) * static_cast<size_t>(n - 1)));
  if (!records) {
    free(hull);
    return nullptr;
  }
  const qmx_point p0 = points[pivot];
  int32_t m = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (i == pivot) continue;
    int32_t dx = points[i].x - p0.x;
    int32_t dy = points[i].y - p0.y;
    records[m++] = {i, dx, dy, static_cast<int64_t>(dx) * dx + static_cast<int64_t>(dy) * dy};
  }
  qmx_shell_sort(records, static_cast<size_t>(m), sizeof(HullRecord), compare_hull_records);
  int32_t top = 0;
  hull[top++] = p0;
  for (int32_t k = 0; k < m; ++k) {
    qmx_point p = points[records[k].index];
    // A repeated point adds nothing, and kept on the stack it would hide the
    // turn of the points around it.
    if (same_point(p, hull[top - 1])) continue;
    // Drop the last point while it makes a clockwise turn; collinear points
    // stay, and the first sorted point is never dropped.
    while (top > 2) {
      qmx_point a = hull[top - 2];
      qmx_point b = hull[top - 1];
      if (cross(b.x - a.x, b.y - a.y, p.x - b.x, p.y - b.y) >= 0) break;
      --top;
    }
    hull[top++] = p;
  }
  free(records);
  if (count) *count = top;
  return hull;
}

qmx_polygon* qmx_polygon_convex_hull(const qmx_point* points, int32_t n) {
  qmx_polygon* polygon = qmx_polygon_new();
  if (!polygon || n <= 0) return polygon;
  int32_t count = 0;
  qmx_point* hull = qmx_convex_hull(points, n, &count);
  if (!hull || count > kMaxPoints) {
    free(hull);
    qmx_polygon_free(polygon);
    return nullptr;
  }
  polygon->points = hull;
  polygon->count = count;
  polygon->capacity = static_cast<uint16_t>(n < kMaxPoints ? n : kMaxPoints);
  return polygon;
}

namespace {

// Position of p against the clipping edge a-b: 1 inside (the clipper's own
// turning sense), 0 on the edge's line, -1 outside.
int edge_side(qmx_point a, qmx_point b, qmx_point p, int orientation) {
  int64_t c = cross(b.x - a.x, b.y - a.y, p.x - b.x, p.y - b.y);
  return ((c > 0) - (c < 0)) * orientation;
}

// One clipping pass of `in` by the edge a-b into `out` (emptied first).
bool clip_pass(const qmx_polygon* in, qmx_point a, qmx_point b, int orientation, qmx_polygon* out) {
  out->count = 0;
  if (in->count == 0) return true;
  const int64_t ex = b.x - a.x;
  const int64_t ey = b.y - a.y;
  qmx_point previous = in->points[in->count - 1];
  int previous_side = edge_side(a, b, previous, orientation);
  if (previous_side >= 0 && qmx_polygon_append_point(out, previous) < 0) return false;
  for (int32_t i = 0; i < in->count; ++i) {
    qmx_point current = in->points[i];
    int current_side = edge_side(a, b, current, orientation);
    if (previous_side * current_side < 0) {
      int64_t dx = current.x - previous.x;
      int64_t dy = current.y - previous.y;
      int64_t numerator = (ey * (a.x - previous.x) - ex * (a.y - previous.y)) * 4096;
      int64_t denominator = ey * dx - ex * dy;
      int64_t s = numerator / denominator;
      if (s >= 1 && s <= 4095) {
        qmx_point crossing = {static_cast<int16_t>(previous.x + ((dx * s) >> 12)),
                              static_cast<int16_t>(previous.y + ((dy * s) >> 12))};
        if (qmx_polygon_append_point(out, crossing) < 0) return false;
      }
    }
    if (current_side >= 0 && i != in->count - 1 && qmx_polygon_append_point(out, current) < 0) return false;
    previous = current;
    previous_side = current_side;
  }
  return true;
}

}  // namespace

qmx_polygon* qmx_polygon_intersect(const qmx_polygon* subject, const qmx_polygon* clipper) {
  qmx_polygon* result = qmx_polygon_new();
  qmx_polygon* spare = qmx_polygon_new();
  if (!result || !spare) {
    qmx_polygon_free(result);
    qmx_polygon_free(spare);
    return nullptr;
  }
  if (!subject || !clipper || subject->count == 0 || clipper->count < 3) {
    qmx_polygon_free(spare);
    return result;
  }
  const qmx_point* c = clipper->points;
  const int32_t n = clipper->count;
  int64_t turn = cross(c[1].x - c[0].x, c[1].y - c[0].y, c[2].x - c[1].x, c[2].y - c[1].y);
  const int orientation = (turn > 0) - (turn < 0);
  if (qmx_polygon_append(result, subject->points, static_cast<uint16_t>(subject->count)) < 0) {
    qmx_polygon_free(result);
    qmx_polygon_free(spare);
    return nullptr;
  }
  // Edges (last, first), then (0, 1), (1, 2), ..., (n - 2, n - 1).
  for (int32_t e = -1; e < n - 1 && result->count > 0; ++e) {
    qmx_point a = e < 0 ? c[n - 1] : c[e];
    qmx_point b = e < 0 ? c[0] : c[e + 1];
    if (!clip_pass(result, a, b, orientation, spare)) {
      qmx_polygon_free(result);
      qmx_polygon_free(spare);
      return nullptr;
    }
    qmx_polygon* t = result;
    result = spare;
    spare = t;
  }
  qmx_polygon_free(spare);
  for (int32_t i = result->count - 1; i >= 1; --i) {
    if (same_point(result->points[i], result->points[i - 1])) qmx_polygon_remove(result, i);
  }
  while (result->count > 1 && same_point(result->points[result->count - 1], result->points[0])) {
    qmx_polygon_remove(result, result->count - 1);
  }
  return result;
}
