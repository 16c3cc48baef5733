// Request and reply layout of every command of the trusted application's
// channel: the one description that the application's handlers, the HAL's
// command processor, the shared test flows and the channel tests all read.
//
// A request record starts at the command id word (the first word of
// `fp_cmd`, frame byte TCI_FP_REQ_CMD); a reply record starts at the reply
// word FP_REPLY_WORD(id) (response byte TCI_FP_RSP_REPLY). All words are
// little-endian. The records describe byte places only: code reads and
// writes them field by field at FP_FIELD_AT(record, field), never by
// copying a record, and sizeof(record) is the bytes a command sends or a
// reply holds (the fixed part, where data of a stated length follows).
//
// Every offset and size is pinned below: a change here changes the bytes on
// the wire for both sides at once, and the assertions make that a visible
// decision. tests/hal/channel_codec.py holds its own transcription of these
// layouts and a test compares the two.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fp/fp_lib_data.h"
#include "fp/hw_auth_token.h"
#include "fp/tci_fp_frame.h"

// Offset of `field` in `record`, as the u32 the word readers and writers take.
#define FP_FIELD_AT(record, field) static_cast<uint32_t>(offsetof(record, field))

#define FP_WIRE __attribute__((packed))

// ---------------------------------------------------------------------------
// Requests (fp_cmd)

// Every command without parameters: INIT, DEINIT, PRE_ENROLL, END_ENROLL,
// STORETEMPLATE, CHECK_FINGER_PRESENT, CAPTURE_IMAGE, START_ENROLL,
// ENROLL_IMG, AUTHENTICATE, END_AUTHENTICATE, GET_ENROLLED_FIDS,
// GET_IMAGE_QUALITY, GET_SUBRECT_COUNT, GET_IMGAGE_DIMENTION,
// CHECKBOARD_TEST, GET_VERSION, GET_TEMPLATE_DB_ID, WAKEUP,
// GET_LAST_IDENTIFY_ID, GET_AUTHENTICATOR_VERSION, GET_TEE_INFO,
// GET_TEMPLATE_SIZE, UPDATE_TEMPLATE, GET_TEMPLATE_COUNT, DEEP_SLEEP,
// DBG_FINGER_STATUS_VERFICAE.
struct FP_WIRE fp_cmd_id_only {
  uint32_t id;
};

constexpr uint32_t FP_CMD_PATH_BYTES = 512;

// SET_ACTIVE_GROUP (3): the application reads the group id only.
struct FP_WIRE fp_cmd_set_active_group {
  uint32_t id;
  int32_t gid;
  char path[FP_CMD_PATH_BYTES];  // zero-filled, always zero-terminated
};

// REMOVE (5): the application removes from its active group.
struct FP_WIRE fp_cmd_remove {
  uint32_t id;
  int32_t gid;
  uint32_t fid;
};

// WAIT_FOR_FINGER (7).
struct FP_WIRE fp_cmd_wait_for_finger {
  uint32_t id;
  uint32_t mode;
};

// BEGIN_AUTHENTICATE (13).
struct FP_WIRE fp_cmd_begin_authenticate {
  uint32_t id;
  uint32_t unused;
  uint64_t operation_id;
};

// GET_REL_COORDS (17): any non-zero flag counts as 1.
struct FP_WIRE fp_cmd_get_rel_coords {
  uint32_t id;
  uint32_t flag;
};

// GET_TEMPLATE_IDS (19): the number of ids asked for.
struct FP_WIRE fp_cmd_get_template_ids {
  uint32_t id;
  uint32_t n;
};

// SET_PROPERTY (20): tags from 0x8000 go to the algorithm.
struct FP_WIRE fp_cmd_set_property {
  uint32_t id;
  uint32_t tag;
  uint32_t value;
};

// GET_SUBRECT (22).
struct FP_WIRE fp_cmd_get_subrect {
  uint32_t id;
  uint32_t index;
};

// AUTHORIZE_ENROL (26): the application reads up to the end of the token.
struct FP_WIRE fp_cmd_authorize_enrol {
  uint32_t id;
  uint32_t token_length;  // HW_AUTH_TOKEN_SIZE
  hw_auth_token_t token;
  uint8_t unread[4];
};

// READ_REG (31).
struct FP_WIRE fp_cmd_read_reg {
  uint32_t id;
  uint32_t reg;
};

