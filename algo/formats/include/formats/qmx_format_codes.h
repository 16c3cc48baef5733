// Result codes of the minutiae transcoder (the library's common codes).
#pragma once

constexpr int QMX_FMT_OK = 0;
constexpr int QMX_FMT_INCONSISTENT = 1;   // block map short or inconsistent
constexpr int QMX_FMT_BAD_FIELDS = 3;     // qor: fields empty, unequal, or no memory
constexpr int QMX_FMT_NOT_RECORD = 4;     // not a record / card of an accepted form
constexpr int QMX_FMT_BAD_BLOCK = 5;      // missing or short block; writers: resolution not 197
constexpr int QMX_FMT_FINE_SHORT = 6;     // fine part runs past the buffer
constexpr int QMX_FMT_NO_MEMORY = 9;
constexpr int QMX_FMT_RESOLUTION = 13;    // readers: resolutions unequal or not 197
constexpr int QMX_FMT_BAD_PARAMETER = 14; // depth, geometry or size that the format cannot hold
