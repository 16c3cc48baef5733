// Cores and deltas of the orientation field: Poincare index, template
// direction, quality order and the container's reference-point records.
#include "minutiae_singular.h"

#include "imk_draw.h"
#include "lib_memory.h"
#include "lib_result.h"
#include "minutiae_direction_templates.inc"
#include "qmx_math.h"

namespace {

// Neighbours walked clockwise from north-west, as (row, column) offsets.
constexpr int8_t kRingDr[8] = {-1, -1, -1, 0, 1, 1, 1, 0};
constexpr int8_t kRingDc[8] = {-1, 0, 1, 1, 1, 0, -1, -1};

// Correlates the 9 x 9 orientations around (row, col) with the template of
// the point's kind; the result is a direction of the detector's own frame
// (y up).
uint8_t point_direction(const uint8_t* orientations, int32_t rows, int32_t cols, int32_t row, int32_t col,
                        uint8_t type) {
  // The delta and core templates are each read as two 81-entry planes, u and a, indexed by (dy +
  // 4) * 9 + dx + 4.
  const int16_t* tu = type == QMX_SP_DELTA ? qmx_delta_template_u : qmx_core_template_u;
  const int16_t* ta = type == QMX_SP_DELTA ? qmx_delta_template_a : qmx_core_template_a;
  int64_t s1 = 0, s2 = 0;
  int32_t n = 0;
  for (int32_t dy = -4; dy <= 4; ++dy) {
    for (int32_t dx = -4; dx <= 4; ++dx) {
      if (dx == 0 && dy == 0) continue;
      const int32_t r = row + dy, c = col + dx;
      if (r < 0 || r >= rows || c < 0 || c >= cols) continue;
      // The orientation code is shifted by 64 and doubled, modulo 256, so codes 128 apart, which
      // are the same ridge line, give the same vector; the Q14 cosine and sine lose six bits to
      // keep the 64-bit products small.
      const int32_t h = ((orientations[r * cols + c] + 64) * 2) & 255;
      const int32_t cs = qmx_cos_(h) >> 6, sn = qmx_sin_(h) >> 6;
      const int32_t i = (dy + 4) * 9 + dx + 4;
      // s1 and s2 are the real and imaginary parts of (a + i u) times (cos + i sin), summed over
      // the in-image neighbours; the centre pixel is skipped.
      s1 += static_cast<int64_t>(ta[i]) * cs - static_cast<int64_t>(sn) * tu[i];
      s2 += static_cast<int64_t>(cs) * tu[i] + static_cast<int64_t>(ta[i]) * sn;
      ++n;
    }
  }
  // The sums are averaged over the n neighbours used; with no neighbour inside the image the angle
  // is 0.
  const uint8_t d = n == 0 ? 0 : qmx_atan2_(static_cast<int32_t>(s1 / n), static_cast<int32_t>(s2 / n));
  // A delta's pattern repeats three times a turn, so its angle is divided by 3, e.g. d = 30 gives
  // 10 + 106 = 116; a core's d + 64 wraps through the uint8_t cast.
  if (type == QMX_SP_DELTA) return static_cast<uint8_t>(d / 3 + 106);
  return static_cast<uint8_t>(d + 64);
}

}  // namespace

