// The trusted application's platform layer: counted heap, time, random,
// HMAC, the biometric result post and the algorithm side's log.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fp_log_printf.h"
#include "fp_ta_algo_log.h"
#include "fp_ta_bio_result.h"
#include "fp_ta_platform.h"
#include "tee/bio.h"
#include "tee/heap.h"
#include "tee/hmac.h"
#include "tee/log.h"
#include "tee/random.h"
#include "tee/time.h"

namespace {

// Fixture for the platform tests: SetUp clears the recorded log so that each tee_log_find count
// sees only the current test's lines, and TearDown puts time and random back on their real sources
// after tests switch them to virtual, seeded or failing ones.
class TaPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    qsee_log_set_mask(0x18);
    tee_log_record(1);  // these tests read the log
    tee_log_clear();
  }
  void TearDown() override {
    tee_log_record(0);
    tee_time_use_real();
    tee_random_use_system();
  }
};

// The counter rises on every fp_ta_malloc request that has a nonzero size, even one that fails. It
// falls only when fp_ta_free gets a non-null pointer.
TEST_F(TaPlatform, CountedHeapCountsRequestsNotSuccesses) {
  int32_t c0 = fp_ta_malloc_count();
  void* z = fp_ta_malloc(0);
  EXPECT_EQ(fp_ta_malloc_count(), c0);
  fp_ta_free(z);  // a non-null pointer lowers the counter
  // Whether malloc(0) returned a pointer decides the expected value: the counter ends at c0 or c0
  // - 1.
  EXPECT_EQ(fp_ta_malloc_count(), c0 - (z != nullptr ? 1 : 0));
  c0 = fp_ta_malloc_count();
  // Makes the next heap allocation fail, so the request below returns null but is still counted
  // and logged with address 0.
  tee_heap_fail_nth(1);
  EXPECT_EQ(fp_ta_malloc(16), nullptr);
  EXPECT_EQ(fp_ta_malloc_count(), c0 + 1);
  EXPECT_EQ(tee_log_find("\"Malloc: failed\""), 1u);
  EXPECT_EQ(tee_log_find("\"Malloc: 16bytes, mem addr: 0x00000000\""), 1u);
  void* p = fp_ta_malloc(32);
  EXPECT_EQ(fp_ta_malloc_count(), c0 + 2);
  fp_ta_free(p);
  fp_ta_free(nullptr);
  // Net counts: the failed 16 and the freed 32 leave +1, and freeing null changes nothing.
  EXPECT_EQ(fp_ta_malloc_count(), c0 + 1);
  fp_ta_print_malloc_count();
  EXPECT_EQ(tee_log_find(("\"MallocCnt: " + std::to_string(c0 + 1) + "\"").c_str()), 1u);
}

TEST_F(TaPlatform, DelaysSpinOnTheMillisecondCounter) {
  struct Case {
    uint32_t us;
    uint64_t waited_ms;
  } cases[] = {{999, 1}, {1000, 1}, {2500, 2}, {0, 1}};
  for (const auto& c : cases) {
    // Each case restarts the virtual clock at 5000, so the subtraction below holds.
    tee_time_use_virtual(5000);
    tee_time_set_step(1);
    fp_delay_us(c.us);
    tee_time_set_step(0);
    // One read sets the end, then the loop reads until it is reached.
    EXPECT_EQ(qsee_get_uptime() - 5000 - 1, c.waited_ms) << c.us;
  }
  tee_time_use_virtual(100);
  tee_time_set_step(1);
  fp_delay_ms(40);
  tee_time_set_step(0);
  // 100 start + 40 ms waited + 1 for the read that set the end = 141.
  EXPECT_EQ(qsee_get_uptime(), 100u + 40u + 1u);
}

TEST_F(TaPlatform, MicrosecondTimesHaveMillisecondResolution) {
  tee_time_use_virtual(123456);
  uint64_t us = 0;
  fp_get_time_us(&us);
  // 123456 ms reads as 123456000 us, so every microsecond time is a whole multiple of 1000.
  EXPECT_EQ(us, 123456000u);
  EXPECT_EQ(fp_ta_time_now() % 1000, 0u);
  tee_time_set(123460);
  // The clock moves from 123456 ms to 123460 ms, so 4 ms have elapsed.
  EXPECT_EQ(fp_ta_elapsed_ms(123456000u), 4u);
  EXPECT_EQ(fp_get_time_ms(), 123460u);
}

