/*
 * Finds ridge endings and bifurcations on a one-pixel-wide skeleton (0 ridge, 255 background) and
 * turns them into keypoints with a ring descriptor. keypoint_extract drives the run: candidates
 * come from a 3 x 3 scan in row order, each is traced along its ridge, facing endings are joined
 * by drawing black lines into the skeleton, facing bifurcation pairs are dropped, and those left
 * are selected, described from the direction map and validated. Angles use a 255-step table for
 * sine and cosine and a 256-step table for atan2; the mask tests read the row-extent mask shared
 * through keypoint_image. Histogram and local-mean helpers for image equalisation follow.
 */
#include "keypoint_extract.h"

#include <cstring>

#include "chip_filters.h"

namespace {

#include "keypoint_tables.inc"

// The eight neighbours clockwise from the west: 0 W, 1 NW, 2 N, 3 NE, 4 E,
// 5 SE, 6 S, 7 SW.
const int8_t kNeighbourDx[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
const int8_t kNeighbourDy[8] = {0, -1, -1, -1, 0, 1, 1, 1};

constexpr int32_t kWhite = 255;
constexpr int32_t kEndingSum = 7 * kWhite;     // the pixel and one black neighbour
constexpr int32_t kBranchSum = 5 * kWhite;     // the pixel and three black neighbours
constexpr int32_t kRidgeSum = 6 * kWhite;      // the pixel and two black neighbours
constexpr int32_t kThreeBranches = 6 * kWhite; // six black-white changes around the pixel
constexpr int32_t kMaxTrace = 15;

// Ring r adds kRingSamples[r] descriptor bytes, 76 in all; the radius is scaled by a table cosine
// or sine and shifted right by 10 bits.
const int32_t kRingRadius[4] = {27, 45, 63, 81};
const int32_t kRingSamples[4] = {10, 16, 22, 28};

// Pixels outside the image read as white, so a ridge that touches the border looks like it ends
// there.
int32_t pixel(const keypoint_image* im, int32_t x, int32_t y) {
  if (x < 0 || y < 0 || x >= im->cols || y >= im->rows) return kWhite;
  return im->skeleton[y * im->cols + x];
}

bool black(const keypoint_image* im, int32_t x, int32_t y) { return pixel(im, x, y) == 0; }

// With black 0 and white 255 the sum is 255 times the number of white pixels in the 3 x 3 window,
// which is what the k...Sum constants compare against.
int32_t block_sum(const keypoint_image* im, int32_t x, int32_t y) {
  int32_t sum = 0;
  for (int32_t dy = -1; dy <= 1; ++dy)
    for (int32_t dx = -1; dx <= 1; ++dx) sum += pixel(im, x + dx, y + dy);
  return sum;
}

// Writes outside the image are ignored, so traced or drawn paths near the edge need no clipping.
void set_pixel(const keypoint_image* im, int32_t x, int32_t y, uint8_t value) {
  if (x < 0 || y < 0 || x >= im->cols || y >= im->rows) return;
  im->skeleton[y * im->cols + x] = value;
}

// Circular difference of two 256-step angles, folded to 0..128.
int32_t fold256(int32_t a, int32_t b) {
  const int32_t d = (a - b) & 255;
  return d > 128 ? 256 - d : d;
}

bool is_bifurcation(uint8_t type) { return type >= KEYPOINT_BIFURCATION && type <= KEYPOINT_BIFURCATION_NARROW; }

// Entry index of row y when its pair of rows holds a valid extent, otherwise -1; the mask is not
// checked for null.
int32_t mask_row_valid(const row_extent* mask, int32_t y) {
  if (y < 0 || y > ROW_EXTENT_MASK_MAX_ROWS) return -1;
  const row_extent& e = mask[y >> 1];
  return e.left >= 0 && e.right >= 1 && e.left < e.right ? y >> 1 : -1;
}

// The branch of (x, y) whose pixel is neighbour `keep`, traced with the
// other branch pixels whitened meanwhile.
keypoint_candidate trace_branch(const keypoint_image* im, int32_t x, int32_t y, const int32_t* branches, int32_t count,
                                int32_t keep) {
  for (int32_t b = 0; b < count; ++b)
    if (b != keep) set_pixel(im, x + kNeighbourDx[branches[b]], y + kNeighbourDy[branches[b]], kWhite);
  keypoint_candidate c{};
  c.x = static_cast<int16_t>(x);
  c.y = static_cast<int16_t>(y);
  ridge_trace_from(im, &c);
  for (int32_t b = 0; b < count; ++b)
    if (b != keep) set_pixel(im, x + kNeighbourDx[branches[b]], y + kNeighbourDy[branches[b]], 0);
  return c;
}

// The black neighbours of (x, y) clockwise from the west, at most `limit`.
int32_t black_neighbours(const keypoint_image* im, int32_t x, int32_t y, int32_t* out, int32_t limit) {
  int32_t n = 0;
  for (int32_t k = 0; k < 8 && n < limit; ++k)
    if (black(im, x + kNeighbourDx[k], y + kNeighbourDy[k])) out[n++] = k;
  return n;
}

// Whether two endings face each other across a gap: e runs from the partner
// to this ending.
bool endings_face(const keypoint_candidate& ending, const keypoint_candidate& partner, int32_t squared) {
  const int32_t e = atan2_256(ending.y - partner.y, ending.x - partner.x);
  const int32_t to_this = fold256(e, ending.angle);
  const int32_t to_partner = fold256(e + 128, partner.angle);
  const int32_t between = fold256(ending.angle, partner.angle + 128);
  const int32_t near = squared > 30 ? 30 : 45;
  const int32_t parallel = squared > 30 ? 25 : 39;
  return to_this <= near && to_partner <= near && (between <= parallel || between <= (to_this + to_partner) / 2);
}

}  // namespace

// Wraps once by 255: 300 gives 45, -10 gives 245; values beyond one wrap stay out of range.
int32_t angle255_wrap(int32_t a) {
  if (a >= 256) return a - 255;
  if (a < 0) return a + 255;
  return a;
}

// Example: 200 is folded to 55.
int32_t angle255_distance(int32_t a) {
  a = angle255_wrap(a);
  return a >= 128 ? 255 - a : a;
}

// The upper half of the turn uses sin(255 - a) = -sin(a), so the table needs only indices 0..127;
// 200 reads -kSine255[55].
int16_t sin255(int32_t a) {
  a %= 255;
  if (a < 0) a += 255;
  return a <= 127 ? kSine255[a] : static_cast<int16_t>(-kSine255[255 - a]);
}

// Cosine is even, so the upper half reads the same table entry without a sign change.
int16_t cos255(int32_t a) {
  a %= 255;
  if (a < 0) a += 255;
  return a <= 127 ? kCosine255[a] : kCosine255[255 - a];
}

// Halving both components keeps their ratio roughly, until both fit the 64 x 64 table; (100, 40)
// becomes (50, 20), then (25, 10).
uint8_t atan2_256(int32_t y, int32_t x) {
  while (y < -31 || y > 31 || x < -31 || x > 31) {
    y >>= 1;
    x >>= 1;
  }
  return kAtan256[y + 32][x + 32];
}

// The + 1 rounds each Newton step up; n = 10 runs 1, 6, 4, 3, 3 and returns 3.
int32_t isqrt_newton(int32_t n) {
  if (n <= 0) return 0;
  int64_t r = 1;
  // Each step at least halves the distance to the root; 64 steps are more
  // than any 31-bit value needs, and end a cycle between two neighbours.
  for (int32_t i = 0; i < 64; ++i) {
    const int64_t next = (r + n / r + 1) >> 1;
    if (next == r) break;
    r = next;
  }
  return static_cast<int32_t>(r);
}

// Besides the column margin, the point m rows away must be inside the mask: m rows below for rows
// after 79, m rows above otherwise. Example m = 5, y = 100: (x, 105) is tested.
bool row_extent_mask_contains_margin(const row_extent* mask, int32_t x, int32_t y, int32_t m) {
  const int32_t entry = mask_row_valid(mask, y);
  if (entry < 0) return false;
  if (x < mask[entry].left + m || x > mask[entry].right - m) return false;
  return row_extent_mask_contains(mask, x, y > 79 ? y + m : y - m);
}

// Open interval on the raw entry: an empty {0, 0} entry takes no x, so no validity test is needed.
bool row_extent_mask_contains_strict(const row_extent* mask, int32_t x, int32_t y) {
  if (y < 0 || y > ROW_EXTENT_MASK_MAX_ROWS) return false;
  const row_extent& e = mask[y >> 1];
  return e.left < x && x < e.right;
}

// Only the column margin of row y is tested, without the second row of
// row_extent_mask_contains_margin.
bool row_extent_mask_outside_margin(const row_extent* mask, int32_t x, int32_t y, int32_t m) {
  const int32_t entry = mask_row_valid(mask, y);
  return entry < 0 || x < mask[entry].left + m || x > mask[entry].right - m;
}

// Candidates are appended in row order, which ending_pairs_join relies on. A black pixel with one
// black neighbour is an ending; with three it is a bifurcation only when the ring around it
// changes colour six times. Example: W, N and E black give six changes; W, NW and N black give two
// and are skipped. The scan stops at KEYPOINT_CANDIDATE_LIMIT, so list->count must start below it.
void keypoint_candidates_find(const keypoint_image* im, keypoint_candidate_list* list, int32_t margin) {
  for (int32_t y = 8; y <= im->rows - 9; ++y) {
    for (int32_t x = 8; x <= im->cols - 9; ++x) {
      if (!black(im, x, y)) continue;
      const int32_t sum = block_sum(im, x, y);
      uint8_t type = KEYPOINT_NONE;
      if (sum == kEndingSum) {
        type = KEYPOINT_ENDING;
      } else if (sum == kBranchSum) {
        int32_t changes = 0;
        for (int32_t k = 0; k < 8; ++k) {
          const int32_t a = pixel(im, x + kNeighbourDx[k], y + kNeighbourDy[k]);
          const int32_t b = pixel(im, x + kNeighbourDx[(k + 1) & 7], y + kNeighbourDy[(k + 1) & 7]);
          changes += a > b ? a - b : b - a;
        }
        if (changes == kThreeBranches) type = KEYPOINT_BIFURCATION;
      }
      if (type == KEYPOINT_NONE || !row_extent_mask_contains_margin(im->mask, x, y, margin)) continue;
      keypoint_candidate& c = list->items[list->count++];
      c = keypoint_candidate{};
      c.x = static_cast<int16_t>(x);
      c.y = static_cast<int16_t>(y);
      c.type = type;
      if (list->count >= KEYPOINT_CANDIDATE_LIMIT) return;
    }
  }
}

void ridge_trace_from(const keypoint_image* im, keypoint_candidate* c) {
  const int32_t x0 = c->x, y0 = c->y;
  int32_t x = x0, y = y0;
  int32_t d = black(im, x - 1, y - 1) ? 0 : 4;
  int32_t steps = 0;
  while (steps < kMaxTrace) {
    int32_t found = -1;
    for (int32_t k = 6; k <= 12; ++k) {
      const int32_t n = (d + k) & 7;
      if (black(im, x + kNeighbourDx[n], y + kNeighbourDy[n])) {
        found = n;
        break;
      }
    }
    if (found < 0) break;
    x += kNeighbourDx[found];
    y += kNeighbourDy[found];
    ++steps;
    d = (found + 7) & 7;
    if (block_sum(im, x, y) != kRidgeSum) break;
  }
  c->length = static_cast<uint8_t>(steps);
  if (steps < kMaxTrace) {
    if (steps <= 10) {
      c->flags |= KEYPOINT_FLAG_SHORT;
    } else {
      c->flags &= static_cast<uint8_t>(~KEYPOINT_FLAG_SHORT);
    }
  }
  c->angle = atan2_256(y - y0, x - x0);
}

// One black neighbour makes it an ending; any count but three drops it. Each branch is traced
// alone, and two branches under 7 steps drop the candidate. The angle is the middle of the two
// closest branches along their shorter arc: 250 and 10 give 2. A gap of 37 or more makes it wide,
// a total gap of at most 190 narrow, anything else keeps its type.
void bifurcation_analyse(const keypoint_image* im, keypoint_candidate* c) {
  int32_t branches[8];
  const int32_t count = black_neighbours(im, c->x, c->y, branches, 8);
  if (count == 1) {
    c->type = KEYPOINT_ENDING;
    ridge_trace_from(im, c);
    return;
  }
  if (count != 3) {
    c->type = KEYPOINT_NONE;
    return;
  }
  keypoint_candidate traced[3];
  int32_t short_branches = 0, shortest = 0;
  for (int32_t b = 0; b < 3; ++b) {
    traced[b] = trace_branch(im, c->x, c->y, branches, 3, b);
    short_branches += traced[b].length < 7;
    if (traced[b].length < traced[shortest].length) shortest = b;
  }
  if (short_branches >= 2) {
    c->type = KEYPOINT_NONE;
    return;
  }
  const int32_t pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  int32_t gap[3], closest = 0, total = 0;
  for (int32_t p = 0; p < 3; ++p) {
    gap[p] = fold256(traced[pairs[p][0]].angle, traced[pairs[p][1]].angle);
    total += gap[p];
    if (gap[p] < gap[closest]) closest = p;
  }
  // The bifurcation reads as its shortest branch traced.
  c->length = traced[shortest].length;
  c->flags = traced[shortest].flags;
  // A short branch that belongs to the closest pair drops the candidate; a short third branch is
  // accepted and its SHORT flag cleared.
  if (traced[shortest].length < 7) {
    if (shortest == pairs[closest][0] || shortest == pairs[closest][1]) {
      c->type = KEYPOINT_NONE;
      return;
    }
    c->flags &= static_cast<uint8_t>(~KEYPOINT_FLAG_SHORT);
  }
  const int32_t a = traced[pairs[closest][0]].angle;
  const int32_t b = traced[pairs[closest][1]].angle;
  const int32_t signed_gap = static_cast<int8_t>(static_cast<uint8_t>(b - a));
  c->angle = static_cast<uint8_t>(a + signed_gap / 2);
  if (gap[closest] >= 37) {
    c->type = KEYPOINT_BIFURCATION_WIDE;
  } else if (total <= 190) {
    c->type = KEYPOINT_BIFURCATION_NARROW;
  }
}

// Walks a 4-connected path of ax + ay - 1 steps, testing neither end point. Example (0, 0) to (2,
// 1): it visits (1, 0) and (1, 1).
bool line_hits_ridge(const keypoint_image* im, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  if (y1 < y0) {
    int32_t t = x0;
    x0 = x1;
    x1 = t;
    t = y0;
    y0 = y1;
    y1 = t;
  }
  const int32_t ax = x1 > x0 ? x1 - x0 : x0 - x1;
  const int32_t ay = y1 - y0;
  const int32_t sx = x1 > x0 ? 1 : -1;
  int32_t x = x0, y = y0, i = 0, j = 0;
  for (int32_t step = 0; step < ax + ay - 1; ++step) {
    // A column step while it keeps the path nearer the line than a row step.
    if (i < ax && (j >= ay || (2 * i + 1) * ay < (2 * j + 1) * ax)) {
      x += sx;
      ++i;
    } else {
      ++y;
      ++j;
    }
    if (black(im, x, y)) return true;
  }
  return false;
}

// The minor coordinate is kept in 1/256 pixel with 128 added for rounding. Example (0, 0) to (4,
// 2): slope 128 sets (1, 1), (2, 1), (3, 2) between the end points.
void line_draw_black(const keypoint_image* im, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  set_pixel(im, x0, y0, 0);
  set_pixel(im, x1, y1, 0);
  const int32_t dx = x1 - x0, dy = y1 - y0;
  const int32_t adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
  const bool along_x = adx >= ady;
  const int32_t major = along_x ? adx : ady;
  if (major == 0) return;
  const int32_t step = (along_x ? dx : dy) < 0 ? -1 : 1;
  // The minor axis in 1/256 pixel, rounded to the nearest pixel.
  const int32_t slope = (along_x ? dy : dx) * 256 / major;
  int32_t minor = ((along_x ? y0 : x0) << 8) + 128;
  for (int32_t k = 1; k < major; ++k) {
    minor += slope;
    const int32_t m = minor >> 8;
    if (along_x) {
      set_pixel(im, x0 + k * step, m, 0);
    } else {
      set_pixel(im, m, y0 + k * step, 0);
    }
  }
}

// Mode 1 reaches 41 pixels with a squared distance up to 1906, other modes 20 and 400. Each ending
// is joined to the first earlier ending that faces it and whose straight path crosses no ridge.
// The line is drawn into the skeleton and both endings are dropped, so neither can join again.
void ending_pairs_join(const keypoint_image* im, keypoint_candidate_list* list, int32_t mode) {
  const int32_t reach = mode == 1 ? 41 : 20;
  const int32_t farthest = mode == 1 ? 1906 : 400;
  for (int32_t i = 0; i < list->count; ++i) {
    keypoint_candidate& ending = list->items[i];
    if (ending.type != KEYPOINT_ENDING) continue;
    // The list runs in row order: the scan back ends at the first row gap
    // beyond the reach.
    for (int32_t j = i - 1; j >= 0; --j) {
      keypoint_candidate& partner = list->items[j];
      if (ending.y - partner.y > reach) break;
      if (partner.type != KEYPOINT_ENDING) continue;
      const int32_t dx = ending.x - partner.x, dy = ending.y - partner.y;
      if (dx > reach || dx < -reach) continue;
      const int32_t squared = dx * dx + dy * dy;
      if (squared > farthest || !endings_face(ending, partner, squared)) continue;
      if (line_hits_ridge(im, partner.x, partner.y, ending.x, ending.y)) continue;
      line_draw_black(im, partner.x, partner.y, ending.x, ending.y);
      ending.type = KEYPOINT_NONE;
      partner.type = KEYPOINT_NONE;
      break;
    }
  }
}

// Two bifurcations within 15 pixels are both dropped when one points along their joining line and
// the other points back, each within 15 of the 256 steps.
void bifurcation_pairs_remove(keypoint_candidate_list* list) {
  for (int32_t i = 0; i < list->count; ++i) {
    for (int32_t j = i + 1; j < list->count; ++j) {
      keypoint_candidate& a = list->items[i];
      keypoint_candidate& b = list->items[j];
      if (!is_bifurcation(a.type) || !is_bifurcation(b.type)) continue;
      const int32_t dx = b.x - a.x, dy = b.y - a.y;
      if (dx > 15 || dx < -15 || dy > 15 || dy < -15 || dx * dx + dy * dy > 225) continue;
      const int32_t e = atan2_256(dy, dx);
      const bool facing = (fold256(e, a.angle) <= 15 && fold256(e, b.angle + 128) <= 15) ||
                          (fold256(e, b.angle) <= 15 && fold256(e, a.angle + 128) <= 15);
      if (!facing) continue;
      a.type = KEYPOINT_NONE;
      b.type = KEYPOINT_NONE;
    }
  }
}

// Types above 4 are stored as 5.
void keypoint_copy(keypoint_candidate* to, const keypoint_candidate* from) {
  to->x = from->x;
  to->y = from->y;
  to->angle = from->angle;
  to->type = from->type > 4 ? 5 : from->type;
  to->flags = from->flags;
  to->length = from->length;
}

// Only candidates still typed and without flags are taken. The first pass takes those traced more
// than 10 steps, the second the rest, each in row order, up to KEYPOINT_MAX.
void keypoint_candidates_select(const keypoint_candidate_list* list, keypoint_candidate_list* selected) {
  for (int32_t pass = 0; pass < 2; ++pass) {
    for (int32_t i = 0; i < list->count && selected->count < KEYPOINT_MAX; ++i) {
      const keypoint_candidate& c = list->items[i];
      if (c.type == KEYPOINT_NONE || c.flags != 0 || (pass == 0) != (c.length > 10)) continue;
      keypoint_copy(&selected->items[selected->count++], &c);
    }
  }
}

// Ring samples start at the keypoint's angle and are spread evenly over the 255-step turn. Each
// byte is the mean ridge direction of a 7 x 7 window strictly inside the mask, or 255 when no
// pixel qualifies. Directions are doubled before their cosines and sines are summed, so values
// half a turn apart add instead of cancelling.
void keypoint_describe(const keypoint_image* im, const keypoint_candidate* c, keypoint* out) {
  out->x = static_cast<uint16_t>(c->x);
  out->y = static_cast<uint16_t>(c->y);
  out->angle = c->angle;
  const int32_t a = c->angle;
  int32_t byte = 0;
  for (int32_t r = 0; r < 4; ++r) {
    for (int32_t j = 0; j < kRingSamples[r]; ++j, ++byte) {
      const int32_t t = a + 255 * j / kRingSamples[r];
      const int32_t cx = c->x + ((kRingRadius[r] * cos255(t)) >> 10);
      const int32_t cy = c->y + ((kRingRadius[r] * sin255(t)) >> 10);
      // Up to 49 x 1024 in magnitude: 32 bits.
      int32_t sum_cos = 0, sum_sin = 0;
      bool any = false;
      for (int32_t y = cy - 3; y <= cy + 3; ++y) {
        for (int32_t x = cx - 3; x <= cx + 3; ++x) {
          if (x < 0 || y < 0 || x >= im->cols || y >= im->rows) continue;
          if (!row_extent_mask_contains_strict(im->mask, x, y)) continue;
          const int32_t direction = im->directions[y * im->cols + x];
          sum_cos += cos255(2 * direction);
          sum_sin += sin255(2 * direction);
          any = true;
        }
      }
      if (!any) {
        out->descriptor[byte] = 255;
        continue;
      }
      const int32_t v = sum_cos == 0 ? 0 : (atan2_256(sum_cos, sum_sin) >> 1) & 127;
      // Direction relative to the keypoint, wrapped to 0..127: v = 0 with a = 100 gives 155, then
      // 28.
      int32_t d = v - a;
      if (d > 255) d -= 255;
      if (d < 0) d += 255;
      if (d > 127) d -= 127;
      out->descriptor[byte] = static_cast<uint8_t>(d);
    }
  }
}

// Accepts a black pixel away from the border and the top 15 rows with exactly two black neighbours
// (a limit of 3 exposes a third), each branch running at least 10 steps.
bool ridge_pixel_valid(const keypoint_image* im, int32_t x, int32_t y) {
  if (x < 1 || x > im->cols - 2 || y < 15 || y > im->rows - 2 || !black(im, x, y)) return false;
  int32_t branches[3];
  if (black_neighbours(im, x, y, branches, 3) != 2) return false;
  for (int32_t b = 0; b < 2; ++b)
    if (trace_branch(im, x, y, branches, 2, b).length < 10) return false;
  return true;
}

// Points with five or more others within a squared distance of 624 are invalid. Each remaining
// point then looks along both sides of its perpendicular, 5 to 29 steps out, for the first black
// pixel at x - 1, x or x + 1. If that pixel is not a plain, long ridge pixel, the point is
// invalid. n stays within KEYPOINT_MAX because keypoint_candidates_select caps the count.
void keypoint_validate(const keypoint_image* im, keypoint_set* set) {
  const int32_t n = set->count;
  for (int32_t i = 0; i < n; ++i) set->points[i].valid = 1;
  int32_t neighbours[KEYPOINT_MAX] = {};
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = i + 1; j < n; ++j) {
      const int32_t dx = set->points[i].x - set->points[j].x, dy = set->points[i].y - set->points[j].y;
      if (dx * dx + dy * dy <= 624) {
        ++neighbours[i];
        ++neighbours[j];
      }
    }
  for (int32_t i = 0; i < n; ++i)
    if (neighbours[i] >= 5) set->points[i].valid = 0;

