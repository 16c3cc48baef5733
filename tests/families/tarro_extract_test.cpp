// Tarro extraction: the cases of the extractor (sizes, mask, limits, flat
// images, plateaus, resolutions), the orientation and descriptor edge cases,
// the alternative detector, the geometry slot, running out of memory, and
// end to end: touches of one finger-model finger give back their relative
// pose, touches of other fingers score lower. Detection and description
// values are check_tarro.py's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "imk_filters.h"
#include "imk_normalize.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_image.h"
#include "qmx_math.h"
#include "qmx_template.h"
#include "sim/fp_finger.h"
#include "tarro.h"
#include "tarro_internal.h"
#include "tarro_test_util.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

using tarro_test::Bytes;
using tarro_test::pose;
using tarro_test::touch;

struct Extracted {
  int rc = -1;
  Bytes bytes;
  tarro_keypoint_set set = {};
  Extracted() = default;
  Extracted(const Extracted&) = delete;
  Extracted& operator=(const Extracted&) = delete;
  ~Extracted() { tee_heap_free(set.points); }
};

// Extracts through the extractor record, as a stage would.
void extract(Extracted* e, const Bytes& pixels, uint16_t rows, uint16_t cols, uint16_t dpi = 508,
             const Bytes* mask = nullptr) {
  qmx_image* image = qmx_image_create(rows, cols, dpi, dpi, pixels.data(), 0);
  ASSERT_NE(image, nullptr);
  if (mask) {
    ASSERT_EQ(qmx_image_set_mask(image, mask->data()), 0);
  }
  // Any non-null value: a failed extraction must clear it.
  qmx_template* tpl = reinterpret_cast<qmx_template*>(&e->rc);
  e->rc = qmx_tarro_extractor.extract(nullptr, image, nullptr, 'O', &tpl);
  qmx_image_release(image);
  if (e->rc != 0) {
    EXPECT_EQ(tpl, nullptr);
    return;
  }
  ASSERT_NE(tpl, nullptr);
  EXPECT_EQ(qmx_template_get_type(tpl), static_cast<uint32_t>('O'));
  e->bytes.assign(qmx_template_get_data(tpl), qmx_template_get_data(tpl) + qmx_template_get_size(tpl));
  qmx_template_release(tpl);
  ASSERT_EQ(tarro_template_decode(e->bytes.data(), static_cast<uint32_t>(e->bytes.size()), &e->set), 0);
}

Bytes noise(uint16_t rows, uint16_t cols, uint32_t seed) {
  Bytes b(static_cast<size_t>(rows) * cols);
  for (uint8_t& v : b) {
    seed = seed * 1103515245u + 12345u;
    v = static_cast<uint8_t>(seed >> 24);
  }
  return b;
}

// The keypoints the detector finds on the image as extraction normalises it.
std::vector<tarro_detected_keypoint> detected(const Bytes& pixels, uint16_t rows, uint16_t cols) {
  Bytes copy(pixels.size());
  imk_normalize_image_simple(pixels.data(), rows, cols, 128, 100, copy.data());
  tarro_detected_keypoint* points = nullptr;
  int32_t count = 0;
  EXPECT_EQ(tarro_detect_keypoints(copy.data(), rows, cols, &points, &count), 0);
  std::vector<tarro_detected_keypoint> out(points, points + count);
  tee_heap_free(points);
  return out;
}

struct MaxKeypoints {
  explicit MaxKeypoints(int32_t n) { EXPECT_EQ(qmx_context_set_int(nullptr, "qmx.tarro.max_keypoints", n), 0); }
  ~MaxKeypoints() { qmx_context_remove_int(nullptr, "qmx.tarro.max_keypoints"); }
};

TEST(TarroExtract, SmallFlatAndTooSmallImagesGiveNoTemplate) {
  const struct {
    uint16_t rows, cols;
    bool flat;
  } cases[] = {{10, 60, false}, {60, 10, false}, {10, 10, false}, {40, 40, true}, {0, 0, false}};
  for (const auto& c : cases) {
    Extracted e;
    extract(&e, c.flat ? Bytes(c.rows * c.cols, 97) : noise(c.rows, c.cols, 4), c.rows, c.cols);
    EXPECT_EQ(e.rc, 1) << c.rows << " x " << c.cols;
  }
  // No output pointer, no image, no resolution.
  const Bytes px = noise(40, 40, 1);
  qmx_image* image = qmx_image_create(40, 40, 500, 500, px.data(), 0);
  EXPECT_EQ(tarro_extract(nullptr, image, nullptr, 'O', nullptr), 1);
  qmx_template* tpl = nullptr;
  EXPECT_EQ(tarro_extract(nullptr, nullptr, nullptr, 'O', &tpl), 2);
  qmx_image_release(image);
  image = qmx_image_create(40, 40, 0, 500, px.data(), 0);
  EXPECT_EQ(tarro_extract(nullptr, image, nullptr, 'O', &tpl), 1);
  EXPECT_EQ(tpl, nullptr);
  qmx_image_release(image);
}

