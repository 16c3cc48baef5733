// The customer module: the one place meant to differ between products. A
// product links its own version of this file.
#include <cstring>
#include <mutex>

#include "fp_auth_statistical.h"
#include "fp_config.h"
#include "fp_hal_status.h"
#include "fp_log.h"
#include "jni_util.h"

namespace {

// Guards debug_dir, which customer_generate_base_dir rewrites while the getter hook may run on
// another thread.
std::mutex dir_mu;
char debug_dir[4096] = "";

// Clears both outputs to 0 and succeeds; a null pointer gives FP_HAL_INVALID_ARGUMENT with nothing
// written.
int32_t customer_on_enroll_duplicate(int32_t* code, int32_t* type) {
  if (code == nullptr || type == nullptr) return FP_HAL_INVALID_ARGUMENT;
  *code = 0;
  *type = 0;
  return 0;
}

int32_t customer_on_enroll_finger_same_area(int32_t* code) {
  if (code == nullptr) return FP_HAL_INVALID_ARGUMENT;
  *code = 2000;
  return 0;
}

const char* customer_get_fp_debug_base_dir(void) {
  std::lock_guard<std::mutex> lock(dir_mu);
  return debug_dir;
}

void customer_generate_base_dir(void) {
  char stamp[28];
  // When no timestamp can be had, the stamp is empty and the folder becomes
  // "/data/fp_data/fp_debug_"; snprintf cuts a longer name to fit debug_dir.
  if (get_current_timestamp(stamp, sizeof stamp) == nullptr) stamp[0] = '\0';
  std::lock_guard<std::mutex> lock(dir_mu);
  snprintf(debug_dir, sizeof debug_dir, "/data/fp_data/fp_debug_%s", stamp);
}

// Records the caller's context and picks a new timestamped debug folder, so each initialisation
// gets its own folder name.
int32_t customer_on_fp_init(void* context) {
  customer_callback.size = sizeof(fp_env_hooks);
  customer_callback.context = context;
  customer_generate_base_dir();
  FP_LOGI("fp_config_external FAE additional info output:");
  FP_LOGI("fp_config_external CA FAE BUILD INFO   sub  version:0x%x", 0);
  FP_LOGI("fp_config_external CA FAE BUILD INFO   customer id :0x%x", 0);
  FP_LOGI("fp_config_external CA FAE BUILD INFO   product  id :0x%x", 0);
  return 0;
}

}  // namespace

extern "C" {

// The deinit, image-name and HAL-folder hooks stay null here; size stays 0 until
// customer_on_fp_init runs.
fp_env_hooks customer_callback = {
    0,
    nullptr,
    customer_on_fp_init,
    customer_on_enroll_duplicate,
    customer_on_enroll_finger_same_area,
    nullptr,
    nullptr,
    customer_get_fp_debug_base_dir,
    customer_generate_base_dir,
    nullptr,
    {},
};

// Picks the 64-bit or 32-bit library folder according to the width the library was built for.
const char* customer_get_dummytee_low_level_hal_name(void) {
  return is_64bit_system() != 0 ? "/system/lib64/hw/vorantis_module.default.so"
                                : "/system/lib/hw/vorantis_module.default.so";
}

}  // extern "C"
