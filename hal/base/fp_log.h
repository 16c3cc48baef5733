// The HAL library's log convention. Every text begins with the name of its
// source module and a space ("fpworker  ...", "fp_config ..."); the texts are
// written out in full at each call so that they read as they appear in the log.
//   FP_LOGD: debug, only when enable_logd_in_release_mode is set; priority 3,
//            tag "fpCoreHalJni".
//   FP_LOGI: information; priority 6, tag "fpCoreHalJni [INFO]".
//   FP_LOGE: error; priority 6, tag "fpCoreHalJni [ERR]".
#pragma once

#include <cstdint>

// The debug switch, enable_logd_in_release_mode, is one of the process-wide
// flags.
#include "fp_hal_flags.h"

extern "C" {

enum fp_log_level { FP_LOG_DEBUG = 3, FP_LOG_INFO = 4, FP_LOG_ERROR = 6 };

void fp_hal_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The file copy of the log; it keeps nothing in this system.
void log_2_file(int32_t level, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
}

#define FP_LOGD(...) fp_hal_log(FP_LOG_DEBUG, __VA_ARGS__)
#define FP_LOGI(...) fp_hal_log(FP_LOG_INFO, __VA_ARGS__)
#define FP_LOGE(...) fp_hal_log(FP_LOG_ERROR, __VA_ARGS__)
