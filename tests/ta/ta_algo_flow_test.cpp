// Enrolment, duplicate check, identification and update through the
// algorithm module, on touches of the board's finger model and the fixture
// stage (ta_algo_flow_support.h).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fp_algomodule.h"
#include "fp_algorithm.h"
#include "fp_ta_config.h"
#include "fp_ta_platform.h"
#include "qmx_context.h"
#include "qmx_image.h"
#include "qmx_multipart.h"
#include "qmx_multitemplate.h"
#include "qmx_quality.h"
#include "qmx_quality_estimate.h"
#include "qmx_template.h"
#include "qmx_template_store.h"
#include "svm_image.h"
#include "ta_algo_flow_support.h"
#include "ta_test_util.h"
#include "tee/heap.h"
#include "tee/log.h"

namespace {

using fp::test::AlgoFlowBase;
using fp::test::candidate_bytes;
using fp::test::FixtureTouch;
using fp::test::kSensor0415;
using fp::test::kSensor0422;
using fp::test::kSensor0423;
using fp::test::log_has;
using fp::test::SensorSize;

class AlgoFlow : public AlgoFlowBase, public ::testing::WithParamInterface<SensorSize> {
 protected:
  void SetUp() override { start(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Sensors, AlgoFlow, ::testing::Values(kSensor0415, kSensor0423, kSensor0422),
                         [](const ::testing::TestParamInfo<SensorSize>& p) {
                           char name[16];
                           snprintf(name, sizeof name, "hw%04x", p.param.hw_id);
                           return std::string(name);
                         });

TEST_P(AlgoFlow, TwelveAcceptedTouchesReportTheirProgress) {
  ASSERT_EQ(fp_startEnroll(), 0);
  const int expected[] = {8, 16, 25, 33, 41, 50, 58, 66, 75, 83, 91, 100};
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    int32_t x, y, r;
    enrol_pose(i, &x, &y, &r);
    inject(touch(22, x, y, r));
    fp_lib_enroll_data_t data{};
    ASSERT_EQ(fp_updateEnrolData(&data, &info_.working), 0);
    EXPECT_EQ(data.progress, expected[i]);
    EXPECT_EQ(data.enroll_result, 0);
    EXPECT_EQ(data.current_count, i + 1);
    EXPECT_EQ(data.total_count, 12);
    EXPECT_EQ(data.quality, fp_algo_quality_record()->quality);
    EXPECT_EQ(data.coverage, fp_algo_quality_record()->coverage);
  }
  template_t t{};
  ASSERT_EQ(fp_finishEnroll(&t), 0);
  ASSERT_NE(t.tpl, nullptr);
  EXPECT_EQ(t.tpl[0], 'P');
  EXPECT_EQ(fp_algo_session(), nullptr);
  fp_ta_free(t.tpl);
}

TEST_P(AlgoFlow, SameAreaTouchIsNotCountedAndSaysWhy) {
  ASSERT_EQ(fp_startEnroll(), 0);
  const FixtureTouch t = touch(38);
  inject(t);
  fp_lib_enroll_data_t first{};
  ASSERT_EQ(fp_updateEnrolData(&first, &info_.working), 0);
  EXPECT_EQ(first.current_count, 1);
  tee_log_clear();
  inject(t);
  fp_lib_enroll_data_t again{};
  ASSERT_EQ(fp_updateEnrolData(&again, &info_.working), 0);
  EXPECT_EQ(again.current_count, 1);
  EXPECT_EQ(again.enroll_result, 1);  // the library called it a near-duplicate
  EXPECT_EQ(again.progress, (1 * 100 + 100) / 12);
  EXPECT_EQ(log_has("libfpalgorithm [remsk][enrolAddImage]---- Not accepted "), 1u);
  EXPECT_EQ(log_has("Enrol failed! cur_cnt:1, last_cnt:1, event_:1"), 1u);
}

TEST_P(AlgoFlow, WithoutSameAreaDetectionATouchTheLibraryCouldNotTakeIsNotCounted) {
  fp_config->enrol_same_area_detect = 0;
  ASSERT_EQ(fp_startEnroll(), 0);
  inject(touch(38));
  fp_lib_enroll_data_t first{};
  ASSERT_EQ(fp_updateEnrolData(&first, &info_.working), 0);
  ASSERT_EQ(first.current_count, 1);
  // A picture the extractor does not know: the library refuses it (3).
  FixtureTouch unknown = touch(38, 900, 0);
  unknown.pixels[0] ^= 0x55;
  unknown.pixels[1] ^= 0x55;
  inject(unknown);
  tee_log_clear();
  fp_lib_enroll_data_t refused{};
  ASSERT_EQ(fp_updateEnrolData(&refused, &info_.working), 0);
  EXPECT_EQ(refused.progress, 0);
  EXPECT_EQ(refused.enroll_result, 4);
  EXPECT_EQ(refused.current_count, 1);
  EXPECT_EQ(log_has("libfpalgorithm Could not enroll images: 3"), 1u);
  int32_t x, y, r;
  enrol_pose(2, &x, &y, &r);
  inject(touch(38, x, y, r));
  fp_lib_enroll_data_t second{};
  ASSERT_EQ(fp_updateEnrolData(&second, &info_.working), 0);
  EXPECT_EQ(second.enroll_result, 0);
  EXPECT_EQ(second.current_count, 2);
  EXPECT_EQ(second.progress, 2 * 100 / 12);
}

TEST_P(AlgoFlow, DuplicateFingerIsFoundAndTheImageIsPreprocessedOnce) {
  const std::vector<uint8_t> enrolled = enrol(41);
  load({enrol(50), enrolled});
  ASSERT_EQ(fp_startEnroll(), 0);
  // A touch of finger 33: result 3, nothing added.
  const FixtureTouch t = touch(41, 300, -200, 4000);
  inject(t);
  const std::vector<uint8_t> p = preprocessed(t.pixels);
  fp_lib_enroll_data_t data{};
  ASSERT_EQ(fp_identifyImage(&info_.working, &data, candidates_), 0);
  EXPECT_EQ(data.enroll_result, 3);
  EXPECT_EQ(data.current_count, 0);
  EXPECT_EQ(data.total_count, 12);
  EXPECT_EQ(data.quality, fp_algo_quality_record()->quality);
  EXPECT_EQ(working(), p);
  // Another finger: the check leaves the record alone, and the enrolment step
  // that follows takes the same preprocessed image.
  const FixtureTouch other = touch(51, 300, 300);
  inject(other);
  const std::vector<uint8_t> q = preprocessed(other.pixels);
  fp_lib_enroll_data_t clean;
  memset(&clean, 0x11, sizeof clean);
  const fp_lib_enroll_data_t before = clean;
  ASSERT_EQ(fp_identifyImage(&info_.working, &clean, candidates_), 0);
  EXPECT_EQ(memcmp(&clean, &before, sizeof clean), 0);
  EXPECT_EQ(working(), q);
  fp_lib_enroll_data_t added{};
  ASSERT_EQ(fp_updateEnrolData(&added, &info_.working), 0);
  EXPECT_EQ(added.enroll_result, 0);
  EXPECT_EQ(added.current_count, 1);
  EXPECT_EQ(working(), q);
}

// The duplicate check's template of a step's image is the one the step
// adds: the add extracts nothing more, and the enrolled template is the one
// an enrolment without checks makes. A check of other pixels (a new touch
// injected in between) lends the add nothing.
TEST_P(AlgoFlow, EnrolmentStepExtractsItsImageOnce) {
  const std::vector<uint8_t> plain = enrol(61);
  const std::vector<uint8_t> other = enrol(62);
  const int samples = 12;
  for (const bool same_image : {true, false}) {
    SCOPED_TRACE(same_image ? "checked the added image" : "checked another image");
    load({other});  // finishing an enrolment drops the candidates
    ASSERT_EQ(fp_startEnroll(), 0);
    for (int i = 0; i < samples; ++i) {
      SCOPED_TRACE(i);
      int32_t x, y, r;
      enrol_pose(i, &x, &y, &r);
      const FixtureTouch t = touch(61, x, y, r);
      inject(same_image ? t : touch(63, x, y, r));
      fp_lib_enroll_data_t check{};
      fp::test::fixture_counters() = {};
      ASSERT_EQ(fp_identifyImage(&info_.working, &check, candidates_), 0);
      EXPECT_EQ(check.enroll_result, 0);
      EXPECT_GT(fp::test::fixture_counters().extract, 0);
      if (!same_image) inject(t);
      fp::test::fixture_counters() = {};
      fp_lib_enroll_data_t data{};
      ASSERT_EQ(fp_updateEnrolData(&data, &info_.working), 0);
      EXPECT_EQ(data.enroll_result, 0);
      EXPECT_EQ(data.current_count, i + 1);
      if (same_image) {
        EXPECT_EQ(fp::test::fixture_counters().extract, 0);
      } else {
        EXPECT_GT(fp::test::fixture_counters().extract, 0);
      }
    }
    template_t out{};
    ASSERT_EQ(fp_finishEnroll(&out), 0);
    EXPECT_EQ(std::vector<uint8_t>(out.tpl, out.tpl + out.size), plain);
    fp_ta_free(out.tpl);
  }
}

TEST_P(AlgoFlow, GenuineTouchesMatchTheirFingerAndOthersDoNot) {
  load({enrol(55), enrol(57), enrol(60)});
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const FixtureTouch t = touch(57, 300 * (i - 1), -200 * i, 2000 * (1 - i));
    const fp_quality_info rating = *fp_algo_quality_record();
    (void)rating;
    const fp_lib_identify_data_t d = identify(t, candidates_);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.index, 1);
    const fp_quality_info* q = fp_algo_quality_record();
    EXPECT_EQ(d.coverage, q->coverage);
    EXPECT_EQ(d.quality, q->quality);
    EXPECT_EQ(d.score, (q->coverage + q->quality) / 2);
    EXPECT_NE(fp_algo_candidate_set()->probe, nullptr);
    EXPECT_EQ(fp_algo_candidate_set()->index, 1);
  }
  const fp_lib_identify_data_t d = identify(touch(62, 200, 200), candidates_);
  EXPECT_EQ(d.result, 0);
  EXPECT_LT(d.index, 0);
  EXPECT_EQ(-d.index & 1, 1);
  EXPECT_EQ(fp_algo_candidate_set()->probe, nullptr);
}

