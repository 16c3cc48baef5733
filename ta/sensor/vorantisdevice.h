// The sensor device layer: the sensor as the trusted application sees it. One
// device record per opened sensor with its geometry, its own capture frame,
// two navigation frames, the identity and parameters of the sensor type and
// copies of the capture-calibration configuration. The sensor module owns the
// record and the frames it passes in; everything below reaches the chip only
// through the chip-driver adapter.
#pragma once

#include <cstdint>

#include "fp/vorantis_chip_table.h"
#include "vorantis_cac.h"
#include "vorantis_frame.h"

struct vorantis_device_t {
  uint8_t* config;  // {bits per pixel, frame-buffer count}
  vorantis_frame_t frame;  // own capture frame: 51200 x frame-buffer count bytes
  uint8_t timing;
  vorantis_geometry_t geometry;
  uint32_t type_copy;
  cac_geometry_t* cac_geometry;  // null until the first open
  uint32_t capture_select;       // property 4
  vorantis_frame_t nav_frame[2]; // navigation ping-pong frames
  uint32_t type;
  uint16_t hw_id;
  uint16_t revision;
  uint8_t rows;
  uint8_t cols;
  uint8_t depth;
  uint16_t clock_word;
  // Navigation matcher: column margin, column search range, row search range,
  // navigation image width and height.
  uint16_t nav_params[5];
  uint32_t zone_mask;  // property 0
  uint32_t cac_param;  // property 1
  uint32_t all_zones;
  uint32_t cac_timeout_ms;
  uint32_t cac_word;
  uint32_t cac_config[CAC_CONFIG_WORDS];  // device presence word and device words 1 to 8
  cac_window_config_t cac_window;        // the capture window the calibration geometry fills
};

// The sensor's kind (none until identified).
inline vorantis_chip_kind vorantis_device_kind(const vorantis_device_t* device) {
  return vorantis_chip_kind_of(device->type);
}

// The geometry followed by its count, as the sensor module copies it.
struct vorantis_dimensions_t {
  vorantis_geometry_t geometry;
  uint32_t count;
};
static_assert(sizeof(vorantis_dimensions_t) == 16);

// One row of the device table.
struct vorantis_device_row_t {
  uint32_t type;
  uint16_t hw_id;
  uint16_t one;
  uint8_t rows;
  uint8_t cols;
  uint8_t depth;
  uint16_t clock_word;
  uint16_t nav[5];
};

constexpr uint32_t VORANTIS_CAPTURE_BUFFER_BYTES = 51200;
// The device table's length: one row per chip the device layer runs.
constexpr uint32_t VORANTIS_DEVICE_ROWS = [] {
  uint32_t n = 0;
  for (const vorantis_chip_desc_t& chip : VORANTIS_CHIPS) n += chip.in_device ? 1 : 0;
  return n;
}();

const vorantis_device_row_t* vorantis_device_table(void);

// --- device (identification, defaults, buffers, open and close, properties)
int vorantis_device_identify(vorantis_device_t* device);
vorantis_device_t* vorantis_device_set_defaults(vorantis_device_t* device);
// 0, or -12 when a navigation buffer cannot be allocated (none is kept then).
int vorantis_device_alloc_buffers(vorantis_device_t* device);
int vorantis_device_free_buffers(vorantis_device_t* device);
int vorantis_device_open(vorantis_device_t* device);
int vorantis_device_close(vorantis_device_t* device);
vorantis_device_t* vorantis_device_deinit(vorantis_device_t* device);
vorantis_dimensions_t vorantis_device_get_dimensions(const vorantis_device_t* device);
// A property's result; FP_TA_ERR_BAD_ARGUMENT, nothing changed, for a value
// outside the property's range (zone mask 0: bits 12 to 23 clear and a zone
// count of at most 12 in the high byte; calibration parameter 1: at most
// 0x7FFFFFFF; re-application 8: no value; capture select 4: 3 to 6).
int vorantis_device_set_property(vorantis_device_t* device, uint32_t id, uint32_t value);
int vorantis_device_wakeup(void);
int vorantis_device_read_reg(vorantis_device_t* device, uint32_t address);
int vorantis_device_command(vorantis_device_t* device, uint32_t command, const uint8_t* input,
                            uint32_t input_length, uint8_t* output, uint32_t* output_length);
