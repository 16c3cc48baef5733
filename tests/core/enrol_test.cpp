// The enrolment session on touches of the finger model, and the ground truth
// of the whole road: touches at known poses enrolled into a multitemplate
// whose stored alignments, alignment points and identification are checked
// against the finger model's own geometry in double precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "enrol_fixture.h"
#include "fixture_stage.h"
#include "formats_matchers/fmt_bytes.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_enrol.h"
#include "qmx_identify.h"
#include "qmx_image.h"
#include "qmx_link.h"
#include "qmx_match_result.h"
#include "qmx_multitemplate.h"
#include "qmx_multitemplate_update.h"
#include "qmx_template.h"
#include "qmx_template_store.h"
#include "qmx_transform.h"
#include "sim/fp_finger.h"
#include "sim/fp_image_file.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

using enrol_fixture::Variant;
using fp::test::FixtureTouch;

const double kPi = 3.14159265358979323846;

// ---- What the user interface sees ----

struct Seen {
  std::vector<int32_t> events;
  std::vector<bool> event_has_finger;
  std::vector<std::pair<uint32_t, uint32_t>> progress;
  int images = 0;
  qmx_image* last_mosaic = nullptr;
  // First tree of the last add: its templates.
  std::vector<const qmx_template*> first_tree;
};
Seen g_seen;

void on_event(qmx_context*, int32_t code, qmx_finger* finger) {
  g_seen.events.push_back(code);
  g_seen.event_has_finger.push_back(finger != nullptr);
}
int on_candidates(qmx_context*, qmx_enrol_tree* trees, uint32_t count) {
  g_seen.first_tree.clear();
  for (uint32_t i = 0; count && i < trees[0].count; ++i) g_seen.first_tree.push_back(trees[0].candidates[i].tpl);
  return 1;
}
void on_image(qmx_context*, qmx_image* mosaic) {
  g_seen.images++;
  g_seen.last_mosaic = mosaic;
}
void on_progress(qmx_context*, uint32_t accepted, uint32_t image_count) { g_seen.progress.push_back({accepted, image_count}); }

const qmx_gui_callbacks kCallbacks = {on_event, on_candidates, on_image, nullptr, on_progress};

// ---- Touches ----

struct Pose {
  int32_t x_um, y_um, rotation_mdeg;
};

fp_sim_pose pose_of(const Pose& p) {
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  pose.x_um = p.x_um;
  pose.y_um = p.y_um;
  pose.rotation_mdeg = p.rotation_mdeg;
  pose.distortion = 0;
  return pose;
}

// Eight touches of one finger around the centre, at least 20 pixels apart
// (one pixel is 50 um), and a ninth near the first one.
const Pose kEnrolPoses[8] = {{0, 0, 0},         {1500, 0, 5000},     {-1500, 500, -4000}, {0, 1500, 8000},
                             {700, -1500, -8000}, {-1200, -1200, 3000}, {1600, 1400, -3000}, {-1800, 1500, 6000}};
const Pose kProbePose = {300, -400, 2000};

class Session {
 public:
  Session(const Variant& v, qmx_image* base = nullptr, void (*tweak)(qmx_enrol_params*) = nullptr) : variant_(v) {
    context_ = qmx_context_create();
    algorithm_ = v.make(context_);
    if (tweak) tweak(qmx_algorithm_get_enrol_params(algorithm_));
    session_ = qmx_enrol_session_create_for_algorithm(algorithm_, nullptr, &kCallbacks, base);
  }
  ~Session() {
    qmx_enrol_destroy(session_);
    qmx_algorithm_release(algorithm_);
    qmx_context_release(context_);
  }
  int add(const FixtureTouch& touch, uint8_t* coverage = nullptr) {
    qmx_image* image = fp::test::fixture_image(touch);
    const int rc = qmx_enrol_add_image(session_, image, nullptr, coverage);
    qmx_image_release(image);
    return rc;
  }
  qmx_enrol_session* get() const { return session_; }
  qmx_algorithm* algorithm() const { return algorithm_; }
  const Variant& variant() const { return variant_; }

 private:
  Variant variant_;
  qmx_context* context_ = nullptr;
  qmx_algorithm* algorithm_ = nullptr;
  qmx_enrol_session* session_ = nullptr;
};

FixtureTouch touch(const Variant& v, uint32_t seed, const Pose& p) {
  return fp::test::fixture_touch(seed, pose_of(p), v.rows, v.cols);
}

// ---- Truth ----

struct Rigid {
  double angle;  // radians
  double dx, dy;
};

