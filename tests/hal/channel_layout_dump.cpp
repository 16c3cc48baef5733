// Prints the shared description of the command channel's records as JSON
// (records with their sizes and fields, each command's request and reply
// record, the framing numbers), for channel_codec.py --check-layout to
// compare with its own transcription. A record whose listed fields leave a
// gap, overlap or stop short of its size fails here: every byte of the wire
// is named.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fp/fp_cmd.h"
#include "fp/fp_cmd_layout.h"

namespace {

// One member of a record: its name, byte offset and byte width.
struct Field {
  const char* name;
  size_t at;
  size_t width;
};

// A record's name, its sizeof and its fields in offset order.
struct Record {
  const char* name;
  size_t size;
  std::vector<Field> fields;
};

// Stringises the member name and takes its offset and width from the real struct, so the dump
// follows the compiled layout.
#define FIELD(record, field) Field{#field, offsetof(record, field), sizeof(record::field)}
#define RECORD(record, ...) Record{#record, sizeof(record), {__VA_ARGS__}}

// Fields must be listed in ascending offset order, since tiles walks them in sequence. A missing
// field or padding makes the record fail the check.
const std::vector<Record> kRecords = {
    RECORD(fp_cmd_id_only, FIELD(fp_cmd_id_only, id)),
    RECORD(fp_cmd_set_active_group, FIELD(fp_cmd_set_active_group, id), FIELD(fp_cmd_set_active_group, gid),
           FIELD(fp_cmd_set_active_group, path)),
    RECORD(fp_cmd_remove, FIELD(fp_cmd_remove, id), FIELD(fp_cmd_remove, gid), FIELD(fp_cmd_remove, fid)),
    RECORD(fp_cmd_wait_for_finger, FIELD(fp_cmd_wait_for_finger, id), FIELD(fp_cmd_wait_for_finger, mode)),
    RECORD(fp_cmd_begin_authenticate, FIELD(fp_cmd_begin_authenticate, id), FIELD(fp_cmd_begin_authenticate, unused),
           FIELD(fp_cmd_begin_authenticate, operation_id)),
    RECORD(fp_cmd_get_rel_coords, FIELD(fp_cmd_get_rel_coords, id), FIELD(fp_cmd_get_rel_coords, flag)),
    RECORD(fp_cmd_get_template_ids, FIELD(fp_cmd_get_template_ids, id), FIELD(fp_cmd_get_template_ids, n)),
    RECORD(fp_cmd_set_property, FIELD(fp_cmd_set_property, id), FIELD(fp_cmd_set_property, tag),
           FIELD(fp_cmd_set_property, value)),
    RECORD(fp_cmd_get_subrect, FIELD(fp_cmd_get_subrect, id), FIELD(fp_cmd_get_subrect, index)),
    RECORD(fp_cmd_authorize_enrol, FIELD(fp_cmd_authorize_enrol, id), FIELD(fp_cmd_authorize_enrol, token_length),
           FIELD(fp_cmd_authorize_enrol, token), FIELD(fp_cmd_authorize_enrol, unread)),
    RECORD(fp_cmd_read_reg, FIELD(fp_cmd_read_reg, id), FIELD(fp_cmd_read_reg, reg)),
    RECORD(fp_cmd_inject, FIELD(fp_cmd_inject, id), FIELD(fp_cmd_inject, index), FIELD(fp_cmd_inject, length)),
    RECORD(fp_cmd_image_transfer, FIELD(fp_cmd_image_transfer, id), FIELD(fp_cmd_image_transfer, preprocess)),
    RECORD(fp_cmd_debug_finger_detect, FIELD(fp_cmd_debug_finger_detect, id),
           FIELD(fp_cmd_debug_finger_detect, length)),
    RECORD(fp_cmd_set_auth_token_key, FIELD(fp_cmd_set_auth_token_key, id), FIELD(fp_cmd_set_auth_token_key, unused),
           FIELD(fp_cmd_set_auth_token_key, key_length)),
    RECORD(fp_cmd_block, FIELD(fp_cmd_block, id), FIELD(fp_cmd_block, total), FIELD(fp_cmd_block, length)),
    RECORD(fp_cmd_ta_feature_config, FIELD(fp_cmd_ta_feature_config, id),
           FIELD(fp_cmd_ta_feature_config, enrol_same_finger_detect),
           FIELD(fp_cmd_ta_feature_config, enrol_same_area_detect)),
    RECORD(fp_rsp_word, FIELD(fp_rsp_word, word)),
    RECORD(fp_rsp_result, FIELD(fp_rsp_result, word), FIELD(fp_rsp_result, result)),
    RECORD(fp_rsp_get_authenticator_version, FIELD(fp_rsp_get_authenticator_version, word),
           FIELD(fp_rsp_get_authenticator_version, version)),
    RECORD(fp_rsp_end_enroll, FIELD(fp_rsp_end_enroll, word), FIELD(fp_rsp_end_enroll, fid)),
    RECORD(fp_rsp_get_template_count, FIELD(fp_rsp_get_template_count, word),
           FIELD(fp_rsp_get_template_count, count)),
    RECORD(fp_rsp_get_template_size, FIELD(fp_rsp_get_template_size, word), FIELD(fp_rsp_get_template_size, size)),
    RECORD(fp_rsp_update_template, FIELD(fp_rsp_update_template, word), FIELD(fp_rsp_update_template, updated)),
    RECORD(fp_rsp_get_last_identify_id, FIELD(fp_rsp_get_last_identify_id, word),
           FIELD(fp_rsp_get_last_identify_id, fid)),
    RECORD(fp_rsp_set_property, FIELD(fp_rsp_set_property, word), FIELD(fp_rsp_set_property, result)),
    RECORD(fp_rsp_get_subrect_count, FIELD(fp_rsp_get_subrect_count, word), FIELD(fp_rsp_get_subrect_count, count)),
    RECORD(fp_rsp_read_reg, FIELD(fp_rsp_read_reg, word), FIELD(fp_rsp_read_reg, value)),
    RECORD(fp_rsp_send_block_to_ta, FIELD(fp_rsp_send_block_to_ta, word), FIELD(fp_rsp_send_block_to_ta, left)),
    RECORD(fp_rsp_pre_enroll, FIELD(fp_rsp_pre_enroll, word), FIELD(fp_rsp_pre_enroll, zero),
           FIELD(fp_rsp_pre_enroll, challenge)),
    RECORD(fp_rsp_get_template_db_id, FIELD(fp_rsp_get_template_db_id, word), FIELD(fp_rsp_get_template_db_id, zero),
           FIELD(fp_rsp_get_template_db_id, authenticator_id)),
    RECORD(fp_rsp_get_version, FIELD(fp_rsp_get_version, word), FIELD(fp_rsp_get_version, ta_version),
           FIELD(fp_rsp_get_version, driver_version)),
    RECORD(fp_tee_info, FIELD(fp_tee_info, word), FIELD(fp_tee_info, revision), FIELD(fp_tee_info, hw_id),
           FIELD(fp_tee_info, tee_storage), FIELD(fp_tee_info, hw_auth), FIELD(fp_tee_info, config_name),
           FIELD(fp_tee_info, algo_version), FIELD(fp_tee_info, build_id),
           FIELD(fp_tee_info, enrol_same_finger_detect), FIELD(fp_tee_info, enrol_same_area_detect)),
    RECORD(fp_rsp_enroll_img, FIELD(fp_rsp_enroll_img, word), FIELD(fp_rsp_enroll_img, zero),
           FIELD(fp_rsp_enroll_img, data)),
    RECORD(fp_rsp_store_template, FIELD(fp_rsp_store_template, word), FIELD(fp_rsp_store_template, zero),
           FIELD(fp_rsp_store_template, size)),
    RECORD(fp_rsp_get_enrolled_fids, FIELD(fp_rsp_get_enrolled_fids, word), FIELD(fp_rsp_get_enrolled_fids, fids),
           FIELD(fp_rsp_get_enrolled_fids, count)),
    RECORD(fp_rsp_get_template_ids, FIELD(fp_rsp_get_template_ids, word), FIELD(fp_rsp_get_template_ids, n)),
    RECORD(fp_rsp_authenticate, FIELD(fp_rsp_authenticate, word), FIELD(fp_rsp_authenticate, identify),
           FIELD(fp_rsp_authenticate, fid), FIELD(fp_rsp_authenticate, token_length),
           FIELD(fp_rsp_authenticate, token), FIELD(fp_rsp_authenticate, zero)),
    RECORD(fp_rsp_check_finger_present, FIELD(fp_rsp_check_finger_present, word),
           FIELD(fp_rsp_check_finger_present, zones), FIELD(fp_rsp_check_finger_present, zero)),
    RECORD(fp_rsp_get_rel_coords, FIELD(fp_rsp_get_rel_coords, word), FIELD(fp_rsp_get_rel_coords, result),
           FIELD(fp_rsp_get_rel_coords, x), FIELD(fp_rsp_get_rel_coords, y)),
    RECORD(fp_rsp_get_image_quality, FIELD(fp_rsp_get_image_quality, word), FIELD(fp_rsp_get_image_quality, coverage),
           FIELD(fp_rsp_get_image_quality, quality), FIELD(fp_rsp_get_image_quality, condition)),
    RECORD(fp_rsp_get_subrect, FIELD(fp_rsp_get_subrect, word), FIELD(fp_rsp_get_subrect, rect)),
    RECORD(fp_rsp_get_image_dimension, FIELD(fp_rsp_get_image_dimension, word),
           FIELD(fp_rsp_get_image_dimension, width), FIELD(fp_rsp_get_image_dimension, height),
           FIELD(fp_rsp_get_image_dimension, bits_per_pixel)),
    RECORD(fp_rsp_store_split_bmp, FIELD(fp_rsp_store_split_bmp, word), FIELD(fp_rsp_store_split_bmp, left),
           FIELD(fp_rsp_store_split_bmp, length)),
    RECORD(fp_rsp_data, FIELD(fp_rsp_data, word), FIELD(fp_rsp_data, length)),
    RECORD(fp_lib_identify_data_t, FIELD(fp_lib_identify_data_t, result), FIELD(fp_lib_identify_data_t, score),
           FIELD(fp_lib_identify_data_t, index), FIELD(fp_lib_identify_data_t, reserved),
           FIELD(fp_lib_identify_data_t, coverage), FIELD(fp_lib_identify_data_t, quality)),
    RECORD(fp_lib_enroll_data_t, FIELD(fp_lib_enroll_data_t, progress), FIELD(fp_lib_enroll_data_t, quality),
           FIELD(fp_lib_enroll_data_t, enroll_result), FIELD(fp_lib_enroll_data_t, current_count),
           FIELD(fp_lib_enroll_data_t, total_count), FIELD(fp_lib_enroll_data_t, reserved),
           FIELD(fp_lib_enroll_data_t, coverage)),
    RECORD(hw_auth_token_t, FIELD(hw_auth_token_t, version), FIELD(hw_auth_token_t, challenge),
           FIELD(hw_auth_token_t, user_id), FIELD(hw_auth_token_t, authenticator_id),
           FIELD(hw_auth_token_t, authenticator_type), FIELD(hw_auth_token_t, timestamp),
           FIELD(hw_auth_token_t, hmac)),
};

// A command id with the names of its request and reply records.
struct Command {
  uint32_t id;
  const char* request;
  const char* reply;
};

// Which records each command sends and answers with: the handlers and the
// command processor name the same ones.
#define COMMAND(id, request, reply) Command{id, #request, #reply}

// Every id must be unique and no greater than FP_CMD_ID_MAX, and the list must hold exactly
// FP_CMD_COUNT entries. The record names are only stringised, not checked against kRecords here.
const std::vector<Command> kCommands = {
    COMMAND(TCI_FP_CMD_INIT, fp_cmd_id_only, fp_rsp_word),
    COMMAND(TCI_FP_CMD_DEINIT, fp_cmd_id_only, fp_rsp_word),
    COMMAND(TCI_FP_CMD_SET_ACTIVE_GROUP, fp_cmd_set_active_group, fp_rsp_word),
    COMMAND(TCI_FP_CMD_PRE_ENROLL, fp_cmd_id_only, fp_rsp_pre_enroll),
    COMMAND(TCI_FP_CMD_REMOVE, fp_cmd_remove, fp_rsp_word),
    COMMAND(TCI_FP_CMD_STORETEMPLATE, fp_cmd_id_only, fp_rsp_store_template),
    COMMAND(TCI_FP_CMD_WAIT_FOR_FINGER, fp_cmd_wait_for_finger, fp_rsp_word),
    COMMAND(TCI_FP_CMD_CHECK_FINGER_PRESENT, fp_cmd_id_only, fp_rsp_check_finger_present),
    COMMAND(TCI_FP_CMD_CAPTURE_IMAGE, fp_cmd_id_only, fp_rsp_word),
    COMMAND(TCI_FP_CMD_START_ENROLL, fp_cmd_id_only, fp_rsp_word),
    COMMAND(TCI_FP_CMD_ENROLL_IMG, fp_cmd_id_only, fp_rsp_enroll_img),
    COMMAND(TCI_FP_CMD_BEGIN_AUTHENTICATE, fp_cmd_begin_authenticate, fp_rsp_word),
    COMMAND(TCI_FP_CMD_AUTHENTICATE, fp_cmd_id_only, fp_rsp_authenticate),
    COMMAND(TCI_FP_CMD_END_AUTHENTICATE, fp_cmd_id_only, fp_rsp_word),
    COMMAND(TCI_FP_CMD_GET_ENROLLED_FIDS, fp_cmd_id_only, fp_rsp_get_enrolled_fids),
    COMMAND(TCI_FP_CMD_GET_REL_COORDS, fp_cmd_get_rel_coords, fp_rsp_get_rel_coords),
    COMMAND(TCI_FP_CMD_GET_IMAGE_QUALITY, fp_cmd_id_only, fp_rsp_get_image_quality),
    COMMAND(TCI_FP_CMD_GET_TEMPLATE_IDS, fp_cmd_get_template_ids, fp_rsp_get_template_ids),
    COMMAND(TCI_FP_CMD_SET_PROPERTY, fp_cmd_set_property, fp_rsp_set_property),
    COMMAND(TCI_FP_CMD_GET_SUBRECT_COUNT, fp_cmd_id_only, fp_rsp_get_subrect_count),
    COMMAND(TCI_FP_CMD_GET_SUBRECT, fp_cmd_get_subrect, fp_rsp_get_subrect),
    COMMAND(TCI_FP_CMD_GET_IMGAGE_DIMENTION, fp_cmd_id_only, fp_rsp_get_image_dimension),
    COMMAND(TCI_FP_CMD_CHECKBOARD_TEST, fp_cmd_id_only, fp_rsp_word),
    COMMAND(TCI_FP_CMD_GET_VERSION, fp_cmd_id_only, fp_rsp_get_version),
    COMMAND(TCI_FP_CMD_AUTHORIZE_ENROL, fp_cmd_authorize_enrol, fp_rsp_word),
    COMMAND(TCI_FP_CMD_GET_TEMPLATE_DB_ID, fp_cmd_id_only, fp_rsp_get_template_db_id),
    COMMAND(TCI_FP_CMD_WAKEUP, fp_cmd_id_only, fp_rsp_word),
    COMMAND(TCI_FP_CMD_GET_LAST_IDENTIFY_ID, fp_cmd_id_only, fp_rsp_get_last_identify_id),
    COMMAND(TCI_FP_CMD_GET_AUTHENTICATOR_VERSION, fp_cmd_id_only, fp_rsp_get_authenticator_version),
    COMMAND(TCI_FP_CMD_READ_REG, fp_cmd_read_reg, fp_rsp_read_reg),
    COMMAND(TCI_FP_CMD_GET_TEE_INFO, fp_cmd_id_only, fp_tee_info),
    COMMAND(TCI_FP_CMD_INJECT, fp_cmd_inject, fp_rsp_word),
    COMMAND(TCI_FP_CMD_END_ENROLL, fp_cmd_id_only, fp_rsp_end_enroll),
    COMMAND(TCI_FP_CMD_GET_TEMPLATE_SIZE, fp_cmd_id_only, fp_rsp_get_template_size),
    COMMAND(TCI_FP_CMD_LOAD_TEMPLATE, fp_cmd_block, fp_rsp_result),
    COMMAND(TCI_FP_CMD_SET_AUTH_TOKEN_KEY, fp_cmd_set_auth_token_key, fp_rsp_result),
    COMMAND(TCI_FP_CMD_STORE_SPLIT_BMP, fp_cmd_image_transfer, fp_rsp_store_split_bmp),
    COMMAND(TCI_FP_CMD_UPDATE_TEMPLATE, fp_cmd_id_only, fp_rsp_update_template),
    COMMAND(TCI_FP_CMD_GET_TEMPLATE_COUNT, fp_cmd_id_only, fp_rsp_get_template_count),
    COMMAND(TCI_FP_CMD_TA_CONFIG, fp_cmd_ta_feature_config, fp_rsp_word),
    COMMAND(TCI_FP_CMD_RETRIVE_IMAGE, fp_cmd_image_transfer, fp_rsp_data),
    COMMAND(TCI_FP_CMD_DEBUG_FINGER_DETECT, fp_cmd_debug_finger_detect, fp_rsp_data),
    COMMAND(TCI_FP_CMD_DEEP_SLEEP, fp_cmd_id_only, fp_rsp_word),
    COMMAND(TCI_FP_CMD_DBG_FINGER_STATUS_VERFICAE, fp_cmd_id_only, fp_rsp_data),
    COMMAND(TCI_FP_CMD_SEND_BLOCK_TO_TA, fp_cmd_block, fp_rsp_send_block_to_ta),
};

// The fields in order cover the record exactly.
bool tiles(const Record& r) {
  // Each field must start where the previous one ended. For example, a 4-byte id at 0 followed by
  // a 4-byte gid at 4 ends at 8 and passes only if the size is 8. Padding before the gid would
  // move its offset and fail.
  size_t next = 0;
  for (const Field& f : r.fields) {
    if (f.at != next) return false;
    next = f.at + f.width;
  }
  // An empty field list passes only for a record of size 0.
  return next == r.size;
}

}  // namespace

