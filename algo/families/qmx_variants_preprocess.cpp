// The two preprocessors that the recipes put in front of stages: the tarro
// preprocessor (contrast stretch, a foreground mask from the local variance,
// band-pass enhancement) before the keypoint stage, and the vyn filter
// (global grey-level normalisation) before the spectral stage.
#include <cstdlib>
#include <cstring>

#include "imk_normalize.h"
#include "lib_result.h"
#include "qmx_context.h"
#include "qmx_image.h"
#include "qmx_params.h"
#include "qmx_variants.h"
#include "spectral_enhance.h"

namespace {

constexpr uint32_t kVarianceRadius = 4;  // 9 x 9 window
constexpr uint32_t kMaskRadius = 8;      // 17 x 17 window
constexpr uint32_t kFlatVariance = 5;    // below it a pixel is flat
constexpr uint32_t kFlatShare = 6;       // flat share (of 255) that still counts as foreground

// Sums over a window of (2 radius + 1)^2 pixels clipped at the borders,
// walked row by row: column sums over the rows of the window, then a
// horizontal sum of those. `value(r, c)` gives the summed quantity of one
// pixel; `emit(r, c, count, s1, s2)` receives the pixel count and the sums
// of the values and of their squares.
template <typename Value, typename Emit>
void window_sums(uint32_t rows, uint32_t cols, uint32_t radius, uint64_t* col1, uint64_t* col2, Value value,
                 Emit emit) {
  std::memset(col1, 0, cols * sizeof(uint64_t));
  std::memset(col2, 0, cols * sizeof(uint64_t));
  auto add_row = [&](uint32_t r, int sign) {
    for (uint32_t c = 0; c < cols; ++c) {
      const uint64_t v = value(r, c);
      if (sign > 0) {
        col1[c] += v;
        col2[c] += v * v;
      } else {
        col1[c] -= v;
        col2[c] -= v * v;
      }
    }
  };
  for (uint32_t r = 0; r < radius && r < rows; ++r) add_row(r, 1);
  for (uint32_t r = 0; r < rows; ++r) {
    if (r + radius < rows) add_row(r + radius, 1);
    if (r > radius) add_row(r - radius - 1, -1);
    const uint32_t top = r > radius ? r - radius : 0;
    const uint32_t bottom = r + radius < rows ? r + radius : rows - 1;
    const uint64_t height = bottom - top + 1;
    uint64_t s1 = 0, s2 = 0;
    for (uint32_t c = 0; c < radius && c < cols; ++c) s1 += col1[c], s2 += col2[c];
    for (uint32_t c = 0; c < cols; ++c) {
      if (c + radius < cols) s1 += col1[c + radius], s2 += col2[c + radius];
      if (c > radius) s1 -= col1[c - radius - 1], s2 -= col2[c - radius - 1];
      const uint32_t left = c > radius ? c - radius : 0;
      const uint32_t right = c + radius < cols ? c + radius : cols - 1;
      emit(r, c, height * (right - left + 1), s1, s2);
    }
  }
}

}  // namespace

