// The proxy's waits on the virtual board: the sensor commands are answered by
// the sensor module on the board's chip and the device node waits on the
// board's interrupt line, so a finger placed or lifted by the test is what
// ends a wait. Also the stop from another thread and the navigation loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "fpTestIntf.h"
#include "fp_auth_statistical.h"
#include "fp_log.h"
#include "fp_nav.h"
#include "kernel/kernel_io.h"
#include "kernel/uinput_sink.h"
#include "kernel/vorantis_node.h"
#include "proxy_test_util.h"
#include "sim/fp_sim.h"

namespace fp::test {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<uint32_t>;

// Hang guard of every wait that must end.
constexpr auto kDeadline = 20s;

// The gesture engine's clock, moved by the test (from the navigation loop's
// own thread, in the answers to its motion requests) rather than by the
// host: what the engine decides then depends on the requests made, not on
// how busy the host is. An armed timer fires from advance, on the caller's
// thread, outside the clock's lock.
class StepClock : public fpNavClock {
 public:
  uint64_t now_ms() override { return now_.load(); }
  int create_timer(void (*fire)()) override {
    std::lock_guard<std::mutex> lock(mu_);
    fire_ = fire;
    return 0;
  }
  int arm_timer(uint32_t ms) override {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = true;
    due_ = now_.load() + ms;
    return 0;
  }
  int disarm_timer() override {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = false;
    return 0;
  }
  void advance(uint64_t ms) {
    const uint64_t t = now_.fetch_add(ms) + ms;
    void (*fire)() = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (armed_ && due_ <= t) {
        armed_ = false;
        fire = fire_;
      }
    }
    if (fire != nullptr) fire();
  }

 private:
  std::atomic<uint64_t> now_{1000000};  // an uptime well after boot
  std::mutex mu_;
  void (*fire_)() = nullptr;
  bool armed_ = false;
  uint64_t due_ = 0;
};

class ProxyWait : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    polls_ = 0;
    vorantis_node_set_poll_hook([](void* ctx) { static_cast<std::atomic<int>*>(ctx)->fetch_add(1); }, &polls_);
  }
  void TearDown() override {
    if (proxy_) proxy_->set_stop_status(true);
    for (auto& f : pending_) f.wait_for(kDeadline);
    pending_.clear();
    fp_nav_set_clock(nullptr);
    vorantis_node_set_poll_hook(nullptr, nullptr);
    ProxyTest::TearDown();
    board_.reset();
  }
  // The board with `hw_id` and a proxy that knows it as `revision`.
  void board(uint16_t hw_id = 0x0415, uint8_t revision = 23) {
    board_ = std::make_unique<BoardPeer>(hw_id, revision);
    board_->serve(*ta_);
    start(hw_id, revision);
  }
  // Runs `f` on a thread of its own. TearDown stops and joins whatever a
  // failed test left waiting.
  std::shared_future<int32_t> run(std::function<int32_t()> f) {
    std::shared_future<int32_t> future = std::async(std::launch::async, std::move(f)).share();
    pending_.push_back(future);
    return future;
  }
  // Until the waiting thread has entered its `n`-th blocking poll.
  void until_polls(int n) {
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while (polls_.load() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_GE(polls_.load(), n);
  }
  // Until `id` was sent `n` times since the last take.
  void until_sent(uint32_t id, size_t n) {
    auto end = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      std::vector<Exchange> now = rec_->take();
      seen_.insert(seen_.end(), now.begin(), now.end());
      size_t count = 0;
      for (const Exchange& e : seen_) count += command_of(e) == id ? 1 : 0;
      if (count >= n) return;
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "command " << id << " sent " << count << " times";
      std::this_thread::sleep_for(1ms);
    }
  }
  static int32_t finish(const std::shared_future<int32_t>& f) {
    EXPECT_EQ(f.wait_for(kDeadline), std::future_status::ready);
    return f.wait_for(0s) == std::future_status::ready ? f.get() : INT32_MIN;
  }
  size_t count_sent(uint32_t id) {
    std::vector<Exchange> now = rec_->take();
    seen_.insert(seen_.end(), now.begin(), now.end());
    size_t count = 0;
    for (const Exchange& e : seen_) count += command_of(e) == id ? 1 : 0;
    return count;
  }
  Ids take_ids() {
    std::vector<Exchange> now = rec_->take();
    seen_.insert(seen_.end(), now.begin(), now.end());
    Ids ids;
    for (const Exchange& e : seen_) ids.push_back(command_of(e));
    last_ = std::move(seen_);
    seen_.clear();
    return ids;
  }

  // The gesture engine runs on `clock_` from now on.
  void step_clock() { fp_nav_set_clock(&clock_); }

  StepClock clock_;
  std::unique_ptr<BoardPeer> board_;
  std::atomic<int> polls_{0};
  std::vector<Exchange> seen_;
  std::vector<std::shared_future<int32_t>> pending_;
};

