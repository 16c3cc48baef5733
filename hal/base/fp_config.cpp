/*
 * Holds the configuration table and the hook table the rest of the HAL calls through. One row list
 * drives the name and value table, which ends in a null name, along with the enum of items that
 * have getters and their fixed names. Each getter finds its row by name on first use and caches
 * the row index in an atomic. Changes to a row's value are therefore seen at once, but moved or
 * renamed rows are seen only after fp_config_reset_cache. The hooks in fp_global_env forward to
 * customer_callback where it provides a function and otherwise use built-in defaults. A recursive
 * mutex serialises image naming, the debug folder and the log file.
 */
#include "fp_config.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/time.h>
#include <unistd.h>

#include "fp/devroot.h"
#include "fp_auth_statistical.h"
#include "fp_log.h"
#include "hardware/fingerprint.h"
#include "jni_util.h"

// The items in table order: each row's name and default, and for the items
// read through a getter the getter's slot in the cache. The table and the
// names the getters look for come from this one list.
#define FP_CONFIG_ROWS(ROW, ITEM)                                                 \
  ROW("default_config_item", 0)                                                 \
  ITEM(kReportDetailMsg, "fp_config_report_detail_msg", 0)                      \
  ITEM(kNavigator, "fp_config_feature_navigator", 1)                            \
  ITEM(kSlotNumber, "fp_config_max_enroll_finger_slot_number", 5)               \
  ITEM(kAuthFirstEnterNoWaitUp, "fp_config_feature_auth_first_enter_nowait_up", 0) \
  ITEM(kUnmatchRetry, "fp_config_feature_auth_unmatch_retry", 1)                \
  ITEM(kUnmatchRetryTimes, "fp_config_feature_auth_unmatch_retry_times", 2)     \
  ITEM(kRetryAdditional2s, "fp_config_feature_auth_retry_additional_2s", 1)     \
  ITEM(kHalControlUpdateTplt, "fp_config_feature_auth_hal_control_update_tplt", 0) \
  ITEM(kHalControlStoreTime, "fp_config_feature_auth_hal_control_store_time", 0) \
  ITEM(kInterruptStatusReg, "fp_config_feature_interrupt_status_reg", 0)        \
  ITEM(kDisableAuthorizeEnroll, "fp_config_feature_disable_authorize_enroll", 0) \
  ITEM(kAuthSuccessContinuous, "fp_config_feature_auth_success_continuous", 0)  \
  ITEM(kRecordStatistical, "fp_config_record_statistical", 0)                   \
  ITEM(kStoreCapturedImg, "fp_config_store_captured_img", 0)                    \
  ITEM(kEnhancementBmp, "fp_config_feature_enhancement_bmp_before_save", 0)     \
  ITEM(kEnableSyncXml, "fp_config_feature_enable_sync_xml", 0)                  \
  ITEM(kEnableExtSvc2, "fp_config_feature_enable_ext_svc2", 1)                  \
  ITEM(kQualityBadRptCode, "fp_config_value_enroll_img_quality_bad_rpt_code", 2) \
  ITEM(kDonotReqCmtidMatch, "fp_config_feature_donot_req_ta_ca_cmtid_match", 0) \
  ITEM(kToolFactoryMode, "fp_config_feature_tool_factory_mode", 0)              \
  ITEM(kToolClientUid, "fp_config_value_tool_client_uid", -1)                   \
  ITEM(kToolClientGid, "fp_config_value_tool_client_gid", -1)                   \
  ROW("fp_config_value_fae_version_sub", 0)                                     \
  ROW("fp_config_value_fae_customer_id", 0)                                     \
  ROW("fp_config_value_fae_product_id", 0)

// Table rows take name and value from both kinds of entry. The enum and the name list expand only
// ITEM entries, so kItemNames[i] always names enum item i.
#define FP_CONFIG_TABLE_ROW(name, value) {name, value},
#define FP_CONFIG_TABLE_ITEM(item, name, value) {name, value},
#define FP_CONFIG_NO_SLOT(name, value)
#define FP_CONFIG_SLOT(item, name, value) item,
#define FP_CONFIG_SLOT_NAME(item, name, value) name,

extern "C" {

// Row 0, "default_config_item", is the fallback row for any item whose name is not found.
fp_config_item fp_system_config_table[] = {FP_CONFIG_ROWS(FP_CONFIG_TABLE_ROW, FP_CONFIG_TABLE_ITEM){nullptr, 0}};

}  // extern "C"