extern "C" {

int qmx_tarro_variance_map(const uint8_t* pixels, uint32_t rows, uint32_t cols, uint8_t* variance) {
  if (!pixels || !variance) return LIB_ERR_BAD_ARGUMENT;
  if (!rows || !cols) return 0;
  auto* col = static_cast<uint64_t*>(malloc(2 * static_cast<size_t>(cols) * sizeof(uint64_t)));
  if (!col) return LIB_ERR_NO_MEMORY;
  window_sums(
      rows, cols, kVarianceRadius, col, col + cols,
      [&](uint32_t r, uint32_t c) { return static_cast<uint64_t>(pixels[static_cast<size_t>(r) * cols + c]); },
      [&](uint32_t r, uint32_t c, uint64_t n, uint64_t s1, uint64_t s2) {
        // Never negative: n S2 >= S1^2, and the floor only lowers what is taken away.
        const uint64_t v = ((16 * s2 - s1 * (16 * s1 / n)) / n) / 16;
        variance[static_cast<size_t>(r) * cols + c] = static_cast<uint8_t>(v > 255 ? 255 : v);
      });
  free(col);
  return 0;
}

int qmx_tarro_foreground_mask(const uint8_t* variance, uint32_t rows, uint32_t cols, uint8_t* mask) {
  if (!variance || !mask) return LIB_ERR_BAD_ARGUMENT;
  if (!rows || !cols) return 0;
  auto* col = static_cast<uint64_t*>(malloc(2 * static_cast<size_t>(cols) * sizeof(uint64_t)));
  if (!col) return LIB_ERR_NO_MEMORY;
  window_sums(
      rows, cols, kMaskRadius, col, col + cols,
      [&](uint32_t r, uint32_t c) {
        return static_cast<uint64_t>(variance[static_cast<size_t>(r) * cols + c] < kFlatVariance);
      },
      [&](uint32_t r, uint32_t c, uint64_t n, uint64_t flat, uint64_t) {
        mask[static_cast<size_t>(r) * cols + c] = 255 * flat / n < kFlatShare ? 255 : 0;
      });
  free(col);
  return 0;
}

int qmx_tarro_preprocess(qmx_context* context, qmx_image* image, qmx_image** out) {
  (void)context;
  if (!out) return LIB_ERR_BAD_ARGUMENT;
  *out = nullptr;
  const uint8_t* pixels = qmx_image_get_pixels(image);
  if (!pixels) return image ? LIB_ERR_NO_MEMORY : LIB_ERR_BAD_ARGUMENT;
  const uint32_t rows = image->rows, cols = image->cols;
  const size_t size = static_cast<size_t>(rows) * cols;
  // The copy, the variance map and the mask, all or nothing.
  auto* copy = static_cast<uint8_t*>(malloc(size ? size : 1));
  auto* variance = static_cast<uint8_t*>(malloc(size ? size : 1));
  auto* mask = static_cast<uint8_t*>(malloc(size ? size : 1));
  int rc = copy && variance && mask ? 0 : LIB_ERR_NO_MEMORY;
  if (rc == 0) {
    std::memcpy(copy, pixels, size);
    imk_stretch_limited(copy, rows, cols, 1, 250, copy);
    rc = qmx_tarro_variance_map(copy, rows, cols, variance);
  }
  if (rc == 0) rc = qmx_tarro_foreground_mask(variance, rows, cols, mask);
  // An image the enhancement refuses (resolution, size) goes on stretched
  // but unenhanced, with the enhancement's code: the stage goes on with it.
  int enhanced = 0;
  if (rc == 0) {
    enhanced = imk_enhance_by_dpi(copy, rows, cols, image->hres, copy);
    if (enhanced == 0) imk_stretch(copy, rows, cols, 0, copy);
    if (enhanced == LIB_ERR_NO_MEMORY) rc = LIB_ERR_NO_MEMORY;
  }
  qmx_image* result = nullptr;
  if (rc == 0) {
    result = qmx_image_create(image->rows, image->cols, image->hres, image->hres, copy, image->type);
    if (!result) rc = LIB_ERR_NO_MEMORY;
  }
  if (rc == 0) {
    rc = qmx_image_set_mask(result, mask);
    if (rc != 0) {
      qmx_image_release(result);
      result = nullptr;
    }
  }
  free(copy);
  free(variance);
  free(mask);
  if (rc != 0) return rc;
  *out = result;
  return qmx_result_code(enhanced);
}

int qmx_vyn_filter_preprocess(qmx_context* context, qmx_image* image, qmx_image** out) {
  const int32_t deviation = qmx_param_get(context, QMX_PARAM_VYN_FILTER_STD);
  const int32_t mean = qmx_param_get(context, QMX_PARAM_VYN_FILTER_MEAN);
  const int32_t enable = qmx_param_get(context, QMX_PARAM_VYN_FILTER_ENABLE);
  if (!out) return LIB_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (!image) return LIB_ERR_BAD_ARGUMENT;
  if (!enable) {
    *out = qmx_image_copy(image);
    return *out ? 0 : LIB_ERR_NO_MEMORY;
  }
  const uint8_t* pixels = qmx_image_get_pixels(image);
  if (!pixels) return LIB_ERR_NO_MEMORY;
  const size_t size = static_cast<size_t>(image->rows) * image->cols;
  auto* buffer = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (!buffer) return LIB_ERR_NO_MEMORY;
  imk_normalize_image_simple(pixels, image->rows, image->cols, static_cast<uint32_t>(mean),
                             static_cast<uint32_t>(deviation), buffer);
  *out = qmx_image_create(image->rows, image->cols, image->hres, image->vres, buffer, image->type);
  free(buffer);
  return *out ? 0 : LIB_ERR_NO_MEMORY;
}

const qmx_preprocessor_descriptor qmx_tarro_preprocessor = {qmx_tarro_preprocess};
const qmx_preprocessor_descriptor qmx_vyn_filter_preprocessor = {qmx_vyn_filter_preprocess};
const qmx_preprocessor_descriptor* const qmx_tarro_preprocessor_list[] = {&qmx_tarro_preprocessor, nullptr};
const qmx_preprocessor_descriptor* const qmx_spectral_preprocessor_list[] = {&qmx_vyn_filter_preprocessor, nullptr};

}  // extern "C"
