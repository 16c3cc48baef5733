// What the two tool services (the extension socket service and the sidecar
// bridge) share: the tool control (service controls a tool client sends),
// the raw capture and the finger-detect test they run as the worker's
// one-shot task, and the stop-call-resume bracket around a test-interface
// call. The services differ only in the details a `fp_tool_style` names.
//
// Locking: every function that drives the worker handshake (`goto_idle`,
// `resume_thread`) expects the caller to hold the facade's lock, so that
// only one thread drives the worker at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "fpTestIntf.h"
#include "fp_hal_status.h"

class fpDameonImpl;

// Tool-control tags with a meaning of their own; every other tag goes to
// the test interface's service control.
enum {
  FP_TOOL_CONTROL_NAVIGATOR_ENABLE = 100,
  FP_TOOL_CONTROL_GET_NAVIGATOR_TASK = 104,
  FP_TOOL_CONTROL_ENGINEER_MODE_ENROLL = 122,
  FP_TOOL_CONTROL_DELETE_ALL_FIDS = 123,
  FP_TOOL_CONTROL_PRINT_SYSTEM_INFO = 5011,
  FP_TOOL_CONTROL_RELEASE_MODE_ENABLE_LOGD = 5012,
  FP_TOOL_CONTROL_SET_INJECT_STATUS = 5013,
  FP_TOOL_CONTROL_INJECTION_AUTHENTICATE_TEST = 5015,
  FP_TOOL_CONTROL_MISC_CONTROL_AGING_TEST = 5018,
  FP_TOOL_CONTROL_MISC_REPORT_EXT_RESULT = 5020,
  FP_TOOL_CONTROL_DBG_FINGER_STATUS_VERFICATE = 5021,
  FP_TOOL_CONTROL_INJECTION_ENROLL_TEST = 5022,
};

// How a service's tool control differs from the other's.
struct fp_tool_style {
  // Module name that begins every log line ("fp_extension", ...).
  const char* prefix;
  // Switching injection on (5013) also starts the injected images again at
  // the first one.
  bool reset_inject_index;
  // Every call is logged at debug level with tag and value, then with its
  // result.
  bool trace_calls;
  // Log level (fp_log_level) of the line for 100 while navigation is not a
  // feature of the configuration.
  int navigator_off_level;
};

extern const fp_tool_style fp_tool_style_socket;
extern const fp_tool_style fp_tool_style_bridge;

// A tool request that only a factory may make answers FP_HAL_FAILED (-EPERM)
// outside the factory mode.

// Whether the factory mode (fp_config_feature_tool_factory_mode) lets a
// tool wipe the fingers, capture and hand out raw images or inject images;
// outside it the refusal of `what` is logged under `prefix`.
bool fp_tool_factory_allows(const char* prefix, const char* what);

// Whether a tool may send SET_PROPERTY with `tag`. Tags that only read or
// test (3 the sensor self test, 10 the image bit width, 0x8003 the
// classification flag) are every tool's; every other tag may change
// enrolment, matching, capture or calibration (algorithm tags 0x8001,
// 0x8002, 0x8004; sensor tags 0 zone mask, 1 and 8 calibration, 4 capture
// mode) and is the factory's: outside the factory mode it is refused and
// logged under `prefix`.
bool fp_tool_property_allowed(int32_t tag, const char* prefix);

// Whether the peer of the connected UNIX socket `fd` may use the tool
// service: its uid or its gid is the configured one (the library's own by
// default). A refusal is logged with the peer's pid, uid and gid.
bool fp_tool_client_allowed(int fd, const char* prefix);

// Whether the caller `pid` running as `uid`/`gid` may use the tool services:
// the same rule, for credentials the caller's transport vouches for. A
// refusal is logged under `prefix` with the caller's pid, uid and gid.
bool fp_tool_caller_allowed(pid_t pid, uid_t uid, gid_t gid, const char* prefix);

// Carries out tool control `tag` with `value` for a service whose test
// interface is `intf` and whose facade is `daemon`. FP_HAL_FAILED and nothing done
// without a test interface. The caller holds the facade's lock.
int32_t fp_tool_control(fpDameonImpl* daemon, fpTestIntf* intf, int32_t tag, int32_t value,
                        const fp_tool_style& style);

// Stops the worker, runs `call()`, lets the worker go on, and returns what
// `call` returned. The caller holds the facade's lock.
template <class Call>
auto fp_tool_idle_call(fpDameonImpl* daemon, Call call);

// A raw capture for a tool (runs on the worker as its one-shot task): a
// zeroed buffer of FP_TOOL_IMAGE_BYTES from fp_malloc, the record
// {-16, 0, buffer} filled by the test interface's capture with `mode` as
// its enhancement argument. The length is kept within 0 and the buffer's
// size. The caller releases `record->data` with fp_free. Without memory the
// record is {-12, 0, null}; without a test interface {-16, 0, buffer}.
// Returns record->result.
int32_t fp_tool_capture(fpTestIntf* intf, int32_t mode, fp_capture_image_data_t* record);

// The finger-detect test for a tool (worker): FP_HAL_FAILED, or what the test
// interface's finger_detect_func(0, ...) leaves.
int32_t fp_tool_finger_detect(fpTestIntf* intf);

// ---------------------------------------------------------------------------

// The facade's handshake, reachable without its header here, as a tool's
// stop. A tool that stops the worker while it runs the framework's
// enrolment or authentication ends that operation with the framework's
// error (hardware unavailable): the framework must not wait for a result
// that never comes. The framework's removal or enumeration is not cut
// short: the stop waits until it has finished.
int32_t fp_tool_goto_idle(fpDameonImpl* daemon);
int32_t fp_tool_resume(fpDameonImpl* daemon);

template <class Call>
auto fp_tool_idle_call(fpDameonImpl* daemon, Call call) {
  fp_tool_goto_idle(daemon);
  auto result = call();
  fp_tool_resume(daemon);
  return result;
}

// A tool's read (a query, or a test that changes nothing stored) never ends
// the framework's enrolment or authentication: while one runs the read is
// refused, logged under `prefix` with `what`, and the worker is left alone.
// The caller holds the facade's lock.
bool fp_tool_framework_busy(fpDameonImpl* daemon, const char* prefix, const char* what);

// fp_tool_idle_call for a read: FP_HAL_BUSY, and `call` not run, while the
// framework's operation runs; else FP_HAL_OK after `call`.
template <class Call>
int32_t fp_tool_read_call(fpDameonImpl* daemon, const char* prefix, const char* what, Call call) {
  if (fp_tool_framework_busy(daemon, prefix, what)) return FP_HAL_BUSY;
  fp_tool_idle_call(daemon, [&] {
    call();
    return 0;
  });
  return FP_HAL_OK;
}
