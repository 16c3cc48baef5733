#include "fp_hal_status.h"
#include "fp_tee_qsee.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "fp/fp_cmd.h"
#include "fp/fp_cmd_layout.h"
#include "fp/fp_result.h"
#include "fp/tci_fp_frame.h"
#include "fp_log.h"
#include "qseecom/keymaster.h"

QSEECom_handle* qsee_sessionHandle = nullptr;
qseecom_app_info app_info;
unsigned char* qseeCmd = nullptr;
unsigned char* qseeRsp = nullptr;

namespace {

// Last sequence number sent; it lives for the process, across sessions,
// and the sessions of two facades may send at the same time.
std::atomic<uint32_t> g_sequence{0};

// The next number: 1 after 0, ..., 0 after a number above the wrap.
uint32_t next_sequence() {
  uint32_t last = g_sequence.load();
  uint32_t next;
  do {
    next = last > FP_QSEE_SEQUENCE_WRAP ? 0 : last + 1;
  } while (!g_sequence.compare_exchange_weak(last, next));
  return next;
}

void put_u32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t get_u32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

constexpr const char* kTlcFunc = "int32_t tlcFunc(unsigned char *, int, taGetRspCunc, void *)";
constexpr const char* kKmGet = "int fp_qsee_km_get_encapsulated_key(uint8_t **, uint32_t *)";
constexpr uint32_t kMaxReply = TCI_FP_HAL_RESPONSE_AREA - TCI_FP_RSP_REPLY;
// SET_AUTH_TOKEN_KEY carries the key after three words in a 25612-byte payload.
constexpr uint32_t kMaxKey = FP_CMD_FIXED_PAYLOAD - sizeof(fp_cmd_set_auth_token_key);

}  // namespace

fpQseeSession::fpQseeSession(process_tag)
    : handle_(&qsee_sessionHandle), app_(&app_info), cmd_(&qseeCmd), rsp_(&qseeRsp) {}

fpQseeSession::~fpQseeSession() {
  if (handle_ == &own_handle_) close();
}

fpQseeSession& fpQseeSession::process() {
  // Never destroyed: the globals it stands for outlive every static.
  static fpQseeSession* session = new fpQseeSession(process_tag{});
  return *session;
}

int32_t fpQseeSession::open() {
  int rc = QSEECom_start_app(handle_, FP_QSEE_TA_FOLDER, FP_QSEE_TA_NAME, FP_QSEE_SHARED_BUFFER_SIZE);
  if (rc != 0) {
    FP_LOGE("fp_tee_qsee %s start_app failed: %i", "int taOpen()", rc);
    return FP_HAL_FAILED;
  }
  rc = QSEECom_get_app_info(*handle_, app_);
  if (rc != 0) {
    FP_LOGE("Error to get app info\n");
    return FP_HAL_FAILED;
  }
  return 0;
}

void fpQseeSession::close() {
  if (*handle_ == nullptr && handle_ == &own_handle_) return;
  int rc = QSEECom_shutdown_app(handle_);
  if (rc != 0) FP_LOGE("fp_tee_qsee %s shutdown_app failed: %i", "void taClose()", rc);
  *handle_ = nullptr;
  *cmd_ = nullptr;
  *rsp_ = nullptr;
}

