// The image object: creation, ownership, disposal state, pixel hand-over and
// the operations that need no image kernels (copy, crop, reorientation,
// blending, inversion, sensor size classes).
#include "qmx_image.h"

#include <cstring>

#include "lib_result.h"
#include "qmx_image_internal.h"
#include "qmx_object.h"
#include "qmx_quality.h"

namespace {

// Every image starts with one reference held by the creator, a class score of -1 and the kept
// disposal state. The zeroing leaves it with no pixels, mask, provider or quality, owning its
// buffers and writable.
qmx_image* image_alloc() {
  qmx_image* image = static_cast<qmx_image*>(malloc(sizeof(qmx_image)));
  if (!image) return nullptr;
  memset(image, 0, sizeof(qmx_image));
  image->refcount = 1;
  image->class_score = -1;
  image->state = QMX_IMAGE_STATE_KEPT;
  image->destroy = qmx_image_destroy;
  return image;
}

// Callers pass 16-bit dimensions, whose product is at most 65535 * 65535 and so always fits in 32
// bits.
uint32_t area_of(uint32_t rows, uint32_t cols) { return rows * cols; }

// The release callback of a crop view: the view holds one reference to the
// image it looks into.
void release_parent(void* parent) { qmx_image_release(static_cast<qmx_image*>(parent)); }

inline int32_t max32(int32_t a, int32_t b) { return a > b ? a : b; }
inline int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }

}  // namespace

// ---- Creation, references, destruction ----

qmx_image* qmx_image_create(uint16_t rows, uint16_t cols, uint16_t hres, uint16_t vres, const uint8_t* pixels,
                            uint32_t type) {
  // The buffer is the image's own and is freed on destroy. Without caller pixels every byte is
  // 255, the value blending treats as empty. For example, 2 rows by 3 cols gives a 6-byte buffer
  // and a capacity of 6.
  qmx_image* image = image_alloc();
  if (!image) return nullptr;
  const uint32_t size = area_of(rows, cols);
  image->pixels = static_cast<uint8_t*>(malloc(size));
  if (!image->pixels) {
    free(image);
    return nullptr;
  }
  if (size) {
    if (pixels) {
      memcpy(image->pixels, pixels, size);
    } else {
      memset(image->pixels, 255, size);
    }
  }
  image->rows = rows;
  image->cols = cols;
  image->hres = hres;
  image->vres = vres;
  image->type = type;
  image->capacity = static_cast<int32_t>(size);
  return image;
}

qmx_image* qmx_image_create_external_ex(uint16_t rows, uint16_t cols, uint16_t hres, uint16_t vres, uint8_t* pixels,
                                        uint32_t type, int32_t capacity, int writable, qmx_image_release_fn release,
                                        void* release_context) {
  const uint32_t size = area_of(rows, cols);
  // A capacity of 0 means exactly rows * cols. A negative capacity, or one smaller than the image,
  // is refused before anything is allocated. For example, 10 rows by 20 cols with a capacity of
  // 150 returns NULL.
  if (capacity == 0) capacity = static_cast<int32_t>(size);
  if (capacity < 0 || static_cast<uint32_t>(capacity) < size) return nullptr;
  qmx_image* image = image_alloc();
  if (!image) return nullptr;
  image->pixels = pixels;
  image->rows = rows;
  image->cols = cols;
  image->hres = hres;
  image->vres = vres;
  image->type = type;
  // External means destroy never frees pixels or mask; it only calls release with release_context,
  // if a callback was given.
  image->external = 1;
  image->capacity = capacity;
  image->read_only = writable ? 0 : 1;
  image->release = release;
  image->release_context = release_context;
  return image;
}

qmx_image* qmx_image_create_external(uint16_t rows, uint16_t cols, uint16_t hres, uint16_t vres,
                                     const uint8_t* pixels, uint32_t type) {
  // Not writable: the buffer is only ever read through this image.
  return qmx_image_create_external_ex(rows, cols, hres, vres, const_cast<uint8_t*>(pixels), type, 0, 0, nullptr,
                                      nullptr);
}

