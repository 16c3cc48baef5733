// Enrolment and the stored fingers of the active group: the enrolment
// challenge and its token, the database's files, removal, and the queries
// the HAL's enumerate and authenticator-id calls make.
#include <cstring>

#include "fp/fp_cmd.h"
#include "fp_db.h"
#include "fp_ta.h"
#include "fp_ta_cmds.h"
#include "fp_ta_config.h"
#include "fp_ta_context.h"
#include "fp_ta_db_fs.h"
#include "fp_ta_hw_auth.h"
#include "fp_ta_log.h"
#include "fp_ta_state.h"
#include "mark.h"
#include "vorantis_spi.h"

#define FP_TAG "fp_ta "

namespace {

void put_u64(uint32_t* reply, uint32_t offset, uint64_t value) {
  fp_ta_put_u32(reply, offset, static_cast<uint32_t>(value));
  fp_ta_put_u32(reply, offset + 4, static_cast<uint32_t>(value >> 32));
}

// The finger id of a slot: the first four bytes of its template id, big-endian.
int32_t slot_finger_id(const fp_ta_context* context, uint32_t slot, uint32_t* finger_id) {
  uint8_t id[FP_DB_ID_BYTES];
  int32_t rc = fp_db_get_template_id(context->user_db, context->active_gid, slot, id);
  if (rc != 0) return rc;
  return fp_db_read_be32(id, finger_id);
}

}  // namespace

FP_TA_HANDLER(process_pre_enroll) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_PRE_ENROLL, reply_length, 16);
  uint64_t challenge = 0;
  int32_t rc = get_enrol_challenge(&challenge);
  put_u64(reply, 8, challenge);
  return rc;
}

FP_TA_HANDLER(process_authorize_enrol) {
  fp_ta_reply_begin(reply, TCI_FP_CMD_AUTHORIZE_ENROL, reply_length, 4);
  int32_t rc = authorize_enrol(reinterpret_cast<const uint8_t*>(cmd) + 8, fp_ta_get_u32(cmd, 4));
  if (rc != 0) FP_LOGT(FP_TAG, "Authorize Enrol failed:%d", static_cast<int>(rc));
  return rc;
}

FP_TA_HANDLER(process_start_enroll) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_enroll_img) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_end_enroll) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_store_template) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_STORETEMPLATE, reply_length, 12);
  int32_t rc = fp_ta_require(FP_TA_NEED_CONFIG | FP_TA_NEED_DB);
  if (rc != 0) return rc;
  fp_ta_context* context = fp_ta_get_context();
  uint32_t size = 0;
  rc = fp_db_store(context, &size);
  if (rc == 0) fp_ta_put_u32(reply, 8, size);
  if (fp_config->mark_map_enable != 0) fp_store_mark_data_to_file(context);
  return rc;
}

FP_TA_HANDLER(process_remove) {
  fp_ta_reply_begin(reply, TCI_FP_CMD_REMOVE, reply_length, 4);
  int32_t rc = fp_ta_require(FP_TA_NEED_DB);
  if (rc != 0) return rc;
  fp_ta_context* context = fp_ta_get_context();
  uint32_t finger_id = fp_ta_get_u32(cmd, 8);
  if (finger_id == 0) return fp_db_new_authenticator_id(context->user_db);
  uint32_t slot = 0;
  rc = fp_db_find_template(context->user_db, finger_id, &slot);
  if (rc != 0) return rc;
  rc = fp_db_remove_template(context->user_db, context->active_gid, slot);
  fp_ta_delete_candidates();
  vorantis_spi_clk_disable();
  return rc;
}

FP_TA_HANDLER(process_get_enrolled_fids) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_GET_ENROLLED_FIDS, reply_length, 28);
  const fp_ta_context* context = fp_ta_get_context();
  if (context->user_db == nullptr || context->user_db->user == nullptr) {
    FP_LOGT(FP_TAG, "Caution!!! fingerprint set has been deleted already!!!!");
    return 0;
  }
  uint32_t slots[FP_DB_MAX_FINGERS];
  uint32_t count = 0;
  int32_t rc = fp_db_get_indices(context->user_db, context->active_gid, slots, FP_DB_MAX_FINGERS, &count);
  if (rc != 0) return rc;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t finger_id = 0;
    rc = slot_finger_id(context, slots[i], &finger_id);
    if (rc != 0) return rc;
    fp_ta_put_u32(reply, 4 + 4 * i, finger_id);
  }
  fp_ta_put_u32(reply, 24, count);
  return 0;
}

FP_TA_HANDLER(process_get_template_ids) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_get_template_db_id) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_GET_TEMPLATE_DB_ID, reply_length, 16);
  uint64_t id = 0;
  int32_t rc = fp_db_get_authenticator_id(fp_ta_get_context()->user_db, &id);
  if (rc == 0) put_u64(reply, 8, id);
  return rc;
}

FP_TA_HANDLER(process_get_template_count) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_GET_TEMPLATE_COUNT, reply_length, 8);
  const fp_ta_context* context = fp_ta_get_context();
  uint32_t count = 0;
  if (fp_db_template_count(context->user_db, context->active_gid, &count) != 0) count = 0;
  fp_ta_put_u32(reply, 4, count);
  return 0;
}

FP_TA_HANDLER(process_get_template_size) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_GET_TEMPLATE_SIZE, reply_length, 8);
  uint32_t size = 0;
  int32_t rc = fp_db_ctx_packed_size(fp_ta_get_context(), &size);
  if (rc == 0) fp_ta_put_u32(reply, 4, size);
  return rc;
}
