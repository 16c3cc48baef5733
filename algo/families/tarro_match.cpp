// The tarro matcher: keypoints paired by nearest descriptor, the rigid
// transform sampled from random pairs of those pairs, and an inlier score
// normalised by how many keypoints the two finger areas share under it.
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "lib_result.h"
#include "qmx_math.h"
#include "qmx_polygon.h"
#include "qmx_transform.h"
#include "tarro.h"
#include "tarro_internal.h"
#include "qmx_simd.h"

namespace {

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

// Pairs of inliers among pairs[0, g) under (r, dx, dy); once the rest could
// not lift the count above `best` it stops with a count no larger than best.
int32_t count_inliers(const Pair* pairs, int32_t g, const Rotation& r, int64_t dx, int64_t dy, int32_t best) {
  int32_t count = 0;
  for (int32_t k = 0; k < g && count + (g - k) > best; ++k) {
    const Pair& p = pairs[k];
    count += maps_close(r, dx, dy, p.ax, p.ay, p.bx, p.by);
  }
  return count;
}

#ifdef QMX_SIMD
// The candidate pairs four at a time: A's points as 16-bit (x, y) and B's
// coordinates as 32-bit lanes; the last block's unused lanes never count.
//
// The lanes form maps_close's sums in 32 bits, exact while every candidate's
// coordinates lie in [0, kLaneCoordinate] and |dx|, |dy| <= kLaneOffset:
// c and s are Q14 (|c|, |s| <= 16384, c^2 + s^2 <= 16385^2), so
// |c x - s y| <= 16385 * 4095 * sqrt(2) < 9.5e7 and the mapped point lies
// within 16384 + 5793 + 1 of the origin; the sum with dx 2^14 stays below
// 2^29 and |mapped - B| <= 22178 + 4095 < 2^15, so the differences fit 16
// bits and their squared distance (<= 2 * 26273^2 < 2^31) 32.
constexpr int32_t kLaneCoordinate = 4095;
constexpr int64_t kLaneOffset = 16384;

struct PairLanes {
  int16_t* a = nullptr;  // x0 y0 x1 y1 x2 y2 x3 y3 per block
  int32_t* bx = nullptr;
  int32_t* by = nullptr;
  int32_t blocks = 0;
  int32_t g = 0;
};

void free_lanes(PairLanes* l) {
  free(l->a);
  free(l->bx);
  free(l->by);
  *l = {};
}

// The lanes of the candidates, or none (blocks 0) when a coordinate lies
// outside the exact range; false when memory runs out.
bool make_lanes(const Pair* pairs, int32_t g, PairLanes* l) {
  *l = {};
  for (int32_t k = 0; k < g; ++k) {
    const Pair& p = pairs[k];
    if (static_cast<uint32_t>(p.ax) > kLaneCoordinate || static_cast<uint32_t>(p.ay) > kLaneCoordinate ||
        static_cast<uint32_t>(p.bx) > kLaneCoordinate || static_cast<uint32_t>(p.by) > kLaneCoordinate) {
      return true;
    }
  }
  const int32_t blocks = (g + 3) / 4;
  l->a = static_cast<int16_t*>(malloc(static_cast<size_t>(blocks) * 8 * sizeof(int16_t)));
  l->bx = static_cast<int32_t*>(malloc(static_cast<size_t>(blocks) * 4 * sizeof(int32_t)));
  l->by = static_cast<int32_t*>(malloc(static_cast<size_t>(blocks) * 4 * sizeof(int32_t)));
  if (!l->a || !l->bx || !l->by) {
    free_lanes(l);
    return false;
  }
  for (int32_t k = 0; k < 4 * blocks; ++k) {
    const Pair p = k < g ? pairs[k] : Pair{0, 0, 0, 0};
    l->a[2 * k] = static_cast<int16_t>(p.ax);
    l->a[2 * k + 1] = static_cast<int16_t>(p.ay);
    l->bx[k] = p.bx;
    l->by[k] = p.by;
  }
  l->blocks = blocks;
  l->g = g;
  return true;
}

#endif

#ifdef QMX_SIMD_SSE2
// count_inliers over the lanes, two blocks (eight candidates) at a time,
// checking before each pair of blocks whether the rest could still lift the
// count above best; where it stops does not matter, as the count it then
// returns, like the whole count, is at most best, and the caller only asks
// whether a count beats best. The last block's unused lanes never count.
int32_t count_inliers_lanes(const PairLanes& l, const Rotation& r, int64_t dx, int64_t dy, int32_t best) {
  const int16_t c = static_cast<int16_t>(r.c), s = static_cast<int16_t>(r.s);
  const __m128i to_x = _mm_set_epi16(static_cast<int16_t>(-s), c, static_cast<int16_t>(-s), c,
                                     static_cast<int16_t>(-s), c, static_cast<int16_t>(-s), c);
  const __m128i to_y = _mm_set_epi16(c, s, c, s, c, s, c, s);
  const __m128i ox = _mm_set1_epi32(static_cast<int32_t>(dx * 16384 + 8192));
  const __m128i oy = _mm_set1_epi32(static_cast<int32_t>(dy * 16384 + 8192));
  const __m128i near = _mm_set1_epi32(static_cast<int32_t>(kInlier) + 1);
  // All ones in the lanes of block b whose pair lands within 4 pixels.
  auto close = [&](int32_t b) {
    const int32_t k = 4 * b;
    const __m128i pa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l.a + 2 * k));
    const __m128i mx = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pa, to_x), ox), 14);
    const __m128i my = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pa, to_y), oy), 14);
    const __m128i ex = _mm_sub_epi32(mx, _mm_loadu_si128(reinterpret_cast<const __m128i*>(l.bx + k)));
    const __m128i ey = _mm_sub_epi32(my, _mm_loadu_si128(reinterpret_cast<const __m128i*>(l.by + k)));
    const __m128i e = _mm_packs_epi32(ex, ey);  // ex0..ex3 ey0..ey3
    const __m128i exy = _mm_unpacklo_epi16(e, _mm_srli_si128(e, 8));
    return _mm_cmplt_epi32(_mm_madd_epi16(exy, exy), near);
  };
  // Set bits of 0 .. 255.
  static constexpr auto kBits = [] {
    std::array<uint8_t, 256> t{};
    for (int v = 1; v < 256; ++v) t[v] = static_cast<uint8_t>((v & 1) + t[v >> 1]);
    return t;
  }();
  const int32_t whole = l.g / 4;  // blocks with every lane used
  int32_t count = 0, b = 0;
  for (; b + 2 <= whole; b += 2) {
    if (count + (l.g - 4 * b) <= best) return count;
    // Eight masks as bytes, their sign bits gathered.
    const __m128i masks = _mm_packs_epi32(close(b), close(b + 1));
    count += kBits[_mm_movemask_epi8(_mm_packs_epi16(masks, masks)) & 0xFF];
  }
  for (; b < l.blocks; ++b) {
    if (count + (l.g - 4 * b) <= best) return count;
    int mask = _mm_movemask_ps(_mm_castsi128_ps(close(b)));
    if (l.g - 4 * b < 4) mask &= (1 << (l.g - 4 * b)) - 1;
    count += kBits[mask];
  }
  return count;
}
#endif


