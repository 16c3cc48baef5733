// The image classifier object: references, the scoring's codes and cache,
// the mapping of the spoof library's codes, decisions per level, running out
// of memory, and the classified verification on the fixture stage. No model
// ships: the models here hold fixture networks built in code.
#include <gtest/gtest.h>

#include <vector>

#include "fixture_stage.h"
#include "qmx_classifier.h"
#include "qmx_context.h"
#include "qmx_identify.h"
#include "qmx_image.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "spoof_error.h"
#include "spoof_fixture.h"
#include "spoof_network.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

// A model for images of 500 dpi, 64..160 rows and columns, with a fixture
// network and thresholds rising from 100 to 700 (the high bits of each entry
// are not part of the threshold).
struct Model {
  qmx_classifier_model m{};
  int32_t thresholds[QMX_CLASSIFIER_LEVELS];
  explicit Model(uint64_t seed = 1) {
    for (int32_t i = 0; i < QMX_CLASSIFIER_LEVELS; ++i) thresholds[i] = static_cast<int32_t>(0x7A5A0000) | (100 + 100 * i);
    m = spoof_fixture::model(spoof_fixture::network(seed), thresholds, 64, 160);
  }
  ~Model() { spoof_network_destroy(&m.network); }
};

qmx_image* touch_image(uint32_t seed, uint16_t rows = 112, uint16_t cols = 88, uint16_t dpi = 500) {
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  const fp::test::FixtureTouch t = fp::test::fixture_touch(seed, pose, rows, cols);
  return qmx_image_create(rows, cols, dpi, dpi, t.pixels.data(), 0);
}

// A provider of a 65535 x 65535 image at the given resolution.
int huge_reads = 0;
int huge_open(void*, int32_t hres, int32_t vres, void*, void** context, uint16_t* rows, uint16_t* cols, uint16_t* h,
              uint16_t* v, uint32_t* type) {
  *context = nullptr;
  *rows = *cols = 65535;
  *h = static_cast<uint16_t>(hres);
  *v = static_cast<uint16_t>(vres);
  *type = 0;
  return 0;
}
void huge_close(void*) {}
void huge_read(void*, int32_t, int32_t, int32_t, int32_t, int32_t, uint8_t*) { ++huge_reads; }
const qmx_pixel_provider kHugeProvider = {huge_open, huge_close, huge_read};

class Classifier : public ::testing::Test {
 protected:
  void SetUp() override {
    spoof_reset_error();
    live_ = tee_heap_live_count();
  }
  void TearDown() override {
    spoof_reset_error();
    EXPECT_EQ(tee_heap_live_count(), live_) << "leak";
  }
  size_t live_ = 0;
};

TEST_F(Classifier, ReferencesAndTheContext) {
  Model model;
  qmx_context* context = qmx_context_create();
  EXPECT_EQ(qmx_classifier_create(context, nullptr), nullptr);
  qmx_classifier* c = qmx_classifier_create(context, &model.m);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->refcount, 1);
  EXPECT_EQ(context->refcount, 2);
  EXPECT_EQ(qmx_classifier_retain(c), c);
  EXPECT_EQ(c->refcount, 2);
  qmx_classifier_release(c);
  EXPECT_EQ(c->refcount, 1);
  qmx_classifier_release(c);  // destroys: the context loses its reference, the model stays
  EXPECT_EQ(context->refcount, 1);
  EXPECT_EQ(model.m.loaded, 1);
  qmx_classifier_release(nullptr);
  EXPECT_EQ(qmx_classifier_retain(nullptr), nullptr);
  qmx_context_release(context);

  qmx_classifier* without_context = qmx_classifier_create(nullptr, &model.m);
  ASSERT_NE(without_context, nullptr);
  qmx_classifier_release(without_context);

  tee_heap_fail_nth(1);
  EXPECT_EQ(qmx_classifier_create(nullptr, &model.m), nullptr);
  tee_heap_fail_nth(0);
}

