/*
 * Checks fixed-point rigid transforms against a long double reference written straight from their
 * definitions. Offsets are stored in units of 1/128000 inch, so one pixel at 500 dpi is 256 units.
 * Angles are 24-bit fractions of a full turn, and a byte angle is scaled by 65536. The reference
 * rebuilds the sine table, the interpolated Q31 sine, and the Q14 cosine and sine obtained by
 * flooring that sine divided by 2^17. From these it computes compose and invert with rounding half
 * away from zero. These values are compared with the library's creation, algebra, point mapping,
 * bounds, small/close tests and allocation failure handling, under a fixture that checks the tee
 * heap's live count is unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "qmx_transform.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

using ld = long double;
const ld kPi = 3.141592653589793238462643383279502884L;

// ---- Reference written from the definitions, in long double ----

int64_t round_half_away(ld v) { return v >= 0 ? static_cast<int64_t>(floorl(v + 0.5L)) : -static_cast<int64_t>(floorl(-v + 0.5L)); }

// Holds 257 samples of a quarter turn, at i*pi/512, so index 256 is pi/2, scaled by 2^31-1 and
// rounded. Entry 257 mirrors entry 255 about the peak. The static lambda builds the table once, on
// first use.
ld table_ref(int k) {
  static const std::vector<ld> table = [] {
    std::vector<ld> t(258);
    for (int i = 0; i < 257; ++i) t[i] = static_cast<ld>(round_half_away(sinl(i * kPi / 512) * 2147483647.0L));
    t[257] = t[255];
    return t;
  }();
  return table[k];
}

// Q31 sine of a 24-bit angle: reduction to the first quarter, then linear
// interpolation between table points 2^14 angle units apart (divided by 16383).
int64_t sin_ref(int64_t a) {
  // The sign is folded out first, since sin(-a) = -sin(a); working in int64 means negating
  // INT32_MIN cannot overflow.
  bool negative = a < 0;
  if (negative) a = -a;
  // Reduces to one turn, so the angle is now in [0, 2^24).
  a %= (1 << 24);
  // Past a half turn sin(a) = -sin(a - half). The test is > rather than >=, so 0x800000 itself
  // stays here and the next step mirrors it to 0, which reads the zero sample.
  if (a > 0x800000) {
    a -= 0x800000;
    negative = !negative;
  }
  // In the second quarter sin(a) = sin(half - a); for example 0x400001 becomes 0x3FFFFF. The angle
  // is now at most 0x400000, so the index below is 0 to 256.
  if (a > 0x400000) a = 0x800000 - a;
  int i = static_cast<int>(a >> 14);
  ld f = static_cast<ld>(a & 0x3FFF);
  // The step between neighbouring samples is scaled by the low 14 bits and truncated toward zero.
  // Dividing by 16383 makes f = 0x3FFF reach the next sample exactly.
  ld s = table_ref(i) + truncl((table_ref(i + 1) - table_ref(i)) * f / 16383.0L);
  return static_cast<int64_t>(negative ? -s : s);
}
// Cosine is the sine a quarter turn later. Dividing Q31 by 2^17 gives Q14, and floor (not
// truncation) sends negative values down, for example -0.5 to -1.
ld c14(int64_t angle) { return floorl(static_cast<ld>(sin_ref((angle + 0x400000) % (1 << 24))) / 131072.0L); }
ld s14(int64_t angle) { return floorl(static_cast<ld>(sin_ref(angle)) / 131072.0L); }

struct Ref {
  int64_t dx, dy, angle;
};

Ref ref_of(const qmx_transform* t) { return {t->dx, t->dy, t->angle}; }

// Applying b and then a: a's rotation, in Q14, turns b's offset, a's offset is added scaled by
// 16384 to match, and the sum is divided back out. The angles add modulo a full turn.
Ref compose_ref(Ref a, Ref b) {
  ld c = c14(a.angle), s = s14(a.angle);
  return {round_half_away((c * b.dx - s * b.dy + 16384.0L * a.dx) / 16384.0L),
          round_half_away((s * b.dx + c * b.dy + 16384.0L * a.dy) / 16384.0L), (a.angle + b.angle) % (1 << 24)};
}

// The inverse offset is -R(-theta)·d, which is (-c·dx - s·dy, s·dx - c·dy) in Q14. The angle is
// negated modulo 2^24, so 0 stays 0 rather than becoming 2^24.
Ref invert_ref(Ref t) {
  ld c = c14(t.angle), s = s14(t.angle);
  return {round_half_away((-c * t.dx - s * t.dy) / 16384.0L), round_half_away((s * t.dx - c * t.dy) / 16384.0L),
          ((1 << 24) - t.angle) % (1 << 24)};
}

// Rounding may put offsets one unit off the reference, but angles are integer sums and must match
// exactly.
void expect_near_ref(const qmx_transform* t, Ref r, const char* what) {
  ASSERT_NE(t, nullptr);
  EXPECT_LE(std::llabs(t->dx - r.dx), 1) << what;
  EXPECT_LE(std::llabs(t->dy - r.dy), 1) << what;
  EXPECT_EQ(t->angle, r.angle) << what;
}

class Transform : public ::testing::Test {
 protected:
  void SetUp() override { live_ = tee_heap_live_count(); }
  void TearDown() override { EXPECT_EQ(tee_heap_live_count(), live_) << "leak"; }
  size_t live_ = 0;
};

// All 258 entries must equal the reference, including the peak of 2^31-1 at index 256 and the
// mirrored entry at the end.
TEST_F(Transform, SineTableFollowsItsDefinition) {
  for (int k = 0; k < 258; ++k) EXPECT_EQ(qmx_sine_table[k], static_cast<int32_t>(table_ref(k))) << k;
  EXPECT_EQ(qmx_sine_table[256], 2147483647);
  EXPECT_EQ(qmx_sine_table[257], qmx_sine_table[255]);
}

TEST_F(Transform, SineAndCosineFollowTheInterpolationAndStayNearTheTrueSine) {
  // Interpolation between points pi/512 apart stays within (pi/512)^2/8 of the sine.
  const ld bound = (kPi / 512) * (kPi / 512) / 8 * 2147483648.0L + 2;
  std::mt19937 rng(3);
  // Runs from just below minus one turn to two turns, in steps of 97, so negative and multi-turn
  // angles and every reduction branch are exercised.
  for (int64_t a = -(1 << 24) - 5; a <= (1 << 25); a += 97) {
    int32_t angle = static_cast<int32_t>(a);
    ASSERT_EQ(qmx_transform_sin(angle), sin_ref(a)) << a;
    ld truth = sinl(2 * kPi * static_cast<ld>(a) / 16777216.0L) * 2147483647.0L;
    ASSERT_LE(fabsl(qmx_transform_sin(angle) - truth), bound) << a;
    // C++ % keeps the sign of the dividend, so this maps into [0, 2^24) before the quarter-turn
    // shift; for example -5 becomes 16777211.
    int64_t reduced = ((a % (1 << 24)) + (1 << 24)) % (1 << 24);
    ASSERT_EQ(qmx_transform_cos(angle), sin_ref((reduced + 0x400000) % (1 << 24))) << a;
  }
  // Extreme int32 angles and the quarter and half-turn boundaries, where the mirroring branches
  // switch.
  for (int32_t a : {INT32_MIN, INT32_MAX, 0x400000, 0x800000, 0xC00000, 0x400001, 0x7FFFFF}) {
    EXPECT_EQ(qmx_transform_sin(a), sin_ref(a)) << a;
  }
  EXPECT_EQ(qmx_transform_sin(0x400000), 2147483647);
  EXPECT_EQ(qmx_transform_sin(0xC00000), -2147483647);
  EXPECT_EQ(qmx_transform_sin(0x800000), 0);
}

// Offsets are stored as value*128000/dpi rounded half away from zero, for example 10 at 250 dpi
// gives 5120. The byte angle is multiplied by 65536.
TEST_F(Transform, CreationStoresUnitsOfOne128000thInch) {
  struct Case {
    int16_t dx, dy;
    uint8_t angle;
    int16_t dpi;
    int32_t sdx, sdy, sangle;
  };
  const Case cases[] = {
      {10, 0, 0, 250, 5120, 0, 0},
      {1, 0, 0, 3, 42667, 0, 0},  // 128000/3 = 42666.67 rounds up in magnitude
      {-1, 0, 0, 3, -42667, 0, 0},
      {3, -7, 64, 500, 768, -1792, 64 * 65536},
      {16000, -16000, 255, 1, 2048000000, -2048000000, 255 * 65536},
      {5, 5, 0, 32767, 20, 20, 0},  // 19.53 rounds to 20
  };
  for (const auto& c : cases) {
    qmx_transform* t = qmx_transform_create(c.dx, c.dy, c.angle, c.dpi);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->dx, c.sdx);
    EXPECT_EQ(t->dy, c.sdy);
    EXPECT_EQ(t->angle, c.sangle);
    EXPECT_EQ(t->refcount, 1);
    qmx_transform_release(t);
  }
  // A dpi of zero or below is refused with null by both creators.
  EXPECT_EQ(qmx_transform_create(1, 1, 0, 0), nullptr);
  EXPECT_EQ(qmx_transform_create(1, 1, 0, -500), nullptr);
  EXPECT_EQ(qmx_transform_create_angle16(1, 1, 0, 0), nullptr);

  // Reading back at 500 dpi converts 5120 units to 5120*500/128000 = 20 pixels, and the zero angle
  // clears the 9 preset in angle.
  qmx_transform* t = qmx_transform_create(10, 0, 0, 250);
  int16_t dx = 0, dy = 1;
  uint8_t angle = 9;
  qmx_transform_get(t, &dx, &dy, &angle, 500);
  EXPECT_EQ(dx, 20);
  EXPECT_EQ(dy, 0);
  EXPECT_EQ(angle, 0);
  EXPECT_EQ(qmx_transform_get_dx(t), 20);
  qmx_transform_get(t, nullptr, nullptr, nullptr, 500);  // outputs only through given pointers
  qmx_transform_release(t);

  // The 16-bit angle is shifted left by 8 into the 24-bit field (0x4080 becomes 0x408000), and the
  // offset is scaled as before: 100000*128000/1000 = 12800000.
  t = qmx_transform_create_angle16(100000, -3, 0x4080, 1000);
  EXPECT_EQ(t->dx, 12800000);
  EXPECT_EQ(t->dy, -384);
  EXPECT_EQ(t->angle, 0x408000);
  EXPECT_EQ(qmx_transform_get_angle(t), 0x41);  // 64.5 rounds up
  qmx_transform* copy = qmx_transform_copy(t);
  EXPECT_EQ(copy->dx, t->dx);
  EXPECT_EQ(copy->angle, t->angle);
  qmx_transform_release(copy);
  qmx_transform_release(t);

  t = qmx_transform_create_500dpi(-3, 2, 200);
  EXPECT_EQ(qmx_transform_get_dx(t), -3);
  EXPECT_EQ(qmx_transform_get_dy(t), 2);
  EXPECT_EQ(qmx_transform_get_angle(t), 200);
  qmx_transform_release(t);
}

// Retain returns its argument after counting it, and both calls pass null through without effect.
TEST_F(Transform, RetainAndReleaseCountReferences) {
  qmx_transform* t = qmx_transform_create_500dpi(0, 0, 0);
  EXPECT_EQ(qmx_transform_retain(t), t);
  EXPECT_EQ(t->refcount, 2);
  qmx_transform_release(t);
  EXPECT_EQ(t->refcount, 1);
  qmx_transform_release(t);
  EXPECT_EQ(qmx_transform_retain(nullptr), nullptr);
  qmx_transform_release(nullptr);
}

// Fields are overwritten directly after creation: offsets are uniform in [-span, span] and the
// angle is any 24-bit value, finer than byte angles can express.
qmx_transform* random_transform(std::mt19937& rng, int32_t span) {
  qmx_transform* t = qmx_transform_create_500dpi(0, 0, 0);
  t->dx = static_cast<int32_t>(rng() % (2u * span + 1)) - span;
  t->dy = static_cast<int32_t>(rng() % (2u * span + 1)) - span;
  t->angle = static_cast<int32_t>(rng() & 0xFFFFFF);
  return t;
}

TEST_F(Transform, AlgebraMatchesADoublePrecisionReference) {
  std::mt19937 rng(11);
  // Offsets up to a whole 16-bit pixel range, and some near the limits of the record.
  for (int32_t span : {256 * 300, 256 * 32767, 1 << 30}) {
    for (int i = 0; i < 3000; ++i) {
      qmx_transform* a = random_transform(rng, span);
      qmx_transform* b = random_transform(rng, span);
      qmx_transform* ab = qmx_transform_compose(a, b);
      Ref r = compose_ref(ref_of(a), ref_of(b));
      if (span < (1 << 30)) expect_near_ref(ab, r, "compose");
      // compose_after(a, b) is expected to equal compose(b, a), and relative(a, b) to equal a
      // composed with the inverse of b.
      qmx_transform* after = qmx_transform_compose_after(a, b);
      if (span < (1 << 30)) expect_near_ref(after, compose_ref(ref_of(b), ref_of(a)), "compose_after");
      qmx_transform* inv = qmx_transform_invert(a);
      expect_near_ref(inv, invert_ref(ref_of(a)), "invert");
      qmx_transform* rel = qmx_transform_relative(a, b);
      if (span < (1 << 30)) expect_near_ref(rel, compose_ref(ref_of(a), invert_ref(ref_of(b))), "relative");
      for (qmx_transform* t : {ab, after, inv, rel}) qmx_transform_release(t);
      qmx_transform_release(a);
      qmx_transform_release(b);
    }
  }
}

TEST_F(Transform, PointsMatchADoublePrecisionReference) {
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    qmx_transform* t = random_transform(rng, 256 * 400);
    auto x = static_cast<int16_t>(static_cast<int>(rng() % 1200) - 600);
    auto y = static_cast<int16_t>(static_cast<int>(rng() % 1200) - 600);
    // Whole-pixel inputs are scaled by 256 into units and rotated with Q14 coefficients, with the
    // offset scaled by 16384 to match. Dividing by 4194304 (16384*256) gives pixels again.
    ld c = c14(t->angle), s = s14(t->angle);
    int16_t px = 0, py = 0;
    qmx_transform_apply_point(t, x, y, &px, &py);
    EXPECT_LE(std::llabs(px - round_half_away((c * 256 * x - s * 256 * y + 16384.0L * t->dx) / 4194304.0L)), 1);
    EXPECT_LE(std::llabs(py - round_half_away((s * 256 * x + c * 256 * y + 16384.0L * t->dy) / 4194304.0L)), 1);
    // Against the true rotation: Q14 coefficients are good to about 1/16384.
    ld theta = 2 * kPi * t->angle / 16777216.0L;
    ld tx = cosl(theta) * x - sinl(theta) * y + t->dx / 256.0L;
    ld ty = sinl(theta) * x + cosl(theta) * y + t->dy / 256.0L;
    EXPECT_LE(fabsl(px - tx), 1.0L);
    EXPECT_LE(fabsl(py - ty), 1.0L);

    int16_t qx = 0, qy = 0;
    qmx_transform_apply_point_inverse(t, px, py, &qx, &qy);
    // The inverse subtracts the offset first and then rotates by -theta, which is (c·u + s·v, c·v
    // - s·u) in Q14.
    ld u = 256.0L * px - t->dx, v = 256.0L * py - t->dy;
    EXPECT_LE(std::llabs(qx - round_half_away((c * u + s * v) / 4194304.0L)), 1);
    EXPECT_LE(std::llabs(qy - round_half_away((c * v - s * u) / 4194304.0L)), 1);
    EXPECT_LE(std::abs(qx - x), 2);  // there and back, two roundings to whole pixels
    EXPECT_LE(std::abs(qy - y), 2);
    qmx_transform_release(t);
  }
}

// Mapping through b and then a rounds to whole pixels in between, while the composed transform
// rounds once, so the two may differ by up to 2.
TEST_F(Transform, CompositionActsLikeApplyingInTurn) {
  std::mt19937 rng(9);
  for (int i = 0; i < 5000; ++i) {
    qmx_transform* a = random_transform(rng, 256 * 200);
    qmx_transform* b = random_transform(rng, 256 * 200);
    qmx_transform* ab = qmx_transform_compose(a, b);
    auto x = static_cast<int16_t>(static_cast<int>(rng() % 400) - 200);
    auto y = static_cast<int16_t>(static_cast<int>(rng() % 400) - 200);
    int16_t bx, by, abx, aby, direct_x, direct_y;
    qmx_transform_apply_point(b, x, y, &bx, &by);
    qmx_transform_apply_point(a, bx, by, &abx, &aby);
    qmx_transform_apply_point(ab, x, y, &direct_x, &direct_y);
    EXPECT_LE(std::abs(abx - direct_x), 2);
    EXPECT_LE(std::abs(aby - direct_y), 2);
    qmx_transform_release(a);
    qmx_transform_release(b);
    qmx_transform_release(ab);
  }
}

// Both orders must cancel the angle exactly and leave an offset of at most one unit.
TEST_F(Transform, ComposedWithItsInverseIsTheIdentity) {
  std::mt19937 rng(1);
  for (int i = 0; i < 5000; ++i) {
    // Within 16 pixels the Q14 coefficients (at most 16383) lose less than a unit.
    qmx_transform* t = random_transform(rng, 256 * 16);
    qmx_transform* inv = qmx_transform_invert(t);
    for (qmx_transform* id : {qmx_transform_compose(t, inv), qmx_transform_compose(inv, t)}) {
      EXPECT_EQ(id->angle, 0);
      EXPECT_LE(std::abs(id->dx), 1);
      EXPECT_LE(std::abs(id->dy), 1);
      qmx_transform_release(id);
    }
    qmx_transform_release(inv);
    qmx_transform_release(t);
  }
}

// A byte angle of 128 is a half turn, so (10, 0) maps to (-10, 0) plus the offset (3, -4).
TEST_F(Transform, HalfTurnAndBounds) {
  qmx_transform* t = qmx_transform_create_500dpi(3, -4, 128);
  int16_t x = 0, y = 0;
  qmx_transform_apply_point(t, 10, 0, &x, &y);
  EXPECT_EQ(x, -10 + 3);
  EXPECT_EQ(y, -4);
  // A null output pointer is accepted and only y is written.
  qmx_transform_apply_point(t, 10, 0, nullptr, &y);
  int16_t min_x, max_x, min_y, max_y;
  // Under the half turn the 100-by-50 box flips to x in [-97, 3] and y in [-54, -4]; without
  // rotation it is simply shifted by (10, 20).
  qmx_transform_bounds(t, 100, 50, &min_x, &max_x, &min_y, &max_y);
  EXPECT_EQ(min_x, -100 + 3);
  EXPECT_EQ(max_x, 3);
  EXPECT_EQ(min_y, -50 - 4);
  EXPECT_EQ(max_y, -4);
  qmx_transform_release(t);

  t = qmx_transform_create_500dpi(10, 20, 0);
  qmx_transform_bounds(t, 100, 50, &min_x, &max_x, &min_y, &max_y);
  EXPECT_EQ(min_x, 10);
  EXPECT_EQ(max_x, 110);
  EXPECT_EQ(min_y, 20);
  EXPECT_EQ(max_y, 70);
  qmx_transform_release(t);
}

// The unrotated offsets are R(-a)·(dx, dy). At a quarter turn (10, 0) becomes (0, -10).
TEST_F(Transform, UnrotatedOffsetsTurnTheShiftBack) {
  std::mt19937 rng(13);
  for (int i = 0; i < 2000; ++i) {
    auto dx = static_cast<int16_t>(static_cast<int>(rng() % 601) - 300);
    auto dy = static_cast<int16_t>(static_cast<int>(rng() % 601) - 300);
    auto a = static_cast<uint8_t>(rng());
    qmx_transform* t = qmx_transform_create_500dpi(dx, dy, a);
    ld theta = 2 * kPi * a / 256;
    // R(-a) (dx, dy), with Q14 sines good to 1/16384 and a floor at the end.
    ld x = dx * cosl(theta) + dy * sinl(theta);
    ld y = -dx * sinl(theta) + dy * cosl(theta);
    EXPECT_LE(fabsl(qmx_transform_unrotated_x(t) - x), 1.1L) << dx << "," << dy << "," << int(a);
    EXPECT_LE(fabsl(qmx_transform_unrotated_y(t) - y), 1.1L) << dx << "," << dy << "," << int(a);
    qmx_transform_release(t);
  }
  qmx_transform* quarter = qmx_transform_create_500dpi(10, 0, 64);
  EXPECT_EQ(qmx_transform_unrotated_x(quarter), 0);
  EXPECT_EQ(qmx_transform_unrotated_y(quarter), -10);
  qmx_transform_release(quarter);
}

// The cases fit a Euclidean limit of 10: 6²+8² = 100 passes and 6²+9² = 117 fails. The angle limit
// is 16 byte steps either way, across the wrap, so 240 passes and 239 fails.
TEST_F(Transform, SmallAndCloseTests) {
  struct Case {
    int16_t dx, dy;
    uint8_t angle;
    int small;
  };
  const Case cases[] = {
      {6, 8, 0, 1},     {6, 9, 0, 0},    {0, 0, 16, 1},  {0, 0, 17, 0},
      {0, 0, 240, 1},   // 240 is -16
      {0, 0, 239, 0},   {-10, 0, 0, 1}, {0, -11, 0, 0},
  };
  for (const auto& c : cases) {
    qmx_transform* t = qmx_transform_create_500dpi(c.dx, c.dy, c.angle);
    EXPECT_EQ(qmx_transform_is_small(t, 10, 16), c.small) << c.dx << "," << c.dy << "," << int(c.angle);
    qmx_transform_release(t);
  }
  // The offsets differ by (3, 4), a distance of 5, and the angles 250 and 5 are 11 steps apart
  // across the wrap. Both limits are inclusive, and swapping the arguments gives the same answer.
  qmx_transform* a = qmx_transform_create_500dpi(100, 100, 250);
  qmx_transform* b = qmx_transform_create_500dpi(103, 104, 5);
  EXPECT_EQ(qmx_transform_close(a, b, 5, 11), 1);
  EXPECT_EQ(qmx_transform_close(a, b, 5, 10), 0);
  EXPECT_EQ(qmx_transform_close(a, b, 4, 11), 0);
  EXPECT_EQ(qmx_transform_close(b, a, 5, 11), 1);
  qmx_transform_release(a);
  qmx_transform_release(b);
}

TEST_F(Transform, AllocationFailuresGiveNullAndLeakNothing) {
  qmx_transform* a = qmx_transform_create_500dpi(1, 2, 3);
  qmx_transform* b = qmx_transform_create_500dpi(4, 5, 6);
  // relative is expected to have exactly two allocation points, each giving null when it fails.
  int failures = fp::test::sweep_allocation_failures(
      [&] {
        qmx_transform* r = qmx_transform_relative(a, b);
        int ok = r != nullptr;
        qmx_transform_release(r);
        return ok;
      },
      [](int, int ok) { EXPECT_EQ(ok, 0); });
  EXPECT_EQ(failures, 2);
  // compose and copy must return null when their first allocation fails; passing 0 restores normal
  // allocation before the final releases.
  tee_heap_fail_nth(1);
  EXPECT_EQ(qmx_transform_compose(a, b), nullptr);
  tee_heap_fail_nth(1);
  EXPECT_EQ(qmx_transform_copy(a), nullptr);
  tee_heap_fail_nth(0);
  qmx_transform_release(a);
  qmx_transform_release(b);
}

}  // namespace
