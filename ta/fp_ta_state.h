// Everything the trusted application's command layer holds between commands,
// in one record with one instance for the life of the loaded application
// (fp_ta_state_t below): the context of fp_ta_context.h and the state of
// module fp_ta beside it (the module info INIT allocates, the candidate set's
// bookkeeping, the image read-out position and the block-transfer buffer), the
// command channel's row cache and rooms, the token state and the wrapped key,
// the biometric result, the database files' group, the sensor module's device,
// the algorithm module's table, session and candidates, and the mark map.
//
// Each module reaches its part under the names it is written against
// (references into the record, and the accessors below), so the records it
// names keep their names and layouts. The layers below keep their own:
// the platform layer its allocation counter and the configuration record
// (fp_config), which the sensor driver and the algorithm wrapper read too;
// the sensor driver its SPI, chip, calibration and motion state; the
// algorithm wrapper its session and option switches. Work areas that live
// within one call only (the nested GET_ENROLLED_FIDS areas of the secure
// file system's id list) stay with their code.
#pragma once

#include <cstdint>

#include "fp_algomodule.h"
#include "fp_db.h"
#include "fp_sensormodule.h"
#include "fp_ta.h"
#include "fp_ta_bio_result.h"
#include "fp_ta_context.h"
#include "fp_ta_hw_auth.h"
#include "mark.h"

// Block transfer in progress (SEND_BLOCK_TO_TA): the buffer, its total and
// the bytes received.
struct fp_ta_block_transfer {
  uint8_t* buffer;
  uint32_t total;
  uint32_t received;
};

// Where the working image came from. Only a frame the sensor gave this
// trusted application is signed for (once, and only when captured after
// BEGIN_AUTHENTICATE) or folded into a stored template: whoever can send
// commands must not mint tokens from an image it kept or made.
struct fp_ta_frame_origin {
  uint64_t serial;          // frames placed in the working image so far
  bool captured;            // the working image is a capture of our own
  uint64_t auth_after;      // frames up to this one came before BEGIN_AUTHENTICATE
  uint64_t signed_serial;   // the frame the last token was issued for (0: none)
  uint64_t probe_serial;    // the own capture the last identification probed (0: none)
  uint64_t matched_serial;  // the own capture the last identification matched (0: none)
  uint64_t learnt_serial;   // the frame a template last learnt from (0: none)
};

// The session the trusted application has open. START_ENROLL opens an
// enrolment (the algorithm's enrolment session), BEGIN_AUTHENTICATE an
// authentication (the group's fingers loaded as candidates, the operation id
// kept); END_AUTHENTICATE ends either, END_ENROLL the enrolment it finishes,
// and one that is abandoned ends with DEINIT's teardown, which also runs when
// the session with the HAL ends without DEINIT.
enum class fp_ta_session : uint8_t { idle, enrolling, authenticating };
const char* fp_ta_session_name(fp_ta_session session);

struct fp_ta_state_t {
  // Module fp_ta: the context INIT clears, and the state beside it.
  fp_ta_context context{};
  fp_module_info* module_info = nullptr;  // allocated by INIT, null after DEINIT
  int32_t candidate_size = 0;             // owned by the candidate set
  int32_t slot_map[FP_DB_MAX_FINGERS] = {-1, -1, -1, -1, -1};
  uint32_t templates_stale = 1;
  int32_t last_matched_slot = -1;
  bool algo_ready = false;  // the algorithm interface is filled and its release checked
  uint64_t split_offset = 0;
  fp_ta_block_transfer block = {nullptr, 0, 0};
  fp_ta_frame_origin frame = {0, false, 0, 0, 0, 0, 0};
  fp_ta_session open_session = fp_ta_session::idle;
  // The command channel.
  fp_ta_channel_t channel{};
  // Tokens.
  fp_hw_auth_state hw_auth = {nullptr, 0, 0, ~0ull, {}, {}, 0};
  fp_hw_auth_wrapped_key wrapped_key{};
  // The biometric result and the last pass id.
  fp_ta_bio_result_t bio{};
  // The group whose database files the context's paths name (the last one
  // loaded).
  uint32_t db_loaded_gid = 0;
  // The sensor module's device.
  fp_sensormodule_state_t sensor{};
  // The algorithm module.
  fp_algo_module_state_t algo{};
  // The mark map, and the map in use (null before mark_init and after
  // mark_deinit).
  mark_context_t mark{};
  mark_context_t* mark_in_use = nullptr;
};

extern fp_ta_state_t g_fp_ta_state;

// The module info allocated by INIT; null before INIT and after DEINIT.
fp_module_info* fp_ta_get_module_info(void);

// Number of stored templates loaded as identification candidates.
extern int32_t& candidate_size;

// Candidate index to database slot (-1: none).
int32_t* fp_ta_slot_map(void);
// 1 while the candidates must be reloaded from the database before use.
uint32_t fp_ta_templates_stale(void);
void fp_ta_set_templates_stale(void);
void fp_ta_clear_templates_stale(void);
// Slot of the last match with result 1; -1 after INIT and BEGIN_AUTHENTICATE.
int32_t* fp_ta_last_matched_slot(void);

// Makes the stored fingers of the active group the identification
// candidates (reloaded only when stale) and fills the slot map: 0, -509
// without a stored finger, or the database's or the unpack's code.
int32_t fp_get_all_templates_and_unpack(void);

// The finger id of a database slot of the active group: the first four bytes
// of its template id, big-endian. The template id goes to `template_id` when
// that is not null. 0 or the database's code.
int32_t fp_ta_slot_finger_id(uint32_t slot, uint32_t* finger_id, uint8_t* template_id);

// Drops the candidate set: deletes every loaded candidate, then no candidate
// is loaded and the next use reloads them from the database.
void fp_ta_delete_candidates(void);

// DEINIT's work: ends an open enrolment, drops the candidates, frees the
// module info, the configuration and the database, and releases the sensor
// (its bus clock off). Also run when the session ends without DEINIT: the
// sensor and its bus are the platform's, and a session that kept them would
// leave every later INIT a sensor it cannot open.
void fp_ta_teardown(void);

// Records a command needs. A command whose records are missing (before INIT,
// after DEINIT, after a failed INIT) is refused before it touches them.
constexpr uint32_t FP_TA_NEED_MODULE = 1;  // module info and sensor device
constexpr uint32_t FP_TA_NEED_CONFIG = 2;  // configuration record
constexpr uint32_t FP_TA_NEED_ALGO = 4;    // algorithm interface
constexpr uint32_t FP_TA_NEED_DB = 8;      // template database
// 0, -510 without module info, configuration or algorithm interface, -501
// without database.
int32_t fp_ta_require(uint32_t needs);

// Writes the reply word of `id` and sets the reply length.
void fp_ta_reply_begin(uint32_t* reply, uint32_t id, uint32_t* reply_length, uint32_t length);

// A new frame is in the working image: a capture of our own (CAPTURE_IMAGE)
// or not (INJECT).
void fp_ta_frame_placed(bool captured);

// Image read-out and block transfer.
uint64_t* fp_ta_split_offset(void);
// Frees the block-transfer buffer, ending any transfer.
void fp_ta_block_reset(void);
