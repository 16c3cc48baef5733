// Sensor mark map: a per-pixel gain map that learns the sensor's fixed
// brightness pattern (marks on the surface, uneven sensitivity) from the
// images the user enrols and authenticates with, and flattens it out of every
// later capture. It works in the calibration's setting-independent intensity
// scale, so a map learnt under one setting applies under another. Sized for
// the chip whose configuration set enables it (the chip table's mark-map
// chip, the 150 x 64 sensor), the only one that enables it.
//
// Stored block (little-endian, 38408 bytes), kept in the secure file
// "/data/system/users/0/fpdata/fp_mark_cfg_0" (".bak" first):
//   offset 0  i32   update count: images folded into the map (0: no map)
//   offset 4  u8    XOR of all 38408 bytes computed with this byte zeroed
//   offset 5  3     zero
//   offset 8  9600 IEEE-754 single-precision gains, one per pixel in frame order
#pragma once

#include <cstdint>

#include "fp/vorantis_chip_table.h"
#include "vorantis_frame.h"

struct cac_context_t;
struct fp_ta_context;

constexpr uint32_t MARK_COLUMNS = vorantis_mark_map_chip().width;
constexpr uint32_t MARK_ROWS = vorantis_mark_map_chip().height;
constexpr uint32_t MARK_PIXELS = MARK_COLUMNS * MARK_ROWS;
constexpr uint32_t MARK_DATA_SIZE = 38408;
constexpr uint32_t MARK_HEADER_BYTES = 8;
// The stored block holds one gain per pixel of the mark-map chip; its size is
// a stored format, so a mark-map chip of another size needs a block of its own.
static_assert(MARK_DATA_SIZE == MARK_HEADER_BYTES + MARK_PIXELS * 4, "the stored mark map holds one gain per pixel");
constexpr uint32_t MARK_DATA_ROOM = MARK_HEADER_BYTES + 9856 * 4;  // room of the block's buffer
constexpr uint32_t MARK_COS_LARGE = 136;                           // triangle of radius 15
constexpr uint32_t MARK_COS_SMALL = 6;                             // triangle of radius 2
constexpr uint32_t MARK_PATH_BYTES = 512;
constexpr float MARK_GAIN_MIN = 0.1f;
constexpr float MARK_GAIN_MAX = 2.0f;

// Saturation mask values.
constexpr uint8_t MARK_SATURATED = 0x00;
constexpr uint8_t MARK_EDGE = 0x80;  // next to a saturated pixel
constexpr uint8_t MARK_CLEAN = 0xFF;

struct mark_context_t {
  uint8_t* data;          // the stored block
  uint32_t masked_count;  // pixels the last capture's mask excluded
  uint8_t kernel_large;   // 31
  uint8_t kernel_small;   // 5
  uint8_t kernel_map;     // 21
  uint8_t* mask;          // saturation mask of the last capture
  uint16_t* samples;      // the last capture (8-bit pixels in the high byte)
  uint8_t samples_wide;   // the last capture had 16-bit samples
  float* cos_large;
  float* cos_small;
  uint32_t data_size;     // 38408
  uint32_t unused;        // cleared at init and load
  char* main_path;
  char* backup_path;
};

// The map in use, or null before mark_init and after mark_deinit.
extern mark_context_t*& mark_context;

// 0, or -12 when a buffer cannot be allocated (nothing is kept then). A
// second call keeps the map that exists.
int32_t mark_init(void);
// Frees every buffer of the map; 0.
int32_t mark_deinit(void);
// Flattens a fresh capture in place and keeps it for the next fold. 0, -1
// for a null argument, a frame that is not 150 x 64, or no map, or
// FP_TA_ERR_OUT_OF_MEMORY when the work area cannot be allocated (the frame,
// the kept capture and the map are then as they were).
int32_t mark_compensate_capture(const cac_context_t* cac, vorantis_frame_t* frame);
// Folds the last capture into the map. 0, or -1 or FP_TA_ERR_OUT_OF_MEMORY as above.
int32_t mark_compensate_image(const cac_context_t* cac, const vorantis_frame_t* frame);

// LOAD_TEMPLATE: the stored map, or an empty one. The group id is not used.
int32_t fp_load_mark_data_from_file(fp_ta_context* context, uint32_t gid);
// STORETEMPLATE: writes the map to the files of the last load.
int32_t fp_store_mark_data_to_file(fp_ta_context* context);

// Helpers of the map's rules.
// cos(min(90 / r x sqrt(i^2 + j^2), 90) degrees) for 0 <= j <= i <= r, at
// index i (i + 1) / 2 + j; `table` holds (r + 1) (r + 2) / 2 floats.
void mark_build_cos_table(float* table, uint32_t radius);
uint8_t mark_xor_block(const uint8_t* block, uint32_t size);
// The smoothing's window sum: out[y][x] = sum over the window's rows i and
// columns j, in that order, of padded[y + i][x + j] * weights[i][j], as
// floats; `padded` has MARK_COLUMNS + side - 1 columns and MARK_ROWS + side
// - 1 rows, `weights` side x side, out MARK_ROWS x MARK_COLUMNS.
void mark_window_sum(const float* padded, const float* weights, uint32_t side, float* out);
void mark_seal_block(uint8_t* block, uint32_t size);
// The block's fields, little-endian.
int32_t mark_update_count(const uint8_t* block);
float mark_gain(const uint8_t* block, uint32_t pixel);
