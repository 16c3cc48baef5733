// The family recipes on fixture records, against a table transcribed by hand
// from the variant tables: every column of every stage, the enrolment
// parameters, features, models, and the property switches.
#include "variants_expect.h"

#include <gtest/gtest.h>

#include "qmx_context.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

using namespace variants_expect;

// Distinct stand-ins for every record a recipe names.
const qmx_extractor_descriptor fx_full = {nullptr, nullptr}, fx_half = {nullptr, nullptr},
                               fx_fast = {nullptr, nullptr}, fx_spectral = {nullptr, nullptr},
                               fx_keypoints = {nullptr, nullptr};
const qmx_preprocessor_descriptor fx_pre_spectral = {nullptr}, fx_pre_keypoints = {nullptr};
// The preprocessor lists end in nullptr. Tests compare a stage's list against this array's own
// address, so a recipe must hand the list on and not copy it.
const qmx_preprocessor_descriptor* const fx_spectral_list[] = {&fx_pre_spectral, nullptr};
const qmx_preprocessor_descriptor* const fx_keypoint_list[] = {&fx_pre_keypoints, nullptr};
const qmx_verifier_descriptor fx_quick = {nullptr, nullptr}, fx_qor = {nullptr, nullptr},
                              fx_vyn_stage = {nullptr, nullptr}, fx_vyn = {nullptr, nullptr},
                              fx_tarro_stage = {nullptr, nullptr}, fx_tarro = {nullptr, nullptr};
// The fields are filled by position, so their order must follow qmx_variant_records' member order.
// Reordering the struct would silently give stages the wrong descriptors.
const qmx_variant_records fixture_records = {&fx_full,         &fx_half,          &fx_fast,      &fx_spectral,
                                             &fx_keypoints,    fx_spectral_list,  fx_keypoint_list,
                                             &fx_quick,        &fx_qor,           &fx_vyn_stage, &fx_vyn,
                                             &fx_tarro_stage,  &fx_tarro};
// A one-entry array holding nullptr. Only its address matters: qmx_algorithm_get_models must
// return exactly this pointer.
const qmx_verifier_model* const fx_models[] = {nullptr};

class Variants : public ::testing::Test {
 protected:
  // Records how many heap blocks are live before the test, so TearDown can flag any algorithm or
  // context that a test leaves unreleased.
  void SetUp() override { live_ = tee_heap_live_count(); }
  void TearDown() override { EXPECT_EQ(tee_heap_live_count(), live_) << "leak"; }
  size_t live_ = 0;
};

// The recipe call that stands behind each variant.
qmx_algorithm* by_recipe(const Variant& v, qmx_context* c) {
  // Any family other than 'v' goes to the tarro recipe.
  if (v.family == 'v') {
    // Fixed-size vyn variants pick their sensor size by size_id instead of a table row.
    if (v.fixed_size) return qmx_vyn_recipe_fixed(c, &fixture_records, v.size_id, v.half, fx_models);
    return qmx_vyn_recipe(c, &fixture_records, v.row, v.half, fx_models);
  }
  return qmx_tarro_recipe(c, &fixture_records, v.row, fx_models);
}

TEST_F(Variants, EveryRecipeBuildsItsTable) {
  const Records& r = fixture_records;
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    // Each variant gets its own context, because a context that still holds an algorithm refuses a
    // second one.
    qmx_context* c = qmx_context_create();
    qmx_algorithm* a = by_recipe(v, c);
    ASSERT_NE(a, nullptr);
    expect_variant(v, r, a);
    EXPECT_EQ(qmx_algorithm_get_models(a), fx_models);
    qmx_algorithm_release(a);
    qmx_context_release(c);
  }
}

TEST_F(Variants, RowsPastTheTablesGiveNothing) {
  // Vyn rows run from 0 to 11 and tarro rows from 0 to 6. An out-of-range row gives nullptr even
  // without a context.
  for (int32_t row : {-1, 12, 13, 255}) EXPECT_EQ(qmx_vyn_recipe(nullptr, &fixture_records, row, 0, fx_models), nullptr);
  for (int32_t row : {-1, 7, 100}) EXPECT_EQ(qmx_tarro_recipe(nullptr, &fixture_records, row, fx_models), nullptr);
  // Row 2 is in range, yet missing records still give nothing.
  EXPECT_EQ(qmx_vyn_recipe(nullptr, nullptr, 2, 0, fx_models), nullptr);
  EXPECT_EQ(qmx_tarro_recipe(nullptr, nullptr, 2, fx_models), nullptr);
  // Rows 11 and 6 are the last ones.
  qmx_algorithm* a = qmx_vyn_recipe(nullptr, &fixture_records, 11, 1, fx_models);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(qmx_algorithm_get_sensor_size(a), 9);
  qmx_algorithm_release(a);
  a = qmx_tarro_recipe(nullptr, &fixture_records, 6, fx_models);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(qmx_algorithm_get_sensor_size(a), 9);
  qmx_algorithm_release(a);
}

