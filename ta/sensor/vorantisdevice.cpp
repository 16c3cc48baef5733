// The device record: identification through the device table, defaults,
// navigation buffers, open and close, properties and the pass-throughs to
// the chip-driver adapter.
#include "vorantisdevice.h"

#include <array>
#include <cstring>

#include "fp_ta_config.h"
#include "fp_ta_platform.h"
#include "fp_ta_status.h"
#include "fp/vorantis_chip_table.h"
#include "vorantis_log.h"
#include "vorantisdriver.h"

namespace {

// The sensors this layer runs, searched in order by hardware id: the chips of
// the chip table (fp/vorantis_chip_table.h) the device layer runs. 0x0436
// has no row: the chip driver knows it, the device layer refuses it.
constexpr std::array<vorantis_device_row_t, VORANTIS_DEVICE_ROWS> device_table() {
  std::array<vorantis_device_row_t, VORANTIS_DEVICE_ROWS> table{};
  size_t n = 0;
  for (const vorantis_chip_desc_t& chip : VORANTIS_CHIPS) {
    if (!chip.in_device) continue;
    vorantis_device_row_t& row = table[n++];
    row.type = static_cast<uint32_t>(vorantis_chip_type(chip.kind));
    row.hw_id = chip.hw_id;
    row.one = 1;
    row.rows = chip.height;
    row.cols = chip.width;
    row.depth = chip.depth;
    row.clock_word = chip.device_clock_word;
    for (size_t i = 0; i < 5; ++i) row.nav[i] = chip.nav[i];
  }
  return table;
}

constexpr std::array<vorantis_device_row_t, VORANTIS_DEVICE_ROWS> kDeviceTable = device_table();

constexpr uint32_t kPresenceTimeout = 0x4;  // device word 1: calibration timeout
constexpr uint32_t kPresenceCacWord = 0x80; // device word 6

// Builds the calibration geometry for the sensor's size. The capture path
// needs a window-sized scratch block at once; it is tried here so that a
// device that cannot get it fails at open rather than mid-capture.
int build_cac_geometry(vorantis_device_t* device) {
  cac_geometry_t* geometry = cac_geometry_create();
  if (geometry == nullptr) return FP_TA_ERR_OUT_OF_MEMORY;
  device->cac_window = cac_window_config_t{device->geometry.width, device->geometry.height, {}};
  cac_geometry_set_for_size(geometry, &device->cac_window);
  // Window word 0 is its columns, word 1 its rows.
  uint32_t scratch_bytes = (geometry->window[0] / 8) * geometry->window[1] * 8;
  if (scratch_bytes != 0) {
    void* scratch = fp_ta_malloc(scratch_bytes);
    if (scratch == nullptr) {
      cac_geometry_free(geometry);
      return FP_TA_ERR_OUT_OF_MEMORY;
    }
    fp_ta_free(scratch);
  }
  device->cac_geometry = geometry;
  return 0;
}

}  // namespace

const vorantis_device_row_t* vorantis_device_table(void) { return kDeviceTable.data(); }

int vorantis_device_identify(vorantis_device_t* device) {
  if (device == nullptr) return FP_TA_ERR_BAD_ARGUMENT;
  int rc = vorantis_driver_probe();
  if (rc != 0) return rc;
  vorantis_driver_get_hwid(&device->hw_id);
  vorantis_driver_get_revision(&device->revision);
  vorantis_driver_close();
  for (const vorantis_device_row_t& row : kDeviceTable) {
    if (row.hw_id != device->hw_id) continue;
    device->type = row.type;
    device->rows = row.rows;
    device->cols = row.cols;
    device->depth = row.depth;
    device->clock_word = row.clock_word;
    memcpy(device->nav_params, row.nav, sizeof device->nav_params);
    return 0;
  }
  return FP_TA_ERR_MISMATCH;
}

vorantis_device_t* vorantis_device_set_defaults(vorantis_device_t* device) {
  if (device == nullptr) return nullptr;
  device->geometry = vorantis_geometry_t{device->cols, device->rows, VORANTIS_RESOLUTION_DPI, 8, 1, 0};
  device->type_copy = device->type;
  device->timing = 1;
  device->zone_mask = 0;
  device->cac_param = 1;
  device->all_zones = 0;
  device->cac_timeout_ms = 200;
  device->cac_word = 1;
  return device;
}