#ifdef QMX_SIMD_NEON
// count_inliers over the lanes, a block (four candidates) at a time, checking
// before each whether the rest could still lift the count above best (where
// it stops does not matter, as above). NEON forms the squared distance in
// 32-bit lanes directly; the last block's unused lanes never count.
int32_t count_inliers_lanes(const PairLanes& l, const Rotation& r, int64_t dx, int64_t dy, int32_t best) {
  static constexpr uint32_t kLaneIndex[4] = {0, 1, 2, 3};
  const int16_t c = static_cast<int16_t>(r.c), s = static_cast<int16_t>(r.s);
  const int32x4_t ox = vdupq_n_s32(static_cast<int32_t>(dx * 16384 + 8192));
  const int32x4_t oy = vdupq_n_s32(static_cast<int32_t>(dy * 16384 + 8192));
  const int32x4_t near = vdupq_n_s32(static_cast<int32_t>(kInlier) + 1);
  int32_t count = 0;
  for (int32_t b = 0; b < l.blocks; ++b) {
    if (count + (l.g - 4 * b) <= best) return count;
    const int32_t k = 4 * b;
    const int16x4x2_t pa = vld2_s16(l.a + 2 * k);  // x0..x3, y0..y3
    const int32x4_t mx = vshrq_n_s32(vaddq_s32(vmlal_n_s16(vmull_n_s16(pa.val[0], c), pa.val[1], static_cast<int16_t>(-s)), ox), 14);
    const int32x4_t my = vshrq_n_s32(vaddq_s32(vmlal_n_s16(vmull_n_s16(pa.val[0], s), pa.val[1], c), oy), 14);
    const int32x4_t ex = vsubq_s32(mx, vld1q_s32(l.bx + k));
    const int32x4_t ey = vsubq_s32(my, vld1q_s32(l.by + k));
    uint32x4_t close = vcltq_s32(vmlaq_s32(vmulq_s32(ex, ex), ey, ey), near);
    if (l.g - k < 4) close = vandq_u32(close, vcltq_u32(vld1q_u32(kLaneIndex), vdupq_n_u32(static_cast<uint32_t>(l.g - k))));
    count += static_cast<int32_t>(vaddvq_u32(vshrq_n_u32(close, 31)));
  }
  return count;
}
#endif

