/*
 * Unit tests for finger and user objects: keys built from user id and position, reference counts,
 * the static unknown-finger and unknown-user constants, equality, deep copies, and copying when
 * allocations fail. The fixture records the heap's live allocation count before each test and
 * expects the same count afterwards. Every object a test creates must therefore be released before
 * the test returns.
 */
#include <gtest/gtest.h>

#include "qmx_finger.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

class Finger : public ::testing::Test {
 protected:
  // The snapshot is taken before the test body allocates anything, so TearDown compares only what
  // the test itself left behind.
  void SetUp() override { live_ = tee_heap_live_count(); }
  void TearDown() override { EXPECT_EQ(tee_heap_live_count(), live_) << "leak"; }
  size_t live_ = 0;
};

TEST_F(Finger, KeysCombineUserIdAndPosition) {
  qmx_finger* f = qmx_finger_create(3, nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qmx_finger_get_user_id(f), 0);
  EXPECT_EQ(qmx_finger_get_key(f), 3u);
  EXPECT_EQ(qmx_finger_get_user(f), &g_qmx_unknown_user);
  qmx_finger_release(f);

  qmx_user* user = qmx_user_create(7);
  f = qmx_finger_create_ex(2, user, -5);
  // The user id goes into the upper 32 bits and the position into the lower: 7 << 32 plus 2 gives
  // 0x700000002.
  EXPECT_EQ(qmx_finger_get_key(f), (7ull << 32) + 2);
  EXPECT_EQ(qmx_finger_get_value(f), -5);
  EXPECT_EQ(qmx_finger_get_position(f), 2);
  // One reference comes from qmx_user_create and one is held by the finger.
  EXPECT_EQ(user->refcount, 2);
  qmx_finger_release(f);
  EXPECT_EQ(user->refcount, 1);

  qmx_user* negative = qmx_user_create(-1);
  f = qmx_finger_create(-2, negative);
  // Id -1 fills the upper 32 bits with ones and position -2 gives 0xFFFFFFFE below, so the key is
  // 0xFFFFFFFFFFFFFFFE.
  EXPECT_EQ(qmx_finger_get_key(f), 0xFFFFFFFFFFFFFFFEull);
  qmx_finger_release(f);
  qmx_user_release(negative);
  qmx_user_release(user);
}

TEST_F(Finger, UnknownConstantsSurviveAnyNumberOfReleases) {
  for (int i = 0; i < 5; ++i) {
    qmx_finger_release(&g_qmx_unknown_finger);
    qmx_user_release(&g_qmx_unknown_user);
  }
  EXPECT_EQ(qmx_finger_retain(&g_qmx_unknown_finger), &g_qmx_unknown_finger);
  EXPECT_EQ(g_qmx_unknown_finger.refcount, 0);
  EXPECT_EQ(g_qmx_unknown_user.refcount, 0);
  EXPECT_EQ(qmx_finger_get_key(&g_qmx_unknown_finger), 0u);
  // A finger of the unknown user holds no reference that could free it.
  qmx_finger* f = qmx_finger_create(1, &g_qmx_unknown_user);
  qmx_finger_release(f);
  EXPECT_EQ(g_qmx_unknown_user.refcount, 0);
}

TEST_F(Finger, EqualityAndCopies) {
  qmx_user* u1 = qmx_user_create_ex(7, 1, 2);
  qmx_user* u2 = qmx_user_create_ex(7, 3, 4);
  qmx_user* u3 = qmx_user_create(8);
  EXPECT_EQ(qmx_user_equal(u1, u2), 1);
  EXPECT_EQ(qmx_user_equal(u1, u3), 0);
  EXPECT_EQ(qmx_user_get_value_a(u2), 3);
  EXPECT_EQ(qmx_user_get_value_b(u2), 4);
  qmx_finger* a = qmx_finger_create_ex(2, u1, 9);
  qmx_finger* b = qmx_finger_create_ex(2, u2, 9);
  qmx_finger* c = qmx_finger_create_ex(2, u3, 9);
  qmx_finger* d = qmx_finger_create_ex(3, u1, 9);
  qmx_finger* e = qmx_finger_create_ex(2, u1, 8);
  EXPECT_EQ(qmx_finger_equal(a, b), 1);  // user values do not count
  EXPECT_EQ(qmx_finger_equal(a, c), 0);
  EXPECT_EQ(qmx_finger_equal(a, d), 0);
  EXPECT_EQ(qmx_finger_equal(a, e), 0);
  EXPECT_EQ(qmx_finger_equal(a, nullptr), 0);
  qmx_finger* anonymous = qmx_finger_create(0, nullptr);
  // A finger made with no user at position 0 compares equal to the unknown constant.
  EXPECT_EQ(qmx_finger_equal(anonymous, &g_qmx_unknown_finger), 1);

  qmx_finger* copy = qmx_finger_copy(a);
  EXPECT_EQ(qmx_finger_equal(copy, a), 1);
  EXPECT_NE(copy->user, u1);  // the user is copied, not shared
  EXPECT_EQ(qmx_user_get_value_a(copy->user), 1);
  qmx_finger* anonymous_copy = qmx_finger_copy(anonymous);
  ASSERT_NE(anonymous_copy->user, nullptr);
  EXPECT_EQ(anonymous_copy->user->id, 0);
  qmx_user* user_copy = qmx_user_copy(u2);
  EXPECT_EQ(user_copy->id, 7);
  EXPECT_EQ(user_copy->value_b, 4);
  qmx_user_release(user_copy);

  for (auto* f : {a, b, c, d, e, anonymous, copy, anonymous_copy}) qmx_finger_release(f);
  // After all eight fingers are released, u1 is back to its single creating reference, because the
  // copy holds its own user.
  EXPECT_EQ(u1->refcount, 1);
  for (auto* u : {u1, u2, u3}) qmx_user_release(u);
}

TEST_F(Finger, AllocationFailuresLeakNothing) {
  qmx_user* user = qmx_user_create(4);
  qmx_finger* finger = qmx_finger_create(1, user);
  // Each run passed to the second callback must have produced no copy.
  int failures = fp::test::sweep_allocation_failures(
      [&] {
        qmx_finger* copy = qmx_finger_copy(finger);
        int ok = copy != nullptr;
        qmx_finger_release(copy);
        return ok;
      },
      [](int, int ok) { EXPECT_EQ(ok, 0); });
  EXPECT_EQ(failures, 2);
  // Only the original finger still references the user, so failed copies left no reference behind.
  EXPECT_EQ(user->refcount, 2);
  qmx_finger_release(finger);
  qmx_user_release(user);
}

}  // namespace
