// Shared between the image object's own files; not part of its interface.
#pragma once

#include <cstdint>

struct qmx_image;

// The start of an overlay operation: a new image with the pixels, size,
// resolution and type of `image`, and the overlay's pixels; NULL when either
// image's pixels cannot be had or memory runs out.
qmx_image* qmx_image_overlay_base(qmx_image* image, qmx_image* overlay, const uint8_t** overlay_pixels);
