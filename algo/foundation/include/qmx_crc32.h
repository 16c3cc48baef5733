// CRC-32 of the template containers (ISO-HDLC / IEEE 802.3, equal to zlib's).
#pragma once

#include <cstdint>

extern "C" {

// Reflected polynomial 0xEDB88320, initial 0xFFFFFFFF, final complement;
// 0 for a null pointer or length 0.
uint32_t qmx_crc32(const uint8_t* data, uint32_t length);

}  // extern "C"
