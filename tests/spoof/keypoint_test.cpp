// The keypoint descriptor extractor: its angle functions and tables, the mask
// tests, drawn skeletons (none, endings, a fork, a broken ridge, the 46th
// candidate), descriptors, windows at the image's edge, the image utilities,
// and keypoints of board touches against the finger model's minutiae.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "chip_filters.h"
#include "keypoint_extract.h"
#include "sim/fp_finger.h"
#include "svm_image.h"
#include "texture_maps.h"

namespace {

int round_half_away(double v) { return static_cast<int>(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5)); }

// A skeleton canvas (255 everywhere) with a mask over the whole image but
// its outer pixel, a constant direction map, and a set to extract into.
struct Canvas {
  int32_t cols, rows;
  std::vector<uint8_t> skeleton, directions;
  std::unique_ptr<keypoint_set> set = std::make_unique<keypoint_set>();
  Canvas(int32_t c, int32_t r, uint8_t direction = 0)
      : cols(c), rows(r), skeleton(static_cast<size_t>(c) * r, 255), directions(skeleton.size(), direction) {
    memset(set.get(), 0x5A, sizeof(keypoint_set));
    set->cols = static_cast<uint16_t>(c);
    set->rows = static_cast<uint16_t>(r);
    for (int32_t m = 0; m < ROW_EXTENT_MASK_ENTRIES; ++m)
      set->mask[m] = 2 * m < r ? row_extent{1, static_cast<int16_t>(c - 2)} : row_extent{0, 0};
  }
  void dot(int32_t x, int32_t y) { skeleton[static_cast<size_t>(y) * cols + x] = 0; }
  uint8_t at(int32_t x, int32_t y) const { return skeleton[static_cast<size_t>(y) * cols + x]; }
  // A straight run of pixels from (x0, y0) by (dx, dy) steps, n pixels.
  void run(int32_t x0, int32_t y0, int32_t dx, int32_t dy, int32_t n) {
    for (int32_t i = 0; i < n; ++i) dot(x0 + i * dx, y0 + i * dy);
  }
  keypoint_image image() { return keypoint_image{skeleton.data(), directions.data(), cols, rows, set->mask}; }
  int32_t extract(int32_t mode = 0) { return keypoint_extract(skeleton.data(), directions.data(), set.get(), mode); }
  const keypoint* find(int32_t x, int32_t y) const {
    for (int32_t i = 0; i < set->count; ++i)
      if (set->points[i].x == x && set->points[i].y == y) return &set->points[i];
    return nullptr;
  }
};

TEST(KeypointAngles, TablesAndTheirExamples) {
  for (int32_t a = -600; a <= 600; ++a) {
    ASSERT_EQ(sin255(a), round_half_away(1024 * std::sin(2 * M_PI * a / 255))) << a;
    ASSERT_EQ(cos255(a), round_half_away(1024 * std::cos(2 * M_PI * a / 255))) << a;
  }
  EXPECT_EQ(sin255(64), 1024);
  EXPECT_EQ(cos255(0), 1024);
  EXPECT_EQ(sin255(200), -1000);
  EXPECT_EQ(sin255(55), 1000);
  EXPECT_EQ(atan2_256(0, 0), 0);
  EXPECT_EQ(atan2_256(1, 1), 32);
  EXPECT_EQ(atan2_256(0, -5), 128);

  // The table by its formula, and long vectors halved into it.
  double worst = 0;
  for (int32_t y = -400; y <= 400; ++y)
    for (int32_t x = -400; x <= 400; ++x) {
      if (x == 0 && y == 0) continue;
      const double want = std::fmod(std::atan2(y, x) * 128 / M_PI + 256, 256);
      if (x > -32 && x < 32 && y > -32 && y < 32) {
        ASSERT_EQ(atan2_256(y, x), round_half_away(want) % 256) << y << "," << x;
      }
      double err = std::fabs(atan2_256(y, x) - want);
      worst = std::max(worst, std::min(err, 256 - err));
    }
  std::printf("atan2_256: worst error %.2f steps of 1/256 turn on |x|, |y| <= 400\n", worst);
  EXPECT_LT(worst, 3.5);

  EXPECT_EQ(angle255_wrap(300), 45);
  EXPECT_EQ(angle255_wrap(-10), 245);
  EXPECT_EQ(angle255_wrap(100), 100);
  EXPECT_EQ(angle255_distance(200), 55);
  EXPECT_EQ(angle255_distance(127), 127);
  EXPECT_EQ(angle255_distance(-10), 10);
}

