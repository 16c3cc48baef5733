// Tarro keypoint extraction: the keypoint limit of an image.
#include "qmx_context.h"
#include "tarro.h"

namespace {

constexpr uint32_t kMostKeypoints = 350;
constexpr uint32_t kPixelsPerKeypoint = 25;

}  // namespace

uint32_t tarro_max_keypoints(uint32_t rows, uint32_t cols) {
  const uint32_t set = static_cast<uint32_t>(qmx_context_get_int(nullptr, "qmx.tarro.max_keypoints", 0));
  if (set != 0) return set & 0xFFFF;
  const uint32_t limit = rows * cols / kPixelsPerKeypoint;
  return limit < kMostKeypoints ? limit : kMostKeypoints;
}