namespace {

// One cached row per item, -1 until first use. Atomic: two threads that use
// an item for the first time at once compute the same row.
enum Item { FP_CONFIG_ROWS(FP_CONFIG_NO_SLOT, FP_CONFIG_SLOT) kItemCount };

// The names the getters look for: the table's names may be changed at run
// time, these are not.
const char* const kItemNames[kItemCount] = {FP_CONFIG_ROWS(FP_CONFIG_NO_SLOT, FP_CONFIG_SLOT_NAME)};

// These start zeroed and are set to -1 once by init_cache before their first use.
std::atomic<int> cached_row[kItemCount] = {};
std::once_flag cache_init;

void init_cache() {
  for (auto& r : cached_row) r.store(-1, std::memory_order_relaxed);
}

// Example: the first call for kSlotNumber finds its name at row 3 (after the default,
// report-detail and navigator rows), caches 3, and returns that row's value, 5 by default. A name
// that is missing caches row 0 and returns that row's value. Two threads racing here both search
// and store the same index.
int32_t value_of(Item item) {
  std::call_once(cache_init, init_cache);
  int row = cached_row[item].load(std::memory_order_relaxed);
  if (row < 0) {
    const fp_config_item* found = fp_config_find_item(kItemNames[item]);
    row = found != nullptr ? static_cast<int>(found - fp_system_config_table) : 0;
    cached_row[item].store(row, std::memory_order_relaxed);
  }
  return fp_system_config_table[row].value;
}

// Any nonzero value, such as 7 or -1, becomes 1.
int32_t flag_of(Item item) { return value_of(item) != 0 ? 1 : 0; }

// The run-time state of the hooks: several threads may name images or ask
// for the debug folder.
std::recursive_mutex env_mu;
// Names handed out for the current image folder. It is read and changed only under env_mu.
uint32_t img_name_counter = 0;

constexpr uint32_t kImagesPerFolder = 5000;

// A path that cannot be mapped to a host path counts as missing.
bool device_dir_exists(const char* device_path) {
  char host[4096];
  if (fp_device_path(device_path, host, sizeof host) != 0) return false;
  return access(host, F_OK) == 0;
}

// Size and context are stored in both hook tables under the lock. The customer's init result, if
// there is one, becomes the return value.
int32_t internal_on_fp_init(void* context) {
  FP_LOGD("fp_config internal_on_fp_init invoked");
  {
    std::lock_guard<std::recursive_mutex> lock(env_mu);
    fp_global_env.hooks.size = sizeof(fp_env_hooks);
    fp_global_env.hooks.context = context;
    customer_callback.size = sizeof(fp_env_hooks);
    customer_callback.context = context;
  }
  if (customer_callback.on_fp_init != nullptr) return customer_callback.on_fp_init(context);
  return 0;
}

// Without a customer hook this returns 0 and leaves *code and *type unchanged.
int32_t internal_on_enroll_duplicate(int32_t* code, int32_t* type) {
  if (customer_callback.on_enroll_duplicate != nullptr) return customer_callback.on_enroll_duplicate(code, type);
  return 0;
}

// Without a customer hook this returns 0 and leaves *code unchanged.
int32_t internal_on_enroll_finger_same_area(int32_t* code) {
  if (customer_callback.on_enroll_finger_same_area != nullptr) {
    return customer_callback.on_enroll_finger_same_area(code);
  }
  return 0;
}

// The log file is closed and cleared under the lock so that a later create_log_file opens a new
// one.
int32_t internal_on_fp_deinit(void) {
  {
    std::lock_guard<std::recursive_mutex> lock(env_mu);
    if (fp_global_env.log_file != nullptr) {
      fclose(fp_global_env.log_file);
      fp_global_env.log_file = nullptr;
    }
  }
  if (customer_callback.on_fp_deinit != nullptr) customer_callback.on_fp_deinit();
  return 0;
}

const char* internal_get_fp_debug_base_dir(void) {
  // Without a customer hook, "/sdcard" is returned without checking that it exists. The mutex is
  // recursive because the image-naming hook calls this function while already holding it.
  if (customer_callback.get_fp_debug_base_dir == nullptr) return "/sdcard";
  std::lock_guard<std::recursive_mutex> lock(env_mu);
  const char* dir = customer_callback.get_fp_debug_base_dir();
  if (dir == nullptr) return nullptr;
  // A missing folder may first be regenerated by the customer. The folder name is then asked for
  // again, because it may have changed, before the folder is created.
  if (!device_dir_exists(dir)) {
    if (customer_callback.generate_base_dir != nullptr) customer_callback.generate_base_dir();
    dir = customer_callback.get_fp_debug_base_dir();
    if (dir == nullptr) return nullptr;
    FP_LOGI("fp_config %s dir is not exist, create it", dir);
    recursive_create_path(dir);
  }
  return dir;
}

const char* internal_on_generate_img_file_name(const char* suffix) {
  // With image storing off, a fixed name is returned and the counter does not advance.
  if (get_fp_config_feature_store_captured_img() == 0) return "/sdcard/fpImg.bmp";
  std::lock_guard<std::recursive_mutex> lock(env_mu);
  // The counter is compared before it is incremented: calls 1 to 5000 see 0 to 4999 and pass. Call
  // 5001 sees 5000, moves to a new folder and resets the counter to 0.
  if (img_name_counter++ > kImagesPerFolder - 1) {
    if (customer_callback.generate_base_dir != nullptr) customer_callback.generate_base_dir();
    FP_LOGD("fp_config previous dir stroe image > %d, generate new dir", kImagesPerFolder);
    img_name_counter = 0;
  }
  const char* dir = internal_get_fp_debug_base_dir();
  char stamp[28];
  // If the time stamp fails, the name is still built with an empty stamp.
  if (get_current_timestamp(stamp, sizeof stamp) == nullptr) stamp[0] = '\0';
  struct timeval now;
  // The microsecond part separates names generated within the same second.
  gettimeofday(&now, nullptr);
  // Cut to the buffer: a long folder must not run past the name.
  snprintf(fp_global_env.current_img_name, sizeof fp_global_env.current_img_name, "%s/fpimg_%s_%lu.%s",
           dir != nullptr ? dir : "", stamp, static_cast<unsigned long>(now.tv_usec),
           suffix != nullptr ? suffix : "");
  FP_LOGD("get image name:%s\n", fp_global_env.current_img_name);
  return fp_global_env.current_img_name;
}

// The customer's folder wins unless it is null. Otherwise the choice follows is_64bit_system.
const char* internal_get_l_hal_dir(void) {
  if (customer_callback.get_l_hal_dir != nullptr) {
    const char* dir = customer_callback.get_l_hal_dir();
    if (dir != nullptr) return dir;
  }
  return is_64bit_system() != 0 ? "/system/lib64/hw" : "/system/lib/hw";
}

}  // namespace

