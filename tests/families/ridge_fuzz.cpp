// Arbitrary bytes as a part 'R': a part that decodes encodes back to the same
// bytes and correlates with itself (alone, as a union of itself and by its
// phase only) without reading outside its samples. The bytes are copied to a
// buffer of exactly their length so that a read past it is caught by the
// sanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ridge_correlate.h"
#include "ridge_poc.h"
#include "tee/heap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Large grids make each correlation slow without reaching new code.
  if (size > 4096) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  qmx_ridge_image* image = nullptr;
  const int rc = qmx_ridge_image_decode(bytes.data(), static_cast<uint32_t>(bytes.size()), &image);
  if (rc != 0) {
    // An empty input may come without a buffer at all: a bad argument.
    if (image != nullptr || (rc != 3 && rc != 9 && !(rc == 2 && bytes.data() == nullptr))) abort();
    return 0;
  }
  uint8_t* again = nullptr;
  uint32_t length = 0;
  if (qmx_ridge_image_encode(image, &again, &length) == 0) {
    if (length != size || memcmp(again, bytes.data(), size) != 0) abort();
    tee_heap_free(again);  // the library allocates on the platform heap
  }
  const qmx_ridge_pose pose{size > 8 ? data[8] * 64 : 0, size > 9 ? static_cast<int8_t>(data[9]) * 4 : 0, 0};
  const qmx_ridge_search search{1, 182, 2};
  qmx_ridge_match m{};
  if (qmx_ridge_correlate(image, image, &pose, &search, &m) == 0 && (m.score < 0 || m.score > QMX_RIDGE_UNIT)) abort();
  const qmx_ridge_search narrow = qmx_ridge_poc_default_search();
  qmx_ridge_poc_match q{};
  if (qmx_ridge_poc(image, image, &pose, &narrow, &q) == 0 &&
      (q.score < 0 || q.score > QMX_RIDGE_UNIT || q.peak < -QMX_RIDGE_UNIT || q.peak > QMX_RIDGE_UNIT)) {
    abort();
  }
  const qmx_ridge_image* list[2] = {image, image};
  const qmx_ridge_pose poses[2] = {pose, qmx_ridge_pose{0, 0, 0}};
  if (qmx_ridge_correlate_union(list, poses, 2, image, &m) == 0 && (m.score < 0 || m.score > QMX_RIDGE_UNIT)) abort();
  qmx_ridge_image_delete(image);
  return 0;
}
