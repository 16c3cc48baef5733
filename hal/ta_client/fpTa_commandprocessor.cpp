/*
 * Builds commands for the trusted application in a growable command buffer and decodes its replies
 * from a copy held in a second buffer. Every builder starts with `begin_payload`, which sizes and
 * zeroes the command and writes the id; fields then go in little-endian through `put_u32` at
 * offsets from the shared layout. `sendCmd` hands the command to the session, whose reply callback
 * `taProcessRsp` copies the reply into `rsp_` through `getRsp`. The `process*Rsp` readers decode
 * that copy, reading zeros past its end, so each one must follow the send it belongs to. The
 * processor owns and frees both buffers.
 */
#include "fpTa_commandprocessor.h"

#include <cstring>

#include "fp/build_id.h"
#include "fp/fp_cmd.h"
#include "fp/fp_cmd_layout.h"
#include "fp/tci_fp_frame.h"
#include "fp_auth_statistical.h"
#include "fp_config.h"
#include "fp_hal_status.h"
#include "fp_log.h"
#include "fp_tee_qsee.h"
#include "jni_util.h"

namespace {

// The largest payload the transport sends.
constexpr int32_t kMaxPayload = static_cast<int32_t>(TCI_FP_MAX_PAYLOAD);
// The length-and-data commands (SET_AUTH_TOKEN_KEY, INJECT, LOAD_TEMPLATE,
// SEND_BLOCK_TO_TA) share one head: id, a word, the data's length.
static_assert(sizeof(fp_cmd_set_auth_token_key) == sizeof(fp_cmd_block) &&
              sizeof(fp_cmd_inject) == sizeof(fp_cmd_block) &&
              FP_FIELD_AT(fp_cmd_set_auth_token_key, unused) == FP_FIELD_AT(fp_cmd_block, total) &&
              FP_FIELD_AT(fp_cmd_set_auth_token_key, key_length) == FP_FIELD_AT(fp_cmd_block, length) &&
              FP_FIELD_AT(fp_cmd_inject, index) == FP_FIELD_AT(fp_cmd_block, total) &&
              FP_FIELD_AT(fp_cmd_inject, length) == FP_FIELD_AT(fp_cmd_block, length));
// Data of the length-and-data commands starts right after this head, which the assertion above
// shows the four commands share.
constexpr int32_t kDataHead = sizeof(fp_cmd_block);

// Keeps the buffer when it is large enough, else frees it and allocates exactly `size` bytes
// without keeping old contents; e.g. capacity 64 and size 100 gives a fresh 100-byte buffer, size
// 40 keeps it. A negative size is refused, and a failed allocation leaves a null buffer of
// capacity 0.
int32_t grow(uint8_t** buffer, int32_t* capacity, int32_t size) {
  if (size < 0) return FP_HAL_NO_MEMORY;
  if (*buffer != nullptr && *capacity >= size) return 0;
  fp_free(*buffer);
  *buffer = nullptr;
  *capacity = 0;
  // Size 0 allocates 1 byte with capacity 0, so a later request for 0 keeps that non-null buffer.
  auto* fresh = static_cast<uint8_t*>(fp_malloc(size > 0 ? static_cast<size_t>(size) : 1));
  if (fresh == nullptr) return FP_HAL_NO_MEMORY;
  *buffer = fresh;
  *capacity = size;
  return 0;
}

}  // namespace

// A null session selects the process-wide one.
fpTaCmdProcessor::fpTaCmdProcessor(fpQseeSession* session)
    : session_(session != nullptr ? session : &fpQseeSession::process()) {
  // A failed allocation leaves a null buffer of capacity 0, which the first
  // builder or reply repairs.
  grow(&cmd_, &cmd_capacity_, kInitialCmdBytes);
  grow(&rsp_, &rsp_capacity_, kInitialRspBytes);
}

fpTaCmdProcessor::~fpTaCmdProcessor() {
  fp_free(cmd_);
  fp_free(rsp_);
  cmd_ = nullptr;
  rsp_ = nullptr;
  cmd_capacity_ = rsp_capacity_ = 0;
  cmd_length_ = rsp_length_ = 0;
}

// Same as `grow`, with the failed size logged.
int32_t fpTaCmdProcessor::checkAndAllocCmdBuffer(int32_t size) {
  int32_t rc = grow(&cmd_, &cmd_capacity_, size);
  if (rc != 0) FP_LOGD(" fpTa_commandprocessor alloc memory error, alloc len=%d", size);
  return rc;
}

int32_t fpTaCmdProcessor::checkAndAllocRspBuffer(int32_t size) { return grow(&rsp_, &rsp_capacity_, size); }

