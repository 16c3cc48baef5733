// The HAL's small services: log convention, counting allocator, timers and
// the loader of a lower-level HAL module.
#include <gtest/gtest.h>

#include <android/log.h>
#include <filesystem>

#include "fp/devroot.h"
#include "fp_log.h"
#include "hal_test_util.h"
#include "jni_util.h"
#include "test_support.h"

namespace fs = std::filesystem;
using fp::test::hal_logged;
using fp::test::kTagDebug;
using fp::test::kTagError;
using fp::test::kTagInfo;

// Information and error lines both go out at ANDROID_LOG_ERROR priority under their own tags;
// debug lines use the debug priority and appear only while enable_logd_in_release_mode is 1. The
// switch ends at 0 so later tests stay quiet.
TEST(HalLog, LevelsGoToTheirTagsAndDebugFollowsTheSwitch) {
  android_log_capture_clear();
  enable_logd_in_release_mode = 0;
  FP_LOGD("fpworker  quiet %d", 1);
  FP_LOGI("fpworker  info %d", 2);
  FP_LOGE("fpworker  error %d", 3);
  enable_logd_in_release_mode = 1;
  FP_LOGD("fpworker  loud %d", 4);
  enable_logd_in_release_mode = 0;

  EXPECT_EQ(hal_logged(nullptr, "fpworker  quiet 1"), 0u);
  // Only three lines: the quiet debug line was dropped, so the loud one is index 2.
  ASSERT_EQ(android_log_capture_count(), 3u);
  char tag[64], text[256];
  EXPECT_EQ(android_log_capture_line(0, tag, sizeof tag, text, sizeof text), ANDROID_LOG_ERROR);
  EXPECT_STREQ(tag, kTagInfo);
  EXPECT_STREQ(text, "fpworker  info 2");
  EXPECT_EQ(android_log_capture_line(1, tag, sizeof tag, text, sizeof text), ANDROID_LOG_ERROR);
  EXPECT_STREQ(tag, kTagError);
  EXPECT_STREQ(text, "fpworker  error 3");
  EXPECT_EQ(android_log_capture_line(2, tag, sizeof tag, text, sizeof text), ANDROID_LOG_DEBUG);
  EXPECT_STREQ(tag, kTagDebug);
  EXPECT_STREQ(text, "fpworker  loud 4");
}

// A zero-byte allocation is counted like any other, and freeing null leaves the count as it was.
TEST(HalAlloc, CountsBlocksAndIgnoresNull) {
  const int32_t before = get_malloc_cnt();
  void* a = fp_malloc(16);
  void* b = fp_malloc(0);
  EXPECT_EQ(get_malloc_cnt(), before + 2);
  fp_free(nullptr);
  EXPECT_EQ(get_malloc_cnt(), before + 2);
  fp_free(a);
  fp_free(b);
  EXPECT_EQ(get_malloc_cnt(), before);
}

TEST(HalTimer, MillisecondsTruncateWithBorrow) {
  android_log_capture_clear();
  timeval now;
  gettimeofday(&now, nullptr);
  // 1.9999 s earlier: the microseconds borrow a second; 1999 ms, never 2000.
  timeval start = now;
  start.tv_sec -= 1;
  start.tv_usec -= 999900;
  if (start.tv_usec < 0) {
    start.tv_usec += 1000000;
    start.tv_sec -= 1;
  }
  int32_t ms = ca_timer_end("KPI capture image end", start);
  // The clock moves on between the two reads; 1.9999 s plus a few ms.
  EXPECT_GE(ms, 1999);
  EXPECT_LT(ms, 2999);  // a lost borrow would give about 1000 or 3000
  EXPECT_EQ(hal_logged(kTagInfo, " KPI capture image end the time delta is="), 1u);

  timeval future = now;
  future.tv_sec += 5;
  // A start 5 s in the future gives a negative delta, below -4000 ms.
  EXPECT_LT(ca_timer_end(nullptr, future), -4000);

  // The returned start is the current time, and its log line has the label between "timer start"
  // and " :".
  timeval t = ca_timer_start("sync fp list time:");
  EXPECT_GE(t.tv_sec, now.tv_sec);
  EXPECT_EQ(hal_logged(kTagInfo, " timer start sync fp list time: :"), 1u);
  EXPECT_EQ(is_64bit_system(), 1);
}

class HalModuleLoader : public ::testing::Test {
 protected:
  // Copies a probe library from HAL_PROBE_DIR into the device tree as
  // /system/lib64/hw/<as>.default.so, creating the folder and replacing any earlier copy.
  void install(const std::string& probe, const std::string& as) {
    ASSERT_EQ(fp_device_mkdirs("/system/lib64/hw"), 0);
    fs::copy_file(fs::path(HAL_PROBE_DIR) / ("hal_" + probe + ".so"), root_.host("/system/lib64/hw/" + as + ".default.so"),
                  fs::copy_options::overwrite_existing);
  }
  fp::test::DeviceRoot root_;
};

TEST_F(HalModuleLoader, LoadsTheModuleOfTheRightId) {
  install("probe_right", "probe_right");
  const hw_module_t* module = nullptr;
  ASSERT_EQ(fp_hw_get_module("probe_right", &module), 0);
  ASSERT_NE(module, nullptr);
  EXPECT_STREQ(module->id, "probe_right");
  EXPECT_EQ(module->tag, static_cast<uint32_t>(HARDWARE_MODULE_TAG));
  EXPECT_NE(module->dso, nullptr);
  EXPECT_EQ(hal_logged(kTagInfo, "loaded HAL id=probe_right path=/system/lib64/hw/probe_right.default.so"), 1u);
}

// Three refusals: no library file, a library whose record names another id, and a library without
// the HMI symbol; each gives -22 and one error line.
TEST_F(HalModuleLoader, RefusesAMissingLibraryAnotherIdOrNoRecord) {
  install("probe_other", "probe_wrong");
  install("probe_none", "probe_none");
  struct Case {
    const char* id;
    const char* log;
  } cases[] = {
      {"absent", "fp_load: module=/system/lib64/hw/absent.default.so"},
      {"probe_wrong", "fp_load: id=probe_wrong != hmi->id=someone_else"},
      {"probe_none", "fp_load: couldn't find symbol HMI"},
  };
  for (const Case& c : cases) {
    android_log_capture_clear();
    // module starts out non-null, so the check shows the loader resetting it to nullptr on
    // failure.
    const hw_module_t* module = reinterpret_cast<const hw_module_t*>(&cases);
    EXPECT_EQ(fp_hw_get_module(c.id, &module), -22) << c.id;
    EXPECT_EQ(module, nullptr) << c.id;
    EXPECT_EQ(hal_logged(kTagError, c.log), 1u) << c.id;
  }
}