TEST_F(Variants, PropertiesSwitchTheTarroStagesAndFillTheEnrolmentParameters) {
  qmx_context* c = qmx_context_create();
  const struct {
    const char* key;
    int32_t value;
  } settings[] = {{"qmx.tarro.speed", 1},
                  {"qmx.qor.far.reject", 7},
                  {"qmx.vyn.far.reject", 9},
                  {"qmx.qor.verify.reject_far", 2},
                  {"qmx.qor.verify.min_templates", 300},  // kept to 8 bits: 44
                  {"qmx.vyn.extractor.preprocessor", 0},
                  {"qmx.vyn.verify.reject_far", 5},
                  {"qmx.vyn.verify.min_templates", 6},
                  {"qmx.tarro.verify.reject_far", 8},
                  {"qmx.tarro.verify.min_templates", 3},
                  {"qmx.dynupdate.fast", 1},
                  {"qmx.multitemplate.max_size", 30000},
                  {"qmx.multitemplate.tarro_templates", 12},
                  {"qmx.multitemplate.vyn_templates", 20}};
  for (const auto& s : settings) ASSERT_EQ(qmx_context_set_int(c, s.key, s.value), 0);
  qmx_algorithm* a = qmx_tarro_recipe(c, &fixture_records, 3, fx_models);
  ASSERT_NE(a, nullptr);
  const qmx_stage* s1 = qmx_algorithm_get_stage(a, 0);
  const qmx_stage* s2 = qmx_algorithm_get_stage(a, 1);
  const qmx_stage* s3 = qmx_algorithm_get_stage(a, 2);
  const qmx_stage* s4 = qmx_algorithm_get_stage(a, 3);
  // With qmx.tarro.speed set to 1, stages 0 and 1 both take the fast extractor.
  EXPECT_EQ(qmx_stage_get_extractor(s1), &fx_fast);
  EXPECT_EQ(qmx_stage_get_extractor(s2), &fx_fast);
  // The qor far reject (7) lands on stage 1 and the vyn far reject (9) on stage 2.
  EXPECT_EQ(qmx_stage_get_reject_level(s2), 7);
  EXPECT_EQ(qmx_stage_get_reject_level(s3), 9);
  int32_t level = 0;
  uint8_t minimum = 0;
  EXPECT_EQ(qmx_stage_get_early_reject(s2, &level, &minimum), 1);
  EXPECT_EQ(level, 2);
  // The 300 set for min_templates is kept to 8 bits: 300 − 256 = 44.
  EXPECT_EQ(minimum, 44);
  // With qmx.vyn.extractor.preprocessor set to 0, the tarro recipe leaves stage 2 with no
  // preprocessor list.
  EXPECT_EQ(qmx_stage_get_preprocessors(s3), nullptr);
  EXPECT_EQ(qmx_stage_get_early_reject(s3, &level, &minimum), 1);
  EXPECT_EQ(level, 5);
  EXPECT_EQ(minimum, 6);
  // The comparison is an equality, so LINK_STOP must be the only flag set.
  EXPECT_EQ(qmx_stage_get_flags(s3), QMX_STAGE_FLAG_LINK_STOP);
  EXPECT_EQ(qmx_stage_get_early_reject(s4, &level, &minimum), 1);
  EXPECT_EQ(level, 8);
  EXPECT_EQ(minimum, 3);
  const qmx_enrol_params* p = qmx_algorithm_get_enrol_params(a);
  EXPECT_EQ(p->size_limit, 30000);
  // The tarro recipe takes its quota from multitemplate.tarro_templates, with type 'O'. The vyn
  // recipe takes vyn_templates and type 'M', and both share max_size.
  EXPECT_EQ(p->quota, 12);
  EXPECT_EQ(p->quota_type, 'O');
  qmx_algorithm_release(a);

  // The vyn recipe reads its own quota and no tarro switch.
  a = qmx_vyn_recipe(c, &fixture_records, 2, 0, fx_models);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(qmx_stage_get_extractor(qmx_algorithm_get_stage(a, 0)), &fx_full);
  EXPECT_EQ(qmx_stage_get_preprocessors(qmx_algorithm_get_stage(a, 2)), fx_spectral_list);
  EXPECT_EQ(qmx_algorithm_get_enrol_params(a)->quota, 20);
  EXPECT_EQ(qmx_algorithm_get_enrol_params(a)->quota_type, 'M');
  EXPECT_EQ(qmx_algorithm_get_enrol_params(a)->size_limit, 30000);
  qmx_algorithm_release(a);

  // A speed value other than 1 keeps the full extractor.
  ASSERT_EQ(qmx_context_set_int(c, "qmx.tarro.speed", 2), 0);
  a = qmx_tarro_recipe(c, &fixture_records, 3, fx_models);
  EXPECT_EQ(qmx_stage_get_extractor(qmx_algorithm_get_stage(a, 0)), &fx_full);
  qmx_algorithm_release(a);
  qmx_context_release(c);
}

TEST_F(Variants, ACreationThatFailsFreesWhatItBuilt) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    qmx_context* c = qmx_context_create();
    const int runs = fp::test::sweep_allocation_failures(
        [&] {
          qmx_algorithm* a = by_recipe(v, c);
          const int made = a != nullptr;
          // Release is called whether or not a was built, so it must accept a null algorithm.
          qmx_algorithm_release(a);
          return made;
        },
        [&](int, int made) {
          EXPECT_EQ(made, 0);
          // A failed creation must leave the context empty; otherwise the by_recipe call below
          // would be refused.
          EXPECT_EQ(qmx_context_get_algorithm(c), nullptr);
        });
    // The sweep must report at least four runs for each variant.
    EXPECT_GE(runs, 4);
    // A context that holds an algorithm takes no second one.
    qmx_algorithm* first = by_recipe(v, c);
    ASSERT_NE(first, nullptr);
    // While the first algorithm is still held, the same context gives nullptr. Releasing it frees
    // the context again, as the other tests rely on.
    EXPECT_EQ(by_recipe(v, c), nullptr);
    qmx_algorithm_release(first);
    qmx_context_release(c);
  }
}

}  // namespace
