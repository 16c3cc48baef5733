// Singular points (cores and deltas) of the ridge-orientation field.
//
// Orientations are the pipeline's 8-bit orientation codes (64 + the ridge
// direction, repeating every 128). Points are found with a Poincare index,
// get a direction by correlating the orientations around them with a core or
// delta template, and are sorted by the quality at their position. Their
// directions are counted with y pointing up; the pipeline turns them into the
// library's sense when it hands them out.
#pragma once

#include <cstdint>

#include "formats_matchers/qmx_minutiae.h"

constexpr uint8_t QMX_SP_CORE = 253;
constexpr uint8_t QMX_SP_DOUBLE_CORE = 254;
constexpr uint8_t QMX_SP_DELTA = 255;
constexpr uint8_t QMX_SP_REGULAR = 1;

// One singular point (8 bytes).
struct qmx_singular_point {
  uint32_t position;  // row * cols + column
  uint8_t type;       // 253 core, 254 double core, 255 delta
  uint8_t direction;  // 256 units a turn
  uint8_t reserved[2];
};
static_assert(sizeof(qmx_singular_point) == 8);

// Room the pipeline gives the search.
constexpr int QMX_SINGULAR_CAPACITY = 16;

extern "C" {

// The four 9 x 9 templates (row by row, each padded to 88 entries).
extern const int16_t* const qmx_direction_templates[4];  // delta u, delta a, core u, core a

// 253, 254, 255, 1 or 0 at an interior pixel (all 8 neighbours inside).
uint8_t qmx_poincare_index(const uint8_t* orientations, int32_t cols, int32_t position);
// 0, or 9 when the two flag rows cannot be had (count 0).
int qmx_singular_points(const uint8_t* orientations, const uint8_t* quality, int32_t rows, int32_t cols,
                        qmx_singular_point* items, int32_t* count, int32_t capacity);
// Fills at most four cores and four deltas (either record may be null).
void qmx_singular_points_select(const qmx_singular_point* items, int32_t count, int32_t cols, qmx_ref_points* cores,
                                qmx_ref_points* deltas);
// Interior pixels whose map value exceeds 128 and is not below any
// neighbour, with a Poincare index of 253 or more.
void qmx_singular_points_from_peaks(const uint8_t* map, const uint8_t* orientations, int32_t rows, int32_t cols,
                                    qmx_singular_point* items, int32_t* count, int32_t capacity);
// Per pixel, minus the length (0..255) of the mean doubled-angle vector over
// its 3 x 3 neighbourhood; the edges use the neighbours they have, the
// corners the mean of their two edge neighbours. 0, or 9 when the cosine and
// sine planes cannot be had.
int qmx_orientation_coherence(const uint8_t* orientations, int32_t rows, int32_t cols, int16_t* output);
void qmx_orientation_coherence_map(const int16_t* cosines, const int16_t* sines, int32_t rows, int32_t cols,
                                   int16_t* output);
// A brightened copy with a circle and direction line per point (a delta gets
// two more lines): 0, or 9 (*output null).
int qmx_draw_singular_points(const uint8_t* image, int32_t rows, int32_t cols, const qmx_singular_point* items,
                             int32_t count, uint8_t** output);

}  // extern "C"
