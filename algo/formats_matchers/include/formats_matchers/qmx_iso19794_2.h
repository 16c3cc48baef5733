// ISO/IEC 19794-2 finger minutiae records: version 2 (the 2005 layout, " 20")
// and version 3 (the 2011 layout, "030", one finger representation), and the
// extended data blocks the library appends to them: cores and deltas
// (0x0002), zonal quality (0x0003), block orientation (0xED0F) and block
// ridge period (0xEDFF).
//
// Multi-byte fields are big-endian. Records are single heap buffers owned by
// the caller; their length is the record's own length field (bytes 8-11).
// Readers take the number of bytes the caller holds and never read past it
// nor past the record's length field.
#pragma once

#include <cstdint>

#include "formats_matchers/qmx_minutiae.h"

constexpr uint16_t ISO_BLOCK_REF_POINTS = 0x0002;
constexpr uint16_t ISO_BLOCK_ZONAL_QUALITY = 0x0003;
constexpr uint16_t ISO_BLOCK_ORIENTATION = 0xED0F;
constexpr uint16_t ISO_BLOCK_FREQUENCY = 0xEDFF;

// Writers: 0, 5 (resolution other than 197), 9.
int qmx_minutiastruct_to_iso19794_2_v2(const qmx_minutiastruct* minutiae, uint8_t** record);
int qmx_minutiastruct_to_iso19794_2_v3(const qmx_minutiastruct* minutiae, uint8_t** record);
int qmx_minutiastruct_to_iso19794_2(const qmx_minutiastruct* minutiae, uint8_t** record);

// Readers: 0, 4 (not a record of the version, or truncated), 13 (resolutions
// unequal or not 197).
int qmx_iso19794_2_v2_to_minutiastruct(const uint8_t* record, uint32_t length, qmx_minutiastruct* minutiae);
int qmx_iso19794_2_v3_to_minutiastruct(const uint8_t* record, uint32_t length, qmx_minutiastruct* minutiae);
int qmx_iso19794_2_to_minutiastruct(const uint8_t* record, uint32_t length, qmx_minutiastruct* minutiae);

// Bytes 8-11 of a record of either version (at least 12 bytes), else 0.
uint32_t qmx_iso19794_2_get_length(const uint8_t* record);
// 0 when the buffer is exactly one well-formed record, else 4.
int qmx_is_iso19794_2(const uint8_t* record, uint32_t length);

// Extended data writers. Each appends one block at the end of the record,
// replacing the caller's buffer (the old one is freed) and keeping the record,
// representation and extended data lengths consistent. On failure the
// caller's buffer is left as it was. 0, 4 (not a record ending in its
// extended data), 9, 14 (parameters the block cannot hold).
int qmx_iso19794_2_extend_ref_points(uint8_t** record, const qmx_ref_points* cores, const qmx_ref_points* deltas);
int qmx_iso19794_2_extend_zonal_quality(uint8_t** record, const qmx_quality_field* field, int depth);
int qmx_iso19794_2_extend_orientation_field(uint8_t** record, const qmx_orientation_field* field);
int qmx_iso19794_2_extend_frequency_field(uint8_t** record, const qmx_frequency_field* field);

// Extended data readers: 0, 4 (not a record), 5 (block missing or short),
// 9, 14 (bad depth or cell size). The value buffers they allocate belong to
// the caller; whatever the field pointed to before is not freed.
int qmx_iso19794_2_to_ref_points(const uint8_t* record, uint32_t length, qmx_ref_points* cores, qmx_ref_points* deltas);
int qmx_iso19794_2_to_quality_field(const uint8_t* record, uint32_t length, qmx_quality_field* field);
int qmx_iso19794_2_to_orientation_field(const uint8_t* record, uint32_t length, qmx_orientation_field* field);
int qmx_iso19794_2_to_frequency_field(const uint8_t* record, uint32_t length, qmx_frequency_field* field);

// Position of the 2-byte extended data length field: 0 or 4.
int iso19794_2_get_extended_data_reference(const uint8_t* record, uint32_t length, uint32_t* position);
// Adds n to the extended data length field: 0 or 4 (not a record, or the
// field would overflow).
int iso19794_2_increase_extended_data_block_length(uint8_t* record, uint32_t length, uint32_t n);
