// The HAL library's road into the secure world: a QSEECom session to the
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

// One QSEECom session to trelk64: its handle, the application information
// read when it opened, and the request and response areas of its last
// command. A HAL session owns one (the facade's, handed to its proxy), so
// that two facades in one process (the HAL module's and the JNI front end's)
// each talk to their own trusted-application instance and closing one never
// closes the other's. The sequence counter is the process's: it is not reset
// when a session is reopened, and every session's commands advance it.
//
// Not thread-safe on its own: one command at a time per session, which the
// facade's mutex and the worker hand-over ensure.
class fpQseeSession {
 public:
  fpQseeSession() = default;
  ~fpQseeSession();
  fpQseeSession(const fpQseeSession&) = delete;
  fpQseeSession& operator=(const fpQseeSession&) = delete;

  // The process's own session, whose state is the exported globals below;
  // taOpen, taClose and tlcFunc act on it (callers without a HAL session:
  // tools, the channel's tests).
  static fpQseeSession& process();

  // 0, or FP_HAL_FAILED when the application cannot be started or described
  // (the handle then stays set until close).
  int32_t open();
  // Shuts the session (if one is open) and forgets the handle.
  void close();
  bool is_open() const { return *handle_ != nullptr; }
  QSEECom_handle* handle() const { return *handle_; }
  const qseecom_app_info& app() const { return *app_; }
  // Sends `len` payload bytes and hands the reply to `cb`. Returns the
  // trusted application's status as the HAL's (fp_hal_status_from_ta), or
  // FP_HAL_FAILED when the command was not sent or its reply was unusable
  // (longer than the response area, or refused by `cb`).
  int32_t send(unsigned char* cmd, int len, taGetRspCunc cb, void* ctx);

 private:
  struct process_tag {};
  explicit fpQseeSession(process_tag);

  QSEECom_handle* own_handle_ = nullptr;
  qseecom_app_info own_app_{};
  unsigned char* own_cmd_ = nullptr;
  unsigned char* own_rsp_ = nullptr;
  // Where this session's state lives: its own members, or for the
  // process's session the exported globals.
  QSEECom_handle** handle_ = &own_handle_;
  qseecom_app_info* app_ = &own_app_;
  unsigned char** cmd_ = &own_cmd_;
  unsigned char** rsp_ = &own_rsp_;
};

// The process's session (fpQseeSession::process()), under the names the
// library exports.
extern QSEECom_handle* qsee_sessionHandle;
extern qseecom_app_info app_info;
extern unsigned char* qseeCmd;  // request area of its last command
extern unsigned char* qseeRsp;  // response area of its last command

// The process's session: open, close and send (fpQseeSession's operations).
int32_t taOpen();
void taClose();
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
