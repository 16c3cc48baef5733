/*
 * Exercises the context object and a few library helpers: reference counts, keyed items with
 * destroy callbacks, the probe memo, integer properties that fall back from the context to a
 * global list to the caller's default, locked properties, fixed-key accessors, result-code mapping
 * and qmx_shell_sort. Two pieces of state are shared across tests, the global property list
 * g_qmx_default_properties and the heap's live-allocation count. Each fixture test must end with
 * both as they began. Destroy callbacks report through g_destroyed, so a test points it at a local
 * Destroyed before any value can be destroyed and resets it before that local goes out of scope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "qmx_context.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

// Every test leaves the global list as it found it (empty).
class Context : public ::testing::Test {
 protected:
  // The live count taken here is what TearDown compares against, so every allocation a test
  // causes, including ones inside the library, must be freed by the end.
  void SetUp() override { live_ = tee_heap_live_count(); }
  void TearDown() override {
    // A null context means the global list; clearing it must also free the list itself, which the
    // next line checks by expecting the pointer back at nullptr, so one test's global ints never
    // reach the next test or its leak count.
    qmx_context_clear_ints(nullptr);
    EXPECT_EQ(g_qmx_default_properties, nullptr);
    EXPECT_EQ(tee_heap_live_count(), live_) << "leak";
  }
  size_t live_ = 0;
};

// Collects, in call order, each value handed to record_destroy, so tests can check both which
// values were destroyed and in what order.
struct Destroyed {
  std::vector<void*> values;
};
Destroyed* g_destroyed = nullptr;
// The callback receives only the value, hence the global pointer; it must be non-null whenever a
// stored value with this callback can be destroyed.
void record_destroy(void* value) { g_destroyed->values.push_back(value); }

TEST_F(Context, ReferenceCountsAndNullContext) {
  qmx_context* context = qmx_context_create();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->refcount, 1);
  EXPECT_EQ(qmx_context_retain(context), context);
  // Given a live context, retain_or_create retains it instead of creating one, so the count goes
  // 1, 2, then 3.
  EXPECT_EQ(qmx_context_retain_or_create(context), context);
  EXPECT_EQ(context->refcount, 3);
  qmx_context_release(context);
  qmx_context_release(context);
  EXPECT_EQ(context->refcount, 1);
  qmx_context_release(context);

  // Given nullptr it creates a new context holding one reference.
  qmx_context* fresh = qmx_context_retain_or_create(nullptr);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->refcount, 1);
  qmx_context_release(fresh);

  EXPECT_EQ(qmx_context_retain(nullptr), nullptr);
  qmx_context_release(nullptr);
  EXPECT_EQ(qmx_context_get_item(nullptr, 11), nullptr);
  // A null context stores nothing, and set_item reports that as 0, the same result it gives when
  // storing fails.
  EXPECT_EQ(qmx_context_set_item(nullptr, this, 11, nullptr), 0);
  qmx_context_remove_item(nullptr, 11);
}

TEST_F(Context, ItemsReplaceRemoveAndDestroyNewestFirst) {
  Destroyed destroyed;
  g_destroyed = &destroyed;
  int a = 0, b = 0, c = 0, d = 0;
  qmx_context* context = qmx_context_create();
  // set_item returns the item count after storing: 1, 2, then 3 here. Key 192 has no destroy
  // function, so its value is never handed to record_destroy.
  EXPECT_EQ(qmx_context_set_item(context, &a, 9, record_destroy), 1);
  EXPECT_EQ(qmx_context_set_item(context, &b, 11, record_destroy), 2);
  EXPECT_EQ(qmx_context_set_item(context, &c, 192, nullptr), 3);
  // get_algorithm reads the item under key 11, here &b.
  EXPECT_EQ(qmx_context_get_algorithm(context), &b);
  EXPECT_EQ(qmx_context_get_item(context, 192), &c);
  EXPECT_EQ(qmx_context_get_item(context, 8), nullptr);

  // Replacing destroys the old value once and does not grow the list.
  EXPECT_EQ(qmx_context_set_item(context, &d, 9, record_destroy), 3);
  // Replacing key 9 destroyed a exactly once and kept the count at 3.
  EXPECT_EQ(destroyed.values, std::vector<void*>({&a}));
  EXPECT_EQ(qmx_context_get_item(context, 9), &d);
  EXPECT_EQ(context->first->key, 9);  // the newest item is at the front

  // Storing the same value again never hands it to its destroy function.
  EXPECT_EQ(qmx_context_set_item(context, &d, 9, record_destroy), 3);
  EXPECT_EQ(destroyed.values.size(), 1u);

  // Removing key 11 destroys b; removing it again finds nothing and destroys nothing, so b appears
  // once and the count drops from 3 to 2.
  qmx_context_remove_item(context, 11);
  qmx_context_remove_item(context, 11);
  EXPECT_EQ(destroyed.values, std::vector<void*>({&a, &b}));
  EXPECT_EQ(context->count, 2);

  destroyed.values.clear();
  // Re-adding key 11 puts it at the front again, which is why release destroys b before d.
  EXPECT_EQ(qmx_context_set_item(context, &b, 11, record_destroy), 3);
  qmx_context_release(context);
  // Destruction runs from the newest item: 11 (b), 9 (d); 192 has no destroy function.
  EXPECT_EQ(destroyed.values, std::vector<void*>({&b, &d}));
  g_destroyed = nullptr;
}

TEST_F(Context, SetItemWithoutMemoryKeepsTheStoredValue) {
  Destroyed destroyed;
  g_destroyed = &destroyed;
  int a = 0, b = 0;
  qmx_context* context = qmx_context_create();
  ASSERT_EQ(qmx_context_set_item(context, &a, 9, record_destroy), 1);
  // The replacement's first allocation fails: set_item returns 0, a stays stored and undestroyed,
  // and b is never handed to the destroy function.
  tee_heap_fail_nth(1);
  EXPECT_EQ(qmx_context_set_item(context, &b, 9, record_destroy), 0);
  tee_heap_fail_nth(0);
  EXPECT_TRUE(destroyed.values.empty());
  EXPECT_EQ(qmx_context_get_item(context, 9), &a);
  EXPECT_EQ(context->count, 1);
  qmx_context_release(context);
  // Only release finally destroys a.
  EXPECT_EQ(destroyed.values, std::vector<void*>({&a}));
  g_destroyed = nullptr;
}

// The probe's memo hands a value out only while open and only for the very
// bytes it was kept for; a value it lets go of (replaced, closed, the context
// gone) is freed once, and one it refuses stays the caller's.
TEST_F(Context, ProbeMemoKeepsOneValueForTheSameBytesWhileOpen) {
  Destroyed destroyed;
  g_destroyed = &destroyed;
  int a = 0, b = 0, c = 0, d = 0;
  const uint8_t bytes[] = {1, 2, 3, 4};
  const uint8_t other[] = {1, 2, 3, 5};
  qmx_context* context = qmx_context_create();
  // Closed: nothing is kept.
  EXPECT_EQ(qmx_context_keep_in_probe_memo(context, 'M', bytes, 4, &a, record_destroy), LIB_ERR_UNSUPPORTED);
  EXPECT_EQ(qmx_context_probe_memo(context, 'M', bytes, 4), nullptr);
  ASSERT_EQ(qmx_context_open_probe_memo(context), LIB_OK);
  EXPECT_EQ(qmx_context_probe_memo(context, 'M', bytes, 4), nullptr);
  // Null bytes or a null destroy function are both rejected.
  EXPECT_EQ(qmx_context_keep_in_probe_memo(context, 'M', nullptr, 4, &a, record_destroy), LIB_ERR_BAD_ARGUMENT);
  EXPECT_EQ(qmx_context_keep_in_probe_memo(context, 'M', bytes, 4, &a, nullptr), LIB_ERR_BAD_ARGUMENT);
  ASSERT_EQ(qmx_context_keep_in_probe_memo(context, 'M', bytes, 4, &a, record_destroy), LIB_OK);
  // The memo holds its own copy: the caller's buffer may change under it.
  uint8_t changing[] = {1, 2, 3, 4};
  // A different buffer with equal contents hits, because the comparison is against the memo's
  // private copy of the bytes.
  EXPECT_EQ(qmx_context_probe_memo(context, 'M', changing, 4), &a);
  changing[3] = 9;
  EXPECT_EQ(qmx_context_probe_memo(context, 'M', changing, 4), nullptr);
  const struct {
    uint32_t kind;
    const uint8_t* bytes;
    uint32_t length;
  } misses[] = {{'B', bytes, 4}, {'M', other, 4}, {'M', bytes, 3}, {'M', nullptr, 4}};
  for (const auto& m : misses) EXPECT_EQ(qmx_context_probe_memo(context, m.kind, m.bytes, m.length), nullptr);
  // Another value takes the place of the first, which goes.
  ASSERT_EQ(qmx_context_keep_in_probe_memo(context, 'M', other, 4, &b, record_destroy), LIB_OK);
  EXPECT_EQ(destroyed.values, std::vector<void*>({&a}));
  EXPECT_EQ(qmx_context_probe_memo(context, 'M', other, 4), &b);
  EXPECT_EQ(qmx_context_probe_memo(context, 'M', bytes, 4), nullptr);
  // Without memory for the copy nothing changes and the value stays the caller's.
  tee_heap_fail_nth(1);
  // The copy of the bytes cannot be allocated, so b stays kept and c is not destroyed.
  EXPECT_EQ(qmx_context_keep_in_probe_memo(context, 'M', bytes, 4, &c, record_destroy), LIB_ERR_NO_MEMORY);
  tee_heap_fail_nth(0);
  EXPECT_EQ(qmx_context_probe_memo(context, 'M', other, 4), &b);
  // Closing destroys b, and lookups miss afterwards.
  qmx_context_close_probe_memo(context);
  EXPECT_EQ(destroyed.values, std::vector<void*>({&a, &b}));
  EXPECT_EQ(qmx_context_probe_memo(context, 'M', other, 4), nullptr);
  // Opening fails cleanly without memory, for either of its allocations.
  for (int nth = 1; nth <= 2; ++nth) {
    tee_heap_fail_nth(nth);
    EXPECT_EQ(qmx_context_open_probe_memo(context), LIB_ERR_NO_MEMORY) << nth;
    tee_heap_fail_nth(0);
    EXPECT_EQ(qmx_context_keep_in_probe_memo(context, 'M', bytes, 4, &c, record_destroy), LIB_ERR_UNSUPPORTED);
  }
  // What is kept when the context goes goes with it.
  ASSERT_EQ(qmx_context_open_probe_memo(context), LIB_OK);
  ASSERT_EQ(qmx_context_keep_in_probe_memo(context, 'M', bytes, 4, &d, record_destroy), LIB_OK);
  // Releasing the context with the memo still open destroys d.
  qmx_context_release(context);
  EXPECT_EQ(destroyed.values, std::vector<void*>({&a, &b, &d}));
  g_destroyed = nullptr;
}

// The verifiers of one stage keep values of their own kinds side by side:
// keeping one kind leaves the others alone, a new value of a kind replaces
// only that kind's, and past four kinds the newest takes the last one's place.
TEST_F(Context, ProbeMemoKeepsEachKindBesideTheOthers) {
  Destroyed destroyed;
  g_destroyed = &destroyed;
  int values[7] = {};
  const uint8_t card[] = {7, 7};
  const uint8_t map[] = {1, 2, 3};
  qmx_context* context = qmx_context_create();
  ASSERT_EQ(qmx_context_open_probe_memo(context), LIB_OK);
  // 'M' and 'L' are kept in separate slots, so keeping 'L' destroys nothing.
  ASSERT_EQ(qmx_context_keep_in_probe_memo(context, 'M', map, 3, &values[0], record_destroy), LIB_OK);
  ASSERT_EQ(qmx_context_keep_in_probe_memo(context, 'L', card, 2, &values[1], record_destroy), LIB_OK);
  EXPECT_EQ(qmx_context_probe_memo(context, 'M', map, 3), &values[0]);
  EXPECT_EQ(qmx_context_probe_memo(context, 'L', card, 2), &values[1]);
  EXPECT_EQ(qmx_context_probe_memo(context, 'L', map, 3), nullptr);  // bytes of another kind
  EXPECT_TRUE(destroyed.values.empty());
  // A second 'L' value replaces only the first 'L' value (values[1]), even though its bytes equal
  // those kept under 'M'.
  ASSERT_EQ(qmx_context_keep_in_probe_memo(context, 'L', map, 3, &values[2], record_destroy), LIB_OK);
  EXPECT_EQ(destroyed.values, std::vector<void*>({&values[1]}));
  EXPECT_EQ(qmx_context_probe_memo(context, 'L', card, 2), nullptr);
  EXPECT_EQ(qmx_context_probe_memo(context, 'L', map, 3), &values[2]);
  EXPECT_EQ(qmx_context_probe_memo(context, 'M', map, 3), &values[0]);
  // Kinds A and B fill the memo; C takes B's place.
  ASSERT_EQ(qmx_context_keep_in_probe_memo(context, 'A', map, 3, &values[3], record_destroy), LIB_OK);
  ASSERT_EQ(qmx_context_keep_in_probe_memo(context, 'B', map, 3, &values[4], record_destroy), LIB_OK);
  // With M, L, A and B already kept, the memo is full; C evicts B, the most recently added kind,
  // not the oldest kind M.
  ASSERT_EQ(qmx_context_keep_in_probe_memo(context, 'C', map, 3, &values[5], record_destroy), LIB_OK);
  EXPECT_EQ(destroyed.values, std::vector<void*>({&values[1], &values[4]}));
  EXPECT_EQ(qmx_context_probe_memo(context, 'B', map, 3), nullptr);
  for (const auto& [kind, value] : {std::pair<uint32_t, int*>{'M', &values[0]}, {'L', &values[2]},
                                    {'A', &values[3]}, {'C', &values[5]}}) {
    EXPECT_EQ(qmx_context_probe_memo(context, kind, map, 3), value) << static_cast<char>(kind);
  }
  qmx_context_close_probe_memo(context);
  // Closing destroys the four remaining values: 2 evicted earlier plus 4 now gives 6.
  EXPECT_EQ(destroyed.values.size(), 6u);
  qmx_context_release(context);
  g_destroyed = nullptr;
}

TEST_F(Context, PropertiesFallBackFromContextToGlobalToDefault) {
  qmx_context* context = qmx_context_create();
  // Nothing is set anywhere, so the caller's default 64 comes back.
  EXPECT_EQ(qmx_context_get_int(context, "qmx.max_minutiae", 64), 64);
  EXPECT_EQ(qmx_context_get_int(nullptr, "qmx.max_minutiae", 64), 64);

  // Setting through a null context writes the global list, which the context then reads through.
  EXPECT_EQ(qmx_context_set_int(nullptr, "qmx.max_minutiae", 50), 0);
  EXPECT_EQ(qmx_context_get_int(context, "qmx.max_minutiae", 64), 50);
  // The context's own value shadows the global 50 without changing it.
  EXPECT_EQ(qmx_context_set_int(context, "qmx.max_minutiae", 40), 0);
  EXPECT_EQ(qmx_context_get_int(context, "qmx.max_minutiae", 64), 40);
  EXPECT_EQ(qmx_context_get_int(nullptr, "qmx.max_minutiae", 64), 50);

  // Keys are whole, case-sensitive strings.
  EXPECT_EQ(qmx_context_set_int(context, "QMX.max_minutiae", 7), 0);
  EXPECT_EQ(qmx_context_get_int(context, "qmx.max_minutiae", 64), 40);
  EXPECT_EQ(qmx_context_get_int(context, "qmx.max_minutia", 64), 64);

  // Removing through a context never touches the global list.
  qmx_context_remove_int(context, "qmx.max_minutiae");
  EXPECT_EQ(qmx_context_get_int(context, "qmx.max_minutiae", 64), 50);
  qmx_context_remove_int(context, "qmx.max_minutiae");
  EXPECT_EQ(qmx_context_get_int(nullptr, "qmx.max_minutiae", 64), 50);
  qmx_context_remove_int(nullptr, "qmx.max_minutiae");
  EXPECT_EQ(qmx_context_get_int(context, "qmx.max_minutiae", 64), 64);

  // Pinning a default keeps an effective value and fills in a missing one.
  EXPECT_EQ(qmx_context_set_int(nullptr, "qmx.extractor.dpi", 500), 0);
  // With a global 500 present, set_int_default copies the effective 500 into the context rather
  // than storing 650. Clearing the globals on the next lines leaves 500 readable, which proves the
  // copy.
  EXPECT_EQ(qmx_context_set_int_default(context, "qmx.extractor.dpi", 650), 0);
  EXPECT_EQ(qmx_context_get_int(context, "qmx.extractor.dpi", 1), 500);
  EXPECT_EQ(qmx_context_set_int_default(context, "qmx.vyn.filter.std", 70), 0);
  qmx_context_clear_ints(nullptr);
  EXPECT_EQ(qmx_context_get_int(context, "qmx.extractor.dpi", 1), 500);
  EXPECT_EQ(qmx_context_get_int(context, "qmx.vyn.filter.std", 1), 70);

  // Clearing a context's ints removes its property list item, key 8, entirely, and reads fall back
  // to the caller's default.
  qmx_context_clear_ints(context);
  EXPECT_EQ(qmx_context_get_item(context, 8), nullptr);
  EXPECT_EQ(qmx_context_get_int(context, "qmx.extractor.dpi", 1), 1);
  qmx_context_release(context);
}

TEST_F(Context, LockedPropertyRefusesWritesAndReadsAsDefault) {
  qmx_context* context = qmx_context_create();
  ASSERT_EQ(qmx_context_set_int(context, "qmx.dynupdate.mode", 1), 0);
  ASSERT_EQ(qmx_context_set_int(nullptr, "qmx.dynupdate.mode", 2), 0);
  // Item 8 holds the context's property list, reached here only to set the lock flag directly.
  auto* list = static_cast<qmx_property_list*>(qmx_context_get_item(context, 8));
  qmx_property* own = qmx_property_list_find(list, "qmx.dynupdate.mode");
  ASSERT_NE(own, nullptr);
  own->locked = 1;
  // A write to a locked property returns 3 and leaves the value at 1.
  EXPECT_EQ(qmx_context_set_int(context, "qmx.dynupdate.mode", 5), 3);
  EXPECT_EQ(own->value, 1);
  // A locked own value reads as the caller's default, not as the global value.
  EXPECT_EQ(qmx_context_get_int(context, "qmx.dynupdate.mode", 9), 9);
  EXPECT_EQ(qmx_context_set_int_default(context, "qmx.dynupdate.mode", 0), 3);
  qmx_property_list_find(g_qmx_default_properties, "qmx.dynupdate.mode")->locked = 1;
  // A locked global entry likewise reads as the caller's default 4; TearDown must still free this
  // locked entry for its checks to pass.
  EXPECT_EQ(qmx_context_get_int(nullptr, "qmx.dynupdate.mode", 4), 4);
  qmx_context_release(context);
}

TEST_F(Context, FixedKeyAccessorsAndTheirDefaults) {
  qmx_context* context = qmx_context_create();
  // With nothing set, the accessors give their built-in defaults 0, 0, 1 and 96.
  EXPECT_EQ(qmx_context_get_sensor_type(context), 0);
  EXPECT_EQ(qmx_context_get_sensor_size(context), 0);
  EXPECT_EQ(qmx_context_get_360(context), 1);
  EXPECT_EQ(qmx_context_get_slice_rows(context), 96);
  EXPECT_EQ(qmx_context_set_sensor_type(context, 3), 0);
  EXPECT_EQ(qmx_context_set_sensor_size(context, 6), 0);
  EXPECT_EQ(qmx_context_set_360(context, 0), 0);
  EXPECT_EQ(qmx_context_set_slice_rows(context, 48), 0);
  EXPECT_EQ(qmx_context_get_int(context, "qmx.algorithm.sensor_type", -1), 3);
  EXPECT_EQ(qmx_context_get_int(context, "qmx.algorithm.sensor_size", -1), 6);
  EXPECT_EQ(qmx_context_get_int(context, "qmx.algorithm.360", -1), 0);
  // The slice_rows key carries no prefix, unlike the other three keys.
  EXPECT_EQ(qmx_context_get_int(context, "slice_rows", -1), 48);
  qmx_context_release(context);
}

TEST_F(Context, PropertyAllocationFailuresLeakNothing) {
  qmx_context* context = qmx_context_create();
  // Fails each allocation of a first-time context write in turn. Each failure must return 9 and
  // leave the key unset, and the cleanup lambda clears what was built before the next run.
  int failures = fp::test::sweep_allocation_failures(
      [&] { return qmx_context_set_int(context, "qmx.forcedpruning.fingers", 3); },
      [&](int, int result) {
        EXPECT_EQ(result, 9);
        EXPECT_EQ(qmx_context_get_int(context, "qmx.forcedpruning.fingers", -1), -1);
      },
      [&] { qmx_context_clear_ints(context); });
  EXPECT_EQ(failures, 4);  // list, item 8, property, key copy
  failures = fp::test::sweep_allocation_failures(
      [&] { return qmx_context_set_int(nullptr, "qmx.forcedpruning.fingers", 3); },
      [&](int, int result) { EXPECT_EQ(result, 9); }, [&] { qmx_context_clear_ints(nullptr); });
  // The global path needs one allocation fewer, because the global list is not stored as a context
  // item.
  EXPECT_EQ(failures, 3);
  qmx_context_release(context);
}

TEST(ResultCode, MapsLowerLayerCodes) {
  const int expected[33] = {0, 4, 7, 17, 3, 3, 13, 17, 17, 9, 17, 17, 5, 1, 2, 14, 8,
                            17, 17, 17, 17, 17, 17, 17, 17, 4, 4, 17, 17, 17, 17, 17, 17};
  // Every lower-layer code from 0 to 32 has its own entry; the lines below show that codes outside
  // that range, negative or large, give 17.
  for (int code = 0; code < 33; ++code) EXPECT_EQ(qmx_result_code(code), expected[code]) << code;
  EXPECT_EQ(qmx_result_code(33), 17);
  EXPECT_EQ(qmx_result_code(-1), 17);
  EXPECT_EQ(qmx_result_code(1 << 30), 17);
}

TEST(Library, ProductStringsAndVersion) {
  EXPECT_STREQ(qmx_product_number(), "QXB4402000");
  EXPECT_STREQ(qmx_product_revision(), "T3C11/2");
  EXPECT_EQ(qmx_library_version(), 0x03020B02u);
}

// Counts comparator calls, so the sort test can check that arrays of fewer than two elements are
// left uncompared.
int g_compare_calls = 0;
int compare_int(const void* a, const void* b) {
  ++g_compare_calls;
  int x = *static_cast<const int*>(a);
  int y = *static_cast<const int*>(b);
  // Gives -1, 0 or 1 without computing x - y, which could overflow for extreme ints.
  return (x > y) - (x < y);
}

struct Record {  // 16 bytes: swapped in 8-byte words
  int64_t key;
  int64_t payload;
};
// Orders by key only; the payload carries each element's original index so the test can check that
// nothing was lost or duplicated.
int compare_record(const void* a, const void* b) {
  int64_t x = static_cast<const Record*>(a)->key;
  int64_t y = static_cast<const Record*>(b)->key;
  return (x > y) - (x < y);
}

struct Odd {  // 3 bytes: swapped byte by byte
  uint8_t key;
  uint8_t tag[2];
};
int compare_odd(const void* a, const void* b) {
  // Subtracting two promoted uint8_t keys stays within -255..255, so it cannot overflow.
  return static_cast<int>(static_cast<const Odd*>(a)->key) - static_cast<const Odd*>(b)->key;
}

TEST(ShellSort, AgreesWithStdSortForEverySizeAndElementWidth) {
  // A fixed seed makes any failure reproducible. Keys drawn from small ranges ensure many
  // duplicates.
  std::mt19937 rng(7);
  for (size_t n : {0u, 1u, 2u, 3u, 7u, 8u, 21u, 48u, 113u, 1000u, 5000u}) {
    std::vector<int> ints(n);
    for (auto& v : ints) v = static_cast<int>(rng() % 50) - 25;
    std::vector<int> expected = ints;
    std::sort(expected.begin(), expected.end());
    g_compare_calls = 0;
    // The input gets the same random values as expected, so the result must equal std::sort's
    // output element for element.
    qmx_shell_sort(ints.data(), n, sizeof(int), compare_int);
    EXPECT_EQ(ints, expected) << n;
    if (n < 2) {
      EXPECT_EQ(g_compare_calls, 0);
    }

    std::vector<Record> records(n);
    for (size_t i = 0; i < n; ++i) records[i] = {static_cast<int64_t>(rng() % 1000) - 500, static_cast<int64_t>(i)};
    qmx_shell_sort(records.data(), n, sizeof(Record), compare_record);
    std::vector<int64_t> payloads;
    for (size_t i = 0; i < n; ++i) {
      if (i) {
        EXPECT_LE(records[i - 1].key, records[i].key);
      }
      payloads.push_back(records[i].payload);
    }
    std::sort(payloads.begin(), payloads.end());
    // Sorted back, the payloads must read 0..n-1, so every record survived exactly once.
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(payloads[i], static_cast<int64_t>(i));  // a permutation

    std::vector<Odd> odd(n);
    // tag[1] is a constant marker; finding it intact in every element after sorting shows each
    // 3-byte element moved as a whole.
    for (size_t i = 0; i < n; ++i) odd[i] = {static_cast<uint8_t>(rng()), {static_cast<uint8_t>(i), 0xA5}};
    qmx_shell_sort(odd.data(), n, sizeof(Odd), compare_odd);
    for (size_t i = 1; i < n; ++i) EXPECT_LE(odd[i - 1].key, odd[i].key);
    for (const auto& o : odd) EXPECT_EQ(o.tag[1], 0xA5);
  }
}

}  // namespace
