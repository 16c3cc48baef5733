// Spectral matcher: coarse-to-fine search of the rotation and translation that
// lay one block map of ridge orientation and period onto another.
//
// Geometry. A rotation a counts 512 steps per turn (the orientation bytes are
// doubled ridge angles, so turning the map by a adds a to every orientation).
// With c, n the Q14 cosine and sine of a, a point p of the first map lands at
// R p + offset in the second, R = [c -n; n c] in x-right, y-down coordinates.
// The first map is resampled onto a canvas rotated about the canvas centre,
// and the canvas is laid on the second map's grid at a block offset (dx, dy)
// plus a sub-cell offset (sx, sy) in 1/32 of a block.
//
// Canvases. The moved canvas and the copy of the fixed map hold two planes,
// orientations then periods, each stored column by column, in the space the
// work size gives them (rows of W + 8 entries each). A placement's sums do
// not depend on the order in which its pairs are taken, and the maps of the
// sensors are taller than wide, so a column is the longer run for the
// vector kernel.
//
// Arithmetic. Similarity sums, scores before weighting and every pose term
// are carried in 64 bits: a correlation of S x 32768 overflows 32 bits once a
// few hundred pairs agree.
#include "formats_matchers/qmx_fourier_match.h"

#include <cstring>

#include "qmx_fourier_match_internal.h"

#include "lib_result.h"
#include "qmx_math.h"
#include "qmx_simd.h"

extern "C" {

const uint32_t match_far_threshold[19] = {32768, 6078,  7050,  8630,  9147,  10137, 10507,
                                          11253, 11523, 12119, 12316, 12669, 12776, 12918,
                                          12934, 12934, 12934, 12934, 12934};
const uint32_t match_far_threshold_360[19] = {32768, 6699,  7536,  8972,  9453,  10385, 10728,
                                              11420, 11698, 12277, 12475, 12843, 12962, 13145,
                                              13185, 13185, 13185, 13185, 13185};

}  // extern "C"

namespace {

// Coarse rotations in search order (512 per turn): the first three cover about
// +/- 15 degrees, all 24 the full turn.
constexpr int32_t kCoarseRotations[24] = {0,    21,  -21, 43,  -43, 64,  -64, 85,  -85, 107, -107, 128,
                                          -128, 149, -149, 171, -171, 192, -192, 213, -213, 235, -235, -256};
constexpr int32_t kFineOffsets[5] = {0, -7, 7, -14, 14};
constexpr int32_t kFinestOffsets[3] = {0, -3, 3};
constexpr int32_t kSubCellOffsets[3] = {0, -16, 16};
// Entropy: probability breakpoints (per mille) and 1000 log2(p / 1000) there.
constexpr int32_t kEntropyBreaks[15] = {1, 10, 20, 40, 80, 120, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
constexpr int32_t kEntropyLogs[15] = {-9966, -6644, -5644, -4644, -3644, -3059, -2322, -1737,
                                      -1322, -1000, -737,  -515,  -322,  -153,  0};
// A group's share of the entropy (1/100 bit) by its probability p per mille:
// -p log / 10000 with the log interpolated linearly between the breakpoints,
// one entry per p worked out when compiling (the entropy of a match's
// histograms asks for it some hundred times).
struct entropy_terms {
  uint16_t term[1001];
};
constexpr entropy_terms make_entropy_terms() {
  entropy_terms t{};
  for (int32_t p = 0; p <= 1000; ++p) {
    int32_t i = 0;
    while (i < 14 && kEntropyBreaks[i] < p) ++i;
    int32_t log = kEntropyLogs[i];
    if (i > 0) {
      log = kEntropyLogs[i - 1] + (kEntropyLogs[i] - kEntropyLogs[i - 1]) * (p - kEntropyBreaks[i - 1]) /
                                      (kEntropyBreaks[i] - kEntropyBreaks[i - 1]);
    }
    t.term[p] = static_cast<uint16_t>(-static_cast<int64_t>(p) * log / 10000);
  }
  return t;
}
constexpr entropy_terms kEntropyTerms = make_entropy_terms();

constexpr uint32_t kCanvasPad = 8;   // entries a canvas row counts beyond its width in the work size
constexpr uint32_t kCanvasSlack = 16;  // bytes after a canvas's planes that the kernel may read
constexpr int32_t kBoxRows = QMX_SPECTRAL_BOX_ROWS;  // rows a bounding box can describe
constexpr uint32_t kMinWork = 48;
constexpr uint32_t kWeightMemo = 1024;  // overlaps whose weight a stage remembers
constexpr int64_t kRowScoresReach = 1024;  // offsets the row scores take, either way

// A parsed matcher template; the maps point into the caller's bytes.
struct sm_template {
  uint32_t step;
  uint32_t dpi;
  uint32_t w;
  uint32_t h;
  const uint8_t* blocks;
  const uint8_t* fine;       // 3W x 3H entries, or null
  const uint8_t* curvature;  // 4 bytes, or null
  uint32_t trailing;
};

// A map of 2-byte entries {orientation, period}: w x h, rows `stride` entries apart.
struct sm_map {
  const uint8_t* data;
  int32_t w;
  int32_t h;
  int32_t stride;
};

// A canvas of w x h entries: entry (row r, column c) at c h + r of each
// plane, the planes followed by kCanvasSlack bytes.
struct sm_canvas {
  uint8_t* orientation;
  uint8_t* period;
  int32_t w;
  int32_t h;
};

sm_canvas canvas_at(uint8_t* base, int32_t w, int32_t h) {
  const int64_t plane = static_cast<int64_t>(w) * h;
  return {base, base + plane, w, h};
}

// Clears the canvas's planes and slack.
void clear_canvas(const sm_canvas& c) {
  std::memset(c.orientation, 0, 2 * static_cast<size_t>(c.w) * static_cast<size_t>(c.h) + kCanvasSlack);
}

// Data extent of a map; with `rowwise` also the first and last data column
// of each row (first > last for a row without data).
struct sm_box {
  int32_t r0, r1, c0, c1;
  bool rowwise;
  int16_t first[kBoxRows];
  int16_t last[kBoxRows];
};

int32_t norm_rotation(int32_t a) { return ((a + 256) % 512 + 512) % 512 - 256; }
int32_t iabs(int32_t v) { return v < 0 ? -v : v; }
int32_t imin(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t imax(int32_t a, int32_t b) { return a > b ? a : b; }
int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

bool verify_unpack_template(const uint8_t* t, uint32_t length, sm_template* out) {
  if (!t || length < 10) return false;
  if (t[0] != 0x5B || t[1] != 0xDA || t[2] != 2) return false;
  if (t[8] || t[9]) {
    uint8_t x = 0;
    for (uint32_t i = 0; i < length; ++i) x ^= t[i];
    if (x) return false;
  }
  out->step = t[3];
  out->dpi = (static_cast<uint32_t>(t[4]) << 8) | t[5];
  if (!out->step || !out->dpi) return false;
  out->w = t[6];
  out->h = t[7];
  uint32_t blocks = out->w * out->h;
  uint32_t rest = length - 10;
  // A template shorter than the block map it announces is refused.
  if (rest < 2 * blocks) return false;
  rest -= 2 * blocks;
  const uint8_t* p = t + 10 + 2 * blocks;
  out->blocks = t + 10;
  out->fine = nullptr;
  if (blocks && rest >= 18 * blocks) {
    out->fine = p;
    p += 18 * blocks;
    rest -= 18 * blocks;
  }
  out->curvature = nullptr;
  if (rest > 3) {
    out->curvature = p;
    p += 4;
    rest -= 4;
  }
  out->trailing = 0;
  if (rest >= 1) {
    out->trailing = *p;
    rest -= 1;
  }
  return rest == 0;
}

// 32 / 32 is 1:1; the first map's blocks measured in the second map's blocks.
uint64_t scale_of(const sm_template& t1, const sm_template& t2) {
  return ((32ull * t1.step * t2.dpi) / t2.step) / t1.dpi;
}

// Canvas size of the moved map for the given first-map size.
void canvas_size(uint64_t s, uint32_t w1, uint32_t h1, uint32_t flags, uint64_t* cw, uint64_t* ch) {
  if (flags & QMX_SPECTRAL_SQUARE) {
    *cw = *ch = (s * (w1 > h1 ? w1 : h1)) >> 5;
  } else {
    *cw = (s * w1) >> 5;
    *ch = (s * h1) >> 5;
  }
}

// Work bytes for both canvases at the largest stage the match will run: the
// moved canvas first, then the copy of the fixed map, rows padded by 8.
uint64_t work_need(const sm_template& t1, const sm_template& t2, uint32_t flags) {
  uint32_t m = t1.fine ? 3 : 1;
  uint64_t cw, ch;
  canvas_size(scale_of(t1, t2), m * t1.w, m * t1.h, flags, &cw, &ch);
  if (!cw) cw = 1;
  if (!ch) ch = 1;
  uint64_t w2 = m * t2.w, h2 = m * t2.h;
  uint64_t need = 2 * (w2 + kCanvasPad) * h2 + 2 * (cw + kCanvasPad) * ch;
  return need < kMinWork ? kMinWork : need;
}

uint32_t data_blocks(const uint8_t* map, uint32_t count) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) n += map[2 * i + 1] != 0;
  return n;
}

// The histogram bin of each orientation byte: (o + 10) / 21, bin 12 (the
// last few steps before the full half turn) folded onto bin 0.
struct orientation_bins {
  uint8_t bin[256];
};
constexpr orientation_bins make_orientation_bins() {
  orientation_bins t{};
  for (uint32_t o = 0; o < 256; ++o) {
    const uint32_t bin = (o + 10u) / 21u;
    t.bin[o] = static_cast<uint8_t>(bin == 12 ? 0 : bin);
  }
  return t;
}
constexpr orientation_bins kOrientationBins = make_orientation_bins();

// 12-bin orientation histogram over the blocks with data.
void hist_ori(const uint8_t* map, uint32_t count, uint32_t hist[12]) {
  for (int i = 0; i < 12; ++i) hist[i] = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!map[2 * i + 1]) continue;
    hist[kOrientationBins.bin[map[2 * i]]]++;
  }
}