// The map of touch a's pixels onto touch b's (one finger, no distortion).
Rigid truth(uint32_t seed, const Variant& v, const Pose& a, const Pose& b) {
  fp_finger* finger = fp_finger_create(seed);
  const fp_sim_pose pa = pose_of(a), pb = pose_of(b);
  double q[2][2];
  const double p[2][2] = {{0, 0}, {100, 0}};
  for (int i = 0; i < 2; ++i) {
    double mx = 0, my = 0;
    fp_finger_touch_to_master(finger, &pa, v.rows, v.cols, p[i][0], p[i][1], &mx, &my);
    fp_finger_master_to_touch(finger, &pb, v.rows, v.cols, mx, my, &q[i][0], &q[i][1]);
  }
  fp_finger_release(finger);
  return {std::atan2(q[1][1] - q[0][1], q[1][0] - q[0][0]), q[0][0], q[0][1]};
}

int angle_steps(double radians) {
  long a = std::lround(radians * 128 / kPi);
  return static_cast<int>(((a % 256) + 256) % 256);
}

int angle_distance(int a, int b) {
  const int d = ((a - b) % 256 + 256) % 256;
  return d > 128 ? 256 - d : d;
}

struct Stored {
  int32_t key;
  int16_t dx, dy;
  uint8_t angle, flags, group;
};

std::vector<Stored> stored_alignments(qmx_template* p) {
  std::vector<Stored> out;
  qmx_multitemplate* mt = qmx_multitemplate_deserialize(p);
  if (!mt) return out;
  for (const qmx_store_node* node = mt->store->first; node; node = node->next) {
    uint16_t length = 0, glength = 0;
    const uint8_t* a = qmx_template_store_attr_get(mt->store, node->key, QMX_ATTR_ALIGNMENT, &length);
    const uint8_t* g = qmx_template_store_attr_get(mt->store, node->key, QMX_ATTR_GROUP, &glength);
    if (!a || length < 6 || !g || glength < 1) continue;
    out.push_back({node->key, static_cast<int16_t>(qmx_fmt::get_be16(a)), static_cast<int16_t>(qmx_fmt::get_be16(a + 2)),
                   a[4], a[5], g[0]});
  }
  qmx_multitemplate_release(mt);
  return out;
}

// ---- Ground truth ----

class GroundTruth : public ::testing::TestWithParam<Variant> {};