TEST_P(AlgoFlow, SecondIdentificationOfOneCaptureSeesTheSameImage) {
  load({enrol(65)});
  const FixtureTouch t = touch(65, -300, 200);
  inject(t);
  fp_lib_identify_data_t first{}, second{};
  ASSERT_EQ(fp_identifyImage_identify(&info_.working, &first, candidates_), 0);
  const std::vector<uint8_t> after_first = working();
  EXPECT_EQ(after_first, preprocessed(t.pixels));
  ASSERT_EQ(fp_identifyImage_identify(&info_.working, &second, candidates_), 0);
  EXPECT_EQ(working(), after_first);
  EXPECT_EQ(memcmp(&first, &second, sizeof first), 0);
  EXPECT_EQ(first.result, 1);
  // Read-out preprocessing of the same capture changes nothing either.
  EXPECT_EQ(fp_preprocessImage(working_.data()), 0);
  EXPECT_EQ(working(), after_first);
  // A new capture is preprocessed again.
  inject(t);
  EXPECT_EQ(fp_preprocessImage(working_.data()), 0);
  EXPECT_EQ(working(), after_first);
}

TEST_P(AlgoFlow, UpdatedFingerStillMatches) {
  load({enrol(68), enrol(76)});
  const std::vector<uint8_t> before = candidate_bytes(0);
  ASSERT_EQ(identify(touch(68, 400, 400, -5000), candidates_).result, 1);
  uint8_t updated = 0x55;
  ASSERT_EQ(fp_identifyUpdateTemplate(nullptr, &updated), 0);
  EXPECT_EQ(updated, 1);
  EXPECT_NE(candidate_bytes(0), before);
  template_t packed{};
  ASSERT_EQ(fp_packTemplate(&packed), 0);
  EXPECT_EQ(std::vector<uint8_t>(packed.tpl, packed.tpl + packed.size), candidate_bytes(0));
  fp_ta_free(packed.tpl);
  const fp_lib_identify_data_t again = identify(touch(68, -400, 200, 3000), candidates_);
  EXPECT_EQ(again.result, 1);
  EXPECT_EQ(again.index, 0);
}

