// The spectral family's block feature map and its serialised form, template
// type 'M'.
//
// A map is a grid of R x N blocks at a pitch of `block_step` pixels, each
// with six one-byte measurements of the local ridge wave and a presence
// flag (block record, 7 bytes):
//   0 orientation   doubled angle of the dominant spectral peak (256 per half
//                   turn, from +x (columns) towards +y (rows))
//   1 frequency     262144 / ridge period in 8.8 pixels
//   2 distinctness  of the dominant peak against the next, 0..255
//   3 coherence     of the ridge orientation, 0..255 (filled for every block)
//   4 strength      of the peak, 0..255
//   5 contrast      grey-level variance clamped and scaled to 0..255
//   6 presence      1 when the block holds a valid peak
// Block (r, c) starts at image pixel (row_origin + step r, col_origin + step c);
// the origins are signed bytes, negative where the extractor padded.
//
// Template 'M' (big-endian): 5B DB, version, step, R, N, row origin, column
// origin, plane count, then a bit stream (most significant bit first): R x N
// presence bits, six plane records {width n: 4 bits, subsampling s: 3 bits,
// minimum: 8, maximum: 8, one n-bit value per occupied cell of the plane's
// ceil(R/s) x ceil(N/s) cell grid}, 32 zero bits, zero bits to a byte.
//
// Results (lib_result.h): 0; 1 (LIB_ERR_UNSUPPORTED) a missing argument; 3 a
// template that is not 'M' or is cut
// short; 9 memory (nothing left allocated); 14 a map whose template does not
// fit the format (a subsampling factor outside 1..7, more than 65535 bytes).
#pragma once

#include <cstdint>

constexpr uint16_t QMX_FEATURE_MAP_MAGIC = 0x5BDB;
constexpr uint32_t QMX_FEATURE_PLANES = 6;
constexpr uint32_t QMX_FEATURE_BLOCK_BYTES = 7;
constexpr uint32_t QMX_FEATURE_PRESENCE = 6;  // byte of the presence flag

// Extractor parameters (26 bytes).
struct qmx_spectral_params {
  uint16_t block_step;          // grid pitch in pixels
  uint16_t coarse;              // 1: coherence plane from a half-size image
  uint16_t min_variance;        // below it a block stays empty
  uint16_t longest_period;      // 8.8 pixels
  uint16_t shortest_period;     // 8.8 pixels
  uint16_t contrast_ceiling;    // variance mapped to 255
  uint16_t contrast_floor;      // variance mapped to 0
  uint8_t width[QMX_FEATURE_PLANES];        // largest value width in bits per plane
  uint8_t subsampling[QMX_FEATURE_PLANES];  // cell side in blocks per plane
};

struct qmx_feature_map {
  uint16_t magic;
  uint8_t version;
  uint8_t block_step;
  uint8_t block_rows;
  uint8_t block_cols;
  uint8_t row_origin;  // two's complement
  uint8_t col_origin;  // two's complement
  uint8_t plane_count;
  uint8_t* blocks;  // block_rows x block_cols records of 7 bytes, after the head
};

inline uint8_t* qmx_feature_map_block(const qmx_feature_map* map, uint32_t row, uint32_t col) {
  return map->blocks + (static_cast<uint32_t>(row) * map->block_cols + col) * QMX_FEATURE_BLOCK_BYTES;
}

extern "C" {

qmx_spectral_params qmx_spectral_default_params(void);

// Head and zeroed blocks in one allocation; version 1, step 0, 6 planes. The
// origins are stored as signed bytes. NULL when memory runs out.
qmx_feature_map* qmx_feature_map_create(uint8_t block_rows, uint8_t block_cols, int32_t col_origin,
                                        int32_t row_origin);
void qmx_feature_map_delete(qmx_feature_map* map);

// Serialises the map with the parameters' widths and subsampling factors
// into a new buffer of exactly the template's length (the caller frees it).
// On failure *data is NULL and *length 0.
int qmx_feature_map_encode(const qmx_feature_map* map, uint8_t** data, uint16_t* length,
                           const qmx_spectral_params* params);
// Parses a template into a new map (the caller deletes it); every read is
// bounded by `length`. On failure *map is NULL.
int qmx_feature_map_decode(const uint8_t* data, uint32_t length, qmx_feature_map** map);

}  // extern "C"
