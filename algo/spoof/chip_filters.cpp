// Chip preprocessing filters: box means, deviation from the box mean and the
// contrast normalisation built on them.
#include "chip_filters.h"

#include <cstring>

#include "classify_window.h"

using classify::box_fits;
using classify::box_mean;
using classify::filtering_radius;
using classify::window_sums;

void classify::box_mean(const uint8_t* src, uint8_t* dst, int32_t cols, int32_t rows, int32_t r) {
  if (!filtering_radius(r)) {
    memcpy(dst, src, static_cast<size_t>(cols) * rows);
    return;
  }
  // The lambdas hold copies: a store through dst could otherwise be taken
  // to change the pointers and sizes, reloaded at every pixel.
  window_sums(
      cols, rows, r, [src, cols](int32_t x, int32_t y) -> uint32_t { return src[y * cols + x]; },
      [dst, cols](int32_t x, int32_t y, uint32_t s, uint32_t n) {
        dst[y * cols + x] = static_cast<uint8_t>((s + n / 2) / n);
      });
}

namespace {

void box_deviation16(const uint8_t* src, uint8_t* hi, uint8_t* lo, int32_t cols, int32_t rows, int32_t r) {
  const size_t n_pixels = static_cast<size_t>(cols) * rows;
  if (!filtering_radius(r)) {
    memcpy(hi, src, n_pixels);
    memset(lo, 0, n_pixels);
    return;
  }
  window_sums(
      cols, rows, r, [src, cols](int32_t x, int32_t y) -> uint32_t { return src[y * cols + x]; },
      [src, hi, lo, cols](int32_t x, int32_t y, uint32_t s, uint32_t n) {
        const int32_t i = y * cols + x;
        // 256 S fits 32 bits: a window holds at most 65 x 65 pixels of 255.
        const int32_t mean256 = static_cast<int32_t>((256u * s) / n);
        const int32_t d = 128 * src[i] - (mean256 >> 1);
        int32_t w = d + 16384;
        if (d < -16384) w = 0;
        if (w > 32768) w = 32768;
        hi[i] = static_cast<uint8_t>(w >> 8);
        lo[i] = static_cast<uint8_t>(w & 255);
      });
}

void box_mean_pair(uint8_t* image, uint8_t* a, uint8_t* b, int32_t cols, int32_t rows, int32_t r1, int32_t r2) {
  box_mean(image, a, cols, rows, r1);
  box_mean(image, b, cols, rows, r2);
  const int32_t n = cols * rows;
  for (int32_t i = 0; i < n; ++i) image[i] = static_cast<uint8_t>((a[i] + b[i] + 1) >> 1);
}

}  // namespace

extern "C" int32_t chip_box_mean(const uint8_t* src, uint8_t* dst, int32_t cols, int32_t rows, int32_t r) {
  if (src == nullptr || dst == nullptr) return CLASSIFY_ERR_NULL;
  // The running sums read rows of src that an in-place result would already
  // have replaced.
  if (src == dst || !box_fits(cols, rows, r)) return CLASSIFY_ERR_SIZE;
  box_mean(src, dst, cols, rows, r);
  return LIB_OK;
}

extern "C" int32_t chip_box_deviation16(const uint8_t* src, uint8_t* hi, uint8_t* lo, int32_t cols, int32_t rows,
                                        int32_t r) {
  if (src == nullptr || hi == nullptr || lo == nullptr) return CLASSIFY_ERR_NULL;
  if (src == hi || src == lo || hi == lo || !box_fits(cols, rows, r)) return CLASSIFY_ERR_SIZE;
  box_deviation16(src, hi, lo, cols, rows, r);
  return LIB_OK;
}

extern "C" int32_t chip_box_mean_pair(uint8_t* image, uint8_t* a, uint8_t* b, int32_t cols, int32_t rows, int32_t r1,
                                      int32_t r2) {
  if (image == nullptr || a == nullptr || b == nullptr) return CLASSIFY_ERR_NULL;
  if (image == a || image == b || a == b || !box_fits(cols, rows, r1) || !box_fits(cols, rows, r2)) {
    return CLASSIFY_ERR_SIZE;
  }
  box_mean_pair(image, a, b, cols, rows, r1, r2);
  return LIB_OK;
}

