// The HAL library's road into the secure world: one QSEECom session to the
// trusted application trelk64, one framed command at a time through the
// session's shared buffer, and the token key fetched from the platform
// keymaster application.
//
// Shared buffer as this module writes and reads it (little-endian):
//   0       u32 payload length (at most 25616)
//   4       u32 sequence number
//   8       8 bytes, zero
//   16      the fp_cmd payload; the rest of the request area is zero
//   0x6440  response: i32 status, u32 reply length, reply bytes
#pragma once

#include <cstdint>

#include "fp_hal_status.h"
#include "qseecom/QSEEComAPI.h"

// Reply callback: the reply bytes (reply word first) and their count. A
// non-zero result means the reply could not be taken, which fails the send.
typedef int (*taGetRspCunc)(char* data, int len, void* ctx);

constexpr uint32_t FP_QSEE_SHARED_BUFFER_SIZE = 0x50000;
constexpr uint32_t FP_QSEE_SEQUENCE_WRAP = 100000;  // above this the next number is 0
#define FP_QSEE_TA_FOLDER "/vendor/etc/firmware"
#define FP_QSEE_TA_NAME "trelk64"
#define FP_QSEE_KM_FOLDER "/system/etc/firmware"
#define FP_QSEE_KM_NAME "keymaster64"
constexpr uint32_t FP_QSEE_KM_SHARED_BUFFER_SIZE = 1024;

// Process-wide session state (one trusted-application session per process).
extern QSEECom_handle* qsee_sessionHandle;
extern qseecom_app_info app_info;
extern unsigned char* qseeCmd;  // request area of the last command
extern unsigned char* qseeRsp;  // response area of the last command

// 0, or FP_HAL_FAILED when the application cannot be started or described
// (the handle then stays set until taClose).
int32_t taOpen();
void taClose();

// Sends `len` payload bytes and hands the reply to `cb`. Returns the trusted
// application's status as the HAL's (fp_hal_status_from_ta), or FP_HAL_FAILED
// when the command was not sent or its reply was unusable (longer than the
// response area, or refused by `cb`).
int32_t tlcFunc(unsigned char* cmd, int len, taGetRspCunc cb, void* ctx);

// The HAL's status for the status word of a reply: the one place where the
// trusted application's codes (fp/fp_result.h) become the HAL's. Each code
// the application names maps by what it means to the flows and the
// framework, never by its number (the application's -505, a full group, is
// FP_HAL_NO_SPACE, not FP_HAL_OUT_OF_SYNC; its -507, stored data lost or
// damaged, FP_HAL_IO_ERROR, not FP_HAL_PIPE_ERROR); a number it does not name
// is FP_HAL_FAILED. The rows are in fp_tee_qsee.cpp, one group per meaning.
int32_t fp_hal_status_from_ta(int32_t status);

// Fetches the wrapped token key from keymaster64. 0 with *key a new buffer of
// *len bytes; otherwise *key is null and *len 0: the platform call's code,
// FP_HAL_FAILED for a refusal or a reply whose key does not lie inside the
// response area or is empty or longer than SET_AUTH_TOKEN_KEY carries,
// FP_HAL_UNAVAILABLE (-2) without memory.
int fp_qsee_km_get_encapsulated_key(uint8_t** key, uint32_t* len);
void fp_qsee_km_release_encapsulated_key(uint8_t* key);