// Refuses a negative length or null data with a non-zero length and then sets `rsp_length_` to 0,
// so the readers return zeros instead of an earlier reply's fields.
int32_t fpTaCmdProcessor::getRsp(const char* data, int32_t len) {
  if (len < 0 || (data == nullptr && len != 0) || checkAndAllocRspBuffer(len) != 0) {
    rsp_length_ = 0;
    return FP_HAL_IO_ERROR;
  }
  if (len != 0) memcpy(rsp_, data, static_cast<size_t>(len));
  rsp_length_ = len;
  return 0;
}

// C callback given to the session by `sendCmd`; `ctx` is the processor that sent.
int taProcessRsp(char* data, int len, void* ctx) {
  if (ctx == nullptr) return FP_HAL_IO_ERROR;
  return static_cast<fpTaCmdProcessor*>(ctx)->getRsp(data, len);
}

// The reply is decoded only when the send returned 0; otherwise `*value` is left untouched.
int32_t fp_ta_read_reg(fpTaCmdProcessor* processor, uint32_t reg, int32_t* value) {
  if (processor == nullptr) return FP_HAL_FAILED;
  int32_t rc = processor->send_cmd_one_par(TCI_FP_CMD_READ_REG, static_cast<int32_t>(reg));
  if (rc == 0) processor->processReadRegRsp(value);
  return rc;
}

// ---------------------------------------------------------------------------
// Sending

int32_t fpTaCmdProcessor::sendCmd() { return session_->send(cmd_, cmd_length_, taProcessRsp, this); }

// The payload is the id alone.
int32_t fpTaCmdProcessor::send_cmd_no_payload(int32_t id) {
  int32_t rc = begin_payload(static_cast<uint32_t>(id), sizeof(fp_cmd_id_only));
  return rc != 0 ? rc : sendCmd();
}

// {id, value}: WAIT_FOR_FINGER, GET_TEMPLATE_IDS, READ_REG, STORE_SPLIT_BMP,
// RETRIVE_IMAGE, and the parameter word of the others of that shape.
int32_t fpTaCmdProcessor::send_cmd_one_par(int32_t id, int32_t value) {
  // These assertions let one builder serve all five shapes: their parameter word sits where
  // READ_REG's register does.
  static_assert(sizeof(fp_cmd_wait_for_finger) == sizeof(fp_cmd_read_reg) &&
                sizeof(fp_cmd_image_transfer) == sizeof(fp_cmd_read_reg) &&
                sizeof(fp_cmd_get_template_ids) == sizeof(fp_cmd_read_reg) &&
                FP_FIELD_AT(fp_cmd_wait_for_finger, mode) == FP_FIELD_AT(fp_cmd_read_reg, reg) &&
                FP_FIELD_AT(fp_cmd_image_transfer, preprocess) == FP_FIELD_AT(fp_cmd_read_reg, reg) &&
                FP_FIELD_AT(fp_cmd_get_template_ids, n) == FP_FIELD_AT(fp_cmd_read_reg, reg));
  int32_t rc = begin_payload(static_cast<uint32_t>(id), sizeof(fp_cmd_read_reg));
  if (rc != 0) return rc;
  put_u32(FP_FIELD_AT(fp_cmd_read_reg, reg), static_cast<uint32_t>(value));
  return sendCmd();
}

int32_t fpTaCmdProcessor::send_cmd_array_para(int32_t id, const uint8_t* data, uint32_t n) {
  int32_t rc = construct_array_para_cmd(id, data, n);
  return rc != 0 ? rc : sendCmd();
}

// ---------------------------------------------------------------------------
// Builders

int32_t fpTaCmdProcessor::begin_payload(uint32_t id, int32_t len) {
  // The length is cleared first, so a failed allocation leaves no stale command length for
  // `sendCmd`.
  cmd_length_ = 0;
  int32_t rc = checkAndAllocCmdBuffer(len);
  if (rc != 0) return rc;
  // Zeroing the whole payload leaves every field a builder does not write, the padding and string
  // terminators at 0.
  memset(cmd_, 0, static_cast<size_t>(len));
  cmd_length_ = len;
  put_u32(FP_FIELD_AT(fp_cmd_id_only, id), id);
  return 0;
}

