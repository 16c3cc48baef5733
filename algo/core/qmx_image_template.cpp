// Images to and from 'G' templates, which hold one "QXIT" image record.
#include "formats_matchers/qmx_fusion.h"
#include "lib_result.h"
#include "qmx_image.h"
#include "qmx_template.h"

// Any output is cleared to NULL before the checks, so every failure leaves *image_out NULL; only
// 'G' templates are accepted, and any other type gives LIB_ERR_UNSUPPORTED.
int qmx_image_from_template(const qmx_template* tpl, qmx_image** image_out) {
  if (image_out) *image_out = nullptr;
  if (!image_out) return LIB_ERR_BAD_ARGUMENT;
  if (qmx_template_get_type(tpl) != 'G') return LIB_ERR_UNSUPPORTED;
  const uint8_t* pixels = nullptr;
  int rows = 0;
  int cols = 0;
  uint16_t vres = 0;
  uint16_t hres = 0;
  uint8_t type = 0;
  // The record is split into a pixel pointer, size, resolutions and type, and any nonzero result
  // is reported as a bad format; rows and columns are then narrowed to 16 bits for
  // qmx_image_create.
  if (qmx_fusion_qmximage_to_parts(tpl->data, tpl->length, &pixels, &rows, &cols, &vres, &hres, &type) != 0) {
    return LIB_ERR_BAD_FORMAT;
  }
  *image_out = qmx_image_create(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), hres, vres, pixels, type);
  return *image_out ? LIB_OK : LIB_ERR_NO_MEMORY;
}

// A NULL pixel buffer or a zero size is refused before encoding. Every encoder failure is reported
// as LIB_ERR_NO_MEMORY, and the encoded record is freed here once qmx_template_create has been
// given it.
int qmx_image_to_template(qmx_image* image, qmx_template** template_out) {
  if (template_out) *template_out = nullptr;
  if (!template_out) return LIB_ERR_BAD_ARGUMENT;
  const uint8_t* pixels = qmx_image_get_pixels(image);
  if (!pixels || qmx_image_get_size(image) == 0) return LIB_ERR_BAD_FORMAT;
  uint8_t* record = nullptr;
  uint32_t length = 0;
  if (qmx_fusion_qmximage_encode(pixels, image->rows, image->cols, image->vres, image->hres,
                                 static_cast<uint8_t>(image->type), &record, &length) != 0) {
    return LIB_ERR_NO_MEMORY;
  }
  *template_out = qmx_template_create('G', record, length);
  free(record);
  return *template_out ? LIB_OK : LIB_ERR_NO_MEMORY;
}