class AlgoFlow0415 : public AlgoFlowBase {
 protected:
  void SetUp() override { start(kSensor0415); }
};

TEST_F(AlgoFlow0415, EnrolmentGatesStopAtTheirThresholds) {
  // 0x0415 gates on quality 40 and area 21 of the capture's rating (the
  // condition gate is off until its word is set). Below them, down to a
  // quarter of each (10 and 5), a touch is poor and taken as any touch (a
  // first touch always is); below that it stops with its status and
  // progress 0.
  struct Case {
    uint8_t quality;
    uint16_t area;
    uint8_t condition;
    uint32_t condition_gate;
    int32_t result;
    const char* log;
  };
  const Case cases[] = {{40, 21, 0, 0, 0, nullptr},
                        {39, 21, 0, 0, 0, nullptr},
                        {10, 21, 0, 0, 0, nullptr},
                        {9, 21, 0, 0, 5, "libfpalgorithm [remsk] Low quality!!!"},
                        {40, 20, 0, 0, 0, nullptr},
                        {40, 5, 0, 0, 0, nullptr},
                        {40, 4, 0, 0, 6, "libfpalgorithm [remsk] Low area!!!"},
                        {40, 21, 9, 10, 2, "libfpalgorithm [lutov] two wet!!!"},
                        {39, 21, 9, 10, 2, "libfpalgorithm [lutov] two wet!!!"},
                        {40, 21, 10, 10, 0, nullptr},
                        {0, 0, 0, 10, 5, "libfpalgorithm [remsk] Low quality!!!"}};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    fp_config->gate_min_condition = c.condition_gate;
    ASSERT_EQ(fp_startEnroll(), 0);
    inject(touch(79, static_cast<int32_t>(i) * 400));
    *fp_algo_quality_record() = fp_quality_info{c.area, c.quality, c.condition};
    tee_log_clear();
    fp_lib_enroll_data_t data{};
    ASSERT_EQ(fp_updateEnrolData(&data, &info_.working), 0);
    EXPECT_EQ(data.enroll_result, c.result);
    EXPECT_EQ(data.progress, c.result == 0 ? 8 : 0);
    EXPECT_EQ(data.current_count, c.result == 0 ? 1 : 0);
    EXPECT_EQ(data.quality, c.quality);
    EXPECT_EQ(data.coverage, c.area);
    if (c.log != nullptr) {
      EXPECT_EQ(log_has(c.log), 1u);
    } else {
      EXPECT_EQ(log_has("libfpalgorithm [remsk] Low quality!!!") + log_has("libfpalgorithm [remsk] Low area!!!"), 0u);
    }
  }
}

TEST_F(AlgoFlow0415, AFingerOfPoorTouchesEnrolsAndARepeatedTouchAddsNothing) {
  // Every touch rated as broken ridges give it (quality 20: poor, not
  // unusable), on a grid of places 0.4 of the sensor apart taken row by row:
  // each shows skin the enrolment lacks and counts. Once the second row has
  // begun, the table's touches follow: a poor touch halfway between two
  // accepted ones, far enough from each not to be a near-duplicate, shows
  // only enrolled skin and still counts (another sample of it, matched
  // where its ridges break elsewhere); a touch repeated where an accepted
  // one lies, that halfway touch included, is a near-duplicate however it
  // rates. Eleven places and the halfway touch enrol the finger. (One pixel
  // is 50 um.)
  ASSERT_EQ(fp_startEnroll(), 0);
  auto add = [&](double pose, uint8_t quality) {
    const int row = static_cast<int>(pose) / 4;
    const auto x = static_cast<int32_t>((pose - 4 * row) * 2 - 3) * sensor_.width * 10;
    const int32_t y = (row - 1) * sensor_.height * 20;
    inject(touch(23, x, y, 0));
    if (quality != 0) fp_algo_quality_record()->quality = quality;
    fp_lib_enroll_data_t data{};
    EXPECT_EQ(fp_updateEnrolData(&data, &info_.working), 0);
    return data;
  };
  struct Case {
    double pose;
    uint8_t quality;  // 0: as the drawn touch rates
    int32_t result;
  };
  const Case cases[] = {{5.5, 20, 0},
                        {6, 20, FP_ENROL_STATUS_TOO_CLOSE},
                        {6, 0, FP_ENROL_STATUS_TOO_CLOSE},
                        {5.5, 20, FP_ENROL_STATUS_TOO_CLOSE}};
  int32_t count = 0;
  for (int i = 0; i < 11; ++i) {
    SCOPED_TRACE(i);
    const fp_lib_enroll_data_t data = add(i, 20);
    EXPECT_EQ(data.enroll_result, 0);
    EXPECT_EQ(data.current_count, ++count);
    if (i != 6) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.pose);
      const fp_lib_enroll_data_t extra = add(c.pose, c.quality);
      if (c.quality == 0) {
        ASSERT_GE(fp_algo_quality_record()->quality, 40) << "the drawn touch itself rates well";
      }
      EXPECT_EQ(extra.enroll_result, c.result);
      if (c.result == 0) ++count;
      EXPECT_EQ(extra.current_count, count);
    }
  }
  EXPECT_EQ(count, 12);
  template_t t{};
  ASSERT_EQ(fp_finishEnroll(&t), 0);
  ASSERT_NE(t.tpl, nullptr);
  EXPECT_EQ(t.tpl[0], 'P');
  fp_ta_free(t.tpl);
}