qmx_image* qmx_image_create_from_provider(const qmx_pixel_provider* provider, void* a, int32_t b, int32_t c,
                                          void* d) {
  if (!provider || !provider->open) return nullptr;
  qmx_image* image = image_alloc();
  if (!image) return nullptr;
  image->provider = provider;
  // open fills in the dimensions, resolutions, type and its own context. pixels stays NULL until
  // qmx_image_get_pixels reads the image in. If open fails, the image is freed directly, since no
  // reference has been handed out.
  if (provider->open(a, b, c, d, &image->provider_context, &image->rows, &image->cols, &image->hres, &image->vres,
                     &image->type) != 0) {
    free(image);
    return nullptr;
  }
  return image;
}

qmx_image* qmx_image_retain(qmx_image* image) { return qmx_object_retain(image); }

void qmx_image_release(qmx_image* image) { qmx_object_release(image); }

int32_t qmx_image_get_refcount(const qmx_image* image) { return qmx_object_refcount(image); }

// The release callback runs first; for a crop view it drops the reference to the parent image.
// Buffers are freed only when the image owns them, and a provider whose pixels were never read in
// is closed here.
void qmx_image_destroy(qmx_image* image) {
  if (!image) return;
  if (image->release) image->release(image->release_context);
  if (!image->external) {
    free(image->pixels);
    free(image->mask);
  }
  if (image->provider && image->provider->close) image->provider->close(image->provider_context);
  qmx_quality_delete(image->quality);
  free(image);
}

// ---- Accessors ----

uint16_t qmx_image_get_rows(const qmx_image* image) { return image ? image->rows : 0; }
uint16_t qmx_image_get_cols(const qmx_image* image) { return image ? image->cols : 0; }
uint16_t qmx_image_get_hres(const qmx_image* image) { return image ? image->hres : 0; }
uint16_t qmx_image_get_vres(const qmx_image* image) { return image ? image->vres : 0; }
uint32_t qmx_image_get_type(const qmx_image* image) { return image ? image->type : 0; }
uint8_t* qmx_image_get_mask(const qmx_image* image) { return image ? image->mask : nullptr; }
uint32_t qmx_image_get_size(const qmx_image* image) { return image ? area_of(image->rows, image->cols) : 0; }

uint32_t qmx_image_get_capacity(const qmx_image* image) {
  if (!image) return 0;
  // Images from a provider keep capacity 0 from allocation, so they report their area.
  return image->capacity ? static_cast<uint32_t>(image->capacity) : area_of(image->rows, image->cols);
}

qmx_quality* qmx_image_get_quality(const qmx_image* image) { return image ? image->quality : nullptr; }
uint8_t qmx_image_get_quality_value(const qmx_image* image) {
  return qmx_quality_get_quality(qmx_image_get_quality(image));
}
uint16_t qmx_image_get_quality_area(const qmx_image* image) {
  return qmx_quality_get_area(qmx_image_get_quality(image));
}
uint8_t qmx_image_get_quality_condition(const qmx_image* image) {
  return qmx_quality_get_condition(qmx_image_get_quality(image));
}

int16_t qmx_image_get_class_score(const qmx_image* image) { return image ? image->class_score : 0; }

void qmx_image_set_class_score(qmx_image* image, int16_t score) {
  if (image) image->class_score = score;
}

uint8_t* qmx_image_get_pixels(qmx_image* image) {
  if (!image) return nullptr;
  // The provider is read only once. After this the image owns the buffer and has no provider, so
  // later calls return the same pixels and destroy frees them.
  if (image->pixels || !image->provider) return image->pixels;
  const uint32_t size = area_of(image->rows, image->cols);
  uint8_t* buffer = static_cast<uint8_t*>(malloc(size));
  // Without memory the provider stays attached: the image keeps its only
  // source of pixels and a later call can try again.
  if (!buffer) return nullptr;
  if (image->provider->read) {
    // The whole image is read in one rectangle starting at row 0, col 0, with a row stride of
    // cols.
    image->provider->read(image->provider_context, 0, 0, image->rows, image->cols, image->cols, buffer);
  }
  if (image->provider->close) image->provider->close(image->provider_context);
  image->provider = nullptr;
  image->provider_context = nullptr;
  image->pixels = buffer;
  return buffer;
}