uint32_t vorantis_device_frame_size(const vorantis_device_t* device);
int vorantis_device_read_frame(vorantis_device_t* device);

// The calibration context of the captures (null until the first capture).
cac_context_t* vorantis_device_cac(void);
// Destroys it; the next capture starts a fresh one.
void vorantis_device_cac_destroy(void);

// --- flattening of fresh captures
// A step that flattens each fresh capture in place, in the calibration's
// intensity scale, before the frame is handed on: the trusted application's
// sensor mark map, which the sensor module fills in. The capture runs it while
// the configuration's mark-map flag is set. It returns 0 for a flattened
// frame, FP_TA_ERR_OUT_OF_MEMORY when its work area could not be had (the
// capture then fails with it), anything else when it left the frame alone.
using vorantis_capture_flattener = int32_t (*)(const cac_context_t* cac, vorantis_frame_t* frame);
// Null: captures are handed on as calibrated.
void vorantis_device_set_capture_flattener(vorantis_capture_flattener flattener);

// --- finger detection and capture
// Arms finger detection: mode 0 finger up, 1 finger down, 2 navigation.
// 0, or -4 when the arming did not complete.
int waitForFingerDown(vorantis_device_t* device, uint32_t mode);
// Number of covered detect zones (0 to 12), or the driver's error.
int vorantis_device_check_finger(vorantis_device_t* device);
// One calibrated frame into the caller's frame: 0, -12 (no calibration
// context), -151 (no finger after the capture), -22 (a frame too small for
// the image) or the driver's error.
int captureSingleFrame(vorantis_device_t* device, vorantis_frame_t* frame);
int vorantis_capture(vorantis_device_t* device, vorantis_frame_t* frame, uint32_t capture_mode, uint32_t first_row,
                     uint32_t rows, uint32_t first_column_unit, uint32_t column_units, uint32_t gain_a,
                     uint32_t gain_b, uint32_t pixel_control, uint32_t aux);
int vorantis_set_frame_setting(vorantis_device_t* device, uint32_t gain_a, uint32_t gain_b, uint32_t pixel_control,
                               uint32_t aux);
int vorantis_set_capture_window(vorantis_device_t* device, uint32_t first_row, uint32_t rows,
                                uint32_t first_column_unit, uint32_t column_units);
void vorantis_apply_cac_settings(vorantis_device_t* device, const cac_settings_t* settings);
int vorantis_replicate_border(uint8_t* image, uint32_t width, uint32_t height, uint32_t border,
                              uint32_t sample_size);
int vorantis_swap_samples(uint8_t* frame, uint32_t width, uint32_t height, uint32_t shift);
int vorantis_contrast_map(uint8_t* image, uint32_t width, uint32_t height);
// The settings stamp in the least significant bits of the first 48 pixels
// (of the low bytes of the first 48 samples when `wide` is set).
int vorantis_embed_settings(uint8_t* image, const cac_settings_t* settings, uint32_t wide);

// --- dead-pixel and checkerboard tests
// One check-board test with the pattern (inverse 0) or its inverse (1).
int vorantis_device_check_board(vorantis_device_t* device, uint32_t inverse);
int vorantis_check_for_deadPixels(const uint8_t* image, uint8_t* map, uint32_t rows, uint32_t columns);
int vorantis_check_dead_zone(uint32_t width, uint32_t index, uint32_t type, uint32_t* zone_set, uint32_t* counts);

// --- relative finger motion
// Motion in navigation-image pixels since the last call: 0, -3 (no finger)
// or a capture error; dx and dy are written in every case (0 when bit 0 of
// the flag is set).
int GetRelativeCoords(vorantis_device_t* device, int32_t* dx, int32_t* dy, uint32_t flag);
// The block matcher on two navigation images of the device's geometry: 0 and
// the shift of `fresh` against `previous`, or -1 (no motion) when the
// geometry cannot navigate.
int vorantis_motion_match(const vorantis_device_t* device, const uint8_t* previous, const uint8_t* fresh,
                          int32_t* dx, int32_t* dy);
// Forgets the previous navigation image (the next one goes into the second frame).
void vorantis_motion_reset(void);
