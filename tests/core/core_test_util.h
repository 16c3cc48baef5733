// Helpers of the core tests: a byte-by-byte builder of test data
// (big-endian integers, as the library's container formats store them) and an
// allocation-failure sweep over operations that return a new object.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "qmx_multipart.h"
#include "qmx_template.h"
#include "tee/heap.h"
#include "test_support.h"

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

// Runs `make` once for every allocation it makes, with that allocation
// failing: every such run must give NULL and leave nothing behind. Returns
// the number of runs with a failed allocation.
template <typename Make, typename Release>
int sweep_null_results(Make make, Release release) {
  return fp::test::sweep_allocation_failures(
      [&] {
        auto* object = make();
        const int made = object != nullptr;
        release(object);
        return made;
      },
      [](int, int made) { EXPECT_EQ(made, 0); });
}

// The part types of a container in their order; empty for anything else.
inline std::vector<uint32_t> part_types(const qmx_template* t) {
  std::vector<uint32_t> out;
  qmx_part_list* list = qmx_multipart_parse(t);
  if (!list) return out;
  for (int i = 0; i < list->count; ++i) out.push_back(list->entries[i].type);
  tee_heap_free(list);
  return out;
}

}  // namespace core_test
