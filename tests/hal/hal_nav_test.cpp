// The navigation gesture engine on a scripted clock, and once on the real
// monotonic clock with its kernel timer.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "fp_input.h"
#include "fp_nav.h"
#include "hal_test_util.h"

using fp::test::hal_logged;
using fp::test::kTagError;

namespace {

// A clock that moves only when the test says so; an armed timer fires from
// advance_to, on the test's thread.
class ScriptClock : public fpNavClock {
 public:
  uint64_t now_ms() override { return now_; }
  int create_timer(void (*fire)()) override {
    if (fail_create) return -EAGAIN;
    fire_ = fire;
    return 0;
  }
  int arm_timer(uint32_t ms) override {
    if (fail_arm) return -EINVAL;
    armed_ = true;
    due_ = now_ + ms;
    ++arms;
    return 0;
  }
  int disarm_timer() override {
    armed_ = false;
    ++disarms;
    return 0;
  }
  void advance_to(uint64_t t) {
    while (armed_ && due_ <= t) {
      now_ = due_;
      armed_ = false;
      fire_();
    }
    if (t > now_) now_ = t;
  }
  bool fail_create = false;
  bool fail_arm = false;
  int arms = 0;
  int disarms = 0;

 private:
  uint64_t now_ = 1000000;  // an uptime well after boot
  void (*fire_)() = nullptr;
  bool armed_ = false;
  uint64_t due_ = 0;
};

struct Press {
  int code;
  uint64_t at;  // milliseconds after the script's start
  bool operator==(const Press& o) const { return code == o.code && at == o.at; }
};

std::ostream& operator<<(std::ostream& os, const Press& p) { return os << p.code << "@" << p.at; }

// Records clicks; checks that every press is followed by its release.
class Keys : public fpNavKeySink {
 public:
  explicit Keys(fpNavClock* clock, uint64_t base) : clock_(clock), base_(base) {}
  int click_key(unsigned key, int value) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (value == 1) {
      if (open_ != -1) broken_ = true;
      open_ = static_cast<int>(key);
      presses_.push_back(Press{static_cast<int>(key), clock_->now_ms() - base_});
    } else {
      if (open_ != static_cast<int>(key)) broken_ = true;
      open_ = -1;
    }
    cv_.notify_all();
    return 0;
  }
  std::vector<Press> presses() {
    std::lock_guard<std::mutex> lock(mu_);
    return presses_;
  }
  bool well_formed() {
    std::lock_guard<std::mutex> lock(mu_);
    return !broken_ && open_ == -1;
  }
  bool wait_for_press(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return !presses_.empty() && open_ == -1; });
  }

 private:
  fpNavClock* clock_;
  uint64_t base_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Press> presses_;
  int open_ = -1;
  bool broken_ = false;
};

enum { ADV = 0, DOWN = NAV_EVENT_DOWN, UP = NAV_EVENT_UP, MOVE = NAV_EVENT_MOVE };

struct Step {
  uint64_t at;  // ms after start
  int status;   // ADV: only let time pass
  int32_t x = 0, y = 0;
};

// Moves every 40 ms from `from` up to `to` (inclusive when it falls on the grid).
std::vector<Step> moves(uint64_t from, uint64_t to, int32_t x, int32_t y) {
  std::vector<Step> s;
  for (uint64_t t = from; t <= to; t += 40) s.push_back({t, MOVE, x, y});
  return s;
}

using Steps = std::vector<Step>;

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class HalNav : public ::testing::Test {
 protected:
  void SetUp() override {
    fp_nav_set_clock(&clock_);
    fp_nav_reset();
    android_log_capture_clear();
    base_ = clock_.now_ms();
  }
  void TearDown() override {
    fp_nav_reset();
    fp_nav_set_clock(nullptr);
  }
  // Plays the script as the navigation loop would, then lets a second pass.
  std::vector<Press> play(const std::vector<Step>& script, Keys* keys = nullptr) {
    Keys own(&clock_, base_);
    Keys* k = keys != nullptr ? keys : &own;
    uint64_t last = 0;
    for (const Step& s : script) {
      clock_.advance_to(base_ + s.at);
      last = s.at;
      if (s.status == ADV) continue;
      if (s.status == DOWN) init_enhanced_navi_setting();
      process_navi_event(s.x, s.y, s.status, k);
    }
    clock_.advance_to(base_ + last + 1000);
    EXPECT_TRUE(k->well_formed());
    return k->presses();
  }
  ScriptClock clock_;
  uint64_t base_ = 0;
};

const int kLeft = 467, kRight = 466, kUp = 468, kDown = 469, kTap = 470, kLong = 472, kDouble = 471;

}  // namespace

