// The KORVANE multi-part container: the 'T' template that carries the
// templates one image gave in every stage of an algorithm (for example a
// minutiae template 'C', a spectral map 'M' and a keypoint template 'O'), and
// the one entry point, qmx_template_get_part, through which a verifier asks
// any template, container or not, for the part of the type it compares.
//
// Byte format, integers big-endian:
//   0   8  "KORVANE" and a NUL byte
//   8   1  version, 1
//   9   1  part count, 0 to 10
//   10  4  header CRC-32
//   14  ...  per part: uint16 type, uint32 length L, uint32 CRC-32 of the
//            data, L data bytes
//   end-4  4  trailer 46 4F 4F 46
// The header CRC covers a 114-byte block: version, count, the 10-byte part
// headers in order, zeros up to 114. Reading never checks a CRC; only
// qmx_multipart_check does.
#pragma once

#include <cstdint>

struct qmx_template;

constexpr int QMX_MULTIPART_MAX_PARTS = 10;
// The part type of a touch's dense ridge image (algo/families/ridge_correlate.h).
constexpr uint32_t QMX_PART_RIDGE = 'R';
constexpr uint32_t QMX_MULTIPART_HEADER_SIZE = 14;
constexpr uint32_t QMX_MULTIPART_PART_HEADER_SIZE = 10;
constexpr uint32_t QMX_MULTIPART_TRAILER_SIZE = 4;
constexpr uint32_t QMX_MULTIPART_CRC_BLOCK_SIZE = 114;

struct qmx_part_entry {
  uint16_t type;
  uint32_t length;
  const uint8_t* data;  // into the parsed container or the supplying template; not owned
  uint32_t crc;
};

// The in-memory form of a container; owns nothing, freed with one free().
struct qmx_part_list {
  uint8_t version;
  uint8_t count;
  uint32_t header_crc;
  qmx_part_entry entries[QMX_MULTIPART_MAX_PARTS];
};

// Finds a part inside a fusion container: (data, length, tag, data out,
// length out) -> code.
typedef int (*qmx_part_accessor)(const uint8_t* data, uint32_t length, uint16_t tag, const uint8_t** data_out,
                                 uint32_t* length_out);

extern "C" {

// Slots: 0 card (type 2), 1 block map 'B', 2 'M', 3 'O', 4 the whole fusion
// container ('C', 'I', 'J'), 5 'N', 6 'Q', 7 'S'.
extern const qmx_part_accessor qmx_part_accessors[8];

// The container's parts. An empty list (all zero) for a NULL template or one
// without data; NULL for data that is not a container or without memory.
qmx_part_list* qmx_multipart_parse(const qmx_template* tpl);
// Header CRC of a list's version, count and part headers.
uint32_t qmx_multipart_header_crc(const qmx_part_list* list);
// A new 'T' template; the entries' CRCs are written as stored. NULL when the
// version is not 1, the list is malformed or memory runs out.
qmx_template* qmx_multipart_write(const qmx_part_list* list);
// The parts of a and then those of b whose type a does not have.
qmx_template* qmx_multipart_merge(qmx_template* a, qmx_template* b);
// The container with the part of that type added or replaced.
qmx_template* qmx_multipart_put(qmx_template* tpl, uint32_t type, const uint8_t* data, uint32_t length);
// 0 and the part (pointing into the container); 3 not a container; 6 no such part.
int qmx_multipart_get(const qmx_template* tpl, uint32_t type, const uint8_t** data_out, uint32_t* length_out);
// The container without the part of that type (the last part takes its
// place); the removed part through the out-parameters (may be NULL).
qmx_template* qmx_multipart_remove(qmx_template* tpl, uint32_t type, const uint8_t** data_out,
                                   uint32_t* length_out);
qmx_template* qmx_template_remove_part(qmx_template* tpl, uint32_t type);
int qmx_multipart_has_part(const qmx_template* tpl, uint32_t type);
int qmx_template_has_part(const qmx_template* tpl, uint32_t type);
int qmx_multipart_is_empty(const qmx_template* tpl);
// 1 valid, 0 invalid. Level 0: magic and trailer; any other level: the
// container parses; 1 and above: header CRC; 2 and above: part CRCs.
int qmx_multipart_check(const qmx_template* tpl, int level);
// The part of a type from any template: 0; 2 bad arguments; 3 not found or
// not a template that holds parts; 6 or accessor codes as the lookup gives.
int qmx_template_get_part(const qmx_template* tpl, uint32_t type, const uint8_t** data_out, uint32_t* length_out);

}  // extern "C"
