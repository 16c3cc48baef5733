// Result codes of the finger/false-trigger classifier and the image filters
// that feed it.
//
// Every operation checks its arguments before it writes anything: a refused
// call leaves its outputs (and an in-place image) exactly as they were.
#pragma once

#include <cstdint>

#include "lib_result.h"

constexpr int32_t CLASSIFY_ERR_NULL = LIB_ERR_UNSUPPORTED;     // a null image, buffer or result pointer
constexpr int32_t CLASSIFY_ERR_SIZE = LIB_ERR_BAD_ARGUMENT;    // a size or radius the operation cannot serve

// Limits of the image filters: the running column sums live in fixed arrays
// of 160 columns, and pixel counts and indexes must stay below 32768.
constexpr int32_t CLASSIFY_MAX_COLS = 160;
constexpr int32_t CLASSIFY_MAX_PIXELS = 32767;
