// The create slots of the nineteen algorithm descriptors on the library's own
// records, against the hand-transcribed table, and the resolution they pin.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qmx_context.h"
#include "qmx_verifier.h"
#include "tee/heap.h"
#include "test_support.h"
#include "model_lists.h"
#include "variants_expect.h"

namespace {

using namespace variants_expect;
using model_lists::list_of;

// Takes the heap's live allocation count before each test and reports any difference after it, so
// every context and algorithm a test creates must be released by its end.
class Slots : public ::testing::Test {
 protected:
  void SetUp() override { live_ = tee_heap_live_count(); }
  void TearDown() override { EXPECT_EQ(tee_heap_live_count(), live_) << "leak"; }
  size_t live_ = 0;
};

// Positional initialisation, so the order must follow the field order of qmx_variant_records. A
// swap of two pointers of the same type would compile and only show up as stage mismatches.
const Records kShipped = {&qmx_minutiae_extractor_500,  &qmx_minutiae_extractor_250, &qmx_minutiae_extractor_500_half,
                          &qmx_spectral_extractor,      &qmx_tarro_extractor,        qmx_spectral_preprocessor_list,
                          qmx_tarro_preprocessor_list,  &qmx_verifier_quick,         &qmx_verifier_qor,
                          &qmx_verifier_vyn_stage,      &qmx_verifier_vyn,           &qmx_verifier_tarro_stage,
                          &qmx_verifier_tarro};

struct Named {
  const char* name;
  const qmx_algorithm_descriptor* descriptor;
};
// Must hold one entry per kVariants row with the same names. Only the counts are asserted; a name
// without a partner makes descriptor_of or the later lookup return nothing.
const Named kDescriptors[] = {
    {"vynsq_xs", &qmx_algorithm_vynsq_xs},
    {"vynsq_xs_speed", &qmx_algorithm_vynsq_xs_speed},
    {"vynsq_xxs", &qmx_algorithm_vynsq_xxs},
    {"vynsq_xxs_speed", &qmx_algorithm_vynsq_xxs_speed},
    {"vyn_rectangular_s", &qmx_algorithm_vyn_rectangular_s},
    {"vynsq_xs_vesmor", &qmx_algorithm_vynsq_xs_vesmor},
    {"vyn_rectangular_s_speed", &qmx_algorithm_vyn_rectangular_s_speed},
    {"vyn_size5", &qmx_algorithm_vyn_size5},
    {"vyn_size5_speed", &qmx_algorithm_vyn_size5_speed},
    {"vyn_size4", &qmx_algorithm_vyn_size4},
    {"vyn_size4_speed", &qmx_algorithm_vyn_size4_speed},
    {"vyn_size8", &qmx_algorithm_vyn_size8},
    {"vyn_size8_speed", &qmx_algorithm_vyn_size8_speed},
    {"tarro_square_xs", &qmx_algorithm_tarro_square_xs},
    {"tarro_square_xs_vesmor", &qmx_algorithm_tarro_square_xs_vesmor},
    {"tarro_square_xxs", &qmx_algorithm_tarro_square_xxs},
    {"tarro_rectangular_s", &qmx_algorithm_tarro_rectangular_s},
    {"tarro_size3", &qmx_algorithm_tarro_size3},
    {"tarro_size4", &qmx_algorithm_tarro_size4},
};

// Linear search by exact name; an unknown name gives nullptr, which callers assert against.
const qmx_algorithm_descriptor* descriptor_of(const char* name) {
  for (const Named& n : kDescriptors) {
    if (std::strcmp(n.name, name) == 0) return n.descriptor;
  }
  return nullptr;
}

TEST_F(Slots, EveryCreateSlotYieldsItsRecipe) {
  // Catches a descriptor added to one table but not the other before any per-variant work starts.
  ASSERT_EQ(sizeof(kDescriptors) / sizeof(kDescriptors[0]), sizeof(kVariants) / sizeof(kVariants[0]));
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    const qmx_algorithm_descriptor* d = descriptor_of(v.name);
    ASSERT_NE(d, nullptr);
    qmx_context* c = qmx_context_create();
    // Each slot is given a fresh caller-owned context, so the dpi check below sees only what the
    // slot itself wrote.
    qmx_algorithm* a = d->create(c);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->refcount, 1);
    EXPECT_EQ(qmx_algorithm_get_context(a), c);
    // Taking the context must add exactly one reference, which is released again when the
    // algorithm is released.
    EXPECT_EQ(c->refcount, 2);  // the caller's and the algorithm's
    expect_variant(v, kShipped, a);
    EXPECT_EQ(qmx_algorithm_get_models(a), list_of(v.models));
    // The family resolution is pinned only where the table says so.
    EXPECT_EQ(qmx_context_get_int(c, "qmx.extractor.dpi", -1), v.dpi_pinned ? 650 : -1);
    // No second algorithm in the same context.
    EXPECT_EQ(d->create(c), nullptr);
    // The algorithm is released before the caller's context, dropping the refcount back to 1 so
    // the context's own release frees it and the fixture sees no leak.
    qmx_algorithm_release(a);
    qmx_context_release(c);
  }
}

