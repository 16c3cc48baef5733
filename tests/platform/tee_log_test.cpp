// The secure world's log ring on the host is a record for tests, as liblog's
// capture is: it keeps nothing until a test switches it on, at most its last
// 8192 lines while on, and forgets them when switched off, so that a
// long-running process (the trusted application behind the HAL) holds no
// history of its log.
#include <gtest/gtest.h>

#include <string>

#include "tee/log.h"

namespace {

std::string text_of(size_t i) {
  char text[64] = {};
  EXPECT_EQ(tee_log_line(i, text, sizeof text), 8) << i;
  return text;
}

TEST(TeeLog, TheRingKeepsLinesOnlyWhileATestWantsThem) {
  qsee_log_set_mask(0x18);  // as the trusted application's init sets it
  qsee_log(8, "%s", "before");
  EXPECT_EQ(tee_log_count(), 0u) << "kept before anything switched the ring on";

  tee_log_record(1);
  constexpr size_t kKept = 8192;
  for (size_t i = 0; i < kKept + 5; ++i) qsee_log(8, "line %zu", i);
  ASSERT_EQ(tee_log_count(), kKept);
  EXPECT_EQ(text_of(0), "line 5");
  EXPECT_EQ(text_of(kKept - 1), "line " + std::to_string(kKept + 4));
  EXPECT_EQ(tee_log_find("before"), 0u);

  tee_log_record(0);
  EXPECT_EQ(tee_log_count(), 0u) << "switching off forgets what was kept";
  qsee_log(16, "%s", "after");
  EXPECT_EQ(tee_log_count(), 0u);
}

}  // namespace
