// Fuzz target: the settings file's finger-id lines.
#include <android/log_capture.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fp_xml_paser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (android_log_set_stderr(0), true);
  (void)quiet;
  // fmemopen refuses an empty buffer; an empty file is one byte of nothing.
  static const uint8_t kEmpty[1] = {0};
  FILE* f = fmemopen(const_cast<uint8_t*>(size > 0 ? data : kEmpty), size > 0 ? size : 1, "r");
  if (f == nullptr) return 0;
  int32_t ids[5];
  int32_t count = 5;
  int32_t rc = get_fp_list_from_stream(f, ids, &count);
  fclose(f);
  if (rc != 0 || count < 0 || count > 5) abort();
  return 0;
}
