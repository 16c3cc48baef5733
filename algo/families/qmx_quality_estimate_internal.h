// The last steps of the tarro grades, apart from the measuring, so that the
// gates and mappings can be checked on chosen model scores and features.
#pragma once

#include <cstdint>

#include "qmx_quality_features.h"

extern "C" {

// Tarro quality 0..100 from the base quality, the block-spectrum features
// and the quality model's score: 0 without a finger, the score mapped to
// 1..100 (24752 and below give 100, 25000 and above 1), and 1 for an image
// without ridge structure or contrast.
uint8_t qmx_tarro_quality_grade(uint8_t base_quality, const uint16_t features[QMX_QUALITY_FEATURE_COUNT],
                                uint16_t quality_score);

// The wrapper's five values from the measures and the scores of the
// quality (a) and skin (b) models.
void qmx_tarro_scores_from(uint8_t base_quality, uint16_t area_mm2, uint8_t condition,
                           const uint16_t features[QMX_QUALITY_FEATURE_COUNT], uint16_t score_a, uint16_t score_b,
                           uint8_t* quality, uint8_t* area, uint8_t* condition_out, uint16_t* skin,
                           uint16_t* artificial);

}  // extern "C"
