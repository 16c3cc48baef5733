// The algorithm object, its stages and chain, and extraction through the
// stages, on the fixture stage's records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fixture_stage.h"
#include "core_test_util.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_image.h"
#include "qmx_multipart.h"
#include "qmx_template.h"
#include "qmx_verifier.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

using core_test::part_types;

using fp::test::FixtureTouch;

// Exercises stages and stage chains, the algorithm built over them with its features, callbacks,
// decision models and template geometry, and extraction through several stages, all on the fixture
// stage's extractor, verifiers and preprocessors. The fixture resets the fixture counters and
// records the TEE heap's live count, failing any test that leaves an allocation behind. touch()
// registers one rendered touch that the fixture extractor recognises, plain_stage and algorithm_of
// build algorithms a test owns, and the extraction tests read extractor and preprocessor run
// counts from the fixture counters to tell which stages ran. Allocation-failure sweeps check that
// failed creation and extraction leave the caller's context and template as they were.
class Algorithm : public ::testing::Test {
 protected:
  void SetUp() override {
    live_ = tee_heap_live_count();
    fp::test::fixture_counters() = {};
  }
  void TearDown() override { EXPECT_EQ(tee_heap_live_count(), live_) << "leak"; }
  size_t live_ = 0;
};

// The touch is rendered once, with seed 7, a default pose and 112 by 88 pixels, but registered
// with the fixture on every call, not only the first.
const FixtureTouch& touch() {
  static const FixtureTouch t = [] {
    fp_sim_pose pose;
    fp_sim_pose_init(&pose);
    return fp::test::fixture_touch(7, pose, 112, 88);
  }();
  fp::test::fixture_register(t);
  return t;
}

// Copies a template's bytes so its contents can be compared after a call that might change them.
std::vector<uint8_t> bytes_of(const qmx_template* t) { return std::vector<uint8_t>(t->data, t->data + t->length); }

// First and second types are both type, with the fixture extractor, no preprocessors, verifier C
// as match and decision verifier, and zero level offset and reject level.
qmx_stage* plain_stage(int32_t type) {
  return qmx_stage_create(&fixture_extractor, type, type, nullptr, &fixture_verifier_c, &fixture_verifier_c, 0, 0);
}

// An algorithm over stages built by the caller; NULL frees them.
qmx_algorithm* algorithm_of(qmx_context* context, const std::vector<qmx_stage*>& stages) {
  // On success the algorithm keeps the chain and its stages; only a failed create leaves the chain
  // to be freed here.
  qmx_stage_chain* chain = qmx_stage_chain_create();
  for (qmx_stage* s : stages) qmx_stage_chain_append(chain, s);
  // Features 0, 1 and 2 are switched on but only 0 and 2 are supported; template type 'N', sensor
  // type 1, sensor size 6.
  const int32_t on[] = {0, 1, 2}, supported[] = {0, 2};
  qmx_algorithm* a = qmx_algorithm_create(context, chain, 'N', 1, 6, on, 3, supported, 2, nullptr);
  if (!a) qmx_stage_chain_free(chain);
  return a;
}

