/*
 * Tests the counting heap. Live block count, live bytes and peak bytes follow each malloc and
 * free. Zero-size requests give distinct non-null blocks, and payloads are aligned to 16 bytes.
 * Fault switches fail either one chosen attempt or every attempt until disarmed. realloc keeps the
 * old block when it fails, calloc refuses overflowing sizes, and the leak report counts the live
 * blocks and prints them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>

#include "tee/heap.h"

namespace {

TEST(TeeHeap, CountsLiveBlocksBytesAndPeak) {
  // The baselines are taken first, so blocks still live from other tests do not upset the checks.
  size_t count0 = tee_heap_live_count();
  size_t bytes0 = tee_heap_live_bytes();
  tee_heap_reset_peak();
  void* a = tee_heap_malloc(100);
  void* b = tee_heap_malloc(28);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(tee_heap_live_count(), count0 + 2);
  EXPECT_EQ(tee_heap_live_bytes(), bytes0 + 128);
  tee_heap_free(a);
  EXPECT_EQ(tee_heap_live_bytes(), bytes0 + 28);
  // The peak stays at 128 bytes above the baseline after the free, because it is reset only by
  // tee_heap_reset_peak.
  EXPECT_EQ(tee_heap_peak_bytes(), bytes0 + 128);
  tee_heap_free(b);
  tee_heap_free(nullptr);
  EXPECT_EQ(tee_heap_live_count(), count0);
  EXPECT_EQ(tee_heap_live_bytes(), bytes0);
}

TEST(TeeHeap, ZeroSizeGivesUniquePointers) {
  std::set<void*> seen;
  void* p[8];
  for (auto& q : p) {
    q = tee_heap_malloc(0);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(seen.insert(q).second);
  }
  for (auto* q : p) tee_heap_free(q);
}

TEST(TeeHeap, PayloadIsAlignedFor16Bytes) {
  for (size_t n : {1u, 3u, 17u, 100u}) {
    void* p = tee_heap_malloc(n);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    tee_heap_free(p);
  }
}

TEST(TeeHeap, FailNthFailsExactlyThatAttemptOnce) {
  // Attempts are counted from arming: a and b succeed, one failure is still pending, c fails, and
  // d succeeds again. Arming with 0 at the end leaves nothing armed for later tests.
  tee_heap_fail_nth(3);
  void* a = tee_heap_malloc(8);
  void* b = tee_heap_malloc(8);
  EXPECT_EQ(tee_heap_fail_pending(), 1);
  void* c = tee_heap_malloc(8);
  EXPECT_EQ(tee_heap_fail_pending(), 0);
  void* d = tee_heap_malloc(8);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);
  for (void* p : {a, b, d}) tee_heap_free(p);
  tee_heap_fail_nth(0);
}

TEST(TeeHeap, FailAllAndDisarm) {
  tee_heap_fail_all(1);
  EXPECT_EQ(tee_heap_malloc(1), nullptr);
  EXPECT_EQ(tee_heap_calloc(1, 1), nullptr);
  tee_heap_fail_all(0);
  void* p = tee_heap_malloc(1);
  EXPECT_NE(p, nullptr);
  tee_heap_free(p);
}

TEST(TeeHeap, ReallocKeepsContentAndOldBlockOnFailure) {
  auto* p = static_cast<uint8_t*>(tee_heap_malloc(4));
  memcpy(p, "abcd", 4);
  tee_heap_fail_nth(1);
  // The failed grow returns null and leaves p live with its content, so p is still passed to the
  // next realloc.
  EXPECT_EQ(tee_heap_realloc(p, 1000), nullptr);
  EXPECT_EQ(memcmp(p, "abcd", 4), 0);
  auto* q = static_cast<uint8_t*>(tee_heap_realloc(p, 1000));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(memcmp(q, "abcd", 4), 0);
  size_t bytes = tee_heap_live_bytes();
  q = static_cast<uint8_t*>(tee_heap_realloc(q, 2));
  // Shrinking from 1000 to 2 bytes lowers the live byte count by 998, and the first two bytes
  // survive.
  EXPECT_EQ(tee_heap_live_bytes(), bytes - 998);
  EXPECT_EQ(memcmp(q, "ab", 2), 0);
  tee_heap_free(q);
  void* r = tee_heap_realloc(nullptr, 5);
  EXPECT_NE(r, nullptr);
  tee_heap_free(r);
}

TEST(TeeHeap, CallocOverflowAndZeroRules) {
  // calloc(2, 0) is null while calloc(0, 0) is not; SIZE_MAX / 2 + 1 times 2 wraps past SIZE_MAX
  // and is refused.
  EXPECT_EQ(tee_heap_calloc(2, 0), nullptr);
  EXPECT_EQ(tee_heap_calloc(SIZE_MAX / 2 + 1, 2), nullptr);
  void* z = tee_heap_calloc(0, 0);  // the heap's result for size 0
  EXPECT_NE(z, nullptr);
  tee_heap_free(z);
  auto* p = static_cast<uint8_t*>(tee_heap_calloc(7, 9));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 63; ++i) EXPECT_EQ(p[i], 0);
  tee_heap_free(p);
}

TEST(TeeHeap, LeakReportListsLiveBlocks) {
  // With a null stream the report returns the live count without printing, which gives the
  // baseline.
  size_t before = tee_heap_leak_report(nullptr);
  void* p = tee_heap_malloc(77);
  char* text = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&text, &len);
  EXPECT_EQ(tee_heap_leak_report(mem), before + 1);
  fclose(mem);
  EXPECT_NE(strstr(text, "of 77 bytes"), nullptr);
  free(text);
  tee_heap_free(p);
}

}  // namespace
