// The normal world's client library of QSEECom on the host: start a trusted
// application by name, read its information record, send it commands through
// the session's shared buffer, and shut it down. It runs over the host's TA
// loader (qseecom/ta_loader.h): the application is loaded into this process
// with fresh state per session, and commands run one at a time.
//
// Results are 0 or a negative errno (the loader's codes: -EINVAL, -ENOENT,
// -ENOEXEC, -ENOMEM, ...).
#pragma once

#include <cstdint>

extern "C" {

struct ta_session;

// One open session. Callers use only the first member, the shared buffer;
// the rest belongs to this library.
struct QSEECom_handle {
  unsigned char* shared_buffer;
  uint32_t shared_size;
  uint32_t app_id;
  ta_session* session;
};

// What QSEECom_get_app_info reports about a started application.
struct qseecom_app_info {
  uint32_t app_id;              // unique per started session in this process
  uint32_t shared_buffer_size;  // bytes of the session's shared buffer
  char name[64];                // application image name
};

// Starts "<path>/<fname>" with a zeroed shared buffer of `sb_size` bytes and
// stores the new handle in *handle (null on failure).
int QSEECom_start_app(QSEECom_handle** handle, const char* path, const char* fname, uint32_t sb_size);

// Shuts the application down, frees the handle and sets *handle to null. A
// null *handle is refused with -EINVAL.
int QSEECom_shutdown_app(QSEECom_handle** handle);

// Runs one command. Both areas must lie inside the handle's shared buffer and
// must not overlap; otherwise -EINVAL and the application is not called.
int QSEECom_send_cmd(QSEECom_handle* handle, void* send_buf, uint32_t sbuf_len, void* rcv_buf, uint32_t rbuf_len);

int QSEECom_get_app_info(QSEECom_handle* handle, qseecom_app_info* info);

// ---------------------------------------------------------------------------
// Test seam (host only)

enum qseecom_test_op {
  QSEECOM_TEST_START = 0,
  QSEECOM_TEST_APP_INFO = 1,
  QSEECOM_TEST_SEND = 2,
  QSEECOM_TEST_SHUTDOWN = 3,
};

// The next call of `op` on an application whose name is `app` (null: any
// application) returns `err` (a negative errno) instead of doing its work;
// a failed shutdown still releases the session. `err` 0 clears the switch.
void qseecom_test_fail_next(qseecom_test_op op, const char* app, int err);

// Called after the application answered a command, with the request and
// response areas as they are in the shared buffer; the hook may change the
// response (to script an answer) before the caller reads it. Null removes it.
// From now on every send to `app` (null: any application) fails with `err`,
// as when the secure world lost the application; qseecom_test_reset (or err
// 0) ends it. Start, information and shutdown still work.
void qseecom_test_kill_sends(const char* app, int err);

typedef void (*qseecom_exchange_hook)(void* context, const char* app, const uint8_t* request,
                                      uint32_t request_length, uint8_t* response, uint32_t response_length);
void qseecom_test_set_exchange_hook(qseecom_exchange_hook hook, void* context);

// Sessions started and not yet shut down, in this process.
int qseecom_test_open_sessions(void);
// Clears the fault switches and the hook.
void qseecom_test_reset(void);
}
