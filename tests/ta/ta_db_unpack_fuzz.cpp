// Arbitrary bytes as a stored template database. An image that unpacks must
// pack again to an image that unpacks to the same bytes; one that does not
// must leave nothing allocated. Unpacking from the tail of a heap block that
// is given back as the slots fill agrees with unpacking from a copy.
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
  // The bytes behind a 52-byte header, as a file's container holds them.
  constexpr uint32_t kHeader = 52;
  uint32_t held = static_cast<uint32_t>(size) + kHeader;
  auto* block = static_cast<uint8_t*>(tee_heap_malloc(held));
  if (block == nullptr) abort();
  if (size != 0) memcpy(block + kHeader, data, size);
  fp_db_t* from_block = nullptr;
  int32_t block_rc = fp_db_create_releasing(&from_block, &block, &held, kHeader, static_cast<uint32_t>(size));
  if (held < kHeader) abort();
  tee_heap_free(block);
  std::vector<uint8_t> block_packed;
  if (block_rc == 0) {
    uint32_t n = 0;
    if (fp_db_packed_size(from_block, &n) != 0) abort();
    block_packed.resize(n);
    if (fp_db_pack_into(from_block, block_packed.data(), n) != 0) abort();
    fp_db_destroy(&from_block);
  } else if (from_block != nullptr) {
    abort();
  }
  if (tee_heap_live_count() != live) abort();

  fp_db_t* db = nullptr;
  int32_t rc = fp_db_create(&db, data, static_cast<uint32_t>(size));
  // (A null buffer of length 0 asks fp_db_create for a fresh database.)
  if (rc != block_rc && data != nullptr) abort();
  if (rc != 0) {
    if (db != nullptr || tee_heap_live_count() != live) abort();
    return 0;
  }
  uint32_t packed = 0;
  if (fp_db_packed_size(db, &packed) != 0) abort();
  std::vector<uint8_t> first(packed);
  if (fp_db_pack_into(db, first.data(), packed) != 0) abort();
  // Older versions draw a fresh update nonce on each unpack.
  if (size > 4 && data[4] == 4 && block_packed != first) abort();
  fp_db_t* again = nullptr;
  if (fp_db_create(&again, first.data(), packed) != 0) abort();
  std::vector<uint8_t> second(packed);
  if (fp_db_pack_into(again, second.data(), packed) != 0 || first != second) abort();
  fp_db_destroy(&again);
  fp_db_destroy(&db);
  if (tee_heap_live_count() != live) abort();
  return 0;
}
