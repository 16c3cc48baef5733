// Fuzz target: reading a BMP file back (image injection reads files that
// tools put on the device).
#include <android/log_capture.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "fp/devroot.h"
#include "fp_bmp.h"

namespace {

std::string& device_file() {
  static std::string path;
  if (path.empty()) {
    android_log_set_stderr(0);
    char tmpl[] = "/tmp/fp-bmp-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    setenv("FP_DEVICE_ROOT", tmpl, 1);
    path = "/in.bmp";
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = device_file();
  char host[4096];
  if (fp_device_path(path.c_str(), host, sizeof host) != 0) abort();
  FILE* f = fopen(host, "wb");
  if (f == nullptr) abort();
  if (size > 0) fwrite(data, 1, size, f);
  fclose(f);
  std::vector<uint8_t> buffer(65536);
  int32_t length = 0, width = 0, height = 0;
  int32_t rc = read_bmp_data(path.c_str(), buffer.data(), static_cast<int32_t>(buffer.size()), &length, &width, &height);
  if (rc == 0 && (length < 0 || length > static_cast<int32_t>(buffer.size()))) abort();
  return 0;
}
