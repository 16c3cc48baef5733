/*
 * Creates, configures, serializes and queries a finger's multitemplate. multitemplate_alloc gives
 * every object its defaults (refcount 1, one catch-all quota, random state 1, the coverage
 * strategy), and both qmx_multitemplate_create and qmx_multitemplate_read build on it. The
 * capacity, flags, size limit and quotas live in fields, are written into the store's global
 * settings attribute by qmx_multitemplate_write_settings before each serialization, and are read
 * back by apply_settings when a serialized form is read. The victim choice and drop hook are
 * function pointers that the strategy setters install and an update calls. The aligned-template
 * queries walk the store's node list and read each node's alignment and group attributes.
 */
#include "qmx_multitemplate.h"
#include "qmx_multitemplate_internal.h"

#include <cstring>

#include "formats_matchers/fmt_bytes.h"
#include "lib_result.h"
#include "qmx_context.h"
#include "qmx_crc32.h"
#include "qmx_object.h"
#include "qmx_params.h"
#include "qmx_template.h"
#include "qmx_template_store.h"
#include "qmx_transform.h"

using qmx_fmt::get_be16;
using qmx_fmt::get_be32;
using qmx_fmt::put_be32;

namespace {

// Added to running_size by qmx_on_drop_refund, together with the template's data size.
constexpr uint32_t kCandidateOverhead = 23;  // serialized bytes of a stored template besides its data
// Coverage cells are 20 pixels on a side. For example, x from 45 to 97 gives cells starting at 40,
// 60 and 80.
constexpr int32_t kCell = 20;                // coverage cells, pixels at 500 dpi

// ---- Store attributes of one template ----

struct Alignment {
  int16_t dx = 0;
  int16_t dy = 0;
  uint8_t angle = 0;
  uint8_t flags = 0;
};

// Attribute 1; shorter than 6 bytes reads as flags 0 and the identity.
Alignment read_alignment(const qmx_template_store* store, int32_t key) {
  // Starts as dx 0, dy 0, angle 0, flags 0, and stays so when the attribute is missing or shorter
  // than 6 bytes. Bytes past the sixth are ignored.
  Alignment a;
  uint16_t length = 0;
  const uint8_t* p = qmx_template_store_attr_get(store, key, QMX_ATTR_ALIGNMENT, &length);
  if (p && length >= QMX_ALIGNMENT_ATTR_SIZE) {
    a.dx = static_cast<int16_t>(get_be16(p));
    a.dy = static_cast<int16_t>(get_be16(p + 2));
    a.angle = p[4];
    a.flags = p[5];
  }
  return a;
}

// Attribute 2; missing reads as no group.
uint8_t read_group(const qmx_template_store* store, int32_t key) {
  uint16_t length = 0;
  const uint8_t* p = qmx_template_store_attr_get(store, key, QMX_ATTR_GROUP, &length);
  // An attribute of length 0 counts as missing, giving 255.
  return p && length ? p[0] : QMX_GROUP_NONE;
}

bool has_group_attr(const qmx_template_store* store, int32_t key) {
  uint16_t length = 0;
  return qmx_template_store_attr_get(store, key, QMX_ATTR_GROUP, &length) && length > 0;
}

// Templates stored and none with a group attribute (data of older releases).
bool store_is_ungrouped(const qmx_template_store* store) {
  // A NULL or empty store gives false, so an empty multitemplate is never marked ungrouped.
  if (!store || !store->first) return false;
  for (const qmx_store_node* node = store->first; node; node = node->next) {
    if (has_group_attr(store, node->key)) return false;
  }
  return true;
}

// ---- Object ----

qmx_multitemplate* multitemplate_alloc() {
  // Zeroing first leaves every field not set below at 0: capacity 0, max_size 0 (no limit),
  // favoured key 0, running totals 0.
  qmx_multitemplate* mt = static_cast<qmx_multitemplate*>(malloc(sizeof(qmx_multitemplate)));
  if (!mt) return nullptr;
  memset(mt, 0, sizeof(qmx_multitemplate));
  mt->refcount = 1;
  // One catch-all entry {type 0, 255}, so the quota table is never empty.
  mt->quotas[0] = {0, QMX_QUOTA_UNLIMITED};
  mt->quota_count = 1;
  // xorshift never leaves a state of 0, so the state starts at 1.
  mt->random_state = 1;
  mt->destroy = qmx_multitemplate_destroy;
  qmx_multitemplate_use_coverage(mt);
  return mt;
}

// Reads the settings attribute into the fields; false when it is of an
// unknown settings version or its quota count is out of range.
bool apply_settings(qmx_multitemplate* mt) {
  uint16_t length = 0;
  const uint8_t* s = qmx_template_store_attr_get(mt->store, QMX_STORE_GLOBAL_KEY, QMX_ATTR_SETTINGS, &length);
  // No attribute, or one of 6 bytes or fewer, keeps the defaults and succeeds. With 7 to 20 bytes
  // only capacity, flags and max_size are read, and the quotas stay as allocated. The marker byte
  // and bytes 7-8 are never checked.
  if (!s || length <= 6) return true;
  mt->capacity = s[0];
  // Byte 2 = 3 sets both update_enabled and flag0; 2 sets only update_enabled.
  mt->update_enabled = (s[2] >> 1) & 1;
  mt->flag0 = s[2] & 1;
  mt->max_size = get_be32(s + 3);
  if (length <= 20) return true;
  // Versions below 2 are refused; higher versions are read like version 2.
  if (s[9] < QMX_SETTINGS_VERSION) return false;
  // A quota list must end in the entries that hold it; none, or more than
  // there are slots for, would leave pruning without a catch-all.
  if (s[10] == 0 || s[10] > QMX_MULTITEMPLATE_MAX_QUOTAS) return false;
  mt->quota_count = s[10];
  // All five slots are copied whatever the count. Length above 20 guarantees that byte 20, the
  // last one read, is present.
  for (int i = 0; i < QMX_MULTITEMPLATE_MAX_QUOTAS; ++i) mt->quotas[i] = {s[11 + 2 * i], s[12 + 2 * i]};
  return true;
}

// ---- Victim choice ----

bool choosable(const qmx_update_candidate* c, uint8_t group) {
  // Only candidates in the KEPT state (4), in the given group and not pinned can be victims.
  return c->state == QMX_CANDIDATE_KEPT && c->group == group && !c->pinned;
}

// The xorshift64* generator. Its state must stay nonzero, which alloc and
// qmx_multitemplate_seed_random ensure.
uint64_t xorshift64_star(uint64_t* state) {
  uint64_t x = *state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  *state = x;
  return x * 0x2545F4914F6CDD1DULL;
}

// ---- Strategy table ----

void install(qmx_multitemplate* mt, qmx_choose_victim_fn choose, qmx_on_drop_fn on_drop) {
  if (!mt) return;
  mt->choose_victim = choose;
  mt->on_drop = on_drop;
}

}  // namespace

