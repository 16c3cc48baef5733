// Arbitrary bytes as a pair of templates 'M': each is decoded alone (and, when
// it decodes, encoded again and decoded back to the same map), then the pair
// is aligned both ways. Each template is copied to a buffer of exactly its
// length so that a read past it is caught by the sanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "spectral_align.h"
#include "spectral_map.h"
#include "tee/heap.h"

namespace {

void round_trip(const std::vector<uint8_t>& t) {
  qmx_feature_map* map = nullptr;
  int rc = qmx_feature_map_decode(t.data(), static_cast<uint32_t>(t.size()), &map);
  if (rc != 0) {
    if (map != nullptr || (rc != 3 && rc != 9)) abort();
    return;
  }
  qmx_spectral_params p = qmx_spectral_default_params();
  uint8_t* data = nullptr;
  uint16_t length = 0;
  if (qmx_feature_map_encode(map, &data, &length, &p) == 0) {
    qmx_feature_map* again = nullptr;
    if (qmx_feature_map_decode(data, length, &again) != 0) abort();
    if (again->block_rows != map->block_rows || again->block_cols != map->block_cols) abort();
    const size_t blocks = static_cast<size_t>(map->block_rows) * map->block_cols;
    for (size_t i = 0; i < blocks; ++i)
      if (again->blocks[7 * i + 6] != map->blocks[7 * i + 6]) abort();
    qmx_feature_map_delete(again);
    tee_heap_free(data);
  }
  qmx_feature_map_delete(map);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Large grids make each alignment slow without reaching new code.
  if (size < 4 || size > 4096) return 0;
  // Byte 0: where the first template ends; bytes 1..3: the hint.
  const size_t rest = size - 4;
  const size_t split = (static_cast<size_t>(data[0]) * rest) / 255;
  std::vector<uint8_t> first(data + 4, data + 4 + split);
  std::vector<uint8_t> second(data + 4 + split, data + size);
  round_trip(first);
  round_trip(second);
  const std::vector<uint8_t>* pairs[2][2] = {{&first, &second}, {&second, &first}};
  for (const auto& p : pairs) {
    uint16_t values[QMX_SPECTRAL_ALIGNMENT_VALUES];
    uint32_t count = QMX_SPECTRAL_ALIGNMENT_VALUES;
    qmx_spectral_pose pose{data[1], static_cast<int8_t>(data[2]), static_cast<int8_t>(data[3])};
    int rc = qmx_spectral_alignment_features(p[0]->data(), static_cast<uint32_t>(p[0]->size()), p[1]->data(),
                                             static_cast<uint32_t>(p[1]->size()), values, &count, &pose, nullptr);
    if (rc == 0 && (count != QMX_SPECTRAL_ALIGNMENT_VALUES || values[0] > 32767)) abort();
    if (rc != 0 && (count != 0 || (rc != 3 && rc != 9 && rc != 13))) abort();
  }
  return 0;
}
