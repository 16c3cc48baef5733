// The spoof library's integer maths against double precision and brute
// force, with the worked examples of its description and the 32-bit corners.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "spoof_imath.h"

namespace {

// a / b rounded half away from zero, in 64 bits (no wrap).
int64_t round_div(int64_t a, int64_t b) {
  // Rounds by adding half the divisor before truncating: 7 / 2 gives (14 + 2) / 4 = 4, and 6 / 4
  // gives (12 + 4) / 8 = 2, so an exact half always moves away from zero.
  const int64_t q = (2 * std::llabs(a) + std::llabs(b)) / (2 * std::llabs(b));
  // The magnitude is negated only when exactly one operand is negative; a zero dividend gives q =
  // |b| / (2|b|) = 0 either way.
  return (a < 0) == (b < 0) ? q : -q;
}

// The double counterpart of the same rounding rule: -2.5 becomes -floor(3.0) = -3 and 2.5 becomes
// 3.
int32_t round_half_away(double x) { return static_cast<int32_t>(x < 0 ? -std::floor(-x + 0.5) : std::floor(x + 0.5)); }

TEST(SpoofImath, WorkedExamples) {
  EXPECT_EQ(imath_div_round(7, 2), 4);
  EXPECT_EQ(imath_div_round(-7, 2), -4);
  EXPECT_EQ(imath_div_round(7, -2), -4);
  // A zero divisor gives 0 rather than trapping.
  EXPECT_EQ(imath_div_round(5, 0), 0);
  // 6 / 4 is 1.5, an exact half, so it rounds up to 2.
  EXPECT_EQ(imath_div_round(6, 4), 2);

  // Each row is x, y and the expected angle; the last vector lies just below the x axis, and its
  // angle is expected as 360, not wrapped to 0.
  const int32_t atan_cases[][3] = {{1, 0, 0}, {0, 1, 90}, {-1, 0, 180}, {0, -1, 270}, {1, 1, 45}, {1000, -1, 360}};
  for (const auto& c : atan_cases) EXPECT_EQ(imath_atan2_deg(c[0], c[1]), c[2]) << c[0] << ", " << c[1];
  EXPECT_EQ(imath_atan2_deg(0, 0), 0);

  // Q7 values, so 128 stands for 1.0; 450 degrees reduces to 90, and -90 gives the negated peak.
  const int32_t sin_cases[][2] = {{30, 64}, {90, 128}, {210, -64}, {-90, -128}, {450, 128}};
  for (const auto& c : sin_cases) EXPECT_EQ(imath_sin_deg(c[0]), c[1]) << c[0];
  EXPECT_EQ(imath_cos_deg(0), 128);

  const int32_t centres[] = {30, 60, 120, 210};
  // 100 is 20 from 120 and 40 from 60, so index 2 wins.
  EXPECT_EQ(imath_nearest_index(100, centres, 4), 2);
  EXPECT_EQ(imath_nearest_index(90, centres, 4), 1);  // a tie goes to the first
  const int32_t values[] = {3, 7, 7, 1};
  // The maximum 7 appears twice, and the lower index 1 is expected.
  EXPECT_EQ(imath_argmax_i32(values, 4), 1);
  EXPECT_EQ(imath_argmin_i32(values, 4), 3);

  // With every pixel equal, each one is at or below all 300, so 300 * 255 / 300 maps them all to
  // 255.
  std::vector<uint8_t> tens(300, 10);
  imath_equalise_u8(tens.data(), 300);
  EXPECT_EQ(tens, std::vector<uint8_t>(300, 255));
  // With a positive modulus, the result is brought into 0..359 even for a negative dividend.
  EXPECT_EQ(imath_mod(-1, 360), 359);

  // Roots round to nearest: 56 is 7 over 49, not above 7, so it gives 7; 57 is 8 over, so it gives
  // 8.
  const int32_t roots[][2] = {{2, 1}, {3, 2}, {56, 7}, {57, 8}, {0, 0}};
  for (const auto& c : roots) EXPECT_EQ(imath_sqrt(c[0]), c[1]) << c[0];
}

TEST(SpoofImath, RoundedDivisionAgainstExactArithmetic) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int32_t> small(-100000, 100000);
  for (int i = 0; i < 200000; ++i) {
    // Dividing by 97 keeps divisors within about ±1030, so many quotients are large and small
    // divisors recur; zeros are skipped because the reference would divide by zero.
    const int32_t a = small(rng), b = small(rng) / 97;
    if (b == 0) continue;
    ASSERT_EQ(imath_div_round(a, b), round_div(a, b)) << a << " / " << b;
  }
}

