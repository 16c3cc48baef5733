// The capture loop of the corpus tools: frames through the real capture path
// with the calibration settled, the same for the same scene whatever came
// before, for every sensor it serves.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fp_capture.h"
#include "sim/fp_finger.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

using fp::capture::Frame;
using fp::capture::Scene;
using fp::capture::SceneKind;

Scene finger(uint32_t seed) {
  Scene s;
  s.kind = SceneKind::Finger;
  s.seed = seed;
  fp_sim_pose_init(&s.pose);
  s.pose.touch_seed = seed;
  return s;
}

Frame take(uint16_t chip, const Scene& scene) {
  fp::capture::Options o;
  o.hw_id = chip;
  Frame f;
  EXPECT_EQ(0, fp::capture::capture(o, scene, &f)) << std::hex << chip;
  return f;
}

// Correlation of the frame with the finger's grey picture: the calibrated
// frame shows the ridges where the scene has them.
double match(const Frame& f, const Scene& s) {
  fp_finger* finger = fp_finger_create(s.seed);
  std::vector<uint8_t> grey(f.pixels.size());
  EXPECT_EQ(0, fp_finger_touch_grey(finger, &s.pose, f.height, f.width, grey.data()));
  fp_finger_release(finger);
  std::vector<double> a(f.pixels.begin(), f.pixels.end());
  std::vector<double> b(grey.begin(), grey.end());
  return fp::test::correlation(a, b);
}

TEST(CaptureLoop, SameSceneSamePixelsWhateverCameBefore) {
  const Scene s = finger(31);
  Frame first = take(0x0415, s);
  take(0x0415, finger(32));
  Scene water;
  water.kind = SceneKind::Water;
  water.seed = 4;
  take(0x0422, water);
  Frame again = take(0x0415, s);
  EXPECT_EQ(first.pixels, again.pixels);
  EXPECT_EQ(88, first.width);
  EXPECT_EQ(112, first.height);
  EXPECT_EQ(0, first.capture_result);
}

TEST(CaptureLoop, EverySensorShowsTheFinger) {
  for (uint16_t chip : {0x0415, 0x0422, 0x0423, 0x0418}) {
    fp::capture::Sensor sensor;
    ASSERT_TRUE(fp::capture::sensor_for_chip(chip, &sensor)) << std::hex << chip;
    EXPECT_EQ(chip != 0x0418, sensor.through_module);
    const Scene s = finger(33);
    Frame f = take(chip, s);
    ASSERT_EQ(static_cast<size_t>(sensor.width) * sensor.height, f.pixels.size());
    // Air is white in both; ridges dark in both.
    EXPECT_GT(match(f, s), 0.8) << std::hex << chip;
  }
  fp::capture::Sensor sensor;
  EXPECT_FALSE(fp::capture::sensor_for_chip(0x0436, &sensor));  // the device layer refuses it
  EXPECT_FALSE(fp::capture::sensor_for_chip(0x1234, &sensor));
  Frame f;
  fp::capture::Options o;
  o.hw_id = 0x0436;
  EXPECT_EQ(-22, fp::capture::capture(o, finger(1), &f));
}

// Beside the driver (the 160 x 160 part) each frame is calibrated by the
// loop itself: with the allocations failing one at a time, a capture during
// which one failed reports a failure (the calibration's update without its
// buffers among them) and never a frame on stale settings as a success.
TEST(CaptureLoop, AFailedAllocationFailsTheCaptureBesideTheDriver) {
  fp::capture::Options o;
  o.hw_id = 0x0418;
  const Scene s = finger(33);
  Frame good;
  ASSERT_EQ(0, fp::capture::capture(o, s, &good));
  int failures = 0;
  for (uint64_t nth = 1;; ++nth) {
    Frame f;
    tee_heap_fail_nth(nth);
    const int rc = fp::capture::capture(o, s, &f);
    const bool failed = tee_heap_fail_pending() == 0;
    tee_heap_fail_nth(0);
    if (!failed) {
      EXPECT_EQ(0, rc);
      EXPECT_EQ(good.pixels, f.pixels);
      break;
    }
    EXPECT_LT(rc, 0) << "allocation " << nth;
    if (rc == -12) ++failures;
    ASSERT_LT(nth, 1000u);
  }
  EXPECT_GT(failures, 0);
}

TEST(CaptureLoop, ScenesThatCoverNoZoneStillGiveTheirFrame) {
  Scene blank;
  blank.kind = SceneKind::Blank;
  blank.seed = 1;
  Frame f = take(0x0415, blank);
  EXPECT_EQ(-151, f.capture_result);
  ASSERT_EQ(88u * 112u, f.pixels.size());
  size_t white = 0;
  for (uint8_t v : f.pixels) white += v >= 250;
  EXPECT_GT(white, f.pixels.size() * 9 / 10);
}

TEST(CaptureLoop, TouchesReachTheirContact) {
  for (uint32_t seed : {5u, 6u}) {
    double share = 0;
    fp_sim_pose p = fp::capture::random_touch(seed, 1, 112, 88, 0.5, &share);
    EXPECT_GE(share, 0.5);
    EXPECT_DOUBLE_EQ(share, fp::capture::contact_share(seed, p, 112, 88));
    EXPECT_LE(std::abs(p.rotation_mdeg), 30000);
    p = fp::capture::edge_touch(seed, 2, 64, 56, 0.1, &share);
    EXPECT_LE(share, 0.1);
    EXPECT_GT(share, 0.03);
  }
}

}  // namespace
