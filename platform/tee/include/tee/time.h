// The secure world's uptime counter on the host: CLOCK_MONOTONIC in
// milliseconds, or a virtual clock that tests set and advance. The virtual
// clock can also step forward on every read, so busy-waits that spin on the
// counter finish without real time passing.
#pragma once

#include <cstdint>

extern "C" {

uint64_t qsee_get_uptime(void);  // milliseconds since boot

void tee_time_use_real(void);
void tee_time_use_virtual(uint64_t start_ms);
void tee_time_set(uint64_t ms);
void tee_time_advance(uint64_t ms);
void tee_time_set_step(uint64_t ms_per_read);  // virtual clock only; 0 = still
}
