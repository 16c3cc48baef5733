// Logging of the trusted application's own modules.
//
// Every message goes to the platform log at level 8 and is formatted into 120
// bytes there. Message texts are stored with a double-quote character at each
// end; a module's tag is stored in quotes directly in front of the message,
// so a line reads "fp_ta ""INIT fail, ret:-3". A "\n" in a stored text is the
// two characters backslash and n.
#pragma once

#include "tee/log.h"

constexpr uint32_t FP_TA_LOG_LEVEL = 8;
constexpr uint32_t FP_TA_LOG_MASK = 0x18;

// Untagged message of the trusted application's own layer.
#define FP_LOG(fmt, ...) qsee_log(FP_TA_LOG_LEVEL, "\"" fmt "\"" __VA_OPT__(, ) __VA_ARGS__)
// Message with a module tag, for example FP_LOGT("fp_ta ", "INIT fail, ret:%d", rc).
#define FP_LOGT(tag, fmt, ...) qsee_log(FP_TA_LOG_LEVEL, "\"" tag "\"\"" fmt "\"" __VA_OPT__(, ) __VA_ARGS__)
