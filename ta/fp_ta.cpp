/*
 * Takes each platform request, checks its declared length and the room of both areas, and sends
 * the command word to a handler found in the protocol table through a per-id row cache.
 * tz_app_cmd_handler zeroes the response, records the room with fp_ta_set_cmd_room and calls
 * fp_ta_process_cmd. fp_ta_process_cmd logs the command and passes pointers at the command word
 * and the reply word to fp_ta_dispatch_cmd. The dispatcher picks a handler (the row's own, or for
 * null rows the factory hook), refuses commands whose table sizes exceed the room, and returns the
 * handler's result. The entry point then writes that result as the status, together with the
 * clamped reply length. The room and the cache live in g_fp_ta_state, so the room must be set
 * before each dispatch.
 */
#include "fp_ta.h"

#include <cstring>

#include "fp/fp_cmd_layout.h"
#include "fp_ta_cmds.h"
#include "fp_ta_log.h"
#include "fp_ta_state.h"

#define FP_TAG "fp_ta "

namespace {

const char kAppName[] = "fingerprint";
// A build stamp fixed at compile time; it is logged at init and with every command, so log lines
// can be matched to a build.
const char kBuildDate[] = __DATE__;
const char kBuildTime[] = __TIME__;

// The dispatcher's part of the state (fp_ta_state.h).
using cmd_cache_entry = fp_ta_cmd_cache_entry;
// These are references into g_fp_ta_state, so the cache and the room outlive each call. Each id
// from 0 to FP_CMD_ID_MAX owns exactly one cache entry.
cmd_cache_entry (&g_cmd_cache)[FP_CMD_ID_MAX + 1] = g_fp_ta_state.channel.cache;
uint32_t& g_request_room = g_fp_ta_state.channel.request_room;
uint32_t& g_reply_room = g_fp_ta_state.channel.reply_room;

// Row index of `id`, or -1; fills the cache on the first hit.
int32_t lookup_row(int32_t id) {
  // This must run before indexing the cache. A command word with its top bit set casts to a
  // negative id, e.g. 0xFFFFFFFF becomes -1, and is refused here.
  if (id < 0 || id > static_cast<int32_t>(FP_CMD_ID_MAX)) return -1;
  cmd_cache_entry& e = g_cmd_cache[id];
  // A filled entry answers without scanning. An entry for id 0 can never look filled, so id 0 is
  // scanned every time and, with no row of id 0 in the table, returns -1.
  if (e.id != 0) return static_cast<int32_t>(e.row);
  // A linear scan is needed because the table is in protocol order, not id order: id 34 sits at
  // row 5 and there is no row for id 12.
  for (uint32_t row = 0; row < FP_CMD_COUNT; ++row) {
    if (fp_ta_cmd_table[row].id == static_cast<uint32_t>(id)) {
      e.id = static_cast<uint32_t>(id);
      e.row = row;
      return static_cast<int32_t>(row);
    }
  }
  // A miss is not cached, so an unknown id scans the whole table again on every call.
  return -1;
}

}  // namespace

// Each row carries the fp_cmd bytes its handler reads in every case (id word
// included) and the most reply bytes it writes; parts that vary (key, image,
// data, block, ids, chunk) are checked by the handler against the room left.
#define ROW(id, handler, name, request, reply) {id, handler, name, request, reply}
// The records' own sizes, and the parts of a record a handler reads.
#define ALL(record) static_cast<uint32_t>(sizeof(record))
// FP_FIELD_AT is used in this file as a byte offset within a record. A row built with UP_TO
// therefore requires only the bytes before `field`, leaving the part from `field` on to the
// handler's own check.
#define UP_TO(record, field) FP_FIELD_AT(record, field)
// The room for a reply header plus the largest device output, used by the rows whose reply carries
// raw device bytes.
constexpr uint32_t kDeviceReply = sizeof(fp_rsp_data) + FP_TA_DEVICE_OUTPUT_MAX;

// A test or factory command: its handler exists only in the factory build.
#define FACTORY nullptr

