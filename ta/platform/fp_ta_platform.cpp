/*
 * Wraps the secure-world heap, uptime clock, PRNG and HMAC for the trusted application.
 * fp_ta_malloc and fp_ta_free adjust one shared counter, which fp_ta_print_malloc_count and
 * fp_ta_malloc_count report; fp_zalloc uses neither the counter nor the log. All time comes from
 * the millisecond uptime, so microsecond values are whole milliseconds times 1000.
 */
#include "fp_ta_platform.h"

#include <cstdio>
#include <cstring>

#include "fp_ta_log.h"
#include "fp_ta_status.h"
#include "tee/hmac.h"
#include "tee/random.h"
#include "tee/time.h"

namespace {

int32_t g_malloc_count = 0;

}  // namespace

void* fp_ta_malloc(uint32_t size) {
  if (size != 0) ++g_malloc_count;  // counted before the platform is asked
  void* p = malloc(size);
  if (p == nullptr) FP_LOG("Malloc: failed");
  // The address is masked to its low 32 bits to fit %08X; this line is also logged after a
  // failure, with address 0.
  FP_LOG("Malloc: %dbytes, mem addr: 0x%08X", static_cast<int>(size),
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(p) & 0xFFFFFFFFu));
  return p;
}

void fp_ta_free(void* p) {
  // Only non-null pointers lower the count, in line with free doing nothing on null.
  if (p != nullptr) {
    --g_malloc_count;
    FP_LOG("Free mem addr: 0x%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p) & 0xFFFFFFFFu));
  }
  free(p);
}

void fp_ta_print_malloc_count(void) { FP_LOG("MallocCnt: %d", g_malloc_count); }

int32_t fp_ta_malloc_count(void) { return g_malloc_count; }

void* fp_zalloc(size_t size) {
  void* p = malloc(size);
  if (p != nullptr) memset(p, 0, size);
  return p;
}

uint64_t fp_get_time_ms(void) { return qsee_get_uptime(); }

void fp_get_time_us(uint64_t* out) {
  if (out != nullptr) *out = qsee_get_uptime() * 1000u;
}

// Busy-waits on the uptime clock without yielding.
void fp_delay_ms(uint32_t ms) {
  uint64_t end = qsee_get_uptime() + ms;
  while (qsee_get_uptime() < end) {
  }
}

// Delays under 1000 us round up to 1 ms and larger ones truncate, so 0 us and 1999 us each wait 1
// ms.
void fp_delay_us(uint32_t us) { fp_delay_ms(us < 1000 ? 1 : us / 1000); }

uint64_t fp_ta_time_now(void) {
  uint64_t now = 0;
  fp_get_time_us(&now);
  return now;
}

// start_us comes from fp_ta_time_now; for example, a start of 5000000 and a now of 5250000 give
// 250.
uint64_t fp_ta_elapsed_ms(uint64_t start_us) { return (fp_ta_time_now() - start_us) / 1000u; }

int fp_secure_random(void* buffer, uint32_t length) {
  if (qsee_prng_getdata(static_cast<uint8_t*>(buffer), length) != length) {
    FP_LOG("%s: qsee_prng_getdata() failed", "fp_secure_random");
    return FP_TA_ERR_FAILED;
  }
  return 0;
}

int fp_hmac_sha256(const uint8_t* data, uint32_t data_length, const uint8_t* key, uint32_t key_length,
                   uint8_t out[32]) {
  FP_LOG("%s invoked", "fp_hmac_sha256");
  if (qsee_hmac(QSEE_HMAC_SHA256, data, data_length, key, key_length, out) != 0) {
    FP_LOG("qsee_hmac() failed");
    return FP_TA_ERR_FAILED;
  }
  FP_LOG("%s success", "fp_hmac_sha256");
  return 0;
}
