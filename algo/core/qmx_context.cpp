/*
 * Keeps a reference-counted context of keyed values, each with its own destroy function, and
 * builds integer settings, a probe memo and parameter accessors on top of it. Integer properties
 * live in a list stored under QMX_CONTEXT_KEY_PROPERTIES; with a NULL context they live in one
 * process-wide default list. Reads fall back from the context's list to the default list. The
 * probe memo is another context item that holds a few values per kind, each tagged with the bytes
 * it came from; it is opened before use and closed after. The file also maps result codes through
 * a fixed table and sorts arrays of any element size with a gapped insertion sort.
 */
#include "qmx_context.h"

#include <cstdlib>
#include <cstring>

#include "qmx_object.h"
#include "qmx_params.h"

// Every call made with a NULL context shares this list, and every context reads it as the
// fallback. It is created by the first such set.
qmx_property_list* g_qmx_default_properties = nullptr;

namespace {

// Linear scan from the front. Since set_item removes any old entry of the key first, at most one
// item matches.
qmx_context_item* context_find(qmx_context* context, int32_t key) {
  for (qmx_context_item* item = context->first; item; item = item->next) {
    if (item->key == key) return item;
  }
  return nullptr;
}

void property_free(qmx_property* property) {
  free(property->key);
  free(property);
}

// The list that a set works on; created when missing (*created = true). NULL: no memory.
qmx_property_list* property_list_for_write(qmx_context* context, bool* created) {
  *created = false;
  // With a context, a new list is stored as a context item whose destroy function is
  // qmx_property_list_destroy; if storing fails, the list is freed and NULL reports no memory.
  // Without a context, the new list becomes the default list directly.
  qmx_property_list* list =
      context ? static_cast<qmx_property_list*>(qmx_context_get_item(context, QMX_CONTEXT_KEY_PROPERTIES))
              : g_qmx_default_properties;
  if (list) return list;
  *created = true;
  list = static_cast<qmx_property_list*>(malloc(sizeof(qmx_property_list)));
  if (!list) return nullptr;
  list->first = nullptr;
  list->last = nullptr;
  list->count = 0;
  if (!context) {
    g_qmx_default_properties = list;
  } else if (qmx_context_set_item(context, list, QMX_CONTEXT_KEY_PROPERTIES, qmx_property_list_destroy) == 0) {
    free(list);
    return nullptr;
  }
  return list;
}

}  // namespace

qmx_context* qmx_context_create(void) {
  qmx_context* context = static_cast<qmx_context*>(malloc(sizeof(qmx_context)));
  if (!context) return nullptr;
  context->refcount = 1;
  context->first = nullptr;
  context->last = nullptr;
  context->count = 0;
  context->destroy = qmx_context_destroy;
  return context;
}

qmx_context* qmx_context_retain(qmx_context* context) { return qmx_object_retain(context); }

// Either way the caller gets one reference of its own to release.
qmx_context* qmx_context_retain_or_create(qmx_context* context) {
  return context ? qmx_context_retain(context) : qmx_context_create();
}

void qmx_context_release(qmx_context* context) { qmx_object_release(context); }

void qmx_context_destroy(qmx_context* context) {
  if (!context) return;
  // Items are taken from the front one at a time. Each value goes to its destroy function, if it
  // has one, before the item is freed.
  while (qmx_context_item* item = context->first) {
    qmx_chain_unlink(context, item);
    if (item->destroy) item->destroy(item->value);
    free(item);
  }
  free(context);
}

void* qmx_context_get_item(qmx_context* context, int32_t key) {
  if (!context) return nullptr;
  qmx_context_item* item = context_find(context, key);
  return item ? item->value : nullptr;
}

// Returns the item count after insertion, which is at least 1, so only 0 means failure (no context
// or no memory).
int32_t qmx_context_set_item(qmx_context* context, void* value, int32_t key, qmx_context_value_destroy destroy) {
  if (!context) return 0;
  // The new item is allocated before the old one goes, so that a failure leaves
  // the stored value in place; a value stored again under its own key is
  // never handed to a destroy function.
  qmx_context_item* item = static_cast<qmx_context_item*>(malloc(sizeof(qmx_context_item)));
  if (!item) return 0;
  if (qmx_context_item* old = context_find(context, key)) {
    qmx_chain_unlink(context, old);
    if (old->destroy && old->value != value) old->destroy(old->value);
    free(old);
  }
  item->key = key;
  item->value = value;
  item->destroy = destroy;
  qmx_chain_push_front(context, item);
  return context->count;
}

