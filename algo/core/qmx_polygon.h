// Polygons of pixel points in 16-bit coordinates: the area that a finger image
// covers, its convex hull, the overlap of two such areas and point tests.
//
// Every product of coordinates is formed in 64 bits, so no input of 16-bit
// points can make a test or an area wrap; areas are returned as 64-bit values.
#pragma once

#include <cstdint>

// One 32-bit word: x in the low half, y in the high half.
struct qmx_point {
  int16_t x;
  int16_t y;
};
static_assert(sizeof(qmx_point) == 4, "a point is one 32-bit word");

struct qmx_polygon {
  qmx_point* points;
  int32_t count;
  uint16_t capacity;  // points the array holds, never below count
};

// A circle: centre and radius in pixels.
struct qmx_circle {
  qmx_point centre;
  uint16_t radius;
};

extern "C" {

// Empty polygon (no array); NULL when out of memory.
qmx_polygon* qmx_polygon_new(void);
void qmx_polygon_free(qmx_polygon* polygon);
// Appends n points, growing the array. Returns the previous count, or -1 when
// the points cannot be stored (no memory, or more than 65535 points in all);
// the polygon is then unchanged.
// qmx_polygon_append's own failure value, beside the counts.
constexpr int32_t QMX_POLYGON_APPEND_FAILED = -1;
int32_t qmx_polygon_append(qmx_polygon* polygon, const qmx_point* points, uint16_t n);
int32_t qmx_polygon_append_point(qmx_polygon* polygon, qmx_point point);
// Removes the point at index; an index outside 0..count-1 changes nothing.
void qmx_polygon_remove(qmx_polygon* polygon, int32_t index);

// (b.y a.x - a.y b.x) / 2, truncating.
int32_t qmx_half_cross(qmx_point a, qmx_point b);
// Sum of qmx_half_cross over the closing edge and the edges (i, i+1); 0 for n <= 2.
int64_t qmx_points_signed_area(const qmx_point* points, int32_t n);
int64_t qmx_polygon_signed_area(const qmx_polygon* polygon);
int64_t qmx_polygon_area(const qmx_polygon* polygon);
// Truncating mean of the coordinates; (0, 0) for an empty polygon.
qmx_point qmx_polygon_mean_point(const qmx_polygon* polygon);

// 1 when p and q are not strictly on opposite sides of the line a-b.
int qmx_same_side(qmx_point a, qmx_point b, qmx_point p, qmx_point q);
// 1 when each segment's endpoints lie strictly on opposite sides of the other's line.
int qmx_segments_cross(qmx_point a1, qmx_point a2, qmx_point b1, qmx_point b2);
// 1 inside or on a vertex, 0 outside; 0 for n < 3.
int qmx_point_in_polygon(qmx_point point, const qmx_point* points, int32_t n);
int qmx_point_in_polygon_at(qmx_point point, const qmx_polygon* polygon);
// dx^2 + dy^2 < radius^2.
int qmx_point_in_circle(qmx_point point, qmx_circle circle);

// Graham scan. New array of the hull (n entries allocated) and its count in
// *count; NULL and 0 when out of memory or n <= 0.
qmx_point* qmx_convex_hull(const qmx_point* points, int32_t n, int32_t* count);
// The hull as a polygon; an empty polygon for no points; NULL when out of memory.
qmx_polygon* qmx_polygon_convex_hull(const qmx_point* points, int32_t n);
// The part of subject inside the convex clipper (Sutherland-Hodgman); an empty
// polygon when they do not overlap or either is empty; NULL when out of memory.
qmx_polygon* qmx_polygon_intersect(const qmx_polygon* subject, const qmx_polygon* clipper);

}  // extern "C"
