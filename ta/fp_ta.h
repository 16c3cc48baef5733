// Entry points, command channel and dispatcher of the trusted application.
//
// The platform calls tz_app_cmd_handler once per QSEECom send with the request
// and response areas; the dispatcher finds the command's handler in the
// 45-row command table and the handler's result becomes the response status.
#pragma once

#include <cstdint>

#include "fp/fp_cmd.h"
#include "fp/tci_fp_frame.h"
#include "fp_ta_status.h"

#define FP_TA_EXPORT __attribute__((visibility("default")))

extern "C" {
FP_TA_EXPORT void tz_app_init(void);
FP_TA_EXPORT void tz_app_shutdown(void);
FP_TA_EXPORT void tz_app_cmd_handler(void* request, uint32_t request_length, void* response,
                                     uint32_t response_length);
}

// A handler: `cmd` points at the command id word, `reply` at response byte 8;
// the handler sets *reply_length to the reply bytes it wrote, reply word included.
using fp_ta_cmd_handler = int32_t (*)(const uint32_t* cmd, uint32_t* reply, uint32_t* reply_length);

struct fp_ta_cmd_entry {
  uint32_t id;
  fp_ta_cmd_handler handler;
  const char* name;
  // Bytes of fp_cmd the handler reads unconditionally (id word included) and
  // the most reply bytes it writes (0: the handler checks its own room with
  // fp_ta_cmd_reply_room). The dispatcher refuses a command whose areas are
  // smaller with -501, so no handler reads or writes outside them.
  uint32_t request_bytes;
  uint32_t reply_bytes;
};

extern const fp_ta_cmd_entry fp_ta_cmd_table[FP_CMD_COUNT];

// The dispatcher's state (held in fp_ta_state_t): a row cache filled lazily
// and never cleared (an entry counts as filled when its id is non-zero), and
// the room of the current command.
struct fp_ta_cmd_cache_entry {
  uint32_t id;
  uint32_t row;
};
struct fp_ta_channel_t {
  fp_ta_cmd_cache_entry cache[FP_CMD_ID_MAX + 1];
  uint32_t request_room;
  uint32_t reply_room;
};

int32_t fp_ta_process_cmd(const uint8_t* request, int32_t declared_length, uint8_t* response,
                          uint32_t* reply_length);
int32_t fp_ta_dispatch_cmd(const uint32_t* cmd, uint32_t* reply, uint32_t* reply_length);
int32_t fp_ta_find_cmd(int32_t id);
const char* fp_ta_cmd_name(int32_t id);

// Room of the current command: bytes of fp_cmd in the request area (from the
// id word) and bytes of the response area from the reply word on. Handlers
// whose parameters or replies vary in size check against these.
uint32_t fp_ta_cmd_request_room(void);
uint32_t fp_ta_cmd_reply_room(void);
// Sets the room of the next command; tz_app_cmd_handler does this from the
// areas the platform passes (tests that call fp_ta_process_cmd directly too).
void fp_ta_set_cmd_room(uint32_t request_room, uint32_t reply_room);

// Reads and writes of little-endian words at a byte offset of the command or
// reply, safe for any alignment.
uint32_t fp_ta_get_u32(const void* base, uint32_t offset);
void fp_ta_put_u32(void* base, uint32_t offset, uint32_t value);
