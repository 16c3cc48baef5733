// Arbitrary bytes as a stored secure file. Byte 0 chooses: bit 0 re-signs the
// container with the device's own tag (so that the length checks, the
// decryption and the zero fill run on arbitrary lengths), bit 1 asks for a
// size other than the file's (byte 1 added, or taken away when bit 2 is set).
// The caller's buffer is guarded and must keep its size; a failed read must
// leave it untouched.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fp_tee_file.h"
#include "fuzz_device_root.h"
#include "tee/gp_storage.h"

namespace {

constexpr char kPath[] = "/data/fuzz/secure_file";
constexpr size_t kGuard = 32;

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  fp::fuzz::use_device_root("ta_secure_file_fuzz-root");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup();
  if (size < 2 || size > 0x10000) return 0;
  uint8_t flags = data[0];
  uint8_t delta = data[1];
  std::vector<uint8_t> file(data + 2, data + size);
  if ((flags & 1) != 0 && file.size() >= FP_FTS_HEADER_BYTES) {
    uint32_t data_len;
    memcpy(&data_len, file.data(), 4);
    uint64_t covered = static_cast<uint64_t>(data_len) + 16;
    if (covered <= file.size() - FP_FTS_IV_AT) {
      gpCrypto_Integrity_Protect(nullptr, file.data() + FP_FTS_IV_AT, static_cast<uint32_t>(covered), nullptr, 0,
                                 file.data() + FP_FTS_TAG_AT, 32);
    }
  }
  uint32_t written = 0;
  if (gpFileIO_Write_File(nullptr, kPath, file.data(), static_cast<uint32_t>(file.size()), 0, &written) != 0 &&
      !file.empty()) {
    abort();
  }
  uint32_t ask = static_cast<uint32_t>(file.size());
  if ((flags & 2) != 0) ask = (flags & 4) != 0 ? (ask > delta ? ask - delta : 0) : ask + delta;
  size_t room = ask > FP_FTS_HEADER_BYTES ? ask - FP_FTS_HEADER_BYTES : 0;
  std::vector<uint8_t> buf(room + 2 * kGuard, 0xA5);
  int32_t rc = fp_tee_file_read(0, buf.data() + kGuard, ask, kPath);
  for (size_t i = 0; i < kGuard; ++i) {
    if (buf[i] != 0xA5 || buf[kGuard + room + i] != 0xA5) abort();
  }
  if (rc == -1) {
    for (size_t i = 0; i < room; ++i) {
      if (buf[kGuard + i] != 0xA5) abort();
    }
  }
  return 0;
}
