// Skeletons of the binarised ridge and valley images and the minutiae found
// on them.
//
// Binary images hold 0 for object (skeleton) pixels and 1 for background;
// the thinning marks contour pixels 2 while it works. Everything outside an
// image reads as background and is never written.
//
// Minutiae are the three-way junctions of a skeleton: junctions of the ridge
// skeleton are bifurcations (type 2), junctions of the valley skeleton are
// ridge endings (type 1). Directions here are counted with y pointing up
// (from +x towards -row); the pipeline turns them into the library's sense
// once, when it hands the minutiae out.
#pragma once

#include <cstdint>

#include "formats_matchers/qmx_minutiae.h"
#include "lib_result.h"

// Tracing directions: the state after a move.
constexpr uint8_t QMX_TRACE_N = 1;
constexpr uint8_t QMX_TRACE_S = 2;
constexpr uint8_t QMX_TRACE_W = 4;
constexpr uint8_t QMX_TRACE_NW = 5;
constexpr uint8_t QMX_TRACE_SW = 6;
constexpr uint8_t QMX_TRACE_E = 8;
constexpr uint8_t QMX_TRACE_NE = 9;
constexpr uint8_t QMX_TRACE_SE = 10;

// Line-walking directions of the detector.
constexpr uint8_t QMX_WALK_N = 1;
constexpr uint8_t QMX_WALK_S = 2;
constexpr uint8_t QMX_WALK_W = 3;
constexpr uint8_t QMX_WALK_E = 4;
constexpr uint8_t QMX_WALK_NW = 5;
constexpr uint8_t QMX_WALK_NE = 6;
constexpr uint8_t QMX_WALK_SW = 7;
constexpr uint8_t QMX_WALK_SE = 8;

// A chain code is (dx + 1) << 2 | (dy + 1); the first code of a contour is 5.
constexpr uint8_t QMX_CHAIN_START = 5;

// A table indexed by neighbour code.
struct qmx_code_table {
  uint8_t at[256];
};

extern "C" {

// The two tables of the thinning: 1 = the contour pixel may be deleted;
// 1 = a deleted pixel is put back.
extern const qmx_code_table qmx_skeleton_deletion_table;
extern const qmx_code_table qmx_skeleton_restore_table;

// Thins the image in place to one-pixel skeletons: 0, or 9 when the chain
// buffer or a contour record cannot be had (the image is then left partly
// thinned but holds only 0 and 1). The scale is not used.
int qmx_skeleton_trace(uint8_t** image, int32_t rows, int32_t cols, int32_t scale);
int qmx_skeleton_trace_1(uint8_t** image, int32_t rows, int32_t cols);

// Bit set when that neighbour is not background (not 1): bit 7 north-west,
// 6 north, 5 north-east, 4 west, 3 east, 2 south-west, 1 south, 0 south-east.
uint8_t qmx_neighbour_code(uint8_t* const* image, int32_t rows, int32_t cols, int32_t row, int32_t col);
// 1 when all 8 neighbours are background and the pixel is not.
int qmx_is_isolated_pixel(uint8_t* const* image, int32_t rows, int32_t cols, int32_t row, int32_t col);
// Follows the contour through (row, col), reached as if by a move in the
// start direction, marking its pixels 2; writes at most `limit` chain codes.
void qmx_trace_contour(uint8_t** image, int32_t rows, int32_t cols, int32_t row, int32_t col, uint8_t direction,
                       uint32_t limit, uint8_t* chain, uint32_t* chain_length);

// Appends the minutiae of a skeleton (rows x cols, 0 skeleton) to the list
// (*count at most 255). Type 2 when type_flag is 0, else 1. The count map
// (rows x cols bytes) is left with the number of skeleton neighbours of every
// remaining skeleton pixel of the scanned interior. Wavelengths are not read.
void qmx_minutiae_from_skeleton(uint8_t* skeleton, const uint8_t* wavelengths, const uint8_t* orientations,
                                int32_t rows, int32_t cols, int32_t type_flag, const uint8_t* quality,
                                qmx_minutia* minutiae, uint8_t* count, uint8_t* count_map, int32_t scale);
// Erases a skeleton pixel and takes it out of its neighbours' counts.
void qmx_erase_skeleton_pixel(uint8_t* skeleton, uint8_t* count_map, int32_t rows, int32_t cols, int32_t row,
                              int32_t col);
// The first three skeleton neighbours of a pixel (in the order of the walking
// directions) and the walking direction to each; returns how many.
int qmx_junction_neighbours(const uint8_t* skeleton, int32_t rows, int32_t cols, int32_t position, int32_t positions[3],
                            uint8_t directions[3]);
// One step along a skeleton line from a pixel reached in *direction: to the
// first skeleton neighbour (in the order of the walking directions) that is
// not the pixel it came from. 1 moved, 0 no way on.
int qmx_walk_step(const uint8_t* skeleton, int32_t rows, int32_t cols, uint8_t* direction, int32_t* position);

// The filters of the detected list; each returns the new count.
int qmx_minutiae_merge_pairs(qmx_minutia* minutiae, int count, int32_t scale);
int qmx_minutiae_validate_endings(qmx_minutia* minutiae, int count, const uint8_t* ridge_skeleton,
                                  const uint8_t* count_map, const uint8_t* wavelengths, int32_t rows, int32_t cols,
                                  int32_t scale);
int qmx_minutiae_filter_orientation(qmx_minutia* minutiae, int count, const uint8_t* orientations, int32_t rows,
                                    int32_t cols, int32_t scale);
// Keeps the minutiae whose map byte at (y, x) is non-zero.
int qmx_minutiae_filter_mask(qmx_minutia* minutiae, int count, const uint8_t* map, int32_t rows, int32_t cols);

}  // extern "C"