extern "C" int32_t chip_preprocess_scratch(uint8_t* pixels, uint8_t* t, uint8_t* h, uint8_t* l, int32_t cols,
                                           int32_t rows) {
  if (pixels == nullptr || t == nullptr || h == nullptr || l == nullptr) return CLASSIFY_ERR_NULL;
  const uint8_t* distinct[4] = {pixels, t, h, l};
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) {
      if (distinct[i] == distinct[j]) return CLASSIFY_ERR_SIZE;
    }
  }
  // Radius 4 is the widest window of the normalisation.
  if (!box_fits(cols, rows, 4)) return CLASSIFY_ERR_SIZE;
  const int32_t n = cols * rows;

  // 1-3: a lightly smoothed copy t, its deviation from the local mean (h, l)
  // and the local mean m in the pixel buffer.
  memcpy(t, pixels, static_cast<size_t>(n));
  box_mean_pair(t, h, l, cols, rows, 1, 2);
  box_deviation16(t, h, l, cols, rows, 4);
  box_mean(t, pixels, cols, rows, 4);

  // 4: c = 512 (t - mean) / (m + 1) + 512, limited to 0..1024, kept as two
  // byte planes in h and l.
  int32_t c_min = 30000;
  int32_t c_max = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t w = 256 * h[i] + l[i];
    int32_t c = (4 * w - 65536) / (pixels[i] + 1) + 512;
    if (c < 0) c = 0;
    if (c > 1024) c = 1024;
    h[i] = static_cast<uint8_t>(c >> 8);
    l[i] = static_cast<uint8_t>(c & 255);
    if (c < c_min) c_min = c;
    if (c > c_max) c_max = c;
  }

  // 5: stretch to 0..255. The divisor is max - min - 1, so the top value
  // would reach 255 (max - min) / (max - min - 1): it saturates at 255 rather
  // than keep the low 8 bits of a number above 255 (which turned the brightest
  // pixel of a low-contrast image nearly black). A divisor of 0 gives 0.
  const int32_t divisor = c_max - c_min - 1;
  for (int32_t i = 0; i < n; ++i) {
    int32_t v = 0;
    if (divisor != 0) {
      const int32_t c = 256 * h[i] + l[i];
      v = 255 * (c - c_min) / divisor;
      if (v > 255) v = 255;
    }
    pixels[i] = static_cast<uint8_t>(v);
  }

  // 6: smooth in place in raster order, so the west, north-west, north and
  // north-east neighbours are already smoothed when a pixel is computed.
  for (int32_t y = 1; y < rows - 1; ++y) {
    for (int32_t x = 1; x < cols - 1; ++x) {
      uint8_t* p = pixels + y * cols + x;
      const int32_t cross = p[-1] + p[1] + p[-cols] + p[cols];
      const int32_t diagonal = p[-cols - 1] + p[-cols + 1] + p[cols - 1] + p[cols + 1];
      *p = static_cast<uint8_t>((5 * cross + 8 * p[0] + 3 * diagonal) / 40);
    }
  }
  memcpy(t, pixels, static_cast<size_t>(n));
  return LIB_OK;
}

extern "C" int32_t chip_preprocess(uint8_t* pixels, int32_t cols, int32_t rows) {
  if (pixels == nullptr) return CLASSIFY_ERR_NULL;
  if (!box_fits(cols, rows, 4)) return CLASSIFY_ERR_SIZE;
  const size_t n = static_cast<size_t>(cols) * rows;
  // Every buffer before the first write: a failure leaves the pixels alone.
  uint8_t* t = static_cast<uint8_t*>(malloc(n));
  uint8_t* h = static_cast<uint8_t*>(malloc(n));
  uint8_t* l = static_cast<uint8_t*>(malloc(n));
  int32_t rc = LIB_ERR_NO_MEMORY;
  if (t != nullptr && h != nullptr && l != nullptr) rc = chip_preprocess_scratch(pixels, t, h, l, cols, rows);
  free(l);
  free(h);
  free(t);
  return rc;
}
