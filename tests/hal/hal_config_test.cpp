// The configuration table, its getters and the hook tables.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <vector>

#include "fp_auth_statistical.h"
#include "fp_config.h"
#include "fp_log.h"
#include "hal_test_util.h"
#include "test_support.h"

using fp::test::hal_logged;
using fp::test::kTagDebug;
using fp::test::kTagError;
using fp::test::kTagInfo;

namespace {

// Restores the table (names and values) and the getters' cache after each test.
class HalConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    for (fp_config_item* r = fp_system_config_table; r->name != nullptr; ++r) saved_.push_back(*r);
    fp_config_reset_cache();
    android_log_capture_clear();
  }
  void TearDown() override {
    for (size_t i = 0; i < saved_.size(); ++i) fp_system_config_table[i] = saved_[i];
    fp_config_reset_cache();
  }
  void set(const char* name, int32_t value) {
    fp_config_item* r = fp_config_find_item(name);
    ASSERT_NE(r, nullptr) << name;
    r->value = value;
  }
  std::vector<fp_config_item> saved_;
  fp::test::DeviceRoot root_;
};

}  // namespace

namespace {

// The items as the system defines them, in table order: name, default, and
// the getter that reads the item with what it gives for a value of its own
// (`own`) — the one list the table, the defaults and the getters are held to.
struct Item {
  const char* name;
  int32_t value;
  int32_t (*getter)(void);
  int32_t own;     // written into the item alone
  int32_t answer;  // what the getter then gives
};
const Item kItems[] = {
    {"default_config_item", 0, nullptr, 0, 0},
    {"fp_config_report_detail_msg", 0, get_fp_config_report_detail_msg, 9, 1},
    {"fp_config_feature_navigator", 1, get_fp_config_feature_navigator, 9, 1},
    {"fp_config_max_enroll_finger_slot_number", 5, get_fp_config_enroll_finger_slot_number, 17, 17},
    {"fp_config_feature_auth_first_enter_nowait_up", 0, get_fp_config_feature_auth_first_enter_no_waitup, 9, 1},
    {"fp_config_feature_auth_unmatch_retry", 1, get_fp_config_feature_auth_unmatch_retry, 9, 1},
    {"fp_config_feature_auth_unmatch_retry_times", 2, get_fp_config_feature_auth_unmatch_retry_times, 9, 9},
    {"fp_config_feature_auth_retry_additional_2s", 1, get_fp_config_feature_auth_retry_additional_2s, 9, 1},
    {"fp_config_feature_auth_hal_control_update_tplt", 0, get_fp_config_feature_auth_hal_contorl_update_tplt, 9, 1},
    {"fp_config_feature_auth_hal_control_store_time", 0, get_fp_config_feature_auth_hal_contorl_store_time, 9, 9000},
    {"fp_config_feature_interrupt_status_reg", 0, get_fp_config_feature_interrupt_status_reg, 9, 1},
    {"fp_config_feature_disable_authorize_enroll", 0, get_fp_config_value_disable_authorize_enroll, 9, 1},
    {"fp_config_feature_auth_success_continuous", 0, get_fp_config_feature_auth_success_continuous, 9, 1},
    {"fp_config_record_statistical", 0, get_fp_config_feature_record_statistical, 9, 1},
    {"fp_config_store_captured_img", 0, get_fp_config_feature_store_captured_img, 9, 1},
    {"fp_config_feature_enhancement_bmp_before_save", 0, get_fp_config_feature_enhancement_bmp_before_save, 9, 1},
    {"fp_config_feature_enable_sync_xml", 0, get_fp_config_feature_enable_sync_xml, 9, 1},
    {"fp_config_feature_enable_ext_svc2", 1, get_fp_config_feature_enable_ext_svc2, 9, 1},
    {"fp_config_value_enroll_img_quality_bad_rpt_code", 2, get_fp_config_value_enroll_img_quality_bad_rpt_code, 9, 9},
    // Always 0: the build identifiers must match whatever the table says.
    {"fp_config_feature_donot_req_ta_ca_cmtid_match", 0, get_fp_config_feature_donot_req_ta_ca_cmtid_match, 9, 0},
    {"fp_config_feature_tool_factory_mode", 0, get_fp_config_feature_tool_factory_mode, 9, 1},
    {"fp_config_value_tool_client_uid", -1, get_fp_config_value_tool_client_uid, 9, 9},
    {"fp_config_value_tool_client_gid", -1, get_fp_config_value_tool_client_gid, 9, 9},
    {"fp_config_value_fae_version_sub", 0, nullptr, 0, 0},
    {"fp_config_value_fae_customer_id", 0, nullptr, 0, 0},
    {"fp_config_value_fae_product_id", 0, nullptr, 0, 0},
};

}  // namespace

