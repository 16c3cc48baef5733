// Log lines of the sensor driver. Every message goes to the platform log at
// the trusted application's level; the chip driver's lines carry the tag
// "[wofe_kernel]", the adapter's "vorantisdriver" and the device layer's
// "vorantisdevice" in front. The SPI access logs without a tag.
#pragma once

#include "fp_ta_log.h"

#define VORANTIS_LOG(fmt, ...) qsee_log(FP_TA_LOG_LEVEL, fmt __VA_OPT__(, ) __VA_ARGS__)
#define VORANTIS_KLOG(fmt, ...) qsee_log(FP_TA_LOG_LEVEL, "[wofe_kernel] " fmt __VA_OPT__(, ) __VA_ARGS__)
#define VORANTIS_DRVLOG(fmt, ...) qsee_log(FP_TA_LOG_LEVEL, "vorantisdriver " fmt __VA_OPT__(, ) __VA_ARGS__)
#define VORANTIS_DEVLOG(fmt, ...) qsee_log(FP_TA_LOG_LEVEL, "vorantisdevice " fmt __VA_OPT__(, ) __VA_ARGS__)
