// A queue of tasks run one at a time, in order, on a thread of their own.
//
// The runner's thread keeps the queue alive by itself: a runner destroyed
// with tasks waiting lets them run to the end, and a task that drops the last
// reference to the runner's owner (destroying the runner on the runner's own
// thread) does not wait for itself.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace android::hardware::details {

class TaskRunner {
 public:
  using Task = std::function<void()>;

  TaskRunner();
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Creates the queue, holding at most `limit` waiting tasks, and its thread.
  void start(size_t limit);
  // Queues a task; false when there is no queue, the task is empty or
  // `limit` tasks wait already (the task is dropped).
  bool push(const Task& task);

 private:
  struct State;
  std::shared_ptr<State> mState;
};

}  // namespace android::hardware::details
