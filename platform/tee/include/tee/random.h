// The secure world's random number generator on the host: the system's
// getrandom by default, a seeded generator for reproducible tests, or a
// failing one that delivers fewer bytes than asked.
#pragma once

#include <cstdint>

extern "C" {

// Fills `out` and returns the number of bytes delivered.
uint32_t qsee_prng_getdata(uint8_t* out, uint32_t length);

void tee_random_use_system(void);
void tee_random_use_seeded(uint64_t seed);
// Deliver these bytes first, in order, then seeded bytes (for tests that
// need a particular draw, such as an all-zero one).
void tee_random_use_script(const uint8_t* bytes, uint32_t length);
// Deliver at most `max_bytes` per call (0 delivers nothing).
void tee_random_use_failing(uint32_t max_bytes);
}
