#include "fp_log_printf.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tee/log.h"

extern "C" void fp_log_printf(const char* format, ...) {
  char buf[512];
  memset(buf, 0, sizeof buf);
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  qsee_log(FP_LOG_PRINTF_LEVEL, "%s", buf);  // the text is never a format again
}
