// Status codes of the command channel. The configuration module below the
// command layer returns some of them too.
#pragma once

#include <cstdint>

constexpr int32_t FP_TA_ERR_LENGTH = -1;
constexpr int32_t FP_TA_ERR_BAD_PARAM = -501;
constexpr int32_t FP_TA_ERR_EXPIRED = -502;
constexpr int32_t FP_TA_ERR_NO_MEMORY = -504;
constexpr int32_t FP_TA_ERR_COUNT = -505;
constexpr int32_t FP_TA_ERR_DB_FULL = -506;
constexpr int32_t FP_TA_ERR_STORE = -507;
constexpr int32_t FP_TA_ERR_NOT_FOUND = -509;
constexpr int32_t FP_TA_ERR_SENSOR = -510;
constexpr int32_t FP_TA_ERR_CONFIG_EXISTS = -511;
constexpr int32_t FP_TA_ERR_UNKNOWN_CMD = -512;
constexpr int32_t FP_TA_ERR_RELEASE = -513;
