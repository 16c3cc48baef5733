// The HAL's device node: construction and removal, the wait for the finger
// interrupt of the virtual board, stops and cancels from another thread
// (also lined up against the arming with barriers), and the small ioctls.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <unistd.h>

#include "channel_test_util.h"
#include "config_scope.h"
#include "fpGpioHal.h"
#include "fpTa_commandprocessor.h"
#include "fp_config.h"
#include "fp_log.h"
#include "kernel/uinput_sink.h"
#include "kernel/vorantis_node.h"
#include "sim/fp_sim.h"

namespace {

using namespace std::chrono_literals;
using fp::test::hal_logged;
using fp::test::kTagDebug;
using fp::test::kTagError;

// The proxy's share of the device node: its stop flag and its register
// reads through a processor, and the stop request as the proxy makes it
// (under the poll mutex).
class Owner : public fpGpioHalOwner {
 public:
  bool stop_requested() override { return stop_.load(); }
  bool read_reg(uint32_t reg, int32_t* value) override { return fp_ta_read_reg(processor_, reg, value) == 0; }
  void set_processor(fpTaCmdProcessor* p) { processor_ = p; }
  void set_stop(fpGpioHal& hal, bool stop) {
    hal.LockPollMutex();
    stop_ = stop;
    if (stop) cancel_result_ = hal.CancelWaitFingerDown();
    else clear_result_ = hal.CancelClear();
    hal.UnLockPollMutex();
  }
  int32_t cancel_result_ = 0;
  int32_t clear_result_ = 0;

