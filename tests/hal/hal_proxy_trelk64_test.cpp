// The proxy against the real trelk64 on the virtual board: templates and
// their files, the block transfer, the split retrieval of an image. Each
// test first asks trelk64 whether it serves the commands it needs and is
// skipped while it answers -512 (the command handlers are not built yet).
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "fp/devroot.h"
#include "fp/fp_cmd.h"
#include "fpTa_commandprocessor.h"
#include "fpTa_entryproxy.h"
#include "fp_hal_status.h"
#include "fp_log.h"
#include "fp_tee_qsee.h"
#include "jni_util.h"
#include "kernel/uinput_sink.h"
#include "kernel/vorantis_node.h"
#include "qseecom/QSEEComAPI.h"
#include "sim/fp_sim.h"
#include "test_support.h"
#include "channel_test_util.h"

namespace fp::test {
namespace {

using Ids = std::vector<uint32_t>;

constexpr int32_t kNotServed = FP_HAL_NOT_SUPPORTED;  // the trusted application's -512, an unknown command

class ProxyTrelk64 : public ::testing::Test {
 protected:
  void SetUp() override {
    qseecom_test_reset();
    vorantis_node_reset();
    uinput_sink_reset();
    root_.install_image("keymaster64", "/system/etc/firmware");
    root_.install_image("trelk64");
  }
  void TearDown() override {
    proxy_.reset();
    rec_.reset();
    fp_sim_lift_finger();
    vorantis_node_reset();
    qseecom_test_reset();
  }
  // Whether trelk64 serves every command of `ids`: a session of its own
  // sends each without parameters; an unserved one answers -512.
  static bool serves(std::initializer_list<uint32_t> ids) {
    if (taOpen() != 0) {
      if (qsee_sessionHandle != nullptr) taClose();
      return false;
    }
    bool all = true;
    {
      fpTaCmdProcessor probe;
      for (uint32_t id : ids) all = all && probe.send_cmd_no_payload(static_cast<int32_t>(id)) != kNotServed;
    }
    taClose();
    return all;
  }
  // Starts and opens a proxy on the board's chip.
  void start(uint16_t hw_id, uint8_t revision) {
    fp_sim_install(hw_id, revision);
    rec_ = std::make_unique<Recorder>();
    proxy_.reset(new fpTaEntryProxy(nullptr));
    ASSERT_TRUE(proxy_->get_init_status());
    ASSERT_EQ(proxy_->open_hal(), FP_PROXY_DEVICE_ID);
    ASSERT_EQ(proxy_->print_system_info(), 0);
    rec_->take();
  }
  Ids sent() {
    Ids ids;
    for (const Exchange& e : rec_->take()) ids.push_back(le32(e.request.data() + TCI_FP_REQ_CMD));
    return ids;
  }

