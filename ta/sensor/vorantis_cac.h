// Capture auto-calibration: keeps the sensor's analogue settings (gain step,
// offset, scale and pixel-control word) such that the finger's grey levels
// fill most of the 8-bit range.
//
// Every raw value v read under settings s converts into a setting-independent
// intensity through the chip's calibration tables:
//
//   I(v, s) = p + (off + (white - v) / g) / k
//
// with g the gain-table entry of the gain step, off = (offset + 1) x offset
// step, k the scale-table entry and p the pixel-control offset times its step.
// The intensities of the finger's darkest and brightest pixels are tracked over
// the last 20 captures, and the next settings map that range onto 190 grey
// levels with the darkest finger pixels at raw level 17. Capture always takes a
// single frame with the current settings and updates afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorantis_frame.h"

// The analogue settings of one capture. Bytes 8 to 13 are the device layer's.
struct cac_settings_t {
  uint8_t gain_index;         // 0..15; with the gain range it picks a gain-table entry
  uint8_t offset;             // 0..31; 32 or more counts as 0
  uint16_t pixel_ctl_word;    // the byte-list entry of the scale index, 0xFFFF without one
  uint8_t gain_range;         // 0, 2 or 3: entries 15, 16, 17 when the gain index is 0
  uint8_t scale_index;        // index into the chip's scale table
  int16_t pixel_ctl_offset;   // 0..511
  uint8_t reserved[2];
  uint8_t mode;               // capture mode byte (register 0xAC)
  uint8_t sample16;           // 1: the capture reads 16-bit samples
  uint8_t frame_count;        // frames averaged per capture
  uint8_t reserved2;
};
static_assert(sizeof(cac_settings_t) == 14);
static_assert(offsetof(cac_settings_t, pixel_ctl_offset) == 6);
static_assert(offsetof(cac_settings_t, mode) == 10);
static_assert(offsetof(cac_settings_t, frame_count) == 12);

constexpr int CAC_GAIN_ENTRIES = 18;
constexpr int CAC_RING = 20;
constexpr uint8_t CAC_NO_SCALE = 255;
constexpr uint16_t CAC_NO_WORD = 0xFFFF;

// One chip family's calibration tables.
struct cac_chip_row_t {
  uint16_t hw_id;
  uint8_t variant;                 // chip revision the row is made for
  float gain[CAC_GAIN_ENTRIES];    // descending, last entry 1.0
  float offset_step;
  uint8_t white;                   // raw level of zero signal
  uint8_t default_word;            // pixel-control word at start
  const float* scale;              // null: no scale table (scale 1.0)
  const uint8_t* words;            // pixel-control word of each scale entry
  uint8_t word_count;
  float pixel_ctl_step;            // 0: no pixel-control offset
};

// Window words by sensor size, made when the device opens.
struct cac_geometry_t {
  uint32_t window[8];
  uint32_t rows;
  uint32_t cols;
};

// The device's capture window block: the sensor's size, and the window words
// that the geometry fills for the sizes it knows (word 1 set to 1, words 2 to
// 5 the window). Sizes are keyed by width and height.
struct cac_window_config_t {
  uint32_t width;
  uint32_t height;
  uint32_t word[6];
};

// The device configuration block the calibration reads: the configuration's
// device presence word and device words 1 to 8. Presence bit 0x8 marks the
// gain index (word 2), 0x10 the offset (word 3), 0x20 the pixel-control word
// (word 4).
constexpr uint32_t CAC_CONFIG_WORDS = 9;

struct cac_context_t {
  cac_settings_t working;     // settings of the next capture
  cac_settings_t reference;   // settings of the frame of the last update
  const cac_chip_row_t* row;  // null for a chip without calibration tables
  uint8_t updated;
  uint8_t saturated;          // the last frame touched a range end
  uint32_t histogram[256];
  uint8_t* mask;              // finger mask, n bytes
  uint8_t* image;             // frame copy and work queue, 4 n bytes, during an update only
  uint8_t* scratch;           // neighbourhood minima, n bytes, during an update only
  uint32_t pixels;            // n
  float ring_high[CAC_RING];  // I(high end) of the last frames
  float ring_low[CAC_RING];   // I(low end) of the last frames
  uint32_t update_count;
  uint8_t scale_limit;        // upper limit of the upward scale search
  uint32_t zone_mask;         // low 12 bits
  uint32_t zone_limit;        // high byte of the zone mask, default 4
  uint32_t detect_value;
  uint32_t all_zones;
  uint32_t device_config[CAC_CONFIG_WORDS];
};

