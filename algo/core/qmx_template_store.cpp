/*
 * Keeps keyed templates, each with an attribute list, in a store, and converts the store to and
 * from a serialized 'P' template. A store is a singly linked list of nodes, each holding one
 * template reference and its own attributes. It also has one global attribute list, reached with
 * QMX_STORE_GLOBAL_KEY. Parsing reads versions 1 to 3 of the format into a fresh store, which is
 * destroyed on any error. Writing always emits version 3, with the global attributes first.
 * Lookups by key or index, and the next-key and next-attribute walks, all follow list order.
 */
#include "qmx_template_store.h"

#include <cstring>

#include "formats_matchers/fmt_bytes.h"
#include "qmx_template.h"

using qmx_fmt::get_be16;
using qmx_fmt::get_be32;
using qmx_fmt::put_be16;
using qmx_fmt::put_be32;

namespace {

// The five leading bytes of every serialized store, trailing zero included. After them, byte 5 is
// the version, byte 6 the declared count and byte 7 the global attribute count.
const uint8_t kMagic[5] = {'Q', 'X', 'M', 'T', 0};
constexpr uint8_t kWrittenVersion = 3;
// Written as the declared count; a version 3 reader then skips the count check.
constexpr uint8_t kCountNotGiven = 255;
// Each attribute is one id byte and a 16-bit big-endian length, followed by its value.
constexpr uint32_t kAttrHeaderSize = 3;
// Made of four 0xFF bytes, so the filling check in parse_store covers the marker too.
constexpr uint32_t kListEnd = 0xFFFFFFFFu;     // version 3: start of the filling
// The raw form of -1 would equal kListEnd, so key -1 is stored as 0x80000000 and read back as -1.
constexpr uint32_t kMinusOneKey = 0x80000000u;  // how key -1 is written

// ---- Attribute lists ----

void attr_free(qmx_store_attr* attr) {
  if (!attr) return;
  free(attr->data);
  free(attr);
}

void attr_list_free(qmx_store_attr* list) {
  while (list) {
    qmx_store_attr* next = list->next;
    attr_free(list);
    list = next;
  }
}

qmx_store_attr* attr_find(qmx_store_attr* list, uint8_t id) {
  for (; list; list = list->next) {
    if (list->id == id) return list;
  }
  return nullptr;
}

// Copies length bytes into a fresh buffer; data is read only when length is not 0.
qmx_store_attr* attr_new(uint8_t id, const void* data, uint16_t length) {
  qmx_store_attr* attr = static_cast<qmx_store_attr*>(malloc(sizeof(qmx_store_attr)));
  if (!attr) return nullptr;
  attr->data = static_cast<uint8_t*>(malloc(length));
  if (!attr->data) {
    free(attr);
    return nullptr;
  }
  if (length) memcpy(attr->data, data, length);
  attr->next = nullptr;
  attr->id = id;
  attr->length = length;
  return attr;
}

uint32_t attr_list_count(const qmx_store_attr* list) {
  uint32_t n = 0;
  for (; list; list = list->next) ++n;
  return n;
}

// Serialized bytes of a list. The 64-bit sum lets callers detect a total beyond 32 bits.
uint64_t attr_list_size(const qmx_store_attr* list) {
  uint64_t size = 0;
  for (; list; list = list->next) size += kAttrHeaderSize + list->length;
  return size;
}

// ---- Template nodes ----

qmx_store_node* node_find(const qmx_template_store* store, int32_t key, qmx_store_node** previous_out) {
  // Also reports the node before the match (NULL for the first node), so callers can unlink it.
  qmx_store_node* previous = nullptr;
  for (qmx_store_node* node = store ? store->first : nullptr; node; node = node->next) {
    if (node->key == key) {
      if (previous_out) *previous_out = previous;
      return node;
    }
    previous = node;
  }
  return nullptr;
}

void node_free(qmx_store_node* node) {
  attr_list_free(node->attrs);
  qmx_template_release(node->tpl);
  free(node);
}

// The list an attribute operation addresses: the global one or a template's.
qmx_store_attr** attr_list_of(qmx_template_store* store, int32_t key) {
  // Gives NULL for a NULL store or an unknown key; callers turn that into QMX_STORE_ABSENT.
  if (!store) return nullptr;
  if (key == QMX_STORE_GLOBAL_KEY) return &store->global_attrs;
  qmx_store_node* node = node_find(store, key, nullptr);
  return node ? &node->attrs : nullptr;
}

const qmx_store_attr* attr_list_const(const qmx_template_store* store, int32_t key) {
  qmx_store_attr** list = attr_list_of(const_cast<qmx_template_store*>(store), key);
  return list ? *list : nullptr;
}

// ---- Reading ----

struct Reader {
  const uint8_t* data;
  uint32_t size;
  uint32_t pos;
  // Every advance of pos is first checked against left(), so pos never passes size and this never
  // wraps.
  uint32_t left() const { return size - pos; }
};

// n attributes appended in the order read; a repeated id replaces the
// earlier one in its place.
int read_attr_list(Reader* r, uint32_t n, qmx_store_attr** list) {
  // Sums the bytes of this call's records; more than QMX_STORE_MAX_ATTR_LIST bytes rejects the
  // data.
  uint32_t total = 0;
  // New attributes go after any that are already in the list.
  qmx_store_attr** tail = list;
  while (*tail) tail = &(*tail)->next;
  for (uint32_t i = 0; i < n; ++i) {
    if (r->left() < kAttrHeaderSize) return LIB_ERR_BAD_FORMAT;
    const uint8_t id = r->data[r->pos];
    const uint16_t length = get_be16(r->data + r->pos + 1);
    // left() is at least kAttrHeaderSize here, so the subtraction cannot wrap.
    if (length > r->left() - kAttrHeaderSize) return LIB_ERR_BAD_FORMAT;
    total += kAttrHeaderSize + length;
    if (total > QMX_STORE_MAX_ATTR_LIST) return LIB_ERR_BAD_FORMAT;
    const uint8_t* value = r->data + r->pos + kAttrHeaderSize;
    r->pos += kAttrHeaderSize + length;
    qmx_store_attr* attr = attr_new(id, value, length);
    if (!attr) return LIB_ERR_NO_MEMORY;
    // A repeated id keeps the first record's place but takes the new value, so the last value read
    // wins.
    qmx_store_attr* earlier = attr_find(*list, id);
    if (earlier) {
      free(earlier->data);
      earlier->data = attr->data;
      earlier->length = attr->length;
      free(attr);
    } else {
      *tail = attr;
      tail = &attr->next;
    }
  }
  return LIB_OK;
}

void release_source(void* source) { qmx_template_release(static_cast<qmx_template*>(source)); }

// The template records, appended to the store. Stops early (version 3) at
// the filling or the end of the data.
int read_templates(Reader* r, qmx_template* source, uint8_t version, uint32_t declared, qmx_template_store* store) {
  // Version 1 records have an 8-byte header with a 16-bit length. Later versions use 10 bytes: a
  // 4-byte key, the attribute count, the type and a 32-bit length.
  const uint32_t header = version == 1 ? 8 : 10;
  qmx_store_node** tail = &store->first;
  uint32_t read = 0;
  while (read < declared) {
    if (r->left() < header) {
      // Version 3 may end right after its records, with no marker or filling.
      if (version == 3) break;
      return LIB_ERR_BAD_FORMAT;
    }
    const uint8_t* p = r->data + r->pos;
    const uint32_t raw_key = get_be32(p);
    // Example: FF FF FF FF where a key would start ends the list. pos stays before those bytes, so
    // the filling check reads them.
    if (version == 3 && raw_key == kListEnd) break;
    const int32_t key = raw_key == kMinusOneKey ? -1 : static_cast<int32_t>(raw_key);
    const uint8_t attr_count = p[4];
    const uint8_t type = p[5];
    const uint32_t length = version == 1 ? get_be16(p + 6) : get_be32(p + 6);
    r->pos += header;
    if (length > r->left()) return LIB_ERR_BAD_FORMAT;
    // Two records of one key would make every key lookup ambiguous.
    if (node_find(store, key, nullptr)) return LIB_ERR_BAD_FORMAT;
    const uint8_t* value = r->data + r->pos;
    qmx_template* tpl;
    // A writable source gets private copies. Otherwise each template points into the source bytes
    // and holds a reference to the source, which release_source drops when that template is
    // destroyed.
    if (qmx_template_is_writable(source)) {
      tpl = qmx_template_create(type, value, length);
    } else {
      // A view into the serialized data, which it keeps alive.
      tpl = qmx_template_create_external_ex(type, const_cast<uint8_t*>(value), length, 0, release_source,
                                            qmx_template_retain(source));
      // When the view cannot be made, the reference taken for it is dropped again.
      if (!tpl) qmx_template_release(source);
    }
    if (!tpl) return LIB_ERR_NO_MEMORY;
    qmx_store_node* node = static_cast<qmx_store_node*>(malloc(sizeof(qmx_store_node)));
    if (!node) {
      qmx_template_release(tpl);
      return LIB_ERR_NO_MEMORY;
    }
    node->next = nullptr;
    node->key = key;
    node->tpl = tpl;
    node->attrs = nullptr;
    *tail = node;
    tail = &node->next;
    // The node is linked and counted before its attributes are read, so after a later error the
    // store still owns it and frees it on destroy. declared is one byte, so the count fits.
    store->count = static_cast<uint8_t>(++read);
    r->pos += length;
    if (int rc = read_attr_list(r, attr_count, &node->attrs)) return rc;
  }
  return LIB_OK;
}

int parse_store(qmx_template* tpl, qmx_template_store* store) {
  Reader r{tpl->data, tpl->length, 0};
  // Data of 7 bytes or fewer, or with other leading five bytes, is not a store.
  if (r.size <= 7 || !r.data || memcmp(r.data, kMagic, sizeof(kMagic)) != 0) return LIB_ERR_BAD_FORMAT;
  const uint8_t version = r.data[5];
  const uint8_t declared = r.data[6];
  const uint8_t globals = r.data[7];
  if (version == 0 || version > 3) return LIB_ERR_BAD_FORMAT;
  r.pos = QMX_STORE_HEADER_SIZE;
  // Version 3, and earlier versions with no templates, put the global attributes right after the
  // header. An earlier version with templates puts them after the last record.
  if (version == 3 || declared == 0) {
    if (int rc = read_attr_list(&r, globals, &store->global_attrs)) return rc;
    if (version != 3) return LIB_OK;  // bytes after the attributes are ignored
  }
  if (int rc = read_templates(&r, tpl, version, declared, store)) return rc;
  if (version != 3) return read_attr_list(&r, globals, &store->global_attrs);
  // Version 3 must end in 0xFF bytes only, which covers the end marker. Example: records followed
  // by FF FF FF FF FF pass, but a trailing 00 fails.
  for (uint32_t i = r.pos; i < r.size; ++i) {
    if (r.data[i] != 0xFF) return LIB_ERR_BAD_FORMAT;
  }
  // A declared count other than 255 must match the number of records read.
  if (declared != kCountNotGiven && declared != store->count) return LIB_ERR_BAD_FORMAT;
  return LIB_OK;
}

// ---- Writing ----

uint8_t* write_attr_list(uint8_t* p, const qmx_store_attr* list) {
  for (; list; list = list->next) {
    p[0] = list->id;
    put_be16(p + 1, list->length);
    if (list->length) memcpy(p + kAttrHeaderSize, list->data, list->length);
    p += kAttrHeaderSize + list->length;
  }
  return p;
}

uint64_t serialized_size(const qmx_template_store* store) {
  // Always sized for version 3 records with 10-byte headers, as write_store emits them.
  uint64_t size = QMX_STORE_HEADER_SIZE + attr_list_size(store->global_attrs);
  for (const qmx_store_node* node = store->first; node; node = node->next) {
    size += 10u + static_cast<uint64_t>(qmx_template_get_size(node->tpl)) + attr_list_size(node->attrs);
  }
  return size;
}

// What the format can hold: counts and type codes of one byte.
bool writable_store(const qmx_template_store* store) {
  // Types are read through the alias, so the aliased code is the one that gets written.
  if (attr_list_count(store->global_attrs) > 255) return false;
  for (const qmx_store_node* node = store->first; node; node = node->next) {
    if (attr_list_count(node->attrs) > 255 || qmx_template_get_type(node->tpl) > 0xFF) return false;
  }
  return true;
}

}  // namespace

