/*
 * Tracks every allocation made through the tee heap. Each block gets a 32-byte header linked into
 * one list of live blocks, so live counts, live and peak bytes and a leak report can be read at
 * any time. A call counter and two switches let tests make a chosen allocation, or all of them,
 * fail. One mutex guards the list and the counters. Realloc and calloc go through malloc and free,
 * so they share the same counting.
 */
#include "tee/heap.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Header in front of every block; 32 bytes keep the payload 16-byte aligned.
struct alignas(16) Block {
  Block* prev;
  Block* next;
  size_t size;
  uint64_t serial;
};
static_assert(sizeof(Block) == 32);

struct Heap {
  std::mutex mu;
  Block* head = nullptr;
  size_t live_count = 0;
  size_t live_bytes = 0;
  size_t peak_bytes = 0;
  uint64_t calls = 0;
  uint64_t serial = 0;
  uint64_t fail_at = 0;  // call number that fails; 0 = disarmed
  bool fail_all = false;
};

Heap& heap() {
  static Heap* h = new Heap;  // never destroyed: blocks may be freed during exit
  return *h;
}

// Counts one allocation attempt; true when it must fail.
bool attempt_fails(Heap& h) {
  // Every attempt counts, including ones that then fail on size or in std::malloc.
  ++h.calls;
  if (h.fail_all) return true;
  if (h.fail_at != 0 && h.calls == h.fail_at) {
    // Disarmed once it fires, which tee_heap_fail_pending then reports.
    h.fail_at = 0;
    return true;
  }
  return false;
}

void link(Heap& h, Block* b, size_t size) {
  b->size = size;
  b->serial = ++h.serial;
  b->prev = nullptr;
  // New blocks go to the front, so the leak report lists them newest first.
  b->next = h.head;
  if (h.head != nullptr) h.head->prev = b;
  h.head = b;
  ++h.live_count;
  h.live_bytes += size;
  if (h.live_bytes > h.peak_bytes) h.peak_bytes = h.live_bytes;
}

void unlink(Heap& h, Block* b) {
  if (b->prev != nullptr) b->prev->next = b->next; else h.head = b->next;
  if (b->next != nullptr) b->next->prev = b->prev;
  --h.live_count;
  h.live_bytes -= b->size;
}

Block* block_of(void* p) { return reinterpret_cast<Block*>(static_cast<char*>(p) - sizeof(Block)); }

}  // namespace

extern "C" void* tee_heap_malloc(size_t size) {
  Heap& h = heap();
  std::lock_guard<std::mutex> lock(h.mu);
  // The size check keeps sizeof(Block) + size from wrapping.
  if (attempt_fails(h) || size > SIZE_MAX - sizeof(Block)) return nullptr;
  auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
  if (b == nullptr) return nullptr;
  link(h, b, size);
  // The payload starts right after the header; block_of undoes this offset.
  return b + 1;
}

extern "C" void tee_heap_free(void* p) {
  if (p == nullptr) return;
  Heap& h = heap();
  Block* b = block_of(p);
  {
    std::lock_guard<std::mutex> lock(h.mu);
    unlink(h, b);
  }
  std::free(b);
}

extern "C" void* tee_heap_realloc(void* p, size_t size) {
  if (p == nullptr) return tee_heap_malloc(size);
  Heap& h = heap();
  Block* old = block_of(p);
  size_t old_size;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    old_size = old->size;
  }
  // Shrinking, also to size 0, counts no allocation attempt and cannot fail; peak_bytes stays as
  // it was.
  if (size <= old_size) {
    // Shrinking in place keeps the block; the accounting follows the new size.
    std::lock_guard<std::mutex> lock(h.mu);
    h.live_bytes -= old_size - size;
    old->size = size;
    return p;
  }
  void* n = tee_heap_malloc(size);
  if (n == nullptr) return nullptr;  // the old block stays valid
  // Copies only the old size; bytes beyond it are not initialized.
  std::memcpy(n, p, old_size);
  tee_heap_free(p);
  return n;
}

extern "C" void* tee_heap_calloc(size_t count, size_t size) {
  // With size 8, a count above SIZE_MAX / 8 returns null without counting an attempt; count 0 asks
  // for a zero-byte block.
  if (count != 0 && (size == 0 || count > SIZE_MAX / size)) return nullptr;
  void* p = tee_heap_malloc(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

extern "C" int tee_heap_foreign_attempt(void) {
  Heap& h = heap();
  std::lock_guard<std::mutex> lock(h.mu);
  // Counts an attempt for an allocation made outside this heap, so the fail switches reach it; 1
  // means go ahead, 0 means fail.
  return attempt_fails(h) ? 0 : 1;
}

extern "C" size_t tee_heap_live_count(void) {
  Heap& h = heap();
  std::lock_guard<std::mutex> lock(h.mu);
  return h.live_count;
}

extern "C" size_t tee_heap_live_bytes(void) {
  Heap& h = heap();
  std::lock_guard<std::mutex> lock(h.mu);
  return h.live_bytes;
}

extern "C" size_t tee_heap_peak_bytes(void) {
  Heap& h = heap();
  std::lock_guard<std::mutex> lock(h.mu);
  return h.peak_bytes;
}

extern "C" void tee_heap_reset_peak(void) {
  Heap& h = heap();
  std::lock_guard<std::mutex> lock(h.mu);
  h.peak_bytes = h.live_bytes;
}

extern "C" uint64_t tee_heap_alloc_calls(void) {
  Heap& h = heap();
  std::lock_guard<std::mutex> lock(h.mu);
  return h.calls;
}

extern "C" void tee_heap_fail_nth(uint64_t n) {
  Heap& h = heap();
  std::lock_guard<std::mutex> lock(h.mu);
  // Relative: after 10 calls, n = 3 makes call 13, the third attempt from now, fail.
  h.fail_at = n == 0 ? 0 : h.calls + n;
}

extern "C" void tee_heap_fail_all(int on) {
  Heap& h = heap();
  std::lock_guard<std::mutex> lock(h.mu);
  h.fail_all = on != 0;
}

extern "C" int tee_heap_fail_pending(void) {
  Heap& h = heap();
  std::lock_guard<std::mutex> lock(h.mu);
  return h.fail_at != 0 ? 1 : 0;
}

extern "C" size_t tee_heap_leak_report(FILE* out) {
  Heap& h = heap();
  std::lock_guard<std::mutex> lock(h.mu);
  if (out != nullptr) {
    for (Block* b = h.head; b != nullptr; b = b->next) {
      fprintf(out, "tee heap: live block #%llu of %zu bytes\n",
              static_cast<unsigned long long>(b->serial), b->size);
    }
  }
  return h.live_count;
}