TEST(KeypointAngles, NewtonSquareRoot) {
  EXPECT_EQ(isqrt_newton(8), 3);
  EXPECT_EQ(isqrt_newton(1), 1);
  for (int32_t n : {0, -1, INT32_MIN}) EXPECT_EQ(isqrt_newton(n), 0) << n;
  auto check = [](int32_t n) {
    const int32_t r = isqrt_newton(n);
    // A fixed point of the step, within 1 of the root.
    ASSERT_EQ((static_cast<int64_t>(r) + n / r + 1) >> 1, r) << n;
    ASSERT_LT(std::fabs(r - std::sqrt(static_cast<double>(n))), 1.0) << n;
  };
  for (int32_t n = 1; n <= (1 << 20); ++n) check(n);
  std::mt19937 rng(6);
  for (int i = 0; i < 20000; ++i) check(static_cast<int32_t>(rng() >> 1) | 1);
  check(INT32_MAX);
}

TEST(KeypointMask, MarginStrictAndOutside) {
  row_extent mask[ROW_EXTENT_MASK_ENTRIES] = {};
  for (int32_t m = 0; m < ROW_EXTENT_MASK_ENTRIES; ++m) mask[m] = {20, 100};
  mask[45] = {40, 100};  // rows 90 and 91
  mask[35] = {0, 0};     // rows 70 and 71: no foreground
  EXPECT_TRUE(row_extent_mask_contains_margin(mask, 26, 50, 6));
  EXPECT_FALSE(row_extent_mask_contains_margin(mask, 25, 50, 6));
  EXPECT_TRUE(row_extent_mask_contains_margin(mask, 94, 50, 6));
  EXPECT_FALSE(row_extent_mask_contains_margin(mask, 95, 50, 6));
  // Above row 79 the row m below counts, else the row m above.
  EXPECT_FALSE(row_extent_mask_contains_margin(mask, 30, 84, 6));   // row 90 starts at 40
  EXPECT_TRUE(row_extent_mask_contains_margin(mask, 30, 84, 5));    // row 89 starts at 20
  EXPECT_FALSE(row_extent_mask_contains_margin(mask, 30, 76, 6));   // row 70 is empty
  EXPECT_TRUE(row_extent_mask_contains_margin(mask, 30, 78, 6));
  EXPECT_FALSE(row_extent_mask_contains_margin(mask, 30, 71, 0));   // an empty entry
  EXPECT_FALSE(row_extent_mask_contains_margin(mask, 30, 3, 6));    // no row above
  EXPECT_FALSE(row_extent_mask_contains_margin(mask, 30, 161, 0));
  EXPECT_FALSE(row_extent_mask_contains_margin(mask, 30, -2, 0));
  EXPECT_FALSE(row_extent_mask_contains_margin(mask, 30, 158, 6));  // row 164 lies beyond the mask

  EXPECT_TRUE(row_extent_mask_contains_strict(mask, 21, 10));
  EXPECT_FALSE(row_extent_mask_contains_strict(mask, 20, 10));
  EXPECT_FALSE(row_extent_mask_contains_strict(mask, 100, 10));
  EXPECT_FALSE(row_extent_mask_contains_strict(mask, 50, 70));
  EXPECT_FALSE(row_extent_mask_contains_strict(mask, 50, 161));

  EXPECT_FALSE(row_extent_mask_outside_margin(mask, 30, 84, 6));  // the second row is not consulted
  EXPECT_TRUE(row_extent_mask_outside_margin(mask, 25, 50, 6));
  EXPECT_TRUE(row_extent_mask_outside_margin(mask, 30, 70, 0));
}

void expect_unused(const keypoint_set& set, int32_t from) {
  for (int32_t i = from; i < KEYPOINT_MAX; ++i) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&set.points[i]);
    for (size_t b = 0; b < sizeof(keypoint); ++b) ASSERT_EQ(p[b], 255) << "record " << i;
  }
}