int qmx_image_set_mask(qmx_image* image, const uint8_t* mask) {
  if (!image) return LIB_ERR_BAD_ARGUMENT;
  // An external image only borrows the mask pointer, which it never frees. An image that owns its
  // buffers gets a copy, filled with 255 for a NULL mask. The old mask is freed only after the
  // copy succeeds, so a failed allocation leaves it in place.
  if (image->external) {
    image->mask = const_cast<uint8_t*>(mask);
    return 0;
  }
  const uint32_t size = area_of(image->rows, image->cols);
  uint8_t* copy = static_cast<uint8_t*>(malloc(size));
  if (!copy) return LIB_ERR_NO_MEMORY;
  if (size) {
    if (mask) {
      memcpy(copy, mask, size);
    } else {
      memset(copy, 255, size);
    }
  }
  free(image->mask);
  image->mask = copy;
  return 0;
}

void qmx_image_set_quality(qmx_image* image, qmx_quality* quality) {
  if (!image) return;
  // The new quality is retained before the old one is deleted, so setting the quality the image
  // already holds does not drop the last reference to it.
  qmx_quality_retain(quality);
  qmx_quality_delete(image->quality);
  image->quality = quality;
}

// An image is writable when read_only is 0; NULL is not writable.
int qmx_image_is_writable(const qmx_image* image) { return image && image->read_only == 0 ? 1 : 0; }

void qmx_image_set_writable(qmx_image* image, int writable) {
  if (image) image->read_only = writable ? 0 : 1;
}

// ---- Disposal state and pixel hand-over ----

void qmx_image_request_disposal(qmx_image* image) {
  // Disposal moves from kept to requested to disposable. A request is taken only from kept, and
  // confirmation only from requested, so confirming without a request does nothing.
  if (image && image->state == QMX_IMAGE_STATE_KEPT) image->state = QMX_IMAGE_STATE_REQUESTED;
}

void qmx_image_confirm_disposal(qmx_image* image) {
  if (image && image->state == QMX_IMAGE_STATE_REQUESTED) image->state = QMX_IMAGE_STATE_DISPOSABLE;
}

void qmx_image_set_disposable(qmx_image* image) {
  // This skips both steps and makes the image disposable whatever its state.
  if (image) image->state = QMX_IMAGE_STATE_DISPOSABLE;
}

int qmx_image_is_disposable(const qmx_image* image) {
  return image && image->state == QMX_IMAGE_STATE_DISPOSABLE ? 1 : 0;
}

int qmx_image_take_pixels(qmx_image* image, void (*free_function)(void*)) {
  // Pixels are given up only by the sole holder of a disposable image; otherwise 0 is returned and
  // nothing changes.
  if (!image || image->refcount != 1 || image->state != QMX_IMAGE_STATE_DISPOSABLE) return 0;
  if (free_function) {
    // Hand-over: the caller must be able to free the buffer with its function.
    if (!image->pixels || image->provider) return 0;
    if (image->external) {
      // An external buffer can be taken only when its release callback is the caller's function
      // called on the buffer itself. The callback is then cleared so that destroy does not free
      // the buffer again.
      if (image->release != free_function || image->release_context != image->pixels) return 0;
      image->release = nullptr;
      image->release_context = nullptr;
    } else if (free_function != static_cast<void (*)(void*)>(free)) {
      return 0;
    }
    image->pixels = nullptr;
    return 1;
  }
  // Without a hand-over function the pixels are dropped instead. A provider that was never read is
  // closed, the image's own buffer is freed, and an external buffer is given back through its
  // callback. An external buffer with no callback cannot be dropped.
  if (image->provider) {
    if (image->provider->close) image->provider->close(image->provider_context);
    image->provider = nullptr;
    image->provider_context = nullptr;
    image->pixels = nullptr;
    return 1;
  }
  if (!image->pixels) return 0;
  if (!image->external) {
    free(image->pixels);
  } else {
    if (!image->release) return 0;
    // A crop view's mask lies in the image it looked into; once that goes,
    // the view must not keep pointing at it.
    if (image->release == release_parent) image->mask = nullptr;
    image->release(image->release_context);
    image->release = nullptr;
    image->release_context = nullptr;
  }
  image->pixels = nullptr;
  return 1;
}

// ---- Operations ----

