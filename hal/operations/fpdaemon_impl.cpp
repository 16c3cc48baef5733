/*
 * Implements the daemon facade. Each framework call takes the facade mutex, stops whatever the
 * worker thread runs through the stop handshake, stores its arguments in members, and installs a
 * task that runs one flow of the operation layer; then it resumes the worker and releases the
 * mutex. Short calls run on the caller's thread while the worker is held idle. Messages from the
 * flows come back through notify, which counts callback depth per thread, so a facade call made
 * from inside a callback is refused rather than left waiting on itself. The destructor tears down
 * the tool services, then the worker, then the layer.
 */
#include "fp_hal_status.h"
#include "fpdaemon_impl.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "fp/devroot.h"
#include "fp_config.h"
#include "fp_hal_flags.h"
#include "fp_log.h"
#include "fp_new.h"
#include "jni_util.h"

extern "C" const char fp_hal_version[] = "V1.4.3-M171102-C: Dec 29 2017 15:59:57";
extern "C" const char fp_hal_builder[] = "berrat";

extern "C" hw_auth_token_t LOGD_HAT(hw_auth_token_t token) { return token; }

namespace {

// Depth of notify callbacks on this thread: an operation entered from one
// would wait for the thread that is running it.
thread_local int t_in_callback = 0;

// The largest user id of the framework: uids are the user id times 100000
// plus the app id, in 32 bits.
constexpr int32_t kMaxGroupId = 0x7FFFFFFF / 100000;

}  // namespace

// The facade's entry points check this before taking the mutex, because goto_idle from inside a
// callback would wait for the thread delivering it.
bool fpDameonImpl::in_callback() { return t_in_callback > 0; }

// Only enrolment and authentication have a status of their own; removal, enumeration, navigation
// and tool tasks all read as idle.
int32_t fp_status_of(fp_operation op) {
  switch (op) {
    case fp_operation::enrolling: return FP_STATUS_ENROLL;
    case fp_operation::authenticating: return FP_STATUS_AUTHENTICATE;
    default: return FP_STATUS_IDLE;
  }
}

fpToolService::~fpToolService() = default;
// Defaults for the optional hooks: the stop wait is not bracketed, and authentication results are
// dropped with 0.
void fpToolService::begin_worker_stop() {}
void fpToolService::end_worker_stop() {}
int32_t fpToolService::report_auth_result(int32_t /*fid*/, int32_t /*auth_time*/) { return 0; }

// Allocation goes through fp_malloc so the facade is counted with the rest of the HAL; being
// noexcept, a failed allocation yields null instead of throwing, and the owner must check for it.
void* fpDameonImpl::operator new(size_t size) noexcept { return fp_malloc(size); }

void fpDameonImpl::operator delete(void* p) noexcept { fp_free(p); }

// The worker starts with neither a task nor a default task, so it idles until a call installs one.
// The layer is built even when the worker is missing, and usable() reports any gap instead of the
// constructor failing.
fpDameonImpl::fpDameonImpl(void* java_vm, fp_proxy_factory make_proxy, fp_tool_service_factory make_tool_service)
    : make_tool_service_(make_tool_service), java_vm_(java_vm) {
  FP_LOGI("fpdaemon_Impl H-hal FAE BUILD  INFO   mian version:%s", fp_hal_version);
  FP_LOGI("fpdaemon_Impl Who compile .a:%s", fp_hal_builder);
  pthread_mutex_init(&mutex_, nullptr);
  worker_ = fp_new<thread_task>(java_vm);
  if (worker_ != nullptr) {
    worker_->set_thread_task(nullptr, nullptr);
    worker_->set_thread_default_task(nullptr, nullptr);
  }
  tac_ = new fpTacImpl(this, &session_, make_proxy);
  if (!usable()) FP_LOGE("fpdaemon_Impl construction incomplete, the facade cannot open");
}