// Removing a key that is not stored does nothing.
void qmx_context_remove_item(qmx_context* context, int32_t key) {
  if (!context) return;
  qmx_context_item* item = context_find(context, key);
  if (!item) return;
  qmx_chain_unlink(context, item);
  if (item->destroy) item->destroy(item->value);
  free(item);
}

namespace {

// The probe's memo: a value and the bytes it came from per kind, for a few
// kinds (the verifiers of one stage may each keep one); a slot is empty
// while its value is NULL.
struct memo_slot {
  uint32_t kind;
  // The length and the bytes together are the tag that a lookup must match exactly.
  uint32_t length;
  uint8_t* bytes;
  void* value;
  void (*free_value)(void* value);
};

constexpr int kMemoSlots = 4;

struct probe_memo {
  memo_slot slots[kMemoSlots];
};

// Leaves the slot zeroed, which is the empty state because value becomes NULL.
void memo_slot_empty(memo_slot* slot) {
  if (slot->value) slot->free_value(slot->value);
  free(slot->bytes);
  *slot = {};
}

void probe_memo_destroy(void* value) {
  auto* memo = static_cast<probe_memo*>(value);
  for (memo_slot& slot : memo->slots) memo_slot_empty(&slot);
  free(memo);
}

}  // namespace

// Storing a memo under the key replaces any memo already open, and probe_memo_destroy frees the
// old memo's slots and values. calloc leaves every slot empty.
int qmx_context_open_probe_memo(qmx_context* context) {
  auto* memo = static_cast<probe_memo*>(calloc(1, sizeof(probe_memo)));
  if (!memo) return LIB_ERR_NO_MEMORY;
  if (qmx_context_set_item(context, memo, QMX_CONTEXT_KEY_PROBE_MEMO, probe_memo_destroy) == 0) {
    free(memo);
    return LIB_ERR_NO_MEMORY;
  }
  return LIB_OK;
}

void qmx_context_close_probe_memo(qmx_context* context) {
  qmx_context_remove_item(context, QMX_CONTEXT_KEY_PROBE_MEMO);
}

// Only the first filled slot of the kind is checked, since keeping never leaves two slots of one
// kind. A different length or different bytes give NULL rather than a further search. A NULL
// context, a closed memo, or NULL bytes with a nonzero length also give NULL.
const void* qmx_context_probe_memo(qmx_context* context, uint32_t kind, const uint8_t* bytes, uint32_t length) {
  const auto* memo = static_cast<const probe_memo*>(qmx_context_get_item(context, QMX_CONTEXT_KEY_PROBE_MEMO));
  if (!memo || (length && !bytes)) return nullptr;
  for (const memo_slot& slot : memo->slots) {
    if (!slot.value || slot.kind != kind) continue;
    if (slot.length != length) return nullptr;
    return length == 0 || memcmp(slot.bytes, bytes, length) == 0 ? slot.value : nullptr;
  }
  return nullptr;
}

int qmx_context_keep_in_probe_memo(qmx_context* context, uint32_t kind, const uint8_t* bytes, uint32_t length,
                                   void* value, void (*free_value)(void* value)) {
  auto* memo = static_cast<probe_memo*>(qmx_context_get_item(context, QMX_CONTEXT_KEY_PROBE_MEMO));
  if (!memo) return LIB_ERR_UNSUPPORTED;
  if (!value || !free_value || (length && !bytes)) return LIB_ERR_BAD_ARGUMENT;
  // A zero length still gets a one-byte block, so a filled slot always holds a non-NULL copy.
  uint8_t* copy = static_cast<uint8_t*>(malloc(length ? length : 1));
  if (!copy) return LIB_ERR_NO_MEMORY;
  if (length) memcpy(copy, bytes, length);
  // The slot of the kind, else an empty one, else the last.
  memo_slot* slot = nullptr;
  for (memo_slot& s : memo->slots)
    if (s.value && s.kind == kind) slot = &s;
  for (memo_slot& s : memo->slots)
    if (!slot && !s.value) slot = &s;
  // When other kinds fill every slot, the last slot is evicted, so a fifth kind keeps replacing
  // slot 3.
  if (!slot) slot = &memo->slots[kMemoSlots - 1];
  // The chosen slot frees its old value and bytes first; the memo then owns the new copy and
  // value.
  memo_slot_empty(slot);
  *slot = {kind, length, copy, value, free_value};
  return LIB_OK;
}

