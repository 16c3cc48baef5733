// Fuzz target: reading a BMP file back (image injection reads files that
// tools put on the device).
#include <android/log_capture.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fp_bmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (android_log_set_stderr(0), true);
  (void)quiet;
  static const uint8_t kEmpty[1] = {0};
  FILE* f = fmemopen(const_cast<uint8_t*>(size > 0 ? data : kEmpty), size > 0 ? size : 1, "r");
  if (f == nullptr) return 0;
  std::vector<uint8_t> buffer(65536);
  int32_t length = 0, width = 0, height = 0;
  int32_t rc = read_bmp_stream(f, buffer.data(), static_cast<int32_t>(buffer.size()), &length, &width, &height);
  fclose(f);
  if (rc == 0 && (length < 0 || length > static_cast<int32_t>(buffer.size()))) abort();
  return 0;
}
