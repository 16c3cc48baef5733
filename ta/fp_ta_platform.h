// The trusted application's layer over the secure-world platform: counted
// heap for its own records, time and busy-wait delays, random bytes,
// HMAC-SHA256, and the post of an authentication result to the biometric
// result service with the last pass id. The algorithm side's log is
// log/fp_ta_algo_log.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tee/bio.h"

// Counted allocation of the trusted application's own records and the sensor driver.
void* fp_ta_malloc(uint32_t size);
void fp_ta_free(void* p);
void fp_ta_print_malloc_count(void);
int32_t fp_ta_malloc_count(void);
void* fp_zalloc(size_t size);

// Uptime in milliseconds; in microseconds with millisecond resolution.
uint64_t fp_get_time_ms(void);
void fp_get_time_us(uint64_t* out);
void fp_delay_ms(uint32_t ms);
void fp_delay_us(uint32_t us);
uint64_t fp_ta_time_now(void);
uint64_t fp_ta_elapsed_ms(uint64_t start_us);

// 0, or -1 when the platform delivered fewer bytes than asked.
int fp_secure_random(void* buffer, uint32_t length);
// 0, or -1 when the platform's HMAC failed.
int fp_hmac_sha256(const uint8_t* data, uint32_t data_length, const uint8_t* key, uint32_t key_length,
                   uint8_t out[32]);

// Last identification: stores the finger id (0 for a failed identification)
// and posts the result to the biometric result service.
int fp_sec_set_pass_id(uint32_t finger_id, uint32_t user_value);
void fp_qsee_set_auth_last_id(int matched, uint32_t finger_id, uint32_t user_value);
uint32_t fp_sec_get_pass_id(void);

// The last posted record and its extension data (tests read them).
const bio_auth_result* fp_bio_last_result(void);
const bio_ext_data* fp_bio_last_ext(void);