#ifdef QMX_SIMD
// The packed pairing counts the differing bits of one keypoint of A and 128
// keypoints of B at once, in bit slices: a vector holds one bit of all 128
// counts, lane l for keypoint l of the block. A block of B is laid out once
// (block_table), so that a row of A picks its inputs by its own bits and adds
// them up lane by lane with full adders; the eight sums that come out are the
// bits of the 128 counts (at most 128, so 8 bits).
#ifdef QMX_SIMD_SSE2
using slice = __m128i;
inline slice s_and(slice a, slice b) { return _mm_and_si128(a, b); }
inline slice s_or(slice a, slice b) { return _mm_or_si128(a, b); }
inline slice s_xor(slice a, slice b) { return _mm_xor_si128(a, b); }
inline slice s_and_not(slice a, slice b) { return _mm_andnot_si128(b, a); }  // a & ~b
inline slice s_fill(bool set) { return _mm_set1_epi32(-static_cast<int32_t>(set)); }
// Lanes 0..63 from `low`, 64..127 from `high`, lane l at bit l % 64.
inline slice s_of(uint64_t low, uint64_t high) {
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}
inline uint64_t s_low(slice a) { return static_cast<uint64_t>(_mm_cvtsi128_si64(a)); }
inline uint64_t s_high(slice a) { return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(a, a))); }
inline bool s_any(slice a) { return _mm_movemask_epi8(_mm_cmpeq_epi8(a, _mm_setzero_si128())) != 0xFFFF; }
#elif defined(QMX_SIMD_NEON)
using slice = uint64x2_t;
inline slice s_and(slice a, slice b) { return vandq_u64(a, b); }
inline slice s_or(slice a, slice b) { return vorrq_u64(a, b); }
inline slice s_xor(slice a, slice b) { return veorq_u64(a, b); }
inline slice s_and_not(slice a, slice b) { return vbicq_u64(a, b); }  // a & ~b
inline slice s_fill(bool set) { return vdupq_n_u64(0 - static_cast<uint64_t>(set)); }
inline slice s_of(uint64_t low, uint64_t high) { return vcombine_u64(vcreate_u64(low), vcreate_u64(high)); }
inline uint64_t s_low(slice a) { return vgetq_lane_u64(a, 0); }
inline uint64_t s_high(slice a) { return vgetq_lane_u64(a, 1); }
inline bool s_any(slice a) { return (vgetq_lane_u64(a, 0) | vgetq_lane_u64(a, 1)) != 0; }
#endif
inline slice s_select(slice take, slice a, slice b) { return s_or(s_and(a, take), s_and_not(b, take)); }
inline bool s_lane(slice a, int32_t l) { return ((l < 64 ? s_low(a) >> l : s_high(a) >> (l - 64)) & 1) != 0; }

// a + b + c = 2 high + low in every lane.
inline void add3(slice a, slice b, slice c, slice* high, slice* low) {
  const slice u = s_xor(a, b);
  *high = s_or(s_and(a, b), s_and(u, c));
  *low = s_xor(u, c);
}

// Transposes a 64 x 64 bit matrix held as 64 words: bit c of word r and bit
// r of word c trade places.
void transpose64(uint64_t m[64]) {
  uint64_t mask = 0x00000000FFFFFFFFull;
  for (int j = 32; j != 0; j >>= 1, mask ^= mask << j) {
    for (int k = 0; k < 64; k = ((k | j) + 1) & ~j) {
      const uint64_t t = ((m[k] >> j) ^ m[k | j]) & mask;
      m[k] ^= t << j;
      m[k | j] ^= t;
    }
  }
}