void* qmx_context_get_algorithm(qmx_context* context) {
  return qmx_context_get_item(context, QMX_CONTEXT_KEY_ALGORITHM);
}

// Keys are compared exactly with strcmp; a NULL list or key gives NULL.
qmx_property* qmx_property_list_find(qmx_property_list* list, const char* key) {
  if (!list || !key) return nullptr;
  for (qmx_property* property = list->first; property; property = property->next) {
    if (strcmp(property->key, key) == 0) return property;
  }
  return nullptr;
}

int qmx_context_set_int(qmx_context* context, const char* key, int32_t value) {
  if (!key) return LIB_ERR_NO_MEMORY;
  bool created = false;
  qmx_property_list* list = property_list_for_write(context, &created);
  if (!list) return LIB_ERR_NO_MEMORY;
  if (qmx_property* found = qmx_property_list_find(list, key)) {
    // A locked property refuses new values; an unlocked one is overwritten in place with no
    // allocation.
    if (found->locked) return QMX_ERR_LOCKED;
    found->value = value;
    return LIB_OK;
  }
  qmx_property* property = static_cast<qmx_property*>(malloc(sizeof(qmx_property)));
  size_t length = strlen(key) + 1;
  char* copy = static_cast<char*>(malloc(length));
  if (!property || !copy) {
    free(property);
    free(copy);
    // A list made for this property alone goes again: a failed set changes nothing.
    if (created) qmx_context_clear_ints(context);
    return LIB_ERR_NO_MEMORY;
  }
  memcpy(copy, key, length);
  property->key = copy;
  property->value = value;
  property->locked = 0;
  qmx_chain_push_front(list, property);
  return LIB_OK;
}

// The context's list is searched before the default list. A locked property found in either gives
// default_value and stops the search. Example: key locked at 5 in the context and 7 in the default
// list gives default_value, not 7.
int32_t qmx_context_get_int(qmx_context* context, const char* key, int32_t default_value) {
  if (context) {
    auto* own = static_cast<qmx_property_list*>(qmx_context_get_item(context, QMX_CONTEXT_KEY_PROPERTIES));
    if (qmx_property* property = qmx_property_list_find(own, key)) {
      return property->locked ? default_value : property->value;
    }
  }
  if (qmx_property* property = qmx_property_list_find(g_qmx_default_properties, key)) {
    return property->locked ? default_value : property->value;
  }
  return default_value;
}

int qmx_context_set_int_default(qmx_context* context, const char* key, int32_t default_value) {
  // Writes the effective value into the writable list. An existing context value is kept, a value
  // found only in the default list is copied into the context, and otherwise default_value is
  // stored.
  return qmx_context_set_int(context, key, qmx_context_get_int(context, key, default_value));
}

// Only the writable list is searched, so with a context an entry of the same key in the default
// list stays.
void qmx_context_remove_int(qmx_context* context, const char* key) {
  qmx_property_list* list =
      context ? static_cast<qmx_property_list*>(qmx_context_get_item(context, QMX_CONTEXT_KEY_PROPERTIES))
              : g_qmx_default_properties;
  qmx_property* property = qmx_property_list_find(list, key);
  if (!property) return;
  qmx_chain_unlink(list, property);
  property_free(property);
}

// With a context, the whole list item is removed, and its destroy function frees every property.
// Without one, the global pointer is cleared before the list is freed.
void qmx_context_clear_ints(qmx_context* context) {
  if (context) {
    qmx_context_remove_item(context, QMX_CONTEXT_KEY_PROPERTIES);
    return;
  }
  qmx_property_list* list = g_qmx_default_properties;
  g_qmx_default_properties = nullptr;
  qmx_property_list_destroy(list);
}

