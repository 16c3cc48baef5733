/*
 * Builds the test doubles the proxy tests run against. BoardPeer puts the simulated chip and the
 * sensor module in this process and, through serve, gives the scripted trusted application
 * standing answers that forward each sensor command to that module under one mutex. ProxyTest
 * resets the device node, input sink, navigation and simulated chip before each test, then builds
 * the recorder and the ScriptedTa that hooks into it. Its start queues a one-time GET_TEE_INFO and
 * constructs and opens the proxy, and sent reads back the command ids the proxy sent afterwards.
 */
#include "proxy_test_util.h"

#include <chrono>
#include <cstring>

#include "fp/build_id.h"
#include "fp_config.h"
#include "fp_log.h"
#include "fp_nav.h"
#include "fp_sensormodule.h"
#include "fp_ta_config.h"
#include "kernel/kernel_io.h"
#include "kernel/uinput_sink.h"
#include "kernel/vorantis_node.h"
#include "sim/fp_sim.h"
#include "tee/log.h"
#include "tee/spi.h"
#include "vorantis_spi.h"

namespace fp::test {

// Words 4 to 16 carry revision, hw_id, 1 and 1; the text fields and the final word sit at fixed
// reply offsets, and the word at 0xD8 stretches the body to 0xD8 bytes.
TaAnswer tee_info(uint32_t revision, uint32_t hw_id, const std::string& commit) {
  TaAnswer a = answer(0, {revision, hw_id, 1, 1});
  a.bytes(0x14, "fpalgo", 6);
  a.bytes(0x54, "1.0", 3);
  char field[64] = {};
  // The field starts zeroed, so a short commit is zero-padded; a commit of 70 characters keeps
  // only its first 64.
  memcpy(field, commit.data(), commit.size() < sizeof field ? commit.size() : sizeof field);
  a.bytes(0x94, field, sizeof field);
  a.word(0xD8, 0);
  return a;
}

// ---------------------------------------------------------------------------
// BoardPeer

struct BoardPeer::Info {
  fp_module_info module{};
};

// Resets the SPI state before installing the chip; each init uses EXPECT, so a failure is reported
// but construction goes on.
BoardPeer::BoardPeer(uint16_t hw_id, uint8_t revision) : info_(std::make_unique<Info>()) {
  qsee_log_set_mask(0x18);
  tee_spi_reset();
  vorantis_spi_forget_state();
  fp_sim_install(hw_id, revision);
  EXPECT_EQ(0, fp_module_info_init(&info_->module));
  EXPECT_EQ(0, fp_ta_config_init(hw_id));
  EXPECT_EQ(0, fp_sensormodule_open());
  // Leaves the SPI clock off after opening, the same state wait_for_finger leaves it in.
  vorantis_spi_clk_disable();
}

// Releases in reverse order of the constructor and lifts any finger, so the next test starts with
// an empty board.
BoardPeer::~BoardPeer() {
  fp_sensormodule_close();
  fp_module_info_deinit(&info_->module);
  fp_ta_config_deinit();
  fp_sim_lift_finger();
}

void BoardPeer::serve(ScriptedTa& ta) {
  // Each answerer captures this, so it is only valid while this BoardPeer lives.
  ta.always(TCI_FP_CMD_WAKEUP, [this](const uint8_t*) { return wakeup(); });
  ta.always(TCI_FP_CMD_WAIT_FOR_FINGER,
            [this](const uint8_t* req) { return wait_for_finger(le32(req + TCI_FP_REQ_CMD + 4)); });
  ta.always(TCI_FP_CMD_CHECK_FINGER_PRESENT, [this](const uint8_t*) { return check_finger_present(); });
  ta.always(TCI_FP_CMD_READ_REG, [this](const uint8_t* req) { return read_reg(le32(req + TCI_FP_REQ_CMD + 4)); });
  ta.always(TCI_FP_CMD_GET_REL_COORDS,
            [this](const uint8_t* req) { return rel_coords(le32(req + TCI_FP_REQ_CMD + 4)); });
  ta.always(TCI_FP_CMD_CAPTURE_IMAGE, [this](const uint8_t*) { return capture_image(); });
}

void BoardPeer::place(uint32_t seed, int32_t x_um, int32_t y_um) {
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  pose.touch_seed = seed;
  pose.x_um = x_um;
  pose.y_um = y_um;
  ASSERT_EQ(0, fp_sim_place_finger(seed, &pose));
}

void BoardPeer::lift() { fp_sim_lift_finger(); }

// done is captured by reference and must outlive the thread until it is joined. Even steps place
// seed 40 + i % 3, so i = 0, 2, 4 give 40, 42, 41 and then repeat; odd steps lift.
std::thread BoardPeer::tap_until(const std::atomic<bool>& done) {
  return std::thread([&done] {
    for (int i = 0; !done.load(); ++i) {
      if (i % 2 == 0) {
        place(40 + i % 3);
      } else {
        lift();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
}

TaAnswer BoardPeer::wakeup() {
  // Every sensor answer takes mu_, so commands answered on different threads never reach the
  // sensor module at the same time.
  std::lock_guard<std::mutex> lock(mu_);
  return answer(fp_sensormodule_wakeup());
}

TaAnswer BoardPeer::wait_for_finger(uint32_t mode) {
  std::lock_guard<std::mutex> lock(mu_);
  int32_t rc = fp_sensormodule_waitForFingerDown(mode);
  // Armed and left with the SPI clock off, as the trusted application does.
  vorantis_spi_clk_disable();
  // Any nonzero return is collapsed into the single status -510.
  return answer(rc != 0 ? -510 : 0);
}

TaAnswer BoardPeer::check_finger_present() {
  std::lock_guard<std::mutex> lock(mu_);
  int32_t zones = fp_sensormodule_checkFingerPresent();
  // Keeps only the low 16 bits, so a return of -1 is reported as 0xFFFF.
  return answer(0, {static_cast<uint32_t>(zones) & 0xFFFFu});
}

TaAnswer BoardPeer::read_reg(uint32_t address) {
  std::lock_guard<std::mutex> lock(mu_);
  return answer(0, {static_cast<uint32_t>(fp_sensormodule_readReg(address))});
}

TaAnswer BoardPeer::rel_coords(uint32_t flag) {
  std::lock_guard<std::mutex> lock(mu_);
  int32_t x = 0;
  int32_t y = 0;
  // Any nonzero flag is passed on as 1.
  int32_t rc = fp_sensormodule_GetRelativeCoords(&x, &y, flag != 0 ? 1 : 0);
  return answer(0, {static_cast<uint32_t>(rc), static_cast<uint32_t>(x), static_cast<uint32_t>(y)});
}

TaAnswer BoardPeer::capture_image() {
  std::lock_guard<std::mutex> lock(mu_);
  // The module is opened just for the capture and closed again; any nonzero capture result becomes
  // status 1.
  fp_sensormodule_open();
  int32_t rc = fp_sensormodule_captureImage(&info_->module);
  fp_sensormodule_close();
  return answer(rc != 0 ? 1 : 0);
}

// ---------------------------------------------------------------------------
// ProxyTest

void ProxyTest::SetUp() {
  root_ = std::make_unique<ChannelRoot>();
  vorantis_node_reset();
  uinput_sink_reset();
  fp_kernel_fail_next_poll(0);
  fp_nav_reset();
  // Installs the same chip that start uses by default.
  fp_sim_install(0x0415, 23);
  enable_logd_in_release_mode = 1;
  android_log_capture_clear();
  rec_ = std::make_unique<Recorder>();
  // Created after rec_ because its constructor registers its responder on the recorder.
  ta_ = std::make_unique<ScriptedTa>(*rec_);
}

void ProxyTest::TearDown() {
  // The proxy goes first, while the script and recorder still exist; the script goes before the
  // recorder because its destructor unregisters itself from rec_.
  proxy_.reset();
  ta_.reset();
  rec_.reset();
  fp_kernel_fail_next_poll(0);
  vorantis_node_reset();
  enable_logd_in_release_mode = 0;
  config_.restore();
  root_.reset();
}

void ProxyTest::start(uint32_t hw_id, uint32_t revision) {
  // Queued once, so only the first GET_TEE_INFO gets this answer; later ones fall through to a
  // standing answer or the default.
  ta_->once(TCI_FP_CMD_GET_TEE_INFO, tee_info(revision, hw_id, FP_BUILD_ID));
  proxy_.reset(new fpTaEntryProxy(nullptr));
  ASSERT_NE(proxy_, nullptr);
  ASSERT_TRUE(proxy_->get_init_status());
  ASSERT_EQ(proxy_->open_hal(), FP_PROXY_DEVICE_ID);
  ASSERT_EQ(proxy_->print_system_info(), 0);
  // Drops the start-up exchanges and logs, so the test's sent() and log checks see only its own
  // traffic.
  forget();
  android_log_capture_clear();
}

std::vector<uint32_t> ProxyTest::sent() {
  // Replaces last_ with the newly taken exchanges and returns their ids in the order they were
  // sent.
  last_ = rec_->take();
  std::vector<uint32_t> ids;
  for (const Exchange& e : last_) ids.push_back(command_of(e));
  return ids;
}

}  // namespace fp::test