// Byte by byte, so no alignment is needed; e.g. 0x01020304 becomes 04 03 02 01. The caller keeps
// offset + 4 within the payload.
void fpTaCmdProcessor::put_u32(size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) cmd_[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// {id, word1, length, `length` data bytes} in a payload of `payload_len`
// bytes; the caller has checked that the data fits.
int32_t fpTaCmdProcessor::build_id_len_data(uint32_t id, uint32_t word1, uint32_t length, const void* data,
                                            int32_t payload_len) {
  int32_t rc = begin_payload(id, payload_len);
  if (rc != 0) return rc;
  put_u32(FP_FIELD_AT(fp_cmd_block, total), word1);
  put_u32(FP_FIELD_AT(fp_cmd_block, length), length);
  // A zero length skips the copy, so `data` may then be null.
  if (length != 0) memcpy(cmd_ + kDataHead, data, length);
  return 0;
}

int32_t fpTaCmdProcessor::constructBeginAuthCmd(int32_t id, uint64_t value) {
  int32_t rc = begin_payload(static_cast<uint32_t>(id), sizeof(fp_cmd_begin_authenticate));
  if (rc != 0) return rc;
  // The 64-bit id goes in as two words, low first: 0x1122334455667788 puts 0x55667788 at
  // `operation_id` and 0x11223344 four bytes later.
  put_u32(FP_FIELD_AT(fp_cmd_begin_authenticate, operation_id), static_cast<uint32_t>(value));
  put_u32(FP_FIELD_AT(fp_cmd_begin_authenticate, operation_id) + 4, static_cast<uint32_t>(value >> 32));
  return 0;
}

int32_t fpTaCmdProcessor::constructSetActiveGroupCmd(int32_t gid, const char* path) {
  int32_t rc = begin_payload(TCI_FP_CMD_SET_ACTIVE_GROUP, sizeof(fp_cmd_set_active_group));
  if (rc != 0) return rc;
  put_u32(FP_FIELD_AT(fp_cmd_set_active_group, gid), static_cast<uint32_t>(gid));
  if (path != nullptr) {  // always zero-terminated
    // At most FP_CMD_PATH_BYTES - 1 bytes are copied, longer paths are cut there, and the zeroed
    // payload supplies the terminator.
    memcpy(cmd_ + FP_FIELD_AT(fp_cmd_set_active_group, path), path, strnlen(path, FP_CMD_PATH_BYTES - 1));
  }
  return 0;
}

int32_t fpTaCmdProcessor::constructAuthorizeEnrolCmd(int32_t id, const hw_auth_token_t* token) {
  // A null token is refused before the command buffer changes.
  if (token == nullptr) return FP_HAL_INVALID_ARGUMENT;
  int32_t rc = begin_payload(static_cast<uint32_t>(id), sizeof(fp_cmd_authorize_enrol));
  if (rc != 0) return rc;
  put_u32(FP_FIELD_AT(fp_cmd_authorize_enrol, token_length), HW_AUTH_TOKEN_SIZE);
  memcpy(cmd_ + FP_FIELD_AT(fp_cmd_authorize_enrol, token), token, HW_AUTH_TOKEN_SIZE);
  return 0;
}

// {id, a, b}: REMOVE's group and finger, SET_PROPERTY's tag and value.
int32_t fpTaCmdProcessor::constructGidFidCmd(int32_t id, int32_t a, int32_t b) {
  // SET_PROPERTY reuses REMOVE's layout, tag in the group's word and value in the finger's.
  static_assert(sizeof(fp_cmd_set_property) == sizeof(fp_cmd_remove) &&
                FP_FIELD_AT(fp_cmd_set_property, tag) == FP_FIELD_AT(fp_cmd_remove, gid) &&
                FP_FIELD_AT(fp_cmd_set_property, value) == FP_FIELD_AT(fp_cmd_remove, fid));
  int32_t rc = begin_payload(static_cast<uint32_t>(id), sizeof(fp_cmd_remove));
  if (rc != 0) return rc;
  put_u32(FP_FIELD_AT(fp_cmd_remove, gid), static_cast<uint32_t>(a));
  put_u32(FP_FIELD_AT(fp_cmd_remove, fid), static_cast<uint32_t>(b));
  return 0;
}

int32_t fpTaCmdProcessor::constructSetProperityCmd(int32_t tag, int32_t value) {
  return constructGidFidCmd(TCI_FP_CMD_SET_PROPERTY, tag, value);
}

int32_t fpTaCmdProcessor::constructRelCoordsCmd(int32_t flag) {
  int32_t rc = begin_payload(TCI_FP_CMD_GET_REL_COORDS, sizeof(fp_cmd_get_rel_coords));
  if (rc == 0) put_u32(FP_FIELD_AT(fp_cmd_get_rel_coords, flag), static_cast<uint32_t>(flag));
  return rc;
}

int32_t fpTaCmdProcessor::constructGetFingerRectCmd(int32_t index) {
  int32_t rc = begin_payload(TCI_FP_CMD_GET_SUBRECT, sizeof(fp_cmd_get_subrect));
  if (rc == 0) put_u32(FP_FIELD_AT(fp_cmd_get_subrect, index), static_cast<uint32_t>(index));
  return rc;
}

int32_t fpTaCmdProcessor::constructGetTemplateIdsCmd() {
  int32_t rc = begin_payload(TCI_FP_CMD_GET_TEMPLATE_IDS, sizeof(fp_cmd_get_template_ids));
  // Requests FP_TEMPLATE_IDS_READ ids, the count `processGetTemplateIdsRsp` reads back.
  if (rc == 0) put_u32(FP_FIELD_AT(fp_cmd_get_template_ids, n), static_cast<uint32_t>(FP_TEMPLATE_IDS_READ));
  return rc;
}

int32_t fpTaCmdProcessor::construct_ta_feature_config_cmd(fp_cmd_ta_feature_config* cfg) {
  if (cfg == nullptr) return FP_HAL_INVALID_ARGUMENT;
  // The caller's struct gets the id written into it; only the two feature words are sent, the rest
  // of the payload is zero.
  cfg->id = TCI_FP_CMD_TA_CONFIG;
  int32_t rc = begin_payload(cfg->id, sizeof *cfg);
  if (rc != 0) return rc;
  put_u32(FP_FIELD_AT(fp_cmd_ta_feature_config, enrol_same_finger_detect), cfg->enrol_same_finger_detect);
  put_u32(FP_FIELD_AT(fp_cmd_ta_feature_config, enrol_same_area_detect), cfg->enrol_same_area_detect);
  return 0;
}

int32_t fpTaCmdProcessor::constructSetAuthTokenKeyCmd(const uint8_t* key, int32_t len) {
  // The key must fit the fixed payload after its head.
  if (len < 0 || len > kFixedPayloadBytes - kDataHead || (key == nullptr && len != 0)) return FP_HAL_INVALID_ARGUMENT;
  // The payload is always `kFixedPayloadBytes` whatever the key's length, with the word after the
  // id left 0.
  return build_id_len_data(TCI_FP_CMD_SET_AUTH_TOKEN_KEY, 0, static_cast<uint32_t>(len), key, kFixedPayloadBytes);
}

// The image index goes in the word after the id; the payload has the same fixed size as the key
// command.
int32_t fpTaCmdProcessor::constructInjectloadCmd(const char* image, int32_t len, int32_t index) {
  if (len < 0 || len > kFixedPayloadBytes - kDataHead || (image == nullptr && len != 0)) return FP_HAL_INVALID_ARGUMENT;
  return build_id_len_data(TCI_FP_CMD_INJECT, static_cast<uint32_t>(index), static_cast<uint32_t>(len), image,
                           kFixedPayloadBytes);
}

namespace {
// The block commands end with padding bytes after their data.
constexpr size_t kBlockOverhead = sizeof(fp_cmd_block) + FP_CMD_BLOCK_PADDING;
static_assert(fpTaCmdProcessor::kMaxBlockBytes == static_cast<size_t>(kMaxPayload) - kBlockOverhead);
// Bounding `n` keeps `n + kBlockOverhead` within the transport's payload and the int32 cast;
// `total` must fit its 32-bit word.
bool block_fits(const char* data, size_t total, size_t n) {
  return n <= fpTaCmdProcessor::kMaxBlockBytes && total <= UINT32_MAX &&
         (data != nullptr || n == 0);
}
}  // namespace

int32_t fpTaCmdProcessor::construct_load_template_cmd(const char* data, size_t total, size_t n) {
  if (!block_fits(data, total, n)) return FP_HAL_INVALID_ARGUMENT;
  // The payload is the data plus the overhead, e.g. 100 data bytes give 100 + sizeof(fp_cmd_block)
  // + FP_CMD_BLOCK_PADDING, and the padding stays zero from `begin_payload`.
  return build_id_len_data(TCI_FP_CMD_LOAD_TEMPLATE, static_cast<uint32_t>(total), static_cast<uint32_t>(n), data,
                           static_cast<int32_t>(n + kBlockOverhead));
}

int32_t fpTaCmdProcessor::construct_send_block_to_ta_cmd(const char* data, size_t total, size_t n) {
  if (!block_fits(data, total, n)) return FP_HAL_INVALID_ARGUMENT;
  // Same shape as LOAD_TEMPLATE, differing only in the id.
  return build_id_len_data(TCI_FP_CMD_SEND_BLOCK_TO_TA, static_cast<uint32_t>(total), static_cast<uint32_t>(n), data,
                           static_cast<int32_t>(n + kBlockOverhead));
}

// {id, length, data}, the shape of DEBUG_FINGER_DETECT.
int32_t fpTaCmdProcessor::construct_array_para_cmd(int32_t id, const uint8_t* data, uint32_t n) {
  constexpr uint32_t head = sizeof(fp_cmd_debug_finger_detect);
  // A null or empty array is refused before the command buffer changes.
  if (data == nullptr || n == 0) return FP_HAL_NO_MEMORY;
  // Written as a subtraction so that `n + head` cannot wrap.
  if (n > static_cast<uint32_t>(kMaxPayload) - head) return FP_HAL_INVALID_ARGUMENT;
  int32_t rc = begin_payload(static_cast<uint32_t>(id), static_cast<int32_t>(n + head));
  if (rc != 0) return rc;
  put_u32(FP_FIELD_AT(fp_cmd_debug_finger_detect, length), n);
  // The data follows the fixed head directly.
  memcpy(cmd_ + head, data, n);
  return 0;
}

// ---------------------------------------------------------------------------
// Reading the last reply

uint32_t fpTaCmdProcessor::rsp_u32(size_t offset) const {
  // Assembles little-endian; bytes beyond the reply come back 0 from `rsp_bytes`.
  uint8_t b[4];
  rsp_bytes(offset, b, sizeof b);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

uint64_t fpTaCmdProcessor::rsp_u64(size_t offset) const {
  // Low word first, the order `constructBeginAuthCmd` writes.
  return static_cast<uint64_t>(rsp_u32(offset)) | static_cast<uint64_t>(rsp_u32(offset + 4)) << 32;
}

void fpTaCmdProcessor::rsp_bytes(size_t offset, void* out, size_t n) const {
  auto* dst = static_cast<uint8_t*>(out);
  // `have` is what lies between `offset` and the reply's end, 0 past the end or without a buffer;
  // e.g. a 10-byte reply read at 8 for 4 bytes copies 2 and zeroes 2.
  size_t have = rsp_ != nullptr && offset < static_cast<size_t>(rsp_length_) ? rsp_length_ - offset : 0;
  size_t take = have < n ? have : n;
  if (take != 0) memcpy(dst, rsp_ + offset, take);
  if (take < n) memset(dst + take, 0, n - take);
}

void fpTaCmdProcessor::rsp_string(size_t offset, size_t field, char* out) const {
  // `out` must hold `field + 1` bytes; the terminator is added even when the field is full.
  rsp_bytes(offset, out, field);
  out[field] = '\0';
}

int32_t fpTaCmdProcessor::rsp_tail(size_t length_at, size_t data_at, const uint8_t** data, size_t* len) const {
  // The declared length is checked against the bytes actually after `data_at`: a 20-byte reply
  // with data at 12 declaring 10 holds only 8 and fails. The returned pointer points into `rsp_`
  // and is valid until the next reply is copied.
  uint32_t declared = rsp_u32(length_at);
  size_t have = static_cast<size_t>(rsp_length_) > data_at ? static_cast<size_t>(rsp_length_) - data_at : 0;
  if (rsp_ == nullptr || declared > have) {
    FP_LOGE(" fpTa_commandprocessor reply declares %u bytes, holds %zu", declared, have);
    return FP_HAL_IO_ERROR;
  }
  if (data != nullptr) *data = rsp_ + data_at;
  if (len != nullptr) *len = declared;
  return 0;
}

// The parameter word of every {word, value} reply: END_ENROLL,
// GET_TEMPLATE_COUNT, GET_TEMPLATE_SIZE, UPDATE_TEMPLATE, LOAD_TEMPLATE,
// SET_AUTH_TOKEN_KEY, SET_PROPERTY, SEND_BLOCK_TO_TA, ...
int32_t fpTaCmdProcessor::process_one_par_rsp(uint32_t* v) {
  constexpr size_t at = FP_FIELD_AT(fp_rsp_result, result);
  // Always returns 0; an absent word reads 0.
  if (v != nullptr) *v = rsp_u32(at);
  FP_LOGD(" fpTa_commandprocessor process_one_par_rsp:%u", rsp_u32(at));
  return 0;
}

int32_t fpTaCmdProcessor::processReadRegRsp(int32_t* v) {
  constexpr size_t at = FP_FIELD_AT(fp_rsp_read_reg, value);
  if (v != nullptr) *v = static_cast<int32_t>(rsp_u32(at));
  FP_LOGD(" fpTa_commandprocessor processReadRegRsp:0x%x", rsp_u32(at));
  return 0;
}

int32_t fpTaCmdProcessor::processPreEnrollRsp(uint64_t* challenge) {
  if (challenge != nullptr) *challenge = rsp_u64(FP_FIELD_AT(fp_rsp_pre_enroll, challenge));
  return 0;
}

int32_t fpTaCmdProcessor::processGetAuthenticatorIdRsp(uint64_t* id) {
  if (id != nullptr) *id = rsp_u64(FP_FIELD_AT(fp_rsp_get_template_db_id, authenticator_id));
  return 0;
}

int32_t fpTaCmdProcessor::processCheckFingerPresentRsp(int32_t mode) {
  // The zone count is the low 16 bits taken as signed. Finger-up needs 0 zones, navigation more
  // than 1, finger-down more than `kFingerDownZones`; e.g. 1 zone in navigation returns
  // FP_HAL_NOT_YET for the caller to wait again. Any other mode is an I/O error.
  auto n = static_cast<int16_t>(rsp_u32(FP_FIELD_AT(fp_rsp_check_finger_present, zones)) & 0xFFFF);
  switch (mode) {
    case PRESENT_MODE_FINGER_UP:
      if (n == 0) return 0;
      FP_LOGD(" fpTa_commandprocessor check finger present status: finger still touch sensor! wait finger up "
              "again! sum:%d",
              n);
      return FP_HAL_NOT_YET;
    case PRESENT_MODE_NAVIGATION:
      if (n > 1) return 0;
      FP_LOGD(" fpTa_commandprocessor check navigation present status: finger didn't touch enough! wait finger "
              "down again! sum:%d",
              n);
      return FP_HAL_NOT_YET;
    case PRESENT_MODE_FINGER_DOWN:
      if (n > kFingerDownZones) return 0;
      FP_LOGD(" fpTa_commandprocessor check finger present status: finger didn't touch enough! wait finger down "
              "again! sum:%d",
              n);
      return FP_HAL_NOT_YET;
    default:
      FP_LOGE(" fpTa_commandprocessor CheckFingerPresent arg error!:%d", mode);
      return FP_HAL_IO_ERROR;
  }
}

int32_t fpTaCmdProcessor::processEnrollImgRsp(fp_lib_enroll_data_t* d) {
  if (d == nullptr) return 0;
  // Seven consecutive words read in this order, so the array's order must match the reply's
  // layout.
  int32_t* fields[] = {&d->progress,      &d->quality,     &d->enroll_result, &d->current_count,
                       &d->total_count,   &d->reserved,    &d->coverage};
  for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
    *fields[i] = static_cast<int32_t>(rsp_u32(FP_FIELD_AT(fp_rsp_enroll_img, data) + 4 * i));
  }
  FP_LOGD(" fpTa_commandprocessor processEnrollImgRsp,LastProgress=%d, TotalEnrollCnt = %d, CurEnrollCnt=%d,"
          "enroll_result=%d",
          d->progress, d->total_count, d->current_count, d->enroll_result);
  return 0;
}

int32_t fpTaCmdProcessor::processAuthenticateRsp(fp_lib_identify_data_t* d, int32_t* fid, const char* /*path*/,
                                                 hw_auth_token_t* token) {
  // The record is decoded even when `d` is null, because the statistics below use it.
  fp_lib_identify_data_t record;
  int32_t* fields[] = {&record.result, &record.score, &record.index, &record.reserved, &record.coverage,
                       &record.quality};
  for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
    *fields[i] = static_cast<int32_t>(rsp_u32(FP_FIELD_AT(fp_rsp_authenticate, identify) + 4 * i));
  }
  auto finger = static_cast<int32_t>(rsp_u32(FP_FIELD_AT(fp_rsp_authenticate, fid)));
  if (d != nullptr) *d = record;
  if (fid != nullptr) *fid = finger;
  if (token != nullptr) {
    // The record holds 69 bytes whatever the length word says; bytes the
    // reply does not carry are zero.
    uint32_t declared = rsp_u32(FP_FIELD_AT(fp_rsp_authenticate, token_length));
    size_t take = declared < HW_AUTH_TOKEN_SIZE ? declared : HW_AUTH_TOKEN_SIZE;
    // A longer declared length is only logged; the copy stops at HW_AUTH_TOKEN_SIZE.
    if (declared > HW_AUTH_TOKEN_SIZE) {
      FP_LOGE(" fpTa_commandprocessor token length %u, only %zu taken", declared, HW_AUTH_TOKEN_SIZE);
    }
    auto* out = reinterpret_cast<uint8_t*>(token);
    rsp_bytes(FP_FIELD_AT(fp_rsp_authenticate, token), out, take);
    memset(out + take, 0, HW_AUTH_TOKEN_SIZE - take);
    FP_LOGD(" fpTa_commandprocessor token version:%u challenge:0x%llx user:0x%llx authenticator:0x%llx",
            token->version, static_cast<unsigned long long>(token->challenge),
            static_cast<unsigned long long>(token->user_id),
            static_cast<unsigned long long>(token->authenticator_id));
  }
  // The shared statistics record is overwritten by every authenticate reply, with the reserved
  // word taken as the template size.
  big_data_result_t* stats = get_big_data_result();
  stats->score = record.score;
  stats->fid = static_cast<uint32_t>(finger);
  stats->template_size = record.reserved;
  FP_LOGD(" fpTa_commandprocessor matched Fid: 0x%x\n", static_cast<uint32_t>(finger));
  return 0;
}