TEST(KeypointExtract, ASkeletonWithoutEndingsOrBifurcations) {
  Canvas c(100, 110);
  // A closed ring: every pixel has two neighbours.
  for (int32_t a = 0; a < 360; ++a) c.dot(50 + std::lround(25 * std::cos(a * M_PI / 180)), 55 + std::lround(25 * std::sin(a * M_PI / 180)));
  c.set->count = 7;
  EXPECT_EQ(c.extract(), 1);
  EXPECT_EQ(c.set->count, 0);
  EXPECT_EQ(c.set->count_again, 0);
  EXPECT_EQ(c.set->cols, 100);
  EXPECT_EQ(c.set->rows, 110);
  expect_unused(*c.set, 0);

  Canvas blank(100, 110);
  EXPECT_EQ(blank.extract(), 1);
  EXPECT_EQ(blank.set->count, 0);
  EXPECT_EQ(keypoint_extract(nullptr, blank.directions.data(), blank.set.get(), 0), 0);
  EXPECT_EQ(keypoint_extract(blank.skeleton.data(), blank.directions.data(), nullptr, 0), 0);
}

// The descriptor of a keypoint over a constant direction map, by the
// description with the library's angle tables replaced by the formulas.
std::vector<int> expected_descriptor(const Canvas& c, int x, int y, int a, int direction) {
  const int radius[4] = {27, 45, 63, 81}, samples[4] = {10, 16, 22, 28};
  std::vector<int> out;
  const double v_cos = round_half_away(1024 * std::cos(2 * M_PI * 2 * direction / 255));
  const double v_sin = round_half_away(1024 * std::sin(2 * M_PI * 2 * direction / 255));
  for (int r = 0; r < 4; ++r)
    for (int j = 0; j < samples[r]; ++j) {
      const int t = a + 255 * j / samples[r];
      const int cx = x + static_cast<int>(std::floor(radius[r] * round_half_away(1024 * std::cos(2 * M_PI * t / 255)) / 1024.0));
      const int cy = y + static_cast<int>(std::floor(radius[r] * round_half_away(1024 * std::sin(2 * M_PI * t / 255)) / 1024.0));
      int n = 0;
      for (int yy = cy - 3; yy <= cy + 3; ++yy)
        for (int xx = cx - 3; xx <= cx + 3; ++xx)
          n += xx >= 0 && yy >= 0 && xx < c.cols && yy < c.rows && yy <= 160 && c.set->mask[yy >> 1].left < xx &&
               xx < c.set->mask[yy >> 1].right;
      if (n == 0) {
        out.push_back(255);
        continue;
      }
      const double sc = n * v_cos, ss = n * v_sin;
      int v = sc == 0 ? 0 : (static_cast<int>(std::fmod(std::round(std::atan2(sc, ss) * 128 / M_PI) + 256, 256)) >> 1) & 127;
      int d = v - a;
      if (d > 255) d -= 255;
      if (d < 0) d += 255;
      if (d > 127) d -= 127;
      out.push_back(d);
    }
  return out;
}

TEST(KeypointExtract, TheTwoEndingsOfARidge) {
  Canvas c(100, 110);
  c.run(20, 50, 1, 0, 41);  // (20, 50) .. (60, 50)
  const std::vector<uint8_t> drawn = c.skeleton;
  ASSERT_EQ(c.extract(), 1);
  ASSERT_EQ(c.set->count, 2);
  EXPECT_EQ(c.set->count_again, 2);
  EXPECT_EQ(c.skeleton, drawn);
  const keypoint* left = c.find(20, 50);
  const keypoint* right = c.find(60, 50);
  ASSERT_NE(left, nullptr);
  ASSERT_NE(right, nullptr);
  EXPECT_EQ(left->angle, 0);  // traced into the ridge, to the right
  EXPECT_EQ(right->angle, 128);
  for (const keypoint* k : {left, right}) {
    EXPECT_EQ(k->valid, 1);
    EXPECT_EQ(k->reserved, 255);
    // Every window of 49 pixels sums 49 x 1024 cosines: beyond 16 bits.
    const std::vector<int> want = expected_descriptor(c, k->x, k->y, k->angle, 0);
    for (int b = 0; b < KEYPOINT_DESCRIPTOR_BYTES; ++b) ASSERT_EQ(k->descriptor[b], want[b]) << "byte " << b;
    EXPECT_NE(std::count(k->descriptor, k->descriptor + KEYPOINT_DESCRIPTOR_BYTES, 255), 0);  // rings leave the image
    EXPECT_NE(std::count(k->descriptor, k->descriptor + KEYPOINT_DESCRIPTOR_BYTES, 32), 0);
  }
  expect_unused(*c.set, 2);

  // A stub of ten pixels traces short: neither of its endings is kept.
  Canvas stub(100, 110);
  stub.run(30, 40, 1, 0, 10);
  stub.extract();
  EXPECT_EQ(stub.set->count, 0);
}

