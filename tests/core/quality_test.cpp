// The quality object: grades, reference counting and copies.
#include <gtest/gtest.h>

#include "qmx_quality.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

// Checks the reference-counted quality record: create stores the three grades with refcount 1,
// retain returns the same pointer and adds a reference, delete drops one, and copy makes a
// separate object at refcount 1. Every call shown accepts null, and the getters read it as zero.
// The live heap count must return to its start, also after the first allocation is made to fail.
TEST(Quality, GradesReferencesAndCopies) {
  const size_t live = tee_heap_live_count();
  qmx_quality* q = qmx_quality_create(87, 1234, 55);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(qmx_quality_get_quality(q), 87);
  EXPECT_EQ(qmx_quality_get_area(q), 1234);
  EXPECT_EQ(qmx_quality_get_condition(q), 55);
  EXPECT_EQ(qmx_quality_get_refcount(q), 1);
  EXPECT_EQ(qmx_quality_retain(q), q);
  EXPECT_EQ(qmx_quality_get_refcount(q), 2);
  qmx_quality_delete(q);
  // With two references, delete only decrements, so q stays readable.
  EXPECT_EQ(qmx_quality_get_refcount(q), 1);

  qmx_quality* copy = qmx_quality_copy(q);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, q);
  EXPECT_EQ(qmx_quality_get_area(copy), 1234);
  EXPECT_EQ(qmx_quality_get_refcount(copy), 1);
  qmx_quality_delete(copy);
  qmx_quality_delete(q);
  EXPECT_EQ(tee_heap_live_count(), live);

  // NULL is accepted and reads as zero grades.
  EXPECT_EQ(qmx_quality_retain(nullptr), nullptr);
  qmx_quality_delete(nullptr);
  EXPECT_EQ(qmx_quality_copy(nullptr), nullptr);
  EXPECT_EQ(qmx_quality_get_quality(nullptr), 0);
  EXPECT_EQ(qmx_quality_get_area(nullptr), 0);
  EXPECT_EQ(qmx_quality_get_condition(nullptr), 0);

  // Failing the first allocation makes create return null without leaving any allocation live.
  tee_heap_fail_nth(1);
  EXPECT_EQ(qmx_quality_create(1, 2, 3), nullptr);
  EXPECT_EQ(tee_heap_live_count(), live);
}

}  // namespace