// SET_AUTH_TOKEN_KEY (37) and INJECT (33) always send this many payload bytes,
// whatever their data's length.
constexpr uint32_t FP_CMD_FIXED_PAYLOAD = 25612;

// INJECT (33): the image follows; the application copies its frames' sizes.
struct FP_WIRE fp_cmd_inject {
  uint32_t id;
  uint32_t index;   // not read by the application
  uint32_t length;  // not read by the application
};

// STORE_SPLIT_BMP (38) and RETRIVE_IMAGE (42).
struct FP_WIRE fp_cmd_image_transfer {
  uint32_t id;
  uint32_t preprocess;
};

// DEBUG_FINGER_DETECT (43): `length` data bytes follow.
struct FP_WIRE fp_cmd_debug_finger_detect {
  uint32_t id;
  uint32_t length;
};

// SET_AUTH_TOKEN_KEY (37): `key_length` bytes of the wrapped key follow.
struct FP_WIRE fp_cmd_set_auth_token_key {
  uint32_t id;
  uint32_t unused;
  uint32_t key_length;
};

// LOAD_TEMPLATE (36) and SEND_BLOCK_TO_TA (46): `length` data bytes follow,
// then FP_CMD_BLOCK_PADDING bytes. LOAD_TEMPLATE's application side reads
// the id alone.
struct FP_WIRE fp_cmd_block {
  uint32_t id;
  uint32_t total;
  uint32_t length;
};
constexpr uint32_t FP_CMD_BLOCK_PADDING = 4;
// Data bytes one block command carries in the largest payload the HAL sends.
constexpr uint32_t FP_CMD_MAX_BLOCK_BYTES = TCI_FP_MAX_PAYLOAD - sizeof(fp_cmd_block) - FP_CMD_BLOCK_PADDING;

// TA_CONFIG (41): the HAL's feature switches.
struct FP_WIRE fp_cmd_ta_feature_config {
  uint32_t id;
  uint32_t enrol_same_finger_detect;
  uint32_t enrol_same_area_detect;
};

// ---------------------------------------------------------------------------
// Replies

// Every command that replies with its word alone: INIT, DEINIT,
// SET_ACTIVE_GROUP, TA_CONFIG, AUTHORIZE_ENROL, START_ENROLL, REMOVE,
// BEGIN_AUTHENTICATE, END_AUTHENTICATE, WAIT_FOR_FINGER, CAPTURE_IMAGE,
// CHECKBOARD_TEST, WAKEUP, INJECT, DEEP_SLEEP.
struct FP_WIRE fp_rsp_word {
  uint32_t word;
};

// LOAD_TEMPLATE (36) and SET_AUTH_TOKEN_KEY (37): always 0.
struct FP_WIRE fp_rsp_result {
  uint32_t word;
  uint32_t result;
};

// GET_AUTHENTICATOR_VERSION (30).
struct FP_WIRE fp_rsp_get_authenticator_version {
  uint32_t word;
  uint32_t version;
};

// END_ENROLL (34): 0 on failure.
struct FP_WIRE fp_rsp_end_enroll {
  uint32_t word;
  uint32_t fid;
};

// GET_TEMPLATE_COUNT (40).
struct FP_WIRE fp_rsp_get_template_count {
  uint32_t word;
  uint32_t count;
};

// GET_TEMPLATE_SIZE (35): the packed database's size.
struct FP_WIRE fp_rsp_get_template_size {
  uint32_t word;
  uint32_t size;
};

// UPDATE_TEMPLATE (39).
struct FP_WIRE fp_rsp_update_template {
  uint32_t word;
  uint32_t updated;
};

// GET_LAST_IDENTIFY_ID (29).
struct FP_WIRE fp_rsp_get_last_identify_id {
  uint32_t word;
  uint32_t fid;
};

// SET_PROPERTY (20): the callee's result.
struct FP_WIRE fp_rsp_set_property {
  uint32_t word;
  int32_t result;
};

// GET_SUBRECT_COUNT (21).
struct FP_WIRE fp_rsp_get_subrect_count {
  uint32_t word;
  int32_t count;
};

// READ_REG (31): the value as the device layer gives it.
struct FP_WIRE fp_rsp_read_reg {
  uint32_t word;
  uint32_t value;
};

