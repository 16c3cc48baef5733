// The anchors of the database files over any blocks of the replay-protected
// partition. A group's database is stored once (its anchor in block 0);
// then each input puts blocks into the partition's record slots, a control
// byte and up to 256 bytes each. The control byte's bits mend fields so
// that the checks behind the first ones are reached: 1 the record's magic,
// version and reserved bytes, 2 the stored group's id, 4 its path's digest,
// 8 the stored container's digest as current, 16 as pending, 32 the flags
// that say so; bits 6 and 7 choose the slot's high bits. Byte 0 of the
// input, when odd, stores the loaded database again and loads it back.
//
// The load takes the stored fingers only when the first record of the
// group, read here from the blocks themselves, takes the stored container at
// its path, or when the group has no record; it never changes the files.
// The anchor read finds that same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fp/devroot.h"
#include "fp_db.h"
#include "fp_db_anchor.h"
#include "fp_ta.h"
#include "fp_ta_context.h"
#include "fp_ta_db_fs.h"
#include "fp_ta_platform.h"
#include "fuzz_device_root.h"
#include "tee/rpmb.h"

namespace {

constexpr uint32_t kGid = 3;
constexpr char kMain[] = "/data/system/users/0/fpdata/user_data_3";
constexpr size_t kBlocksAt = 52;  // the partition's state file: header, then the blocks
constexpr uint32_t kRecordEnd = 120;  // the fields, finger counts included; zeros after

std::string g_state_path;
std::string g_main_path;
std::vector<uint8_t> g_state;  // the partition after the store
std::vector<uint8_t> g_main;   // the stored file
uint8_t g_path_digest[FP_DB_ANCHOR_DIGEST_BYTES];
uint8_t g_digest[FP_DB_ANCHOR_DIGEST_BYTES];

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
  fclose(f);
}

std::string host(const char* device_path) {
  char out[4096];
  if (fp_device_path(device_path, out, sizeof out) != 0) abort();
  return out;
}

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint32_t finger_count(const fp_db_t* db) {
  if (db == nullptr) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < FP_DB_MAX_FINGERS; ++i) {
    uint8_t id[32];
    if (fp_db_get_template_id(db, kGid, i, id) == 0) ++n;
  }
  return n;
}

fp_ta_context* fresh_context() {
  fp_ta_context* ctx = fp_ta_get_context();
  if (ctx->user_db != nullptr) fp_db_destroy(&ctx->user_db);
  memset(ctx, 0, sizeof *ctx);
  ctx->active_gid = kGid;
  return ctx;
}

void setup() {
  if (!g_state_path.empty()) return;
  fp::fuzz::use_device_root("ta_db_anchor_fuzz-root");
  g_state_path = host(TEE_RPMB_PARTITION_PATH);
  g_main_path = host(kMain);
  fp_ta_context* ctx = fresh_context();
  if (fp_db_load(ctx, kGid) != 0) abort();
  for (uint32_t i = 0; i < 2; ++i) {
    auto* p = static_cast<uint8_t*>(fp_ta_malloc(64));
    for (uint32_t k = 0; k < 64; ++k) p[k] = static_cast<uint8_t>(k * 5 + i);
    template_t t{p, 64};
    if (fp_db_add_fingerprint(ctx->user_db, kGid, 200 + i, &t, nullptr) != 0) abort();
  }
  uint32_t size = 0;
  if (fp_db_store(ctx, &size) != 0) abort();
  fp_db_destroy(&ctx->user_db);
  g_state = fp::fuzz::read_bytes(g_state_path);
  g_main = fp::fuzz::read_bytes(g_main_path);
  if (g_state.size() != kBlocksAt + size_t{TEE_RPMB_BLOCKS} * TEE_RPMB_BLOCK_BYTES || g_main.empty()) abort();
  const uint8_t* anchor = g_state.data() + kBlocksAt;  // slot 0 on a fresh partition
  if (be32(anchor + 8) != kGid || anchor[5] != 1) abort();
  memcpy(g_path_digest, anchor + 16, sizeof g_path_digest);
  memcpy(g_digest, anchor + 48, sizeof g_digest);
}

