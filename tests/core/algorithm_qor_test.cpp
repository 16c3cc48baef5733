// The quick and qor verifiers on fusion templates written by the library's own
// writers from minutiae and block maps, and the decide slots.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "formats_matchers/qmx_compactcard.h"
#include "formats_matchers/qmx_fusion.h"
#include "formats_matchers/qmx_lc_moc.h"
#include "formats_matchers/qmx_moc_wrapper.h"
#include "formats_matchers/qmx_fourier_match.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_feature_model.h"
#include "qmx_math.h"
#include "qmx_multipart.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "qmx_verifier.h"
#include "spectral_fixture.h"
#include "verifier_templates.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

using namespace verifier_templates;

// Records the heap's live allocation count before each test and compares it after. Any template,
// context, transform or feature buffer left unreleased fails the test as a leak.
class QorVerifier : public ::testing::Test {
 protected:
  void SetUp() override { live_ = tee_heap_live_count(); }
  void TearDown() override { EXPECT_EQ(tee_heap_live_count(), live_) << "leak"; }
  size_t live_ = 0;
};

// Wraps bytes as a template of the given part type, 'C' by default. Empty bytes are flagged as a
// failure but still passed on.
qmx_template* template_of(const Bytes& b, uint32_t type = 'C') {
  EXPECT_FALSE(b.empty());
  return qmx_template_create(type, b.data(), static_cast<uint32_t>(b.size()));
}

// The transform that maps the upright touch's image onto a moved touch's.
struct Expected {
  // angle is in 256ths of a turn, the unit the transforms report. dx and dy are in pixels.
  int angle;
  double dx, dy;
};
// The pose is where the moved touch puts finger point (0,0) in its image. The turn is halved from
// 512ths to 256ths and negated, so a rotation of 12 gives angle -6.
Expected expected_pose(const Touch& moved) {
  double x0 = 0, y0 = 0;
  finger_to_image(moved, 0, 0, &x0, &y0);
  return {-moved.spectral.rotation / 2, x0, y0};
}

// A default Touch serves as the unmoved reference window.
Touch upright() { return Touch{}; }

// The upright window turned by `rotation` (512 a turn) about its centre,
// shifted, its grid offset moved.
Touch moved(int rotation, double dx, double dy, int x_offset, int y_offset) {
  Touch t;
  // Only the spectral part is turned. The grid offsets are set separately and come back as the
  // block maps' frame offsets.
  t.spectral = fp::test::turned_touch(t.spectral, rotation, dx, dy);
  t.x_offset = x_offset;
  t.y_offset = y_offset;
  return t;
}

struct Outcome {
  int rc = -1;
  std::vector<uint16_t> f;
  int angle = 0, dx = 0, dy = 0;
};

// Runs one verifier with fresh outputs and copies the results into an Outcome. It frees the
// feature buffer and releases the transform itself, so callers cannot leak them. On failure only
// rc is set. The feature count is the returned type byte, so f.size() equals type.
Outcome run(qmx_context* c, qmx_template* a, qmx_template* b,
        int (*match)(qmx_context*, qmx_template*, qmx_template*, uint16_t**, uint8_t*, qmx_transform**) =
            qmx_verifier_spectral_match) {
  Outcome r;
  uint16_t* features = nullptr;
  uint8_t type = 0;
  qmx_transform* t = nullptr;
  r.rc = match(c, a, b, &features, &type, &t);
  if (r.rc == 0) {
    r.f.assign(features, features + type);
    // Read as signed 8-bit, so a small turn either way comes out as -6 or 6 rather than 250 or 6.
    r.angle = static_cast<int8_t>(qmx_transform_get_angle(t));
    int16_t dx = 0, dy = 0;
    uint8_t angle = 0;
    // Offsets come back at the context's dpi, with 500 passed as the default when the context
    // gives none.
    qmx_transform_get(t, &dx, &dy, &angle, qmx_context_get_int(c, "qmx.extractor.dpi", 500));
    r.dx = dx, r.dy = dy;
  }
  tee_heap_free(features);
  qmx_transform_release(t);
  return r;
}