// ---- Life ----

qmx_multitemplate* qmx_multitemplate_create(uint8_t capacity) {
  // capacity overrides the zero from alloc, and dynamic update and flag0 start enabled.
  qmx_multitemplate* mt = multitemplate_alloc();
  if (!mt) return nullptr;
  mt->store = qmx_template_store_create();
  mt->capacity = capacity;
  mt->update_enabled = 1;
  mt->flag0 = 1;
  // The settings attribute is written at once, so even an empty store carries it. Any failure
  // frees the object and the store.
  if (!mt->store || qmx_multitemplate_write_settings(mt, 0) != 0) {
    qmx_multitemplate_destroy(mt);
    return nullptr;
  }
  return mt;
}

qmx_multitemplate* qmx_multitemplate_retain(qmx_multitemplate* mt) { return qmx_object_retain(mt); }

void qmx_multitemplate_release(qmx_multitemplate* mt) { qmx_object_release(mt); }

// Frees the store and the object directly, whatever the refcount.
void qmx_multitemplate_destroy(qmx_multitemplate* mt) {
  if (!mt) return;
  qmx_template_store_destroy(mt->store);
  free(mt);
}

// ---- Settings ----

int qmx_multitemplate_set_quotas(qmx_multitemplate* mt, const qmx_quota_request* entries, uint32_t n) {
  // At most 4 caller entries, because one slot is kept for the catch-all. Too many, a NULL mt, or
  // n > 0 with NULL entries gives LIB_ERR_BAD_ARGUMENT and leaves the quotas unchanged.
  if (!mt || n > QMX_MULTITEMPLATE_MAX_QUOTAS - 1 || (n && !entries)) return LIB_ERR_BAD_ARGUMENT;
  memset(mt->quotas, 0, sizeof(mt->quotas));
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t quota = static_cast<uint8_t>(entries[i].quota);
    // A quota of 0 means unlimited: {'C', 0} is stored as {'C', 255}. Other quotas keep only their
    // low byte.
    mt->quotas[i] = {entries[i].type, entries[i].quota == 0 ? QMX_QUOTA_UNLIMITED : quota};
  }
  // The catch-all goes right after the caller's entries. With n = 2 it sits in slot 2 and
  // quota_count becomes 3.
  mt->quotas[n] = {0, QMX_QUOTA_UNLIMITED};
  mt->quota_count = static_cast<uint8_t>(n + 1);
  return 0;
}

