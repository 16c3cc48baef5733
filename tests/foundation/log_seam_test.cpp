// The algorithm library's log seam: lines reach the sink the program filled
// in, cut at 511 characters, as plain text; without a sink nothing is formatted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fp_log_printf.h"

namespace {

std::vector<std::string> g_lines;

void record(const char* line) { g_lines.emplace_back(line); }

class LogSeam : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    fp_log_set_sink(record);
  }
  void TearDown() override { fp_log_set_sink(nullptr); }
};

TEST_F(LogSeam, HandsTheFormattedLineToTheSink) {
  fp_log_printf("[remsk] predict result = %d \n", -1);
  fp_log_printf("value %s", "%d%n%s");  // text that looks like a format stays text
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0], "[remsk] predict result = -1 \n");
  EXPECT_EQ(g_lines[1], "value %d%n%s");
}

TEST_F(LogSeam, CutsLongTextAt511Characters) {
  const std::string longer(600, 'y');
  fp_log_printf("%s", longer.c_str());
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], longer.substr(0, 511));
}

TEST_F(LogSeam, WithoutASinkTheLinesAreDropped) {
  fp_log_set_sink(nullptr);
  fp_log_printf("dropped %d", 1);
  fp_log_set_sink(record);
  fp_log_printf("kept %d", 2);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "kept 2");
}

}  // namespace