TEST_F(HalConfig, TableHoldsTheItemsInOrderWithTheirDefaults) {
  const size_t n = sizeof kItems / sizeof kItems[0];
  for (size_t i = 0; i < n; ++i) {
    ASSERT_NE(fp_system_config_table[i].name, nullptr) << i;
    EXPECT_STREQ(fp_system_config_table[i].name, kItems[i].name) << i;
    EXPECT_EQ(fp_system_config_table[i].value, kItems[i].value) << i;
    EXPECT_EQ(fp_config_find_item(kItems[i].name), &fp_system_config_table[i]) << kItems[i].name;
  }
  EXPECT_EQ(fp_system_config_table[n].name, nullptr);
  EXPECT_EQ(fp_config_find_item("fp_config_no_such_item"), nullptr);

  // The getters give the defaults, and each reads its own item: with every
  // other value 0 and its item at a value of its own, it gives that value's
  // answer.
  for (const Item& item : kItems) {
    if (item.getter != nullptr) {
      EXPECT_EQ(item.getter(), item.value) << item.name;
    }
  }
  EXPECT_EQ(android_log_capture_count(), 0u);
  for (const Item& item : kItems) {
    if (item.getter == nullptr) continue;
    for (size_t i = 0; i < n; ++i) fp_system_config_table[i].value = 0;
    set(item.name, item.own);
    EXPECT_EQ(item.getter(), item.answer) << item.name;
  }
}

TEST_F(HalConfig, SpecialGettersClampAndLog) {
  struct Case {
    const char* item;
    int32_t value;
    int32_t (*getter)(void);
    int32_t expected;
    const char* log;  // null: no log
  } cases[] = {
      {"fp_config_feature_auth_unmatch_retry_times", 7, get_fp_config_feature_auth_unmatch_retry_times, 3,
       "FP_CONFIG_FEATURE_AUTH_UNMATCH_RETRY is misconfigured, check it"},
      {"fp_config_feature_auth_unmatch_retry_times", 0, get_fp_config_feature_auth_unmatch_retry_times, 1,
       "FP_CONFIG_FEATURE_AUTH_UNMATCH_RETRY is misconfigured, check it"},
      {"fp_config_feature_auth_unmatch_retry_times", 3, get_fp_config_feature_auth_unmatch_retry_times, 3, nullptr},
      {"fp_config_max_enroll_finger_slot_number", 4, get_fp_config_enroll_finger_slot_number, 5,
       "but number should be [5,20], current is:4, force return 5"},
      {"fp_config_max_enroll_finger_slot_number", 21, get_fp_config_enroll_finger_slot_number, 5,
       "but number should be [5,20], current is:21, force return 5"},
      {"fp_config_max_enroll_finger_slot_number", 20, get_fp_config_enroll_finger_slot_number, 20, nullptr},
      {"fp_config_value_enroll_img_quality_bad_rpt_code", 0, get_fp_config_value_enroll_img_quality_bad_rpt_code, 2,
       "but number should > 0, current is:0, force return 2"},
      {"fp_config_value_enroll_img_quality_bad_rpt_code", 9, get_fp_config_value_enroll_img_quality_bad_rpt_code, 9,
       nullptr},
      {"fp_config_feature_auth_hal_control_store_time", 100000, get_fp_config_feature_auth_hal_contorl_store_time,
       86400000, nullptr},
      {"fp_config_feature_auth_hal_control_store_time", -5, get_fp_config_feature_auth_hal_contorl_store_time, 0,
       nullptr},
      {"fp_config_feature_auth_hal_control_store_time", 90, get_fp_config_feature_auth_hal_contorl_store_time, 90000,
       nullptr},
      {"fp_config_feature_donot_req_ta_ca_cmtid_match", 1, get_fp_config_feature_donot_req_ta_ca_cmtid_match, 0,
       nullptr},
  };
  for (const Case& c : cases) {
    android_log_capture_clear();
    set(c.item, c.value);
    EXPECT_EQ(c.getter(), c.expected) << c.item << " = " << c.value;
    if (c.log != nullptr) EXPECT_EQ(hal_logged(nullptr, c.log), 1u) << c.item << " = " << c.value;
    else EXPECT_EQ(android_log_capture_count(), 0u) << c.item << " = " << c.value;
  }

  // The retry count is only clamped while retries are on.
  android_log_capture_clear();
  set("fp_config_feature_auth_unmatch_retry_times", 7);
  set("fp_config_feature_auth_unmatch_retry", 0);
  EXPECT_EQ(get_fp_config_feature_auth_unmatch_retry_times(), 7);
  EXPECT_EQ(android_log_capture_count(), 0u);

  // The slot-number message names its getter and comes out at error level.
  set("fp_config_max_enroll_finger_slot_number", 1);
  EXPECT_EQ(get_fp_config_enroll_finger_slot_number(), 5);
  EXPECT_EQ(hal_logged(kTagError,
                       "fp_config \n\n\n\n fp config ERROR int32_t get_fp_config_enroll_finger_slot_number() invoked, "
                       "but number should be [5,20], current is:1, force return 5 !!!"),
            1u);
  set("fp_config_feature_auth_unmatch_retry", 1);
  set("fp_config_feature_auth_unmatch_retry_times", 4);
  EXPECT_EQ(get_fp_config_feature_auth_unmatch_retry_times(), 3);
  EXPECT_EQ(hal_logged(kTagInfo,
                       "fp_config caution configuratin item FP_CONFIG_FEATURE_AUTH_UNMATCH_RETRY_TIMES and        "
                       "          FP_CONFIG_FEATURE_AUTH_UNMATCH_RETRY is misconfigured, check it"),
            1u);
}

