// Authentication: identification of the finger on the sensor among the
// stored fingers of the active group, the signed token of a match, and the
// update of the matched finger's template.
#include <cstring>

#include "fp/fp_cmd.h"
#include "fp/fp_cmd_layout.h"
#include "fp/fp_lib_data.h"
#include "fp_algomodule.h"
#include "fp_db.h"
#include "fp_sensormodule.h"
#include "fp_ta.h"
#include "fp_ta_bio_result.h"
#include "fp_ta_cmds.h"
#include "fp_ta_config.h"
#include "fp_ta_context.h"
#include "fp_ta_hw_auth.h"
#include "fp_ta_log.h"
#include "fp_ta_platform.h"
#include "fp_ta_state.h"
#include "mark.h"

#define FP_TAG "fp_ta "

namespace {

void put_identify_data(uint32_t* reply, uint32_t offset, const fp_lib_identify_data_t& d) {
  const int32_t fields[] = {d.result, d.score, d.index, d.reserved, d.coverage, d.quality};
  for (uint32_t i = 0; i < 6; ++i) fp_ta_put_u32(reply, offset + 4 * i, static_cast<uint32_t>(fields[i]));
}

// A match becomes a result only with its signed token: the finger id, the
// last identification and the posted result follow the token, and a token
// that cannot be signed leaves an unmatched attempt. A token is signed only
// while an authentication is open (BEGIN_AUTHENTICATE, not yet ended or
// replaced by an enrolment), for a frame this trusted application captured
// itself after its BEGIN_AUTHENTICATE, and once per frame: an image put in place of a capture,
// or one identified again, is answered as no match (no finger id, no token),
// since a caller that forwards a finger id as an authentication cannot tell
// a signed match from an unsigned one otherwise.
int32_t report_match(uint32_t* reply, fp_lib_identify_data_t data, uint32_t slot) {
  fp_ta_context* context = fp_ta_get_context();
  fp_ta_frame_origin& frame = g_fp_ta_state.frame;
  const bool signable = g_fp_ta_state.open_session == fp_ta_session::authenticating && frame.captured &&
                        frame.serial > frame.auth_after && frame.signed_serial != frame.serial;
  uint32_t finger_id = 0;
  uint8_t template_id[FP_DB_ID_BYTES];
  int32_t rc = fp_ta_slot_finger_id(slot, &finger_id, template_id);
  if (rc == 0 && signable) {
    context->last_identify.finger_id = finger_id;
    memcpy(context->last_identify.template_id, template_id, sizeof template_id);
    // A frame whose capture time is unknown carries the time of the match.
    context->last_identify.time =
        context->last_capture_time != ~0ull ? context->last_capture_time : fp_get_time_ms();
    rc = get_auth_result(reinterpret_cast<uint8_t*>(reply) + FP_FIELD_AT(fp_rsp_authenticate, token),
                         HW_AUTH_TOKEN_SIZE, slot);
    if (rc == 0) frame.signed_serial = frame.serial;
  }
  if (rc != 0) {
    fp_ta_reset_identify_result(&context->last_identify);
    fp_sec_set_pass_id(0, context->active_gid);
    return rc;
  }
  if (!signable) {
    FP_LOGT(FP_TAG, "%s: match on %s, no token: answered as no match", "process_authenticate",
            g_fp_ta_state.open_session != fp_ta_session::authenticating ? "no authentication open"
            : !frame.captured                                           ? "an image not captured here"
            : frame.serial <= frame.auth_after ? "a capture from before BEGIN_AUTHENTICATE"
                                               : "a capture already signed for");
    data.result = FP_IDENTIFY_NO_MATCH;
    data.index = -FP_IDENTIFY_ERROR_UNMATCH;
    data.score = 0;
    put_identify_data(reply, FP_FIELD_AT(fp_rsp_authenticate, identify), data);
    // No match, so nothing to learn from either.
    frame.probe_serial = 0;
    fp_sec_set_pass_id(0, context->active_gid);
    return 0;
  }
  data.index = static_cast<int32_t>(slot);
  put_identify_data(reply, FP_FIELD_AT(fp_rsp_authenticate, identify), data);
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_authenticate, fid), finger_id);
  // Only a capture of our own may be folded into the matched finger, once.
  if (data.result == 1 && frame.captured) {
    *fp_ta_last_matched_slot() = static_cast<int32_t>(slot);
    frame.matched_serial = frame.serial;
  }
  fp_sec_set_pass_id(finger_id, context->active_gid);
  return 0;
}

// The candidates read their slots' packed templates in place, so that each
// finger is held once. When UPDATE_TEMPLATE has replaced a slot's template,
// the candidate of that slot is made to read the new bytes: the matched
// candidate drops the copy the update left it, and no candidate goes on
// reading the freed ones. A candidate that cannot be made again keeps its
// own copy when it has one (the matched candidate, just updated, holds the
// same bytes as the slot); any other is dropped, and the candidates are
// reloaded before they are used again.
void reload_slot_candidate(uint32_t slot, const fp_db_entry_t& entry) {
  const int32_t* slot_map = fp_ta_slot_map();
  for (int32_t i = 0; i < candidate_size && i < static_cast<int32_t>(FP_DB_MAX_FINGERS); ++i) {
    if (slot_map[i] != static_cast<int32_t>(slot)) continue;
    const template_t stored{entry.blob, entry.blob_size};
    if (fp_reloadTemplate(&stored, i) != 0 && i != fp_algo_candidate_set()->index) {
      fp_deleteTemplate(i);
      fp_ta_set_templates_stale();
    }
    return;
  }
}

}  // namespace