TEST(TarroExtract, KeypointsOffTheFingerAreRemoved) {
  MaxKeypoints no_limit(1000);
  const Bytes px = noise(40, 44, 21);
  const std::vector<tarro_detected_keypoint> all = detected(px, 40, 44);
  ASSERT_GT(all.size(), 5u);
  ASSERT_LT(all.size(), tarro_max_keypoints(40, 44));
  auto holds = [](const tarro_keypoint_set& s, const tarro_detected_keypoint& k) {
    for (int32_t i = 0; i < s.count; ++i) {
      if (s.points[i].x == k.x && s.points[i].y == k.y) return true;
    }
    return false;
  };
  Extracted plain;
  extract(&plain, px, 40, 44);
  ASSERT_EQ(plain.rc, 0);
  EXPECT_EQ(plain.set.count, static_cast<int32_t>(all.size()));
  for (const auto& [byte, kept] : {std::pair<uint8_t, bool>{127, false}, {128, true}, {0, false}}) {
    // Every keypoint of the first half of the list sits on a mask byte of
    // `byte`, the rest on 255.
    Bytes mask(px.size(), 255);
    for (size_t i = 0; i < all.size() / 2; ++i) mask[all[i].y * 44 + all[i].x] = byte;
    Extracted masked;
    extract(&masked, px, 40, 44, 500, &mask);
    ASSERT_EQ(masked.rc, 0);
    EXPECT_EQ(masked.set.count, static_cast<int32_t>(kept ? all.size() : all.size() - all.size() / 2)) << int(byte);
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(holds(masked.set, all[i]), kept || i >= all.size() / 2);
  }
  // A mask of nothing but background leaves nothing.
  Bytes none(px.size(), 127);
  Extracted empty;
  extract(&empty, px, 40, 44, 500, &none);
  EXPECT_EQ(empty.rc, 1);
}

TEST(TarroExtract, TheStrongestKeypointsUpToTheLimitAreKept) {
  const struct {
    uint16_t rows, cols;
    int32_t property;
    uint32_t limit;
  } cases[] = {{60, 60, 0, 144}, {160, 160, 0, 350}, {93, 94, 0, 349}, {94, 94, 0, 350},
               {64, 150, 20, 20}, {56, 64, 0, 143}};
  for (const auto& c : cases) {
    MaxKeypoints property(c.property);
    EXPECT_EQ(tarro_max_keypoints(c.rows, c.cols), c.limit);
    const Bytes px = c.property ? touch(5, pose(0, 0, 0, 1), c.rows, c.cols) : noise(c.rows, c.cols, c.rows);
    std::vector<tarro_detected_keypoint> all = detected(px, c.rows, c.cols);
    Extracted e;
    extract(&e, px, c.rows, c.cols);
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(e.set.count, static_cast<int32_t>(std::min<size_t>(all.size(), c.limit))) << c.rows << " x " << c.cols;
    EXPECT_EQ(e.bytes.size(), 12u + 22u * e.set.count);
    EXPECT_EQ(e.set.width, c.cols);
    EXPECT_EQ(e.set.height, c.rows);
    // Highest scores first, and none left out that beats one kept.
    std::vector<int> scores;
    for (const auto& k : all) scores.push_back(k.score);
    std::sort(scores.rbegin(), scores.rend());
    for (int32_t i = 0; i < e.set.count; ++i) EXPECT_EQ(e.set.points[i].score, scores[i]) << i;
  }
}

TEST(TarroExtract, OtherResolutionsAreResampledTo500Dpi) {
  const Bytes px = touch(8, pose(0, 0, 0, 2), 120, 100);
  const struct {
    uint16_t dpi, rows, cols;
  } cases[] = {{1000, 60, 50}, {508, 120, 100}, {492, 120, 100}, {509, 118, 98}, {250, 240, 200}};
  for (const auto& c : cases) {
    Extracted e;
    extract(&e, px, 120, 100, c.dpi);
    ASSERT_EQ(e.rc, 0) << c.dpi;
    EXPECT_EQ(e.set.height, c.rows) << c.dpi;
    EXPECT_EQ(e.set.width, c.cols) << c.dpi;
    // The limit is that of the image as it came: 120 x 100 allows 350.
    EXPECT_LE(e.set.count, 350);
    if (c.dpi == 1000) {
      EXPECT_GT(e.set.count, 144);
    }
  }
  // A resolution that would resample beyond 65535 rows is refused.
  const Bytes big(200 * 40, 128);
  Extracted huge;
  extract(&huge, big, 200, 40, 1);
  EXPECT_EQ(huge.rc, 1);
}

