#include "fp_ta.h"
#include "fp_ta_cmds.h"

// Enrolment and templates: these commands are not served by this build yet; each answers
// as an unknown command would.

FP_TA_HANDLER(process_pre_enroll) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_remove) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_end_enroll) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_store_template) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_start_enroll) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_enroll_img) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_get_enrolled_fids) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_get_template_ids) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_authorize_enrol) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_get_template_db_id) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_get_template_size) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_get_template_count) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }
