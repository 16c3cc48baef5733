// Image quality estimation: working resolutions, area, the tarro grade and
// the wrapper's five values, their gates and mappings, the compare slots,
// references and failures, and board touches of every sensor size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fp_ta_config.h"
#include "imk_board.h"
#include "imk_quality.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_feature_model.h"
#include "qmx_image.h"
#include "qmx_quality.h"
#include "qmx_quality_estimate.h"
#include "qmx_quality_estimate_internal.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

using Image = std::vector<uint8_t>;

// The five sensor areas of the chip table (rows x cols).
const uint16_t kSensorSizes[][2] = {{160, 160}, {56, 192}, {64, 150}, {88, 112}, {56, 64}};

// Renders one board touch for the given seed and sensor size and returns only its grey pixels. The
// pose starts clean, and pose_change, when given, edits it before rendering. Every test that calls
// this with the same seed, size and change gets the same frame back.
Image touch_of(uint32_t seed, uint16_t rows, uint16_t cols, void (*pose_change)(fp_sim_pose*) = nullptr) {
  fp_sim_pose pose = imk_test::clean_pose();
  if (pose_change) pose_change(&pose);
  return imk_test::board_touch(seed, pose, rows, cols).grey;
}

// Holds one reference to a qmx_image and releases it when the scope ends. Copying is deleted so
// that two holders can never release the same reference.
struct Owned {
  qmx_image* image;
  explicit Owned(qmx_image* i) : image(i) {}
  ~Owned() { qmx_image_release(image); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

// The base measures that the estimators are checked against: quality, area in mm² and condition as
// imk_image_quality_scale reports them, together with the raw pixel count the area came from.
struct Base {
  uint8_t quality = 0;
  uint16_t area = 0;
  uint8_t condition = 0;
  uint32_t pixels = 0;  // finger area in pixels as the base measure found it, within the frame
  // The working resolution, in dpi on both axes, at which the measures were taken.
  uint32_t t = 0;
};

// The base measures taken by hand: the image brought to resolution t (or
// left alone) and measured, the area converted by the integer formula.
Base base_measures(qmx_image* image, uint16_t t, uint32_t scale) {
  // b starts zeroed, so if resampling fails the caller gets all-zero measures along with the
  // failed expectation.
  Base b;
  b.t = t;
  // When t already equals the horizontal resolution, the image is retained rather than resampled.
  // That way the single release at the end balances in either branch. Otherwise a new t x t image
  // is made.
  qmx_image* measured = t == qmx_image_get_hres(image) ? qmx_image_retain(image) : qmx_image_set_resolution(image, t, t);
  EXPECT_NE(measured, nullptr);
  if (!measured) return b;
  const uint32_t rows = qmx_image_get_rows(measured), cols = qmx_image_get_cols(measured);
  int32_t area = 0;
  EXPECT_EQ(imk_image_quality_scale(qmx_image_get_pixels(measured), rows, cols, &b.quality, &area, &b.condition, scale),
            0);
  // The reported area is capped at the frame size, so a count above rows * cols is taken as the
  // whole frame.
  b.pixels = std::min<uint32_t>(static_cast<uint32_t>(area), rows * cols);
  // Both branches give roughly 250000 / t but truncate at different points, matching the two
  // families. For t = 508, scale 1 gives 250000 / 508 = 492, and scale 2 gives 4 * (62500 / 508) =
  // 4 * 123 = 492. For t = 250 both give 1000.
  const uint64_t per = scale == 1 ? 250000 / t : 4 * (62500 / t);
  // This is pixels * 250000 / (4 * 97 * t²), about 644.3 / t² mm² per pixel, which is just below
  // (25.4 / t)². Worked example at t = 500 with 10000 pixels: 10000 * 500 = 5000000, shifted right
  // by 2 gives 1250000, / 97 gives 12886, / 500 gives 25 mm², against an exact value of 25.8.
  b.area = static_cast<uint16_t>((((b.pixels * per) >> 2) / 97) / t);
  qmx_image_release(measured);
  return b;
}

// ---------------------------------------------------------------------------
// Mappings and gates, on chosen scores and features.

std::vector<uint16_t> structured_features() {
  // All features are zero except the three that the gates read. Their values pass every gate, so
  // each table case only has to change the feature it is testing.
  std::vector<uint16_t> f(QMX_QUALITY_FEATURE_COUNT, 0);
  f[9] = 200;  // wavelength spread
  f[11] = 6;   // orientation spread
  f[21] = 9;   // contrast
  return f;
}

// The grade depends on the model score only once every gate passes. Up to 24752 it is 100, at
// 24753 it is 99, at 24900 it is 40, and from 25000 upward it is 1. A failed structure or contrast
// gate gives 1, while a base quality of 0 gives 0.
TEST(QualityMapping, TarroGradeThresholdsAndGates) {
  struct Case {
    const char* name;
    uint8_t base;
    int f9, f11, f21;
    uint16_t score;
    uint8_t grade;
  };
  // The gate rows show that structure passes when either the wavelength spread is above 30 or the
  // orientation spread is above 0. Contrast passes from bin 4.
  const Case cases[] = {
      {"score 0", 80, 200, 6, 9, 0, 100},
      {"score 24752", 80, 200, 6, 9, 24752, 100},
      {"score 24753", 80, 200, 6, 9, 24753, 99},
      {"score 24900", 80, 200, 6, 9, 24900, 40},
      {"score 25000", 80, 200, 6, 9, 25000, 1},
      {"score 30000", 80, 200, 6, 9, 30000, 1},
      {"score 65535", 80, 200, 6, 9, 65535, 1},
      {"no finger", 0, 200, 6, 9, 0, 0},
      {"even wavelengths without orientation spread", 80, 30, 0, 9, 0, 1},
      {"wavelength spread 31", 80, 31, 0, 9, 0, 100},
      {"orientation spread 1", 80, 30, 1, 9, 0, 100},
      {"contrast bin 3", 80, 200, 6, 3, 0, 1},
      {"contrast bin 4", 80, 200, 6, 4, 0, 100},
      {"no finger, no structure", 0, 0, 0, 0, 0, 0},
  };
  // Each case starts from the passing features and then overwrites all three gated ones, so no
  // case inherits anything from the one before.
  for (const Case& c : cases) {
    std::vector<uint16_t> f = structured_features();
    f[9] = static_cast<uint16_t>(c.f9);
    f[11] = static_cast<uint16_t>(c.f11);
    f[21] = static_cast<uint16_t>(c.f21);
    EXPECT_EQ(qmx_tarro_quality_grade(c.base, f.data(), c.score), c.grade) << c.name;
  }
}

// Unlike the grade, the wrapper passes the base quality through unchanged. Any failed gate, or a
// base quality of 0, zeroes quality, skin and artificial. Area and condition are passed through in
// every case.
TEST(QualityMapping, WrapperScoresThresholdsAndGates) {
  struct Case {
    const char* name;
    uint8_t base;
    uint16_t area;
    int f9, f11, f21;
    uint16_t a, b;
    uint8_t quality, area_byte;
    uint16_t skin, artificial;
  };
  // Artificial falls linearly from 10000 at score a = 0 to 1 from 15000, so 7500 maps to 5000.
  // Skin stays at 10000 up to b = 1500, then falls to 1 at 8000. For 1501: 10000 - 1 * 10000 /
  // 6500 gives 9998. Area is kept only in its low byte: 300 - 256 = 44.
  const Case cases[] = {
      {.name = "best scores", .base = 70, .area = 40, .f9 = 200, .f11 = 6, .f21 = 9, .a = 0, .b = 0, .quality = 70,
       .area_byte = 40, .skin = 10000, .artificial = 10000},
      {.name = "artificial at 15000", .base = 70, .area = 40, .f9 = 200, .f11 = 6, .f21 = 9, .a = 15000, .b = 0,
       .quality = 70, .area_byte = 40, .skin = 10000, .artificial = 1},
      {.name = "artificial above 15000", .base = 70, .area = 40, .f9 = 200, .f11 = 6, .f21 = 9, .a = 40000, .b = 0,
       .quality = 70, .area_byte = 40, .skin = 10000, .artificial = 1},
      {.name = "artificial halfway", .base = 70, .area = 40, .f9 = 200, .f11 = 6, .f21 = 9, .a = 7500, .b = 0,
       .quality = 70, .area_byte = 40, .skin = 10000, .artificial = 5000},
      {.name = "skin at 1500", .base = 70, .area = 40, .f9 = 200, .f11 = 6, .f21 = 9, .a = 0, .b = 1500, .quality = 70,
       .area_byte = 40, .skin = 10000, .artificial = 10000},
      {.name = "skin at 1501", .base = 70, .area = 40, .f9 = 200, .f11 = 6, .f21 = 9, .a = 0, .b = 1501, .quality = 70,
       .area_byte = 40, .skin = 9998, .artificial = 10000},
      {.name = "skin at 8000", .base = 70, .area = 40, .f9 = 200, .f11 = 6, .f21 = 9, .a = 0, .b = 8000, .quality = 70,
       .area_byte = 40, .skin = 1, .artificial = 10000},
      {.name = "skin above 8000", .base = 70, .area = 40, .f9 = 200, .f11 = 6, .f21 = 9, .a = 0, .b = 20000,
       .quality = 70, .area_byte = 40, .skin = 1, .artificial = 10000},
      {.name = "area above 255 mm2 wraps in its byte", .base = 70, .area = 300, .f9 = 200, .f11 = 6, .f21 = 9, .a = 0,
       .b = 0, .quality = 70, .area_byte = 44, .skin = 10000, .artificial = 10000},
      {.name = "no finger", .base = 0, .area = 40, .f9 = 200, .f11 = 6, .f21 = 9, .a = 0, .b = 0, .quality = 0,
       .area_byte = 40, .skin = 0, .artificial = 0},
      {.name = "no ridge structure", .base = 70, .area = 40, .f9 = 30, .f11 = 0, .f21 = 9, .a = 0, .b = 0, .quality = 0,
       .area_byte = 40, .skin = 0, .artificial = 0},
      {.name = "little contrast", .base = 70, .area = 40, .f9 = 200, .f11 = 6, .f21 = 3, .a = 0, .b = 0, .quality = 0,
       .area_byte = 40, .skin = 0, .artificial = 0},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> f = structured_features();
    f[9] = static_cast<uint16_t>(c.f9);
    f[11] = static_cast<uint16_t>(c.f11);
    f[21] = static_cast<uint16_t>(c.f21);
    // The 0xEE sentinels make sure that every output, zero or not, is actually written by the
    // call.
    uint8_t q = 0xEE, area = 0xEE, cond = 0xEE;
    uint16_t skin = 0xEEEE, art = 0xEEEE;
    // Condition 33 is not touched by any gate, so every case expects it to come back as 33.
    qmx_tarro_scores_from(c.base, c.area, 33, f.data(), c.a, c.b, &q, &area, &cond, &skin, &art);
    EXPECT_EQ(q, c.quality) << c.name;
    EXPECT_EQ(area, c.area_byte) << c.name;
    EXPECT_EQ(cond, 33) << c.name;
    EXPECT_EQ(skin, c.skin) << c.name;
    EXPECT_EQ(art, c.artificial) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Working resolution and area.

TEST(QualityEstimate, WorkingResolutionsAndArea) {
  // A single 160 x 160 touch serves every resolution case, so only the declared resolution changes
  // between them.
  const Image grey = touch_of(31, 160, 160);
  struct Case {
    uint16_t hres, vres;
    int result;
    uint16_t t;  // resolution measured at
  };
  // The 500 family measures in place from 492 to 508 dpi. Outside that band it halves or doubles
  // onto 508 when that lands exactly (1016 and 254 both give 508), and otherwise resamples to 500.
  // Unequal axes, or a zero on either axis, give 1.
  const Case five[] = {{500, 500, 0, 500}, {508, 508, 0, 508}, {492, 492, 0, 492}, {509, 509, 0, 500},
                       {491, 491, 0, 500}, {600, 600, 0, 500}, {1000, 1000, 0, 500}, {1016, 1016, 0, 508},
                       {250, 250, 0, 500}, {254, 254, 0, 508}, {500, 508, 1, 0},     {0, 0, 1, 0},
                       {508, 0, 1, 0}};
  // The 250 family is the same at half scale: 246 to 254 is kept, 508 halves to 254, and every
  // other case shown goes to 250.
  const Case two[] = {{250, 250, 0, 250}, {254, 254, 0, 254}, {246, 246, 0, 246}, {255, 255, 0, 250},
                      {300, 300, 0, 250}, {500, 500, 0, 250}, {508, 508, 0, 254}, {125, 125, 0, 250},
                      {250, 254, 1, 0},   {0, 0, 1, 0}};
  for (int family = 0; family < 2; ++family) {
    const Case* cases = family == 0 ? five : two;
    const size_t count = family == 0 ? std::size(five) : std::size(two);
    for (size_t k = 0; k < count; ++k) {
      const Case& c = cases[k];
      SCOPED_TRACE(std::string(family == 0 ? "500" : "250") + " family at " + std::to_string(c.hres) + " x " +
                   std::to_string(c.vres));
      Owned img(qmx_image_create(160, 160, c.hres, c.vres, grey.data(), 0));
      ASSERT_NE(img.image, nullptr);
      qmx_quality* q = nullptr;
      // Both slots accept a null context.
      const int rc = family == 0 ? qmx_image_quality_500(nullptr, img.image, &q)
                                 : qmx_image_quality_250(nullptr, img.image, &q);
      ASSERT_EQ(rc, c.result);
      // On failure the output pointer stays null and no grade is attached to the image.
      if (rc != 0) {
        EXPECT_EQ(q, nullptr);
        EXPECT_EQ(qmx_image_get_quality(img.image), nullptr);
        continue;
      }
      // The 250 family measures at scale 2, which selects the other integer branch of the area
      // formula.
      const Base want = base_measures(img.image, c.t, family == 0 ? 1 : 2);
      EXPECT_GT(want.quality, 0);
      EXPECT_EQ(qmx_quality_get_quality(q), want.quality);
      EXPECT_EQ(qmx_quality_get_condition(q), want.condition);
      EXPECT_EQ(qmx_quality_get_area(q), want.area);
      // The integer area lies within its truncations below pixels * (25.4 / t)^2.
      const double mm2 = want.pixels * std::pow(25.4 / c.t, 2);
      EXPECT_LE(qmx_quality_get_area(q), mm2);
      EXPECT_GE(qmx_quality_get_area(q), mm2 * 0.99 - 1);
      // Two references: the image's and ours.
      EXPECT_EQ(qmx_image_get_quality(img.image), q);
      EXPECT_EQ(qmx_quality_get_refcount(q), 2);
      qmx_quality_delete(q);
    }
  }
}

// The tarro grade is the quality model's score over the base measures and
// the block-spectrum features, computed here step by step.
TEST(QualityEstimate, TarroGradeAndScoresComeFromTheModels) {
  // Run once clean and once with Gaussian noise of standard deviation 40. The generator has a
  // fixed seed, so the noisy frame is repeatable.
  for (int noise : {0, 40}) {
    const Image grey = touch_of(32, 88, 112, nullptr);
    Image noisy = grey;
    std::mt19937 rng(4);
    std::normal_distribution<double> n(0, noise);
    // Each pixel is rounded and clamped back into 0..255 before it is narrowed to a byte.
    for (auto& p : noisy) p = static_cast<uint8_t>(std::clamp<long>(std::lround(p + n(rng)), 0, 255));
    // 508 dpi lies inside the 500 band, so the scores are measured without resampling, which is
    // why the base measures are taken at 508.
    Owned img(qmx_image_create(88, 112, 508, 508, noisy.data(), 0));
    const Base b = base_measures(img.image, 508, 1);
    imk_image header{noisy.data(), 88, 112, 112, 1};
    // The first three model inputs are the base quality, area and condition. The block-spectrum
    // features fill the rest, from index 3 on.
    uint16_t v[QMX_QUALITY_MODEL_ROWS] = {b.quality, b.area, b.condition};
    qmx_quality_features(&header, v + 3);
    // Both models are scored on the same input vector. The quality model's score a feeds the grade
    // and the artificial value, and the skin model's score s feeds the skin value.
    const uint16_t a = qmx_feature_model_score(v, nullptr, tarro_quality_model, 25, 1);
    const uint16_t s = qmx_feature_model_score(v, nullptr, tarro_skin_model, 25, 1);

    qmx_quality* q = nullptr;
    ASSERT_EQ(tarro_image_quality(nullptr, img.image, &q), 0);
    // The grade is rebuilt from the base quality, the features and score a, using the same gate
    // function tested above.
    EXPECT_EQ(qmx_quality_get_quality(q), qmx_tarro_quality_grade(b.quality, v + 3, a));
    EXPECT_EQ(qmx_quality_get_area(q), b.area);
    EXPECT_EQ(qmx_quality_get_condition(q), b.condition);
    EXPECT_EQ(qmx_quality_get_refcount(q), 2);
    qmx_quality_delete(q);

    qmx_context* ctx = qmx_context_create();
    uint8_t quality, area, condition;
    uint16_t skin, artificial;
    // The scores wrapper with a real context has to agree, value by value, with the mapping
    // applied to the hand-computed scores a and s.
    ASSERT_EQ(tarro_image_quality_scores(ctx, img.image, &quality, &area, &condition, &skin, &artificial), 0);
    uint8_t wq, wa, wc;
    uint16_t ws, wart;
    qmx_tarro_scores_from(b.quality, b.area, b.condition, v + 3, a, s, &wq, &wa, &wc, &ws, &wart);
    EXPECT_EQ(quality, wq);
    EXPECT_EQ(area, wa);
    EXPECT_EQ(condition, wc);
    EXPECT_EQ(skin, ws);
    EXPECT_EQ(artificial, wart);
    qmx_context_release(ctx);
  }
}

// Uniform white, grey and black frames contain no finger. Outputs are preset to 9 so that the
// zeros are known to have been written. Condition is not checked.
TEST(QualityEstimate, FramesWithoutAFingerGradeZero) {
  qmx_context* ctx = qmx_context_create();
  for (uint8_t grey : {255, 128, 0}) {
    SCOPED_TRACE(int{grey});
    Owned img(qmx_image_create(64, 150, 508, 508, Image(64 * 150, grey).data(), 0));
    uint8_t quality = 9, area = 9, condition = 9;
    uint16_t skin = 9, artificial = 9;
    EXPECT_EQ(tarro_image_quality_scores(ctx, img.image, &quality, &area, &condition, &skin, &artificial), 0);
    EXPECT_EQ(quality, 0);
    EXPECT_EQ(skin, 0);
    EXPECT_EQ(artificial, 0);
    EXPECT_EQ(area, 0);
    qmx_quality* q = nullptr;
    ASSERT_EQ(tarro_image_quality(nullptr, img.image, &q), 0);
    EXPECT_EQ(qmx_quality_get_quality(q), 0);
    qmx_quality_delete(q);
  }
  qmx_context_release(ctx);
}

TEST(QualityEstimate, BadArgumentsLeaveEverythingAlone) {
  const Image grey = touch_of(33, 64, 150);
  Owned img(qmx_image_create(64, 150, 508, 508, grey.data(), 0));
  qmx_context* ctx = qmx_context_create();
  uint8_t quality = 7, area = 7, condition = 7;
  uint16_t skin = 7, artificial = 7;
  // A null context, image or first output each return 2.
  EXPECT_EQ(tarro_image_quality_scores(nullptr, img.image, &quality, &area, &condition, &skin, &artificial), 2);
  EXPECT_EQ(tarro_image_quality_scores(ctx, nullptr, &quality, &area, &condition, &skin, &artificial), 2);
  EXPECT_EQ(tarro_image_quality_scores(ctx, img.image, nullptr, &area, &condition, &skin, &artificial), 2);
  Owned skewed(qmx_image_create(64, 150, 508, 500, grey.data(), 0));
  // Axes of 508 and 500 dpi are refused with 1.
  EXPECT_EQ(tarro_image_quality_scores(ctx, skewed.image, &quality, &area, &condition, &skin, &artificial), 1);
  // The outputs started at 7 each, so a sum of 35 shows that no refused call wrote any of them.
  EXPECT_EQ(quality + area + condition + skin + artificial, 35);

  // A failed estimate keeps the image's earlier grade.
  qmx_quality* first = nullptr;
  // This first grade stays attached to the image through every failing call that follows.
  ASSERT_EQ(qmx_image_quality_500(nullptr, img.image, &first), 0);
  qmx_quality* out = first;
  // These failures cover a null image, a null output, the tarro slot with a null image, and a
  // zero-resolution image in the 250 slot (which returns 1). In every one the caller's pointer and
  // the image's grade are left as they were.
  EXPECT_EQ(qmx_image_quality_500(nullptr, nullptr, &out), 2);
  EXPECT_EQ(qmx_image_quality_500(nullptr, img.image, nullptr), 2);
  EXPECT_EQ(tarro_image_quality(nullptr, nullptr, &out), 2);
  Owned zero(qmx_image_create(64, 150, 0, 0, grey.data(), 0));
  EXPECT_EQ(qmx_image_quality_250(nullptr, zero.image, &out), 1);
  EXPECT_EQ(out, first);
  EXPECT_EQ(qmx_image_get_quality(img.image), first);
  // A new estimate replaces it: the old object keeps only our reference.
  qmx_quality* second = nullptr;
  // Attaching the new grade drops the image's reference to the old one, leaving only ours on
  // first.
  ASSERT_EQ(tarro_image_quality(nullptr, img.image, &second), 0);
  EXPECT_EQ(qmx_image_get_quality(img.image), second);
  EXPECT_EQ(qmx_quality_get_refcount(first), 1);
  EXPECT_EQ(qmx_quality_get_refcount(second), 2);
  qmx_quality_delete(first);
  qmx_quality_delete(second);

  // The descriptors carry the slots.
  EXPECT_EQ(qmx_quality_tarro.estimate, tarro_image_quality);
  EXPECT_EQ(qmx_quality_tarro.compare, qmx_quality_compare_images);
  EXPECT_EQ(qmx_quality_500.estimate, qmx_image_quality_500);
  EXPECT_EQ(qmx_quality_500.compare, qmx_quality_compare_images_500);
  EXPECT_EQ(qmx_quality_250.estimate, qmx_image_quality_250);
  EXPECT_EQ(qmx_quality_250.compare, qmx_quality_compare_images_250);
  qmx_context_release(ctx);
}

// ---------------------------------------------------------------------------
// Compare slots.

// A caller that has graded an image at 500 dpi scores it from that grading:
// every value the same as the scores measured from scratch, on touches of
// every sensor size at resolutions measured as they are, halved, doubled and
// resampled, dry and blank frames among them; a missing grading is refused
// with the outputs untouched.
TEST(QualityEstimate, ScoresFromAGradingAreTheMeasuredOnes) {
  // Each size is tried at 508 dpi (measured as is), 1000 (halved to 500), 250 (doubled to 500) and
  // 363 (resampled). Kind 0 is a clean touch, 1 a dry, pressed one and 2 a white frame.
  qmx_context* ctx = qmx_context_create();
  auto dry = [](fp_sim_pose* p) { p->moisture = -80, p->pressure = 90; };
  int compared = 0;
  for (const auto& size : kSensorSizes) {
    for (const uint16_t dpi : {508, 1000, 250, 363}) {
      for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(std::to_string(size[0]) + " x " + std::to_string(size[1]) + " at " + std::to_string(dpi) +
                     " dpi, kind " + std::to_string(kind));
        const Image grey = kind == 2 ? Image(size_t{size[0]} * size[1], 255)
                                     : touch_of(40 + kind, size[0], size[1], kind == 1 ? +dry : nullptr);
        Owned img(qmx_image_create(size[0], size[1], dpi, dpi, grey.data(), 0));
        uint8_t want[3], got[3];
        uint16_t want_scores[2], got_scores[2];
        ASSERT_EQ(tarro_image_quality_scores(ctx, img.image, &want[0], &want[1], &want[2], &want_scores[0],
                                             &want_scores[1]),
                  0);
        qmx_quality* graded = nullptr;
        // The 500 slot's grading is passed to the graded scores, which must then reproduce every
        // value of the scores measured from scratch.
        ASSERT_EQ(qmx_image_quality_500(nullptr, img.image, &graded), 0);
        ASSERT_EQ(tarro_image_quality_scores_graded(ctx, img.image, graded, &got[0], &got[1], &got[2], &got_scores[0],
                                                    &got_scores[1]),
                  0);
        EXPECT_EQ(std::vector<int>(got, got + 3), std::vector<int>(want, want + 3));
        EXPECT_EQ(got_scores[0], want_scores[0]);
        EXPECT_EQ(got_scores[1], want_scores[1]);
        // Counts the frames graded as fingers, so the final check can show that not every
        // comparison was between zeros.
        compared += want[0] != 0;
        qmx_quality_delete(graded);
      }
    }
  }
  EXPECT_GT(compared, 0);  // some touches graded as fingers, not only blanks
  const Image grey = touch_of(33, 64, 150);
  Owned img(qmx_image_create(64, 150, 508, 508, grey.data(), 0));
  uint8_t quality = 7, area = 7, condition = 7;
  uint16_t skin = 7, artificial = 7;
  // A null grading is refused with 2, and the sum of 35 shows the outputs were left at 7.
  EXPECT_EQ(tarro_image_quality_scores_graded(ctx, img.image, nullptr, &quality, &area, &condition, &skin, &artificial),
            2);
  EXPECT_EQ(quality + area + condition + skin + artificial, 35);
  qmx_context_release(ctx);
}

TEST(QualityCompare, SameImagesAndChangedOnes) {
  const Image grey = touch_of(34, 88, 112);
  Owned a(qmx_image_create(88, 112, 508, 508, grey.data(), 0));
  for (int percent : {0, 4, 9, 12, 25, 60}) {
    SCOPED_TRACE(std::to_string(percent) + " percent of the rows inverted");
    Image changed = grey;
    // The number of inverted rows is truncated: 4% of 88 gives 3 rows, 12% gives 10 and 60% gives
    // 52. The first rows * 112 pixels are inverted.
    const size_t rows = 88 * static_cast<size_t>(percent) / 100;
    for (size_t i = 0; i < rows * 112; ++i) changed[i] = static_cast<uint8_t>(255 - changed[i]);
    // The changed-pixel count at full scale is the reference for the plain and 500 slots, whatever
    // B's resolution.
    const int32_t n = imk_image_difference_scale(grey.data(), changed.data(), 88, 112, 1);
    ASSERT_GE(n, 0);
    for (uint16_t bres : {508, 250}) {
      Owned b(qmx_image_create(88, 112, bres, bres, changed.data(), 0));
      int32_t same = -1;
      EXPECT_EQ(qmx_quality_compare_images(nullptr, a.image, b.image, &same), 0);
      // Images count as the same while at most a tenth of the pixels differ: 88 * 112 / 10 = 985.
      EXPECT_EQ(same, n <= 88 * 112 / 10 ? 1 : 0) << n;
      same = -1;
      EXPECT_EQ(qmx_quality_compare_images_500(nullptr, a.image, b.image, &same), 0);
      EXPECT_EQ(same, n <= 88 * 112 / 10 ? 1 : 0) << n;
      // The 250-dpi slot compares at half scale when B is a 250-dpi image.
      const int32_t n250 = imk_image_difference_scale(grey.data(), changed.data(), 88, 112, bres == 250 ? 2 : 1);
      same = -1;
      EXPECT_EQ(qmx_quality_compare_images_250(nullptr, a.image, b.image, &same), 0);
      EXPECT_EQ(same, n250 <= 88 * 112 / 10 ? 1 : 0) << n250;
    }
    if (percent == 0) {
      EXPECT_EQ(n, 0);
    }
    if (percent == 60) {
      EXPECT_GT(n, 88 * 112 / 10);
    }
  }
  // An 88 x 110 image does not match A's shape. Every slot returns 2 for it, or for a null B, and
  // sets same to 0.
  Owned other(qmx_image_create(88, 110, 508, 508, nullptr, 0));
  int32_t same = 1;
  EXPECT_EQ(qmx_quality_compare_images(nullptr, a.image, other.image, &same), 2);
  EXPECT_EQ(same, 0);
  same = 1;
  // The argument order is swapped here, so a mismatched shape is refused in either position.
  EXPECT_EQ(qmx_quality_compare_images_250(nullptr, other.image, a.image, &same), 2);
  EXPECT_EQ(same, 0);
  same = 1;
  EXPECT_EQ(qmx_quality_compare_images_500(nullptr, a.image, nullptr, &same), 2);
  EXPECT_EQ(same, 0);
}

// Without memory the difference measure cannot count: that is a failure (9),
// not "not the same" with success.
TEST(QualityCompare, WithoutMemoryIsNineNotDifferent) {
  const Image grey = touch_of(35, 64, 150);
  Owned a(qmx_image_create(64, 150, 508, 508, grey.data(), 0));
  Owned b(qmx_image_create(64, 150, 508, 508, grey.data(), 0));
  for (auto slot : {qmx_quality_compare_images, qmx_quality_compare_images_500, qmx_quality_compare_images_250}) {
    int32_t same = -1;
    // Each failed run must return 9 with same set to 0. The third callback presets same to -1, so
    // every run has to write it. The sweep returns the number of runs that failed.
    const int failures = fp::test::sweep_allocation_failures(
        [&] { return slot(nullptr, a.image, b.image, &same); },
        [&](int n, int result) {
          EXPECT_EQ(result, 9) << "allocation " << n;
          EXPECT_EQ(same, 0) << "allocation " << n;
        },
        [&] { same = -1; });
    EXPECT_GT(failures, 0);
    // With no failures injected, identical frames compare as the same, which shows that the 9s
    // came from memory alone.
    EXPECT_EQ(slot(nullptr, a.image, b.image, &same), 0);
    EXPECT_EQ(same, 1);
  }
}

// ---------------------------------------------------------------------------
// Out of memory in the estimate slots and the scores.

TEST(QualityEstimate, WithoutMemoryNothingChanges) {
  const Image grey = touch_of(36, 88, 112);
  for (uint16_t dpi : {508, 600}) {  // measured as it is, and resampled
    SCOPED_TRACE(dpi);
    Owned img(qmx_image_create(88, 112, dpi, dpi, grey.data(), 0));
    // The placeholder grade is attached before the sweep, giving it two references: ours and the
    // image's.
    qmx_quality* old = qmx_quality_create(1, 2, 3);
    qmx_image_set_quality(img.image, old);
    for (auto slot : {tarro_image_quality, qmx_image_quality_500, qmx_image_quality_250}) {
      qmx_quality* out = nullptr;
      const int failures = fp::test::sweep_allocation_failures(
          [&] { return slot(nullptr, img.image, &out); },
          [&](int n, int result) {
            EXPECT_EQ(result, 9) << "allocation " << n;
            EXPECT_EQ(out, nullptr) << "allocation " << n;
            // A failed estimate must leave the placeholder attached, with exactly its two
            // references.
            EXPECT_EQ(qmx_image_get_quality(img.image), old) << "allocation " << n;
            EXPECT_EQ(qmx_quality_get_refcount(old), 2) << "allocation " << n;
          },
          [&] {
            qmx_quality_delete(out);
            out = nullptr;
            qmx_image_set_quality(img.image, old);
          });
      EXPECT_GT(failures, 0);
    }
    qmx_quality_delete(old);
  }
  // A 1000-dpi image is halved before it is measured, so the resampling allocations are swept as
  // well.
  Owned img(qmx_image_create(88, 112, 1000, 1000, grey.data(), 0));
  qmx_context* ctx = qmx_context_create();
  uint8_t quality = 7, area = 7, condition = 7;
  uint16_t skin = 7, artificial = 7;
  const int failures = fp::test::sweep_allocation_failures(
      [&] { return tarro_image_quality_scores(ctx, img.image, &quality, &area, &condition, &skin, &artificial); },
      [&](int n, int result) {
        EXPECT_EQ(result, 9) << "allocation " << n;
        EXPECT_EQ(quality + area + condition + skin + artificial, 35) << "allocation " << n;
      },
      [&] { quality = area = condition = 7, skin = artificial = 7; });
  EXPECT_GT(failures, 0);
  qmx_context_release(ctx);
}

// ---------------------------------------------------------------------------
// Board touches of every sensor size.

struct Grades {
  int rc;
  uint8_t quality, area, condition;
  uint16_t skin, artificial;
  uint8_t tarro;
};

// Scores and grade are measured at 508 dpi on a fresh context. Only the scores call's return code
// is kept. The tarro field is the grade from the estimate slot.
Grades grades_of(const Image& grey, uint16_t rows, uint16_t cols) {
  Grades g{};
  Owned img(qmx_image_create(rows, cols, 508, 508, grey.data(), 0));
  qmx_context* ctx = qmx_context_create();
  g.rc = tarro_image_quality_scores(ctx, img.image, &g.quality, &g.area, &g.condition, &g.skin, &g.artificial);
  qmx_quality* q = nullptr;
  EXPECT_EQ(tarro_image_quality(nullptr, img.image, &q), 0);
  g.tarro = qmx_quality_get_quality(q);
  qmx_quality_delete(q);
  qmx_context_release(ctx);
  return g;
}

TEST(QualityBoard, TouchesOfEverySensorSize) {
  // What the trusted application requires of an identification image.
  ASSERT_EQ(fp_ta_config_init(0x0415), 0);
  const fp_ta_config_t c041x = *fp_config;
  fp_ta_config_deinit();
  ASSERT_EQ(fp_ta_config_init(0x0422), 0);
  const fp_ta_config_t c0422 = *fp_config;
  fp_ta_config_deinit();
  // The printed table is for inspection only and no expectation reads it.
  printf("%-22s %7s %5s %9s %5s %10s %6s\n", "touch", "quality", "area", "condition", "skin", "artificial", "tarro");
  printf("%-22s %7u %5u %9u %5u %10u\n", "minimums 0x041x", c041x.identify_min_quality, c041x.identify_min_area,
         c041x.identify_min_condition, c041x.identify_min_skin, c041x.identify_min_artificial);
  printf("%-22s %7u %5u %9u %5u %10u\n", "minimums 0x0422", c0422.identify_min_quality, c0422.identify_min_area,
         c0422.identify_min_condition, c0422.identify_min_skin, c0422.identify_min_artificial);

  struct Variant {
    const char* name;
    void (*change)(fp_sim_pose*);
  };
  const Variant variants[] = {
      {"clean", nullptr},
      {"half contact", [](fp_sim_pose* p) { p->contact = 50; }},
      {"dry", [](fp_sim_pose* p) { p->moisture = -80; }},
      {"wet", [](fp_sim_pose* p) { p->moisture = 80; }},
  };
  for (const auto& size : kSensorSizes) {
    const uint16_t rows = size[0], cols = size[1];
    for (const Variant& v : variants) {
      fp_sim_pose pose = imk_test::clean_pose();
      if (v.change) v.change(&pose);
      // All variants use seed 41, so the touches differ only in their pose.
      const imk_test::Touch touch = imk_test::board_touch(41, pose, rows, cols);
      const Grades g = grades_of(touch.grey, rows, cols);
      const std::string name = std::to_string(rows) + "x" + std::to_string(cols) + " " + v.name;
      printf("%-22s %7u %5u %9u %5u %10u %6u\n", name.c_str(), g.quality, g.area, g.condition, g.skin, g.artificial,
             g.tarro);
      SCOPED_TRACE(name);
      EXPECT_EQ(g.rc, 0);
      EXPECT_GT(g.quality, 0);
      // The board renders at 508 dpi: 0.05 mm pixels.
      const double contact_mm2 = touch.contact_pixels * 0.0025;
      if (v.change == nullptr) {
        // Only clean touches are held to within 15% of the rendered contact area.
        EXPECT_NEAR(g.area, contact_mm2, 0.15 * contact_mm2);
      }
    }
    // Noise added to a clean touch lowers its quality. (The quality model
    // scores every board touch far below the band its grade maps, so the
    // tarro grade stays at 100 for all of them; it must not rise.)
    const Image clean = touch_of(41, rows, cols);
    std::vector<Grades> by_noise;
    for (int sigma : {0, 30, 60, 90}) {
      Image noisy = clean;
      // Seeding with sigma gives each noise level its own repeatable frame.
      std::mt19937 rng(static_cast<uint32_t>(sigma));
      std::normal_distribution<double> n(0, sigma);
      for (auto& p : noisy) p = static_cast<uint8_t>(std::clamp<long>(std::lround(p + n(rng)), 0, 255));
      by_noise.push_back(grades_of(noisy, rows, cols));
      printf("%-22s %7u %5u %9u %5u %10u %6u\n",
             (std::to_string(rows) + "x" + std::to_string(cols) + " noise " + std::to_string(sigma)).c_str(),
             by_noise.back().quality, by_noise.back().area, by_noise.back().condition, by_noise.back().skin,
             by_noise.back().artificial, by_noise.back().tarro);
    }
    // Quality and grade must not rise as noise grows from one step to the next.
    for (size_t k = 1; k < by_noise.size(); ++k) {
      EXPECT_LE(by_noise[k].quality, by_noise[k - 1].quality) << "noise step " << k;
      EXPECT_LE(by_noise[k].tarro, by_noise[k - 1].tarro) << "noise step " << k;
    }
    // At sigma 90, quality must fall below half of the clean touch's value.
    EXPECT_LT(by_noise.back().quality, by_noise.front().quality / 2);
  }
  // A blank frame: nothing to grade.
  const Grades blank = grades_of(Image(160 * 160, 255), 160, 160);
  EXPECT_EQ(blank.rc, 0);
  EXPECT_EQ(blank.quality + blank.skin + blank.artificial, 0);
}

}  // namespace
