// The tarro matcher: keypoints paired by nearest descriptor, the rigid
// transform sampled from random pairs of those pairs, and an inlier score
// normalised by how many keypoints the two finger areas share under it.
#include <cstring>

#include "qmx_math.h"
#include "qmx_polygon.h"
#include "qmx_transform.h"
#include "tarro.h"
#include "tarro_internal.h"

namespace {

constexpr int kOk = 0;
constexpr int kUnsupported = 1;
constexpr int kBadArgument = 2;
constexpr int kNoMemory = 9;
constexpr int kOther = 17;

constexpr uint32_t kUnpaired = 65535;
constexpr int kIterations = 4000;
constexpr int64_t kConsistency = 99;  // squared lengths of the two pairs may differ by this much
constexpr int64_t kInlier = 16;       // squared pixels between a mapped point and its partner
constexpr int32_t kDpi = 500;
// The overlap is measured with 16-bit points: sizes up to 4096 and offsets up
// to 16384 keep every mapped corner inside that range; a larger offset puts
// the two areas apart anyway.
constexpr int32_t kLargestSize = 4096;
constexpr int32_t kLargestOffset = 16384;
constexpr int32_t kTopScore = 32767;

struct MatchRecord {
  uint16_t a;  // index into A
  uint16_t b;  // index into B
  uint32_t distance;
};

// A candidate pair by its coordinates, kept together for the sampling loop.
struct Pair {
  int32_t ax;
  int32_t ay;
  int32_t bx;
  int32_t by;
};

// Q14 product rounded to pixels.
int64_t q14_round(int64_t v) { return (v + 8192) >> 14; }

struct Rotation {
  int64_t c;
  int64_t s;
};

Rotation rotation(uint8_t angle) { return {qmx_cos_(angle), qmx_sin_(angle)}; }

// True when R (ax, ay) + d lands within 4 pixels of (bx, by).
bool maps_close(const Rotation& r, int64_t dx, int64_t dy, int64_t ax, int64_t ay, int64_t bx, int64_t by) {
  const int64_t mx = (dx * 16384 + r.c * ax - r.s * ay + 8192) >> 14;
  const int64_t my = (dy * 16384 + r.s * ax + r.c * ay + 8192) >> 14;
  const int64_t ex = mx - bx;
  const int64_t ey = my - by;
  return ex * ex + ey * ey <= kInlier;
}

void free_set(tarro_keypoint_set* set) {
  free(set->points);
  set->points = nullptr;
  set->count = 0;
}

bool size_usable(const tarro_keypoint_set& s) {
  return s.width > 0 && s.height > 0 && s.width <= kLargestSize && s.height <= kLargestSize;
}

// Keypoints of `set` inside the polygon, each first mapped through t when t
// is given. Keypoints outside their own image cannot lie in the shared area.
int32_t count_inside(const tarro_keypoint_set& set, const qmx_transform* t, const qmx_polygon* polygon) {
  int32_t k = 0;
  for (int32_t i = 0; i < set.count; ++i) {
    const tarro_keypoint& p = set.points[i];
    if (p.x >= set.width || p.y >= set.height) continue;
    qmx_point q = {static_cast<int16_t>(p.x), static_cast<int16_t>(p.y)};
    if (t) qmx_transform_apply_point(t, q.x, q.y, &q.x, &q.y);
    k += qmx_point_in_polygon_at(q, polygon);
  }
  return k;
}

// The finger areas of A (mapped by xf) and B, their overlap and the keypoints
// in it. 0, 9 or 17 (no overlap).
int overlap_keypoints(const tarro_keypoint_set& a, const tarro_keypoint_set& b, const tarro_transform& xf,
                      int32_t* ka, int32_t* kb) {
  if (xf.dx > kLargestOffset || xf.dx < -kLargestOffset || xf.dy > kLargestOffset || xf.dy < -kLargestOffset) {
    return kOther;
  }
  qmx_transform* t = qmx_transform_create(static_cast<int16_t>(xf.dx), static_cast<int16_t>(xf.dy), xf.angle, kDpi);
  if (!t) return kNoMemory;
  const int16_t wa = static_cast<int16_t>(a.width - 1), ha = static_cast<int16_t>(a.height - 1);
  const int16_t wb = static_cast<int16_t>(b.width - 1), hb = static_cast<int16_t>(b.height - 1);
  qmx_point corners_a[4] = {{0, 0}, {wa, 0}, {wa, ha}, {0, ha}};
  for (qmx_point& p : corners_a) qmx_transform_apply_point(t, p.x, p.y, &p.x, &p.y);
  const qmx_point corners_b[4] = {{0, 0}, {wb, 0}, {wb, hb}, {0, hb}};
  qmx_polygon* hull_a = qmx_polygon_convex_hull(corners_a, 4);
  qmx_polygon* hull_b = qmx_polygon_convex_hull(corners_b, 4);
  qmx_polygon* shared = hull_a && hull_b ? qmx_polygon_intersect(hull_a, hull_b) : nullptr;
  int rc = kOk;
  if (!shared) {
    rc = kNoMemory;
  } else if (shared->count == 0) {
    rc = kOther;
  } else {
    const int64_t area = qmx_polygon_area(shared);
    const int64_t overlap = area * 256 / (static_cast<int64_t>(b.width) * b.height);
    if ((overlap & 0xFFFF) == 0) {
      rc = kOther;
    } else {
      *ka = count_inside(a, t, shared);
      *kb = count_inside(b, nullptr, shared);
    }
  }
  qmx_polygon_free(shared);
  qmx_polygon_free(hull_b);
  qmx_polygon_free(hull_a);
  qmx_transform_release(t);
  return rc;
}

}  // namespace