// The first block that is a well-formed record of the group, read here:
// its slot, or -1.
int32_t record_of_group(const std::vector<uint8_t>& state) {
  for (uint32_t slot = 0; slot < FP_DB_ANCHOR_SLOTS; ++slot) {
    const uint8_t* b = state.data() + kBlocksAt + size_t{slot} * TEE_RPMB_BLOCK_BYTES;
    bool reserved_zero = b[6] == 0 && b[7] == 0 && (b[5] & ~3) == 0;
    for (uint32_t i = kRecordEnd; i < TEE_RPMB_BLOCK_BYTES; ++i) reserved_zero = reserved_zero && b[i] == 0;
    if (be32(b) == 0x46504441 && b[4] == 1 && reserved_zero && be32(b + 8) == kGid) return static_cast<int32_t>(slot);
  }
  return -1;
}

bool takes_stored(const std::vector<uint8_t>& state, int32_t slot) {
  const uint8_t* b = state.data() + kBlocksAt + size_t(slot) * TEE_RPMB_BLOCK_BYTES;
  if (memcmp(b + 16, g_path_digest, sizeof g_path_digest) != 0) return false;
  return ((b[5] & 1) != 0 && memcmp(b + 48, g_digest, sizeof g_digest) == 0) ||
         ((b[5] & 2) != 0 && memcmp(b + 80, g_digest, sizeof g_digest) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup();
  if (size < 1 || size > 0x4000) return 0;
  std::vector<uint8_t> state = g_state;
  for (size_t at = 1; at + 2 <= size;) {
    const uint8_t control = data[at];
    const uint32_t slot = (data[at + 1] % 64 | (control >> 6) << 6) % FP_DB_ANCHOR_SLOTS;
    at += 2;
    uint8_t* b = state.data() + kBlocksAt + size_t{slot} * TEE_RPMB_BLOCK_BYTES;
    const size_t n = size - at < TEE_RPMB_BLOCK_BYTES ? size - at : TEE_RPMB_BLOCK_BYTES;
    memset(b, 0, TEE_RPMB_BLOCK_BYTES);
    memcpy(b, data + at, n);
    at += n;
    if (control & 1) {
      const uint8_t head[8] = {'F', 'P', 'D', 'A', 1, static_cast<uint8_t>(b[5] & 3), 0, 0};
      memcpy(b, head, sizeof head);
      memset(b + kRecordEnd, 0, TEE_RPMB_BLOCK_BYTES - kRecordEnd);
    }
    if (control & 2) {
      const uint8_t gid[4] = {0, 0, 0, kGid};
      memcpy(b + 8, gid, sizeof gid);
    }
    if (control & 4) memcpy(b + 16, g_path_digest, sizeof g_path_digest);
    if (control & 8) memcpy(b + 48, g_digest, sizeof g_digest);
    if (control & 16) memcpy(b + 80, g_digest, sizeof g_digest);
    if (control & 32) b[5] = static_cast<uint8_t>((control & 8 ? 1 : 0) | (control & 16 ? 2 : 0));
  }
  write_bytes(g_state_path, state);
  write_bytes(g_main_path, g_main);
  std::remove(host("/data/system/users/0/fpdata/user_data_3.bak").c_str());

  const int32_t record = record_of_group(state);
  fp_db_anchor anchor{};
  if (fp_db_anchor_read(kGid, kMain, &anchor) != 0) abort();
  if (anchor.found != (record >= 0) || (record >= 0 && anchor.slot != record)) abort();

  fp_ta_context* ctx = fresh_context();
  const int32_t rc = fp_db_load(ctx, kGid);
  const uint32_t fingers = finger_count(ctx->user_db);
  if (fp::fuzz::read_bytes(g_main_path) != g_main) abort();  // a load writes no file
  if (rc == 0 && fingers != 0) {
    if (fingers != 2 || (record >= 0 && !takes_stored(state, record))) abort();
  } else if (record >= 0 && takes_stored(state, record)) {
    abort();  // the anchored container is taken
  }
  if ((data[0] & 1) != 0 && rc == 0 && ctx->user_db != nullptr) {
    uint32_t stored = 0;
    if (fp_db_store(ctx, &stored) == 0) {
      fp_db_destroy(&ctx->user_db);
      if (fp_db_load(ctx, kGid) != 0 || finger_count(ctx->user_db) != fingers) abort();
    }
  }
  if (ctx->user_db != nullptr) fp_db_destroy(&ctx->user_db);
  return 0;
}
