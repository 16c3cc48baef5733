// The clock of the flows' time rules: the authentication lock-out window,
// the two-second retry window, the gap between template updates, and the
// pauses between capture retries. It is CLOCK_MONOTONIC in 64-bit
// milliseconds, so a wall clock set back or forward cannot unlock
// authentication or stretch a window; tests install a clock of their own,
// whose pauses may simply advance it.
#pragma once

#include <cstdint>

typedef int64_t (*fp_flow_clock_fn)(void);
typedef void (*fp_flow_sleep_fn)(int32_t ms);

// Milliseconds of the flows' clock.
int64_t fp_flow_now_ms(void);
// Pauses the flow for `ms` milliseconds of that clock.
void fp_flow_sleep_ms(int32_t ms);
// Replaces the clock and its pause; nulls restore CLOCK_MONOTONIC and a real
// sleep.
void fp_flow_set_clock(fp_flow_clock_fn clock, fp_flow_sleep_fn sleep);
