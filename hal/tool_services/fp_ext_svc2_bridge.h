// The sidecar bridge: the default tool service of the facade. It loads the
// sidecar service library "fp_ext_svc2.so" from the system or the vendor
// library folder and shares with it one table of entry points and result
// callbacks, `fp_ext_svc2_api_inst`. The library's own threads call the
// entry points; each drives the facade's worker under the facade's lock
// through the test interface. Results of the long tests (finger detect, raw
// capture) and extended reports come back through the library's callbacks
// on the worker thread.
//
// Entry points answer FP_HAL_NOT_PERMITTED when the caller of the transaction the library
// serves (its calling uid and gid; the process's own outside a transaction)
// is not one the tool services accept, FP_HAL_UNAVAILABLE while no bridge is live (before
// the library is in place, once destruction began), FP_HAL_IN_CALLBACK when called on the
// worker thread or from a facade callback (the call would wait for its own
// thread).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "fp_hal_status.h"
#include "fp_tool_service.h"

class fpDameonImpl;
class fpExtSvc2Bridge;
class fpTacImpl;
class fpTestIntf;
class thread_task;

// The table shared with the separately built library: 17 slots of 8 bytes.
struct fpExtSvc2Api {
  std::atomic<fpExtSvc2Bridge*> bridge;
  void (*finger_detect_cb)(int result);
  void (*capture_cb)(int result, const void* image, int length);
  void (*ext_info_cb)(void* data, int length);
  int (*ext_svc_ctrl)(int tag, int value);
  int (*ext_set_property)(int tag, int value);
  int (*ext_get_size)(int* width, int* height);
  int (*ext_get_img_quality)(int* area, int* condition, int* quality);
  int (*ext_sensor_self_test)();
  int (*ext_sensor_check_board)();
  int (*ext_finger_detect_test)();
  int (*ext_cancel)();
  int (*ext_capture_raw_image)(int mode);
  int (*ext_ext_cmd)(signed char* cmd, int cmd_len, signed char** ret_data, int* ret_len);
  int (*ext_ext_cmd_int)(int* cmd, int cmd_cnt);
  void* reserved[2];
};

static_assert(sizeof(std::atomic<fpExtSvc2Bridge*>) == 8 && std::atomic<fpExtSvc2Bridge*>::is_always_lock_free);
static_assert(sizeof(fpExtSvc2Api) == 136);
static_assert(offsetof(fpExtSvc2Api, bridge) == 0);
static_assert(offsetof(fpExtSvc2Api, finger_detect_cb) == 8);
static_assert(offsetof(fpExtSvc2Api, capture_cb) == 16);
static_assert(offsetof(fpExtSvc2Api, ext_info_cb) == 24);
static_assert(offsetof(fpExtSvc2Api, ext_svc_ctrl) == 32);
static_assert(offsetof(fpExtSvc2Api, ext_set_property) == 40);
static_assert(offsetof(fpExtSvc2Api, ext_get_size) == 48);
static_assert(offsetof(fpExtSvc2Api, ext_get_img_quality) == 56);
static_assert(offsetof(fpExtSvc2Api, ext_sensor_self_test) == 64);
static_assert(offsetof(fpExtSvc2Api, ext_sensor_check_board) == 72);
static_assert(offsetof(fpExtSvc2Api, ext_finger_detect_test) == 80);
static_assert(offsetof(fpExtSvc2Api, ext_cancel) == 88);
static_assert(offsetof(fpExtSvc2Api, ext_capture_raw_image) == 96);
static_assert(offsetof(fpExtSvc2Api, ext_ext_cmd) == 104);
static_assert(offsetof(fpExtSvc2Api, ext_ext_cmd_int) == 112);
static_assert(offsetof(fpExtSvc2Api, reserved) == 120);

// The one table of the process, reached by the library under this name.
extern "C" fpExtSvc2Api fp_ext_svc2_api_inst;

