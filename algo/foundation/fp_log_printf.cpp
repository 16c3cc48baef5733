#include "fp_log_printf.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Programs that run the library on several threads read it concurrently.
std::atomic<fp_log_sink> g_sink{nullptr};

}  // namespace

extern "C" void fp_log_set_sink(fp_log_sink sink) { g_sink.store(sink, std::memory_order_relaxed); }

extern "C" void fp_log_printf(const char* format, ...) {
  const fp_log_sink sink = g_sink.load(std::memory_order_relaxed);
  if (sink == nullptr) return;
  char buf[512];
  memset(buf, 0, sizeof buf);
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  sink(buf);
}
