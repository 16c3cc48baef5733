// Contour-following thinning of binary images and the junction detector
// that turns the skeletons into minutiae, with its three filters.
#include "minutiae_skeleton.h"

#include <cstdlib>

#include "lib_result.h"
#include "qmx_math.h"

namespace {

// ---------------------------------------------------------------------------
// Tracing.

// The eight neighbours clockwise from north (y grows downwards).
constexpr int8_t kClockDx[8] = {0, 1, 1, 1, 0, -1, -1, -1};
constexpr int8_t kClockDy[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
constexpr uint8_t kClockState[8] = {QMX_TRACE_N, QMX_TRACE_NE, QMX_TRACE_E, QMX_TRACE_SE,
                                    QMX_TRACE_S, QMX_TRACE_SW, QMX_TRACE_W, QMX_TRACE_NW};

int clock_index(uint8_t state) {
  for (int i = 0; i < 8; ++i) {
    if (kClockState[i] == state) return i;
  }
  return 1;  // an unknown state starts like a fresh contour (north-east)
}

inline bool inside(int32_t rows, int32_t cols, int32_t r, int32_t c) {
  return r >= 0 && r < rows && c >= 0 && c < cols;
}

// Object means not background: unmarked (0) and contour-marked (2) pixels.
inline bool object_at(uint8_t* const* image, int32_t rows, int32_t cols, int32_t r, int32_t c) {
  return inside(rows, cols, r, c) && image[r][c] != 1;
}

inline uint8_t chain_code(int dx, int dy) { return static_cast<uint8_t>((dx + 1) << 2 | (dy + 1)); }
inline int chain_dx(uint8_t code) { return ((code & 0x0F) >> 2) - 1; }
inline int chain_dy(uint8_t code) { return (code & 3) - 1; }

// A chain position the walk deleted in this round carries this bit, so the
// restore pass and the search for a new start look only at its own deletions.
constexpr uint8_t kDeletedMark = 0x80;

struct Contour {
  uint32_t offset;  // of its chain codes in the chain buffer
  uint32_t length;  // number of chain codes
  int32_t lost;     // pixels this round's walk deleted and kept deleted
  uint8_t done;
  int16_t start_row;
  int16_t start_col;
  uint8_t start_direction;
};

// The contours grow in one array (doubling), so that an image of many small
// blobs does not cost an allocation per contour.
struct ContourList {
  Contour* items = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;

  bool push(const Contour& c) {
    if (count == capacity) {
      uint32_t grown = capacity == 0 ? 64 : capacity * 2;
      Contour* bigger = static_cast<Contour*>(realloc(items, sizeof(Contour) * grown));
      if (bigger == nullptr) return false;
      items = bigger;
      capacity = grown;
    }
    items[count++] = c;
    return true;
  }
};

// Walks the chain: every pixel's deletion decision is taken when the walk
// reaches it and applied two pixels later, so each pixel is judged with its
// two predecessors still standing.
void walk_deletions(uint8_t** image, int32_t rows, int32_t cols, uint8_t* chain, Contour* k) {
  struct Pending {
    int32_t r, c;
    uint32_t index;
    uint8_t decision;
  };
  Pending pending[2];
  uint32_t queued = 0;
  auto apply = [&](const Pending& p) {
    uint8_t& px = image[p.r][p.c];
    if (p.decision != 0) {
      if (px != 1) {
        px = 1;
        ++k->lost;
        chain[k->offset + p.index] |= kDeletedMark;
      }
    } else if (px == 2) {
      px = 0;
    }
  };
  int32_t r = k->start_row, c = k->start_col;
  for (uint32_t i = 0; i < k->length; ++i) {
    const uint8_t code = chain[k->offset + i];
    r += chain_dy(code);
    c += chain_dx(code);
    const uint8_t decision = qmx_skeleton_deletion_table.at[qmx_neighbour_code(image, rows, cols, r, c)];
    if (queued == 2) {
      apply(pending[0]);
      pending[0] = pending[1];
      queued = 1;
    }
    pending[queued++] = {r, c, i, decision};
  }
  for (uint32_t i = 0; i < queued; ++i) apply(pending[i]);
}

// Puts back the deleted pixels whose removal would split their neighbours.
void restore_pass(uint8_t** image, int32_t rows, int32_t cols, uint8_t* chain, Contour* k) {
  int32_t r = k->start_row, c = k->start_col;
  for (uint32_t i = 0; i < k->length; ++i) {
    uint8_t& code = chain[k->offset + i];
    r += chain_dy(code);
    c += chain_dx(code);
    if ((code & kDeletedMark) == 0 || image[r][c] != 1) continue;
    if (qmx_skeleton_restore_table.at[qmx_neighbour_code(image, rows, cols, r, c)] != 0) {
      image[r][c] = 0;
      --k->lost;
      code = static_cast<uint8_t>(code & ~kDeletedMark);
    }
  }
}

// The next start of a contour that lost pixels: an object neighbour (east,
// west, south, north) of one of its deleted pixels that is not isolated.
bool find_new_start(uint8_t** image, int32_t rows, int32_t cols, const uint8_t* chain, Contour* k) {
  static const int8_t dx[4] = {1, -1, 0, 0};
  static const int8_t dy[4] = {0, 0, 1, -1};
  static const uint8_t dir[4] = {QMX_TRACE_NE, QMX_TRACE_SW, QMX_TRACE_SE, QMX_TRACE_NW};
  int32_t r = k->start_row, c = k->start_col;
  for (uint32_t i = 0; i < k->length; ++i) {
    const uint8_t code = chain[k->offset + i];
    r += chain_dy(code);
    c += chain_dx(code);
    if ((code & kDeletedMark) == 0) continue;
    for (int n = 0; n < 4; ++n) {
      const int32_t nr = r + dy[n], nc = c + dx[n];
      if (!object_at(image, rows, cols, nr, nc) || qmx_is_isolated_pixel(image, rows, cols, nr, nc)) continue;
      k->start_row = static_cast<int16_t>(nr);
      k->start_col = static_cast<int16_t>(nc);
      k->start_direction = dir[n];
      return true;
    }
  }
  return false;
}

// A contour start marks its pixels 2 while the trace runs; when the thinning
// gives up for lack of memory no mark may stay behind.
void clear_marks(uint8_t** image, int32_t rows, int32_t cols) {
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < cols; ++c) {
      if (image[r][c] == 2) image[r][c] = 0;
    }
  }
}