// What identification should report for a non-matching raw image, worked
// out from the rules of its checks on the library's own grades.
struct ExpectedMiss {
  int32_t mask = 1;
  fp_quality_info record{};
  uint32_t finger_flag = 1;
};

ExpectedMiss expected_miss(const std::vector<uint8_t>& raw, uint16_t width, uint16_t height, int32_t flags) {
  const fp_ta_config_t* c = fp_config;
  ExpectedMiss e;
  qmx_image* image = qmx_image_create(height, width, 508, 508, raw.data(), 0);
  qmx_context* context = qmx_context_create();
  qmx_quality* q = nullptr;
  uint32_t area = 0, quality = 0;
  if (qmx_image_quality_500(context, image, &q) == 0 && q != nullptr) {
    area = qmx_quality_get_area(q);
    quality = qmx_quality_get_quality(q);
    e.record = {static_cast<uint16_t>(area), static_cast<uint8_t>(quality), qmx_quality_get_condition(q)};
  }
  qmx_quality_delete(q);
  if (area < c->identify_min_area) e.mask |= 4;
  if (quality < c->identify_min_quality) e.mask |= 8;
  bool finger = false;
  if (flags & 1) {
    uint8_t tq, ta, tc;
    uint16_t skin, art;
    if (tarro_image_quality_scores(context, image, &tq, &ta, &tc, &skin, &art) == 0) {
      e.record = {ta, tq, tc};
      finger = tq >= c->identify_min_quality && ta >= c->identify_min_area && tc >= c->identify_min_condition &&
               skin >= c->identify_min_skin && art >= c->identify_min_artificial;
    }
  }
  if (flags & 2) {
    std::vector<uint8_t> copy = raw;
    double r = 0;
    const int32_t rc = svm_image_predict(copy.data(), width, height, &r);
    if (rc == 0) {
      e.finger_flag = static_cast<int32_t>(r) > 0 ? 1 : 0;
      finger = finger || r > 0;
    } else if (rc == CLASSIFY_ERR_SIZE && (flags & 1) == 0) {
      finger = true;
    }
  }
  if (flags != 0 && !finger) e.mask |= 2;
  qmx_context_release(context);
  qmx_image_release(image);
  return e;
}

TEST_F(AlgoFlow0415, NonMatchesReportTheirReasons) {
  load({enrol(81)});
  // A blank frame, a touch with little contact, a clean touch of another finger.
  std::vector<std::vector<uint8_t>> frames;
  frames.push_back(std::vector<uint8_t>(bytes(), 255));
  {
    fp_sim_pose pose;
    fp_sim_pose_init(&pose);
    pose.contact = 25;
    pose.x_um = 1800;
    FixtureTouch partial = fp::test::fixture_touch(86, pose, sensor_.height, sensor_.width);
    frames.push_back(partial.pixels);
  }
  frames.push_back(touch(86).pixels);
  for (int32_t flags : {0, 1, 2, 4}) {
    fp_config->classify_flags = static_cast<uint32_t>(flags);
    for (size_t f = 0; f < frames.size(); ++f) {
      SCOPED_TRACE(testing::Message() << "flags " << flags << " frame " << f);
      const ExpectedMiss e = expected_miss(frames[f], sensor_.width, sensor_.height, flags);
      inject(frames[f]);
      tee_log_clear();
      fp_lib_identify_data_t d{};
      ASSERT_EQ(fp_identifyImage_identify(&info_.working, &d, candidates_), 0);
      EXPECT_EQ(d.result, 0);
      EXPECT_EQ(d.index, -e.mask);
      EXPECT_EQ(d.coverage, e.record.coverage);
      EXPECT_EQ(d.quality, e.record.quality);
      EXPECT_EQ(fp_algo_quality_record()->condition, e.record.condition);
      EXPECT_EQ(static_cast<uint32_t>(fp_setAlgoProperty(FP_ALGO_PROP_FINGER_FLAG, 0)), e.finger_flag);
      EXPECT_EQ(log_has("libfpalgorithm ERROR_UNMATCH\\n"), 1u);
      EXPECT_EQ(log_has("libfpalgorithm ERROR_NONFINGER\\n"), (e.mask & 2) ? 1u : 0u);
      EXPECT_EQ(log_has("libfpalgorithm ERROR_PARTIAL\\n"), (e.mask & 4) ? 1u : 0u);
      EXPECT_EQ(log_has("libfpalgorithm ERROR_DIRTY\\n"), (e.mask & 8) ? 1u : 0u);
      if (flags == 4) {
        EXPECT_EQ(e.mask & 2, 2);
      }
      if (flags == 0) {
        EXPECT_EQ(e.mask & 2, 0);
      }
    }
  }
  // The blank frame is partial and dirty, the clean touch neither.
  EXPECT_EQ(expected_miss(frames[0], sensor_.width, sensor_.height, 0).mask & 12, 12);
  EXPECT_EQ(expected_miss(frames[2], sensor_.width, sensor_.height, 0).mask, 1);
  EXPECT_NE(expected_miss(frames[1], sensor_.width, sensor_.height, 0).mask & 4, 0);
}