constexpr int32_t kBlock = 128;
constexpr int kCountBits = 8;  // counts 0..128
constexpr int kTrios = 21;     // groups of three bits in a descriptor word, below its bit 63

// How many of three bits differ (0..3), in two slices.
struct trio {
  slice low;
  slice high;
};

// A block of B laid out for the rows of A: for every group of three bits of
// a descriptor word and every value v of A's three bits there, the lanes'
// counts of differing bits; for bit 63 of each word, the lanes where it
// differs from the value 0 or 1. A descriptor's bit k is bit k % 64 of its
// word k / 64.
struct block_table {
  trio trios[2][kTrios][8];
  slice top[2][2];
};

// Lays out keypoints j0 .. j0 + group - 1 of B (the lanes past them read a
// blank descriptor).
void lay_out_block(const tarro_keypoint_set& b, int32_t j0, int32_t group, block_table* t) {
  // Words [half][w][l]: word w of the descriptor of lane 64 half + l,
  // transposed to the lanes of bit 64 w + l.
  uint64_t rows[2][2][64];
  for (int32_t l = 0; l < kBlock; ++l) {
    uint64_t w[2] = {0, 0};
    if (l < group) memcpy(w, b.points[j0 + l].packed, sizeof w);
    rows[l >> 6][0][l & 63] = w[0];
    rows[l >> 6][1][l & 63] = w[1];
  }
  for (auto& half : rows)
    for (auto& m : half) transpose64(m);
  const slice all = s_fill(true);
  for (int w = 0; w < 2; ++w) {
    auto set = [&](int k) { return s_of(rows[0][w][k], rows[1][w][k]); };
    for (int g = 0; g < kTrios; ++g) {
      const slice x0 = set(3 * g), x1 = set(3 * g + 1), x2 = set(3 * g + 2);
      for (int v = 0; v < 8; ++v) {
        trio& c = t->trios[w][g][v];
        add3(v & 1 ? s_xor(x0, all) : x0, v & 2 ? s_xor(x1, all) : x1, v & 4 ? s_xor(x2, all) : x2, &c.high,
             &c.low);
      }
    }
    t->top[w][0] = set(63);
    t->top[w][1] = s_xor(set(63), all);
  }
}

// Words of weight 2^P (N of them, from w[0] on) summed into the slices of
// weights 2^P .. 128: at each weight the words are added three at a time
// into one, and their carries (written over words already read) are those
// of the next weight. Unrolled: the schedule is the same for every row.
template <int N, int P>
inline void sum_words(slice* w, slice count[kCountBits]) {
  if constexpr (P < kCountBits) {
    if constexpr (N == 0) {
      count[P] = s_fill(false);
      sum_words<0, P + 1>(w, count);
    } else {
      constexpr int pairs = (N - 1) / 2;
      slice sum = w[0];
      [&]<size_t... K>(std::index_sequence<K...>) {
        (add3(sum, w[2 * K + 1], w[2 * K + 2], &w[K], &sum), ...);
      }(std::make_index_sequence<pairs>{});
      if constexpr ((N - 1) % 2 == 1) {
        const slice last = w[N - 1];
        w[pairs] = s_and(sum, last);
        sum = s_xor(sum, last);
      }
      count[P] = sum;
      sum_words<pairs + (N - 1) % 2, P + 1>(w, count);
    }
  }
}

