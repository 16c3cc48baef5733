// The Android log (liblog) on the host.
//
// Each line is a priority, a tag and a text. Lines go to stderr as
// "<P>/<tag>: <text>" (unless FP_ANDROID_LOG=0 is set in the environment) and
// to a capture ring that tests read through android/log_capture.h.
#pragma once

#include <cstdarg>

extern "C" {

typedef enum android_LogPriority {
  ANDROID_LOG_UNKNOWN = 0,
  ANDROID_LOG_DEFAULT = 1,
  ANDROID_LOG_VERBOSE = 2,
  ANDROID_LOG_DEBUG = 3,
  ANDROID_LOG_INFO = 4,
  ANDROID_LOG_WARN = 5,
  ANDROID_LOG_ERROR = 6,
  ANDROID_LOG_FATAL = 7,
  ANDROID_LOG_SILENT = 8,
} android_LogPriority;

// Longest text kept of one line; longer texts are cut.
constexpr int ANDROID_LOG_TEXT_BYTES = 4068;

int __android_log_write(int prio, const char* tag, const char* text);
int __android_log_print(int prio, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
int __android_log_vprint(int prio, const char* tag, const char* format, va_list ap)
    __attribute__((format(printf, 3, 0)));
}