// Circular overlaps V[k] of the first histogram shifted by k bins onto the second.
uint32_t hist_overlaps(const uint32_t h1[12], const uint32_t h2[12], uint32_t v[12]) {
  uint32_t best = 0;
  uint32_t twice[24];  // the second histogram twice over: bin j + k without wrapping
  for (int j = 0; j < 12; ++j) twice[j] = twice[j + 12] = h2[j];
  for (int k = 0; k < 12; ++k) {
    uint32_t sum = 0;
    for (int j = 0; j < 12; ++j) sum += h1[j] < twice[j + k] ? h1[j] : twice[j + k];
    v[k] = sum;
    if (sum > best) best = sum;
  }
  return best;
}

uint32_t rotation_bin(int32_t a) {
  uint32_t bin = ((static_cast<uint32_t>(a) & 255u) + 10u) / 21u;
  return bin == 12 ? 0 : bin;
}

// A bounding box gathered row by row.
class box_rows {
 public:
  box_rows(sm_box* box, bool rowwise) : box_(box) { box->rowwise = rowwise; }

  // The first and last data column of row r (first < 0: the row has none).
  void add(int32_t r, int32_t first, int32_t last) {
    if (first < 0) {
      if (r < kBoxRows) box_->first[r] = 1, box_->last[r] = 0;
      return;
    }
    if (r < kBoxRows) box_->first[r] = static_cast<int16_t>(first), box_->last[r] = static_cast<int16_t>(last);
    if (r0_ < 0) r0_ = r, c0_ = first, c1_ = last;
    r1_ = r;
    c0_ = imin(c0_, first);
    c1_ = imax(c1_, last);
  }

  // The box's area, or 0 for an empty map, a box reaching row 80 or a single
  // block.
  int64_t close() {
    // An empty box (no rows) clips every overlap to nothing.
    box_->r0 = r0_ < 0 ? 0 : r0_;
    box_->r1 = r1_;
    box_->c0 = c0_ < 0 ? 0 : c0_;
    box_->c1 = c1_;
    if (box_->r1 < 0 || box_->r1 >= kBoxRows) return 0;
    int64_t area = static_cast<int64_t>(box_->r1 - box_->r0 + 1) * (box_->c1 - box_->c0 + 1);
    return area == 1 ? 0 : area;
  }

 private:
  sm_box* box_;
  int32_t r0_ = -1, r1_ = -1, c0_ = -1, c1_ = -1;
};

// Resamples the source map onto the canvas rotated by a about the canvas
// centre, shifted by (sx, sy) / 32 of a block and scaled by s / 32, and gives
// the canvas's bounding box as get_bounding_box does.
int64_t transform_features(const sm_map& src, const sm_canvas& canvas, int32_t a, int32_t sx, int32_t sy, uint64_t s,
                           sm_box* box, bool rowwise) {
  const int32_t cw = canvas.w, ch = canvas.h;
  clear_canvas(canvas);
  int64_t c = qmx_cos14_(128 * a);
  int64_t n = qmx_sin14_(128 * a);
  // Inverse mapping canvas -> source: p = (32 / s) R(-a) (q - centre - sub) + source centre,
  // accumulated in Q26 (Q14 coefficients times Q12 positions) along each row.
  int64_t mxx = c * 32 / static_cast<int64_t>(s), mxy = n * 32 / static_cast<int64_t>(s);
  int64_t myx = -n * 32 / static_cast<int64_t>(s), myy = c * 32 / static_cast<int64_t>(s);
  // The source entry is the Q12 position (acc >> 14) + source centre rounded
  // (halves away from zero); the centre and the rounding's bias go into the
  // accumulators once (positions stay within a few thousand entries, far
  // from the 32-bit edge of the rounding's result).
  const int64_t bias_x = ((static_cast<int64_t>(src.w - 1) << 11) << 14) + qmx_rounding_bias(14, 12);
  const int64_t bias_y = ((static_cast<int64_t>(src.h - 1) << 11) << 14) + qmx_rounding_bias(14, 12);
  uint8_t rot = static_cast<uint8_t>(a & 255);
  // Held in locals: the canvas stores could otherwise alias the source map.
  const uint8_t* const data = src.data;
  const int64_t w = src.w, h = src.h;
  const int64_t src_stride = src.stride;
  const int64_t plane = canvas.period - canvas.orientation;
  box_rows rows(box, rowwise);
  // A source without entries leaves every row empty.
  const int32_t row_entries = w > 0 && h > 0 ? cw : 0;
  // Row i starts at uy = (2i - (ch - 1)) / 2 entries (Q12): each row moves
  // the accumulators' starts on by a whole entry's worth of the y column.
  const int64_t ux = (static_cast<int64_t>(-(cw - 1)) << 11) - (static_cast<int64_t>(sx) << 7);
  const int64_t uy0 = (static_cast<int64_t>(-(ch - 1)) << 11) - (static_cast<int64_t>(sy) << 7);
  const int64_t row_x = mxy << 12, row_y = myy << 12;
  int64_t row_accx = mxx * ux + mxy * uy0 + bias_x;
  int64_t row_accy = myx * ux + myy * uy0 + bias_y;
  // Only the entries whose source position falls on the map are visited.
  const int64_t step_x = mxx << 12, step_y = myx << 12;
  for (int32_t i = 0; i < ch; ++i, row_accx += row_x, row_accy += row_y) {
    int64_t accx = row_accx, accy = row_accy;
    int32_t j = 0, end = row_entries;
    qmx_rounded_span(accx, step_x, 14, 12, w, &j, &end);
    qmx_rounded_span(accy, step_y, 14, 12, h, &j, &end);
    accx += j * step_x;
    accy += j * step_y;
    // Entry (i, j) lies j columns of ch entries on from (i, 0), in each plane.
    uint8_t* const row_start = canvas.orientation + i;
    uint8_t* at = row_start + static_cast<int64_t>(j) * ch;
    // Copies entry j and returns its period.
    auto copy = [&]() {
      const uint8_t* e = data + 2 * ((accy >> 26) * src_stride + (accx >> 26));
      at[0] = static_cast<uint8_t>(e[0] + rot);
      at[plane] = e[1];
      accx += step_x, accy += step_y, at += ch;
      return e[1];
    };
    // Up to the row's first entry with data, then on to the row's end; its
    // last entry with data is found after, looking back from the end (the
    // first one stops the look), rather than tracked entry by entry.
    int32_t first = -1, last = -1;
    for (; j < end && first < 0; ++j)
      if (copy()) first = j;
    // Unrolled: a copy is a handful of instructions, so the loop's own
    // count and test weigh on it.
#pragma GCC unroll 4
    for (; j < end; ++j) copy();
    if (first >= 0) {
      const uint8_t* period = row_start + plane;
      for (last = end - 1; !period[static_cast<int64_t>(last) * ch]; --last) {
      }
    }
    rows.add(i, first, last);
  }
  return rows.close();
}

// Bounding box of the entries with data; its area, or 0 for an empty map, a
// box reaching row 80 or a single block.
int64_t get_bounding_box(const sm_map& m, sm_box* box, bool rowwise) {
  box_rows rows(box, rowwise);
  for (int32_t r = 0; r < m.h; ++r) {
    const uint8_t* row = m.data + 2 * static_cast<int64_t>(r) * m.stride;
    int32_t first = -1, last = -1;
    for (int32_t c = 0; c < m.w; ++c) {
      if (!row[2 * c + 1]) continue;
      if (first < 0) first = c;
      last = c;
    }
    rows.add(r, first, last);
  }
  return rows.close();
}

// The fixed map (second template, copied into the work buffer) and the moved
// canvas with their boxes.
struct sm_pair {
  sm_canvas fixed;
  sm_box fixed_box;
  sm_canvas moved;
  sm_box moved_box;
};

// The rows [y0, y1] and columns [x0, x1] of the fixed map that a placement
// compares.
struct sm_overlap {
  int32_t y0, y1, x0, x1;
};

// What the placements of one row offset dy share: the height of their
// overlap rectangle and its rows clipped to both boxes (y1 < y0: none).
struct sm_row {
  int32_t dy, height, y0, y1;
};

sm_row placement_row(const sm_pair& p, int32_t dy) {
  return {dy, imin(p.fixed.h, dy + p.moved.h) - imax(0, dy), imax(p.fixed_box.r0, p.moved_box.r0 + dy),
          imin(p.fixed_box.r1, p.moved_box.r1 + dy)};
}

// The placement at (dx, row.dy) clipped to both boxes; false when its
// overlap rectangle is empty or below min_overlap, when nothing is left, or
// when the boxes disagree on being row-wise. Every box lies inside its map,
// so clipping to the boxes alone also clips to the rectangle.
inline bool placement_overlap(const sm_pair& p, const sm_row& row, int32_t dx, int64_t min_overlap, sm_overlap* o) {
  const int32_t width = imin(p.fixed.w, dx + p.moved.w) - imax(0, dx);
  if (width <= 0 || row.height <= 0 || static_cast<int64_t>(width) * row.height < min_overlap) return false;
  if (p.fixed_box.rowwise != p.moved_box.rowwise) return false;
  *o = {row.y0, row.y1, imax(p.fixed_box.c0, p.moved_box.c0 + dx), imin(p.fixed_box.c1, p.moved_box.c1 + dx)};
  return o->x0 <= o->x1 && o->y0 <= o->y1;
}

void row_range(const sm_pair& p, const sm_overlap& o, int32_t dx, int32_t dy, int32_t y, int32_t* lo, int32_t* hi) {
  *lo = o.x0;
  *hi = o.x1;
  if (!p.fixed_box.rowwise) return;
  int32_t my = y - dy;
  *lo = imax(*lo, imax(p.fixed_box.first[y], p.moved_box.first[my] + dx));
  *hi = imin(*hi, imin(p.fixed_box.last[y], p.moved_box.last[my] + dx));
}

