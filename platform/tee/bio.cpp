/*
 * Records biometric authentication results posted through bio_set_auth_result in one lock-guarded,
 * process-wide state. Tests read the post count and the last result with the tee_bio_* calls, and
 * can make the next post fail with a chosen code.
 */
#include "tee/bio.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "tee/tee_result.h"

namespace {

struct BioState {
  std::mutex mu;
  uint32_t posts = 0;
  bio_auth_result last{};
  // Only the first 16 bytes of the extension data are kept.
  uint8_t ext[16] = {};
  uint32_t ext_length = 0;
  int fail_code = 0;
};

BioState& bio() {
  static BioState* b = new BioState;
  return *b;
}

}  // namespace

extern "C" int bio_set_auth_result(const bio_auth_result* result, const bio_ext_data* ext) {
  BioState& b = bio();
  std::lock_guard<std::mutex> lock(b.mu);
  if (b.fail_code != 0) {
    int code = b.fail_code;
    // The failure is used up even though nothing is recorded, so only one post fails.
    b.fail_code = 0;
    return code;
  }
  if (result == nullptr) return TEE_RESULT_FAILED;
  // Counted only when a result is stored.
  ++b.posts;
  b.last = *result;
  b.ext_length = 0;
  std::memset(b.ext, 0, sizeof b.ext);
  if (ext != nullptr && ext->data != nullptr) {
    // The full length is kept even when it exceeds 16; for example, 40 bytes of data record length
    // 40 with only 16 bytes stored.
    b.ext_length = ext->length;
    std::memcpy(b.ext, ext->data, std::min<uint32_t>(ext->length, sizeof b.ext));
  }
  return 0;
}

extern "C" uint32_t tee_bio_post_count(void) {
  BioState& b = bio();
  std::lock_guard<std::mutex> lock(b.mu);
  return b.posts;
}

extern "C" int tee_bio_last(bio_auth_result* result, uint8_t ext[16], uint32_t* ext_length) {
  BioState& b = bio();
  std::lock_guard<std::mutex> lock(b.mu);
  // Returns -1 before any successful post; each output pointer may be null to skip it.
  if (b.posts == 0) return -1;
  if (result != nullptr) *result = b.last;
  if (ext != nullptr) std::memcpy(ext, b.ext, sizeof b.ext);
  if (ext_length != nullptr) *ext_length = b.ext_length;
  return 0;
}

extern "C" void tee_bio_fail_next(int code) {
  BioState& b = bio();
  std::lock_guard<std::mutex> lock(b.mu);
  b.fail_code = code;
}
