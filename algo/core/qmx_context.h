// The algorithm context: a reference-counted list of keyed items, one of which
// (key 8) is the list of integer properties "qmx.*" that tune extraction,
// matching, enrolment and identification. Also the small services that the
// whole library shares: the map of lower-layer result codes, a shell sort with
// a comparator, and the product number, revision and version word.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib_result.h"

struct qmx_context;
struct qmx_context_item;

typedef void (*qmx_context_value_destroy)(void* value);

struct qmx_context_item {
  int32_t key;
  void* value;
  qmx_context_value_destroy destroy;  // called with the value when the item goes; may be NULL
  qmx_context_item* next;             // towards older items
  qmx_context_item* previous;         // towards newer items
};

struct qmx_context {
  int32_t refcount;
  qmx_context_item* first;  // most recently inserted
  qmx_context_item* last;   // oldest
  int32_t count;
  void (*destroy)(qmx_context* context);
};

struct qmx_property {
  qmx_property* next;      // towards older properties
  qmx_property* previous;  // towards newer properties
  int32_t locked;          // a locked property refuses writes and reads as the caller's default
  char* key;               // heap copy including the NUL
  int32_t value;
};

struct qmx_property_list {
  qmx_property* first;
  qmx_property* last;
  int32_t count;
};

// Item keys used across the system.
constexpr int32_t QMX_CONTEXT_KEY_PROPERTIES = 8;
constexpr int32_t QMX_CONTEXT_KEY_ENROL_SESSION = 9;
constexpr int32_t QMX_CONTEXT_KEY_ALGORITHM = 11;
constexpr int32_t QMX_CONTEXT_KEY_PROBE_MEMO = 12;
constexpr int32_t QMX_CONTEXT_KEY_WRAPPER = 192;

// Library result codes that this module produces.
constexpr int QMX_ERR_LOCKED = LIB_ERR_BAD_FORMAT;    // the item is held by another owner

extern "C" {

// Properties set without a context (and the fallback of every get).
extern qmx_property_list* g_qmx_default_properties;

// Context and items.
qmx_context* qmx_context_create(void);
qmx_context* qmx_context_retain(qmx_context* context);
qmx_context* qmx_context_retain_or_create(qmx_context* context);
void qmx_context_release(qmx_context* context);
void qmx_context_destroy(qmx_context* context);
void* qmx_context_get_item(qmx_context* context, int32_t key);
// Stores value under key, replacing the item of that key. Returns the new item
// count, or 0 when nothing was stored (NULL context, or no memory: then the old
// item and its value stay as they were and the caller keeps the new value).
int32_t qmx_context_set_item(qmx_context* context, void* value, int32_t key, qmx_context_value_destroy destroy);
void qmx_context_remove_item(qmx_context* context, int32_t key);
void* qmx_context_get_algorithm(qmx_context* context);

// The probe's memo. While identification compares the probe with the
// candidates' templates at one stage, a verifier may keep a value that it
// works out from the probe's bytes alone (the probe's decoded map) for the
// stage's next comparison instead of working it out again for every
// template. Identification opens the memo before a stage's comparisons and
// closes it after them, the value going with it; outside, nothing is kept.
// The bytes the value came from are kept beside it, and it is handed out for
// the same bytes only.
//
// Opens the memo, empty. 0; 9 without memory, when nothing will be kept.
int qmx_context_open_probe_memo(qmx_context* context);
void qmx_context_close_probe_memo(qmx_context* context);
// The value kept under `kind` for exactly `length` bytes equal to `bytes`,
// or NULL.
const void* qmx_context_probe_memo(qmx_context* context, uint32_t kind, const uint8_t* bytes, uint32_t length);
// Keeps `value` under `kind` for a copy of the bytes in place of what the
// memo kept under that kind (values of up to four kinds are kept side by
// side; a fifth kind takes the place of the last); the memo frees it with
// free_value. 0; 1 when no memo is open, 2
// for a missing argument and 9 without memory: then nothing is kept and the
// value is still the caller's.
int qmx_context_keep_in_probe_memo(qmx_context* context, uint32_t kind, const uint8_t* bytes, uint32_t length,
                                   void* value, void (*free_value)(void* value));

// Integer properties. Results: 0, 3 locked, 9 out of memory.
int qmx_context_set_int(qmx_context* context, const char* key, int32_t value);
int32_t qmx_context_get_int(qmx_context* context, const char* key, int32_t default_value);
int qmx_context_set_int_default(qmx_context* context, const char* key, int32_t default_value);
void qmx_context_remove_int(qmx_context* context, const char* key);
void qmx_context_clear_ints(qmx_context* context);
void qmx_property_list_destroy(void* list);
// The property with exactly this key, or NULL (list may be NULL).
qmx_property* qmx_property_list_find(qmx_property_list* list, const char* key);

// Accessors of fixed keys.
int qmx_context_set_sensor_type(qmx_context* context, int32_t value);
int32_t qmx_context_get_sensor_type(qmx_context* context);
int qmx_context_set_sensor_size(qmx_context* context, int32_t value);
int32_t qmx_context_get_sensor_size(qmx_context* context);
int qmx_context_set_360(qmx_context* context, int32_t value);
int32_t qmx_context_get_360(qmx_context* context);
int qmx_context_set_slice_rows(qmx_context* context, int32_t value);
int32_t qmx_context_get_slice_rows(qmx_context* context);

// Shared services.
int qmx_result_code(int code);
typedef int (*qmx_compare_fn)(const void* a, const void* b);
void qmx_shell_sort(void* base, size_t count, size_t size, qmx_compare_fn compare);
const char* qmx_product_number(void);
const char* qmx_product_revision(void);
uint32_t qmx_library_version(void);

}  // extern "C"