// The bit slices of the differing bits between a descriptor (as two words)
// and the block's: the row's 42 three-bit counts and two single bits added
// up with full adders, two groups at a time into the slices of weight 1, 2
// and 4 and one word of weight 8, and those 21 words then into the slices
// of weight 8 .. 128.
inline void count_differing(const block_table& t, const uint64_t words[2], slice count[kCountBits]) {
  const slice top0 = t.top[0][words[0] >> 63], top1 = t.top[1][words[1] >> 63];
  slice ones = s_xor(top0, top1), twos = s_and(top0, top1), fours = s_fill(false);
  slice eights[kTrios];
  auto two_groups = [&](const trio& p, const trio& q, slice* eight) {
    slice twos_in, fours_in, twos_left;
    add3(ones, p.low, q.low, &twos_in, &ones);
    add3(p.high, q.high, twos_in, &fours_in, &twos_left);
    const slice fours_carry = s_and(twos, twos_left);
    twos = s_xor(twos, twos_left);
    add3(fours, fours_in, fours_carry, eight, &fours);
  };
  constexpr int kPairs = kTrios / 2;  // two groups of a word at a time; group 20 of both words last
  for (int w = 0; w < 2; ++w) {
    const uint64_t bits = words[w];
    const trio(*trios)[8] = t.trios[w];
    [&]<size_t... G>(std::index_sequence<G...>) {
      (two_groups(trios[2 * G][(bits >> (6 * G)) & 7], trios[2 * G + 1][(bits >> (6 * G + 3)) & 7],
                  &eights[kPairs * w + G]),
       ...);
    }(std::make_index_sequence<kPairs>{});
  }
  two_groups(t.trios[0][kTrios - 1][(words[0] >> (3 * kTrios - 3)) & 7],
             t.trios[1][kTrios - 1][(words[1] >> (3 * kTrios - 3)) & 7], &eights[kTrios - 1]);
  count[0] = ones;
  count[1] = twos;
  count[2] = fours;
  sum_words<kTrios, 3>(eights, count);
}

// The pairing of tarro_nearest_pairs when every descriptor is packed, B in
// blocks of 128 (records enter unpaired). Each row of A keeps the least
// count of the block's lanes and of those the last lane, and replaces the
// record of earlier blocks at or above it; each lane of the block keeps,
// in slices, its least count so far and the row it came from, taking a
// count at or below it: so the later keypoint wins ties on both sides.
void nearest_packed(const tarro_keypoint_set& a, const tarro_keypoint_set& b, tarro_pair_record* records) {
  const int32_t na = a.count, nb = b.count;
  int index_bits = 0;  // bits of the largest row index
  while (index_bits < 16 && ((na - 1) >> index_bits) > 0) ++index_bits;
  const slice all = s_fill(true);
  block_table table;
  for (int32_t j0 = 0; j0 < nb; j0 += kBlock) {
    const int32_t group = nb - j0 < kBlock ? nb - j0 : kBlock;
    lay_out_block(b, j0, group, &table);
    const slice valid = group > 64 ? s_of(~0ull, group == kBlock ? ~0ull : (1ull << (group - 64)) - 1)
                                   : s_of(group == 64 ? ~0ull : (1ull << group) - 1, 0);
    slice least[kCountBits];  // each lane's least count so far, all ones before the first row
    slice from[16];           // the row it came from, bit by bit
    for (slice& s : least) s = all;
    for (slice& s : from) s = s_fill(false);
    for (int32_t i = 0; i < na; ++i) {
      uint64_t words[2];
      memcpy(words, a.points[i].packed, sizeof words);
      slice count[kCountBits];
      count_differing(table, words, count);
      // Lanes whose count is at or below their least: compared from the top bit.
      slice below = s_fill(false), equal = all;
      for (int p = kCountBits - 1; p >= 0; --p) {
        below = s_or(below, s_and(equal, s_and_not(least[p], count[p])));
        equal = s_and_not(equal, s_xor(least[p], count[p]));
      }
      const slice take = s_or(below, equal);
      for (int p = 0; p < kCountBits; ++p) least[p] = s_select(take, count[p], least[p]);
      for (int q = 0; q < index_bits; ++q) from[q] = (i >> q) & 1 ? s_or(from[q], take) : s_and_not(from[q], take);
      // The row's least count over the valid lanes, from the top bit, and the
      // last lane holding it.
      slice holding = valid;
      uint32_t row_least = 0;
      for (int p = kCountBits - 1; p >= 0; --p) {
        const slice clear = s_and_not(holding, count[p]);
        const bool some = s_any(clear);
        row_least |= static_cast<uint32_t>(!some) << p;
        holding = s_select(s_fill(some), clear, holding);
      }
      const uint64_t high = s_high(holding);
      const int32_t lane = high ? 127 - __builtin_clzll(high) : 63 - __builtin_clzll(s_low(holding));
      const tarro_pair_record r = {static_cast<uint16_t>(i), static_cast<uint16_t>(j0 + lane), row_least * 16};
      if (r.distance <= records[i].distance) records[i] = r;
    }
    for (int32_t l = 0; l < group; ++l) {
      const uint16_t j = static_cast<uint16_t>(j0 + l);
      if (na == 0) {
        records[na + j0 + l] = {0, j, kUnpaired};
        continue;
      }
      uint32_t d = 0, row = 0;
      for (int p = 0; p < kCountBits; ++p) d |= static_cast<uint32_t>(s_lane(least[p], l)) << p;
      for (int q = 0; q < index_bits; ++q) row |= static_cast<uint32_t>(s_lane(from[q], l)) << q;
      records[na + j0 + l] = {static_cast<uint16_t>(row), j, d * 16};
    }
  }
}
#endif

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
// Nor can a point right of every corner or above or below them all: the
// polygon test finds no corner, edge or crossing of its rightward ray there,
// so those points are not put to it.
int32_t count_inside(const tarro_keypoint_set& set, const qmx_transform* t, const qmx_polygon* polygon) {
  int32_t right = INT16_MIN, top = INT16_MAX, bottom = INT16_MIN;
  for (int32_t v = 0; v < polygon->count; ++v) {
    const qmx_point& c = polygon->points[v];
    right = c.x > right ? c.x : right;
    top = c.y < top ? c.y : top;
    bottom = c.y > bottom ? c.y : bottom;
  }
  int32_t k = 0;
  for (int32_t i = 0; i < set.count; ++i) {
    const tarro_keypoint& p = set.points[i];
    if (p.x >= set.width || p.y >= set.height) continue;
    qmx_point q = {static_cast<int16_t>(p.x), static_cast<int16_t>(p.y)};
    if (t) qmx_transform_apply_point(t, q.x, q.y, &q.x, &q.y);
    if (q.x > right || q.y < top || q.y > bottom) continue;
    k += qmx_point_in_polygon_at(q, polygon);
  }
  return k;
}