// Similarity sums and pair counts of the compared entries, over rows of one
// placement: the kernel that qmx_spectral_similarity_rows hands out, inline
// for the search.
#ifdef QMX_SIMD_SSE2
// Sixteen entries of each plane, the lanes of `use` (all ones) compared: the
// similarities go into the 32-bit lanes of `sum` (a lane takes at most
// 4 x 441 a vector), the pairs into the byte lanes of `counted`.
struct similarity_lanes {
  using bytes = __m128i;
  __m128i sum = _mm_setzero_si128(), pairs = _mm_setzero_si128(), counted = _mm_setzero_si128();

  static bytes load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static bytes load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
  static bytes load8x2(const uint8_t* p, int64_t stride) { return _mm_unpacklo_epi64(load8(p), load8(p + stride)); }
  // Every byte lane, or every other one (the low byte of each 16-bit lane).
  static bytes every(int32_t step) { return step == 1 ? _mm_set1_epi8(-1) : _mm_set1_epi16(0x00FF); }
  static bytes first(uint32_t n, bytes every) { return _mm_and_si128(qmx_sse2_first_bytes(n), every); }
  static bytes low_twice(bytes v) { return _mm_unpacklo_epi64(v, v); }

  void add(bytes fo, bytes fp, bytes mo, bytes mp, bytes use) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i tolerance = _mm_set1_epi8(21);
    // The smaller period: the difference is the larger one less it, and an
    // entry pairs when it is nonzero.
    const __m128i lower = _mm_min_epu8(fp, mp);
    const __m128i df = _mm_sub_epi8(_mm_max_epu8(fp, mp), lower);
    // The orientation difference the shorter way round the 256-step circle.
    const __m128i dor = _mm_min_epu8(_mm_sub_epi8(fo, mo), _mm_sub_epi8(mo, fo));
    const __m128i paired = _mm_andnot_si128(_mm_cmpeq_epi8(lower, zero), use);
    const __m128i sf = _mm_and_si128(_mm_subs_epu8(tolerance, df), paired);
    const __m128i so = _mm_subs_epu8(tolerance, dor);
    // so x sf in 16-bit lanes, two lanes summed into each 32-bit lane.
    sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_unpacklo_epi8(so, zero), _mm_unpacklo_epi8(sf, zero)));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_unpackhi_epi8(so, zero), _mm_unpackhi_epi8(sf, zero)));
    counted = _mm_sub_epi8(counted, paired);  // a paired lane is all ones
  }
  // The byte counts of the pairs into 64-bit lanes.
  void fold() {
    pairs = _mm_add_epi64(pairs, _mm_sad_epu8(counted, _mm_setzero_si128()));
    counted = _mm_setzero_si128();
  }
  void finish(uint64_t* sum_out, uint64_t* pairs_out) {
    fold();
    // {sum lanes 0 + 2, 1 + 3} and the two pair lanes, summed across.
    const __m128i sums = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
    *sum_out += static_cast<uint32_t>(_mm_cvtsi128_si32(sums)) +
                static_cast<uint64_t>(static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(sums, 0x55))));
    *pairs_out += static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_add_epi64(pairs, _mm_unpackhi_epi64(pairs, pairs))));
  }
};
#elif defined(QMX_SIMD_NEON)
// As above; NEON has the absolute byte difference, widening products and
// pairwise accumulation into wider lanes, and adds across a vector.
struct similarity_lanes {
  using bytes = uint8x16_t;
  uint32x4_t sum = vdupq_n_u32(0);
  uint64_t pairs = 0;
  uint8x16_t counted = vdupq_n_u8(0);

  static bytes load16(const uint8_t* p) { return vld1q_u8(p); }
  static bytes load8(const uint8_t* p) { return vcombine_u8(vld1_u8(p), vdup_n_u8(0)); }
  static bytes load8x2(const uint8_t* p, int64_t stride) { return vcombine_u8(vld1_u8(p), vld1_u8(p + stride)); }
  static bytes every(int32_t step) {
    return step == 1 ? vdupq_n_u8(0xFF) : vreinterpretq_u8_u16(vdupq_n_u16(0x00FF));
  }
  static bytes first(uint32_t n, bytes every) { return vandq_u8(qmx_neon_first_bytes(n), every); }
  static bytes low_twice(bytes v) { return vcombine_u8(vget_low_u8(v), vget_low_u8(v)); }

  void add(bytes fo, bytes fp, bytes mo, bytes mp, bytes use) {
    const uint8x16_t tolerance = vdupq_n_u8(21);
    const uint8x16_t df = vabdq_u8(fp, mp);
    const uint8x16_t dor = vminq_u8(vsubq_u8(fo, mo), vsubq_u8(mo, fo));
    const uint8x16_t paired = vbicq_u8(use, vceqzq_u8(vminq_u8(fp, mp)));
    const uint8x16_t sf = vandq_u8(vqsubq_u8(tolerance, df), paired);
    const uint8x16_t so = vqsubq_u8(tolerance, dor);
    sum = vpadalq_u16(sum, vmull_u8(vget_low_u8(so), vget_low_u8(sf)));
    sum = vpadalq_u16(sum, vmull_high_u8(so, sf));
    counted = vsubq_u8(counted, paired);
  }
  void fold() {
    pairs += vaddlvq_u8(counted);
    counted = vdupq_n_u8(0);
  }
  void finish(uint64_t* sum_out, uint64_t* pairs_out) {
    fold();
    *sum_out += vaddlvq_u32(sum);
    *pairs_out += pairs;
  }
};
#endif

#ifdef QMX_SIMD
// `rows` rows of `count` entries taken every Step entries, added to *sum and
// *pairs: a vector of 16 lanes at a time; rows of at most 8 lanes two to a
// vector. The lanes past the last compared entry are read (up to 15 bytes)
// and left out. The byte counts of the pairs are folded at least every 255
// vectors, and the sums stay within their 32-bit lanes for up to 2^23
// entries.
template <int32_t Step>
[[gnu::always_inline]] inline void similarity_rows(const qmx_spectral_rows& f, const qmx_spectral_rows& m, int32_t rows,
                                                   int32_t count, uint64_t* sum_out, uint64_t* pairs_out) {
  if (rows <= 0 || count <= 0) return;
  using L = similarity_lanes;
  const int32_t lanes = Step * (count - 1) + 1;
  const L::bytes every = L::every(Step);
  const L::bytes last = L::first(static_cast<uint32_t>((lanes - 1) % 16 + 1), every);
  const uint8_t *fo = f.orientation, *fp = f.period, *mo = m.orientation, *mp = m.period;
  L acc;
  if (lanes <= 8 && rows <= 2 * 255) {
    const L::bytes both = L::low_twice(last);
    int32_t r = 0;
    for (; r + 1 < rows; r += 2, fo += 2 * f.stride, fp += 2 * f.stride, mo += 2 * m.stride, mp += 2 * m.stride) {
      acc.add(L::load8x2(fo, f.stride), L::load8x2(fp, f.stride), L::load8x2(mo, m.stride), L::load8x2(mp, m.stride),
              both);
    }
    if (r < rows) acc.add(L::load8(fo), L::load8(fp), L::load8(mo), L::load8(mp), last);
  } else if (lanes <= 16 && rows <= 255) {
    for (int32_t r = 0; r < rows; ++r, fo += f.stride, fp += f.stride, mo += m.stride, mp += m.stride)
      acc.add(L::load16(fo), L::load16(fp), L::load16(mo), L::load16(mp), last);
  } else {
    const int32_t full = (lanes - 1) / 16;  // vectors of a row before its last one
    const int32_t chunk = 255 / (full + 1);
    for (int32_t r = 0; r < rows; ++r, fo += f.stride, fp += f.stride, mo += m.stride, mp += m.stride) {
      int32_t k = 0;
      for (int32_t b = 0; b < full; ++b, k += 16)
        acc.add(L::load16(fo + k), L::load16(fp + k), L::load16(mo + k), L::load16(mp + k), every);
      acc.add(L::load16(fo + k), L::load16(fp + k), L::load16(mo + k), L::load16(mp + k), last);
      if ((r + 1) % chunk == 0) acc.fold();
    }
  }
  acc.finish(sum_out, pairs_out);
}
#else
template <int32_t Step>
inline void similarity_rows(const qmx_spectral_rows& f, const qmx_spectral_rows& m, int32_t rows, int32_t count,
                            uint64_t* sum, uint64_t* pairs) {
  for (int32_t r = 0; r < rows; ++r) {
    const int64_t fr = r * f.stride, mr = r * m.stride;
    for (int32_t k = 0; k < Step * count; k += Step) {
      const uint8_t fp = f.period[fr + k], mp = m.period[mr + k];
      if (!fp || !mp) continue;
      *sum += qmx_spectral_similarity(f.orientation[fr + k], fp, m.orientation[mr + k], mp);
      ++*pairs;
    }
  }
}
#endif

// The rows of a canvas from entry (row y, column x) on, `step` columns
// apart (a canvas stores its columns as rows).
qmx_spectral_rows canvas_rows(const sm_canvas& c, int32_t y, int32_t x, int32_t step) {
  const int64_t at = static_cast<int64_t>(x) * c.h + y;
  return {c.orientation + at, c.period + at, static_cast<int64_t>(step) * c.h};
}