fpDameonImpl::~fpDameonImpl() {
  // The tool services stop posting work first; then the worker is stopped,
  // so that no task of theirs still runs when they go; the worker goes last.
  // It must be idle then: it writes its state after every task and would
  // overwrite the exit request of a running one.
  fpToolService* extension = extension_.load();
  if (extension != nullptr) extension->stop_posting();
  fpToolService* bridge = bridge_.load();
  if (bridge != nullptr) bridge->stop_posting();
  if (worker_ != nullptr) {
    // The default task is cleared before the pause so nothing is left for the worker to start
    // again; goto_idle needs tac_ because it raises the layer's stop flag.
    lock_mutex();
    worker_->set_thread_default_task(nullptr, nullptr);
    if (tac_ != nullptr) goto_idle();
    unlock_mutex();
  }
  // Each atomic is nulled before its service is deleted, so later loads see no service.
  extension_.store(nullptr);
  delete extension;
  bridge_.store(nullptr);
  delete bridge;
  if (worker_ != nullptr) {
    fp_delete(worker_);
    worker_ = nullptr;
  }
  pthread_mutex_destroy(&mutex_);
  // The layer goes after the worker, whose tasks call into it.
  delete tac_;
  tac_ = nullptr;
  session_.set_operation(fp_operation::idle);
}

// The worker must exist and have started (start_result 0), and the layer must hold its proxy and
// assistant. open_hal and close_hal check this; the task operations do not.
bool fpDameonImpl::usable() const {
  return worker_ != nullptr && worker_->start_result() == 0 && tac_ != nullptr && tac_->usable();
}

// ---------------------------------------------------------------------------
// The stop handshake

int32_t fpDameonImpl::goto_idle(fp_stop_origin origin) {
  // The origin is recorded before the stop flag goes up, so the flows see who asks. pause_thread
  // waits for the running task to end. Afterwards the flag is lowered and the origin reset to the
  // framework, so the next task starts unstopped and a later stop that sets no origin counts as
  // the framework's.
  session_.set_stop_origin(origin);
  tac_->set_stop_status(true);
  // A report to a tool client that does not read must not hold the worker.
  fpToolService* extension = extension_.load();
  if (extension != nullptr) extension->begin_worker_stop();
  // The pause result is returned unchanged; the callers in this file ignore it.
  int32_t rc = worker_->pause_thread();
  if (extension != nullptr) extension->end_worker_stop();
  tac_->set_stop_status(false);
  session_.set_stop_origin(fp_stop_origin::framework);
  return rc;
}

int32_t fpDameonImpl::resume_thread() { return worker_->resume_thread(); }

void fpDameonImpl::lock_mutex() { pthread_mutex_lock(&mutex_); }

void fpDameonImpl::unlock_mutex() { pthread_mutex_unlock(&mutex_); }

// ---------------------------------------------------------------------------
// Start-up

int32_t fpDameonImpl::open_hal() {
  // 0 is the failure of open: a callback's re-entry must not read as success.
  if (in_callback()) return 0;
  lock_mutex();
  // The layer's open returns non-zero on success. Tool services start only after a successful open
  // in normal mode.
  int32_t rc = usable() ? tac_->open_hal() : 0;
  if (rc != 0 && g_hal_normal_mode.load() != 0) start_tool_service();
  unlock_mutex();
  // The mutex is released first because service_control takes it again.
  if (rc == 0) return 0;
  if (get_fp_config_feature_navigator() != 0) {
    FP_LOGD("fpdaemon_Impl  enable navgigator task");
    service_control(FP_SERVICE_CONTROL_CMD_NAVIGATOR_ENABLE, 1);
  }
  return rc;
}

// Runs under the mutex from open_hal. Configuration picks one kind: the sidecar bridge when svc2
// is enabled, else the socket service. An existing service is kept, so repeated opens never make a
// second one, and a null from the factory leaves the slot empty for the next open to retry.
void fpDameonImpl::start_tool_service() {
  if (make_tool_service_ == nullptr) return;
  if (get_fp_config_feature_enable_ext_svc2() != 0) {
    if (bridge_.load() == nullptr) {
      FP_LOGD("fpdaemon_Impl start svc2 mode test service");
      bridge_.store(make_tool_service_(FP_TOOL_SERVICE_SVC2, worker_, tac_, this));
    }
    return;
  }
  if (extension_.load() == nullptr) {
    FP_LOGD("fpdaemon_Impl start socket mode test service");
    extension_.store(make_tool_service_(FP_TOOL_SERVICE_SOCKET, worker_, tac_, this));
  }
}

// Idles the worker, closes the layer, then resumes the worker. It returns 0 even when the facade
// is unusable and nothing was done.
int32_t fpDameonImpl::close_hal() {
  if (in_callback()) return FP_HAL_IN_CALLBACK;
  lock_mutex();
  if (usable()) {
    goto_idle();
    tac_->close_hal();
    resume_thread();
  }
  unlock_mutex();
  return 0;
}

