// Fuzz target: any skeleton, direction map and mask through keypoint_extract.
// Bytes 0..2: columns and rows (1..192 each) and the mode; then the 81 mask
// entries (two int16 each); then the skeleton, one bit per pixel (0 ridge,
// 255 elsewhere) or, when bit 1 of byte 2 is set, one byte per pixel; the
// direction map takes the bytes that follow, repeated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "keypoint_extract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t header = 3 + sizeof(row_extent) * ROW_EXTENT_MASK_ENTRIES;
  if (size < header + 1) return 0;
  const int32_t cols = 1 + data[0] % 192;
  const int32_t rows = 1 + data[1] % 192;
  const int32_t mode = data[2] & 1;
  const bool bytes = (data[2] & 2) != 0;
  auto set = std::make_unique<keypoint_set>();
  set->cols = static_cast<uint16_t>(cols);
  set->rows = static_cast<uint16_t>(rows);
  memcpy(set->mask, data + 3, sizeof set->mask);
  const uint8_t* rest = data + header;
  const size_t n_rest = size - header;

  const size_t n = static_cast<size_t>(cols) * rows;
  std::vector<uint8_t> skeleton(n), directions(n);
  for (size_t i = 0; i < n; ++i) {
    skeleton[i] = bytes ? rest[i % n_rest] : ((rest[(i / 8) % n_rest] >> (i % 8)) & 1) ? 0 : 255;
    directions[i] = rest[(i * 7 + 3) % n_rest];
  }
  if (keypoint_extract(skeleton.data(), directions.data(), set.get(), mode) != 1) abort();
  if (set->count > KEYPOINT_MAX || set->count_again != set->count) abort();
  for (int32_t i = 0; i < KEYPOINT_MAX; ++i) {
    const keypoint& k = set->points[i];
    if (i >= set->count) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(&k);
      for (size_t b = 0; b < sizeof k; ++b)
        if (p[b] != 255) abort();
      continue;
    }
    if (k.x >= cols || k.y >= rows || k.angle > 255 || k.valid > 1 || k.reserved != 255) abort();
    for (uint8_t d : k.descriptor)
      if (d > 127 && d != 255) abort();
  }
  return 0;
}