int32_t fp_get_all_templates_and_unpack(void) {
  const fp_ta_context* context = fp_ta_get_context();
  uint32_t indices[FP_DB_MAX_FINGERS] = {};
  template_t records[FP_DB_MAX_FINGERS] = {};
  uint32_t count = 0;
  int32_t rc = fp_db_get_indices(context->user_db, context->active_gid, indices, FP_DB_MAX_FINGERS, &count);
  if (rc != 0) {
    FP_LOGT(FP_TAG, "%s, fp_db_get_indices error = %d!", "fp_get_all_templates_and_unpack", static_cast<int>(rc));
    return rc;
  }
  if (count == 0) {
    FP_LOGT(FP_TAG, "%s, ERROR: indices_count <= 0!!", "fp_get_all_templates_and_unpack");
    return FP_TA_ERR_NOT_FOUND;
  }
  rc = fp_db_get_templates(context->user_db, context->active_gid, indices, count, records);
  if (rc != 0) {
    FP_LOGT(FP_TAG, "%s, fp_db_get_templates error = %d!\\n", "fp_get_all_templates_and_unpack", static_cast<int>(rc));
    return rc;
  }
  int32_t* slot_map = fp_ta_slot_map();
  for (uint32_t i = 0; i < FP_DB_MAX_FINGERS; ++i) slot_map[i] = i < count ? static_cast<int32_t>(indices[i]) : -1;
  if (fp_ta_templates_stale() == 0) return 0;
  fp_ta_delete_candidates();
  for (uint32_t i = 0; i < count; ++i) {
    int32_t next = candidate_size;
    rc = fp_unpackTemplate(&records[i], &next);
    if (rc != 0) {
      FP_LOG("fp_unpackTemplate fail,index=%d", static_cast<int>(i));
      return rc;
    }
    candidate_size = next;
  }
  fp_ta_clear_templates_stale();
  return 0;
}

FP_TA_HANDLER(process_begin_authenticate) {
  fp_ta_reply_begin(reply, TCI_FP_CMD_BEGIN_AUTHENTICATE, reply_length, sizeof(fp_rsp_word));
  int32_t rc = fp_ta_require(FP_TA_NEED_ALGO | FP_TA_NEED_DB);
  if (rc != 0) return rc;
  constexpr uint32_t at = FP_FIELD_AT(fp_cmd_begin_authenticate, operation_id);
  uint64_t operation_id = fp_ta_get_u32(cmd, at) | static_cast<uint64_t>(fp_ta_get_u32(cmd, at + 4)) << 32;
  set_auth_challenge(operation_id);
  *fp_ta_last_matched_slot() = -1;
  // Only frames captured from now on are signed for.
  g_fp_ta_state.frame.auth_after = g_fp_ta_state.frame.serial;
  rc = fp_get_all_templates_and_unpack();
  if (rc != 0) {
    FP_LOGT(FP_TAG, "fp_get_all_templates_and_unpack error = %d!\\n", static_cast<int>(rc));
    fp_ta_set_templates_stale();
    return rc;
  }
  // Any enrolment ends here, whether or not its end went well.
  rc = fp_identifyStart();
  g_fp_ta_state.open_session = rc == 0 ? fp_ta_session::authenticating : fp_ta_session::idle;
  if (rc != 0) {
    FP_LOGT(FP_TAG, "%s, fp_identifyStart error = %d!\\n", "process_begin_authenticate", static_cast<int>(rc));
    fp_ta_set_templates_stale();
  }
  return rc;
}

FP_TA_HANDLER(process_authenticate) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_AUTHENTICATE, reply_length, sizeof(fp_rsp_authenticate));
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_authenticate, token_length), HW_AUTH_TOKEN_SIZE);
  int32_t rc = fp_ta_require(FP_TA_NEED_MODULE | FP_TA_NEED_CONFIG | FP_TA_NEED_ALGO);
  if (rc != 0) return rc;
  if (fp_ta_get_context()->user_db == nullptr) {
    FP_LOGT(FP_TAG, "%s user_db = NULL, not cool", "process_authenticate");
    *reply_length = 0;
    return FP_TA_ERR_BAD_PARAM;
  }
  fp_lib_identify_data_t data{};
  fp_ta_frame_origin& frame = g_fp_ta_state.frame;
  frame.probe_serial = frame.captured ? frame.serial : 0;
  frame.matched_serial = 0;
  rc = fp_identifyImage_identify(&fp_ta_get_module_info()->working, &data, candidate_size);
  if (rc != 0) {
    FP_LOG(" fp_identifyImage_identify failed, status=%d", static_cast<int>(rc));
    fp_ta_set_templates_stale();
    // No verdict: nothing may stand as the last result (an earlier match
    // read as this attempt's).
    fp_ta_reset_identify_result(&fp_ta_get_context()->last_identify);
    fp_sec_set_pass_id(0, fp_ta_get_context()->active_gid);
    return rc;
  }
  if (data.result != 1 && data.result != 2) {
    put_identify_data(reply, FP_FIELD_AT(fp_rsp_authenticate, identify), data);
    fp_sec_set_pass_id(0, fp_ta_get_context()->active_gid);
    return 0;
  }
  uint32_t index = static_cast<uint32_t>(data.index);
  const int32_t* slot_map = fp_ta_slot_map();
  if (index >= FP_DB_MAX_FINGERS || slot_map[index] < 0) {
    FP_LOGT(FP_TAG, "%s: Failed to re-map identified template index: %d", "process_authenticate",
            static_cast<int>(data.index));
    fp_sec_set_pass_id(0, fp_ta_get_context()->active_gid);
    return FP_TA_ERR_INTERRUPTED;
  }
  return report_match(reply, data, static_cast<uint32_t>(slot_map[index]));
}