TEST_F(AlgoFlow0415, AMatchLeavesTheRatingAlone) {
  load({enrol(82)});
  const FixtureTouch t = touch(82, 300, 0);
  inject(t);
  const fp_quality_info planted{1234, 77, 66};
  *fp_algo_quality_record() = planted;
  fp_config->classify_flags = 3;
  fp_lib_identify_data_t d{};
  ASSERT_EQ(fp_identifyImage_identify(&info_.working, &d, candidates_), 0);
  EXPECT_EQ(d.result, 1);
  EXPECT_EQ(d.index, 0);
  EXPECT_EQ(memcmp(fp_algo_quality_record(), &planted, sizeof planted), 0);
  EXPECT_EQ(d.score, (1234 + 77) / 2);
}

TEST_F(AlgoFlow0415, UpdateRefusesWhatIsNotThere) {
  load({enrol(83), enrol(84)});
  const FixtureTouch t = touch(83, 200, 200);
  ASSERT_EQ(identify(t, candidates_).result, 1);
  const fp_candidate_set_t* set = fp_algo_candidate_set();
  fp_template_handle handles[2] = {set->handles[0], set->handles[1]};
  fp_template_cell empty_cell = nullptr;
  fp_template_handle with_empty[2] = {handles[0], &empty_cell};
  fp_template_handle with_null[2] = {handles[0], nullptr};
  vorantis_frame_t no_pixels = info_.raw;
  no_pixels.pixels = nullptr;
  struct Case {
    const char* what;
    vorantis_frame_t* frame;
    const fp_template_handle* candidates;
    int32_t count;
    int32_t index;
  };
  const Case cases[] = {
      {"index -1 (after a non-match)", &info_.raw, handles, 2, -1},
      {"index -3 (a non-match's mask)", &info_.raw, handles, 2, -3},
      {"index equal to the count", &info_.raw, handles, 2, 2},
      {"index past the count", &info_.raw, handles, 1, 1},
      {"count 0", &info_.raw, handles, 0, 0},
      {"handle without a template", &info_.raw, with_empty, 2, 1},
      {"no handle", &info_.raw, with_null, 2, 1},
      {"no candidates", &info_.raw, nullptr, 2, 0},
      {"no frame", nullptr, handles, 2, 0},
      {"frame without pixels", &no_pixels, handles, 2, 0},
  };
  const std::vector<uint8_t> c0 = candidate_bytes(0), c1 = candidate_bytes(1);
  Ialgorithm table{};
  getIalgorithm(&table, sizeof table);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t calls = tee_heap_alloc_calls();
    uint16_t score = 0x5A5A;
    EXPECT_EQ(table.update_template(c.frame, set->probe, c.candidates, c.count, c.index, &score), -1);
    EXPECT_EQ(tee_heap_alloc_calls(), calls);  // nothing built
    EXPECT_EQ(score, 0x5A5A);
  }
  EXPECT_EQ(candidate_bytes(0), c0);
  EXPECT_EQ(candidate_bytes(1), c1);
  // Through the module: after a non-match the update is refused.
  ASSERT_EQ(identify(touch(85), candidates_).result, 0);
  uint8_t updated = 0;
  EXPECT_EQ(fp_identifyUpdateTemplate(nullptr, &updated), 0);
  EXPECT_EQ(updated, 0xFF);
  EXPECT_EQ(candidate_bytes(0), c0);
}

TEST_F(AlgoFlow0415, ASecondMatchReplacesTheHeldProbe) {
  load({enrol(86)});
  ASSERT_EQ(identify(touch(86, 200, 0), candidates_).result, 1);
  const fp_template_handle first = fp_algo_candidate_set()->probe;
  ASSERT_NE(first, nullptr);
  const size_t live = tee_heap_live_count();
  ASSERT_EQ(identify(touch(86, -200, 0), candidates_).result, 1);
  EXPECT_NE(fp_algo_candidate_set()->probe, nullptr);
  EXPECT_EQ(tee_heap_live_count(), live);  // the first probe went
  ASSERT_EQ(identify(touch(87), candidates_).result, 0);
  EXPECT_EQ(fp_algo_candidate_set()->probe, nullptr);
  EXPECT_LT(tee_heap_live_count(), live);
}

// Images the extractor is handed, by size.
std::vector<std::pair<uint16_t, uint16_t>>& seen_images() {
  static std::vector<std::pair<uint16_t, uint16_t>> seen;
  return seen;
}

int recording_extract(qmx_context* context, qmx_image* image, qmx_finger* finger, int32_t type, qmx_template** tpl) {
  seen_images().push_back({qmx_image_get_rows(image), qmx_image_get_cols(image)});
  return fixture_extractor.extract(context, image, finger, type, tpl);
}

const qmx_extractor_descriptor kRecordingExtractor = {recording_extract, nullptr};

