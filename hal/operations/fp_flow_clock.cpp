/*
 * Gives the flows a swappable time source: reads and pauses go through two atomically stored hooks
 * when a test installs them, otherwise to CLOCK_MONOTONIC and fp_sleep_ms. The hooks are
 * independent, so installing only a clock leaves pauses real.
 */
#include "fp_flow_clock.h"

#include <atomic>
#include <time.h>

#include "jni_util.h"

namespace {

// Seconds are scaled to milliseconds and the nanoseconds truncated: tv_sec 12 and tv_nsec
// 345678901 give 12000 + 345 = 12345.
int64_t monotonic_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::atomic<fp_flow_clock_fn> g_clock{nullptr};
std::atomic<fp_flow_sleep_fn> g_sleep{nullptr};

}  // namespace

int64_t fp_flow_now_ms(void) {
  fp_flow_clock_fn clock = g_clock.load();
  return clock != nullptr ? clock() : monotonic_ms();
}

void fp_flow_sleep_ms(int32_t ms) {
  fp_flow_sleep_fn sleep = g_sleep.load();
  if (sleep != nullptr) {
    sleep(ms);
  } else {
    fp_sleep_ms(ms);
  }
}

void fp_flow_set_clock(fp_flow_clock_fn clock, fp_flow_sleep_fn sleep) {
  g_clock.store(clock);
  g_sleep.store(sleep);
}
