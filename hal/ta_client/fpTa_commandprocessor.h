// The command processor: builds the fp_cmd payloads of the trusted
// application's commands and reads the fields of their replies. It owns one
// command buffer and one reply buffer, both growable, for the life of the
// trusted-application proxy; after every command the whole reply (reply word
// first) stays in the reply buffer until the next one.
//
// Payload words are little-endian. Every byte of a payload that a builder
// does not set is zero. Reply offsets count from the reply word; a field that
// lies beyond the reply's length reads as zero, never as a byte of an earlier
// reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fp/fp_cmd_layout.h"
#include "fp/fp_lib_data.h"
#include "fp/hw_auth_token.h"

class fpQseeSession;

// Presence tests applied to CHECK_FINGER_PRESENT's count of covered zones.
enum present_mode_t {
  PRESENT_MODE_FINGER_DOWN = 0,  // more than 6 zones
  PRESENT_MODE_NAVIGATION = 1,   // more than 1 zone
  PRESENT_MODE_FINGER_UP = 2,    // no zone
};

constexpr int32_t FINGER_MAX_COUNT = FP_RSP_ENROLLED_FIDS;
constexpr int32_t FP_TEMPLATE_IDS_READ = 62;  // template ids the HAL asks for and reads
constexpr int32_t FP_FINGER_RECT_WORDS = FP_RSP_SUBRECT_WORDS;
// The HAL's version text, logged beside the trusted application's.
#define FP_HAL_VERSION "V1.4.3-M171102-C: Dec 29 2017 15:59:58"

class fpTaCmdProcessor {
 public:
  static constexpr int32_t kInitialCmdBytes = 25616;
  static constexpr int32_t kInitialRspBytes = 32768;
  // SET_AUTH_TOKEN_KEY and INJECT always send this many payload bytes.
  static constexpr int32_t kFixedPayloadBytes = FP_CMD_FIXED_PAYLOAD;
  static constexpr int32_t kFingerDownZones = 6;  // more than this many: finger down
  // Data bytes one LOAD_TEMPLATE or SEND_BLOCK_TO_TA carries.
  static constexpr size_t kMaxBlockBytes = FP_CMD_MAX_BLOCK_BYTES;

  // Sends through `session`, or through the process's session
  // (fpQseeSession::process()) when none is given.
  explicit fpTaCmdProcessor(fpQseeSession* session = nullptr);
  virtual ~fpTaCmdProcessor();
  fpTaCmdProcessor(const fpTaCmdProcessor&) = delete;
  fpTaCmdProcessor& operator=(const fpTaCmdProcessor&) = delete;

  // Sending: the transport's result (0, the trusted application's status,
  // or FP_HAL_FAILED when nothing was sent or the reply was unusable).
  int32_t sendCmd();
  int32_t send_cmd_no_payload(int32_t id);
  int32_t send_cmd_one_par(int32_t id, int32_t value);
  int32_t send_cmd_array_para(int32_t id, const uint8_t* data, uint32_t n);

  // Growth rule: a buffer of at least `size` bytes is kept, otherwise it is
  // replaced by one of exactly `size` bytes. 0, or FP_HAL_NO_MEMORY without memory (the
  // buffer is then gone and its capacity 0).
  int32_t checkAndAllocCmdBuffer(int32_t size);
  int32_t checkAndAllocRspBuffer(int32_t size);
  // Stores a reply: 0, or FP_HAL_IO_ERROR when it cannot be stored (no reply is kept).
  int32_t getRsp(const char* data, int32_t len);

  // Builders: 0, FP_HAL_NO_MEMORY without memory, FP_HAL_INVALID_ARGUMENT for arguments that cannot be sent
  // (a length beyond what one command carries, a missing buffer).
  int32_t constructBeginAuthCmd(int32_t id, uint64_t value);
  int32_t constructSetActiveGroupCmd(int32_t gid, const char* path);
  int32_t constructAuthorizeEnrolCmd(int32_t id, const hw_auth_token_t* token);
  int32_t constructGidFidCmd(int32_t id, int32_t a, int32_t b);
  int32_t constructSetProperityCmd(int32_t tag, int32_t value);
  int32_t constructRelCoordsCmd(int32_t flag);
  int32_t constructGetFingerRectCmd(int32_t index);
  int32_t construct_ta_feature_config_cmd(fp_cmd_ta_feature_config* cfg);
  int32_t constructSetAuthTokenKeyCmd(const uint8_t* key, int32_t len);
  int32_t constructInjectloadCmd(const char* image, int32_t len, int32_t index);
  int32_t construct_load_template_cmd(const char* data, size_t total, size_t n);
  int32_t construct_send_block_to_ta_cmd(const char* data, size_t total, size_t n);
  int32_t construct_array_para_cmd(int32_t id, const uint8_t* data, uint32_t n);
  // GET_TEMPLATE_IDS asking for the FP_TEMPLATE_IDS_READ ids that
  // processGetTemplateIdsRsp reads.
  int32_t constructGetTemplateIdsCmd();

