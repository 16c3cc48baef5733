// A finger's multitemplate: up to a capacity of templates (usually KORVANE
// containers of one touch each) in a template store, with an alignment
// transform and a group per template, under a serialized-size limit and
// per-type quotas; its settings and their serialized form; the victim-choice
// strategies among which an update chooses; queries over aligned templates.
//
// Settings, global attribute 1 of the store (21 bytes): byte 0 capacity;
// byte 1 = 12; byte 2 flags (bit 1 dynamic update enabled, bit 0 flag0);
// bytes 3-6 maximum serialized size, big-endian (0 = no limit); bytes 7-8 = 0;
// byte 9 = 2 (settings version); byte 10 number of quota entries (1 to 5);
// bytes 11-20 five entries {type code, quota}.
// Template attribute 1 (alignment, 6 bytes): int16 dx, int16 dy (pixels at
// 500 dpi, big-endian), uint8 angle, uint8 flags (bit 0 not aligned with the
// main group, bit 1 pinned, bit 2 added in the dynamic-update mode).
// Template attribute 2 (group, 1 byte): alignment group index, 255 = none.
#pragma once

#include <cstdint>

struct qmx_context;
struct qmx_template;
struct qmx_template_store;
struct qmx_transform;
struct qmx_multitemplate;

constexpr int QMX_MULTITEMPLATE_MAX_QUOTAS = 5;
constexpr uint32_t QMX_SETTINGS_SIZE = 21;
constexpr uint8_t QMX_SETTINGS_MARKER = 12;
constexpr uint8_t QMX_SETTINGS_VERSION = 2;
constexpr uint32_t QMX_ALIGNMENT_ATTR_SIZE = 6;
constexpr uint8_t QMX_ALIGN_FLAG_UNALIGNED = 1;
constexpr uint8_t QMX_ALIGN_FLAG_PINNED = 2;
constexpr uint8_t QMX_ALIGN_FLAG_DYNAMIC = 4;
constexpr uint8_t QMX_GROUP_NONE = 255;
constexpr uint8_t QMX_QUOTA_UNLIMITED = 255;

// Candidate states during an update.
constexpr uint8_t QMX_CANDIDATE_NOT_KEPT = 0;
constexpr uint8_t QMX_CANDIDATE_KEPT_MAIN = 1;
constexpr uint8_t QMX_CANDIDATE_KEPT_OUTSIDE = 2;
constexpr uint8_t QMX_CANDIDATE_KEPT = 4;
constexpr uint8_t QMX_CANDIDATE_DROPPED = 5;
constexpr uint8_t QMX_CANDIDATE_UNPLACED = 6;

// Values of qmx.dynupdate.fast.
constexpr int32_t QMX_STRATEGY_RANDOM = 2;
constexpr int32_t QMX_STRATEGY_FIRST = 3;
constexpr int32_t QMX_STRATEGY_CALLER = 4;  // replaced by the caller's choice

// An alignment point in the candidate's group frame (pixels at 500 dpi).
struct qmx_update_point {
  int16_t y;
  int16_t x;
  uint8_t angle;
};

// One stored or new template during an update.
struct qmx_update_candidate {
  qmx_template* tpl;  // retained
  int32_t key;        // store key; INT32_MIN for a new template
  int32_t pinned;
  int32_t mode_marker;
  qmx_transform* transform;
  qmx_transform* stored_transform;
  uint8_t origin;  // 0 new, 1 stored and aligned, 2 stored unaligned
  uint8_t state;   // QMX_CANDIDATE_*
  uint8_t group;   // QMX_GROUP_NONE when none
  uint8_t stored_group;
  qmx_update_point* points;
  uint16_t point_count;  // up to 255 minutiae and the 25 grid points
  int32_t modified;
};

// An alignment group and the number of its members.
struct qmx_update_group {
  uint8_t index;
  int32_t members;
};

struct qmx_quota {
  int32_t type;   // 0 matches every template
  uint8_t quota;  // 255: only the capacity limits
};

typedef void (*qmx_on_drop_fn)(qmx_multitemplate* mt, qmx_update_candidate* candidate);
typedef qmx_update_candidate* (*qmx_choose_victim_fn)(qmx_multitemplate* mt, const qmx_update_group* groups,
                                                      uint32_t group_count, qmx_update_candidate* const* candidates,
                                                      uint32_t count);

struct qmx_multitemplate {
  int32_t refcount;
  qmx_template_store* store;  // owned
  uint8_t capacity;
  uint8_t update_enabled;
  uint8_t flag0;  // carried through the settings; nothing reads it
  uint32_t max_size;  // 0 = no limit
  uint8_t ungrouped;  // templates stored and none has a group attribute
  qmx_quota quotas[QMX_MULTITEMPLATE_MAX_QUOTAS];
  uint8_t quota_count;
  qmx_on_drop_fn on_drop;
  qmx_choose_victim_fn choose_victim;
  int32_t running_size;
  int32_t running_count;
  int32_t favoured_key;
  int32_t strategy;
  int32_t probe_quality;
  int32_t probe_area;
  uint64_t random_state;
  void (*destroy)(qmx_multitemplate* mt);
};

// One entry of qmx_multitemplate_set_quotas.
struct qmx_quota_request {
  int32_t type;
  int32_t quota;
};

