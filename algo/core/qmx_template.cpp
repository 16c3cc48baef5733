/*
 * Builds, shares and frees templates, and maps their type codes. A template either owns a malloc'd
 * copy of its bytes or, when external, points at bytes it never frees. In that case an optional
 * release callback disposes of them on destroy. Reference counting goes through the shared
 * qmx_object helpers, with qmx_template_destroy as the hook. A template also holds one reference
 * to any attached image. Type reads pass through an alias table, while writes store the code as
 * given.
 */
#include "qmx_template.h"

#include <cstring>

#include "qmx_image.h"
#include "qmx_object.h"

const qmx_template_part_tag qmx_template_part_tags[5] = {
    {0xC1, 'B'}, {0xC5, 'M'}, {0xC6, 'O'}, {0xC7, 'Q'}, {0xC8, 'S'}};

namespace {

// Common constructor: count 1, owned and writable, with no image or callback. The external
// creators then mark their views.
qmx_template* template_new(uint32_t type, uint8_t* data, uint32_t length) {
  qmx_template* tpl = static_cast<qmx_template*>(malloc(sizeof(qmx_template)));
  if (!tpl) return nullptr;
  tpl->refcount = 1;
  tpl->data = data;
  tpl->length = length;
  tpl->type = type;
  tpl->image = nullptr;
  tpl->external = 0;
  tpl->read_only = 0;
  tpl->release = nullptr;
  tpl->release_context = nullptr;
  tpl->destroy = qmx_template_destroy;
  return tpl;
}

}  // namespace

// Copies length bytes, or zero-fills them when data is NULL, so the template always owns its
// buffer.
qmx_template* qmx_template_create(uint32_t type, const void* data, uint32_t length) {
  uint8_t* copy = static_cast<uint8_t*>(malloc(length));
  if (!copy) return nullptr;
  if (length) {
    if (data) {
      memcpy(copy, data, length);
    } else {
      memset(copy, 0, length);
    }
  }
  qmx_template* tpl = template_new(type, copy, length);
  if (!tpl) free(copy);
  return tpl;
}

qmx_template* qmx_template_create_external_ex(uint32_t type, void* data, uint32_t length, int writable,
                                              qmx_template_release_fn release, void* release_context) {
  qmx_template* tpl = template_new(type, static_cast<uint8_t*>(data), length);
  if (!tpl) return nullptr;
  tpl->external = 1;
  tpl->read_only = writable ? 0 : 1;
  tpl->release = release;
  tpl->release_context = release_context;
  return tpl;
}

qmx_template* qmx_template_create_external(uint32_t type, const void* data, uint32_t length) {
  // Not writable: the bytes are only ever read through this template.
  return qmx_template_create_external_ex(type, const_cast<void*>(data), length, 0, nullptr, nullptr);
}

qmx_template* qmx_template_retain(qmx_template* tpl) { return qmx_object_retain(tpl); }

void qmx_template_release(qmx_template* tpl) { qmx_object_release(tpl); }

int32_t qmx_template_get_refcount(const qmx_template* tpl) { return qmx_object_refcount(tpl); }

// The release callback runs first; then an owned buffer is freed and the image reference is
// dropped.
void qmx_template_destroy(qmx_template* tpl) {
  if (!tpl) return;
  if (tpl->release) tpl->release(tpl->release_context);
  if (!tpl->external) free(tpl->data);
  qmx_image_release(tpl->image);
  free(tpl);
}

// Older codes read as their current ones. Example: a stored type 5 reads back as 2, and 'I' or 'J'
// read back as 'C'.
uint32_t qmx_template_type_alias(uint32_t type) {
  switch (type) {
    case 4: return 1;
    case 5: return 2;
    case 6: return 3;
    case 'I':
    case 'J': return 'C';
    default: return type;
  }
}

uint32_t qmx_template_get_type(const qmx_template* tpl) { return tpl ? qmx_template_type_alias(tpl->type) : 0; }

void qmx_template_set_type(qmx_template* tpl, uint32_t type) {
  if (tpl) tpl->type = type;
}

uint8_t* qmx_template_get_data(const qmx_template* tpl) { return tpl ? tpl->data : nullptr; }

uint32_t qmx_template_get_size(const qmx_template* tpl) { return tpl ? tpl->length : 0; }

int qmx_template_equal(const qmx_template* a, const qmx_template* b) {
  if (!a || !b) return 0;
  if (a->length != b->length) return 0;
  // Equal lengths with no bytes, or with the same buffer, count as equal without comparing.
  if (a->length == 0 || a->data == b->data) return 1;
  return memcmp(a->data, b->data, a->length) == 0 ? 1 : 0;
}

void qmx_template_set_image(qmx_template* tpl, qmx_image* image) {
  // Returning early when this image is already attached keeps the release below from dropping its
  // last reference before the retain.
  if (!tpl || tpl->image == image) return;
  qmx_image_release(tpl->image);
  tpl->image = qmx_image_retain(image);
}

qmx_image* qmx_template_get_image(const qmx_template* tpl) { return tpl ? tpl->image : nullptr; }

// The copy always owns its bytes, even when made from an external template, and it keeps the
// stored type code rather than its alias.
qmx_template* qmx_template_copy(const qmx_template* tpl) {
  if (!tpl) return nullptr;
  qmx_template* copy = qmx_template_create(tpl->type, tpl->data, tpl->length);
  if (copy) qmx_template_set_image(copy, tpl->image);
  return copy;
}

int qmx_template_is_writable(const qmx_template* tpl) { return tpl && tpl->read_only == 0 ? 1 : 0; }

void qmx_template_set_writable(qmx_template* tpl, int writable) {
  if (tpl) tpl->read_only = writable ? 0 : 1;
}

// Only 'C' and 'J' have with-image forms ('H' and 'K'); qmx_template_type_without_image maps them
// back.
uint32_t qmx_template_type_with_image(uint32_t type) {
  if (type == 'C') return 'H';
  if (type == 'J') return 'K';
  return type;
}

uint32_t qmx_template_type_without_image(uint32_t type) {
  if (type == 'H') return 'C';
  if (type == 'K') return 'J';
  return type;
}

int qmx_template_type_has_image(uint32_t type) { return type == 'H' || type == 'K' ? 1 : 0; }