// SEND_BLOCK_TO_TA (46): bytes still expected.
struct FP_WIRE fp_rsp_send_block_to_ta {
  uint32_t word;
  uint32_t left;
};

// PRE_ENROLL (4).
struct FP_WIRE fp_rsp_pre_enroll {
  uint32_t word;
  uint32_t zero;
  uint64_t challenge;
};

// GET_TEMPLATE_DB_ID (27).
struct FP_WIRE fp_rsp_get_template_db_id {
  uint32_t word;
  uint32_t zero;
  uint64_t authenticator_id;
};

constexpr uint32_t FP_RSP_VERSION_BYTES = 32;

// GET_VERSION (25): zero-padded texts.
struct FP_WIRE fp_rsp_get_version {
  uint32_t word;
  char ta_version[FP_RSP_VERSION_BYTES];
  char driver_version[FP_RSP_VERSION_BYTES];
};

constexpr uint32_t FP_TEE_INFO_TEXT_BYTES = 64;

// GET_TEE_INFO (32): zero-padded texts; the build identifier is the 40
// lower-case hexadecimal digits of the source revision, which the HAL
// compares with its own.
struct FP_WIRE fp_tee_info {
  uint32_t word;
  uint32_t revision;
  uint32_t hw_id;
  uint32_t tee_storage;  // 1: templates are kept in secure storage
  uint32_t hw_auth;      // 1: hardware authentication tokens are issued
  char config_name[FP_TEE_INFO_TEXT_BYTES];
  char algo_version[FP_TEE_INFO_TEXT_BYTES];
  char build_id[FP_TEE_INFO_TEXT_BYTES];
  uint32_t enrol_same_finger_detect;
  uint32_t enrol_same_area_detect;
};

// ENROLL_IMG (11).
struct FP_WIRE fp_rsp_enroll_img {
  uint32_t word;
  uint32_t zero;
  fp_lib_enroll_data_t data;
};

// STORETEMPLATE (6): 0 on failure.
struct FP_WIRE fp_rsp_store_template {
  uint32_t word;
  uint32_t zero;
  uint32_t size;
};

constexpr uint32_t FP_RSP_ENROLLED_FIDS = 5;

// GET_ENROLLED_FIDS (16): ids in slot order, unused entries 0.
struct FP_WIRE fp_rsp_get_enrolled_fids {
  uint32_t word;
  uint32_t fids[FP_RSP_ENROLLED_FIDS];
  uint32_t count;
};

// GET_TEMPLATE_IDS (19): `n` u32 ids follow.
struct FP_WIRE fp_rsp_get_template_ids {
  uint32_t word;
  uint32_t n;
};

// AUTHENTICATE (14): the token is signed only for a match; otherwise it and
// the finger id are zero. The token length is always HW_AUTH_TOKEN_SIZE.
struct FP_WIRE fp_rsp_authenticate {
  uint32_t word;
  fp_lib_identify_data_t identify;
  uint32_t fid;
  uint32_t token_length;
  hw_auth_token_t token;
  uint8_t zero[4];
};

// CHECK_FINGER_PRESENT (8): covered finger-detect zones.
struct FP_WIRE fp_rsp_check_finger_present {
  uint32_t word;
  uint16_t zones;
  uint16_t zero;
};

// GET_REL_COORDS (17).
struct FP_WIRE fp_rsp_get_rel_coords {
  uint32_t word;
  int32_t result;
  int32_t x;
  int32_t y;
};

// GET_IMAGE_QUALITY (18).
struct FP_WIRE fp_rsp_get_image_quality {
  uint32_t word;
  uint32_t coverage;
  uint32_t quality;
  uint32_t condition;
};

constexpr uint32_t FP_RSP_SUBRECT_WORDS = 12;

// GET_SUBRECT (22).
struct FP_WIRE fp_rsp_get_subrect {
  uint32_t word;
  int32_t rect[FP_RSP_SUBRECT_WORDS];
};

// GET_IMGAGE_DIMENTION (23).
struct FP_WIRE fp_rsp_get_image_dimension {
  uint32_t word;
  int32_t width;
  int32_t height;
  int32_t bits_per_pixel;
};

// STORE_SPLIT_BMP (38): `length` image bytes follow.
struct FP_WIRE fp_rsp_store_split_bmp {
  uint32_t word;
  uint32_t left;
  uint32_t length;
};

