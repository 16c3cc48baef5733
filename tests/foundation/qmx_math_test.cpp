// Fixed-point mathematics against double precision and brute-force models.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "qmx_math.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// trunc of the exact value: the only whole-number sines here are 0, 1/2 and 1,
// which a double may miss by an ulp.
int trunc_exact(double v) {
  return v >= 0 ? static_cast<int>(std::floor(v + 1e-9)) : -static_cast<int>(std::floor(-v + 1e-9));
}

uint32_t isqrt(uint64_t x) {
  auto r = static_cast<uint64_t>(std::sqrt(static_cast<double>(x)));
  while (r * r > x) --r;
  while ((r + 1) * (r + 1) <= x) ++r;
  return static_cast<uint32_t>(r);
}

int circ256(int a, int b) {
  int d = ((a - b) % 256 + 256) % 256;
  return d < 128 ? d : 256 - d;
}

int circ128(int a, int b) {
  int d = ((a - b) % 128 + 128) % 128;
  return d <= 64 ? d : 128 - d;
}

TEST(QmxTables, ArctangentRatioMatchesRoundedAtan) {
  for (int g = 0; g <= 128; ++g) {
    int expect = static_cast<int>(std::floor(std::atan(g / 128.0) * 128 / kPi + 0.5));
    EXPECT_EQ(qmx_atan_ratio(g), expect) << g;
    EXPECT_EQ(qmx_atan_ratio(-g), (256 - expect) & 255) << -g;
  }
  // Ratios above one go through the reciprocal.
  for (int g : {129, 200, 1000, 16384, 1 << 20}) {
    int expect = (64 - static_cast<int>(std::floor(std::atan((16384 / g) / 128.0) * 128 / kPi + 0.5))) & 255;
    EXPECT_EQ(qmx_atan_ratio(g), expect) << g;
  }
}

TEST(QmxTables, SineTablesFollowTheirRules) {
  for (int i = 0; i <= 64; ++i) EXPECT_EQ(qmx_sin_(i), trunc_exact(16384 * std::sin(i * kPi / 128))) << i;
  // b = 64 i lands exactly on entry i of the quarter table (a = b - 32).
  for (int i = 0; i <= 255; ++i) {
    EXPECT_EQ(qmx_sin14_(64 * i - 32), trunc_exact(16384 * std::sin(i * kPi / 510))) << i;
  }
  EXPECT_EQ(qmx_sin14_(85 * 64 - 32), 8192);  // sin 30 degrees exactly, not a rounded-down double
}

TEST(QmxSqrt, FamilyAgreesWithExactRootsAroundEverySquare) {
  auto check = [](uint32_t x) {
    uint32_t r = isqrt(x);
    ASSERT_EQ(qmx_sqrt_32(x), r) << x;
    uint32_t low30 = x & 0x3FFFFFFFu;
    uint32_t r30 = isqrt(low30);
    ASSERT_EQ(qmx_sqrt_(x), low30 - r30 * r30 > r30 ? r30 + 1 : r30) << x;
    ASSERT_EQ(qmx_sqrt_24_5(x), isqrt(x >> 14)) << x;
    uint32_t v = x & 0xFFFFu;
    uint32_t s16 = v < 16384 ? static_cast<uint32_t>(std::floor(std::sqrt(static_cast<double>(v)) + 0.5)) : isqrt(v);
    ASSERT_EQ(qmx_sqrt16_(x), s16) << x;
  };
  for (uint32_t x = 0; x < (1u << 20); ++x) check(x);
  for (uint64_t k = 0; k <= 65535; ++k) {
    uint64_t sq = k * k;
    const int64_t kk = static_cast<int64_t>(k);
    for (int64_t dx : {int64_t{-1}, int64_t{0}, int64_t{1}, kk, kk + 1, 2 * kk}) {
      int64_t x = static_cast<int64_t>(sq) + dx;
      if (x >= 0 && x <= 0xFFFFFFFFll) check(static_cast<uint32_t>(x));
    }
    // Squares scaled into the fields the partial roots look at.
    if (k < 512) check(static_cast<uint32_t>(sq << 14));
  }
  std::mt19937 rng(5);
  for (int i = 0; i < 200000; ++i) check(rng());
  check(0xFFFFFFFFu);
}

