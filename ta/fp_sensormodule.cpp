/*
 * Opens the single sensor device record kept in the shared state (g_device, with its configuration
 * in g_device_config) and forwards sensor requests to the vorantis library. fp_module_info_init
 * opens the device and gives the caller two frame buffers of the sensor's size, and
 * fp_module_info_deinit closes the device and frees them. The fp_sensormodule_* calls in between
 * act on g_device, and several of them answer FP_TA_ERR_BAD_ARGUMENT when no device is open, so
 * fp_module_info_init has to come first.
 */
#include "fp_sensormodule.h"

#include <cstring>

#include "fp_ta_config.h"
#include "fp_ta_log.h"
#include "fp_ta_platform.h"
#include "fp_ta_state.h"
#include "fp_ta_status.h"
#include "mark.h"
#include "vorantis_spi.h"

#define FP_TAG "fp_sensormodule "

namespace {

// This module's part of the state (fp_ta_state.h).
vorantis_device_t*& g_device = g_fp_ta_state.sensor.device;
uint8_t*& g_device_config = g_fp_ta_state.sensor.device_config;

void free_frame(vorantis_frame_t* frame) {
  fp_ta_free(frame->pixels);
  frame->pixels = nullptr;
  frame->capacity = 0;
}

// A frame of the sensor's geometry with its own buffer of width x height x 2
// bytes, whatever the bits per pixel.
bool make_frame(vorantis_frame_t* frame, const vorantis_geometry_t& g) {
  // Allocates two bytes per pixel whatever bits_per_pixel says: a 160 x 160 sensor gives 51200
  // bytes.
  uint32_t capacity = static_cast<uint32_t>(g.width) * g.height * 2;
  *frame = vorantis_frame_t{g.width, g.height, VORANTIS_RESOLUTION_DPI, g.bits_per_pixel, 1, 0, 1, nullptr, 0};
  frame->pixels = static_cast<uint8_t*>(fp_ta_malloc(capacity));
  if (frame->pixels == nullptr) return false;
  frame->capacity = static_cast<int32_t>(capacity);
  return true;
}

// Frees what module_open allocated, and clears g_device_config so the shared state keeps no
// pointer to freed memory.
void free_open_allocations(vorantis_device_t* record, uint8_t* buffer) {
  fp_ta_free(buffer);
  fp_ta_free(record);
  fp_ta_free(g_device_config);
  g_device_config = nullptr;
}

}  // namespace

vorantis_device_t* fp_sensormodule_device(void) { return g_device; }

int32_t module_open(vorantis_device_t** device) {
  // A null out-pointer gets the out-of-memory code, as does every other failure of this open.
  if (device == nullptr) return FP_TA_ERR_OUT_OF_MEMORY;
  *device = nullptr;
  // A two-byte configuration filled with the library's defaults; its second byte is read below as
  // the number of capture buffers.
  g_device_config = static_cast<uint8_t*>(fp_ta_malloc(2));
  if (g_device_config != nullptr) vorantis_device_default_config(g_device_config);
  auto* record = static_cast<vorantis_device_t*>(fp_ta_malloc(sizeof(vorantis_device_t)));
  if (record != nullptr) memset(record, 0, sizeof *record);
  // A 0 in that byte, or a missing configuration, counts as one buffer; a value of 3 gives 3 x
  // VORANTIS_CAPTURE_BUFFER_BYTES.
  uint32_t buffers = g_device_config != nullptr && g_device_config[1] != 0 ? g_device_config[1] : 1;
  uint32_t capacity = buffers * VORANTIS_CAPTURE_BUFFER_BYTES;
  auto* buffer = static_cast<uint8_t*>(fp_ta_malloc(capacity));
  // All three allocations are made before one shared check, so free_open_allocations releases
  // whichever of them succeeded.
  if (g_device_config == nullptr || record == nullptr || buffer == nullptr) {
    free_open_allocations(record, buffer);
    return FP_TA_ERR_OUT_OF_MEMORY;
  }
  record->config = g_device_config;
  int rc = vorantis_device_identify(record);
  // Any nonzero result of vorantis_device_identify is logged and turned into
  // FP_TA_ERR_OUT_OF_MEMORY.
  if (rc != 0) {
    FP_LOG("[pirnel]----module_open failed because of checking hwid error:%d!!!!", rc);
    free_open_allocations(record, buffer);
    return FP_TA_ERR_OUT_OF_MEMORY;
  }
  vorantis_device_set_defaults(record);
  // The capture buffer becomes the record's frame; its width and height are taken from the
  // geometry only after the library buffers are allocated.
  record->frame.pixels = buffer;
  record->frame.capacity = static_cast<int32_t>(capacity);
  record->cac_geometry = nullptr;
  record->capture_select = 0;
  // Navigation without its buffers would read through null pointers: the
  // open fails instead.
  if (vorantis_device_alloc_buffers(record) != 0) {
    free_open_allocations(record, buffer);
    return FP_TA_ERR_OUT_OF_MEMORY;
  }
  record->frame.width = record->geometry.width;
  record->frame.height = record->geometry.height;
  vorantis_motion_reset();
  // Fresh captures of this device pass the mark map (when the configuration
  // enables it) before the commands see them.
  vorantis_device_set_capture_flattener(mark_compensate_capture);
  *device = record;
  return 0;
}

