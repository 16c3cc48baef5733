// State of the trusted application's command handlers that lives between
// commands, beside the context of fp_ta_context.h: the module info INIT
// allocates, the candidate set's bookkeeping (which stored finger each
// identification candidate is), the image read-out position and the
// block-transfer buffer. One instance each, for the life of the loaded
// application.
#pragma once

#include <cstdint>

#include "fp_db.h"
#include "fp_sensormodule.h"

// The module info allocated by INIT; null before INIT and after DEINIT.
fp_module_info* fp_ta_get_module_info(void);

// Number of stored templates loaded as identification candidates.
extern int32_t candidate_size;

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

// Image read-out and block transfer.
uint64_t* fp_ta_split_offset(void);
// Frees the block-transfer buffer, ending any transfer.
void fp_ta_block_reset(void);
