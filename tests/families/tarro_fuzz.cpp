// Arbitrary bytes as a pair of 'O' templates: each is decoded from a buffer
// of exactly its length, so that a read past it is caught by the sanitizer,
// and the two are matched both ways and each with itself. Whatever comes in,
// the results stay in their ranges and nothing stays allocated.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tarro.h"
#include "tee/heap.h"

namespace {

// An empty template is still given as a pointer: only a missing one is "none".
const uint8_t* bytes_of(const std::vector<uint8_t>& t) {
  static const uint8_t none = 0;
  return t.empty() ? &none : t.data();
}

void check_decode(const std::vector<uint8_t>& t) {
  tarro_keypoint_set set = {};
  const int rc = tarro_template_decode(bytes_of(t), static_cast<uint32_t>(t.size()), &set);
  if (rc != 0 && rc != 3 && rc != 13) abort();
  if (rc == 0) {
    // Every keypoint the decoder gives came from inside the buffer.
    if (set.count < 0 || static_cast<size_t>(set.count) * 6 + 8 > t.size()) abort();
    if ((set.count == 0) != (set.points == nullptr)) abort();
    tee_heap_free(set.points);
  }
}

void check_match(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint8_t start) {
  int16_t* score = nullptr;
  uint8_t matched = 9;
  tarro_transform xf = {start - 128, 128 - start, start};
  const int rc = tarro_match(bytes_of(a), static_cast<uint32_t>(a.size()), bytes_of(b), static_cast<uint32_t>(b.size()),
                             &score, &matched, &xf);
  if (rc == 0) {
    if (!score || *score < 0 || matched != 1) abort();
  } else {
    if (score) abort();
    if (rc != 1 && rc != 3 && rc != 13 && rc != 17) abort();
    if (matched != 9 && !(rc == 17 && matched == 0)) abort();
  }
  tee_heap_free(score);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 15)) return 0;
  // Byte 0: where the first template ends; byte 1: the starting transform.
  const size_t rest = size - 2;
  const size_t split = (static_cast<size_t>(data[0]) * rest) / 255;
  const std::vector<uint8_t> first(data + 2, data + 2 + split);
  const std::vector<uint8_t> second(data + 2 + split, data + size);
  const size_t live = tee_heap_live_count();
  check_decode(first);
  check_decode(second);
  check_match(first, second, data[1]);
  check_match(second, first, data[1]);
  check_match(second, second, data[1]);
  if (tee_heap_live_count() != live) abort();
  return 0;
}