TEST_P(GroundTruth, EnrolledAlignmentsPointsAndTheProbeLieWhereTheFingerModelSays) {
  const Variant v = GetParam();
  const uint32_t seed = 20240;
  fp::test::fixture_registry_clear();
  std::vector<FixtureTouch> touches;
  for (const Pose& p : kEnrolPoses) touches.push_back(touch(v, seed, p));
  Session s(v);
  ASSERT_NE(s.get(), nullptr);
  for (const FixtureTouch& t : touches) ASSERT_EQ(s.add(t), 0);
  ASSERT_EQ(qmx_enrol_get_count(s.get()), 8u);
  qmx_template* p = nullptr;
  ASSERT_EQ(qmx_enrol_finalize(s.algorithm(), s.get(), &p), 0);

  // Keys 1..8 are the touches in enrolment order (none was dropped).
  const std::vector<Stored> stored = stored_alignments(p);
  ASSERT_EQ(stored.size(), 8u);
  int checked = 0;
  for (const Stored& root : stored) {
    if (root.dx || root.dy || root.angle) continue;
    for (const Stored& t : stored) {
      if (t.group != root.group || t.key == root.key) continue;
      // Stored: the group's frame (its root touch) onto the template.
      const Rigid r = truth(seed, v, kEnrolPoses[root.key - 1], kEnrolPoses[t.key - 1]);
      EXPECT_NEAR(t.dx, r.dx, 2.0) << "key " << t.key << " in the frame of key " << root.key;
      EXPECT_NEAR(t.dy, r.dy, 2.0) << "key " << t.key;
      EXPECT_LE(angle_distance(t.angle, angle_steps(r.angle)), 2) << "key " << t.key;
      ++checked;
    }
  }
  EXPECT_GE(checked, 6) << "most touches share the main group";

  // One minutia of the master seen in several touches: its alignment points
  // coincide in the group's frame.
  qmx_multitemplate* mt = qmx_multitemplate_deserialize(p);
  ASSERT_NE(mt, nullptr);
  std::vector<qmx_update_candidate*> candidates;
  for (uint32_t i = 0; i < 8; ++i) {
    qmx_update_candidate* c = qmx_update_candidate_from_store(mt->store, i);
    ASSERT_NE(c, nullptr);
    c->transform = qmx_transform_retain(c->stored_transform);
    ASSERT_EQ(qmx_update_candidate_points(c), 0);
    candidates.push_back(c);
  }
  fp_finger* finger = fp_finger_create(seed);
  std::vector<fp_finger_point> master(512);
  master.resize(fp_finger_minutiae(finger, master.data(), master.size()));
  const Stored* main_root = nullptr;
  for (const Stored& t : stored) {
    if (t.group == 0 && !t.dx && !t.dy && !t.angle) main_root = &t;
  }
  ASSERT_NE(main_root, nullptr);
  const fp_sim_pose root_pose = pose_of(kEnrolPoses[main_root->key - 1]);
  int best_seen = 0;
  for (const fp_finger_point& m : master) {
    double gx = 0, gy = 0;
    fp_finger_master_to_touch(finger, &root_pose, v.rows, v.cols, m.x, m.y, &gx, &gy);
    int seen = 0;
    double worst = 0;
    for (size_t i = 0; i < 8; ++i) {
      if (stored[i].group != 0) continue;
      const fp_sim_pose pose = pose_of(kEnrolPoses[stored[i].key - 1]);
      double tx = 0, ty = 0;
      fp_finger_master_to_touch(finger, &pose, v.rows, v.cols, m.x, m.y, &tx, &ty);
      if (tx < 4 || ty < 4 || tx > v.cols - 4 || ty > v.rows - 4) continue;
      double nearest = 1e9;
      for (uint32_t k = 0; k < candidates[i]->point_count; ++k) {
        nearest = std::min(nearest, std::hypot(candidates[i]->points[k].x - gx, candidates[i]->points[k].y - gy));
      }
      worst = std::max(worst, nearest);
      ++seen;
    }
    if (seen >= 4 && seen > best_seen) {
      best_seen = seen;
      EXPECT_LE(worst, 3.0) << "master minutia at (" << m.x << ", " << m.y << ") seen in " << seen << " touches";
    }
  }
  EXPECT_GE(best_seen, 4);
  fp_finger_release(finger);
  for (qmx_update_candidate* c : candidates) qmx_update_candidate_free(c);

  // The ninth touch identifies: its place in the group's frame and the
  // overlap with the matched template.
  const FixtureTouch probe_touch = touch(v, seed, kProbePose);
  qmx_image* probe = fp::test::fixture_image(probe_touch);
  qmx_match_result* result = nullptr;
  ASSERT_EQ(qmx_algorithm_verify_image_result(s.algorithm(), &p, 1, probe, 10, &result), 0);
  EXPECT_EQ(result->decision, 1);
  const Stored* matched = nullptr;
  for (const Stored& t : stored) {
    if (t.key == result->key) matched = &t;
  }
  ASSERT_NE(matched, nullptr);
  const Stored* group_root = nullptr;
  for (const Stored& t : stored) {
    if (t.group == matched->group && !t.dx && !t.dy && !t.angle) group_root = &t;
  }
  ASSERT_NE(group_root, nullptr);
  const Rigid placed = truth(seed, v, kEnrolPoses[group_root->key - 1], kProbePose);
  EXPECT_NEAR(qmx_transform_get_dx(result->transform), placed.dx, 2.0);
  EXPECT_NEAR(qmx_transform_get_dy(result->transform), placed.dy, 2.0);
  EXPECT_LE(angle_distance(qmx_transform_get_angle(result->transform), angle_steps(placed.angle)), 2);
  // Overlap: the matched touch's area placed on the probe's, double precision.
  const Rigid m = truth(seed, v, kEnrolPoses[matched->key - 1], kProbePose);
  const double c = std::cos(m.angle), sn = std::sin(m.angle);
  const double w = v.cols, h = v.rows;
  const double corners[4][2] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
  // Area inside the probe's rectangle by sampling a fine grid of the probe.
  int inside = 0, total = 0;
  for (double y = 0.25; y < h; y += 0.5) {
    for (double x = 0.25; x < w; x += 0.5) {
      // Back into the matched touch's frame.
      const double ux = x - m.dx, uy = y - m.dy;
      const double ax = c * ux + sn * uy, ay = -sn * ux + c * uy;
      inside += ax >= corners[0][0] && ax <= corners[2][0] && ay >= corners[0][1] && ay <= corners[2][1];
      ++total;
    }
  }
  const double expected_overlap = 100.0 * inside / total;
  EXPECT_EQ(result->probe_width, v.rows);
  EXPECT_EQ(result->probe_height, v.cols);
  EXPECT_NEAR(result->overlap, expected_overlap, 2.0);
  qmx_match_result_release(result);
  qmx_image_release(probe);
  qmx_multitemplate_release(mt);
  qmx_template_release(p);
}

INSTANTIATE_TEST_SUITE_P(Variants, GroundTruth, ::testing::ValuesIn(enrol_fixture::kVariants),
                         [](const ::testing::TestParamInfo<Variant>& p) { return std::string(p.param.name); });

// ---- Enrolment behaviour ----

class Enrolment : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    fp::test::fixture_registry_clear();
    g_seen = Seen{};
  }
};

