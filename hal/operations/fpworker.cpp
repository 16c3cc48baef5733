/*
 * Runs one worker pthread that a single mutex and one condition variable drive in both directions.
 * The loop marks itself idle and waits until `state_` is kRun, acknowledges, runs the stored
 * one-shot task once outside the lock, then runs the default task if nobody paused it meanwhile,
 * and returns to idle. `state_` holds the owner's request, `idle_` tells whether the loop is
 * waiting, and `acknowledged_` lets `resume_thread` know the task was taken. The destructor
 * requests kExit and joins the thread.
 */
#include "fpworker.h"

#include <atomic>
#include <cerrno>

#include "fp_log.h"

namespace {

// Process-wide, and each worker reads it once when its thread starts, so installing ops later
// leaves running workers without a JNI environment.
std::atomic<const thread_task_jvm_ops*> jvm_ops{nullptr};
// Consumed by `exchange(0)` in the next constructor, so exactly one creation fails per call of
// `fail_next_start`.
std::atomic<int> fail_next_start_err{0};

}  // namespace

void thread_task_set_jvm_ops(const thread_task_jvm_ops* ops) { jvm_ops.store(ops); }

const thread_task_jvm_ops* thread_task_get_jvm_ops(void) { return jvm_ops.load(); }

void thread_task::fail_next_start(int err) { fail_next_start_err.store(err); }

thread_task::thread_task(void* java_vm) : java_vm_(java_vm) {
  pthread_cond_init(&cond_, nullptr);
  pthread_mutex_init(&mutex_, nullptr);
  state_ = kIdle;
  idle_ = true;
  int err = fail_next_start_err.exchange(0);
  if (err == 0) err = pthread_create(&thread_, nullptr, task_function, this);
  // `thread_started_` stays false, so pause and resume return -ESRCH and the destructor skips the
  // join.
  if (err != 0) {
    FP_LOGE("fpworker  %s pthread_create failed %i\n", "thread_task::thread_task(void *)", err);
    start_error_ = err;
    return;
  }
  thread_started_ = true;
}

thread_task::~thread_task() {
  FP_LOGD("fpworker  ~thread_task invoked\n");
  // The loop sees kExit either while it waits or when the current task returns; the join blocks
  // until any running task has returned.
  pthread_mutex_lock(&mutex_);
  state_ = kExit;
  pthread_cond_broadcast(&cond_);
  pthread_mutex_unlock(&mutex_);
  if (thread_started_) pthread_join(thread_, nullptr);
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&mutex_);
}

// The loop clears `task_fn_` when it takes it, so an installed task runs once per resume.
void thread_task::set_thread_task(thread_task_fn fn, void* arg) {
  FP_LOGD("fpworker  set_thread_task invoked func addr = %p", reinterpret_cast<void*>(fn));
  pthread_mutex_lock(&mutex_);
  task_fn_ = fn;
  task_arg_ = arg;
  pthread_mutex_unlock(&mutex_);
}

void thread_task::set_thread_default_task(thread_task_fn fn, void* arg) {
  FP_LOGD("fpworker  set_thread_default_task invoked, func addr = %p", reinterpret_cast<void*>(fn));
  pthread_mutex_lock(&mutex_);
  default_fn_ = fn;
  default_arg_ = arg;
  pthread_mutex_unlock(&mutex_);
}

bool thread_task::has_default_task() {
  pthread_mutex_lock(&mutex_);
  bool set = default_fn_ != nullptr;
  pthread_mutex_unlock(&mutex_);
  return set;
}

// `idle_` is set only at the top of the loop, so this waits for both the one-shot and the default
// task to return.
int thread_task::pause_thread() {
  if (!thread_started_) return -ESRCH;
  pthread_mutex_lock(&mutex_);
  // An exit request is never turned back into a pause.
  if (state_ != kExit) state_ = kIdle;
  while (!idle_) pthread_cond_wait(&cond_, &mutex_);
  pthread_mutex_unlock(&mutex_);
  return 0;
}