TEST_F(Classifier, ArgumentModelAndImageRangeCodes) {
  Model model;
  qmx_classifier* c = qmx_classifier_create(nullptr, &model.m);
  qmx_image* image = touch_image(5);
  int32_t score = 7;
  EXPECT_EQ(qmx_classifier_score(nullptr, image, &score), 2);
  EXPECT_EQ(qmx_classifier_score(c, nullptr, &score), 2);
  EXPECT_EQ(qmx_classifier_score(c, image, nullptr), 2);
  EXPECT_EQ(score, 7);

  model.m.loaded = 0;
  EXPECT_EQ(qmx_classifier_score(c, image, &score), 1);
  EXPECT_EQ(score, -1);
  model.m.loaded = 1;

  // Outside the model's range: 160 x 160 against at most 150 rows, too few
  // columns, another resolution of either axis.
  struct Case {
    uint16_t rows, cols, hres, vres;
    uint16_t max_rows;
  };
  for (const Case& k : {Case{160, 160, 500, 500, 150}, Case{112, 56, 500, 500, 160}, Case{112, 88, 508, 500, 160},
                        Case{112, 88, 500, 508, 160}, Case{40, 88, 500, 500, 160}}) {
    model.m.max_rows = k.max_rows;
    std::vector<uint8_t> px(static_cast<size_t>(k.rows) * k.cols, 128);
    qmx_image* other = qmx_image_create(k.rows, k.cols, k.hres, k.vres, px.data(), 0);
    score = 7;
    EXPECT_EQ(qmx_classifier_score(c, other, &score), 18) << k.rows << " x " << k.cols;
    EXPECT_EQ(score, -1);
    EXPECT_EQ(qmx_image_get_class_score(other), -1);
    qmx_image_release(other);
  }
  model.m.max_rows = 160;

  // An image of more pixels than the library's 32-bit indexes reach, whose
  // pixels are never fetched.
  model.m.max_rows = model.m.max_cols = 65535;
  qmx_image* huge = qmx_image_create_from_provider(&kHugeProvider, nullptr, 500, 500, nullptr);
  ASSERT_NE(huge, nullptr);
  EXPECT_EQ(qmx_classifier_score(c, huge, &score), 18);
  EXPECT_EQ(huge_reads, 0);
  qmx_image_release(huge);
  model.m.max_rows = model.m.max_cols = 160;

  // A network that cannot take the 720 values (code 27) gives 2, and no
  // network at all the same.
  spoof_network_t* small = spoof_fixture::network(3, {100, 4, 1});
  std::swap(model.m.network, small);
  EXPECT_EQ(qmx_classifier_score(c, image, &score), 2);
  std::swap(model.m.network, small);
  spoof_network_destroy(&small);
  spoof_network_t* kept = model.m.network;
  model.m.network = nullptr;
  EXPECT_EQ(qmx_classifier_score(c, image, &score), 2);
  model.m.network = kept;
  EXPECT_EQ(qmx_image_get_class_score(image), -1);

  qmx_image_release(image);
  qmx_classifier_release(c);
}

TEST_F(Classifier, AScoreIsStoredInTheImageAndKeptForAnyClassifier) {
  Model model(1), other(2);
  qmx_classifier* c = qmx_classifier_create(nullptr, &model.m);
  qmx_classifier* d = qmx_classifier_create(nullptr, &other.m);
  std::vector<int32_t> scores;
  for (uint32_t seed : {5u, 6u, 7u}) {
    qmx_image* image = touch_image(seed);
    int32_t score = -5;
    ASSERT_EQ(qmx_classifier_score(c, image, &score), 0);
    EXPECT_GE(score, 0);
    EXPECT_LE(score, 1000);
    EXPECT_EQ(qmx_image_get_class_score(image), score);
    scores.push_back(score);

    // Another model finds the cached score, even one that could not score.
    spoof_network_t* kept = other.m.network;
    other.m.network = nullptr;
    int32_t again = -5;
    EXPECT_EQ(qmx_classifier_score(d, image, &again), 0);
    EXPECT_EQ(again, score);
    other.m.network = kept;

    // A fresh copy of the pixels scores the same from scratch.
    qmx_image* fresh = touch_image(seed);
    int32_t recomputed = -5;
    EXPECT_EQ(qmx_classifier_score(c, fresh, &recomputed), 0);
    EXPECT_EQ(recomputed, score);
    qmx_image_release(fresh);
    qmx_image_release(image);
  }
  // Different fingers under a random network do not all look alike.
  EXPECT_FALSE(scores[0] == scores[1] && scores[1] == scores[2]);
  qmx_classifier_release(d);
  qmx_classifier_release(c);
}

TEST_F(Classifier, ACodeLeftSetBeforehandDoesNotFailAScoring) {
  Model model;
  qmx_classifier* c = qmx_classifier_create(nullptr, &model.m);
  qmx_image* image = touch_image(8);
  spoof_set_error(SPOOF_ERR_NO_MEMORY);
  int32_t score = -5;
  EXPECT_EQ(qmx_classifier_score(c, image, &score), 0);
  EXPECT_GE(score, 0);
  qmx_image_release(image);
  qmx_classifier_release(c);
}

