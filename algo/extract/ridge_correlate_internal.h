// The ridge image's inner steps, for its tests.
#pragma once

#include <cstdint>

extern "C" {

// The mean over a (2r + 1)-square with the border continued (an index
// outside the image held to its nearest row or column), each mean rounded
// half away from zero, of a rows x cols image of values in place; `line`
// holds max(rows, cols) values of scratch. As the ridge image takes its band.
void qmx_ridge_box_mean(int32_t* values, uint32_t rows, uint32_t cols, int32_t r, int32_t* line);

}  // extern "C"
