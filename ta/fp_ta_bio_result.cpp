/*
 * Records the last identification and posts it to the biometric result service. fp_sec_set_pass_id
 * keeps the finger id as the last pass id and treats any non-zero id as a match;
 * fp_qsee_set_auth_last_id fills the shared result record and its four-byte extension before
 * posting them. The read-back functions return whatever the last post left in the shared state.
 */
#include "fp_ta_bio_result.h"

#include "fp_ta_hw_auth.h"
#include "fp_ta_log.h"
#include "fp_ta_state.h"

namespace {

// This module's part of the state (fp_ta_state.h).
uint32_t& g_last_pass_id = g_fp_ta_state.bio.last_pass_id;
bio_auth_result& g_bio_result = g_fp_ta_state.bio.result;
uint8_t (&g_bio_ext_buf)[4] = g_fp_ta_state.bio.ext_buf;
bio_ext_data& g_bio_ext = g_fp_ta_state.bio.ext;

}  // namespace

int fp_sec_set_pass_id(uint32_t finger_id, uint32_t user_value) {
  g_last_pass_id = finger_id;
  FP_LOG("%s enter, last_finger_id:0x%08X!!!", "fp_sec_set_pass_id", finger_id);
  fp_qsee_set_auth_last_id(finger_id != 0, finger_id, user_value);
  return 0;
}

void fp_qsee_set_auth_last_id(int matched, uint32_t finger_id, uint32_t user_value) {
  g_bio_result.method = 0;
  if (matched) {
    g_bio_result.matched = 1;
    g_bio_result.user_id = user_value;
    g_bio_result.finger_id = finger_id;
    g_bio_result.transaction_id = get_auth_challenge();
    // The finger id goes into the extension least significant byte first: 0x11223344 gives 44 33
    // 22 11.
    for (int i = 0; i < 4; ++i) g_bio_ext_buf[i] = static_cast<uint8_t>(finger_id >> (8 * i));
    g_bio_ext.length = 4;
    FP_LOG("%s matched fingerid is %llu", "fp_qsee_set_auth_last_id", static_cast<unsigned long long>(finger_id));
  } else {
    g_bio_result.matched = 0;
    // An unmatched result carries all-ones ids and no extension bytes.
    g_bio_result.user_id = ~0ull;
    g_bio_result.finger_id = ~0ull;
    g_bio_result.transaction_id = ~0ull;
    g_bio_ext.length = 0;
    FP_LOG("%s unmatched!!", "fp_qsee_set_auth_last_id");
  }
  // A failed post is only logged; the caller gets no error either way.
  int rc = bio_set_auth_result(&g_bio_result, &g_bio_ext);
  if (rc != 0) {
    FP_LOG("%s set LastId bio result failed, error %d", "fp_qsee_set_auth_last_id", rc);
  } else {
    FP_LOG("%s set LastId bio result done!", "fp_qsee_set_auth_last_id");
  }
}

uint32_t fp_sec_get_pass_id(void) { return g_last_pass_id; }

const bio_auth_result* fp_bio_last_result(void) { return &g_bio_result; }

const bio_ext_data* fp_bio_last_ext(void) { return &g_bio_ext; }
