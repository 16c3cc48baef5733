// Fixed-point mathematics: exact integer square roots,
// table-driven arctangent and sines, and circular angle arithmetic.
#include "qmx_math.h"

namespace {

#include "qmx_tables.inc"

inline int16_t quarter_sine(uint32_t index) { return qmx_sin_quarter_table[index > 255 ? 255 : index]; }

// Sine of Q16 radians; wide so that the cosine's 102943 - a cannot wrap.
int16_t sin_q16(int64_t a) {
  // Rounds an offset within a quarter turn to a table index: 0 maps to 0 and a full quarter to
  // 255.
  auto idx = [](int64_t v) { return static_cast<uint32_t>((v * 255 + 128) / QMX_Q16_QUARTER); };
  bool negative = a < 0;
  // Works on the magnitude reduced to one turn; sine is odd, so each branch reapplies the sign.
  int64_t r = (negative ? -a : a) % QMX_Q16_TURN;
  if (r <= QMX_Q16_QUARTER) {
    int16_t v = quarter_sine(idx(r));
    return static_cast<int16_t>(negative ? -v : v);
  }
  // Past a half turn sine is negative: the third quadrant subtracts a half turn, and the fourth
  // mirrors from a full turn.
  if (r > QMX_Q16_HALF) {
    int64_t s = r - QMX_Q16_HALF;
    if (s > QMX_Q16_QUARTER) s = QMX_Q16_TURN - r;
    int16_t v = quarter_sine(idx(s));
    return static_cast<int16_t>(negative ? v : -v);
  }
  int16_t v = quarter_sine(idx(QMX_Q16_HALF - r));
  return static_cast<int16_t>(negative ? -v : v);
}

}  // namespace

