// Multitemplates and the images their templates may carry: stripping the
// image parts out of a stored multitemplate, and reading a template's image.
#include <cstring>

#include "formats_matchers/qmx_fusion.h"
#include "lib_result.h"
#include "qmx_multitemplate.h"
#include "qmx_multitemplate_internal.h"
#include "qmx_template.h"
#include "qmx_template_store.h"

namespace {

// The template without its image part: a copy of a 'C' template, or the
// fusion data of an 'H' template without the image. 0, 1 or 3.
int stripped_copy(const qmx_template* tpl, qmx_template** out) {
  // Only 'C' and 'H' templates can be stripped; any other type returns LIB_ERR_UNSUPPORTED and
  // leaves *out as it was.
  const uint32_t type = qmx_template_get_type(tpl);
  if (type == 'C') {
    *out = qmx_template_copy(tpl);
    return *out ? LIB_OK : LIB_ERR_NO_MEMORY;
  }
  if (type != 'H') return LIB_ERR_UNSUPPORTED;
  uint8_t* fusion = nullptr;
  uint32_t length = 0;
  // The fusion data without its image comes back in a buffer of its own, which becomes a new 'C'
  // template and is freed right after the template is made from it.
  if (qmx_fusion_to_qor(tpl->data, tpl->length, &fusion, &length) != 0) return LIB_ERR_BAD_FORMAT;
  *out = qmx_template_create('C', fusion, length);
  free(fusion);
  return *out ? LIB_OK : LIB_ERR_NO_MEMORY;
}

// Copies one attribute between stores, possibly under a different key in the target; an attribute
// that is absent in the source is skipped and gives 0.
int copy_attr(const qmx_template_store* from, int32_t from_key, qmx_template_store* to, int32_t to_key, uint8_t id) {
  uint16_t length = 0;
  const uint8_t* data = qmx_template_store_attr_get(from, from_key, id, &length);
  return data ? qmx_template_store_attr_add(to, to_key, id, data, length) : 0;
}

// Fills the new store with the global settings, then each aligned template in order. Each is added
// under a key chosen by add_auto, and its alignment and group attributes move to that new key.
// Unaligned and dynamic-update templates are left out. The first failure returns at once, leaving
// the store partly filled for the caller to destroy.
int strip_into(const qmx_multitemplate* mt, qmx_template_store* out) {
  if (int rc = copy_attr(mt->store, QMX_STORE_GLOBAL_KEY, out, QMX_STORE_GLOBAL_KEY, QMX_ATTR_SETTINGS)) return rc;
  const uint32_t aligned = qmx_multitemplate_count_aligned(mt);
  for (uint32_t i = 0; i < aligned; ++i) {
    const qmx_store_node* node = qmx_multitemplate_aligned_node(mt, i);
    if (!node) break;
    qmx_template* stripped = nullptr;
    if (int rc = stripped_copy(node->tpl, &stripped)) return rc;
    int32_t key = 0;
    int rc = qmx_template_store_add_auto(out, stripped, &key);
    // The local reference is released whether the add succeeded or not.
    qmx_template_release(stripped);
    if (rc == 0) rc = copy_attr(mt->store, node->key, out, key, QMX_ATTR_ALIGNMENT);
    if (rc == 0) rc = copy_attr(mt->store, node->key, out, key, QMX_ATTR_GROUP);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

int qmx_multitemplate_strip_images(qmx_template* tpl, uint32_t type, qmx_template** template_out) {
  // The output is cleared before any check, so a failure before writing leaves *template_out null.
  if (template_out) *template_out = nullptr;
  if (!template_out) return LIB_ERR_BAD_ARGUMENT;
  if (type != 'C') return LIB_ERR_UNSUPPORTED;
  qmx_multitemplate* mt = qmx_multitemplate_deserialize(tpl);
  if (!mt) return LIB_ERR_BAD_FORMAT;
  qmx_template_store* out = qmx_template_store_create();
  // If the store cannot be created, the code is 9 and strip_into is never called. The store and
  // the deserialized multitemplate are released on every path after deserializing.
  int rc = out ? strip_into(mt, out) : 9;
  if (rc == 0) rc = qmx_multitemplate_write(out, template_out);
  qmx_template_store_destroy(out);
  qmx_multitemplate_release(mt);
  return rc;
}

int qmx_template_get_image_pixels(const qmx_template* tpl, const uint8_t** pixels_out, int* rows_out,
                                  int* cols_out) {
  // Every output is optional and is reset first, so a failure leaves null pixels and a size of 0 x
  // 0.
  if (pixels_out) *pixels_out = nullptr;
  if (rows_out) *rows_out = 0;
  if (cols_out) *cols_out = 0;
  const uint32_t type = qmx_template_get_type(tpl);
  const uint8_t* record = nullptr;
  uint32_t length = 0;
  // In an 'H' template the image is one part of the fusion data; a 'G' template is the image
  // record itself.
  if (type == 'H') {
    tlv_element image{};
    if (int rc = qmx_fusion_to_parts(tpl->data, tpl->length, nullptr, nullptr, &image, nullptr)) return rc;
    record = image.value;
    length = image.length;
  } else if (type == 'G') {
    record = tpl->data;
    length = tpl->length;
  } else {
    return LIB_ERR_UNSUPPORTED;
  }
  const uint8_t* pixels = nullptr;
  int rows = 0;
  int cols = 0;
  // Only the pixels and the dimensions are asked of the record; its other parts are passed as
  // null.
  const int rc = qmx_fusion_qmximage_to_parts(record, length, &pixels, &rows, &cols, nullptr, nullptr, nullptr);
  if (rc != 0) return rc;
  if (pixels_out) *pixels_out = pixels;
  if (rows_out) *rows_out = rows;
  if (cols_out) *cols_out = cols;
  return 0;
}