TEST(SpoofImath, ThirtyTwoBitCornersWrapAndNeverTrap) {
  // The magnitude of INT32_MIN does not fit, so the result wraps back to itself.
  EXPECT_EQ(imath_abs(INT32_MIN), INT32_MIN);
  EXPECT_EQ(imath_abs(-5), 5);
  EXPECT_EQ(imath_div_round(INT32_MIN, -1), INT32_MIN);  // the quotient 2^31 wraps
  EXPECT_EQ(imath_div_round(INT32_MAX, 1), INT32_MAX);
  // (INT32_MAX + 1) wraps before the division, as in 32-bit arithmetic.
  EXPECT_EQ(imath_div_round(INT32_MAX, 2), INT32_MIN / 2);
  // INT32_MIN % -1 traps in plain C arithmetic; here it must give 0.
  EXPECT_EQ(imath_mod(INT32_MIN, -1), 0);
  // A zero modulus returns the dividend unchanged.
  EXPECT_EQ(imath_mod(7, 0), 7);
  EXPECT_EQ(imath_mod(-1, -360), -361);  // negative remainder plus a negative b
  const int32_t wrap[] = {INT32_MAX, 1};
  // The sum is taken in 32 bits and wraps to INT32_MIN.
  EXPECT_EQ(imath_sum_i32(wrap, 2), INT32_MIN);
  // Cosine is expected to equal the sine 90 degrees on, with that addition wrapping through
  // unsigned arithmetic.
  EXPECT_EQ(imath_cos_deg(INT32_MAX), imath_sin_deg(static_cast<int32_t>(static_cast<uint32_t>(INT32_MAX) + 90u)));
  // 46340 squared is 2147395600, which is 88047 below INT32_MAX; that is more than 46340, so the
  // root rounds up.
  EXPECT_EQ(imath_sqrt(INT32_MAX), 46341);
  EXPECT_EQ(imath_atan_ratio_deg(INT32_MAX, INT32_MAX), 45);
}

TEST(SpoofImath, EmptyAndSingleArrays) {
  const int32_t one[] = {-9};
  const uint8_t bytes[] = {17};
  // Zero and negative counts must both read as empty, even with null arrays.
  for (int32_t count : {0, -3}) {
    EXPECT_EQ(imath_sum_i32(one, count), 0);
    EXPECT_EQ(imath_mean_i32(one, count), 0);
    EXPECT_EQ(imath_variance_i32(one, count), 0);
    EXPECT_EQ(imath_mean_u8(bytes, count), 0);
    EXPECT_EQ(imath_variance_u8(bytes, count), 0);
    EXPECT_EQ(imath_max_u8(bytes, count), 0);
    EXPECT_EQ(imath_min_u8(bytes, count), 0);
    EXPECT_EQ(imath_min_i32(one, count), 0);
    EXPECT_EQ(imath_argmax_i32(nullptr, count), 0);
    EXPECT_EQ(imath_argmin_i32(nullptr, count), 0);
    EXPECT_EQ(imath_nearest_index(5, nullptr, count), 0);
  }
  EXPECT_EQ(imath_min_i32(one, 1), -9);
  EXPECT_EQ(imath_max_u8(bytes, 1), 17);
  EXPECT_EQ(imath_nearest_index(1000, one, 1), 0);
}

