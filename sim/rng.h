// Seeded random numbers of the board: a SplitMix64 stream for sequential
// draws and a counter-based hash for values that belong to a position (a
// pixel's fixed-pattern noise, a frame's noise) so that they do not depend on
// the order in which pixels are visited.
#pragma once

#include <cstdint>

namespace fpsim {

inline uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Hash of a key and up to three indexes.
inline uint64_t hash64(uint64_t key, uint64_t a, uint64_t b = 0, uint64_t c = 0) {
  uint64_t h = mix64(key + 0x9E3779B97F4A7C15ull);
  h = mix64(h ^ (a + 0x632BE59BD9B4E019ull));
  h = mix64(h ^ (b + 0x8CB92BA72F3D8DD7ull));
  return mix64(h ^ (c + 0xA0761D6478BD642Full));
}

// Uniform in [0, 1) with 53 random bits.
inline double unit_from_bits(uint64_t bits) { return static_cast<double>(bits >> 11) * (1.0 / 9007199254740992.0); }

// Approximately normal, mean 0, deviation 1: the sum of four uniforms
// (Irwin-Hall) needs no logarithm, so it is the same on every machine.
inline double normal_from_hash(uint64_t h) {
  double s = 0;
  for (int i = 0; i < 4; ++i) {
    s += unit_from_bits(h);
    h = mix64(h + 0x9E3779B97F4A7C15ull);
  }
  return (s - 2.0) * 1.7320508075688772;  // sqrt(3)
}

class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    state_ += 0x9E3779B97F4A7C15ull;
    return mix64(state_);
  }
  double uniform() { return unit_from_bits(next()); }
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  double normal() { return normal_from_hash(next()); }
  // Integer in [0, n).
  uint32_t below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) % n); }

 private:
  uint64_t state_;
};

}  // namespace fpsim