TEST_F(HalConfig, GettersCacheTheRowAndAbsentNamesReadRowZero) {
  fp_config_item* nav = fp_config_find_item("fp_config_feature_navigator");
  ASSERT_NE(nav, nullptr);
  EXPECT_EQ(get_fp_config_feature_navigator(), 1);
  // The row is cached, not the value: value changes are seen, a renamed row
  // is still the item's row.
  nav->value = 0;
  EXPECT_EQ(get_fp_config_feature_navigator(), 0);
  nav->name = "renamed_item";
  nav->value = 1;
  EXPECT_EQ(get_fp_config_feature_navigator(), 1);
  // Looked up afresh, the name is absent: row 0 stands in for it.
  fp_config_reset_cache();
  fp_system_config_table[0].value = 0;
  EXPECT_EQ(get_fp_config_feature_navigator(), 0);
  fp_system_config_table[0].value = 1;
  EXPECT_EQ(get_fp_config_feature_navigator(), 1);
}

TEST_F(HalConfig, PrintTableLogsEveryRow) {
  print_fp_config_table();
  EXPECT_EQ(hal_logged(kTagInfo, "fp_config fp_system_config_table: "), 1u);
  EXPECT_EQ(hal_logged(kTagInfo, "fp_config \t\tdefault_config_item : 0 "), 1u);
  EXPECT_EQ(hal_logged(kTagInfo, "fp_config \t\tfp_config_value_enroll_img_quality_bad_rpt_code : 2 "), 1u);
  EXPECT_EQ(hal_logged(kTagInfo, "fp_config \t\t"), 26u);
}

TEST_F(HalConfig, EnrolmentHooksGiveWhatTaConfigCarries) {
  int32_t code = -1, type = -1;
  EXPECT_EQ(fp_global_env.hooks.on_enroll_duplicate(&code, &type), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(type, 0);
  int32_t area = -1;
  EXPECT_EQ(fp_global_env.hooks.on_enroll_finger_same_area(&area), 0);
  EXPECT_EQ(area, 2000);
  // TA_CONFIG enables a check when its hook's code is non-zero: same finger
  // off, same area on.
  EXPECT_EQ(code != 0 ? 1 : 0, 0);
  EXPECT_EQ(area != 0 ? 1 : 0, 1);

  EXPECT_EQ(fp_global_env.hooks.on_enroll_duplicate(nullptr, &type), -22);
  EXPECT_EQ(fp_global_env.hooks.on_enroll_duplicate(&code, nullptr), -22);
  EXPECT_EQ(fp_global_env.hooks.on_enroll_finger_same_area(nullptr), -22);

  // Without customer hooks the built-in ones answer 0 and leave the outputs.
  fp_env_hooks saved = customer_callback;
  customer_callback.on_enroll_duplicate = nullptr;
  customer_callback.on_enroll_finger_same_area = nullptr;
  code = type = area = 77;
  EXPECT_EQ(fp_global_env.hooks.on_enroll_duplicate(&code, &type), 0);
  EXPECT_EQ(fp_global_env.hooks.on_enroll_finger_same_area(&area), 0);
  customer_callback = saved;
  EXPECT_EQ(code, 77);
  EXPECT_EQ(type, 77);
  EXPECT_EQ(area, 77);
}

TEST_F(HalConfig, ImageNamesFollowTheStoreSwitch) {
  // Before any name was made.
  EXPECT_STREQ(get_capture_img_store_file_full_name(), "unknown");
  EXPECT_STREQ(fp_global_env.hooks.on_generate_img_file_name("bmp"), "/sdcard/fpImg.bmp");
  EXPECT_STREQ(fp_global_env.hooks.on_generate_img_file_name("raw"), "/sdcard/fpImg.bmp");
  EXPECT_STREQ(get_capture_img_store_file_full_name(), "unknown");

  set("fp_config_store_captured_img", 1);
  const std::string name = fp_global_env.hooks.on_generate_img_file_name("bmp");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(name, m, std::regex(R"((/data/fp_data/fp_debug_\d{14})/fpimg_\d{14}_\d{1,6}\.bmp)")))
      << name;
  EXPECT_EQ(name, get_capture_img_store_file_full_name());
  // The debug folder exists below the device root.
  EXPECT_TRUE(fp::test::file_exists(root_.host(m[1].str())));

  // A suffix longer than the name buffer is cut to it.
  std::string huge(5000, 'x');
  const char* cut = fp_global_env.hooks.on_generate_img_file_name(huge.c_str());
  EXPECT_EQ(strlen(cut), static_cast<size_t>(FP_IMG_NAME_BYTES - 1));
}