// ---------------------------------------------------------------------------
// Task operations

int32_t fpDameonImpl::run_task(thread_task_fn task, fp_operation op) {
  // Precondition: the caller holds the mutex and has idled the worker. run_task releases the
  // mutex, so every task operation returns unlocked. The operation is recorded before the task is
  // installed, so tool services see it as soon as the worker runs.
  session_.set_operation(op);
  worker_->set_thread_task(task, this);
  resume_thread();
  unlock_mutex();
  return 0;
}

int32_t fpDameonImpl::enroll(const hw_auth_token_t* token, int32_t gid, int32_t timeout) {
  if (in_callback()) return FP_HAL_IN_CALLBACK;
  lock_mutex();
  goto_idle();
  // The token is copied because the worker reads it after this call returns; a null token is
  // stored zeroed.
  if (token != nullptr) {
    memcpy(&token_, token, sizeof token_);
  } else {
    memset(&token_, 0, sizeof token_);
  }
  gid_ = gid;
  timeout_ = timeout;
  return run_task(enroll_function, fp_operation::enrolling);
}

int32_t fpDameonImpl::authenticate(uint64_t operation_id, int32_t gid) {
  if (in_callback()) return FP_HAL_IN_CALLBACK;
  lock_mutex();
  goto_idle();
  gid_ = gid;
  operation_id_ = operation_id;
  return run_task(authenticate_function, fp_operation::authenticating);
}

int32_t fpDameonImpl::delete_fid(int32_t gid, int32_t fid) {
  if (in_callback()) return FP_HAL_IN_CALLBACK;
  lock_mutex();
  goto_idle();
  gid_ = gid;
  fid_ = fid;
  return run_task(remove_function, fp_operation::removing);
}

int32_t fpDameonImpl::enumerate() {
  if (in_callback()) return FP_HAL_IN_CALLBACK;
  lock_mutex();
  goto_idle();
  return run_task(enumerate_function, fp_operation::enumerating);
}

int32_t fpDameonImpl::finger_detect(fp_finger_detect_cb callback) {
  if (in_callback()) return FP_HAL_IN_CALLBACK;
  lock_mutex();
  goto_idle();
  finger_detect_cb_ = callback;
  return run_task(finger_detect_function, fp_operation::detecting);
}

template <class Body>
void fpDameonImpl::run_as(fp_operation op, Body body) {
  session_.set_operation(op);
  body();
  session_.set_operation(fp_operation::idle);
}

// Worker entry points: each gets the facade as void*, reads the arguments its facade call stored,
// and runs one flow of the layer.
void fpDameonImpl::enroll_function(void* self) {
  auto* d = static_cast<fpDameonImpl*>(self);
  d->run_as(fp_operation::enrolling, [d] {
    FP_LOGD("fpdaemon_Impl  fp_status: enroll enter");
    d->tac_->enroll(&d->token_, d->gid_, d->timeout_);
  });
  FP_LOGD("fpdaemon_Impl  fp_status: enroll exit");
}

void fpDameonImpl::authenticate_function(void* self) {
  auto* d = static_cast<fpDameonImpl*>(self);
  d->run_as(fp_operation::authenticating, [d] {
    FP_LOGD("fpdaemon_Impl  fp_status: authenticate enter");
    d->tac_->authenticate(d->operation_id_, d->gid_);
  });
  FP_LOGD("fpdaemon_Impl  fp_status: authenticate exit");
}

void fpDameonImpl::remove_function(void* self) {
  auto* d = static_cast<fpDameonImpl*>(self);
  // A framework removal always asks for messages (notify true).
  d->run_as(fp_operation::removing, [d] { d->tac_->delete_fid(d->gid_, d->fid_, true); });
  FP_LOGD("fpdaemon_Impl remove_function exit");
}

void fpDameonImpl::enumerate_function(void* self) {
  auto* d = static_cast<fpDameonImpl*>(self);
  d->run_as(fp_operation::enumerating, [d] {
    FP_LOGD("fpdaemon_Impl  fp_status: enumerate enter");
    d->tac_->enumerate();
  });
  FP_LOGD("fpdaemon_Impl  fp_status: enumerate exit");
}

void fpDameonImpl::finger_detect_function(void* self) {
  auto* d = static_cast<fpDameonImpl*>(self);
  d->run_as(fp_operation::detecting, [d] {
    FP_LOGD("fpdaemon_Impl  fp_status: finger_detect enter");
    d->tac_->finger_detect(d->finger_detect_cb_);
  });
  FP_LOGD("fpdaemon_Impl  fp_status: finger_detect exit");
}