TEST_P(Enrolment, EventsOfFirstSameAndUnlinkedTouches) {
  const Variant v = GetParam();
  Session s(v);
  const FixtureTouch first = touch(v, 11, kEnrolPoses[0]);
  ASSERT_EQ(s.add(first), 0);
  EXPECT_EQ(g_seen.events, (std::vector<int32_t>{QMX_ENROL_EVENT_EXTRACTED}));
  EXPECT_EQ(qmx_enrol_get_count(s.get()), 1u);

  // The same place again: rejected, not counted, and still 0.
  g_seen.events.clear();
  g_seen.event_has_finger.clear();
  ASSERT_EQ(s.add(first), 0);
  EXPECT_EQ(g_seen.events, (std::vector<int32_t>{QMX_ENROL_EVENT_EXTRACTED, QMX_ENROL_EVENT_DUPLICATE,
                                                 QMX_ENROL_EVENT_NOT_MOVED}));
  EXPECT_EQ(g_seen.event_has_finger, (std::vector<bool>{false, false, false}))
      << "the session's finger is NULL here; the duplicate event never carries one";
  EXPECT_EQ(qmx_enrol_get_count(s.get()), 1u);

  // Another finger links to nothing: accepted with 4104.
  g_seen.events.clear();
  ASSERT_EQ(s.add(touch(v, 99, kEnrolPoses[0])), 0);
  EXPECT_EQ(g_seen.events, (std::vector<int32_t>{QMX_ENROL_EVENT_EXTRACTED, QMX_ENROL_EVENT_NO_LINK}));
  EXPECT_EQ(qmx_enrol_get_count(s.get()), 2u);
  // A touch of the first finger elsewhere links: no event besides extraction.
  g_seen.events.clear();
  ASSERT_EQ(s.add(touch(v, 11, kEnrolPoses[1])), 0);
  EXPECT_EQ(g_seen.events, (std::vector<int32_t>{QMX_ENROL_EVENT_EXTRACTED}));
  EXPECT_EQ(g_seen.progress.back(), (std::pair<uint32_t, uint32_t>{3, 32}));
}

TEST_P(Enrolment, NearDuplicatesAllowedAreAccepted) {
  const Variant v = GetParam();
  Session s(v, nullptr, [](qmx_enrol_params* p) { p->session_setting = 1; });
  const FixtureTouch first = touch(v, 11, kEnrolPoses[0]);
  ASSERT_EQ(s.add(first), 0);
  g_seen.events.clear();
  ASSERT_EQ(s.add(first), 0);
  EXPECT_EQ(g_seen.events, (std::vector<int32_t>{QMX_ENROL_EVENT_EXTRACTED, QMX_ENROL_EVENT_NOT_MOVED}));
  EXPECT_EQ(qmx_enrol_get_count(s.get()), 2u);
}

TEST_P(Enrolment, AFullSessionRefusesWithoutExtractingAndMissingInputChangesNothing) {
  const Variant v = GetParam();
  Session s(v);
  Session two(v, nullptr, [](qmx_enrol_params* p) { p->image_count = 2; });
  ASSERT_EQ(two.add(touch(v, 11, kEnrolPoses[0])), 0);
  ASSERT_EQ(two.add(touch(v, 11, kEnrolPoses[1])), 0);
  const FixtureTouch third = touch(v, 11, kEnrolPoses[2]);
  fp::test::fixture_counters() = {};
  g_seen.events.clear();
  uint8_t coverage = 77;
  qmx_image* image = fp::test::fixture_image(third);
  EXPECT_EQ(qmx_enrol_add_image(two.get(), image, nullptr, &coverage), 19);
  EXPECT_EQ(fp::test::fixture_counters().extract, 0);
  EXPECT_TRUE(g_seen.events.empty());
  EXPECT_EQ(coverage, 77) << "a full session touches nothing";
  qmx_image_release(image);

  // Neither image nor template; an extraction that gives nothing.
  EXPECT_EQ(qmx_enrol_add_image(s.get(), nullptr, nullptr, nullptr), 2);
  qmx_image* unknown = qmx_image_create(v.rows, v.cols, 500, 500, nullptr, 0);
  EXPECT_EQ(qmx_enrol_add_image(s.get(), unknown, nullptr, nullptr), 3) << "not a touch the fixture knows";
  qmx_image_release(unknown);
  EXPECT_EQ(qmx_enrol_get_count(s.get()), 0u);
  qmx_template* out = nullptr;
  EXPECT_EQ(qmx_enrol_session_finalize(s.get(), 5, nullptr), 2);
  EXPECT_EQ(qmx_enrol_finalize(s.algorithm(), nullptr, &out), 2);
  EXPECT_EQ(qmx_enrol_get_gui_callbacks(nullptr), nullptr);
  EXPECT_EQ(qmx_enrol_get_gui_callbacks(s.get()), &kCallbacks);
}