// Similarity sum and pair count over the rows of the given parity (-1: all),
// every Step-th column from the first of the given parity (Step 2) or every
// column (Step 1); Step 2 always comes with a row parity. Every row is
// compared over the overlap's whole column range: beside a row's own data
// extent (the row-wise box) one of the two entries has no period and pairs
// with nothing, so narrowing each row to it would give the same sums at the
// cost of working the range out per row.
template <int32_t Step>
[[gnu::always_inline]] inline void correlate_rows(const sm_pair& p, const sm_overlap& o, int32_t dx, int32_t dy,
                                                  int32_t row_parity, int32_t col_parity, uint64_t* sum,
                                                  uint64_t* pairs) {
  int32_t y = o.y0;
  if (row_parity >= 0 && (y & 1) != row_parity) ++y;
  int32_t lo = o.x0;
  if (Step == 2 && (lo & 1) != col_parity) ++lo;
  if (o.x1 < lo || o.y1 < y) return;
  // The canvases' columns are the kernel's rows.
  similarity_rows<Step>(canvas_rows(p.fixed, y, lo, Step), canvas_rows(p.moved, y - dy, lo - dx, Step),
                        (o.x1 - lo) / Step + 1, (o.y1 - y) / Step + 1, sum, pairs);
}

// The overlap weight of a stage with constant k: floor(sqrt(k floor(sqrt(4096 m)))).
uint32_t overlap_weight(uint32_t k, uint64_t m) {
  return qmx_floor_sqrt_clamped(static_cast<uint64_t>(k) * qmx_floor_sqrt_clamped(4096 * m));
}

// The overlap weights of one stage, each worked out once for the overlaps
// below kWeightMemo: a search asks for the same few hundred overlaps
// thousands of times.
struct sm_weights {
  uint32_t k;
  uint32_t known[kWeightMemo];  // weight + 1; 0 until worked out
};

void set_weights(sm_weights* w, uint32_t k) {
  w->k = k;
  std::memset(w->known, 0, sizeof w->known);
}

inline uint32_t weight_at(sm_weights* w, uint64_t m) {
  if (m >= kWeightMemo) return overlap_weight(w->k, m);
  uint32_t& known = w->known[m];
  if (!known) known = overlap_weight(w->k, m) + 1;
  return known - 1;
}

// Score of n pairs agreeing with similarity sum S, weighted by the overlap
// weight w.
uint32_t weighted_score(uint64_t sum, uint64_t n, uint64_t w) {
  uint64_t d = n < 20 ? 20 : n;
  uint64_t score0 = sum * 32768 / (d * 441);
  uint64_t prod = score0 * w;
  return prod >= 0x800000 ? QMX_SPECTRAL_TOP_SCORE : static_cast<uint32_t>(prod >> 8);
}

// The score of the placement at (dx, row.dy); inline into the coarse
// search's rows, which work their row out once.
[[gnu::always_inline]] inline uint32_t xcorr_features(const sm_pair& p, const sm_row& row, int32_t dx,
                                                           int64_t min_overlap, int mode, sm_weights* weights) {
  const int32_t dy = row.dy;
  sm_overlap o;
  if (!placement_overlap(p, row, dx, min_overlap, &o)) return 0;
  uint64_t sum = 0, n = 0, m;
  if (mode == 0) {
    correlate_rows<1>(p, o, dx, dy, -1, -1, &sum, &n);
    m = n;
  } else {
    static constexpr int32_t kPasses[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    uint64_t passes = 4;
    for (uint64_t pass = 1; pass <= 4; ++pass) {
      correlate_rows<2>(p, o, dx, dy, kPasses[pass - 1][0], kPasses[pass - 1][1], &sum, &n);
      if (n > 31 && 4 * n >= pass * static_cast<uint64_t>(min_overlap)) {
        passes = pass;
        break;
      }
    }
    m = (passes - 1 + 4 * n) / passes;
  }
  return weighted_score(sum, n, weight_at(weights, m));
}

#ifdef QMX_SIMD
// The coarse search's placements of one row offset in mode 0: what they
// share (the compared rows, the kernel's lane masks and the first compared
// entry of each canvas) is worked out once for the row instead of once per
// placement, which cost about as much as the comparisons of a placement's
// few short columns. A placement's score is xcorr_features' to the bit: the
// same clipping, the same entries, the same sums.
class sm_row_scan {
 public:
  sm_row_scan(const sm_pair& p, const sm_row& row)
      : height_(row.height),
        fixed_w_(p.fixed.w),
        moved_w_(p.moved.w),
        fixed_c0_(p.fixed_box.c0),
        fixed_c1_(p.fixed_box.c1),
        moved_c0_(p.moved_box.c0),
        moved_c1_(p.moved_box.c1),
        fs_(p.fixed.h),
        ms_(p.moved.h) {
    using L = similarity_lanes;
    const int32_t count = row.y1 - row.y0 + 1;
    // Columns longer than a vector, rows with no compared entries and boxes
    // that disagree on being row-wise go the placement-by-placement way.
    usable_ = count > 0 && count <= 16 && height_ > 0 && p.fixed.w <= 255 && p.fixed_box.rowwise == p.moved_box.rowwise;
    if (!usable_) return;
    pairs_ = count <= 8;
    last_ = L::first(static_cast<uint32_t>(count), L::every(1));
    both_ = L::low_twice(last_);
    fo_ = p.fixed.orientation + row.y0;
    mo_ = p.moved.orientation + (row.y0 - row.dy);
    fplane_ = p.fixed.period - p.fixed.orientation;
    mplane_ = p.moved.period - p.moved.orientation;
  }

  bool usable() const { return usable_; }

  [[gnu::always_inline]] uint32_t score(int32_t dx, int64_t min_overlap, sm_weights* weights) const {
    using L = similarity_lanes;
    const int32_t width = imin(fixed_w_, dx + moved_w_) - imax(0, dx);
    if (width <= 0 || static_cast<int64_t>(width) * height_ < min_overlap) return 0;
    const int32_t x0 = imax(fixed_c0_, moved_c0_ + dx);
    const int32_t x1 = imin(fixed_c1_, moved_c1_ + dx);
    if (x0 > x1) return 0;
    // The canvases' columns are the kernel's rows.
    const int64_t fs = fs_, ms = ms_;
    // Each canvas's period plane lies a fixed distance after its
    // orientation plane: one pointer per canvas walks both.
    const uint8_t* fo = fo_ + x0 * fs;
    const uint8_t* mo = mo_ + (x0 - dx) * ms;
    const int64_t fp = fplane_, mp = mplane_;
    int32_t columns = x1 - x0 + 1;
    L acc;
    if (pairs_) {
      for (; columns >= 2; columns -= 2, fo += 2 * fs, mo += 2 * ms)
        acc.add(L::load8x2(fo, fs), L::load8x2(fo + fp, fs), L::load8x2(mo, ms), L::load8x2(mo + mp, ms), both_);
      if (columns) acc.add(L::load8(fo), L::load8(fo + fp), L::load8(mo), L::load8(mo + mp), last_);
    } else {
      for (; columns > 0; --columns, fo += fs, mo += ms)
        acc.add(L::load16(fo), L::load16(fo + fp), L::load16(mo), L::load16(mo + mp), last_);
    }
    uint64_t sum = 0, n = 0;
    acc.finish(&sum, &n);
    return weighted_score(sum, n, weight_at(weights, n));
  }

 private:
  // What a placement reads of the pair, held by value: the search's stores
  // of its best placement could otherwise alias the pair and have every
  // placement read them again.
  int32_t height_, fixed_w_, moved_w_, fixed_c0_, fixed_c1_, moved_c0_, moved_c1_;
  int64_t fs_, ms_;
  bool usable_ = false, pairs_ = false;
  similarity_lanes::bytes last_{}, both_{};
  const uint8_t *fo_ = nullptr, *mo_ = nullptr;  // entry (y0, column 0) of each canvas's orientation plane
  int64_t fplane_ = 0, mplane_ = 0;              // each canvas's period plane after its orientation plane
};
#else
// Without vector kernels every placement is scored on its own.
class sm_row_scan {
 public:
  sm_row_scan(const sm_pair&, const sm_row&) {}
  bool usable() const { return false; }
  uint32_t score(int32_t, int64_t, sm_weights*) const { return 0; }
};
#endif

// A placement of a row: by the row's scan where it serves (mode 0), else on
// its own.
[[gnu::always_inline]] inline uint32_t row_placement_score(const sm_pair& p, const sm_row& row,
                                                           const sm_row_scan& scan, bool scanned, int32_t dx,
                                                           int64_t min_overlap, int mode, sm_weights* weights) {
  return scanned ? scan.score(dx, min_overlap, weights) : xcorr_features(p, row, dx, min_overlap, mode, weights);
}

}  // namespace

// Shared with the spectral alignment features (families/spectral_align).
extern "C" uint32_t calculate_entropy_score(const uint32_t* counts, uint32_t count, uint32_t group) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += counts[i];
  if (!total) return 0;
  uint64_t entropy = 0;
  for (uint32_t g = 0; g < count; g += group) {
    uint64_t sum = 0;
    for (uint32_t i = g; i < g + group && i < count; ++i) sum += counts[i];
    entropy += kEntropyTerms.term[1000 * sum / total];  // a group never holds more than the total
  }
  return entropy > 65535 ? 65535 : static_cast<uint32_t>(entropy);
}

