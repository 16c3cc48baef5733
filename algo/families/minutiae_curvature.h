// Ridge curvature: how strongly and in which direction the ridges of a
// thinned ridge image bend, summarised into the container's four curvature
// bytes {mean direction, RMS spread of the directions, mean magnitude, RMS
// spread of the magnitudes}; 0, 128, 0, 255 without a sample.
//
// The thinned image holds 0 for skeleton pixels; the measurement marks the
// pixels it traces 255. The direction is computed in the measurement's own
// frame, with x and y swapped; the pipeline turns it into the library's sense
// when it hands the bytes out.
#pragma once

#include <cstdint>

#include "formats_matchers/qmx_minutiae.h"

struct qmx_curvature_image {
  const uint8_t* pixels;  // not read
  int32_t rows;
  int32_t cols;
};

struct qmx_line_point {
  int16_t row;
  int16_t col;
};

// The traced points of one line, in trace order (a growable array).
struct qmx_point_list {
  qmx_line_point* points;
  int32_t count;
  int32_t capacity;
};

struct qmx_curvature_sample {
  int32_t sine;    // magnitude x sin(direction) >> 14
  int32_t cosine;  // magnitude x cos(direction) >> 14
  int32_t magnitude;
};

struct qmx_sample_list {
  qmx_curvature_sample* samples;
  int32_t count;
  int32_t capacity;
};

extern "C" {

// 0, or 9 when a list cannot grow (the curvature bytes are then left as they
// were). The step along a line is 1 point under option 0x1000, else 2.
int qmx_ridge_curvature(const qmx_curvature_image* image, uint8_t* thinned, qmx_template_container* container);
// Follows a line from one of its ends, appending its points and marking them
// 255; at a junction the last point is dropped and the junction's knot
// cleared. 0 or 9.
int qmx_skeleton_trace_line(uint8_t* image, int32_t rows, int32_t cols, int32_t row, int32_t col,
                            qmx_point_list* points);
// Appends a sample per window of `window` consecutive points, `step` apart,
// whose sagitta is below 256 and whose chord is longer than 18 x step. 0 or 9.
int qmx_line_curvature_samples(const qmx_point_list* points, int32_t count, int32_t window, int32_t step,
                               qmx_sample_list* samples);

}  // extern "C"
