// Fuzz target over the quality code's image inputs: any size from 0 to 200
// rows and columns and any pixels go through the block-spectrum features,
// the wrapper's quality scores and the histogram contrast step (blocks 6 and
// 12). Every read must stay inside the image (the buffers are exactly its
// size) and every result within its range.
//
// Input: rows byte, cols byte (each taken modulo 201), resolution selector,
// then pixels, repeated to fill the image.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qmx_contrast.h"
#include "qmx_context.h"
#include "qmx_image.h"
#include "qmx_quality_estimate.h"
#include "qmx_quality_features.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t rows = data[0] % 201u, cols = data[1] % 201u;
  static const uint16_t kDpi[] = {508, 500, 1000, 250, 600, 492};
  const uint16_t dpi = kDpi[data[2] % 6];
  const size_t n = static_cast<size_t>(rows) * cols;
  std::vector<uint8_t> pixels(n);
  for (size_t i = 0; i < n; ++i) pixels[i] = size > 3 ? data[3 + i % (size - 3)] : 0;

  imk_image header{pixels.data(), static_cast<int32_t>(rows), static_cast<int32_t>(cols), static_cast<int32_t>(cols), 1};
  uint16_t features[QMX_QUALITY_FEATURE_COUNT] = {};
  qmx_quality_features(&header, features);
  if (features[5] + features[6] > 100 || features[7] > 100 || features[8] > 100 || features[17] > 64 ||
      features[21] > 31) {
    abort();
  }

  for (uint32_t block : {6u, 12u}) {
    std::vector<uint8_t> out(n);
    const int brightened = qmx_prescale_blockwise(pixels.data(), rows, cols, out.data(), block);
    if (brightened != 0 && brightened != 1) abort();
    for (size_t i = 0; i < n; ++i) {
      if (brightened ? out[i] < pixels[i] : out[i] != pixels[i]) abort();
    }
  }

  qmx_image* image = qmx_image_create_external(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), dpi, dpi,
                                               pixels.data(), 0);
  qmx_context* context = qmx_context_create();
  if (image && context) {
    uint8_t quality, area, condition;
    uint16_t skin, artificial;
    const int rc = tarro_image_quality_scores(context, image, &quality, &area, &condition, &skin, &artificial);
    if (rc != 0 && rc != 9) abort();
    if (rc == 0 && (quality > 100 || condition > 100 || skin > 10000 || artificial > 10000)) abort();
    if (rc == 0 && (quality == 0) != (skin == 0 || artificial == 0)) abort();
  }
  qmx_context_release(context);
  qmx_image_release(image);
  return 0;
}
