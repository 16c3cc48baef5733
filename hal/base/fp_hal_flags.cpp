/*
 * Defines the storage and start values of the atomic switches that fp_hal_flags.h declares. The
 * initialisers are constant, so every value holds its start value before any of the library's code
 * runs. The C linkage keeps the exported names unmangled for the tools and tests.
 */
#include "fp_hal_flags.h"

extern "C" {

std::atomic<int32_t> g_hal_normal_mode{1};
std::atomic<int32_t> g_nav_mode{0};
std::atomic<int32_t> g_tap_timeout{100};
std::atomic<int32_t> g_double_tap_mintime{40};
std::atomic<int32_t> g_double_tap_timeout{300};
std::atomic<int32_t> g_long_press_timeout{500};
std::atomic<int32_t> g_screen_on_off_status{1};
std::atomic<int32_t> g_enable_authenticate_when_screen_off{-1};
std::atomic<int32_t> g_authenticate_retry_flag{0};
std::atomic<uint64_t> g_sessionId{0};
std::atomic<int32_t> g_groupId{0};

std::atomic<int32_t> g_engineer_mode_enroll_status{0};
std::atomic<int32_t> g_enable_report_auth_result{0};
std::atomic<int32_t> g_enable_report_ext_info{0};
std::atomic<int32_t> g_inject_enabled{0};
std::atomic<int32_t> g_inject_img_idx{0};
std::atomic<int32_t> g_capture_image_time{0};
std::atomic<int32_t> enable_logd_in_release_mode{0};

}  // extern "C"
