// The algorithm module: interface version, candidate set, enrolment glue
// refusals, image rating.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "fp_algomodule.h"
#include "fp_ta_config.h"
#include "fp_ta_platform.h"
#include "mark.h"
#include "ta_algo_fixture.h"
#include "qmx_context.h"
#include "qmx_image.h"
#include "qmx_quality.h"
#include "qmx_quality_estimate.h"
#include "qmx_template.h"
#include "sim/fp_finger.h"
#include "ta_test_util.h"
#include "tee/heap.h"
#include "tee/log.h"

namespace {

using fp::test::candidate_bytes;
using fp::test::log_has;
using fp::test::sweep_allocation_failures;

// A packed template of the given type and bytes.
std::vector<uint8_t> packed(uint8_t type, size_t n, uint8_t seed) {
  // The vector is one byte longer than n: the type byte comes first, then n body bytes, so
  // packed('P', 40, 0) gives 41 bytes.
  std::vector<uint8_t> p(n + 1);
  p[0] = type;
  // Body byte i is seed + 13*i cut to 8 bits; with seed 0, byte 1 is 13 and byte 20 is 260 mod 256
  // = 4. Templates that differ in seed or length therefore differ in their bytes.
  for (size_t i = 1; i < p.size(); ++i) p[i] = static_cast<uint8_t>(seed + i * 13);
  return p;
}

// Each test starts with no configuration and a cleared log. TearDown closes and reopens
// identification, frees the mark map and the configuration, and then expects no live heap blocks.
// Any test that leaves a candidate or buffer allocated fails there.
class AlgoModule : public ::testing::Test {
 protected:
  void SetUp() override {
    qsee_log_set_mask(0x18);
    tee_log_clear();
    fp_ta_config_deinit();
  }
  void TearDown() override {
    fp_identifyEnd();
    fp_identifyStart();
    mark_deinit();
    fp_ta_config_deinit();
    EXPECT_EQ(tee_heap_live_count(), 0u);
  }
};

// Runs first: the interface version is 5 until INIT.
TEST_F(AlgoModule, VersionBeforeAndAfterInit) {
  EXPECT_EQ(fp_get_algo_version(), 5u);
  EXPECT_STREQ(fp_get_algo_version_name(), "unknown ver");
  // INIT succeeds even though SetUp left no configuration loaded.
  ASSERT_EQ(fp_initAlgAndPPLib(), 0);
  EXPECT_EQ(fp_get_algo_version(), 4u);
  EXPECT_STREQ(fp_get_algo_version_name(), "T3C11");
  // log_has counts matching lines, so each banner line must appear exactly once after a single
  // INIT.
  EXPECT_EQ(log_has("libfpalgorithm algo lib BUILD TIME : Nov 30 2017_15:01:49"), 1u);
  EXPECT_EQ(log_has("libfpalgorithm algo lib GIT BRANCH : T3C11_marvo_k710_msm8937_android8.0_qsee4.05_64bit_mx2040-11a"),
            1u);
  EXPECT_EQ(log_has("libfpalgorithm algo lib COMMIT ID  : "), 1u);
  // With no configuration there is no mark map; the next test shows that only 0x0423 starts one.
  EXPECT_EQ(mark_context, nullptr);
}

TEST_F(AlgoModule, InitStartsTheMarkMapWhereTheConfigurationAsks) {
  // Each hardware id is torn down before the next one, so a map started for 0x0423 cannot carry
  // over into another pass.
  for (uint32_t hw : {0x0415u, 0x0422u, 0x0423u}) {
    SCOPED_TRACE(hw);
    ASSERT_EQ(fp_ta_config_init(hw), 0);
    ASSERT_EQ(fp_initAlgAndPPLib(), 0);
    EXPECT_EQ(mark_context != nullptr, hw == 0x0423u);
    mark_deinit();
    fp_ta_config_deinit();
  }
  // A mark map that cannot be had fails INIT with its code.
  ASSERT_EQ(fp_ta_config_init(0x0423), 0);
  // The first allocation is made to fail. The test expects that allocation to be the mark map's,
  // so INIT returns -12 and leaves no map. Passing 0 turns injection off again before the checks.
  tee_heap_fail_nth(1);
  EXPECT_EQ(fp_initAlgAndPPLib(), -12);
  tee_heap_fail_nth(0);
  EXPECT_EQ(mark_context, nullptr);
}

TEST_F(AlgoModule, TemplateVersionCheck) {
  ASSERT_EQ(fp_initAlgAndPPLib(), 0);
  // A null version pointer is refused with -501 and the error line is logged.
  EXPECT_EQ(fp_initCheckTemplateVersion(nullptr), -501);
  EXPECT_EQ(log_has("\"fp_initCheckTemplateVersion: fp_initCheckTemplateVersion error result\""), 1u);
  uint32_t v = 4;
  EXPECT_EQ(fp_initCheckTemplateVersion(&v), 0);
  EXPECT_EQ(log_has("fp_initCheckTemplateVersion: fp_initCheckTemplateVersion match!"), 1u);
  // A mismatch is refused, yet the value is rewritten to 4, the version INIT reported.
  v = 3;
  EXPECT_EQ(fp_initCheckTemplateVersion(&v), -501);
  EXPECT_EQ(v, 4u);
  EXPECT_EQ(log_has("fp_initCheckTemplateVersion: fp_initCheckTemplateVersion result not match"), 1u);
}

TEST_F(AlgoModule, CandidatesLoadInOrderAndIndexesStayInside) {
  ASSERT_EQ(fp_initAlgAndPPLib(), 0);
  std::vector<std::vector<uint8_t>> stored;
  int32_t index = 0;
  // Lengths 40 to 44 and seeds 0 to 4 make five distinct templates. After each load the index
  // reads i+1, and candidate_bytes(i) returns the stored bytes, type byte included.
  for (int i = 0; i < 5; ++i) {
    stored.push_back(packed('P', 40 + i, static_cast<uint8_t>(i)));
    template_t t{stored.back().data(), static_cast<uint32_t>(stored.back().size())};
    ASSERT_EQ(fp_unpackTemplate(&t, &index), 0);
    EXPECT_EQ(index, i + 1);
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(candidate_bytes(i), stored[i]);
  // No sixth place.
  template_t t{stored[0].data(), static_cast<uint32_t>(stored[0].size())};
  // With all five places full, index 5 has no place; -1 and a null index are refused with the same
  // code.
  EXPECT_EQ(fp_unpackTemplate(&t, &index), -501);
  index = -1;
  EXPECT_EQ(fp_unpackTemplate(&t, &index), -501);
  EXPECT_EQ(fp_unpackTemplate(&t, nullptr), -501);
  // A record without bytes loads nothing and keeps the index (the handle
  // that was there goes).
  index = 2;
  // Length 0 empties place 2 and leaves the index at 2, so the next load at 2 replaces that place.
  template_t empty{stored[0].data(), 0};
  EXPECT_EQ(fp_unpackTemplate(&empty, &index), 0);
  EXPECT_EQ(index, 2);
  EXPECT_TRUE(candidate_bytes(2).empty());
  // Loading over a place replaces its template.
  ASSERT_EQ(fp_unpackTemplate(&t, &index), 0);
  EXPECT_EQ(candidate_bytes(2), stored[0]);
  // Deleting an empty place still returns 0; only out-of-range places (5, -1) give -501.
  EXPECT_EQ(fp_deleteTemplate(3), 0);
  EXPECT_TRUE(candidate_bytes(3).empty());
  EXPECT_EQ(fp_deleteTemplate(3), 0);
  EXPECT_EQ(fp_deleteTemplate(5), -501);
  EXPECT_EQ(fp_deleteTemplate(-1), -501);
  // Ending identification empties all five places.
  EXPECT_EQ(fp_identifyEnd(), 0);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(candidate_bytes(i).empty());
}

TEST_F(AlgoModule, UnpackWithoutMemoryKeepsIndexAndLeavesThePlaceEmpty) {
  ASSERT_EQ(fp_initAlgAndPPLib(), 0);
  std::vector<uint8_t> p = packed('P', 64, 9);
  template_t t{p.data(), static_cast<uint32_t>(p.size())};
  // The second lambda receives each run's code under the injected failure and expects it to be
  // nonzero. Deleting place 1 after every run leaves the heap as it was for the next run.
  sweep_allocation_failures(
      [&] {
        int32_t index = 1;
        const int rc = fp_unpackTemplate(&t, &index);
        // A failed load keeps index 1; a successful one advances it to 2.
        EXPECT_EQ(index, rc == 0 ? 2 : 1);
        fp_deleteTemplate(1);
        return rc;
      },
      [](int, int rc) { EXPECT_NE(rc, 0); });
}

TEST_F(AlgoModule, OperationsWithoutSessionOrMatchRefuse) {
  ASSERT_EQ(fp_initAlgAndPPLib(), 0);
  // Finishing without a session.
  template_t out{reinterpret_cast<uint8_t*>(0x10), 77};
  EXPECT_EQ(fp_finishEnroll(&out), -40953);
  EXPECT_EQ(log_has("\" fpCoreTA fp_algomodule \"\"No memory for template pTpl\""), 1u);
  EXPECT_EQ(out.tpl, reinterpret_cast<uint8_t*>(0x10));
  EXPECT_EQ(out.size, 77u);
  EXPECT_EQ(fp_finishEnroll(nullptr), -40953);
  // Adding an image without a session.
  fp_lib_enroll_data_t data;
  // The 0x5A fill lets memcmp catch any byte the call writes.
  memset(&data, 0x5A, sizeof data);
  const fp_lib_enroll_data_t before = data;
  vorantis_frame_t frame{};
  EXPECT_EQ(fp_updateEnrolData(&data, &frame), -501);
  EXPECT_EQ(memcmp(&data, &before, sizeof data), 0);
  // The duplicate check without a candidate in the first place checks nothing.
  EXPECT_EQ(fp_identifyImage(&frame, &data, 3), 0);
  EXPECT_EQ(memcmp(&data, &before, sizeof data), 0);
  // Packing without a match.
  EXPECT_EQ(fp_packTemplate(&out), -40952);
  EXPECT_EQ(log_has("\" fpCoreTA fp_algomodule \"\"templatePack error!\\n\""), 1u);
  // Ending sessions that are not there.
  EXPECT_EQ(fp_identifyStart(), 0);
  EXPECT_EQ(fp_identifyEnd(), 0);
}

TEST_F(AlgoModule, IdentificationWritesNothingThroughNullPointers) {
  ASSERT_EQ(fp_initAlgAndPPLib(), 0);
  fp_lib_identify_data_t data;
  memset(&data, 0x5A, sizeof data);
  const fp_lib_identify_data_t before = data;
  // Null input returns 0, not an error code, and data keeps its fill.
  EXPECT_EQ(fp_identifyImage_identify(nullptr, &data, 1), 0);
  EXPECT_EQ(memcmp(&data, &before, sizeof data), 0);
  EXPECT_EQ(log_has("\"fp_identifyImage_identify input error! size: 1\\n\""), 1u);
  vorantis_frame_t frame{};
  EXPECT_EQ(fp_identifyImage_identify(&frame, nullptr, 1), 0);
  // The count reaches 2 because this shorter text also matches the first message.
  EXPECT_EQ(log_has("fp_identifyImage_identify input error!"), 2u);
}

TEST_F(AlgoModule, PropertiesAndEmptyOperations) {
  ASSERT_EQ(fp_initAlgAndPPLib(), 0);
  // Setting the finger flag returns 1, while an unknown property 0x9000 returns -1.
  EXPECT_EQ(fp_setAlgoProperty(FP_ALGO_PROP_FINGER_FLAG, 0), 1);
  EXPECT_EQ(fp_setAlgoProperty(0x9000, 0), -1);
  uint32_t ids[4] = {7, 7, 7, 7};
  // The call returns 4 for four slots but leaves ids at their old value.
  EXPECT_EQ(fp_getTemplateIds(ids, 4), 4);
  EXPECT_EQ(ids[0], 7u);
  EXPECT_EQ(fp_getSubrectCount(), 0);
  uint8_t rect[48] = {};
  EXPECT_EQ(fp_getSubrect(0, rect), 1);
  EXPECT_EQ(fp_getSubrect(0, nullptr), 0);
}

// A touch of finger `seed` in a frame of the sensor's width and height
// (pixels owned by the vector).
vorantis_frame_t touch_frame(std::vector<uint8_t>& pixels, uint32_t seed, uint16_t width, uint16_t height,
                             int32_t x_um = 0) {
  // The finger is released before returning. The frame points into pixels, so the vector must
  // outlive every use of the frame. The buffer holds width*height*2 bytes, twice one 8-bit frame.
  fp_finger* f = fp_finger_create(seed);
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  pose.x_um = x_um;
  pose.touch_seed = seed;
  pixels.assign(static_cast<size_t>(width) * height * 2, 0);
  EXPECT_EQ(fp_finger_touch_grey(f, &pose, height, width, pixels.data()), 0);
  fp_finger_release(f);
  vorantis_frame_t frame{};
  frame.width = width;
  frame.height = height;
  frame.resolution = 508;
  frame.bits_per_pixel = 8;
  frame.pixels = pixels.data();
  frame.capacity = static_cast<int32_t>(pixels.size());
  return frame;
}

TEST_F(AlgoModule, RatingReadsTheFrameAsHeightRowsOfWidthPixels) {
  ASSERT_EQ(fp_initAlgAndPPLib(), 0);
  // The sizes include non-square frames, so a rating that swapped rows and columns would read the
  // pixels in a different shape from the reference.
  for (auto [w, h] : {std::pair<uint16_t, uint16_t>{88, 112}, {64, 150}, {56, 64}}) {
    SCOPED_TRACE(w);
    std::vector<uint8_t> pixels;
    vorantis_frame_t frame = touch_frame(pixels, 20240, w, h, 600);
    const std::vector<uint8_t> before = pixels;
    fp_quality_info q{};
    ASSERT_EQ(fp_get_image_quality(&frame, &q), 0);
    // Rating must not alter the pixels it reads.
    EXPECT_EQ(pixels, before);
    // The estimator on an image of h rows of w pixels at 500 dpi.
    qmx_image* image = qmx_image_create(h, w, 500, 500, pixels.data(), 0);
    qmx_quality* ref = nullptr;
    ASSERT_EQ(qmx_image_quality_500(nullptr, image, &ref), 0);
    EXPECT_EQ(q.quality, qmx_quality_get_quality(ref));
    EXPECT_EQ(q.coverage, qmx_quality_get_area(ref));
    EXPECT_EQ(q.condition, qmx_quality_get_condition(ref));
    EXPECT_GT(q.quality, 0);
    qmx_quality_delete(ref);
    qmx_image_release(image);
    EXPECT_GE(log_has("libfpalgorithm quality = "), 1u);
  }
}

TEST_F(AlgoModule, RatingRefusesFramesItCannotReadAndRunsOutOfMemoryCleanly) {
  ASSERT_EQ(fp_initAlgAndPPLib(), 0);
  std::vector<uint8_t> pixels;
  vorantis_frame_t frame = touch_frame(pixels, 7, 88, 112);
  const fp_quality_info untouched{0xBEEF, 0xAB, 0xCD};
  // The three refusals are null pixels, a capacity one byte short of 88*112, and width 0.
  vorantis_frame_t bad[3] = {frame, frame, frame};
  bad[0].pixels = nullptr;
  bad[1].capacity = 88 * 112 - 1;
  bad[2].width = 0;
  for (vorantis_frame_t& b : bad) {
    // Each refusal must leave q byte for byte as untouched.
    fp_quality_info q = untouched;
    EXPECT_NE(fp_get_image_quality(&b, &q), 0);
    EXPECT_EQ(memcmp(&q, &untouched, sizeof q), 0);
  }
  fp_quality_info q = untouched;
  EXPECT_NE(fp_get_image_quality(nullptr, &q), 0);
  EXPECT_NE(fp_get_image_quality(&frame, nullptr), 0);
  // When an allocation fails, rating must also leave q unwritten, so q is written only on success.
  sweep_allocation_failures(
      [&] {
        q = untouched;
        return fp_get_image_quality(&frame, &q);
      },
      [&](int, int rc) {
        EXPECT_NE(rc, 0);
        EXPECT_EQ(memcmp(&q, &untouched, sizeof q), 0);
      });
}

}  // namespace