// The finger areas of A (mapped by xf) and B, their overlap and the keypoints
// in it. 0, 9 or 17 (no overlap).
int overlap_keypoints(const tarro_keypoint_set& a, const tarro_keypoint_set& b, const tarro_transform& xf,
                      int32_t* ka, int32_t* kb) {
  if (xf.dx > kLargestOffset || xf.dx < -kLargestOffset || xf.dy > kLargestOffset || xf.dy < -kLargestOffset) {
    return LIB_ERR_OTHER;
  }
  qmx_transform* t = qmx_transform_create(static_cast<int16_t>(xf.dx), static_cast<int16_t>(xf.dy), xf.angle, kDpi);
  if (!t) return LIB_ERR_NO_MEMORY;
  const int16_t wa = static_cast<int16_t>(a.width - 1), ha = static_cast<int16_t>(a.height - 1);
  const int16_t wb = static_cast<int16_t>(b.width - 1), hb = static_cast<int16_t>(b.height - 1);
  qmx_point corners_a[4] = {{0, 0}, {wa, 0}, {wa, ha}, {0, ha}};
  for (qmx_point& p : corners_a) qmx_transform_apply_point(t, p.x, p.y, &p.x, &p.y);
  const qmx_point corners_b[4] = {{0, 0}, {wb, 0}, {wb, hb}, {0, hb}};
  qmx_polygon* hull_a = qmx_polygon_convex_hull(corners_a, 4);
  qmx_polygon* hull_b = qmx_polygon_convex_hull(corners_b, 4);
  qmx_polygon* shared = hull_a && hull_b ? qmx_polygon_intersect(hull_a, hull_b) : nullptr;
  int rc = LIB_OK;
  if (!shared) {
    rc = LIB_ERR_NO_MEMORY;
  } else if (shared->count == 0) {
    rc = LIB_ERR_OTHER;
  } else {
    const int64_t area = qmx_polygon_area(shared);
    const int64_t overlap = area * 256 / (static_cast<int64_t>(b.width) * b.height);
    if ((overlap & 0xFFFF) == 0) {
      rc = LIB_ERR_OTHER;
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

void tarro_nearest_pairs(const tarro_keypoint_set* a, const tarro_keypoint_set* b, tarro_pair_record* records) {
  const int32_t na = a->count;
  const int32_t nb = b->count;
  for (int32_t i = 0; i < na + nb; ++i) records[i] = {0, 0, kUnpaired};
  bool packed = true;
  for (int32_t i = 0; i < na; ++i) packed &= a->points[i].descriptor_type == 7;
  for (int32_t j = 0; j < nb; ++j) packed &= b->points[j].descriptor_type == 7;
#ifdef QMX_SIMD
  if (packed) {
    nearest_packed(*a, *b, records);
    return;
  }
#endif
  // Later pairs win ties.
  for (int32_t i = 0; i < na; ++i) {
    const tarro_keypoint& p = a->points[i];
    tarro_pair_record nearest = records[i];
    for (int32_t j = 0; j < nb; ++j) {
      // Packed distances are 16384 per differing bit.
      const uint32_t d = packed ? tarro_packed_differing(p.packed, b->points[j].packed) * 16
                                : tarro_distance(&p, &b->points[j]) >> 10;
      const tarro_pair_record r = {static_cast<uint16_t>(i), static_cast<uint16_t>(j), d};
      if (d <= nearest.distance) nearest = r;
      if (d <= records[na + j].distance) records[na + j] = r;
    }
    records[i] = nearest;
  }
}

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
  if (a->count <= 0 || b->count <= 0) return LIB_ERR_OTHER;
  const int32_t na = a->count;
  const int32_t nb = b->count;
  const int32_t n = na + nb;
  tarro_pair_record* records =
      static_cast<tarro_pair_record*>(malloc(static_cast<size_t>(n) * sizeof(tarro_pair_record)));
  if (!records) return LIB_ERR_NO_MEMORY;
  tarro_nearest_pairs(a, b, records);

  // Candidates: the records no farther than the mean.
  int64_t sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += records[i].distance;
  const int64_t threshold = sum / n;
  int32_t g = 0;
  for (int32_t i = 0; i < n; ++i) g += records[i].distance <= threshold;
  if (g < 2) {
    free(records);
    return LIB_ERR_OTHER;
  }
  Pair* pairs = static_cast<Pair*>(malloc(static_cast<size_t>(g) * sizeof(Pair)));
  if (!pairs) {
    free(records);
    return LIB_ERR_NO_MEMORY;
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
#ifdef QMX_SIMD
  PairLanes lanes;
  if (!make_lanes(pairs, g, &lanes)) {
    free(pairs);
    free(records);
    return LIB_ERR_NO_MEMORY;
  }
#endif

  int32_t best = 0;
  const uint64_t gu = static_cast<uint64_t>(g);
  tarro_counted_poses counted;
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
    if (counted.seen(rho, dx, dy)) continue;
    // Counting stops once the rest could not lift this hypothesis above the
    // best: only a strictly larger count replaces it.
#ifdef QMX_SIMD
    const bool lanes_exact = lanes.blocks > 0 && dx <= kLaneOffset && dx >= -kLaneOffset && dy <= kLaneOffset &&
                             dy >= -kLaneOffset;
    const int32_t count = lanes_exact ? count_inliers_lanes(lanes, r, dx, dy, best)
                                      : count_inliers(pairs, g, r, dx, dy, best);
#else
    const int32_t count = count_inliers(pairs, g, r, dx, dy, best);
#endif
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
#ifdef QMX_SIMD
  free_lanes(&lanes);
#endif
  free(pairs);
  free(records);
  return LIB_OK;
}

int tarro_match(const uint8_t* a, uint32_t length_a, const uint8_t* b, uint32_t length_b, int16_t** score,
                uint8_t* matched, tarro_transform* xf) {
  if (!score || !matched || !xf) return LIB_ERR_BAD_ARGUMENT;
  tarro_keypoint_set sa = {};
  tarro_keypoint_set sb = {};
  int rc = tarro_template_decode(a, length_a, &sa);
  if (rc != LIB_OK) return rc;
  rc = tarro_template_decode(b, length_b, &sb);
  if (rc != LIB_OK) {
    free_set(&sa);
    return rc;
  }
  int32_t n_inliers = 0;
  int32_t ka = 0;
  int32_t kb = 0;
  int16_t* value = nullptr;
  rc = tarro_match_pose(&sa, &sb, xf, &n_inliers);
  if (rc == LIB_ERR_OTHER) {
    *matched = 0;
  } else if (rc == LIB_OK) {
    if (!size_usable(sa) || !size_usable(sb)) {
      rc = LIB_ERR_UNSUPPORTED;
    } else {
      rc = overlap_keypoints(sa, sb, *xf, &ka, &kb);
    }
  }
  if (rc == LIB_OK) {
    value = static_cast<int16_t*>(malloc(sizeof(int16_t)));
    if (!value) rc = LIB_ERR_NO_MEMORY;
  }
  if (rc == LIB_OK) {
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