// Table order is the protocol's; the names are the protocol's own.
const fp_ta_cmd_entry fp_ta_cmd_table[FP_CMD_COUNT] = {
    ROW(1, fp_ta_init, "TCI_FP_CMD_INIT", ALL(fp_cmd_id_only), ALL(fp_rsp_word)),
    ROW(2, fp_ta_exit, "TCI_FP_CMD_DEINIT", ALL(fp_cmd_id_only), ALL(fp_rsp_word)),
    ROW(3, process_set_active_group, "TCI_FP_CMD_SET_ACTIVE_GROUP", UP_TO(fp_cmd_set_active_group, path),
        ALL(fp_rsp_word)),
    ROW(4, process_pre_enroll, "TCI_FP_CMD_PRE_ENROLL", ALL(fp_cmd_id_only), ALL(fp_rsp_pre_enroll)),
    ROW(5, process_remove, "TCI_FP_CMD_REMOVE", ALL(fp_cmd_remove), ALL(fp_rsp_word)),
    ROW(34, process_end_enroll, "TCI_FP_CMD_END_ENROLL", ALL(fp_cmd_id_only), ALL(fp_rsp_end_enroll)),
    ROW(6, process_store_template, "TCI_FP_CMD_STORETEMPLATE", ALL(fp_cmd_id_only), ALL(fp_rsp_store_template)),
    ROW(7, process_wait_for_finger, "TCI_FP_CMD_WAIT_FOR_FINGER", ALL(fp_cmd_wait_for_finger), ALL(fp_rsp_word)),
    ROW(8, process_check_finger_present, "TCI_FP_CMD_CHECK_FINGER_PRESENT", ALL(fp_cmd_id_only),
        ALL(fp_rsp_check_finger_present)),
    ROW(9, process_capture_image, "TCI_FP_CMD_CAPTURE_IMAGE", ALL(fp_cmd_id_only), ALL(fp_rsp_word)),
    ROW(10, process_start_enroll, "TCI_FP_CMD_START_ENROLL", ALL(fp_cmd_id_only), ALL(fp_rsp_word)),
    ROW(11, process_enroll_img, "TCI_FP_CMD_ENROLL_IMG", ALL(fp_cmd_id_only), ALL(fp_rsp_enroll_img)),
    ROW(13, process_begin_authenticate, "TCI_FP_CMD_BEGIN_AUTHENTICATE", ALL(fp_cmd_begin_authenticate),
        ALL(fp_rsp_word)),
    ROW(14, process_authenticate, "TCI_FP_CMD_AUTHENTICATE", ALL(fp_cmd_id_only), ALL(fp_rsp_authenticate)),
    ROW(15, process_end_authenticate, "TCI_FP_CMD_END_AUTHENTICATE", ALL(fp_cmd_id_only), ALL(fp_rsp_word)),
    ROW(16, process_get_enrolled_fids, "TCI_FP_CMD_GET_ENROLLED_FIDS", ALL(fp_cmd_id_only),
        ALL(fp_rsp_get_enrolled_fids)),
    ROW(17, process_get_rel_coords, "TCI_FP_CMD_GET_REL_COORDS", ALL(fp_cmd_get_rel_coords),
        ALL(fp_rsp_get_rel_coords)),
    ROW(18, process_get_image_quality, "TCI_FP_CMD_GET_IMAGE_QUALITY", ALL(fp_cmd_id_only),
        ALL(fp_rsp_get_image_quality)),
    ROW(19, process_get_template_ids, "TCI_FP_CMD_GET_TEMPLATE_IDS", ALL(fp_cmd_get_template_ids),
        ALL(fp_rsp_get_template_ids)),
    ROW(20, process_set_property, "TCI_FP_CMD_SET_PROPERTY", ALL(fp_cmd_set_property), ALL(fp_rsp_set_property)),
    ROW(21, process_get_subrect_count, "TCI_FP_CMD_GET_SUBRECT_COUNT", ALL(fp_cmd_id_only),
        ALL(fp_rsp_get_subrect_count)),
    ROW(22, process_get_subrect, "TCI_FP_CMD_GET_SUBRECT", ALL(fp_cmd_get_subrect), ALL(fp_rsp_get_subrect)),
    ROW(23, process_get_image_dimension, "TCI_FP_CMD_GET_IMGAGE_DIMENTION", ALL(fp_cmd_id_only),
        ALL(fp_rsp_get_image_dimension)),
    ROW(24, process_check_board_test, "TCI_FP_CMD_CHECKBOARD_TEST", ALL(fp_cmd_id_only), ALL(fp_rsp_word)),
    ROW(25, process_get_version, "TCI_FP_CMD_GET_VERSION", ALL(fp_cmd_id_only), ALL(fp_rsp_get_version)),
    ROW(26, process_authorize_enrol, "TCI_FP_CMD_AUTHORIZE_ENROL", UP_TO(fp_cmd_authorize_enrol, unread),
        ALL(fp_rsp_word)),
    ROW(27, process_get_template_db_id, "TCI_FP_CMD_GET_TEMPLATE_DB_ID", ALL(fp_cmd_id_only),
        ALL(fp_rsp_get_template_db_id)),
    ROW(28, process_wakeup, "TCI_FP_CMD_WAKEUP", ALL(fp_cmd_id_only), ALL(fp_rsp_word)),
    ROW(29, process_get_last_identify_id, "TCI_FP_CMD_GET_LAST_IDENTIFY_ID", ALL(fp_cmd_id_only),
        ALL(fp_rsp_get_last_identify_id)),
    ROW(30, process_get_authenticator_version, "TCI_FP_CMD_GET_AUTHENTICATOR_VERSION", ALL(fp_cmd_id_only),
        ALL(fp_rsp_get_authenticator_version)),
    ROW(31, process_read_reg, "TCI_FP_CMD_READ_REG", ALL(fp_cmd_read_reg), ALL(fp_rsp_read_reg)),
    ROW(32, process_get_tee_info, "TCI_FP_CMD_GET_TEE_INFO", ALL(fp_cmd_id_only), ALL(fp_tee_info)),
    ROW(33, FACTORY, "TCI_FP_CMD_INJECT", ALL(fp_cmd_inject), ALL(fp_rsp_word)),
    ROW(35, process_get_template_size, "TCI_FP_CMD_GET_TEMPLATE_SIZE", ALL(fp_cmd_id_only),
        ALL(fp_rsp_get_template_size)),
    ROW(36, process_load_template, "TCI_FP_CMD_LOAD_TEMPLATE", ALL(fp_cmd_id_only), ALL(fp_rsp_result)),
    ROW(37, process_set_auth_token_key, "TCI_FP_CMD_SET_AUTH_TOKEN_KEY", ALL(fp_cmd_set_auth_token_key),
        ALL(fp_rsp_result)),
    ROW(38, FACTORY, "TCI_FP_CMD_STORE_SPLIT_BMP", ALL(fp_cmd_image_transfer),
        ALL(fp_rsp_store_split_bmp)),
    ROW(39, process_update_template, "TCI_FP_CMD_UPDATE_TEMPLATE", ALL(fp_cmd_id_only), ALL(fp_rsp_update_template)),
    ROW(40, process_get_template_count, "TCI_FP_CMD_GET_TEMPLATE_COUNT", ALL(fp_cmd_id_only),
        ALL(fp_rsp_get_template_count)),
    ROW(41, process_ta_config, "TCI_FP_CMD_TA_CONFIG", ALL(fp_cmd_ta_feature_config), ALL(fp_rsp_word)),
    ROW(42, FACTORY, "TCI_FP_CMD_RETRIVE_IMAGE", ALL(fp_cmd_image_transfer), ALL(fp_rsp_data)),
    ROW(43, FACTORY, "TCI_FP_CMD_DEBUG_FINGER_DETECT", ALL(fp_cmd_debug_finger_detect),
        kDeviceReply),
    ROW(44, process_deep_sleep, "TCI_FP_CMD_DEEP_SLEEP", ALL(fp_cmd_id_only), ALL(fp_rsp_word)),
    ROW(45, FACTORY, "TCI_FP_CMD_DBG_FINGER_STATUS_VERFICAE", ALL(fp_cmd_id_only),
        kDeviceReply),
    ROW(46, FACTORY, "TCI_FP_CMD_SEND_BLOCK_TO_TA", ALL(fp_cmd_block), ALL(fp_rsp_send_block_to_ta)),
};