int32_t fpTaCmdProcessor::processGetEnrolledFidsRsp(int32_t* fids, int32_t cap, int32_t* count) {
  FP_LOGD(" fpTa_commandprocessor processGetEnrolledFidsRsp iArrayCap:%d", cap);
  if (cap > FINGER_MAX_COUNT) {
    FP_LOGD(" fpTa_commandprocessor WARNING: iArrayCap:%d exceed FINGER_MAX_COUNT:%d", cap, FINGER_MAX_COUNT);
  }
  // Never more ids than the caller's array holds, nor than the reply carries.
  int32_t copied = fids == nullptr || cap < 0 ? 0 : (cap < FINGER_MAX_COUNT ? cap : FINGER_MAX_COUNT);
  // `copied` is the smaller of `cap` and FINGER_MAX_COUNT, or 0 for a null array or a negative
  // cap; with cap 3 three ids are read.
  for (int32_t i = 0; i < copied; ++i) {
    fids[i] = static_cast<int32_t>(rsp_u32(FP_FIELD_AT(fp_rsp_get_enrolled_fids, fids) + 4 * static_cast<size_t>(i)));
  }
  auto reported = static_cast<int32_t>(rsp_u32(FP_FIELD_AT(fp_rsp_get_enrolled_fids, count)));
  // The count is clamped to 0..copied: a reported 4 with 3 copied gives 3, a reported -1 gives 0.
  if (count != nullptr) *count = reported < 0 ? 0 : (reported > copied ? copied : reported);
  return 0;
}

