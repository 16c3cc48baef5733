// Enrolment and the stored fingers of the active group: the enrolment
// challenge and its token, the database's files, removal, and the queries
// the HAL's enumerate and authenticator-id calls make.
#include <cstring>

#include "fp/fp_cmd.h"
#include "fp/fp_cmd_layout.h"
#include "fp_algomodule.h"
#include "fp_db.h"
#include "fp_sensormodule.h"
#include "fp_ta.h"
#include "fp_ta_cmds.h"
#include "fp_ta_config.h"
#include "fp_ta_context.h"
#include "fp_ta_db_fs.h"
#include "fp_ta_hw_auth.h"
#include "fp_ta_log.h"
#include "fp_ta_platform.h"
#include "fp_ta_state.h"
#include "mark.h"

#define FP_TAG "fp_ta "

namespace {

// Writes the low word at offset and the high word at offset + 4: 0x0000000100000002 gives 2, then
// 1.
void put_u64(uint32_t* reply, uint32_t offset, uint64_t value) {
  fp_ta_put_u32(reply, offset, static_cast<uint32_t>(value));
  fp_ta_put_u32(reply, offset + 4, static_cast<uint32_t>(value >> 32));
}

void put_enroll_data(uint32_t* reply, uint32_t offset, const fp_lib_enroll_data_t& d) {
  // The reply carries the seven fields as consecutive 32-bit words in exactly this order; negative
  // values go out as their unsigned bit patterns.
  const int32_t fields[] = {d.progress, d.quality, d.enroll_result, d.current_count, d.total_count, d.reserved,
                            d.coverage};
  for (uint32_t i = 0; i < 7; ++i) fp_ta_put_u32(reply, offset + 4 * i, static_cast<uint32_t>(fields[i]));
}

// Zeroes the template bytes before freeing them, then leaves the template empty (null, size 0).
void wipe_free(template_t* t) {
  if (t->tpl != nullptr) memset(t->tpl, 0, t->size);
  fp_ta_free(t->tpl);
  t->tpl = nullptr;
  t->size = 0;
}

}  // namespace

// The finger id of a slot of the active group is read big-endian from its template id; the full
// template id is copied out only when asked for. A failed lookup returns its error and leaves
// *finger_id untouched.
int32_t fp_ta_slot_finger_id(uint32_t slot, uint32_t* finger_id, uint8_t* template_id) {
  const fp_ta_context* context = fp_ta_get_context();
  uint8_t id[FP_DB_ID_BYTES];
  int32_t rc = fp_db_get_template_id(context->user_db, context->active_gid, slot, id);
  if (rc != 0) return rc;
  if (template_id != nullptr) memcpy(template_id, id, sizeof id);
  return fp_db_read_be32(id, finger_id);
}

FP_TA_HANDLER(process_pre_enroll) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_PRE_ENROLL, reply_length, sizeof(fp_rsp_pre_enroll));
  uint64_t challenge = 0;
  int32_t rc = get_enrol_challenge(&challenge);
  // The challenge field is written even when getting it failed; it is then 0 unless
  // get_enrol_challenge set it.
  put_u64(reply, FP_FIELD_AT(fp_rsp_pre_enroll, challenge), challenge);
  return rc;
}

FP_TA_HANDLER(process_authorize_enrol) {
  fp_ta_reply_begin(reply, TCI_FP_CMD_AUTHORIZE_ENROL, reply_length, sizeof(fp_rsp_word));
  // The token is read in place from the command buffer, with the length the command gives.
  int32_t rc = authorize_enrol(reinterpret_cast<const uint8_t*>(cmd) + FP_FIELD_AT(fp_cmd_authorize_enrol, token),
                               fp_ta_get_u32(cmd, FP_FIELD_AT(fp_cmd_authorize_enrol, token_length)));
  if (rc != 0) FP_LOGT(FP_TAG, "Authorize Enrol failed:%d", static_cast<int>(rc));
  return rc;
}