qmx_image* qmx_image_copy(qmx_image* image) {
  // Pixels are read in first, which may consume the source's provider. The copy owns its pixels
  // and mask and gets its own quality copy. The local reference to that quality is deleted once
  // the copy holds it. Any failure releases the partly built copy.
  const uint8_t* pixels = qmx_image_get_pixels(image);
  if (!pixels) return nullptr;
  qmx_image* copy = qmx_image_create(image->rows, image->cols, image->hres, image->vres, pixels, image->type);
  if (!copy) return nullptr;
  if (image->mask && qmx_image_set_mask(copy, image->mask) != 0) {
    qmx_image_release(copy);
    return nullptr;
  }
  if (image->quality) {
    qmx_quality* quality = qmx_quality_copy(image->quality);
    if (!quality) {
      qmx_image_release(copy);
      return nullptr;
    }
    qmx_image_set_quality(copy, quality);
    qmx_quality_delete(quality);
  }
  copy->class_score = image->class_score;
  return copy;
}

qmx_image* qmx_image_crop(qmx_image* image, int32_t rows, int32_t cols, int32_t first_row, int32_t first_col) {
  // Sizes must fit the 16-bit dimensions.
  if (!image || rows < 0 || cols < 0 || rows > 0xFFFF || cols > 0xFFFF) return nullptr;
  // Whole rows of a read-only image: a view that shares the buffer and keeps
  // the image alive. The view is read-only too, like what it looks into.
  if (image->read_only && image->pixels && cols == image->cols && first_col == 0 && first_row >= 0 &&
      static_cast<int64_t>(first_row) + rows <= image->rows) {
    // For example, cropping a read-only 100x50 image to 40 rows from row 30 gives a view starting
    // 30 * 50 = 1500 bytes in. The parent is retained before the view exists, release_parent drops
    // that reference when the view goes, and a failed view undoes the retain here.
    const uint32_t offset = static_cast<uint32_t>(first_row) * image->cols;
    qmx_image_retain(image);
    qmx_image* view =
        qmx_image_create_external_ex(static_cast<uint16_t>(rows), image->cols, image->hres, image->vres,
                                     image->pixels + offset, image->type, 0, 0, release_parent, image);
    if (!view) {
      qmx_image_release(image);
      return nullptr;
    }
    // The view's mask points into the parent's mask. Because the view is external, it never frees
    // that mask.
    if (image->mask) view->mask = image->mask + offset;
    return view;
  }
  if (!image->pixels && !image->provider) return nullptr;
  // The crop starts filled with 255, so any part of the rectangle outside the source stays empty.
  qmx_image* crop = qmx_image_create(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), image->hres,
                                     image->vres, nullptr, image->type);
  if (!crop) return nullptr;
  // The overlap of the rectangle with the image, in 64 bits so that no
  // offset can wrap.
  const int32_t r0 = max32(first_row, 0);
  const int32_t c0 = max32(first_col, 0);
  const int64_t r1 = min64(static_cast<int64_t>(first_row) + rows, image->rows);
  const int64_t c1 = min64(static_cast<int64_t>(first_col) + cols, image->cols);
  if (r1 > r0 && c1 > c0) {
    const int32_t n = static_cast<int32_t>(r1 - r0);
    const int32_t m = static_cast<int32_t>(c1 - c0);
    // For example, a 100x100 image cropped to 20x20 at row -5, col 90 gives r0 = 0, c0 = 90, r1 =
    // 15 and c1 = 100. That copies 15 rows of 10 pixels into the crop starting at its row 5, col
    // 0.
    uint8_t* destination = crop->pixels + static_cast<uint32_t>(r0 - static_cast<int64_t>(first_row)) * cols +
                           static_cast<uint32_t>(c0 - static_cast<int64_t>(first_col));
    if (image->pixels) {
      for (int32_t r = 0; r < n; ++r) {
        memcpy(destination + static_cast<uint32_t>(r) * cols,
               image->pixels + static_cast<uint32_t>(r0 + r) * image->cols + c0, static_cast<size_t>(m));
      }
    } else if (image->provider->read) {
      // Only the rectangle is read: the whole image is never fetched.
      image->provider->read(image->provider_context, r0, c0, n, m, cols, destination);
    }
  }
  return crop;
}

qmx_image* qmx_image_crop_center(qmx_image* image, int32_t rows, int32_t cols) {
  if (!image) return nullptr;
  // The offset division truncates toward zero. For example, 101 rows cropped to 50 start at row
  // 25. A crop larger than the image gets a negative offset, so 80 rows cropped to 100 start at
  // row -10 and are padded with 255.
  return qmx_image_crop(image, rows, cols, (static_cast<int32_t>(image->rows) - rows) / 2,
                        (static_cast<int32_t>(image->cols) - cols) / 2);
}