// A dark blob of two pixels side by side (or one above the other) on a
// light background makes two equal segment-test maxima.
TEST(TarroDetect, OfTwoEqualAdjacentMaximaTheRightOrLowerStays) {
  for (const bool across : {true, false}) {
    Bytes px(30 * 30, 200);
    px[14 * 30 + 14] = 0;
    px[across ? 14 * 30 + 15 : 15 * 30 + 14] = 0;
    tarro_detected_keypoint* points = nullptr;
    int32_t count = 0;
    ASSERT_EQ(tarro_detect_keypoints(px.data(), 30, 30, &points, &count), 0);
    ASSERT_EQ(count, 1) << across;
    EXPECT_EQ(points[0].x, across ? 15 : 14);
    EXPECT_EQ(points[0].y, across ? 14 : 15);
    tee_heap_free(points);
  }
}

TEST(TarroDetect, EmptyHistogramsAndPatchesGiveTheirDefaults) {
  // Flat surroundings: no gradient, so the histogram is empty and the
  // orientation is the middle of bin 0.
  const Bytes flat(40 * 40, 77);
  tarro_detected_keypoint points[3] = {{20, 20, 99, 5}, {0, 0, 99, 5}, {39, 39, 99, 5}};
  ASSERT_EQ(tarro_orient_keypoints(flat.data(), 40, 40, points, 3), 0);
  for (const auto& k : points) EXPECT_EQ(k.orientation, 4);
  // Nor does the patch see any: 128 zero values.
  tarro_keypoint out[3];
  memset(out, 0xAB, sizeof(out));
  ASSERT_EQ(tarro_describe_keypoints(flat.data(), 40, 40, points, 3, out), 0);
  for (const auto& d : out) {
    EXPECT_EQ(d.x, points[&d - out].x);
    for (uint8_t v : d.descriptor) ASSERT_EQ(v, 0);
  }
  // Gradients of a flat image: angle 0, magnitude 0.
  Bytes angle(flat.size(), 1), magnitude(flat.size(), 1);
  ASSERT_EQ(tarro_gradients(flat.data(), 40, 40, angle.data(), magnitude.data()), 0);
  EXPECT_EQ(std::count(angle.begin(), angle.end(), 0), 1600);
  EXPECT_EQ(std::count(magnitude.begin(), magnitude.end(), 0), 1600);
}

TEST(TarroDetect, TheAlternativeDetectorKeepsTheStrongestCornersUpToTheLimit) {
  const Bytes px = touch(12, pose(0, 0, 0, 3), 64, 80);
  tarro_detected_keypoint* points = nullptr;
  int32_t count = 0;
  ASSERT_EQ(tarro_detect_keypoints_capped(px.data(), 64, 80, &points, &count), 0);
  ASSERT_GT(count, 20);
  EXPECT_LE(count, static_cast<int32_t>(tarro_max_keypoints(64, 80)));
  // Strongest first, inside the frame, oriented by the shared step on the
  // twice blurred image.
  Bytes s2(px.size());
  imk_blur_weighted_uint8(px.data(), 64, 80, s2.data());
  imk_blur_weighted_uint8(s2.data(), 64, 80, s2.data());
  std::vector<tarro_detected_keypoint> again(points, points + count);
  ASSERT_EQ(tarro_orient_keypoints(s2.data(), 64, 80, again.data(), count), 0);
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0) {
      EXPECT_LE(points[i].score, points[i - 1].score);
    }
    EXPECT_GE(points[i].x, 4);
    EXPECT_LE(points[i].x, 75);
    EXPECT_GE(points[i].y, 4);
    EXPECT_LE(points[i].y, 59);
    EXPECT_EQ(points[i].orientation, again[i].orientation);
  }
  tee_heap_free(points);
  {
    MaxKeypoints property(7);
    ASSERT_EQ(tarro_detect_keypoints_capped(px.data(), 64, 80, &points, &count), 0);
    EXPECT_EQ(count, 7);
    tee_heap_free(points);
    points = nullptr;
  }
  const int failures = fp::test::sweep_allocation_failures(
      [&] { return tarro_detect_keypoints_capped(px.data(), 64, 80, &points, &count); },
      [&](int n, int rc) {
        EXPECT_EQ(rc, 9) << n;
        EXPECT_EQ(points, nullptr) << n;
        EXPECT_EQ(count, 0) << n;
      },
      [&] {
        tee_heap_free(points);
        points = nullptr;
      });
  EXPECT_GT(failures, 8);
}