int32_t fpQseeSession::send(unsigned char* cmd, int len, taGetRspCunc cb, void* ctx) {
  QSEECom_handle* handle = *handle_;
  if (handle == nullptr) {
    FP_LOGE(" fp_tee_qsee CAN NOT send Qsee CMD, TA is not loaded\n!!!");
    return FP_HAL_FAILED;
  }
  if (static_cast<uint32_t>(len) > TCI_FP_MAX_PAYLOAD || (cmd == nullptr && len != 0)) {
    FP_LOGE(" fp_tee_qsee %s error, CMD len %d, but fp_cmd size %d", kTlcFunc, len,
            static_cast<int>(TCI_FP_MAX_PAYLOAD));
    return FP_HAL_FAILED;
  }
  unsigned char* buffer = handle->shared_buffer;
  *cmd_ = buffer;
  // The whole request area is written: the trusted application reads its
  // parameters at fixed offsets, so nothing of an earlier command may stay
  // behind a shorter one.
  if (len != 0) memcpy(buffer + TCI_FP_REQ_CMD, cmd, static_cast<size_t>(len));
  memset(buffer + TCI_FP_REQ_CMD + len, 0, TCI_FP_HAL_REQUEST_AREA - TCI_FP_REQ_CMD - static_cast<uint32_t>(len));
  memset(buffer + TCI_FP_REQ_SEQUENCE + 4, 0, TCI_FP_REQ_CMD - TCI_FP_REQ_SEQUENCE - 4);
  put_u32(buffer + TCI_FP_REQ_PAYLOAD_LENGTH, static_cast<uint32_t>(len));
  put_u32(buffer + TCI_FP_REQ_SEQUENCE, next_sequence());

  unsigned char* response = buffer + TCI_FP_HAL_RESPONSE_OFFSET;
  *rsp_ = response;
  int rc = QSEECom_send_cmd(handle, buffer, TCI_FP_HAL_REQUEST_AREA, response, TCI_FP_HAL_RESPONSE_AREA);
  if (rc != 0) {
    FP_LOGE(" fp_tee_qsee %s send_cmd failed %i", kTlcFunc, rc);
    return FP_HAL_FAILED;
  }
  auto status = static_cast<int32_t>(get_u32(response + TCI_FP_RSP_STATUS));
  uint32_t reply_length = get_u32(response + TCI_FP_RSP_LENGTH);
  if (status != 0) FP_LOGE(" fp_tee_qsee %s get response error %i", kTlcFunc, status);
  // A length that runs past the response area is a broken frame, not a reply.
  if (reply_length > kMaxReply) {
    FP_LOGE(" fp_tee_qsee %s reply length %u exceeds the response area %u", kTlcFunc, reply_length, kMaxReply);
    return FP_HAL_FAILED;
  }
  if (cb != nullptr && cb(reinterpret_cast<char*>(response + TCI_FP_RSP_REPLY), static_cast<int>(reply_length), ctx) != 0) {
    FP_LOGE(" fp_tee_qsee %s reply of %u bytes could not be stored", kTlcFunc, reply_length);
    return FP_HAL_FAILED;
  }
  return fp_hal_status_from_ta(status);
}

int32_t taOpen() { return fpQseeSession::process().open(); }

void taClose() { fpQseeSession::process().close(); }

int32_t tlcFunc(unsigned char* cmd, int len, taGetRspCunc cb, void* ctx) {
  return fpQseeSession::process().send(cmd, len, cb, ctx);
}

int32_t fp_hal_status_from_ta(int32_t status) {
  // Every code the trusted application names has its row (the switch has no
  // default, so a code added there without a row here does not compile); the
  // HAL's status says what the flows and the framework make of it. A number
  // the application does not name (an algorithm library code passed on, a
  // broken reply) is a failed call.
  switch (static_cast<fp_ta_status>(status)) {
    case FP_TA_OK: return FP_HAL_OK;
    // The capture's own outcomes; a finger that left is a lost finger
    // whichever step noticed it.
    case FP_TA_CAPTURE_FAILED: return FP_HAL_NOT_DONE;
    case FP_TA_POOR_IMAGE: return FP_HAL_POOR_IMAGE;
    case FP_TA_ERR_NO_FINGER:
    case FP_TA_ERR_FINGER_LOST: return FP_HAL_FINGER_LOST;
    // A sensor step that did not complete is a failed read-out, not a
    // cancel: nothing in the trusted application can be cancelled.
    case FP_TA_ERR_INTERRUPTED:
    case FP_TA_ERR_IO:
    case FP_TA_ERR_NOT_SETTLED:
    case FP_TA_ERR_NO_FRAME_BUFFER:
    case FP_TA_ERR_CALIBRATION:
    case FP_TA_ERR_SENSOR: return FP_HAL_IO_ERROR;
    // Stored data that could not be read, written or signed: the group's
    // database, or a finger in it, is lost or damaged.
    case FP_TA_ERR_BAD_FILE:
    case FP_TA_ERR_FAULT:
    case FP_TA_ERR_NO_FILE:
    case FP_TA_ERR_NO_SPACE:
    case FP_TA_ERR_STORE:
    case FP_ALGO_ERR_BAD_TEMPLATE: return FP_HAL_IO_ERROR;
    // What was asked for is not there: no such finger or template, a key
    // or a sensor the application does not know.
    case FP_TA_ERR_MISMATCH:
    case FP_TA_ERR_NOT_FOUND: return FP_HAL_UNAVAILABLE;
    case FP_TA_ERR_OUT_OF_MEMORY:
    case FP_TA_ERR_NO_MEMORY:
    case FP_ALGO_ERR_NO_MEMORY: return FP_HAL_NO_MEMORY;
    case FP_TA_ERR_BAD_ARGUMENT:
    case FP_TA_ERR_BAD_PARAM: return FP_HAL_INVALID_ARGUMENT;
    case FP_TA_ERR_EXPIRED: return FP_HAL_TIMED_OUT;
    // The group holds all the fingers it may (or its count cannot be had):
    // no enrolment can be opened.
    case FP_TA_ERR_COUNT:
    case FP_TA_ERR_DB_FULL: return FP_HAL_NO_SPACE;
    case FP_TA_ERR_UNKNOWN_PROPERTY:
    case FP_TA_ERR_UNKNOWN_CMD:
    case FP_TA_ERR_RELEASE: return FP_HAL_NOT_SUPPORTED;
    case FP_TA_ERR_FAILED:
    case FP_TA_ERR_CONFIG_EXISTS:
    case FP_ALGO_ERR_SESSION:
    case FP_ALGO_ERR_ENROL_START:
    case FP_ALGO_ERR_PACK:
    case FP_ALGO_ERR_ENROL_FINISH: return FP_HAL_FAILED;
  }
  return FP_HAL_FAILED;
}