// ---- Store ----

qmx_template_store* qmx_template_store_create(void) {
  qmx_template_store* store = static_cast<qmx_template_store*>(malloc(sizeof(qmx_template_store)));
  if (!store) return nullptr;
  store->count = 0;
  store->first = nullptr;
  store->global_attrs = nullptr;
  return store;
}

void qmx_template_store_destroy(qmx_template_store* store) {
  if (!store) return;
  qmx_template_store_clear(store);
  attr_list_free(store->global_attrs);
  free(store);
}

uint8_t qmx_template_store_get_count(const qmx_template_store* store) { return store ? store->count : 0; }

int qmx_template_store_add(qmx_template_store* store, int32_t key, qmx_template* tpl) {
  // Duplicate keys and the global key are refused before the capacity check. The node goes at the
  // tail and takes its own reference, so the caller still releases tpl.
  if (!store || !tpl || key == QMX_STORE_GLOBAL_KEY) return LIB_ERR_BAD_ARGUMENT;
  qmx_store_node** tail = &store->first;
  for (; *tail; tail = &(*tail)->next) {
    if ((*tail)->key == key) return LIB_ERR_BAD_ARGUMENT;
  }
  if (store->count >= QMX_STORE_MAX_TEMPLATES) return QMX_STORE_FULL;
  qmx_store_node* node = static_cast<qmx_store_node*>(malloc(sizeof(qmx_store_node)));
  if (!node) return LIB_ERR_NO_MEMORY;
  node->next = nullptr;
  node->key = key;
  node->tpl = qmx_template_retain(tpl);
  node->attrs = nullptr;
  *tail = node;
  store->count++;
  return LIB_OK;
}