TEST(TarroExtract, TheGeometrySlotAsksFor500Dpi) {
  const struct {
    uint16_t hres, vres, rows, cols;
    uint16_t want[4];
  } cases[] = {
      {500, 500, 64, 150, {500, 500, 64, 150}},   {508, 492, 64, 150, {508, 492, 64, 150}},
      {1000, 1000, 121, 99, {500, 500, 61, 50}},  {508, 1000, 64, 150, {500, 500, 63, 75}},
      {250, 500, 56, 64, {500, 500, 112, 64}},    {0, 500, 56, 64, {500, 500, 0, 64}},
  };
  for (const auto& c : cases) {
    uint16_t out[4] = {1, 1, 1, 1};
    qmx_tarro_extractor.geometry(nullptr, c.hres, c.vres, c.rows, c.cols, &out[0], &out[1], &out[2], &out[3]);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], c.want[i]) << c.hres << " " << c.vres << " output " << i;
  }
}

TEST(TarroExtract, RunningOutOfMemoryLeavesNothingBehind) {
  const Bytes px = touch(3, pose(0, 0, 0, 4), 56, 64);
  Bytes mask(px.size(), 255);
  for (size_t i = 0; i < mask.size(); i += 7) mask[i] = 0;
  for (const uint16_t dpi : {508, 1000}) {
    qmx_image* image = qmx_image_create(56, 64, dpi, dpi, px.data(), 0);
    ASSERT_EQ(qmx_image_set_mask(image, mask.data()), 0);
    qmx_template* tpl = nullptr;
    const int failures = fp::test::sweep_allocation_failures(
        [&] { return tarro_extract(nullptr, image, nullptr, 'O', &tpl); },
        [&](int n, int rc) {
          EXPECT_EQ(rc, 9) << n;
          EXPECT_EQ(tpl, nullptr) << n;
        },
        [&] {
          qmx_template_release(tpl);
          tpl = nullptr;
        });
    EXPECT_GT(failures, 10) << dpi;
    qmx_image_release(image);
  }
}

// ---- End to end over the finger model ----

struct Touch {
  uint32_t seed;
  fp_sim_pose pose;
};

// Where the finger model puts A's pixel (x, y) in B (pixel centres at .5).
void true_map(const Touch& a, const Touch& b, uint16_t rows, uint16_t cols, double x, double y, double* bx,
              double* by) {
  fp_finger* finger = fp_finger_create(a.seed);
  double mx = 0, my = 0;
  fp_finger_touch_to_master(finger, &a.pose, rows, cols, x + 0.5, y + 0.5, &mx, &my);
  fp_finger_master_to_touch(finger, &b.pose, rows, cols, mx, my, bx, by);
  fp_finger_release(finger);
  *bx -= 0.5;
  *by -= 0.5;
}

struct Outcome {
  int rc;
  int score;
  tarro_transform xf;
};

Outcome compare(const Bytes& a, const Bytes& b) {
  Outcome o = {-1, -1, {0, 0, 0}};
  int16_t* score = nullptr;
  uint8_t matched = 0;
  o.rc = tarro_match(a.data(), static_cast<uint32_t>(a.size()), b.data(), static_cast<uint32_t>(b.size()), &score,
                     &matched, &o.xf);
  if (score) o.score = *score;
  tee_heap_free(score);
  return o;
}

