// Helpers of the HAL tests.
#pragma once

#include <android/log_capture.h>

#include <string>

namespace fp::test {

inline constexpr const char* kTagDebug = "fpCoreHalJni";
inline constexpr const char* kTagInfo = "fpCoreHalJni [INFO]";
inline constexpr const char* kTagError = "fpCoreHalJni [ERR]";

// The HAL tests read the log: every test program that includes this header
// switches its capture on before its tests run.
inline const bool hal_log_captured = [] {
  android_log_capture_enable(1);
  return true;
}();

// Lines of the HAL log under `tag` (any tag when null) that contain `needle`.
inline size_t hal_logged(const char* tag, const std::string& needle) {
  return android_log_capture_find(tag, needle.c_str());
}

// The Python interpreter and this folder, as the build found them.
inline std::string python3() { return PYTHON3; }
inline std::string hal_test_dir() { return HAL_TEST_DIR; }

}  // namespace fp::test
