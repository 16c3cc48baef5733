// The daemon facade: the single entry object of the HAL library. The HAL
// module and the JNI front end each hold one. Every operation enters on the
// caller's thread under one mutex; long operations (enrol, authenticate,
// remove, enumerate, finger-detect test) stop whatever the worker runs and
// become its next one-shot task, short ones run on the caller's thread while
// the worker is held idle. Results leave through `notify` on the worker,
// except the cancel message, which goes out on the caller's thread.
//
// An operation entered from inside a notify callback (on the worker, or the
// cancel message on the caller's thread) would wait for itself: it returns
// FP_HAL_IN_CALLBACK (EDEADLK) instead (`pre_enroll` 0: no challenge).
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "fpTac_impl.h"
#include "fp_hal_session.h"
#include "fp_hal_status.h"
#include "fp_tool_service.h"
#include "fpworker.h"
#include "hardware/fingerprint.h"

// The facade's callback: the message and the JNI environment of the thread
// that delivers it (null outside the JNI mode).
typedef void (*fp_daemon_notify_t)(const fingerprint_msg_t* msg, void* env);

// The running task as getMode reports it (fp_status): the framework's
// enrolment, its authentication, or anything else.
enum { FP_STATUS_IDLE = 0, FP_STATUS_ENROLL = 1, FP_STATUS_AUTHENTICATE = 2 };
int32_t fp_status_of(fp_operation op);

class fpDameonImpl {
 public:
  // `java_vm`: null in the HAL mode, the saved Java VM in the JNI mode.
  // `make_tool_service` makes the tool service that open starts in the
  // normal mode (fp_create_tool_service of hal/tool_services for the library; none
  // without it).
  explicit fpDameonImpl(void* java_vm, fp_proxy_factory make_proxy = nullptr,
                        fp_tool_service_factory make_tool_service = nullptr);
  virtual ~fpDameonImpl();
  fpDameonImpl(const fpDameonImpl&) = delete;
  fpDameonImpl& operator=(const fpDameonImpl&) = delete;

  // Part of the HAL's counting allocator; null when it fails.
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  // Whether construction got its worker thread and operation layer; without
  // them open_hal fails.
  bool usable() const;

  // Non-zero on success; 0 when the trusted application, the build check or
  // the worker failed (the facade stays for its owner to delete).
  int32_t open_hal();
  int32_t close_hal();

  // Task operations: 0 once the worker has taken the task.
  int32_t enroll(const hw_auth_token_t* token, int32_t gid, int32_t timeout);
  int32_t authenticate(uint64_t operation_id, int32_t gid);
  int32_t delete_fid(int32_t gid, int32_t fid);
  int32_t enumerate();
  int32_t finger_detect(fp_finger_detect_cb callback);

  // Synchronous operations.
  uint64_t pre_enroll();
  int32_t post_enroll();
  uint64_t get_authenticator_id();
  int32_t get_enrolled_fids(int32_t* fids, int32_t max, int32_t* count);
  int32_t set_active_group(int32_t gid, const char* path);
  int32_t push_gain_shift_pixctl(int32_t gain, int32_t shift, int32_t pixctl, uint8_t* buffer, int32_t size);
  int32_t deep_sleep();
  int32_t service_control(int32_t id, int32_t value);
  int32_t cancel();

  void set_notify(fp_daemon_notify_t callback);
  // The only way messages leave the library.
  void notify(const fingerprint_msg_t* msg);

  // The stop handshake: raise the proxy's stop flag on behalf of `origin`,
  // wait until the worker is idle, lower the flag. The running operation
  // ends unless it lets a stop of that origin pass (fp_operation_stops_for:
  // a tool's stop lets the framework's removal or enumeration finish first).
  // The caller holds the mutex.
  int32_t goto_idle(fp_stop_origin origin = fp_stop_origin::framework);
  int32_t resume_thread();
  void lock_mutex();
  void unlock_mutex();
  int32_t get_fp_status() const { return fp_status_of(session_.operation()); }
  fp_operation operation() const { return session_.operation(); }
  fpHalSession& session() { return session_; }

  // Installs a tool service's task `fn(arg)` as the worker's next one-shot
  // task, run as the operation `tool` (the caller holds the mutex with the
  // worker stopped, and resumes it).
  void set_tool_task(thread_task_fn fn, void* arg);

  // The navigation loop as the worker's default task when `on`, else none.
  // The caller holds the mutex with the worker idle.
  void set_navigation(bool on);

  thread_task* worker() { return worker_; }
  fpTacImpl* tac() { return tac_; }
  // The tool service that open started, or null: the socket service or the
  // sidecar bridge.
  fpToolService* extension() { return extension_.load(); }
  fpToolService* bridge() { return bridge_.load(); }

  // Whether this thread is inside a notify callback of any facade.
  static bool in_callback();

 private:
  static void enroll_function(void* self);
  static void authenticate_function(void* self);
  static void remove_function(void* self);
  static void enumerate_function(void* self);
  static void finger_detect_function(void* self);
  static void navigation(void* self);
  static void tool_function(void* self);

  // Starts the tool service the configuration asks for, unless one runs
  // (mutex held).
  void start_tool_service();
  // Installs `task` as the operation `op` (the worker was stopped under the
  // mutex), lets the worker run it and releases the mutex. The operation is
  // the running one from the moment it is installed: whoever stops the
  // worker before the task began must also end it for the framework.
  int32_t run_task(thread_task_fn task, fp_operation op);
  // Runs `op`'s body on the worker as the running operation.
  template <class Body>
  void run_as(fp_operation op, Body body);
  // Runs `call` on this thread under the mutex with the worker held idle.
  template <class Call>
  auto with_worker_idle(Call call) {
    lock_mutex();
    goto_idle();
    auto result = call();
    resume_thread();
    unlock_mutex();
    return result;
  }
  // The JNI environment of the calling thread (the worker's on the worker).
  void* env_of_this_thread();
  void deliver(const fingerprint_msg_t* msg, void* env);

  hw_auth_token_t token_{};
  int32_t gid_ = 0;
  int32_t fid_ = 0;
  int32_t timeout_ = 0;
  uint64_t operation_id_ = 0;
  fpHalSession session_;
  fpTacImpl* tac_ = nullptr;
  std::atomic<fp_daemon_notify_t> notify_{nullptr};
  fp_finger_detect_cb finger_detect_cb_ = nullptr;
  thread_task_fn tool_fn_ = nullptr;
  void* tool_arg_ = nullptr;
  thread_task* worker_ = nullptr;
  fp_tool_service_factory make_tool_service_;
  std::atomic<fpToolService*> bridge_{nullptr};
  std::atomic<fpToolService*> extension_{nullptr};
  void* java_vm_;
  pthread_mutex_t mutex_;
};

// Library version and builder tag that the facade logs at creation.
extern "C" const char fp_hal_version[];
extern "C" const char fp_hal_builder[];

// The facade's hook for every token the proxy parses: returns its argument.
extern "C" hw_auth_token_t LOGD_HAT(hw_auth_token_t token);