uint64_t tarro_random_next(uint64_t* state) {
  uint64_t s = *state;
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  *state = s;
  return s * 0x2545F4914F6CDD1DULL;
}

int tarro_match_pose(const tarro_keypoint_set* a, const tarro_keypoint_set* b, tarro_transform* xf,
                     int32_t* inliers) {
  // Without keypoints on both sides no pair exists to sample.
  if (a->count <= 0 || b->count <= 0) return kOther;
  const int32_t na = a->count;
  const int32_t nb = b->count;
  const int32_t n = na + nb;
  MatchRecord* records = static_cast<MatchRecord*>(malloc(static_cast<size_t>(n) * sizeof(MatchRecord)));
  if (!records) return kNoMemory;
  for (int32_t i = 0; i < n; ++i) records[i] = {0, 0, kUnpaired};

  // Nearest pairs in both directions; later pairs win ties.
  for (int32_t i = 0; i < na; ++i) {
    for (int32_t j = 0; j < nb; ++j) {
      const uint32_t d = tarro_descriptor_distance(&a->points[i], &b->points[j]) >> 10;
      const MatchRecord r = {static_cast<uint16_t>(i), static_cast<uint16_t>(j), d};
      if (d <= records[i].distance) records[i] = r;
      if (d <= records[na + j].distance) records[na + j] = r;
    }
  }

  // Candidates: the records no farther than the mean.
  int64_t sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += records[i].distance;
  const int64_t threshold = sum / n;
  int32_t g = 0;
  for (int32_t i = 0; i < n; ++i) g += records[i].distance <= threshold;
  if (g < 2) {
    free(records);
    return kOther;
  }
  Pair* pairs = static_cast<Pair*>(malloc(static_cast<size_t>(g) * sizeof(Pair)));
  if (!pairs) {
    free(records);
    return kNoMemory;
  }
  uint64_t seed = 0;
  for (int32_t i = 0, k = 0; i < n; ++i) {
    if (records[i].distance > threshold) continue;
    const tarro_keypoint* p = &a->points[records[i].a];
    const tarro_keypoint* q = &b->points[records[i].b];
    pairs[k++] = {p->x, p->y, q->x, q->y};
    seed += static_cast<uint64_t>(p->x) + p->y + p->orientation + p->score + q->x + q->y + q->orientation + q->score;
  }
  uint64_t state = seed ? seed : 1;

  int32_t best = 0;
  const uint64_t gu = static_cast<uint64_t>(g);
  for (int it = 0; it < kIterations; ++it) {
    const uint64_t e = tarro_random_next(&state) % gu;
    uint64_t w = tarro_random_next(&state) % gu;
    while (static_cast<uint32_t>(w) == static_cast<uint32_t>(e)) w = tarro_random_next(&state) % gu;
    const Pair& p1 = pairs[e];
    const Pair& p2 = pairs[w];
    const int32_t ax = p1.ax - p2.ax, ay = p1.ay - p2.ay;
    const int32_t bx = p1.bx - p2.bx, by = p1.by - p2.by;
    // Both pairs must be about as far apart in A as in B.
    const int64_t la = static_cast<int64_t>(ax) * ax + static_cast<int64_t>(ay) * ay;
    const int64_t lb = static_cast<int64_t>(bx) * bx + static_cast<int64_t>(by) * by;
    if (la - lb > kConsistency || lb - la > kConsistency) continue;
    const uint8_t rho = static_cast<uint8_t>(qmx_atan2_(by, bx) - qmx_atan2_(ay, ax));
    const Rotation r = rotation(rho);
    const int64_t dx =
        (p1.bx - q14_round(r.c * p1.ax - r.s * p1.ay) + p2.bx - q14_round(r.c * p2.ax - r.s * p2.ay) + 1) / 2;
    const int64_t dy =
        (p1.by - q14_round(r.s * p1.ax + r.c * p1.ay) + p2.by - q14_round(r.s * p2.ax + r.c * p2.ay) + 1) / 2;
    // Counting stops once the rest could not lift this hypothesis above the
    // best: only a strictly larger count replaces it.
    int32_t count = 0;
    for (int32_t k = 0; k < g && count + (g - k) > best; ++k) {
      const Pair& p = pairs[k];
      count += maps_close(r, dx, dy, p.ax, p.ay, p.bx, p.by);
    }
    if (count > best) {
      best = count;
      *xf = {static_cast<int32_t>(dx), static_cast<int32_t>(dy), rho};
    }
  }

  // Every record, A's and B's, that the chosen transform carries home.
  const Rotation r = rotation(xf->angle);
  int32_t total = 0;
  for (int32_t i = 0; i < n; ++i) {
    const tarro_keypoint& p = a->points[records[i].a];
    const tarro_keypoint& q = b->points[records[i].b];
    total += maps_close(r, xf->dx, xf->dy, p.x, p.y, q.x, q.y);
  }
  *inliers = total;
  free(pairs);
  free(records);
  return kOk;
}

