// The variants the configurations select, end to end on touches of the
// board's finger model at their chips' sizes: extraction through every stage
// with the real extractors, and the last stage's decision verifier on a
// genuine and an impostor pair.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core_test_util.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_image.h"
#include "qmx_multipart.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "qmx_verifier.h"
#include "sim/fp_finger.h"
#include "tee/heap.h"

namespace {

using core_test::part_types;

const double kPi = 3.14159265358979323846;

struct Config {
  const char* name;
  const qmx_algorithm_descriptor* descriptor;
  uint16_t rows, cols;  // the chip's sensor
  std::vector<uint32_t> parts;
  uint8_t features;
};

fp_sim_pose pose_of(int32_t rotation_mdeg, int32_t x_um, int32_t y_um, uint32_t touch_seed) {
  fp_sim_pose p;
  fp_sim_pose_init(&p);
  p.rotation_mdeg = rotation_mdeg;
  p.x_um = x_um;
  p.y_um = y_um;
  p.touch_seed = touch_seed;
  return p;
}

qmx_template* extract(qmx_algorithm* a, const Config& c, uint32_t seed, const fp_sim_pose& pose) {
  fp_finger* f = fp_finger_create(seed);
  std::vector<uint8_t> pixels(static_cast<size_t>(c.rows) * c.cols);
  fp_finger_touch_grey(f, &pose, c.rows, c.cols, pixels.data());
  fp_finger_release(f);
  qmx_image* image = qmx_image_create(c.rows, c.cols, 508, 508, pixels.data(), 0);
  qmx_template* t = nullptr;
  EXPECT_EQ(qmx_algorithm_extract_template(a, image, nullptr, &t), 0);
  qmx_image_release(image);
  return t;
}

// Where the finger model puts touch A's pixel (x, y) in touch B, in pixels
// at `dpi` (the touches are at 508).
void truth(uint32_t seed, const Config& c, const fp_sim_pose& a, const fp_sim_pose& b, double x, double y,
           double dpi, double* bx, double* by) {
  fp_finger* f = fp_finger_create(seed);
  const double s = dpi / 508.0;
  double mx = 0, my = 0;
  fp_finger_touch_to_master(f, &a, c.rows, c.cols, x / s, y / s, &mx, &my);
  fp_finger_master_to_touch(f, &b, c.rows, c.cols, mx, my, bx, by);
  *bx *= s;
  *by *= s;
  fp_finger_release(f);
}

TEST(VariantsEndToEnd, TheConfigurationsVariantsExtractAndVerify) {
  const size_t live = tee_heap_live_count();
  const Config configs[] = {
      {"vynsq_xs_speed", &qmx_algorithm_vynsq_xs_speed, 112, 88, {'C', 'M'}, 57},
      {"tarro_rectangular_s", &qmx_algorithm_tarro_rectangular_s, 150, 64, {'C', 'M', 'O'}, 61},
      {"tarro_square_xxs", &qmx_algorithm_tarro_square_xxs, 64, 56, {'C', 'M', 'O'}, 61},
  };
  for (const Config& c : configs) {
    SCOPED_TRACE(c.name);
    qmx_algorithm* a = c.descriptor->create(nullptr);
    ASSERT_NE(a, nullptr);
    const fp_sim_pose pa = pose_of(0, 0, 0, 1), pb = pose_of(6000, 250, -200, 2);
    qmx_template* ta = extract(a, c, 31, pa);
    qmx_template* tb = extract(a, c, 31, pb);
    qmx_template* other = extract(a, c, 32, pb);
    ASSERT_TRUE(ta && tb && other);
    EXPECT_EQ(qmx_template_get_type(ta), 'T');
    EXPECT_EQ(part_types(ta), c.parts);

    const qmx_verifier_descriptor* v = qmx_algorithm_last_decision_verifier(a);
    qmx_context* ctx = qmx_algorithm_get_context(a);
    uint16_t* f = nullptr;
    uint8_t type = 0;
    qmx_transform* t = nullptr;
    ASSERT_EQ(v->match(ctx, ta, tb, &f, &type, &t), 0);
    ASSERT_EQ(type, c.features);
    const uint16_t moc = f[0], spectral = f[9];
    tee_heap_free(f);
    // The alignment lays A's pixels near where the finger model puts them.
    const int32_t dpi = qmx_context_get_int(ctx, "qmx.extractor.dpi", 500);
    int16_t dx = 0, dy = 0;
    uint8_t angle = 0;
    qmx_transform_get(t, &dx, &dy, &angle, dpi);
    qmx_transform_release(t);
    t = nullptr;
    const double th = angle * 2 * kPi / 256, scale = dpi / 508.0;
    double sum = 0;
    int n = 0;
    for (double y = 10; y < c.rows - 10; y += 10) {
      for (double x = 10; x < c.cols - 10; x += 10) {
        double bx = 0, by = 0;
        truth(31, c, pa, pb, x * scale, y * scale, dpi, &bx, &by);
        const double ex = std::cos(th) * x * scale - std::sin(th) * y * scale + dx - bx;
        const double ey = std::sin(th) * x * scale + std::cos(th) * y * scale + dy - by;
        sum += ex * ex + ey * ey;
        ++n;
      }
    }
    EXPECT_LT(std::sqrt(sum / n), 3.0) << "angle " << int(angle) << " offset " << dx << "," << dy;

    // Another finger: lower scores, or no match at all.
    const int rc = v->match(ctx, ta, other, &f, &type, &t);
    if (rc == 0) {
      EXPECT_LT(f[0], moc);
      EXPECT_LT(f[9], spectral);
    }
    tee_heap_free(f);
    qmx_transform_release(t);
    for (qmx_template* x : {ta, tb, other}) qmx_template_release(x);
    qmx_algorithm_release(a);
  }
  EXPECT_EQ(tee_heap_live_count(), live);
}

}  // namespace