extern "C" {

// ---- Life ----
qmx_multitemplate* qmx_multitemplate_create(uint8_t capacity);
qmx_multitemplate* qmx_multitemplate_retain(qmx_multitemplate* mt);
void qmx_multitemplate_release(qmx_multitemplate* mt);
void qmx_multitemplate_destroy(qmx_multitemplate* mt);

// ---- Settings ----
// At most 4 entries, then the catch-all {0, 255}; 0 or 2 when n > 4.
int qmx_multitemplate_set_quotas(qmx_multitemplate* mt, const qmx_quota_request* entries, uint32_t n);
void qmx_multitemplate_set_max_size(qmx_multitemplate* mt, uint32_t bytes);
void qmx_multitemplate_set_favoured_key(qmx_multitemplate* mt, int32_t key);
void qmx_multitemplate_set_probe_quality(qmx_multitemplate* mt, int32_t value);
void qmx_multitemplate_set_probe_area(qmx_multitemplate* mt, int32_t value);
qmx_template_store* qmx_multitemplate_get_store(const qmx_multitemplate* mt);
uint8_t qmx_multitemplate_get_capacity(const qmx_multitemplate* mt);
uint8_t qmx_multitemplate_get_update_enabled(const qmx_multitemplate* mt);
// Writes the settings attribute (global attribute 1) from the fields: 0 or 9.
int qmx_multitemplate_write_settings(qmx_multitemplate* mt, int hide_update);

// ---- Strategies ----
// Reads qmx.dynupdate.fast (default 2), puts caller_value in place of 4 and
// installs the matching victim choice.
void qmx_multitemplate_select_strategy(qmx_context* context, qmx_multitemplate* mt, int32_t caller_value);
void qmx_multitemplate_use_coverage(qmx_multitemplate* mt);
void qmx_multitemplate_use_random(qmx_multitemplate* mt);
void qmx_multitemplate_use_first(qmx_multitemplate* mt);
// Coverage choice whose drop also gives the candidate's size back to the
// running total (no caller in this library).
void qmx_multitemplate_use_coverage_refund(qmx_multitemplate* mt);
qmx_update_candidate* qmx_victim_random(qmx_multitemplate* mt, const qmx_update_group* groups, uint32_t group_count,
                                        qmx_update_candidate* const* candidates, uint32_t count);
qmx_update_candidate* qmx_victim_first(qmx_multitemplate* mt, const qmx_update_group* groups, uint32_t group_count,
                                       qmx_update_candidate* const* candidates, uint32_t count);
qmx_update_candidate* qmx_victim_coverage(qmx_multitemplate* mt, const qmx_update_group* groups,
                                          uint32_t group_count, qmx_update_candidate* const* candidates,
                                          uint32_t count);
void qmx_on_drop_unplace(qmx_multitemplate* mt, qmx_update_candidate* candidate);
void qmx_on_drop_refund(qmx_multitemplate* mt, qmx_update_candidate* candidate);
// Seeds the random choice from the newest candidate (the last one): its
// data's CRC-32, or 1 when that is 0.
void qmx_multitemplate_seed_random(qmx_multitemplate* mt, qmx_update_candidate* const* candidates, uint32_t count);
// Cells of 20 x 20 pixels that the candidates' points cover, leaving out
// the candidate at `skip` (pass count or more to keep them all).
uint32_t qmx_candidates_coverage(qmx_update_candidate* const* candidates, uint32_t count, uint32_t skip);

// ---- Serialized form ----
qmx_template* qmx_multitemplate_serialize(qmx_multitemplate* mt, int hide_update);
qmx_multitemplate* qmx_multitemplate_deserialize(qmx_template* tpl);
qmx_multitemplate* qmx_multitemplate_duplicate(qmx_multitemplate* mt);
int qmx_multitemplate_equal(qmx_multitemplate* a, qmx_multitemplate* b);
void qmx_multitemplate_refresh_ungrouped(qmx_multitemplate* mt);

// ---- Aligned templates ----
uint32_t qmx_multitemplate_count_aligned(const qmx_multitemplate* mt);
uint32_t qmx_multitemplate_count_unaligned(const qmx_multitemplate* mt);
uint32_t qmx_multitemplate_aligned_percent(const qmx_multitemplate* mt);
// The index-th template (retained) among those neither unaligned nor added
// in the dynamic-update mode, with a new transform and its group.
qmx_template* qmx_multitemplate_get_aligned(const qmx_multitemplate* mt, uint32_t index,
                                            qmx_transform** transform_out, uint8_t* group_out);
qmx_transform* qmx_multitemplate_get_template_transform(const qmx_multitemplate* mt, const qmx_template* tpl,
                                                        uint8_t* group_out);
// 0; 1 type other than 'C' or a template that is neither 'C' nor 'H'; 3
// unreadable; other codes of the writer.
int qmx_multitemplate_strip_images(qmx_template* tpl, uint32_t type, qmx_template** template_out);
// The key at a position of the stored multitemplate, 0 when there is none.
int32_t qmx_multitemplate_key_at(qmx_template* tpl, uint32_t index);
// The image of an 'H' or 'G' template: the decoder's code, 1 for another type.
int qmx_template_get_image_pixels(const qmx_template* tpl, const uint8_t** pixels_out, int* rows_out,
                                  int* cols_out);

}  // extern "C"