TEST_F(Algorithm, StageFieldsAndChainLinks) {
  // Type 'M', second type 'N', different match and decision verifiers, level offset 2 and reject
  // level 3, so each getter is checked against a distinct value.
  qmx_stage* s = qmx_stage_create(&fixture_extractor, 'M', 'N', nullptr, &fixture_verifier_m, &fixture_verifier_c,
                                  2, 3);
  ASSERT_NE(s, nullptr);
  // An unset keep reads 255; a null stage reads 0.
  EXPECT_EQ(qmx_stage_get_keep(s), 255);
  EXPECT_EQ(qmx_stage_get_type(s), 'M');
  EXPECT_EQ(qmx_stage_get_second_type(s), 'N');
  EXPECT_EQ(qmx_stage_get_match_verifier(s), &fixture_verifier_m);
  EXPECT_EQ(qmx_stage_get_decision_verifier(s), &fixture_verifier_c);
  EXPECT_EQ(qmx_stage_get_level_offset(s), 2);
  EXPECT_EQ(qmx_stage_get_reject_level(s), 3);
  EXPECT_EQ(qmx_stage_get_flags(s), 0);
  int32_t level = -1;
  uint8_t minimum = 0;
  // Without an early reject the getter returns 0 and reports level 0 and minimum 255; once one is
  // set it returns 1.
  EXPECT_EQ(qmx_stage_get_early_reject(s, &level, &minimum), 0);
  EXPECT_EQ(level, 0);
  EXPECT_EQ(minimum, 255);
  qmx_stage_set_early_reject(s, 4, 14);
  EXPECT_EQ(qmx_stage_get_early_reject(s, &level, &minimum), 1);
  EXPECT_EQ(level, 4);
  EXPECT_EQ(minimum, 14);
  qmx_stage_set_keep(s, 40);
  EXPECT_EQ(qmx_stage_get_keep(s), 40);
  EXPECT_EQ(qmx_stage_get_keep(nullptr), 0);
  EXPECT_TRUE(qmx_stage_carries_features(s));
  // Setting the two flags one after the other gives 3, so they hold separate bits, and NO_CARRY
  // turns off carrying features.
  qmx_stage_set_flags(s, QMX_STAGE_FLAG_NO_CARRY);
  qmx_stage_set_flags(s, QMX_STAGE_FLAG_LINK_STOP);
  EXPECT_EQ(qmx_stage_get_flags(s), 3);
  EXPECT_FALSE(qmx_stage_carries_features(s));
  qmx_stage_clear_flags(s, QMX_STAGE_FLAG_LINK_STOP);
  EXPECT_EQ(qmx_stage_get_flags(s), QMX_STAGE_FLAG_NO_CARRY);

  qmx_stage_chain* chain = qmx_stage_chain_create();
  // A stage with no extractor or verifiers, so last_extractor must look past it.
  qmx_stage* bare = qmx_stage_create(nullptr, 'O', 'C', nullptr, nullptr, nullptr, 0, 0);
  qmx_stage* first = plain_stage('C');
  EXPECT_EQ(qmx_stage_chain_last_extractor(chain), nullptr);
  qmx_stage_chain_append(chain, first);
  qmx_stage_chain_append(chain, s);
  qmx_stage_chain_append(chain, bare);
  EXPECT_EQ(qmx_stage_chain_count(chain), 3);
  EXPECT_EQ(qmx_stage_chain_first(chain), first);
  EXPECT_EQ(qmx_stage_chain_last(chain), bare);
  EXPECT_EQ(qmx_stage_next(first), s);
  EXPECT_EQ(qmx_stage_prev(bare), s);
  // The last stage with an extractor, not the last stage.
  EXPECT_EQ(qmx_stage_chain_last_extractor(chain), &fixture_extractor);

  // Unlinking the middle stage relinks its neighbours and clears its own links, so it can be
  // appended again.
  qmx_stage_chain_unlink(chain, s);
  EXPECT_EQ(qmx_stage_chain_count(chain), 2);
  EXPECT_EQ(qmx_stage_next(first), bare);
  EXPECT_EQ(qmx_stage_prev(bare), first);
  EXPECT_EQ(qmx_stage_next(s), nullptr);
  qmx_stage_chain_unlink(chain, s);  // not in the chain any more: nothing happens
  EXPECT_EQ(qmx_stage_chain_count(chain), 2);
  qmx_stage_chain_append(chain, s);
  // open_last zeroes the last stage's level offset, reject level and flags; s was appended last,
  // so its 2, 3 and NO_CARRY are cleared.
  qmx_stage_chain_open_last(chain);
  EXPECT_EQ(qmx_stage_get_level_offset(s), 0);
  EXPECT_EQ(qmx_stage_get_reject_level(s), 0);
  EXPECT_EQ(qmx_stage_get_flags(s), 0);
  // Freeing the chain frees the three stages in it as well, which the heap check in TearDown
  // confirms; freeing null is accepted.
  qmx_stage_chain_free(chain);
  qmx_stage_chain_free(nullptr);
}