TEST_P(Enrolment, CoverageNeverFallsWhenAnotherTreeComesFirst) {
  const Variant v = GetParam();
  Session s(v);
  uint8_t coverage = 0;
  std::vector<int> reported;
  // Finger 11, two touches far apart: a wide first tree.
  ASSERT_EQ(s.add(touch(v, 11, {-1000, 0, 0}), &coverage), 0);
  reported.push_back(coverage);
  ASSERT_EQ(s.add(touch(v, 11, {1000, 0, 0}), &coverage), 0);
  reported.push_back(coverage);
  // Finger 99, two touches close together: they share more minutiae, their
  // link scores higher and their (narrower) tree comes first.
  const FixtureTouch b0 = touch(v, 99, {0, 0, 0});
  ASSERT_EQ(s.add(b0, &coverage), 0);
  reported.push_back(coverage);
  ASSERT_EQ(s.add(touch(v, 99, {0, 600, 0}), &coverage), 0);
  reported.push_back(coverage);
  ASSERT_EQ(g_seen.first_tree.size(), 2u);
  qmx_template* b0_template = s.get()->accepted[2];
  EXPECT_TRUE(g_seen.first_tree[0] == b0_template || g_seen.first_tree[1] == b0_template)
      << "the second finger's tree comes first";
  for (size_t i = 1; i < reported.size(); ++i) EXPECT_GE(reported[i], reported[i - 1]);
  EXPECT_GT(reported[1], reported[0]) << "the wide tree covers more than one touch";
  EXPECT_EQ(reported[3], reported[1]) << "the narrower first tree does not lower the coverage";
}

// Area of the convex hull of the points, in double precision (monotone
// chain and the shoelace formula).
double hull_area(std::vector<std::pair<double, double>> pts) {
  std::sort(pts.begin(), pts.end());
  auto cross = [](const std::pair<double, double>& o, const std::pair<double, double>& a,
                  const std::pair<double, double>& b) {
    return (a.first - o.first) * (b.second - o.second) - (a.second - o.second) * (b.first - o.first);
  };
  std::vector<std::pair<double, double>> h(2 * pts.size());
  size_t k = 0;
  for (size_t i = 0; i < pts.size(); ++i) {
    while (k >= 2 && cross(h[k - 2], h[k - 1], pts[i]) <= 0) --k;
    h[k++] = pts[i];
  }
  for (size_t i = pts.size() - 1, lower = k + 1; i-- > 0;) {
    while (k >= lower && cross(h[k - 2], h[k - 1], pts[i]) <= 0) --k;
    h[k++] = pts[i];
  }
  h.resize(k > 1 ? k - 1 : k);
  double twice = 0;
  for (size_t i = 0; i < h.size(); ++i) {
    const auto& a = h[i];
    const auto& b = h[(i + 1) % h.size()];
    twice += a.first * b.second - a.second * b.first;
  }
  return std::fabs(twice) / 2;
}

TEST_P(Enrolment, CoverageIsTheHullOfTheLinkedTouchesAtTheirTruePoses) {
  // The reference: every touch of the first tree as its sensor rectangle at
  // its true pose, brought into the first touch's frame by the finger model,
  // the convex hull of all those corners in percent of 87500 square pixels
  // at 500 dpi, the best so far. The library places the corners through the
  // link transforms (whole pixels, 256 angle steps a turn): within 2 points.
  const Variant v = GetParam();
  const uint32_t seed = 20240;
  Session s(v);
  ASSERT_NE(s.get(), nullptr);
  fp_finger* finger = fp_finger_create(seed);
  const fp_sim_pose frame = pose_of(kEnrolPoses[0]);
  double best = 0;
  std::vector<int> reported;
  for (uint32_t i = 0; i < 8; ++i) {
    uint8_t coverage = 0;
    ASSERT_EQ(s.add(touch(v, seed, kEnrolPoses[i]), &coverage), 0);
    ASSERT_EQ(qmx_enrol_get_count(s.get()), i + 1);
    std::vector<std::pair<double, double>> corners;
    for (const qmx_template* t : g_seen.first_tree) {
      uint32_t k = 0;
      while (k <= i && s.get()->accepted[k] != t) ++k;
      ASSERT_LE(k, i) << "the first tree holds accepted touches";
      const fp_sim_pose pose = pose_of(kEnrolPoses[k]);
      const double rect[4][2] = {{0, 0}, {double(v.cols), 0}, {double(v.cols), double(v.rows)}, {0, double(v.rows)}};
      for (const auto& c : rect) {
        double mx = 0, my = 0, x = 0, y = 0;
        fp_finger_touch_to_master(finger, &pose, v.rows, v.cols, c[0], c[1], &mx, &my);
        fp_finger_master_to_touch(finger, &frame, v.rows, v.cols, mx, my, &x, &y);
        corners.push_back({x, y});
      }
    }
    best = std::max(best, std::min(100.0, hull_area(corners) * 100 / 87500));
    EXPECT_NEAR(coverage, best, 2.0) << "after touch " << i + 1 << " (first tree of " << g_seen.first_tree.size()
                                     << ")";
    reported.push_back(coverage);
  }
  fp_finger_release(finger);
  EXPECT_GE(g_seen.first_tree.size(), 6u) << "most touches link into the first tree";
  EXPECT_GT(reported.back(), reported.front() + 20) << "the coverage grows as touches spread";
}