// Root mean square distance over the window between where the found and
// the true transform put A's pixels.
double pose_error(const Outcome& r, const Expected& e) {
  // Both angles are converted from 256ths of a turn to radians: 6 becomes about 0.147.
  const double t1 = r.angle * 2 * kPi / 256, t2 = e.angle * 2 * kPi / 256;
  double sum = 0;
  int n = 0;
  // Samples a 14 by 14 grid at 12-pixel steps from 0 to 156, which gives 196 points.
  for (int y = 0; y < 168; y += 12) {
    for (int x = 0; x < 168; x += 12) {
      const double x1 = std::cos(t1) * x - std::sin(t1) * y + r.dx, y1 = std::sin(t1) * x + std::cos(t1) * y + r.dy;
      const double x2 = std::cos(t2) * x - std::sin(t2) * y + e.dx, y2 = std::sin(t2) * x + std::cos(t2) * y + e.dy;
      sum += (x1 - x2) * (x1 - x2) + (y1 - y2) * (y1 - y2);
      ++n;
    }
  }
  return std::sqrt(sum / n);
}

// The caller owns the context returned here and must release it.
qmx_context* context_of(int32_t size_id, int32_t r360) {
  qmx_context* c = qmx_context_create();
  qmx_context_set_int(c, "qmx.algorithm.sensor_size", size_id);
  qmx_context_set_int(c, "qmx.algorithm.360", r360);
  return c;
}

TEST_F(QorVerifier, RecoversTheRigidMotionFromTheCardsAndFromTheBlockMaps) {
  const std::vector<Minutia> finger = finger_minutiae(5);
  const fp::test::SpectralFinger field = fp::test::spectral_finger(1);
  const Bytes a_bytes = fusion_of(finger, field, upright());
  qmx_template* a = template_of(a_bytes);
  struct Case {
    int rotation;  // 512 a turn
    double dx, dy;
    int x_offset, y_offset;
    size_t probe_minutiae;  // few: the cards cannot fix the pose
    int32_t size_id, r360, full_search;
    bool card_pose;
  } cases[] = {
      {0, 10, -8, 0, 0, 64, 6, 0, 0, true},     {12, 10, -8, 0, 0, 64, 6, 0, 0, true},
      {-20, -14, 6, 5, -7, 64, 6, 1, 0, true},  {16, 6, 12, -6, 4, 64, 9, 1, 0, true},
      {12, 10, -8, 0, 0, 5, 6, 0, 0, false},    {-16, -9, 7, 8, -6, 5, 6, 1, 0, false},
      {-16, -9, 7, -7, 6, 5, 3, 0, 1, false},   // other sizes search only when asked to
      {20, 8, 8, 3, 3, 64, 3, 0, 0, true},
  };
  // Each case moves the same finger and builds B with the case's minutia cap. It then runs the qor
  // verifier under that case's size, 360 and full-search settings.
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "rotation " << k.rotation << " offsets " << k.x_offset << "," << k.y_offset
                                    << " size " << k.size_id);
    Touch t = moved(k.rotation, k.dx, k.dy, k.x_offset, k.y_offset);
    t.max_minutiae = k.probe_minutiae;
    qmx_template* b = template_of(fusion_of(finger, field, t));
    qmx_context* c = context_of(k.size_id, k.r360);
    // Only the size-3 case without the 360 flag sets the full search.
    qmx_context_set_int(c, "qor.fsearch", k.full_search);
    const Expected e = expected_pose(t);
    const Outcome r = run(c, a, b);
    ASSERT_EQ(r.rc, 0);
    // The qor verifier's feature vector has 30 entries.
    ASSERT_EQ(r.f.size(), 30u);
    // With 64 probe minutiae, feature 2 reaches 8 or more. With 5 minutiae it cannot.
    EXPECT_EQ(r.f[2] >= 8, k.probe_minutiae > 8);  // matched minutiae pairs
    // The difference is wrapped to 8 bits, so angles of 127 and -127 count as 2 steps apart.
    EXPECT_LE(std::abs(static_cast<int8_t>(r.angle - e.angle)), 2) << r.angle << " vs " << e.angle;
    // Over the window, the transform lays A's pixels within a few pixels of
    // where the motion put them (cards keep 0.1 mm and 1/64 turn).
    EXPECT_LT(pose_error(r, e), 5.0) << r.dx << "," << r.dy << "," << r.angle << " vs " << e.dx << "," << e.dy
                                     << "," << e.angle;
    // card_pose is set only in the cases with 64 probe minutiae.
    if (k.card_pose) {
      // The block maps were scored at the card pose: it comes back whole.
      EXPECT_LE(r.f[26], 1);
      EXPECT_EQ(r.f[27], 0);
    }
    qmx_context_release(c);
    qmx_template_release(b);
  }
  qmx_template_release(a);
}

