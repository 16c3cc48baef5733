// Internal side of the image files (see sim/fp_image_file.h).
#pragma once

#include <cstdint>
#include <vector>

#include "sim/fp_image_file.h"

namespace fpsim {

constexpr uint32_t kImageMaxSide = FP_IMAGE_MAX_SIDE;

struct GreyImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

int decode_grey_image(const uint8_t* data, size_t size, GreyImage* out);
int read_grey_image_file(const char* path, GreyImage* out);

}  // namespace fpsim