 private:
  std::atomic<bool> stop_{false};
  fpTaCmdProcessor* processor_ = nullptr;
};

class Gpio : public ::testing::Test {
 protected:
  void SetUp() override {
    vorantis_node_reset();
    uinput_sink_reset();
    fp_sim_install(0x0415, 23);
    android_log_capture_clear();
    enable_logd_in_release_mode = 1;
  }
  void TearDown() override {
    hal_.reset();
    vorantis_node_reset();
    enable_logd_in_release_mode = 0;
    config_.restore();
  }
  fpGpioHal& make() {
    hal_ = std::make_unique<fpGpioHal>(&owner_);
    return *hal_;
  }
  void set_config(const char* name, int32_t value) { config_.set(name, value); }
  // Starts WaitForGpioIrq on another thread; `at_poll` is set when it blocks.
  std::future<int32_t> wait_async() {
    at_poll_ = false;
    vorantis_node_set_poll_hook([](void* ctx) { static_cast<std::atomic<bool>*>(ctx)->store(true); }, &at_poll_);
    return std::async(std::launch::async, [this] { return hal_->WaitForGpioIrq(); });
  }
  void until_polling() {
    for (int i = 0; i < 10000 && !at_poll_.load(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(at_poll_.load());
  }

  fp::test::DeviceRoot root_;
  Owner owner_;
  std::unique_ptr<fpGpioHal> hal_;
  std::atomic<bool> at_poll_{false};
  fp::test::ConfigScope config_;
};

TEST_F(Gpio, ConstructionOpensRegistersAndDestructionCloses) {
  fpGpioHal& hal = make();
  EXPECT_GE(file_descriptor_, 0);
  EXPECT_EQ(vorantis_node_open_count(), 1);
  std::vector<unsigned long> want = {VORANTIS_IOC_CMD_01, VORANTIS_IOC_CMD_08, VORANTIS_IOC_DEVICE_INFO};
  ASSERT_EQ(vorantis_node_call_count(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    vorantis_node_call c{};
    vorantis_node_call_at(i, &c);
    EXPECT_EQ(c.request, want[i]) << i;
    EXPECT_EQ(c.result, 0) << i;
  }
  vorantis_device_info info{};
  ASSERT_EQ(vorantis_node_device_info(&info), 0);
  EXPECT_STREQ(info.name, "pellmar_fp");
  EXPECT_EQ(info.value, 0xAAu);
  EXPECT_STREQ(info.text, "1001");
  EXPECT_EQ(hal.IOCtrlInit(), 0);
  EXPECT_EQ(vorantis_node_count(VORANTIS_IOC_INIT), 1u);
  EXPECT_EQ(vorantis_node_armed_count(), 1);
  EXPECT_EQ(hal.ChipGpioReset(), 0);
  EXPECT_EQ(fp_sim_reset_count(), 1u);
  hal_.reset();
  EXPECT_EQ(file_descriptor_, -1);
  EXPECT_EQ(vorantis_node_open_count(), 0);
}

// Two users of the device node in one process (each facade's proxy has its
// own): the one that goes first must not close the node under the other,
// whose next step would act on a closed (or reused) descriptor.
TEST_F(Gpio, ASecondUserKeepsTheNodeWhenTheFirstGoes) {
  Owner other_owner;
  auto first = std::make_unique<fpGpioHal>(&other_owner);
  fpGpioHal& second = make();
  ASSERT_EQ(second.IOCtrlInit(), 0);
  first.reset();
  EXPECT_GE(file_descriptor_, 0);
  EXPECT_EQ(vorantis_node_open_count(), 1);
  EXPECT_EQ(second.ChipGpioReset(), 0);
}

TEST_F(Gpio, RemoveUnregistersAndANewNodeRegistersAgain) {
  fpGpioHal& hal = make();
  EXPECT_EQ(hal.Remove(), 0);
  vorantis_device_info info{};
  ASSERT_EQ(vorantis_node_device_info(&info), 0);
  vorantis_device_info zeros{};
  EXPECT_EQ(memcmp(&info, &zeros, sizeof info), 0);
  size_t n = vorantis_node_call_count();
  vorantis_node_call last{}, before{};
  vorantis_node_call_at(n - 1, &last);
  vorantis_node_call_at(n - 2, &before);
  EXPECT_EQ(before.request, VORANTIS_IOC_CMD_01);
  EXPECT_EQ(last.request, VORANTIS_IOC_REMOVE);
  hal_.reset();
  make();
  ASSERT_EQ(vorantis_node_device_info(&info), 0);
  EXPECT_STREQ(info.name, "pellmar_fp");
}

TEST_F(Gpio, FailedOpenOrArmingIsReported) {
  vorantis_node_fail_open(-ENODEV);
  fpGpioHal& hal = make();
  EXPECT_LT(file_descriptor_, 0);
  EXPECT_EQ(hal_logged(kTagError, " fpGpioHal open /dev/vorantis failed file_descriptor_:-1"), 1u);
  EXPECT_LT(hal.IOCtrlInit(), 0);
  EXPECT_EQ(hal.get_screen_status(), -1);
  EXPECT_EQ(hal.WaitForGpioIrq(), -EBADF) << "no node to wait on, and no hang";
  hal_.reset();
  EXPECT_EQ(file_descriptor_, -1);
  fpGpioHal& again = make();
  vorantis_node_fail_ioctl(VORANTIS_IOC_ENABLE_IRQ, -EIO);
  EXPECT_LT(again.IOCtrlInit(), 0);
  EXPECT_EQ(vorantis_node_count(VORANTIS_IOC_INIT), 1u);
}

TEST_F(Gpio, BoardInterruptWakesTheWaitWithTheClockOff) {
  fpGpioHal& hal = make();
  auto result = wait_async();
  until_polling();
  EXPECT_EQ(fp_sim_spi_clock_gated_on(), 0) << "the SPI clock is off while waiting";
  EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout);
  fp_sim_fault_spurious_irq(0x01);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  EXPECT_EQ(fp_sim_spi_clock_gated_on(), 1);
  EXPECT_EQ(hal_logged(kTagDebug, " fpGpioHal Got the gpio irq  OK!!!!!!!"), 1u);
  (void)hal;
}

TEST_F(Gpio, DescriptorZeroIsAValidNode) {
  set_config("fp_config_feature_navigator", 0);  // the node is the only open
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);
  fpGpioHal& hal = make();
  ASSERT_EQ(file_descriptor_, 0) << "the node took the lowest free descriptor";
  vorantis_node_set_screen_status(7);
  EXPECT_EQ(hal.get_screen_status(), 7);
  auto result = wait_async();
  until_polling();
  fp_sim_fault_spurious_irq(0x01);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  hal_.reset();
  EXPECT_EQ(vorantis_node_open_count(), 0) << "descriptor 0 is closed again";
  EXPECT_EQ(file_descriptor_, -1);
  dup2(saved, 0);
  close(saved);
}

// A gesture clock that moves only when the test says so; the armed timer
// fires from advance(), on the test's thread.
class StepClock : public fpNavClock {
 public:
  StepClock() {
    fp_nav_set_clock(this);
    fp_nav_reset();
  }
  ~StepClock() override {
    fp_nav_reset();
    fp_nav_set_clock(nullptr);
  }
  uint64_t now_ms() override { return now_; }
  int create_timer(void (*fire)()) override {
    fire_ = fire;
    return 0;
  }
  int arm_timer(uint32_t ms) override {
    armed_ = true;
    due_ = now_ + ms;
    return 0;
  }
  int disarm_timer() override {
    armed_ = false;
    return 0;
  }
  void advance(uint64_t ms) {
    now_ += ms;
    if (armed_ && due_ <= now_) {
      armed_ = false;
      fire_();
    }
  }