// Rebuilds the qor features from their sources. Features 0 to 8 come from the card comparison, 9
// to 25 from the block-map match at the card pose, and 28 and 29 from the two qualities.
TEST_F(QorVerifier, FeaturesInTheirOrder) {
  const std::vector<Minutia> finger = finger_minutiae(8);
  const fp::test::SpectralFinger field = fp::test::spectral_finger(2);
  Touch ta = upright();
  ta.quality = 72;
  Touch tb = moved(10, 6, -4, 2, -3);
  tb.quality = 45;
  const Bytes a_bytes = fusion_of(finger, field, ta), b_bytes = fusion_of(finger, field, tb);
  qmx_template* a = template_of(a_bytes);
  qmx_template* b = template_of(b_bytes);
  qmx_context* c = context_of(6, 0);
  const Outcome r = run(c, a, b);
  ASSERT_EQ(r.rc, 0);

  // The cards, compared directly (the fusion template is its own card).
  uint16_t moc[11] = {0, 10};
  qmx_moc_pose moc_pose{};
  // The card score lands in moc[0] and eight more values in moc[3] to moc[10]. These must equal
  // feature 0 and features 1 to 8.
  ASSERT_EQ(qmx_moc_enroll_verify(a_bytes.data(), static_cast<uint32_t>(a_bytes.size()), b_bytes.data(),
                                  static_cast<uint32_t>(b_bytes.size()), &moc_pose, 0, nullptr, moc, 2),
            0);
  EXPECT_EQ(r.f[0], moc[0]);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r.f[1 + i], moc[3 + i]) << i;

  // The block maps at the card pose in the maps' frames.
  tlv_element ca{}, cb{};
  // Takes the block-map part out of each fusion template so the maps can be matched outside the
  // verifier.
  ASSERT_EQ(qmx_fusion_to_parts(a_bytes.data(), static_cast<uint32_t>(a_bytes.size()), nullptr, &ca, nullptr, nullptr), 0);
  ASSERT_EQ(qmx_fusion_to_parts(b_bytes.data(), static_cast<uint32_t>(b_bytes.size()), nullptr, &cb, nullptr, nullptr), 0);
  uint8_t *ma = nullptr, *mb = nullptr;
  uint32_t la = 0, lb = 0;
  int ya = 0, xa = 0, yb = 0, xb = 0;
  ASSERT_EQ(qmx_fusion_spectral_to_matcher(ca.value, ca.length, &ma, &la, &ya, &xa, nullptr, nullptr, 1, nullptr,
                                           nullptr),
            0);
  ASSERT_EQ(qmx_fusion_spectral_to_matcher(cb.value, cb.length, &mb, &lb, &yb, &xb, nullptr, nullptr, 1, nullptr,
                                           nullptr),
            0);
  // A's map frame starts at its image origin. B's frame is offset by the (2, -3) given to moved.
  EXPECT_EQ(xa, 0);
  EXPECT_EQ(ya, 0);
  EXPECT_EQ(xb, 2);
  EXPECT_EQ(yb, -3);
  // A's grid starts at its image origin: the card pose, in pixels, moves into
  // the maps' frames by B's offset alone.
  qmx_spectral_pose pose{moc_pose.rotation, moc_pose.dx * 197 / 100 - xb, moc_pose.dy * 197 / 100 - yb};
  const uint32_t flags = QMX_SPECTRAL_AT_POSE | QMX_SPECTRAL_EXTRA | QMX_SPECTRAL_RAW_SCORE |
                         QMX_SPECTRAL_NO_SAMPLING | QMX_SPECTRAL_WIDE_FINE;
  // moc[4] is what feature 2 reports, the matched minutia pairs. At 8 or more, the first test
  // expects the card pose to come back whole, which this comparison assumes.
  ASSERT_GE(moc[4], 8);
  // The matcher sizes the work buffer for these two maps and flags.
  std::vector<uint8_t> work(qmx_spectral_match_required_mem(ma, la, mb, lb, flags));
  uint16_t spectral[19] = {0, 18};
  ASSERT_EQ(qmx_spectral_match(work.data(), static_cast<uint32_t>(work.size()), ma, la, mb, lb, 0, spectral, nullptr,
                               &pose, flags),
            0);
  tee_heap_free(ma);
  tee_heap_free(mb);
  // The larger quality is above 60: 25 sqrt(72) + 0.5 = 212.6.
  EXPECT_EQ(r.f[9], spectral[0] * 232 / static_cast<int>(std::floor(25 * std::sqrt(72.0) + 0.5)));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(r.f[10 + i], spectral[3 + i]) << i;
  // Feature 28 is the quality gap, 72 - 45 = 27.
  EXPECT_EQ(r.f[28], 72 - 45);
  // Feature 29 comes from the larger quality: floor(sqrt(6400 - 64 * 72)) = floor(sqrt(1792)) =
  // 42.
  EXPECT_EQ(r.f[29], static_cast<uint16_t>(std::floor(std::sqrt(6400.0 - 64 * 72))));
  qmx_context_release(c);
  qmx_template_release(a);
  qmx_template_release(b);
}

