// Configuration of the HAL library: the compiled-in table of named integer
// items, one getter per item, and the two hook tables (built-in and
// customer) for enrolment policies, debug folders and image file names.
#pragma once

#include <cstdint>
#include <cstdio>

extern "C" {

struct fp_config_item {
  const char* name;
  int32_t value;
};

// Ended by a row with a null name; row 0 stands in for any name not found.
extern fp_config_item fp_system_config_table[];

// The first row named `name` (exact comparison), or null.
fp_config_item* fp_config_find_item(const char* name);

int32_t get_fp_config_report_detail_msg(void);
int32_t get_fp_config_feature_navigator(void);
int32_t get_fp_config_enroll_finger_slot_number(void);
int32_t get_fp_config_feature_auth_first_enter_no_waitup(void);
int32_t get_fp_config_feature_auth_unmatch_retry(void);
int32_t get_fp_config_feature_auth_unmatch_retry_times(void);
int32_t get_fp_config_feature_auth_retry_additional_2s(void);
int32_t get_fp_config_feature_auth_hal_contorl_update_tplt(void);
// Milliseconds (the item holds seconds, 0 to 86400).
int32_t get_fp_config_feature_auth_hal_contorl_store_time(void);
int32_t get_fp_config_feature_interrupt_status_reg(void);
int32_t get_fp_config_value_disable_authorize_enroll(void);
int32_t get_fp_config_feature_auth_success_continuous(void);
int32_t get_fp_config_feature_record_statistical(void);
int32_t get_fp_config_feature_store_captured_img(void);
int32_t get_fp_config_feature_enhancement_bmp_before_save(void);
int32_t get_fp_config_feature_enable_sync_xml(void);
int32_t get_fp_config_feature_enable_ext_svc2(void);
// 1: the tool services serve what only a factory may do (wipe every finger,
// capture and hand out raw images, inject images). Off in a product.
int32_t get_fp_config_feature_tool_factory_mode(void);
// The user and group whose processes the extension socket serves (a client
// whose uid or gid matches); -1 stands for the library's own.
int32_t get_fp_config_value_tool_client_uid(void);
int32_t get_fp_config_value_tool_client_gid(void);
int32_t get_fp_config_value_enroll_img_quality_bad_rpt_code(void);
int32_t get_fp_config_feature_donot_req_ta_ca_cmtid_match(void);

void print_fp_config_table(void);

// Forgets the cached rows, so that the getters look their names up again
// (for a table whose names were changed at run time).
void fp_config_reset_cache(void);

// The layout of both hook tables.
struct fp_env_hooks {
  uint32_t size;  // set to sizeof(fp_env_hooks) when the initialisation hook runs
  void* context;
  int32_t (*on_fp_init)(void* context);
  int32_t (*on_enroll_duplicate)(int32_t* code, int32_t* type);
  int32_t (*on_enroll_finger_same_area)(int32_t* code);
  int32_t (*on_fp_deinit)(void);
  const char* (*on_generate_img_file_name)(const char* suffix);
  const char* (*get_fp_debug_base_dir)(void);
  void (*generate_base_dir)(void);
  const char* (*get_l_hal_dir)(void);
  void* reserved[16];
};
static_assert(sizeof(fp_env_hooks) == 208);

constexpr int FP_IMG_NAME_BYTES = 4096;

struct fp_global_env_t {
  fp_env_hooks hooks;
  FILE* log_file;  // null when no log file is open
  char current_img_name[FP_IMG_NAME_BYTES];
};

// The built-in table, which every caller uses; most hooks delegate to the
// customer table.
extern fp_global_env_t fp_global_env;
// The product's adaptations (enrolment policies, debug folder); a product
// links its own customer module in place of fp_config_external.cpp.
extern fp_env_hooks customer_callback;

// The current image name, or "/sdcard/fp_img.bmp" when it is empty.
const char* get_capture_img_store_file_full_name(void);
// Opens "<debug folder>/<timestamp>.log" when no log file is open.
void create_log_file(void);
// The text of a statistics message index: "Unreport", "Match   ", ...
const char* get_authenticate_msg_desc(int32_t index);
const char* customer_get_dummytee_low_level_hal_name(void);
}
