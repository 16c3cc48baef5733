// Minutiae records shared by the extractor and the format converters of the
// minutiae transcoder.
//
// qmx_minutiastruct is the neutral record every standard-format reader fills
// and every writer reads; qmx_template_container is the extractor's complete
// result around it. The container is handed out whole as a 2320-byte buffer,
// so both layouts are fixed byte for byte (native little-endian order) and
// pinned below.
#pragma once

#include <cstddef>
#include <cstdint>

// One minutia (8 bytes). Coordinates in pixels, origin top left.
struct qmx_minutia {
  int16_t y;
  int16_t x;
  uint8_t direction;  // 256 units per turn
  uint8_t type;       // 1 ridge ending, 2 bifurcation, 0 other (2 bits)
  uint8_t quality;    // 0..100
  uint8_t attribute;  // extractor: local ridge period - 5; standard readers: 5
};

constexpr int QMX_MAX_MINUTIAE = 255;
constexpr int QMX_RESOLUTION_PPCM = 197;       // the only resolution the writers accept
constexpr uint32_t QMX_PRODUCT_EXTRACTOR = 0x0F3A0120u;
constexpr uint32_t QMX_PRODUCT_UNKNOWN = 0x0E510000u;  // records that carry no product id
constexpr uint16_t QMX_VENDOR_ID = 0x0F3A;

struct qmx_minutiastruct {
  uint8_t owner[8];  // the record owner's; converters neither read nor write it
  qmx_minutia minutiae[QMX_MAX_MINUTIAE];
  uint8_t count;
  uint8_t pad0;
  int16_t height;
  int16_t width;
  int16_t resolution;  // pixels per centimetre
  uint32_t product_id;  // owner id << 16 | product type
  uint8_t finger_position;
  uint8_t impression_type;
  uint8_t finger_quality;
  uint8_t reserved;
};

// One core or delta.
struct qmx_ref_point {
  int16_t y;
  int16_t x;
  uint8_t angle[3];  // a core uses the first, a delta all three
  uint8_t reserved;
  uint32_t info_type;  // 1 angles present, 0 position only
};

constexpr int QMX_MAX_REF_POINTS = 4;

struct qmx_ref_points {
  uint32_t flags;  // bit 0: requested
  qmx_ref_point points[QMX_MAX_REF_POINTS];
  uint8_t count;
  uint8_t reserved[3];
};

// Zonal quality: rows of cells top to bottom, each left to right, 0..100.
struct qmx_quality_field {
  uint32_t flags;  // bit 0: requested
  uint8_t* values;
  uint8_t cells_down;
  uint8_t cells_across;
  uint8_t cell_height;
  uint8_t cell_width;
};

// Block orientation or ridge-period field; 0 marks a background block.
struct qmx_block_field {
  uint32_t flags;  // bit 0: compute and keep, bit 1: also the fine field
  uint8_t* values;
  uint8_t blocks_down;
  uint8_t blocks_across;
  uint8_t block_size;
  int16_t x_offset;
  int16_t y_offset;
  uint8_t* fine_values;  // 3 x blocks down rows of 3 x blocks across, or null
};
using qmx_orientation_field = qmx_block_field;
using qmx_frequency_field = qmx_block_field;

constexpr uint32_t QMX_FIELD_REQUESTED = 1u;
constexpr uint32_t QMX_FIELD_FINE = 2u;

struct qmx_template_container {
  uint32_t options;
  uint32_t reserved0;
  qmx_minutiastruct minutiae;  // owner bytes 4 and 5: maximum count, sort order
  qmx_ref_points cores;
  qmx_ref_points deltas;
  qmx_quality_field quality;
  qmx_orientation_field orientation;
  qmx_frequency_field frequency;
  uint32_t image_flags;  // bit 0: keep the binarised ridge image
  uint8_t* image;        // rows x cols, 0 ridge, 1 valley, 255 outside
  uint16_t image_rows;
  uint16_t image_cols;
  uint8_t reserved2[4];
  int32_t mask_centre_row;
  int32_t mask_centre_col;
  int32_t image_quality;
  int32_t foreground_area;
  uint8_t curvature[4];
  uint8_t reserved1[4];
};

// Index of the owner bytes that the extractor uses inside a container.
constexpr int QMX_OWNER_MAX_COUNT = 4;
constexpr int QMX_OWNER_SORT_ORDER = 5;

static_assert(sizeof(qmx_minutia) == 8);
static_assert(offsetof(qmx_minutia, direction) == 4 && offsetof(qmx_minutia, attribute) == 7);
static_assert(sizeof(qmx_minutiastruct) == 2064);
static_assert(offsetof(qmx_minutiastruct, minutiae) == 8);
static_assert(offsetof(qmx_minutiastruct, count) == 2048);
static_assert(offsetof(qmx_minutiastruct, height) == 2050);
static_assert(offsetof(qmx_minutiastruct, width) == 2052);
static_assert(offsetof(qmx_minutiastruct, resolution) == 2054);
static_assert(offsetof(qmx_minutiastruct, product_id) == 2056);
static_assert(offsetof(qmx_minutiastruct, finger_position) == 2060);
static_assert(offsetof(qmx_minutiastruct, impression_type) == 2061);
static_assert(offsetof(qmx_minutiastruct, finger_quality) == 2062);
static_assert(sizeof(qmx_ref_point) == 12 && offsetof(qmx_ref_point, info_type) == 8);
static_assert(sizeof(qmx_ref_points) == 56);
static_assert(offsetof(qmx_ref_points, points) == 4 && offsetof(qmx_ref_points, count) == 52);
static_assert(sizeof(qmx_quality_field) == 24);
static_assert(offsetof(qmx_quality_field, values) == 8 && offsetof(qmx_quality_field, cells_down) == 16);
static_assert(offsetof(qmx_quality_field, cell_width) == 19);
static_assert(sizeof(qmx_block_field) == 32);
static_assert(offsetof(qmx_block_field, values) == 8 && offsetof(qmx_block_field, blocks_down) == 16);
static_assert(offsetof(qmx_block_field, block_size) == 18 && offsetof(qmx_block_field, x_offset) == 20);
static_assert(offsetof(qmx_block_field, y_offset) == 22 && offsetof(qmx_block_field, fine_values) == 24);
static_assert(sizeof(qmx_template_container) == 2320);
static_assert(offsetof(qmx_template_container, minutiae) == 8);
static_assert(offsetof(qmx_template_container, cores) == 2072);
static_assert(offsetof(qmx_template_container, deltas) == 2128);
static_assert(offsetof(qmx_template_container, quality) == 2184);
static_assert(offsetof(qmx_template_container, orientation) == 2208);
static_assert(offsetof(qmx_template_container, frequency) == 2240);
static_assert(offsetof(qmx_template_container, image_flags) == 2272);
static_assert(offsetof(qmx_template_container, image) == 2280);
static_assert(offsetof(qmx_template_container, image_rows) == 2288);
static_assert(offsetof(qmx_template_container, image_cols) == 2290);
static_assert(offsetof(qmx_template_container, mask_centre_row) == 2296);
static_assert(offsetof(qmx_template_container, mask_centre_col) == 2300);
static_assert(offsetof(qmx_template_container, image_quality) == 2304);
static_assert(offsetof(qmx_template_container, foreground_area) == 2308);
static_assert(offsetof(qmx_template_container, curvature) == 2312);

// One zero-filled heap block, or null.
qmx_template_container* qmx_template_container_alloc();
// Frees the six owned buffers (quality, orientation and its fine values,
// frequency and its fine values, kept image), then the container. Null is fine.
void qmx_template_container_free(qmx_template_container* container);