TEST_F(Classifier, SpoofLibraryCodesMapToLibraryCodes) {
  const int expected[28] = {0, 17, 1, 9, 17, 17, 17, 17, 1, 17, 17, 17, 17, 17,
                            17, 17, 18, 18, 18, 18, 18, 18, 18, 17, 17, 17, 1, 2};
  for (uint32_t code = 0; code <= 40; ++code)
    EXPECT_EQ(qmx_classifier_result_code(code), code < 28 ? expected[code] : 17) << code;
  EXPECT_EQ(qmx_classifier_result_code(16), 18);
  EXPECT_EQ(qmx_classifier_result_code(0xFFFFFFFFu), 17);
}

TEST_F(Classifier, ThresholdsAndDecisionsPerLevel) {
  Model model;
  qmx_classifier* c = qmx_classifier_create(nullptr, &model.m);
  for (int32_t level = 0; level < QMX_CLASSIFIER_LEVELS; ++level)
    EXPECT_EQ(qmx_classifier_get_threshold(c, level), 100 + 100 * level);
  for (int32_t level : {-1, 7, 1000}) EXPECT_EQ(qmx_classifier_get_threshold(c, level), -1) << level;
  EXPECT_EQ(qmx_classifier_get_threshold(nullptr, 0), -1);
  model.thresholds[2] = 0x1234FFFF;  // the low 16 bits read as -1
  EXPECT_EQ(qmx_classifier_get_threshold(c, 2), -1);
  model.thresholds[2] = 300;

  // Levels outside 0..6 give 2 without scoring.
  qmx_image* image = touch_image(9);
  for (int32_t level : {-1, 7}) {
    int32_t decision = 5;
    EXPECT_EQ(qmx_classifier_decide(c, image, level, &decision), 2) << level;
    EXPECT_EQ(decision, 0);
    EXPECT_EQ(qmx_image_get_class_score(image), -1);
  }
  EXPECT_EQ(qmx_classifier_decide(c, image, 0, nullptr), 2);

  qmx_image_set_class_score(image, 350);  // the cached score decides
  for (int32_t level = 0; level < QMX_CLASSIFIER_LEVELS; ++level) {
    int32_t decision = 5;
    ASSERT_EQ(qmx_classifier_decide(c, image, level, &decision), 0);
    EXPECT_EQ(decision, 350 >= 100 + 100 * level ? 1 : 0) << level;
  }
  qmx_image_set_class_score(image, 300);
  int32_t decision = 5;
  EXPECT_EQ(qmx_classifier_decide(c, image, 2, &decision), 0);
  EXPECT_EQ(decision, 1);  // at the threshold

  // Thresholds of a model that is not loaded, or has none, are not read.
  model.m.loaded = 0;
  EXPECT_EQ(qmx_classifier_get_threshold(c, 0), -1);
  EXPECT_EQ(qmx_classifier_decide(c, image, 0, &decision), 1);
  EXPECT_EQ(decision, 0);
  model.m.loaded = 1;
  model.m.thresholds = nullptr;
  EXPECT_EQ(qmx_classifier_get_threshold(c, 0), -1);
  qmx_image_release(image);
  qmx_classifier_release(c);
}

// Every allocation of a scoring failing in turn: 9, nothing left behind, the
// image unscored; and an image whose pixels cannot be had.
TEST_F(Classifier, OutOfMemoryGivesNineAndLeavesTheImageUnscored) {
  Model model;
  qmx_classifier* c = qmx_classifier_create(nullptr, &model.m);
  qmx_image* image = touch_image(10);
  const int failures = fp::test::sweep_allocation_failures(
      [&] {
        int32_t score = -5;
        const int rc = qmx_classifier_score(c, image, &score);
        EXPECT_EQ(score, rc == 0 ? qmx_image_get_class_score(image) : -1);
        return rc;
      },
      [&](int n, int rc) {
        EXPECT_EQ(rc, 9) << "allocation " << n;
        EXPECT_EQ(qmx_image_get_class_score(image), -1);
      });
  EXPECT_EQ(failures, 6);  // flags, vector, three maps, the network's work array
  EXPECT_NE(qmx_image_get_class_score(image), -1);

  qmx_image* emptied = touch_image(11);
  qmx_image_set_disposable(emptied);
  ASSERT_EQ(qmx_image_take_pixels(emptied, nullptr), 1);
  int32_t score = -5;
  EXPECT_EQ(qmx_classifier_score(c, emptied, &score), 9);
  EXPECT_EQ(score, -1);
  qmx_image_release(emptied);
  qmx_image_release(image);
  qmx_classifier_release(c);
}