// ---------------------------------------------------------------------------
// Capture styles

TEST_F(ProxyWait, CaptureWithoutAFingerFailsAtOnceOrWaitsForOne) {
  board();
  EXPECT_EQ(proxy_->capture_img(0), FP_HAL_FINGER_LOST);
  EXPECT_EQ(take_ids(), (Ids{TCI_FP_CMD_WAKEUP, TCI_FP_CMD_CHECK_FINGER_PRESENT}));
  EXPECT_EQ(polls_.load(), 0);

  const uint32_t frames = fp_sim_frames_captured();
  auto capture = run([this] { return proxy_->capture_img(FP_CAPTURE_WAIT_FINGER_DOWN); });
  until_polls(1);
  EXPECT_EQ(capture.wait_for(20ms), std::future_status::timeout);
  BoardPeer::place(7);
  EXPECT_EQ(finish(capture), 0);
  Ids ids = take_ids();
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), static_cast<uint32_t>(TCI_FP_CMD_CAPTURE_IMAGE));
  EXPECT_EQ(fp_sim_frames_captured(), frames + 1);

  // A finger already down: armed once more and captured without a wait.
  const int polls = polls_.load();
  EXPECT_EQ(proxy_->capture_img(FP_CAPTURE_WAIT_FINGER_DOWN), 0);
  EXPECT_EQ(take_ids(), (Ids{TCI_FP_CMD_WAKEUP, TCI_FP_CMD_CHECK_FINGER_PRESENT, TCI_FP_CMD_WAIT_FOR_FINGER,
                             TCI_FP_CMD_CAPTURE_IMAGE}));
  EXPECT_EQ(param_of(last_[2], 0), static_cast<uint32_t>(FP_WAIT_MODE_FINGER_DOWN));
  EXPECT_EQ(polls_.load(), polls);
}

TEST_F(ProxyWait, CaptureWithARestingFingerWaitsForTheLiftFirst) {
  board();
  BoardPeer::place(7);
  auto capture = run([this] { return proxy_->capture_img(FP_CAPTURE_WAIT_FINGER_UP | FP_CAPTURE_WAIT_FINGER_DOWN); });
  until_polls(1);
  EXPECT_EQ(capture.wait_for(20ms), std::future_status::timeout) << "the finger still rests";
  BoardPeer::lift();
  until_polls(2);
  EXPECT_EQ(capture.wait_for(20ms), std::future_status::timeout) << "lifted: now it waits for the touch";
  const uint32_t frames = fp_sim_frames_captured();
  BoardPeer::place(7);
  EXPECT_EQ(finish(capture), 0);
  EXPECT_EQ(fp_sim_frames_captured(), frames + 1);
}

TEST_F(ProxyWait, CaptureResultsOfTheTrustedApplication) {
  board();
  BoardPeer::place(7);
  struct Row {
    int32_t status, result;
  };
  for (const Row& r : {Row{1, FP_HAL_FINGER_LOST}, Row{8, 8}, Row{-5, -5}, Row{0, 0}}) {
    ta_->once(TCI_FP_CMD_CAPTURE_IMAGE, answer(r.status));
    EXPECT_EQ(proxy_->capture_img(FP_CAPTURE_WAIT_FINGER_DOWN), r.result) << r.status;
  }
}

