/*
 * Runs tasks one at a time on a detached worker thread that shares a State with the TaskRunner
 * through a shared_ptr. The worker can therefore outlive its owner: the destructor only marks
 * ownerGone, and the thread runs what is left in the queue before exiting. start must be called
 * before push; until then push refuses every task.
 */
#include "hidl/task_runner.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace android::hardware::details {

struct TaskRunner::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Task> queue;
  size_t limit = 0;
  bool ownerGone = false;
};

TaskRunner::TaskRunner() = default;

TaskRunner::~TaskRunner() {
  if (mState == nullptr) return;
  std::lock_guard<std::mutex> lock(mState->mu);
  mState->ownerGone = true;
  mState->cv.notify_one();
}

void TaskRunner::start(size_t limit) {
  // A second start keeps the first worker and ignores the new limit.
  if (mState != nullptr) return;
  auto state = std::make_shared<State>();
  state->limit = limit;
  mState = state;
  std::thread([state] {
    std::unique_lock<std::mutex> lock(state->mu);
    for (;;) {
      state->cv.wait(lock, [&] { return !state->queue.empty() || state->ownerGone; });
      if (state->queue.empty()) return;  // owner gone and nothing left to run
      Task task = std::move(state->queue.front());
      state->queue.pop_front();
      // The task runs unlocked, so push can queue more work while it runs.
      lock.unlock();
      task();
      task = nullptr;  // whatever the task held goes before the next one runs
      lock.lock();
    }
  }).detach();
}

bool TaskRunner::push(const Task& task) {
  if (mState == nullptr || task == nullptr) return false;
  std::lock_guard<std::mutex> lock(mState->mu);
  // The queue holds at most limit tasks; with a limit of 0 nothing is ever queued and push always
  // returns false.
  bool queued = mState->queue.size() < mState->limit;
  if (queued) mState->queue.push_back(task);
  mState->cv.notify_one();
  return queued;
}

}  // namespace android::hardware::details
