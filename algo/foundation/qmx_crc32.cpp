/*
 * Computes the standard reflected CRC-32 (polynomial 0xEDB88320, all-ones start and final XOR) a
 * byte at a time from a table built at compile time.
 */
#include "qmx_crc32.h"

#include <array>

namespace {

// The byte table of the reflected polynomial, built by the compiler.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

}  // namespace

extern "C" uint32_t qmx_crc32(const uint8_t* data, uint32_t length) {
  // Null or empty input gives 0, which is also the CRC of no bytes.
  if (!data || length == 0) return 0;
  uint32_t c = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < length; ++i) c = kCrcTable[(c ^ data[i]) & 0xFFu] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}