// ---------------------------------------------------------------------------
// Detector.

// Walking directions 1..8 as offsets (index 0 unused).
constexpr int8_t kWalkDx[9] = {0, 0, 0, -1, 1, -1, 1, -1, 1};
constexpr int8_t kWalkDy[9] = {0, -1, 1, 0, 0, -1, -1, 1, 1};

struct Skeleton {
  uint8_t* pixels;
  uint8_t* counts;
  int32_t rows;
  int32_t cols;

  bool on(int32_t r, int32_t c) const { return inside(rows, cols, r, c) && pixels[r * cols + c] == 0; }
  int neighbours(int32_t r, int32_t c) const {
    int n = 0;
    for (int d = 1; d <= 8; ++d) n += on(r + kWalkDy[d], c + kWalkDx[d]) ? 1 : 0;
    return n;
  }
  uint8_t count(int32_t p) const { return counts[p]; }
  void erase(int32_t p) const { qmx_erase_skeleton_pixel(pixels, counts, rows, cols, p / cols, p % cols); }
};

int32_t squared_distance(int32_t a, int32_t b, int32_t cols) {
  const int32_t dr = a / cols - b / cols, dc = a % cols - b % cols;
  return dr * dr + dc * dc;
}

// Minimum squared branch length and the shortening reference by quality.
void length_rule(uint8_t q, int32_t* min_length, int32_t* reference) {
  if (q < 16) {
    *min_length = 100;
    *reference = 10;
  } else if (q <= 40) {
    *min_length = 81;
    *reference = 9;
  } else if (q <= 60) {
    *min_length = 9;
    *reference = 3;
  } else {
    *min_length = 4;
    *reference = 2;
  }
}

inline int32_t q14_round(int32_t v) { return (v + 8192) >> 14; }

// A 256-entry table with 1 at the listed neighbour codes.
template <typename... Codes>
constexpr qmx_code_table code_table(Codes... codes) {
  qmx_code_table t = {};
  for (int code : {static_cast<int>(codes)...}) t.at[code] = 1;
  return t;
}

}  // namespace

