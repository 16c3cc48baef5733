// Image operations that stand on the image kernels: resampling, rotation,
// drawing, enhancement, normalisation and background filling.
#include <cstring>

#include "imk_draw.h"
#include "imk_filters.h"
#include "imk_normalize.h"
#include "imk_quality.h"
#include "qmx_image.h"
#include "qmx_image_internal.h"

namespace {

constexpr uint32_t kBlock = 8;  // block size of normalisation
// Normalised output never goes above this value, so no pixel of a normalised image can read as
// 255, the value that means "no data"; an image without a finger is filled with it.
constexpr uint8_t kNoFinger = 254;

// Computed in 32 bits, which holds any product of two 16-bit sizes: 65535 x 65535 = 4294836225.
uint32_t area_of(uint32_t rows, uint32_t cols) { return rows * cols; }

// A new image of the given size made by resampling pixels (and mask) of the
// source; resolutions and type as given.
qmx_image* resampled(qmx_image* image, uint16_t rows, uint16_t cols, uint16_t hres, uint16_t vres) {
  const uint8_t* pixels = qmx_image_get_pixels(image);
  if (!pixels) return nullptr;
  // Created without source pixels, so every pixel starts at 255; when nothing is resampled, the
  // result stays all "no data".
  qmx_image* result = qmx_image_create(rows, cols, hres, vres, nullptr, image->type);
  if (!result) return nullptr;
  // Nothing to resample from or into: the new image keeps no data.
  const bool work = area_of(rows, cols) && area_of(image->rows, image->cols);
  if (work && imk_scale_bilinear(pixels, image->rows, image->cols, result->pixels, rows, cols) != 0) {
    qmx_image_release(result);
    return nullptr;
  }
  if (image->mask) {
    uint8_t* mask = static_cast<uint8_t*>(malloc(area_of(rows, cols)));
    if (!mask) {
      qmx_image_release(result);
      return nullptr;
    }
    if (work && imk_scale_bilinear(image->mask, image->rows, image->cols, mask, rows, cols) != 0) {
      free(mask);
      qmx_image_release(result);
      return nullptr;
    }
    // Without resampling, the new mask is all 255, which is non-zero, so every pixel counts as
    // foreground.
    if (!work) memset(mask, 255, area_of(rows, cols));
    result->mask = mask;
  }
  return result;
}

// value * size / old, truncating; 0 when old is 0; -1 when it does not fit 16 bits.
int32_t rescale(uint32_t value, uint32_t size, uint32_t old) {
  if (old == 0) return 0;
  // The product is taken in 64 bits so that a large value times size does not wrap before the
  // division. Example: value 300, size 500, old 400 gives 375.
  const uint64_t v = static_cast<uint64_t>(value) * size / old;
  return v > 0xFFFF ? -1 : static_cast<int32_t>(v);
}

}  // namespace

qmx_image* qmx_image_scale(qmx_image* image, uint16_t rows, uint16_t cols) {
  if (!image) return nullptr;
  // hres goes with rows and vres with cols, so the physical size is kept. Example: 400 rows at 500
  // dpi scaled to 200 rows gives 200 * 500 / 400 = 250 dpi.
  const int32_t hres = rescale(rows, image->hres, image->rows);
  const int32_t vres = rescale(cols, image->vres, image->cols);
  if (hres < 0 || vres < 0) return nullptr;
  return resampled(image, rows, cols, static_cast<uint16_t>(hres), static_cast<uint16_t>(vres));
}

qmx_image* qmx_image_set_resolution(qmx_image* image, uint16_t hres, uint16_t vres) {
  if (!image) return nullptr;
  // The inverse of scale: 400 rows at 500 dpi asked for at 250 dpi gives 250 * 400 / 500 = 200
  // rows. An old resolution of 0 gives 0 rows or cols, so the result is empty and all 255.
  const int32_t rows = rescale(hres, image->rows, image->hres);
  const int32_t cols = rescale(vres, image->cols, image->vres);
  if (rows < 0 || cols < 0) return nullptr;  // larger than an image can be
  return resampled(image, static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), hres, vres);
}

qmx_image* qmx_image_resize(qmx_image* image, uint16_t rows, uint16_t cols, uint16_t hres, uint16_t vres) {
  if (!image) return nullptr;
  // Size and resolution are taken as given, with no check that they agree.
  return resampled(image, rows, cols, hres, vres);
}

qmx_image* qmx_image_rotate(qmx_image* image, uint8_t angle, int32_t* col_offset, int32_t* row_offset) {
  const uint8_t* pixels = qmx_image_get_pixels(image);
  if (!pixels) return nullptr;
  uint8_t* turned = nullptr;
  uint32_t rows = 0;
  uint32_t cols = 0;
  int32_t r0 = 0;
  int32_t c0 = 0;
  // The kernel allocates the turned buffer and reports its size and the offsets r0 and c0; the
  // buffer is released with free on every path below.
  if (imk_image_rotate(pixels, image->rows, image->cols, angle, &turned, &rows, &cols, &r0, &c0) != 0) {
    return nullptr;
  }
  qmx_image* result = nullptr;
  // A rotated size beyond 16 bits cannot be stored, so no image is made, but the buffer is still
  // freed.
  if (rows <= 0xFFFF && cols <= 0xFFFF) {
    result = qmx_image_create(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), image->hres, image->vres,
                              turned, image->type);
  }
  free(turned);
  if (!result) return nullptr;
  if (image->mask) {
    uint8_t* mask = nullptr;
    uint32_t mask_rows = 0;
    uint32_t mask_cols = 0;
    int32_t mr = 0;
    int32_t mc = 0;
    // The mask is turned with the same angle as the pixels. Only the offsets of the pixel rotation
    // are passed out; mr and mc are discarded.
    const int rc = imk_image_rotate(image->mask, image->rows, image->cols, angle, &mask, &mask_rows, &mask_cols, &mr,
                                    &mc);
    // result was made by qmx_image_create, so it is owned and set_mask copies the mask; the
    // rotated buffer is freed on success as well.
    if (rc != 0 || qmx_image_set_mask(result, mask) != 0) {
      free(mask);
      qmx_image_release(result);
      return nullptr;
    }
    free(mask);
  }
  if (col_offset) *col_offset = c0;
  if (row_offset) *row_offset = r0;
  return result;
}