namespace {

uint32_t first_max_index(const uint32_t* counts, uint32_t count) {
  uint32_t best = 0;
  for (uint32_t i = 1; i < count; ++i)
    if (counts[i] > counts[best]) best = i;
  return best;
}

uint16_t word(uint64_t v) { return static_cast<uint16_t>(v > 65535 ? 65535 : v); }

// Mode-0 score at one placement; fills record words 3..18 when a record is given.
uint32_t calc_extra_scores(const sm_pair& p, int32_t dx, int32_t dy, uint32_t k, uint16_t* record) {
  uint32_t hf[32] = {}, hm[32] = {}, hsf[22] = {}, hso[22] = {}, hj[22] = {};
  uint64_t n = 0, sum_prod = 0, sum_add = 0, sum_dd = 0, sum_do = 0, sum_df = 0;
  sm_overlap o;
  if (placement_overlap(p, placement_row(p, dy), dx, 0, &o)) {
    for (int32_t y = o.y0; y <= o.y1; ++y) {
      int32_t lo, hi;
      row_range(p, o, dx, dy, y, &lo, &hi);
      for (int32_t x = lo; x <= hi; ++x) {
        const int64_t fi = static_cast<int64_t>(x) * p.fixed.h + y;
        const int64_t mi = static_cast<int64_t>(x - dx) * p.moved.h + (y - dy);
        const uint8_t fe[2] = {p.fixed.orientation[fi], p.fixed.period[fi]};
        const uint8_t me[2] = {p.moved.orientation[mi], p.moved.period[mi]};
        if (!fe[1] || !me[1]) continue;
        int32_t df = iabs(static_cast<int32_t>(fe[1]) - me[1]);
        int32_t dor = iabs(static_cast<int8_t>(static_cast<uint8_t>(fe[0] - me[0])));
        int32_t sf = df < 21 ? 21 - df : 0;
        int32_t so = dor < 21 ? 21 - dor : 0;
        hf[fe[0] >> 3]++;
        hm[me[0] >> 3]++;
        hsf[sf]++;
        hso[so]++;
        hj[so * sf / 21]++;
        sum_prod += static_cast<uint64_t>(so * sf);
        sum_add += static_cast<uint64_t>(so + sf);
        sum_dd += static_cast<uint64_t>(df * dor);
        sum_do += static_cast<uint64_t>(dor);
        sum_df += static_cast<uint64_t>(df);
        ++n;
      }
    }
  }
  uint32_t score = weighted_score(sum_prod, n, overlap_weight(k, n));
  if (!record) return score;
  uint64_t d = n < 20 ? 20 : n;
  uint32_t h1 = calculate_entropy_score(hf, 32, 1), h2 = calculate_entropy_score(hm, 32, 1);
  uint32_t g1 = calculate_entropy_score(hf, 32, 4), g2 = calculate_entropy_score(hm, 32, 4);
  uint32_t dh = h1 > h2 ? h1 - h2 : h2 - h1;
  uint32_t dg = g1 > g2 ? g1 - g2 : g2 - g1;
  record[3] = word(n);
  record[4] = word(sum_prod / d);
  record[5] = word(sum_add / d);
  record[6] = word(qmx_floor_sqrt_clamped(64 * sum_dd / d));
  record[7] = word(qmx_floor_sqrt_clamped(256 * sum_do / d));
  record[8] = word(qmx_floor_sqrt_clamped(256 * sum_df / d));
  record[9] = word(qmx_floor_sqrt_clamped(65536ull * dh / (h1 + h2 + 1)));
  record[10] = word(h1 < h2 ? h1 : h2);
  record[11] = word(qmx_floor_sqrt_clamped(65536ull * dg / (g1 + g2 + 1)));
  record[12] = word(g1 < g2 ? g1 : g2);
  record[13] = word(calculate_entropy_score(hsf, 22, 1));
  record[14] = word(calculate_entropy_score(hso, 22, 1));
  record[15] = word(calculate_entropy_score(hj, 22, 1));
  record[16] = word(first_max_index(hsf, 22));
  record[17] = word(first_max_index(hso, 22));
  record[18] = word(first_max_index(hj, 22));
  return score;
}

uint32_t weight_of(uint32_t dpi1, uint32_t step2) { return ((13 * dpi1) / 2 + 32000 * step2) / 13 / dpi1; }

// Copies a map of w x h entries into the canvas at `base`.
sm_canvas copy_fixed(const uint8_t* src, int32_t w, int32_t h, uint8_t* base) {
  const sm_canvas c = canvas_at(base, w, h);
  std::memset(c.period + static_cast<int64_t>(w) * h, 0, kCanvasSlack);
  for (int32_t r = 0; r < h; ++r) {
    for (int32_t col = 0; col < w; ++col) {
      const uint8_t* e = src + 2 * (static_cast<int64_t>(r) * w + col);
      c.orientation[static_cast<int64_t>(col) * h + r] = e[0];
      c.period[static_cast<int64_t>(col) * h + r] = e[1];
    }
  }
  return c;
}

// A moved canvas's storage and what it holds: the rotation and sub-cell
// offset it was resampled for (on the current stage's map), its box (kept
// here only while it is not the current canvas, whose box is the pair's) and
// the area the resampling gave.
struct sm_held {
  uint8_t* base;
  bool valid;
  int32_t a, sx, sy;
  int64_t area;
  sm_box box;
};

// Bytes of a second moved canvas that a match keeps on its stack; a larger
// canvas makes do with the one in the work buffer.
constexpr uint32_t kSpareCanvas = 2048;

constexpr int32_t kMaxLocalRotations = 5;  // rotations a local stage tries

// Placements that the last stage scored in full, (dx0, dy0) +- radius at
// the rotations listed, on the current maps with the same least overlap: a
// stage that comes back to one scores what it scored, which cannot beat the
// best it left, so it passes over them.
struct sm_scored {
  int32_t count;
  int32_t a[kMaxLocalRotations];
  int32_t dx0, dy0, radius;
  int64_t min_overlap;

