#include "qmx_image.h"

#include "qmx_object.h"

qmx_image* qmx_image_retain(qmx_image* image) { return qmx_object_retain(image); }

void qmx_image_release(qmx_image* image) { qmx_object_release(image); }

int32_t qmx_image_get_refcount(const qmx_image* image) { return qmx_object_refcount(image); }