// ---------------------------------------------------------------------------
// Finger-down waits

TEST_F(ProxyWait, SixCoveredZonesKeepTheWaitSevenEndIt) {
  board();
  BoardPeer::place(7);
  ta_->once(TCI_FP_CMD_CHECK_FINGER_PRESENT, answer(0, {6}));
  ta_->once(TCI_FP_CMD_CHECK_FINGER_PRESENT, answer(0, {7}));
  EXPECT_EQ(proxy_->finger_detect_test(), 0);
  Ids ids = take_ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), TCI_FP_CMD_WAIT_FOR_FINGER), 2) << "armed again after six";
  EXPECT_EQ(std::count(ids.begin(), ids.end(), TCI_FP_CMD_CHECK_FINGER_PRESENT), 2);
}

TEST_F(ProxyWait, SpuriousInterruptIsCountedAndTheWaitGoesOn) {
  board();
  struct Row {
    const char* wait;
    std::function<int32_t(fpTaEntryProxy&)> run;
    uint32_t reg;
  };
  const Row rows[] = {
      {"capture", [](fpTaEntryProxy& p) { return p.CaptureWaitFingerDown(); }, 0x18},
      {"navigation", [](fpTaEntryProxy& p) { return p.NavWaitFingerDown(); }, 0x1C},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.wait);
    BoardPeer::lift();
    polls_ = 0;
    const int32_t esd = get_big_data_result()->esd_exception;
    auto wait = run([&] { return r.run(*proxy_); });
    until_polls(1);
    // Bits the chip never sets for a finger: the line rises, the register
    // tells it was no finger.
    fp_sim_fault_spurious_irq(0x05);
    until_polls(2);
    EXPECT_EQ(get_big_data_result()->esd_exception, esd + 1);
    EXPECT_EQ(wait.wait_for(20ms), std::future_status::timeout);
    BoardPeer::place(7);
    EXPECT_EQ(finish(wait), 0);
    bool read = false;
    for (const Exchange& e : rec_->take()) {
      if (command_of(e) == TCI_FP_CMD_READ_REG) {
        EXPECT_EQ(param_of(e, 0), r.reg);
        read = true;
      }
    }
    EXPECT_TRUE(read);
  }
}

TEST_F(ProxyWait, FailedPollIsAHardwareFailureAndASignalWaitsAgain) {
  board();
  fp_kernel_fail_next_poll(-EIO);
  EXPECT_EQ(proxy_->CaptureWaitFingerDown(), -2) << "not -2016: nobody asked to stop";
  EXPECT_EQ(polls_.load(), 0);

  fp_kernel_fail_next_poll(-EINTR);
  auto wait = run([this] { return proxy_->CaptureWaitFingerDown(); });
  until_polls(1);
  EXPECT_EQ(wait.wait_for(20ms), std::future_status::timeout);
  BoardPeer::place(7);
  EXPECT_EQ(finish(wait), 0);
  EXPECT_EQ(count_sent(TCI_FP_CMD_WAIT_FOR_FINGER), 2u) << "the signal re-armed nothing, one arming per wait";
}

// ---------------------------------------------------------------------------
// Finger-up waits

