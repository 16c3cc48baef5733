// Decisions, level arithmetic, the alignment hint, model lookup, running a
// verifier with a model, and the fixture verifier's rigid fit.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fixture_stage.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_image.h"
#include "qmx_math.h"
#include "qmx_multipart.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "qmx_verifier.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

const double kPi = 3.14159265358979323846;

class Verifier : public ::testing::Test {
 protected:
  void SetUp() override { live_ = tee_heap_live_count(); }
  void TearDown() override { EXPECT_EQ(tee_heap_live_count(), live_) << "leak"; }
  size_t live_ = 0;
};

// Row r, level l: 1000 r + 100 l (0 at level 0).
struct Table {
  qmx_threshold_table t{};
};
Table rising_table() {
  Table out;
  for (int r = 0; r < QMX_THRESHOLD_ROWS; ++r)
    for (int l = 1; l < QMX_THRESHOLD_LEVELS; ++l) out.t[r][l] = static_cast<uint16_t>(1000 * r + 100 * l);
  return out;
}

TEST_F(Verifier, DecisionInterpolatesByTemplateCount) {
  const Table table = rising_table();
  const qmx_threshold_table& t = table.t;
  int32_t decision = -1;
  uint16_t threshold = 0;
  struct Case {
    int32_t count;
    uint16_t expected;  // at level 5
  } cases[] = {
      {0, 500},  {1, 500},   {2, 1500},  {3, 2000},   // halfway between the rows of 2 and 4
      {4, 2500}, {6, 3000},  {33, 5531}, {64, 6500},
      {96, 7500},                                      // beyond the row of 64 along rows 5 and 6
      {255, 12468}, {256, 500}, {258, 1500},           // counts taken as 8 bits
  };
  for (const Case& c : cases) {
    ASSERT_EQ(qmx_verifier_decision(nullptr, 7000, c.count, 5, &t, &decision, &threshold), 0) << c.count;
    EXPECT_EQ(threshold, c.expected) << c.count;
    EXPECT_EQ(decision, c.expected < 7000) << c.count;
  }
  // A score equal to the threshold is no match.
  ASSERT_EQ(qmx_verifier_decision(nullptr, 2000, 3, 5, &t, &decision, &threshold), 0);
  EXPECT_EQ(decision, 0);
  ASSERT_EQ(qmx_verifier_decision(nullptr, 2001, 3, 5, &t, &decision, nullptr), 0);
  EXPECT_EQ(decision, 1);
  // Level 0 is 0 in every row: anything above it matches.
  ASSERT_EQ(qmx_verifier_decision(nullptr, 1, 40, 0, &t, &decision, &threshold), 0);
  EXPECT_EQ(decision, 1);
}

TEST_F(Verifier, DecisionRefusals) {
  Table table = rising_table();
  qmx_threshold_table& t = table.t;
  int32_t decision = -1;
  uint16_t threshold = 0;
  EXPECT_EQ(qmx_verifier_decision(nullptr, 100, 1, 5, nullptr, &decision, &threshold), 1);
  EXPECT_EQ(threshold, 0xFFFF);
  EXPECT_EQ(qmx_verifier_decision(nullptr, 100, 1, 28, &t, &decision, &threshold), 2);
  EXPECT_EQ(qmx_verifier_decision(nullptr, 100, 1, -1, &t, &decision, &threshold), 2);
  EXPECT_EQ(qmx_verifier_decision(nullptr, 100, 1, 5, &t, nullptr, &threshold), 2);
  t[2][9] = 0xFFFF;
  EXPECT_EQ(qmx_verifier_decision(nullptr, 60000, 3, 9, &t, &decision, &threshold), 1);  // rows 1 and 2
  EXPECT_EQ(decision, 0);
  EXPECT_EQ(threshold, 0xFFFF);
  EXPECT_EQ(qmx_verifier_decision(nullptr, 60000, 2, 9, &t, &decision, &threshold), 0);  // rows 0 and 1
  t[6][27] = 0;
  decision = -1;
  EXPECT_EQ(qmx_verifier_decision(nullptr, 60000, 2, 9, &t, &decision, &threshold), 17);
  EXPECT_EQ(decision, 0);
}

TEST_F(Verifier, ThresholdsBeyondSixteenBitsAreHeldNotWrapped) {
  // Extrapolation past 65535: kept to 16 bits it would wrap to a low
  // threshold that accepts.
  Table table = rising_table();
  qmx_threshold_table& t = table.t;
  t[5][27] = 40000;
  t[6][27] = 60000;
  int32_t decision = -1;
  uint16_t threshold = 0;
  ASSERT_EQ(qmx_verifier_decision(nullptr, 30000, 200, 27, &t, &decision, &threshold), 0);
  EXPECT_EQ(threshold, 0xFFFF);
  EXPECT_EQ(decision, 0);
  // A table that falls from row to row extrapolates below 0: held at 0.
  t[5][20] = 60000;
  t[6][20] = 100;
  ASSERT_EQ(qmx_verifier_decision(nullptr, 1, 255, 20, &t, &decision, &threshold), 0);
  EXPECT_EQ(threshold, 0);
}

