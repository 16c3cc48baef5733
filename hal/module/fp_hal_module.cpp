// The HAL module: the exported record "HMI", the fingerprint device whose
// operations forward to the facade held in daemon_hal_instance, the factory
// functions, and the SIGTERM handling of the framework's process.
#include "fp_hal_module.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "fp_hal_status.h"
#include "fpdaemon_impl.h"
#include "fp_log.h"
#include "fp_nav.h"
#include "fp_tool_services.h"
#include "jni_util.h"

namespace {

// The id the load-time constructor passes to rename_hal_module_id; while it equals the text
// already in module_id, the rename returns without change.
constexpr const char kModuleId[] = "vorantis_fingerprint";
constexpr int kFactoryWaitMs = 50;

// The facade of the HAL mode. It is stored and cleared only under instance_mu, but the operations
// read it without the lock, each loading it once and using that copy for the call.
std::atomic<fpDameonImpl*> daemon_hal_instance{nullptr};
// Creation and deletion of the facade (open, close, SIGTERM) one at a time.
std::recursive_mutex instance_mu;
// The framework's one-argument callback, called by the facade's trampoline.
std::atomic<fingerprint_notify_t> framework_notify{nullptr};

// Writable storage for HMI.id, so rename_hal_module_id can replace the id; snprintf into its 64
// bytes keeps at most 63 characters.
char module_id[64] = "vorantis_fingerprint";

int fp_module_open(const hw_module_t* module, const char* id, hw_device_t** device);

hw_module_methods_t fp_module_methods = {fp_module_open};

// Shared lookup for the operations: one load of the facade pointer, with an error log when the HAL
// is closed, so callers only test for null.
fpDameonImpl* instance() {
  fpDameonImpl* d = daemon_hal_instance.load();
  if (d == nullptr) FP_LOGE("fp_hal daemon_hal_instance is not initilized");
  return d;
}

// The facade speaks (message, environment); the framework's callback takes
// the message alone.
void notify_trampoline(const fingerprint_msg_t* msg, void* /*env*/) {
  // Loaded on each message, so a later fp_set_notify takes effect at once; a null callback drops
  // the message.
  fingerprint_notify_t callback = framework_notify.load();
  if (callback != nullptr) callback(msg);
}

// SIGTERM: the handler runs in signal context, where nothing of the facade
// may be touched. It only writes a byte into a pipe; a thread of ours reads
// it and cancels, closes and ends the process.
int sigterm_pipe[2] = {-1, -1};
// call_once makes one pipe and one thread per process however often the device is opened; when the
// start fails the flag is still spent, so no later open retries it.
std::once_flag sigterm_once;
// Set only after both the pipe and the thread exist; install_sigterm_handler reads it to decide
// whether to replace the default action.
bool sigterm_ready = false;

// Blocks until the handler's byte arrives, retrying reads cut short by a signal. End of file or
// another read error ends the thread without touching the facade; a byte cancels the current
// operation, deletes the facade and exits with status 0.
void* sigterm_thread(void*) {
  char byte;
  for (;;) {
    ssize_t n = read(sigterm_pipe[0], &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return nullptr;
  }
  FP_LOGD("fp_hal BERRAT:kill -15--> SIGINT(TERMINAL) received,exit!\n");
  if (fpDameonImpl* d = daemon_hal_instance.load()) d->cancel();
  fp_closeHal();
  exit(0);
}

void start_sigterm_thread() {
  if (pipe2(sigterm_pipe, O_CLOEXEC) != 0) {
    FP_LOGE("fp_hal SIGTERM pipe failed: %d", errno);
    return;
  }
  pthread_t thread;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Detached, since no one joins it: it either exits the process or returns on a pipe error.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&thread, &attr, sigterm_thread, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    FP_LOGE("fp_hal SIGTERM thread failed: %d", rc);
    // Both ends are closed and sigterm_ready stays false, so the handler is never installed.
    close(sigterm_pipe[0]);
    close(sigterm_pipe[1]);
    return;
  }
  sigterm_ready = true;
}

void install_sigterm_handler() {
  std::call_once(sigterm_once, start_sigterm_thread);
  // Without the thread the default action (end the process) is left in
  // place rather than a handler that could do nothing.
  if (!sigterm_ready) return;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  // signal_func only writes one byte, which a signal handler may do; the real work happens on
  // sigterm_thread.
  action.sa_handler = signal_func;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets system calls interrupted by SIGTERM resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
}

// ---------------------------------------------------------------------------
// Device operations

int fp_module_close(hw_device_t* device) {
  // Closing from a callback would wait for the thread that runs it.
  if (fpDameonImpl::in_callback()) return FP_HAL_IN_CALLBACK;
  // Deletes the facade before the device record, the block fp_module_open took from fp_malloc, is
  // freed.
  fp_closeHal();
  fp_free(device);
  return 0;
}

int fp_setNavMode(fingerprint_device_t*, int32_t mode) {
  FP_LOGD("fp_hal setNavMode invoked, old nav %d, new: %d", g_nav_mode.load(), mode);
  // The mode is kept in g_nav_mode even when no facade exists; the navigator command reaches the
  // facade only while one is open.
  g_nav_mode.store(mode);
  if (fpDameonImpl* d = instance()) d->service_control(FP_SERVICE_CONTROL_CMD_NAVIGATOR_ENABLE, mode);
  return 0;
}

int fp_getMode(fingerprint_device_t*) {
  FP_LOGD("fp_hal getMode invoked");
  fpDameonImpl* d = instance();
  if (d == nullptr) return 0;
  int32_t status = d->get_fp_status();
  // Navigation counts as active only while g_nav_mode is nonzero and the facade is neither
  // enrolling nor authenticating; for example, mode 1 during enrollment yields 0.
  int mode = g_nav_mode.load() != 0 && status != FP_STATUS_ENROLL && status != FP_STATUS_AUTHENTICATE ? 1 : 0;
  FP_LOGD("fp_hal getMode return :%d", mode);
  return mode;
}

int fp_setTapTimeout(fingerprint_device_t*, int32_t ms) {
  FP_LOGD("fp_hal setTapTimeout invoked, old : %d, new :%d", g_tap_timeout.load(), ms);
  // These timing setters only record the value in the shared flag; nothing here passes it to the
  // facade.
  g_tap_timeout.store(ms);
  return 0;
}

int fp_setDoubleTapMinTime(fingerprint_device_t*, int32_t ms) {
  FP_LOGD("fp_hal setDoubleTapMinTime invoked, old : %d, new :%d", g_double_tap_mintime.load(), ms);
  g_double_tap_mintime.store(ms);
  return 0;
}

int fp_setDoubleTapTimeout(fingerprint_device_t*, int32_t ms) {
  FP_LOGD("fp_hal setDoubleTapTimeout invoked, old : %d, new :%d", g_double_tap_timeout.load(), ms);
  g_double_tap_timeout.store(ms);
  return 0;
}

int fp_setLongPressTimeout(fingerprint_device_t*, int32_t ms) {
  FP_LOGD("fp_hal setLongPressTimeout invoked, old : %d, new :%d", g_long_press_timeout.load(), ms);
  g_long_press_timeout.store(ms);
  return 0;
}

int fp_enable_fffeature(fingerprint_device_t*, uint8_t flag) {
  g_enable_authenticate_when_screen_off.store(flag);
  FP_LOGD("fp_hal %s invoked, g_enable_authenticate_when_screen_off flag = %d", __func__, flag);
  return 0;
}

int fp_screen_on(fingerprint_device_t*) {
  g_screen_on_off_status.store(1);
  int32_t expected = 1;
  // Clears the retry flag only when it holds 1; any other value is left as it is.
  g_authenticate_retry_flag.compare_exchange_strong(expected, 0);
  FP_LOGD("fp_hal %s invoked, g_screen_on_off_status = %d", __func__, 1);
  return 0;
}

int fp_screen_off(fingerprint_device_t*) {
  g_screen_on_off_status.store(0);
  FP_LOGD("fp_hal %s invoked, g_screen_on_off_status = %d", __func__, 0);
  return 0;
}

int fp_module_open(const hw_module_t* module, const char* id, hw_device_t** device) {
  FP_LOGD("fp_hal %s", "int fp_module_open(const hw_module_t *, const char *, hw_device_t **)");
  if (device == nullptr) return FP_HAL_INVALID_ARGUMENT;
  *device = nullptr;
  // Opening from a facade callback is refused, since fp_init below would delete and recreate the
  // facade from its own callback thread.
  if (fpDameonImpl::in_callback()) return FP_HAL_IN_CALLBACK;
  (void)id;
  auto* dev = static_cast<fingerprint_device_t*>(fp_malloc(sizeof(fingerprint_device_t)));
  if (dev == nullptr) return FP_HAL_NO_MEMORY;
  // Zeroing leaves the notify field null until fp_set_notify sets it.
  memset(dev, 0, sizeof *dev);
  // Marks the ordinary HAL mode; factory_init clears the same flag.
  g_hal_normal_mode.store(1);
  dev->common.tag = HARDWARE_DEVICE_TAG;
  dev->common.version = FINGERPRINT_MODULE_API_VERSION_2_1;
  dev->common.module = const_cast<hw_module_t*>(module);
  dev->common.close = fp_module_close;
  dev->set_notify = fp_set_notify;
  dev->pre_enroll = fp_preEnroll;
  dev->enroll = fp_enroll;
  dev->post_enroll = fp_postEnroll;
  dev->get_authenticator_id = fp_getAuthenticatorId;
  dev->cancel = fp_cancel;
  dev->enumerate = fp_enumerate;
  dev->remove = fp_remove;
  dev->set_active_group = fp_setActiveGroup;
  dev->authenticate = fp_authenticate;
  dev->setNavMode = fp_setNavMode;
  dev->getMode = fp_getMode;
  dev->setTapTimeout = fp_setTapTimeout;
  dev->setDoubleTapMinTime = fp_setDoubleTapMinTime;
  dev->setDoubleTapTimeout = fp_setDoubleTapTimeout;
  dev->setLongPressTimeout = fp_setLongPressTimeout;
  dev->fp_enable_fffeature = fp_enable_fffeature;
  dev->fp_screen_on = fp_screen_on;
  dev->fp_screen_off = fp_screen_off;

  // Held across init, open and the failure cleanup so that close or the SIGTERM thread cannot
  // delete the facade mid-open; the mutex is recursive because fp_init, fp_openHal and fp_closeHal
  // lock it again.
  std::lock_guard<std::recursive_mutex> lock(instance_mu);
  fp_init();
  // A nonzero result from fp_openHal means success; on zero, fp_openHal has already deleted the
  // facade, and fp_closeHal then finds the pointer null.
  if (fp_openHal() != 0) {
    *device = &dev->common;
    // The SIGTERM path is set up only after a successful open.
    install_sigterm_handler();
    return 0;
  }
  FP_LOGE("fp_hal %s failed\n", __func__);
  fp_closeHal();
  fp_free(dev);
  return FP_HAL_FAILED;
}

// Checks the record's id at load time.
__attribute__((constructor)) void rename_hal_module_id_wrap() { rename_hal_module_id(kModuleId); }

}  // namespace