 private:
  uint64_t now_ = 1000000;
  uint64_t due_ = 0;
  bool armed_ = false;
  void (*fire_)() = nullptr;
};

TEST_F(Gpio, NodeGoneWithATapPendingGetsNoTimerClick) {
  StepClock clock;
  auto tap = [&](fpGpioHal* hal) {
    init_enhanced_navi_setting();
    process_navi_event(0, 0, NAV_EVENT_DOWN, hal);
    clock.advance(80);
    process_navi_event(0, 0, NAV_EVENT_UP, hal);
  };
  // While the node lives, the timer confirms the tap as one click.
  tap(&make());
  size_t events = uinput_sink_event_count();
  clock.advance(2000);
  EXPECT_EQ(uinput_sink_event_count(), events + 4);
  // The node goes away with its tap pending: the timer finds nobody to click.
  tap(hal_.get());
  hal_.reset();
  events = uinput_sink_event_count();
  clock.advance(2000);
  EXPECT_EQ(uinput_sink_event_count(), events);
}

TEST_F(Gpio, LineAlreadyHighEndsTheWaitWithoutPolling) {
  fpGpioHal& hal = make();
  fp_sim_fault_spurious_irq(0x01);
  size_t disables = vorantis_node_count(VORANTIS_IOC_DISABLE_SPI_CLK);
  EXPECT_EQ(hal.WaitForGpioIrq(), 0);
  EXPECT_EQ(vorantis_node_count(VORANTIS_IOC_DISABLE_SPI_CLK), disables);
  EXPECT_EQ(vorantis_node_count(VORANTIS_IOC_GET_IRQ_LEVEL), 1u);
  EXPECT_EQ(hal_logged(kTagDebug, " fpGpioHal Gpio has already been high:"), 1u);
}

// With the interrupt status register configured, the register read through
// the trusted application decides whether the line is already high.
TEST_F(Gpio, InterruptStatusRegisterDecidesWhenConfigured) {
  fp::test::ChannelRoot channel;
  ASSERT_EQ(taOpen(), 0);
  fpTaCmdProcessor processor;
  owner_.set_processor(&processor);
  set_config("fp_config_feature_interrupt_status_reg", 1);
  fpGpioHal& hal = make();
  fp::test::Recorder rec;
  rec.script(0, fp::test::Reply(8).u32(0, 0x8000001F).u32(4, 0x81).data());
  EXPECT_EQ(hal.WaitForGpioIrq(), 0);
  auto ex = rec.take();
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(fp::test::le32(ex[0].request.data() + 16), 31u);
  EXPECT_EQ(fp::test::le32(ex[0].request.data() + 20), 0x18u);
  EXPECT_EQ(vorantis_node_count(VORANTIS_IOC_GET_IRQ_LEVEL), 0u);

  rec.script(0, fp::test::Reply(8).u32(0, 0x8000001F).u32(4, 0x80).data());
  auto result = wait_async();
  until_polling();
  fp_sim_fault_spurious_irq(0x01);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  // A failed register read falls back to the line's level.
  qseecom_test_fail_next(QSEECOM_TEST_SEND, "trelk64", -EIO);
  EXPECT_EQ(hal.WaitForGpioIrq(), 0);  // the line is still high
  EXPECT_EQ(vorantis_node_count(VORANTIS_IOC_GET_IRQ_LEVEL), 1u);
  hal_.reset();
  taClose();
}

TEST_F(Gpio, StopBeforeTheWaitNeverArms) {
  fpGpioHal& hal = make();
  owner_.set_stop(hal, true);
  size_t arms = vorantis_node_count(VORANTIS_IOC_ENABLE_IRQ);
  EXPECT_EQ(hal.WaitForGpioIrq(), -2016);
  EXPECT_EQ(vorantis_node_count(VORANTIS_IOC_ENABLE_IRQ), arms);
  EXPECT_EQ(hal_logged(kTagError, " fpGpioHal WaitForGpioIrq already has been stoped!!"), 1u);
  owner_.set_stop(hal, false);
  EXPECT_EQ(owner_.clear_result_, 0);
}

TEST_F(Gpio, CancelDuringABlockedPollReturnsAtOnce) {
  fpGpioHal& hal = make();
  auto result = wait_async();
  until_polling();
  owner_.set_stop(hal, true);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), -4);
  EXPECT_EQ(owner_.cancel_result_, 0);
  EXPECT_EQ(hal_logged(kTagError, " fpGpioHal capture image be stoped!!"), 1u);
  // A second wait before the clear: stopped at once, nothing armed.
  EXPECT_EQ(hal.WaitForGpioIrq(), -2016);
  owner_.set_stop(hal, false);
  // After the clear a wait blocks again and the board ends it.
  result = wait_async();
  until_polling();
  EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout);
  fp_sim_fault_spurious_irq(0x01);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
}

