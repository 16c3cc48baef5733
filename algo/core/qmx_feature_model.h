// Feature models: a table of rows, one per feature, that folds a vector of
// unsigned 16-bit feature values into one score 0..65535 around 4096. The
// quality estimation grades images with two built-in tables; the verifiers
// score their comparison features with tables of their own in the same form.
//
// Per row: the value is clamped to [min, max] and moved to 16.16 fixed
// point; its distance d from the mean gives a linear term w1 * d / scale
// (signed by the side of the mean) and, in a quadratic table, a term
// (d^2 / scale) * w2 / scale. The terms are summed and divided by the weight
// sum W, scaled by 4096 and added to 4096.
#pragma once

#include <cstdint>

struct qmx_feature_model {
  uint16_t min;    // lower clamp of the feature value
  uint16_t max;    // upper clamp of the feature value
  uint32_t mean;   // centre of the feature, 16.16 fixed point
  uint32_t scale;  // spread of the feature, 16.16 fixed point; 0 disables the row's terms
  int16_t w1;      // linear weight
  int16_t w2;      // quadratic weight (not read from a linear table)
};

extern "C" {

// Exactly one of `linear` and `quadratic` must be given and count must be
// non-zero, else the score is 0. A non-zero mode takes the weights' absolute
// values into W; a mode other than 0 and 2 also divides W by 8. W = 0 gives
// 4096. Results below 0 give 0, above 65535 give 65535.
uint16_t qmx_feature_model_score(const uint16_t* values, const qmx_feature_model* linear,
                                 const qmx_feature_model* quadratic, uint8_t count, int32_t mode);

// A quadratic table with absolute weights, W = (sum |w1| + sum |w2|) >> 3,
// and `offset` in place of 4096. A null table or a count of 0 gives 0.
uint16_t qmx_feature_model_score_offset(const uint16_t* values, uint8_t count, const qmx_feature_model* quadratic,
                                        uint32_t offset);

// The built-in tables of the quality estimation, 25 rows each, over the
// vector [quality, area in mm^2, condition, F0..F21].
constexpr int QMX_QUALITY_MODEL_ROWS = 25;
extern const qmx_feature_model tarro_quality_model[QMX_QUALITY_MODEL_ROWS];
extern const qmx_feature_model tarro_skin_model[QMX_QUALITY_MODEL_ROWS];

}  // extern "C"