TEST_F(Verifier, LevelArithmetic) {
  struct Case {
    int32_t level, delta, expected;
  } cases[] = {{28, 5, 28},     {28, -40, 28},   {3, 2, 5},         {3, -3, 0},     {3, -4, 0},
               {20, 10, 27},    {27, 0, 27},     {0, 0, 0},         {5, 32762, 27}, {5, 32763, 0},
               {0, -65536, 0},  {1, 65535, 0},   {-10, 12, 2},      {2, 65536, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(qmx_level_add(c.level, c.delta), c.expected) << c.level << " + " << c.delta;
  }
}

TEST_F(Verifier, AlignmentHintAgreesWithDoublePrecision) {
  uint32_t state = 12345;
  auto next = [&] {
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
    return state;
  };
  for (int i = 0; i < 4000; ++i) {
    const uint8_t angle = static_cast<uint8_t>(next());
    const int32_t dx = static_cast<int32_t>(next() % 801) - 400, dy = static_cast<int32_t>(next() % 801) - 400;
    const int32_t xa = static_cast<int32_t>(next() % 401) - 200, ya = static_cast<int32_t>(next() % 401) - 200;
    const int32_t xb = static_cast<int32_t>(next() % 401) - 200, yb = static_cast<int32_t>(next() % 401) - 200;
    const qmx_alignment_pose p = qmx_alignment_hint(angle, dx, dy, xa, ya, xb, yb);
    const double th = angle * 2 * kPi / 256;
    const double ex = dx + (xa * std::cos(th) - ya * std::sin(th)) - xb;
    const double ey = dy + (xa * std::sin(th) + ya * std::cos(th)) - yb;
    EXPECT_EQ(p.angle, angle);
    // Q14 coefficients and a flooring shift: within a pixel and a bit.
    ASSERT_LE(std::fabs(p.dx - ex), 1.1) << i;
    ASSERT_LE(std::fabs(p.dy - ey), 1.1) << i;
  }
  // The identity angle moves the pose by the two origins only.
  const qmx_alignment_pose p = qmx_alignment_hint(0, 5, 6, 10, 20, 3, 4);
  EXPECT_EQ(p.dx, 5 + 10 - 3);
  EXPECT_EQ(p.dy, 6 + 20 - 4);
}

TEST_F(Verifier, ModelLookupByVerifierAndVariant) {
  static const qmx_verifier_model m1 = {&fixture_verifier_c, -1, 3, fixture_weights, nullptr, 1, nullptr};
  static const qmx_verifier_model m2 = {&fixture_verifier_c, 0, 3, fixture_weights, nullptr, 1, nullptr};
  static const qmx_verifier_model* const list[] = {&fixture_model_m, &m1, &m2, &fixture_model_c, nullptr};
  EXPECT_EQ(qmx_verifier_find_model(list, &fixture_verifier_c, 0), &m2);
  EXPECT_EQ(qmx_verifier_find_model(list, &fixture_verifier_c, -1), &m1);
  EXPECT_EQ(qmx_verifier_find_model(list, &fixture_verifier_c, 0xFFFF), &m1);  // compared as 16 bits
  EXPECT_EQ(qmx_verifier_find_model(list, &fixture_verifier_m, 0), &fixture_model_m);
  EXPECT_EQ(qmx_verifier_find_model(list, &fixture_verifier_o, 0), nullptr);
  EXPECT_EQ(qmx_verifier_find_model(nullptr, &fixture_verifier_c, 0), nullptr);
}

struct Pair {
  qmx_template* a = nullptr;
  qmx_template* b = nullptr;
  ~Pair() {
    qmx_template_release(a);
    qmx_template_release(b);
  }
};

// Fixture templates of two touches of one finger, the second moved.
void make_pair(Pair* p, int32_t rotation_mdeg, int32_t x_um, int32_t y_um, uint32_t seed_b = 11) {
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  fp::test::FixtureTouch ta = fp::test::fixture_touch(11, pose, 160, 160, 45);
  pose.rotation_mdeg = rotation_mdeg;
  pose.x_um = x_um;
  pose.y_um = y_um;
  pose.touch_seed = 9;
  fp::test::FixtureTouch tb = fp::test::fixture_touch(seed_b, pose, 160, 160, 70);
  qmx_algorithm* alg = fp::test::fixture_algorithm(nullptr, {'C'});
  for (auto [t, out] : {std::pair{&ta, &p->a}, std::pair{&tb, &p->b}}) {
    qmx_image* image = fp::test::fixture_image(*t);
    ASSERT_EQ(qmx_algorithm_extract_template(alg, image, nullptr, out), 0);
    qmx_image_release(image);
  }
  qmx_algorithm_release(alg);
}

TEST_F(Verifier, RunMatchesDecidesAndHandsOutTheTransformOnlyOnSuccess) {
  Pair p;
  make_pair(&p, 10000, 400, -300);
  uint16_t score = 1;
  qmx_transform* t = nullptr;
  ASSERT_EQ(qmx_verifier_run(nullptr, &fixture_verifier_c, &fixture_model_c, p.a, p.b, &score, &t), 0);
  EXPECT_GE(score, 15 * fp::test::kFixturePairScore);
  ASSERT_NE(t, nullptr);
  // Finger rotated by 10 degrees: about 7 steps of 256.
  EXPECT_LE(std::abs(static_cast<int8_t>(qmx_transform_get_angle(t) - 7)), 1);
  qmx_transform_release(t);

  // No model: 17 without running anything; other score type: 17, nothing out.
  static const qmx_verifier_model wrong_type = {&fixture_verifier_c, 0, 30, fixture_weights, nullptr, 1, nullptr};
  static const qmx_verifier_model no_tables = {&fixture_verifier_c, 0, 3, nullptr, nullptr, 1, nullptr};
  for (const qmx_verifier_model* m : {static_cast<const qmx_verifier_model*>(nullptr), &wrong_type, &no_tables}) {
    score = 1;
    t = reinterpret_cast<qmx_transform*>(&score);
    EXPECT_EQ(qmx_verifier_run(nullptr, &fixture_verifier_c, m, p.a, p.b, &score, &t), 17);
    EXPECT_EQ(score, 0);
    EXPECT_EQ(t, nullptr);
  }
  // A match failure passes through: 'M' is no part of these templates.
  EXPECT_EQ(qmx_verifier_run(nullptr, &fixture_verifier_m, &fixture_model_m, p.a, p.b, &score, &t), 3);
  EXPECT_EQ(t, nullptr);

  // Every allocation of a run may fail: a code, nothing handed out, no leak.
  fp::test::sweep_allocation_failures(
      [&] {
        qmx_transform* out = nullptr;
        const int rc = qmx_verifier_run(nullptr, &fixture_verifier_c, &fixture_model_c, p.a, p.b, &score, &out);
        EXPECT_EQ(out == nullptr, rc != 0);
        qmx_transform_release(out);
        return rc;
      },
      [](int, int rc) { EXPECT_EQ(rc, 9); });
}

TEST_F(Verifier, TemplateQualityReadsTheImageSizePart) {
  Pair p;
  make_pair(&p, 0, 0, 0);
  int32_t cols = 0, rows = 0, quality = 0;
  ASSERT_EQ(qmx_template_quality(p.a, &cols, &rows, &quality), 0);
  EXPECT_EQ(quality, 45);
  EXPECT_EQ(rows, 160);
  EXPECT_EQ(cols, 160);
  // Through a container's 'C' part.
  const uint8_t m = 1;
  qmx_template* container = qmx_multipart_put(nullptr, 'M', &m, 1);
  qmx_template* both = qmx_multipart_merge(container, p.b);
  ASSERT_EQ(qmx_template_quality(both, &cols, &rows, &quality), 0);
  EXPECT_EQ(quality, 70);
  // A container without 'C' and a template that is no fusion keep the defaults.
  EXPECT_EQ(qmx_template_quality(container, &cols, &rows, &quality), 6);
  EXPECT_EQ(quality, 0);
  EXPECT_EQ(cols, 192);
  EXPECT_EQ(rows, 192);
  qmx_template* other = qmx_template_create('C', &m, 1);
  EXPECT_NE(qmx_template_quality(other, &cols, &rows, &quality), 0);
  EXPECT_EQ(quality, 0);
  qmx_template_release(other);
  qmx_template_release(both);
  qmx_template_release(container);
}

TEST_F(Verifier, FixtureFitRecoversTheTouchesPose) {
  // Truth minutiae of one finger in two poses: the fit maps the first onto
  // the second as the finger model does.
  fp::test::FixtureTouch t0, t1;
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  t0 = fp::test::fixture_touch(23, pose, 160, 160);
  for (int32_t rot : {-15000, 0, 12000}) {
    pose.rotation_mdeg = rot;
    pose.x_um = 300;
    pose.y_um = -250;
    pose.touch_seed = 3;
    t1 = fp::test::fixture_touch(23, pose, 160, 160);
    fp::test::FixtureFit fit = fp::test::fixture_fit(t0.minutiae, t1.minutiae);
    EXPECT_GE(fit.matched, 10) << rot;
    EXPECT_NEAR(fit.angle, rot / 1000.0 * kPi / 180, 0.02) << rot;
    // Every matched minutia lands within two pixels of its partner.
    const double c = std::cos(fit.angle), s = std::sin(fit.angle);
    int close = 0;
    for (const fp_finger_point& a : t0.minutiae) {
      const double x = c * a.x - s * a.y + fit.dx, y = s * a.x + c * a.y + fit.dy;
      for (const fp_finger_point& b : t1.minutiae) close += std::hypot(b.x - x, b.y - y) < 2.0;
    }
    EXPECT_GE(close, fit.matched - 1) << rot;
  }
  fp::test::FixtureTouch other = fp::test::fixture_touch(24, pose, 160, 160);
  EXPECT_LE(fp::test::fixture_fit(t0.minutiae, other.minutiae).matched, 5);
}

}  // namespace