TEST_F(HalNav, ScriptedGestures) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::vector<Press> want;
  } cases[] = {
      {"tap confirmed after the window", {{0, DOWN}, {40, MOVE, 1, 0}, {80, UP}}, {{kTap, 381}}},
      {"tap lifted before any motion", {{0, DOWN}, {80, UP}}, {{kTap, 381}}},
      {"double tap cancels the pending tap",
       {{0, DOWN}, {40, MOVE}, {80, UP}, {180, DOWN}, {200, MOVE}, {230, UP}},
       {{kDouble, 230}}},
      {"without motion events the second touch is a quick tap",
       {{0, DOWN}, {80, UP}, {180, DOWN}, {230, UP}},
       {{kTap, 531}}},
      {"second lift too soon: the tap timer is armed again",
       {{0, DOWN}, {60, UP}, {70, DOWN}, {90, UP}},
       {{kTap, 391}}},
      {"lift exactly at the double-tap timeout is neither",
       {{0, DOWN}, {80, UP}, {200, DOWN}, {380, MOVE}, {380, UP}},
       {{kTap, 381}}},
      {"long press once, nothing at lift", Steps{{0, DOWN}} + moves(40, 640, 0, 0) + Steps{{650, UP}}, {{kLong, 520}}},
      {"swipe right", {{0, DOWN}, {40, MOVE, 10, 0}, {80, MOVE, 10, 0}, {120, MOVE, 10, 0}, {150, UP}}, {{kRight, 150}}},
      {"swipe left", {{0, DOWN}, {40, MOVE, -10, 0}, {80, MOVE, -10, 0}, {120, MOVE, -10, 0}, {150, UP}}, {{kLeft, 150}}},
      {"swipe up", {{0, DOWN}, {40, MOVE, 0, 10}, {80, MOVE, 0, 10}, {120, MOVE, 0, 10}, {150, UP}}, {{kUp, 150}}},
      {"swipe down", {{0, DOWN}, {40, MOVE, 0, -10}, {80, MOVE, 0, -10}, {120, MOVE, 0, -10}, {150, UP}}, {{kDown, 150}}},
      {"swipe lifted within the tap time is a quick tap",
       {{0, DOWN}, {20, MOVE, 10, 0}, {40, MOVE, 10, 0}, {60, MOVE, 10, 0}, {90, UP}},
       {{kTap, 391}}},
      {"largest motion does not overflow", {{0, DOWN}, {40, MOVE, INT32_MAX, 0}, {80, MOVE, INT32_MAX, 0},
        {120, MOVE, INT32_MAX, 0}, {150, UP}}, {{kRight, 150}}},
      {"most negative motion does not overflow", {{0, DOWN}, {40, MOVE, INT32_MIN, INT32_MIN / 2},
        {80, MOVE, INT32_MIN, INT32_MIN / 2}, {120, MOVE, INT32_MIN, INT32_MIN / 2}, {150, UP}}, {{kLeft, 150}}},
      {"still finger: a move after 199 s is a long press", {{0, DOWN}, {199000, MOVE}, {199100, UP}}, {{kLong, 199000}}},
      {"still finger: events after 200 s are ignored", {{0, DOWN}, {201000, MOVE}, {201100, UP}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fp_nav_reset();
    base_ = clock_.now_ms() + 10000;  // far from the previous case's taps
    EXPECT_EQ(play(c.script), c.want);
  }
}

TEST_F(HalNav, ConfigurationChangesTheDecisions) {
  // Long press off: a two-second hold is a single tap at lift.
  gesture_config.long_press_enable = 0;
  EXPECT_EQ(play(Steps{{0, DOWN}} + moves(40, 2000, 0, 0) + Steps{{2010, UP}}), (std::vector<Press>{{kTap, 2311}}));

  // Only single tap on: motion and long press give nothing, the tap still comes.
  fp_nav_reset();
  base_ = clock_.now_ms() + 10000;
  EXPECT_EQ(nav_event_configure_dynamic(0x10), 0);
  EXPECT_EQ(gesture_config.single_tap_enable, 1);
  EXPECT_EQ(gesture_config.double_tap_enable, 0);
  EXPECT_EQ(gesture_config.long_press_enable, 0);
  EXPECT_EQ(gesture_config.move_enable, 0);
  // Double tap was never on, so the window is still 0: the tap follows 1 ms after the lift.
  EXPECT_EQ(play(Steps{{0, DOWN}} + moves(40, 600, 10, 0) + Steps{{610, UP}}), (std::vector<Press>{{kTap, 611}}));
  EXPECT_EQ(nav_event_configure_dynamic(0x7F), 0);
  EXPECT_EQ(gesture_config.move_enable, 1);
  EXPECT_EQ(nav_event_configure_dynamic(0x01), 0);
  EXPECT_EQ(gesture_config.move_enable, 1);
  EXPECT_EQ(gesture_config.single_tap_enable, 0);

  // Without timer confirmation the tap is clicked at lift.
  fp_nav_reset();
  base_ = clock_.now_ms() + 10000;
  gesture_config.timer_single_tap = 0;
  EXPECT_EQ(play({{0, DOWN}, {80, UP}}), (std::vector<Press>{{kTap, 80}}));

  // Counting mode: six right moves fire the right step four times and, as
  // the Y counters count every non-up move, the down step four times too:
  // down, then right.
  fp_nav_reset();
  base_ = clock_.now_ms() + 10000;
  gesture_config.decide_by_displacement = 0;
  EXPECT_EQ(play(Steps{{0, DOWN}} + moves(40, 240, 10, 0) + Steps{{250, UP}}),
            (std::vector<Press>{{kDown, 250}, {kRight, 250}}));
  nav_counters_t c = nav_get_counters();
  EXPECT_EQ(c.right, 4);
  EXPECT_EQ(c.down, 4);
  EXPECT_EQ(c.gesture_state, 2u);
}

TEST_F(HalNav, TimerFailures) {
  {
    // No timer: taps in timer mode send nothing; double taps still work.
    fp_nav_set_clock(&clock_);
    clock_.fail_create = true;
    EXPECT_EQ(play({{0, DOWN}, {40, MOVE}, {80, UP}, {180, DOWN}, {200, MOVE}, {230, UP}}),
              (std::vector<Press>{{kDouble, 230}}));
    EXPECT_GE(hal_logged(kTagError, "fp_nav fail to timer_create"), 1u);
    clock_.fail_create = false;
  }
  {
    // Arming fails: logged, and the tap is not remembered for a double tap.
    fp_nav_set_clock(&clock_);
    fp_nav_reset();
    base_ = clock_.now_ms() + 10000;
    android_log_capture_clear();
    clock_.fail_arm = true;
    EXPECT_EQ(play({{0, DOWN}, {40, MOVE}, {80, UP}, {180, DOWN}, {200, MOVE}, {230, UP}}), std::vector<Press>{});
    EXPECT_EQ(hal_logged(kTagError, "fail to timer_settime"), 2u);
    clock_.fail_arm = false;
  }
}

TEST_F(HalNav, ClosedDeviceGetsNoTimerClick) {
  Keys first(&clock_, base_);
  init_enhanced_navi_setting();
  process_navi_event(0, 0, NAV_EVENT_DOWN, &first);
  clock_.advance_to(base_ + 80);
  process_navi_event(0, 0, NAV_EVENT_UP, &first);
  // The device goes away with its tap still pending, and a new one opens.
  nav_device_closed(&first);
  Keys second(&clock_, base_);
  clock_.advance_to(base_ + 2000);
  EXPECT_TRUE(first.presses().empty());
  EXPECT_TRUE(second.presses().empty());

  // Closing another device leaves a pending tap alone.
  clock_.advance_to(base_ + 3000);
  process_navi_event(0, 0, NAV_EVENT_DOWN, &second);
  clock_.advance_to(base_ + 3050);
  process_navi_event(0, 0, NAV_EVENT_UP, &second);
  nav_device_closed(&first);
  clock_.advance_to(base_ + 4000);
  EXPECT_EQ(second.presses(), (std::vector<Press>{{kTap, 3351}}));
}

TEST_F(HalNav, HelpersAndKeyMap) {
  nav_time_update(1234);
  EXPECT_EQ(nav_time_get(), 1234u);
  EXPECT_EQ(get_jiffiess_ms(), clock_.now_ms());
  const std::pair<int, int> map[] = {{28, 10}, {103, 6}, {105, 9}, {106, 8}, {108, 7}};
  for (auto [code, event] : map) EXPECT_EQ(nav_key_switch(code), event) << code;
  EXPECT_EQ(nav_key_switch(1), 0);
  EXPECT_EQ(hal_logged(kTagError, "fp_nav keycode:1 unknow!"), 1u);
  Keys k(&clock_, base_);
  report_key_event(kUp, &k);
  EXPECT_EQ(k.presses(), (std::vector<Press>{{kUp, 0}}));
  EXPECT_TRUE(k.well_formed());
}

TEST(HalNavRealTimer, SingleTapArrivesAfterTheWindow) {
  fp_nav_set_clock(nullptr);
  fp_nav_reset();
  auto mono_ms = [] {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  };
  class MonoClock : public fpNavClock {
   public:
    uint64_t now_ms() override { return get_jiffiess_ms(); }
    int create_timer(void (*)()) override { return 0; }
    int arm_timer(uint32_t) override { return 0; }
    int disarm_timer() override { return 0; }
  } stamp;  // only to stamp the clicks with the engine's clock
  Keys keys(&stamp, 0);
  init_enhanced_navi_setting();
  process_navi_event(0, 0, NAV_EVENT_DOWN, &keys);
  process_navi_event(1, 0, NAV_EVENT_MOVE, &keys);
  const uint64_t lift = mono_ms();
  process_navi_event(0, 0, NAV_EVENT_UP, &keys);
  EXPECT_TRUE(keys.presses().empty());  // not at the lift
  ASSERT_TRUE(keys.wait_for_press(std::chrono::seconds(10)));
  std::vector<Press> p = keys.presses();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].code, kTap);
  // Armed for the window plus one millisecond after the lift.
  EXPECT_GE(p[0].at, lift + 301);
  EXPECT_TRUE(keys.well_formed());
  fp_nav_reset();
}
