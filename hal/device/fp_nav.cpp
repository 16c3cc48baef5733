/*
 * Turns the navigation events of a touch (down, move, up) into key clicks sent to an fpNavKeySink.
 * All engine state is file-global and guarded by nav_mu, which the worker's events, the timer's
 * expiry and the configuration calls all take. A single tap can be held back by a one-shot timer
 * for the double-tap window, so that a second tap cancels it and becomes a double tap; the timer
 * and the time come from an fpNavClock, which fp_nav_set_clock can replace. process_navi_event
 * filters a touch that stays still before dispatching, while dispatch_move_event dispatches
 * directly.
 */
#include "fp_nav.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "fp_hal_flags.h"
#include "fp_input.h"
#include "fp_log.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Sanitizer builds take the timerfd branch of RealClock.
#define FP_NAV_TIMERFD 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define FP_NAV_TIMERFD 1
#endif

namespace {

// fp_nav_reset restores these values.
constexpr gesture_config_t kDefaultConfig = {1, 1, 1, 500, 300, 1, 2, 2, 2, 2, 1, 1};

// kDownNoMotion is set on down when moves are enabled and becomes kTouching on the first move;
// kLongPressSent ends move handling for the touch; kDirectionSeen lets on_up decide a swipe.
enum GestureState : uint32_t {
  kTouching = 0,
  kLongPressSent = 1,
  kDirectionSeen = 2,
  kDownNoMotion = 3,
};

// Indexes into gKeys.
enum KeyIndex { kLeft = 0, kRight = 1, kUp = 2, kDown = 3, kSingleTap = 4, kLongPress = 5, kDoubleTap = 6 };

struct NavState {
  uint64_t loop_time = 0;
  uint16_t multiplier_x = 200;
  uint16_t multiplier_y = 200;
  uint16_t sensitivity_key = 180;
  uint16_t accel_factor = 1;
  uint16_t accel_threshold = 40;
  uint64_t down_time = 0;
  bool has_last_tap = false;  // "no tap" is its own state, not time 0
  uint64_t last_tap_time = 0;
  uint32_t gesture_state = kTouching;
  int32_t thr_left = 0, thr_right = 0, thr_up = 0, thr_down = 0;
  int32_t cnt_right = 0, cnt_left = 0, cnt_up = 0, cnt_down = 0;
  // Set only by init_enhanced_navi_setting while double taps are enabled; after a reset it is 0,
  // so a delayed single tap waits 1 ms.
  uint64_t double_tap_window = 0;
  int32_t gesture_up = 0, gesture_down = 0, gesture_left = 0, gesture_right = 0;
  // Motion sums are 64-bit: scaled steps of long swipes overflow 32 bits.
  int64_t sum_y_all = 0, sum_x_counted = 0, sum_y_counted = 0;
};

// The motion filter of process_navi_event.
struct MotionFilter {
  // True from a touch-down until the motion leaves the radius or times out.
  bool tracking = false;
  uint64_t start_s = 0;
  int64_t total_x = 0, total_y = 0;
};

// One lock for the engine: the worker's events, the timer's expiry and the
// configuration calls. Clicks are sent under it, so the key writes of one
// click never interleave with another's.
std::mutex nav_mu;
NavState nav;
MotionFilter filter;
// Set once create_timer succeeded on the active clock; fp_nav_set_clock clears it.
bool timer_exists = false;
// The single tap waiting for the timer: where it goes and when it is due.
fpNavKeySink* pending_hal = nullptr;
// Compared by on_timer_fire so that an expiry of an earlier arming does not send the new tap
// early.
uint64_t pending_due_ms = 0;

// ---- production clock ------------------------------------------------------

void on_timer_fire();

class RealClock final : public fpNavClock {
 public:
  uint64_t now_ms() override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Monotonic milliseconds, unaffected by wall-clock changes.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  }

  // Creates the timer once per clock; later calls return 0 and keep the first fire function.
  int create_timer(void (*fire)()) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (created_) return 0;
    fire_ = fire;
    int rc = start_timer();
    if (rc == 0) created_ = true;
    return rc;
  }

  // Relative one-shot arming that replaces any earlier one; 301 ms becomes 0 s and 301000000 ns.
  int arm_timer(uint32_t ms) override {
    itimerspec its{};
    its.it_value.tv_sec = ms / 1000;
    its.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    return settime(false, its);
  }

  // A zero absolute value disarms.
  int disarm_timer() override { return settime(true, itimerspec{}); }

  // Public so that timer_thread can reach it.
  void (*fire_)() = nullptr;

 private:
#ifndef FP_NAV_TIMERFD
  int start_timer() {
    sigevent sev{};
    // SIGEV_THREAD runs timer_thread on a library thread at each expiry.
    sev.sigev_notify = SIGEV_THREAD;
    sev.sigev_notify_function = timer_thread;
    sev.sigev_value.sival_ptr = nullptr;
    return timer_create(CLOCK_MONOTONIC, &sev, &timer_) == 0 ? 0 : -errno;
  }

  int settime(bool absolute, const itimerspec& its) {
    return timer_settime(timer_, absolute ? TIMER_ABSTIME : 0, &its, nullptr) == 0 ? 0 : -errno;
  }

  timer_t timer_{};
#else
  // ThreadSanitizer cannot follow the threads that the C library starts for
  // SIGEV_THREAD timers, so sanitizer builds run the same kernel timer as a
  // timerfd with an expiry thread of our own.
  int start_timer() {
    tfd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (tfd_ < 0) return -errno;
    pthread_t thread;
    int err = pthread_create(&thread, nullptr, expiry_loop, this);
    if (err != 0) {
      close(tfd_);
      tfd_ = -1;
      return -err;
    }
    pthread_detach(thread);
    return 0;
  }

  int settime(bool absolute, const itimerspec& its) {
    return timerfd_settime(tfd_, absolute ? TFD_TIMER_ABSTIME : 0, &its, nullptr) == 0 ? 0 : -errno;
  }

  // Never returns; a failed poll is simply retried.
  static void* expiry_loop(void* self) {
    auto* c = static_cast<RealClock*>(self);
    for (;;) {
      pollfd p{c->tfd_, POLLIN, 0};
      if (poll(&p, 1, -1) < 0) continue;
      uint64_t expiries;
      // One call of fire_ per successful read, however many expiries it counted.
      if (read(c->tfd_, &expiries, sizeof expiries) == sizeof expiries) c->fire_();
    }
    return nullptr;
  }

  int tfd_ = -1;
#endif

  std::mutex mu_;
  bool created_ = false;
};

RealClock& real_clock() {
  // Never destroyed: its timer may fire while the process exits.
  static RealClock* c = new RealClock;
  return *c;
}

std::atomic<fpNavClock*> active_clock{nullptr};

// A null active clock means the real one.
fpNavClock* clock_now() {
  fpNavClock* c = active_clock.load();
  return c != nullptr ? c : &real_clock();
}

// ---- engine ---------------------------------------------------------------

void click(fpNavKeySink* hal, int index) {
  // A press and then a release of the key at that index.
  if (hal == nullptr) return;
  hal->click_key(static_cast<unsigned>(gKeys[index]), 1);
  hal->click_key(static_cast<unsigned>(gKeys[index]), 0);
}

// Runs on the timer's thread and takes nav_mu, so it cannot interleave with an event in progress.
void on_timer_fire() {
  std::lock_guard<std::mutex> lock(nav_mu);
  if (pending_hal == nullptr) return;
  // An expiry that was already under way when the timer was armed again
  // belongs to the earlier arming: the new single tap is not due yet.
  if (clock_now()->now_ms() + 1 < pending_due_ms) return;
  fpNavKeySink* hal = pending_hal;
  pending_hal = nullptr;
  click(hal, kSingleTap);
}

// Single tap by rules 1 and 3: through the timer, or at once. False when the
// timer call failed and the event's processing ends.
bool send_single_tap(fpNavKeySink* hal, uint64_t now) {
  // In timer mode without a created timer nothing is clicked, and true is still returned.
  if (gesture_config.timer_single_tap == 1) {
    if (timer_exists) {
      // Window 300 gives a delay of 301 ms.
      const uint64_t delay = nav.double_tap_window + 1;
      pending_hal = hal;
      pending_due_ms = now + delay;
      // On failure the pending tap is cleared, so no later expiry clicks it.
      if (clock_now()->arm_timer(static_cast<uint32_t>(delay)) != 0) {
        pending_hal = nullptr;
        FP_LOGE("fail to timer_settime");
        return false;
      }
    }
  } else {
    click(hal, kSingleTap);
  }
  return true;
}

// False only when the disarm failed; the pending tap is cleared first either way.
bool cancel_pending_tap() {
  if (timer_exists && gesture_config.timer_single_tap == 1) {
    pending_hal = nullptr;
    if (clock_now()->disarm_timer() != 0) {
      FP_LOGE("fail to timer_settime");
      return false;
    }
  }
  return true;
}

// A tap is remembered only while double taps are enabled; otherwise on_up treats the time since
// the last tap as unbounded.
void set_last_tap(uint64_t now) {
  nav.has_last_tap = gesture_config.double_tap_enable != 0;
  nav.last_tap_time = nav.has_last_tap ? now : 0;
}

// Steps above accel_threshold grow by accel_factor beyond it, keeping the sign; then multiplier
// percent and sensitivity_key apply. Defaults, v = 50: 40 + 1 × 10 = 50, 50 × 200 / 100 = 100, ×
// 180 = 18000, which on_move reduces to 180. Even v = 1 gives 360, above the counting limit of
// 100.
int64_t scaled(int32_t v, uint16_t multiplier) {
  int64_t a = v;
  const int64_t thr = nav.accel_threshold;
  if (llabs(a) > thr) a = (a < 0 ? -1 : 1) * (thr + nav.accel_factor * (llabs(a) - thr));
  return (a * multiplier / 100) * nav.sensitivity_key;
}

// Thresholds are reloaded from the configuration at each touch-down, and all counts and sums
// restart.
void on_down(uint64_t now) {
  nav.down_time = now;
  nav.thr_right = gesture_config.right_threshold;
  nav.thr_left = gesture_config.left_threshold;
  nav.thr_up = gesture_config.up_threshold;
  nav.thr_down = gesture_config.down_threshold;
  nav.cnt_right = nav.cnt_left = nav.cnt_up = nav.cnt_down = 0;
  nav.gesture_up = nav.gesture_down = nav.gesture_left = nav.gesture_right = 0;
  nav.sum_y_all = nav.sum_x_counted = nav.sum_y_counted = 0;
  nav.gesture_state = gesture_config.move_enable != 0 ? kDownNoMotion : kTouching;
}

void on_move(int32_t x, int32_t y, uint64_t now, fpNavKeySink* hal) {
  const int64_t sx = scaled(x, nav.multiplier_x);
  const int64_t sy = scaled(y, nav.multiplier_y);
  const int64_t nx = sx / 100;
  const int64_t ny = sy / 100;
  nav.sum_y_all += ny;
  if (nav.gesture_state == kDownNoMotion) nav.gesture_state = kTouching;

  // Checked on each move from kTouching: once the touch has lasted g_long_press_timeout, one long
  // press is sent and the rest of the touch is ignored.
  if (static_cast<int64_t>(now - nav.down_time) >= g_long_press_timeout.load() &&
      gesture_config.long_press_enable != 0 && nav.gesture_state == kTouching) {
    click(hal, kLongPress);
    nav.gesture_state = kLongPressSent;
    return;
  }
  if (gesture_config.move_enable == 0 || nav.gesture_state == kLongPressSent) return;
  // Steps under 100 on both axes are not counted, but they still went into sum_y_all.
  if (llabs(sx) < 100 && llabs(sy) < 100) return;

  // Any x step under 100 counts as left, so sx = 0 with sy = 360 raises cnt_left.
  if (sx >= 100) {
    // A direction counts once its count passes its threshold; both horizontal thresholds then drop
    // to 0, so every later step counts at once.
    if (++nav.cnt_right > nav.thr_right) {
      nav.gesture_state = kDirectionSeen;
      nav.thr_left = nav.thr_right = 0;
      ++nav.gesture_right;
    }
  } else if (++nav.cnt_left > nav.thr_left) {
    nav.gesture_state = kDirectionSeen;
    nav.thr_left = nav.thr_right = 0;
    ++nav.gesture_left;
  }
  nav.sum_x_counted += nx;

  // The vertical side works the same way, and a counted step also resets both vertical counts.
  if (sy >= 100) {
    if (++nav.cnt_up > nav.thr_up) {
      nav.thr_up = nav.thr_down = 0;
      nav.gesture_state = kDirectionSeen;
      nav.cnt_up = nav.cnt_down = 0;
      ++nav.gesture_up;
    }
  } else if (++nav.cnt_down > nav.thr_down) {
    nav.gesture_state = kDirectionSeen;
    nav.thr_down = 0;
    nav.cnt_up = nav.cnt_down = 0;
    ++nav.gesture_down;
  }
  nav.sum_y_counted += ny;
}

void on_swipe(fpNavKeySink* hal) {
  // Displacement mode compares the counted sums; a tie goes to the vertical axis, and y = 0 gives
  // down.
  if (gesture_config.decide_by_displacement == 1) {
    const int64_t x = nav.sum_x_counted;
    const int64_t y = nav.sum_y_counted;
    if (llabs(x) > llabs(y)) click(hal, x >= 1 ? kRight : kLeft);
    else click(hal, y >= 1 ? kUp : kDown);
    return;
  }
  const int32_t up = nav.gesture_up, down = nav.gesture_down;
  // Example: up 2, down 1 gives 3 counts and up wins; up 2, down 0 needs sum_y_all of at least 2.
  // A vertical and a horizontal click can both come from one swipe.
  if (up > down && up + down >= 3) click(hal, kUp);
  else if (down > up && up + down >= 3) click(hal, kDown);
  else if (up >= 2 && nav.sum_y_all >= 2) click(hal, kUp);
  else if (down >= 2 && nav.sum_y_all <= -2) click(hal, kDown);
  // A horizontal click needs a lead of at least 2 counts.
  if (nav.gesture_left > nav.gesture_right + 1) click(hal, kLeft);
  else if (nav.gesture_right > nav.gesture_left + 1) click(hal, kRight);
}

void on_up(uint64_t now, fpNavKeySink* hal) {
  // Without an earlier tap the time since it is unbounded.
  const int64_t t = nav.has_last_tap ? static_cast<int64_t>(now - nav.last_tap_time) : std::numeric_limits<int64_t>::max();
  const int64_t d = static_cast<int64_t>(now - nav.down_time);
  const int64_t window = static_cast<int64_t>(nav.double_tap_window);

  // The branches are tried in order. A tap after the double-tap window is a single tap.
  if (nav.gesture_state == kTouching && gesture_config.single_tap_enable != 0 && t > window) {
    if (send_single_tap(hal, now)) set_last_tap(now);
  } else if (nav.gesture_state == kTouching && gesture_config.double_tap_enable != 0 &&
             t > g_double_tap_mintime.load() && t < g_double_tap_timeout.load()) {
    if (!cancel_pending_tap()) return;
    click(hal, kDoubleTap);
    nav.has_last_tap = false;
    nav.last_tap_time = 0;
  } else if (d < g_tap_timeout.load()) {
    if (send_single_tap(hal, now)) set_last_tap(now);
  } else if (nav.gesture_state == kDirectionSeen) {
    if (!cancel_pending_tap()) return;
    on_swipe(hal);
  }
}

void dispatch_locked(int32_t x, int32_t y, int32_t status, fpNavKeySink* hal) {
  // One clock reading serves the whole event.
  const uint64_t now = clock_now()->now_ms();
  switch (status) {
    case NAV_EVENT_DOWN:
      on_down(now);
      break;
    case NAV_EVENT_MOVE:
      on_move(x, y, now, hal);
      break;
    case NAV_EVENT_UP:
      on_up(now, hal);
      break;
    // Any other status, NAV_EVENT_IGNORED included, changes nothing.
    default:
      break;
  }
}

}  // namespace

gesture_config_t gesture_config = kDefaultConfig;

// Disarms and forgets the old timer and any held tap, so the next event creates a timer on the new
// clock. Returns the previous clock, or nullptr when that was the real one.
fpNavClock* fp_nav_set_clock(fpNavClock* clock) {
  std::lock_guard<std::mutex> lock(nav_mu);
  fpNavClock* previous = clock_now();
  if (timer_exists) previous->disarm_timer();
  timer_exists = false;
  pending_hal = nullptr;
  active_clock.store(clock);
  return previous == &real_clock() ? nullptr : previous;
}

// Restores the tuning values; the window changes only while double taps are enabled, and a
// negative window becomes 0.
void init_enhanced_navi_setting() {
  std::lock_guard<std::mutex> lock(nav_mu);
  nav.multiplier_x = 200;
  nav.multiplier_y = 200;
  nav.sensitivity_key = 180;
  nav.accel_factor = 1;
  nav.accel_threshold = 40;
  if (gesture_config.double_tap_enable != 0) {
    nav.double_tap_window = static_cast<uint64_t>(gesture_config.double_tap_window < 0 ? 0 : gesture_config.double_tap_window);
  }
}

void process_navi_event(int32_t sum_x, int32_t sum_y, int32_t status, fpNavKeySink* hal) {
  std::lock_guard<std::mutex> lock(nav_mu);
  // The timer is created at the first event that needs it; after a failure the next event tries
  // again.
  if (gesture_config.timer_single_tap == 1 && !timer_exists) {
    if (clock_now()->create_timer(on_timer_fire) == 0) timer_exists = true;
    else FP_LOGE("fp_nav fail to timer_create");
  }
  // The filter counts whole seconds.
  const uint64_t now_s = clock_now()->now_ms() / 1000;
  if (status == NAV_EVENT_DOWN) {
    filter.tracking = true;
    filter.start_s = now_s;
    filter.total_x = filter.total_y = 0;
  }
  if (filter.tracking) {
    filter.total_x += sum_x;
    filter.total_y += sum_y;
    // Outside a radius of 10 around the touch-down point (compared without
    // squaring first, so that large totals cannot overflow).
    const bool left_radius = llabs(filter.total_x) > 10 || llabs(filter.total_y) > 10 ||
                             filter.total_x * filter.total_x + filter.total_y * filter.total_y > 100;
    if (left_radius) {
      filter.tracking = false;
      filter.total_x = filter.total_y = 0;
    } else if (now_s - filter.start_s > 200) {
      filter.tracking = false;
      filter.total_x = filter.total_y = 0;
      status = NAV_EVENT_IGNORED;
    }
  }
  dispatch_locked(sum_x, sum_y, status, hal);
}

// Skips the filter and the timer creation.
void dispatch_move_event(int32_t x, int32_t y, int32_t status, fpNavKeySink* hal) {
  std::lock_guard<std::mutex> lock(nav_mu);
  dispatch_locked(x, y, status, hal);
}

// Entry point of the SIGEV_THREAD timer.
void timer_thread(union sigval) {
  // The value carries nothing: the pending tap names its device, which may
  // have been closed since the timer was created.
  if (real_clock().fire_ != nullptr) real_clock().fire_();
}

// Bits 0 to 3, any of them, enable moves; bit 4 single tap, bit 5 double tap, bit 6 long press.
// Mask 0x31 enables moves, single and double taps.
int32_t nav_event_configure_dynamic(int32_t mask) {
  std::lock_guard<std::mutex> lock(nav_mu);
  gesture_config.single_tap_enable = (mask >> 4) & 1;
  gesture_config.double_tap_enable = (mask >> 5) & 1;
  gesture_config.long_press_enable = (mask >> 6) & 1;
  gesture_config.move_enable = (mask & 0x0F) != 0 ? 1 : 0;
  return 0;
}

// Takes no lock; the clock pointer is atomic.
uint64_t get_jiffiess_ms() { return clock_now()->now_ms(); }

void nav_time_update(uint64_t ms) {
  std::lock_guard<std::mutex> lock(nav_mu);
  nav.loop_time = ms;
}

uint64_t nav_time_get() {
  std::lock_guard<std::mutex> lock(nav_mu);
  return nav.loop_time;
}

// Sends the code as given, without the gKeys lookup.
void report_key_event(int32_t code, fpNavKeySink* hal) {
  if (hal == nullptr) return;
  std::lock_guard<std::mutex> lock(nav_mu);
  hal->click_key(static_cast<unsigned>(code), 1);
  hal->click_key(static_cast<unsigned>(code), 0);
}

// Returns the vorantis_key_event value; 0 for an unknown code, which is not one of its values.
int32_t nav_key_switch(int32_t keycode) {
  switch (keycode) {
    case 28:
      return 10;
    case 103:
      return 6;
    case 105:
      return 9;
    case 106:
      return 8;
    case 108:
      return 7;
    default:
      FP_LOGE("fp_nav keycode:%d unknow!", keycode);
      return 0;
  }
}

// Drops only a tap held for this sink, and disarms the timer for it.
void nav_device_closed(fpNavKeySink* hal) {
  std::lock_guard<std::mutex> lock(nav_mu);
  if (pending_hal != nullptr && pending_hal == hal) {
    pending_hal = nullptr;
    if (timer_exists) clock_now()->disarm_timer();
  }
}

// A snapshot taken under the lock.
nav_counters_t nav_get_counters() {
  std::lock_guard<std::mutex> lock(nav_mu);
  return nav_counters_t{nav.gesture_up, nav.gesture_down, nav.gesture_left, nav.gesture_right, nav.gesture_state};
}

void fp_nav_reset() {
  std::lock_guard<std::mutex> lock(nav_mu);
  // timer_exists is kept, so the created timer is used again.
  if (timer_exists) clock_now()->disarm_timer();
  pending_hal = nullptr;
  gesture_config = kDefaultConfig;
  g_tap_timeout = 100;
  g_double_tap_mintime = 40;
  g_double_tap_timeout = 300;
  g_long_press_timeout = 500;
  nav = NavState{};
  filter = MotionFilter{};
}
