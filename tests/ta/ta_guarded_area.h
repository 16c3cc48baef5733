// A byte area with guard bytes at both ends: poisoned for AddressSanitizer,
// so that any access outside the area stops the run, and checked to be
// untouched so that other builds notice stray writes too.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define FP_AREA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FP_AREA_ASAN 1
#endif
#endif
#ifdef FP_AREA_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace fp::test {

class GuardedArea {
 public:
  static constexpr uint32_t kGuard = 64;
  static constexpr uint8_t kGuardFill = 0xC3;
  explicit GuardedArea(uint32_t size, uint8_t fill = 0) : size_(size), bytes_(size + 2 * kGuard, kGuardFill) {
    memset(bytes_.data() + kGuard, fill, size);
    poison(true);
  }
  ~GuardedArea() { poison(false); }
  GuardedArea(const GuardedArea&) = delete;
  GuardedArea& operator=(const GuardedArea&) = delete;
  uint8_t* data() { return bytes_.data() + kGuard; }
  uint32_t size() const { return size_; }
  // True while every guard byte holds its fill.
  bool guards_intact() {
    poison(false);
    bool intact = true;
    for (uint32_t i = 0; i < kGuard; ++i) {
      intact = intact && bytes_[i] == kGuardFill && bytes_[kGuard + size_ + i] == kGuardFill;
    }
    poison(true);
    return intact;
  }

 private:
  void poison(bool on) {
#ifdef FP_AREA_ASAN
    if (on) {
      ASAN_POISON_MEMORY_REGION(bytes_.data(), kGuard);
      ASAN_POISON_MEMORY_REGION(bytes_.data() + kGuard + size_, kGuard);
    } else {
      ASAN_UNPOISON_MEMORY_REGION(bytes_.data(), bytes_.size());
    }
#else
    (void)on;
#endif
  }

  uint32_t size_;
  std::vector<uint8_t> bytes_;
};

}  // namespace fp::test