FP_TA_HANDLER(process_start_enroll) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_START_ENROLL, reply_length, sizeof(fp_rsp_word));
  int32_t rc = fp_ta_require(FP_TA_NEED_MODULE | FP_TA_NEED_CONFIG | FP_TA_NEED_ALGO | FP_TA_NEED_DB);
  if (rc != 0) return rc;
  const fp_ta_context* context = fp_ta_get_context();
  uint32_t count = 0;
  if (fp_db_template_count(context->user_db, context->active_gid, &count) != 0) {
    FP_LOGT(FP_TAG, "%s: cannot get count for active set\n", "process_start_enroll");
    return FP_TA_ERR_COUNT;
  }
  // A group already holding FP_DB_MAX_FINGERS fingers cannot start another enrolment.
  if (count >= FP_DB_MAX_FINGERS) {
    FP_LOGT(FP_TAG, "%s: fingerprint count[%d] is more than TEMPLATE_MAX_COUNT[%d]\n", "process_start_enroll",
            static_cast<int>(count), static_cast<int>(FP_DB_MAX_FINGERS));
    return FP_TA_ERR_COUNT;
  }
  // The same-finger check needs the stored templates unpacked into the algorithm; with no finger
  // stored there is nothing to compare, so this step is skipped.
  if (count != 0 && fp_config->enrol_same_finger_detect != 0) {
    rc = fp_get_all_templates_and_unpack();
    if (rc != 0) {
      FP_LOGT(FP_TAG, "fp_get_all_templates_and_unpack error = %d!\n", static_cast<int>(rc));
      fp_ta_set_templates_stale();
      return rc;
    }
  }
  // Starting ends whatever session was open, whether or not the new
  // enrolment opens.
  rc = fp_startEnroll();
  // The open session follows the outcome: enrolling only when the algorithm opened the enrolment,
  // idle otherwise.
  g_fp_ta_state.open_session = rc == 0 ? fp_ta_session::enrolling : fp_ta_session::idle;
  if (rc != 0) {
    FP_LOGT(FP_TAG, "fp_startEnroll failed, iRet=%d", static_cast<int>(rc));
    fp_ta_set_templates_stale();
  }
  return rc;
}

FP_TA_HANDLER(process_enroll_img) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_ENROLL_IMG, reply_length, sizeof(fp_rsp_enroll_img));
  int32_t rc = fp_ta_require(FP_TA_NEED_MODULE | FP_TA_NEED_CONFIG | FP_TA_NEED_ALGO);
  if (rc != 0) return rc;
  // Without an enrolment there is nothing to add the image to.
  if (g_fp_ta_state.open_session != fp_ta_session::enrolling) {
    FP_LOGT(FP_TAG, "%s: no enrolment open", "process_enroll_img");
    return FP_TA_ERR_BAD_PARAM;
  }
  // The image added to the enrolment is the module's working frame.
  vorantis_frame_t* frame = &fp_ta_get_module_info()->working;
  fp_lib_enroll_data_t data{};
  // The image is first identified against the loaded candidates, only when there are any and
  // same-finger detection is on.
  if (candidate_size >= 1 && fp_config->enrol_same_finger_detect != 0) {
    rc = fp_identifyImage(frame, &data, candidate_size);
    if (rc != 0) {
      FP_LOGT(FP_TAG, "fp_identifyImage failed, status=%d", static_cast<int>(rc));
      fp_ta_set_templates_stale();
      return rc;
    }
    // An image of a finger already stored is answered with success and the identification's data,
    // and is not added to the enrolment.
    if (data.enroll_result == FP_ENROL_STATUS_ALREADY_ENROLLED) {
      put_enroll_data(reply, FP_FIELD_AT(fp_rsp_enroll_img, data), data);
      return 0;
    }
  }
  rc = fp_updateEnrolData(&data, frame);
  if (rc != 0) {
    FP_LOGT(FP_TAG, "fp_updateEnrolData failed, status=%d", static_cast<int>(rc));
    fp_ta_set_templates_stale();
    return rc;
  }
  put_enroll_data(reply, FP_FIELD_AT(fp_rsp_enroll_img, data), data);
  // Mark compensation runs on the frame only after it has been added to the enrolment.
  if (fp_config->mark_map_enable != 0 && mark_context != nullptr) mark_compensate_image(fp_sensormodule_cac(), frame);
  return 0;
}