// A pinned resolution is written only when the key is absent: a dpi of 500 set beforehand must
// survive every slot, pinned or not.
TEST_F(Slots, APinnedResolutionKeepsAValueSetBefore) {
  for (const Named& n : kDescriptors) {
    SCOPED_TRACE(n.name);
    qmx_context* c = qmx_context_create();
    ASSERT_EQ(qmx_context_set_int(c, "qmx.extractor.dpi", 500), 0);
    qmx_algorithm* a = n.descriptor->create(c);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(qmx_context_get_int(c, "qmx.extractor.dpi", -1), 500);
    qmx_algorithm_release(a);
    qmx_context_release(c);

    // Without a context the algorithm has one of its own.
    a = n.descriptor->create(nullptr);
    ASSERT_NE(a, nullptr);
    qmx_context* own = qmx_algorithm_get_context(a);
    // A context created by the slot itself is held only by the algorithm, so the refcount is 1.
    EXPECT_EQ(own->refcount, 1);
    const Variant* v = nullptr;
    // Finds the table row by name; the last match wins, and a missing row fails the assertion
    // below.
    for (const Variant& x : kVariants) {
      if (std::strcmp(x.name, n.name) == 0) v = &x;
    }
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(qmx_context_get_int(own, "qmx.extractor.dpi", -1), v->dpi_pinned ? 650 : -1);
    qmx_algorithm_release(a);
  }
}

// Each vesmor variant keeps its base's sensor size and differs only in models. vynsq_xs_vesmor
// follows the table's row 5 with size 9, while tarro_square_xs_vesmor keeps 6.
TEST_F(Slots, VesmorVariantsSwapTheirModelsOnTheirBaseAlgorithm) {
  qmx_algorithm* a = qmx_algorithm_vynsq_xs_vesmor.create(nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(qmx_algorithm_get_sensor_size(a), 9);
  EXPECT_EQ(qmx_algorithm_get_models(a), qmx_models_vyn_vesmor);
  qmx_algorithm_release(a);
  a = qmx_algorithm_tarro_square_xs_vesmor.create(nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(qmx_algorithm_get_sensor_size(a), 6);
  EXPECT_EQ(qmx_algorithm_get_models(a), qmx_models_tarro_vesmor);
  qmx_algorithm_release(a);
}

TEST_F(Slots, WithoutMemoryEverySlotGivesNothingAndLeavesNothing) {
  for (const Named& n : kDescriptors) {
    SCOPED_TRACE(n.name);
    // The first callback reports 1 when create returned an algorithm. The second requires 0 for
    // every sweep result it is handed, so no run under injected allocation failure may yield an
    // algorithm. The fixture's leak check covers whatever such runs allocated.
    const int runs = fp::test::sweep_allocation_failures(
        [&] {
          qmx_algorithm* a = n.descriptor->create(nullptr);
          const int made = a != nullptr;
          qmx_algorithm_release(a);
          return made;
        },
        [](int, int made) { EXPECT_EQ(made, 0); });
    // Requires the sweep to report at least five runs for each descriptor.
    EXPECT_GE(runs, 5);
  }
}

// An algorithm decides once its last decision verifier's model carries a
// trained table (a score far above the table is a match); without one it
// answers "no table".
TEST_F(Slots, OnlyTrainedAlgorithmsDecide) {
  for (const Named& n : kDescriptors) {
    qmx_algorithm* a = n.descriptor->create(nullptr);
    // The last model of a list serves the last decision verifier.
    bool trained = false;
    // The loop overwrites trained on each entry, so only the last non-null model decides. A null
    // list leaves trained false.
    for (const qmx_verifier_model* const* m = qmx_algorithm_get_models(a); m != nullptr && *m != nullptr; ++m) {
      trained = (*m)->thresholds != nullptr;
    }
    int32_t decision = -1;
    // 65000 is far above any trained table, so a trained algorithm must return 0 with decision 1.
    // An untrained one must return 1, the "no table" answer, and decision is then left unchecked.
    EXPECT_EQ(qmx_algorithm_score_to_decision(a, 65000, 10, &decision), trained ? 0 : 1) << n.name;
    if (trained) {
      EXPECT_EQ(decision, 1) << n.name;
    }
    qmx_algorithm_release(a);
  }
}

}  // namespace
