// Small helpers of the format tests: deterministic minutiae records and
// owners for the buffers the transcoder hands out (they come from the
// secure world's heap).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "formats_matchers/qmx_minutiae.h"
#include "tee/heap.h"
#include "tlv_codec.h"

namespace fmt_test {

// Owns one buffer of the platform heap.
struct HeapBuf {
  uint8_t* p = nullptr;
  HeapBuf() = default;
  HeapBuf(const HeapBuf&) = delete;
  HeapBuf& operator=(const HeapBuf&) = delete;
  ~HeapBuf() { tee_heap_free(p); }
  uint8_t** out() {
    tee_heap_free(p);
    p = nullptr;
    return &p;
  }
  std::vector<uint8_t> bytes(uint32_t n) const { return std::vector<uint8_t>(p, p + n); }
};

// A heap buffer with its length (cards, templates).
struct SizedBuf {
  HeapBuf buf;
  uint32_t length = 0;
  std::vector<uint8_t> bytes() const { return buf.bytes(length); }
};

// Tags of the elements that follow each other in a value, in order.
inline std::vector<uint16_t> children_of(const uint8_t* value, uint32_t length) {
  std::vector<uint16_t> tags;
  tlv_element e{};
  for (uint32_t at = 0; at < length;) {
    const uint32_t n = tlv_read_validate(value + at, &e, length - at);
    if (n == 0) break;
    tags.push_back(e.tag);
    at += n;
  }
  return tags;
}

// A record of n minutiae with every field varied, reproducible from `seed`.
inline qmx_minutiastruct make_minutiae(int n, uint32_t seed = 1, int width = 400, int height = 480) {
  qmx_minutiastruct ms;
  memset(&ms, 0, sizeof(ms));
  uint32_t s = seed * 2654435761u + 12345u;
  auto next = [&s]() {
    s = s * 1103515245u + 12345u;
    return (s >> 8) & 0xFFFFu;
  };
  ms.count = static_cast<uint8_t>(n);
  ms.width = static_cast<int16_t>(width);
  ms.height = static_cast<int16_t>(height);
  ms.resolution = QMX_RESOLUTION_PPCM;
  ms.product_id = QMX_PRODUCT_EXTRACTOR;
  ms.finger_position = static_cast<uint8_t>(seed % 11);
  ms.impression_type = static_cast<uint8_t>(seed % 4);
  ms.finger_quality = static_cast<uint8_t>(40 + seed % 61);
  for (int i = 0; i < n; ++i) {
    qmx_minutia& m = ms.minutiae[i];
    m.x = static_cast<int16_t>(next() % static_cast<uint32_t>(width));
    m.y = static_cast<int16_t>(next() % static_cast<uint32_t>(height));
    m.direction = static_cast<uint8_t>(next());
    m.type = static_cast<uint8_t>(next() % 3);
    m.quality = static_cast<uint8_t>(next() % 101);
    m.attribute = static_cast<uint8_t>(next() % 12);
  }
  return ms;
}

inline uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace fmt_test