TEST_P(Enrolment, ATouchNotTakenLeavesTheCoverage) {
  // A second touch 60 pixels along the window links to the first but is
  // refused (asked for more new skin than it shows): the enrolment's skin is
  // the first touch's alone, and so is the coverage. Taken, the same touch
  // widens it to the hull of both windows (160 + 60 by 192 pixels at 500 dpi).
  const Variant v = GetParam();
  Session s(v);
  uint8_t coverage = 0;
  ASSERT_EQ(s.add(touch(v, 11, {0, 0, 0}), &coverage), 0);
  const int alone = coverage;
  EXPECT_EQ(alone, v.rows * v.cols * 100 / 87500);
  const FixtureTouch shifted = touch(v, 11, {3000, 0, 0});
  qmx_enrol_session_require_new_skin(s.get(), 90);
  coverage = 0;
  ASSERT_EQ(s.add(shifted, &coverage), 0);
  ASSERT_EQ(qmx_enrol_get_count(s.get()), 1u) << "refused";
  ASSERT_EQ(g_seen.first_tree.size(), 2u) << "shown linked in the first tree";
  EXPECT_EQ(coverage, alone) << "the refused touch adds no coverage";
  ASSERT_EQ(s.add(shifted, &coverage), 0);
  ASSERT_EQ(qmx_enrol_get_count(s.get()), 2u);
  EXPECT_NEAR(coverage, (v.cols + 60) * v.rows * 100.0 / 87500, 2.0) << "taken, it does";
}

TEST_P(Enrolment, ATurnWithinTheNearDuplicateRadiusShowsNewSkinAndCounts) {
  // The second touch turns the finger by 18 degrees about the image's
  // origin corner: the link's offset lies within the near-duplicate radius
  // and its turn within 16/256, yet a wedge of skin the first touch lacks
  // comes into view. The pose that keeps the corner in place is solved on
  // the finger model's own geometry (one Newton step of the linear map from
  // pose shift to corner offset).
  const Variant v = GetParam();
  const int32_t turn = 18000;
  auto corner = [&](int32_t x_um, int32_t y_um) { return truth(11, v, kEnrolPoses[0], {x_um, y_um, turn}); };
  const Rigid r0 = corner(0, 0), rx = corner(1000, 0), ry = corner(0, 1000);
  const double j00 = (rx.dx - r0.dx) / 1000, j10 = (rx.dy - r0.dy) / 1000;
  const double j01 = (ry.dx - r0.dx) / 1000, j11 = (ry.dy - r0.dy) / 1000;
  const double det = j00 * j11 - j01 * j10;
  ASSERT_GT(std::fabs(det), 1e-6);
  const auto x = static_cast<int32_t>(std::lround(-(j11 * r0.dx - j01 * r0.dy) / det));
  const auto y = static_cast<int32_t>(std::lround(-(-j10 * r0.dx + j00 * r0.dy) / det));
  const Rigid placed = corner(x, y);
  ASSERT_LT(std::hypot(placed.dx, placed.dy), 3.0) << "the corner stays put";

  Session s(v);
  ASSERT_EQ(s.add(touch(v, 11, kEnrolPoses[0])), 0);
  g_seen.events.clear();
  ASSERT_EQ(s.add(touch(v, 11, {x, y, turn})), 0);
  const qmx_link* link = s.get()->links[0 * qmx_algorithm_get_enrol_params(s.algorithm())->image_count + 1];
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(qmx_link_is_kind1(link)) << "the turned touch links";
  EXPECT_TRUE(qmx_transform_is_small(link->transform, 10, 16)) << "the link lies within the near-duplicate radius";
  EXPECT_EQ(qmx_enrol_get_count(s.get()), 2u) << "its new skin makes it count";
  EXPECT_EQ(g_seen.events, (std::vector<int32_t>{QMX_ENROL_EVENT_EXTRACTED}));
}

TEST_P(Enrolment, ATouchThatMustShowNewSkinIsRefusedOverEnrolledSkinOnce) {
  // Two touches 40 pixels apart; a third halfway between them, 20 pixels
  // from each (no near-duplicate), lies over skin they both show. Asked to
  // show new skin it is refused (flagged, not counted, no duplicate event);
  // the demand holds for that add alone, so the same touch then counts.
  const Variant v = GetParam();
  Session s(v);
  ASSERT_EQ(s.add(touch(v, 11, {-1000, 0, 0})), 0);
  ASSERT_EQ(s.add(touch(v, 11, {1000, 0, 0})), 0);
  const FixtureTouch between = touch(v, 11, {0, 0, 0});
  g_seen.events.clear();
  qmx_enrol_session_require_new_skin(s.get(), 15);
  ASSERT_EQ(s.add(between), 0);
  EXPECT_EQ(qmx_enrol_get_count(s.get()), 2u);
  EXPECT_EQ(g_seen.events, (std::vector<int32_t>{QMX_ENROL_EVENT_EXTRACTED}));
  ASSERT_EQ(s.get()->entry_count, 3u);
  EXPECT_NE(s.get()->entries[2].rejected, 0);
  ASSERT_EQ(s.add(between), 0);
  EXPECT_EQ(qmx_enrol_get_count(s.get()), 3u);
}