int fp_qsee_km_get_encapsulated_key(uint8_t** key, uint32_t* len) {
  if (key == nullptr || len == nullptr) return FP_HAL_FAILED;
  *key = nullptr;
  *len = 0;
  QSEECom_handle* h = nullptr;
  int rc = QSEECom_start_app(&h, FP_QSEE_KM_FOLDER, FP_QSEE_KM_NAME, FP_QSEE_KM_SHARED_BUFFER_SIZE);
  if (rc != 0) {
    FP_LOGE("%s start_app failed %i", kKmGet, rc);
    return rc;
  }
  unsigned char* buffer = h->shared_buffer;
  memset(buffer, 0, KEYMASTER_REQUEST_BYTES);
  put_u32(buffer, KEYMASTER_GET_AUTH_TOKEN_KEY);
  put_u32(buffer + 4, KEYMASTER_AUTHENTICATOR_FINGERPRINT);
  unsigned char* response = buffer + KEYMASTER_RESPONSE_OFFSET;
  rc = QSEECom_send_cmd(h, buffer, KEYMASTER_REQUEST_BYTES, response, KEYMASTER_RESPONSE_BYTES);
  if (rc != 0) {
    FP_LOGE("%s failed to send key auth token key command: %d", kKmGet, rc);
  } else {
    auto status = static_cast<int32_t>(get_u32(response));
    uint32_t offset = get_u32(response + 4);
    uint32_t length = get_u32(response + 8);
    if (status != 0) {
      FP_LOGE("%s KEYMASTER_GET_AUTH_TOKEN_KEY returned status=%d", kKmGet, status);
      rc = FP_HAL_FAILED;
    } else if (offset < KEYMASTER_KEY_OFFSET || offset > KEYMASTER_RESPONSE_BYTES || length == 0 ||
               length > KEYMASTER_RESPONSE_BYTES - offset || length > kMaxKey) {
      // The key must come from the response area itself, after its head.
      FP_LOGE("%s key offset %u, length %u outside the response", kKmGet, offset, length);
      rc = FP_HAL_FAILED;
    } else {
      auto* copy = static_cast<uint8_t*>(malloc(length));
      if (copy == nullptr) {
        rc = FP_HAL_UNAVAILABLE;
      } else {
        memcpy(copy, response + offset, length);
        *key = copy;
        *len = length;
        rc = 0;
      }
    }
  }
  // The request and the sealed key stay in no buffer once the session is gone.
  memset(buffer, 0, KEYMASTER_REQUEST_BYTES + KEYMASTER_RESPONSE_BYTES);
  QSEECom_shutdown_app(&h);
  return rc;
}

void fp_qsee_km_release_encapsulated_key(uint8_t* key) { free(key); }