  DeviceRoot root_;
  std::unique_ptr<Recorder> rec_;
  std::unique_ptr<fpTaEntryProxy> proxy_;
};

#define SKIP_UNLESS_SERVED(...)                                                             \
  if (!serves({__VA_ARGS__})) {                                                             \
    GTEST_SKIP() << "trelk64 does not serve these commands yet (it answers -512)"; \
  }

TEST_F(ProxyTrelk64, TemplatesOfAGroup) {
  SKIP_UNLESS_SERVED(TCI_FP_CMD_SET_AUTH_TOKEN_KEY, TCI_FP_CMD_INIT, TCI_FP_CMD_SET_ACTIVE_GROUP,
                     TCI_FP_CMD_LOAD_TEMPLATE, TCI_FP_CMD_REMOVE, TCI_FP_CMD_STORETEMPLATE,
                     TCI_FP_CMD_GET_TEMPLATE_COUNT, TCI_FP_CMD_GET_TEMPLATE_DB_ID, TCI_FP_CMD_UPDATE_TEMPLATE);
  start(0x0415, 23);
  const std::string folder = "/data/system/users/0/fpdata";
  ASSERT_EQ(fp_device_mkdirs(folder.c_str()), 0);
  EXPECT_EQ(proxy_->set_active_group(0, folder.c_str()), 0);
  EXPECT_EQ(sent(), (Ids{TCI_FP_CMD_SET_ACTIVE_GROUP, TCI_FP_CMD_LOAD_TEMPLATE}));
  int32_t count = -1;
  EXPECT_EQ(proxy_->get_enrolled_fid_cnts(&count), 0);
  EXPECT_EQ(count, 0);

  // Removing finger 0 renews the authenticator id and stores the database.
  const uint64_t before = proxy_->get_authenticator_id();
  sent();
  EXPECT_EQ(proxy_->delete_fid(0, 0), 0);
  EXPECT_EQ(sent(), (Ids{TCI_FP_CMD_REMOVE, TCI_FP_CMD_STORETEMPLATE}));
  EXPECT_NE(proxy_->get_authenticator_id(), before);
  EXPECT_TRUE(file_exists(root_.host(folder + "/user_data_0")));

  // A finger that is not there: nothing is stored.
  const std::vector<uint8_t> stored = read_file(root_.host(folder + "/user_data_0"));
  sent();
  if (proxy_->delete_fid(0, 0x7E57) != 0) {
    EXPECT_EQ(sent(), (Ids{TCI_FP_CMD_REMOVE}));
    EXPECT_EQ(read_file(root_.host(folder + "/user_data_0")), stored);
  }

  // Without a match nothing was updated, so nothing is stored.
  sent();
  EXPECT_EQ(proxy_->update_template(), 0);
  EXPECT_EQ(sent(), (Ids{TCI_FP_CMD_UPDATE_TEMPLATE}));
}

// The block transfer and the image read-outs are the factory image's.
TEST_F(ProxyTrelk64, BlockOfHundredKibibytes) {
  root_.install_image("trelk64_factory", "/vendor/etc/firmware", "trelk64");
  SKIP_UNLESS_SERVED(TCI_FP_CMD_SET_AUTH_TOKEN_KEY, TCI_FP_CMD_INIT, TCI_FP_CMD_SEND_BLOCK_TO_TA);
  start(0x0415, 23);
  std::vector<uint8_t> block(100 * 1024);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 29);
  EXPECT_EQ(proxy_->send_block_upack_to_ta(block.data(), block.size()), 0);
  EXPECT_EQ(sent().size(), 4u) << "pieces of 25600 bytes";
}

TEST_F(ProxyTrelk64, SplitRetrievalOfA192By56Image) {
  root_.install_image("trelk64_factory", "/vendor/etc/firmware", "trelk64");
  SKIP_UNLESS_SERVED(TCI_FP_CMD_SET_AUTH_TOKEN_KEY, TCI_FP_CMD_INIT, TCI_FP_CMD_CAPTURE_IMAGE,
                     TCI_FP_CMD_GET_IMGAGE_DIMENTION, TCI_FP_CMD_STORE_SPLIT_BMP, TCI_FP_CMD_RETRIVE_IMAGE);
  start(0x0434, 1);
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  ASSERT_EQ(fp_sim_place_finger(5, &pose), 0);
  int32_t rc = proxy_->capture_img(FP_CAPTURE_WAIT_FINGER_DOWN);
  EXPECT_TRUE(rc == 0 || rc == 8) << rc;  // 8: the image was rated poor, it is there all the same
  int32_t width = 0;
  int32_t height = 0;
  EXPECT_EQ(proxy_->get_image_size(&width, &height), 0);
  EXPECT_EQ(width, 56);  // 0x0434 is 56 pixels wide and 192 tall
  EXPECT_EQ(height, 192);
  uint8_t* split = nullptr;
  size_t len = 0;
  sent();
  ASSERT_EQ(proxy_->split_transfer_bmp(&split, &len, 0), 0);
  EXPECT_EQ(len, 192u * 56u);
  EXPECT_EQ(sent().size(), 8u) << "seven chunks of 1500 bytes and one of 252";
  const uint8_t* whole = nullptr;
  size_t whole_len = 0;
  proxy_->retrive_bmp(&whole, &whole_len, 0);
  ASSERT_GE(whole_len, len);
  EXPECT_EQ(memcmp(split, whole, len), 0);
  fp_free(split);
}

}  // namespace
}  // namespace fp::test