// The JSON is assembled by hand. Record, field and command names are C identifiers, so no escaping
// is needed.
int main() {
  bool ok = true;
  std::string out = "{\"records\": {";
  for (size_t i = 0; i < kRecords.size(); ++i) {
    const Record& r = kRecords[i];
    // A failing record is reported but still dumped, and the exit status becomes 1 at the end.
    if (!tiles(r)) {
      fprintf(stderr, "%s: its fields do not cover its %zu bytes\n", r.name, r.size);
      ok = false;
    }
    // A separator goes before every entry but the first.
    out += std::string(i ? ", " : "") + "\"" + r.name + "\": {\"size\": " + std::to_string(r.size) + ", \"fields\": {";
    for (size_t k = 0; k < r.fields.size(); ++k) {
      const Field& f = r.fields[k];
      out += std::string(k ? ", " : "") + "\"" + f.name + "\": [" + std::to_string(f.at) + ", " +
             std::to_string(f.width) + "]";
    }
    out += "}}";
  }
  out += "}, \"commands\": {";
  // One flag for each possible id, from 0 to FP_CMD_ID_MAX.
  bool seen[FP_CMD_ID_MAX + 1] = {};
  for (size_t i = 0; i < kCommands.size(); ++i) {
    const Command& c = kCommands[i];
    // Out-of-range and duplicate ids fail the run without a message.
    if (c.id > FP_CMD_ID_MAX || seen[c.id]) ok = false;
    // The bounds check keeps an out-of-range id from writing past the array.
    if (c.id <= FP_CMD_ID_MAX) seen[c.id] = true;
    // Ids become decimal strings because JSON object keys must be strings.
    out += std::string(i ? ", " : "") + "\"" + std::to_string(c.id) + "\": [\"" + c.request + "\", \"" + c.reply +
           "\"]";
  }
  // A count mismatch shows that a command is missing or listed twice.
  if (kCommands.size() != FP_CMD_COUNT) {
    fprintf(stderr, "%zu commands listed, the channel has %zu\n", kCommands.size(), FP_CMD_COUNT);
    ok = false;
  }
  out += "}, \"constants\": {";
  // The framing constants are emitted under fixed names for the checker to read.
  out += "\"request_area\": " + std::to_string(TCI_FP_HAL_REQUEST_AREA);
  out += ", \"cmd_at\": " + std::to_string(TCI_FP_REQ_CMD);
  out += ", \"max_payload\": " + std::to_string(TCI_FP_MAX_PAYLOAD);
  out += ", \"token_size\": " + std::to_string(HW_AUTH_TOKEN_SIZE);
  out += ", \"fixed_payload\": " + std::to_string(FP_CMD_FIXED_PAYLOAD);
  out += ", \"block_padding\": " + std::to_string(FP_CMD_BLOCK_PADDING);
  out += "}}\n";
  fputs(out.c_str(), stdout);
  // A non-zero status lets the layout check fail even though the JSON was printed.
  return ok ? 0 : 1;
}
