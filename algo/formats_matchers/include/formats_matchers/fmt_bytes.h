// Byte-order helpers of the format converters (records are written field by
// field, never by copying structures).
#pragma once

#include <cstdint>

namespace qmx_fmt {

inline uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void put_be16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline void put_le16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Minutia, core and delta angles: the library counts 256 units a turn from
// +x towards +y with y pointing down; ISO/IEC 19794-2 and ANSI INCITS 378
// count counter-clockwise as seen on the image, which is the mirror image of
// that. The compact card, the match-on-card matchers' own input, keeps the
// library's sense. Mirroring is its own inverse.
inline uint8_t standard_angle(uint8_t a) { return static_cast<uint8_t>(256 - a); }

inline uint8_t clamp_quality(int v) { return static_cast<uint8_t>(v > 100 ? 100 : (v < 0 ? 0 : v)); }

}  // namespace qmx_fmt
