/*
 * Integer helpers: rounding division, means and variances, extremes and their indices,
 * nearest-centre histograms, degree trigonometry from a 91-entry sine table, a whole-degree atan2,
 * a rounded square root, row flipping and histogram equalisation. Sums and products go through the
 * spoof::wrap_* helpers.
 */
#include "spoof_imath.h"

#include <functional>

#include "spoof_wrap.h"

using spoof::wrap_add;
using spoof::wrap_div;
using spoof::wrap_mul;
using spoof::wrap_sub;

namespace {

// One entry per whole degree from 0 to 90; imath_sin_table mirrors it over 0..180 and
// imath_sin_deg extends that to any angle.
const uint8_t kSineQ7[91] = {
#include "spoof_sine_q7.inc"
};

// The first value that no later one beats; 0 for an empty array.
template <typename T, typename Beats>
int32_t extreme(const T* values, int32_t count, Beats beats) {
  if (count < 1) return 0;
  int32_t best = values[0];
  for (int32_t i = 1; i < count; ++i)
    if (beats(values[i], best)) best = values[i];
  return best;
}

}  // namespace

// Moves a half divisor away from zero before a truncating division, so halves round away from
// zero: 7 / 2 gives 4 and -7 / 2 gives -4.
int32_t imath_div_round(int32_t a, int32_t b) {
  if (b == 0) return 0;
  const int32_t half = b / 2;
  const int32_t shifted = (a < 0) == (b < 0) ? wrap_add(a, half) : wrap_sub(a, half);
  return wrap_div(shifted, b);
}

int32_t imath_sum_i32(const int32_t* values, int32_t count) {
  int32_t sum = 0;
  for (int32_t i = 0; i < count; ++i) sum = wrap_add(sum, values[i]);
  return sum;
}

int32_t imath_mean_i32(const int32_t* values, int32_t count) {
  if (count <= 0) return 0;
  return imath_div_round(imath_sum_i32(values, count), count);
}

// Population variance about the rounded mean, itself rounded: {1, 2} has mean 2, squared
// deviations 1 and 0, variance 1.
int32_t imath_variance_i32(const int32_t* values, int32_t count) {
  if (count < 1) return 0;
  const int32_t mean = imath_mean_i32(values, count);
  int32_t sum = 0;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t d = wrap_sub(values[i], mean);
    sum = wrap_add(sum, wrap_mul(d, d));
  }
  return imath_div_round(sum, count);
}

int32_t imath_mean_u8(const uint8_t* values, int32_t count) {
  if (count <= 0) return 0;
  int32_t sum = 0;
  for (int32_t i = 0; i < count; ++i) sum = wrap_add(sum, values[i]);
  return imath_div_round(sum, count);
}

int32_t imath_variance_u8(const uint8_t* values, int32_t count) {
  if (count <= 0) return 0;
  const int32_t mean = imath_mean_u8(values, count);
  int32_t sum = 0;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t d = values[i] - mean;
    sum = wrap_add(sum, wrap_mul(d, d));
  }
  return imath_div_round(sum, count);
}

int32_t imath_max_u8(const uint8_t* values, int32_t count) { return extreme(values, count, std::greater<int32_t>()); }

int32_t imath_min_u8(const uint8_t* values, int32_t count) { return extreme(values, count, std::less<int32_t>()); }

int32_t imath_min_i32(const int32_t* values, int32_t count) { return extreme(values, count, std::less<int32_t>()); }

// A tie keeps the first index; a count of 0 or less gives 0 without a read.
int32_t imath_argmax_i32(const int32_t* values, int32_t count) {
  int32_t index = 0;
  for (int32_t i = 1; i < count; ++i)
    if (values[i] > values[index]) index = i;
  return index;
}

int32_t imath_argmin_i32(const int32_t* values, int32_t count) {
  int32_t index = 0;
  for (int32_t i = 1; i < count; ++i)
    if (values[i] < values[index]) index = i;
  return index;
}

// A tie keeps the lower index; one value or none gives 0 without a read.
int32_t imath_nearest_index(int32_t value, const int32_t* values, int32_t count) {
  if (count <= 1) return 0;
  int32_t index = 0;
  int32_t best = imath_abs(wrap_sub(values[0], value));
  for (int32_t i = 1; i < count; ++i) {
    const int32_t d = imath_abs(wrap_sub(values[i], value));
    if (d < best) {
      best = d;
      index = i;
    }
  }
  return index;
}

void imath_nearest_histogram(const int32_t* values, int32_t value_count, int32_t* histogram, const int32_t* centres,
                             int32_t bin_count) {
  // Without a bin there is nowhere to count: bin 0 would lie outside the
  // caller's histogram.
  if (bin_count < 1) return;
  for (int32_t i = 0; i < bin_count; ++i) histogram[i] = 0;
  for (int32_t i = 0; i < value_count; ++i) {
    int32_t& bin = histogram[imath_nearest_index(values[i], centres, bin_count)];
    bin = wrap_add(bin, 1);
  }
}

int32_t imath_abs(int32_t value) { return value < 0 ? spoof::wrap_neg(value) : value; }

int32_t imath_clamp_u8(int32_t value) { return value < 0 ? 0 : value > 255 ? 255 : value; }

