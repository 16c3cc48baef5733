// The secure world's log on the host.
//
// qsee_log formats each message into 120 bytes (at most 119 characters reach
// the log) and emits it when `level & mask` is non-zero. Emitted lines go to
// stderr when FP_TEE_LOG is set, and to a capture ring while a test has
// switched it on (tee_log_record).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

constexpr size_t QSEE_LOG_LINE_BYTES = 120;

void qsee_log(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void qsee_log_set_mask(uint32_t mask);
uint32_t qsee_log_get_mask(void);

// Capture ring of the last emitted lines (oldest first). The ring is a record
// for tests: lines are kept only while a test has switched it on (it is off
// when the process starts), so that a long-running process keeps no history
// of its log, whatever goes to stderr. Off forgets every kept line.
void tee_log_record(int on);
void tee_log_clear(void);
// Number of kept lines (while on, the last 8192 are kept).
size_t tee_log_count(void);
// Copies line i (0 = oldest kept) into out; returns its level, or -1 when i is out of range.
int tee_log_line(size_t i, char* out, size_t out_size);
// Number of kept lines that contain `needle`.
size_t tee_log_find(const char* needle);
}