// RETRIVE_IMAGE (42), DEBUG_FINGER_DETECT (43), DBG_FINGER_STATUS_VERFICAE
// (45): `length` bytes follow.
struct FP_WIRE fp_rsp_data {
  uint32_t word;
  uint32_t length;
};

#undef FP_WIRE

// ---------------------------------------------------------------------------
// The wire, pinned.

static_assert(sizeof(fp_cmd_id_only) == 4);
static_assert(sizeof(fp_cmd_set_active_group) == 520 && offsetof(fp_cmd_set_active_group, gid) == 4 &&
              offsetof(fp_cmd_set_active_group, path) == 8);
static_assert(sizeof(fp_cmd_remove) == 12 && offsetof(fp_cmd_remove, gid) == 4 && offsetof(fp_cmd_remove, fid) == 8);
static_assert(sizeof(fp_cmd_wait_for_finger) == 8 && offsetof(fp_cmd_wait_for_finger, mode) == 4);
static_assert(sizeof(fp_cmd_begin_authenticate) == 16 && offsetof(fp_cmd_begin_authenticate, operation_id) == 8);
static_assert(sizeof(fp_cmd_get_rel_coords) == 8 && offsetof(fp_cmd_get_rel_coords, flag) == 4);
static_assert(sizeof(fp_cmd_get_template_ids) == 8 && offsetof(fp_cmd_get_template_ids, n) == 4);
static_assert(sizeof(fp_cmd_set_property) == 12 && offsetof(fp_cmd_set_property, tag) == 4 &&
              offsetof(fp_cmd_set_property, value) == 8);
static_assert(sizeof(fp_cmd_get_subrect) == 8 && offsetof(fp_cmd_get_subrect, index) == 4);
static_assert(sizeof(fp_cmd_authorize_enrol) == 81 && offsetof(fp_cmd_authorize_enrol, token_length) == 4 &&
              offsetof(fp_cmd_authorize_enrol, token) == 8 && offsetof(fp_cmd_authorize_enrol, unread) == 77);
static_assert(sizeof(fp_cmd_read_reg) == 8 && offsetof(fp_cmd_read_reg, reg) == 4);
static_assert(sizeof(fp_cmd_inject) == 12 && offsetof(fp_cmd_inject, index) == 4 &&
              offsetof(fp_cmd_inject, length) == 8);
static_assert(sizeof(fp_cmd_image_transfer) == 8 && offsetof(fp_cmd_image_transfer, preprocess) == 4);
static_assert(sizeof(fp_cmd_debug_finger_detect) == 8 && offsetof(fp_cmd_debug_finger_detect, length) == 4);
static_assert(sizeof(fp_cmd_set_auth_token_key) == 12 && offsetof(fp_cmd_set_auth_token_key, key_length) == 8);
static_assert(sizeof(fp_cmd_block) == 12 && offsetof(fp_cmd_block, total) == 4 && offsetof(fp_cmd_block, length) == 8);
static_assert(FP_CMD_MAX_BLOCK_BYTES == 25600);
static_assert(sizeof(fp_cmd_ta_feature_config) == 12 &&
              offsetof(fp_cmd_ta_feature_config, enrol_same_finger_detect) == 4 &&
              offsetof(fp_cmd_ta_feature_config, enrol_same_area_detect) == 8);

static_assert(sizeof(fp_rsp_word) == 4);
static_assert(sizeof(fp_rsp_result) == 8 && offsetof(fp_rsp_result, result) == 4);
static_assert(sizeof(fp_rsp_get_authenticator_version) == 8 && offsetof(fp_rsp_get_authenticator_version, version) == 4);
static_assert(sizeof(fp_rsp_end_enroll) == 8 && offsetof(fp_rsp_end_enroll, fid) == 4);
static_assert(sizeof(fp_rsp_get_template_count) == 8 && offsetof(fp_rsp_get_template_count, count) == 4);
static_assert(sizeof(fp_rsp_get_template_size) == 8 && offsetof(fp_rsp_get_template_size, size) == 4);
static_assert(sizeof(fp_rsp_update_template) == 8 && offsetof(fp_rsp_update_template, updated) == 4);
static_assert(sizeof(fp_rsp_get_last_identify_id) == 8 && offsetof(fp_rsp_get_last_identify_id, fid) == 4);
static_assert(sizeof(fp_rsp_set_property) == 8 && offsetof(fp_rsp_set_property, result) == 4);
static_assert(sizeof(fp_rsp_get_subrect_count) == 8 && offsetof(fp_rsp_get_subrect_count, count) == 4);
static_assert(sizeof(fp_rsp_read_reg) == 8 && offsetof(fp_rsp_read_reg, value) == 4);
static_assert(sizeof(fp_rsp_send_block_to_ta) == 8 && offsetof(fp_rsp_send_block_to_ta, left) == 4);
static_assert(sizeof(fp_rsp_pre_enroll) == 16 && offsetof(fp_rsp_pre_enroll, challenge) == 8);
static_assert(sizeof(fp_rsp_get_template_db_id) == 16 && offsetof(fp_rsp_get_template_db_id, authenticator_id) == 8);
static_assert(sizeof(fp_rsp_get_version) == 68 && offsetof(fp_rsp_get_version, ta_version) == 4 &&
              offsetof(fp_rsp_get_version, driver_version) == 0x24);
static_assert(sizeof(fp_tee_info) == 220 && offsetof(fp_tee_info, revision) == 4 && offsetof(fp_tee_info, hw_id) == 8 &&
              offsetof(fp_tee_info, tee_storage) == 12 && offsetof(fp_tee_info, hw_auth) == 16 &&
              offsetof(fp_tee_info, config_name) == 0x14 && offsetof(fp_tee_info, algo_version) == 0x54 &&
              offsetof(fp_tee_info, build_id) == 0x94 && offsetof(fp_tee_info, enrol_same_finger_detect) == 212 &&
              offsetof(fp_tee_info, enrol_same_area_detect) == 216);
static_assert(sizeof(fp_rsp_enroll_img) == 36 && offsetof(fp_rsp_enroll_img, data) == 8);
static_assert(sizeof(fp_rsp_store_template) == 12 && offsetof(fp_rsp_store_template, size) == 8);
static_assert(sizeof(fp_rsp_get_enrolled_fids) == 28 && offsetof(fp_rsp_get_enrolled_fids, fids) == 4 &&
              offsetof(fp_rsp_get_enrolled_fids, count) == 0x18);
static_assert(sizeof(fp_rsp_get_template_ids) == 8 && offsetof(fp_rsp_get_template_ids, n) == 4);
static_assert(sizeof(fp_rsp_authenticate) == 109 && offsetof(fp_rsp_authenticate, identify) == 4 &&
              offsetof(fp_rsp_authenticate, fid) == 0x1C && offsetof(fp_rsp_authenticate, token_length) == 0x20 &&
              offsetof(fp_rsp_authenticate, token) == 0x24 && offsetof(fp_rsp_authenticate, zero) == 105);
static_assert(sizeof(fp_rsp_check_finger_present) == 8 && offsetof(fp_rsp_check_finger_present, zones) == 4);
static_assert(sizeof(fp_rsp_get_rel_coords) == 16 && offsetof(fp_rsp_get_rel_coords, result) == 4 &&
              offsetof(fp_rsp_get_rel_coords, x) == 8 && offsetof(fp_rsp_get_rel_coords, y) == 12);
static_assert(sizeof(fp_rsp_get_image_quality) == 16 && offsetof(fp_rsp_get_image_quality, coverage) == 4 &&
              offsetof(fp_rsp_get_image_quality, quality) == 8 && offsetof(fp_rsp_get_image_quality, condition) == 12);
static_assert(sizeof(fp_rsp_get_subrect) == 52 && offsetof(fp_rsp_get_subrect, rect) == 4);
static_assert(sizeof(fp_rsp_get_image_dimension) == 16 && offsetof(fp_rsp_get_image_dimension, width) == 4 &&
              offsetof(fp_rsp_get_image_dimension, height) == 8 &&
              offsetof(fp_rsp_get_image_dimension, bits_per_pixel) == 12);
static_assert(sizeof(fp_rsp_store_split_bmp) == 12 && offsetof(fp_rsp_store_split_bmp, left) == 4 &&
              offsetof(fp_rsp_store_split_bmp, length) == 8);
static_assert(sizeof(fp_rsp_data) == 8 && offsetof(fp_rsp_data, length) == 4);