void fpDameonImpl::navigation(void* self) {
  auto* d = static_cast<fpDameonImpl*>(self);
  d->run_as(fp_operation::navigating, [d] {
    FP_LOGD("fpdaemon_Impl  fp_status: navigation enter");
    d->tac_->navigation_loop();
  });
  FP_LOGD("fpdaemon_Impl  fp_status: navigation exit");
}

// Meant for tool services. Unlike run_task, it neither locks, idles nor resumes the worker.
// tool_function wraps the tool's function so the session reads tool while it runs.
void fpDameonImpl::set_tool_task(thread_task_fn fn, void* arg) {
  tool_fn_ = fn;
  tool_arg_ = arg;
  session_.set_operation(fp_operation::tool);
  worker_->set_thread_task(tool_function, this);
}

void fpDameonImpl::tool_function(void* self) {
  auto* d = static_cast<fpDameonImpl*>(self);
  d->run_as(fp_operation::tool, [d] { d->tool_fn_(d->tool_arg_); });
}

// ---------------------------------------------------------------------------
// Synchronous operations

uint64_t fpDameonImpl::pre_enroll() {
  // 0 is no challenge: the framework asks again.
  if (in_callback()) return 0;
  return with_worker_idle([this] { return tac_->pre_enroll(); });
}

int32_t fpDameonImpl::post_enroll() {
  // The framework's word that no more fingers are added with the challenge
  // of pre_enroll: the trusted application must forget it, or its token
  // would go on authorising enrolments for the rest of its ten minutes.
  if (in_callback()) return FP_HAL_IN_CALLBACK;
  return with_worker_idle([this] { return tac_->post_enroll(); });
}

uint64_t fpDameonImpl::get_authenticator_id() {
  // The cache is atomic; the mutex only orders the read after a running
  // set_active_group, which a callback's caller may be holding.
  if (in_callback()) return tac_->get_authenticator_id();
  lock_mutex();
  uint64_t id = tac_->get_authenticator_id();
  unlock_mutex();
  return id;
}

int32_t fpDameonImpl::get_enrolled_fids(int32_t* fids, int32_t max, int32_t* count) {
  if (in_callback()) return FP_HAL_IN_CALLBACK;
  return with_worker_idle([&] { return tac_->get_enrolled_fids(fids, max, count); });
}

// Arguments are checked before anything else. gid must lie in 0..21474: 21474 × 100000 =
// 2147400000 still fits in 32 bits, while 21475 would give 2147500000, above 2147483647.
int32_t fpDameonImpl::set_active_group(int32_t gid, const char* path) {
  if (path == nullptr) {
    FP_LOGE("fpdaemon_Impl set_active_group invoked, but path is null");
    return FP_HAL_INVALID_ARGUMENT;
  }
  // Group ids are the framework's user ids: never negative, and a user id
  // times the per-user uid range still fits a 32-bit uid.
  if (gid < 0 || gid > kMaxGroupId) {
    FP_LOGE("fpdaemon_Impl set_active_group invoked, but gid %d is not a user id", gid);
    return FP_HAL_INVALID_ARGUMENT;
  }
  // The framework names device paths; the check looks at the file they map
  // to (a path that cannot be mapped cannot be written either). The group's
  // files are made in it: it must be a folder we can enter and write.
  char host[4096];
  struct stat st;
  // A path that cannot be mapped, a missing path, a non-directory, or a folder without write and
  // search permission all give INVALID_ARGUMENT before the layer is called; for example, a path
  // naming a regular file fails S_ISDIR.
  if (fp_device_path(path, host, sizeof host) != 0 || stat(host, &st) != 0 || !S_ISDIR(st.st_mode) ||
      access(host, W_OK | X_OK) != 0) {
    FP_LOGE("fpdaemon_Impl set_active_group invoked, but path %s is unwritable", path);
    return FP_HAL_INVALID_ARGUMENT;
  }
  // Checked after validation, so a bad argument is reported as such even from a callback.
  if (in_callback()) return FP_HAL_IN_CALLBACK;
  return with_worker_idle([&] { return tac_->set_active_group(gid, path); });
}