TEST_P(Enrolment, TheNewSkinATouchShowsIsItsWindowOutsideTheLinkedOne) {
  // A second touch shifted along one side of the window by 60 pixels shows
  // that strip as new skin: its share of the window, worked out in double
  // precision from the finger model's geometry, is what the session
  // measures. Asked for four points more than that share the touch is
  // refused, asked for four points less it counts. The shift along the
  // other side gives the other side's share, so the window's sides are not
  // taken for each other.
  const Variant v = GetParam();
  for (const Pose shifted : {Pose{3000, 0, 0}, Pose{0, 3000, 0}}) {
    SCOPED_TRACE(shifted.x_um);
    Session s(v);
    ASSERT_EQ(s.add(touch(v, 11, {0, 0, 0})), 0);
    const Rigid r = truth(11, v, {0, 0, 0}, shifted);
    ASSERT_LT(std::fabs(r.angle), 0.01);
    const double w = s.get()->cols500, h = s.get()->rows500;
    const double covered = std::max(0.0, w - std::fabs(r.dx)) * std::max(0.0, h - std::fabs(r.dy));
    const double share = 100 * (1 - covered / (w * h));
    ASSERT_GT(share, 20.0);
    const FixtureTouch second = touch(v, 11, shifted);
    qmx_enrol_session_require_new_skin(s.get(), static_cast<int32_t>(std::lround(share + 4)));
    ASSERT_EQ(s.add(second), 0);
    EXPECT_EQ(qmx_enrol_get_count(s.get()), 1u) << "refused below its demand: " << share << " % new";
    qmx_enrol_session_require_new_skin(s.get(), static_cast<int32_t>(std::lround(share - 4)));
    ASSERT_EQ(s.add(second), 0);
    EXPECT_EQ(qmx_enrol_get_count(s.get()), 2u) << "taken above its demand: " << share << " % new";
  }
}

TEST_P(Enrolment, SixAcceptedTouchesIntoCapacityFiveKeepFive) {
  const Variant v = GetParam();
  Session s(v);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(s.add(touch(v, 20240, kEnrolPoses[i])), 0);
  ASSERT_EQ(qmx_enrol_get_count(s.get()), 6u);
  qmx_template* p = nullptr;
  ASSERT_EQ(qmx_enrol_session_finalize(s.get(), 5, &p), 0);
  qmx_multitemplate* mt = qmx_multitemplate_deserialize(p);
  ASSERT_NE(mt, nullptr);
  EXPECT_EQ(qmx_template_store_get_count(mt->store), 5u);
  EXPECT_EQ(mt->capacity, 5);
  qmx_multitemplate_release(mt);
  qmx_template_release(p);
}

TEST_P(Enrolment, RepeatedIdenticalTouchesKeepTheHeapBounded) {
  const Variant v = GetParam();
  Session s(v);
  ASSERT_EQ(s.add(touch(v, 11, kEnrolPoses[0])), 0);
  ASSERT_EQ(s.add(touch(v, 11, kEnrolPoses[1])), 0);
  const FixtureTouch again = touch(v, 11, kEnrolPoses[1]);
  qmx_image* image = fp::test::fixture_image(again);
  size_t after_ten = 0;
  uint8_t coverage = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(qmx_enrol_add_image(s.get(), image, nullptr, &coverage), 0);
    if (i == 9) after_ten = tee_heap_live_bytes();
  }
  EXPECT_EQ(qmx_enrol_get_count(s.get()), 2u);
  EXPECT_EQ(tee_heap_live_bytes(), after_ten) << "rejected near-duplicates are let go";
  qmx_image_release(image);
}