TEST(SpoofImath, StatisticsAgainstBruteForce) {
  std::mt19937 rng(8);
  for (int round = 0; round < 300; ++round) {
    // Lengths of 1 to 40 with values in ±10000 keep the 64-bit sums of squares far from overflow.
    const int32_t n = 1 + static_cast<int32_t>(rng() % 40);
    std::vector<int32_t> v(n);
    std::vector<uint8_t> b(n);
    for (int32_t i = 0; i < n; ++i) {
      v[i] = static_cast<int32_t>(rng() % 20001) - 10000;
      b[i] = static_cast<uint8_t>(rng());
    }
    int64_t sum = 0, bsum = 0;
    for (int32_t i = 0; i < n; ++i) {
      sum += v[i];
      bsum += b[i];
    }
    // Mean and variance use the same half-away rounding as imath_div_round, and the variance is
    // taken about the rounded mean.
    const int64_t mean = round_div(sum, n), bmean = round_div(bsum, n);
    int64_t squares = 0, bsquares = 0;
    for (int32_t i = 0; i < n; ++i) {
      squares += (v[i] - mean) * (v[i] - mean);
      bsquares += (b[i] - bmean) * (b[i] - bmean);
    }
    ASSERT_EQ(imath_mean_i32(v.data(), n), mean);
    ASSERT_EQ(imath_variance_i32(v.data(), n), round_div(squares, n));
    ASSERT_EQ(imath_mean_u8(b.data(), n), bmean);
    ASSERT_EQ(imath_variance_u8(b.data(), n), round_div(bsquares, n));
    const auto [lo, hi] = std::minmax_element(b.begin(), b.end());
    ASSERT_EQ(imath_min_u8(b.data(), n), *lo);
    ASSERT_EQ(imath_max_u8(b.data(), n), *hi);
    ASSERT_EQ(imath_min_i32(v.data(), n), *std::min_element(v.begin(), v.end()));
    // std::max_element returns the first of equal maxima, which matches the first-index rule.
    ASSERT_EQ(imath_argmax_i32(v.data(), n), std::max_element(v.begin(), v.end()) - v.begin());
    ASSERT_EQ(imath_argmin_i32(v.data(), n), std::min_element(v.begin(), v.end()) - v.begin());
  }
}

