// The ISO compact card: a BER-TLV template 7F2E holding minutiae of three
// bytes in units of 0.1 mm, optionally cores (92), deltas (93), cell quality
// (94) and the library's proprietary object (82, one byte per minutia).
//
//   version 2 card: 7F2E { A1 { 90, 92, 93, 94 } }
//   version 3 card: 7F2E { 81, 92, 93, 94 }
//   with proprietary data: 7F2E { A1 { ... } or the objects directly, 82 }
//
// Every conversion goes through an ISO/IEC 19794-2 record. Cards, like
// records, are single heap buffers owned by the caller; readers take the
// number of bytes the caller holds and never read past it.
#pragma once

#include <cstdint>

#include "formats_matchers/qmx_minutiae.h"
#include "tlv_codec.h"

constexpr uint16_t CC_TAG_CARD = 0x7F2E;
constexpr int CC_MAX_MINUTIAE = 128;
constexpr int CC_MAX_PIXELS = 492;  // largest coordinate span a card holds (250 units of 0.1 mm)

// Writers: 0, 4 (not a record of the version, more than one finger view or
// representation, malformed blocks or cells the card cannot hold), 9, or a
// code of the TLV layer. Minutiae and reference points whose coordinates do
// not fit the card are left out.
int qmx_convert_iso_v2_standard_to_compactcard(const uint8_t* record, uint32_t record_length, int max_minutiae,
                                               uint8_t** card, uint32_t* length);
int qmx_convert_iso_v3_standard_to_compactcard(const uint8_t* record, uint32_t record_length, int max_minutiae,
                                               uint8_t** card, uint32_t* length);
int qmx_convert_iso_standard_to_compactcard(const uint8_t* record, uint32_t record_length, int max_minutiae,
                                            uint8_t** card, uint32_t* length);
int qmx_convert_minutiastruct_to_iso_compactcard_v2(const qmx_minutiastruct* minutiae, int max_minutiae,
                                                    uint8_t** card, uint32_t* length);
int qmx_convert_minutiastruct_to_iso_compactcard_v3(const qmx_minutiastruct* minutiae, int max_minutiae,
                                                    uint8_t** card, uint32_t* length);
int qmx_convert_minutiastruct_to_iso_compactcard(const qmx_minutiastruct* minutiae, int max_minutiae,
                                                 uint8_t** card, uint32_t* length);

// Adds the proprietary object 82 (98 EC 15 E1, then one byte per minutia on
// the card: quality x 16 / 100 clamped to 15 in the high nibble, attribute in
// the low nibble) from the minutiae record the card was made from. The
// caller's card (*length bytes) is replaced and the old buffer freed.
// 0, 4 (not a 7F2E template, or more minutiae on the card than in the
// record), 9, or a code of the TLV layer.
int qmx_iso_compactcard_extend_proprietary_data(uint8_t** card, const qmx_minutiastruct* minutiae, uint32_t* length);

// Shifts a container's minutiae, cores, deltas and block fields so that its
// coordinates fit the card's range: 0, or 9 with the container unchanged.
int qmx_normalize_for_isocc(qmx_template_container* container);

// Readers.
// Encoded size of the whole 7F2E template, 0 when the buffer does not start
// with one that fits in `length`.
uint32_t qmx_iso19794_2_compact_card_get_length(const uint8_t* buffer, uint32_t length);
// 0 and the object at the end of the tag path inside the 7F2E root, else 4.
int qmx_cc_read_tag(const uint8_t* card, uint32_t length, const uint16_t* path, uint32_t depth, tlv_element* object);
// Directly under 7F2E first (with in_a1 set, or for tag 82), then under A1
// (in_a1 set) or A2 (in_a1 clear): 0 or 4.
int qmx_cc_read_extended_data(const uint8_t* card, uint32_t length, int in_a1, uint16_t tag, tlv_element* object);
// The minutiae object: 81, else 90. 0 or 4.
int qmx_cc_read_minutiae_data(const uint8_t* card, uint32_t length, tlv_element* object);
// Card -> ISO/IEC 19794-2 record: 0, 4 (minutiae missing, not whole 3-byte
// minutiae or more than a record holds, malformed cores, deltas or cells), 9.
int qmx_convert_iso_compactcard_to_standard_v2(const uint8_t* card, uint32_t length, uint8_t** record);
int qmx_convert_iso_compactcard_to_standard_v3(const uint8_t* card, uint32_t length, uint8_t** record);
int qmx_convert_iso_compactcard_to_standard(const uint8_t* card, uint32_t length, uint8_t** record);
int qmx_convert_iso_compactcard_to_minutiastruct(const uint8_t* card, uint32_t length, qmx_minutiastruct* minutiae);