// The destination holds rows * cols bytes, and source and destination must be distinct buffers,
// since every case reads the source while writing. An unknown code copies the pixels unchanged.
void imk_image_reorient(const uint8_t* source, uint8_t* destination, uint16_t rows, uint16_t cols, int code) {
  const uint32_t size = area_of(rows, cols);
  switch (code) {
    case QMX_REORIENT_MIRROR:
      for (uint32_t r = 0; r < rows; ++r) {
        const uint8_t* s = source + r * cols;
        uint8_t* d = destination + r * cols;
        for (uint32_t c = 0; c < cols; ++c) d[c] = s[cols - 1 - c];
      }
      break;
    case QMX_REORIENT_FLIP:
      for (uint32_t r = 0; r < rows; ++r) memcpy(destination + r * cols, source + (rows - 1 - r) * cols, cols);
      break;
    case QMX_REORIENT_ROTATE_180:
      for (uint32_t i = 0; i < size; ++i) destination[i] = source[size - 1 - i];
      break;
    case QMX_REORIENT_ROTATE_CW:
      // The destination has cols rows of rows pixels.
      for (uint32_t r = 0; r < rows; ++r) {
        // For example, in a 2x3 source, pixel (0, 0) goes to destination index 0 * 2 + 1 = 1,
        // which is row 0, col 1, the last column of the turned image.
        for (uint32_t c = 0; c < cols; ++c) destination[c * rows + (rows - 1 - r)] = source[r * cols + c];
      }
      break;
    case QMX_REORIENT_ROTATE_CCW:
      for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < cols; ++c) destination[(cols - 1 - c) * rows + r] = source[r * cols + c];
      }
      break;
    default:
      if (size) memcpy(destination, source, size);
      break;
  }
}

namespace {

bool swaps_axes(int code) { return code == QMX_REORIENT_ROTATE_CW || code == QMX_REORIENT_ROTATE_CCW; }

}  // namespace

qmx_image* qmx_image_create_reoriented(uint16_t rows, uint16_t cols, uint16_t hres, uint16_t vres,
                                       const uint8_t* pixels, uint32_t type, int code) {
  const bool swap = swaps_axes(code);
  // A quarter turn swaps the dimensions and the two resolutions. Without pixels, the image stays
  // filled with 255.
  qmx_image* image = qmx_image_create(swap ? cols : rows, swap ? rows : cols, swap ? vres : hres,
                                      swap ? hres : vres, nullptr, type);
  if (image && pixels) imk_image_reorient(pixels, image->pixels, rows, cols, code);
  return image;
}

qmx_image* qmx_image_reorient(qmx_image* image, int code) {
  if (!image) return nullptr;
  qmx_image* result =
      qmx_image_create_reoriented(image->rows, image->cols, image->hres, image->vres, image->pixels, image->type, code);
  if (!result || !image->mask) return result;
  // The mask is turned the same way into a buffer the result owns, which destroy frees.
  uint8_t* mask = static_cast<uint8_t*>(malloc(area_of(image->rows, image->cols)));
  if (!mask) {
    qmx_image_release(result);
    return nullptr;
  }
  imk_image_reorient(image->mask, mask, image->rows, image->cols, code);
  result->mask = mask;
  return result;
}

// Both images' pixels are read in, and the overlay's are returned through overlay_pixels. The
// result is a copy of the base image that owns its pixels.
qmx_image* qmx_image_overlay_base(qmx_image* image, qmx_image* overlay, const uint8_t** overlay_pixels) {
  const uint8_t* a = qmx_image_get_pixels(image);
  *overlay_pixels = qmx_image_get_pixels(overlay);
  if (!a || !*overlay_pixels) return nullptr;
  return qmx_image_create(image->rows, image->cols, image->hres, image->vres, a, image->type);
}

