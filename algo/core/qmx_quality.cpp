/*
 * Creates, copies and reads the three-grade quality objects. Each new object starts with a count
 * of 1 and stores qmx_quality_destroy as its destroy hook. Retain, delete and the count reader all
 * pass the object to the shared qmx_object helpers, which use that count and hook.
 */
#include "qmx_quality.h"

#include "qmx_object.h"

qmx_quality* qmx_quality_create(uint8_t quality, uint16_t area, uint8_t condition) {
  qmx_quality* q = static_cast<qmx_quality*>(malloc(sizeof(qmx_quality)));
  if (!q) return nullptr;
  q->refcount = 1;
  q->quality = quality;
  q->area = area;
  q->condition = condition;
  q->destroy = qmx_quality_destroy;
  return q;
}

qmx_quality* qmx_quality_retain(qmx_quality* quality) { return qmx_object_retain(quality); }

void qmx_quality_delete(qmx_quality* quality) { qmx_object_release(quality); }

void qmx_quality_destroy(qmx_quality* quality) { free(quality); }

int32_t qmx_quality_get_refcount(const qmx_quality* quality) { return qmx_object_refcount(quality); }

// The copy starts its own count at 1 and shares nothing with the source, so it is released on its
// own.
qmx_quality* qmx_quality_copy(const qmx_quality* quality) {
  if (!quality) return nullptr;
  return qmx_quality_create(quality->quality, quality->area, quality->condition);
}

uint8_t qmx_quality_get_quality(const qmx_quality* quality) { return quality ? quality->quality : 0; }

uint16_t qmx_quality_get_area(const qmx_quality* quality) { return quality ? quality->area : 0; }

uint8_t qmx_quality_get_condition(const qmx_quality* quality) { return quality ? quality->condition : 0; }