extern "C" {

const qmx_code_table qmx_skeleton_deletion_table =
    code_table(0x07, 0x0A, 0x0B, 0x0E, 0x0F, 0x12, 0x13, 0x16, 0x17, 0x1A, 0x1E, 0x1F, 0x29, 0x2A, 0x2B, 0x2E, 0x2F,
               0x3A, 0x3F, 0x48, 0x49, 0x4A, 0x4E, 0x50, 0x52, 0x53, 0x54, 0x58, 0x59, 0x5A, 0x5C, 0x5D, 0x68, 0x69,
               0x6B, 0x6F, 0x70, 0x72, 0x73, 0x74, 0x92, 0x93, 0x94, 0x96, 0x97, 0x9A, 0x9F, 0xBA, 0xC8, 0xC9, 0xCA,
               0xCE, 0xD0, 0xD4, 0xD6, 0xD7, 0xE0, 0xE8, 0xE9, 0xEB, 0xF0, 0xF4, 0xF6, 0xF8, 0xF9, 0xFC);

const qmx_code_table qmx_skeleton_restore_table =
    code_table(0x0C, 0x11, 0x18, 0x22, 0x30, 0x41, 0x42, 0x44, 0x82, 0x88);

uint8_t qmx_neighbour_code(uint8_t* const* image, int32_t rows, int32_t cols, int32_t row, int32_t col) {
  // Away from the image's edges every neighbour lies inside it.
  if (row >= 1 && row + 1 < rows && col >= 1 && col + 1 < cols) {
    const uint8_t* above = image[row - 1] + col;
    const uint8_t* at = image[row] + col;
    const uint8_t* below = image[row + 1] + col;
    return static_cast<uint8_t>((above[-1] != 1) << 7 | (above[0] != 1) << 6 | (above[1] != 1) << 5 |
                                (at[-1] != 1) << 4 | (at[1] != 1) << 3 | (below[-1] != 1) << 2 |
                                (below[0] != 1) << 1 | (below[1] != 1));
  }
  uint8_t code = 0;
  code |= object_at(image, rows, cols, row - 1, col - 1) ? 0x80 : 0;
  code |= object_at(image, rows, cols, row - 1, col) ? 0x40 : 0;
  code |= object_at(image, rows, cols, row - 1, col + 1) ? 0x20 : 0;
  code |= object_at(image, rows, cols, row, col - 1) ? 0x10 : 0;
  code |= object_at(image, rows, cols, row, col + 1) ? 0x08 : 0;
  code |= object_at(image, rows, cols, row + 1, col - 1) ? 0x04 : 0;
  code |= object_at(image, rows, cols, row + 1, col) ? 0x02 : 0;
  code |= object_at(image, rows, cols, row + 1, col + 1) ? 0x01 : 0;
  return code;
}

int qmx_is_isolated_pixel(uint8_t* const* image, int32_t rows, int32_t cols, int32_t row, int32_t col) {
  if (!object_at(image, rows, cols, row, col)) return 0;
  return qmx_neighbour_code(image, rows, cols, row, col) == 0 ? 1 : 0;
}

void qmx_trace_contour(uint8_t** image, int32_t rows, int32_t cols, int32_t row, int32_t col, uint8_t direction,
                       uint32_t limit, uint8_t* chain, uint32_t* chain_length) {
  *chain_length = 0;
  if (limit == 0 || !inside(rows, cols, row, col)) return;
  image[row][col] = 2;
  chain[0] = QMX_CHAIN_START;
  uint32_t n = 1;
  int32_t r = row, c = col;
  int d = clock_index(direction);
  int first = -1;
  for (;;) {
    // After a straight move the search starts 45 degrees counter-clockwise
    // of the move (6 neighbours), after a diagonal one 90 degrees (7).
    const int start = (d & 1) == 0 ? d - 1 : d - 2;
    const int span = (d & 1) == 0 ? 6 : 7;
    int next = -1;
    for (int k = 0; k < span; ++k) {
      const int e = (start + k + 8) & 7;
      if (object_at(image, rows, cols, r + kClockDy[e], c + kClockDx[e])) {
        next = e;
        break;
      }
    }
    if (next < 0) break;
    if (first < 0) {
      first = next;
    } else if (r == row && c == col && next == first) {
      --n;  // the move back into the start pixel repeats its code 5
      break;
    }
    if (n >= limit) break;
    chain[n++] = chain_code(kClockDx[next], kClockDy[next]);
    r += kClockDy[next];
    c += kClockDx[next];
    image[r][c] = 2;
    d = next;
  }
  *chain_length = n;
}

int qmx_skeleton_trace(uint8_t** image, int32_t rows, int32_t cols, int32_t scale) {
  (void)scale;
  if (rows <= 0 || cols <= 0) return 0;
  const uint32_t capacity = static_cast<uint32_t>(rows) * static_cast<uint32_t>(cols);
  uint8_t* chain = static_cast<uint8_t*>(malloc(capacity));
  if (chain == nullptr) return LIB_ERR_NO_MEMORY;
  ContourList list;
  uint32_t used = 0;
  bool failed = false;

  // Contour starts on every second row and column, each traced at once so
  // that the pixels it marks start no second contour.
  for (int32_t r = 2; r < rows - 1 && !failed; r += 2) {
    for (int32_t c = 1; c < cols - 1; c += 2) {
      int32_t sc = -1;
      if (image[r][c] == 1 && image[r][c + 1] == 0) {
        sc = c + 1;
      } else if (image[r][c] == 0 && image[r][c - 1] == 1) {
        sc = c;
      }
      if (sc < 0) continue;
      Contour k = {};
      k.offset = used;
      k.start_row = static_cast<int16_t>(r);
      k.start_col = static_cast<int16_t>(sc);
      k.start_direction = QMX_TRACE_NE;
      qmx_trace_contour(image, rows, cols, r, sc, QMX_TRACE_NE, capacity - used, chain + used, &k.length);
      used += k.length;
      if (!list.push(k)) {
        failed = true;
        break;
      }
      c += 2;  // the scan moves on past the start
    }
  }

  while (!failed) {
    bool any = false;
    for (uint32_t i = 0; i < list.count; ++i) {
      Contour* k = &list.items[i];
      if (k->done) continue;
      k->lost = 0;
      walk_deletions(image, rows, cols, chain, k);
      restore_pass(image, rows, cols, chain, k);
      if (k->lost <= 0 || !find_new_start(image, rows, cols, chain, k)) {
        k->done = 1;
      } else {
        any = true;
      }
    }
    if (!any) break;
    used = 0;
    for (uint32_t i = 0; i < list.count; ++i) {
      Contour* k = &list.items[i];
      if (k->done) continue;
      k->offset = used;
      qmx_trace_contour(image, rows, cols, k->start_row, k->start_col, k->start_direction, capacity - used,
                        chain + used, &k->length);
      used += k->length;
    }
  }
  if (failed) clear_marks(image, rows, cols);
  free(list.items);
  free(chain);
  return failed ? LIB_ERR_NO_MEMORY : LIB_OK;
}

int qmx_skeleton_trace_1(uint8_t** image, int32_t rows, int32_t cols) {
  return qmx_skeleton_trace(image, rows, cols, 1);
}

void qmx_erase_skeleton_pixel(uint8_t* skeleton, uint8_t* count_map, int32_t rows, int32_t cols, int32_t row,
                              int32_t col) {
  if (!inside(rows, cols, row, col)) return;
  skeleton[row * cols + col] = 1;
  count_map[row * cols + col] = 0;
  for (int d = 1; d <= 8; ++d) {
    const int32_t r = row + kWalkDy[d], c = col + kWalkDx[d];
    if (!inside(rows, cols, r, c)) continue;
    uint8_t& n = count_map[r * cols + c];
    if (n > 0) --n;
  }
}

int qmx_junction_neighbours(const uint8_t* skeleton, int32_t rows, int32_t cols, int32_t position, int32_t positions[3],
                            uint8_t directions[3]) {
  const int32_t row = position / cols, col = position % cols;
  int n = 0;
  for (uint8_t d = 1; d <= 8 && n < 3; ++d) {
    const int32_t r = row + kWalkDy[d], c = col + kWalkDx[d];
    if (!inside(rows, cols, r, c) || skeleton[r * cols + c] != 0) continue;
    positions[n] = r * cols + c;
    directions[n] = d;
    ++n;
  }
  return n;
}

namespace {

// One step of the line walk. A walk along a branch of a junction (>= 0)
// never steps onto the junction or a pixel next to it: in a knot of skeleton
// pixels around a junction the first free neighbour in the walking order can
// be another branch's first pixel, and a walk that turned into it followed
// that branch, so two branches took the same line (for a minutia, the two
// closest branches were then the stem twice, and its direction half a turn
// off).
int walk_step_from(const uint8_t* skeleton, int32_t rows, int32_t cols, int32_t junction, uint8_t* direction,
                   int32_t* position) {
  const int32_t row = *position / cols, col = *position % cols;
  const uint8_t from = *direction <= 8 ? *direction : 0;
  const int32_t back_r = row - kWalkDy[from], back_c = col - kWalkDx[from];
  const int32_t jr = junction >= 0 ? junction / cols : -10, jc = junction >= 0 ? junction % cols : -10;
  for (uint8_t d = 1; d <= 8; ++d) {
    const int32_t r = row + kWalkDy[d], c = col + kWalkDx[d];
    if (!inside(rows, cols, r, c) || skeleton[r * cols + c] != 0) continue;
    if (from != 0 && r == back_r && c == back_c) continue;
    if (junction >= 0 && std::abs(r - jr) <= 1 && std::abs(c - jc) <= 1) continue;
    *direction = d;
    *position = r * cols + c;
    return 1;
  }
  return 0;
}

}  // namespace

int qmx_walk_step(const uint8_t* skeleton, int32_t rows, int32_t cols, uint8_t* direction, int32_t* position) {
  return walk_step_from(skeleton, rows, cols, -1, direction, position);
}

namespace {

// Tuning of the junction detector.
constexpr int kMaxJunctions = 255;    // junction candidates one skeleton keeps (the first found)
constexpr int kSpurSteps = 3;         // a branch ending within 3 / scale steps is a spur
constexpr int kBridgeWalk = 20;       // steps a branch is followed to judge whether it is a bridge
constexpr int kBridgeTolerance = 40;  // angle units a branch may leave its junction off the ridge flow
constexpr int32_t kBranchWalkLimit = 39;  // a minutia's branch walk stops past this count (steps x scale)
constexpr int32_t kBranchFarCount = 20;   // after this count a walk stops once it is 30 pixels away
constexpr int32_t kBranchFarSquared = 900;
constexpr int32_t kDroppedQuality = 9;  // a minutia of this quality or less is dropped

// The junction candidates of one skeleton, as positions (row x cols + col).
struct Junctions {
  int32_t at[kMaxJunctions];
  int count = 0;

  void add(int32_t p) {
    if (count < kMaxJunctions) at[count++] = p;
  }
};

// Of a count-3 pixel p at (r, c): settles a cluster of count-3 pixels above
// or to the left to one junction, or lists p. True when the next column is to
// be skipped (p and a neighbour became line points).
bool settle_three(uint8_t* count_map, int32_t cols, int32_t p, Junctions* junctions) {
  const uint8_t w = count_map[p - 1], nw = count_map[p - cols - 1];
  const uint8_t no = count_map[p - cols], ne = count_map[p - cols + 1];
  if (w == 3 && nw == 3) {
    count_map[p] = 2;
    count_map[p - cols - 1] = 2;
    return true;
  }
  if (no != 3) {
    junctions->add(p);
    return false;
  }
  if (ne == 3) {
    count_map[p] = 2;
    count_map[p - cols + 1] = 2;
    return true;
  }
  if (nw == 3) {
    count_map[p] = 2;
    count_map[p - cols - 1] = 2;
    return true;
  }
  if (w == 3) {
    count_map[p - 1] = 2;
    count_map[p - cols] = 2;
    if (junctions->count > 0) --junctions->count;
  }
  junctions->add(p);
  return false;
}

// Of a count-4 pixel: the middle pixel of a full side (top, bottom, left,
// right, in that order); false when no side is full.
bool full_side_middle(const Skeleton& s, int32_t r, int32_t c, int32_t* middle) {
  const int32_t p = r * s.cols + c;
  if (s.on(r - 1, c - 1) && s.on(r - 1, c) && s.on(r - 1, c + 1)) {
    *middle = p - s.cols;
  } else if (s.on(r + 1, c - 1) && s.on(r + 1, c) && s.on(r + 1, c + 1)) {
    *middle = p + s.cols;
  } else if (s.on(r - 1, c - 1) && s.on(r, c - 1) && s.on(r + 1, c - 1)) {
    *middle = p - 1;
  } else if (s.on(r - 1, c + 1) && s.on(r, c + 1) && s.on(r + 1, c + 1)) {
    *middle = p + 1;
  } else {
    return false;
  }
  return true;
}

// 1. Counts of the interior skeleton pixels and the junction candidates;
//    clusters of count-3 pixels are reduced to one, count-4 pixels with a
//    full side lose that side's middle pixel.
void count_and_list(const Skeleton& s, Junctions* junctions) {
  for (int32_t r = 2; r <= s.rows - 2; ++r) {
    // A pixel whose left neighbour has just been settled as part of a
    // cluster keeps its count but is not looked at as a junction itself.
    bool skip = false;
    for (int32_t c = 1; c <= s.cols - 2; ++c) {
      const int32_t p = r * s.cols + c;
      if (s.pixels[p] != 0) {
        skip = false;
        continue;
      }
      const int n = s.neighbours(r, c);
      s.counts[p] = static_cast<uint8_t>(n);
      if (skip) {
        skip = false;
        continue;
      }
      if (n == 3) {
        skip = settle_three(s.counts, s.cols, p, junctions);
      } else if (n == 4) {
        int32_t middle = 0;
        if (full_side_middle(s, r, c, &middle)) {
          s.erase(middle);
          junctions->add(p);
        }
      }
    }
  }
}

// 2. Spurs: a branch that ends within kSpurSteps / scale steps goes, and its
//    junction becomes a line point.
void remove_spurs(const Skeleton& s, const Junctions& junctions, int32_t scale) {
  const int spur_steps = kSpurSteps / scale;
  int32_t pos[3];
  uint8_t dir[3];
  for (int i = 0; i < junctions.count; ++i) {
    const int32_t j = junctions.at[i];
    if (s.count(j) <= 2) continue;
    const int branches = qmx_junction_neighbours(s.pixels, s.rows, s.cols, j, pos, dir);
    for (int b = 0; b < branches; ++b) {
      int32_t path[kSpurSteps];
      int k = 0;
      int32_t p = pos[b];
      uint8_t d = dir[b];
      bool spur = false;
      for (;;) {
        path[k++] = p;
        if (s.count(p) == 1) {
          spur = true;
          break;
        }
        if (s.count(p) != 2 || k >= spur_steps || k >= kSpurSteps) break;
        if (!walk_step_from(s.pixels, s.rows, s.cols, j, &d, &p)) break;
      }
      if (spur) {
        for (int e = 0; e < k; ++e) s.erase(path[e]);
        break;
      }
    }
  }
}

// 3. At full resolution, a branch that leaves its junction across the ridge
//    flow (more than kBridgeTolerance units off it) is a bridge and goes.
void remove_bridges(const Skeleton& s, const Junctions& junctions, const uint8_t* orientations) {
  int32_t pos[3];
  uint8_t dir[3];
  for (int i = 0; i < junctions.count; ++i) {
    const int32_t j = junctions.at[i];
    if (s.count(j) != 3) continue;
    const int32_t jr = j / s.cols, jc = j % s.cols;
    const int branches = qmx_junction_neighbours(s.pixels, s.rows, s.cols, j, pos, dir);
    for (int b = 0; b < branches && s.count(j) == 3; ++b) {
      int32_t path[kBridgeWalk + 1];
      int k = 0;
      int32_t p = pos[b];
      uint8_t d = dir[b];
      path[k++] = p;
      for (int steps = 0; s.count(p) == 2 && steps < kBridgeWalk; ++steps) {
        if (!walk_step_from(s.pixels, s.rows, s.cols, j, &d, &p)) break;
        path[k++] = p;
      }
      const uint8_t angle = qmx_atan2_(jr - p / s.cols, jc - p % s.cols);
      const uint8_t o = orientations[j];
      int32_t ref = o + 64;
      if (qmx_angle_difference(angle, ref) > 64) ref = o - 64;
      if (qmx_angle_difference(angle, ref) <= kBridgeTolerance) continue;
      const uint8_t reached = s.count(p);
      for (int e = 0; e + 1 < k; ++e) s.erase(path[e]);
      if (reached == 1 || reached == 2) s.erase(p);
    }
  }
}

// The three branches of junction j walked out: their end angles and the
// shortest squared length; false when one is shorter than the quality's
// minimum.
bool walk_branches(const Skeleton& s, int32_t j, const int32_t pos[3], const uint8_t dir[3], int32_t scale,
                   int32_t min_length, uint8_t angles[3], int32_t* shortest) {
  const int32_t jr = j / s.cols, jc = j % s.cols;
  const int32_t s2 = scale * scale;
  bool long_enough = true;
  *shortest = INT32_MAX;
  for (int b = 0; b < 3; ++b) {
    int32_t p = pos[b];
    uint8_t d = dir[b];
    int32_t counter = scale;
    for (;;) {
      if (s.count(p) != 2 || counter > kBranchWalkLimit) break;
      if (counter > kBranchFarCount && s2 * squared_distance(p, j, s.cols) > kBranchFarSquared) break;
      if (!walk_step_from(s.pixels, s.rows, s.cols, j, &d, &p)) break;
      counter += scale;
    }
    const int32_t length = squared_distance(p, j, s.cols);
    if (s2 * length < min_length) long_enough = false;
    if (length < *shortest) *shortest = length;
    angles[b] = qmx_atan2_(jr - p / s.cols, p % s.cols - jc);
  }
  return long_enough;
}

// The two branches closest in angle flank the minutia's direction.
uint8_t direction_between_closest(const uint8_t angles[3]) {
  int a = 0, bb = 1;
  uint8_t best = qmx_angle_difference(angles[0], angles[1]);
  if (qmx_angle_difference(angles[0], angles[2]) < best) {
    best = qmx_angle_difference(angles[0], angles[2]);
    a = 0;
    bb = 2;
  }
  if (qmx_angle_difference(angles[1], angles[2]) < best) {
    a = 1;
    bb = 2;
  }
  return qmx_angle_average(angles[a], angles[bb]);
}

// 4 and 5. Junctions with three long enough branches are minutiae; a short
// shortest branch lowers the quality.
void junction_minutiae(const Skeleton& s, const Junctions& junctions, const uint8_t* quality, int32_t scale,
                       int32_t type_flag, qmx_minutia* minutiae, uint8_t* count) {
  int32_t pos[3];
  uint8_t dir[3];
  for (int i = 0; i < junctions.count; ++i) {
    const int32_t j = junctions.at[i];
    if (s.count(j) != 3) continue;
    if (qmx_junction_neighbours(s.pixels, s.rows, s.cols, j, pos, dir) < 3) continue;
    const uint8_t q = quality[j];
    int32_t min_length, reference;
    length_rule(q, &min_length, &reference);
    uint8_t angles[3];
    int32_t shortest = 0;
    if (!walk_branches(s, j, pos, dir, scale, min_length, angles, &shortest)) continue;
    int32_t mq = q;
    const int32_t length = scale * scale * shortest;
    if (length < (reference + 6) * (reference + 6)) {
      mq = mq * (100 / (reference + 7 - static_cast<int32_t>(qmx_sqrt_(static_cast<uint32_t>(length))))) / 100;
    }
    if (mq <= kDroppedQuality || *count >= QMX_MAX_MINUTIAE) continue;
    qmx_minutia& m = minutiae[*count];
    m.y = static_cast<int16_t>(j / s.cols);
    m.x = static_cast<int16_t>(j % s.cols);
    m.direction = direction_between_closest(angles);
    m.type = type_flag == 0 ? 2 : 1;
    m.quality = static_cast<uint8_t>(mq);
    m.attribute = 0;
    ++*count;
  }
}

}  // namespace

void qmx_minutiae_from_skeleton(uint8_t* skeleton, const uint8_t* wavelengths, const uint8_t* orientations,
                                int32_t rows, int32_t cols, int32_t type_flag, const uint8_t* quality,
                                qmx_minutia* minutiae, uint8_t* count, uint8_t* count_map, int32_t scale) {
  (void)wavelengths;
  if (rows <= 0 || cols <= 0) return;
  if (scale < 1) scale = 1;
  const Skeleton s = {skeleton, count_map, rows, cols};
  memset(count_map, 0, static_cast<size_t>(rows) * static_cast<size_t>(cols));
  Junctions junctions;
  count_and_list(s, &junctions);
  remove_spurs(s, junctions, scale);
  if (scale == 1) remove_bridges(s, junctions, orientations);
  junction_minutiae(s, junctions, quality, scale, type_flag, minutiae, count);
}

int qmx_minutiae_merge_pairs(qmx_minutia* minutiae, int count, int32_t scale) {
  if (count <= 1) return count;
  uint8_t first[255] = {};
  uint8_t second[255] = {};
  uint8_t removed[255] = {};
  int n1 = 0, n2 = 0;
  for (int i = 0; i < count; ++i) {
    first[i] = minutiae[i].type == 1;
    second[i] = minutiae[i].type == 2;
    n1 += first[i];
    n2 += second[i];
  }
  if (n1 == 0 || n2 == 0) return count;
  const int32_t s2 = scale * scale;
  for (int j = 0; j < count; ++j) {
    if (!second[j]) continue;
    for (int k = 0; k < count; ++k) {
      if (!first[k]) continue;
      qmx_minutia& a = minutiae[k];
      const qmx_minutia& b = minutiae[j];
      const int32_t dx = a.x - b.x, dy = a.y - b.y;
      if (qmx_angle_difference(a.direction, b.direction) >= 14 || s2 * (dx * dx + dy * dy) >= 64) continue;
      a.x = static_cast<int16_t>((a.x + b.x) / 2);
      a.y = static_cast<int16_t>((a.y + b.y) / 2);
      a.direction = qmx_angle_average(a.direction, b.direction);
      a.type = 2;
      first[k] = 0;  // merged: no longer a valley minutia to pair with
      removed[j] = 1;
      break;
    }
  }
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    if (!removed[i]) minutiae[kept++] = minutiae[i];
  }
  return kept;
}