TEST_F(TaPlatform, RandomFailsOnAShortDelivery) {
  uint8_t buf[32];
  // The source delivers 31 of the 32 bytes asked for, and a short delivery counts as failure -1.
  tee_random_use_failing(31);
  EXPECT_EQ(fp_secure_random(buf, sizeof buf), -1);
  EXPECT_EQ(tee_log_find("\"fp_secure_random: qsee_prng_getdata() failed\""), 1u);
  tee_random_use_seeded(1);
  EXPECT_EQ(fp_secure_random(buf, sizeof buf), 0);
}

TEST_F(TaPlatform, HmacReportsPlatformFailure) {
  uint8_t out[32];
  const uint8_t key[32] = {};
  EXPECT_EQ(fp_hmac_sha256(key, 4, key, sizeof key, out), 0);
  EXPECT_EQ(tee_log_find("\"fp_hmac_sha256 success\""), 1u);
  // Only the next platform HMAC call fails, which gives -1.
  tee_hmac_fail_next(1);
  EXPECT_EQ(fp_hmac_sha256(key, 4, key, sizeof key, out), -1);
  EXPECT_EQ(tee_log_find("\"qsee_hmac() failed\""), 1u);
}

// A nonzero pass id posts a matched result. The extension carries the finger id little-endian in 4
// bytes: 0x1234 gives 0x34, 0x12, logged as 4660.
TEST_F(TaPlatform, PassIdPostsMatchedAndUnmatchedResults) {
  ASSERT_EQ(fp_sec_set_pass_id(0x1234, 7), 0);
  EXPECT_EQ(fp_sec_get_pass_id(), 0x1234u);
  bio_auth_result r{};
  uint8_t ext[16];
  uint32_t len = 0;
  ASSERT_EQ(tee_bio_last(&r, ext, &len), 0);
  EXPECT_EQ(r.method, 0u);
  EXPECT_EQ(r.matched, 1);
  EXPECT_EQ(r.user_id, 7u);
  EXPECT_EQ(r.finger_id, 0x1234u);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(ext[0], 0x34);
  EXPECT_EQ(ext[1], 0x12);
  EXPECT_EQ(tee_log_find("fp_qsee_set_auth_last_id matched fingerid is 4660"), 1u);

  // A zero pass id posts an unmatched result: all three ids are all-ones and there are no
  // extension bytes.
  ASSERT_EQ(fp_sec_set_pass_id(0, 7), 0);
  EXPECT_EQ(fp_sec_get_pass_id(), 0u);
  ASSERT_EQ(tee_bio_last(&r, ext, &len), 0);
  EXPECT_EQ(r.matched, 0);
  EXPECT_EQ(r.user_id, ~0ull);
  EXPECT_EQ(r.finger_id, ~0ull);
  EXPECT_EQ(r.transaction_id, ~0ull);
  EXPECT_EQ(len, 0u);

  tee_bio_fail_next(-9);
  fp_sec_set_pass_id(5, 1);
  EXPECT_EQ(fp_sec_get_pass_id(), 5u);  // a failed post is only logged
  EXPECT_EQ(tee_log_find("fp_qsee_set_auth_last_id set LastId bio result failed, error -9"), 1u);
}

// The text given as an argument lands in the log literally, and a 600-byte line is cut to 119
// characters.
TEST_F(TaPlatform, LogPrintfNeverReusesTheTextAsAFormat) {
  fp_log_set_sink(fp_ta_algo_log_line);  // as the wrapper fills it in
  fp_log_printf("value %s", "%d%n%s");
  char line[200];
  ASSERT_EQ(tee_log_line(0, line, sizeof line), 8);
  EXPECT_STREQ(line, "value %d%n%s");
  std::string longer(600, 'y');
  fp_log_printf("%s", longer.c_str());
  ASSERT_EQ(tee_log_line(1, line, sizeof line), 8);
  EXPECT_EQ(strlen(line), 119u);
  // Clears the sink so later tests do not route through it.
  fp_log_set_sink(nullptr);
}

TEST_F(TaPlatform, ZallocClearsItsBlock) {
  auto* p = static_cast<uint8_t*>(fp_zalloc(100));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(p[i], 0);
  tee_heap_free(p);
}

}  // namespace