#undef ROW
#undef FACTORY
#undef ALL
#undef UP_TO

// Assembling the word byte by byte makes the result little-endian whatever the host order: bytes
// 2A 00 00 00 read as 42. There is no bounds check, so callers must keep offset + 4 within the
// room.
uint32_t fp_ta_get_u32(const void* base, uint32_t offset) {
  uint8_t b[4];
  memcpy(b, static_cast<const uint8_t*>(base) + offset, 4);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

// The inverse of fp_ta_get_u32: the value 0x12345678 is stored as the bytes 78 56 34 12.
void fp_ta_put_u32(void* base, uint32_t offset, uint32_t value) {
  uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                  static_cast<uint8_t>(value >> 24)};
  memcpy(static_cast<uint8_t*>(base) + offset, b, 4);
}

uint32_t fp_ta_cmd_request_room(void) { return g_request_room; }
uint32_t fp_ta_cmd_reply_room(void) { return g_reply_room; }

// The values stay until the next call, so a dispatch made without calling this first is checked
// against the previous command's room.
void fp_ta_set_cmd_room(uint32_t request_room, uint32_t reply_room) {
  g_request_room = request_room;
  g_reply_room = reply_room;
}

// A placeholder that the dispatcher compares against and never calls. Called directly, it gives
// the same answer as the dispatcher's unknown-command path.
int32_t fp_ta_cmd_not_served(const uint32_t*, uint32_t*, uint32_t* reply_length) {
  *reply_length = 0;
  return FP_TA_ERR_UNKNOWN_CMD;
}