  for (int32_t i = 0; i < n; ++i) {
    keypoint& k = set->points[i];
    // 63 steps of the 255-step table are about a quarter turn.
    const int32_t t = k.angle + 63;  // a quarter turn in the sine table's steps
    for (int32_t side = 1; side >= -1 && k.valid; side -= 2) {
      for (int32_t l = 5; l <= 29; ++l) {
        const int32_t x = k.x + ((side * l * cos255(t)) >> 10);
        const int32_t y = k.y + ((side * l * sin255(t)) >> 10);
        int32_t hit = -1;
        for (int32_t dx : {0, -1, 1}) {
          if (black(im, x + dx, y)) {
            hit = x + dx;
            break;
          }
        }
        if (hit < 0) continue;
        if (!ridge_pixel_valid(im, hit, y)) k.valid = 0;
        break;
      }
    }
  }
}

// Returns 0 for a missing buffer or set, else 1; unused points stay filled with 255. Endings are
// traced and bifurcations analysed before the join, as the join reads their angles. The join draws
// into the skeleton before the later stages read it.
int32_t keypoint_extract(uint8_t* skeleton, const uint8_t* directions, keypoint_set* set, int32_t mode) {
  if (!skeleton || !directions || !set) return 0;
  const keypoint_image image = {skeleton, directions, set->cols, set->rows, set->mask};
  set->count = 0;
  memset(set->points, 255, sizeof set->points);
  keypoint_candidate_list found, selected;
  memset(&found, 0, sizeof found);
  memset(&selected, 0, sizeof selected);

  keypoint_candidates_find(&image, &found, 6);
  for (int32_t i = 0; i < found.count; ++i) {
    keypoint_candidate& c = found.items[i];
    if (c.type != KEYPOINT_NONE && !row_extent_mask_contains_margin(set->mask, c.x, c.y, 5)) c.type = KEYPOINT_NONE;
  }
  for (int32_t i = 0; i < found.count; ++i) {
    keypoint_candidate& c = found.items[i];
    // A candidate dropped at the mask's edge stays dropped.
    if (c.type == KEYPOINT_ENDING) {
      ridge_trace_from(&image, &c);
    } else if (c.type != KEYPOINT_NONE) {
      bifurcation_analyse(&image, &c);
    }
  }
  ending_pairs_join(&image, &found, mode);
  bifurcation_pairs_remove(&found);
  keypoint_candidates_select(&found, &selected);
  for (int32_t i = 0; i < selected.count; ++i) keypoint_describe(&image, &selected.items[i], &set->points[set->count++]);
  keypoint_validate(&image, set);
  set->count_again = set->count;
  return 1;
}