extern "C" {

const int16_t* const qmx_direction_templates[4] = {qmx_delta_template_u, qmx_delta_template_a, qmx_core_template_u,
                                                   qmx_core_template_a};

// The caller must keep position off the border, since all eight neighbours are read without bounds
// checks.
uint8_t qmx_poincare_index(const uint8_t* orientations, int32_t cols, int32_t position) {
  // The ring's eight values in walking order, each step's turn folded
  // into -64 .. 64.
  const uint8_t* above = orientations + position - cols;
  const uint8_t* at = orientations + position;
  const uint8_t* below = orientations + position + cols;
  // The north-west value is repeated at the end so the walk closes the ring: eight steps, nine
  // values.
  const int32_t ring[9] = {above[-1], above[0], above[1], at[1], below[1], below[0], below[-1], at[-1], above[-1]};
  int32_t sum = 0;
  for (int k = 0; k < 8; ++k) {
    // Orientations repeat every 128, so each step is folded to the shortest turn; e.g.
    // 0,16,...,112 then back to 0 gives seven steps of 16 plus a folded -112 → +16, a sum of 128,
    // a core.
    int32_t d = ring[k + 1] - ring[k];
    if (d < -64) d += 128;
    if (d > 64) d -= 128;
    sum += d;
  }
  // Each class allows one unit of slack around its exact sum; any other sum returns 0.
  if (sum >= 255 && sum <= 257) return QMX_SP_DOUBLE_CORE;
  if (sum >= 127 && sum <= 129) return QMX_SP_CORE;
  if (sum >= -129 && sum <= -127) return QMX_SP_DELTA;
  if (sum >= -1 && sum <= 1) return QMX_SP_REGULAR;
  return 0;
}

int qmx_singular_points(const uint8_t* orientations, const uint8_t* quality, int32_t rows, int32_t cols,
                        qmx_singular_point* items, int32_t* count, int32_t capacity) {
  *count = 0;
  if (cols <= 0) return 0;
  uint8_t* previous = static_cast<uint8_t*>(calloc(static_cast<size_t>(cols), 1));
  uint8_t* current = static_cast<uint8_t*>(calloc(static_cast<size_t>(cols), 1));
  // If either flag row is missing, the call returns 9 with *count already 0.
  if (lib_memory_check(previous, current, nullptr, nullptr, nullptr, nullptr, nullptr, 2) != 0) return LIB_ERR_NO_MEMORY;
  // Rows and columns 1..n-2 only, so qmx_poincare_index always has its whole ring.
  for (int32_t r = 1; r + 1 < rows; ++r) {
    memset(current, 0, static_cast<size_t>(cols));
    for (int32_t c = 1; c + 1 < cols; ++c) {
      const int32_t p = r * cols + c;
      // Pixels of quality 40 or less are skipped, as is any column flagged by a point found in the
      // row above, at c-1, c or c+1.
      if (quality[p] <= 40 || previous[c] != 0) continue;
      const uint8_t index = qmx_poincare_index(orientations, cols, p);
      // Codes 1 and 0 (regular or undecided) are below 253. Once capacity is reached the scan goes
      // on, but no more points are added.
      if (index < QMX_SP_CORE || *count >= capacity) continue;
      qmx_singular_point& item = items[(*count)++];
      item.position = static_cast<uint32_t>(p);
      item.type = index;
      item.direction = point_direction(orientations, rows, cols, r, c, index);
      item.reserved[0] = item.reserved[1] = 0;
      // One point per neighbourhood: the columns beside it wait a row.
      current[c - 1] = current[c] = current[c + 1] = 1;
      // Together with the loop's own step, this skips column c+1, so two points in one row are at
      // least two columns apart.
      ++c;
    }
    // Swapping hands this row's flags to the next row; the other buffer is cleared at the top of
    // the loop.
    uint8_t* t = previous;
    previous = current;
    current = t;
  }
  // Stable insertion sort, best quality first.
  for (int32_t i = 1; i < *count; ++i) {
    const qmx_singular_point item = items[i];
    const uint8_t q = quality[item.position];
    int32_t j = i;
    // The strict < keeps points of equal quality in raster order, so ties favour the upper, left
    // point.
    while (j > 0 && quality[items[j - 1].position] < q) {
      items[j] = items[j - 1];
      --j;
    }
    items[j] = item;
  }
  free(previous);
  free(current);
  return 0;
}

// cols must be the width used by the search, because x and y are rebuilt from position.
void qmx_singular_points_select(const qmx_singular_point* items, int32_t count, int32_t cols, qmx_ref_points* cores,
                                qmx_ref_points* deltas) {
  if (cores != nullptr) cores->count = 0;
  if (deltas != nullptr) deltas->count = 0;
  for (int32_t i = 0; i < count; ++i) {
    const qmx_singular_point& item = items[i];
    const bool delta = item.type == QMX_SP_DELTA;
    // Double cores go into the cores record. Because items arrive sorted by quality, the cap keeps
    // the best points.
    qmx_ref_points* record = delta ? deltas : cores;
    if (record == nullptr || record->count >= QMX_MAX_REF_POINTS) continue;
    qmx_ref_point& p = record->points[record->count++];
    p.x = static_cast<int16_t>(item.position % static_cast<uint32_t>(cols));
    p.y = static_cast<int16_t>(item.position / static_cast<uint32_t>(cols));
    p.angle[0] = item.direction;
    // A delta's other two arms lie about a third of a turn either side; e.g. direction 10 gives
    // 10, 95 and 180 (10 - 86 wraps to 180).
    p.angle[1] = delta ? static_cast<uint8_t>(item.direction + 85) : 0;
    p.angle[2] = delta ? static_cast<uint8_t>(item.direction - 86) : 0;
    p.reserved = 0;
    p.info_type = 1;
  }
}

void qmx_singular_points_from_peaks(const uint8_t* map, const uint8_t* orientations, int32_t rows, int32_t cols,
                                    qmx_singular_point* items, int32_t* count, int32_t capacity) {
  *count = 0;
  for (int32_t r = 1; r + 1 < rows; ++r) {
    for (int32_t c = 1; c + 1 < cols && *count < capacity; ++c) {
      const int32_t p = r * cols + c;
      if (map[p] <= 128) continue;
      bool peak = true;
      // A tie with a neighbour still counts as a peak, so a flat plateau above 128 can give
      // several points in a row.
      for (int k = 0; k < 8 && peak; ++k) peak = map[p] >= map[p + kRingDr[k] * cols + kRingDc[k]];
      if (!peak) continue;
      const uint8_t index = qmx_poincare_index(orientations, cols, p);
      if (index < QMX_SP_CORE) continue;
      // Points found this way get direction 0, and they stay in raster order with no quality sort.
      items[(*count)++] = {static_cast<uint32_t>(p), index, 0, {0, 0}};
    }
  }
}

void qmx_orientation_coherence_map(const int16_t* cosines, const int16_t* sines, int32_t rows, int32_t cols,
                                   int16_t* output) {
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < cols; ++c) {
      int64_t sc = 0, ss = 0;
      int32_t n = 0;
      for (int32_t dr = -1; dr <= 1; ++dr) {
        for (int32_t dc = -1; dc <= 1; ++dc) {
          const int32_t rr = r + dr, cc = c + dc;
          if (rr < 0 || rr >= rows || cc < 0 || cc >= cols) continue;
          sc += cosines[rr * cols + cc];
          ss += sines[rr * cols + cc];
          ++n;
        }
      }
      // The centre pixel is always inside, so n is at least 1.
      const int64_t mc = sc / n, ms = ss / n;
      // The sum of squares is at most 2 * 16384², which fits in uint32_t.
      const uint32_t length = qmx_sqrt_32(static_cast<uint32_t>(mc * mc + ms * ms));  // Q14, at most 16384
      // The rounding maps full length 16384 to (16384*255 + 8192) >> 14 = 255, stored as -255;
      // more negative means more coherent.
      output[r * cols + c] = static_cast<int16_t>(-static_cast<int32_t>((length * 255 + 8192) >> 14));
    }
  }
  // Corners are rewritten only after the whole map is done, so they average final edge values;
  // this needs two rows and two columns.
  if (rows >= 2 && cols >= 2) {
    auto at = [&](int32_t r, int32_t c) -> int16_t& { return output[r * cols + c]; };
    const int32_t lr = rows - 1, lc = cols - 1;
    at(0, 0) = static_cast<int16_t>((at(0, 1) + at(1, 0)) / 2);
    at(0, lc) = static_cast<int16_t>((at(0, lc - 1) + at(1, lc)) / 2);
    at(lr, 0) = static_cast<int16_t>((at(lr, 1) + at(lr - 1, 0)) / 2);
    at(lr, lc) = static_cast<int16_t>((at(lr, lc - 1) + at(lr - 1, lc)) / 2);
  }
}