qmx_algorithm* make_recording(qmx_context* context) {
  qmx_algorithm* algorithm = fp::test::fixture_algorithm(context, {'C'});
  if (algorithm == nullptr) return nullptr;
  qmx_algorithm_set_models(algorithm, fp::test::kFlowModels);
  qmx_algorithm_get_stage(algorithm, 0)->extractor = &kRecordingExtractor;
  return algorithm;
}

const qmx_algorithm_descriptor kRecordingVariant = {make_recording};
const fp_algo_variant kRecordingVariants[] = {
    {"vyn", 6, "vynsq_xs_speed", &kRecordingVariant},
    {"tarro", 9, "tarro_rectangular_s", &kRecordingVariant},
    {"tarro", 7, "tarro_square_xxs", &kRecordingVariant},
    {nullptr, 0, nullptr, nullptr},
};

class AlgoGeometry : public AlgoFlowBase, public ::testing::WithParamInterface<SensorSize> {
 protected:
  void SetUp() override {
    start(GetParam());
    fp_algo_set_variants(kRecordingVariants);
    seen_images().clear();
  }
};

// 0x0434 (56 wide, 192 tall) gets the default configuration.
INSTANTIATE_TEST_SUITE_P(NonSquare, AlgoGeometry,
                         ::testing::Values(kSensor0415, kSensor0423, kSensor0422, SensorSize{0x0434, 56, 192, 20}),
                         [](const ::testing::TestParamInfo<SensorSize>& p) {
                           char name[16];
                           snprintf(name, sizeof name, "hw%04x", p.param.hw_id);
                           return std::string(name);
                         });

TEST_P(AlgoGeometry, LibraryImagesHaveTheFramesHeightAsRows) {
  const std::vector<uint8_t> enrolled = enrol(22, 2);
  ASSERT_FALSE(enrolled.empty());
  load({enrolled});
  ASSERT_EQ(fp_startEnroll(), 0);
  inject(touch(22, 100, 100));
  fp_lib_enroll_data_t data{};
  ASSERT_EQ(fp_identifyImage(&info_.working, &data, candidates_), 0);
  ASSERT_EQ(fp_identifyStart(), 0);
  fp_lib_identify_data_t id{};
  ASSERT_EQ(fp_identifyImage_identify(&info_.working, &id, candidates_), 0);
  EXPECT_EQ(id.result, 1);
  uint8_t updated = 0;
  ASSERT_EQ(fp_identifyUpdateTemplate(nullptr, &updated), 0);
  EXPECT_NE(updated, 0xFF);
  // Two enrolment steps, the duplicate check and the identification
  // extracted; the update found every part in the probe and extracted nothing.
  EXPECT_EQ(seen_images().size(), 4u);
  ASSERT_FALSE(seen_images().empty());
  for (const auto& [rows, cols] : seen_images()) {
    EXPECT_EQ(rows, sensor_.height);
    EXPECT_EQ(cols, sensor_.width);
  }
}

TEST_F(AlgoFlowBase, DuplicateCheckOfTheLargeSensorComparesScoreWithTheLevel) {
  // The 160 x 160 row checks with one comparison per finger (no verify over
  // all): its score decides against the verification level's threshold.
  start(SensorSize{0x0418, 160, 160, 20});
  fp_algo_option_t* option = create_option_v2(160, 160);
  ASSERT_NE(option, nullptr);
  EXPECT_EQ(option->verify_all, 0);
  tee_heap_free(option);
  load({enrol(91, 4), enrol(92, 4)});
  ASSERT_EQ(fp_startEnroll(), 0);
  inject(touch(92, 400, -200));
  fp_lib_enroll_data_t data{};
  ASSERT_EQ(fp_identifyImage(&info_.working, &data, candidates_), 0);
  EXPECT_EQ(data.enroll_result, 3);
  EXPECT_EQ(log_has("libfpalgorithm     decision: MATCH "), 1u);
  inject(touch(93));
  fp_lib_enroll_data_t other{};
  tee_log_clear();
  ASSERT_EQ(fp_identifyImage(&info_.working, &other, candidates_), 0);
  EXPECT_EQ(other.enroll_result, 0);
  EXPECT_EQ(log_has("libfpalgorithm Not match!"), 1u);
}

// Every step of the module with its allocations failing one at a time: a
// failure code or no match, never a wrong finger; the candidates and the
// frame as they were; nothing leaked. On 0x0423, whose configuration does not
// preprocess, so the frame must not change at all.
class AlgoSweep : public AlgoFlowBase {
 protected:
  void SetUp() override {
    start(kSensor0423);
    setProperty(FP_ALGO_PROP_ENR_SAMPLES, 3);
    fingers_ = {enrol(95), enrol(97)};
  }
  void load_all() { load(fingers_); }
  std::vector<std::vector<uint8_t>> candidates() const {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < candidates_; ++i) out.push_back(candidate_bytes(i));
    return out;
  }
  // Adding a second image to an enrolment, every allocation failing in turn.
  void sweep_adding_an_image() {
    const FixtureTouch t = touch(95, 200, 300);
    const FixtureTouch second = touch(95, -500, 0, 4000);
    fp_lib_enroll_data_t data{};
    fp::test::sweep_steps(
        [&] {
          ASSERT_EQ(fp_startEnroll(), 0);
          inject(t);
          fp_lib_enroll_data_t first{};
          ASSERT_EQ(fp_updateEnrolData(&first, &info_.working), 0);
          ASSERT_EQ(first.current_count, 1);
          inject(second);
          data = fp_lib_enroll_data_t{};
        },
        [&] { return fp_updateEnrolData(&data, &info_.working); },
        [&](int, int rc) {
          EXPECT_EQ(rc, 0);
          // Taken, or not taken and not counted.
          EXPECT_EQ(data.current_count, data.enroll_result == 0 ? 2 : 1);
          EXPECT_EQ(working(), second.pixels);
        },
        [] { fp_identifyStart(); });
  }

  std::vector<std::vector<uint8_t>> fingers_;
};