  bool holds(int32_t rotation, int64_t least) const {
    if (least != min_overlap) return false;
    for (int32_t i = 0; i < count; ++i)
      if (a[i] == rotation) return true;
    return false;
  }
  bool covers(int32_t dx, int32_t dy) const { return iabs(dx - dx0) <= radius && iabs(dy - dy0) <= radius; }
};

// The search state: the current stage's maps and the best placement so far.
struct sm_search {
  sm_pair pair;
  sm_map src;        // the first template's map of the current stage
  uint64_t s;
  uint32_t k;
  sm_weights weights;  // of k
  bool rowwise;
  int mode;
  uint32_t threshold;
  uint32_t pose_step;  // pixels per entry of the current stage
  int32_t best_a, best_dx, best_dy, best_sx, best_sy;
  uint32_t best_score;
  bool accepted;
  qmx_spectral_sub_cell_trace* trace;  // the tests' view of the sub-cell stage, or null
  // The moved canvases: the one in pair.moved is held[current]; with two,
  // the one the best placement was scored on is kept (held[best_held]),
  // since the next stages and the record start from the best's rotation.
  sm_held held[2];
  int32_t held_count, current, best_held;
  uint8_t* spare;  // kSpareCanvas bytes for the second canvas
  sm_scored scored;
};

// The moved canvases of a stage with cw x ch entries: the work buffer's at
// `base`, and the spare one when it is large enough.
void hold_canvases(sm_search* st, uint8_t* base, int32_t cw, int32_t ch) {
  st->pair.moved = canvas_at(base, cw, ch);
  st->held[0].base = base;
  st->held[1].base = st->spare;
  st->held[0].valid = st->held[1].valid = false;
  st->held_count = 2 * static_cast<uint64_t>(cw) * static_cast<uint64_t>(ch) + kCanvasSlack <= kSpareCanvas ? 2 : 1;
  st->current = 0;
  st->best_held = -1;
}

// The moved canvas for rotation a and sub-cell offset (sx, sy): one already
// held, else resampled into the canvas that does not hold the best
// placement's. Returns the area the resampling gave.
int64_t prepare_rotation(sm_search* st, int32_t a, int32_t sx, int32_t sy) {
  // Makes held[i] the current canvas, its box the pair's.
  auto switch_to = [st](int32_t i) {
    if (i == st->current) return;
    st->held[st->current].box = st->pair.moved_box;
    st->pair.moved_box = st->held[i].box;
    st->pair.moved = canvas_at(st->held[i].base, st->pair.moved.w, st->pair.moved.h);
    st->current = i;
  };
  for (int32_t i = 0; i < st->held_count; ++i) {
    const sm_held& h = st->held[i];
    if (!h.valid || h.a != a || h.sx != sx || h.sy != sy) continue;
    switch_to(i);
    return h.area;
  }
  if (st->held_count == 2 && st->current == st->best_held) {
    // The best's canvas stays held; the other one, whose box the resampling
    // writes anew, becomes the current one.
    st->held[st->current].box = st->pair.moved_box;
    st->current = 1 - st->current;
    st->pair.moved = canvas_at(st->held[st->current].base, st->pair.moved.w, st->pair.moved.h);
  }
  sm_held& h = st->held[st->current];
  const int64_t area = transform_features(st->src, st->pair.moved, a, sx, sy, st->s, &st->pair.moved_box, st->rowwise);
  h.valid = true, h.a = a, h.sx = sx, h.sy = sy, h.area = area;
  if (st->best_held == st->current) st->best_held = -1;
  return area;
}

// Scores one placement of a row and keeps it when it beats the best; true
// when it also clears the level's threshold (early accept).
bool keep_placement(sm_search* st, uint32_t score, int32_t a, const sm_row& row, int32_t dx, int32_t sx, int32_t sy) {
  if (score <= st->best_score) return false;
  st->best_score = score;
  st->best_held = st->current;
  st->best_a = a;
  st->best_dx = dx;
  st->best_dy = row.dy;
  st->best_sx = sx;
  st->best_sy = sy;
  if (score > st->threshold) st->accepted = true;
  return st->accepted;
}

bool try_placement(sm_search* st, int32_t a, const sm_row& row, int32_t dx, int32_t sx, int32_t sy,
                   int64_t min_overlap, int mode) {
  return keep_placement(st, xcorr_features(st->pair, row, dx, min_overlap, mode, &st->weights), a, row, dx, sx, sy);
}

bool try_position(sm_search* st, int32_t a, int32_t dx, int32_t dy, int32_t sx, int32_t sy, int64_t min_overlap,
                  int mode) {
  return try_placement(st, a, placement_row(st->pair, dy), dx, sx, sy, min_overlap, mode);
}

void coarse_stage(sm_search* st, const sm_template& t1, const sm_template& t2, uint32_t flags, const uint32_t v[12],
                  uint32_t v_threshold, int64_t lmin, int64_t lmax, int32_t t, int32_t stagger) {
  const int32_t w2 = st->pair.fixed.w, h2 = st->pair.fixed.h;
  const int32_t cw = st->pair.moved.w, ch = st->pair.moved.h;
  int32_t count = (flags & QMX_SPECTRAL_FULL_TURN) ? 24 : 3;
  int32_t curvature_tolerance = (flags & QMX_SPECTRAL_LOW_LATENCY) ? 90 : 180;
  int64_t r0 = ceil_div(lmax, imin(w2, cw));
  for (int32_t idx = 0; idx < count; ++idx) {
    int32_t a = kCoarseRotations[idx];
    if (v[rotation_bin(a)] < v_threshold) continue;
    if (t1.curvature && t2.curvature) {
      const uint8_t* g1 = t1.curvature;
      const uint8_t* g2 = t2.curvature;
      int32_t spread_dir = g1[1] + g2[1], spread_mag = g1[3] + g2[3];
      int32_t dir = iabs(static_cast<int8_t>(static_cast<uint8_t>(g1[0] - g2[0] + a / 2)));
      int32_t mag = iabs(static_cast<int32_t>(g1[2]) - g2[2]);
      if (dir * 100 / (spread_dir ? spread_dir : 1) + mag * 100 / (spread_mag ? spread_mag : 1) >
          curvature_tolerance)
        continue;
    }
    if (!prepare_rotation(st, a, 0, 0)) continue;
    int64_t la = lmin + ((static_cast<int64_t>(iabs(128 - iabs(a))) * (lmax - lmin)) >> 7);
    int64_t dy_lo = r0 - ch + 1, dy_hi = h2 - r0;
    int32_t phase = 1;
    // A placement goes on to its neighbours when 100 score > 80 best, that
    // is when its score passes floor(80 best / 100): the bound is worked out
    // again where the best may have moved (only there), not for every
    // placement.
    uint64_t cut = 80ull * st->best_score / 100;
    for (int64_t dy = dy_lo; dy <= dy_hi; dy += t) {
      int64_t ro = imin(imin(static_cast<int32_t>(dy) + ch, h2 - static_cast<int32_t>(dy)), imin(h2, ch));
      int64_t c = ceil_div(la, ro);
      int64_t dx_lo = c - cw, dx_hi = w2 - c;
      const sm_row row = placement_row(st->pair, static_cast<int32_t>(dy));
      const sm_row_scan scan(st->pair, row);
      const bool scanned = st->mode == 0 && scan.usable();
      for (int64_t dx = dx_lo + phase; dx <= dx_hi; dx += t) {
        const uint32_t score =
            row_placement_score(st->pair, row, scan, scanned, static_cast<int32_t>(dx), la, st->mode, &st->weights);
        if (score <= cut) continue;
        if (score > st->best_score) {
          st->best_score = score;
          st->best_held = st->current;
          st->best_a = a;
          st->best_dx = static_cast<int32_t>(dx);
          st->best_dy = static_cast<int32_t>(dy);
        }
        static constexpr int32_t kNeighbours[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
        for (const auto& nb : kNeighbours) {
          int64_t nx = dx + nb[0], ny = dy + nb[1];
          if (nx < dx_lo || nx > dx_hi || ny < dy_lo || ny > dy_hi) continue;
          try_position(st, a, static_cast<int32_t>(nx), static_cast<int32_t>(ny), 0, 0, la, st->mode);
        }
        cut = 80ull * st->best_score / 100;
      }
      phase = (phase + 1) % (stagger + 1);
    }
  }
  st->accepted = false;  // the coarse stage never ends the search
}

// Rotations a0 + offsets, translations within `radius` of (dx0, dy0).
template <int32_t count>
void local_stage(sm_search* st, const int32_t (&offsets)[count], int32_t radius, int64_t min_overlap) {
  static_assert(count <= kMaxLocalRotations, "the rotations a stage scored are listed");
  int32_t a0 = st->best_a, dx0 = st->best_dx, dy0 = st->best_dy;
  const sm_scored before = st->scored;
  st->scored = {0, {}, dx0, dy0, radius, min_overlap};
  for (int32_t i = 0; i < count && !st->accepted; ++i) {
    int32_t a = norm_rotation(a0 + offsets[i]);
    const bool again = before.holds(a, min_overlap);
    if (again && before.covers(dx0 - radius, dy0 - radius) && before.covers(dx0 + radius, dy0 + radius)) {
      st->scored.a[st->scored.count++] = a;
      continue;
    }
    if (!prepare_rotation(st, a, 0, 0)) continue;
    for (int32_t dy = dy0 - radius; dy <= dy0 + radius && !st->accepted; ++dy) {
      const sm_row row = placement_row(st->pair, dy);
      const sm_row_scan scan(st->pair, row);
      const bool scanned = st->mode == 0 && scan.usable();
      for (int32_t dx = dx0 - radius; dx <= dx0 + radius; ++dx) {
        if (again && before.covers(dx, dy)) continue;
        const uint32_t score = row_placement_score(st->pair, row, scan, scanned, dx, min_overlap, st->mode, &st->weights);
        if (keep_placement(st, score, a, row, dx, 0, 0)) break;
      }
    }
    if (!st->accepted) st->scored.a[st->scored.count++] = a;
  }
}

// After the finest stage, which scored the placement it started from and
// those about it on the same maps with the same least overlap: in mode 0
// the sub-cell offset (0, 0) at the best placement scores what that stage
// already scored there (the best, or at most the best when the best came
// from the block maps), so it cannot replace the best and is not turned.
void sub_cell_stage(sm_search* st, int64_t min_overlap) {
  int32_t a = st->best_a, dx = st->best_dx, dy = st->best_dy;
  for (int32_t sy : kSubCellOffsets) {
    for (int32_t sx : kSubCellOffsets) {
      if (st->accepted) return;
      if (sx == 0 && sy == 0 && st->mode == 0) continue;
      if (!prepare_rotation(st, a, sx, sy)) continue;
      try_position(st, a, dx, dy, sx, sy, min_overlap, 0);
    }
  }
}

// Centre term of the pose: where the first map's centre goes, in the second
// map's pixels, relative to the canvas origin (Q15 quotient, truncated).
void centre_terms(int32_t a, int64_t t, int64_t w1, int64_t h1, int64_t cw, int64_t ch, int64_t* tx, int64_t* ty) {
  int64_t c = qmx_cos14_(128 * a), n = qmx_sin14_(128 * a);
  int64_t wa = t * w1 - 1, ha = t * h1 - 1;
  *tx = (c * wa - n * ha - 16384 * (t * cw - 1)) / 32768;
  *ty = (c * ha + n * wa - 16384 * (t * ch - 1)) / 32768;
}

// Nearest block offset (halves away from zero) and the remainder in 1/32 block.
void split_offset(int64_t v, int64_t t, int32_t* d, int32_t* sub) {
  int64_t q = v >= 0 ? (2 * v + t) / (2 * t) : -((-2 * v + t) / (2 * t));
  *d = static_cast<int32_t>(q);
  *sub = static_cast<int32_t>(32 * (v - t * q) / t);
}

// Tuning of the search; the decision tables were trained with these values.
// The overlap a placement must reach (in blocks, by rotation between two
// limits): at most 21/121 of both maps' data blocks, at least r/(r + 100) of
// them with r from the second map's shape, 54 x short side / long side - 3,
// kept within 12..21.
constexpr int64_t kMaxOverlapShare = 21;
constexpr int64_t kMaxOverlapParts = 121;
constexpr int32_t kShapeScale = 54;
constexpr int32_t kShapeBias = 3;
constexpr int32_t kShapeLow = 12;
constexpr int32_t kShapeHigh = 21;
constexpr int32_t kShapeParts = 100;
constexpr uint32_t kSampledMinBlocks = 169;  // both maps this many data blocks: the sampled correlation
constexpr int64_t kLargeMapBlocks = 168;     // a first map above this: coarse grid of 3, stagger 2 (else 2, 1)
constexpr uint32_t kPreselectShare = 50;     // rotations whose histogram overlap reaches 50/100 of the best
constexpr uint32_t kPreselectParts = 100;    // (50/60 at low latency) are searched
constexpr uint32_t kPreselectPartsLowLatency = 60;
constexpr int32_t kFineRadius = 2;     // translations (blocks) searched around the best at the fine rotations
constexpr int32_t kTrailingBias = 35;  // record word 0: score x sqrt(55 / max(trailing bytes - 35, 40))
constexpr int32_t kTrailingFloor = 40;
constexpr uint32_t kRecordScale = 55 * 1024;
constexpr int64_t kPoseDpi = 500;  // the pose's offsets are pixels at this resolution
constexpr uint16_t kRecordValues = QMX_SPECTRAL_RECORD_WORDS - 2;  // record word 2 once filled

// The sizes the steps of one match share: both block maps, the moved canvas
// (its 64-bit size places the fixed copy in the work buffer) and the sizes
// the pose is measured in (three times the block maps' once the fine maps
// take over).
struct sm_layout {
  int32_t w1, h1, w2, h2;
  uint64_t cw64, ch64;
  int32_t cw, ch;
  uint8_t* base;  // work buffer: the moved canvas, then the fixed copy
  int32_t pose_w1, pose_h1, pose_cw, pose_ch;
};

// 5-7. Overlap limits, from the data blocks of both maps (a1 the first's
// scaled to the second's grid); false when the maps cannot overlap enough.
bool overlap_limits(const sm_template& t1, const sm_layout& g, uint32_t b2, int64_t a1, int64_t* lmin,
                    int64_t* lmax) {
  if (!(t1.w * t1.h != 0 && b2 != 0 && a1 != 0 && g.cw > 0 && g.ch > 0)) return false;
  const int64_t sum = b2 + a1;
  *lmax = kMaxOverlapShare * sum / kMaxOverlapParts;
  int32_t r = (kShapeScale * imin(g.w2, g.h2)) / imax(g.w2, g.h2) - kShapeBias;
  r = imin(imax(r, kShapeLow), kShapeHigh);
  *lmin = r * sum / (r + kShapeParts);
  return *lmin && *lmax && *lmax <= static_cast<int64_t>(imin(g.w2, g.cw)) * imin(g.h2, g.ch);
}

// 8. The fixed map in its canvas, its box and the overlap weight; false when
// the second map has no usable box.
bool place_fixed_map(sm_search* st, const sm_template& t1, const sm_template& t2, const sm_layout& g, uint32_t b2,
                     int64_t a1, uint32_t flags) {
  uint8_t* fixed = g.base + 2 * (g.cw64 + kCanvasPad) * g.ch64;
  st->pair.fixed = copy_fixed(t2.blocks, g.w2, g.h2, fixed);
  const bool boxed = get_bounding_box({t2.blocks, g.w2, g.h2, g.w2}, &st->pair.fixed_box, st->rowwise) != 0;
  st->k = weight_of(t1.dpi, t2.step);
  set_weights(&st->weights, st->k);
  st->mode = (!(flags & QMX_SPECTRAL_NO_SAMPLING) && b2 >= kSampledMinBlocks && a1 >= kSampledMinBlocks) ? 1 : 0;
  return boxed;
}

// 9. Score at the caller's pose only (offsets in the second map's pixels);
// the record, when given, is filled there.
void score_at_pose(sm_search* st, const sm_layout& g, const qmx_spectral_pose& pose, uint16_t* record) {
  const int32_t a = norm_rotation(2 * pose.angle);
  int64_t tx, ty, t = st->pose_step;
  centre_terms(a, t, g.w1, g.h1, g.cw, g.ch, &tx, &ty);
  split_offset(pose.x + tx, t, &st->best_dx, &st->best_sx);
  split_offset(pose.y + ty, t, &st->best_dy, &st->best_sy);
  st->best_a = a;
  if (!prepare_rotation(st, a, st->best_sx, st->best_sy)) return;
  st->best_score = calc_extra_scores(st->pair, st->best_dx, st->best_dy, st->k, record);
  if (record) record[2] = kRecordValues;
}

// 10, 11. Rotation pre-selection from the orientation histograms, then the
// coarse stage; true when a placement scored.
bool coarse_search(sm_search* st, const sm_template& t1, const sm_template& t2, uint32_t flags, int64_t a1,
                   int64_t lmin, int64_t lmax) {
  uint32_t hist1[12], hist2[12], v[12];
  hist_ori(t1.blocks, t1.w * t1.h, hist1);
  hist_ori(t2.blocks, t2.w * t2.h, hist2);
  const uint32_t vmax = hist_overlaps(hist1, hist2, v);
  const uint32_t v_threshold =
      vmax * kPreselectShare / ((flags & QMX_SPECTRAL_LOW_LATENCY) ? kPreselectPartsLowLatency : kPreselectParts);
  const bool large = a1 > kLargeMapBlocks;
  const int32_t t = large ? 3 : 2;
  const int32_t stagger = large ? 2 : 1;
  coarse_stage(st, t1, t2, flags, v, v_threshold, lmin, lmax, t, stagger);
  return st->best_score != 0;
}

// 13. The search goes on over the fine maps, all sizes times 3, when both
// templates carry them and the second has a usable box; the box is measured
// in the template so that the block-map canvases stay intact until the
// switch. True when it switched.
bool switch_to_fine_maps(sm_search* st, const sm_template& t1, const sm_template& t2, sm_layout* g) {
  sm_box fine_box;
  if (!t1.fine || !t2.fine ||
      get_bounding_box({t2.fine, 3 * g->w2, 3 * g->h2, 3 * g->w2}, &fine_box, st->rowwise) == 0) {
    return false;
  }
  uint8_t* fine_fixed = g->base + 2 * (3 * g->cw64 + kCanvasPad) * 3 * g->ch64;
  st->src = {t1.fine, 3 * g->w1, 3 * g->h1, 3 * g->w1};
  hold_canvases(st, g->base, 3 * g->cw, 3 * g->ch);
  st->scored.count = 0;
  st->pair.fixed = copy_fixed(t2.fine, 3 * g->w2, 3 * g->h2, fine_fixed);
  st->pair.fixed_box = fine_box;
  st->k = weight_of(t1.dpi, t2.step / 3) + 1;
  set_weights(&st->weights, st->k);
  // Canvas entry q at block offset d covers fine cells 3(q + d) .. +2; the
  // fine canvas turns about the same centre, so its cell 3q + 1 sits on fine
  // cell 3(q + d) + 1 at offset 3d (which also keeps the pose formula's value
  // unchanged).
  st->best_dx = 3 * st->best_dx;
  st->best_dy = 3 * st->best_dy;
  st->pose_step = t2.step / 3;
  g->pose_w1 = 3 * g->w1, g->pose_h1 = 3 * g->h1, g->pose_cw = 3 * g->cw, g->pose_ch = 3 * g->ch;
  return true;
}

// 12-15. Fine rotations around the coarse best; then, on the fine maps when
// they take over, the finest rotations and the sub-cell offsets.
void refine(sm_search* st, const sm_template& t1, const sm_template& t2, uint32_t flags, sm_layout* g, int64_t lmin,
            int64_t lmax) {
  const int32_t a_best = iabs(st->best_a);
  int64_t lf = (lmax * (256 - a_best) + lmin * a_best) >> 8;
  local_stage(st, kFineOffsets, kFineRadius, lf);
  int32_t radius = 1;
  if (!st->accepted && switch_to_fine_maps(st, t1, t2, g)) {
    lf *= 9;
    radius = (flags & QMX_SPECTRAL_WIDE_FINE) ? 2 : 1;
  }
  if (!st->accepted) local_stage(st, kFinestOffsets, radius, lf);
  if (st->accepted) return;
  qmx_spectral_sub_cell_trace* trace = st->trace;
  if (trace) {
    *trace = {1,           st->mode,       g->pose_w1 != g->w1, st->k, lf, st->best_a, st->best_dx,
              st->best_dy, st->best_score, 0,                   0,     0};
  }
  sub_cell_stage(st, lf);
  if (trace) trace->best_sx = st->best_sx, trace->best_sy = st->best_sy, trace->best_score = st->best_score;
}

// 18. Record word 0: the raw score, or normalised by the trailing bytes.
uint16_t record_score(uint32_t score, const sm_template& t1, const sm_template& t2, uint32_t flags) {
  if (flags & QMX_SPECTRAL_RAW_SCORE) return static_cast<uint16_t>(score);
  const int32_t tmax = static_cast<int32_t>(t1.trailing > t2.trailing ? t1.trailing : t2.trailing) - kTrailingBias;
  const uint64_t norm = static_cast<uint64_t>(qmx_sqrt_32(kRecordScale)) * score /
                        qmx_sqrt_32(1024u * (tmax > kTrailingFloor ? tmax : kTrailingFloor));
  return word(norm);
}

// 19. Pose of the best placement in pixels at kPoseDpi (zero when nothing
// was searched).
qmx_spectral_pose best_pose(const sm_search& st, const sm_layout& g, uint32_t dpi2, bool searched) {
  if (!searched) return {0, 0, 0};
  int64_t tx, ty, t = st.pose_step;
  centre_terms(st.best_a, t, g.pose_w1, g.pose_h1, g.pose_cw, g.pose_ch, &tx, &ty);
  const int64_t x = ((t * (32 * static_cast<int64_t>(st.best_dx) + st.best_sx)) / 32 - tx) * kPoseDpi / dpi2;
  const int64_t y = ((t * (32 * static_cast<int64_t>(st.best_dy) + st.best_sy)) / 32 - ty) * kPoseDpi / dpi2;
  return {static_cast<uint8_t>(st.best_a / 2), static_cast<int32_t>(x), static_cast<int32_t>(y)};
}

}  // namespace

extern "C" {

uint32_t qmx_spectral_match_required_mem(const uint8_t* first, uint32_t first_length, const uint8_t* second,
                                         uint32_t second_length, uint32_t flags) {
  sm_template t1, t2;
  if (!verify_unpack_template(first, first_length, &t1) || !verify_unpack_template(second, second_length, &t2))
    return 0;
  uint64_t need = work_need(t1, t2, flags);
  return need > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(need);
}

}  // extern "C"

namespace {

int match(void* work, uint32_t work_size, const uint8_t* first, uint32_t first_length, const uint8_t* second,
          uint32_t second_length, uint32_t level, uint16_t* record, uint8_t* decision, qmx_spectral_pose* pose,
          uint32_t flags, qmx_spectral_sub_cell_trace* trace) {
  // 1. Cleared outputs, level and thresholds.
  if (decision) *decision = 0;
  if (record) record[0] = 0;
  if (level > QMX_SPECTRAL_MAX_LEVEL) return LIB_ERR_UNSUPPORTED;
  const uint32_t threshold =
      (flags & QMX_SPECTRAL_FULL_TURN) ? match_far_threshold_360[level] : match_far_threshold[level];
  // 2, 3. Both templates, the scale and the work buffer.
  sm_template t1, t2;
  if (!verify_unpack_template(first, first_length, &t1) || !verify_unpack_template(second, second_length, &t2))
    return LIB_ERR_UNSUPPORTED;
  if (!work || work_need(t1, t2, flags) > work_size) return LIB_ERR_UNSUPPORTED;
  // 4. An armed record is filled at the end.
  bool armed = false;
  if (record && (flags & QMX_SPECTRAL_EXTRA) && record[1] == QMX_SPECTRAL_RECORD_ASK && record[2] == 0) {
    record[2] = 1;
    armed = true;
  }

  sm_search st{};
  st.trace = trace;
  st.s = scale_of(t1, t2);
  st.threshold = threshold;
  st.rowwise = (flags & QMX_SPECTRAL_SQUARE) != 0;
  st.pose_step = t2.step;
  sm_layout g{};
  canvas_size(st.s, t1.w, t1.h, flags, &g.cw64, &g.ch64);
  g.cw = static_cast<int32_t>(g.cw64), g.ch = static_cast<int32_t>(g.ch64);
  g.w1 = static_cast<int32_t>(t1.w), g.h1 = static_cast<int32_t>(t1.h);
  g.w2 = static_cast<int32_t>(t2.w), g.h2 = static_cast<int32_t>(t2.h);
  g.base = static_cast<uint8_t*>(work);
  g.pose_w1 = g.w1, g.pose_h1 = g.h1, g.pose_cw = g.cw, g.pose_ch = g.ch;
  st.src = {t1.blocks, g.w1, g.h1, g.w1};
  alignas(16) uint8_t spare[kSpareCanvas];
  st.spare = spare;
  hold_canvases(&st, g.base, g.cw, g.ch);

  const uint32_t b1 = data_blocks(t1.blocks, t1.w * t1.h);
  const uint32_t b2 = data_blocks(t2.blocks, t2.w * t2.h);
  const int64_t a1 = static_cast<int64_t>((b1 * st.s * st.s) / 1024);
  int64_t lmin = 0, lmax = 0;
  const bool feasible = overlap_limits(t1, g, b2, a1, &lmin, &lmax) && place_fixed_map(&st, t1, t2, g, b2, a1, flags);
  const bool at_pose = pose && (flags & QMX_SPECTRAL_AT_POSE);
  bool searched = false;
  if (feasible && at_pose) {
    score_at_pose(&st, g, *pose, armed ? record : nullptr);
    searched = true;
    armed = false;
  } else if (feasible) {
    searched = coarse_search(&st, t1, t2, flags, a1, lmin, lmax);
  }
  if (searched && !at_pose) refine(&st, t1, t2, flags, &g, lmin, lmax);
  // 16. Secondary values at the best placement. A canvas that cannot be
  // described (its data reaching row 80, as a tall first map's fine canvas
  // does) leaves them not computed, as at the caller's pose: its row bounds
  // stop at row 80 and the comparison would read past them.
  if (armed && searched && prepare_rotation(&st, st.best_a, st.best_sx, st.best_sy)) {
    calc_extra_scores(st.pair, st.best_dx, st.best_dy, st.k, record);
    record[2] = kRecordValues;
  }
  const uint32_t score = st.best_score;
  // 17. Decision.
  if (decision) *decision = level == 0 ? 0 : (threshold < score ? 1 : 2);
  if (record) record[0] = record_score(score, t1, t2, flags);
  if (pose) *pose = best_pose(st, g, t2.dpi, searched);
  return 0;
}

}  // namespace

extern "C" {

int qmx_spectral_match(void* work, uint32_t work_size, const uint8_t* first, uint32_t first_length,
                       const uint8_t* second, uint32_t second_length, uint32_t level, uint16_t* record,
                       uint8_t* decision, qmx_spectral_pose* pose, uint32_t flags) {
  return match(work, work_size, first, first_length, second, second_length, level, record, decision, pose, flags,
               nullptr);
}

int qmx_spectral_match_traced(void* work, uint32_t work_size, const uint8_t* first, uint32_t first_length,
                              const uint8_t* second, uint32_t second_length, uint32_t flags, uint16_t* record,
                              qmx_spectral_pose* pose, qmx_spectral_sub_cell_trace* trace) {
  if (!trace) return LIB_ERR_UNSUPPORTED;
  *trace = {};
  return match(work, work_size, first, first_length, second, second_length, 0, record, nullptr, pose, flags, trace);
}

int qmx_spectral_quick_match(const uint8_t* first, uint32_t first_length, const uint8_t* second,
                             uint32_t second_length, uint16_t out[2]) {
  sm_template t1, t2;
  if (!verify_unpack_template(first, first_length, &t1) || !verify_unpack_template(second, second_length, &t2))
    return LIB_ERR_UNSUPPORTED;
  if (!out) return LIB_ERR_UNSUPPORTED;
  out[0] = out[1] = 0;
  if (!t1.w || !t1.h) return 0;
  uint32_t h1[12], h2[12], v[12];
  hist_ori(t1.blocks, t1.w * t1.h, h1);
  hist_ori(t2.blocks, t2.w * t2.h, h2);
  out[0] = word(hist_overlaps(h1, h2, v));
  uint32_t f1[12] = {}, f2[12] = {};
  const sm_template* ts[2] = {&t1, &t2};
  uint32_t* fs[2] = {f1, f2};
  for (int i = 0; i < 2; ++i) {
    for (uint32_t b = 0; b < ts[i]->w * ts[i]->h; ++b) {
      int32_t period = ts[i]->blocks[2 * b + 1];
      if (!period) continue;
      fs[i][imax(0, imin(11, (2 * (period - 57)) / 21))]++;
    }
  }
  uint32_t overlap = 0;
  for (int b = 0; b < 12; ++b) overlap += f1[b] < f2[b] ? f1[b] : f2[b];
  out[1] = word(overlap);
  return 0;
}

void qmx_spectral_similarity_rows(const qmx_spectral_rows* fixed, const qmx_spectral_rows* moved, int32_t rows,
                                  int32_t count, int32_t step, uint64_t* sum, uint64_t* pairs) {
  *sum = *pairs = 0;
  if (step == 2) {
    similarity_rows<2>(*fixed, *moved, rows, count, sum, pairs);
  } else {
    similarity_rows<1>(*fixed, *moved, rows, count, sum, pairs);
  }
}

uint32_t qmx_spectral_row_scores_work(uint32_t fixed_w, uint32_t fixed_h, uint32_t moved_w, uint32_t moved_h) {
  const uint64_t need = 2 * (static_cast<uint64_t>(fixed_w) * fixed_h + kCanvasSlack) +
                        2 * (static_cast<uint64_t>(moved_w) * moved_h + kCanvasSlack);
  return need > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(need);
}

int qmx_spectral_row_scores(void* work, uint32_t work_size, const uint8_t* fixed, uint32_t fixed_w, uint32_t fixed_h,
                            const uint8_t* moved, uint32_t moved_w, uint32_t moved_h, int32_t dy, int32_t dx_first,
                            int32_t dx_step, uint32_t count, int64_t min_overlap, uint32_t k, uint32_t* scores) {
  if (!work || !fixed || !moved || (count && !scores) || !fixed_w || !fixed_h || !moved_w || !moved_h ||
      fixed_w > 255 || fixed_h > 255 || moved_w > 255 || moved_h > 255 ||
      work_size < qmx_spectral_row_scores_work(fixed_w, fixed_h, moved_w, moved_h))
    return LIB_ERR_UNSUPPORTED;
  // Placements beyond a map side of either map overlap nothing; offsets
  // further out would only overflow the overlap's arithmetic. The first and
  // the last placement within range keep every one between them there.
  const int64_t dx_last = static_cast<int64_t>(dx_first) + (count ? count - 1 : 0) * static_cast<int64_t>(dx_step);
  auto within = [](int64_t v) { return v >= -kRowScoresReach && v <= kRowScoresReach; };
  if (!within(dy) || !within(dx_first) || !within(dx_last)) return LIB_ERR_UNSUPPORTED;
  // Both maps in canvases as the search keeps them (the moved one as a turn
  // by 0 leaves it), each with its box.
  uint8_t* base = static_cast<uint8_t*>(work);
  sm_pair p{};
  p.moved = copy_fixed(moved, static_cast<int32_t>(moved_w), static_cast<int32_t>(moved_h), base);
  p.fixed = copy_fixed(fixed, static_cast<int32_t>(fixed_w), static_cast<int32_t>(fixed_h),
                       base + 2 * (static_cast<uint64_t>(moved_w) * moved_h + kCanvasSlack));
  get_bounding_box({moved, p.moved.w, p.moved.h, p.moved.w}, &p.moved_box, false);
  get_bounding_box({fixed, p.fixed.w, p.fixed.h, p.fixed.w}, &p.fixed_box, false);
  sm_weights weights;
  set_weights(&weights, k);
  const sm_row row = placement_row(p, dy);
  const sm_row_scan scan(p, row);
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t dx = dx_first + static_cast<int32_t>(i) * dx_step;
    scores[i] = row_placement_score(p, row, scan, scan.usable(), dx, min_overlap, 0, &weights);
  }
  return 0;
}

int qmx_spectral_decision(uint32_t score, uint32_t level, uint8_t* decision, uint32_t flags) {
  if (!decision || level < 1 || level > QMX_SPECTRAL_MAX_LEVEL) return LIB_ERR_UNSUPPORTED;
  uint32_t threshold = (flags & QMX_SPECTRAL_FULL_TURN) ? match_far_threshold_360[level] : match_far_threshold[level];
  *decision = threshold < (score & 0xFFFFu) ? 1 : 2;
  return 0;
}

uint64_t qmx_spectral_resample_work(int32_t cw, int32_t ch) {
  return 2 * static_cast<uint64_t>(cw) * static_cast<uint64_t>(ch) + kCanvasSlack;
}

int64_t qmx_spectral_resample(const uint8_t* map, int32_t w, int32_t h, int32_t stride, int32_t cw, int32_t ch,
                              int32_t a, int32_t sx, int32_t sy, uint32_t s, bool rowwise, uint8_t* work,
                              uint8_t* out, qmx_spectral_canvas_box* box) {
  const sm_canvas canvas = canvas_at(work, cw, ch);
  sm_box b{};
  const int64_t area = transform_features({map, w, h, stride}, canvas, a, sx, sy, s, &b, rowwise);
  for (int32_t r = 0; r < ch; ++r) {
    for (int32_t c = 0; c < cw; ++c) {
      const int64_t at = static_cast<int64_t>(c) * ch + r;
      out[2 * (static_cast<int64_t>(r) * cw + c)] = canvas.orientation[at];
      out[2 * (static_cast<int64_t>(r) * cw + c) + 1] = canvas.period[at];
    }
  }
  *box = {b.r0, b.r1, b.c0, b.c1, {}, {}};
  for (int32_t r = 0; r < kBoxRows; ++r) box->first[r] = b.first[r], box->last[r] = b.last[r];
  return area;
}

}  // extern "C"