TEST_F(Algorithm, CreationMirrorsFeaturesAndSensorIntoTheContext) {
  qmx_context* c = qmx_context_create();
  qmx_enrol_params params;
  qmx_enrol_params_default(&params);
  EXPECT_EQ(params.capacity, 96);
  EXPECT_EQ(params.image_count, 32);
  EXPECT_EQ(params.update_flag, 1);
  // Every other parameter defaults to zero.
  EXPECT_EQ(params.quota + params.quota_type + params.serialisation_option + params.update_mode + params.size_limit +
                params.session_setting + params.enrol_min_area + params.unused_value + params.enrol_min_quality,
            0);
  EXPECT_EQ(params.cancel_hook, nullptr);
  // Changed before creation; reading 72 afterwards shows the given parameters are used rather than
  // the defaults.
  params.capacity = 72;

  qmx_stage_chain* chain = qmx_stage_chain_create();
  qmx_stage_chain_append(chain, plain_stage('C'));
  // Features 1 and 7 on (7 is no feature), 0 and 2 supported.
  const int32_t on[] = {1, 7}, supported[] = {0, 2, -1};
  // Template type 'O', sensor type 1, sensor size 9.
  qmx_algorithm* a = qmx_algorithm_create(c, chain, 'O', 1, 9, on, 2, supported, 3, &params);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->refcount, 1);
  EXPECT_EQ(qmx_context_get_algorithm(c), a);
  EXPECT_EQ(qmx_algorithm_get_context(a), c);
  // The algorithm takes a reference on the context, making 2 with the caller's, and the context
  // names the algorithm.
  EXPECT_EQ(c->refcount, 2);
  EXPECT_EQ(qmx_algorithm_get_stages(a), chain);
  EXPECT_EQ(qmx_algorithm_get_template_type(a), 'O');
  EXPECT_EQ(qmx_algorithm_get_sensor_type(a), 1);
  EXPECT_EQ(qmx_algorithm_get_sensor_size(a), 9);
  EXPECT_EQ(qmx_algorithm_get_enrol_params(a)->capacity, 72);
  EXPECT_EQ(qmx_algorithm_get_models(a), nullptr);
  EXPECT_EQ(qmx_algorithm_get_spectral_filter(a), nullptr);
  // Sensor type and size go into context keys, as do features 0, 1 and 2 into the 360,
  // spectral_fullsearch and spectral_increase_hr_search_range keys: 0, 1, 0 here, since only
  // feature 1 is on.
  EXPECT_EQ(qmx_context_get_int(c, "qmx.algorithm.sensor_type", -1), 1);
  EXPECT_EQ(qmx_context_get_int(c, "qmx.algorithm.sensor_size", -1), 9);
  EXPECT_EQ(qmx_context_get_int(c, "qmx.algorithm.360", -1), 0);
  EXPECT_EQ(qmx_context_get_int(c, "qmx.qor.spectral_fullsearch", -1), 1);
  EXPECT_EQ(qmx_context_get_int(c, "qmx.qor.spectral_increase_hr_search_range", -1), 0);
  // get_feature tells whether a feature is on, so only 1 is; has_feature tells whether it is
  // supported, so 0 and 2 are and 1 is not.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(qmx_algorithm_get_feature(a, i), i == 1) << i;
    EXPECT_EQ(qmx_algorithm_has_feature(a, i), i != 1) << i;
  }

  // Only supported features change, and their property follows.
  EXPECT_EQ(qmx_algorithm_set_feature(a, 1, 0), 1);
  EXPECT_EQ(qmx_algorithm_get_feature(a, 1), 1);
  // Numbers outside the supported list, 3 and -1, are refused with 1 like the unsupported 1.
  EXPECT_EQ(qmx_algorithm_set_feature(a, 3, 1), 1);
  EXPECT_EQ(qmx_algorithm_set_feature(a, -1, 1), 1);
  EXPECT_EQ(qmx_algorithm_set_feature(a, 0, 1), 0);
  EXPECT_EQ(qmx_context_get_int(c, "qmx.algorithm.360", -1), 1);
  // A value other than 0 or 1 is kept as given: feature 2 set to 5 reads 5 from the algorithm and
  // from its key.
  EXPECT_EQ(qmx_algorithm_set_feature(a, 2, 5), 0);
  EXPECT_EQ(qmx_algorithm_get_feature(a, 2), 5);
  EXPECT_EQ(qmx_context_get_int(c, "qmx.qor.spectral_increase_hr_search_range", -1), 5);

  // A second algorithm in the same context is refused.
  qmx_stage_chain* other = qmx_stage_chain_create();
  // Refused while the context holds an algorithm; the chain other stays with the caller and goes
  // into the new algorithm below.
  EXPECT_EQ(qmx_algorithm_create(c, other, 'N', 1, 6, nullptr, 0, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(qmx_context_get_algorithm(c), a);

  // A retain and release pair leaves the count at 1.
  qmx_algorithm_retain(a);
  qmx_algorithm_release(a);
  EXPECT_EQ(a->refcount, 1);
  // A key the caller sets, to show that release removes only the algorithm's own keys.
  qmx_context_set_int(c, "qmx.other", 3);
  // The last release drops the algorithm and its reference on the context.
  qmx_algorithm_release(a);
  // The algorithm's keys and item go with it; the caller's own key stays.
  EXPECT_EQ(qmx_context_get_algorithm(c), nullptr);
  EXPECT_EQ(c->refcount, 1);
  for (const char* key : {"qmx.algorithm.sensor_type", "qmx.algorithm.sensor_size", "qmx.algorithm.360",
                          "qmx.qor.spectral_fullsearch", "qmx.qor.spectral_increase_hr_search_range"}) {
    EXPECT_EQ(qmx_context_get_int(c, key, -7), -7) << key;
  }
  EXPECT_EQ(qmx_context_get_int(c, "qmx.other", 0), 3);

  // Now the context takes a new algorithm.
  a = qmx_algorithm_create(c, other, 'N', 1, 6, nullptr, 0, nullptr, 0, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(qmx_algorithm_get_enrol_params(a)->capacity, 96);  // defaults without parameters
  qmx_algorithm_release(a);
  // Releasing null is accepted.
  qmx_algorithm_release(nullptr);
  qmx_context_release(c);
}

TEST_F(Algorithm, AContextOfItsOwnLivesAsLongAsTheAlgorithm) {
  // With a null context the fixture makes one for the algorithm alone, held only by it, so its
  // count is 1.
  qmx_algorithm* a = fp::test::fixture_algorithm(nullptr, {'C', 'M'});
  ASSERT_NE(a, nullptr);
  qmx_context* c = qmx_algorithm_get_context(a);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->refcount, 1);
  // Stages are indexed from 0: index 1 is the 'M' stage, and 2 and -1 are out of range.
  EXPECT_EQ(qmx_algorithm_stage_count(a), 2);
  EXPECT_EQ(qmx_stage_get_type(qmx_algorithm_get_stage(a, 1)), 'M');
  EXPECT_EQ(qmx_algorithm_get_stage(a, 2), nullptr);
  EXPECT_EQ(qmx_algorithm_get_stage(a, -1), nullptr);
  // The decision verifier comes from the last stage, the 'M' one.
  EXPECT_EQ(qmx_algorithm_last_decision_verifier(a), &fixture_verifier_m);
  // Slice rows default to 96; setting 48 returns 0 and reads back.
  EXPECT_EQ(qmx_algorithm_get_slice_rows(a), 96);
  EXPECT_EQ(qmx_algorithm_set_slice_rows(a, 48), 0);
  EXPECT_EQ(qmx_algorithm_get_slice_rows(a), 48);
  qmx_algorithm_set_spectral_filter(a, &fixture_weights);
  EXPECT_EQ(qmx_algorithm_get_spectral_filter(a), &fixture_weights);
  qmx_algorithm_release(a);  // frees the context too: the sweep in TearDown sees no leak
}

// Their results 42 and 43 are never used; only the addresses of these callbacks are compared.
int fake_identify(qmx_algorithm*, qmx_template* const*, uint8_t, qmx_template*, qmx_image*, int32_t,
                  qmx_match_result*) {
  return 42;
}
int fake_verify(qmx_algorithm*, qmx_template* const*, uint8_t, qmx_template*, qmx_match_result*) { return 43; }

TEST_F(Algorithm, CallbacksFallBackToTheDefaults) {
  qmx_algorithm* a = fp::test::fixture_algorithm(nullptr);
  ASSERT_NE(a, nullptr);
  const qmx_algorithm_ops defaults = qmx_algorithm_default_ops();
  EXPECT_EQ(a->identify, defaults.identify);
  EXPECT_EQ(a->verify, defaults.verify);
  const qmx_algorithm_ops mine = {fake_identify, fake_verify};
  qmx_algorithm_set_callbacks(a, &mine);
  EXPECT_EQ(a->identify, fake_identify);
  EXPECT_EQ(a->verify, fake_verify);
  // A null entry falls back to its default: identify does here while verify keeps the custom one.
  const qmx_algorithm_ops half = {nullptr, fake_verify};
  qmx_algorithm_set_callbacks(a, &half);
  EXPECT_EQ(a->identify, defaults.identify);
  EXPECT_EQ(a->verify, fake_verify);
  // A null ops resets both slots to the defaults.
  qmx_algorithm_set_callbacks(a, nullptr);
  EXPECT_EQ(a->verify, defaults.verify);
  qmx_algorithm_release(a);
}

TEST_F(Algorithm, ScoreToDecisionUsesTheLastStagesModelOfTheSearchVariant) {
  // Variant 1 rejects everything below 0xFFFE.
  static qmx_threshold_table strict{};
  // Every threshold from level 1 up is 0xFFFE; level 0 keeps 0 from the zero initialiser.
  for (auto& row : strict)
    for (int l = 1; l < QMX_THRESHOLD_LEVELS; ++l) row[l] = 0xFFFE;
  // Variant 1's model for verifier M, using the strict table.
  static const qmx_verifier_model variant1 = {&fixture_verifier_m, 1, 3, fixture_weights, nullptr, 1, &strict};
  // Three model lists: variant 1 only, variants 0 and 1, and a model only for verifier C, which
  // the 'M' last stage doesn't use.
  static const qmx_verifier_model* const only1[] = {&variant1, nullptr};
  static const qmx_verifier_model* const both[] = {&fixture_model_m, &variant1, nullptr};
  static const qmx_verifier_model* const other[] = {&fixture_model_c, nullptr};
  qmx_algorithm* a = fp::test::fixture_algorithm(nullptr, {'C', 'M'});
  ASSERT_NE(a, nullptr);
  int32_t decision = -1;
  // Full-turn search on: variant 0 (fixture thresholds, 1200 at level 2).
  ASSERT_EQ(qmx_algorithm_get_feature(a, 0), 1);
  qmx_algorithm_set_models(a, both);
  // The score must exceed the threshold: at level 2, 1201 is accepted and 1200, equal to the
  // fixture's threshold, is rejected.
  EXPECT_EQ(qmx_algorithm_score_to_decision(a, 1201, 2, &decision), 0);
  EXPECT_EQ(decision, 1);
  EXPECT_EQ(qmx_algorithm_score_to_decision(a, 1200, 2, &decision), 0);
  EXPECT_EQ(decision, 0);
  // Off: variant 1.
  ASSERT_EQ(qmx_algorithm_set_feature(a, 0, 0), 0);
  // With full-turn search off variant 1 applies, and 1201 falls below 0xFFFE.
  EXPECT_EQ(qmx_algorithm_score_to_decision(a, 1201, 2, &decision), 0);
  EXPECT_EQ(decision, 0);
  // The other variant stands in for a missing one.
  ASSERT_EQ(qmx_algorithm_set_feature(a, 0, 1), 0);
  qmx_algorithm_set_models(a, only1);
  // Only variant 1 is listed, so it serves though feature 0 asks for variant 0; 0xFFFF exceeds
  // 0xFFFE and is accepted.
  EXPECT_EQ(qmx_algorithm_score_to_decision(a, 0xFFFF, 2, &decision), 0);
  EXPECT_EQ(decision, 1);
  // No model of the last stage's verifier, or no models at all.
  qmx_algorithm_set_models(a, other);
  // Without a model for the last stage's verifier the call returns 1.
  EXPECT_EQ(qmx_algorithm_score_to_decision(a, 0xFFFF, 2, &decision), 1);
  qmx_algorithm_set_models(a, nullptr);
  EXPECT_EQ(qmx_algorithm_score_to_decision(a, 0xFFFF, 2, &decision), 1);
  qmx_algorithm_release(a);
}

TEST_F(Algorithm, ExtractionWritesOnePartPerStageTypeInStageOrder) {
  const FixtureTouch& t = touch();
  // Four stages, two of type 'C', give a 'T' container of three parts.
  qmx_algorithm* a = fp::test::fixture_algorithm(nullptr, {'C', 'C', 'M', 'O'});
  ASSERT_NE(a, nullptr);
  qmx_image* image = fp::test::fixture_image(t);
  qmx_template* tpl = reinterpret_cast<qmx_template*>(&live_);  // cleared by the call
  ASSERT_EQ(qmx_algorithm_extract_template(a, image, nullptr, &tpl), 0);
  ASSERT_NE(tpl, nullptr);
  EXPECT_EQ(qmx_template_get_type(tpl), 'T');
  EXPECT_EQ(part_types(tpl), (std::vector<uint32_t>{'C', 'M', 'O'}));
  // The second 'C' stage shares the first one's part.
  EXPECT_EQ(fp::test::fixture_counters().extract_c, 1);
  EXPECT_EQ(qmx_multipart_check(tpl, 2), 1);

  // A template that holds every part type comes back unchanged.
  const std::vector<uint8_t> before = bytes_of(tpl);
  qmx_template* same = tpl;
  ASSERT_EQ(qmx_algorithm_extract_template_ex(a, image, nullptr, &tpl), 0);
  EXPECT_EQ(tpl, same);
  EXPECT_EQ(bytes_of(tpl), before);
  // The counter is cumulative since SetUp: the first call ran 3 extractions (C, M and O), so 3
  // here means this call ran none.
  EXPECT_EQ(fp::test::fixture_counters().extract, 3);

  // A present part skips its stage; the missing ones are added after it.
  qmx_template* c_only = nullptr;
  qmx_algorithm* one = fp::test::fixture_algorithm(nullptr, {'C'});
  ASSERT_EQ(qmx_algorithm_extract_template(one, image, nullptr, &c_only), 0);
  EXPECT_EQ(qmx_template_get_type(c_only), 'C');  // one stage: the part itself
  fp::test::fixture_counters() = {};
  // The counters were reset, so the 2 extractions are M and O, and the C stage did not run.
  ASSERT_EQ(qmx_algorithm_extract_template_ex(a, image, nullptr, &c_only), 0);
  EXPECT_EQ(fp::test::fixture_counters().extract_c, 0);
  EXPECT_EQ(fp::test::fixture_counters().extract, 2);
  EXPECT_EQ(part_types(c_only), (std::vector<uint32_t>{'C', 'M', 'O'}));

  // A NULL image does nothing; a NULL output is refused.
  qmx_template* kept = c_only;
  EXPECT_EQ(qmx_algorithm_extract_template_ex(a, nullptr, nullptr, &c_only), 0);
  EXPECT_EQ(c_only, kept);
  // A null output pointer gives 2.
  EXPECT_EQ(qmx_algorithm_extract_template(a, image, nullptr, nullptr), 2);

  qmx_template_release(c_only);
  qmx_template_release(tpl);
  qmx_image_release(image);
  qmx_algorithm_release(one);
  qmx_algorithm_release(a);
}

TEST_F(Algorithm, ExtractionStopsAtTheFirstFailingStage) {
  const FixtureTouch& t = touch();
  qmx_image* image = fp::test::fixture_image(t);
  // No stage at all.
  qmx_algorithm* empty = algorithm_of(nullptr, {});
  qmx_template* tpl = nullptr;
  EXPECT_EQ(qmx_algorithm_extract_template(empty, image, nullptr, &tpl), 17);
  qmx_algorithm_release(empty);

  // A stage without an extractor: 2 with nothing made yet, else skipped.
  qmx_stage* bare = qmx_stage_create(nullptr, 'O', 'C', nullptr, nullptr, nullptr, 0, 0);
  qmx_algorithm* a = algorithm_of(nullptr, {bare, plain_stage('C')});
  EXPECT_EQ(qmx_algorithm_extract_template(a, image, nullptr, &tpl), 2);
  EXPECT_EQ(tpl, nullptr);
  qmx_algorithm_release(a);
  a = algorithm_of(nullptr, {plain_stage('C'), qmx_stage_create(nullptr, 'O', 'C', nullptr, nullptr, nullptr, 0, 0)});
  EXPECT_EQ(qmx_algorithm_extract_template(a, image, nullptr, &tpl), 0);
  EXPECT_EQ(qmx_template_get_type(tpl), 'C');
  qmx_template_release(tpl);
  qmx_algorithm_release(a);

  // An extract slot that reports success without a part has made nothing.
  static const qmx_extractor_descriptor empty_handed_extractor = {
      [](qmx_context*, qmx_image*, qmx_finger*, int32_t, qmx_template** out) {
        *out = nullptr;
        return 0;
      },
      nullptr};
  a = algorithm_of(nullptr, {qmx_stage_create(&empty_handed_extractor, 'C', 'C', nullptr, nullptr, nullptr, 0, 0)});
  EXPECT_EQ(qmx_algorithm_extract_template(a, image, nullptr, &tpl), 17);
  EXPECT_EQ(tpl, nullptr);
  qmx_algorithm_release(a);

  // A picture the extractor does not know fails the first stage.
  std::vector<uint8_t> unknown(t.pixels);
  // Flipping one bit of the first pixel makes the image differ from the registered touch, and the
  // first stage fails with 3.
  unknown[0] ^= 1;
  qmx_image* stranger = qmx_image_create(t.rows, t.cols, 500, 500, unknown.data(), 0);
  a = fp::test::fixture_algorithm(nullptr, {'C', 'M'});
  tpl = nullptr;
  EXPECT_EQ(qmx_algorithm_extract_template(a, stranger, nullptr, &tpl), 3);
  EXPECT_EQ(tpl, nullptr);
  qmx_algorithm_release(a);

  // A failing later stage leaves the parts of the stages before it.
  static const qmx_preprocessor_descriptor* const empty_handed[] = {&fixture_preprocessor_fail_without_output,
                                                                    nullptr};
  // The second stage's only preprocessor fails without output, so the call gives 9 and the result
  // holds only the first stage's 'C' part.
  a = algorithm_of(nullptr, {plain_stage('C'), qmx_stage_create(&fixture_extractor, 'M', 'N', empty_handed,
                                                                 &fixture_verifier_m, &fixture_verifier_m, 0, 0)});
  EXPECT_EQ(qmx_algorithm_extract_template(a, image, nullptr, &tpl), 9);
  ASSERT_NE(tpl, nullptr);
  EXPECT_EQ(qmx_template_get_type(tpl), 'C');
  qmx_template_release(tpl);
  qmx_algorithm_release(a);
  qmx_image_release(stranger);
  qmx_image_release(image);
}

TEST_F(Algorithm, PreprocessorsRunInOrderAndAFailureThatLeavesAnImageGoesOn) {
  const FixtureTouch& t = touch();
  qmx_image* image = fp::test::fixture_image(t);
  static const qmx_preprocessor_descriptor* const copies[] = {&fixture_preprocessor_copy,
                                                              &fixture_preprocessor_copy, nullptr};
  static const qmx_preprocessor_descriptor* const failing[] = {
      &fixture_preprocessor_fail_with_output, &fixture_preprocessor_copy, nullptr};
  static const qmx_preprocessor_descriptor* const empty_handed[] = {&fixture_preprocessor_fail_without_output,
                                                                    nullptr};
  // Each case pairs a preprocessor list with the expected result and the expected count of
  // preprocessor runs.
  struct Case {
    const qmx_preprocessor_descriptor* const* list;
    int result;
    int runs;
  } cases[] = {{copies, 0, 2}, {failing, 0, 1}, {empty_handed, 9, 1}};
  for (const Case& c : cases) {
    fp::test::fixture_counters() = {};
    qmx_stage* s = qmx_stage_create(&fixture_extractor, 'C', 'C', c.list, &fixture_verifier_c, &fixture_verifier_c,
                                    0, 0);
    qmx_algorithm* a = algorithm_of(nullptr, {s});
    qmx_template* tpl = nullptr;
    EXPECT_EQ(qmx_algorithm_extract_template(a, image, nullptr, &tpl), c.result);
    EXPECT_EQ(tpl != nullptr, c.result == 0);
    EXPECT_EQ(fp::test::fixture_counters().preprocess, c.runs);
    EXPECT_EQ(fp::test::fixture_counters().extract, c.result == 0 ? 1 : 0);
    qmx_template_release(tpl);
    qmx_algorithm_release(a);
  }
  // The caller's image is only lent: its pixels and count are untouched.
  EXPECT_EQ(qmx_image_get_refcount(image), 1);
  EXPECT_EQ(std::memcmp(qmx_image_get_pixels(image), t.pixels.data(), t.pixels.size()), 0);
  qmx_image_release(image);
}

// Extractors whose geometry names a resolution and a marker size.
template <uint16_t Hres, uint16_t Rows>
void geometry_of(qmx_context*, uint16_t, uint16_t vres, uint16_t, uint16_t cols, uint16_t* h, uint16_t* v,
                 uint16_t* r, uint16_t* c) {
  *h = Hres;
  *v = vres;
  *r = Rows;
  *c = cols;
}
// Each fixes the horizontal resolution and rows while passing the vertical resolution and columns
// through; the rows 1 to 4 show whose answer won.
const qmx_extractor_descriptor geometry_500a = {nullptr, geometry_of<500, 1>};
const qmx_extractor_descriptor geometry_650 = {nullptr, geometry_of<650, 2>};
const qmx_extractor_descriptor geometry_500b = {nullptr, geometry_of<500, 3>};
const qmx_extractor_descriptor geometry_500c = {nullptr, geometry_of<500, 4>};
// No geometry slot, so such a stage leaves the geometry to the others.
const qmx_extractor_descriptor no_geometry = {nullptr, nullptr};

TEST_F(Algorithm, TemplateGeometryTakesTheFinestResolutionAndTheLaterOfEquals) {
  struct Case {
    std::vector<const qmx_extractor_descriptor*> extractors;
    uint16_t hres, rows;
  } cases[] = {
      {{}, 508, 160},  // no stage asks: the inputs
      {{&no_geometry}, 508, 160},
      {{&geometry_500a, &geometry_500b}, 500, 3},
      {{&geometry_500a, &geometry_650, &geometry_500b}, 650, 2},
      {{&geometry_650, &geometry_500a}, 650, 2},
      {{&geometry_500a, &no_geometry, &geometry_500b, &geometry_500c}, 500, 4},
  };
  // For inputs 508 by 509 dpi and 160 by 150 pixels, the highest horizontal resolution wins and,
  // among equals, the later stage: 500a then 500b gives 500 with rows 3, 650 beats 500 in either
  // order, stages without geometry are skipped, and no stage at all returns the inputs.
  for (const Case& c : cases) {
    std::vector<qmx_stage*> stages;
    // Stages without verifiers, which geometry doesn't need.
    for (const auto* e : c.extractors) stages.push_back(qmx_stage_create(e, 'C', 'C', nullptr, nullptr, nullptr, 0, 0));
    qmx_algorithm* a = algorithm_of(nullptr, stages);
    uint16_t h = 0, v = 0, r = 0, col = 0;
    ASSERT_EQ(qmx_algorithm_get_template_geometry(a, 508, 509, 160, 150, &h, &v, &r, &col), 0);
    EXPECT_EQ(h, c.hres);
    // Vertical resolution and columns pass through unchanged in every case.
    EXPECT_EQ(v, 509);
    EXPECT_EQ(r, c.rows);
    EXPECT_EQ(col, 150);
    // A null rows output gives 2.
    EXPECT_EQ(qmx_algorithm_get_template_geometry(a, 508, 509, 160, 150, &h, &v, nullptr, &col), 2);
    qmx_algorithm_release(a);
  }
}

TEST_F(Algorithm, AMergeThatGivesNothingKeepsTheCallersTemplate) {
  const FixtureTouch& t = touch();
  qmx_image* image = fp::test::fixture_image(t);
  // A container full with ten other part types takes no 'C' part.
  qmx_template* full = nullptr;
  // Puts ten one-byte parts of types 'a' to 'j'; each put returns a new container, so the previous
  // one is released.
  for (uint32_t type = 'a'; type < 'a' + 10; ++type) {
    const uint8_t byte = static_cast<uint8_t>(type);
    qmx_template* next = qmx_multipart_put(full, type, &byte, 1);
    ASSERT_NE(next, nullptr);
    qmx_template_release(full);
    full = next;
  }
  const std::vector<uint8_t> before = bytes_of(full);
  qmx_template* tpl = full;
  qmx_algorithm* a = fp::test::fixture_algorithm(nullptr, {'C'});
  // Adding the 'C' part fails with 17, and the caller's pointer, reference count and bytes all
  // stay as they were.
  EXPECT_EQ(qmx_algorithm_extract_template_ex(a, image, nullptr, &tpl), 17);
  EXPECT_EQ(tpl, full);
  EXPECT_EQ(qmx_template_get_refcount(full), 1);
  EXPECT_EQ(bytes_of(full), before);
  qmx_template_release(full);
  qmx_algorithm_release(a);
  qmx_image_release(image);
}

TEST_F(Algorithm, WithoutMemoryCreationAndExtractionLeaveEverythingAsItWas) {
  const FixtureTouch& t = touch();
  qmx_context* c = qmx_context_create();
  qmx_context_set_int(c, "qmx.other", 1);
  // Each failing creation into the caller's context must leave it with no algorithm, no
  // sensor_size key, one reference and its own key unchanged.
  fp::test::sweep_allocation_failures(
      [&] {
        qmx_algorithm* a = fp::test::fixture_algorithm(c, {'C', 'M'});
        const int made = a != nullptr;
        qmx_algorithm_release(a);
        return made;
      },
      [&](int, int made) {
        EXPECT_EQ(made, 0);
        EXPECT_EQ(c->refcount, 1);
        EXPECT_EQ(qmx_context_get_algorithm(c), nullptr);
        EXPECT_EQ(qmx_context_get_int(c, "qmx.algorithm.sensor_size", -1), -1);
        EXPECT_EQ(qmx_context_get_int(c, "qmx.other", 0), 1);
      });
  // The same sweep on a context the fixture makes, checking only that no algorithm comes back;
  // TearDown's heap check catches anything left over.
  fp::test::sweep_allocation_failures(
      [&] {
        qmx_algorithm* a = fp::test::fixture_algorithm(nullptr, {'C', 'M'});
        const int made = a != nullptr;
        qmx_algorithm_release(a);
        return made;
      },
      [](int, int made) { EXPECT_EQ(made, 0); });
  qmx_context_release(c);

  // Extraction into a template that already holds the first stage's part.
  qmx_algorithm* a = fp::test::fixture_algorithm(nullptr, {'C', 'M', 'O'});
  qmx_image* image = fp::test::fixture_image(t);
  qmx_template* c_part = nullptr;
  qmx_algorithm* one = fp::test::fixture_algorithm(nullptr, {'C'});
  ASSERT_EQ(qmx_algorithm_extract_template(one, image, nullptr, &c_part), 0);
  const std::vector<uint8_t> before = bytes_of(c_part);
  qmx_template* result = nullptr;
  // Each run lends c_part with an extra reference; after the result is released the count must be
  // 1 again, so the call either hands back c_part or releases the reference it was given, and
  // never changes its bytes.
  const int runs = fp::test::sweep_allocation_failures(
      [&] {
        result = c_part;
        qmx_template_retain(c_part);
        return qmx_algorithm_extract_template_ex(a, image, nullptr, &result);
      },
      [&](int, int rc) {
        // Complete, or the caller's template as it was, or with the parts of
        // the stages that succeeded.
        if (rc == 0) {
          EXPECT_EQ(part_types(result), (std::vector<uint32_t>{'C', 'M', 'O'}));
        } else {
          EXPECT_TRUE(rc == 9 || rc == 17) << rc;
          EXPECT_TRUE(result == c_part || part_types(result) == (std::vector<uint32_t>{'C', 'M'}));
        }
        qmx_template_release(result);
        result = nullptr;
        EXPECT_EQ(qmx_template_get_refcount(c_part), 1);
        EXPECT_EQ(bytes_of(c_part), before);
      },
      [&] {
        // The last run, which no failure reached, is not checked.
        qmx_template_release(result);
        result = nullptr;
      });
  // More than five runs, so the extraction went through at least five allocations that the sweep
  // failed.
  EXPECT_GT(runs, 5);
  qmx_template_release(c_part);
  qmx_image_release(image);
  qmx_algorithm_release(one);
  qmx_algorithm_release(a);
}

}  // namespace
