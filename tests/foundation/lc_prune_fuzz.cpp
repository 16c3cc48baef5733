// Fuzz target for the readers of compact-card records: the dummy test and the
// pruning must stay inside the record, and what the pruning outputs must be at
// most the maximum, all of it taken from the record's own minutiae.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lc_cluster.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 16)) return 0;
  // The first byte chooses the maximum; the rest is the record, copied to a
  // buffer of exactly its size so that any overread is caught.
  const uint32_t maximum = data[0] % 140;
  std::vector<uint8_t> record(data + 1, data + size);
  const auto length = static_cast<uint32_t>(record.size());
  lc_origin_is_dummy(record.data(), length);
  uint8_t work[LC_PRUNE_WORK_BYTES];
  lc_minutia out[LC_MAX_WORKING_MINUTIAE];
  uint32_t count = 0;
  int flag = 0;
  if (lc_prune(record.data(), length, maximum, work, out, &count, &flag) == 0) {
    if (count > maximum || count > LC_MAX_WORKING_MINUTIAE) abort();
    if (flag != 0 && flag != 1) abort();
    uint8_t marks[LC_MAX_WORKING_MINUTIAE];
    lc_find_minutiae_pairs(out, static_cast<uint8_t>(count), marks);
  }
  return 0;
}