void qmx_multitemplate_set_max_size(qmx_multitemplate* mt, uint32_t bytes) {
  if (mt) mt->max_size = bytes;
}

void qmx_multitemplate_set_favoured_key(qmx_multitemplate* mt, int32_t key) {
  if (mt) mt->favoured_key = key;
}

void qmx_multitemplate_set_probe_quality(qmx_multitemplate* mt, int32_t value) {
  if (mt) mt->probe_quality = value;
}

void qmx_multitemplate_set_probe_area(qmx_multitemplate* mt, int32_t value) {
  if (mt) mt->probe_area = value;
}

qmx_template_store* qmx_multitemplate_get_store(const qmx_multitemplate* mt) { return mt ? mt->store : nullptr; }
uint8_t qmx_multitemplate_get_capacity(const qmx_multitemplate* mt) { return mt ? mt->capacity : 0; }
uint8_t qmx_multitemplate_get_update_enabled(const qmx_multitemplate* mt) { return mt ? mt->update_enabled : 0; }

int qmx_multitemplate_write_settings(qmx_multitemplate* mt, int hide_update) {
  if (!mt || !mt->store) return LIB_ERR_BAD_ARGUMENT;
  uint8_t s[QMX_SETTINGS_SIZE] = {};
  s[0] = mt->capacity;
  s[1] = QMX_SETTINGS_MARKER;
  // Bit 1 is update_enabled, cleared when hide_update is set; bit 0 is flag0. Update 1 and flag0 1
  // give 3, or 1 when hidden.
  s[2] = static_cast<uint8_t>(((hide_update ? 0 : mt->update_enabled) & 1) * 2 + (mt->flag0 & 1));
  put_be32(s + 3, mt->max_size);
  s[9] = QMX_SETTINGS_VERSION;
  s[10] = mt->quota_count;
  for (int i = 0; i < QMX_MULTITEMPLATE_MAX_QUOTAS; ++i) {
    // Only the low byte of each type code is stored.
    s[11 + 2 * i] = static_cast<uint8_t>(mt->quotas[i].type);
    s[12 + 2 * i] = mt->quotas[i].quota;
  }
  return qmx_template_store_attr_set(mt->store, QMX_STORE_GLOBAL_KEY, QMX_ATTR_SETTINGS, s, sizeof(s));
}

// ---- Strategies ----

