// All-or-nothing scratch allocation of the image kernels.
#pragma once

#include <cstdint>

#include "lib_result.h"

extern "C" {

// 0 when the first n of p0..p6 are all non-null (n counts its low byte, slots
// past the seventh are never looked at). Otherwise frees every non-null
// pointer among all seven and returns 9, so a kernel that allocated its
// scratch buffers passes them all here and returns at once on 9 (its own
// copies of the pointers are dangling then). Unused slots must be null.
int lib_memory_check(void* p0, void* p1, void* p2, void* p3, void* p4, void* p5, void* p6, uint8_t n);

}  // extern "C"