// The inline root the search loops use, and its 64-bit form that clamps to
// 32 bits first: exact around every square, and 65535 from 2^32 - 1 on.
TEST(QmxSqrt, InlineFloorRootAndItsClampAgreeWithTheExactRoot) {
  for (uint64_t k = 0; k <= 65535; ++k) {
    for (int64_t dx : {int64_t{-1}, int64_t{0}, int64_t{1}, static_cast<int64_t>(2 * k)}) {
      const int64_t x = static_cast<int64_t>(k * k) + dx;
      if (x < 0 || x > 0xFFFFFFFFll) continue;
      ASSERT_EQ(qmx_floor_sqrt(static_cast<uint32_t>(x)), isqrt(static_cast<uint64_t>(x))) << x;
      ASSERT_EQ(qmx_floor_sqrt_clamped(static_cast<uint64_t>(x)), isqrt(static_cast<uint64_t>(x))) << x;
    }
  }
  for (uint64_t v : {0xFFFFFFFFull, 0x100000000ull, 0x1FFFFFFFFull, 1ull << 40, ~0ull}) {
    EXPECT_EQ(qmx_floor_sqrt_clamped(v), 65535u) << v;
  }
}

TEST(QmxSqrt, DocumentedValues) {
  EXPECT_EQ(qmx_sqrt_(0x40000000u), 0u);
  EXPECT_EQ(qmx_sqrt_(3), 2u);
  EXPECT_EQ(qmx_sqrt_32(3), 1u);
  EXPECT_EQ(qmx_sqrt_32(0xFFFFFFFFu), 65535u);
  EXPECT_EQ(qmx_sqrt_24_5(0x4000), 1u);
  EXPECT_EQ(qmx_sqrt_24_5(0x3FFF), 0u);
  EXPECT_EQ(qmx_sqrt16_(16383), 128u);
  EXPECT_EQ(qmx_sqrt16_(65535), 255u);
  EXPECT_EQ(qmx_sqrt16_(70000), 67u);
}

// The branch-free rounding shift against |v| rounded half up with its sign
// put back, around every half and whole step and on random values.
TEST(QmxRounding, ShiftRoundsHalvesAwayFromZero) {
  auto plain = [](int64_t v, int shift) {
    const int64_t half = int64_t{1} << (shift - 1);
    return v >= 0 ? (v + half) >> shift : -((-v + half) >> shift);
  };
  std::mt19937_64 rng(5);
  for (int shift : {1, 2, 7, 12, 18, 30}) {
    const int64_t unit = int64_t{1} << shift;
    for (int64_t k = -40; k <= 40; ++k) {
      for (int64_t d = -2; d <= 2; ++d) {
        for (const int64_t v : {k * unit + d, k * unit + unit / 2 + d}) {
          ASSERT_EQ(qmx_round_shift(v, shift), plain(v, shift)) << v << " >> " << shift;
        }
      }
    }
    for (int i = 0; i < 20000; ++i) {
      const auto v = static_cast<int64_t>(rng() >> 12) - (int64_t{1} << 51);
      ASSERT_EQ(qmx_round_shift(v, shift), plain(v, shift)) << v << " >> " << shift;
    }
  }
}