// A stop lined up with every point of the waiter's way from the stop check
// to the blocking poll: the wait always ends, as stopped or cancelled.
TEST_F(Gpio, StopRacingTheArmingNeverHangs) {
  fpGpioHal& hal = make();
  struct Sync {
    std::barrier<> meet{2};
    bool in_hook = false;
  } sync;
  // Lined up exactly at the poll: the waiter has released the mutex and waits
  // in the hook until the stop is complete.
  vorantis_node_set_poll_hook(
      [](void* ctx) {
        auto* s = static_cast<Sync*>(ctx);
        if (!s->in_hook) return;
        s->meet.arrive_and_wait();  // the stopper may go
        s->meet.arrive_and_wait();  // the stop is done
      },
      &sync);
  for (int round = 0; round < 20; ++round) {
    sync.in_hook = true;
    auto result = std::async(std::launch::async, [&] { return hal.WaitForGpioIrq(); });
    sync.meet.arrive_and_wait();
    owner_.set_stop(hal, true);
    sync.meet.arrive_and_wait();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "round " << round;
    EXPECT_EQ(result.get(), -4);
    sync.in_hook = false;
    owner_.set_stop(hal, false);
  }
  vorantis_node_set_poll_hook(nullptr, nullptr);
  // Started together from a barrier with a varying head start: the stop
  // lands anywhere between the check, the arming and the poll.
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::barrier<> start(2);
    int delay_us = static_cast<int>(rng() % 400);
    bool stopper_first = (rng() & 1) != 0;
    auto result = std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      if (!stopper_first) std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      return hal.WaitForGpioIrq();
    });
    start.arrive_and_wait();
    if (stopper_first) std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    owner_.set_stop(hal, true);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "round " << round << " hung";
    int32_t rc = result.get();
    EXPECT_TRUE(rc == -2016 || rc == -4) << rc;
    owner_.set_stop(hal, false);
  }
}

TEST_F(Gpio, ClearWithoutACancelNeverBlocks) {
  fpGpioHal& hal = make();
  auto cleared = std::async(std::launch::async, [&] { return hal.CancelClear(); });
  ASSERT_EQ(cleared.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(cleared.get(), 0);
  // One cancel, two clears: the byte is taken once, the second finds none.
  EXPECT_EQ(hal.CancelWaitFingerDown(), 0);
  EXPECT_EQ(hal.CancelClear(), 0);
  EXPECT_EQ(hal.CancelClear(), 0);
  // A pipe full of pending cancels refuses the next byte instead of blocking.
  int32_t rc = 0;
  for (int i = 0; i < 200000 && rc == 0; ++i) rc = hal.CancelWaitFingerDown();
  EXPECT_EQ(rc, -507);
}

TEST_F(Gpio, ScreenStateKeysAndIoctlArguments) {
  fpGpioHal& hal = make();
  vorantis_node_set_screen_status(0);
  EXPECT_EQ(hal.get_screen_status(), 0);
  vorantis_node_set_screen_status(1);
  EXPECT_EQ(hal.get_screen_status(), 1);
  EXPECT_EQ(hal.NavigationKeyReport(static_cast<vorantis_key_event>(11), 1), 0);
  EXPECT_EQ(hal_logged(kTagError, " fpGpioHal Nav event error!:11"), 1u);
  EXPECT_EQ(hal.NavigationKeyReport(VORANTIS_KEY_LEFT, 0), 0);
  ASSERT_EQ(vorantis_node_count(VORANTIS_IOC_REPORT_KEY), 2u);
  vorantis_node_call c{};
  vorantis_node_call_at(vorantis_node_call_count() - 2, &c);
  EXPECT_EQ(c.value, 11);
  EXPECT_EQ(c.value2, 1);
  hal.EnableSPICLK();
  hal.DisableSPICLK();
  EXPECT_EQ(fp_sim_spi_clock_gated_on(), 0);
  hal.EnableSPICLK();
  EXPECT_EQ(fp_sim_spi_clock_gated_on(), 1);
  // Navigation keys go to the uinput device, created with the node.
  size_t before = uinput_sink_event_count();
  EXPECT_EQ(hal.click_key(466, 1), 0);
  EXPECT_GT(uinput_sink_event_count(), before);
}

}  // namespace
