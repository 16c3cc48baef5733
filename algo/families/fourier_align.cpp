// Spectral alignment: a local pose search over two block feature maps and
// the 27 agreement values at the pose it finds.
//
// Arithmetic. Pair counts, similarity sums and every weighted sum are 64-bit:
// a sum of 441-point similarities times 32768 passes 32 bits after a few
// hundred good pairs, and sensor maps have about 600 blocks.
#include <cstdlib>
#include <cstring>

#include "lib_result.h"
#include "qmx_math.h"
#include "fourier_align_internal.h"

namespace {

// Canvases the map cache holds. Each one is a moved-map rendering, and the single cache allocation
// grows by one canvas per entry.
constexpr uint32_t kCacheEntries = 32;
// Slots in the visited ring. A pose scored more than this many new poses ago is no longer
// remembered and can be scored again.
constexpr uint32_t kRingKeys = 16;
constexpr uint64_t kCanvasSlack = 16;     // bytes after a canvas's planes that a correlation may read

int32_t iabs(int32_t v) { return v < 0 ? -v : v; }
// Saturates to 16 bits, so 70000 becomes 65535. Every agreement value but v[0] passes through
// this.
uint16_t word(uint64_t v) { return static_cast<uint16_t>(v > 65535 ? 65535 : v); }

// v / 2^shift to the nearest integer, halves away from zero.
int32_t round_shift(int64_t v, int shift) { return static_cast<int32_t>(qmx_round_shift(v, shift)); }

// v / d to the nearest integer, halves away from zero (d > 0).
int64_t round_div(int64_t v, int64_t d) { return v >= 0 ? (v + d / 2) / d : -((-v + d / 2) / d); }

// Turning back by the search angle: Q12 cosine and sine of A (512 per turn).
struct rotation {
  int64_t c, s;
};

// Search angles run 512 per turn, so 128 * angle spans 65536 per turn. Dividing the Q14 results by
// 4 gives the Q12 above, and a Q12 product with a 1/64-block coordinate lands in 1/2^18 block.
rotation rotation_of(int32_t angle) {
  return {qmx_cos14_(128 * angle) / 4, qmx_sin14_(128 * angle) / 4};
}

// A point given relative to the moved map's centre, in 1/64 block, turned
// back by the angle into the moved map's grid (1/2^18 block); its nearest
// block is each coordinate shifted down by 18.
void source_point(const rotation& r, int64_t ux, int64_t uy, int32_t cols, int32_t rows, int64_t* nx, int64_t* ny) {
  *nx = r.c * ux + r.s * uy + (int64_t{32} * (cols - 1) << 12);
  *ny = -r.s * ux + r.c * uy + (int64_t{32} * (rows - 1) << 12);
}

// The moved canvas at the pose (head, zeroed entries, the box the whole
// canvas) with the window's entries that fall on the map handed row by row
// to `span`: span(row, freq, j, nx, ny, step_x, step_y, end, cols) fills
// the orientation and frequency rows' entries j .. end - 1, whose points
// (nx, ny, in 1/2^18 block with the rounding's bias, moving by the steps
// along the row) all lie on the map of `cols` columns.
template <class Span>
void render_rows(const qmx_feature_map* map, imk_image* canvas, const qmx_spectral_search_pose* pose,
                 const qmx_spectral_setup* setup, const qmx_spectral_box* window, qmx_spectral_box* box, Span span) {
  const int32_t side = setup->side;
  // The canvas is square, side entries each way, whatever the map's shape. The orientation plane's
  // side rows are followed by an equal frequency plane, each row stride bytes.
  canvas->rows = canvas->cols = side;
  canvas->bytes_per_pixel = 2;
  canvas->stride = static_cast<int32_t>(qmx_spectral_canvas_stride(side));
  // Clearing the whole allocation (both planes and the slack) leaves every entry outside the
  // window or off the map at zero, which the correlation reads as no block.
  memset(canvas->pixels, 0, qmx_spectral_canvas_bytes(side, side));
  *box = {0, 0, side - 1, side - 1};
  // A map without blocks leaves the canvas empty.
  if (map->block_rows == 0 || map->block_cols == 0) return;
  // The window is clipped to the canvas. An empty window, whose last index is before its first,
  // makes the row loop run zero times.
  const int32_t r0 = window->first_row < 0 ? 0 : window->first_row;
  const int32_t c0 = window->first_col < 0 ? 0 : window->first_col;
  const int32_t r1 = window->last_row < side ? window->last_row : side - 1;
  const int32_t c1 = window->last_col < side ? window->last_col : side - 1;
  const rotation r = rotation_of(pose->angle);
  // Only the sub-block part of the offsets (1/32 block, 0..31) shapes the rendering. Whole blocks
  // are applied later by the correlation as a shift, which is why the cache keys on these two and
  // the angle alone.
  const int32_t sx = pose->x & 31, sy = pose->y & 31;
  const uint32_t rows = map->block_rows, cols = map->block_cols;
  // The frequency plane starts side rows after the orientation plane and uses the same stride, so
  // entry (i, j) is i * stride + j from either plane's start.
  uint8_t* frequencies = canvas->pixels + static_cast<size_t>(side) * canvas->stride;
  for (int32_t i = r0; i <= r1; ++i) {
    uint8_t* row = canvas->pixels + static_cast<size_t>(i) * canvas->stride;
    uint8_t* freq = frequencies + static_cast<size_t>(i) * canvas->stride;
    // Row i relative to the canvas centre in 1/64 block, less the odd-size half block and the
    // sub-block offset doubled from 1/32 to 1/64. Example: side 45, i 0, half_y 32, sy 8 gives 0 -
    // 1408 - 32 - 16 = -1456.
    const int64_t uy = 64 * i - 32 * (side - 1) - setup->half_y - 2 * sy;
    int64_t nx, ny;
    source_point(r, 64 * int64_t{c0} - 32 * (side - 1) - setup->half_x - 2 * sx, uy, static_cast<int32_t>(cols),
                 static_cast<int32_t>(rows), &nx, &ny);
    // The nearest block, its rounding's bias added once (positions stay
    // within a few thousand blocks, far from the 32-bit edge of the
    // rounding's result).
    nx += qmx_rounding_bias(0, 18);
    ny += qmx_rounding_bias(0, 18);
    // Along the row the point moves by one block turned back by the angle;
    // only the columns whose point falls on the map are visited.
    const int64_t step_x = 64 * r.c, step_y = -64 * r.s;
    // k and end count columns from c0. The two narrowing calls clip them to the columns whose x
    // and then y index stays on the map, so the span needs no per-entry bounds check.
    int32_t k = 0, end = c1 - c0 + 1;
    qmx_rounded_span(nx, step_x, 0, 18, cols, &k, &end);
    qmx_rounded_span(ny, step_y, 0, 18, rows, &k, &end);
    if (k >= end) continue;
    span(row, freq, c0 + k, nx + k * step_x, ny + k * step_y, step_x, step_y, c0 + end, cols);
  }
}

// Map cache: canvases of the moved map by angle and sub-block offset, newest
// first; a miss recycles the oldest.
struct cache_entry {
  // The cache key: a canvas depends only on these three, not on the pose's whole-block offsets.
  int32_t sx, sy, angle;
  // Zero until the entry is first rendered. The order array alone does not tell which entries hold
  // a canvas.
  int32_t valid;
  imk_image canvas;
  qmx_spectral_box box;
};

struct map_cache {
  uint32_t hits, misses;
  cache_entry entries[kCacheEntries];
  uint32_t order[kCacheEntries];  // entry indexes, newest first
};

// State of one pose search, shared by the helpers. It is filled and freed within
// qmx_spectral_pose_search.
struct search {
  const qmx_feature_map* fixed;
  const qmx_feature_map* moved;
  const qmx_spectral_alignment_params* params;
  qmx_spectral_setup setup;
  qmx_spectral_box window;  // the moved canvas's entries the search can compare
  imk_image fixed_canvas;
  qmx_spectral_box fixed_box;
  map_cache* cache;
  qmx_spectral_packed_map packed;  // the moved map's
  // start is the caller's pose and the centre of every range check. best is the highest-scoring
  // pose so far and begins as start.
  qmx_spectral_search_pose start, best;
  int64_t ring[kRingKeys];
  uint32_t ring_used, ring_next;
};

// Linear lookup over all entries. A hit does not reorder, so order is the order of rendering, and
// a miss recycles the entry rendered longest ago even if it was just hit. Example: a miss takes
// order[31], shifts the other 31 down one place and puts that index at order[0]. The returned
// reference is used at once; a later miss may overwrite it.
const cache_entry& qmx_spectral_map_cache_get(search* s, const qmx_spectral_search_pose& pose) {
  map_cache* cache = s->cache;
  const int32_t sx = pose.x & 31, sy = pose.y & 31;
  for (uint32_t k = 0; k < kCacheEntries; ++k) {
    const cache_entry& e = cache->entries[cache->order[k]];
    if (e.valid && e.sx == sx && e.sy == sy && e.angle == pose.angle) {
      cache->hits++;
      return e;
    }
  }
  cache->misses++;
  const uint32_t recycled = cache->order[kCacheEntries - 1];
  memmove(cache->order + 1, cache->order, (kCacheEntries - 1) * sizeof cache->order[0]);
  cache->order[0] = recycled;
  cache_entry& e = cache->entries[recycled];
  e.sx = sx;
  e.sy = sy;
  e.angle = pose.angle;
  e.valid = 1;
  // Only the search window's entries are rendered; the rest of the canvas stays zero.
  qmx_spectral_render_packed(s->moved, &s->packed, &e.canvas, &pose, &s->setup, &s->window, &e.box);
  return e;
}

// Visited ring of the last 16 scored poses, keyed against the start.
bool qmx_spectral_pose_visited(search* s, const qmx_spectral_search_pose& pose) {
  // Every tried pose differs from the start by multiples of 16 in x and y, because the steps are
  // 32 and 16, so these divisions are exact. The added constant does not affect matching, since
  // keys are only compared for equality.
  const int64_t key = (pose.x - s->start.x) / 16 + 64 * ((pose.y - s->start.y) / 16) +
                      4096 * static_cast<int64_t>(pose.angle - s->start.angle) + 133152;
  // A key found in the ring is not stored again. A new key overwrites the oldest slot once all 16
  // are used.
  for (uint32_t i = 0; i < s->ring_used; ++i)
    if (s->ring[i] == key) return true;
  s->ring[s->ring_next] = key;
  s->ring_next = (s->ring_next + 1) % kRingKeys;
  if (s->ring_used < kRingKeys) s->ring_used++;
  return false;
}

// Writes score and pairs into the pose. Its sub-block offset and angle came from the cached
// canvas; its whole-block offset is applied inside the correlation.
void score_pose(search* s, qmx_spectral_search_pose* pose) {
  const cache_entry& e = qmx_spectral_map_cache_get(s, *pose);
  qmx_spectral_map_correlate(&s->fixed_canvas, &s->fixed_box, &e.canvas, &e.box, pose, &s->setup);
}

// Scores one candidate; true when it became the best.
bool try_pose(search* s, int32_t angle, int32_t x, int32_t y) {
  // Ranges are measured from the start, not from the current best, so the neighbourhood passes can
  // never drift past angle_range or offset_range.
  const qmx_spectral_alignment_params& p = *s->params;
  if (iabs(angle - s->start.angle) > p.angle_range || iabs(x - s->start.x) > p.offset_range ||
      iabs(y - s->start.y) > p.offset_range) {
    return false;
  }
  // The start was scored before any candidate, so it is never scored again here.
  if (angle == s->start.angle && x == s->start.x && y == s->start.y) return false;
  qmx_spectral_search_pose pose{angle, x, y, 0, 0};
  if (qmx_spectral_pose_visited(s, pose)) return false;
  score_pose(s, &pose);
  // Only a strictly higher score replaces the best, so on a tie the earlier candidate stays. A
  // candidate under min_pairs never wins, however high its score.
  if (pose.pairs < p.min_pairs || pose.score <= s->best.score) return false;
  s->best = pose;
  return true;
}

// Up to five passes around the best pose with the given offset step.
void neighbourhood(search* s, int32_t step, bool whole_blocks) {
  static const int32_t kAngles[3] = {-1, 0, 1};
  // Both orders hold the same three offsets {-step, 0, step}. The order only decides which of
  // equally scoring candidates is met first and kept.
  const int32_t offsets[3] = {whole_blocks ? 0 : -step, whole_blocks ? -step : 0, step};
  // Each pass tries the 27 combinations around the best as it stood when the pass began. The
  // centre itself is among them but can never beat its own score.
  for (int pass = 0; pass < 5; ++pass) {
    const qmx_spectral_search_pose centre = s->best;
    bool improved = false;
    for (int32_t da : kAngles)
      for (int32_t dy : offsets)
        for (int32_t dx : offsets) improved |= try_pose(s, centre.angle + da, centre.x + dx, centre.y + dy);
    // A pass with no improvement ends the refinement; otherwise it stops after five passes.
    if (!improved) return;
  }
}


// Accumulators of the agreement between superimposed blocks.
struct agreement {
  // n counts pairs. The other sums gather per-pair tolerance scores, differences and weighted
  // products, all 64-bit.
  uint64_t n;
  uint64_t so_sf, so_plus_sf, do_df, so, sf, sd, sc, ss_root, sv;
  uint64_t contrast, distinctness, strength, coherence;
  // 32 orientation bins of 8 units each over 0..255, one histogram per map.
  uint32_t orientation_first[32], orientation_second[32];
  // 22-bin histograms of the frequency difference, the orientation difference and the joint weight
  // so * sf.
  uint32_t df_hist[22], do_hist[22], joint_hist[22];
};

uint32_t bin22(uint64_t v) { return v > 21 ? 21 : static_cast<uint32_t>(v); }

// Remaining tolerance. Tolerance 16 and difference -5 give 11; any difference at or past the
// tolerance gives 0.
int32_t tolerance_left(int32_t tolerance, int32_t difference) {
  const int32_t left = tolerance - iabs(difference);
  return left > 0 ? left : 0;
}

void add_pair(const uint8_t* b1, const uint8_t* b2, int32_t angle, const qmx_spectral_alignment_params& p,
              agreement* a) {
  // The first block's orientation turned by the pose angle modulo 256, kept in 0..255 for negative
  // angles: 3 turned by -10 gives 249.
  const uint8_t o1 = static_cast<uint8_t>((((b1[0] + angle) % 256) + 256) % 256);
  // The difference is read as a signed 8-bit value so it wraps around the circle. With b2 at 3 and
  // o1 at 253 it is 6, not 250, so d_o lies in 0..128.
  const int32_t d_o = iabs(static_cast<int8_t>(static_cast<uint8_t>(b2[0] - o1)));
  const int32_t d_f = iabs(b2[1] - b1[1]);
  const int64_t so = tolerance_left(p.orientation_tolerance, d_o);
  const int64_t sf = tolerance_left(p.frequency_tolerance, d_f);
  const int64_t sd = tolerance_left(p.distinctness_tolerance, b2[2] - b1[2]);
  const int64_t sc = tolerance_left(p.coherence_tolerance, b2[3] - b1[3]);
  const int64_t ss = tolerance_left(p.strength_tolerance, b2[4] - b1[4]);
  const int64_t sv = tolerance_left(p.contrast_tolerance, b2[5] - b1[5]);
  // The joint weight is zero whenever orientation or frequency is out of tolerance, and then the
  // four weighted products below add nothing.
  const int64_t w = so * sf;
  a->n++;
  a->so_sf += static_cast<uint64_t>(w);
  a->so_plus_sf += static_cast<uint64_t>(so + sf);
  a->do_df += static_cast<uint64_t>(d_o) * static_cast<uint64_t>(d_f);
  a->so += static_cast<uint64_t>(so);
  a->sf += static_cast<uint64_t>(sf);
  a->sd += static_cast<uint64_t>(sd);
  a->sc += static_cast<uint64_t>(sc);
  // Adds 64 times the square root of the strength agreement: ss 4 gives floor sqrt(16384) = 128.
  a->ss_root += qmx_floor_sqrt_clamped(static_cast<uint64_t>(ss) << 12);
  a->sv += static_cast<uint64_t>(sv);
  // Each weighted product is the two blocks' value times w, shifted down by 8 per pair before it
  // is summed.
  a->distinctness += static_cast<uint64_t>(int64_t{b1[2]} * b2[2] * w) >> 8;
  a->strength += static_cast<uint64_t>(int64_t{b1[4]} * b2[4] * w) >> 8;
  a->contrast += static_cast<uint64_t>(int64_t{b1[5]} * b2[5] * w) >> 8;
  a->coherence += static_cast<uint64_t>(int64_t{b1[3]} * b2[3] * w) >> 8;
  a->orientation_second[b2[0] / 8]++;
  a->orientation_first[o1 / 8]++;
  // 22 * d_f >> 8 maps 0..255 onto bins 0..21 (255 gives 21). Orientation differences reach only
  // 128, so do_hist uses bins 0..11. The joint histogram bins w in steps of 21, capped at bin 21.
  a->df_hist[bin22((22u * static_cast<uint32_t>(d_f)) >> 8)]++;
  a->do_hist[bin22((22u * static_cast<uint32_t>(d_o)) >> 8)]++;
  a->joint_hist[bin22(static_cast<uint64_t>(w) / 21)]++;
}

void agreement_values(const agreement& a, const qmx_spectral_alignment_params& p, uint16_t* v) {
  // Fewer than 20 pairs are averaged as if there were 20, which lowers the averages of sparse
  // overlaps. pose_features calls this only with at least min_pairs pairs.
  const uint64_t f = a.n < 20 ? 20 : a.n;
  const uint64_t tolerances = static_cast<uint64_t>(p.frequency_tolerance) * p.orientation_tolerance;
  // Sets g to so_sf per pair relative to its largest possible value, since so never exceeds its
  // tolerance. Full agreement gives 16384, and zero tolerances give 0 instead of a division by
  // zero.
  const uint64_t g = tolerances ? (a.so_sf * 32768 / (tolerances * f)) >> 1 : 0;
  // w grows as the fourth root of the pair count. For n 100: sqrt(409600) = 640, 59 * 640 = 37760,
  // and its square root is 194.
  const uint64_t w = qmx_floor_sqrt_clamped(59ull * qmx_floor_sqrt_clamped(4096 * a.n));
  // (w * g) >> 8 exceeds 32767 only when w * g passes 0x7FFFFF, and then it is clamped to 32767.
  v[0] = static_cast<uint16_t>(w * g > 0x7FFFFF ? 32767 : (w * g) >> 8);
  v[1] = word(a.n);
  v[2] = word(a.so_sf / f);
  v[3] = word(256 * a.so_plus_sf / f);
  v[4] = word(qmx_floor_sqrt_clamped(64 * a.do_df / f));
  const uint64_t h1 = calculate_entropy_score(a.orientation_first, 32, 1);
  const uint64_t h2 = calculate_entropy_score(a.orientation_second, 32, 1);
  const uint64_t g1 = calculate_entropy_score(a.orientation_first, 32, 4);
  const uint64_t g2 = calculate_entropy_score(a.orientation_second, 32, 4);
  // The normalised gap between the two maps' orientation entropies: sqrt(65536 * |h1 - h2| / (h1 +
  // h2 + 1)), at most 256. The +1 keeps the divisor nonzero when both entropies are 0.
  v[5] = word(qmx_floor_sqrt_clamped(65536 * (h1 > h2 ? h1 - h2 : h2 - h1) / (h1 + h2 + 1)));
  v[6] = word(h1 < h2 ? h1 : h2);
  v[7] = word(qmx_floor_sqrt_clamped(65536 * (g1 > g2 ? g1 - g2 : g2 - g1) / (g1 + g2 + 1)));
  v[8] = word(g1 < g2 ? g1 : g2);
  v[9] = word(calculate_entropy_score(a.df_hist, 22, 1));
  v[10] = word(calculate_entropy_score(a.do_hist, 22, 1));
  v[11] = word(calculate_entropy_score(a.joint_hist, 22, 1));
  // Medians in units of 1/16 bin, interpolated within the median bin.
  v[12] = word(qmx_histogram_median16(a.df_hist));
  v[13] = word(qmx_histogram_median16(a.do_hist));
  v[14] = word(qmx_histogram_median16(a.joint_hist));
  v[15] = word(a.so_sf / f);
  v[16] = word(a.do_df / f);
  v[17] = word(256 * a.so / f);
  v[18] = word(256 * a.sf / f);
  v[19] = word(256 * a.sd / f);
  v[20] = word(256 * a.sc / f);
  v[21] = word(a.ss_root / f);
  v[22] = word(256 * a.sv / f);
  // The weighted products are divided by 8 as well as by the pair count.
  v[23] = word(a.contrast / 8 / f);
  v[24] = word(a.distinctness / 8 / f);
  v[25] = word(a.strength / 8 / f);
  v[26] = word(a.coherence / 8 / f);
}

// Pixel extents of a map's grid: (step * columns - 1, step * rows - 1), twice
// the map's pixel centre.
struct extent {
  int64_t u, t;
};
// Example: step 8 and 30 columns give u = 239, twice the pixel centre 119.5.
extent extent_of(const qmx_feature_map* m) {
  return {int64_t{m->block_step} * m->block_cols - 1, int64_t{m->block_step} * m->block_rows - 1};
}

// Twice the shift, in Q14, that turning the first map about its pixel centre
// instead of its origin brings: R(c1) - c2 per axis.
void centre_terms(int64_t cos16, int64_t sin16, const extent& e1, const extent& e2, int64_t* x, int64_t* y) {
  *x = cos16 * e1.u - sin16 * e1.t - 16384 * e2.u;
  *y = sin16 * e1.u + cos16 * e1.t - 16384 * e2.t;
}

}  // namespace