// The resampler's entry read off the biased position against the plain
// reading: floor to the pre-shift, |.| rounded half up with its sign put
// back, then the range check; around every half and whole entry (and the
// pre-shift's own steps) near both ends of the range and beyond, and on
// random positions, for the shifts the resamplers use and a few more.
TEST(QmxRounding, BiasedEntryIsTheRoundedEntryInRange) {
  auto plain = [](int64_t v, int pre, int shift, int64_t count, int64_t* entry) {
    const int64_t u = v >= 0 ? v / (int64_t{1} << pre) : -((-v + (int64_t{1} << pre) - 1) / (int64_t{1} << pre));
    const int64_t half = int64_t{1} << (shift - 1);
    *entry = u >= 0 ? (u + half) >> shift : -((-u + half) >> shift);
    return *entry >= 0 && *entry < count;
  };
  std::mt19937_64 rng(9);
  struct Case {
    int pre, shift;
  };
  for (const Case c : {Case{14, 12}, Case{0, 18}, Case{0, 1}, Case{3, 5}, Case{20, 12}}) {
    const int64_t unit = int64_t{1} << (c.pre + c.shift);
    for (int64_t count : {1, 2, 7, 13, 765}) {
      auto check = [&](int64_t v) {
        int64_t want = 0, got = -7;
        const bool in = plain(v, c.pre, c.shift, count, &want);
        ASSERT_EQ(qmx_rounded_entry(v + qmx_rounding_bias(c.pre, c.shift), c.pre, c.shift, count, &got), in)
            << v << " pre " << c.pre << " shift " << c.shift << " count " << count;
        if (in) {
          ASSERT_EQ(got, want) << v;
        }
      };
      for (int64_t k : {int64_t{-3}, int64_t{-2}, int64_t{-1}, int64_t{0}, int64_t{1}, count - 2, count - 1, count,
                        count + 1}) {
        for (int64_t d = -3; d <= 3; ++d) {
          for (int64_t step : {int64_t{1}, int64_t{1} << c.pre}) {
            check(k * unit + d * step);
            check(k * unit + unit / 2 + d * step);
          }
        }
      }
      for (int i = 0; i < 4000; ++i) check(static_cast<int64_t>(rng() % static_cast<uint64_t>((count + 4) * unit)) -
                                           2 * unit);
    }
  }
}

TEST(QmxBits, Log2AndLeadingZerosMatchTheBuiltins) {
  EXPECT_EQ(qmx_log2_32(0), 0u);
  EXPECT_EQ(qmx_log2_32(1), 0u);
  EXPECT_EQ(qmx_clz_32(0), 32u);
  EXPECT_EQ(qmx_clz_32(1), 31u);
  std::mt19937 rng(7);
  for (int bit = 0; bit < 32; ++bit) {
    for (int i = 0; i < 64; ++i) {
      uint32_t x = (1u << bit) | (rng() & ((1u << bit) - 1u));
      ASSERT_EQ(qmx_clz_32(x), static_cast<uint32_t>(__builtin_clz(x))) << x;
      ASSERT_EQ(qmx_log2_32(x), static_cast<uint32_t>(31 - __builtin_clz(x))) << x;
    }
  }
}

TEST(QmxAtan2, WithinOneUnitOfTheTrueAngle) {
  auto check = [](int32_t y, int32_t x) {
    if (x == 0 && y == 0) return;
    double truth = std::atan2(static_cast<double>(y), static_cast<double>(x)) * 128 / kPi;
    int got = qmx_atan2_(y, x);
    double d = std::fmod(std::fabs(got - truth), 256.0);
    d = std::min(d, 256.0 - d);
    ASSERT_LE(d, 1.0) << "y=" << y << " x=" << x << " got " << got << " truth " << truth;
  };
  for (int y = -300; y <= 300; ++y) {
    for (int x = -300; x <= 300; ++x) check(y, x);
  }
  std::mt19937 rng(11);
  for (int i = 0; i < 200000; ++i) check(static_cast<int32_t>(rng()), static_cast<int32_t>(rng()));
  check(INT32_MIN, INT32_MIN);
  check(INT32_MIN, 1);
  check(1, INT32_MIN);
  check(INT32_MAX, INT32_MIN);
}

TEST(QmxAtan2, DocumentedValues) {
  struct Case {
    int32_t y, x;
    int expect;
  } cases[] = {{0, 0, 0}, {1, 0, 64}, {-1, 0, 192}, {0, -5, 128}, {0, 5, 0}, {5, 5, 32}, {-5, -5, 160}};
  for (const auto& c : cases) EXPECT_EQ(qmx_atan2_(c.y, c.x), c.expect) << c.y << "," << c.x;
}