TEST_P(Enrolment, MosaicOfTheTouchesOnTheBaseImage) {
  const Variant v = GetParam();
  // The base image: the master print, brightened under the touches.
  fp_finger* finger = fp_finger_create(20240);
  uint32_t width = 0, height = 0;
  fp_finger_master_size(finger, &width, &height);
  std::vector<uint8_t> grey(static_cast<size_t>(width) * height);
  fp_finger_master_grey(finger, grey.data(), grey.size());
  fp_finger_release(finger);
  qmx_image* base = qmx_image_create(static_cast<uint16_t>(height), static_cast<uint16_t>(width), 500, 500,
                                     grey.data(), 0);
  {
    Session s(v, base);
    EXPECT_EQ(g_seen.images, 1) << "the mosaic is shown at creation";
    for (int i = 0; i < 5; ++i) ASSERT_EQ(s.add(touch(v, 20240, kEnrolPoses[i])), 0);
    ASSERT_NE(g_seen.last_mosaic, nullptr);
    const qmx_image* mosaic = g_seen.last_mosaic;
    EXPECT_EQ(qmx_image_get_rows(mosaic), height + 100);
    EXPECT_EQ(qmx_image_get_cols(mosaic), width + 100);
    const uint8_t* pixels = qmx_image_get_pixels(const_cast<qmx_image*>(mosaic));
    // The border stays white; edges of the touch areas are drawn in black.
    EXPECT_EQ(pixels[0], 255);
    size_t black = 0;
    for (size_t i = 0; i < static_cast<size_t>(height + 100) * (width + 100); ++i) black += pixels[i] == 0;
    EXPECT_GT(black, 4u * (v.rows + v.cols));
    const std::filesystem::path dir = std::filesystem::path(fp::test::binary_dir()) / "test-output";
    std::filesystem::create_directories(dir);
    const std::string file = (dir / ("enrol_mosaic_" + std::string(v.name) + ".pgm")).string();
    EXPECT_EQ(fp_image_write_pgm(file.c_str(), pixels, width + 100, height + 100), 0);
    qmx_template* p = nullptr;
    const int images = g_seen.images;
    ASSERT_EQ(qmx_enrol_session_finalize(s.get(), 10, &p), 0);
    EXPECT_EQ(g_seen.images, images + 1) << "finalisation shows the mosaic";
    qmx_template_release(p);
  }
  qmx_image_release(base);
}

TEST_P(Enrolment, OutOfMemoryAnywhereLeavesTheSessionUsable) {
  const Variant v = GetParam();
  const FixtureTouch touches[3] = {touch(v, 20240, kEnrolPoses[0]), touch(v, 20240, kEnrolPoses[1]),
                                   touch(v, 20240, kEnrolPoses[2])};
  qmx_image* images[3];
  for (int i = 0; i < 3; ++i) images[i] = fp::test::fixture_image(touches[i]);
  qmx_context* context = qmx_context_create();
  qmx_algorithm* algorithm = v.make(context);
  // What an undisturbed session makes.
  auto enrol = [&](bool retry, int* first_failure, bool* created) -> std::vector<uint8_t> {
    std::vector<uint8_t> bytes;
    qmx_enrol_session* s = qmx_enrol_session_create_for_algorithm(algorithm, nullptr, nullptr, nullptr);
    *created = s != nullptr;
    if (!s) {
      *first_failure = 9;
      return bytes;
    }
    for (qmx_image* image : images) {
      uint8_t coverage = 0;
      const uint32_t before = qmx_enrol_get_count(s);
      int rc = qmx_enrol_add_image(s, image, nullptr, &coverage);
      if (rc != 0) {
        if (!*first_failure) *first_failure = rc;
        EXPECT_EQ(qmx_enrol_get_count(s), before) << "a failed add changes nothing";
        if (retry) rc = qmx_enrol_add_image(s, image, nullptr, &coverage);
        EXPECT_EQ(rc, 0) << "the session takes the touch once memory is back";
      }
    }
    qmx_template* p = nullptr;
    int rc = qmx_enrol_finalize(algorithm, s, &p);
    if (rc != 0) {
      if (!*first_failure) *first_failure = rc;
      EXPECT_EQ(p, nullptr);
      rc = qmx_enrol_finalize(algorithm, s, &p);
    }
    EXPECT_EQ(rc, 0);
    if (p) bytes.assign(p->data, p->data + p->length);
    qmx_template_release(p);
    qmx_enrol_destroy(s);
    return bytes;
  };
  int none = 0;
  bool created = false;
  const std::vector<uint8_t> reference = enrol(false, &none, &created);
  ASSERT_EQ(none, 0);
  ASSERT_FALSE(reference.empty());
  const int failures = fp::test::sweep_allocation_failures(
      [&] {
        int first_failure = 0;
        bool made = false;
        const std::vector<uint8_t> bytes = enrol(true, &first_failure, &made);
        if (made) {
          EXPECT_EQ(bytes, reference);
        }
        return first_failure;
      },
      [](int n, int rc) { EXPECT_TRUE(rc == 0 || rc == 9) << "allocation " << n << ": " << rc; });
  EXPECT_GT(failures, 50);
  for (qmx_image* image : images) qmx_image_release(image);
  qmx_algorithm_release(algorithm);
  qmx_context_release(context);
}

INSTANTIATE_TEST_SUITE_P(Variants, Enrolment, ::testing::ValuesIn(enrol_fixture::kVariants),
                         [](const ::testing::TestParamInfo<Variant>& p) { return std::string(p.param.name); });

}  // namespace