// The classified verification on the fixture stage: a match stands whenever
// the scoring succeeds, and a scoring failure undoes it.
TEST_F(Classifier, VerificationWithTheClassifierAfterAMatch) {
  fp::test::fixture_registry_clear();
  qmx_context* context = qmx_context_create();
  qmx_algorithm* algorithm = fp::test::fixture_algorithm(context, {'C'});
  ASSERT_NE(algorithm, nullptr);
  Model model;
  qmx_classifier* c = qmx_classifier_create(context, &model.m);
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  pose.distortion = 0;
  const fp::test::FixtureTouch stored = fp::test::fixture_touch(77, pose, 112, 88);
  pose.x_um = 300;
  const fp::test::FixtureTouch same = fp::test::fixture_touch(77, pose, 112, 88);
  const fp::test::FixtureTouch stranger = fp::test::fixture_touch(91, pose, 112, 88);
  qmx_image* stored_image = fp::test::fixture_image(stored);
  qmx_template* enrolled = nullptr;
  ASSERT_EQ(qmx_algorithm_extract_template(algorithm, stored_image, nullptr, &enrolled), 0);

  struct Outputs {
    int32_t decision = 9, candidate = 9, index = 9, class_result = 9;
    qmx_transform* transform = nullptr;
    qmx_template* probe = nullptr;
    void release() {
      qmx_transform_release(transform);
      qmx_template_release(probe);
      transform = nullptr;
      probe = nullptr;
    }
  };
  auto verify = [&](qmx_image* image, qmx_classifier* classifier, Outputs* o, bool with_class = true) {
    return qmx_algorithm_verify_image_classified(algorithm, &enrolled, 1, image, 1, classifier, &o->decision,
                                                 &o->transform, &o->candidate, &o->index, &o->probe,
                                                 with_class ? &o->class_result : nullptr);
  };

  Outputs o;
  qmx_image* probe = fp::test::fixture_image(same);
  EXPECT_EQ(verify(probe, nullptr, &o), 2);
  EXPECT_EQ(o.class_result, -1);
  EXPECT_EQ(verify(probe, c, &o, false), 2);

  ASSERT_EQ(verify(probe, c, &o), 0);
  EXPECT_EQ(o.decision, 1);
  EXPECT_NE(o.transform, nullptr);
  EXPECT_NE(o.probe, nullptr);
  EXPECT_GE(o.class_result, 0);
  EXPECT_EQ(o.class_result, qmx_image_get_class_score(probe));
  o.release();

  // A stranger does not match: nothing is scored.
  qmx_image* other = fp::test::fixture_image(stranger);
  ASSERT_EQ(verify(other, c, &o), 0);
  EXPECT_EQ(o.decision, 0);
  EXPECT_EQ(o.class_result, -1);
  EXPECT_EQ(qmx_image_get_class_score(other), -1);
  o.release();

  // The match found, the scoring refused (no model): the match is undone.
  qmx_image* unscored = fp::test::fixture_image(same);
  model.m.loaded = 0;
  EXPECT_EQ(verify(unscored, c, &o), 1);
  EXPECT_EQ(o.decision, 0);
  EXPECT_EQ(o.transform, nullptr);
  EXPECT_EQ(o.probe, nullptr);
  EXPECT_EQ(o.candidate, 0);
  EXPECT_EQ(o.index, 0);
  EXPECT_EQ(o.class_result, -1);
  model.m.loaded = 1;

  // The verification's own failure comes back as it is.
  EXPECT_EQ(qmx_algorithm_verify_image_classified(algorithm, &enrolled, 0, unscored, 1, c, &o.decision, &o.transform,
                                                  &o.candidate, &o.index, &o.probe, &o.class_result),
            2);
  EXPECT_EQ(o.class_result, -1);

  qmx_image_release(unscored);
  qmx_image_release(other);
  qmx_image_release(probe);
  qmx_template_release(enrolled);
  qmx_image_release(stored_image);
  qmx_classifier_release(c);
  qmx_algorithm_release(algorithm);
  qmx_context_release(context);
  fp::test::fixture_registry_clear();
}

}  // namespace
