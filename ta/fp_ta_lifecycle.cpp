#include "fp_ta.h"
#include "fp_ta_cmds.h"

// Context and lifecycle: these commands are not served by this build yet; each answers
// as an unknown command would.

FP_TA_HANDLER(fp_ta_init) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(fp_ta_exit) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_set_active_group) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_get_version) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_get_authenticator_version) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_get_tee_info) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_load_template) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_set_auth_token_key) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_ta_config) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }
