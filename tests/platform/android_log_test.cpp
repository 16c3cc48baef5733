// The host liblog's capture of log lines is a record for tests: it keeps
// nothing until a test switches it on, at most its last 16384 lines while on,
// and forgets them when switched off, so that a long-running process (the
// HAL in a service) holds no history of its log whatever goes to stderr.
#include <gtest/gtest.h>

#include <string>

#include "android/log.h"
#include "android/log_capture.h"

namespace {

std::string text_of(size_t i) {
  char text[64] = {};
  EXPECT_GE(android_log_capture_line(i, nullptr, 0, text, sizeof text), 0) << i;
  return text;
}

TEST(AndroidLog, TheCaptureKeepsLinesOnlyWhileATestWantsThem) {
  android_log_set_stderr(0);
  __android_log_write(ANDROID_LOG_INFO, "t", "before");
  EXPECT_EQ(android_log_capture_count(), 0u) << "kept before anything switched the capture on";

  android_log_capture_enable(1);
  constexpr size_t kKept = 16384;
  for (size_t i = 0; i < kKept + 5; ++i) __android_log_print(ANDROID_LOG_DEBUG, "t", "line %zu", i);
  ASSERT_EQ(android_log_capture_count(), kKept);
  EXPECT_EQ(text_of(0), "line 5");
  EXPECT_EQ(text_of(kKept - 1), "line " + std::to_string(kKept + 4));
  EXPECT_EQ(android_log_capture_find("t", "before"), 0u);

  android_log_capture_enable(0);
  EXPECT_EQ(android_log_capture_count(), 0u) << "switching off forgets what was kept";
  __android_log_write(ANDROID_LOG_ERROR, "t", "after");
  EXPECT_EQ(android_log_capture_count(), 0u);
}

}  // namespace
