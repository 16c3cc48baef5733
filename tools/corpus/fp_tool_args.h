// Small pieces the corpus and calibration tools share: a SplitMix64 step for
// seeded draws and strict parsing of unsigned arguments.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>

inline uint64_t mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A whole unsigned number (decimal, 0x hex or 0 octal) no larger than `max`.
inline bool parse_u64(const char* s, uint64_t max, uint64_t* out) {
  errno = 0;
  char* end = nullptr;
  if (*s == '-') return false;
  const unsigned long long v = strtoull(s, &end, 0);
  if (errno != 0 || end == s || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}