int vorantis_device_alloc_buffers(vorantis_device_t* device) {
  if (device == nullptr) return FP_TA_ERR_BAD_ARGUMENT;
  int32_t capacity = static_cast<int32_t>(device->geometry.width) * device->geometry.height / 4;
  for (vorantis_frame_t& nav : device->nav_frame) {
    nav.capacity = capacity;
    nav.pixels = static_cast<uint8_t*>(fp_ta_malloc(static_cast<uint32_t>(capacity)));
    if (nav.pixels == nullptr) {
      // Navigation would read through a null buffer: no half-made pair.
      vorantis_device_free_buffers(device);
      return FP_TA_ERR_OUT_OF_MEMORY;
    }
    memset(nav.pixels, 0, static_cast<size_t>(capacity));
  }
  return 0;
}

int vorantis_device_free_buffers(vorantis_device_t* device) {
  if (device == nullptr) return 0;
  for (vorantis_frame_t& nav : device->nav_frame) {
    fp_ta_free(nav.pixels);
    nav.pixels = nullptr;
  }
  return 0;
}

int vorantis_device_open(vorantis_device_t* device) {
  if (device == nullptr) return FP_TA_ERR_BAD_ARGUMENT;
  vorantis_driver_open();
  int result = 0;
  if (device->cac_geometry == nullptr) result = build_cac_geometry(device);
  memset(device->cac_config, 0, sizeof device->cac_config);
  if (fp_config != nullptr) {
    device->cac_config[0] = fp_config->device_presence;
    memcpy(&device->cac_config[1], fp_config->device_word, sizeof fp_config->device_word);
  }
  if ((device->cac_config[0] & kPresenceTimeout) != 0) device->cac_timeout_ms = device->cac_config[1];
  if ((device->cac_config[0] & kPresenceCacWord) != 0) device->cac_word = device->cac_config[6];
  return result;
}

int vorantis_device_close(vorantis_device_t* device) {
  (void)device;
  vorantis_driver_close();
  return 0;
}

vorantis_device_t* vorantis_device_deinit(vorantis_device_t* device) { return device; }

vorantis_dimensions_t vorantis_device_get_dimensions(const vorantis_device_t* device) {
  vorantis_dimensions_t d{};
  if (device != nullptr) d.geometry = device->geometry;
  d.count = 1;
  return d;
}

int vorantis_device_set_property(vorantis_device_t* device, uint32_t id, uint32_t value) {
  if (device == nullptr) return FP_TA_ERR_BAD_ARGUMENT;
  switch (id) {
    case 0:
      // Twelve zones in the low bits and, in the high byte, how many of
      // them may count (0: the calibration's default); nothing between.
      if ((value & 0x00FFF000u) != 0 || (value >> 24) > 12) return FP_TA_ERR_BAD_ARGUMENT;
      device->zone_mask = value;
      device->all_zones = value == 0xFFF ? 1 : 0;
      return static_cast<int>(value);
    case 1:
      // The reply gives the value back: one that would read as a negative
      // result (a failure) is refused.
      if (value > 0x7FFFFFFFu) return FP_TA_ERR_BAD_ARGUMENT;
      device->cac_param = value;
      return static_cast<int>(value);
    case 2:
    case 5:
    case 6:
    case 7:
      return 0;
    case 3:
      return vorantis_driver_selftest();
    case 4:
      if (value < 3 || value > 6) return FP_TA_ERR_BAD_ARGUMENT;
      device->capture_select = value;
      return 0;
    case 8: {
      // Takes no value.
      if (value != 0) return FP_TA_ERR_BAD_ARGUMENT;
      cac_context_t* cac = vorantis_device_cac();
      return cac != nullptr ? cac_apply_properties(cac, device->cac_config) : 0;
    }
    case 10:
      return 8;
    default:
      return FP_TA_ERR_UNKNOWN_PROPERTY;
  }
}

int vorantis_device_wakeup(void) { return vorantis_driver_wakeup(); }

int vorantis_device_read_reg(vorantis_device_t* device, uint32_t address) {
  (void)device;
  return vorantis_driver_read_reg(address);
}

int vorantis_device_command(vorantis_device_t* device, uint32_t command, const uint8_t* input,
                            uint32_t input_length, uint8_t* output, uint32_t* output_length) {
  (void)device;
  return vorantis_driver_command(command, input, input_length, output, output_length);
}

uint32_t vorantis_device_frame_size(const vorantis_device_t* device) {
  return device == nullptr ? 0u : static_cast<uint32_t>(device->geometry.width) * device->geometry.width;
}

int vorantis_device_read_frame(vorantis_device_t* device) {
  if (device == nullptr || device->frame.pixels == nullptr) return FP_TA_ERR_BAD_ARGUMENT;
  uint32_t want = static_cast<uint32_t>(device->nav_frame[0].capacity);
  if (want > static_cast<uint32_t>(device->frame.capacity)) want = static_cast<uint32_t>(device->frame.capacity);
  int rc = vorantis_driver_read(device->frame.pixels, want);
  return rc < 0 ? rc : 0;
}