  // Parsers of the last reply: 0 unless stated.
  int32_t process_one_par_rsp(uint32_t* v);
  int32_t processReadRegRsp(int32_t* v);
  int32_t processPreEnrollRsp(uint64_t* challenge);
  int32_t processGetAuthenticatorIdRsp(uint64_t* id);
  // 0 when the presence test of `mode` is met, FP_HAL_NOT_YET when not yet, FP_HAL_IO_ERROR for a bad mode.
  int32_t processCheckFingerPresentRsp(int32_t mode);
  int32_t processEnrollImgRsp(fp_lib_enroll_data_t* d);
  // `token` receives at most the 69 bytes of a token; `path` is not read.
  int32_t processAuthenticateRsp(fp_lib_identify_data_t* d, int32_t* fid, const char* path, hw_auth_token_t* token);
  // Copies at most min(5, cap) ids; *count is the reported count bounded by
  // the ids copied.
  int32_t processGetEnrolledFidsRsp(int32_t* fids, int32_t cap, int32_t* count);
  int32_t processGetRelCoordsRsp(int32_t* x, int32_t* y, int32_t* status);
  int32_t processGetImageQualityRsp(int32_t* area, int32_t* condition, int32_t* quality);
  int32_t processGetImgFormatRsp(int32_t* width, int32_t* height);
  int32_t processGetFingerRectRsp(int32_t* rect);  // FP_FINGER_RECT_WORDS words
  int32_t processGetTemplateIdsRsp(int32_t* count, int32_t* ids);  // FP_TEMPLATE_IDS_READ words
  // Pointers into the reply buffer, valid until the next command. FP_HAL_IO_ERROR when the
  // declared length runs past the reply (outputs unchanged).
  int32_t process_get_byte_array_rsp(const uint8_t** data, size_t* len, uint32_t* word);
  int32_t process_retrive_bmp_rsp(const uint8_t** data, size_t* len);
  int32_t process_get_msg_array_rsp(const uint8_t** data, size_t* len);
  int32_t processGetFingerRectCntRsp(int32_t* count);
  int32_t processNoPayloadRsp(int32_t unused);
  int32_t processGetVersionRsp();
  // The u32 at `offset` of the last reply (zero beyond its length).
  uint32_t rsp_word(size_t offset) const { return rsp_u32(offset); }
  // 0, or FP_HAL_IO_ERROR when the trusted application's build identifier is not the HAL's.
  int32_t process_get_tee_info_rsp(uint32_t* revision, uint32_t* hwid);

  // The buffers as they stand (tests and the transport's callback).
  const uint8_t* cmd_buffer() const { return cmd_; }
  int32_t cmd_capacity() const { return cmd_capacity_; }
  int32_t cmd_length() const { return cmd_length_; }
  const uint8_t* rsp_buffer() const { return rsp_; }
  int32_t rsp_capacity() const { return rsp_capacity_; }
  int32_t rsp_length() const { return rsp_length_; }

 private:
  // Makes room for a payload of `len` bytes, zeroes it and writes the id.
  int32_t begin_payload(uint32_t id, int32_t len);
  void put_u32(size_t offset, uint32_t v);
  int32_t build_id_len_data(uint32_t id, uint32_t word1, uint32_t length, const void* data, int32_t payload_len);
  // Reads of the last reply; bytes beyond its length read as zero.
  uint32_t rsp_u32(size_t offset) const;
  uint64_t rsp_u64(size_t offset) const;
  void rsp_bytes(size_t offset, void* out, size_t n) const;
  void rsp_string(size_t offset, size_t field, char* out) const;  // out holds field + 1
  int32_t rsp_tail(size_t length_at, size_t data_at, const uint8_t** data, size_t* len) const;

  fpQseeSession* session_;
  uint8_t* cmd_ = nullptr;
  int32_t cmd_capacity_ = 0;
  int32_t cmd_length_ = 0;
  uint8_t* rsp_ = nullptr;
  int32_t rsp_capacity_ = 0;
  int32_t rsp_length_ = 0;
};

// The transport's reply callback: stores the reply in the processor `ctx`.
int taProcessRsp(char* data, int len, void* ctx);

// READ_REG of `reg` through `processor`: 0 with *value, or the send's result
// (FP_HAL_FAILED without a processor).
int32_t fp_ta_read_reg(fpTaCmdProcessor* processor, uint32_t reg, int32_t* value);
