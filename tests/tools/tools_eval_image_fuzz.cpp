// Fuzz target: fp_eval's check of an image file's layout (truncated, or
// more than one image), read before the decoder takes the file.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fp_eval.h"
#include "sim/fp_image_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  const std::string problem = fp::eval::image_layout_problem(bytes);
  uint8_t* pixels = nullptr;
  uint32_t w = 0, h = 0;
  const bool decoded = fp_image_decode(data, size, &pixels, &w, &h) == 0;
  if (decoded) fp_image_free(pixels);
  // A file said to be cut short cannot be decoded whole.
  if (problem.rfind("truncated", 0) == 0 && decoded) abort();
  return 0;
}
