// Fusion and qor templates: a compact card together with block-level ridge
// data.
//
//   fusion: 7F2E { A1 { 81, 90, 92, 93, 94 as the card holds them },
//                  A2 { 82, C1 block map, C2 image record, C3 image size, C8 } }
//   qor:    E1 { the card (7F2E ...), C1 block map }
//
// The block map C1 interleaves every block's orientation and ridge period
// (short form); its long form adds the fine (third-block) fields as
// differences in a five-value prefix code. Readers take the number of bytes
// the caller holds and never read past it.
#pragma once

#include <cstdint>

#include "formats_matchers/qmx_minutiae.h"
#include "tlv_codec.h"

constexpr uint16_t FUSION_TAG_QOR = 0xE1;
constexpr uint16_t FUSION_TAG_BLOCK_MAP = 0xC1;
constexpr uint16_t FUSION_TAG_IMAGE = 0xC2;
constexpr uint16_t FUSION_TAG_IMAGE_SIZE = 0xC3;
constexpr uint16_t FUSION_TAG_CURVATURE = 0xC8;

// Writers. The card is read (card_length bytes); the fields are the
// extractor's block fields (frequency may be null). 0, 9, 14 (an image or
// block map the format cannot hold), 4 (not a compact card), or a code of the
// TLV layer.
int qmx_iso_compactcard_to_iso_fusion(const uint8_t* card, uint32_t card_length, const qmx_orientation_field* orientation,
                                      const qmx_frequency_field* frequency, const uint8_t* pixels, int rows, int cols,
                                      uint8_t impression_type, uint8_t finger_quality, uint8_t** templ, uint32_t* length);
int qmx_iso_compactcard_to_iso_qor(const uint8_t* card, uint32_t card_length, const qmx_orientation_field* orientation,
                                   const qmx_frequency_field* frequency, int rows, int cols, uint8_t finger_quality,
                                   uint8_t** templ, uint32_t* length);
// E1 { card, C1 short form }: 0; 5 when the card cannot be parsed; 3 when
// the fields are empty, differ in size, or memory fails.
int qmx_iso_compactcard_to_qor(const uint8_t* card, uint32_t card_length, const qmx_orientation_field* orientation,
                               const qmx_frequency_field* frequency, uint8_t** templ, uint32_t* length);
// "QXIT" image record: 0, 9, 14 (rows or cols outside 0..65535). Bytes 10-11
// hold resolution_b, 12-13 resolution_a.
int qmx_fusion_qmximage_encode(const uint8_t* pixels, int rows, int cols, uint16_t resolution_a, uint16_t resolution_b,
                               uint8_t type, uint8_t** record, uint32_t* length);
// Appends an object to the first A2 of a template: 0; 14 without A2; codes of
// the TLV layer (5 unreadable template, 9 memory).
int qmx_iso_fusion_insert(const uint8_t* templ, uint32_t length, uint16_t tag, const uint8_t* data, uint32_t size,
                          uint8_t** result, uint32_t* result_length);
// The template without its first C2 (image) object: 0; 5 without C2; codes
// of the TLV layer.
int qmx_fusion_to_qor(const uint8_t* templ, uint32_t length, uint8_t** result, uint32_t* result_length);

// Readers.
// Splits a fusion (7F2E) or qor (E1) template that is exactly one TLV of
// `length` bytes: 0 or 5. The card output points at the card's first byte
// with its whole encoded size as length; c1, c2 and c3 are the objects'
// values. Absent parts stay zeroed; any output may be null.
int qmx_fusion_to_parts(const uint8_t* templ, uint32_t length, tlv_element* card, tlv_element* c1, tlv_element* c2,
                        tlv_element* c3);
int qmx_fusion_to_minutiastruct(const uint8_t* templ, uint32_t length, qmx_minutiastruct* minutiae);
int qmx_qor_to_minutiastruct(const uint8_t* templ, uint32_t length, qmx_minutiastruct* minutiae);
// The image record's parts: 0, or 5 when it is not one. Pixels point into the
// record; the resolutions and type may be null.
int qmx_fusion_qmximage_to_parts(const uint8_t* record, uint32_t length, const uint8_t** pixels, int* rows, int* cols,
                                 uint16_t* resolution_12, uint16_t* resolution_10, uint8_t* type);
// The image size part: 0 or 5. The finger quality byte is read when present
// (else 0); outputs may be null.
int qmx_fusion_idim_to_parts(const uint8_t* part, uint32_t length, int* rows, int* cols, uint8_t* byte);
// Block map -> spectral matcher template (new heap buffer): 0; 1 short or
// inconsistent; 4 long form with byte 1 non-zero; 5 long form longer than
// the buffer; 6 fine part longer than the buffer; 9 memory. Outputs other
// than the template may be null.
int qmx_fusion_spectral_to_matcher(const uint8_t* map, uint32_t length, uint8_t** templ, uint32_t* templ_length,
                                   int* y_offset, int* x_offset, int* blocks_down, int* blocks_across, int skip_fine,
                                   const uint8_t* extra1, const uint8_t* extra4);
// Image size of a spectral matcher template (192 x 192 by default): 0; 4 when
// length <= 9; 13 when it is not a version-2 matcher template.
int qmx_spectral_to_idim(const uint8_t* templ, uint32_t length, int* width, int* height);

// The five-value prefix code: 00 = 0, 01 = +1, 11 = -1, 100 = -2, 101 = +2,
// most significant bit first, the last byte padded with zeros.
// pack5v writes (3 * count + 7) / 8 bytes at most and returns the bytes used.
uint32_t pack5v(const int8_t* values, int count, uint8_t* stream);
// Decodes up to count values: -1 when the stream ends first, 1 when values
// were decoded and a whole byte or more is left, 0 when it fits.
// unpack5v's own value for a stream that ends first.
constexpr int UNPACK5V_STREAM_ENDED = -1;
int unpack5v(const uint8_t* stream, uint32_t length, int count, int8_t* values, int* decoded);