cac_context_t* cac_init(const cac_geometry_t* geometry, uint16_t hw_id, uint16_t revision, uint32_t zone_mask,
                        uint32_t detect_value, uint32_t all_zones, const uint32_t* device_config, uint32_t mode);
void cac_destroy(cac_context_t* context);
// Back to the start settings, the rings cleared, then the block's values.
int cac_apply_properties(cac_context_t* context, const uint32_t* device_config);
int cac_get_settings(const cac_context_t* context, cac_settings_t* out);
int cac_get_reference_settings(const cac_context_t* context, cac_settings_t* out);

// I(value, settings) with the context's chip row.
float cac_normalized_intensity(float value, const cac_context_t* context, const cac_settings_t* settings);
float cac_row_intensity(const cac_chip_row_t* row, float value, const cac_settings_t* settings);
// The inverse: the raw value that `intensity` gives under the settings.
float cac_raw_for_intensity(const cac_chip_row_t* row, float intensity, const cac_settings_t* settings);

// Adds the pixels whose mask byte is not 0 (all pixels without a mask) to the
// 256 bins; *excluded counts the others. -1 for a null image or histogram.
int cac_masked_histogram(const uint8_t* image, const uint8_t* mask, uint32_t* excluded, uint32_t columns,
                         uint32_t rows, uint32_t* histogram);
// Narrowest window of bins that holds at least `percent` % of the counted
// pixels (the first one on ties): its low and high bins, the mean of the
// pixels inside, (low + high) / 2 and the median bin. Outputs may be null.
void cac_histogram_window_mean(const uint32_t* histogram, int32_t* low, int32_t* high, float* mean,
                               int32_t* midpoint, int32_t* median, uint32_t percent);

// One calibration update from a captured frame: 0 when new working settings
// were chosen, 1 when the frame shows no finger range to calibrate on (the
// working settings stay), -1 for a null or oversized frame or a chip without
// tables, FP_TA_ERR_OUT_OF_MEMORY when its working buffers cannot be had (the
// settings stay).
int cac_update_from_capture(cac_context_t* context, const vorantis_frame_t* frame);
// 16-bit samples to bytes over the 99 % window of their top bytes; `out` may
// be `samples`' own buffer. -1 for a null argument.
int cac_map_16bit(const cac_context_t* context, const uint16_t* samples, uint8_t* out, uint32_t columns,
                  uint32_t rows);

// The device configuration {bits per pixel, frame-buffer count} = {8, 1}.
void vorantis_device_default_config(uint8_t out[2]);

cac_geometry_t* cac_geometry_create(void);
void cac_geometry_set_for_size(cac_geometry_t* geometry, cac_window_config_t* config);
void cac_geometry_copy(const cac_geometry_t* geometry, cac_geometry_t* out);
void cac_geometry_free(cac_geometry_t* geometry);

// Table lookups: the row of a chip (first best match of id and revision),
// the byte list's entry by index (CAC_NO_WORD past its end) and the index of
// a word (CAC_NO_SCALE when absent).
const cac_chip_row_t* cac_find_chip_row(uint16_t hw_id, uint16_t revision);
uint16_t cac_pixel_ctl_word_at(const cac_chip_row_t* row, uint32_t index);
uint8_t cac_pixel_ctl_index_of(const cac_chip_row_t* row, uint32_t word);
// Sum of each image row into sums[rows]; 1 when all `length` bytes are equal.
void cac_sum_rows(const uint8_t* image, uint32_t columns, uint32_t rows, uint32_t* sums);
int cac_all_bytes_equal(const uint8_t* bytes, uint32_t length);