TEST(KeypointExtract, AForkGivesABifurcationPointingBetweenItsArms) {
  Canvas c(100, 110);
  c.run(50, 60, 0, 1, 31);    // the stem, down to (50, 90)
  c.run(49, 59, -1, -1, 30);  // the arms, up to (20, 30) and (80, 30)
  c.run(51, 59, 1, -1, 30);
  ASSERT_EQ(c.extract(), 1);
  ASSERT_EQ(c.set->count, 4);
  const keypoint* fork = c.find(50, 60);
  ASSERT_NE(fork, nullptr);
  EXPECT_EQ(fork->angle, 192);  // up, between the arms
  EXPECT_EQ(fork->valid, 1);
  EXPECT_NE(c.find(50, 90), nullptr);
  EXPECT_NE(c.find(20, 30), nullptr);
  EXPECT_NE(c.find(80, 30), nullptr);

  keypoint_candidate fork_candidate{50, 60, 0, KEYPOINT_BIFURCATION, 0, 0};
  keypoint_image im = c.image();
  bifurcation_analyse(&im, &fork_candidate);
  EXPECT_EQ(fork_candidate.type, KEYPOINT_BIFURCATION_WIDE);  // arms a quarter turn apart
  EXPECT_EQ(fork_candidate.length, 15);

  // A fork with an arm of three pixels is a spur: dropped.
  Canvas spur(100, 110);
  spur.run(50, 60, 0, 1, 31);
  spur.run(49, 59, -1, -1, 3);
  spur.run(51, 59, 1, -1, 30);
  spur.extract();
  EXPECT_EQ(spur.find(50, 60), nullptr);
}

TEST(KeypointExtract, ABrokenRidgeIsJoined) {
  struct Case {
    int32_t gap_end;  // the second piece starts here
    int32_t mode;
    bool joined;
  };
  for (const Case& k : {Case{52, 0, true}, Case{76, 0, false}, Case{76, 1, true}}) {
    Canvas c(120, 110);
    c.run(10, 50, 1, 0, 36);                      // (10, 50) .. (45, 50)
    c.run(k.gap_end, 50, 1, 0, 110 - k.gap_end);  // .. (109, 50)
    c.extract(k.mode);
    const bool filled = c.at(46, 50) == 0 && c.at(k.gap_end - 1, 50) == 0;
    EXPECT_EQ(filled, k.joined) << k.gap_end << " mode " << k.mode;
    EXPECT_EQ(c.find(45, 50) == nullptr, k.joined);
    EXPECT_EQ(c.find(k.gap_end, 50) == nullptr, k.joined);
    EXPECT_NE(c.find(10, 50), nullptr);
  }
  // A gap with a ridge across it is not bridged.
  Canvas c(120, 110);
  c.run(10, 50, 1, 0, 36);
  c.run(52, 50, 1, 0, 30);
  c.dot(49, 50);  // a ridge pixel in the gap
  keypoint_image im = c.image();
  EXPECT_TRUE(line_hits_ridge(&im, 45, 50, 52, 50));
  EXPECT_FALSE(line_hits_ridge(&im, 45, 50, 48, 50));
  c.extract();
  EXPECT_EQ(c.at(46, 50), 255);
}

TEST(KeypointExtract, LinesBetweenPoints) {
  Canvas c(60, 60);
  keypoint_image im = c.image();
  line_draw_black(&im, 10, 10, 30, 17);
  int32_t black = 0;
  for (int32_t x = 10; x <= 30; ++x) {
    int32_t in_column = 0;
    for (int32_t y = 0; y < 60; ++y) in_column += c.at(x, y) == 0;
    EXPECT_EQ(in_column, 1) << x;  // 8-connected: one pixel per column of the major axis
    black += in_column;
  }
  EXPECT_EQ(black, 21);
  EXPECT_EQ(c.at(10, 10), 0);
  EXPECT_EQ(c.at(30, 17), 0);
  // The 4-connected test path between the end points: |dx| + |dy| - 1 pixels.
  Canvas d(60, 60);
  keypoint_image dm = d.image();
  int32_t hits = 0;
  for (int32_t y = 0; y < 60; ++y)
    for (int32_t x = 0; x < 60; ++x) {
      d.skeleton.assign(d.skeleton.size(), 255);
      d.dot(x, y);
      hits += line_hits_ridge(&dm, 40, 20, 30, 26);
    }
  EXPECT_EQ(hits, 10 + 6 - 1);
}