extern "C" {

// HMI is the symbol the Android loader looks up. Its id points at module_id, so a rename changes
// what it reports, and its HAL API version field is 0.
__attribute__((visibility("default"))) hw_module_t HMI = {
    HARDWARE_MODULE_TAG,
    FINGERPRINT_MODULE_API_VERSION_2_1,
    0,
    module_id,
    "VORANTIS Fingrprint HAL",
    "Fingerprint",
    &fp_module_methods,
    nullptr,
    {},
};

// Unlike instance(), returns null without logging.
fpDameonImpl* fp_hal_daemon(void) { return daemon_hal_instance.load(); }

void rename_hal_module_id(const char* id) {
  // A null id, or one equal to the current id, changes nothing.
  if (id == nullptr || strcmp(id, HMI.id) == 0) return;
  FP_LOGD("fp_hal hal old name:%s,new name %s", HMI.id, id);
  snprintf(module_id, sizeof module_id, "%s", id);
  HMI.id = module_id;
}

void fp_init(void) {
  std::lock_guard<std::recursive_mutex> lock(instance_mu);
  // A second init replaces the facade: the old one is taken out of the pointer before deletion, so
  // no later load returns a deleted object.
  if (fpDameonImpl* old = daemon_hal_instance.exchange(nullptr)) {
    FP_LOGD("fp_hal nativeInit, but daemon_hal_instance is not NULL, destory instance and recreate again");
    delete old;
  }
  // Constructed with no Java VM, unlike the facade of the JNI front end, and wired to
  // notify_trampoline so that messages reach framework_notify.
  fpDameonImpl* d = new fpDameonImpl(nullptr, nullptr, fp_create_tool_service);
  daemon_hal_instance.store(d);
  if (d != nullptr) d->set_notify(notify_trampoline);
  FP_LOGD("fp_hal nativeInit create daemon_hal_instance instance\n");
}

long fp_openHal(void) {
  std::lock_guard<std::recursive_mutex> lock(instance_mu);
  fpDameonImpl* d = instance();
  if (d == nullptr) return 0;
  long rc = d->open_hal();
  // open_hal returns 0 on failure; the facade is then removed and deleted here, so after a failed
  // open the HAL stays closed until fp_init runs again.
  if (rc == 0) {
    FP_LOGD("fp_hal fp_openHal return 0, fpdvorantis suiside");
    daemon_hal_instance.store(nullptr);
    delete d;
  }
  FP_LOGD("fp_hal fp_openHal ret = %ld\n", rc);
  return rc;
}

int fp_closeHal(void) {
  // Same callback guard as fp_module_close; factory_exit and the SIGTERM thread also come through
  // here.
  if (fpDameonImpl::in_callback()) return FP_HAL_IN_CALLBACK;
  std::lock_guard<std::recursive_mutex> lock(instance_mu);
  FP_LOGD("fp_hal fp_closeHal delete daemon_hal_instance ");
  // exchange takes the pointer out under the lock, so a second close deletes null and does
  // nothing.
  delete daemon_hal_instance.exchange(nullptr);
  FP_LOGD("fp_hal fp_closeHal finished");
  return 0;
}

void signal_func(int sig) {
  if (sig != SIGTERM) return;
  // errno is saved and restored because the write in the handler may change it under the code the
  // signal interrupted.
  int saved = errno;
  char byte = 1;
  // Before the pipe exists the descriptor is -1 and the signal is ignored; the write's result is
  // dropped, since nothing more can be done in a handler.
  if (sigterm_pipe[1] >= 0) {
    ssize_t n = write(sigterm_pipe[1], &byte, 1);
    (void)n;
  }
  errno = saved;
}

int fp_set_notify(fingerprint_device_t* dev, fingerprint_notify_t notify) {
  // The callback is kept both in the device record and in framework_notify, which the trampoline
  // reads.
  if (dev != nullptr) dev->notify = notify;
  framework_notify.store(notify);
  if (fpDameonImpl* d = instance()) d->set_notify(notify_trampoline);
  return 0;
}

uint64_t fp_preEnroll(fingerprint_device_t*) {
  fpDameonImpl* d = instance();
  // Without a facade, the status FP_HAL_NO_DEVICE is returned converted to uint64_t in place of a
  // challenge.
  return d != nullptr ? d->pre_enroll() : static_cast<uint64_t>(FP_HAL_NO_DEVICE);
}

int fp_enroll(fingerprint_device_t*, const hw_auth_token_t* hat, uint32_t gid, uint32_t timeout_sec) {
  fpDameonImpl* d = instance();
  return d != nullptr ? d->enroll(hat, static_cast<int32_t>(gid), static_cast<int32_t>(timeout_sec)) : FP_HAL_NO_DEVICE;
}

int fp_postEnroll(fingerprint_device_t*) {
  fpDameonImpl* d = instance();
  return d != nullptr ? d->post_enroll() : FP_HAL_NO_DEVICE;
}

uint64_t fp_getAuthenticatorId(fingerprint_device_t*) {
  fpDameonImpl* d = instance();
  return d != nullptr ? d->get_authenticator_id() : static_cast<uint64_t>(FP_HAL_NO_DEVICE);
}

int fp_cancel(fingerprint_device_t*) {
  fpDameonImpl* d = instance();
  return d != nullptr ? d->cancel() : FP_HAL_NO_DEVICE;
}

int fp_enumerate(fingerprint_device_t*) {
  fpDameonImpl* d = instance();
  // This operation reports FP_HAL_UNAVAILABLE rather than FP_HAL_NO_DEVICE when the HAL is closed.
  return d != nullptr ? d->enumerate() : FP_HAL_UNAVAILABLE;
}

int fp_remove(fingerprint_device_t*, uint32_t gid, uint32_t fid) {
  fpDameonImpl* d = instance();
  return d != nullptr ? d->delete_fid(static_cast<int32_t>(gid), static_cast<int32_t>(fid)) : FP_HAL_NO_DEVICE;
}

int fp_setActiveGroup(fingerprint_device_t*, uint32_t gid, const char* store_path) {
  fpDameonImpl* d = instance();
  return d != nullptr ? d->set_active_group(static_cast<int32_t>(gid), store_path) : FP_HAL_NO_DEVICE;
}

int fp_authenticate(fingerprint_device_t*, uint64_t operation_id, uint32_t gid) {
  fpDameonImpl* d = instance();
  if (d == nullptr) return FP_HAL_NO_DEVICE;
  // Session and group are written to the shared flags before the facade starts authenticating, so
  // they hold this request's values while it runs.
  g_sessionId.store(operation_id);
  g_groupId.store(static_cast<int32_t>(gid));
  return d->authenticate(operation_id, static_cast<int32_t>(gid));
}

// ---------------------------------------------------------------------------
// Factory and test functions

void fp_set_extension_status(int32_t status) { g_hal_normal_mode.store(status); }

int32_t fp_service_control(int32_t id, int32_t value) {
  fpDameonImpl* d = instance();
  return d != nullptr ? d->service_control(id, value) : FP_HAL_UNAVAILABLE;
}

int32_t fp_getEnrolledFids(int32_t* fids, int32_t max, int32_t* count) {
  fpDameonImpl* d = instance();
  return d != nullptr ? d->get_enrolled_fids(fids, max, count) : FP_HAL_NO_DEVICE;
}

int32_t factory_init(void) {
  // The recursive lock spans the whole sequence, so fp_init and fp_openHal lock it again without
  // blocking.
  std::lock_guard<std::recursive_mutex> lock(instance_mu);
  fp_init();
  // Cleared after fp_init and before fp_openHal, so the flag already reads 0 when open_hal runs.
  g_hal_normal_mode.store(0);
  long rc = fp_openHal();
  fp_sleep_ms(kFactoryWaitMs);
  // The result is turned around for tools: a nonzero open gives 0, and a failed one gives
  // FP_HAL_FAILED.
  return rc != 0 ? 0 : FP_HAL_FAILED;
}

int32_t factory_exit(void) {
  fp_closeHal();
  return 0;
}

int32_t finger_detect_async(void (*callback)(int32_t)) {
  FP_LOGD("fp_hal finger_detect_async test invoked");
  fpDameonImpl* d = instance();
  if (d == nullptr) return FP_HAL_FAILED;
  // Any nonzero start result is folded into FP_HAL_FAILED.
  return d->finger_detect(callback) == 0 ? 0 : FP_HAL_FAILED;
}

int32_t finger_detect(void) {
  fpDameonImpl* d = instance();
  if (d == nullptr) return FP_HAL_FAILED;
  int32_t rc = d->service_control(FP_SERVICE_CONTROL_CMD_FINGER_DETECT_TEST, 0);
  FP_LOGD("fp_hal finger_detect result = %d", rc);
  return rc == 0 ? 0 : FP_HAL_FAILED;
}

int32_t capture_image_test_sync(int32_t mode) {
  fpDameonImpl* d = instance();
  return d != nullptr ? d->service_control(FP_SERVICE_CONTROL_CMD_CAPTURE_IMAGE_TEST, mode) : FP_HAL_UNAVAILABLE;
}

int32_t deadpixel_test(void) {
  fpDameonImpl* d = instance();
  if (d == nullptr) return FP_HAL_FAILED;
  return d->service_control(FP_SERVICE_CONTROL_CMD_CHECK_BOARD, 0) == 0 ? 0 : FP_HAL_FAILED;
}

int32_t interrupt_test(void) {
  fpDameonImpl* d = instance();
  if (d == nullptr) return FP_HAL_FAILED;
  return d->service_control(FP_SERVICE_CONTROL_CMD_SELF_TEST, 0) == 0 ? 0 : FP_HAL_FAILED;
}

// The SPI check sends the same self-test command as interrupt_test.
int32_t spi_test(void) { return interrupt_test(); }

int32_t set_fp_chip_idle(void) {
  // Reads the pointer directly, so an idle request while the HAL is closed is silently ignored and
  // still returns 0.
  if (fpDameonImpl* d = daemon_hal_instance.load()) d->deep_sleep();
  return 0;
}

int32_t push_gain_shift_pixctl(int32_t gain, int32_t shift, int32_t pixctl, char* buf, int32_t size) {
  FP_LOGD("fp_hal push_gain_shift_pixctl test invoked,gain=%d,shift=%d,pixctl=%d,buf_size=%d", gain, shift, pixctl,
          size);
  if (buf == nullptr) return FP_HAL_INVALID_ARGUMENT;
  fpDameonImpl* d = instance();
  if (d == nullptr) return FP_HAL_UNAVAILABLE;
  // The caller's text buffer goes to the facade as bytes, with size passed as given.
  return d->push_gain_shift_pixctl(gain, shift, pixctl, reinterpret_cast<uint8_t*>(buf), size);
}

}  // extern "C"
