// Sensor configuration by hardware id.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fp_ta.h"
#include "fp_ta_config.h"
#include "ta_test_util.h"
#include "tee/heap.h"
#include "tee/log.h"

namespace {

// The expected record, written out field by field from the configuration
// table rather than taken from the code under test.
struct Expected {
  uint32_t hw_id;
  const char* name;
  uint32_t option_presence;
  uint32_t option_word[14];
  uint32_t preprocessor;
  uint32_t device_word[8];
  uint8_t mark_map;
  uint32_t min_coverage;
};

// Four cases; the last uses an id that is none of the three named ones and expects the same record
// as 0x0415, reached through the default branch.
const Expected kCases[] = {
    {0x0423, "tarro_rectangular_s", 0x63FFC, {30, 0, 12, 22, 0, 40, 0, 10, 0, 40, 18, 0, 0, 0}, 0,
     {600, 8, 7, 4, 511, 0, 1, 16}, 1, 6},
    {0x0422, "tarro_square_xxs", 0x7FFFC, {30, 0, 12, 27, 0, 40, 0, 10, 3, 20, 6, 10, 500, 3000}, 2,
     {200, 5, 13, 7, 0, 0, 0, 2}, 0, 4},
    {0x0415, "vynsq_xs_speed", 0x7FFFC, {30, 0, 12, 22, 1, 40, 21, 0, 3, 20, 21, 10, 2600, 5800}, 2,
     {200, 7, 22, 0, 0, 0, 0, 2}, 0, 7},
    {0x1234, "vynsq_xs_speed", 0x7FFFC, {30, 0, 12, 22, 1, 40, 21, 0, 3, 20, 21, 10, 2600, 5800}, 2,
     {200, 7, 22, 0, 0, 0, 0, 2}, 0, 7},
};

// Copies four bytes at a byte offset with memcpy, so the offset need not be aligned to the word
// type; the value comes back in host byte order. Example: offset 68 is the word right after the 17
// common head words (17 × 4 = 68).
uint32_t word(const fp_ta_config_t* c, size_t offset) {
  uint32_t v;
  memcpy(&v, reinterpret_cast<const uint8_t*>(c) + offset, 4);
  return v;
}

class TaConfig : public ::testing::Test {
 protected:
  // The deinit clears any record a test left behind, since a second init is refused with
  // FP_TA_ERR_CONFIG_EXISTS.
  void SetUp() override {
    qsee_log_set_mask(0x18);
    tee_log_clear();
    fp_ta_config_deinit();
  }
  void TearDown() override { fp_ta_config_deinit(); }
};

TEST_F(TaConfig, RecordPerHardwareIdFieldByField) {
  for (const Expected& e : kCases) {
    // All cases run in one test, so the hw id tags each failure with its case.
    SCOPED_TRACE(e.hw_id);
    ASSERT_EQ(fp_ta_config_init(e.hw_id), 0);
    const fp_ta_config_t* c = fp_config;
    ASSERT_NE(c, nullptr);
    // Words by their place in the 256-byte record.
    const uint32_t common_head[17] = {1, 1, 10, 11, 0, 240, 1, 1, 1, 10, 11, 0, 96, 1, 1, 1, 1};
    // Layout checked below: head words at 0..67, presence at 68, option words at 72..127 (72 + 14
    // × 4 = 128), name at 128..191, then the preprocessor at 192 through the coverage word at 252.
    for (size_t i = 0; i < 17; ++i) EXPECT_EQ(word(c, 4 * i), common_head[i]) << "word " << i + 1;
    EXPECT_EQ(word(c, 68), e.option_presence);
    for (size_t i = 0; i < 14; ++i) EXPECT_EQ(word(c, 72 + 4 * i), e.option_word[i]) << "option word " << i + 1;
    // option_word[9] sits at offset 72 + 9 × 4 = 108, so the named field must alias that word;
    // [13] is at 124.
    EXPECT_EQ(c->identify_min_quality, e.option_word[9]);
    EXPECT_EQ(c->identify_min_artificial, e.option_word[13]);
    char name[64];
    memcpy(name, reinterpret_cast<const uint8_t*>(c) + 128, 64);
    EXPECT_STREQ(name, e.name);
    // Every byte after the terminator up to 64 must be zero, not left over from elsewhere.
    for (size_t i = strlen(e.name); i < 64; ++i) EXPECT_EQ(name[i], 0);
    EXPECT_EQ(word(c, 192), e.preprocessor);
    EXPECT_EQ(word(c, 196), 1u);      // option word 15
    EXPECT_EQ(word(c, 200), 0x3FCu);  // device presence
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(word(c, 204 + 4 * i), e.device_word[i]) << "device word " << i + 1;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(c);
    EXPECT_EQ(bytes[236], 0);  // finger-wait flag
    EXPECT_EQ(bytes[237], e.mark_map);
    EXPECT_EQ(bytes[238], 0);  // mark filter
    EXPECT_EQ(word(c, 240), 40u);
    EXPECT_EQ(word(c, 244), 11u);
    EXPECT_EQ(word(c, 248), 2u);
    EXPECT_EQ(word(c, 252), e.min_coverage);
    bool known = e.hw_id == 0x0423 || e.hw_id == 0x0422 || e.hw_id == 0x0415;
    // The log is cleared only in SetUp, so this count holds only because the unknown id is the
    // last case.
    EXPECT_EQ(fp::test::log_has("\"fp_ta_config \"\"Unknown hw id: 0x1234, goto default: set_config_for_041x()\""),
              known ? 0u : 1u);
    // Without this the next case's init would be refused.
    fp_ta_config_deinit();
  }
}

TEST_F(TaConfig, SecondInitIsRefusedAndKeepsTheFirstRecord) {
  ASSERT_EQ(fp_ta_config_init(0x0423), 0);
  fp_ta_config_t* first = fp_config;
  // Changing a field lets the check at the end tell a kept record from a rebuilt one.
  fp_config->enrol_same_finger_detect = 0;  // as TA_CONFIG would
  EXPECT_EQ(fp_ta_config_init(0x0422), FP_TA_ERR_CONFIG_EXISTS);
  EXPECT_EQ(fp::test::log_has("\"fp_ta_config \"\"ERROR: fp_config is not NULL!!\""), 1u);
  EXPECT_EQ(fp_config, first);
  EXPECT_STREQ(fp_config->config_name, "tarro_rectangular_s");
  EXPECT_EQ(fp_config->enrol_same_finger_detect, 0u);
}

TEST_F(TaConfig, DeinitTwiceIsHarmlessAndNoMemoryLeavesNoRecord) {
  // The live count taken before the failed init must match afterwards, so the failure path frees
  // whatever it allocated.
  size_t live = tee_heap_live_count();
  ASSERT_EQ(fp_ta_config_init(0x0415), 0);
  EXPECT_EQ(fp_ta_config_deinit(), 0);
  EXPECT_EQ(fp_ta_config_deinit(), 0);
  EXPECT_EQ(fp_config, nullptr);
  tee_heap_fail_nth(1);
  EXPECT_EQ(fp_ta_config_init(0x0415), FP_TA_ERR_NO_MEMORY);
  EXPECT_EQ(fp_config, nullptr);
  EXPECT_EQ(tee_heap_live_count(), live);
  EXPECT_EQ(fp_ta_config_init(0x0415), 0);  // nothing stuck after the failure
}

}  // namespace