TEST(KeypointExtract, TheFortySixthCandidateIsNeverCollected) {
  Canvas c(160, 160);
  // 60 separate stubs of three pixels: 120 endings in raster order.
  int32_t stubs = 0;
  for (int32_t y = 12; y < 150 && stubs < 60; y += 6)
    for (int32_t x = 12; x < 140 && stubs < 60; x += 6, ++stubs) c.run(x, y, 1, 0, 3);
  keypoint_candidate_list list;
  memset(&list, 0, sizeof list);
  keypoint_image im = c.image();
  keypoint_candidates_find(&im, &list, 6);
  ASSERT_EQ(list.count, KEYPOINT_CANDIDATE_LIMIT);
  for (int32_t i = 1; i < list.count; ++i) {
    const keypoint_candidate& a = list.items[i - 1];
    const keypoint_candidate& b = list.items[i];
    ASSERT_TRUE(a.y < b.y || (a.y == b.y && a.x < b.x)) << i;
    ASSERT_EQ(b.type, KEYPOINT_ENDING);
  }
  // 22 stubs in the first row give 44 endings; the 45th is the first of the
  // second row.
  EXPECT_EQ(list.items[44].x, 12);
  EXPECT_EQ(list.items[44].y, 18);
  EXPECT_EQ(list.items[45].type, 0);
  EXPECT_EQ(c.extract(), 1);
  EXPECT_EQ(c.set->count, 0);  // every stub traces short
}

// Rings and validation walks reach beyond the image: those positions count
// as background, the maps are never read there.
TEST(KeypointExtract, WindowsAtTheImageEdgeReadNothingOutside) {
  for (int32_t y : {9, 100}) {
    Canvas c(40, 110);
    c.run(9, y, 1, 0, 23);
    c.run(9 + 22, y, 0, y < 50 ? 1 : -1, 20);
    c.extract();
    ASSERT_GE(c.set->count, 1);
    for (int32_t i = 0; i < c.set->count; ++i) {
      const keypoint& k = c.set->points[i];
      const std::vector<int> want = expected_descriptor(c, k.x, k.y, k.angle, 0);
      for (int b = 0; b < KEYPOINT_DESCRIPTOR_BYTES; ++b) ASSERT_EQ(k.descriptor[b], want[b]) << b;
    }
  }
}

TEST(KeypointUtilities, HistogramSampledMeanAndEqualisation) {
  std::mt19937 rng(9);
  const int32_t cols = 40, rows = 30;
  std::vector<uint8_t> img(cols * rows);
  for (auto& p : img) p = static_cast<uint8_t>(60 + rng() % 120);
  int32_t counts[256];
  float p[256];
  image_histogram_probabilities(img.data(), cols, rows, counts, p);
  double total = 0;
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(counts[v], std::count(img.begin(), img.end(), v));
    EXPECT_FLOAT_EQ(p[v], counts[v] / 1200.0f);
    total += p[v];
  }
  EXPECT_NEAR(total, 1.0, 1e-5);
  image_histogram_probabilities(img.data(), 0, rows, counts, p);
  EXPECT_EQ(counts[100], 0);
  EXPECT_EQ(p[100], 0.0f);

  std::vector<uint8_t> mean(img.size());
  for (int32_t step : {1, 2, 3, 0}) {
    image_sampled_mean(img.data(), mean.data(), cols, rows, 3, step);
    const int32_t s = std::max(step, 1);
    for (int32_t y = 0; y < rows; ++y)
      for (int32_t x = 0; x < cols; ++x) {
        int sum = 0, n = 0;
        for (int dy = -3; dy <= 3; dy += s)
          for (int dx = -3; dx <= 3; dx += s)
            if (y + dy >= 0 && y + dy < rows && x + dx >= 0 && x + dx < cols) {
              sum += img[(y + dy) * cols + x + dx];
              ++n;
            }
        ASSERT_EQ(mean[y * cols + x], sum / n) << x << "," << y << " step " << step;
      }
  }

  // Equalisation: image - local mean + the detail curve, limited to 0..255.
  std::vector<uint8_t> eq = img, out(img.size()), work(img.size()), box(img.size());
  ASSERT_EQ(chip_box_mean(img.data(), box.data(), cols, rows, 2), 0);
  ASSERT_EQ(image_equalize_detail(eq.data(), out.data(), work.data(), cols, rows), 0);
  image_histogram_probabilities(img.data(), cols, rows, counts, p);
  float c = p[0];
  int lut[256];
  lut[0] = static_cast<int>(255 * p[0] + 0.5f);
  for (int v = 1; v < 255; ++v) {
    lut[v] = static_cast<int>((1 - p[v]) * 255 * c + 0.5f);
    c += p[v];
  }
  lut[255] = 255;
  for (size_t i = 0; i < img.size(); ++i)
    ASSERT_EQ(eq[i], std::clamp(img[i] - box[i] + lut[img[i]], 0, 255)) << i;
  // A size the box mean refuses changes nothing.
  std::vector<uint8_t> wide(200 * 10, 7), wide_out(wide.size()), wide_work(wide.size());
  EXPECT_NE(image_equalize_detail(wide.data(), wide_out.data(), wide_work.data(), 200, 10), 0);
  EXPECT_EQ(wide, std::vector<uint8_t>(wide.size(), 7));
}