TEST(SpoofImath, NearestHistogramCountsIntoTheNearestCentre) {
  const int32_t centres[] = {2, 3, 4, 6, 8, 13, 21, 34, 56};
  const int32_t values[] = {0, 2, 5, 7, 10, 100, -4, 17, 18};
  // The bins start at 9, so the expected counts show that the histogram is cleared before
  // counting.
  int32_t histogram[9] = {9, 9, 9, 9, 9, 9, 9, 9, 9};
  imath_nearest_histogram(values, 9, histogram, centres, 9);
  // 5 ties between 4 and 6 and goes to 4; 17 ties between 13 and 21.
  const int32_t expected[9] = {3, 0, 1, 1, 1, 1, 1, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(histogram[i], expected[i]) << i;

  // Without a bin there is nowhere to count: nothing is written.
  int32_t guard = 77;
  imath_nearest_histogram(values, 9, &guard, centres, 0);
  EXPECT_EQ(guard, 77);
}

TEST(SpoofImath, SquareRootExhaustiveToTwoToTheTwentyAndSampledBeyond) {
  auto expected = [](int64_t n) {
    // The double root is only a start; the two loops correct it to the exact floor root c.
    int64_t c = static_cast<int64_t>(std::sqrt(static_cast<double>(n)));
    while (c * c > n) --c;
    while ((c + 1) * (c + 1) <= n) ++c;
    return n - c * c > c ? c + 1 : c;  // nearest: above c + 1/2 exactly when n > c^2 + c
  };
  for (int32_t n = 0; n <= (1 << 20); ++n) ASSERT_EQ(imath_sqrt(n), expected(n)) << n;
  // 1024 squared is 2^20, where the exhaustive run ends, and 46340 is the largest k with k^2
  // within INT32_MAX; the four probes sit on each side of where the floor and the rounding change.
  for (int64_t k = 1024; k <= 46340; ++k) {
    for (int64_t n : {k * k - 1, k * k, k * k + k, k * k + k + 1}) ASSERT_EQ(imath_sqrt(static_cast<int32_t>(n)), expected(n)) << n;
  }
  std::mt19937 rng(3);
  for (int i = 0; i < 100000; ++i) {
    // Shifting drops the top bit, so every sample is non-negative.
    const int32_t n = static_cast<int32_t>(rng() >> 1);
    ASSERT_EQ(imath_sqrt(n), expected(n)) << n;
  }
  // A negative value has no root (the bit loop never ended on one).
  EXPECT_EQ(imath_sqrt(-1), 0);
  EXPECT_EQ(imath_sqrt(INT32_MIN), 0);
}

TEST(SpoofImath, SineAndCosineAreTheRoundedQ7ValuesOfEveryWholeDegree) {
  // Three full turns each way exercise the reduction of negative and large angles.
  for (int32_t a = -1080; a <= 1080; ++a) {
    const double r = a * M_PI / 180;
    ASSERT_EQ(imath_sin_deg(a), round_half_away(128 * std::sin(r))) << a;
    ASSERT_EQ(imath_cos_deg(a), round_half_away(128 * std::cos(r))) << a;
  }
  for (int32_t a = 0; a <= 180; ++a) EXPECT_EQ(imath_sin_table(a), imath_sin_deg(a)) << a;
  // Outside 0..180 the table reads as the sine, never beyond its 91 entries.
  for (int32_t a : {-90, 181, 270, 359, 100000, INT32_MIN}) EXPECT_EQ(imath_sin_table(a), imath_sin_deg(a)) << a;
}

// Worst error of the degree atan2 on a dense grid and on long vectors.
TEST(SpoofImath, Atan2DegreesWithinTwoDegreesOfDouble) {
  double worst = 0;
  auto check = [&](int32_t x, int32_t y) {
    const int32_t got = imath_atan2_deg(x, y);
    ASSERT_GE(got, 0);
    ASSERT_LE(got, 360);
    double want = std::atan2(static_cast<double>(y), static_cast<double>(x)) * 180 / M_PI;
    // std::atan2 gives -180..180; this shifts it into the 0..360 range that the function returns.
    if (want < 0) want += 360;
    double err = std::fabs(got - want);
    // Error is measured around the circle, so 359.9 against 0.1 counts as 0.2.
    err = std::min(err, 360 - err);
    worst = std::max(worst, err);
  };
  for (int32_t y = -300; y <= 300; ++y)
    for (int32_t x = -300; x <= 300; ++x)
      if (x || y) check(x, y);
  std::mt19937 rng(11);
  // Random vectors in ±1e9 reach ratios far outside the grid.
  for (int i = 0; i < 200000; ++i) check(static_cast<int32_t>(rng() % 2000000001) - 1000000000,
                                         static_cast<int32_t>(rng() % 2000000001) - 1000000000);
  for (int32_t x : {INT32_MIN, INT32_MAX, -1, 0, 1})
    for (int32_t y : {INT32_MIN, INT32_MAX, -1, 0, 1})
      if (x || y) check(x, y);
  // The rounding of the ratio wrapped in 32 bits here and gave -12.
  EXPECT_EQ(imath_atan2_deg(169331828, 46931997), 15);
  std::printf("imath_atan2_deg: worst error %.3f degrees\n", worst);
  EXPECT_LT(worst, 2.0);
}

TEST(SpoofImath, RowFlipAndEqualisation) {
  std::vector<uint8_t> image = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  imath_flip_rows(image.data(), 3, 3);
  EXPECT_EQ(image, (std::vector<uint8_t>{7, 8, 9, 4, 5, 6, 1, 2, 3}));
  // Zero or negative dimensions must leave the image untouched.
  imath_flip_rows(image.data(), 0, 3);
  imath_flip_rows(image.data(), -3, -3);
  EXPECT_EQ(image, (std::vector<uint8_t>{7, 8, 9, 4, 5, 6, 1, 2, 3}));

  std::mt19937 rng(2);
  std::vector<uint8_t> buffer(1000);
  // Values confined to 100..139 leave most of the 0..255 range empty for the equalisation to
  // spread over.
  for (auto& b : buffer) b = static_cast<uint8_t>(rng() % 40 + 100);
  std::vector<uint8_t> original = buffer;
  imath_equalise_u8(buffer.data(), 1000);
  for (size_t i = 0; i < buffer.size(); ++i) {
    int64_t at_most = 0;
    // Counts the original pixels at or below this one, a point of the cumulative histogram.
    for (uint8_t b : original) at_most += b <= original[i];
    // Expected output is that count scaled to 255 and truncated, so the largest value maps to 1000
    // * 255 / 1000 = 255.
    ASSERT_EQ(buffer[i], at_most * 255 / 1000) << i;
  }
}

}  // namespace