TEST_F(AlgoSweep, StartingAnEnrolment) {
  const int runs = fp::test::sweep_steps(
      [] {}, [] { return fp_startEnroll(); },
      [](int, int rc) {
        EXPECT_TRUE(rc == 0 || rc == FP_ALGO_ERR_ENROL_START) << rc;
        EXPECT_EQ(fp_algo_session() != nullptr, rc == 0);
      },
      [] { fp_identifyStart(); });
  EXPECT_GT(runs, 3);
}

TEST_F(AlgoSweep, AddingAnImage) { sweep_adding_an_image(); }

// The same with each touch's dense ridge part made (switched on before the
// algorithm is created): its allocations fail as the others do, leak
// nothing and leave the frame as it was.
class AlgoSweepRidge : public AlgoSweep {
 protected:
  void SetUp() override {
    fp_algo_set_ridge_part(1);
    AlgoSweep::SetUp();
  }
  void TearDown() override {
    AlgoSweep::TearDown();
    fp_algo_set_ridge_part(0);
  }
};

TEST_F(AlgoSweepRidge, AddingAnImage) {
  // The fingers enrolled in SetUp carry the part: the sweep goes through it.
  for (const std::vector<uint8_t>& packed : fingers_) {
    ASSERT_GT(packed.size(), 1u);
    ASSERT_EQ(packed[0], 'P');
    qmx_template* tpl = qmx_template_create('P', packed.data() + 1, static_cast<uint32_t>(packed.size() - 1));
    qmx_multitemplate* mt = tpl ? qmx_multitemplate_deserialize(tpl) : nullptr;
    ASSERT_NE(mt, nullptr);
    for (const qmx_store_node* node = mt->store->first; node; node = node->next) {
      EXPECT_EQ(qmx_multipart_has_part(node->tpl, QMX_PART_RIDGE), 1);
    }
    qmx_multitemplate_release(mt);
    qmx_template_release(tpl);
  }
  sweep_adding_an_image();
}

TEST_F(AlgoSweep, DuplicateCheck) {
  const FixtureTouch same = touch(97, 300, 200);
  const FixtureTouch other = touch(99, 0, 0);
  for (const FixtureTouch* t : {&same, &other}) {
    SCOPED_TRACE(t == &same ? "enrolled finger" : "another finger");
    fp_lib_enroll_data_t data{};
    std::vector<std::vector<uint8_t>> before;
    int32_t result = -1;
    fp::test::sweep_steps(
        [&] {
          load_all();
          before = candidates();
          ASSERT_EQ(fp_startEnroll(), 0);
          inject(*t);
          data = fp_lib_enroll_data_t{};
        },
        [&] {
          result = fp_identifyImage(&info_.working, &data, candidates_);
          return result;
        },
        [&](int, int) {
          // A failure never names an enrolled finger.
          if (t == &other) {
            EXPECT_EQ(data.enroll_result, 0);
          }
          EXPECT_EQ(candidates(), before);
          EXPECT_EQ(working(), t->pixels);
        },
        [] {
          fp_identifyStart();
          fp_identifyEnd();
        });
  }
}

TEST_F(AlgoSweep, FinishingAnEnrolment) {
  template_t out{};
  fp::test::sweep_steps(
      [&] {
        ASSERT_EQ(fp_startEnroll(), 0);
        for (int i = 0; i < 3; ++i) {
          int32_t x, y, r;
          enrol_pose(i, &x, &y, &r);
          inject(touch(101, x, y, r));
          fp_lib_enroll_data_t data{};
          ASSERT_EQ(fp_updateEnrolData(&data, &info_.working), 0);
        }
        out = template_t{};
      },
      [&] { return fp_finishEnroll(&out); },
      [&](int, int rc) {
        if (rc == 0) {
          ASSERT_NE(out.tpl, nullptr);
          EXPECT_EQ(out.tpl[0], 'P');
          EXPECT_EQ(fp_algo_session(), nullptr);
        } else {
          EXPECT_TRUE(rc == FP_ALGO_ERR_ENROL_FINISH || rc == FP_ALGO_ERR_NO_MEMORY) << rc;
          EXPECT_EQ(out.tpl, nullptr);
          EXPECT_NE(fp_algo_session(), nullptr);  // still open: END_ENROLL may be tried again
        }
      },
      [&] {
        fp_ta_free(out.tpl);
        fp_identifyStart();
      });
}