TEST_F(QorVerifier, QualitiesAreHeldToTheirRangeAndLowOnesScaleTheScoreBy232Over194) {
  const std::vector<Minutia> finger = finger_minutiae(8);
  const fp::test::SpectralFinger field = fp::test::spectral_finger(2);
  qmx_context* c = context_of(6, 0);
  // Qualities above 100 count as 100. So 255 against 30 gives a norm of 25 sqrt(100) + 0.5 = 250,
  // a gap of 70 and a width of sqrt(6400 - 6400) = 0. Below 60 the norm stays at 194, while 50
  // still gives a width of floor(sqrt(6400 - 3200)) = 56.
  struct Case {
    int qa, qb;
    uint32_t norm;  // 25 sqrt(q) + 0.5 of the larger, 60 at least
    uint16_t q, w;
  } cases[] = {{50, 40, 194, 10, 56}, {60, 0, 194, 60, 50}, {255, 30, 250, 70, 0}, {255, 255, 250, 0, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.qa << " " << k.qb);
    Touch ta = upright(), tb = moved(8, 4, -4, 0, 0);
    ta.quality = k.qa;
    tb.quality = k.qb;
    qmx_template* a = template_of(fusion_of(finger, field, ta));
    qmx_template* b = template_of(fusion_of(finger, field, tb));
    // The raw spectral score, with the qualities out of the way.
    ta.quality = tb.quality = 0;
    qmx_template* a0 = template_of(fusion_of(finger, field, ta));
    qmx_template* b0 = template_of(fusion_of(finger, field, tb));
    const Outcome r = run(c, a, b), r0 = run(c, a0, b0);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r0.rc, 0);
    const uint32_t raw_times_232 = static_cast<uint32_t>(r0.f[9]) * 194;  // at quality 0 the divisor is 194 too
    // The tolerance is one step plus 194/norm, which covers the rounding lost when the quality-0
    // feature is scaled back.
    EXPECT_NEAR(r.f[9], raw_times_232 / k.norm, 1.0 + 194.0 / k.norm);
    EXPECT_EQ(r.f[28], k.q);
    EXPECT_EQ(r.f[29], k.w);
    for (qmx_template* t : {a, b, a0, b0}) qmx_template_release(t);
  }
  qmx_context_release(c);
}

