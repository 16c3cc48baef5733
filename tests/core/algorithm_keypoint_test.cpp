// The keypoint stage's match verifier on 'O' templates of a keypoint set and
// a rigidly moved copy.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "qmx_math.h"
#include "qmx_multipart.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "qmx_verifier.h"
#include "tarro_test_util.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

using tarro_test::Bytes;

class KeypointVerifier : public ::testing::Test {
 protected:
  void SetUp() override { live_ = tee_heap_live_count(); }
  void TearDown() override { EXPECT_EQ(tee_heap_live_count(), live_) << "leak"; }
  size_t live_ = 0;
};

struct Sets {
  Bytes a, b, other;
};

// 60 keypoints over 120 x 120 pixels; B is A turned by `angle` and shifted.
Sets make_sets(uint8_t angle, int32_t dx, int32_t dy) {
  std::vector<tarro_keypoint> a, b, other;
  uint32_t s = 99;
  const int16_t c = qmx_cos_(angle), n = qmx_sin_(angle);
  for (uint32_t i = 0; i < 60; ++i) {
    s ^= s << 13, s ^= s >> 17, s ^= s << 5;
    const tarro_keypoint k = tarro_test::keypoint(static_cast<uint16_t>(20 + s % 80),
                                                  static_cast<uint16_t>(20 + (s >> 8) % 80), i + 1);
    a.push_back(k);
    b.push_back(tarro_test::moved(k, dx, dy, c, n));
    other.push_back(tarro_test::keypoint(static_cast<uint16_t>(20 + (s >> 4) % 80),
                                         static_cast<uint16_t>(20 + (s >> 12) % 80), i + 500));
  }
  return {tarro_test::encode(120, 120, a), tarro_test::encode(120, 120, b), tarro_test::encode(120, 120, other)};
}

qmx_template* o_template(const Bytes& b) {
  return qmx_template_create('O', b.data(), static_cast<uint32_t>(b.size()));
}

TEST_F(KeypointVerifier, StageMatchRefinesTheIncomingAlignment) {
  const uint8_t angle = 9;
  const Sets sets = make_sets(angle, 14, -6);
  qmx_template* a = o_template(sets.a);
  // B inside a container, beside another part.
  qmx_template* o = o_template(sets.b);
  const uint8_t m = 0;
  qmx_template* mpart = qmx_template_create('M', &m, 1);
  qmx_template* b = qmx_multipart_merge(mpart, o);

  // Started a few pixels and a step off.
  qmx_transform* t = qmx_transform_create_500dpi(11, -3, 8);
  uint16_t* f = nullptr;
  uint8_t type = 0;
  ASSERT_EQ(qmx_verifier_tarro_stage_match(nullptr, a, b, &f, &type, &t), 0);
  ASSERT_EQ(type, 4);
  // The matcher on its own gives the same score and alignment.
  tarro_transform xf = {11, -3, 8};
  int16_t* score = nullptr;
  uint8_t matched = 0;
  ASSERT_EQ(tarro_match(sets.a.data(), static_cast<uint32_t>(sets.a.size()), sets.b.data(),
                        static_cast<uint32_t>(sets.b.size()), &score, &matched, &xf),
            0);
  EXPECT_EQ(f[0], static_cast<uint16_t>(*score));
  tee_heap_free(score);
  EXPECT_LE(std::abs(xf.angle - angle), 1);  // two-point sampling in 8-bit angles
  EXPECT_EQ(f[1], static_cast<uint16_t>(std::floor(std::hypot(xf.dx - 11, xf.dy + 3))));
  EXPECT_EQ(f[2], std::abs(xf.angle - 8));
  EXPECT_EQ(f[3], 0);
  EXPECT_EQ(qmx_transform_get_angle(t), xf.angle);
  EXPECT_EQ(qmx_transform_get_dx(t), xf.dx);
  EXPECT_EQ(qmx_transform_get_dy(t), xf.dy);
  const uint16_t genuine = f[0];
  EXPECT_GT(genuine, 0);
  tee_heap_free(f);

  // An unrelated set scores lower from the same start.
  qmx_template* other = o_template(sets.other);
  uint16_t* g = nullptr;
  const int rc = qmx_verifier_tarro_stage_match(nullptr, a, other, &g, &type, &t);
  if (rc == 0) {
    EXPECT_LT(g[0], genuine / 2);
  } else {
    EXPECT_EQ(rc, 17);
  }
  tee_heap_free(g);
  qmx_transform_release(t);

  // Without an incoming alignment: 1; a template without an 'O' part: 3.
  t = nullptr;
  EXPECT_EQ(qmx_verifier_tarro_stage_match(nullptr, a, b, &f, &type, &t), 1);
  EXPECT_EQ(qmx_verifier_tarro_stage_match(nullptr, a, b, &f, &type, nullptr), 1);
  t = qmx_transform_create_500dpi(0, 0, 0);
  EXPECT_EQ(qmx_verifier_tarro_stage_match(nullptr, a, mpart, &f, &type, &t), 3);
  EXPECT_NE(t, nullptr);  // a failure leaves the caller's alignment

  fp::test::sweep_allocation_failures(
      [&] {
        qmx_transform* start = qmx_transform_create_500dpi(11, -3, 8);
        if (!start) return 9;
        uint16_t* features = nullptr;
        uint8_t score_type = 0;
        const int r = qmx_verifier_tarro_stage_match(nullptr, a, b, &features, &score_type, &start);
        EXPECT_EQ(r != 0, features == nullptr);
        tee_heap_free(features);
        qmx_transform_release(start);
        return r;
      },
      [](int, int r) { EXPECT_EQ(r, 9); });
  qmx_transform_release(t);
  for (qmx_template* x : {a, o, mpart, b, other}) qmx_template_release(x);
}

}  // namespace