// Releases in this order: the CAC geometry, the library's device state and buffers, the frame, the
// configuration and the record, then the CAC context if one exists and the flattener hook.
// g_device_config is cleared when it is the record's, so it never points at the freed
// configuration.
int32_t module_close(vorantis_device_t* device) {
  if (device != nullptr) {
    cac_geometry_free(device->cac_geometry);
    device->cac_geometry = nullptr;
    vorantis_device_deinit(device);
    vorantis_device_free_buffers(device);
    fp_ta_free(device->frame.pixels);
    if (device->config == g_device_config) g_device_config = nullptr;
    fp_ta_free(device->config);
    fp_ta_free(device);
    if (vorantis_device_cac() != nullptr) vorantis_device_cac_destroy();
    vorantis_device_set_capture_flattener(nullptr);
  }
  // Runs even for a null device whenever the configuration has the mark map enabled, so a close
  // without an open still calls mark_deinit.
  if (fp_config != nullptr && fp_config->mark_map_enable != 0) mark_deinit();
  return 0;
}

int32_t fp_module_info_init(fp_module_info* info) {
  if (info == nullptr) return FP_TA_ERR_OUT_OF_MEMORY;
  if (g_device != nullptr) {
    // A second open would lose the first record.
    module_close(g_device);
    g_device = nullptr;
  }
  int32_t rc = module_open(&g_device);
  if (rc != 0) {
    FP_LOG("[pirnel]----module_open failed because of checking hwid error:%d!!!!", static_cast<int>(rc));
    return rc;
  }
  info->revision = g_device->revision;
  info->hw_id = g_device->hw_id;
  vorantis_dimensions_t d = vorantis_device_get_dimensions(g_device);
  // Pixels are nulled before make_frame, so that if the raw frame fails, free_frame on the working
  // frame finds null rather than whatever the caller left there.
  info->raw.pixels = nullptr;
  info->working.pixels = nullptr;
  if (!make_frame(&info->raw, d.geometry) || !make_frame(&info->working, d.geometry)) {
    // No frame may be left without its buffer.
    free_frame(&info->raw);
    free_frame(&info->working);
    // The device is closed as well, so this call either leaves g_device open with both frames or
    // leaves nothing open.
    module_close(g_device);
    g_device = nullptr;
    return FP_TA_ERR_OUT_OF_MEMORY;
  }
  return 0;
}

// Closes the device before looking at info, so a null info still closes it.
void fp_module_info_deinit(fp_module_info* info) {
  module_close(g_device);
  g_device = nullptr;
  if (info == nullptr) return;
  free_frame(&info->raw);
  free_frame(&info->working);
}

// Without the record made by fp_module_info_init, nothing is called and FP_TA_ERR_BAD_ARGUMENT is
// returned and logged.
int32_t fp_sensormodule_open(void) {
  int32_t rc = g_device != nullptr ? vorantis_device_open(g_device) : FP_TA_ERR_BAD_ARGUMENT;
  if (rc != 0) FP_LOGT(FP_TAG, "sensor_device.open failed with error %i", static_cast<int>(rc));
  return rc;
}

int32_t fp_sensormodule_close(void) {
  int32_t rc = g_device != nullptr ? vorantis_device_close(g_device) : FP_TA_ERR_BAD_ARGUMENT;
  if (rc != 0) FP_LOGT(FP_TAG, "sensor_device.close failed with error %i", static_cast<int>(rc));
  return rc;
}

int32_t fp_sensormodule_wakeup(void) { return vorantis_device_wakeup(); }

int32_t fp_sensormodule_waitForFingerDown(uint32_t mode) {
  int32_t rc = g_device != nullptr ? waitForFingerDown(g_device, mode) : FP_TA_ERR_BAD_ARGUMENT;
  // An interruption is logged separately from other failures; both are returned unchanged.
  if (rc == FP_TA_ERR_INTERRUPTED) {
    FP_LOGT(FP_TAG, "interrupted during sensor_device.waitForFingerDown");
  } else if (rc != 0) {
    FP_LOGT(FP_TAG, "sensor_device.waitForFingerDown failed with error %i", static_cast<int>(rc));
  }
  return rc;
}

int32_t fp_sensormodule_checkFingerPresent(void) {
  return g_device != nullptr ? vorantis_device_check_finger(g_device) : FP_TA_ERR_BAD_ARGUMENT;
}

