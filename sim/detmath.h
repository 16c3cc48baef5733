// Arithmetic that gives the same bits on every machine.
//
// The board's pixels must not depend on the host's maths library: sin, cos,
// atan2 and exp of libm may differ in their last bits between machines and
// library versions, and one flipped bit can move a rounded pixel. So the
// board uses only IEEE-754 operations that are exactly specified (+, -, *, /,
// sqrt, floor) and builds its transcendental functions from them here. The
// library is compiled with -ffp-contract=off so that no multiply-add is fused
// on machines that have the instruction.
#pragma once

#include <cmath>
#include <cstdint>

namespace fpsim {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 6.28318530717958647692;
constexpr double kHalfPi = 1.57079632679489661923;

inline double det_sqrt(double x) { return std::sqrt(x); }  // correctly rounded by IEEE-754
inline double det_floor(double x) { return std::floor(x); }
inline double det_abs(double x) { return x < 0 ? -x : x; }

// sin and cos on [-pi/4, pi/4] by their Taylor series (error far below 1e-16).
inline double sin_kernel(double r) {
  double r2 = r * r;
  double t = 1.0 / 6227020800.0;                     // 1/13!
  t = 1.0 / 39916800.0 - r2 * t;                     // 1/11!
  t = 1.0 / 362880.0 - r2 * t;                       // 1/9!
  t = 1.0 / 5040.0 - r2 * t;                         // 1/7!
  t = 1.0 / 120.0 - r2 * t;                          // 1/5!
  t = 1.0 / 6.0 - r2 * t;                            // 1/3!
  return r - r * r2 * t;
}
inline double cos_kernel(double r) {
  double r2 = r * r;
  double t = 1.0 / 87178291200.0;                    // 1/14!
  t = 1.0 / 479001600.0 - r2 * t;                    // 1/12!
  t = 1.0 / 3628800.0 - r2 * t;                      // 1/10!
  t = 1.0 / 40320.0 - r2 * t;                        // 1/8!
  t = 1.0 / 720.0 - r2 * t;                          // 1/6!
  t = 1.0 / 24.0 - r2 * t;                           // 1/4!
  t = 0.5 - r2 * t;
  return 1.0 - r2 * t;
}

// Reduces x by multiples of pi/2 (Cody-Waite with a two-part constant; good
// for the angles the board uses, |x| below 1e6).
inline double reduce_quadrant(double x, int64_t* quadrant) {
  constexpr double kHalfPiHi = 1.57079632673412561417;   // 33 significant bits
  constexpr double kHalfPiLo = 6.07710050650619224932e-11;
  double k = det_floor(x * (2.0 / kPi) + 0.5);
  *quadrant = static_cast<int64_t>(k);
  return (x - k * kHalfPiHi) - k * kHalfPiLo;
}

inline double det_sin(double x) {
  int64_t q = 0;
  double r = reduce_quadrant(x, &q);
  switch (q & 3) {
    case 0: return sin_kernel(r);
    case 1: return cos_kernel(r);
    case 2: return -sin_kernel(r);
    default: return -cos_kernel(r);
  }
}

inline double det_cos(double x) {
  int64_t q = 0;
  double r = reduce_quadrant(x, &q);
  switch (q & 3) {
    case 0: return cos_kernel(r);
    case 1: return -sin_kernel(r);
    case 2: return -cos_kernel(r);
    default: return sin_kernel(r);
  }
}

// atan for |t| <= tan(pi/8) by its series; larger arguments are folded there.
inline double atan_kernel(double t) {
  double t2 = t * t;
  double sum = 0.0;
  // 0.4142^2 = 0.1716; 24 terms leave an error below 1e-19.
  for (int k = 47; k >= 1; k -= 2) sum = 1.0 / k - t2 * sum;
  return t * sum;
}

inline double det_atan(double t) {
  constexpr double kTanPi8 = 0.41421356237309504880;
  bool neg = t < 0;
  if (neg) t = -t;
  double r;
  if (t > 1.0) {
    double u = 1.0 / t;
    r = kHalfPi - (u > kTanPi8 ? kPi / 4 + atan_kernel((u - 1.0) / (u + 1.0)) : atan_kernel(u));
  } else if (t > kTanPi8) {
    r = kPi / 4 + atan_kernel((t - 1.0) / (t + 1.0));
  } else {
    r = atan_kernel(t);
  }
  return neg ? -r : r;
}

// atan2 with the usual quadrant rules; (0, 0) gives 0.
inline double det_atan2(double y, double x) {
  if (x == 0.0) {
    if (y > 0) return kHalfPi;
    if (y < 0) return -kHalfPi;
    return 0.0;
  }
  double a = det_atan(y / x);
  if (x > 0) return a;
  return y >= 0 ? a + kPi : a - kPi;
}

// exp by a power of two times a Taylor series on |r| <= ln2/2.
inline double det_exp(double x) {
  if (x < -700.0) return 0.0;
  if (x > 700.0) x = 700.0;
  constexpr double kLn2Hi = 6.93147180369123816490e-01;
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  double k = det_floor(x * 1.44269504088896340736 + 0.5);
  double r = (x - k * kLn2Hi) - k * kLn2Lo;
  double sum = 1.0;
  for (int n = 17; n >= 1; --n) sum = 1.0 + r * sum / n;
  return std::ldexp(sum, static_cast<int>(k));  // exact scaling
}

// Natural logarithm (x > 0): split off the binary exponent (exact), then the
// series 2 atanh((m - 1) / (m + 1)) on m in [0.707, 1.414).
inline double det_log(double x) {
  if (!(x > 0)) return -1e300;
  int e = 0;
  double m = std::frexp(x, &e);  // exact: x = m * 2^e, m in [0.5, 1)
  if (m < 0.70710678118654752440) {
    m *= 2.0;
    --e;
  }
  double z = (m - 1.0) / (m + 1.0);
  double z2 = z * z;
  double sum = 0.0;
  for (int k = 41; k >= 1; k -= 2) sum = 1.0 / k + z2 * sum;
  return 2.0 * z * sum + e * 0.69314718055994530942;
}

// x^p for x >= 0.
inline double det_pow(double x, double p) { return x <= 0 ? 0.0 : det_exp(p * det_log(x)); }

// Rounds to the nearest integer, halves away from zero.
inline int64_t det_round(double x) {
  return x >= 0 ? static_cast<int64_t>(det_floor(x + 0.5)) : -static_cast<int64_t>(det_floor(-x + 0.5));
}

inline double clampd(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Smooth step from 0 at e0 to 1 at e1.
inline double smoothstep(double e0, double e1, double x) {
  double t = clampd((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

}  // namespace fpsim
