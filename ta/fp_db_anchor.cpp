/*
 * Keeps one record per group in the first FP_DB_ANCHOR_SLOTS blocks of the replay-protected
 * partition, and checks whether a container digest is one that a group has anchored.
 * fp_db_anchor_read scans the blocks for the group's record and remembers the first free block on
 * the way. It fills an fp_db_anchor that fp_db_anchor_accepts, fp_db_anchor_fingers and
 * fp_db_anchor_write then use, so a write needs a read first to learn its block and path digest.
 * Every block goes through parse, so a malformed block is neither believed nor reused as free.
 */
#include "fp_db_anchor.h"

#include <cerrno>
#include <cstring>

#include "fp_ta.h"
#include "fp_ta_platform.h"
#include "fp_tee_file.h"
#include "tee/rpmb.h"

namespace {

constexpr uint32_t kMagic = 0x46504441;  // "FPDA"
constexpr uint8_t kVersion = 1;
constexpr uint8_t kHasCurrent = 1;
constexpr uint8_t kHasPending = 2;
constexpr uint32_t kPathAt = 16;
constexpr uint32_t kCurrentAt = 48;
constexpr uint32_t kPendingAt = 80;
constexpr uint32_t kCurrentCountAt = 112;
constexpr uint32_t kPendingCountAt = 116;
constexpr uint32_t kRecordEnd = 120;

uint32_t get_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

bool all_zero(const uint8_t* p, uint32_t n) {
  uint8_t any = 0;
  for (uint32_t i = 0; i < n; ++i) any |= p[i];
  return any == 0;
}

// Folds every byte's difference into one value rather than stopping at the first mismatch, so the
// loop runs over all FP_DB_ANCHOR_DIGEST_BYTES bytes whatever they hold.
bool same(const uint8_t* a, const uint8_t* b) {
  uint8_t diff = 0;
  for (uint32_t i = 0; i < FP_DB_ANCHOR_DIGEST_BYTES; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

enum class kind { free, record, unknown };

// A block as a record. Blocks are authenticated by the partition, yet only
// a record of this layout is believed: anything else is kept out of use.
kind parse(const uint8_t* block, fp_db_anchor* out) {
  // Zeros are tested first, so an empty block counts as free even though it would fail the magic
  // check below.
  if (all_zero(block, TEE_RPMB_BLOCK_BYTES)) return kind::free;
  const uint8_t flags = block[5];
  // Any flag bit other than 1 and 2, a nonzero byte at 6 or 7, or anything nonzero from byte 120
  // on makes the block unknown: flags 3 sets both digests, while flags 4 is rejected.
  if (get_be32(block) != kMagic || block[4] != kVersion || (flags & ~(kHasCurrent | kHasPending)) != 0 ||
      block[6] != 0 || block[7] != 0 || !all_zero(block + kRecordEnd, TEE_RPMB_BLOCK_BYTES - kRecordEnd)) {
    return kind::unknown;
  }
  out->gid = get_be32(block + 8);
  out->sequence = get_be32(block + 12);
  memcpy(out->path, block + kPathAt, FP_DB_ANCHOR_DIGEST_BYTES);
  out->has_current = (flags & kHasCurrent) != 0;
  memcpy(out->current, block + kCurrentAt, FP_DB_ANCHOR_DIGEST_BYTES);
  out->has_pending = (flags & kHasPending) != 0;
  memcpy(out->pending, block + kPendingAt, FP_DB_ANCHOR_DIGEST_BYTES);
  // A count is read only when its digest is flagged, so a record without a pending digest claims 0
  // pending fingers whatever bytes 116 to 119 hold.
  out->current_count = out->has_current ? get_be32(block + kCurrentCountAt) : 0;
  out->pending_count = out->has_pending ? get_be32(block + kPendingCountAt) : 0;
  return kind::record;
}

int32_t path_digest(const char* path, uint8_t* out) {
  return fp_fts_container_digest(reinterpret_cast<const uint8_t*>(path), static_cast<uint32_t>(strlen(path)), out);
}

// Reads record block `slot`: 0, or the partition's code. A partition that
// was never written (no key yet) holds no record.
int32_t read_slot(uint32_t slot, uint8_t* block) {
  int rc = qsee_rpmb_read(slot, block);
  if (rc == -ENOKEY) {
    memset(block, 0, TEE_RPMB_BLOCK_BYTES);
    return 0;
  }
  return rc;
}

}  // namespace

int32_t fp_db_anchor_read(uint32_t gid, const char* path, fp_db_anchor* out) {
  if (path == nullptr || out == nullptr) return FP_TA_ERR_BAD_PARAM;
  memset(out, 0, sizeof *out);
  // These are the defaults for a group without a record: no free block known yet, and the path
  // digest of `path`, so that a later write of a new record already carries it.
  out->slot = -1;
  out->gid = gid;
  int32_t rc = path_digest(path, out->path);
  if (rc != 0) return rc;
  for (uint32_t slot = 0; slot < FP_DB_ANCHOR_SLOTS; ++slot) {
    uint8_t block[TEE_RPMB_BLOCK_BYTES];
    rc = read_slot(slot, block);
    if (rc != 0) return rc;
    fp_db_anchor record{};
    kind k = parse(block, &record);
    // Only the first free block is kept, and the scan goes on because the group's record may lie
    // in a later block.
    if (k == kind::free && out->slot < 0) out->slot = static_cast<int32_t>(slot);
    // A found record replaces everything, its own stored path digest included, so
    // fp_db_anchor_accepts compares the stored path with the one it is given.
    if (k == kind::record && record.gid == gid) {
      record.found = true;
      record.slot = static_cast<int32_t>(slot);
      *out = record;
      return 0;
    }
  }
  return 0;
}

int32_t fp_db_anchor_held_elsewhere(uint32_t gid, const uint8_t* digest, bool* found) {
  if (digest == nullptr || found == nullptr) return FP_TA_ERR_BAD_PARAM;
  *found = false;
  for (uint32_t slot = 0; slot < FP_DB_ANCHOR_SLOTS; ++slot) {
    uint8_t block[TEE_RPMB_BLOCK_BYTES];
    int32_t rc = read_slot(slot, block);
    if (rc != 0) return rc;
    fp_db_anchor record{};
    // Free blocks, unknown blocks and the group's own block are skipped. The scan does not stop at
    // a match, so a read failure in any later block still fails the call.
    if (parse(block, &record) != kind::record || record.gid == gid) continue;
    if ((record.has_current && same(record.current, digest)) || (record.has_pending && same(record.pending, digest))) {
      *found = true;
    }
  }
  return 0;
}

bool fp_db_anchor_accepts(const fp_db_anchor* anchor, const char* path, const uint8_t* digest) {
  if (anchor == nullptr || path == nullptr || digest == nullptr || !anchor->found) return false;
  uint8_t p[FP_DB_ANCHOR_DIGEST_BYTES];
  if (path_digest(path, p) != 0 || !same(p, anchor->path)) return false;
  return (anchor->has_current && same(anchor->current, digest)) ||
         (anchor->has_pending && same(anchor->pending, digest));
}

uint32_t fp_db_anchor_fingers(const fp_db_anchor* anchor) {
  if (anchor == nullptr || !anchor->found) return 0;
  const uint32_t current = anchor->has_current ? anchor->current_count : 0;
  const uint32_t pending = anchor->has_pending ? anchor->pending_count : 0;
  // Takes the larger count: current 2 and pending 3 give 3.
  return current > pending ? current : pending;
}

int32_t fp_db_anchor_write(fp_db_anchor* anchor) {
  if (anchor == nullptr) return FP_TA_ERR_BAD_PARAM;
  // The slot is the one chosen by fp_db_anchor_read, where -1 means that no free block was found.
  if (anchor->slot < 0 || static_cast<uint32_t>(anchor->slot) >= FP_DB_ANCHOR_SLOTS) return FP_TA_ERR_NO_SPACE;
  uint8_t block[TEE_RPMB_BLOCK_BYTES] = {};
  put_be32(block, kMagic);
  block[4] = kVersion;
  block[5] = static_cast<uint8_t>((anchor->has_current ? kHasCurrent : 0) | (anchor->has_pending ? kHasPending : 0));
  put_be32(block + 8, anchor->gid);
  // The block gets one more than the sequence that was read. The struct's sequence is advanced
  // only after the write succeeds, so a failed write leaves it unchanged and a retry writes the
  // same number.
  put_be32(block + 12, anchor->sequence + 1);
  memcpy(block + kPathAt, anchor->path, FP_DB_ANCHOR_DIGEST_BYTES);
  if (anchor->has_current) memcpy(block + kCurrentAt, anchor->current, FP_DB_ANCHOR_DIGEST_BYTES);
  if (anchor->has_pending) memcpy(block + kPendingAt, anchor->pending, FP_DB_ANCHOR_DIGEST_BYTES);
  if (anchor->has_current) put_be32(block + kCurrentCountAt, anchor->current_count);
  if (anchor->has_pending) put_be32(block + kPendingCountAt, anchor->pending_count);
  int rc = qsee_rpmb_write(static_cast<uint32_t>(anchor->slot), block);
  if (rc != 0) return rc;
  anchor->found = true;
  ++anchor->sequence;
  return 0;
}
