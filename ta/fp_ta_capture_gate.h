// What CAPTURE_IMAGE asks of the rating of a fresh capture before any
// algorithm sees it. Tools that replay the capture path on image files apply
// the same gate, so it is written once, here.
#pragma once

#include <cstdint>

#include "fp_algorithm.h"

// A capture whose quality is below this floor is rejected.
inline constexpr uint32_t FP_CAPTURE_MIN_QUALITY = 10;

// True when a rating made with result `rc` lets the capture through: the
// rating worked, its quality reaches the floor and its coverage the
// configured minimum.
inline bool fp_capture_rating_passes(int32_t rc, const fp_quality_info& rating, uint32_t min_coverage) {
  return rc == 0 && rating.quality >= FP_CAPTURE_MIN_QUALITY && rating.coverage >= min_coverage;
}
