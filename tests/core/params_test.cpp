// The table of the library's integer properties: one row a key, and each
// default a value its readers can hold and mean.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "qmx_params.h"

namespace {

TEST(Params, EachKeyHasOneRow) {
  // Two rows of one key would give the property two defaults again.
  std::set<std::string> keys;
  for (const qmx_param_row& row : qmx_param_table) {
    ASSERT_NE(row.key, nullptr) << static_cast<int>(row.name);
    EXPECT_TRUE(keys.insert(row.key).second) << row.key << " has two rows";
  }
}

TEST(Params, DefaultsAndRangesFitTheirKind) {
  // The values a reader of each kind can hold: an 8-bit count wraps above
  // 255, a switch is off or on, a level is one of the 28 of the threshold
  // tables (or -1, none).
  struct Kind {
    qmx_param_type type;
    int64_t lowest, highest;
  };
  const Kind kinds[] = {
      {qmx_param_type::on_off, 0, 1},           {qmx_param_type::choice, 0, INT32_MAX},
      {qmx_param_type::count, 0, INT32_MAX},    {qmx_param_type::byte, 0, 255},
      {qmx_param_type::level, -1, 27},          {qmx_param_type::number, INT32_MIN, INT32_MAX},
      {qmx_param_type::last_stage, 0, QMX_MATCH_STAGES - 1},
  };
  for (const qmx_param_row& row : qmx_param_table) {
    SCOPED_TRACE(row.key);
    const Kind* kind = nullptr;
    for (const Kind& k : kinds) {
      if (k.type == row.type) kind = &k;
    }
    ASSERT_NE(kind, nullptr);
    EXPECT_LE(row.lowest, row.highest);
    EXPECT_GE(row.lowest, kind->lowest);
    EXPECT_LE(row.highest, kind->highest);
    // A stage index's default is its reader's: the chain's last stage.
    if (row.type == qmx_param_type::last_stage) continue;
    EXPECT_GE(row.default_value, row.lowest);
    EXPECT_LE(row.default_value, row.highest);
  }
}

TEST(Params, ReadersWithoutAContextTakeTheDefaultNotTheGlobalValue) {
  // Identification's fusion settings are a context's: a value in the global
  // list reaches readers through a context only (the library's keypoint
  // limit is read from the global list on purpose).
  const char* key = qmx_param_key(QMX_PARAM_FUSION_EVIDENCE_TOP);
  ASSERT_EQ(qmx_context_set_int(nullptr, key, 5), 0);
  EXPECT_EQ(qmx_param_get(nullptr, QMX_PARAM_FUSION_EVIDENCE_TOP), 5);
  EXPECT_EQ(qmx_param_get_if_context(nullptr, QMX_PARAM_FUSION_EVIDENCE_TOP), 1);
  qmx_context* c = qmx_context_create();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(qmx_param_get_if_context(c, QMX_PARAM_FUSION_EVIDENCE_TOP), 5);
  ASSERT_EQ(qmx_param_set(c, QMX_PARAM_FUSION_EVIDENCE_TOP, 3), 0);
  EXPECT_EQ(qmx_context_get_int(c, "qmx.fusion.evidence_top", 0), 3);  // under its stored name
  EXPECT_EQ(qmx_param_get_if_context(c, QMX_PARAM_FUSION_EVIDENCE_TOP), 3);
  qmx_context_release(c);
  qmx_context_remove_int(nullptr, key);
}

}  // namespace
