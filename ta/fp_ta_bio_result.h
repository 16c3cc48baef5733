// The post of an authentication result to the platform's biometric result
// service, with the "last pass id" that GET_LAST_IDENTIFY_ID reads back. A
// matched result carries the authentication challenge of the token module.
#pragma once

#include <cstdint>

#include "tee/bio.h"

// The records of the last post (held in fp_ta_state_t).
struct fp_ta_bio_result_t {
  uint32_t last_pass_id = 0;
  bio_auth_result result{};
  uint8_t ext_buf[4] = {};
  bio_ext_data ext{ext_buf, 0};
};

// Last identification: stores the finger id (0 for a failed identification)
// and posts the result to the biometric result service.
int fp_sec_set_pass_id(uint32_t finger_id, uint32_t user_value);
void fp_qsee_set_auth_last_id(int matched, uint32_t finger_id, uint32_t user_value);
uint32_t fp_sec_get_pass_id(void);

// The last posted record and its extension data (tests read them).
const bio_auth_result* fp_bio_last_result(void);
const bio_ext_data* fp_bio_last_ext(void);
