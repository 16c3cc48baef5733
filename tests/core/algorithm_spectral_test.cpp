// The spectral stage's verifiers on spectral maps extracted from touches of
// the board's finger model, and the decision verifiers that chain the qor,
// spectral and keypoint comparisons.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_image.h"
#include "qmx_math.h"
#include "qmx_multipart.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "qmx_verifier.h"
#include "sim/fp_finger.h"
#include "tarro_test_util.h"
#include "tee/heap.h"
#include "test_support.h"
#include "verifier_templates.h"

namespace {

using verifier_templates::Bytes;
// Renders touches of a simulated finger, extracts their 'M' spectral maps, and checks that the vyn
// stage match moves a starting alignment toward the motion fitted from the finger model, while
// scoring a genuine pair above a different finger. true_motion gives the reference alignment by a
// least-squares fit, transform_of turns it, with chosen errors, into a starting qmx_transform, and
// motion_error measures how far a transform lies from it. A second test builds three-part
// containers and checks that the vyn and tarro decision verifiers concatenate the qor, spectral
// and keypoint stages' features in that order and hand out the vyn alignment. Both tests sweep
// allocation failures, and the fixture checks the TEE heap for leaks.
const double kPi = 3.14159265358979323846;

// Records the TEE heap's live allocation count before each test and fails the test if it differs
// afterwards, so every template, transform and feature array a test makes must be released.
class SpectralVerifier : public ::testing::Test {
 protected:
  void SetUp() override { live_ = tee_heap_live_count(); }
  void TearDown() override { EXPECT_EQ(tee_heap_live_count(), live_) << "leak"; }
  size_t live_ = 0;
};

// Pixel size of every rendered touch; spectral_map, true_motion and motion_error all work on this
// grid.
constexpr uint16_t kRows = 112, kCols = 88;

// The touch seed follows from the rotation and x offset, so pose_of(7000, 350, -250) gets seed
// 7000 + 350 + 7 = 7357, and two poses with equal sums share a seed.
fp_sim_pose pose_of(int32_t rotation_mdeg, int32_t x_um, int32_t y_um) {
  fp_sim_pose p;
  fp_sim_pose_init(&p);
  p.rotation_mdeg = rotation_mdeg;
  p.x_um = x_um;
  p.y_um = y_um;
  p.touch_seed = static_cast<uint32_t>(rotation_mdeg + x_um + 7);
  return p;
}

// The spectral map of a touch, at the extractor's resolution.
qmx_template* spectral_map(qmx_context* c, uint32_t seed, const fp_sim_pose& pose) {
  // The finger model is released as soon as its grey touch is rendered; only the pixel buffer is
  // used afterwards.
  fp_finger* f = fp_finger_create(seed);
  std::vector<uint8_t> pixels(static_cast<size_t>(kRows) * kCols);
  fp_finger_touch_grey(f, &pose, kRows, kCols, pixels.data());
  fp_finger_release(f);
  // The touch is wrapped at 508 by 508 dpi, and the extractor's geometry then names the resolution
  // and size it wants, to which the image is resized before extraction.
  qmx_image* image = qmx_image_create(kRows, kCols, 508, 508, pixels.data(), 0);
  uint16_t h = 0, v = 0, r = 0, cc = 0;
  qmx_spectral_extractor.geometry(c, 508, 508, kRows, kCols, &h, &v, &r, &cc);
  qmx_image* resized = qmx_image_resize(image, r, cc, h, v);
  qmx_template* tpl = nullptr;
  // A failed extraction is recorded here and the returned pointer may be null, which the callers
  // catch with ASSERT_TRUE.
  EXPECT_EQ(qmx_spectral_extractor.extract(c, resized, nullptr, 'M', &tpl), 0);
  // Both images go here, leaving the template as the only thing the caller must free.
  qmx_image_release(resized);
  qmx_image_release(image);
  return tpl;
}

// The rigid motion from touch A's pixels to touch B's of one finger, fitted in
// double precision through the finger model's own mapping, in pixels at
// `dpi` (the touches are at 508).
struct Motion {
  // angle is in radians; dx and dy are in pixels at the dpi given to true_motion.
  double angle, dx, dy;
};
Motion true_motion(uint32_t seed, const fp_sim_pose& a, const fp_sim_pose& b, double dpi) {
  fp_finger* f = fp_finger_create(seed);
  const double scale = dpi / 508.0;
  std::vector<double> ax, ay, bx, by;
  // Samples touch A every 16 pixels from 8, which gives 7 rows (8 to 104) by 5 columns (8 to 72),
  // 35 points, each mapped through the master print into touch B.
  for (int y = 8; y < kRows; y += 16) {
    for (int x = 8; x < kCols; x += 16) {
      double mx = 0, my = 0, sx = 0, sy = 0;
      fp_finger_touch_to_master(f, &a, kRows, kCols, x, y, &mx, &my);
      fp_finger_master_to_touch(f, &b, kRows, kCols, mx, my, &sx, &sy);
      // Both point sets are scaled from 508 dpi to dpi, so at 500 every coordinate shrinks by
      // 500/508.
      ax.push_back(x * scale), ay.push_back(y * scale), bx.push_back(sx * scale), by.push_back(sy * scale);
    }
  }
  fp_finger_release(f);
  // Centroids of both sets; subtracting them lets the rotation be fitted apart from the
  // translation.
  double mxa = 0, mya = 0, mxb = 0, myb = 0;
  const double n = static_cast<double>(ax.size());
  for (size_t i = 0; i < ax.size(); ++i) mxa += ax[i], mya += ay[i], mxb += bx[i], myb += by[i];
  mxa /= n, mya /= n, mxb /= n, myb /= n;
  // dot and cross sum the cosine and sine parts between centred pairs, so atan2(cross, dot) is the
  // least-squares rotation from A to B.
  double dot = 0, cross = 0;
  for (size_t i = 0; i < ax.size(); ++i) {
    const double ux = ax[i] - mxa, uy = ay[i] - mya, vx = bx[i] - mxb, vy = by[i] - myb;
    dot += ux * vx + uy * vy;
    cross += ux * vy - uy * vx;
  }
  const double th = std::atan2(cross, dot);
  // The translation carries A's centroid, turned by th, onto B's centroid.
  return {th, mxb - (std::cos(th) * mxa - std::sin(th) * mya), myb - (std::sin(th) * mxa + std::cos(th) * mya)};
}

// Root mean square distance over touch A between the transform's and the
// motion's images of its pixels (pixels at the transform's resolution).
double motion_error(const qmx_transform* t, const Motion& m, int32_t dpi) {
  int16_t dx = 0, dy = 0;
  uint8_t angle = 0;
  // The transform is read at the same dpi as the Motion, so both work in the same pixels.
  qmx_transform_get(t, &dx, &dy, &angle, dpi);
  // The angle byte has 256 steps per turn: 64 is a quarter turn, pi/2.
  const double th = angle * 2 * kPi / 256, scale = dpi / 508.0;
  double sum = 0;
  int n = 0;
  // Evaluates both motions on an 8-pixel grid, 14 rows by 11 columns, 154 points, and returns the
  // root of the mean squared distance between the two images of each point.
  for (int y = 0; y < kRows; y += 8) {
    for (int x = 0; x < kCols; x += 8) {
      const double px = x * scale, py = y * scale;
      const double x1 = std::cos(th) * px - std::sin(th) * py + dx, y1 = std::sin(th) * px + std::cos(th) * py + dy;
      const double x2 = std::cos(m.angle) * px - std::sin(m.angle) * py + m.dx;
      const double y2 = std::sin(m.angle) * px + std::cos(m.angle) * py + m.dy;
      sum += (x1 - x2) * (x1 - x2) + (y1 - y2) * (y1 - y2);
      ++n;
    }
  }
  return std::sqrt(sum / n);
}

qmx_transform* transform_of(const Motion& m, double angle_error, double dx_error, double dy_error, int32_t dpi) {
  // Converts radians to the 256-step byte, wrapping negatives: -0.05 rad gives lround(-2.04) = -2,
  // and ((-2 % 256) + 256) % 256 = 254.
  const long angle = std::lround((m.angle + angle_error) * 128 / kPi);
  return qmx_transform_create(static_cast<int16_t>(std::lround(m.dx + dx_error)),
                              static_cast<int16_t>(std::lround(m.dy + dy_error)),
                              static_cast<uint8_t>(((angle % 256) + 256) % 256), static_cast<int16_t>(dpi));
}

TEST_F(SpectralVerifier, StageMatchRefinesTheAlignmentOfTheStagesBefore) {
  qmx_context* c = qmx_context_create();
  // The extractor's dpi, 500 unless the context says otherwise, sets the pixel scale of the
  // reference motion.
  const int32_t dpi = qmx_context_get_int(c, "qmx.extractor.dpi", 500);
  // Touch B is turned and shifted against A; other uses finger seed 18 at B's pose, so only the
  // finger differs.
  const fp_sim_pose pa = pose_of(0, 0, 0), pb = pose_of(7000, 350, -250);
  qmx_template* a = spectral_map(c, 17, pa);
  qmx_template* b = spectral_map(c, 17, pb);
  qmx_template* other = spectral_map(c, 18, pb);
  ASSERT_TRUE(a && b && other);
  const Motion truth = true_motion(17, pa, pb, dpi);

  // Started some pixels and two steps off.
  qmx_transform* t = transform_of(truth, 2 * 2 * kPi / 256, 5, -4, dpi);
  // Measured before the call, because the call replaces t with its refined alignment.
  const double start_error = motion_error(t, truth, dpi);
  uint16_t* f = nullptr;
  uint8_t type = 0;
  // On success the stage hands out 27 features through f and type and writes its refined transform
  // back through t.
  ASSERT_EQ(qmx_verifier_vyn_stage_match(c, a, b, &f, &type, &t), 0);
  ASSERT_EQ(type, 27);
  ASSERT_NE(t, nullptr);
  EXPECT_LT(motion_error(t, truth, dpi), start_error / 2) << start_error;
  // f[0] is compared between the genuine pair and the other finger below.
  const uint16_t genuine = f[0];
  EXPECT_GT(genuine, 0);
  tee_heap_free(f);
  qmx_transform_release(t);

  // The same start against another finger scores less.
  t = transform_of(truth, 2 * 2 * kPi / 256, 5, -4, dpi);
  ASSERT_EQ(qmx_verifier_vyn_stage_match(c, a, other, &f, &type, &t), 0);
  EXPECT_LT(f[0], genuine);
  tee_heap_free(f);

  // It needs a start and spectral maps.
  qmx_transform* none = nullptr;
  // A null start and a null pointer to the start both give 1.
  EXPECT_EQ(qmx_verifier_vyn_stage_match(c, a, b, &f, &type, &none), 1);
  EXPECT_EQ(qmx_verifier_vyn_stage_match(c, a, b, &f, &type, nullptr), 1);
  const uint8_t byte = 0;
  qmx_template* not_m = qmx_template_create('O', &byte, 1);
  // A template of type 'O' where a spectral map is expected gives 3.
  EXPECT_EQ(qmx_verifier_vyn_stage_match(c, a, not_m, &f, &type, &t), 3);
  EXPECT_NE(t, nullptr);  // a failure leaves the caller's alignment

  // Each run builds its own start and returns 9 if that allocation fails; the stage must hand out
  // features exactly when it returns 0, and every failing run must end in 9.
  fp::test::sweep_allocation_failures(
      [&] {
        qmx_transform* start = transform_of(truth, 0, 2, 2, dpi);
        if (!start) return 9;
        uint16_t* features = nullptr;
        uint8_t count = 0;
        const int rc = qmx_verifier_vyn_stage_match(c, a, b, &features, &count, &start);
        EXPECT_EQ(rc != 0, features == nullptr);
        tee_heap_free(features);
        qmx_transform_release(start);
        return rc;
      },
      [](int, int rc) { EXPECT_EQ(rc, 9); });
  // Releases the alignment refined against the other finger, which the failed calls above left in
  // place.
  qmx_transform_release(t);
  for (qmx_template* x : {a, b, other, not_m}) qmx_template_release(x);
  qmx_context_release(c);
}

// A container of one touch: the fusion template of the synthetic finger, the
// spectral map of a board touch and a keypoint template, each moved the
// same way.
qmx_template* container(qmx_context* c, const verifier_templates::Touch& touch, const fp_sim_pose& pose,
                        const std::vector<tarro_keypoint>& keypoints) {
  using namespace verifier_templates;
  // Every container's fusion part comes from five minutiae and spectral finger 1 with the given
  // touch, so containers differ only by touch, pose and keypoints.
  const Bytes fusion = fusion_of(finger_minutiae(5), fp::test::spectral_finger(1), touch);
  qmx_template* cpart = qmx_template_create('C', fusion.data(), static_cast<uint32_t>(fusion.size()));
  qmx_template* mpart = spectral_map(c, 17, pose);
  // The keypoint part is encoded for a 120 by 120 area.
  const Bytes o = tarro_test::encode(120, 120, keypoints);
  qmx_template* opart = qmx_template_create('O', o.data(), static_cast<uint32_t>(o.size()));
  // Merging C with M and then with O builds the three-part container; the single parts and the
  // intermediate are released, leaving only the result to the caller.
  qmx_template* cm = qmx_multipart_merge(cpart, mpart);
  qmx_template* all = qmx_multipart_merge(cm, opart);
  for (qmx_template* x : {cpart, mpart, opart, cm}) qmx_template_release(x);
  return all;
}

struct Result {
  // rc starts at -1 so a Result no call filled never passes as success.
  int rc = -1;
  std::vector<uint16_t> f;
  int16_t dx = 0, dy = 0;
  uint8_t angle = 0;
};

Result match(int (*slot)(qmx_context*, qmx_template*, qmx_template*, uint16_t**, uint8_t*, qmx_transform**),
             qmx_context* c, qmx_template* a, qmx_template* b, const qmx_transform* start = nullptr) {
  // Runs the slot on a copy of start so the caller keeps its own transform; on success it keeps
  // the features and the alignment read at 500 dpi, then frees whatever the slot handed out.
  Result r;
  uint16_t* f = nullptr;
  uint8_t type = 0;
  qmx_transform* t = start ? qmx_transform_copy(start) : nullptr;
  r.rc = slot(c, a, b, &f, &type, &t);
  if (r.rc == 0) {
    // type is the feature count here, so f[0] through f[type - 1] are copied.
    r.f.assign(f, f + type);
    qmx_transform_get(t, &r.dx, &r.dy, &r.angle, 500);
  }
  tee_heap_free(f);
  qmx_transform_release(t);
  return r;
}

TEST_F(SpectralVerifier, DecisionVerifiersConcatenateTheStagesFeatures) {
  qmx_context* c = qmx_context_create();
  qmx_context_set_int(c, "qmx.algorithm.sensor_size", 6);
  std::vector<tarro_keypoint> ka, kb;
  // B's keypoints are A's moved by 4, -3 and turned by angle step 5.
  const int16_t cs = qmx_cos_(5), sn = qmx_sin_(5);
  // Forty keypoints spread over 20 to 99 by the multipliers 37 and 53; for i = 1 that is (57, 73)
  // with id 2.
  for (uint32_t i = 0; i < 40; ++i) {
    const tarro_keypoint k = tarro_test::keypoint(static_cast<uint16_t>(20 + (i * 37) % 80),
                                                  static_cast<uint16_t>(20 + (i * 53) % 80), i + 1);
    ka.push_back(k);
    kb.push_back(tarro_test::moved(k, 4, -3, cs, sn));
  }
  verifier_templates::Touch up;
  verifier_templates::Touch moved = up;
  // The moved touch turns the spectral finger's touch by 10, 6, -4, alongside B's pose below.
  moved.spectral = fp::test::turned_touch(up.spectral, 10, 6, -4);
  qmx_template* a = container(c, up, pose_of(0, 0, 0), ka);
  qmx_template* b = container(c, moved, pose_of(7000, 300, -200), kb);
  ASSERT_TRUE(a && b);

  // 57 = the qor match's 30, then the spectral stage's 27 on its alignment.
  const Result qor = match(qmx_verifier_spectral_match, c, a, b);
  ASSERT_EQ(qor.rc, 0);
  // The qor alignment is rebuilt at 500 dpi, the resolution match reads at, to start the spectral
  // stage on its own.
  qmx_transform* qor_t = qmx_transform_create(qor.dx, qor.dy, qor.angle, 500);
  const Result stage = match(qmx_verifier_vyn_stage_match, c, a, b, qor_t);
  ASSERT_EQ(stage.rc, 0);
  const Result vyn = match(qmx_verifier_vyn_match, c, a, b);
  ASSERT_EQ(vyn.rc, 0);
  ASSERT_EQ(vyn.f.size(), 57u);
  // The first 30 features must be the qor match's and the remaining 27 the stage's, in that order.
  EXPECT_EQ(std::vector<uint16_t>(vyn.f.begin(), vyn.f.begin() + 30), qor.f);
  EXPECT_EQ(std::vector<uint16_t>(vyn.f.begin() + 30, vyn.f.end()), stage.f);
  EXPECT_EQ(vyn.dx, stage.dx);
  EXPECT_EQ(vyn.dy, stage.dy);
  EXPECT_EQ(vyn.angle, stage.angle);

  // 61 = the vyn match's 57, then the keypoint stage's 4 on the vyn
  // alignment; the alignment handed out stays the vyn one.
  qmx_transform* vyn_t = qmx_transform_create(vyn.dx, vyn.dy, vyn.angle, 500);
  const Result keypoints = match(qmx_verifier_tarro_stage_match, c, a, b, vyn_t);
  ASSERT_EQ(keypoints.rc, 0);
  const Result tarro = match(qmx_verifier_tarro_match, c, a, b);
  ASSERT_EQ(tarro.rc, 0);
  ASSERT_EQ(tarro.f.size(), 61u);
  EXPECT_EQ(std::vector<uint16_t>(tarro.f.begin(), tarro.f.begin() + 57), vyn.f);
  EXPECT_EQ(std::vector<uint16_t>(tarro.f.begin() + 57, tarro.f.end()), keypoints.f);
  EXPECT_EQ(tarro.dx, vyn.dx);
  EXPECT_EQ(tarro.dy, vyn.dy);
  EXPECT_EQ(tarro.angle, vyn.angle);
  // The keypoint stage's own alignment must differ from the vyn one, or the check that tarro hands
  // out the vyn alignment would prove nothing; angle times 1000 plus dx folds both into one
  // number.
  EXPECT_NE(keypoints.angle * 1000 + keypoints.dx, tarro.angle * 1000 + tarro.dx);

  // A later stage that fails fails the chain: the qor match of a fusion
  // template alone works, its spectral stage finds no map.
  const Bytes fusion =
      verifier_templates::fusion_of(verifier_templates::finger_minutiae(5), fp::test::spectral_finger(1), moved);
  qmx_template* c_only = qmx_template_create('C', fusion.data(), static_cast<uint32_t>(fusion.size()));
  EXPECT_EQ(match(qmx_verifier_spectral_match, c, a, c_only).rc, 0);
  // Both chained verifiers give 3, the code for a template without a spectral map, though their
  // qor step succeeds.
  EXPECT_EQ(match(qmx_verifier_vyn_match, c, a, c_only).rc, 3);
  EXPECT_EQ(match(qmx_verifier_tarro_match, c, a, c_only).rc, 3);
  qmx_template_release(c_only);

  // For each chained verifier, a failing run must hand out neither features nor an alignment, and
  // every failing run must end in 9.
  for (auto slot : {qmx_verifier_vyn_match, qmx_verifier_tarro_match}) {
    fp::test::sweep_allocation_failures(
        [&] {
          uint16_t* f = nullptr;
          uint8_t type = 0;
          qmx_transform* t = nullptr;
          const int rc = slot(c, a, b, &f, &type, &t);
          EXPECT_EQ(rc != 0, f == nullptr && t == nullptr);
          tee_heap_free(f);
          qmx_transform_release(t);
          return rc;
        },
        [](int, int rc) { EXPECT_EQ(rc, 9); });
  }
  qmx_transform_release(qor_t);
  qmx_transform_release(vyn_t);
  qmx_template_release(a);
  qmx_template_release(b);
  qmx_context_release(c);
}

}  // namespace
