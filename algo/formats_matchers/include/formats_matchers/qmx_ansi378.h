// ANSI INCITS 378 finger minutiae records: version 2 (the 2004 layout, " 20")
// and version 3 (the 2009 layout, "030"), and their conversion to ISO/IEC
// 19794-2 records. Multi-byte fields are big-endian; records are single heap
// buffers owned by the caller. Readers take the number of bytes the caller
// holds and never read past it nor past the record's length field.
#pragma once

#include <cstdint>

#include "formats_matchers/qmx_minutiae.h"

// Writers: 0, 5 (resolution other than 197), 9. `length` may be null.
int qmx_minutiastruct_to_ansi378_v2(const qmx_minutiastruct* minutiae, uint8_t** record, uint32_t* length);
int qmx_minutiastruct_to_ansi378_v3(const qmx_minutiastruct* minutiae, uint8_t** record, uint32_t* length);
int qmx_minutiastruct_to_ansi378(const qmx_minutiastruct* minutiae, uint8_t** record, uint32_t* length);

// Readers: 0, 4 (not a record of the version, or too short), 13 (resolutions
// unequal or not 197).
int qmx_ansi378_v2_to_minutiastruct(const uint8_t* record, uint32_t length, qmx_minutiastruct* minutiae);
int qmx_ansi378_v3_to_minutiastruct(const uint8_t* record, uint32_t length, qmx_minutiastruct* minutiae);
int qmx_ansi378_to_minutiastruct(const uint8_t* record, uint32_t length, qmx_minutiastruct* minutiae);

// ANSI record -> ISO/IEC 19794-2 record of that version keeping at most the
// first `max_minutiae` minutiae: 0, the reader's codes, 9.
int qmx_convert_ansi378_to_iso19794_2_v2(const uint8_t* ansi, uint32_t length, int max_minutiae, uint8_t** iso);
int qmx_convert_ansi378_to_iso19794_2_v3(const uint8_t* ansi, uint32_t length, int max_minutiae, uint8_t** iso);
int qmx_convert_ansi378_to_iso19794_2(const uint8_t* ansi, uint32_t length, int max_minutiae, uint8_t** iso);
