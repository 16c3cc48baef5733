// Helpers shared by the wrapper's operations.
#pragma once

#include <cstdint>

#include "fp_algorithm.h"
#include "fp_log_printf.h"
#include "lib_result.h"

struct qmx_context;
struct qmx_image;

// Every line of the wrapper begins with the library's prefix.
#define FP_ALGO_LOG(fmt, ...) fp_log_printf("libfpalgorithm " fmt __VA_OPT__(, ) __VA_ARGS__)

// True when the frame has pixels and its width x height bytes lie inside its
// buffer.
bool fp_algo_frame_usable(const vorantis_frame_t* frame);

// A library image of the frame's pixels: rows = height, cols = width, both
// resolutions `dpi`. A copy, or (external) a read-only view of the buffer.
// NULL when memory runs out.
qmx_image* fp_algo_frame_image(const vorantis_frame_t* frame, uint16_t dpi, bool external);

// The option record and algorithm of one operation.
struct fp_algo_built {
  fp_algo_option_t* option;
  qmx_algorithm* algorithm;
};
// Option record, variant and algorithm for a sensor of this width and
// height; either may come back null.
void fp_algo_build(int32_t rows, int32_t cols, fp_algo_built* out);
// Frees both, logging the message given for each that is missing.
void fp_algo_unbuild(fp_algo_built* built, const char* no_option_log, const char* no_algorithm_log);

// Preprocessing as the option record asks: its preprocessor descriptor (run
// with the context; an output of the same size is copied over the pixels),
// else chip_preprocess for kind 2. In place, at most once per image: a buffer
// this function already preprocessed, and whose pixels have not changed
// since, is left alone. True when the pixels are preprocessed now or were.
bool fp_algo_preprocess_in_place(const fp_algo_option_t* option, qmx_context* context, uint8_t* pixels,
                                 uint16_t width, uint16_t height);
// The same on a buffer of the caller's own (no mark, no saved original).
bool fp_algo_preprocess_buffer(const fp_algo_option_t* option, qmx_context* context, uint8_t* pixels,
                               uint16_t width, uint16_t height);
// The pixels the buffer held before fp_algo_preprocess_in_place changed it
// (the buffer itself when it is not marked).
const uint8_t* fp_algo_unpreprocessed(const uint8_t* pixels, uint16_t width, uint16_t height);

// A security level held to the level scale (0..28).
int32_t fp_algo_level(int32_t level);
// True for 1..255 candidates that all hold a template.
bool fp_algo_candidates_usable(const fp_template_handle* candidates, int32_t count);
// The candidates' templates as one list (malloc), or null.
qmx_template** fp_algo_candidate_list(const fp_template_handle* candidates, int32_t count);
