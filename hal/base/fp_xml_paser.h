// Enrolled finger ids from the framework's per-user settings file
// "/data/system/users/%d/settings_fingerprint.xml": every line that holds
// fingerId="<id>" gives one id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" {

// Reads the ids of the file at the device path `path` into ids; *count gives
// the room and receives the number found. 0; FP_HAL_INVALID_ARGUMENT bad arguments; FP_HAL_UNAVAILABLE cannot
// open. A malformed id ends the reading; the ids before it stay.
int32_t get_fp_list_from_xml(const char* path, int32_t* ids, int32_t* count);

// The same over an open stream (read to its end or to the first bad id); the
// stream stays open.
int32_t get_fp_list_from_stream(FILE* stream, int32_t* ids, int32_t* count);
}
