// The sensor's preprocessing of a raw image, and the read-out operation
// that applies it to the working image.
//
// Enrolment, the duplicate check, identification and read-out all
// preprocess the working image in place. Done twice, an image would be
// normalised again and a second identification of one capture would see
// another image; so the last buffer preprocessed here is marked with the
// CRC-32 of its preprocessed pixels, and an operation that finds those
// pixels unchanged leaves them alone. A new capture or INJECT changes the
// pixels and so clears the mark. The pixels from before are kept beside the
// mark, so that identification can still grade and classify the raw image.
#include <cstring>

#include "chip_filters.h"
#include "fp_algo_internal.h"
#include "fp_algorithm.h"
#include "qmx_algorithm.h"
#include "qmx_crc32.h"
#include "qmx_image.h"

namespace {

// The largest sensor image (160 x 160).
constexpr uint32_t kMaxPixels = 160 * 160;

struct PreprocessMark {
  const uint8_t* pixels;
  uint32_t bytes;
  uint16_t width;
  uint16_t height;
  uint32_t crc;  // of the preprocessed pixels
  bool has_original;
  uint8_t original[kMaxPixels];
};

PreprocessMark g_mark{};

bool marked(const uint8_t* pixels, uint16_t width, uint16_t height) {
  const uint32_t bytes = static_cast<uint32_t>(width) * height;
  return g_mark.pixels != nullptr && g_mark.pixels == pixels && g_mark.width == width && g_mark.height == height &&
         qmx_crc32(pixels, bytes) == g_mark.crc;
}

}  // namespace

bool fp_algo_preprocess_buffer(const fp_algo_option_t* option, qmx_context* context, uint8_t* pixels,
                               uint16_t width, uint16_t height) {
  if (option == nullptr || pixels == nullptr || width == 0 || height == 0) return false;
  if (option->preprocessor != nullptr) {
    qmx_image* image = qmx_image_create_external(height, width, static_cast<uint16_t>(option->dpi),
                                                 static_cast<uint16_t>(option->dpi), pixels, 0);
    if (image == nullptr) return false;
    FP_ALGO_LOG("[remsk] qmx preprocess ");
    qmx_image* out = nullptr;
    option->preprocessor->run(context, image, &out);
    bool done = false;
    if (out != nullptr && qmx_image_get_cols(out) == width && qmx_image_get_rows(out) == height) {
      const uint8_t* result = qmx_image_get_pixels(out);
      if (result != nullptr) {
        memcpy(pixels, result, static_cast<size_t>(width) * height);
        done = true;
      }
    }
    qmx_image_release(out);
    qmx_image_release(image);
    return done;
  }
  if (option->preprocessor_kind == FP_ALGO_PREPROCESS_CHIP) {
    FP_ALGO_LOG("[remsk] chip preprocess ");
    return chip_preprocess(pixels, width, height) == 0;
  }
  return false;
}

bool fp_algo_preprocess_in_place(const fp_algo_option_t* option, qmx_context* context, uint8_t* pixels,
                                 uint16_t width, uint16_t height) {
  if (pixels == nullptr) return false;
  if (marked(pixels, width, height)) return true;
  // Whatever was marked before is about to go: keep these raw pixels instead.
  const uint32_t bytes = static_cast<uint32_t>(width) * height;
  g_mark.pixels = nullptr;
  g_mark.has_original = bytes <= kMaxPixels;
  if (g_mark.has_original) memcpy(g_mark.original, pixels, bytes);
  if (!fp_algo_preprocess_buffer(option, context, pixels, width, height)) return false;
  g_mark.pixels = pixels;
  g_mark.bytes = bytes;
  g_mark.width = width;
  g_mark.height = height;
  g_mark.crc = qmx_crc32(pixels, bytes);
  return true;
}

const uint8_t* fp_algo_unpreprocessed(const uint8_t* pixels, uint16_t width, uint16_t height) {
  if (g_mark.has_original && marked(pixels, width, height)) return g_mark.original;
  return pixels;
}

int32_t preprocessImage(uint8_t* pixels, int32_t rows, int32_t cols) {
  fp_algo_built built{};
  fp_algo_build(rows, cols, &built);
  if (built.option != nullptr && pixels != nullptr) {
    fp_algo_preprocess_in_place(built.option, qmx_algorithm_get_context(built.algorithm), pixels,
                                static_cast<uint16_t>(rows), static_cast<uint16_t>(cols));
  }
  fp_algo_unbuild(&built, nullptr, nullptr);
  return 0;
}