TEST_F(ProxyWait, FingerUpWaitPollsOnOldChipsAndWaitsForTheInterruptOnNewOnes) {
  struct Row {
    uint16_t hw_id;
    uint8_t revision;
    bool interrupt;
  };
  const Row rows[] = {{0x0415, 22, false}, {0x0415, 23, true}, {0x0422, 5, true}, {0x0423, 5, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.hw_id << " rev " << std::dec << int(r.revision));
    proxy_.reset();
    board_.reset();
    ta_->clear();
    polls_ = 0;
    seen_.clear();
    board(r.hw_id, r.revision);
    BoardPeer::place(7);
    auto wait = run([this] { return proxy_->CaptureWaitFingerUp(); });
    if (r.interrupt) {
      until_polls(1);
    } else {
      until_sent(TCI_FP_CMD_CHECK_FINGER_PRESENT, 3);  // asked again every 10 ms
    }
    EXPECT_EQ(wait.wait_for(20ms), std::future_status::timeout);
    BoardPeer::lift();
    EXPECT_EQ(finish(wait), 0);
    Ids ids = take_ids();
    size_t armed = static_cast<size_t>(std::count(ids.begin(), ids.end(), TCI_FP_CMD_WAIT_FOR_FINGER));
    if (r.interrupt) {
      EXPECT_GE(armed, 1u);
      EXPECT_EQ(param_of(last_[0], 0), static_cast<uint32_t>(FP_WAIT_MODE_FINGER_UP));
    } else {
      EXPECT_EQ(armed, 0u);
      EXPECT_EQ(polls_.load(), 0);
    }
  }
}

// ---------------------------------------------------------------------------
// Stop

TEST_F(ProxyWait, StopEndsEveryWaitAndTheNavigationLoop) {
  struct Row {
    const char* what;
    uint8_t revision;
    bool finger;
    std::function<int32_t(fpTaEntryProxy&)> run;
    bool blocks;  // in the interrupt wait (else it keeps sending commands)
  };
  const Row rows[] = {
      {"finger-down wait", 23, false, [](fpTaEntryProxy& p) { return p.CaptureWaitFingerDown(); }, true},
      {"capture waiting for a touch", 23, false, [](fpTaEntryProxy& p) { return p.capture_img(2); }, true},
      {"interrupt finger-up wait", 23, true, [](fpTaEntryProxy& p) { return p.CaptureWaitFingerUp(); }, true},
      {"polling finger-up wait", 22, true, [](fpTaEntryProxy& p) { return p.CaptureWaitFingerUp(); }, false},
      {"capture waiting for the lift", 22, true, [](fpTaEntryProxy& p) { return p.capture_img(3); }, false},
      {"navigation wait", 23, false, [](fpTaEntryProxy& p) { return p.NavWaitFingerDown(); }, true},
      {"navigation loop without a finger", 23, false, [](fpTaEntryProxy& p) { return p.nav_loop(); }, true},
      {"navigation loop under a resting finger", 23, true, [](fpTaEntryProxy& p) { return p.nav_loop(); }, false},
      {"finger-detect test", 23, false, [](fpTaEntryProxy& p) { return p.service_control(112, 0); }, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    proxy_.reset();
    board_.reset();
    ta_->clear();
    polls_ = 0;
    seen_.clear();
    board(0x0415, r.revision);
    const bool navigation = std::string(r.what).find("navigation loop") != std::string::npos;
    BoardPeer::lift();
    if (r.finger && !navigation) BoardPeer::place(7);
    auto wait = run([&] { return r.run(*proxy_); });
    if (r.finger && navigation) {
      // The loop first waits for no finger, then for a touch: put the
      // finger down then, and let the loop ask for motion.
      until_polls(1);
      BoardPeer::place(7);
      until_sent(TCI_FP_CMD_GET_REL_COORDS, 20);
    }
    if (r.blocks) {
      until_polls(1);
    } else if (!navigation) {
      until_sent(TCI_FP_CMD_CHECK_FINGER_PRESENT, 3);
    }
    EXPECT_EQ(wait.wait_for(10ms), std::future_status::timeout);
    proxy_->set_stop_status(true);
    EXPECT_EQ(finish(wait), FP_HAL_STOPPED);
    proxy_->set_stop_status(false);
  }
}

TEST_F(ProxyWait, NoStopIsLostAgainstALoopingCapture) {
  board();
  std::mutex mu;
  std::condition_variable cv;
  int round = 0;
  int done = 0;
  bool quit = false;
  std::vector<int32_t> results;
  std::thread worker([&] {
    for (int mine = 1;; ++mine) {
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return quit || round >= mine; });
        if (quit) return;
      }
      int32_t rc = proxy_->capture_img(FP_CAPTURE_WAIT_FINGER_DOWN);
      std::lock_guard<std::mutex> lock(mu);
      results.push_back(rc);
      done = mine;
      cv.notify_all();
    }
  });
  std::mt19937 rng(27);
  std::uniform_int_distribution<int> delay_us(0, 1500);
  constexpr int kRounds = 200;
  for (int i = 1; i <= kRounds; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      round = i;
    }
    cv.notify_all();
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    proxy_->set_stop_status(true);
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return done >= i; })) << "stop " << i << " was lost";
    lock.unlock();
    proxy_->set_stop_status(false);
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    quit = true;
  }
  cv.notify_all();
  worker.join();
  ASSERT_EQ(results.size(), static_cast<size_t>(kRounds));
  for (int32_t rc : results) EXPECT_EQ(rc, FP_HAL_STOPPED);
}