int32_t fpTaCmdProcessor::processGetRelCoordsRsp(int32_t* x, int32_t* y, int32_t* status) {
  if (status != nullptr) *status = static_cast<int32_t>(rsp_u32(FP_FIELD_AT(fp_rsp_get_rel_coords, result)));
  if (x != nullptr) *x = static_cast<int32_t>(rsp_u32(FP_FIELD_AT(fp_rsp_get_rel_coords, x)));
  if (y != nullptr) *y = static_cast<int32_t>(rsp_u32(FP_FIELD_AT(fp_rsp_get_rel_coords, y)));
  return 0;
}

int32_t fpTaCmdProcessor::processGetImageQualityRsp(int32_t* area, int32_t* condition, int32_t* quality) {
  if (area != nullptr) *area = static_cast<int32_t>(rsp_u32(FP_FIELD_AT(fp_rsp_get_image_quality, coverage)));
  if (quality != nullptr) *quality = static_cast<int32_t>(rsp_u32(FP_FIELD_AT(fp_rsp_get_image_quality, quality)));
  if (condition != nullptr) {
    *condition = static_cast<int32_t>(rsp_u32(FP_FIELD_AT(fp_rsp_get_image_quality, condition)));
  }
  return 0;
}

int32_t fpTaCmdProcessor::processGetImgFormatRsp(int32_t* width, int32_t* height) {
  if (width != nullptr) *width = static_cast<int32_t>(rsp_u32(FP_FIELD_AT(fp_rsp_get_image_dimension, width)));
  if (height != nullptr) *height = static_cast<int32_t>(rsp_u32(FP_FIELD_AT(fp_rsp_get_image_dimension, height)));
  return 0;
}

