// Result codes of the minutiae transcoder (the library's common codes) and
// what each means from the readers and writers.
#pragma once

#include "lib_result.h"

constexpr int QMX_FMT_INCONSISTENT = LIB_ERR_UNSUPPORTED;        // block map short or inconsistent
constexpr int QMX_FMT_BAD_FIELDS = LIB_ERR_BAD_FORMAT;           // qor: fields empty, unequal, or no memory
constexpr int QMX_FMT_NOT_RECORD = LIB_ERR_MALFORMED;            // not a record / card of an accepted form
constexpr int QMX_FMT_BAD_BLOCK = LIB_ERR_UNREADABLE;            // missing or short block; writers: resolution not 197
constexpr int QMX_FMT_FINE_SHORT = LIB_ERR_NOT_FOUND;            // fine part runs past the buffer
constexpr int QMX_FMT_RESOLUTION = LIB_ERR_UNSUPPORTED_VERSION;  // readers: resolutions unequal or not 197
