// The trusted application's fill of the algorithm library's log seam
// (fp_log_printf.h): the lines of the library and of the algorithm wrapper go
// to the platform log at the trusted application's level, as plain strings.
#pragma once

#include <cstdint>

constexpr uint32_t FP_LOG_PRINTF_LEVEL = 8;

// The sink the algorithm wrapper fills in when it hands out its table.
void fp_ta_algo_log_line(const char* line);