TEST_F(ProxyWait, RawCaptureOfTheTestInterfaceWaitsForTheLiftThenTheTouch) {
  board();
  fpTestIntf* intf = proxy_->get_test_intf();
  std::vector<uint8_t> image(1000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 3);
  ta_->always(TCI_FP_CMD_GET_IMGAGE_DIMENTION, answer(0, {40, 25, 8}));
  TaAnswer retrieved = answer(0, {static_cast<uint32_t>(image.size())});
  retrieved.bytes(8, image.data(), image.size());
  ta_->always(TCI_FP_CMD_RETRIVE_IMAGE, retrieved);
  BoardPeer::place(7);
  std::vector<uint8_t> buffer(FP_TOOL_IMAGE_BYTES);
  fp_capture_image_data_t out{-1, -1, buffer.data()};
  auto capture = run([&] { return intf->capture_image_func(0, &out); });
  until_polls(1);
  EXPECT_EQ(capture.wait_for(20ms), std::future_status::timeout) << "the finger still rests";
  BoardPeer::lift();
  until_polls(2);
  EXPECT_EQ(capture.wait_for(20ms), std::future_status::timeout) << "waiting for the touch";
  const uint32_t frames = fp_sim_frames_captured();
  BoardPeer::place(7);
  EXPECT_EQ(finish(capture), 0);
  EXPECT_EQ(out.result, 0);
  ASSERT_EQ(out.len, 1000);
  EXPECT_EQ(memcmp(buffer.data(), image.data(), image.size()), 0);
  EXPECT_EQ(fp_sim_frames_captured(), frames + 1);
}

// ---------------------------------------------------------------------------
// Navigation

std::vector<uint16_t> keys_pressed() {
  std::vector<uint16_t> keys;
  for (size_t i = 0; i < uinput_sink_event_count(); ++i) {
    uinput_sink_event e{};
    uinput_sink_event_at(i, &e);
    if (e.type == 1 && e.value == 1) keys.push_back(e.code);
  }
  return keys;
}