TEST(QmxSine, EightBitAnglesAreExactTruncatedSines) {
  for (int a = -512; a < 512; ++a) {
    int expect = trunc_exact(16384 * std::sin((a & 255) * kPi / 128));
    ASSERT_EQ(qmx_sin_(a), expect) << a;
    ASSERT_EQ(qmx_cos_(a), trunc_exact(16384 * std::cos((a & 255) * kPi / 128))) << a;
  }
  EXPECT_EQ(qmx_sin_(64), 16384);
  EXPECT_EQ(qmx_sin_(192), -16384);
  EXPECT_EQ(qmx_cos_(0), 16384);
}

// The 16-bit angle and Q16 radian sines, as defined: the nearest of the
// quarter table's steps, then the quadrant's sign.
int sin14_model(uint32_t a) {
  auto u = [](uint32_t v) {
    uint32_t i = v >> 6;
    if (i > 255) i = 255;
    return trunc_exact(16384 * std::sin(i * kPi / 510));
  };
  uint32_t b = (a + 32) & 0xFFFF;
  if (b <= 0x4000) return u(b);
  if (b <= 0x8000) return u(0x8000 - b);
  uint32_t c = b - 0x8000;
  if (c > 0x4000) c = 0x10000 - b;
  return -u(c);
}

TEST(QmxSine, SixteenBitAnglesExhaustively) {
  for (uint32_t a = 0; a < 65536; ++a) {
    int got = qmx_sin14_(static_cast<int32_t>(a));
    ASSERT_EQ(got, sin14_model(a)) << a;
    // 255 table steps per quarter read through 256 index steps: within
    // about three half-steps of the true sine.
    ASSERT_NEAR(got, 16384 * std::sin(a * 2 * kPi / 65536), 160) << a;
    ASSERT_EQ(qmx_cos14_(static_cast<int32_t>(a)), sin14_model((0x4000 - a) & 0xFFFF)) << a;
  }
  EXPECT_EQ(qmx_sin14_(0xFFE0), 0);
  EXPECT_EQ(qmx_sin14_(0x4000), 16384);
}

TEST(QmxSine, Q16RadiansAnyValue) {
  // A turn is 411774 units, so large angles wrap by that, not by 2 pi * 65536.
  auto on_circle = [](int64_t a) { return 2 * kPi * static_cast<double>(((a % 411774) + 411774) % 411774) / 411774.0; };
  auto check = [&](int64_t a) {
    ASSERT_NEAR(qmx_sin_14(static_cast<int32_t>(a)), 16384 * std::sin(on_circle(a)), 160) << a;
    ASSERT_NEAR(qmx_cos_14(static_cast<int32_t>(a)), 16384 * std::sin(on_circle(102943 - a)), 160) << a;
  };
  for (int64_t a = -2 * 411774; a <= 2 * 411774; a += 37) check(a);
  std::mt19937 rng(13);
  for (int i = 0; i < 100000; ++i) check(static_cast<int32_t>(rng()));
  check(INT32_MIN);
  check(INT32_MAX);
  EXPECT_EQ(qmx_sin_14(102943), 16384);
  EXPECT_EQ(qmx_sin_14(-102943), -16384);
  EXPECT_EQ(qmx_sin_14(411774), 0);
  EXPECT_EQ(qmx_cos_14(0), 16384);
}

TEST(QmxAngles, DifferencesExhaustively) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      ASSERT_EQ(qmx_angle_difference(a, b), circ256(a, b));
      int s = ((b - a) % 256 + 256) % 256;
      ASSERT_EQ(qmx_angle_difference_signed(a, b), s < 128 ? s : s - 256);
    }
  }
  for (int a = 0; a < 128; ++a) {
    for (int b = 0; b < 128; ++b) {
      ASSERT_EQ(qmx_direction_difference(a, b), circ128(a, b)) << a << "," << b;
      int v = ((b - a) % 128 + 128) % 128;
      if (v > 64 || (v == 64 && b > a)) v -= 128;
      ASSERT_EQ(qmx_direction_difference_signed(a, b), v) << a << "," << b;
    }
  }
  EXPECT_EQ(qmx_angle_difference(250, 5), 11);
  EXPECT_EQ(qmx_angle_difference(0, 128), 128);
  EXPECT_EQ(qmx_direction_difference(0, 100), 28);
}