extern "C" {

uint32_t qmx_sqrt_32(uint32_t x) { return qmx_floor_sqrt(x); }

uint32_t qmx_sqrt_(uint32_t x) {
  // Keeping only the low 30 bits keeps root below 32768, so root * root fits. For 13: root 3, and
  // 13 - 9 = 4 > 3 gives 4.
  const uint32_t v = x & 0x3FFFFFFFu;
  const uint32_t root = qmx_floor_sqrt(v);
  // v - root^2 > root means v > (root + 1/2)^2: round up. Never a tie.
  return v - root * root > root ? root + 1 : root;
}

// Floor root of x divided by 2^14: 65536 >> 14 is 4, which gives 2.
uint32_t qmx_sqrt_24_5(uint32_t x) { return qmx_floor_sqrt(x >> 14); }

uint32_t qmx_log2_32(uint32_t x) { return x <= 1u ? 0u : 31u - qmx_clz_32(x); }

uint32_t qmx_clz_32(uint32_t x) {
  if (x == 0) return 32;
  uint32_t n = 0;
  // Each test counts a block of zero high bits and shifts the rest up; x = 1 adds 16+8+4+2+1 = 31.
  if ((x & 0xFFFF0000u) == 0) { n += 16; x <<= 16; }
  if ((x & 0xFF000000u) == 0) { n += 8; x <<= 8; }
  if ((x & 0xF0000000u) == 0) { n += 4; x <<= 4; }
  if ((x & 0xC0000000u) == 0) { n += 2; x <<= 2; }
  if ((x & 0x80000000u) == 0) { n += 1; }
  return n;
}

uint8_t qmx_atan_ratio(int32_t g) {
  if (g >= 0) {
    uint32_t u = static_cast<uint32_t>(g);
    if (u <= 128) return qmx_atan_table[u];
    // Ratios above 128 use atan(u) = quarter - atan(1/u), since 16384 / u is 128*128/u; u = 256
    // looks up entry 64.
    return static_cast<uint8_t>(64 - qmx_atan_table[16384u / u]);
  }
  uint32_t u = 0u - static_cast<uint32_t>(g);
  if (u <= 128) return static_cast<uint8_t>(-qmx_atan_table[u]);
  return static_cast<uint8_t>(qmx_atan_table[16384u / u] - 64);
}

uint8_t qmx_atan2_(int32_t y, int32_t x) {
  if (x == 0) return y > 0 ? 64 : (y < 0 ? 192 : 0);
  // Magnitudes in unsigned so that INT32_MIN has one.
  uint32_t d = x < 0 ? 0u - static_cast<uint32_t>(x) : static_cast<uint32_t>(x);
  uint32_t m = y < 0 ? 0u - static_cast<uint32_t>(y) : static_cast<uint32_t>(y);
  int32_t e;
  if (d < m) {
    // Divides the smaller magnitude by the larger in 1/128ths, so g stays within 0..128. Above
    // 2^24 the shift by 7 would overflow, so the divisor is shifted down instead.
    uint32_t g = d < (1u << 24) ? (d << 7) / m : ((m >> 7) ? d / (m >> 7) : 0u);
    e = 64 - qmx_atan_ratio(static_cast<int32_t>(g));
  } else {
    uint32_t g = m < (1u << 24) ? (m << 7) / d : ((d >> 7) ? m / (d >> 7) : 0u);
    e = qmx_atan_ratio(static_cast<int32_t>(g));
  }
  int32_t r;
  // Moves the octant angle e into its quadrant: with y at 0, positive x gives 0 and negative x
  // gives 128.
  if (x > 0) r = y > 0 ? e : -e;
  else r = y < 0 ? e - 128 : 128 - e;
  return static_cast<uint8_t>(r & 255);
}

int16_t qmx_sin_(int32_t a) {
  uint32_t v = static_cast<uint32_t>(a) & 255u;
  if (v <= 64) return qmx_sin8_table[v];
  if (v <= 128) return qmx_sin8_table[128 - v];
  if (v <= 192) return static_cast<int16_t>(-qmx_sin8_table[v - 128]);
  return static_cast<int16_t>(-qmx_sin8_table[256 - v]);
}

int16_t qmx_cos_(int32_t a) { return qmx_sin_(static_cast<int32_t>(64u - static_cast<uint32_t>(a))); }

int16_t qmx_sin14_(int32_t a) {
  // +32 rounds to the nearest of the table's 64-unit steps.
  uint32_t b = (static_cast<uint32_t>(a) + 32u) & 0xFFFFu;
  // b counts 65536ths of a turn; b = 0x4000 gives index 256, which quarter_sine clamps to 255.
  if (b <= 0x4000u) return quarter_sine(b >> 6);
  if (b <= 0x8000u) return quarter_sine((0x8000u - b) >> 6);
  uint32_t c = b - 0x8000u;
  if (c > 0x4000u) c = 0x10000u - b;
  return static_cast<int16_t>(-quarter_sine(c >> 6));
}

int16_t qmx_cos14_(int32_t a) { return qmx_sin14_(static_cast<int32_t>(0x4000u - static_cast<uint32_t>(a))); }

int16_t qmx_sin_14(int32_t a) { return sin_q16(a); }

int16_t qmx_cos_14(int32_t a) { return sin_q16(static_cast<int64_t>(QMX_Q16_QUARTER) - a); }

// Shortest arc, 0..128: 10 and 250 differ by 240, which gives 16.
uint8_t qmx_angle_difference(int32_t a, int32_t b) {
  int32_t x = a & 255, y = b & 255;
  int32_t d = x > y ? x - y : y - x;
  return static_cast<uint8_t>(d < 128 ? d : 256 - d);
}

int8_t qmx_angle_difference_signed(int32_t a, int32_t b) {
  return static_cast<int8_t>(static_cast<uint8_t>((b - a) & 255));
}

uint8_t qmx_angle_average(int32_t a, int32_t b) {
  int32_t x = a & 255, y = b & 255;
  int32_t d = x > y ? x - y : y - x;
  int32_t s = x + y;
  // When the arc crosses zero, the midpoint moves a half turn: 250 and 10 give 130 - 128 = 2.
  return static_cast<uint8_t>(d < 128 ? s / 2 : (s / 2 - 128) & 255);
}

uint8_t qmx_direction_difference(int32_t a, int32_t b) {
  int32_t x = a & 255, y = b & 255;
  int32_t d = x > y ? x - y : y - x;
  // Angles half a turn apart count as one direction: 10 and 130 give 128 - 120 = 8.
  return static_cast<uint8_t>(d <= 63 ? d : 128 - d);
}

int8_t qmx_direction_difference_signed(int32_t a, int32_t b) {
  int32_t x = a & 255, y = b & 255;
  int32_t e = x > y ? x - y : y - x;
  if (x > y) return static_cast<int8_t>(e <= 63 ? -e : 128 - e);
  return static_cast<int8_t>(e <= 63 ? e : e - 128);
}

uint8_t qmx_direction_average(int32_t a, int32_t b) {
  int32_t x = a & 255, y = b & 255;
  int32_t d = x > y ? x - y : y - x;
  if (d <= 63) return static_cast<uint8_t>((x + y) >> 1);
  // Across the wrap, 128 is added before halving, and the result is kept modulo 128.
  return static_cast<uint8_t>(((x + y + 128) >> 1) & 127);
}

}  // extern "C"
