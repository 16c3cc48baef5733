#include "fp_ta_algo_log.h"

#include "tee/log.h"

void fp_ta_algo_log_line(const char* line) {
  qsee_log(FP_LOG_PRINTF_LEVEL, "%s", line);  // the text is never a format again
}
