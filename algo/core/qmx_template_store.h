// The template store of a multitemplate: an ordered list of templates under
// integer keys, each with a list of small attributes, plus a list of global
// attributes; and its serialized form, the "QXMT" 'P' template that the
// trusted application keeps per finger.
//
// "QXMT" format, integers big-endian:
//   0  4  "QXMT"
//   4  1  0
//   5  1  version 1, 2 or 3 (written: 3)
//   6  1  number of templates, 255 = not given (written: 255)
//   7  1  number of global attributes
//   8  ... version 3: global attributes, then templates; versions 1 and 2:
//          templates, then global attributes.
// Template record: uint32 key, uint8 attribute count, uint8 type code, data
// length (uint16 in version 1, uint32 in 2 and 3), data, attributes.
// Attribute record: uint8 id, uint16 length, data.
// Version 3 only: after the last template the rest may be 0xFF filling; a key
// of 0xFFFFFFFF where a template would start ends the list. The in-memory key
// -1 is written as 0x80000000 and read back as -1.
#pragma once

#include <cstdint>

#include "lib_result.h"

struct qmx_template;

constexpr int32_t QMX_STORE_GLOBAL_KEY = INT32_MIN;  // addresses the global attributes
constexpr uint32_t QMX_STORE_MAX_TEMPLATES = 255;
constexpr uint32_t QMX_STORE_HEADER_SIZE = 8;
constexpr uint32_t QMX_STORE_MAX_ATTR_LIST = 65535;  // bytes of one attribute list

// Global attribute 1: the multitemplate's settings. Template attribute 1:
// alignment; template attribute 2: alignment group.
constexpr uint8_t QMX_ATTR_SETTINGS = 1;
constexpr uint8_t QMX_ATTR_ALIGNMENT = 1;
constexpr uint8_t QMX_ATTR_GROUP = 2;

// Results.
constexpr int QMX_STORE_FULL = LIB_ERR_UNSUPPORTED;      // 255 templates (also: not a 'P' template)
constexpr int QMX_STORE_ABSENT = LIB_ERR_NOT_FOUND;      // absent key or id

struct qmx_store_attr {
  qmx_store_attr* next;
  uint8_t id;
  uint16_t length;
  uint8_t* data;  // private copy
};

struct qmx_store_node {
  qmx_store_node* next;
  int32_t key;
  qmx_template* tpl;  // one reference held
  qmx_store_attr* attrs;
};

struct qmx_template_store {
  uint8_t count;
  qmx_store_node* first;
  qmx_store_attr* global_attrs;
};

extern "C" {

qmx_template_store* qmx_template_store_create(void);
void qmx_template_store_destroy(qmx_template_store* store);
uint8_t qmx_template_store_get_count(const qmx_template_store* store);

// 0; 2 key present or INT32_MIN (or a NULL argument); 1 already 255
// templates; 9 without memory. The template is retained.
int qmx_template_store_add(qmx_template_store* store, int32_t key, qmx_template* tpl);
// Key = one more than the largest present, at least 1 (2 when no key is left).
int qmx_template_store_add_auto(qmx_template_store* store, qmx_template* tpl, int32_t* key_out);
int qmx_template_store_remove(qmx_template_store* store, int32_t key);  // 0 or 6
int qmx_template_store_clear(qmx_template_store* store);                // 0; global attributes stay
int qmx_template_store_replace(qmx_template_store* store, qmx_template* tpl, int32_t key);
qmx_template* qmx_template_store_get(const qmx_template_store* store, int32_t key);  // retained
qmx_template* qmx_template_store_get_at(const qmx_template_store* store, uint32_t index, int32_t* key_out);
// From INT32_MIN the first key, from a key the next one: 1; 0 at the end or for an absent key.
int qmx_template_store_next_key(const qmx_template_store* store, int32_t* key);

// Attributes of a template (key) or the global list (QMX_STORE_GLOBAL_KEY).
// add: 0; 6 absent key; 2 id already there; 9 without memory. New
// attributes go to the front of the list.
int qmx_template_store_attr_add(qmx_template_store* store, int32_t key, uint8_t id, const void* data,
                                uint16_t length);
int qmx_template_store_attr_remove(qmx_template_store* store, int32_t key, uint8_t id);
// Gives the attribute new contents in its place, or adds it at the front:
// 0; 6 absent key; 9 without memory, the old contents kept.
int qmx_template_store_attr_set(qmx_template_store* store, int32_t key, uint8_t id, const void* data,
                                uint16_t length);
const uint8_t* qmx_template_store_attr_get(const qmx_template_store* store, int32_t key, uint8_t id,
                                           uint16_t* length_out);
// From id 0 the first id in list order, else the id after the given one: 1; 0 at the end.
int qmx_template_store_attr_next(const qmx_template_store* store, int32_t key, uint8_t* id);
// Copies one attribute of the key between stores: 0 when done or the source
// has none, else the add's code.
int qmx_template_store_attr_copy(const qmx_template_store* from, qmx_template_store* to, int32_t key, uint8_t id);

// Serialized form. parse: 0; 1 not a 'P' template; 2 NULL; 3 malformed; 9
// without memory. write: 0 and a new writable 'P' template; 2 a store that
// the format cannot hold; 9 without memory.
int qmx_multitemplate_parse(qmx_template* tpl, qmx_template_store** store_out);
int qmx_multitemplate_write(const qmx_template_store* store, qmx_template** template_out);
// As qmx_multitemplate_write, with the bytes placed where the caller wants
// them: place(context, size) gives `size` bytes (NULL: no memory), and the
// template made reads them in place, read-only, without owning them; when it
// is destroyed, release(context) is called (when release is not NULL). When
// no template comes back, release is not called: bytes that place gave stay
// the caller's.
typedef uint8_t* (*qmx_store_place_fn)(void* context, uint32_t size);
int qmx_multitemplate_write_placed(const qmx_template_store* store, qmx_store_place_fn place, void* context,
                                   void (*release)(void* context), qmx_template** template_out);
// Bytes the writer produces (UINT32_MAX when that does not fit 32 bits).
uint32_t qmx_multitemplate_serialized_size(const qmx_template_store* store);

}  // extern "C"