qmx_image* qmx_image_draw(qmx_image* image, qmx_image* overlay, int32_t dx, int32_t dy) {
  const uint8_t* b = nullptr;
  qmx_image* result = qmx_image_overlay_base(image, overlay, &b);
  if (!result) return nullptr;
  // result has the size of image, so image->rows and image->cols describe result->pixels; the
  // overlay is placed with its top-left corner at dx, dy.
  imk_image_draw_image(result->pixels, image->rows, image->cols, b, overlay->rows, overlay->cols, dx, dy, 255);
  return result;
}

qmx_image* qmx_image_enhance(qmx_image* image) {
  const uint8_t* pixels = qmx_image_get_pixels(image);
  if (!pixels) return nullptr;
  qmx_image* result = qmx_image_create(image->rows, image->cols, image->hres, image->vres, nullptr, image->type);
  if (!result) return nullptr;
  if (imk_enhance_quality(pixels, image->rows, image->cols, image->rows, image->cols, result->pixels) != 0 ||
      (image->mask && qmx_image_set_mask(result, image->mask) != 0)) {
    qmx_image_release(result);
    return nullptr;
  }
  return result;
}

qmx_image* qmx_image_normalize(qmx_image* image) {
  const uint8_t* pixels = qmx_image_get_pixels(image);
  if (!pixels) return nullptr;
  const uint32_t rows = image->rows;
  const uint32_t cols = image->cols;
  qmx_image* result = qmx_image_create(image->rows, image->cols, image->hres, image->vres, nullptr, image->type);
  if (!result) return nullptr;
  uint8_t* buffer = result->pixels;
  if (!imk_finger_is_present(pixels, rows, cols)) {
    memset(buffer, kNoFinger, area_of(rows, cols));
  } else {
    // Whole 8-pixel blocks only. Example: 300 x 260 pixels gives 37 x 32 blocks and a map of 1184
    // bytes.
    const uint32_t brows = rows / kBlock;
    const uint32_t bcols = cols / kBlock;
    uint8_t* map = static_cast<uint8_t*>(malloc(area_of(brows, bcols)));
    if (!map) {
      qmx_image_release(result);
      return nullptr;
    }
    // Without a segmentation every block counts as finger.
    if (imk_segment_image(pixels, rows, cols, brows, bcols, kBlock, map) != 0) memset(map, 1, area_of(brows, bcols));
    // The local normalisation, blur and stretch all work in place on buffer, so it first gets a
    // copy of the source.
    memcpy(buffer, pixels, area_of(rows, cols));
    int rc = imk_normalize_locally(buffer, rows, cols, map, kBlock, brows, bcols, 150, 120, buffer);
    // Up to eight passes of blur then stretch; the loop stops at the first blur that fails. The
    // stretch result is not checked.
    for (int pass = 0; pass < 8 && rc == 0; ++pass) {
      rc = imk_blur_uint8(buffer, rows, cols, buffer);
      if (rc == 0) imk_stretch_masked(buffer, rows, cols, 33, map, brows, bcols, kBlock, buffer, nullptr, nullptr);
    }
    free(map);
    if (rc != 0) {
      qmx_image_release(result);
      return nullptr;
    }
    // Caps every value at 254 so that no normalised pixel reads as "no data".
    for (uint32_t i = 0; i < area_of(rows, cols); ++i) {
      if (buffer[i] > kNoFinger) buffer[i] = kNoFinger;
    }
  }
  if (image->mask && qmx_image_set_mask(result, image->mask) != 0) {
    qmx_image_release(result);
    return nullptr;
  }
  return result;
}

qmx_image* qmx_image_create_background_filled(uint16_t rows, uint16_t cols, uint16_t hres, uint16_t vres,
                                              const uint8_t* pixels, uint32_t type, const uint8_t* mask) {
  qmx_image* result = qmx_image_create(rows, cols, hres, vres, pixels, type);
  // Without a mask or source pixels, the plain copy (or the all-255 image) is returned unchanged.
  if (!result || !mask || !pixels) return result;
  if (imk_mask_image(pixels, rows, cols, mask, result->pixels) != 0) {
    qmx_image_release(result);
    return nullptr;
  }
  return result;
}

qmx_image* qmx_image_fill_background(qmx_image* image, uint8_t value) {
  // Uses the pixel field directly rather than qmx_image_get_pixels, so a provider image whose
  // pixels have not yet been fetched gives NULL.
  if (!image || !image->pixels) return nullptr;
  uint8_t* mask = static_cast<uint8_t*>(malloc(area_of(image->rows, image->cols)));
  if (!mask) return nullptr;
  imk_get_mask(image->pixels, image->rows, image->cols, value, mask);
  qmx_image* result = qmx_image_create_background_filled(image->rows, image->cols, image->hres, image->vres,
                                                         image->pixels, image->type, mask);
  // The mask derived from value is needed only to build the result and is not attached to it.
  free(mask);
  return result;
}