int qmx_template_store_add_auto(qmx_template_store* store, qmx_template* tpl, int32_t* key_out) {
  if (!store) return LIB_ERR_BAD_ARGUMENT;
  // Starts at 0, so the first key in an empty store is 1 and negative keys never lower the result.
  // Example: keys 3, -1 and 7 give 8.
  int32_t largest = 0;
  for (const qmx_store_node* node = store->first; node; node = node->next) {
    if (node->key > largest) largest = node->key;
  }
  if (largest == INT32_MAX) return LIB_ERR_BAD_ARGUMENT;  // no key left above the largest
  const int32_t key = largest + 1;
  if (key_out) *key_out = key;
  return qmx_template_store_add(store, key, tpl);
}

int qmx_template_store_remove(qmx_template_store* store, int32_t key) {
  qmx_store_node* previous = nullptr;
  qmx_store_node* node = node_find(store, key, &previous);
  // Unlinking frees the node's attributes and releases its template reference.
  if (!node) return QMX_STORE_ABSENT;
  if (previous) {
    previous->next = node->next;
  } else {
    store->first = node->next;
  }
  node_free(node);
  store->count--;
  return LIB_OK;
}

int qmx_template_store_clear(qmx_template_store* store) {
  if (!store) return LIB_OK;
  while (store->first) {
    qmx_store_node* node = store->first;
    store->first = node->next;
    node_free(node);
  }
  store->count = 0;
  return LIB_OK;
}

