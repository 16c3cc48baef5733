// The algorithm library's reference-counted grey-scale image (8 bits per pixel,
// row-major, cols pixels per row). This header holds the record and its
// reference counting, which templates and match results need to keep the
// image they came from; the image operations live beside it.
#pragma once

#include <cstdint>

struct qmx_quality;
struct qmx_pixel_provider;

struct qmx_image {
  int32_t refcount;
  uint8_t* pixels;  // rows x cols; NULL until fetched for provider images
  uint16_t rows;
  uint16_t cols;
  uint16_t hres;  // dots per inch that go with rows
  uint16_t vres;  // dots per inch that go with cols
  uint8_t* mask;  // rows x cols, non-zero = foreground; NULL when none
  uint32_t type;
  const qmx_pixel_provider* provider;
  void* provider_context;
  qmx_quality* quality;  // one reference held; NULL when none
  int16_t class_score;   // -1 = not computed
  uint8_t external;      // 1: pixels and mask belong to someone else
  int32_t capacity;      // bytes in the pixel buffer; 0 = rows x cols
  uint32_t read_only;
  uint32_t state;  // disposal state 0, 1 or 2
  void (*release)(void* context);
  void* release_context;
  void (*destroy)(qmx_image* image);
};

extern "C" {

qmx_image* qmx_image_retain(qmx_image* image);
// NULL is ignored; the image's own destroy operation runs when the last reference goes.
void qmx_image_release(qmx_image* image);
int32_t qmx_image_get_refcount(const qmx_image* image);

}  // extern "C"