// The impostor uses other minutiae and another block-map field under the same motion, so only the
// finger differs.
TEST_F(QorVerifier, GenuinePairsScoreAboveImpostors) {
  const fp::test::SpectralFinger field = fp::test::spectral_finger(1);
  const std::vector<Minutia> finger = finger_minutiae(5);
  qmx_template* a = template_of(fusion_of(finger, field, upright()));
  qmx_template* genuine = template_of(fusion_of(finger, field, moved(14, 9, -6, 0, 0)));
  qmx_template* impostor =
      template_of(fusion_of(finger_minutiae(77), fp::test::spectral_finger(3), moved(14, 9, -6, 0, 0)));
  // A linear model on the two scores.
  static qmx_feature_model rows[30] = {};
  // Only rows 0 and 9 are filled, the features of the card score and the scaled block-map score.
  // Every other row stays zero.
  rows[0] = {0, 65535, 0, 200u << 16, 100, 0};
  rows[9] = {0, 65535, 0, 2000u << 16, 100, 0};
  static const qmx_verifier_model model = {&qmx_verifier_qor, 0, 30, rows, nullptr, 1, nullptr};
  // The genuine pair must win both with and without the 360 flag.
  for (int32_t r360 : {0, 1}) {
    qmx_context* c = context_of(6, r360);
    const Outcome g = run(c, a, genuine), i = run(c, a, impostor);
    ASSERT_EQ(g.rc, 0);
    ASSERT_EQ(i.rc, 0);
    EXPECT_GT(g.f[0], 4 * i.f[0] + 100);
    EXPECT_GT(g.f[9], i.f[9]);
    uint16_t sg = 0, si = 0;
    qmx_transform* t = nullptr;
    // The full run through the model must order the pair the same way. Each run hands back a
    // transform, which is released at once.
    ASSERT_EQ(qmx_verifier_run(c, &qmx_verifier_qor, &model, a, genuine, &sg, &t), 0);
    qmx_transform_release(t);
    ASSERT_EQ(qmx_verifier_run(c, &qmx_verifier_qor, &model, a, impostor, &si, &t), 0);
    qmx_transform_release(t);
    EXPECT_GT(sg, si);
    qmx_context_release(c);
  }
  // The alternative keeps the fine maps: same cards, its own spectral values.
  qmx_context* c = context_of(6, 0);
  // The alternative is compared only on feature 0, the card score it shares.
  const Outcome alt = run(c, a, genuine, qmx_verifier_spectral_match_alt);
  ASSERT_EQ(alt.rc, 0);
  EXPECT_EQ(alt.f[0], run(c, a, genuine).f[0]);
  qmx_context_release(c);
  for (qmx_template* t : {a, genuine, impostor}) qmx_template_release(t);
}

TEST_F(QorVerifier, MissingPartsAndMemoryFailures) {
  const std::vector<Minutia> finger = finger_minutiae(5);
  const fp::test::SpectralFinger field = fp::test::spectral_finger(1);
  qmx_template* a = template_of(fusion_of(finger, field, upright()));
  qmx_template* b = template_of(fusion_of(finger, field, moved(10, 4, 4, 0, 0)));
  const uint8_t junk[4] = {1, 2, 3, 4};
  qmx_template* other = qmx_template_create('M', junk, 4);
  qmx_context* c = context_of(6, 1);
  // A template with no fusion part on either side gives 3.
  EXPECT_EQ(run(c, a, other).rc, 3);
  EXPECT_EQ(run(c, other, b).rc, 3);
  // An incoming transform is released.
  uint16_t* f = nullptr;
  uint8_t type = 0;
  qmx_transform* t = qmx_transform_create_500dpi(1, 2, 3);
  ASSERT_EQ(qmx_verifier_spectral_match(c, a, b, &f, &type, &t), 0);
  tee_heap_free(f);
  // Only the returned transform is released here. The heap count in TearDown shows that the
  // incoming one did not survive the call.
  qmx_transform_release(t);
  // Each failing run must leave neither features nor a transform. A successful run must not leave
  // both null, and the check callback expects 9 from each failed run.
  const int runs = fp::test::sweep_allocation_failures(
      [&] {
        uint16_t* features = nullptr;
        uint8_t score_type = 0;
        qmx_transform* out = nullptr;
        const int rc = qmx_verifier_spectral_match(c, a, b, &features, &score_type, &out);
        EXPECT_EQ(rc != 0, features == nullptr && out == nullptr);
        tee_heap_free(features);
        qmx_transform_release(out);
        return rc;
      },
      [](int, int rc) { EXPECT_EQ(rc, 9); });
  EXPECT_GE(runs, 5);
  qmx_context_release(c);
  for (qmx_template* x : {a, b, other}) qmx_template_release(x);
}

