// Small services of the HAL library: counting allocator, millisecond timers,
// the platform check and the loader of a lower-level HAL module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/time.h>

#include "hardware/hardware.h"

extern "C" {

// Blocks obtained with fp_malloc and not yet given back with fp_free.
void* fp_malloc(size_t size);
void fp_free(void* p);
int32_t get_malloc_cnt(void);
// Makes the n-th fp_malloc from now fail (0 disarms): out-of-memory paths
// can be driven from tests.
void fp_malloc_fail_nth(uint32_t n);

// Logs " timer start %s :" when label is given; returns the time of day.
struct timeval ca_timer_start(const char* label);
// Milliseconds since `start` (negative for a start in the future), truncated
// toward zero; logs " %s the time delta is=%d ms" when label is given.
int32_t ca_timer_end(const char* label, struct timeval start);

// Sleeps `ms` milliseconds; a signal does not cut the pause short.
void fp_sleep_ms(int32_t ms);

// Opens the file of a device path (below the device root) as fopen does;
// null with errno set when the path cannot be mapped or opened.
FILE* fp_device_fopen(const char* device_path, const char* mode);

// 1: the library is built for a 64-bit system.
int32_t is_64bit_system(void);

// Loads "<hal dir>/<id>.default.so" and returns its module record "HMI" when
// the record carries `id`. 0, or FP_HAL_INVALID_ARGUMENT (output set to null) on any failure.
int32_t fp_hw_get_module(const char* id, const struct hw_module_t** module);
}
