// The trusted application's layer over the secure-world platform: counted
// heap for its own records and the sensor driver, time and busy-wait delays,
// random bytes and HMAC-SHA256. The algorithm side's log is fp_ta_algo_log.h;
// the post of an authentication result with the last pass id, which reads
// the token module's challenge, is the command layer's (fp_ta_bio_result.h).
#pragma once

#include <cstddef>
#include <cstdint>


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

