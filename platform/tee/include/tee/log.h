// The secure world's log on the host.
//
// qsee_log formats each message into 120 bytes (at most 119 characters reach
// the log) and emits it when `level & mask` is non-zero. Emitted lines go to a
// capture ring that tests read, and to stderr when FP_TEE_LOG is set.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

constexpr size_t QSEE_LOG_LINE_BYTES = 120;

void qsee_log(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void qsee_log_set_mask(uint32_t mask);
uint32_t qsee_log_get_mask(void);

// Capture ring of the last emitted lines (oldest first).
void tee_log_clear(void);
size_t tee_log_count(void);
// Copies line i (0 = oldest kept) into out; returns its level, or -1 when i is out of range.
int tee_log_line(size_t i, char* out, size_t out_size);
// Number of kept lines that contain `needle`.
size_t tee_log_find(const char* needle);
}
