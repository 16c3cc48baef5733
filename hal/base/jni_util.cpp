/*
 * Gives the library its small platform services. Log lines go to the Android log under one tag per
 * level. Allocations pass through a counter and a failure countdown that tests arm. Timers and
 * sleeps use the time of day and nanosleep, and device paths are mapped through fp_device_path
 * before a file is opened or a module is loaded.
 */
#include "fp_hal_status.h"
#include "jni_util.h"

#include <android/log.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <time.h>

#include "fp/devroot.h"
#include "fp_config.h"
#include "fp_log.h"

namespace {

constexpr const char* kTag = "fpCoreHalJni";
constexpr const char* kTagInfo = "fpCoreHalJni [INFO]";
constexpr const char* kTagError = "fpCoreHalJni [ERR]";

// A diagnostic count, but callers run on several threads: atomic so that it
// stays exact and race-free.
std::atomic<int32_t> malloc_cnt{0};
std::atomic<uint32_t> fail_countdown{0};

}  // namespace

extern "C" {

// The file copy has an empty body, so fp_hal_log's lines reach only the Android log.
void log_2_file(int32_t, const char*, const char*, ...) {}

void fp_hal_log(int level, const char* format, ...) {
  // Debug lines are dropped before any formatting unless the switch is set.
  if (level == FP_LOG_DEBUG && enable_logd_in_release_mode.load() == 0) return;
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  switch (level) {
    case FP_LOG_DEBUG:
      __android_log_write(ANDROID_LOG_DEBUG, kTag, text);
      log_2_file(3, kTag, "%s", text);
      break;
    case FP_LOG_INFO:
      __android_log_write(ANDROID_LOG_ERROR, kTagInfo, text);
      log_2_file(4, kTag, "%s", text);
      break;
    default:
      __android_log_write(ANDROID_LOG_ERROR, kTagError, text);
      log_2_file(6, kTag, "%s", text);
      break;
  }
}

void* fp_malloc(size_t size) {
  malloc_cnt.fetch_add(1, std::memory_order_relaxed);
  // Each call takes one step off a non-zero countdown through a compare-exchange loop, and the
  // call that moves it from 1 to 0 fails. After fp_malloc_fail_nth(3), the third call fails; the
  // countdown is then 0, so later calls succeed.
  uint32_t n = fail_countdown.load();
  while (n > 0 && !fail_countdown.compare_exchange_weak(n, n - 1)) {
  }
  if (n == 1) return nullptr;
  return malloc(size);
}

void fp_malloc_fail_nth(uint32_t n) { fail_countdown.store(n); }

void fp_free(void* p) {
  if (p != nullptr) malloc_cnt.fetch_sub(1, std::memory_order_relaxed);
  free(p);
}

int32_t get_malloc_cnt(void) { return malloc_cnt.load(std::memory_order_relaxed); }

struct timeval ca_timer_start(const char* label) {
  if (label != nullptr) FP_LOGI(" timer start %s :", label);
  struct timeval now;
  gettimeofday(&now, nullptr);
  return now;
}

int32_t ca_timer_end(const char* label, struct timeval start) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  int64_t sec = static_cast<int64_t>(now.tv_sec) - start.tv_sec;
  int64_t usec = static_cast<int64_t>(now.tv_usec) - start.tv_usec;
  // Borrows a second when the microseconds went negative. A start of 5.900000 s and a now of
  // 7.100000 s give sec 2 and usec -800000, then 1 and 200000, which is 1200 ms.
  if (usec < 0) {
    sec -= 1;
    usec += 1000000;
  }
  // Truncated toward zero as one 32-bit value, as the flows log it.
  int32_t ms = static_cast<int32_t>(sec * 1000 + usec / 1000);
  if (label != nullptr) FP_LOGI(" %s the time delta is=%d ms", label, ms);
  return ms;
}

void fp_sleep_ms(int32_t ms) {
  struct timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep stores the time left in t, so after a signal the loop sleeps only the remainder. A
  // pause of 1500 ms starts as 1 s and 500000000 ns.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

FILE* fp_device_fopen(const char* device_path, const char* mode) {
  char host[4096];
  int rc = fp_device_path(device_path, host, sizeof host);
  if (rc != 0) {
    // A non-zero mapping result, negated, becomes errno, so callers read the reason as they would
    // after a failed fopen.
    errno = -rc;
    return nullptr;
  }
  return fopen(host, mode);
}

int32_t is_64bit_system(void) {
  int32_t is64 = sizeof(void*) == 8 ? 1 : 0;
  FP_LOGD("jni_util   is_64bit_system = %d", is64);
  return is64;
}

int32_t fp_hw_get_module(const char* id, const struct hw_module_t** module) {
  if (module == nullptr) return FP_HAL_INVALID_ARGUMENT;
  *module = nullptr;
  if (id == nullptr) return FP_HAL_INVALID_ARGUMENT;
  // The folder comes from the built-in hook table; a missing hook or a null folder loads nothing.
  const char* dir = fp_global_env.hooks.get_l_hal_dir != nullptr ? fp_global_env.hooks.get_l_hal_dir() : nullptr;
  if (dir == nullptr) return FP_HAL_INVALID_ARGUMENT;
  char path[4096];
  snprintf(path, sizeof path, "%s/%s.default.so", dir, id);
  char host[4096];
  void* handle = nullptr;
  // A path that cannot be mapped leaves handle null and takes the same failure path as a dlopen
  // error.
  if (fp_device_path(path, host, sizeof host) == 0) handle = dlopen(host, RTLD_NOW);
  if (handle == nullptr) {
    const char* err = dlerror();
    FP_LOGE("fp_load: module=%s %s", path, err != nullptr ? err : "unknown");
    return FP_HAL_INVALID_ARGUMENT;
  }
  auto* hmi = static_cast<hw_module_t*>(dlsym(handle, HAL_MODULE_INFO_SYM_AS_STR));
  if (hmi == nullptr) {
    FP_LOGE("fp_load: couldn't find symbol %s", HAL_MODULE_INFO_SYM_AS_STR);
    dlclose(handle);
    return FP_HAL_INVALID_ARGUMENT;
  }
  if (hmi->id == nullptr || strcmp(id, hmi->id) != 0) {
    FP_LOGE("fp_load: id=%s != hmi->id=%s", id, hmi->id != nullptr ? hmi->id : "(null)");
    dlclose(handle);
    return FP_HAL_INVALID_ARGUMENT;
  }
  // On success the library stays open, and its handle is kept in the record's dso field.
  hmi->dso = handle;
  FP_LOGI("loaded HAL id=%s path=%s hmi=%p handle=%p", id, path, static_cast<void*>(hmi), handle);
  *module = hmi;
  return 0;
}

}  // extern "C"
