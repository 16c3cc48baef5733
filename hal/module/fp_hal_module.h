// The library's face as the Android fingerprint HAL module ("HMI", device
// operations at fixed positions) and as a plain library for factory tools.
// The process-wide switches its operations set are in fp_hal_flags.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "fp_hal_flags.h"
#include "hardware/fingerprint.h"

class fpDameonImpl;

extern "C" {

extern hw_module_t HMI;

// The facade of the HAL mode (null while closed).
fpDameonImpl* fp_hal_daemon(void);

void rename_hal_module_id(const char* id);
void fp_init(void);
long fp_openHal(void);
int fp_closeHal(void);
void signal_func(int sig);

// The standard operations, also callable directly.
int fp_set_notify(fingerprint_device_t* dev, fingerprint_notify_t notify);
uint64_t fp_preEnroll(fingerprint_device_t* dev);
int fp_enroll(fingerprint_device_t* dev, const hw_auth_token_t* hat, uint32_t gid, uint32_t timeout_sec);
int fp_postEnroll(fingerprint_device_t* dev);
uint64_t fp_getAuthenticatorId(fingerprint_device_t* dev);
int fp_cancel(fingerprint_device_t* dev);
int fp_enumerate(fingerprint_device_t* dev);
int fp_remove(fingerprint_device_t* dev, uint32_t gid, uint32_t fid);
int fp_setActiveGroup(fingerprint_device_t* dev, uint32_t gid, const char* store_path);
int fp_authenticate(fingerprint_device_t* dev, uint64_t operation_id, uint32_t gid);

// Factory and test functions.
void fp_set_extension_status(int32_t status);
int32_t fp_service_control(int32_t id, int32_t value);
int32_t fp_getEnrolledFids(int32_t* fids, int32_t max, int32_t* count);
int32_t factory_init(void);
int32_t factory_exit(void);
int32_t finger_detect_async(void (*callback)(int32_t));
int32_t finger_detect(void);
int32_t capture_image_test_sync(int32_t mode);
int32_t deadpixel_test(void);
int32_t interrupt_test(void);
int32_t spi_test(void);
int32_t set_fp_chip_idle(void);
int32_t push_gain_shift_pixctl(int32_t gain, int32_t shift, int32_t pixctl, char* buf, int32_t size);
}