TEST_F(QorVerifier, QuickVerifierOnBlockMapTemplatesAndOnFusionParts) {
  // Two 'B' templates: the histograms alone, whatever the lengths.
  fp::test::SpectralTouch up;
  // A 'B' template holds a whole matcher template. The second one is coarse-only and turned, so
  // the two lengths differ.
  Bytes m1 = fp::test::make_spectral_template(fp::test::spectral_finger(1), up);
  up.fine = false;
  Bytes m2 = fp::test::make_spectral_template(fp::test::spectral_finger(1), fp::test::turned_touch(up, 20, 6, 6));
  qmx_template* b1 = template_of(m1, 'B');
  qmx_template* b2 = template_of(m2, 'B');
  uint16_t out[2] = {};
  ASSERT_EQ(qmx_spectral_quick_match(m1.data(), static_cast<uint32_t>(m1.size()), m2.data(),
                                     static_cast<uint32_t>(m2.size()), out),
            0);
  // For 'B' templates the quick verifier returns the two histogram values and a zero third
  // feature.
  Outcome r = run(nullptr, b1, b2, qmx_verifier_quick_match);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.f, (std::vector<uint16_t>{out[0], out[1], 0}));
  EXPECT_GT(out[0], 0);

  // Fusion parts: long and short block maps of one finger decode alike; the
  // third feature falls with the parts' length gap and stops at 0.
  const std::vector<Minutia> finger = finger_minutiae(5);
  const fp::test::SpectralFinger field = fp::test::spectral_finger(1);
  Touch longer = upright(), shorter = upright();
  shorter.fine = false;
  Touch noisy = upright();
  fp::test::SpectralFinger field2 = field;
  field2.noise_seed = 5;
  qmx_template* l = template_of(fusion_of(finger, field, longer));
  qmx_template* s = template_of(fusion_of(finger, field, shorter));
  qmx_template* n = template_of(fusion_of(finger, field2, noisy));
  // The length of each template's 'B' part, the block map inside the fusion template.
  auto part_length = [](qmx_template* t) {
    const uint8_t* d = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(qmx_template_get_part(t, 'B', &d, &len), 0);
    return static_cast<int>(len);
  };
  // The long and short parts differ by 400 or more bytes, past the 300 limit, so the third feature
  // stops at 0.
  ASSERT_GE(part_length(l) - part_length(s), 400);
  r = run(nullptr, l, s, qmx_verifier_quick_match);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.f[2], 0);
  r = run(nullptr, l, n, qmx_verifier_quick_match);
  ASSERT_EQ(r.rc, 0);
  const int gap = std::abs(part_length(l) - part_length(n));
  ASSERT_LT(gap, 300);
  // Below 300 the third feature is 300 minus the gap: a 40-byte gap gives 260.
  EXPECT_EQ(r.f[2], 300 - gap);
  r = run(nullptr, l, l, qmx_verifier_quick_match);
  EXPECT_EQ(r.f[2], 300);
  // A 'B' template's bytes are a matcher template, not a fusion block map.
  EXPECT_EQ(run(nullptr, b1, l, qmx_verifier_quick_match).rc, 3);

  // Under injected allocation failures the quick match must report 9.
  fp::test::sweep_allocation_failures(
      [&] {
        uint16_t* features = nullptr;
        uint8_t type = 0;
        const int rc = qmx_verifier_quick_match(nullptr, l, n, &features, &type, nullptr);
        tee_heap_free(features);
        return rc;
      },
      [](int, int rc) { EXPECT_EQ(rc, 9); });
  for (qmx_template* t : {b1, b2, l, s, n}) qmx_template_release(t);
}