int qmx_template_store_replace(qmx_template_store* store, qmx_template* tpl, int32_t key) {
  if (!tpl) return LIB_ERR_BAD_ARGUMENT;
  qmx_store_node* node = node_find(store, key, nullptr);
  if (!node) return QMX_STORE_ABSENT;
  // Passing the same template again changes nothing. Otherwise the new one is retained and the old
  // reference dropped; the attributes stay with the key.
  if (node->tpl != tpl) {
    qmx_template_retain(tpl);
    qmx_template_release(node->tpl);
    node->tpl = tpl;
  }
  return LIB_OK;
}

qmx_template* qmx_template_store_get(const qmx_template_store* store, int32_t key) {
  qmx_store_node* node = node_find(store, key, nullptr);
  // Returns a new reference, which the caller must release.
  return node ? qmx_template_retain(node->tpl) : nullptr;
}

qmx_template* qmx_template_store_get_at(const qmx_template_store* store, uint32_t index, int32_t* key_out) {
  // The index counts in list order; like qmx_template_store_get, this returns a new reference.
  uint32_t i = 0;
  for (qmx_store_node* node = store ? store->first : nullptr; node; node = node->next, ++i) {
    if (i == index) {
      if (key_out) *key_out = node->key;
      return qmx_template_retain(node->tpl);
    }
  }
  return nullptr;
}

