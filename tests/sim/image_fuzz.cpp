// Fuzz target: the board's image-file reader.
#include <cstddef>
#include <cstdint>

#include "sim/fp_image_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t* pixels = nullptr;
  uint32_t w = 0;
  uint32_t h = 0;
  if (fp_image_decode(data, size, &pixels, &w, &h) == 0) {
    // Touch every pixel so that a wrong size shows.
    volatile uint32_t sum = 0;
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) sum = sum + pixels[i];
    fp_image_free(pixels);
  }
  return 0;
}
