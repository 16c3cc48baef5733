// The spectral preprocessor: stripe removal, a 32 x 32 block-FFT band-pass
// chosen by resolution, and a global normalisation, as a new image.
#include <cstdlib>
#include <cstring>

#include "imk_normalize.h"
#include "imk_quality.h"
#include "lib_result.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_image.h"
#include "spectral_enhance.h"

namespace {

// The algorithm's own table when it is made for this resolution (within 10
// dpi), else the band's; NULL outside every band.
const uint8_t* gain_table(qmx_context* context, int32_t dpi) {
  // The record's field rather than its accessor: the accessor's module
  // brings the whole algorithm object into every program that preprocesses.
  auto* algorithm = static_cast<const qmx_algorithm*>(qmx_context_get_algorithm(context));
  if (algorithm && algorithm->spectral_filter) {
    auto* filter = static_cast<const qmx_spectral_filter*>(algorithm->spectral_filter);
    const int32_t d = dpi - filter->dpi;
    if (filter->table && d >= -10 && d <= 10) return &filter->table[0][0];
  }
  if (dpi >= 490 && dpi <= 510) return &qmx_spectral_gain_500[0][0];
  if (dpi >= 333 && dpi <= 393) return &qmx_spectral_gain_363[0][0];
  if (dpi >= 400 && dpi <= 440) return &qmx_spectral_gain_420[0][0];
  return nullptr;
}

int preprocess(qmx_context* context, qmx_image* image, qmx_image** out) {
  const uint16_t rows = qmx_image_get_rows(image);
  const uint16_t cols = qmx_image_get_cols(image);
  const uint16_t dpi = qmx_image_get_hres(image);
  const uint8_t* table = gain_table(context, dpi);
  if (!table) return LIB_ERR_BAD_SIZE;
  const uint8_t* pixels = qmx_image_get_pixels(image);
  if (!pixels) return LIB_ERR_NO_MEMORY;
  const size_t bytes = static_cast<size_t>(rows) * cols;
  const uint32_t work_size = imk_block_fft_buffer_size(32);
  uint8_t* copy = static_cast<uint8_t*>(malloc(bytes ? bytes : 1));
  uint8_t* filtered = static_cast<uint8_t*>(malloc(bytes ? bytes : 1));
  void* work = malloc(work_size);
  int rc = LIB_ERR_NO_MEMORY;
  if (copy && filtered && work) {
    if (bytes) memcpy(copy, pixels, bytes);
    rc = imk_image_denoise_rows(copy, rows, cols);
    if (rc == LIB_OK) rc = imk_image_denoise_columns(copy, rows, cols);
    if (rc == LIB_OK) {
      rc = imk_block_fft_filter_32(filtered, copy, rows, cols, 16, work, work_size, qmx_spectral_enhance_block,
                                   const_cast<uint8_t*>(table));
    }
    if (rc == LIB_OK) {
      imk_normalize_image_simple(filtered, rows, cols, 127, 60, filtered);
      *out = qmx_image_create(rows, cols, dpi, dpi, filtered, qmx_image_get_type(image));
      if (!*out) rc = LIB_ERR_NO_MEMORY;
    }
  }
  free(work);
  free(filtered);
  free(copy);
  return rc;
}

}  // namespace

extern "C" {

int qmx_spectral_preprocess(qmx_context* context, qmx_image* image, qmx_image** out) {
  if (!out) return LIB_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (!image) return LIB_ERR_BAD_ARGUMENT;
  return qmx_result_code(preprocess(context, image, out));
}

const qmx_preprocessor_descriptor qmx_preprocessor = {qmx_spectral_preprocess};

}  // extern "C"