// Whether the FACTORY rows get handlers is decided at run time by fp_ta_factory_handler being
// non-null.
bool fp_ta_factory_build(void) { return fp_ta_factory_handler != nullptr; }

int32_t fp_ta_find_cmd(int32_t id) { return lookup_row(id); }

const char* fp_ta_cmd_name(int32_t id) {
  int32_t row = lookup_row(id);
  return row < 0 ? "Unknown Cmd" : fp_ta_cmd_table[row].name;
}

int32_t fp_ta_dispatch_cmd(const uint32_t* cmd, uint32_t* reply, uint32_t* reply_length) {
  // `cmd` already points at the id word, so the id is read at its offset inside fp_cmd_id_only.
  int32_t id = static_cast<int32_t>(fp_ta_get_u32(cmd, FP_FIELD_AT(fp_cmd_id_only, id)));
  int32_t row = lookup_row(id);
  if (row < 0) return FP_TA_ERR_UNKNOWN_CMD;
  const fp_ta_cmd_entry& e = fp_ta_cmd_table[row];
  fp_ta_cmd_handler handler = e.handler;
  // Only rows with a null handler ask the factory hook, keyed by the row's id, which equals the
  // request's id once the lookup has matched.
  if (handler == nullptr && fp_ta_factory_build()) handler = fp_ta_factory_handler(e.id);
  if (handler == nullptr || handler == fp_ta_cmd_not_served) {
    *reply_length = 0;
    return FP_TA_ERR_UNKNOWN_CMD;
  }
  // A command whose areas cannot hold what its handler reads or writes is
  // refused before the handler runs; the reply word is written when it fits.
  if (g_request_room < e.request_bytes || g_reply_room < e.reply_bytes || g_reply_room < sizeof(fp_rsp_word)) {
    FP_LOGT(FP_TAG, "cmd %d refused: request room %u, reply room %u", id, g_request_room, g_reply_room);
    // With a reply room of, say, 2 bytes, nothing is written, and *reply_length keeps what the
    // caller set (0 from tz_app_cmd_handler).
    if (g_reply_room >= sizeof(fp_rsp_word)) {
      // The reply word carries the command's id, so the client can tell which command a refusal
      // belongs to.
      fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_word, word), FP_REPLY_WORD(e.id));
      *reply_length = sizeof(fp_rsp_word);
    }
    return FP_TA_ERR_BAD_PARAM;
  }
  // The handler's return value becomes the response status, and its *reply_length is passed
  // through, clamped later by the entry point.
  return handler(cmd, reply, reply_length);
}