int32_t fpTaCmdProcessor::processGetFingerRectRsp(int32_t* rect) {
  if (rect == nullptr) return 0;
  // `rect` must hold FP_FINGER_RECT_WORDS words.
  for (int32_t i = 0; i < FP_FINGER_RECT_WORDS; ++i) {
    rect[i] = static_cast<int32_t>(rsp_u32(FP_FIELD_AT(fp_rsp_get_subrect, rect) + 4 * static_cast<size_t>(i)));
  }
  return 0;
}

int32_t fpTaCmdProcessor::processGetTemplateIdsRsp(int32_t* count, int32_t* ids) {
  if (count != nullptr) *count = static_cast<int32_t>(rsp_u32(FP_FIELD_AT(fp_rsp_get_template_ids, n)));
  if (ids != nullptr) {
    for (int32_t i = 0; i < FP_TEMPLATE_IDS_READ; ++i) {
      // The ids follow the fixed reply struct rather than a named field; `ids` must hold
      // FP_TEMPLATE_IDS_READ entries whatever count the reply gives.
      ids[i] = static_cast<int32_t>(rsp_u32(sizeof(fp_rsp_get_template_ids) + 4 * static_cast<size_t>(i)));
    }
  }
  return 0;
}

// STORE_SPLIT_BMP's chunk.
int32_t fpTaCmdProcessor::process_get_byte_array_rsp(const uint8_t** data, size_t* len, uint32_t* word) {
  // The chunk follows the fixed struct; the remaining-bytes word is read only when the length
  // checks out.
  int32_t rc = rsp_tail(FP_FIELD_AT(fp_rsp_store_split_bmp, length), sizeof(fp_rsp_store_split_bmp), data, len);
  if (rc == 0 && word != nullptr) *word = rsp_u32(FP_FIELD_AT(fp_rsp_store_split_bmp, left));
  return rc;
}

