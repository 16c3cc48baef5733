/*
 * Connects the optional fp_ext_svc2 library to the HAL's test interface. A bridge fills the
 * exported table fp_ext_svc2_api_inst with entry functions, loads the library from the system or
 * vendor folder, and lets it register and receive the table. Each entry function checks the binder
 * caller, is admitted against the current bridge under g_gate, and calls the matching member,
 * which either runs a test-interface call under the daemon's mutex or posts a task to the worker,
 * whose result goes back through the table's callbacks. Destruction closes admission, waits for
 * calls still inside, idles the daemon and unloads the library.
 */
#include "fp_ext_svc2_bridge.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>

#include "fp/devroot.h"
#include "fpTa_entryproxy.h"
#include "fpTac_impl.h"
#include "fpTestIntf.h"
#include "fpTestIntfTaImpl.h"
#include "fp_hal_status.h"
#include "fp_log.h"
#include "fp_new.h"
#include "fp_tool_control.h"
#include "fpdaemon_impl.h"
#include "fpworker.h"
#include "hidl/binder.h"
#include "jni_util.h"

extern "C" {
// Besides the entry functions, its callback slots are read by the worker tasks and
// report_ext_info.
fpExtSvc2Api fp_ext_svc2_api_inst;
}

namespace {

// Admission of the entry points: the bridge slot and the in-flight counts
// change under this lock only, so a bridge is never freed under a call.
std::mutex g_gate;
// Notified when a bridge's in-flight count drops to zero; stop_posting waits on it.
std::condition_variable g_left;

typedef void (*init_api_fn)(fpExtSvc2Api* api);
typedef int (*add_svc_fn)(init_api_fn init);

// Entry points: admission, then the member operation.
template <class Op>
int run_entry(Op op) {
  // The sidecar serves any process that reaches it: the caller of the
  // transaction it is serving must be one the tool services accept, as a
  // client of the extension socket must.
  if (!fp_tool_caller_allowed(android::hardware::getCallingPid(), android::hardware::getCallingUid(),
                              android::hardware::getCallingGid(), "fp_ext_svc2_bridge")) {
    // The check comes before admission, so a refused caller never counts as in flight.
    return FP_HAL_NOT_PERMITTED;
  }
  fpExtSvc2Bridge* bridge = fpExtSvc2Bridge::enter();
  // Null when no bridge is stored or it is not open yet, as during library loading.
  if (bridge == nullptr) return FP_HAL_UNAVAILABLE;
  // On the worker (from a callback) or inside a facade callback the call
  // would wait for the very thread it runs on.
  int rc = bridge->would_wait_for_itself() ? FP_HAL_IN_CALLBACK : op(bridge);
  // Every admitted call leaves, including one refused with FP_HAL_IN_CALLBACK, or stop_posting
  // would wait forever.
  bridge->leave();
  return rc;
}

int entry_svc_ctrl(int tag, int value) {
  // The lambda runs before run_entry returns, so capturing the arguments by reference is enough.
  return run_entry([&](fpExtSvc2Bridge* b) { return b->svc_ctrl(tag, value); });
}
int entry_set_property(int tag, int value) {
  return run_entry([&](fpExtSvc2Bridge* b) { return b->set_property(tag, value); });
}
int entry_get_size(int* width, int* height) {
  return run_entry([&](fpExtSvc2Bridge* b) { return b->get_size(width, height); });
}
int entry_get_img_quality(int* area, int* condition, int* quality) {
  return run_entry([&](fpExtSvc2Bridge* b) { return b->get_img_quality(area, condition, quality); });
}
int entry_sensor_self_test() {
  return run_entry([](fpExtSvc2Bridge* b) { return b->sensor_self_test(); });
}
int entry_sensor_check_board() {
  return run_entry([](fpExtSvc2Bridge* b) { return b->sensor_check_board(); });
}
int entry_finger_detect_test() {
  return run_entry([](fpExtSvc2Bridge* b) { return b->finger_detect_test(); });
}
int entry_cancel() {
  return run_entry([](fpExtSvc2Bridge* b) { return b->cancel(); });
}
int entry_capture_raw_image(int mode) {
  return run_entry([&](fpExtSvc2Bridge* b) { return b->capture_raw_image(mode); });
}
int entry_ext_cmd(signed char* cmd, int cmd_len, signed char** ret_data, int* ret_len) {
  return run_entry([&](fpExtSvc2Bridge* b) { return b->ext_cmd(cmd, cmd_len, ret_data, ret_len); });
}
int entry_ext_cmd_int(int* cmd, int cmd_cnt) {
  return run_entry([&](fpExtSvc2Bridge* b) { return b->ext_cmd_int(cmd, cmd_cnt); });
}

// memcpy reads the word at any alignment of the caller's bytes, in host byte order.
uint32_t read_u32(const signed char* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Opens the library at the device path `device_path` (its host path below
// the device root); on failure logs and leaves the negated errno in `err`.
void* open_library(const char* device_path, int* err) {
  char host[4096];
  int rc = fp_device_path(device_path, host, sizeof host);
  if (rc != 0) {
    *err = rc;
    // rc is a negated errno, so -rc logs it as a positive number, as the dlopen branch does.
    FP_LOGD("fp_ext_svc2_bridge dlopen %s failed, errno = %d, %s", device_path, -rc, "no device path");
    return nullptr;
  }
  // errno is cleared first so a value left by an earlier call is not reported; when dlopen leaves
  // it zero, ENOENT is used.
  errno = 0;
  void* handle = dlopen(host, RTLD_NOW);
  if (handle == nullptr) {
    int e = errno != 0 ? errno : ENOENT;
    const char* text = dlerror();
    FP_LOGD("fp_ext_svc2_bridge dlopen %s failed, errno = %d, %s", device_path, e, text != nullptr ? text : "");
    *err = -e;
  }
  return handle;
}

}  // namespace

// A noexcept operator new that returns null makes the new-expression yield null without running
// the constructor, so callers must test the result.
void* fpExtSvc2Bridge::operator new(size_t size) noexcept { return fp_malloc(size); }

void fpExtSvc2Bridge::operator delete(void* p) noexcept { fp_free(p); }

fpExtSvc2Bridge::fpExtSvc2Bridge(thread_task* task, fpTacImpl* tac, fpDameonImpl* daemon)
    : task_(task), test_intf_(tac != nullptr ? tac->get_test_intf() : nullptr), daemon_(daemon), tac_(tac) {
  fpExtSvc2Api& api = fp_ext_svc2_api_inst;
  // The table is complete before the library is loaded, so its init already sees every entry
  // function.
  api.ext_svc_ctrl = entry_svc_ctrl;
  api.ext_set_property = entry_set_property;
  api.ext_get_size = entry_get_size;
  api.ext_get_img_quality = entry_get_img_quality;
  api.ext_sensor_self_test = entry_sensor_self_test;
  api.ext_sensor_check_board = entry_sensor_check_board;
  api.ext_finger_detect_test = entry_finger_detect_test;
  api.ext_cancel = entry_cancel;
  api.ext_capture_raw_image = entry_capture_raw_image;
  api.ext_ext_cmd = entry_ext_cmd;
  api.ext_ext_cmd_int = entry_ext_cmd_int;
  {
    std::lock_guard<std::mutex> lock(g_gate);
    api.bridge.store(this);
  }
  // The entry points stay closed while the library registers: its client
  // threads may call in while the facade's open holds the lock the calls
  // need, and the library may wait for them.
  int32_t rc = load_ext_svc2_lib(&api);
  // A failed load leaves the bridge stored but closed: every entry call returns FP_HAL_UNAVAILABLE
  // until destruction clears the slot.
  if (rc != 0) {
    FP_LOGE("fp_ext_svc2_bridge fpExtSvc2 add to system manager failed, DO NOT supports ext service!!!");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(g_gate);
    // Set under g_gate because enter reads it under the same lock.
    open_ = true;
  }
  FP_LOGI("fp_ext_svc2_bridge fpExtSvc2 add to system manager success, supporting ext service now!!");
}

fpExtSvc2Bridge::~fpExtSvc2Bridge() {
  // Admission closes and running calls finish before the daemon is touched or the library
  // unloaded.
  stop_posting();
  if (daemon_ != nullptr && task_ != nullptr) {
    // Under the daemon's mutex the daemon is sent to idle, the stop recorded as the tool's, and
    // its thread resumed.
    daemon_->lock_mutex();
    daemon_->goto_idle(fp_stop_origin::tool);
    daemon_->resume_thread();
    daemon_->unlock_mutex();
  }
  test_intf_ = nullptr;
  if (handle_ != nullptr) {
    // Unloading comes last, once no entry call can still run code that the library called into.
    dlclose(handle_);
    handle_ = nullptr;
  }
}

void fpExtSvc2Bridge::stop_posting() {
  std::unique_lock<std::mutex> lock(g_gate);
  // The slot is cleared only if it still holds this bridge, so a newer bridge's registration is
  // left in place.
  if (fp_ext_svc2_api_inst.bridge.load() == this) fp_ext_svc2_api_inst.bridge.store(nullptr);
  open_ = false;
  // The wait releases g_gate, letting leave take it to decrement the count.
  g_left.wait(lock, [this] { return in_flight_ == 0; });
}

fpExtSvc2Bridge* fpExtSvc2Bridge::enter() {
  std::lock_guard<std::mutex> lock(g_gate);
  fpExtSvc2Bridge* bridge = fp_ext_svc2_api_inst.bridge.load();
  if (bridge == nullptr || !bridge->open_) return nullptr;
  // Counting under the lock stop_posting takes means a call is either admitted before the close,
  // and then waited for, or refused.
  ++bridge->in_flight_;
  return bridge;
}

void fpExtSvc2Bridge::leave() {
  std::lock_guard<std::mutex> lock(g_gate);
  if (--in_flight_ == 0) g_left.notify_all();
}

// ---------------------------------------------------------------------------
// Loading

int32_t fpExtSvc2Bridge::load_ext_svc2_lib(fpExtSvc2Api* api) {
  // The library is looked for in lib64 on a 64-bit system, otherwise in lib.
  const bool wide = is_64bit_system() != 0;
  const char* system_path = wide ? "/system/lib64/fp_ext_svc2.so" : "/system/lib/fp_ext_svc2.so";
  const char* vendor_path = wide ? "/vendor/lib64/fp_ext_svc2.so" : "/vendor/lib/fp_ext_svc2.so";
  int err = 0;
  handle_ = open_library(system_path, &err);
  // The vendor copy is tried only when the system copy cannot be opened; if both fail, err holds
  // the vendor attempt's code.
  if (handle_ == nullptr) handle_ = open_library(vendor_path, &err);
  if (handle_ == nullptr) return err;

  auto add = reinterpret_cast<add_svc_fn>(dlsym(handle_, "add_fp_ext_svc2"));
  auto init = reinterpret_cast<init_api_fn>(dlsym(handle_, "init_fp_ext_svc2_api_impl"));
  // Both symbols are required; a library missing either is unloaded and refused.
  if (add == nullptr || init == nullptr) {
    FP_LOGE("fp_ext_svc2_bridge  dlopen can't get funcptr");
    FP_LOGD("fp_ext_svc2_bridge add_fp_ext_svc2 = %p, init_fp_ext_svc2_api_impl = %p", reinterpret_cast<void*>(add),
            reinterpret_cast<void*>(init));
    dlclose(handle_);
    handle_ = nullptr;
    return FP_HAL_INVALID_ARGUMENT;
  }
  // The library registers its service with init; a non-zero result unloads it, and init is called
  // with the table only after registration succeeded.
  if (add(init) != 0) {
    FP_LOGE("fp_ext_svc2_bridge  load_ext_svc2_lib error");
    dlclose(handle_);
    handle_ = nullptr;
    return FP_HAL_FAILED;
  }
  init(api);
  return 0;
}

// ---------------------------------------------------------------------------
// Entry points

template <class Call>
int32_t fpExtSvc2Bridge::around(Call call) {
  // The daemon's mutex is held across fp_tool_idle_call so the call cannot interleave with other
  // users of the daemon.
  daemon_->lock_mutex();
  int32_t rc = fp_tool_idle_call(daemon_, call);
  daemon_->unlock_mutex();
  return rc;
}

template <class Call>
int32_t fpExtSvc2Bridge::read_call(const char* what, Call call) {
  daemon_->lock_mutex();
  int32_t rc = fp_tool_read_call(daemon_, "fp_ext_svc2_bridge", what, call);
  daemon_->unlock_mutex();
  return rc;
}

// A null reading skips the busy check and always posts; otherwise a busy framework returns
// FP_HAL_BUSY with nothing posted. The task gets this bridge as its argument, and resume_thread
// wakes the worker to run it.
int32_t fpExtSvc2Bridge::post(const char* reading, void (*fn)(void*)) {
  daemon_->lock_mutex();
  const bool busy = reading != nullptr && fp_tool_framework_busy(daemon_, "fp_ext_svc2_bridge", reading);
  if (!busy) {
    fp_tool_goto_idle(daemon_);
    daemon_->set_tool_task(fn, this);
    daemon_->resume_thread();
  }
  daemon_->unlock_mutex();
  return busy ? FP_HAL_BUSY : FP_HAL_OK;
}

int32_t fpExtSvc2Bridge::svc_ctrl(int32_t tag, int32_t value) {
  daemon_->lock_mutex();
  int32_t rc = fp_tool_control(daemon_, test_intf_, tag, value, fp_tool_style_bridge);
  daemon_->unlock_mutex();
  return rc;
}

bool fpExtSvc2Bridge::would_wait_for_itself() const {
  return (task_ != nullptr && task_->on_worker_thread()) || fpDameonImpl::in_callback();
}

int32_t fpExtSvc2Bridge::set_property(int32_t tag, int32_t value) {
  if (test_intf_ == nullptr) return FP_HAL_FAILED;
  if (!fp_tool_property_allowed(tag, "fp_ext_svc2_bridge")) return FP_HAL_FAILED;
  return around([&] { return test_intf_->do_set_property_cmd(tag, value); });
}

int32_t fpExtSvc2Bridge::get_size(int32_t* width, int32_t* height) {
  if (test_intf_ == nullptr) return FP_HAL_FAILED;
  if (width == nullptr || height == nullptr) return FP_HAL_INVALID_ARGUMENT;
  // rc starts as FP_HAL_BUSY and keeps that value when read_call does not run the lambda;
  // read_call's own result is not used.
  int32_t rc = FP_HAL_BUSY;
  read_call("image size", [&] { rc = test_intf_->do_get_size_cmd(width, height); });
  return rc;
}

int32_t fpExtSvc2Bridge::get_img_quality(int32_t* area, int32_t* condition, int32_t* quality) {
  if (test_intf_ == nullptr) return FP_HAL_FAILED;
  if (area == nullptr || condition == nullptr || quality == nullptr) return FP_HAL_INVALID_ARGUMENT;
  int32_t rc = FP_HAL_BUSY;
  read_call("image quality", [&] { rc = test_intf_->do_get_image_quality_cmd(area, condition, quality); });
  return rc;
}

int32_t fpExtSvc2Bridge::sensor_self_test() {
  if (test_intf_ == nullptr) return FP_HAL_FAILED;
  int32_t r = FP_HAL_BUSY;
  read_call("self test", [&] { test_intf_->do_selftest_cmd(&r); });
  return r;
}

int32_t fpExtSvc2Bridge::sensor_check_board() {
  if (test_intf_ == nullptr) return FP_HAL_FAILED;
  int32_t r = FP_HAL_BUSY;
  read_call("checkerboard test", [&] { test_intf_->do_checkboard_cmd(&r); });
  return r;
}

int32_t fpExtSvc2Bridge::finger_detect_test() {
  if (test_intf_ == nullptr) return FP_HAL_FAILED;
  // Returns at once with FP_HAL_OK or FP_HAL_BUSY; the test's result arrives later through
  // finger_detect_cb.
  return post("finger-detect test", finger_detect_task);
}

int32_t fpExtSvc2Bridge::cancel() {
  // A tool's cancel ends the tool's own capture or finger-detect test; while
  // the framework's operation runs there is none to end.
  read_call("cancel", [] {});
  return 0;
}

int32_t fpExtSvc2Bridge::capture_raw_image(int32_t mode) {
  if (test_intf_ == nullptr) return FP_HAL_FAILED;
  if (!fp_tool_factory_allows("fp_ext_svc2_bridge", "raw image capture")) return FP_HAL_FAILED;
  // The mode is atomic because capture_task reads it on the worker thread.
  capture_mode_.store(mode);
  // With a null reading the task is always posted, so 0 is returned at once and the image arrives
  // through capture_cb.
  post(nullptr, capture_task);
  return 0;
}

int32_t fpExtSvc2Bridge::ext_cmd(signed char* cmd, int32_t cmd_len, signed char** ret_data, int32_t* ret_len) {
  FP_LOGD("fp_ext_svc2_bridge ext_cmd invoked, cmd_len = %d", cmd_len);
  // The head's length must stay within the bytes the caller gave.
  if (cmd == nullptr || cmd_len < FP_EXT_SVC2_CMD_HEAD || ret_data == nullptr || ret_len == nullptr) {
    return FP_HAL_INVALID_ARGUMENT;
  }
  uint32_t sub = read_u32(cmd);
  uint32_t length = read_u32(cmd + 4);
  // cmd_len is at least the head here, so the subtraction cannot go negative; with cmd_len equal
  // to the head plus 10, a length of 11 is refused.
  if (length > static_cast<uint32_t>(cmd_len - FP_EXT_SVC2_CMD_HEAD)) return FP_HAL_INVALID_ARGUMENT;
  // No extended command hands data back: there is never a buffer to release.
  *ret_data = nullptr;
  *ret_len = 0;
  // Without a test interface a well-formed command is accepted and nothing is done.
  if (test_intf_ == nullptr) return 0;
  if (static_cast<int32_t>(sub) == FP_EXT_CMD_INJECT_IMAGE &&
      !fp_tool_factory_allows("fp_ext_svc2_bridge", "image injection")) {
    return FP_HAL_FAILED;
  }
  uint8_t* out = nullptr;
  uint32_t out_len = 0;
  auto call = [&] {
    return test_intf_->do_ext_cmd(static_cast<int32_t>(sub), static_cast<int32_t>(length),
                                  reinterpret_cast<const uint8_t*>(cmd + FP_EXT_SVC2_CMD_HEAD), &out, &out_len);
  };
  // Only injection acts; the test interface refuses every other one.
  if (static_cast<int32_t>(sub) == FP_EXT_CMD_INJECT_IMAGE) {
    around(call);
  } else {
    read_call("extended command", call);
  }
  return 0;
}

// Every call is refused with FP_HAL_INVALID_ARGUMENT, whatever cmd holds.
int32_t fpExtSvc2Bridge::ext_cmd_int(int32_t* /*cmd*/, int32_t cmd_cnt) {
  FP_LOGE("fp_ext_svc2_bridge ext_cmd_int invoked,cmd_cnt = %d, not implemented", cmd_cnt);
  return FP_HAL_INVALID_ARGUMENT;
}

// ---------------------------------------------------------------------------
// Worker tasks and reports

void fpExtSvc2Bridge::finger_detect_task(void* self) {
  // Runs on the worker; the result is delivered only when the library has set finger_detect_cb.
  int32_t result = fp_tool_finger_detect(static_cast<fpExtSvc2Bridge*>(self)->test_intf_);
  auto callback = fp_ext_svc2_api_inst.finger_detect_cb;
  if (callback != nullptr) callback(result);
}

void fpExtSvc2Bridge::capture_task(void* self) {
  auto* bridge = static_cast<fpExtSvc2Bridge*>(self);
  // The record starts zeroed, so data is null and len 0 unless fp_tool_capture fills them.
  fp_capture_image_data_t record{};
  fp_tool_capture(bridge->test_intf_, bridge->capture_mode_.load(), &record);
  if (record.data == nullptr) FP_LOGE("fp_ext_svc2_bridge allocate memory error");
  auto callback = fp_ext_svc2_api_inst.capture_cb;
  // The callback is called even without image data, with the record's result.
  if (callback != nullptr) callback(record.result, record.data, record.len);
  // The buffer is freed once the callback returns, so the callback must copy what it keeps.
  fp_free(record.data);
}

int32_t fpExtSvc2Bridge::report_ext_info(int32_t subid, const int32_t* info) {
  // The callback slots outlive the library that filled them: only a loaded
  // library's callback is called.
  auto callback = fp_ext_svc2_api_inst.ext_info_cb;
  if (callback == nullptr || handle_ == nullptr) return 0;
  // info[0] is the byte count of the data starting at info + 1; a null info sends only the sub-id.
  int32_t length = info != nullptr ? info[0] : 0;
  // The bound keeps length + 8 within the int passed to the callback.
  if (length < 0 || length > INT_MAX - 8) return FP_HAL_INVALID_ARGUMENT;
  size_t size = static_cast<size_t>(length) + 8;
  auto* buffer = static_cast<uint8_t*>(fp_malloc(size));
  if (buffer == nullptr) {
    FP_LOGE("fp_ext_svc2_bridge allocate memory error");
    return FP_HAL_NO_MEMORY;
  }
  memset(buffer, 0, size);
  // Layout: sub-id at 0, byte count at 4, data from 8. For info[0] = 6 the buffer is 14 bytes; a
  // zero count gives 8 bytes with the count left zero.
  memcpy(buffer, &subid, 4);
  if (length >= 1) {
    memcpy(buffer + 4, &length, 4);
    memcpy(buffer + 8, info + 1, static_cast<size_t>(length));
  }
  callback(buffer, static_cast<int>(size));
  // The callback gets the buffer only for the duration of the call.
  fp_free(buffer);
  return 0;
}
