// The secure world's biometric result service on the host: it keeps what was
// posted so that tests (and other trusted applications) can read it back.
#pragma once

#include <cstdint>

extern "C" {

struct bio_auth_result {
  uint32_t method;          // 0
  uint8_t matched;          // 1 on a match
  uint64_t user_id;         // group id on a match, else all ones
  uint64_t finger_id;       // finger id on a match, else all ones
  uint64_t transaction_id;  // authentication challenge on a match, else all ones
};

struct bio_ext_data {
  const uint8_t* data;
  uint32_t length;
};

// Posts a result; returns 0, or the injected failure code.
int bio_set_auth_result(const bio_auth_result* result, const bio_ext_data* ext);

// Test side: number of posts so far, the last post (result and up to 16 bytes
// of extension data), and a failure code for the next post (0 = none).
uint32_t tee_bio_post_count(void);
int tee_bio_last(bio_auth_result* result, uint8_t ext[16], uint32_t* ext_length);
void tee_bio_fail_next(int code);
}