FP_TA_HANDLER(process_end_authenticate) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_END_AUTHENTICATE, reply_length, sizeof(fp_rsp_word));
  int32_t rc = fp_ta_require(FP_TA_NEED_ALGO);
  if (rc != 0) return rc;
  fp_identifyEnd();
  fp_ta_delete_candidates();
  // It also ends an enrolment left open: the HAL sends it when an enrolment
  // is cancelled, so that the session does not outlive the operation.
  g_fp_ta_state.open_session = fp_ta_session::idle;
  return fp_identifyStart();
}

FP_TA_HANDLER(process_update_template) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_UPDATE_TEMPLATE, reply_length, sizeof(fp_rsp_update_template));
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_update_template, updated), 0);
  int32_t rc = fp_ta_require(FP_TA_NEED_MODULE | FP_TA_NEED_CONFIG | FP_TA_NEED_ALGO | FP_TA_NEED_DB);
  if (rc != 0) return rc;
  // A template learns only from the capture of our own that was just
  // identified and matched, still the working image, and only once from it:
  // never from an image put in place of a capture, and one touch repeated
  // would fill the template with itself. Otherwise nothing is updated, as
  // after no match.
  fp_ta_frame_origin& frame = g_fp_ta_state.frame;
  if (frame.probe_serial == 0 || frame.probe_serial != frame.serial) {
    FP_LOGT(FP_TAG, "%s: the probe is not the capture just identified here, nothing learnt",
            "process_update_template");
    return 0;
  }
  if (frame.matched_serial != frame.serial) {
    FP_LOGT(FP_TAG, "%s: the capture did not match, nothing learnt", "process_update_template");
    return 0;
  }
  if (frame.learnt_serial == frame.serial) {
    FP_LOGT(FP_TAG, "%s: already learnt from this capture", "process_update_template");
    return 0;
  }
  frame.learnt_serial = frame.serial;
  uint8_t updated = 0;
  rc = fp_identifyUpdateTemplate(nullptr, &updated);
  if (rc != 0) {
    FP_LOGT(FP_TAG, "fp_identifyUpdateTemplate failed\\n");
    fp_ta_set_templates_stale();
    return rc;
  }
  if (updated != 1) return 0;
  fp_ta_context* context = fp_ta_get_context();
  int32_t slot = *fp_ta_last_matched_slot();
  if (slot >= 0) {
    // The slot is found first: the packed template may be the bytes the
    // updated candidate reads, which then must go nowhere but the slot.
    fp_db_entry_t* entry = nullptr;
    rc = fp_db_get_entry(context->user_db, context->active_gid, static_cast<uint32_t>(slot), &entry);
    if (rc != 0) {
      FP_LOGT(FP_TAG, "%s: Unable to get finger current template\\n", "process_update_template");
      // The candidate was updated, the stored finger was not: reload.
      fp_ta_set_templates_stale();
      return rc;
    }
    template_t packed{nullptr, 0};
    rc = fp_takePackedTemplate(&packed);
    if (rc != 0) {
      FP_LOGT(FP_TAG, "%s: fp_packTemplate failed %d", "process_update_template", static_cast<int>(rc));
      fp_ta_set_templates_stale();
      return rc;
    }
    // A packed template is wiped before it is freed.
    memset(entry->blob, 0, entry->blob_size);
    fp_ta_free(entry->blob);
    entry->blob = packed.tpl;
    entry->blob_size = packed.size;
    reload_slot_candidate(static_cast<uint32_t>(slot), *entry);
  }
  if (fp_config->mark_map_enable != 0 && mark_context != nullptr) {
    mark_compensate_image(fp_sensormodule_cac(), &fp_ta_get_module_info()->working);
  }
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_update_template, updated), 1);
  return 0;
}

FP_TA_HANDLER(process_get_last_identify_id) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_GET_LAST_IDENTIFY_ID, reply_length, sizeof(fp_rsp_get_last_identify_id));
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_get_last_identify_id, fid), fp_sec_get_pass_id());
  return 0;
}
