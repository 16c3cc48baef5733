// The replay-protected partition's reader over any state file, and the
// client's checks over the answers such a partition gives. Byte 0 chooses:
//  - even: the rest of the input is the whole state file;
//  - odd: a partition this device programmed and wrote (block 3 holds a
//    pattern), patched at the (u16 offset, byte) pairs of the rest.
// Then blocks 0 to 3 are read and block 5 written and read back. Every call
// answers one of its codes; a read that succeeds gives the bytes the state
// file holds for that block, under this device's key only.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fp/devroot.h"
#include "fuzz_device_root.h"
#include "tee/rpmb.h"

namespace {

constexpr size_t kBlocksAt = 52;  // the state file's header: magic, version, blocks, counter, key flag, key

std::string g_state_path;
std::vector<uint8_t> g_written;  // a programmed partition with block 3 written

std::vector<uint8_t> read_state() {
  std::vector<uint8_t> out;
  FILE* f = fopen(g_state_path.c_str(), "rb");
  if (f == nullptr) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

void write_state(const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(g_state_path.c_str(), "wb");
  if (f == nullptr) abort();
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
  fclose(f);
}

void setup() {
  if (!g_state_path.empty()) return;
  fp::fuzz::use_device_root("tee_rpmb_fuzz-root");
  char host[4096];
  if (fp_device_path(TEE_RPMB_PARTITION_PATH, host, sizeof host) != 0) abort();
  g_state_path = host;
  uint8_t block[TEE_RPMB_BLOCK_BYTES];
  for (uint32_t i = 0; i < sizeof block; ++i) block[i] = static_cast<uint8_t>(i * 7 + 1);
  if (qsee_rpmb_write(3, block) != 0) abort();
  g_written = read_state();
  if (g_written.size() != kBlocksAt + size_t{TEE_RPMB_BLOCKS} * TEE_RPMB_BLOCK_BYTES) abort();
}

bool known_code(int rc) {
  return rc == 0 || rc == -ENOKEY || rc == -EBADMSG || rc == -EIO || rc == -EPROTO;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup();
  if (size < 1 || size > 0x8000) return 0;
  std::vector<uint8_t> state;
  if ((data[0] & 1) == 0) {
    state.assign(data + 1, data + size);
  } else {
    state = g_written;
    for (size_t i = 1; i + 3 <= size; i += 3) {
      size_t at = (static_cast<size_t>(data[i]) << 8 | data[i + 1]) % state.size();
      state[at] = data[i + 2];
    }
  }
  write_state(state);
  for (uint32_t address = 0; address < 4; ++address) {
    uint8_t out[TEE_RPMB_BLOCK_BYTES];
    memset(out, 0xA5, sizeof out);
    int rc = qsee_rpmb_read(address, out);
    if (!known_code(rc)) abort();
    if (rc != 0) continue;
    // Only a whole state under this device's key answers; then the block
    // is what the file holds.
    const size_t at = kBlocksAt + size_t{address} * TEE_RPMB_BLOCK_BYTES;
    if (state.size() != g_written.size() || memcmp(out, state.data() + at, sizeof out) != 0) abort();
  }
  uint8_t block[TEE_RPMB_BLOCK_BYTES];
  memset(block, 0x5C, sizeof block);
  int rc = qsee_rpmb_write(5, block);
  if (!known_code(rc)) abort();
  if (rc == 0) {
    uint8_t back[TEE_RPMB_BLOCK_BYTES];
    if (qsee_rpmb_read(5, back) != 0 || memcmp(back, block, sizeof back) != 0) abort();
  }
  return 0;
}
