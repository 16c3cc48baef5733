// The minutiae extraction pipeline: an 8-bit fingerprint image in, the
// contents of a qmx_template_container out (minutiae, cores and deltas, zonal
// quality, block orientation and ridge-period fields, image quality and
// foreground area, mask centre, an optional binarised ridge image and the
// ridge curvature).
//
// The caller (the export) has allocated the container and set its requests:
// option word, maximum count and sort order (owner bytes 4 and 5 of the
// minutiae record), and the request flags of the field records. Every
// coordinate comes back in the frame of the input image (doubled under
// option 0x1000), and every angle in the library's sense: from +x towards +y
// with y pointing down.
#pragma once

#include <cstdint>

#include "formats_matchers/qmx_minutiae.h"

// Export option bits that the pipeline reads.
constexpr uint16_t QMX_EXPORT_CORES = 0x0002;
constexpr uint16_t QMX_EXPORT_DELTAS = 0x0004;
constexpr uint16_t QMX_EXPORT_ZONAL_QUALITY = 0x0008;
constexpr uint16_t QMX_EXPORT_ORIENTATION = 0x0010;
constexpr uint16_t QMX_EXPORT_FREQUENCY = 0x0020;
constexpr uint16_t QMX_EXPORT_PROPRIETARY = 0x0040;
constexpr uint16_t QMX_EXPORT_FINE_FIELDS = 0x0080;
constexpr uint16_t QMX_EXPORT_KEEP_IMAGE = 0x0100;
constexpr uint16_t QMX_EXPORT_FUSION_IMAGE = 0x0200;
constexpr uint16_t QMX_EXPORT_VERSION_3 = 0x0400;
constexpr uint16_t QMX_EXPORT_HALF_WAVELENGTHS = 0x0800;
constexpr uint16_t QMX_EXPORT_HALF_RESOLUTION = 0x1000;
constexpr uint16_t QMX_EXPORT_OWNS_PIXELS = 0x2000;
constexpr uint16_t QMX_EXPORT_CURVATURE = 0x4000;

// Sort orders (low nibble the key, 0x10 descending).
constexpr uint8_t QMX_ORDER_X = 1;
constexpr uint8_t QMX_ORDER_Y = 2;
constexpr uint8_t QMX_ORDER_DIRECTION = 3;
constexpr uint8_t QMX_ORDER_DISTANCE = 4;
constexpr uint8_t QMX_ORDER_QUALITY = 5;
constexpr uint8_t QMX_ORDER_DESCENDING = 0x10;

// What the pipeline has made of an image just before thinning, in its
// working frame (Rw x Cw pixels, whole blocks). Tests look at it.
struct qmx_minutiae_planes {
  int32_t rows;
  int32_t cols;
  int32_t scale;
  const uint8_t* ridge;        // 0 ridge, 1 valley
  const uint8_t* valley;       // its complement
  const uint8_t* orientation;  // per pixel, 64 + ridge direction
  const uint8_t* quality;      // per pixel, 0..100
  const uint8_t* wavelength;   // per pixel, ridge period in pixels
  int32_t row_offset;          // of the working frame in the input
  int32_t col_offset;
};
// What tests and benchmarks may look at while the pipeline runs: the planes
// before thinning, and the end of each step (by name).
struct qmx_minutiae_probe {
  void (*planes)(void* context, const qmx_minutiae_planes* planes);  // or null
  void (*step)(void* context, const char* name);                     // or null
  void* context;
};

extern "C" {

// 0, 9 (memory), 13 (0x0800 and 0x1000 both set), 14 (an image smaller than
// three blocks either way), or the code of a failing step. Under 0x2000 the
// input pixels belong to the pipeline, which frees them on every path (right
// after the contrast step when it gets that far).
int qmx_minutiae_extract_image(uint8_t* pixels, int32_t rows, int32_t cols, qmx_template_container* container);
// The same, reporting to the probe (may be null).
int qmx_minutiae_extract_image_probed(uint8_t* pixels, int32_t rows, int32_t cols, qmx_template_container* container,
                                      const qmx_minutiae_probe* probe);

// Stable insertion sort of the minutiae in place by the order (1..5 and
// 17..21); any other order leaves the list as it is.
void qmx_minutiae_sort(qmx_minutiastruct* minutiae, uint8_t order, int32_t centre_row, int32_t centre_col);

}  // extern "C"
