// The single worker thread of a daemon facade. Every long operation runs on
// it as a one-shot task; between operations it runs the default task (the
// navigation loop when navigation is on). The owner drives it by a
// pause/resume handshake: make the running task return (the proxy's stop
// flag), pause_thread, install the next task, resume_thread.
#pragma once

#include <cstdint>
#include <pthread.h>

typedef void (*thread_task_fn)(void* arg);

// How the worker attaches itself to a Java VM (the JNI front end installs
// these; without them a worker given a VM runs without a JNI environment).
struct thread_task_jvm_ops {
  int (*attach)(void* java_vm, void** env);  // 0 on success
  void (*detach)(void* java_vm);
  // The environment of the calling thread when it is attached (0), for
  // messages delivered on other threads than the worker.
  int (*get_env)(void* java_vm, void** env);
};
void thread_task_set_jvm_ops(const thread_task_jvm_ops* ops);
const thread_task_jvm_ops* thread_task_get_jvm_ops(void);

class thread_task {
 public:
  enum State : int32_t { kExit = 0, kIdle = 1, kRun = 2 };

  explicit thread_task(void* java_vm);
  virtual ~thread_task();
  thread_task(const thread_task&) = delete;
  thread_task& operator=(const thread_task&) = delete;

  // 0 when the thread runs, else the error of its creation: the creator
  // must check it (a worker without a thread runs nothing).
  int start_result() const { return start_error_; }

  // Stores the one-shot task (run once by the worker after the next resume);
  // does not wake the worker. A second call before the resume replaces it.
  void set_thread_task(thread_task_fn fn, void* arg);
  // Stores the default task; null clears it.
  void set_thread_default_task(thread_task_fn fn, void* arg);
  // Whether a default task is set.
  bool has_default_task();
  // Returns when the worker is idle. It does not interrupt a running task:
  // the caller first makes it return. 0, or -3 (ESRCH) without a thread.
  int pause_thread();
  // Lets the worker run; returns once it has taken the one-shot task
  // installed before. 0, or -3 (ESRCH) without a thread.
  int resume_thread();
  bool is_thread_idle();
  // The requested state (kExit, kIdle or kRun), for diagnostics.
  int32_t state();
  // The worker's JNI environment (null without a VM or before it attached).
  void* jni_env();
  // Whether the caller is the worker thread itself.
  bool on_worker_thread() const;

  // Makes the next worker creation in this process fail with `err` (tests).
  static void fail_next_start(int err);

 private:
  static void* task_function(void* self);
  void run();

  thread_task_fn default_fn_ = nullptr;
  void* default_arg_ = nullptr;
  void* java_vm_;
  void* jni_env_ = nullptr;
  thread_task_fn task_fn_ = nullptr;
  void* task_arg_ = nullptr;
  int32_t state_ = kIdle;
  pthread_mutex_t mutex_;
  pthread_t thread_{};
  bool thread_started_ = false;
  int start_error_ = 0;
  bool idle_ = true;
  bool acknowledged_ = false;
  pthread_cond_t cond_;
};