// The walk advances only through first; last and count are not updated because the list itself is
// freed afterwards.
void qmx_property_list_destroy(void* value) {
  auto* list = static_cast<qmx_property_list*>(value);
  if (!list) return;
  while (qmx_property* property = list->first) {
    list->first = property->next;
    property_free(property);
  }
  free(list);
}

// Each accessor passes a fixed parameter id to qmx_param_set or qmx_param_get with the same
// context.
int qmx_context_set_sensor_type(qmx_context* context, int32_t value) {
  return qmx_param_set(context, QMX_PARAM_ALGORITHM_SENSOR_TYPE, value);
}
int32_t qmx_context_get_sensor_type(qmx_context* context) {
  return qmx_param_get(context, QMX_PARAM_ALGORITHM_SENSOR_TYPE);
}
int qmx_context_set_sensor_size(qmx_context* context, int32_t value) {
  return qmx_param_set(context, QMX_PARAM_ALGORITHM_SENSOR_SIZE, value);
}
int32_t qmx_context_get_sensor_size(qmx_context* context) {
  return qmx_param_get(context, QMX_PARAM_ALGORITHM_SENSOR_SIZE);
}
int qmx_context_set_360(qmx_context* context, int32_t value) {
  return qmx_param_set(context, QMX_PARAM_ALGORITHM_360, value);
}
int32_t qmx_context_get_360(qmx_context* context) { return qmx_param_get(context, QMX_PARAM_ALGORITHM_360); }
int qmx_context_set_slice_rows(qmx_context* context, int32_t value) {
  return qmx_param_set(context, QMX_PARAM_SLICE_ROWS, value);
}
int32_t qmx_context_get_slice_rows(qmx_context* context) { return qmx_param_get(context, QMX_PARAM_SLICE_ROWS); }

// Codes outside 0..32 give LIB_ERR_OTHER; negative codes are caught too, because the cast makes
// them large unsigned values.
int qmx_result_code(int code) {
  static const uint8_t kMap[33] = {0,  4,  7,  17, 3,  3,  13, 17, 17, 9,  17, 17, 5,  1,  2,  14, 8,
                                   17, 17, 17, 17, 17, 17, 17, 17, 4,  4,  17, 17, 17, 17, 17, 17};
  uint32_t index = static_cast<uint32_t>(code);
  return index < sizeof(kMap) ? kMap[index] : int{LIB_ERR_OTHER};
}

// The gaps run downward and end at 1, so the last pass is a plain insertion sort. Gaps not below
// count are skipped: a count of 10 uses 7, 3 and 1.
void qmx_shell_sort(void* base, size_t count, size_t size, qmx_compare_fn compare) {
  static const size_t kGaps[] = {1391376, 463792, 198768, 86961, 33936, 13776, 4592, 1968,
                                 861,     336,    112,    48,    21,    7,     3,     1};
  if (!base || !compare || size == 0 || count < 2) return;
  auto* bytes = static_cast<uint8_t*>(base);
  // Elements are swapped eight bytes at a time only when the base address and the element size are
  // both multiples of 8; otherwise they are swapped byte by byte.
  bool words = reinterpret_cast<uintptr_t>(base) % 8 == 0 && size % 8 == 0;
  for (size_t gap : kGaps) {
    if (gap >= count) continue;
    for (size_t i = gap; i < count; ++i) {
      // j stops before it would drop below gap, so the unsigned index never wraps.
      for (size_t j = i; j >= gap; j -= gap) {
        uint8_t* lower = bytes + (j - gap) * size;
        uint8_t* upper = bytes + j * size;
        // The inner loop stops at the first pair already in order, and elements that compare equal
        // are not swapped.
        if (compare(lower, upper) <= 0) break;
        if (words) {
          for (size_t k = 0; k < size; k += 8) {
            uint64_t a;
            uint64_t b;
            memcpy(&a, lower + k, 8);
            memcpy(&b, upper + k, 8);
            memcpy(lower + k, &b, 8);
            memcpy(upper + k, &a, 8);
          }
        } else {
          for (size_t k = 0; k < size; ++k) {
            uint8_t t = lower[k];
            lower[k] = upper[k];
            upper[k] = t;
          }
        }
      }
    }
  }
}

const char* qmx_product_number(void) { return "QXB4402000"; }
const char* qmx_product_revision(void) { return "T3C11/2"; }
uint32_t qmx_library_version(void) { return 0x03020B02u; }
