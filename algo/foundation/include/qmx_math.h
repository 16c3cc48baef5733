// Fixed-point mathematics shared by the whole algorithm library.
//
// Angle units:
//   8-bit angle      256 to a turn, 64 = quarter turn, from +x towards +y
//   ridge direction  128 to a turn (0..127), a direction equals its opposite
//   16-bit angle     65536 to a turn, 0x4000 = quarter turn
//   Q16 radian       radians * 65536 truncated: 411774 to a turn,
//                    102943 a quarter, 205887 a half
//   Q14              sine and cosine results, 16384 = 1.0
//
// Every function is pure: no state, no allocation, no failure.
#pragma once

#include <cmath>
#include <cstdint>

constexpr int32_t QMX_Q16_TURN = 411774;
constexpr int32_t QMX_Q16_QUARTER = 102943;
constexpr int32_t QMX_Q16_HALF = 205887;
constexpr int32_t QMX_Q14_ONE = 16384;

// floor(sqrt(x)), inline for the inner loops. The correctly rounded double
// root of a 32-bit integer never reaches the next integer (sqrt(k^2 - 1) lies
// about 1 / 2k below k, far above the double's resolution there), so
// truncating it is the exact integer root.
inline uint32_t qmx_floor_sqrt(uint32_t x) { return static_cast<uint32_t>(std::sqrt(static_cast<double>(x))); }
// The same of a 64-bit value clamped to 32 bits first.
inline uint32_t qmx_floor_sqrt_clamped(uint64_t v) {
  return qmx_floor_sqrt(v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v));
}

// v / 2^shift (shift >= 1) to the nearest integer, halves away from zero,
// without a branch: for negative v, -floor((-v + half) / 2^shift) equals
// floor((v + half - 1) / 2^shift).
inline int64_t qmx_round_shift(int64_t v, int shift) {
  return (v + (int64_t{1} << (shift - 1)) - (v < 0)) >> shift;
}

// Nearest-entry resampling along one axis of `count` entries: the entry of a
// position v is qmx_round_shift(v >> pre, shift) (pre 0: v itself), when it
// lies in 0 .. count - 1. Worked on b = v + qmx_rounding_bias(pre, shift),
// which a loop adds once to its start, the test and the entry need no
// rounding: with B = b >> pre = (v >> pre) + 2^(shift - 1), the entry is
// B >> shift for v >> pre >= 0 and (B - 1) >> shift below, and the two differ
// only where B - 1 < 0, outside. So the entry lies in 0 .. count - 1 exactly
// when 2^pre <= b < count 2^(pre + shift), and it is b >> (pre + shift).
// count must be at least 1: the caller of an axis without entries has
// nothing to resample.
constexpr int64_t qmx_rounding_bias(int pre, int shift) { return (int64_t{1} << (shift - 1)) << pre; }
inline bool qmx_rounded_entry(int64_t b, int pre, int shift, int64_t count, int64_t* entry) {
  const int64_t low = int64_t{1} << pre;
  if (static_cast<uint64_t>(b - low) >= static_cast<uint64_t>((count << (pre + shift)) - low)) return false;
  *entry = b >> (pre + shift);
  return true;
}

// The steps k of [*first, *end) at which b + k step gives an entry that
// qmx_rounded_entry accepts, the range narrowed to them (left empty,
// *end = *first, when there are none): a resampling loop runs over these
// alone instead of testing every step of a canvas row, most of which lie
// off a narrow map once it is turned. The accepted positions
// 2^pre <= b + k step < count 2^(pre + shift) are one run of k, since the
// position moves one way along a row.
inline void qmx_rounded_span(int64_t b, int64_t step, int pre, int shift, int64_t count, int32_t* first,
                             int32_t* end) {
  const int64_t low = int64_t{1} << pre, high = (count << (pre + shift)) - 1;  // accepted: low .. high
  // floor and ceiling of n / d for d > 0.
  auto floor_div = [](int64_t n, int64_t d) { return n >= 0 ? n / d : -((-n + d - 1) / d); };
  auto ceil_div = [&](int64_t n, int64_t d) { return -floor_div(-n, d); };
  int64_t lo = *first, hi = int64_t{*end} - 1;
  if (step == 0) {
    if (b < low || b > high) hi = lo - 1;
  } else if (step > 0) {
    const int64_t a = ceil_div(low - b, step), z = floor_div(high - b, step);
    if (a > lo) lo = a;
    if (z < hi) hi = z;
  } else {
    const int64_t a = ceil_div(b - high, -step), z = floor_div(b - low, -step);
    if (a > lo) lo = a;
    if (z < hi) hi = z;
  }
  if (hi < lo) {
    *end = *first;
    return;
  }
  *first = static_cast<int32_t>(lo);
  *end = static_cast<int32_t>(hi + 1);
}

extern "C" {

// floor(sqrt(x)) over the whole 32-bit range (0..65535).
uint32_t qmx_sqrt_32(uint32_t x);
// sqrt(x mod 2^30) rounded to nearest (bits 31 and 30 are ignored); 0..32768.
uint32_t qmx_sqrt_(uint32_t x);
// floor(sqrt(x >> 14)) = floor(sqrt(x) / 128); 0..511.
uint32_t qmx_sqrt_24_5(uint32_t x);
// Root of the low 16 bits of x: rounded to nearest below 16384, truncated from
// 16384 up; 0..255. Inline: the minutia matchers take it in their inner loops.
inline uint32_t qmx_sqrt16_(uint32_t x) {
  const uint32_t v = x & 0xFFFFu;
  if (v < 16384u) return (qmx_floor_sqrt(v << 2) + 1u) >> 1;
  return qmx_floor_sqrt(v);
}
// Index of the highest set bit; 0 for x = 0 and x = 1.
uint32_t qmx_log2_32(uint32_t x);
// Leading zero bits in 32 bits; 32 for x = 0.
uint32_t qmx_clz_32(uint32_t x);

// 8-bit angle of the vector (x, y), within one unit of the true angle.
uint8_t qmx_atan2_(int32_t y, int32_t x);
// 8-bit angle of the signed ratio g = 128 * min / max (helper of qmx_atan2_).
uint8_t qmx_atan_ratio(int32_t g);

// Q14 sine and cosine of an 8-bit angle (only the low 8 bits count).
int16_t qmx_sin_(int32_t a);
int16_t qmx_cos_(int32_t a);
// Q14 sine and cosine of a 16-bit angle (only the low 16 bits count).
int16_t qmx_sin14_(int32_t a);
int16_t qmx_cos14_(int32_t a);
// Q14 sine and cosine of any angle in Q16 radians.
int16_t qmx_sin_14(int32_t a);
int16_t qmx_cos_14(int32_t a);

// 8-bit angles (operands reduced to bytes).
uint8_t qmx_angle_difference(int32_t a, int32_t b);          // 0..128
int8_t qmx_angle_difference_signed(int32_t a, int32_t b);    // b - a, -128..127
uint8_t qmx_angle_average(int32_t a, int32_t b);             // halfway on the shorter arc
// Ridge directions 0..127.
uint8_t qmx_direction_difference(int32_t a, int32_t b);       // 0..64
int8_t qmx_direction_difference_signed(int32_t a, int32_t b); // -64..64
uint8_t qmx_direction_average(int32_t a, int32_t b);          // 0..127

}  // extern "C"
