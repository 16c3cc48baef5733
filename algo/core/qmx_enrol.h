// The enrolment session: collects the templates of one finger's touches.
// Each touch is extracted (or given as a template), linked to the templates
// accepted so far by link scoring, accepted or rejected as a near-duplicate,
// reported through the caller's user-interface callbacks with the covered
// area and a mosaic preview; at the end the finger's multitemplate is built
// and serialized as a 'P' template.
#pragma once

#include <cstdint>

#include "qmx_algorithm.h"
#include "qmx_link.h"

struct qmx_context;
struct qmx_finger;
struct qmx_image;
struct qmx_template;
struct qmx_enrol_session;

// User-interface events.
constexpr int32_t QMX_ENROL_EVENT_EXTRACTED = 8203;    // after every extraction, also a failed one
constexpr int32_t QMX_ENROL_EVENT_NOT_MOVED = 4103;    // near-duplicate of the template accepted just before
constexpr int32_t QMX_ENROL_EVENT_NO_LINK = 4104;      // no usable link to any accepted template
constexpr int32_t QMX_ENROL_EVENT_DUPLICATE = 61441;   // a near-duplicate was rejected (finger NULL)

// Flags of a candidate handed to the user interface.
constexpr uint8_t QMX_ENROL_JUST_ADDED = 1;
constexpr uint8_t QMX_ENROL_REJECTED = 2;

// One template of an alignment tree with the four corners of its image area
// (x, y pairs in pixels at 500 dpi) placed in the tree's frame.
struct qmx_enrol_candidate {
  qmx_template* tpl;  // retained
  int16_t corners[4][2];
  uint8_t flags;      // QMX_ENROL_JUST_ADDED, QMX_ENROL_REJECTED
};

struct qmx_enrol_tree {
  qmx_enrol_candidate* candidates;
  uint8_t count;
};

// The table that the caller supplies; any slot may be NULL.
struct qmx_gui_callbacks {
  void (*event)(qmx_context* context, int32_t code, qmx_finger* finger);
  // Returns 1 to let the library free the trees; otherwise the callee owns
  // them (qmx_enrol_free_candidates).
  int (*candidates)(qmx_context* context, qmx_enrol_tree* trees, uint32_t tree_count);
  void (*image)(qmx_context* context, qmx_image* mosaic);
  void (*unused)(void);
  void (*progress)(qmx_context* context, uint32_t accepted, uint32_t image_count);
};

struct qmx_enrol_session_params {
  uint8_t image_count;           // templates a session accepts
  int32_t serialisation_option;  // handed to the serialization at finalisation
  int32_t level_flag;            // links at level 15 (else 12); unaligned groups kept apart
  int32_t size_limit;            // the multitemplate's maximum serialized size
  int32_t pin_flag;              // new templates of the main group are pinned
  qmx_image* base_image;         // background of the mosaic; NULL: no mosaic
  int32_t near_duplicates_allowed;
  uint8_t quota;
  int32_t quota_type;
  int32_t reserved[5];           // filled and never read
};

// A template added to the session; a rejected one is forgotten when the next
// add begins.
struct qmx_enrol_entry {
  qmx_template* tpl;  // retained
  int32_t rejected;
};

struct qmx_enrol_session {
  int (*add_image)(qmx_enrol_session* session, qmx_image* image, qmx_template* tpl, uint8_t* coverage);
  uint32_t (*get_count)(qmx_enrol_session* session);
  int (*finalize)(qmx_enrol_session* session, uint8_t capacity, qmx_template** out);
  int (*finalize_for_algorithm)(qmx_algorithm* algorithm, qmx_enrol_session* session, qmx_template** out);
  void (*destroy)(qmx_enrol_session* session);
  const qmx_gui_callbacks* (*get_gui_callbacks)(qmx_enrol_session* session);

  qmx_algorithm* algorithm;  // retained
  qmx_context* context;      // retained
  qmx_finger* finger;        // retained
  void* user_data;
  const qmx_gui_callbacks* callbacks;
  int32_t flag_value;
  qmx_enrol_session_params params;  // base_image retained
  qmx_image* mosaic;
  qmx_template** accepted;  // image_count slots, retained
  uint16_t accepted_count;
  qmx_enrol_entry* entries;  // every template added and not yet forgotten
  uint32_t entry_count;
  qmx_link** links;          // image_count x image_count
  qmx_link_list usable;      // usable links by descending score
  qmx_link_forest forest;
  int32_t rows500;
  int32_t cols500;
  int32_t col_offset;
  int32_t row_offset;
  int32_t match_level;
  uint8_t best_coverage;
  qmx_template* mosaic_root;  // root of the first tree when the offsets were made, retained
  int32_t next_min_new_skin;  // percent of new skin the next add needs to be accepted; 0: none
};

extern "C" {

// NULL when the image count is 0 or memory runs out.
qmx_enrol_session* qmx_enrol_session_create(qmx_algorithm* algorithm, qmx_context* context, qmx_finger* finger,
                                            void* user_data, const qmx_gui_callbacks* callbacks, int32_t flag_value,
                                            const qmx_enrol_session_params* params);
qmx_enrol_session* qmx_enrol_session_create_for_algorithm(qmx_algorithm* algorithm, qmx_finger* finger,
                                                          const qmx_gui_callbacks* callbacks, qmx_image* base_image);

// 0 (also for a rejected near-duplicate); 2 neither image nor template, or an
// extraction that gives none; 9 no memory; 19 the session is full; codes of
// extraction and matching. A failure leaves the session as it was.
int qmx_enrol_session_add_image(qmx_enrol_session* session, qmx_image* image, qmx_template* tpl, uint8_t* coverage);
uint32_t qmx_enrol_session_get_count(qmx_enrol_session* session);
// 0 and a new 'P' template; 2 no output; 9 no memory; 17 an inconsistent
// pruning.
int qmx_enrol_session_finalize(qmx_enrol_session* session, uint8_t capacity, qmx_template** out);
int qmx_enrol_session_finalize_for_algorithm(qmx_algorithm* algorithm, qmx_enrol_session* session,
                                             qmx_template** out);
void qmx_enrol_session_destroy(qmx_enrol_session* session);
const qmx_gui_callbacks* qmx_enrol_session_get_gui_callbacks(qmx_enrol_session* session);

void qmx_enrol_free_candidates(qmx_enrol_tree* trees, uint32_t count);

// The next add accepts its touch only when at least `percent` of its window
// shows skin that no accepted touch it links to shows (the share the
// near-duplicate rule weighs, asked of a touch outside its radius). A touch
// so refused is rejected as a near-duplicate is, without its events. The
// demand holds for one add, whatever its outcome.
void qmx_enrol_session_require_new_skin(qmx_enrol_session* session, int32_t percent);

// Through the session's operations.
int qmx_enrol_add_image(qmx_enrol_session* session, qmx_image* image, qmx_template* tpl, uint8_t* coverage);
uint32_t qmx_enrol_get_count(qmx_enrol_session* session);
int qmx_enrol_finalize(qmx_algorithm* algorithm, qmx_enrol_session* session, qmx_template** out);
void qmx_enrol_destroy(qmx_enrol_session* session);
const qmx_gui_callbacks* qmx_enrol_get_gui_callbacks(qmx_enrol_session* session);

}  // extern "C"
