/*
 * Serves qsee_prng_getdata from one of four sources held in a shared Rng under a mutex. The use_
 * calls switch the source and reset its state, and every draw reads the mode under the same lock.
 * The seeded, script and failing sources all use splitmix64, so their output is the same on every
 * machine.
 */
#include "tee/random.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <sys/random.h>
#include <vector>

namespace {

enum class Mode { System, Seeded, Failing, Script };

struct Rng {
  std::mutex mu;
  Mode mode = Mode::System;
  uint64_t state = 0;
  uint32_t max_bytes = 0;
  std::vector<uint8_t> script;
  size_t script_at = 0;
};

Rng& rng() {
  static Rng* r = new Rng;
  return *r;
}

// splitmix64: small, well mixed, identical on every machine.
uint64_t next(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Loops because getrandom may deliver fewer bytes than asked. It retries on EINTR; any other error
// ends the loop, and the short count returned reports the failure.
uint32_t fill_system(uint8_t* out, uint32_t length) {
  uint32_t done = 0;
  while (done < length) {
    ssize_t n = getrandom(out + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<uint32_t>(n);
  }
  return done;
}

}  // namespace

extern "C" uint32_t qsee_prng_getdata(uint8_t* out, uint32_t length) {
  if (out == nullptr) return 0;
  Rng& r = rng();
  std::lock_guard<std::mutex> lock(r.mu);
  switch (r.mode) {
    case Mode::System:
      return fill_system(out, length);
    case Mode::Seeded:
      // Each 8-byte word is spent low byte first, and the unused tail of the last word is dropped.
      // A 10-byte request thus consumes two words, and the next call starts on a third.
      for (uint32_t i = 0; i < length; i += 8) {
        uint64_t v = next(r.state);
        for (uint32_t k = 0; k < 8 && i + k < length; ++k) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
      }
      return length;
    case Mode::Script: {
      uint64_t v = 0;
      uint32_t k = 0;  // bytes taken from the seeded generator in this call
      for (uint32_t i = 0; i < length; ++i, ++k) {
        if (r.script_at < r.script.size()) {
          out[i] = r.script[r.script_at++];
          k = 7;  // the next seeded byte starts a fresh word
          continue;
        }
        // A word is drawn at the first seeded byte of a call (k = 0) and again after any script
        // byte. Example: a 3-byte script and a 5-byte request give the three script bytes, then
        // the low two bytes of one fresh word.
        if (k % 8 == 0) v = next(r.state);
        out[i] = static_cast<uint8_t>(v >> (8 * (k % 8)));
      }
      return length;
    }
    case Mode::Failing: {
      uint32_t n = std::min(length, r.max_bytes);
      // A fixed start state on every call, so every call delivers the same first bytes, at most
      // max_bytes of them. The rest of out is left untouched.
      uint64_t s = 0x5eed;
      for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(next(s));
      return n;
    }
  }
  return 0;
}

extern "C" void tee_random_use_system(void) {
  Rng& r = rng();
  std::lock_guard<std::mutex> lock(r.mu);
  r.mode = Mode::System;
}

extern "C" void tee_random_use_seeded(uint64_t seed) {
  Rng& r = rng();
  std::lock_guard<std::mutex> lock(r.mu);
  r.mode = Mode::Seeded;
  r.state = seed;
}

extern "C" void tee_random_use_failing(uint32_t max_bytes) {
  Rng& r = rng();
  std::lock_guard<std::mutex> lock(r.mu);
  r.mode = Mode::Failing;
  r.max_bytes = max_bytes;
}

extern "C" void tee_random_use_script(const uint8_t* bytes, uint32_t length) {
  Rng& r = rng();
  std::lock_guard<std::mutex> lock(r.mu);
  r.mode = Mode::Script;
  // Copies the bytes, so the caller's buffer need not outlive the call. Switching to this mode
  // restarts the script at its first byte and the seeded tail at a fixed state.
  r.script.assign(bytes, bytes + length);
  r.script_at = 0;
  r.state = 0x5c1;
}