int32_t imath_mod(int32_t a, int32_t b) {
  if (b == 0) return a;
  // Every integer divides by -1 without remainder; INT32_MIN % -1 would trap.
  if (b == -1) return 0;
  // For positive b the result lies in 0..b - 1: imath_mod(-30, 360) gives -30 + 360 = 330.
  const int32_t r = a % b;
  return r < 0 ? wrap_add(r, b) : r;
}

int32_t imath_sin_table(int32_t angle) {
  // imath_sin_deg passes only 0..180 back here, so the two call each other at most once.
  if (angle < 0 || angle > 180) return imath_sin_deg(angle);
  return kSineQ7[angle > 90 ? 180 - angle : angle];
}

int32_t imath_sin_deg(int32_t angle) {
  const int32_t a = imath_mod(angle, 360);
  return a > 180 ? -imath_sin_table(a - 180) : imath_sin_table(a);
}

int32_t imath_cos_deg(int32_t angle) { return imath_sin_deg(wrap_add(angle, 90)); }

// Takes the rounded 45 b / a as atan(b / a) in degrees for 0 <= b <= a, then adds up to 4 degrees:
// a = 2, b = 1 gives 23, corrected to 27.
int32_t imath_atan_ratio_deg(int32_t a, int32_t b) {
  // Keeps 45 b within 32 bits.
  if (b > 47721858) {
    a >>= 6;
    b >>= 6;
  }
  // The rounding division in 64 bits: 45 b fits 32 bits, but adding half of
  // a to it may not, and a wrapped sum gave angles outside 0..360.
  int32_t c = 0;
  if (a != 0) {
    const int64_t num = 45 * static_cast<int64_t>(b);
    const int64_t half = a / 2;
    c = static_cast<int32_t>(((num < 0) == (a < 0) ? num + half : num - half) / a);
  }
  if (c <= 1) return c;
  if (c <= 5) return c + 1;
  if (c <= 9) return c + 2;
  if (c <= 14) return c + 3;
  if (c <= 32) return c + 4;
  if (c <= 37) return c + 3;
  if (c <= 41) return c + 2;
  if (c <= 44) return c + 1;
  return c;
}

int32_t imath_atan2_deg(int32_t x, int32_t y) {
  if (x == 0 && y == 0) return 0;
  // |INT32_MIN| does not fit: its neighbour INT32_MAX gives the same angle.
  const int32_t ax = x == INT32_MIN ? INT32_MAX : imath_abs(x);
  const int32_t ay = y == INT32_MIN ? INT32_MAX : imath_abs(y);
  // Dividing the smaller magnitude by the larger keeps the ratio within 0..1; steep vectors take
  // 90 minus the swapped angle.
  const int32_t g = ay > ax ? 90 - imath_atan_ratio_deg(ay, ax) : imath_atan_ratio_deg(ax, ay);
  // The quadrant rules give 0 to 360 inclusive: (0, -5) gives 270 and (1000, -1) gives 360.
  if (y >= 0) return x >= 0 ? g : 180 - g;
  return x < 0 ? 180 + g : 360 - g;
}

// Digit-by-digit root: p steps down powers of 4 while c builds the root and r the remainder; a
// remainder above the root rounds up, so 8 gives 3 and 6 gives 2.
int32_t imath_sqrt(int32_t value) {
  // A negative value has no root; the bit loop would never end on it.
  if (value <= 0) return 0;
  const uint32_t a = static_cast<uint32_t>(value);
  uint32_t p = a <= 65535 ? 16384u : 1u << 30;
  while (p > a) p /= 4;
  uint32_t c = 0;
  uint32_t r = a;
  for (; p != 0; p /= 4) {
    if (r >= c + p) {
      r -= c + p;
      c = (c + 2 * p) / 2;
    } else {
      c /= 2;
    }
  }
  return static_cast<int32_t>(r > c ? c + 1 : c);
}

void imath_flip_rows(uint8_t* image, int32_t rows, int32_t row_length) {
  if (rows <= 0 || row_length <= 0) return;
  for (int32_t i = 0; i < rows / 2; ++i) {
    // 64-bit offsets keep the product from overflowing int32; an odd middle row stays put.
    uint8_t* a = image + static_cast<int64_t>(i) * row_length;
    uint8_t* b = image + static_cast<int64_t>(rows - 1 - i) * row_length;
    for (int32_t j = 0; j < row_length; ++j) {
      const uint8_t t = a[j];
      a[j] = b[j];
      b[j] = t;
    }
  }
}

void imath_equalise_u8(uint8_t* buffer, int32_t count) {
  if (count <= 0) return;
  int64_t histogram[256] = {};
  for (int32_t i = 0; i < count; ++i) histogram[buffer[i]]++;
  uint8_t map[256];
  int64_t cumulative = 0;
  for (int v = 0; v < 256; ++v) {
    cumulative += histogram[v];
    // Each value maps to 255 times the share of values not above it: {0, 0, 10, 20} become {127,
    // 127, 191, 255}.
    map[v] = static_cast<uint8_t>(cumulative * 255 / count);
  }
  for (int32_t i = 0; i < count; ++i) buffer[i] = map[buffer[i]];
}
