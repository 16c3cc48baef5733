#include "fp_ta.h"
#include "fp_ta_cmds.h"

// Sensor, image and debug: these commands are not served by this build yet; each answers
// as an unknown command would.

FP_TA_HANDLER(process_wait_for_finger) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_check_finger_present) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_capture_image) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_get_rel_coords) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_get_image_quality) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_set_property) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_get_subrect_count) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_get_subrect) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_get_image_dimension) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_check_board_test) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_wakeup) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_read_reg) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_inject) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_store_split_bmp) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_retrieve_image) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_debug_finger_detect) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_deep_sleep) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_dbg_finger_status_verify) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }

FP_TA_HANDLER(process_send_block_to_ta) { return fp_ta_cmd_not_served(cmd, reply, reply_length); }