void qmx_multitemplate_use_coverage(qmx_multitemplate* mt) { install(mt, qmx_victim_coverage, qmx_on_drop_unplace); }
void qmx_multitemplate_use_random(qmx_multitemplate* mt) { install(mt, qmx_victim_random, qmx_on_drop_unplace); }
void qmx_multitemplate_use_first(qmx_multitemplate* mt) { install(mt, qmx_victim_first, qmx_on_drop_unplace); }
void qmx_multitemplate_use_coverage_refund(qmx_multitemplate* mt) {
  install(mt, qmx_victim_coverage, qmx_on_drop_refund);
}

void qmx_multitemplate_select_strategy(qmx_context* context, qmx_multitemplate* mt, int32_t caller_value) {
  if (!mt) return;
  int32_t value = qmx_param_get(context, QMX_PARAM_DYNUPDATE_FAST);
  // The substitution happens once. A caller_value of 4 stays 4 and selects the first-choosable
  // strategy.
  if (value == QMX_STRATEGY_CALLER) value = caller_value;
  // Records the resolved value. 2 installs random choice, 3 or 4 first choice, and any other value
  // coverage.
  mt->strategy = value;
  if (value == QMX_STRATEGY_RANDOM) {
    qmx_multitemplate_use_random(mt);
  } else if (value == QMX_STRATEGY_FIRST || value == QMX_STRATEGY_CALLER) {
    qmx_multitemplate_use_first(mt);
  } else {
    qmx_multitemplate_use_coverage(mt);
  }
}

void qmx_on_drop_unplace(qmx_multitemplate*, qmx_update_candidate* candidate) {
  if (candidate) candidate->state = QMX_CANDIDATE_UNPLACED;
}

void qmx_on_drop_refund(qmx_multitemplate* mt, qmx_update_candidate* candidate) {
  if (mt && candidate) {
    // Gives the candidate's serialized size (data plus 23 bytes) back to running_size before
    // marking it unplaced.
    mt->running_size += static_cast<int32_t>(qmx_template_get_size(candidate->tpl) + kCandidateOverhead);
  }
  qmx_on_drop_unplace(mt, candidate);
}

void qmx_multitemplate_seed_random(qmx_multitemplate* mt, qmx_update_candidate* const* candidates, uint32_t count) {
  if (!mt) return;
  uint32_t crc = 0;
  // The seed comes from the last candidate's data, so the same newest template always yields the
  // same sequence of random choices. A NULL list, a count of 0 or a NULL last entry gives a CRC of
  // 0.
  if (candidates && count && candidates[count - 1]) {
    const qmx_template* newest = candidates[count - 1]->tpl;
    crc = qmx_crc32(qmx_template_get_data(newest), qmx_template_get_size(newest));
  }
  mt->random_state = crc ? crc : 1;
}

qmx_update_candidate* qmx_victim_random(qmx_multitemplate* mt, const qmx_update_group* groups, uint32_t group_count,
                                        qmx_update_candidate* const* candidates, uint32_t count) {
  if (!mt || !groups || !candidates) return nullptr;
  // Groups are tried from last to first. The first group with any choosable candidate supplies the
  // victim, and no other group is looked at.
  for (uint32_t g = group_count; g-- > 0;) {
    const uint8_t group = groups[g].index;
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) n += choosable(candidates[i], group) ? 1 : 0;
    if (n == 0) continue;
    // Counts the choosable candidates, then returns the pick-th of them in candidate order. With n
    // = 3 and pick = 1, the second choosable candidate is returned. Each call draws the generator
    // at most once.
    uint64_t pick = xorshift64_star(&mt->random_state) % n;
    for (uint32_t i = 0; i < count; ++i) {
      if (choosable(candidates[i], group) && pick-- == 0) return candidates[i];
    }
  }
  return nullptr;
}

qmx_update_candidate* qmx_victim_first(qmx_multitemplate* mt, const qmx_update_group* groups, uint32_t group_count,
                                       qmx_update_candidate* const* candidates, uint32_t count) {
  if (!mt || !groups || !candidates) return nullptr;
  // Same group order as the random choice, taking the earliest choosable candidate.
  for (uint32_t g = group_count; g-- > 0;) {
    for (uint32_t i = 0; i < count; ++i) {
      if (choosable(candidates[i], groups[g].index)) return candidates[i];
    }
  }
  return nullptr;
}

uint32_t qmx_candidates_coverage(qmx_update_candidate* const* candidates, uint32_t count, uint32_t skip) {
  bool any = false;
  int32_t min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (i == skip) continue;
    const qmx_update_candidate* c = candidates[i];
    for (uint32_t k = 0; k < c->point_count; ++k) {
      const int32_t x = c->points[k].x;
      const int32_t y = c->points[k].y;
      // The first point sets all four bounds, because `any` is still false.
      if (!any || x < min_x) min_x = x;
      if (!any || x > max_x) max_x = x;
      if (!any || y < min_y) min_y = y;
      if (!any || y > max_y) max_y = y;
      any = true;
    }
  }
  // No points at all, or a failed allocation below, gives 0 covered cells.
  if (!any) return 0;
  // Cell origins at the box minimum rounded toward zero to the cell size.
  const int32_t origin_x = min_x / kCell * kCell;
  const int32_t origin_y = min_y / kCell * kCell;
  const int32_t across = (max_x / kCell * kCell + kCell - origin_x) / kCell;
  const int32_t down = (max_y / kCell * kCell + kCell - origin_y) / kCell;
  // One bit a cell: points spread over the whole int16 range still fit.
  const uint32_t cells = static_cast<uint32_t>(across) * static_cast<uint32_t>(down);
  // One bit per cell, rounded up by a spare byte.
  uint8_t* marks = static_cast<uint8_t*>(malloc(cells / 8 + 1));
  if (!marks) return 0;
  memset(marks, 0, cells / 8 + 1);
  uint32_t covered = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (i == skip) continue;
    const qmx_update_candidate* c = candidates[i];
    for (uint32_t k = 0; k < c->point_count; ++k) {
      int32_t cx = (c->points[k].x - origin_x) / kCell;
      int32_t cy = (c->points[k].y - origin_y) / kCell;
      // Clamping keeps every cell index inside the bitset.
      cx = cx < 0 ? 0 : (cx >= across ? across - 1 : cx);
      cy = cy < 0 ? 0 : (cy >= down ? down - 1 : cy);
      const uint32_t cell = static_cast<uint32_t>(cy) * static_cast<uint32_t>(across) + static_cast<uint32_t>(cx);
      const uint8_t bit = static_cast<uint8_t>(1u << (cell & 7));
      // A cell is counted only the first time it is marked, so the result is the number of
      // distinct cells.
      covered += (marks[cell >> 3] & bit) ? 0 : 1;
      marks[cell >> 3] |= bit;
    }
  }
  free(marks);
  return covered;
}

qmx_update_candidate* qmx_victim_coverage(qmx_multitemplate*, const qmx_update_group* groups, uint32_t group_count,
                                          qmx_update_candidate* const* candidates, uint32_t count) {
  if (!groups || !candidates || group_count == 0) return nullptr;
  // The largest group; a group without members gives way to any later one.
  uint32_t best = 0;
  for (uint32_t g = 1; g < group_count; ++g) {
    // Members {0, 3, 3} choose group 1: it replaces the empty group 0, and group 2 is not larger.
    // Members {2, 0, 5} choose group 2.
    if (groups[g].members > groups[best].members || groups[best].members == 0) best = g;
  }
  const uint8_t group = groups[best].index;
  qmx_update_candidate* victim = nullptr;
  uint32_t best_coverage = 0;
  for (uint32_t i = 0; i < count; ++i) {
    qmx_update_candidate* c = candidates[i];
    // Candidates are filtered by state and group alone.
    if (c->state != QMX_CANDIDATE_KEPT || c->group != group) continue;
    // The candidate whose removal leaves the most covered; the later one on a tie.
    const uint32_t coverage = qmx_candidates_coverage(candidates, count, i);
    if (!victim || coverage >= best_coverage) {
      victim = c;
      best_coverage = coverage;
    }
  }
  return victim;
}

// ---- Serialized form ----

qmx_template* qmx_multitemplate_serialize(qmx_multitemplate* mt, int hide_update) {
  // Writing the settings first makes the serialized form carry the current fields. A hidden update
  // bit stays cleared in the store's attribute until the next write.
  if (!mt || qmx_multitemplate_write_settings(mt, hide_update) != 0) return nullptr;
  qmx_template* result = nullptr;
  // The writer's return code is not used; result stays NULL when writing fails.
  qmx_multitemplate_write(mt->store, &result);
  return result;
}

qmx_multitemplate* qmx_multitemplate_read(qmx_template* tpl, int* code) {
  int unused = 0;
  // rc refers to the caller's code when one is given, otherwise to a local.
  int& rc = code ? *code : unused;
  rc = LIB_ERR_BAD_ARGUMENT;
  if (!tpl) return nullptr;
  qmx_template_store* store = nullptr;
  // A parse failure returns the parser's own code.
  rc = qmx_multitemplate_parse(tpl, &store);
  if (rc != 0) return nullptr;
  qmx_multitemplate* mt = multitemplate_alloc();
  if (!mt) {
    qmx_template_store_destroy(store);
    rc = LIB_ERR_NO_MEMORY;
    return nullptr;
  }
  mt->store = store;
  if (!apply_settings(mt)) {
    // Destroying the object also frees the store it now holds.
    qmx_multitemplate_destroy(mt);
    rc = LIB_ERR_BAD_FORMAT;
    return nullptr;
  }
  mt->ungrouped = store_is_ungrouped(store) ? 1 : 0;
  return mt;
}

qmx_multitemplate* qmx_multitemplate_deserialize(qmx_template* tpl) { return qmx_multitemplate_read(tpl, nullptr); }

qmx_multitemplate* qmx_multitemplate_duplicate(qmx_multitemplate* mt) {
  // Copies through the serialized form, so only stored data and settings carry over. Strategy,
  // running totals, favoured key, probe values and random state come out with alloc defaults.
  // Serializing also rewrites the source's settings attribute.
  qmx_template* serialized = qmx_multitemplate_serialize(mt, 0);
  qmx_multitemplate* copy = qmx_multitemplate_deserialize(serialized);
  qmx_template_release(serialized);
  return copy;
}

int qmx_multitemplate_equal(qmx_multitemplate* a, qmx_multitemplate* b) {
  // Compares serialized bytes. If either serialization fails, the result is 0.
  qmx_template* sa = qmx_multitemplate_serialize(a, 0);
  qmx_template* sb = qmx_multitemplate_serialize(b, 0);
  const int equal = sa && sb && qmx_template_equal(sa, sb) ? 1 : 0;
  qmx_template_release(sa);
  qmx_template_release(sb);
  return equal;
}

void qmx_multitemplate_refresh_ungrouped(qmx_multitemplate* mt) {
  // Only ever sets the flag; it is never cleared here.
  if (mt && store_is_ungrouped(mt->store)) mt->ungrouped = 1;
}

// ---- Aligned templates ----

namespace {

uint32_t count_flagged(const qmx_multitemplate* mt, bool unaligned) {
  if (!mt || !mt->store) return 0;
  uint32_t n = 0;
  for (const qmx_store_node* node = mt->store->first; node; node = node->next) {
    // Only the unaligned bit is tested, so templates added in the dynamic-update mode count as
    // aligned here, although in_main_group leaves them out.
    const bool flagged = (read_alignment(mt->store, node->key).flags & QMX_ALIGN_FLAG_UNALIGNED) != 0;
    n += flagged == unaligned ? 1 : 0;
  }
  return n;
}

bool in_main_group(const qmx_template_store* store, int32_t key) {
  // The main group excludes templates with the unaligned or the dynamic flag.
  return (read_alignment(store, key).flags & (QMX_ALIGN_FLAG_UNALIGNED | QMX_ALIGN_FLAG_DYNAMIC)) == 0;
}

// The node's transform (new) and group; false when the transform cannot be made.
bool node_alignment(const qmx_template_store* store, const qmx_store_node* node, qmx_transform** transform_out,
                    uint8_t* group_out) {
  // The transform is made only when asked for. If it fails, group_out is left untouched.
  if (transform_out) {
    const Alignment a = read_alignment(store, node->key);
    *transform_out = qmx_transform_create_500dpi(a.dx, a.dy, a.angle);
    if (!*transform_out) return false;
  }
  if (group_out) *group_out = read_group(store, node->key);
  return true;
}

}  // namespace

