// The sensor module: the trusted application's single owner of the sensor
// device. It allocates the device record, checks that the chip answers with a
// known hardware id, keeps the two image frames the commands work on, and
// wraps each device-layer operation the commands use with a log line for its
// failures.
#pragma once

#include <cstdint>

#include "vorantisdevice.h"

struct fp_module_info {
  vorantis_frame_t raw;      // what captures fill
  vorantis_frame_t working;  // what the commands, enrolment and identification use
  uint32_t revision;
  uint32_t hw_id;
};

// The module's state (held in fp_ta_state_t): the device record (one static
// instance) and the device configuration that module open allocates.
struct fp_sensormodule_state_t {
  vorantis_device_t* device = nullptr;
  uint8_t* device_config = nullptr;  // {bits per pixel, frame-buffer count}
};

// The device record in use, or null when closed.
vorantis_device_t* fp_sensormodule_device(void);

// Allocates, identifies and readies a device record: 0, or -12 (no memory,
// or a chip that does not answer with a known hardware id).
int32_t module_open(vorantis_device_t** device);
int32_t module_close(vorantis_device_t* device);
// Opens the module and the two frames: 0, or module_open's code (-12 also
// when a frame buffer cannot be allocated; nothing is kept then).
int32_t fp_module_info_init(fp_module_info* info);
void fp_module_info_deinit(fp_module_info* info);

int32_t fp_sensormodule_open(void);
int32_t fp_sensormodule_close(void);
int32_t fp_sensormodule_wakeup(void);
int32_t fp_sensormodule_waitForFingerDown(uint32_t mode);
int32_t fp_sensormodule_checkFingerPresent(void);
int32_t fp_sensormodule_captureImage(fp_module_info* info);
// The positive check-board test and, when it passed, the inverse one.
int32_t fp_sensormodule_checkBoard(fp_module_info* info);
int32_t fp_sensormodule_setProperty(uint32_t tag, uint32_t value);
int32_t fp_sensormodule_getDimensions(void* out);
int32_t fp_sensormodule_GetRelativeCoords(int32_t* x, int32_t* y, uint32_t flag);
int32_t fp_sensormodule_readReg(uint32_t address);
int32_t fp_sensormodule_command(uint32_t code, const uint8_t* data, uint32_t length, uint8_t* out,
                                uint32_t* out_length);
void* fp_sensormodule_zalloc(uint32_t count, uint32_t size);
// The commands reach the rest of the sensor through these too: the SPI clock
// switched off until the next transfer (INIT, DEINIT, REMOVE,
// WAIT_FOR_FINGER), and the captures' calibration context (null before the
// first capture), in whose intensity scale the mark map learns.
int32_t fp_sensormodule_spi_clk_disable(void);
const cac_context_t* fp_sensormodule_cac(void);
// The calibration's helpers the mark map works with, forwarded unchanged:
// the reference settings of a context, the setting-independent intensity of
// a raw value, the histogram of the pixels a mask keeps, and the narrowest
// window of its bins that holds `percent` % of them.
int fp_sensormodule_cac_reference_settings(const cac_context_t* context, cac_settings_t* out);
float fp_sensormodule_cac_intensity(float value, const cac_context_t* context, const cac_settings_t* settings);
int fp_sensormodule_cac_masked_histogram(const uint8_t* image, const uint8_t* mask, uint32_t* excluded,
                                         uint32_t columns, uint32_t rows, uint32_t* histogram);
void fp_sensormodule_cac_histogram_window(const uint32_t* histogram, int32_t* low, int32_t* high, float* mean,
                                          int32_t* midpoint, int32_t* median, uint32_t percent);
