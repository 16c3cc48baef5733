// Scratch checks, the item queue, CRC-32 (against zlib) and the hooks.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "lib_memory.h"
#include "qmx_crc32.h"
#include "qmx_hook.h"
#include "qmx_list.h"
#include "tee/heap.h"

namespace {

// lib_memory_check looks at the first n of its seven pointers: all non-null gives 0 and leaves
// them allocated, while a null among them gives 9 and frees the others.
TEST(LibMemoryCheck, CompleteSetsPassUntouched) {
  size_t live = tee_heap_live_count();
  void* a = tee_heap_malloc(4);
  void* c = tee_heap_malloc(4);
  EXPECT_EQ(lib_memory_check(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
  // With n = 1 only slot 0 is looked at, so the null in slot 1 goes unnoticed and nothing is
  // freed.
  EXPECT_EQ(lib_memory_check(a, nullptr, c, nullptr, nullptr, nullptr, nullptr, 1), 0);
  EXPECT_EQ(tee_heap_live_count(), live + 2);
  // n = 3 reaches the null slot, giving 9, and both blocks are freed, so the live count returns to
  // its start.
  EXPECT_EQ(lib_memory_check(a, nullptr, c, nullptr, nullptr, nullptr, nullptr, 3), 9);
  EXPECT_EQ(tee_heap_live_count(), live);
}

TEST(LibMemoryCheck, CountsOnlySevenSlotsAndFreesAllOnFailure) {
  size_t live = tee_heap_live_count();
  void* p[7];
  for (auto& q : p) q = tee_heap_malloc(8);
  // A count beyond seven looks at the seven slots only.
  EXPECT_EQ(lib_memory_check(p[0], p[1], p[2], p[3], p[4], p[5], p[6], 200), 0);
  // A missing pointer late in the set frees the earlier ones and those past n.
  EXPECT_EQ(lib_memory_check(p[0], p[1], p[2], p[3], nullptr, p[5], p[6], 5), 9);
  // The block passed as null was never handed over, so the test frees it itself.
  tee_heap_free(p[4]);
  EXPECT_EQ(tee_heap_live_count(), live);
}

// The queue stores each item with an aux pointer that pops and peeks hand back.
TEST(QmxList, FifoAndStackOrder) {
  qmx_list q{};
  int a = 1, b = 2, c = 3, x = 9;
  void* aux = &x;
  // Pops and peeks on an empty queue return nullptr without writing aux.
  EXPECT_EQ(qmx_list_pop_front(&q, &aux), nullptr);
  EXPECT_EQ(qmx_list_pop_back(&q, &aux), nullptr);
  EXPECT_EQ(qmx_list_peek_back(&q, &aux), nullptr);
  EXPECT_EQ(aux, &x);  // untouched when empty
  ASSERT_EQ(qmx_list_push_back(&q, &a, &x), 0);
  ASSERT_EQ(qmx_list_push_back(&q, &b, nullptr), 0);
  ASSERT_EQ(qmx_list_push_back(&q, &c, &b), 0);
  EXPECT_EQ(q.count, 3);
  EXPECT_EQ(qmx_list_peek_back(&q, &aux), &c);
  EXPECT_EQ(aux, &b);
  EXPECT_EQ(qmx_list_pop_front(&q, &aux), &a);
  EXPECT_EQ(aux, &x);
  // Popping the front clears the new head's back link; popping the back clears the new tail's
  // forward link.
  EXPECT_EQ(q.head->prev, nullptr);
  EXPECT_EQ(qmx_list_pop_back(&q, nullptr), &c);
  EXPECT_EQ(q.tail->next, nullptr);
  EXPECT_EQ(q.head, q.tail);
  EXPECT_EQ(qmx_list_pop_front(&q, nullptr), &b);
  EXPECT_EQ(q.head, nullptr);
  EXPECT_EQ(q.tail, nullptr);
  EXPECT_EQ(q.count, 0);
}

TEST(QmxList, FailedPushLeavesTheQueueAsItWas) {
  qmx_list q{};
  int a = 1, b = 2;
  ASSERT_EQ(qmx_list_push_back(&q, &a, nullptr), 0);
  // Makes the next allocation, the new node, fail.
  tee_heap_fail_nth(1);
  EXPECT_EQ(qmx_list_push_back(&q, &b, nullptr), 9);
  // A refused push leaves count, head and tail as they were.
  EXPECT_EQ(q.count, 1);
  EXPECT_EQ(q.head, q.tail);
  EXPECT_EQ(qmx_list_pop_front(&q, nullptr), &a);
  EXPECT_EQ(q.count, 0);
}

TEST(QmxCrc32, EqualsZlibOnRandomBuffers) {
  std::mt19937 rng(17);
  // Each random buffer must give the same value as zlib's crc32 seeded with 0.
  for (int len : {1, 2, 3, 7, 8, 63, 64, 255, 1000, 4096, 65537}) {
    std::vector<uint8_t> buf(static_cast<size_t>(len));
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(qmx_crc32(buf.data(), static_cast<uint32_t>(len)),
              static_cast<uint32_t>(crc32(0L, buf.data(), static_cast<uInt>(len))))
        << len;
  }
  const auto* check = reinterpret_cast<const uint8_t*>("123456789");
  // 0xCBF43926 is the standard CRC-32 check value for "123456789".
  EXPECT_EQ(qmx_crc32(check, 9), 0xCBF43926u);
  EXPECT_EQ(qmx_crc32(reinterpret_cast<const uint8_t*>("abc"), 3), 0x352441C2u);
  // A null buffer or a zero length gives 0, the CRC of no data.
  EXPECT_EQ(qmx_crc32(nullptr, 10), 0u);
  EXPECT_EQ(qmx_crc32(check, 0), 0u);
}

// Both hooks pass their argument through unchanged, negatives included.
TEST(QmxHook, ReturnsItsArgument) {
  EXPECT_EQ(qmx_hook_enter(1), 1);
  EXPECT_EQ(qmx_hook_leave(1), 1);
  EXPECT_EQ(qmx_hook_enter(-7), -7);
}

}  // namespace
