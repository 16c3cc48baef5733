#include "qmx_image.h"

qmx_image* qmx_image_retain(qmx_image* image) {
  if (image) image->refcount++;
  return image;
}

void qmx_image_release(qmx_image* image) {
  if (!image) return;
  if (image->refcount-- == 1 && image->destroy) image->destroy(image);
}

int32_t qmx_image_get_refcount(const qmx_image* image) { return image ? image->refcount : 0; }
