// Test access to the lines written through liblog (android/log.h).
#pragma once

#include <cstddef>

extern "C" {

// Forgets every kept line.
void android_log_capture_clear(void);
// Number of kept lines (the last 16384 are kept).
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