int32_t fpDameonImpl::push_gain_shift_pixctl(int32_t gain, int32_t shift, int32_t pixctl, uint8_t* buffer,
                                             int32_t size) {
  if (in_callback()) return FP_HAL_IN_CALLBACK;
  return with_worker_idle([&] { return tac_->push_gain_shift_pixctl(gain, shift, pixctl, buffer, size); });
}

int32_t fpDameonImpl::deep_sleep() {
  if (in_callback()) return FP_HAL_IN_CALLBACK;
  return with_worker_idle([this] { return tac_->deep_sleep(); });
}

int32_t fpDameonImpl::service_control(int32_t id, int32_t value) {
  // Pause and resume skip the mutex, the callback check and the stop handshake: goto_idle raises a
  // framework stop, which ends every operation, including the enrolment they act on.
  if (id == FP_SERVICE_CONTROL_CMD_ENROLL_PAUSE || id == FP_SERVICE_CONTROL_CMD_ENROLL_RESUME) {
    FP_LOGD(
        "fpdaemon_Impl receive FP_SERVICE_CONTROL_CMD_ENROLL_PAUSE or FP_SERVICE_CONTROL_CMD_ENROLL_RESUME, just set "
        "value and return");
    tac_->service_control(id, value);
    return 0;
  }
  if (in_callback()) return FP_HAL_IN_CALLBACK;
  lock_mutex();
  goto_idle();
  int32_t rc = 0;
  // Enabling only swaps the default task, and the resume below lets the worker take it up. When
  // the navigator is not configured, the request is logged and rc stays 0.
  if (id == FP_SERVICE_CONTROL_CMD_NAVIGATOR_ENABLE) {
    if (get_fp_config_feature_navigator() != 0) {
      set_navigation(value != 0);
    } else {
      FP_LOGI("fpdaemon_Impl navigator is not enable, but received FP_SERVICE_CONTROL_CMD_NAVIGATOR_ENABLE cmd");
    }
  } else {
    rc = tac_->service_control(id, value);
  }
  // Every id that gets this far resumes the worker after its goto_idle.
  resume_thread();
  unlock_mutex();
  return rc;
}

void fpDameonImpl::set_navigation(bool on) {
  worker_->set_thread_default_task(on ? navigation : nullptr, on ? this : nullptr);
}

// The canceled error is sent from the caller's thread before the running flow is stopped, with the
// mutex held throughout; cancel always returns 0.
int32_t fpDameonImpl::cancel() {
  if (in_callback()) return FP_HAL_IN_CALLBACK;
  lock_mutex();
  fingerprint_msg_t msg;
  fpTacImpl::construct_error_msg(&msg, FINGERPRINT_ERROR_CANCELED);
  notify(&msg);
  goto_idle();
  resume_thread();
  unlock_mutex();
  return 0;
}

// ---------------------------------------------------------------------------
// Messages

void fpDameonImpl::set_notify(fp_daemon_notify_t callback) { notify_.store(callback); }

// On the worker thread the worker's own JNI environment is used. Elsewhere the VM is asked for the
// calling thread's environment through the registered ops. The result is null when there is no VM,
// no ops or get_env, or when get_env returns non-zero.
void* fpDameonImpl::env_of_this_thread() {
  if (worker_ != nullptr && worker_->on_worker_thread()) return worker_->jni_env();
  const thread_task_jvm_ops* ops = thread_task_get_jvm_ops();
  void* env = nullptr;
  if (java_vm_ != nullptr && ops != nullptr && ops->get_env != nullptr && ops->get_env(java_vm_, &env) == 0) {
    return env;
  }
  return nullptr;
}

// The callback is loaded once, so a concurrent set_notify affects only later messages. The depth
// counter brackets the call so that facade calls made inside it are refused.
void fpDameonImpl::deliver(const fingerprint_msg_t* msg, void* env) {
  fp_daemon_notify_t callback = notify_.load();
  if (callback == nullptr) return;
  ++t_in_callback;
  callback(msg, env);
  --t_in_callback;
}

// A message passes when screen-off authentication is enabled or the screen is on. Otherwise it is
// dropped and g_authenticate_retry_flag is raised.
void fpDameonImpl::notify(const fingerprint_msg_t* msg) {
  if (g_enable_authenticate_when_screen_off.load() != 0 || g_screen_on_off_status.load() != 0) {
    deliver(msg, env_of_this_thread());
    return;
  }
  g_authenticate_retry_flag.store(1);
  FP_LOGD("fpdaemon_Impl notify -----------qyz-----------refuse,g_authenticate_retry_flag = 1");
}