int qmx_template_store_next_key(const qmx_template_store* store, int32_t* key) {
  if (!store || !key || !store->first) return 0;
  // QMX_STORE_GLOBAL_KEY starts the walk at the first key. The result is 0 after the last key or
  // for a key not in the store. Example: with keys 4 and 9, the global key gives 4, then 4 gives
  // 9, then 0.
  if (*key == QMX_STORE_GLOBAL_KEY) {
    *key = store->first->key;
    return 1;
  }
  qmx_store_node* node = node_find(store, *key, nullptr);
  if (!node || !node->next) return 0;
  *key = node->next->key;
  return 1;
}

// ---- Attributes ----

int qmx_template_store_attr_add(qmx_template_store* store, int32_t key, uint8_t id, const void* data,
                                uint16_t length) {
  // Adds at the front of the list, so the new attribute comes first in later walks and in the
  // written form. An id already present is refused, not replaced.
  qmx_store_attr** list = attr_list_of(store, key);
  if (!list) return QMX_STORE_ABSENT;
  if (attr_find(*list, id) || (length && !data)) return LIB_ERR_BAD_ARGUMENT;
  qmx_store_attr* attr = attr_new(id, data, length);
  if (!attr) return LIB_ERR_NO_MEMORY;
  attr->next = *list;
  *list = attr;
  return LIB_OK;
}

int qmx_template_store_attr_set(qmx_template_store* store, int32_t key, uint8_t id, const void* data,
                                uint16_t length) {
  qmx_store_attr** list = attr_list_of(store, key);
  if (!list) return QMX_STORE_ABSENT;
  // An absent id is added. A present one gets its new buffer before the old one is freed, so a
  // failed allocation keeps the old value.
  qmx_store_attr* old = attr_find(*list, id);
  if (!old) return qmx_template_store_attr_add(store, key, id, data, length);
  if (length && !data) return LIB_ERR_BAD_ARGUMENT;
  uint8_t* copy = static_cast<uint8_t*>(malloc(length));
  if (!copy) return LIB_ERR_NO_MEMORY;
  if (length) memcpy(copy, data, length);
  free(old->data);
  old->data = copy;
  old->length = length;
  return LIB_OK;
}

int qmx_template_store_attr_remove(qmx_template_store* store, int32_t key, uint8_t id) {
  qmx_store_attr** link = attr_list_of(store, key);
  if (!link) return QMX_STORE_ABSENT;
  for (; *link; link = &(*link)->next) {
    if ((*link)->id == id) {
      qmx_store_attr* attr = *link;
      *link = attr->next;
      attr_free(attr);
      return LIB_OK;
    }
  }
  return QMX_STORE_ABSENT;
}

const uint8_t* qmx_template_store_attr_get(const qmx_template_store* store, int32_t key, uint8_t id,
                                           uint16_t* length_out) {
  const qmx_store_attr* attr = attr_find(const_cast<qmx_store_attr*>(attr_list_const(store, key)), id);
  if (length_out) *length_out = attr ? attr->length : 0;
  return attr ? attr->data : nullptr;
}

int qmx_template_store_attr_next(const qmx_template_store* store, int32_t key, uint8_t* id) {
  const qmx_store_attr* list = attr_list_const(store, key);
  if (!id || !list) return 0;
  const qmx_store_attr* next = list;
  // An id of 0 starts at the first attribute; an id not in the list ends the walk.
  if (*id != 0) {
    const qmx_store_attr* current = attr_find(const_cast<qmx_store_attr*>(list), *id);
    next = current ? current->next : nullptr;
  }
  if (!next) return 0;
  *id = next->id;
  return 1;
}

int qmx_template_store_attr_copy(const qmx_template_store* from, qmx_template_store* to, int32_t key, uint8_t id) {
  uint16_t length = 0;
  // An attribute missing in from is no error. The key must exist in to, and an id already there is
  // refused.
  const uint8_t* data = qmx_template_store_attr_get(from, key, id, &length);
  if (!data) return LIB_OK;
  return qmx_template_store_attr_add(to, key, id, data, length);
}

// ---- Serialized form ----

