// A work area of exactly the size a module asks for, followed by guard bytes:
// poisoned for AddressSanitizer (so that any access past the stated size
// stops the test) and checked to be untouched when the buffer goes away (so
// that other builds notice stray writes too).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define FP_GUARD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FP_GUARD_ASAN 1
#endif
#endif
#ifdef FP_GUARD_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace fp::test {

class GuardedBuffer {
 public:
  static constexpr uint32_t kGuard = 64;
  // `skew` bytes before the area move its start off any alignment.
  explicit GuardedBuffer(uint32_t size, uint32_t skew = 0)
      : size_(size), skew_(skew), bytes_(skew + size + kGuard, 0xC3) {
#ifdef FP_GUARD_ASAN
    ASAN_POISON_MEMORY_REGION(bytes_.data() + skew_ + size_, kGuard);
#endif
  }
  ~GuardedBuffer() {
#ifdef FP_GUARD_ASAN
    ASAN_UNPOISON_MEMORY_REGION(bytes_.data() + skew_ + size_, kGuard);
#endif
    for (uint32_t i = 0; i < kGuard; ++i) EXPECT_EQ(bytes_[skew_ + size_ + i], 0xC3) << "guard byte " << i;
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() { return bytes_.data() + skew_; }
  uint32_t size() const { return size_; }

 private:
  uint32_t size_, skew_;
  std::vector<uint8_t> bytes_;
};

}  // namespace fp::test