TEST_F(HalConfig, AFolderHoldsAtMost5000Images) {
  set("fp_config_store_captured_img", 1);
  const int32_t logd = enable_logd_in_release_mode;
  enable_logd_in_release_mode = 1;
  const char* kRollOver = "fp_config previous dir stroe image > 5000, generate new dir";
  // Earlier tests may have made names: run to the first roll-over.
  int calls = 0;
  while (hal_logged(kTagDebug, kRollOver) == 0 && calls <= 5001) {
    fp_global_env.hooks.on_generate_img_file_name("bmp");
    ++calls;
  }
  ASSERT_LE(calls, 5001);
  // From there the counter starts at 0: 5000 more names, then the next folder.
  android_log_capture_clear();
  for (int i = 0; i < 5000; ++i) fp_global_env.hooks.on_generate_img_file_name("bmp");
  EXPECT_EQ(hal_logged(kTagDebug, kRollOver), 0u);
  fp_global_env.hooks.on_generate_img_file_name("bmp");
  EXPECT_EQ(hal_logged(kTagDebug, kRollOver), 1u);
  enable_logd_in_release_mode = logd;
}

TEST_F(HalConfig, InitDeinitAndFolders) {
  int context = 0;
  EXPECT_EQ(fp_global_env.hooks.on_fp_init(&context), 0);
  EXPECT_EQ(fp_global_env.hooks.size, 208u);
  EXPECT_EQ(fp_global_env.hooks.context, &context);
  EXPECT_EQ(customer_callback.size, 208u);
  EXPECT_EQ(customer_callback.context, &context);
  EXPECT_EQ(hal_logged(kTagInfo, "fp_config_external FAE additional info output:"), 1u);
  EXPECT_EQ(hal_logged(kTagInfo, "fp_config_external CA FAE BUILD INFO   sub  version:0x0"), 1u);
  EXPECT_EQ(hal_logged(kTagInfo, "fp_config_external CA FAE BUILD INFO   customer id :0x0"), 1u);
  EXPECT_EQ(hal_logged(kTagInfo, "fp_config_external CA FAE BUILD INFO   product  id :0x0"), 1u);

  // The debug folder is made when asked for and does not exist yet.
  const std::string dir = fp_global_env.hooks.get_fp_debug_base_dir();
  EXPECT_TRUE(std::regex_match(dir, std::regex(R"(/data/fp_data/fp_debug_\d{14})"))) << dir;
  EXPECT_TRUE(fp::test::file_exists(root_.host(dir)));
  EXPECT_EQ(hal_logged(kTagInfo, "dir is not exist, create it"), 1u);
  EXPECT_EQ(fp_global_env.hooks.get_fp_debug_base_dir(), dir);

  // Without a customer folder hook: "/sdcard".
  fp_env_hooks saved = customer_callback;
  customer_callback.get_fp_debug_base_dir = nullptr;
  EXPECT_STREQ(fp_global_env.hooks.get_fp_debug_base_dir(), "/sdcard");
  customer_callback = saved;

  // The log file opens once and closes at de-initialisation.
  create_log_file();
  ASSERT_NE(fp_global_env.log_file, nullptr);
  FILE* first = fp_global_env.log_file;
  create_log_file();
  EXPECT_EQ(fp_global_env.log_file, first);
  EXPECT_EQ(fp_global_env.hooks.on_fp_deinit(), 0);
  EXPECT_EQ(fp_global_env.log_file, nullptr);

  EXPECT_STREQ(fp_global_env.hooks.get_l_hal_dir(), "/system/lib64/hw");
  EXPECT_STREQ(customer_get_dummytee_low_level_hal_name(), "/system/lib64/hw/vorantis_module.default.so");
  EXPECT_STREQ(get_authenticate_msg_desc(0), "Unreport");
  EXPECT_STREQ(get_authenticate_msg_desc(1), "Match   ");
  EXPECT_STREQ(get_authenticate_msg_desc(2), "Unmatch ");
  EXPECT_STREQ(get_authenticate_msg_desc(3), "Error   ");
  EXPECT_STREQ(get_authenticate_msg_desc(4), "Unknown ");
  EXPECT_STREQ(get_authenticate_msg_desc(-1), "Unknown ");
}