int qmx_minutiae_validate_endings(qmx_minutia* minutiae, int count, const uint8_t* ridge_skeleton,
                                  const uint8_t* count_map, const uint8_t* wavelengths, int32_t rows, int32_t cols,
                                  int32_t scale) {
  if (scale < 1) scale = 1;
  auto clamp = [](int32_t v, int32_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); };
  auto ridge_at = [&](int32_t r, int32_t c) {
    if (!inside(rows, cols, r, c)) return false;
    return ridge_skeleton[r * cols + c] == 0 || (c >= 1 && ridge_skeleton[r * cols + c - 1] == 0);
  };
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    const qmx_minutia m = minutiae[i];
    bool keep = true;
    if (m.type == 1 && inside(rows, cols, m.y, m.x)) {
      const int32_t c8 = qmx_cos_(m.direction), s8 = qmx_sin_(m.direction);
      // The ridge's end lies a few pixels into the ridge from the valley
      // junction.
      int32_t er = clamp(m.y - q14_round(5 * s8 / scale), rows - 1);
      int32_t ec = clamp(m.x + q14_round(5 * c8 / scale), cols - 1);
      bool found = count_map[er * cols + ec] == 1;
      for (int32_t ring = 1; ring <= 50 && !found; ++ring) {
        for (int32_t dr = -ring; dr <= ring && !found; ++dr) {
          for (int32_t dc = -ring; dc <= ring; ++dc) {
            if (dr != -ring && dr != ring && dc != -ring && dc != ring) continue;
            const int32_t r = er + dr, c = ec + dc;
            if (inside(rows, cols, r, c) && count_map[r * cols + c] == 1) {
              er = r;
              ec = c;
              found = true;
              break;
            }
          }
        }
      }
      keep = false;
      if (found) {
        const int32_t wavelength = wavelengths[m.y * cols + m.x];
        const int32_t near = 3 / scale, far = 3 * wavelength / scale;
        int32_t side_cos[2], side_sin[2];
        for (int side = 0; side < 2; ++side) {
          const int32_t a = (m.direction + (side == 0 ? 64 : -64)) & 255;
          const int32_t radians = (a * 205887) >> 7;
          side_cos[side] = qmx_cos_14(radians);
          side_sin[side] = qmx_sin_14(radians);
        }
        static const int32_t kBack[3] = {0, 10, 30};
        for (int step = 0; step < 3; ++step) {
          const int32_t pr = er + q14_round(kBack[step] * s8), pc = ec - q14_round(kBack[step] * c8);
          if (!inside(rows, cols, pr, pc)) break;
          bool both = true;
          for (int side = 0; side < 2 && both; ++side) {
            bool hit = false;
            for (int32_t t = near; t <= far && !hit; ++t) {
              hit = ridge_at(pr - q14_round(t * side_sin[side]), pc + q14_round(t * side_cos[side]));
            }
            both = hit;
          }
          if (both) {
            keep = true;
            break;
          }
        }
      }
    }
    if (keep) minutiae[kept++] = m;
  }
  return kept;
}