int thread_task::resume_thread() {
  if (!thread_started_) return -ESRCH;
  pthread_mutex_lock(&mutex_);
  if (state_ == kExit) {
    pthread_mutex_unlock(&mutex_);
    return -ESRCH;
  }
  state_ = kRun;
  // One condition carries every signal in both directions: wake all waiters
  // and let each re-check its own predicate.
  pthread_cond_broadcast(&cond_);
  while (!acknowledged_ && state_ != kExit) pthread_cond_wait(&cond_, &mutex_);
  // Reset so the next resume waits for a fresh acknowledgment.
  acknowledged_ = false;
  pthread_mutex_unlock(&mutex_);
  return 0;
}

bool thread_task::is_thread_idle() {
  pthread_mutex_lock(&mutex_);
  bool idle = idle_;
  pthread_mutex_unlock(&mutex_);
  return idle;
}

int32_t thread_task::state() {
  pthread_mutex_lock(&mutex_);
  int32_t s = state_;
  pthread_mutex_unlock(&mutex_);
  return s;
}

void* thread_task::jni_env() {
  pthread_mutex_lock(&mutex_);
  void* env = jni_env_;
  pthread_mutex_unlock(&mutex_);
  return env;
}

// `thread_` is only compared when creation succeeded.
bool thread_task::on_worker_thread() const { return thread_started_ && pthread_equal(pthread_self(), thread_) != 0; }

void* thread_task::task_function(void* self) {
  static_cast<thread_task*>(self)->run();
  return nullptr;
}

void thread_task::run() {
  FP_LOGD("task_function running . . .");
  const thread_task_jvm_ops* ops = jvm_ops.load();
  bool attached = false;
  if (java_vm_ != nullptr) {
    void* env = nullptr;
    // On failure the worker runs anyway, and `jni_env()` stays null.
    if (ops == nullptr || ops->attach == nullptr || ops->attach(java_vm_, &env) != 0) {
      FP_LOGE("fpworker  worker thread attach jvm failed");
    } else {
      attached = true;
      pthread_mutex_lock(&mutex_);
      jni_env_ = env;
      pthread_mutex_unlock(&mutex_);
      FP_LOGD("fpworker  worker thread attach jvm succeed");
    }
  } else {
    FP_LOGD("fpworker  jvm_ptr is null");
  }

  pthread_mutex_lock(&mutex_);
  for (;;) {
    // The broadcast wakes `pause_thread` waiters.
    idle_ = true;
    pthread_cond_broadcast(&cond_);
    while (state_ != kRun) {
      if (state_ == kExit) {
        pthread_mutex_unlock(&mutex_);
        if (attached && ops->detach != nullptr) ops->detach(java_vm_);
        FP_LOGD("fpworker  worker thread exit");
        return;
      }
      pthread_cond_wait(&cond_, &mutex_);
    }
    idle_ = false;
    acknowledged_ = true;
    pthread_cond_broadcast(&cond_);

    // The task runs unlocked, so pause, resume and set calls from other threads do not block on
    // it.
    thread_task_fn fn = task_fn_;
    void* arg = task_arg_;
    task_fn_ = nullptr;
    pthread_mutex_unlock(&mutex_);
    if (fn != nullptr) fn(arg);

    pthread_mutex_lock(&mutex_);
    thread_task_fn default_fn = default_fn_;
    void* default_arg = default_arg_;
    // `s` is the state as the task ended: resume sets kRun, and if no pause came the default task
    // (navigation) runs; a `pause_thread` during the task leaves kIdle, so the loop goes straight
    // to idle.
    const int32_t s = state_;
    // The task's end never overwrites an exit request.
    if (state_ != kExit) state_ = kIdle;
    // `state_` is already kIdle here, so the default task runs once per resume and the loop waits
    // after it returns; it must return on its own when paused.
    if (default_fn != nullptr && s == kRun) {
      pthread_mutex_unlock(&mutex_);
      FP_LOGD("fpworker  navigator task start");
      default_fn(default_arg);
      pthread_mutex_lock(&mutex_);
    }
  }
}