// A zero or negative size leaves every count and probability at 0.
void image_histogram_probabilities(const uint8_t* image, int32_t cols, int32_t rows, int32_t* counts, float* values) {
  for (int32_t v = 0; v < 256; ++v) counts[v] = 0;
  const int64_t n = cols > 0 && rows > 0 ? static_cast<int64_t>(cols) * rows : 0;
  for (int64_t i = 0; i < n; ++i) counts[image[i]]++;
  for (int32_t v = 0; v < 256; ++v) values[v] = n ? static_cast<float>(counts[v]) / static_cast<float>(n) : 0.0f;
}

// Samples the window every step pixels in both directions, cut to the image; r = 2, step = 2 reads
// offsets -2, 0 and 2. The mean truncates; steps below 1 count as 1.
void image_sampled_mean(const uint8_t* src, uint8_t* dst, int32_t cols, int32_t rows, int32_t r, int32_t step) {
  if (step < 1) step = 1;
  for (int32_t y = 0; y < rows; ++y)
    for (int32_t x = 0; x < cols; ++x) {
      int32_t sum = 0, count = 0;
      for (int32_t dy = -r; dy <= r; dy += step) {
        if (y + dy < 0 || y + dy >= rows) continue;
        for (int32_t dx = -r; dx <= r; dx += step) {
          if (x + dx < 0 || x + dx >= cols) continue;
          sum += src[(y + dy) * cols + x + dx];
          ++count;
        }
      }
      dst[y * cols + x] = static_cast<uint8_t>(count ? sum / count : 0);
    }
}

// A failing chip_box_mean returns its code before the histogram is built. Each output is the pixel
// minus its local mean plus a level from the histogram, clamped to 0..255 and copied back into
// image.
int32_t image_equalize_detail(uint8_t* image, uint8_t* out, uint8_t* work, int32_t cols, int32_t rows) {
  const int32_t rc = chip_box_mean(image, work, cols, rows, 2);
  if (rc != LIB_OK) return rc;
  int32_t counts[256];
  float p[256];
  image_histogram_probabilities(image, cols, rows, counts, p);
  int32_t lut[256];
  float cumulative = p[0];
  lut[0] = static_cast<int32_t>(255.0f * p[0] + 0.5f);
  for (int32_t v = 1; v < 255; ++v) {
    // The level uses the probability below v, weighted by 1 - p[v]: p[0] = 0.1 and p[1] = 0.2 give
    // lut[1] = 20.
    lut[v] = static_cast<int32_t>((1.0f - p[v]) * 255.0f * cumulative + 0.5f);
    cumulative += p[v];
  }
  lut[255] = 255;
  const int32_t n = cols * rows;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t v = image[i] - work[i] + lut[image[i]];
    out[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
  }
  memcpy(image, out, static_cast<size_t>(n));
  return 0;
}
