// Helpers shared by the wrapper's operations.
#pragma once

#include <cstdint>

#include "fp_algorithm.h"
#include "fp_log_printf.h"

struct qmx_image;

// Every line of the wrapper begins with the library's prefix.
#define FP_ALGO_LOG(fmt, ...) fp_log_printf("libfpalgorithm " fmt __VA_OPT__(, ) __VA_ARGS__)

// Result of the wrapper's own allocations that fail (the library reports 9).
constexpr int32_t FP_ALGO_NO_MEMORY = -12;
// The library's code for "no memory".
constexpr int32_t FP_ALGO_LIB_NO_MEMORY = 9;
// The library's code for a bad argument.
constexpr int32_t FP_ALGO_LIB_BAD_ARGUMENT = 2;

// True when the frame has pixels and its width x height bytes lie inside its
// buffer.
bool fp_algo_frame_usable(const vorantis_frame_t* frame);

// A library image of the frame's pixels: rows = height, cols = width, both
// resolutions `dpi`. A copy, or (external) a read-only view of the buffer.
// NULL when memory runs out.
qmx_image* fp_algo_frame_image(const vorantis_frame_t* frame, uint16_t dpi, bool external);
