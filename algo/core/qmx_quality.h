// The three grades of one image (quality, finger area, condition), carried
// from the quality estimators to the image object and to the trusted
// application's algorithm wrapper. Reference counted; NULL is accepted by
// retain and delete.
#pragma once

#include <cstdint>

struct qmx_quality {
  int32_t refcount;
  uint8_t quality;    // 0..100
  uint16_t area;      // finger area in mm^2
  uint8_t condition;  // 0..100
  void (*destroy)(qmx_quality* quality);
};

extern "C" {

// New object with count 1, or NULL when memory runs out.
qmx_quality* qmx_quality_create(uint8_t quality, uint16_t area, uint8_t condition);
qmx_quality* qmx_quality_retain(qmx_quality* quality);
// Drops one reference; the last one frees the object.
void qmx_quality_delete(qmx_quality* quality);
void qmx_quality_destroy(qmx_quality* quality);
int32_t qmx_quality_get_refcount(const qmx_quality* quality);
// A new object with the same three grades (NULL for NULL or without memory).
qmx_quality* qmx_quality_copy(const qmx_quality* quality);

// The grades; 0 for NULL.
uint8_t qmx_quality_get_quality(const qmx_quality* quality);
uint16_t qmx_quality_get_area(const qmx_quality* quality);
uint8_t qmx_quality_get_condition(const qmx_quality* quality);

}  // extern "C"
