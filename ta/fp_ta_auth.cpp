// Authentication: identification of the finger on the sensor among the
// stored fingers of the active group, the signed token of a match, and the
// update of the matched finger's template.
#include "fp/fp_cmd.h"
#include "fp_ta.h"
#include "fp_ta_cmds.h"
#include "fp_ta_platform.h"
#include "fp_ta_state.h"

FP_TA_HANDLER(process_begin_authenticate) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_authenticate) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_end_authenticate) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_update_template) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_get_last_identify_id) {
  (void)cmd;
  fp_ta_reply_begin(reply, TCI_FP_CMD_GET_LAST_IDENTIFY_ID, reply_length, 8);
  fp_ta_put_u32(reply, 4, fp_sec_get_pass_id());
  return 0;
}