void until_key(size_t n) {
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (keys_pressed().size() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
}

constexpr uint16_t kKeyRight = 466;
constexpr uint16_t kKeySingleTap = 470;

TEST_F(ProxyWait, SwipeAndTapOnTheBoardBecomeKeys) {
  board();
  step_clock();
  // The touches are played out in the answers to the loop's motion
  // requests, on its own thread: each request takes 6 ms of the engine's
  // time (the loop reports motion after 5 ms). A swipe rests for 4
  // requests, moves the finger on by 150 um before each of the next 20 and
  // lifts it before the 25th; a tap rests for 3 and lifts before the 4th.
  constexpr uint64_t kStepMs = 6;
  enum Touch { kNone, kSwipe, kTap };
  struct Script {
    std::atomic<int> touch{kNone};
    int requests = 0;
    fp_sim_pose pose{};
  };
  auto script = std::make_shared<Script>();
  fp_sim_pose_init(&script->pose);
  script->pose.touch_seed = 3;
  script->pose.x_um = -1500;
  ta_->always(TCI_FP_CMD_GET_REL_COORDS, [this, script](const uint8_t* req) {
    const int touch = script->touch.load();
    if (touch != kNone) {
      const int n = ++script->requests;
      if (touch == kSwipe && n > 4 && n <= 24) {
        script->pose.x_um += 150;
        fp_sim_move_finger(&script->pose);
      }
      if ((touch == kSwipe && n == 25) || (touch == kTap && n == 4)) {
        fp_sim_lift_finger();
        script->touch = kNone;
        script->requests = 0;
      }
    }
    TaAnswer a = board_->rel_coords(le32(req + TCI_FP_REQ_CMD + 4));
    clock_.advance(kStepMs);
    return a;
  });
  auto loop = run([this] { return proxy_->nav_loop(); });
  until_polls(1);  // waiting for a touch
  script->touch = kSwipe;
  ASSERT_EQ(fp_sim_place_finger(7, &script->pose), 0);
  until_polls(2);  // lifted: waiting for the next touch
  EXPECT_EQ(keys_pressed(), (std::vector<uint16_t>{kKeyRight}));

  // A tap: down and up again without motion; the single tap comes from
  // the timer once the double-tap window has passed.
  script->touch = kTap;
  BoardPeer::place(7);
  until_polls(3);
  EXPECT_EQ(keys_pressed(), (std::vector<uint16_t>{kKeyRight})) << "the single tap waits for its window";
  clock_.advance(1000);
  until_key(2);
  EXPECT_EQ(keys_pressed(), (std::vector<uint16_t>{kKeyRight, kKeySingleTap}));

  proxy_->set_stop_status(true);
  EXPECT_EQ(finish(loop), FP_HAL_STOPPED);
  // The trusted application takes a fresh reference once per run, not per touch.
  take_ids();
  std::vector<uint32_t> flags;
  for (const Exchange& e : last_) {
    if (command_of(e) == TCI_FP_CMD_GET_REL_COORDS) flags.push_back(param_of(e, 0));
  }
  EXPECT_EQ(flags.size(), 29u);
  ASSERT_FALSE(flags.empty());
  EXPECT_EQ(flags.front(), 1u);
  EXPECT_EQ(std::count(flags.begin(), flags.end(), 1u), 1);
}

TEST_F(ProxyWait, FailedMotionRequestsAddNoMotion) {
  board();
  step_clock();
  // The first request reports one pixel to the right, the next 30 fail,
  // then the finger is gone. Each request takes 1 ms of the engine's time,
  // so the loop reports motion after every fifth: a stale pixel added again
  // per failed request would make five pixels each time.
  auto calls = std::make_shared<std::atomic<int>>(0);
  ta_->always(TCI_FP_CMD_GET_REL_COORDS, [this, calls](const uint8_t*) {
    const int n = calls->fetch_add(1);
    clock_.advance(1);
    if (n == 0) return answer(0, {0, 1, 0});
    if (n <= 30) return answer(-1);
    fp_sim_lift_finger();
    return answer(0, {static_cast<uint32_t>(-3), 0, 0});
  });
  auto loop = run([this] { return proxy_->nav_loop(); });
  until_polls(1);
  BoardPeer::place(7);
  until_polls(2);  // lifted: waiting for the next touch
  nav_counters_t counters = nav_get_counters();
  EXPECT_EQ(counters.right, 0) << "one pixel of motion, not one per failed request";
  EXPECT_EQ(counters.left, 0);
  for (uint16_t key : keys_pressed()) EXPECT_EQ(key, kKeySingleTap);
  EXPECT_EQ(calls->load(), 32);
  proxy_->set_stop_status(true);
  EXPECT_EQ(finish(loop), FP_HAL_STOPPED);
}

}  // namespace
}  // namespace fp::test