extern "C" {

// Returned by value. align uses it when the caller passes no params.
qmx_spectral_alignment_params qmx_spectral_alignment_default_params(void) {
  return {4, 16, 32, 7, 96, 256, 1, 21, 21, 21, 64};
}

// Reads exactly 22 bins. The median bin is where the running count first reaches half the total,
// rounded up, and the result is interpolated linearly inside it at 16 per bin. Example: bins 0 and
// 1 holding 2 each give half 2, reached in bin 0, so 0 + 16 * (2 - 0) / 2 = 16. An empty histogram
// gives 0.
uint32_t qmx_histogram_median16(const uint32_t* histogram) {
  uint64_t total = 0;
  for (int j = 0; j < 22; ++j) total += histogram[j];
  if (!total) return 0;
  const uint64_t half = (total + 1) / 2;
  uint64_t before = 0;
  for (uint32_t j = 0; j < 22; ++j) {
    if (before + histogram[j] >= half) {
      if (!histogram[j]) return 16 * j;
      return static_cast<uint32_t>(16 * j + 16 * (total / 2 - before) / histogram[j]);
    }
    before += histogram[j];
  }
  return 65535;
}

// Rows are padded to a multiple of 8 bytes: 21 columns give 24, and zero or negative columns give
// 0.
uint32_t qmx_spectral_canvas_stride(int32_t cols) {
  return cols > 0 ? (static_cast<uint32_t>(cols) + 7) / 8 * 8 : 0;
}

uint64_t qmx_spectral_canvas_bytes(int32_t rows, int32_t cols) {
  // Two planes of rows * stride plus the slack that correlations may read past the last row. Zero
  // or negative rows give 0.
  return rows > 0 ? 2 * static_cast<uint64_t>(rows) * qmx_spectral_canvas_stride(cols) + kCanvasSlack : 0;
}

void qmx_spectral_pose_setup(const qmx_feature_map* fixed, const qmx_feature_map* moved,
                             const qmx_spectral_alignment_params* params, qmx_spectral_setup* setup) {
  const int32_t larger = moved->block_rows > moved->block_cols ? moved->block_rows : moved->block_cols;
  // The canvas side is the moved map's larger dimension scaled by canvas_scale / 256, so
  // canvas_scale 256 keeps that dimension.
  setup->side = static_cast<int32_t>((static_cast<int64_t>(params->canvas_scale) * larger) / 256);
  setup->fixed_rows = fixed->block_rows;
  setup->fixed_cols = fixed->block_cols;
  setup->moved_rows = moved->block_rows;
  setup->moved_cols = moved->block_cols;
  // The canvas is centred on the fixed map by half the difference of the
  // sizes; an odd difference leaves half a block, which the rendering takes
  // up so that the pose means the same for every pair of sizes.
  const int32_t dx = setup->fixed_cols - setup->side, dy = setup->fixed_rows - setup->side;
  // Example: fixed_cols 40 and side 45 give dx -5. The >> 1 floors it to -3, dx & 1 is 1, so
  // half_x is 32 (half a block in 1/64 block), and -3 + 0.5 = -2.5.
  setup->centre_x = dx >> 1;
  setup->centre_y = dy >> 1;
  setup->half_x = 32 * (dx & 1);
  setup->half_y = 32 * (dy & 1);
}

void qmx_spectral_render_map(const qmx_feature_map* map, imk_image* canvas, const qmx_spectral_search_pose* pose,
                             const qmx_spectral_setup* setup, qmx_spectral_box* box) {
  // Renders the whole canvas, with no narrowing to a search window.
  const qmx_spectral_box whole{0, 0, setup->side - 1, setup->side - 1};
  qmx_spectral_render_window(map, canvas, pose, setup, &whole, box);
}

void qmx_spectral_search_window(const qmx_spectral_search_pose* start, int32_t range, const qmx_spectral_setup* setup,
                                qmx_spectral_box* window) {
  // A pose at x compares canvas column k with fixed column k + (x >> 5) +
  // centre_x (rows likewise), so over the poses of the range the canvas
  // columns that meet fixed columns 0 .. fixed_cols - 1 lie between these.
  const int64_t x_lo = ((int64_t{start->x} - range) >> 5) + setup->centre_x;
  const int64_t x_hi = ((int64_t{start->x} + range) >> 5) + setup->centre_x;
  const int64_t y_lo = ((int64_t{start->y} - range) >> 5) + setup->centre_y;
  const int64_t y_hi = ((int64_t{start->y} + range) >> 5) + setup->centre_y;
  const int64_t last = setup->side - 1;
  const int64_t r0 = -y_hi > 0 ? -y_hi : 0, c0 = -x_hi > 0 ? -x_hi : 0;
  const int64_t r1 = setup->fixed_rows - 1 - y_lo < last ? setup->fixed_rows - 1 - y_lo : last;
  const int64_t c1 = setup->fixed_cols - 1 - x_lo < last ? setup->fixed_cols - 1 - x_lo : last;
  if (r0 > r1 || c0 > c1) {
    *window = {0, 0, -1, -1};  // no pose of the range meets the fixed map
    return;
  }
  *window = {static_cast<int32_t>(r0), static_cast<int32_t>(c0), static_cast<int32_t>(r1), static_cast<int32_t>(c1)};
}

void qmx_spectral_render_window(const qmx_feature_map* map, imk_image* canvas, const qmx_spectral_search_pose* pose,
                                const qmx_spectral_setup* setup, const qmx_spectral_box* window,
                                qmx_spectral_box* box) {
  // The angle modulo 256, added to each present block's orientation and wrapping in 8 bits.
  const uint8_t turn = static_cast<uint8_t>(pose->angle & 255);
  const uint8_t* const blocks = map->blocks;  // held: the canvas stores could otherwise alias the map's head
  render_rows(map, canvas, pose, setup, window, box,
              [blocks, turn](uint8_t* row, uint8_t* freq, int32_t j, int64_t nx, int64_t ny, int64_t step_x,
                             int64_t step_y, int32_t end, uint32_t cols) {
                for (; j < end; ++j, nx += step_x, ny += step_y) {
                  // nx and ny carry the rounding bias, so the arithmetic shift picks the nearest
                  // block. render_rows has already clipped the run so both indexes are on the map.
                  const uint8_t* b = blocks + ((ny >> 18) * cols + (nx >> 18)) * QMX_FEATURE_BLOCK_BYTES;
                  // Absent blocks keep the zero the canvas was cleared to.
                  if (!b[QMX_FEATURE_PRESENCE]) continue;
                  row[j] = static_cast<uint8_t>(b[0] + turn);
                  freq[j] = b[1];
                }
              });
}

uint64_t qmx_spectral_packed_bytes(const qmx_feature_map* map) {
  // Four bytes per block: a 16-bit entry, plus a 16-bit slot so the absent list can hold every
  // block.
  return 4 * static_cast<uint64_t>(map->block_rows) * map->block_cols;
}

void qmx_spectral_pack_map(const qmx_feature_map* map, uint8_t* memory, qmx_spectral_packed_map* packed) {
  const uint32_t blocks = static_cast<uint32_t>(map->block_rows) * map->block_cols;
  // Layout: one entry per block, then the absent list. The memory must hold
  // qmx_spectral_packed_bytes(map) and stay in place while the packed map is used.
  packed->entries = reinterpret_cast<uint16_t*>(memory);
  packed->absent = packed->entries + blocks;
  packed->absent_count = 0;
  packed->turn = 0;
  for (uint32_t i = 0; i < blocks; ++i) {
    const uint8_t* b = map->blocks + i * QMX_FEATURE_BLOCK_BYTES;
    if (b[QMX_FEATURE_PRESENCE]) {
      // Orientation goes in the low byte and frequency in the high byte.
      packed->entries[i] = static_cast<uint16_t>(b[0] | b[1] << 8);
    } else {
      packed->entries[i] = 0;  // cancels turn 0
      packed->absent[packed->absent_count++] = static_cast<uint16_t>(i);
    }
  }
}

void qmx_spectral_render_packed(const qmx_feature_map* map, qmx_spectral_packed_map* packed, imk_image* canvas,
                                const qmx_spectral_search_pose* pose, const qmx_spectral_setup* setup,
                                const qmx_spectral_box* window, qmx_spectral_box* box) {
  const uint8_t turn = static_cast<uint8_t>(pose->angle & 255);
  uint16_t* const entries = packed->entries;
  // Absent entries are rewritten only when the turn changes. cancel is -turn in 8 bits with
  // frequency 0, so adding turn gives a zero orientation and zero frequency, as render_window
  // leaves for an absent block. Example: turn 5 stores 251, and 251 + 5 = 256 writes 0.
  if (packed->turn != turn) {
    const uint16_t cancel = static_cast<uint8_t>(-turn);
    for (uint32_t k = 0; k < packed->absent_count; ++k) entries[packed->absent[k]] = cancel;
    packed->turn = turn;
  }
  render_rows(map, canvas, pose, setup, window, box,
              [entries, turn](uint8_t* row, uint8_t* freq, int32_t j, int64_t nx, int64_t ny, int64_t step_x,
                              int64_t step_y, int32_t end, uint32_t cols) {
                for (; j < end; ++j, nx += step_x, ny += step_y) {
                  // Unlike render_window, this writes every entry of the run, absent blocks
                  // included, because their stored value renders as zero.
                  const uint32_t e = entries[(ny >> 18) * cols + (nx >> 18)];
                  row[j] = static_cast<uint8_t>(e + turn);
                  freq[j] = static_cast<uint8_t>(e >> 8);
                }
              });
}

// The fixed map is rendered once, unturned and unshifted, at its own size, with its whole extent
// as the box.
void qmx_spectral_render_fixed(const qmx_feature_map* map, imk_image* canvas, qmx_spectral_box* box) {
  const int32_t rows = map->block_rows, cols = map->block_cols;
  canvas->rows = rows;
  canvas->cols = cols;
  canvas->bytes_per_pixel = 2;
  canvas->stride = static_cast<int32_t>(qmx_spectral_canvas_stride(cols));
  memset(canvas->pixels, 0, qmx_spectral_canvas_bytes(rows, cols));
  uint8_t* frequencies = canvas->pixels + static_cast<size_t>(rows) * canvas->stride;
  for (int32_t i = 0; i < rows; ++i) {
    uint8_t* row = canvas->pixels + static_cast<size_t>(i) * canvas->stride;
    uint8_t* freq = frequencies + static_cast<size_t>(i) * canvas->stride;
    for (int32_t j = 0; j < cols; ++j) {
      const uint8_t* b = qmx_feature_map_block(map, static_cast<uint32_t>(i), static_cast<uint32_t>(j));
      if (!b[QMX_FEATURE_PRESENCE]) continue;
      row[j] = b[0];
      freq[j] = b[1];
    }
  }
  *box = {0, 0, rows - 1, cols - 1};
}

void qmx_spectral_map_correlate(const imk_image* fixed, const qmx_spectral_box* fixed_box, const imk_image* moved,
                                const qmx_spectral_box* moved_box, qmx_spectral_search_pose* pose,
                                const qmx_spectral_setup* setup) {
  // The whole-block shift from canvas to fixed coordinates: canvas column k meets fixed column k +
  // ox. The pose's sub-block part is already in the canvas.
  const int32_t ox = (pose->x >> 5) + setup->centre_x, oy = (pose->y >> 5) + setup->centre_y;
  int32_t r0 = fixed_box->first_row, r1 = fixed_box->last_row;
  int32_t c0 = fixed_box->first_col, c1 = fixed_box->last_col;
  // The overlap is the fixed box intersected with the moved box shifted by (ox, oy). An empty
  // intersection leaves n at 0 and the pose scored 0.
  if (moved_box->first_row + oy > r0) r0 = moved_box->first_row + oy;
  if (moved_box->last_row + oy < r1) r1 = moved_box->last_row + oy;
  if (moved_box->first_col + ox > c0) c0 = moved_box->first_col + ox;
  if (moved_box->last_col + ox < c1) c1 = moved_box->last_col + ox;
  const uint8_t* fixed_freq = fixed->pixels + static_cast<size_t>(fixed->rows) * fixed->stride;
  const uint8_t* moved_freq = moved->pixels + static_cast<size_t>(moved->rows) * moved->stride;
  uint64_t sum = 0, n = 0;
  if (r0 <= r1 && c0 <= c1) {
    // Both plane pointers start at the overlap's first entry, (r0, c0) in the fixed canvas and (r0
    // - oy, c0 - ox) in the moved one, and each steps by its own stride.
    const int64_t fo = static_cast<int64_t>(r0) * fixed->stride + c0;
    const int64_t mo = static_cast<int64_t>(r0 - oy) * moved->stride + (c0 - ox);
    const qmx_spectral_rows f{fixed->pixels + fo, fixed_freq + fo, fixed->stride};
    const qmx_spectral_rows m{moved->pixels + mo, moved_freq + mo, moved->stride};
    qmx_spectral_similarity_rows(&f, &m, r1 - r0 + 1, c1 - c0 + 1, 1, &sum, &n);
  }
  if (!n) {
    pose->score = 0;
    pose->pairs = 0;
    return;
  }
  // Weighted like v[0] of the agreement values: pairs floored at 20, fourth-root growth, and the
  // sum normalised by 441 per pair, scaled by 32768 and halved. The product is clamped to
  // INT32_MAX rather than shifted.
  const uint64_t f = n < 20 ? 20 : n;
  const uint64_t w = qmx_floor_sqrt_clamped(59ull * qmx_floor_sqrt_clamped(4096 * f));
  const uint64_t score = w * ((sum * 32768 / (441 * f)) >> 1);
  pose->score = static_cast<int32_t>(score > INT32_MAX ? INT32_MAX : score);
  pose->pairs = static_cast<int32_t>(n);
}

int qmx_spectral_pose_search(const qmx_spectral_search_pose* start, const qmx_feature_map* fixed,
                             const qmx_feature_map* moved, const qmx_spectral_alignment_params* params,
                             qmx_spectral_search_pose* best) {
  search s;
  // Zeroing clears ring_used and ring_next, so the visited ring starts empty.
  memset(&s, 0, sizeof s);
  s.fixed = fixed;
  s.moved = moved;
  s.params = params;
  qmx_spectral_pose_setup(fixed, moved, params, &s.setup);
  const uint64_t fixed_size = qmx_spectral_canvas_bytes(fixed->block_rows, fixed->block_cols);
  const uint64_t canvas_size = qmx_spectral_canvas_bytes(s.setup.side, s.setup.side);
  // One allocation holds the cache struct, then 32 canvases, then the packed moved map. The bound
  // keeps the total within 31 bits.
  const uint64_t cache_size = sizeof(map_cache) + kCacheEntries * canvas_size + qmx_spectral_packed_bytes(moved);
  if (cache_size > 0x7FFFFFFF) return LIB_ERR_NO_MEMORY;
  // A map without blocks makes fixed_size 0. Asking for at least one byte keeps malloc(0), which
  // may return NULL, from reading as a failure.
  uint8_t* fixed_pixels = static_cast<uint8_t*>(malloc(fixed_size ? fixed_size : 1));
  s.cache = static_cast<map_cache*>(malloc(cache_size));
  if (!fixed_pixels || !s.cache) {
    free(s.cache);
    free(fixed_pixels);
    return LIB_ERR_NO_MEMORY;
  }
  s.cache->hits = s.cache->misses = 0;
  // The canvases follow the struct directly. valid is 0 for all of them, so none is read before it
  // is rendered.
  uint8_t* canvases = reinterpret_cast<uint8_t*>(s.cache + 1);
  for (uint32_t k = 0; k < kCacheEntries; ++k) {
    s.cache->order[k] = k;
    s.cache->entries[k].valid = 0;
    s.cache->entries[k].canvas.pixels = canvases + k * canvas_size;
  }
  // Packed before any pose is scored, since every cache miss renders from the packed map.
  qmx_spectral_pack_map(moved, canvases + kCacheEntries * canvas_size, &s.packed);
  s.fixed_canvas.pixels = fixed_pixels;
  qmx_spectral_render_fixed(fixed, &s.fixed_canvas, &s.fixed_box);

  s.start = {start->angle, start->x, start->y, 0, 0};
  // The window is set before the first scoring. Every cached canvas is rendered within it, and it
  // covers every offset of the range.
  qmx_spectral_search_window(&s.start, params->offset_range, &s.setup, &s.window);
  // The start is scored and taken as best even below min_pairs. A search that finds nothing better
  // returns the start with its own score.
  score_pose(&s, &s.start);
  s.best = s.start;
  // Every angle of the range at the start offsets, then whole blocks and
  // half blocks around the best.
  for (int32_t a = start->angle - params->angle_range; a <= start->angle + params->angle_range; ++a) {
    try_pose(&s, a, start->x, start->y);
  }
  // Step 32 is one block in 1/32 block and 16 is half a block. The half-block pass starts from the
  // best of the whole-block pass.
  neighbourhood(&s, 32, true);
  neighbourhood(&s, 16, false);
  *best = s.best;
  free(s.cache);
  free(fixed_pixels);
  return LIB_OK;
}

// Each block of second that is present, has nonzero frequency and reaches min_distinctness is
// turned back into first's grid about both maps' centres. It is paired with first's nearest block
// when that block passes the same tests.
void qmx_spectral_pose_features(const qmx_feature_map* first, const qmx_feature_map* second,
                                const qmx_spectral_search_pose* pose, const qmx_spectral_alignment_params* params,
                                uint16_t* values) {
  agreement a;
  memset(&a, 0, sizeof a);
  const rotation r = rotation_of(pose->angle);
  const int32_t rows2 = second->block_rows, cols2 = second->block_cols;
  const int32_t rows1 = first->block_rows, cols1 = first->block_cols;
  for (int32_t i = 0; i < rows2; ++i) {
    // The pose offset is doubled from 1/32 to 1/64 block. There is no canvas here, so there is no
    // centring or half-block term.
    const int64_t uy = 64 * i - 32 * (rows2 - 1) - 2 * static_cast<int64_t>(pose->y);
    for (int32_t j = 0; j < cols2; ++j) {
      const uint8_t* b2 = qmx_feature_map_block(second, static_cast<uint32_t>(i), static_cast<uint32_t>(j));
      if (!b2[QMX_FEATURE_PRESENCE] || !b2[1] || b2[2] < params->min_distinctness) continue;
      const int64_t ux = 64 * j - 32 * (cols2 - 1) - 2 * static_cast<int64_t>(pose->x);
      int64_t nx, ny;
      source_point(r, ux, uy, cols1, rows1, &nx, &ny);
      // Rounded to the nearest block; points off the first map are skipped.
      const int32_t px = round_shift(nx, 18), py = round_shift(ny, 18);
      if (px < 0 || py < 0 || px >= cols1 || py >= rows1) continue;
      const uint8_t* b1 = qmx_feature_map_block(first, static_cast<uint32_t>(py), static_cast<uint32_t>(px));
      if (!b1[QMX_FEATURE_PRESENCE] || !b1[1] || b1[2] < params->min_distinctness) continue;
      add_pair(b1, b2, pose->angle, *params, &a);
    }
  }
  // The values stay zero when fewer than min_pairs pairs were found.
  memset(values, 0, QMX_SPECTRAL_ALIGNMENT_VALUES * sizeof values[0]);
  if (a.n >= params->min_pairs) agreement_values(a, *params, values);
}

void qmx_spectral_pose_to_search(const qmx_spectral_pose* pose, const qmx_feature_map* first,
                                 const qmx_feature_map* second, qmx_spectral_search_pose* out) {
  const int32_t a = pose->angle;
  const int64_t cos8 = qmx_cos_(a), sin8 = qmx_sin_(a);
  const int64_t r1 = static_cast<int8_t>(first->row_origin), c1 = static_cast<int8_t>(first->col_origin);
  const int64_t r2 = static_cast<int8_t>(second->row_origin), c2 = static_cast<int8_t>(second->col_origin);
  // Into the maps' own pixels: the grids start at their origins.
  const int64_t x = pose->x + ((c1 * cos8 - r1 * sin8) >> 14) - c2;
  const int64_t y = pose->y + ((c1 * sin8 + r1 * cos8) >> 14) - r2;
  // About the maps' centres, in 1/32 block.
  const int64_t t = first->block_step;
  int64_t cx, cy;
  centre_terms(qmx_cos14_(256 * a), qmx_sin14_(256 * a), extent_of(first), extent_of(second), &cx, &cy);
  // The search angle is twice the pose angle; qmx_spectral_pose_from_search halves it back.
  out->angle = 2 * a;
  // cx / 128 is the centre shift in Q8 pixels, matching 256 * x. Dividing by 8 and then by the
  // step gives 1/32 block, truncating toward zero. Example: step 8, x 16, cx 0 gives 4096 / 8 / 8
  // = 64, which is two blocks.
  out->x = static_cast<int32_t>((cx / 128 + 256 * x) / 8 / t);
  out->y = static_cast<int32_t>((cy / 128 + 256 * y) / 8 / t);
  out->score = out->pairs = 0;
}

void qmx_spectral_pose_from_search(const qmx_spectral_search_pose* pose, const qmx_feature_map* first,
                                   const qmx_feature_map* second, qmx_spectral_pose* out) {
  const int32_t d = pose->angle;
  // The search angle is wrapped into 0..511 and halved, so an odd angle loses its low bit: -3
  // becomes 509, then 254.
  const uint8_t a = static_cast<uint8_t>((((d % 512) + 512) % 512) >> 1);
  const int64_t t = first->block_step;
  int64_t cx, cy;
  centre_terms(qmx_cos14_(128 * d), qmx_sin14_(128 * d), extent_of(first), extent_of(second), &cx, &cy);
  // 1024 * t * x is the search offset in pixels times 32768, the same scale as cx, so the rounded
  // quotient is in pixels. Example: step 8, x 64, cx 0 gives 524288 / 32768 = 16.
  const int64_t x = round_div(1024 * t * pose->x - cx, 32768);
  const int64_t y = round_div(1024 * t * pose->y - cy, 32768);
  const int64_t cos8 = qmx_cos_(a), sin8 = qmx_sin_(a);
  const int64_t r1 = static_cast<int8_t>(first->row_origin), c1 = static_cast<int8_t>(first->col_origin);
  const int64_t r2 = static_cast<int8_t>(second->row_origin), c2 = static_cast<int8_t>(second->col_origin);
  out->angle = a;
  // Undoes the origin terms that qmx_spectral_pose_to_search added.
  out->x = static_cast<int32_t>(x + c2 - ((c1 * cos8 - r1 * sin8) >> 14));
  out->y = static_cast<int32_t>(y + r2 - ((c1 * sin8 + r1 * cos8) >> 14));
}

namespace {

// The alignment of two decoded maps: the pose refined and the values filled,
// or the pose left as it was.
int align_maps(const qmx_feature_map* m1, const qmx_feature_map* m2, uint16_t* values, uint32_t* count,
               qmx_spectral_pose* pose, const qmx_spectral_alignment_params* params) {
  // The pose conversion divides by the step.
  if (m1->block_step != m2->block_step || m1->block_step == 0) return LIB_ERR_UNSUPPORTED_VERSION;
  qmx_spectral_search_pose start, best;
  qmx_spectral_pose_to_search(pose, m1, m2, &start);
  // The search takes m2 as the fixed map and m1 as the moved one. The features take m1 as first,
  // so in both m1 is the map whose grid the pose turns points back into.
  const int rc = qmx_spectral_pose_search(&start, m2, m1, params, &best);
  if (rc != LIB_OK) return rc;
  qmx_spectral_pose_features(m1, m2, &best, params, values);
  *count = QMX_SPECTRAL_ALIGNMENT_VALUES;
  // The caller's pose is overwritten only after the search succeeded; on a search error it is
  // returned unchanged.
  qmx_spectral_pose_from_search(&best, m1, m2, pose);
  return LIB_OK;
}

// Decodes the first template and aligns it with `second`, decoded here when
// NULL (from second_bytes).
int align(const uint8_t* first, uint32_t first_length, const qmx_feature_map* second, const uint8_t* second_bytes,
          uint32_t second_length, uint16_t* values, uint32_t* count, qmx_spectral_pose* pose,
          const qmx_spectral_alignment_params* params) {
  // *count must arrive holding QMX_SPECTRAL_ALIGNMENT_VALUES as the capacity. Any other value, or
  // a null pointer, is rejected before anything is written.
  if (!values || !count || !pose || *count != QMX_SPECTRAL_ALIGNMENT_VALUES) return LIB_ERR_UNSUPPORTED_VERSION;
  // From here on values and count are zeroed, so any later failure returns them zeroed with count
  // 0.
  memset(values, 0, QMX_SPECTRAL_ALIGNMENT_VALUES * sizeof values[0]);
  *count = 0;
  const qmx_spectral_alignment_params defaults = qmx_spectral_alignment_default_params();
  if (!params) params = &defaults;
  qmx_feature_map* m1 = nullptr;
  qmx_feature_map* m2 = nullptr;
  int rc = qmx_feature_map_decode(first, first_length, &m1);
  // The second map is decoded only when none was passed in and the first decoded. Only m2 is
  // deleted here; a map passed in stays with the caller.
  if (rc == LIB_OK && !second) {
    rc = qmx_feature_map_decode(second_bytes, second_length, &m2);
    second = m2;
  }
  if (rc == LIB_OK) rc = align_maps(m1, second, values, count, pose, params);
  qmx_feature_map_delete(m2);
  qmx_feature_map_delete(m1);
  return rc;
}

}  // namespace

int qmx_spectral_alignment_features(const uint8_t* first, uint32_t first_length, const uint8_t* second,
                                    uint32_t second_length, uint16_t* values, uint32_t* count,
                                    qmx_spectral_pose* pose, const qmx_spectral_alignment_params* params) {
  // Both templates are decoded from their bytes.
  return align(first, first_length, nullptr, second, second_length, values, count, pose, params);
}

int qmx_spectral_alignment_features_decoded(const uint8_t* first, uint32_t first_length,
                                            const qmx_feature_map* second, uint16_t* values, uint32_t* count,
                                            qmx_spectral_pose* pose, const qmx_spectral_alignment_params* params) {
  // A decoded second map is required; no second bytes are read in this path.
  if (!second) return LIB_ERR_UNSUPPORTED_VERSION;
  return align(first, first_length, second, nullptr, 0, values, count, pose, params);
}

}  // extern "C"