TEST_F(QorVerifier, DecideSlots) {
  uint16_t score = 7;
  const uint16_t three[3] = {100, 200, 300};
  // Type 3 scores (f2 + f1) * 3 + f0 * 2: (300 + 200) * 3 + 100 * 2 = 1700.
  EXPECT_EQ(qmx_verifier_decide_type3(nullptr, nullptr, nullptr, three, 3, nullptr, &score), 0);
  EXPECT_EQ(score, (300 + 200) * 3 + 100 * 2);
  const uint16_t top[3] = {65535, 65535, 65535};
  EXPECT_EQ(qmx_verifier_decide_type3(nullptr, nullptr, nullptr, top, 3, nullptr, &score), 0);
  // The result is held at 65535: three features of 65535 give 65535, not their weighted sum.
  EXPECT_EQ(score, 65535);
  // Any feature count other than 3 is refused with 17.
  EXPECT_EQ(qmx_verifier_decide_type3(nullptr, nullptr, nullptr, three, 4, nullptr, &score), 17);

  std::vector<uint16_t> f(61, 0);
  static qmx_feature_model rows[61];
  // Every row holds the same six values.
  for (auto& row : rows) row = {0, 1000, 100u << 16, 50u << 16, 30, 10};
  static const qmx_verifier_model quadratic = {&qmx_verifier_qor, 0, 30, nullptr, rows, 0, nullptr};
  static const qmx_verifier_model linear = {&qmx_verifier_qor, 0, 30, rows, nullptr, 1, nullptr};
  // This model has neither a linear nor a quadratic table.
  static const qmx_verifier_model empty = {&qmx_verifier_qor, 0, 30, nullptr, nullptr, 1, nullptr};
  // Type 30: nothing found by either matcher scores 0 without the model.
  EXPECT_EQ(qmx_verifier_decide_type30(nullptr, nullptr, nullptr, f.data(), 30, &quadratic, &score), 0);
  EXPECT_EQ(score, 0);
  // A model with neither table returns 1, even when all features are zero.
  EXPECT_EQ(qmx_verifier_decide_type30(nullptr, nullptr, nullptr, f.data(), 30, &empty, &score), 1);
  // A type other than 30 is refused with 17.
  EXPECT_EQ(qmx_verifier_decide_type30(nullptr, nullptr, nullptr, f.data(), 29, &quadratic, &score), 17);
  // Features become 37 * i mod 400: feature 11 is 407 mod 400 = 7, so all but feature 0 are
  // non-zero.
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint16_t>(37 * i % 400);
  EXPECT_EQ(qmx_verifier_decide_type30(nullptr, nullptr, nullptr, f.data(), 30, &quadratic, &score), 0);
  // The quadratic model's score matches the feature-model score with only the quadratic table and
  // mode 0. The linear model uses mode 1.
  EXPECT_EQ(score, qmx_feature_model_score(f.data(), nullptr, rows, 30, 0));
  EXPECT_EQ(qmx_verifier_decide_type30(nullptr, nullptr, nullptr, f.data(), 30, &linear, &score), 0);
  EXPECT_EQ(score, qmx_feature_model_score(f.data(), rows, nullptr, 30, 1));
  struct Slot {
    int (*decide)(qmx_context*, qmx_template*, qmx_template*, const uint16_t*, uint8_t, const qmx_verifier_model*,
                  uint16_t*);
    uint8_t type;
  } slots[] = {{qmx_verifier_decide_type4, 4}, {qmx_verifier_decide_type57, 57}, {qmx_verifier_decide_type61, 61}};
  // Types 4, 57 and 61 accept only their own type and score through the quadratic table. They
  // refuse a model without that table, or no model at all, with 18.
  for (const Slot& s : slots) {
    EXPECT_EQ(s.decide(nullptr, nullptr, nullptr, f.data(), s.type, &quadratic, &score), 0);
    EXPECT_EQ(score, qmx_feature_model_score(f.data(), nullptr, rows, s.type, 0));
    EXPECT_EQ(s.decide(nullptr, nullptr, nullptr, f.data(), s.type, &empty, &score), 18);
    EXPECT_EQ(s.decide(nullptr, nullptr, nullptr, f.data(), s.type, nullptr, &score), 18);
    EXPECT_EQ(s.decide(nullptr, nullptr, nullptr, f.data(), static_cast<uint8_t>(s.type + 1), &quadratic, &score),
              17);
  }
  // The score is preset to 9, so the check below shows that the none slot writes 0.
  score = 9;
  EXPECT_EQ(qmx_verifier_decide_none(nullptr, nullptr, nullptr, f.data(), 27, &quadratic, &score), 1);
  EXPECT_EQ(score, 0);
}

}  // namespace