int qmx_orientation_coherence(const uint8_t* orientations, int32_t rows, int32_t cols, int16_t* output) {
  if (rows <= 0 || cols <= 0) return 0;
  const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  int16_t* cosines = static_cast<int16_t*>(malloc(n * sizeof(int16_t)));
  int16_t* sines = static_cast<int16_t*>(malloc(n * sizeof(int16_t)));
  if (lib_memory_check(cosines, sines, nullptr, nullptr, nullptr, nullptr, nullptr, 2) != 0) return LIB_ERR_NO_MEMORY;
  for (size_t i = 0; i < n; ++i) {
    cosines[i] = qmx_cos_(2 * orientations[i]);
    sines[i] = qmx_sin_(2 * orientations[i]);
  }
  qmx_orientation_coherence_map(cosines, sines, rows, cols, output);
  free(cosines);
  free(sines);
  return 0;
}

int qmx_draw_singular_points(const uint8_t* image, int32_t rows, int32_t cols, const qmx_singular_point* items,
                             int32_t count, uint8_t** output) {
  *output = nullptr;
  if (rows <= 0 || cols <= 0) return 0;
  uint8_t* out = static_cast<uint8_t*>(malloc(static_cast<size_t>(rows) * static_cast<size_t>(cols)));
  if (out == nullptr) return LIB_ERR_NO_MEMORY;
  const uint32_t r = static_cast<uint32_t>(rows), c = static_cast<uint32_t>(cols);
  // Points are drawn on a copy brightened by 50; the input image is left untouched.
  imk_image_brighten(image, r, c, 50, out);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t x = static_cast<int32_t>(items[i].position % c), y = static_cast<int32_t>(items[i].position / c);
    imk_image_draw_circle(out, r, c, 10, x, y, 0);
    const int lines = items[i].type == QMX_SP_DELTA ? 3 : 1;
    for (int k = 0; k < lines; ++k) {
      // A delta gets lines at its direction and at 85 and 170 units on from it.
      const int32_t a = items[i].direction + 85 * k;
      // Directions are y-up.
      imk_image_draw_line(out, r, c, x, y, x + ((16 * qmx_cos_(a)) >> 14), y - ((16 * qmx_sin_(a)) >> 14), 0);
    }
  }
  *output = out;
  return 0;
}

}  // extern "C"