int32_t fpTaCmdProcessor::process_retrive_bmp_rsp(const uint8_t** data, size_t* len) {
  // RETRIVE_IMAGE's reply: a length word and the data after the fixed struct.
  return rsp_tail(FP_FIELD_AT(fp_rsp_data, length), sizeof(fp_rsp_data), data, len);
}

int32_t fpTaCmdProcessor::process_get_msg_array_rsp(const uint8_t** data, size_t* len) {
  // Same shape as the image reply.
  return rsp_tail(FP_FIELD_AT(fp_rsp_data, length), sizeof(fp_rsp_data), data, len);
}

int32_t fpTaCmdProcessor::processGetFingerRectCntRsp(int32_t* count) {
  if (count != nullptr) *count = static_cast<int32_t>(rsp_u32(FP_FIELD_AT(fp_rsp_get_subrect_count, count)));
  return 0;
}

int32_t fpTaCmdProcessor::processNoPayloadRsp(int32_t /*unused*/) { return 0; }

int32_t fpTaCmdProcessor::processGetVersionRsp() {
  char ta[FP_RSP_VERSION_BYTES + 1];
  char driver[FP_RSP_VERSION_BYTES + 1];
  // Each version is cut at its field size and terminated.
  rsp_string(FP_FIELD_AT(fp_rsp_get_version, ta_version), FP_RSP_VERSION_BYTES, ta);
  rsp_string(FP_FIELD_AT(fp_rsp_get_version, driver_version), FP_RSP_VERSION_BYTES, driver);
  FP_LOGI(" fpTa_commandprocessor processGetVersionRsp CA-Version: %s", FP_HAL_VERSION);
  FP_LOGI(" fpTa_commandprocessor processGetVersionRsp TA-Version: %s", ta);
  FP_LOGI(" fpTa_commandprocessor processGetVersionRsp Dr-Version: %s", driver);
  return 0;
}

