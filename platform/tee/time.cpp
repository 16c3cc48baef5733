/*
 * Serves qsee_get_uptime in milliseconds from either the monotonic clock or a virtual clock. Test
 * controls can set or advance the virtual clock and make it step by a fixed amount on every read.
 */
#include "tee/time.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<bool> g_virtual{false};
std::atomic<uint64_t> g_now{0};
std::atomic<uint64_t> g_step{0};
}  // namespace

extern "C" uint64_t qsee_get_uptime(void) {
  // The value before the step is returned. With start 100 and step 5, reads give 100, 105, 110.
  if (g_virtual.load()) return g_now.fetch_add(g_step.load());
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

extern "C" void tee_time_use_real(void) {
  g_virtual = false;
  g_step = 0;
}

extern "C" void tee_time_use_virtual(uint64_t start_ms) {
  g_now = start_ms;
  g_step = 0;
  // Switching modes comes last, so a reader that sees virtual mode also sees the new start and
  // step.
  g_virtual = true;
}

extern "C" void tee_time_set(uint64_t ms) { g_now = ms; }
extern "C" void tee_time_advance(uint64_t ms) { g_now += ms; }
extern "C" void tee_time_set_step(uint64_t ms_per_read) { g_step = ms_per_read; }