FP_TA_HANDLER(process_end_enroll) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_END_ENROLL, reply_length, sizeof(fp_rsp_end_enroll));
  // The fid field is set to 0 first, so every early return answers with finger id 0.
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_end_enroll, fid), 0);
  int32_t rc = fp_ta_require(FP_TA_NEED_ALGO | FP_TA_NEED_DB);
  if (rc != 0) return rc;
  fp_ta_context* context = fp_ta_get_context();
  // A finger is stored only from a whole enrolment: one that has taken the
  // images it requires. A shorter one stays open, to go on or be cancelled.
  if (g_fp_ta_state.open_session == fp_ta_session::enrolling && !fp_enrolComplete()) {
    FP_LOGT(FP_TAG, "%s: enrolment not complete, nothing stored", "process_end_enroll");
    return FP_ALGO_ERR_ENROL_FINISH;
  }
  template_t packed{nullptr, 0};
  rc = fp_finishEnroll(&packed);
  // A finish that failed before the algorithm let go of its session leaves
  // the enrolment open, to be finished again or cancelled.
  if (rc == 0 || fp_algo_session() == nullptr) g_fp_ta_state.open_session = fp_ta_session::idle;
  if (rc != 0) {
    FP_LOGT(FP_TAG, "fp_finishEnroll failed, status=%d\n", static_cast<int>(rc));
    fp_ta_set_templates_stale();
    return rc;
  }
  // Finishing dropped the candidates inside the algorithm module; the
  // next duplicate check or identification reloads them.
  fp_ta_delete_candidates();
  uint64_t secure_user_id = 0;
  // get_secure_user_id reports success with 1; anything else drops the finished template.
  if (get_secure_user_id(&secure_user_id) != 1) {
    FP_LOGT(FP_TAG, " get secure user id error!!!!!!!!!!!!!!!!!!! ");
    wipe_free(&packed);
    return FP_TA_ERR_BAD_PARAM;
  }
  uint32_t slot = 0;
  // On success the slot of the new finger comes back in slot; on failure the packed template is
  // still ours to wipe.
  rc = fp_db_add_fingerprint(context->user_db, context->active_gid, secure_user_id, &packed, &slot);
  if (rc != 0) {
    FP_LOGT(FP_TAG, "fp_db_add_fingerprint failed with error %d", static_cast<int>(rc));
    wipe_free(&packed);
    return rc;
  }
  // The database owns the packed template now, and the token has done its
  // one enrolment: replayed, it must not add another finger.
  clear_enrol_challenge();
  uint32_t finger_id = 0;
  // A finger id that cannot be read back answers 0 with the lookup's error, though the finger was
  // added.
  rc = fp_ta_slot_finger_id(slot, &finger_id, nullptr);
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_end_enroll, fid), rc == 0 ? finger_id : 0);
  return rc;
}

FP_TA_HANDLER(process_store_template) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_STORETEMPLATE, reply_length, sizeof(fp_rsp_store_template));
  int32_t rc = fp_ta_require(FP_TA_NEED_CONFIG | FP_TA_NEED_DB);
  if (rc != 0) return rc;
  fp_ta_context* context = fp_ta_get_context();
  uint32_t size = 0;
  rc = fp_db_store(context, &size);
  // The size goes into the reply only when the store worked.
  if (rc == 0) fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_store_template, size), size);
  // Mark data is written whenever mark maps are enabled, whatever the store returned.
  if (fp_config->mark_map_enable != 0) fp_store_mark_data_to_file(context);
  return rc;
}

FP_TA_HANDLER(process_remove) {
  fp_ta_reply_begin(reply, TCI_FP_CMD_REMOVE, reply_length, sizeof(fp_rsp_word));
  int32_t rc = fp_ta_require(FP_TA_NEED_DB);
  if (rc != 0) return rc;
  fp_ta_context* context = fp_ta_get_context();
  // Finger id 0 removes no template and instead gives the database a new authenticator id.
  uint32_t finger_id = fp_ta_get_u32(cmd, FP_FIELD_AT(fp_cmd_remove, fid));
  if (finger_id == 0) return fp_db_new_authenticator_id(context->user_db);
  uint32_t slot = 0;
  // The slot is found by finger id alone; the removal then applies to the active group.
  rc = fp_db_find_template(context->user_db, finger_id, &slot);
  if (rc != 0) return rc;
  rc = fp_db_remove_template(context->user_db, context->active_gid, slot);
  // The candidates loaded into the algorithm still hold the removed finger, so they are dropped.
  fp_ta_delete_candidates();
  fp_sensormodule_spi_clk_disable();
  return rc;
}