TEST_F(AlgoSweep, IdentificationAndUpdate) {
  const FixtureTouch genuine = touch(97, -300, 300);
  std::vector<std::vector<uint8_t>> before;
  fp_lib_identify_data_t d{};
  fp::test::sweep_steps(
      [&] {
        load_all();
        before = candidates();
        inject(genuine);
        d = fp_lib_identify_data_t{};
      },
      [&] { return fp_identifyImage_identify(&info_.working, &d, candidates_); },
      [&](int, int rc) {
        // A failed allocation is a failure code and no verdict.
        EXPECT_LE(rc, 0);
        if (rc < 0) {
          EXPECT_EQ(d.result, 0);
          EXPECT_EQ(fp_algo_candidate_set()->probe, nullptr);
        } else if (d.result == 1) {
          EXPECT_EQ(d.index, 1);
        } else {
          EXPECT_EQ(d.result, 0);
          EXPECT_LT(d.index, 0);
          EXPECT_EQ(fp_algo_candidate_set()->probe, nullptr);
        }
        EXPECT_EQ(candidates(), before);
        EXPECT_EQ(working(), genuine.pixels);
      },
      [] { fp_identifyEnd(); });

  uint8_t updated = 0;
  fp::test::sweep_steps(
      [&] {
        load_all();
        before = candidates();
        inject(genuine);
        fp_lib_identify_data_t match{};
        ASSERT_EQ(fp_identifyImage_identify(&info_.working, &match, candidates_), 0);
        ASSERT_EQ(match.result, 1);
        updated = 0x77;
      },
      [&] { return fp_identifyUpdateTemplate(nullptr, &updated); },
      [&](int, int rc) {
        EXPECT_EQ(rc, 0);
        // 0xFF: the update could not even build its algorithm.
        EXPECT_TRUE(updated == 0 || updated == 1 || updated == 0xFF) << int{updated};
        if (updated != 1) {
          EXPECT_EQ(candidates(), before);
        } else {
          EXPECT_EQ(candidate_bytes(0), before[0]);
        }
        EXPECT_EQ(working(), genuine.pixels);
      },
      [] { fp_identifyEnd(); });

  template_t packed{};
  fp::test::sweep_steps(
      [&] {
        load_all();
        inject(genuine);
        fp_lib_identify_data_t match{};
        ASSERT_EQ(fp_identifyImage_identify(&info_.working, &match, candidates_), 0);
        packed = template_t{};
      },
      [&] { return fp_packTemplate(&packed); },
      [&](int, int rc) {
        if (rc == 0) {
          EXPECT_EQ(std::vector<uint8_t>(packed.tpl, packed.tpl + packed.size), candidate_bytes(1));
        } else {
          EXPECT_EQ(rc, FP_ALGO_ERR_NO_MEMORY);
          EXPECT_EQ(packed.tpl, nullptr);
        }
      },
      [&] {
        fp_ta_free(packed.tpl);
        fp_identifyEnd();
      });

  // After an update the candidate's bytes are a packed template already:
  // taking them hands them over without allocating anything, and the
  // candidate goes on reading them where the caller keeps them; packing (or
  // taking again) copies them. The candidate's end leaves the handed-over
  // bytes alone.
  load_all();
  inject(genuine);
  fp_lib_identify_data_t match{};
  ASSERT_EQ(fp_identifyImage_identify(&info_.working, &match, candidates_), 0);
  ASSERT_EQ(match.index, 1);
  ASSERT_EQ(fp_identifyUpdateTemplate(nullptr, &updated), 0);
  ASSERT_EQ(updated, 1);
  const qmx_template* held = *fp_algo_candidate_set()->handles[1];
  template_t copied{};
  ASSERT_EQ(fp_packTemplate(&copied), 0);
  tee_heap_fail_all(1);
  const int32_t taken = fp_takePackedTemplate(&packed);
  tee_heap_fail_all(0);
  ASSERT_EQ(taken, 0);
  EXPECT_EQ(packed.tpl[0], 'P');
  EXPECT_EQ(packed.tpl + 1, qmx_template_get_data(held));
  EXPECT_EQ(packed.size, qmx_template_get_size(held) + 1);
  template_t again{};
  ASSERT_EQ(fp_takePackedTemplate(&again), 0);
  for (const template_t& copy : {copied, again}) {
    EXPECT_NE(copy.tpl, packed.tpl);
    EXPECT_EQ(std::vector<uint8_t>(copy.tpl, copy.tpl + copy.size),
              std::vector<uint8_t>(packed.tpl, packed.tpl + packed.size));
    fp_ta_free(copy.tpl);
  }
  fp_identifyEnd();
  EXPECT_EQ(packed.tpl[0], 'P');
  fp_ta_free(packed.tpl);
}

TEST_F(AlgoFlow0415, PreprocessingWithoutMemoryLeavesTheRawImage) {
  const FixtureTouch t = touch(102);
  const std::vector<uint8_t> p = preprocessed(t.pixels);
  fp::test::sweep_steps(
      [&] { inject(t); }, [&] { return fp_preprocessImage(working_.data()); },
      [&](int, int rc) {
        EXPECT_EQ(rc, 0);
        const std::vector<uint8_t> now = working();
        EXPECT_TRUE(now == t.pixels || now == p);
        // Whatever happened, the image is preprocessed once when asked again.
        EXPECT_EQ(fp_preprocessImage(working_.data()), 0);
        EXPECT_EQ(working(), p);
      },
      [] {});
}

TEST_F(AlgoFlowBase, AClassifierThatCannotJudgeTheSizeCallsNothingNotAFinger) {
  // 0x0434 is 192 rows tall, beyond the classifier's 160: with the
  // support-vector classification alone a non-match is "no match", with the
  // quality scores too their verdict stands.
  start(SensorSize{0x0434, 56, 192, 20});
  load({enrol(22, 2)});
  const FixtureTouch other = touch(86);
  double r = 0;
  std::vector<uint8_t> copy = other.pixels;
  ASSERT_EQ(svm_image_predict(copy.data(), 56, 192, &r), CLASSIFY_ERR_SIZE);
  for (int32_t flags : {2, 3}) {
    SCOPED_TRACE(flags);
    fp_config->classify_flags = static_cast<uint32_t>(flags);
    const ExpectedMiss e = expected_miss(other.pixels, 56, 192, flags);
    const fp_lib_identify_data_t d = identify(other, candidates_);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.index, -e.mask);
    if (flags == 2) {
      EXPECT_EQ(-d.index & 2, 0);
    }
    EXPECT_EQ(fp_setAlgoProperty(FP_ALGO_PROP_FINGER_FLAG, 0), 1);
  }
}
}  // namespace
