#include "fp_ta.h"
#include "fp_ta_cmds.h"

// Authentication: these commands are not served by this build yet; each answers
// as an unknown command would.

FP_TA_HANDLER(process_begin_authenticate) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_authenticate) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_end_authenticate) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_get_last_identify_id) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_update_template) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }
