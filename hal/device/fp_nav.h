// The navigation gesture engine: turns the navigation loop's touch-down,
// motion and lift events into key clicks (four directions, single tap,
// double tap, long press). A single tap can be confirmed by a timer after the
// double-tap window, so that a double tap does not also send a single tap.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>

// Where the engine sends its keys: the device-node wrapper implements it
// (a click is click_key(code, 1) then click_key(code, 0)).
class fpNavKeySink {
 public:
  virtual int click_key(unsigned key, int value) = 0;

 protected:
  virtual ~fpNavKeySink() = default;
};

// Time and the confirmation timer of the engine. The production clock is
// CLOCK_MONOTONIC with a POSIX timer (SIGEV_THREAD) whose expiry runs on a
// thread of its own; tests install a scripted one.
class fpNavClock {
 public:
  virtual ~fpNavClock() = default;
  // Monotonic milliseconds.
  virtual uint64_t now_ms() = 0;
  // Creates the one confirmation timer; each expiry calls fire(). 0 or -errno.
  virtual int create_timer(void (*fire)()) = 0;
  // Arms it once, `ms` from now (re-arming replaces the pending expiry). 0 or -errno.
  virtual int arm_timer(uint32_t ms) = 0;
  virtual int disarm_timer() = 0;
};

// Installs `clock` (null: the production clock) and forgets the timer of the
// previous one. Only while no event is being processed. Returns the previous.
fpNavClock* fp_nav_set_clock(fpNavClock* clock);

// Event statuses of the navigation loop.
enum {
  NAV_EVENT_DOWN = 1,
  NAV_EVENT_UP = 2,
  NAV_EVENT_IGNORED = 4,
  NAV_EVENT_MOVE = 5,
};

struct gesture_config_t {
  int32_t move_enable;             // 1
  int32_t long_press_enable;       // 1
  int32_t double_tap_enable;       // 1
  int32_t long_press_time;         // 500, not used by the decisions
  int32_t double_tap_window;       // 300 ms
  int32_t single_tap_enable;       // 1
  int32_t up_threshold;            // 2
  int32_t down_threshold;          // 2
  int32_t left_threshold;          // 2
  int32_t right_threshold;         // 2
  int32_t decide_by_displacement;  // 1
  int32_t timer_single_tap;        // 1: single taps are sent by the timer after the window
};
extern gesture_config_t gesture_config;

void init_enhanced_navi_setting();
void process_navi_event(int32_t sum_x, int32_t sum_y, int32_t status, fpNavKeySink* hal);
void dispatch_move_event(int32_t x, int32_t y, int32_t status, fpNavKeySink* hal);
// The confirmation timer's expiry: sends the pending single tap.
void timer_thread(union sigval value);
// Bits 0-3 move, 4 single tap, 5 double tap, 6 long press. Returns 0.
int32_t nav_event_configure_dynamic(int32_t mask);
// Monotonic milliseconds of the engine's clock.
uint64_t get_jiffiess_ms();
void nav_time_update(uint64_t ms);
uint64_t nav_time_get();
void report_key_event(int32_t code, fpNavKeySink* hal);
int32_t nav_key_switch(int32_t keycode);

// The device behind `hal` is going away: a pending single tap for it is
// dropped and, once this returns, no timer expiry clicks into it. The device
// node calls it before it deletes itself.
void nav_device_closed(fpNavKeySink* hal);

// Gesture counters of the current touch (for tests and diagnostics).
struct nav_counters_t {
  int32_t up, down, left, right;
  uint32_t gesture_state;
};
nav_counters_t nav_get_counters();

// Back to the power-on state: defaults of the configuration, timings and
// gesture state; no pending tap.
void fp_nav_reset();
