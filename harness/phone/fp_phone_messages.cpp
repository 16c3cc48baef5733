/*
 * Provides the framework side and the user side around the HAL for a program. One process-wide
 * queue, guarded by a mutex, collects every message given to fp_phone_notify.
 * fp_phone_take_messages drains it, and fp_phone_wait_message consumes it up to the first message
 * that matches. The user side polls the simulator until detection is armed, then places a finger
 * with a pose built from the simulator's defaults.
 */
#include "fp_phone_messages.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "sim/fp_sim.h"

namespace {

struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<fingerprint_msg_t> msgs;
};

Queue& queue() {
  // Never destroyed: the HAL's threads may still deliver while the process ends.
  static Queue* q = new Queue;
  return *q;
}

}  // namespace

void fp_phone_notify(const fingerprint_msg_t* msg) {
  Queue& q = queue();
  {
    std::lock_guard<std::mutex> lock(q.mu);
    q.msgs.push_back(*msg);
  }
  // Notifies after the lock is released, so woken waiters do not block at once on the mutex.
  q.cv.notify_all();
}

std::vector<fingerprint_msg_t> fp_phone_take_messages() {
  Queue& q = queue();
  std::lock_guard<std::mutex> lock(q.mu);
  std::vector<fingerprint_msg_t> out(q.msgs.begin(), q.msgs.end());
  q.msgs.clear();
  return out;
}

bool fp_phone_wait_message(const std::function<bool(const fingerprint_msg_t&)>& match,
                           std::chrono::milliseconds timeout, std::vector<fingerprint_msg_t>* seen) {
  Queue& q = queue();
  std::unique_lock<std::mutex> lock(q.mu);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Messages before the match are consumed and kept only in `seen`; messages after the match
    // stay queued.
    while (!q.msgs.empty()) {
      fingerprint_msg_t m = q.msgs.front();
      q.msgs.pop_front();
      if (seen != nullptr) seen->push_back(m);
      if (match(m)) return true;
    }
    // A timeout that races with a new message still drains the queue once more. If nothing there
    // matches, the next wait_until times out at once and the call returns false; spurious wakeups
    // simply loop.
    if (q.cv.wait_until(lock, deadline) == std::cv_status::timeout && q.msgs.empty()) return false;
  }
}

bool fp_phone_wait_armed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fp_sim_detect_armed() == 0) {
    // The deadline is checked only after a probe, so a zero timeout still probes once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Polls every 2 ms, since armed detection is only probed and never signalled.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int fp_phone_place(uint32_t seed, int32_t x_um, int32_t y_um, uint32_t touch) {
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  pose.x_um = x_um;
  pose.y_um = y_um;
  pose.touch_seed = touch;
  return fp_sim_place_finger(seed, &pose);
}