int32_t fp_sensormodule_captureImage(fp_module_info* info) {
  int32_t rc =
      g_device != nullptr && info != nullptr ? captureSingleFrame(g_device, &info->raw) : FP_TA_ERR_BAD_ARGUMENT;
  if (rc == FP_TA_ERR_INTERRUPTED) {
    FP_LOGT(FP_TAG, "interrupted during sensor_device.captureImage");
  } else if (rc != 0) {
    FP_LOGT(FP_TAG, "sensor_device.captureImage failed with error %d", static_cast<int>(rc));
  }
  return rc;
}

int32_t fp_sensormodule_checkBoard(fp_module_info* info) {
  (void)info;
  if (g_device == nullptr) return FP_TA_ERR_BAD_ARGUMENT;
  // The positive check (0) runs first, and the inverse one (1) runs only when it passes; the first
  // failing code is returned.
  int32_t rc = vorantis_device_check_board(g_device, 0);
  if (rc != 0) {
    FP_LOGT(FP_TAG, "positive check board failed!");
    return rc;
  }
  rc = vorantis_device_check_board(g_device, 1);
  if (rc != 0) FP_LOGT(FP_TAG, "inverse check board failed!");
  return rc;
}

int32_t fp_sensormodule_setProperty(uint32_t tag, uint32_t value) {
  int32_t rc = g_device != nullptr ? vorantis_device_set_property(g_device, tag, value) : FP_TA_ERR_BAD_ARGUMENT;
  if (rc != 0) FP_LOGT(FP_TAG, "sensor_device.setProperty result: %i", static_cast<int>(rc));
  return rc;
}

int32_t fp_sensormodule_getDimensions(void* out) {
  if (out == nullptr) return FP_TA_ERR_BAD_ARGUMENT;
  // Copies the whole vorantis_dimensions_t, so `out` must have room for
  // sizeof(vorantis_dimensions_t) bytes.
  vorantis_dimensions_t d = vorantis_device_get_dimensions(g_device);
  memcpy(out, &d, sizeof d);
  return 0;
}

int32_t fp_sensormodule_GetRelativeCoords(int32_t* x, int32_t* y, uint32_t flag) {
  // Only the low bit of `flag` reaches the library: flag 3 is passed as 1. FP_TA_ERR_NO_FINGER is
  // logged separately from other failures and returned like them.
  int32_t rc = GetRelativeCoords(g_device, x, y, flag & 1);
  if (rc == FP_TA_ERR_NO_FINGER) {
    FP_LOGT(FP_TAG, "finger have leave the sensor!, stop update gesture state.");
  } else if (rc == FP_TA_ERR_INTERRUPTED) {
    FP_LOGT(FP_TAG, "interrupted during sensor_device.GetRelativeCoords");
  } else if (rc != 0) {
    FP_LOGT(FP_TAG, "sensor_device.GetRelativeCoords failed with error %d", static_cast<int>(rc));
  }
  return rc;
}

int32_t fp_sensormodule_readReg(uint32_t address) { return vorantis_device_read_reg(g_device, address); }

int32_t fp_sensormodule_command(uint32_t code, const uint8_t* data, uint32_t length, uint8_t* out,
                                uint32_t* out_length) {
  return vorantis_device_command(g_device, code, data, length, out, out_length);
}

void* fp_sensormodule_zalloc(uint32_t count, uint32_t size) {
  // The product is formed in 64 bits, so a request for 65536 x 65536 = 2^32 bytes is refused with
  // null instead of wrapping to a 0-byte allocation.
  uint64_t bytes = static_cast<uint64_t>(count) * size;
  if (bytes > 0xFFFFFFFFu) return nullptr;
  void* p = fp_ta_malloc(static_cast<uint32_t>(bytes));
  if (p != nullptr) memset(p, 0, static_cast<size_t>(bytes));
  return p;
}

int32_t fp_sensormodule_spi_clk_disable(void) { return vorantis_spi_clk_disable(); }

// These CAC calls forward straight to the library without checks of their own.
const cac_context_t* fp_sensormodule_cac(void) { return vorantis_device_cac(); }

int fp_sensormodule_cac_reference_settings(const cac_context_t* context, cac_settings_t* out) {
  return cac_get_reference_settings(context, out);
}

float fp_sensormodule_cac_intensity(float value, const cac_context_t* context, const cac_settings_t* settings) {
  return cac_normalized_intensity(value, context, settings);
}

int fp_sensormodule_cac_masked_histogram(const uint8_t* image, const uint8_t* mask, uint32_t* excluded,
                                         uint32_t columns, uint32_t rows, uint32_t* histogram) {
  return cac_masked_histogram(image, mask, excluded, columns, rows, histogram);
}

void fp_sensormodule_cac_histogram_window(const uint32_t* histogram, int32_t* low, int32_t* high, float* mean,
                                          int32_t* midpoint, int32_t* median, uint32_t percent) {
  cac_histogram_window_mean(histogram, low, high, mean, midpoint, median, percent);
}