const qmx_store_node* qmx_multitemplate_aligned_after(const qmx_multitemplate* mt, const qmx_store_node* node) {
  if (!mt || !mt->store) return nullptr;
  // A NULL node starts at the first node; otherwise the search continues after the given one.
  for (node = node ? node->next : mt->store->first; node; node = node->next) {
    if (in_main_group(mt->store, node->key)) return node;
  }
  return nullptr;
}

qmx_transform* qmx_multitemplate_node_transform(const qmx_multitemplate* mt, const qmx_store_node* node) {
  qmx_transform* transform = nullptr;
  return mt && node && node_alignment(mt->store, node, &transform, nullptr) ? transform : nullptr;
}

const qmx_store_node* qmx_multitemplate_aligned_node(const qmx_multitemplate* mt, uint32_t index) {
  if (!mt || !mt->store) return nullptr;
  for (const qmx_store_node* node = mt->store->first; node; node = node->next) {
    // The index counts main-group nodes only. Index 0 is the first such node, however many others
    // come before it.
    if (in_main_group(mt->store, node->key) && index-- == 0) return node;
  }
  return nullptr;
}

uint32_t qmx_multitemplate_count_aligned(const qmx_multitemplate* mt) { return count_flagged(mt, false); }

uint32_t qmx_multitemplate_count_unaligned(const qmx_multitemplate* mt) { return count_flagged(mt, true); }

uint32_t qmx_multitemplate_aligned_percent(const qmx_multitemplate* mt) {
  if (!mt || mt->capacity == 0) return 0;
  // Capacity 5 with 3 aligned gives 60. More aligned templates than the capacity give more than
  // 100.
  return qmx_multitemplate_count_aligned(mt) * 100u / mt->capacity;
}

qmx_template* qmx_multitemplate_get_aligned(const qmx_multitemplate* mt, uint32_t index,
                                            qmx_transform** transform_out, uint8_t* group_out) {
  // Cleared first, so every failure leaves the caller with NULL.
  if (transform_out) *transform_out = nullptr;
  const qmx_store_node* node = qmx_multitemplate_aligned_node(mt, index);
  if (!node || !node_alignment(mt->store, node, transform_out, group_out)) return nullptr;
  // The caller owns the retained template and any transform returned.
  return qmx_template_retain(node->tpl);
}

qmx_transform* qmx_multitemplate_get_template_transform(const qmx_multitemplate* mt, const qmx_template* tpl,
                                                        uint8_t* group_out) {
  if (!mt || !mt->store || !tpl) return nullptr;
  for (const qmx_store_node* node = mt->store->first; node; node = node->next) {
    // Matches by pointer identity and answers for the first matching node.
    if (node->tpl != tpl) continue;
    qmx_transform* transform = nullptr;
    return node_alignment(mt->store, node, &transform, group_out) ? transform : nullptr;
  }
  return nullptr;
}

int32_t qmx_multitemplate_key_at(qmx_template* tpl, uint32_t index) {
  qmx_multitemplate* mt = qmx_multitemplate_deserialize(tpl);
  int32_t key = 0;
  // Deserializes the whole multitemplate to read one key. The key stays 0 unless
  // qmx_template_store_get_at writes one.
  qmx_template_release(qmx_template_store_get_at(mt ? mt->store : nullptr, index, &key));
  qmx_multitemplate_release(mt);
  return key;
}