extern "C" {

// Fields in order: size 0 and a null context until internal_on_fp_init runs, then the hooks. The
// log file starts null, and the image name starts as "unknown", which
// get_capture_img_store_file_full_name returns until the first name is generated.
fp_global_env_t fp_global_env = {
    {
        0,
        nullptr,
        internal_on_fp_init,
        internal_on_enroll_duplicate,
        internal_on_enroll_finger_same_area,
        internal_on_fp_deinit,
        internal_on_generate_img_file_name,
        internal_get_fp_debug_base_dir,
        nullptr,
        internal_get_l_hal_dir,
        {},
    },
    nullptr,
    "unknown",
};

int32_t get_fp_config_report_detail_msg(void) { return flag_of(kReportDetailMsg); }
int32_t get_fp_config_feature_navigator(void) { return flag_of(kNavigator); }

int32_t get_fp_config_enroll_finger_slot_number(void) {
  // Only values 5 to 20 are accepted. For example, 3 or 25 gives 5.
  int32_t v = value_of(kSlotNumber);
  if (v >= 5 && v <= 20) return v;
  FP_LOGE(
      "fp_config \n\n\n\n fp config ERROR %s invoked, but number should be [5,20], current is:%d, force return 5 "
      "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n\n\n",
      "int32_t get_fp_config_enroll_finger_slot_number()", v);
  return 5;
}

int32_t get_fp_config_feature_auth_first_enter_no_waitup(void) { return flag_of(kAuthFirstEnterNoWaitUp); }
int32_t get_fp_config_feature_auth_unmatch_retry(void) { return flag_of(kUnmatchRetry); }

int32_t get_fp_config_feature_auth_unmatch_retry_times(void) {
  int32_t v = value_of(kUnmatchRetryTimes);
  // Clamped only while retries are on: 0 becomes 1 and 7 becomes 3. With retries off, the value is
  // returned as it is, even 0.
  if (value_of(kUnmatchRetry) != 0 && (v < 1 || v > 3)) {
    FP_LOGI(
        "fp_config caution configuratin item FP_CONFIG_FEATURE_AUTH_UNMATCH_RETRY_TIMES and                  "
        "FP_CONFIG_FEATURE_AUTH_UNMATCH_RETRY is misconfigured, check it");
    return v < 1 ? 1 : 3;
  }
  return v;
}

int32_t get_fp_config_feature_auth_retry_additional_2s(void) { return flag_of(kRetryAdditional2s); }
int32_t get_fp_config_feature_auth_hal_contorl_update_tplt(void) { return flag_of(kHalControlUpdateTplt); }

int32_t get_fp_config_feature_auth_hal_contorl_store_time(void) {
  // Seconds are clamped to 0 to 86400 and then turned into milliseconds. The largest result,
  // 86,400,000, fits in int32, and 30 becomes 30000.
  int32_t seconds = value_of(kHalControlStoreTime);
  if (seconds < 0) seconds = 0;
  if (seconds > 86400) seconds = 86400;
  return seconds * 1000;
}

int32_t get_fp_config_feature_interrupt_status_reg(void) { return flag_of(kInterruptStatusReg); }
int32_t get_fp_config_value_disable_authorize_enroll(void) { return flag_of(kDisableAuthorizeEnroll); }
int32_t get_fp_config_feature_auth_success_continuous(void) { return flag_of(kAuthSuccessContinuous); }
int32_t get_fp_config_feature_record_statistical(void) { return flag_of(kRecordStatistical); }
int32_t get_fp_config_feature_store_captured_img(void) { return flag_of(kStoreCapturedImg); }
int32_t get_fp_config_feature_enhancement_bmp_before_save(void) { return flag_of(kEnhancementBmp); }
int32_t get_fp_config_feature_enable_sync_xml(void) { return flag_of(kEnableSyncXml); }
int32_t get_fp_config_feature_enable_ext_svc2(void) { return flag_of(kEnableExtSvc2); }
int32_t get_fp_config_feature_tool_factory_mode(void) { return flag_of(kToolFactoryMode); }
int32_t get_fp_config_value_tool_client_uid(void) { return value_of(kToolClientUid); }
int32_t get_fp_config_value_tool_client_gid(void) { return value_of(kToolClientGid); }

int32_t get_fp_config_value_enroll_img_quality_bad_rpt_code(void) {
  int32_t v = value_of(kQualityBadRptCode);
  // Any value of 0 or below falls back to FINGERPRINT_ACQUIRED_INSUFFICIENT.
  if (v > 0) return v;
  FP_LOGE(
      "fp_config \n\n\n\n fp config ERROR %s invoked, but number should > 0, current is:%d, force return 2 "
      "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n\n\n",
      "int32_t get_fp_config_value_enroll_img_quality_bad_rpt_code()", v);
  return FINGERPRINT_ACQUIRED_INSUFFICIENT;
}

int32_t get_fp_config_feature_donot_req_ta_ca_cmtid_match(void) {
  // The build identifiers of both sides must always match, whatever the table says.
  (void)value_of(kDonotReqCmtidMatch);
  return 0;
}

void print_fp_config_table(void) {
  FP_LOGI("fp_config fp_system_config_table: ");
  // Stops at the null-name row and prints the current values, including any changes made at run
  // time.
  for (int i = 0; fp_system_config_table[i].name != nullptr; ++i) {
    FP_LOGI("fp_config \t\t%s : %d ", fp_system_config_table[i].name, fp_system_config_table[i].value);
  }
}

// A linear search where the first row with the name wins, so a duplicate name later in the table
// is never found. The returned pointer lets callers change a value in place, and the getters see
// the change on their next call.
fp_config_item* fp_config_find_item(const char* name) {
  if (name == nullptr) return nullptr;
  for (fp_config_item* r = fp_system_config_table; r->name != nullptr; ++r) {
    if (strcmp(r->name, name) == 0) return r;
  }
  return nullptr;
}

void fp_config_reset_cache(void) {
  // call_once marks the one-time initialisation as done, so it cannot run later and overwrite this
  // reset. The next getter call then searches the table again.
  std::call_once(cache_init, init_cache);
  for (auto& r : cached_row) r.store(-1, std::memory_order_relaxed);
}

const char* get_capture_img_store_file_full_name(void) {
  std::lock_guard<std::recursive_mutex> lock(env_mu);
  // The pointer is to the shared buffer, which the next generated image name overwrites.
  if (fp_global_env.current_img_name[0] == '\0') return "/sdcard/fp_img.bmp";
  return fp_global_env.current_img_name;
}

void create_log_file(void) {
  std::lock_guard<std::recursive_mutex> lock(env_mu);
  // The file is opened only once. A failed open leaves log_file null, so a later call tries again,
  // naming the file "<stamp>.log" in the debug folder.
  if (fp_global_env.log_file != nullptr) return;
  const char* dir = internal_get_fp_debug_base_dir();
  char stamp[28];
  if (dir == nullptr || get_current_timestamp(stamp, sizeof stamp) == nullptr) return;
  char path[4096];
  snprintf(path, sizeof path, "%s/%s.log", dir, stamp);
  errno = 0;
  fp_global_env.log_file = fp_device_fopen(path, "w");
  FP_LOGD("fp_config  open log file :%p, errno:%d", static_cast<void*>(fp_global_env.log_file), errno);
}

// The labels are padded to 8 characters to keep the statistics columns aligned, and the indices
// follow msg_index.
const char* get_authenticate_msg_desc(int32_t index) {
  switch (index) {
    case 0:
      return "Unreport";
    case 1:
      return "Match   ";
    case 2:
      return "Unmatch ";
    case 3:
      return "Error   ";
    default:
      return "Unknown ";
  }
}

}  // extern "C"