// Keypoints of board touches: the classifier's skeleton, its mask and the
// ridge directions of the contrast map, against the finger model's minutiae.
TEST(KeypointBoard, KeypointsLieNearTheFingerModelsMinutiae) {
  int32_t kept = 0, near = 0, close = 0, found_total = 0, truths = 0;
  for (uint32_t seed : {31u, 32u, 33u, 34u}) {
    for (int32_t size : {112, 160}) {
      const int32_t rows = size, cols = size == 112 ? 88 : 160;
      fp_finger* finger = fp_finger_create(seed);
      ASSERT_NE(finger, nullptr);
      fp_sim_pose pose;
      fp_sim_pose_init(&pose);
      pose.touch_seed = seed;
      std::vector<uint8_t> grey(static_cast<size_t>(rows) * cols);
      ASSERT_EQ(fp_finger_touch_grey(finger, &pose, static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), grey.data()), 0);
      std::vector<fp_finger_point> truth(256);
      truth.resize(fp_finger_touch_minutiae(finger, &pose, static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), 0,
                                            truth.data(), truth.size()));
      fp_finger_release(finger);
      truths += static_cast<int32_t>(truth.size());

      std::vector<uint8_t> skeleton = grey, foreground(grey.size()), contrast = grey, directions(grey.size());
      ASSERT_EQ(ridge_skeleton_build(skeleton.data(), foreground.data(), cols, rows), 0);
      ASSERT_EQ(chip_preprocess(contrast.data(), cols, rows), 0);
      std::vector<uint8_t> work(static_cast<size_t>(directional_work_bytes(cols, 16)));
      ASSERT_EQ(ridge_orientation_map(contrast.data(), directions.data(), work.data(), cols, rows, 16), 0);
      auto set = std::make_unique<keypoint_set>();
      set->cols = static_cast<uint16_t>(cols);
      set->rows = static_cast<uint16_t>(rows);
      ASSERT_EQ(row_extent_mask_build(foreground.data(), set->mask, cols, rows), 0);
      ASSERT_EQ(keypoint_extract(skeleton.data(), directions.data(), set.get(), 0), 1);
      found_total += set->count;
      for (int32_t i = 0; i < set->count; ++i) {
        const keypoint& k = set->points[i];
        if (!k.valid) continue;
        ++kept;
        double best = 1e9;
        for (const fp_finger_point& t : truth) best = std::min(best, std::hypot(t.x - (k.x + 0.5), t.y - (k.y + 0.5)));
        near += best <= 8;
        close += best <= 4;
      }
    }
  }
  const double share = kept ? static_cast<double>(near) / kept : 0;
  std::printf(
      "board touches: %d true minutiae, %d keypoints, %d valid; of these %.0f%% within 8 pixels of a true minutia, "
      "%.0f%% within 4\n",
      truths, found_total, kept, 100 * share, kept ? 100.0 * close / kept : 0.0);
  EXPECT_GT(kept, 20);
  EXPECT_GT(share, 0.5);
}

}  // namespace
