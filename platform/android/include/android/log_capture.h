// Test access to the lines written through liblog (android/log.h).
//
// The capture is a record for tests: lines are kept only while a test has
// switched it on (it is off when the process starts), so that a long-running
// process keeps no history of its log, whatever goes to stderr.
#pragma once

#include <cstddef>

extern "C" {

// Switches the capture on or off; off forgets every kept line.
void android_log_capture_enable(int on);
// Forgets every kept line.
void android_log_capture_clear(void);
// Number of kept lines (while on, the last 16384 are kept).
size_t android_log_capture_count(void);
// Copies tag and text of line i (0 = oldest kept); returns its priority, or -1
// when i is out of range. Either output may be null.
int android_log_capture_line(size_t i, char* tag, size_t tag_size, char* text, size_t text_size);
// Number of kept lines whose text contains `needle` (and whose tag equals `tag`
// when tag is not null).
size_t android_log_capture_find(const char* tag, const char* needle);
// Turns the stderr copy on or off (on by default unless FP_ANDROID_LOG=0).
void android_log_set_stderr(int on);
}
