// Byte-by-byte builder of the test data (big-endian integers, as the
// library's container formats store them).
#pragma once

#include <cstdint>
#include <vector>

namespace core_test {

struct Bytes {
  std::vector<uint8_t> bytes;
  Bytes& u8(uint32_t v) {
    bytes.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Bytes& u16(uint32_t v) { return u8(v >> 8).u8(v); }
  Bytes& u32(uint32_t v) { return u16(v >> 16).u16(v); }
  Bytes& raw(const std::vector<uint8_t>& v) {
    bytes.insert(bytes.end(), v.begin(), v.end());
    return *this;
  }
  Bytes& zeros(size_t n) {
    bytes.insert(bytes.end(), n, 0);
    return *this;
  }
};

}  // namespace core_test
