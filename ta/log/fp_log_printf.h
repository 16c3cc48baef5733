// Log entry point of the algorithm wrapper and the algorithm library.
#pragma once

#include <cstdint>

constexpr uint32_t FP_LOG_PRINTF_LEVEL = 8;

// Formats into 512 bytes (longer text is cut) and writes the finished text to
// the platform log as a plain string, never as a format again.
extern "C" void fp_log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
