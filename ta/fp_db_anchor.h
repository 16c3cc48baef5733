// The anchors of the groups' database files in the replay-protected
// partition (tee/rpmb.h): per group, the digest of the one stored container
// that is its database now, its file's path and a sequence number. A file of
// /data can be copied back or over another group's, the partition cannot, so
// a load that takes only the anchored container takes neither an older copy
// of the group's database nor another group's.
//
// A store anchors the new container before it writes it, as pending beside
// the current one, and confirms it once the file is in place; until then
// either may be on disk after a power cut, and a load takes either and
// confirms the one it took. The record of a group is one block of the
// partition (integers big-endian):
//
//   0   u32  magic 0x46504441 ("FPDA")
//   4   u8   version 1
//   5   u8   flags: 1 current digest set, 2 pending digest set
//   6   u16  zero
//   8   u32  group id
//   12  u32  sequence number, one more with every record written
//   16  32   digest of the main file's path
//   48  32   current digest
//   80  32   pending digest
//   112 u32  fingers the current container holds
//   116 u32  fingers the pending container holds
//   120 ...  zero
//
// A record written before the counts were kept holds zeros there: it claims
// no finger.
//
// A block of zeros is free. Blocks 0 to FP_DB_ANCHOR_SLOTS - 1 hold records.
#pragma once

#include <cstdint>

constexpr uint32_t FP_DB_ANCHOR_SLOTS = 32;
constexpr uint32_t FP_DB_ANCHOR_DIGEST_BYTES = 32;

struct fp_db_anchor {
  bool found;     // the group has a record (else: `slot` is a free block, or -1 when none is)
  int32_t slot;   // its block
  uint32_t gid;
  uint32_t sequence;
  uint8_t path[FP_DB_ANCHOR_DIGEST_BYTES];
  bool has_current;
  uint8_t current[FP_DB_ANCHOR_DIGEST_BYTES];
  bool has_pending;
  uint8_t pending[FP_DB_ANCHOR_DIGEST_BYTES];
  uint32_t current_count;  // fingers of the group in the current container
  uint32_t pending_count;  // ... in the pending one
};

// The record of group `gid`, whose main file is `path`: 0 (found or not,
// see `found`), or a negative code when the partition cannot be read.
int32_t fp_db_anchor_read(uint32_t gid, const char* path, fp_db_anchor* out);
// Whether a group other than `gid` has `digest` anchored (current or
// pending): 0 and the answer in *found, or a negative code.
int32_t fp_db_anchor_held_elsewhere(uint32_t gid, const uint8_t* digest, bool* found);
// Whether the record takes the container of `digest` as the database stored
// at `path`: its current or its pending digest, and its path.
bool fp_db_anchor_accepts(const fp_db_anchor* anchor, const char* path, const uint8_t* digest);
// The fingers the record says the group's database holds: the larger count
// of the containers it takes (0 without a record).
uint32_t fp_db_anchor_fingers(const fp_db_anchor* anchor);
// Writes the record to its block with the next sequence number: 0, or a
// negative code (-28 when there is no free block for a new group).
int32_t fp_db_anchor_write(fp_db_anchor* anchor);