qmx_image* qmx_image_blend(qmx_image* image, qmx_image* overlay, int32_t dx, int32_t dy) {
  const uint8_t* b = nullptr;
  qmx_image* result = qmx_image_overlay_base(image, overlay, &b);
  if (!result) return nullptr;
  // Overlay pixel (r, c) lies on (r + dy, c + dx); only the overlap is visited.
  const int64_t r_first = dy < 0 ? -static_cast<int64_t>(dy) : 0;
  const int64_t c_first = dx < 0 ? -static_cast<int64_t>(dx) : 0;
  // For example, a 5x5 overlay on a 10x10 image with dx = 3 and dy = -2 visits overlay rows 2..4
  // and cols 0..4. These land on image rows 0..2 and cols 3..7.
  const int64_t r_last = min64(overlay->rows - 1, static_cast<int64_t>(image->rows) - dy - 1);
  const int64_t c_last = min64(overlay->cols - 1, static_cast<int64_t>(image->cols) - dx - 1);
  for (int64_t r = r_first; r <= r_last; ++r) {
    const uint8_t* src = b + r * overlay->cols;
    uint8_t* dst = result->pixels + (r + dy) * image->cols;
    for (int64_t c = c_first; c <= c_last; ++c) {
      const uint8_t over = src[c];
      if (over == 255) continue;  // empty overlay pixel: the base shows
      const uint8_t base = dst[c + dx];
      // An empty base pixel takes the overlay pixel. Otherwise each value is halved before adding,
      // so the sum stays below 256: 100 and 51 give 50 + 25 = 75.
      dst[c + dx] = base == 255 ? over : static_cast<uint8_t>(over / 2 + base / 2);
    }
  }
  return result;
}

qmx_image* qmx_image_invert(qmx_image* image) {
  const uint8_t* pixels = qmx_image_get_pixels(image);
  if (!pixels) return nullptr;
  // Only the pixels, dimensions, resolutions and type carry over; mask, quality and class score do
  // not.
  qmx_image* result = qmx_image_create(image->rows, image->cols, image->hres, image->vres, nullptr, image->type);
  if (!result) return nullptr;
  const uint32_t size = area_of(image->rows, image->cols);
  for (uint32_t i = 0; i < size; ++i) result->pixels[i] = static_cast<uint8_t>(255 - pixels[i]);
  return result;
}

// ---- Sensor size classes ----

int qmx_sensor_size_class(uint16_t rows, uint16_t cols, uint16_t hres, uint16_t vres) {
  struct Entry {
    uint32_t area;
    int size_class;
  };
  // Reference areas at 500 dpi: square sensors and the others.
  static const Entry kSquare[7] = {{87320, 1}, {38809, 2}, {24838, 3}, {16397, 4},
                                   {13055, 5}, {9702, 6},  {6209, 7}};
  static const Entry kOther[7] = {{87320, 1}, {0, 0}, {0, 0}, {15524, 8}, {11643, 9}, {0, 0}, {0, 0}};
  // The rows are scaled by hres and the cols by vres to 500 dpi. A resolution of 0 gives 0 on that
  // axis.
  const uint16_t a = hres ? static_cast<uint16_t>(static_cast<uint32_t>(rows) * 500u / hres) : 0;
  const uint16_t b = vres ? static_cast<uint16_t>(static_cast<uint32_t>(cols) * 500u / vres) : 0;
  const uint32_t small = a < b ? a : b;
  const uint32_t large = a < b ? b : a;
  const uint32_t area = small * large;
  // The sensor counts as square when the short side is over 60 percent of the long one. For
  // example, 300x300 at 500 dpi has an area of 90000 and is square, so the nearest area, 87320,
  // gives class 1. A 200x80 sensor has a ratio of 40 and an area of 16000, so it uses the other
  // table, and 15524 gives class 8.
  const bool square = large != 0 && small * 100u / large > 60;
  const Entry* table = square ? kSquare : kOther;
  int best = 0;
  uint32_t best_diff = 0xFFFFFFFFu;
  // Strict < gives ties to the earlier entry. A zero area, for example from a resolution of 0, is
  // not square, so it meets the zero entry of the other table and gives class 0.
  for (int i = 0; i < 7; ++i) {
    const uint32_t diff = area > table[i].area ? area - table[i].area : table[i].area - area;
    if (diff < best_diff) {
      best_diff = diff;
      best = i;
    }
  }
  return table[best].size_class;
}

int qmx_image_get_sensor_size_class(const qmx_image* image) {
  // NULL gives class 0, the same class as a zero-area sensor.
  if (!image) return 0;
  return qmx_sensor_size_class(image->rows, image->cols, image->hres, image->vres);
}