int tarro_match(const uint8_t* a, uint32_t length_a, const uint8_t* b, uint32_t length_b, int16_t** score,
                uint8_t* matched, tarro_transform* xf) {
  if (!score || !matched || !xf) return kBadArgument;
  tarro_keypoint_set sa = {};
  tarro_keypoint_set sb = {};
  int rc = tarro_template_decode(a, length_a, &sa);
  if (rc != kOk) return rc;
  rc = tarro_template_decode(b, length_b, &sb);
  if (rc != kOk) {
    free_set(&sa);
    return rc;
  }
  int32_t n_inliers = 0;
  int32_t ka = 0;
  int32_t kb = 0;
  int16_t* value = nullptr;
  rc = tarro_match_pose(&sa, &sb, xf, &n_inliers);
  if (rc == kOther) {
    *matched = 0;
  } else if (rc == kOk) {
    if (!size_usable(sa) || !size_usable(sb)) {
      rc = kUnsupported;
    } else {
      rc = overlap_keypoints(sa, sb, *xf, &ka, &kb);
    }
  }
  if (rc == kOk) {
    value = static_cast<int16_t*>(malloc(sizeof(int16_t)));
    if (!value) rc = kNoMemory;
  }
  if (rc == kOk) {
    *value = 0;
    if (n_inliers > 0) {
      const uint32_t limit = tarro_max_keypoints(sa.height, sa.width);
      uint32_t m = limit / 3;
      if (static_cast<uint32_t>(ka) > m) m = static_cast<uint32_t>(ka);
      if (static_cast<uint32_t>(kb) > m) m = static_cast<uint32_t>(kb);
      const uint32_t root = qmx_sqrt_(256 * m);
      const uint64_t s = root ? static_cast<uint64_t>(n_inliers) * 4096 / root : 0;
      *value = static_cast<int16_t>(s > kTopScore ? kTopScore : s);
    }
    *score = value;
    *matched = 1;
  }
  free_set(&sb);
  free_set(&sa);
  return rc;
}