// The entry points answer fp_hal_status values; there FP_HAL_UNAVAILABLE means
// no bridge is installed, FP_HAL_IN_CALLBACK a call from the bridge's own
// thread, FP_HAL_NOT_PERMITTED a caller the tool services do not accept.
// The head of an extended command: sub id and length, both 32-bit.
constexpr int32_t FP_EXT_SVC2_CMD_HEAD = 8;

class fpExtSvc2Bridge : public fpToolService {
 public:
  // Borrows the test interface of `tac` (the proxy keeps it), publishes the entry points and
  // loads the library. Runs under the facade's lock (the facade's open).
  fpExtSvc2Bridge(thread_task* task, fpTacImpl* tac, fpDameonImpl* daemon);
  // Calls stop_posting(), stops a running test and closes the library; the
  // test interface stays with the proxy.
  ~fpExtSvc2Bridge() override;
  fpExtSvc2Bridge(const fpExtSvc2Bridge&) = delete;
  fpExtSvc2Bridge& operator=(const fpExtSvc2Bridge&) = delete;

  // Part of the HAL's counting allocator; null when it fails.
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* p) noexcept;

  // Closes the entry points: later calls answer FP_HAL_UNAVAILABLE, and the calls in flight
  // have returned when it returns. Call without the facade's lock (those
  // calls may wait for it); idempotent.
  void stop_posting() override;

  // Loads the library, looks up its two entry points, registers with it and
  // lets it fill `api`: 0, -errno (no library), FP_HAL_INVALID_ARGUMENT (an entry point
  // missing) or FP_HAL_FAILED (the library refused); the library is closed on failure.
  int32_t load_ext_svc2_lib(fpExtSvc2Api* api);
  // Whether the library is loaded.
  bool loaded() const { return handle_ != nullptr; }

  // The member operations behind the entry points.
  int32_t svc_ctrl(int32_t tag, int32_t value);
  int32_t set_property(int32_t tag, int32_t value);
  int32_t get_size(int32_t* width, int32_t* height);
  int32_t get_img_quality(int32_t* area, int32_t* condition, int32_t* quality);
  int32_t sensor_self_test();
  int32_t sensor_check_board();
  int32_t finger_detect_test();
  int32_t cancel();
  int32_t capture_raw_image(int32_t mode);
  int32_t ext_cmd(signed char* cmd, int32_t cmd_len, signed char** ret_data, int32_t* ret_len);
  int32_t ext_cmd_int(int32_t* cmd, int32_t cmd_cnt);

  // Extended information for the library's ext-info callback: `info` is
  // {i32 length; length bytes}. 0 (also without a callback), FP_HAL_INVALID_ARGUMENT for a
  // negative length, FP_HAL_NO_MEMORY when the report cannot be allocated.
  int32_t report_ext_info(int32_t subid, const int32_t* info) override;

  // An entry point's admission: the live bridge with one more call in
  // flight, or null (the caller answers FP_HAL_UNAVAILABLE). Every admission is released.
  static fpExtSvc2Bridge* enter();
  void leave();
  // Whether the caller is the worker or inside a facade callback.
  bool would_wait_for_itself() const;

 private:
  // The worker's one-shot tasks; `self` is the bridge.
  static void finger_detect_task(void* self);
  static void capture_task(void* self);
  // Runs `call` with the worker held idle.
  template <class Call>
  int32_t around(Call call);
  // The same for a read named `what`: FP_HAL_BUSY and nothing run while the
  // framework's enrolment or authentication runs (fp_tool_read_call).
  template <class Call>
  int32_t read_call(const char* what, Call call);
  // Makes `fn` the worker's one-shot task and lets the worker run it:
  // FP_HAL_OK; FP_HAL_BUSY and nothing posted for a read (named by `reading`;
  // null for a task that may end the framework's operation) while the
  // framework's operation runs.
  int32_t post(const char* reading, void (*fn)(void*));

  thread_task* task_;
  fpTestIntf* test_intf_;
  fpDameonImpl* daemon_;
  fpTacImpl* tac_;
  std::atomic<int32_t> capture_mode_{0};
  void* handle_ = nullptr;

  // Admission of entry points (guarded by the process-wide gate).
  bool open_ = false;
  int32_t in_flight_ = 0;
};