FP_TA_HANDLER(process_get_enrolled_fids) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_GET_ENROLLED_FIDS, reply_length, sizeof(fp_rsp_get_enrolled_fids));
  const fp_ta_context* context = fp_ta_get_context();
  // With no database the command still succeeds, with neither fids nor count filled in.
  if (context->user_db == nullptr || context->user_db->user == nullptr) {
    FP_LOGT(FP_TAG, "Caution!!! fingerprint set has been deleted already!!!!");
    return 0;
  }
  uint32_t slots[FP_DB_MAX_FINGERS];
  uint32_t count = 0;
  int32_t rc = fp_db_get_indices(context->user_db, context->active_gid, slots, FP_DB_MAX_FINGERS, &count);
  if (rc != 0) return rc;
  // Finger ids go out in slot order, one word each; a failed lookup stops the reply with its
  // error, the count still unwritten.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t finger_id = 0;
    rc = fp_ta_slot_finger_id(slots[i], &finger_id, nullptr);
    if (rc != 0) return rc;
    fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_get_enrolled_fids, fids) + 4 * i, finger_id);
  }
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_get_enrolled_fids, count), count);
  return 0;
}

FP_TA_HANDLER(process_get_template_ids) {
  constexpr uint32_t ids_at = sizeof(fp_rsp_get_template_ids);
  fp_ta_reply_begin(reply, TCI_FP_CMD_GET_TEMPLATE_IDS, reply_length, ids_at);
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_get_template_ids, n), 0);
  int32_t rc = fp_ta_require(FP_TA_NEED_ALGO);
  if (rc != 0) return rc;
  // As many ids as the response holds, counted without 32-bit wrap.
  uint32_t n = fp_ta_get_u32(cmd, FP_FIELD_AT(fp_cmd_get_template_ids, n));
  uint32_t room = (fp_ta_cmd_reply_room() - ids_at) / 4;
  if (n > room) n = room;
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_get_template_ids, n), n);
  *reply_length = ids_at + 4 * n;
  // The ids are written straight into the reply after the fixed part; the handler answers success
  // whatever fp_getTemplateIds does.
  fp_getTemplateIds(reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(reply) + ids_at), static_cast<int32_t>(n));
  return 0;
}

FP_TA_HANDLER(process_get_template_db_id) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_GET_TEMPLATE_DB_ID, reply_length, sizeof(fp_rsp_get_template_db_id));
  uint64_t id = 0;
  int32_t rc = fp_db_get_authenticator_id(fp_ta_get_context()->user_db, &id);
  // The authenticator id goes into the reply only when it was read.
  if (rc == 0) put_u64(reply, FP_FIELD_AT(fp_rsp_get_template_db_id, authenticator_id), id);
  return rc;
}

FP_TA_HANDLER(process_get_template_count) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_GET_TEMPLATE_COUNT, reply_length, sizeof(fp_rsp_get_template_count));
  const fp_ta_context* context = fp_ta_get_context();
  uint32_t count = 0;
  // A failed count answers 0 with success, so the caller cannot tell an error from an empty group.
  if (fp_db_template_count(context->user_db, context->active_gid, &count) != 0) count = 0;
  fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_get_template_count, count), count);
  return 0;
}

FP_TA_HANDLER(process_get_template_size) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_GET_TEMPLATE_SIZE, reply_length, sizeof(fp_rsp_get_template_size));
  uint32_t size = 0;
  // The size is the context database's packed size; it goes into the reply only when it could be
  // worked out.
  int32_t rc = fp_db_ctx_packed_size(fp_ta_get_context(), &size);
  if (rc == 0) fp_ta_put_u32(reply, FP_FIELD_AT(fp_rsp_get_template_size, size), size);
  return rc;
}