int qmx_minutiae_filter_orientation(qmx_minutia* minutiae, int count, const uint8_t* orientations, int32_t rows,
                                    int32_t cols, int32_t scale) {
  if (scale < 1) scale = 1;
  auto clamp = [](int32_t v, int32_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); };
  auto flow = [&](int32_t r, int32_t c, uint8_t direction) {
    uint8_t e = static_cast<uint8_t>(64 - orientations[r * cols + c]);
    if (qmx_angle_difference(e, direction) > 64) e = static_cast<uint8_t>(e + 128);
    return e;
  };
  const int32_t ahead = 15 / scale;
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    const qmx_minutia m = minutiae[i];
    if (!inside(rows, cols, m.y, m.x)) {
      minutiae[kept++] = m;
      continue;
    }
    const uint8_t e = flow(m.y, m.x, m.direction);
    const int32_t ar = clamp(m.y - q14_round(ahead * qmx_sin_(e)), rows - 1);
    const int32_t ac = clamp(m.x + q14_round(ahead * qmx_cos_(e)), cols - 1);
    const uint8_t o = flow(ar, ac, m.direction);
    const int32_t off = qmx_angle_difference(m.direction, e) < qmx_angle_difference(m.direction, o)
                            ? qmx_angle_difference(m.direction, e)
                            : qmx_angle_difference(m.direction, o);
    const int32_t change = qmx_direction_difference(e & 127, o & 127);
    if (off > 12 + 3 * change / 8) continue;
    minutiae[kept++] = m;
  }
  return kept;
}

int qmx_minutiae_filter_mask(qmx_minutia* minutiae, int count, const uint8_t* map, int32_t rows, int32_t cols) {
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    const qmx_minutia m = minutiae[i];
    if (inside(rows, cols, m.y, m.x) && map[m.y * cols + m.x] != 0) minutiae[kept++] = m;
  }
  return kept;
}

}  // extern "C"
