// The state the trusted application keeps between commands: the template
// database of the active group, the group id, the last capture and
// identification, and the paths of the group's database files.
#pragma once

#include <cstdint>

struct fp_db_t;

constexpr uint32_t FP_TA_PATH_BYTES = 512;

// The last identification that matched (cleared: time all ones, finger id 0,
// template id zeros).
struct fp_ta_identify_result {
  uint64_t time;  // uptime in ms at which the matched image was captured
  uint32_t finger_id;
  uint8_t template_id[32];
};

struct fp_ta_context {
  fp_db_t* user_db;  // null when there is none
  uint32_t active_gid;  // all ones until SET_ACTIVE_GROUP
  uint64_t last_capture_time;
  fp_ta_identify_result last_identify;
  char db_path[FP_TA_PATH_BYTES];         // "/data/system/users/0/fpdata/user_data_%d"
  char db_backup_path[FP_TA_PATH_BYTES];  // the same with ".bak"
  uint32_t file_handle;
};

fp_ta_context* fp_ta_get_context(void);
void fp_ta_reset_identify_result(fp_ta_identify_result* result);