int32_t fp_ta_process_cmd(const uint8_t* request, int32_t declared_length, uint8_t* response,
                          uint32_t* reply_length) {
  // The cast turns any negative length into a large unsigned value, so negative lengths are
  // refused here as well as oversized ones.
  if (static_cast<uint32_t>(declared_length) > TCI_FP_MAX_DECLARED_LENGTH) {
    FP_LOGT(FP_TAG, "TA Tlfingerprint: Error, invalid cipher data length (> %d).",
            static_cast<int>(TCI_FP_MAX_DECLARED_LENGTH));
    return FP_TA_ERR_FAILED;
  }
  // This guards the read of the id word just below; the dispatcher's own room check only runs
  // after the id has been read.
  if (g_request_room < sizeof(fp_cmd_id_only)) {
    FP_LOGT(FP_TAG, "request area holds no command id");
    return FP_TA_ERR_BAD_PARAM;
  }
  // The sequence number read next is only logged; nothing else here uses it.
  int32_t id = static_cast<int32_t>(fp_ta_get_u32(request, TCI_FP_REQ_CMD));
  FP_LOGT(FP_TAG, "TA got CMD %d:%s, sn:%u, %s-%s", id, fp_ta_cmd_name(id),
          fp_ta_get_u32(request, TCI_FP_REQ_SEQUENCE), kBuildDate, kBuildTime);
  return fp_ta_dispatch_cmd(reinterpret_cast<const uint32_t*>(request + TCI_FP_REQ_CMD),
                            reinterpret_cast<uint32_t*>(response + TCI_FP_RSP_REPLY), reply_length);
}

extern "C" FP_TA_EXPORT void tz_app_init(void) {
  // The log mask is set once, before any other log line of this application.
  qsee_log_set_mask(FP_TA_LOG_MASK);
  FP_LOGT(FP_TAG, "tz_app_%s init, %s-%s", kAppName, kBuildDate, kBuildTime);
}

extern "C" FP_TA_EXPORT void tz_app_shutdown(void) {
  FP_LOGT(FP_TAG, "tz_app_shutdown invoked");
  // A session may end without DEINIT (its client gone, or never sent):
  // what it holds is released as DEINIT would.
  fp_ta_teardown();
}

extern "C" FP_TA_EXPORT void tz_app_cmd_handler(void* request, uint32_t request_length, void* response,
                                                uint32_t response_length) {
  // The response must hold at least the status and the reply length.
  if (request == nullptr || response == nullptr || response_length < TCI_FP_RSP_REPLY) {
    // The response is left as the platform passed it: no status and no length are written.
    FP_LOGT(FP_TAG, "%s invalid input", "tz_app_cmd_handler");
    return;
  }
  auto* req = static_cast<const uint8_t*>(request);
  auto* rsp = static_cast<uint8_t*>(response);
  // The declared length is the request's first word. A request shorter than 4 bytes counts as 0,
  // which takes the test-command path below.
  int32_t declared = request_length >= 4 ? static_cast<int32_t>(fp_ta_get_u32(req, 0)) : 0;
  FP_LOGT(FP_TAG, "%s cmd length %d", "tz_app_cmd_handler", declared);
  // Zeroing first means every early return below leaves status 0 and reply length 0, and any reply
  // bytes a handler skips read as zero.
  memset(rsp, 0, response_length);
  if (declared < 1) {
    FP_LOGT(FP_TAG, "cmd length is 0, is this a test cmd sent by qseecom_sample_client?");
    return;  // status 0, reply length 0: the area is already zero
  }
  // The request room counts from the command word. A request no longer than TCI_FP_REQ_CMD gives
  // 0, which fp_ta_process_cmd refuses. The response room cannot underflow, because
  // response_length was checked above. With a response of exactly TCI_FP_RSP_REPLY bytes the reply
  // room is 0, so the dispatcher refuses the command and writes no reply word.
  fp_ta_set_cmd_room(request_length > TCI_FP_REQ_CMD ? request_length - TCI_FP_REQ_CMD : 0,
                     response_length - TCI_FP_RSP_REPLY);
  uint32_t reply_length = 0;
  int32_t status = fp_ta_process_cmd(req, declared, rsp, &reply_length);
  // A handler never reports more reply than the area holds.
  if (reply_length > response_length - TCI_FP_RSP_REPLY) reply_length = response_length - TCI_FP_RSP_REPLY;
  FP_LOGT(FP_TAG, "%s cmd process rsp %d, rsp_len %d", "tz_app_cmd_handler", status,
          static_cast<int>(reply_length));
  // The status and the reply length are written only after the handler has finished and the length
  // has been clamped.
  fp_ta_put_u32(rsp, TCI_FP_RSP_STATUS, static_cast<uint32_t>(status));
  fp_ta_put_u32(rsp, TCI_FP_RSP_LENGTH, reply_length);
}
