// Pieces of the ISO/IEC 19794-2 code that the compact card and ANSI
// converters share.
#pragma once

#include <cstdint>

#include "formats_matchers/qmx_minutiae.h"

namespace qmx_fmt {

// Where the parts of a record lie, every position checked against the
// record's length field, which itself lies within the caller's bytes.
struct iso_layout {
  int version;             // 2 or 3
  uint32_t length;         // record length field
  uint32_t representations;  // version 3: bytes 12-13; version 2: finger views (byte 22)
  uint32_t info;           // version 3: finger position byte; version 2: byte 24
  uint32_t minutiae;       // first minutia
  uint32_t minutia_size;   // 6, or 5 and more for version 3
  uint32_t count;
  uint32_t ext;            // the 2-byte extended data length field
  uint16_t width, height, x_resolution, y_resolution;
};

// "FMR" NUL and " 20" NUL (version 2) or "030" NUL (version 3).
void iso_put_magic(uint8_t* record, int version);
// 2 or 3 for a record of an accepted version ("FMR" NUL, then " 20" or "030"),
// else 0; needs 8 bytes.
int iso_version(const uint8_t* record, uint32_t length);
// 0, or 4 when the record is not of an accepted version or any part of it
// lies beyond its length field or the caller's length.
int iso_locate(const uint8_t* record, uint32_t length, iso_layout* layout);
// 1 with the block's data position and length, 0 when there is none, -1 when
// the extended data is malformed (a block header or block runs past its end).
// iso_find_block's own value for malformed extended data.
constexpr int ISO_FIND_BLOCK_MALFORMED = -1;
int iso_find_block(const uint8_t* record, const iso_layout& layout, uint16_t type, uint32_t* data, uint32_t* data_length);

// A record grown by one block at its end: iso_grow() allocates the new record
// with the block's header written and the record, representation and
// extended data lengths updated; the caller fills `data`, then iso_commit()
// hands the new record over and frees the old one. A caller that gives up
// frees `fresh`. 0, 4 (not a record ending in its extended data), 9, 14 (the
// block does not fit the 16-bit lengths).
struct iso_grown {
  uint8_t* fresh = nullptr;
  uint8_t* data = nullptr;  // data_length bytes, zeroed
  iso_layout layout{};
};
int iso_grow(uint8_t* const* record, uint16_t type, uint32_t data_length, iso_grown* grown);
void iso_commit(uint8_t** record, iso_grown* grown);

// A core or delta part as the block 0x0002 and the card objects 92 and 93
// hold it: a count byte (low nibble), then 4 bytes a point and its angles.
struct cd_point {
  uint8_t info;   // 2-bit information type; 1 or more carries angles
  uint16_t x, y;  // 14 bits each
  uint8_t angle[3];
};
struct cd_part {
  int count;
  cd_point points[15];
};
// Parses a part with `angles` angle bytes (1 cores, 3 deltas) per point that
// carries them; returns the bytes it takes, or -1 when it runs past `length`.
// cd_parse's own failure value, beside the byte counts.
constexpr int CD_PARSE_FAILED = -1;
int cd_parse(const uint8_t* p, uint32_t length, int angles, cd_part* part);
uint32_t cd_size(const cd_part& part, int angles);
uint32_t cd_write(uint8_t* p, const cd_part& part, int angles);

}  // namespace qmx_fmt
