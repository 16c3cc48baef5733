// Arbitrary bytes as a stored template database. An image that unpacks must
// pack again to an image that unpacks to the same bytes; one that does not
// must leave nothing allocated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fp_db.h"
#include "tee/heap.h"
#include "tee/random.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool seeded = false;
  if (!seeded) {
    tee_random_use_seeded(1);  // older versions draw an update nonce
    seeded = true;
  }
  if (size > 0x100000) return 0;
  size_t live = tee_heap_live_count();
  fp_db_t* db = nullptr;
  int32_t rc = fp_db_create(&db, data, static_cast<uint32_t>(size));
  if (rc != 0) {
    if (db != nullptr || tee_heap_live_count() != live) abort();
    return 0;
  }
  uint32_t packed = 0;
  if (fp_db_packed_size(db, &packed) != 0) abort();
  std::vector<uint8_t> first(packed);
  if (fp_db_pack_into(db, first.data(), packed) != 0) abort();
  fp_db_t* again = nullptr;
  if (fp_db_create(&again, first.data(), packed) != 0) abort();
  std::vector<uint8_t> second(packed);
  if (fp_db_pack_into(again, second.data(), packed) != 0 || first != second) abort();
  fp_db_destroy(&again);
  fp_db_destroy(&db);
  if (tee_heap_live_count() != live) abort();
  return 0;
}
