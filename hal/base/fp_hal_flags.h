// The HAL library's process-wide switches, in one place: every value that
// one part of the library writes and another reads across threads. Each
// keeps the name under which the library exports it (the factory tools and
// the tests reach them by these names), and each is atomic, with the
// default sequentially consistent order, because its writers and readers
// are different threads that share no lock for it.
// None of them guards other data: a reader acts on the value it loaded.
//
// Owners (who writes / who reads):
//
//   value                                   writers                             readers
//   g_hal_normal_mode (1)                   module: fp_module_open (1),         daemon: facade open_hal, under the
//                                           fp_set_extension_status,            facade's mutex (start the tool
//                                           factory_init (0); callers' threads  services or not)
//   g_nav_mode (0)                          module: setNavMode                  module: getMode
//   g_tap_timeout (100),                    module: the set*Timeout and         device: the gesture engine, under
//   g_double_tap_mintime (40),              setDoubleTapMinTime operations;     its own mutex; fp_nav_reset puts
//   g_double_tap_timeout (300),             framework threads                   them back (tests)
//   g_long_press_timeout (500)
//   g_screen_on_off_status (1)              module: fp_screen_on/_off           daemon: facade notify, the
//                                                                               authentication flow (worker)
//   g_enable_authenticate_when_screen_off   module: fp_enable_fffeature         daemon: facade notify
//     (-1)
//   g_authenticate_retry_flag (0)           daemon: notify sets 1 when it       nobody else; the clear is a
//                                           drops a message; module:            compare-exchange so that a drop
//                                           fp_screen_on clears it              racing the screen-on stays set
//   g_sessionId, g_groupId (0)              module: authenticate                nobody in the library
//   g_engineer_mode_enroll_status (0)       tools: service control 122          daemon: the enrolment flow
//   g_enable_report_auth_result (0)         tools: service control 5018         daemon: the test assistant
//   g_enable_report_ext_info (0)            tools: service control 5020         daemon: the flows and the
//                                                                               test assistant
//   g_inject_enabled (0)                    tools: service control 5013         kept for the tools; nothing
//                                                                               in the library reads it
//   g_inject_img_idx (0)                    tools: 5013 (reset); ta_client:     ta_client: the capture's
//                                           5014 and after_image_captured       injection (worker)
//                                           (advance, worker)
//   g_capture_image_time (0)                ta_client: CaptureImageExecution    daemon: the flows' extended
//                                           (worker)                            reports (worker)
//   enable_logd_in_release_mode (0)         tools: service control 5012;        support: every debug line
//                                           tests                               (fp_hal_log), tools: the
//                                                                               extension socket's transfer
//                                                                               log; any thread
//
// Process-wide values that stay with their one user: the allocation counter
// and its failure switch (jni_util.h), the configuration table's lookup
// cache (fp_config.cpp), the worker's JVM operations and start fault
// (fpworker.cpp), the flows' clock seam (fp_flow_clock.h), the module's and
// the JNI front end's facade pointers and the module's framework callback,
// the gesture engine's clock, the transport's sequence counter and the
// process's own trusted-application session (fp_tee_qsee.h), and the
// sidecar bridge's pointer in the entry-point table it shares with the
// sidecar library (fp_ext_svc2_api_inst).
//
// What one facade keeps for itself is no process-wide value: the running
// operation, the flows' memory, its trusted-application session and the
// template store's throttle are members of its session
// (hal/operations/fp_hal_session.h).
#pragma once

#include <atomic>
#include <cstdint>

extern "C" {

// 1: the facade's open starts a tool service (factory_init clears it).
extern std::atomic<int32_t> g_hal_normal_mode;
extern std::atomic<int32_t> g_nav_mode;
// Gesture timings in milliseconds.
extern std::atomic<int32_t> g_tap_timeout;
extern std::atomic<int32_t> g_double_tap_mintime;
extern std::atomic<int32_t> g_double_tap_timeout;
extern std::atomic<int32_t> g_long_press_timeout;
// 1 screen on, 0 off.
extern std::atomic<int32_t> g_screen_on_off_status;
// -1 until the framework first says; 0 drops every message while the screen
// is off.
extern std::atomic<int32_t> g_enable_authenticate_when_screen_off;
// Set when a message was dropped with the screen off; the next screen-on
// clears it.
extern std::atomic<int32_t> g_authenticate_retry_flag;
extern std::atomic<uint64_t> g_sessionId;
extern std::atomic<int32_t> g_groupId;

// Switches of the tool services (service controls 122, 5018, 5020, 5013).
extern std::atomic<int32_t> g_engineer_mode_enroll_status;
extern std::atomic<int32_t> g_enable_report_auth_result;
extern std::atomic<int32_t> g_enable_report_ext_info;
// Whether injection is on, and the index the next injected image carries.
extern std::atomic<int32_t> g_inject_enabled;
extern std::atomic<int32_t> g_inject_img_idx;
// Milliseconds the last CAPTURE_IMAGE took.
extern std::atomic<int32_t> g_capture_image_time;
// Non-zero: debug lines are written (service control 5012 switches it).
extern std::atomic<int32_t> enable_logd_in_release_mode;

}  // extern "C"
