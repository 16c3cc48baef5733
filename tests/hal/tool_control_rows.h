// The tool-control tags as one table, run against both tool services: the
// socket service's command 30 and the bridge's service control. Each row is
// sent in order; the trusted application is scripted so that the tag that
// reaches it (121) answers 8. Navigation is off in the configuration.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fpTa_entryproxy.h"
#include "fpTac_assistant.h"
#include "fp_hal_flags.h"
#include "fp_log.h"

namespace fp::test {

struct ToolTagRow {
  int32_t tag;
  int32_t value;
  int32_t result;
};

inline const std::vector<ToolTagRow>& tool_tag_rows() {
  static const std::vector<ToolTagRow> rows = {
      {104, 0, 0},    // no navigation task
      {100, 1, 0},    // navigation not configured: only logged
      {104, 0, 0},    // ... and still none
      {122, 7, 0},    // engineer-mode enrolment flag
      {123, 0, 0},    // logged only
      {5011, 0, 0},   // system information
      {5012, 1, 0},   // debug lines on
      {5013, 0, 0},   // injection off: nothing removed
      {5015, 0, -1},  // not offered
      {5018, 1, 0},   // report authentication results
      {5020, 1, 0},   // report extended information
      {5021, 0, 0},   // logged only
      {5022, 3, -1},  // not offered
      {121, 0, 8},    // the trusted application's answer
  };
  return rows;
}

// "tag:value:result,..." for the Python client.
inline std::string tool_tag_arg() {
  std::string out;
  for (const ToolTagRow& r : tool_tag_rows()) {
    if (!out.empty()) out += ",";
    out += std::to_string(r.tag) + ":" + std::to_string(r.value) + ":" + std::to_string(r.result);
  }
  return out;
}

// The switches the rows leave set: the engineer-mode enrolment flag, the two
// report switches and the debug lines.
inline void expect_tool_switches_set() {
  EXPECT_EQ(g_engineer_mode_enroll_status.load(), 7);
  EXPECT_EQ(g_enable_report_auth_result.load(), 1);
  EXPECT_EQ(g_enable_report_ext_info.load(), 1);
  EXPECT_EQ(enable_logd_in_release_mode.load(), 1);
}

// The switches the rows set, back to their start.
inline void reset_tool_switches() {
  g_engineer_mode_enroll_status.store(0);
  g_enable_report_auth_result.store(0);
  g_enable_report_ext_info.store(0);
  g_inject_enabled.store(0);
}

}  // namespace fp::test