TEST(QmxAngles, AveragesLieHalfwayOnTheShorterWay) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      int r = qmx_angle_average(a, b);
      int d = circ256(a, b);
      ASSERT_LE(std::abs(circ256(r, a) - circ256(r, b)), 1) << a << "," << b;
      if (d < 128) {
        ASSERT_EQ(circ256(r, a) + circ256(r, b), d) << a << "," << b;
      }
    }
  }
  for (int a = 0; a < 128; ++a) {
    for (int b = 0; b < 128; ++b) {
      int r = qmx_direction_average(a, b);
      ASSERT_LT(r, 128);
      int d = circ128(a, b);
      ASSERT_LE(std::abs(circ128(r, a) - circ128(r, b)), 1) << a << "," << b;
      if (d < 64) {
        ASSERT_EQ(circ128(r, a) + circ128(r, b), d) << a << "," << b;
      }
    }
  }
  EXPECT_EQ(qmx_angle_average(0, 128), 192);
  EXPECT_EQ(qmx_direction_average(0, 100), 114);
  EXPECT_EQ(qmx_direction_average(60, 70), 65);
  EXPECT_EQ(qmx_direction_average(0, 64), 96);
}

}  // namespace

// The span of a resampling row against the brute-force row: every step of
// [first, end) tested one by one with qmx_rounded_entry. Steps of either
// sign and zero, rows that start before, on and past the map, and ranges
// that start above zero, for the resamplers' shifts.
TEST(QmxRounding, SpanHoldsExactlyTheStepsOnTheMap) {
  std::mt19937_64 rng(17);
  struct Case {
    int pre, shift;
  };
  for (const Case c : {Case{14, 12}, Case{0, 18}, Case{0, 1}}) {
    const int64_t unit = int64_t{1} << (c.pre + c.shift);
    for (int i = 0; i < 6000; ++i) {
      const int64_t count = 1 + static_cast<int64_t>(rng() % 40);
      const int32_t first = static_cast<int32_t>(rng() % 5), end = first + static_cast<int32_t>(rng() % 120);
      // Steps from a small fraction of an entry to a few entries, and exact
      // multiples of the entry so that positions land on the edges.
      int64_t step = static_cast<int64_t>(rng() % static_cast<uint64_t>(3 * unit)) - 3 * unit / 2;
      if (i % 7 == 0) step = (static_cast<int64_t>(rng() % 5) - 2) * unit;
      if (i % 11 == 0) step = 0;
      const int64_t b = static_cast<int64_t>(rng() % static_cast<uint64_t>((count + 40) * unit)) - 20 * unit +
                        (i % 3 == 0 ? qmx_rounding_bias(c.pre, c.shift) : 0);
      int32_t want_first = -1, want_end = -1;
      for (int32_t k = first; k < end; ++k) {
        int64_t entry = 0;
        if (!qmx_rounded_entry(b + k * step, c.pre, c.shift, count, &entry)) continue;
        if (want_first < 0) want_first = k;
        ASSERT_TRUE(want_end < 0 || want_end == k) << "the accepted steps are not one run";
        want_end = k + 1;
      }
      int32_t got_first = first, got_end = end;
      qmx_rounded_span(b, step, c.pre, c.shift, count, &got_first, &got_end);
      if (want_first < 0) {
        ASSERT_EQ(got_first, got_end) << "b " << b << " step " << step << " count " << count;
      } else {
        ASSERT_EQ(got_first, want_first) << "b " << b << " step " << step << " count " << count;
        ASSERT_EQ(got_end, want_end) << "b " << b << " step " << step << " count " << count;
      }
    }
  }
}