TEST(TarroEndToEnd, TouchesOfOneFingerGiveTheirRelativePose) {
  // On the smallest sensor the matcher's 4-pixel inlier radius leaves the
  // turn less well defined: a turn 4 units off still carries every pair of a
  // 56 x 64 image within 3 pixels.
  const struct {
    uint16_t rows, cols;
    int angle_tolerance;
  } sensors[] = {{64, 150, 3}, {56, 64, 4}, {88, 112, 3}};
  // Second touches: moved by up to a sixth of the sensor, turned up to 20
  // degrees either way.
  const struct {
    int32_t x_um, y_um, mdeg;
  } moves[] = {{0, 0, 0}, {600, -250, 8000}, {-400, 300, -20000}, {250, 200, 20000}, {-300, -150, -12000}};
  const uint32_t fingers[] = {101, 202, 303};
  const uint32_t strangers[] = {404, 505, 606};
  for (const auto& s : sensors) {
    int worst_angle = 0;
    double worst_px = 0;
    int genuine[2] = {1 << 20, -1}, impostor[2] = {1 << 20, -1};
    std::vector<std::pair<uint32_t, Bytes>> touches;  // finger, template
    for (uint32_t f : strangers) {
      Extracted e;
      extract(&e, touch(f, pose(0, 0, 0, f), s.rows, s.cols), s.rows, s.cols);
      ASSERT_EQ(e.rc, 0);
      touches.emplace_back(f, e.bytes);
    }
    for (uint32_t f : fingers) {
      const Touch a = {f, pose(0, 0, 0, f)};
      Extracted ea;
      extract(&ea, touch(a.seed, a.pose, s.rows, s.cols), s.rows, s.cols);
      ASSERT_EQ(ea.rc, 0);
      touches.emplace_back(f, ea.bytes);
      for (const auto& m : moves) {
        const int32_t x_um = m.x_um * s.cols / 150, y_um = m.y_um * s.rows / 64;
        const Touch b = {f, pose(x_um, y_um, m.mdeg, f + 7)};
        Extracted eb;
        extract(&eb, touch(b.seed, b.pose, s.rows, s.cols), s.rows, s.cols);
        ASSERT_EQ(eb.rc, 0);
        if (m.mdeg) touches.emplace_back(f, eb.bytes);
        const Outcome o = compare(ea.bytes, eb.bytes);
        ASSERT_EQ(o.rc, 0) << s.rows << "x" << s.cols << " finger " << f << " move " << m.mdeg;
        genuine[0] = std::min(genuine[0], o.score);
        genuine[1] = std::max(genuine[1], o.score);
        // The transform against the model's own at the centre and at the
        // corners of the first touch's middle half.
        const double pts[5][2] = {{s.cols / 2.0, s.rows / 2.0}, {s.cols / 4.0, s.rows / 4.0},
                                  {3 * s.cols / 4.0, s.rows / 4.0}, {s.cols / 4.0, 3 * s.rows / 4.0},
                                  {3 * s.cols / 4.0, 3 * s.rows / 4.0}};
        const double c = qmx_cos_(o.xf.angle) / 16384.0, sn = qmx_sin_(o.xf.angle) / 16384.0;
        for (const auto& p : pts) {
          double tx = 0, ty = 0;
          true_map(a, b, s.rows, s.cols, p[0], p[1], &tx, &ty);
          const double err = std::hypot(c * p[0] - sn * p[1] + o.xf.dx - tx, sn * p[0] + c * p[1] + o.xf.dy - ty);
          worst_px = std::max(worst_px, err);
          EXPECT_LE(err, 3.0) << s.rows << "x" << s.cols << " finger " << f << " move " << m.mdeg;
        }
        // The model's turn, from the images of two points far apart.
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        true_map(a, b, s.rows, s.cols, 0, s.rows / 2.0, &x0, &y0);
        true_map(a, b, s.rows, s.cols, s.cols - 1.0, s.rows / 2.0, &x1, &y1);
        const int want_angle = static_cast<int>(std::lround(std::atan2(y1 - y0, x1 - x0) * 128.0 / M_PI)) & 255;
        const int angle_error = qmx_angle_difference(o.xf.angle, want_angle);
        worst_angle = std::max(worst_angle, angle_error);
        EXPECT_LE(angle_error, s.angle_tolerance) << s.rows << "x" << s.cols << " finger " << f << " move " << m.mdeg;
      }
    }
    // Every first touch against every touch of another finger.
    for (const auto& [fa, ta] : touches) {
      for (const auto& [fb, tb] : touches) {
        if (fa == fb || &ta > &tb) continue;
        const Outcome o = compare(ta, tb);
        const int score = o.rc == 0 ? o.score : 0;
        impostor[0] = std::min(impostor[0], score);
        impostor[1] = std::max(impostor[1], score);
      }
    }
    EXPECT_LT(impostor[1], genuine[0]) << s.rows << "x" << s.cols;
    printf("%d x %d: worst pose error %.2f px, %d angle units; genuine scores %d..%d, impostors %d..%d\n", s.rows,
           s.cols, worst_px, worst_angle, genuine[0], genuine[1], impostor[0], impostor[1]);
  }
}

}  // namespace