uint32_t qmx_multitemplate_serialized_size(const qmx_template_store* store) {
  if (!store) return 0;
  const uint64_t size = serialized_size(store);
  // Clamps to 0xFFFFFFFF; qmx_multitemplate_write refuses a store of that size.
  return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
}

int qmx_multitemplate_parse(qmx_template* tpl, qmx_template_store** store_out) {
  if (store_out) *store_out = nullptr;
  if (!tpl || !store_out) return LIB_ERR_BAD_ARGUMENT;
  // Only type 'P' is parsed; any other type returns QMX_STORE_FULL.
  if (qmx_template_get_type(tpl) != 'P') return QMX_STORE_FULL;
  qmx_template_store* store = qmx_template_store_create();
  if (!store) return LIB_ERR_NO_MEMORY;
  // Parsed templates may point into the bytes of tpl and keep tpl alive through their references.
  const int rc = parse_store(tpl, store);
  if (rc != LIB_OK) {
    qmx_template_store_destroy(store);
    return rc;
  }
  *store_out = store;
  return LIB_OK;
}

namespace {

// The serialized store into `buffer` of serialized_size(store) bytes.
void write_store(const qmx_template_store* store, uint8_t* buffer) {
  // Writes a version 3 header with count 255, then the global attributes, then each record
  // followed by its attributes.
  memcpy(buffer, kMagic, sizeof(kMagic));
  buffer[5] = kWrittenVersion;
  buffer[6] = kCountNotGiven;
  buffer[7] = static_cast<uint8_t>(attr_list_count(store->global_attrs));
  uint8_t* p = write_attr_list(buffer + QMX_STORE_HEADER_SIZE, store->global_attrs);
  for (const qmx_store_node* node = store->first; node; node = node->next) {
    const uint32_t length = qmx_template_get_size(node->tpl);
    put_be32(p, node->key == -1 ? kMinusOneKey : static_cast<uint32_t>(node->key));
    p[4] = static_cast<uint8_t>(attr_list_count(node->attrs));
    p[5] = static_cast<uint8_t>(qmx_template_get_type(node->tpl));
    put_be32(p + 6, length);
    if (length) memcpy(p + 10, qmx_template_get_data(node->tpl), length);
    p = write_attr_list(p + 10 + length, node->attrs);
  }
}

}  // namespace

int qmx_multitemplate_write(const qmx_template_store* store, qmx_template** template_out) {
  if (template_out) *template_out = nullptr;
  if (!store || !template_out) return LIB_ERR_BAD_ARGUMENT;
  const uint64_t size = serialized_size(store);
  // Sizes beyond 32 bits, and counts or types that do not fit a byte, are refused before
  // allocating.
  if (size > 0xFFFFFFFFu || !writable_store(store)) return LIB_ERR_BAD_ARGUMENT;
  uint8_t* buffer = static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
  if (!buffer) return LIB_ERR_NO_MEMORY;
  write_store(store, buffer);
  // The template points at the buffer and frees it through its release callback, with the buffer
  // as context. The result is marked writable.
  qmx_template* result =
      qmx_template_create_external_ex('P', buffer, static_cast<uint32_t>(size), 1, free, buffer);
  if (!result) {
    free(buffer);
    return LIB_ERR_NO_MEMORY;
  }
  *template_out = result;
  return LIB_OK;
}

int qmx_multitemplate_write_placed(const qmx_template_store* store, qmx_store_place_fn place, void* context,
                                   void (*release)(void* context), qmx_template** template_out) {
  if (template_out) *template_out = nullptr;
  if (!store || !place || !template_out) return LIB_ERR_BAD_ARGUMENT;
  const uint64_t size = serialized_size(store);
  if (size > 0xFFFFFFFFu || !writable_store(store)) return LIB_ERR_BAD_ARGUMENT;
  // The caller's place function supplies size bytes. release(context) runs when the template is
  // destroyed, and the result is read only.
  uint8_t* buffer = place(context, static_cast<uint32_t>(size));
  if (!buffer) return LIB_ERR_NO_MEMORY;
  write_store(store, buffer);
  qmx_template* result =
      qmx_template_create_external_ex('P', buffer, static_cast<uint32_t>(size), 0, release, context);
  if (!result) return LIB_ERR_NO_MEMORY;
  *template_out = result;
  return LIB_OK;
}
