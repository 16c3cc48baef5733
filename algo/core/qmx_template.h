// The library's reference-counted byte buffer with a one-letter type code. Every
// extracted feature set, container and serialized multitemplate travels as one.
// A template owns a private copy of its bytes, or points at bytes that belong
// to someone else (then a release callback, if any, disposes of them).
#pragma once

#include <cstdint>

struct qmx_image;

typedef void (*qmx_template_release_fn)(void* context);

struct qmx_template {
  int32_t refcount;
  uint8_t* data;
  uint32_t length;
  uint32_t type;     // as stored; reads go through the alias table
  qmx_image* image;  // one reference held; NULL when none
  uint8_t external;  // 1: data is never freed by the template
  uint32_t read_only;
  qmx_template_release_fn release;
  void* release_context;
  void (*destroy)(qmx_template* tpl);
};

// Type codes (numbers and letters).
constexpr uint32_t QMX_TEMPLATE_ISO19794_2 = 1;
constexpr uint32_t QMX_TEMPLATE_ISO_COMPACT_CARD = 2;
constexpr uint32_t QMX_TEMPLATE_ANSI378 = 3;

// One {BER-TLV tag, type letter} pair of the parts of a fusion container.
struct qmx_template_part_tag {
  uint16_t tag;
  uint32_t type;
};

extern "C" {

extern const qmx_template_part_tag qmx_template_part_tags[5];

qmx_template* qmx_template_create(uint32_t type, const void* data, uint32_t length);
qmx_template* qmx_template_create_external_ex(uint32_t type, void* data, uint32_t length, int writable,
                                              qmx_template_release_fn release, void* release_context);
qmx_template* qmx_template_create_external(uint32_t type, const void* data, uint32_t length);
qmx_template* qmx_template_retain(qmx_template* tpl);
void qmx_template_release(qmx_template* tpl);
int32_t qmx_template_get_refcount(const qmx_template* tpl);
void qmx_template_destroy(qmx_template* tpl);

uint32_t qmx_template_get_type(const qmx_template* tpl);
void qmx_template_set_type(qmx_template* tpl, uint32_t type);
uint8_t* qmx_template_get_data(const qmx_template* tpl);
uint32_t qmx_template_get_size(const qmx_template* tpl);
int qmx_template_equal(const qmx_template* a, const qmx_template* b);
void qmx_template_set_image(qmx_template* tpl, qmx_image* image);
qmx_image* qmx_template_get_image(const qmx_template* tpl);
qmx_template* qmx_template_copy(const qmx_template* tpl);
int qmx_template_is_writable(const qmx_template* tpl);
void qmx_template_set_writable(qmx_template* tpl, int writable);

// Type code helpers.
uint32_t qmx_template_type_alias(uint32_t type);
uint32_t qmx_template_type_with_image(uint32_t type);
uint32_t qmx_template_type_without_image(uint32_t type);
int qmx_template_type_has_image(uint32_t type);

}  // extern "C"