int32_t fpTaCmdProcessor::process_get_tee_info_rsp(uint32_t* revision, uint32_t* hwid) {
  uint32_t rev = rsp_u32(FP_FIELD_AT(fp_tee_info, revision));
  uint32_t id = rsp_u32(FP_FIELD_AT(fp_tee_info, hw_id));
  if (revision != nullptr) *revision = rev;
  if (hwid != nullptr) *hwid = id;
  char algo_name[FP_TEE_INFO_TEXT_BYTES + 1];
  char algo_version[FP_TEE_INFO_TEXT_BYTES + 1];
  char commit[FP_TEE_INFO_TEXT_BYTES + 1];
  // The configuration's name is what the application logs as its algorithm's.
  rsp_string(FP_FIELD_AT(fp_tee_info, config_name), FP_TEE_INFO_TEXT_BYTES, algo_name);
  rsp_string(FP_FIELD_AT(fp_tee_info, algo_version), FP_TEE_INFO_TEXT_BYTES, algo_version);
  rsp_string(FP_FIELD_AT(fp_tee_info, build_id), FP_TEE_INFO_TEXT_BYTES, commit);
  FP_LOGI(" fpTa_commandprocessor FEATURE_TEE_STORAGE  : %d",
          static_cast<int32_t>(rsp_u32(FP_FIELD_AT(fp_tee_info, tee_storage))));
  FP_LOGI(" fpTa_commandprocessor FEATURE_HW_AUTH      : %d",
          static_cast<int32_t>(rsp_u32(FP_FIELD_AT(fp_tee_info, hw_auth))));
  FP_LOGI(" fpTa_commandprocessor ALGO NAME            : %s", algo_name);
  FP_LOGI(" fpTa_commandprocessor ALGO VERSION         : %s", algo_version);
  FP_LOGI(" fpTa_commandprocessor CHIP REVISION        : 0x%x", rev);
  FP_LOGI(" fpTa_commandprocessor CHIP HARDWARE_ID     : 0x%x", id);
  FP_LOGI(" fpTa_commandprocessor TA COMMIT ID         : %s", commit);
  // A commit id differing from the library's own is accepted only when the configuration allows
  // it; otherwise the I/O error fails the caller's check.
  if (strcmp(commit, FP_BUILD_ID) == 0) return 0;
  if (get_fp_config_feature_donot_req_ta_ca_cmtid_match()) {
    FP_LOGI(" fpTa_commandprocessor TA CA commit id is not equal, we can debug this version");
    return 0;
  }
  FP_LOGE(" fpTa_commandprocessor TA CA commit id is not equal, can't use fingerprint");
  return FP_HAL_IO_ERROR;
}
