/*
 * Checks the host versions of the secure world's small services: HMAC-SHA-256 both in one call and
 * fed piece by piece from a callback source, the log with its level mask and line limit, a virtual
 * clock, seeded and failing random data, and the biometric result post. Each service has test-only
 * switches (fail the next call, record, use the virtual clock, use a seed). A test sets them just
 * before the call they should affect and, for the log, clock and random source, sets them back at
 * the end so that later tests see the normal behaviour.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "piece_source.h"
#include "tee/bio.h"
#include "tee/hmac.h"
#include "tee/log.h"
#include "tee/random.h"
#include "tee/time.h"

namespace {

// Takes two hex digits at a time. Because the loop needs i + 1 < size, a trailing odd digit is
// dropped: "abc" gives the single byte 0xab, and an empty string gives no bytes.
std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return v;
}

// Takes the string's characters as bytes without a terminating zero, so "Jefe" becomes four bytes.
std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct HmacVector {
  std::vector<uint8_t> key;
  std::vector<uint8_t> data;
  std::string mac;  // hex; test case 5 compares the first 16 bytes only
};

// RFC 4231, test cases 1 to 7 (HMAC-SHA-256).
TEST(TeeHmac, Rfc4231Vectors) {
  // The fourth case's key is the 25 bytes 1, 2, ..., 25.
  std::vector<uint8_t> k4;
  for (int i = 1; i <= 25; ++i) k4.push_back(static_cast<uint8_t>(i));
  const HmacVector cases[] = {
      {std::vector<uint8_t>(20, 0x0b), bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes("Jefe"), bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {k4, std::vector<uint8_t>(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::vector<uint8_t>(20, 0x0c), bytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {std::vector<uint8_t>(131, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::vector<uint8_t>(131, 0xaa),
       bytes("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
             "to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  // Counts cases from 1 so that a failure message names the case.
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    // 32 bytes holds the full SHA-256 output, even for the case whose expectation is shorter.
    uint8_t out[32];
    ASSERT_EQ(qsee_hmac(QSEE_HMAC_SHA256, c.data.data(), static_cast<uint32_t>(c.data.size()), c.key.data(),
                        static_cast<uint32_t>(c.key.size()), out),
              0);
    std::vector<uint8_t> want = unhex(c.mac);
    // Only the first want.size() bytes are compared. This lets case 5's 16-byte expectation share
    // the loop with the full 32-byte ones.
    EXPECT_EQ(std::vector<uint8_t>(out, out + want.size()), want) << "test case " << n;
    // The same message handed over piece by piece, in blocks that cut it
    // anywhere.
    for (uint32_t block : {1u, 7u, 64u, 1000u}) {
      fp::test::PieceSource source{c.data};
      // This is the scratch space that qsee_hmac_from fills through the callback, and its size is
      // the block size passed next.
      std::vector<uint8_t> buffer(block);
      uint8_t from[32] = {};
      ASSERT_EQ(qsee_hmac_from(QSEE_HMAC_SHA256, static_cast<uint32_t>(c.data.size()), fp::test::PieceSource::give,
                               &source, buffer.data(), block, c.key.data(), static_cast<uint32_t>(c.key.size()), from),
                0);
      // The source reports whether its bytes were asked for front to back.
      EXPECT_TRUE(source.in_order);
      EXPECT_EQ(std::vector<uint8_t>(from, from + want.size()), want) << "test case " << n << " block " << block;
    }
  }
}

TEST(TeeHmac, UnknownAlgorithmAndInjectedFailure) {
  uint8_t out[32];
  const uint8_t k[1] = {1};
  // 7 is not a known algorithm id, so the call returns -1.
  EXPECT_EQ(qsee_hmac(7, k, 1, k, 1, out), -1);
  // The switch fails only the next call: the call right after it returns 0 again.
  tee_hmac_fail_next(1);
  EXPECT_EQ(qsee_hmac(QSEE_HMAC_SHA256, k, 1, k, 1, out), -1);
  EXPECT_EQ(qsee_hmac(QSEE_HMAC_SHA256, k, 1, k, 1, out), 0);
  // Piece by piece: the switch, and a source that fails, fail the HMAC.
  uint8_t block[4];
  fp::test::PieceSource source{std::vector<uint8_t>(10, 1)};
  tee_hmac_fail_next(1);
  EXPECT_EQ(qsee_hmac_from(QSEE_HMAC_SHA256, 10, fp::test::PieceSource::give, &source, block, 4, k, 1, out), -1);
  // The injected failure is returned before the source is asked for any piece.
  EXPECT_EQ(source.pieces, 0u);
  // With fail_at set to 5, the source fails partway through the 10-byte message, and the HMAC
  // passes that on as -1.
  source.fail_at = 5;
  EXPECT_EQ(qsee_hmac_from(QSEE_HMAC_SHA256, 10, fp::test::PieceSource::give, &source, block, 4, k, 1, out), -1);
  EXPECT_EQ(qsee_hmac_from(7, 10, fp::test::PieceSource::give, &source, block, 4, k, 1, out), -1);
}

TEST(TeeLog, MaskGatesAndLinesAreCutTo119Characters) {
  tee_log_record(1);
  tee_log_clear();
  // The mask 0x18 drops level 2, which shares no bit with it, and lets level 8 through.
  qsee_log_set_mask(0x18);
  qsee_log(2, "%s", "hidden");
  EXPECT_EQ(tee_log_count(), 0u);
  std::string long_text(300, 'x');
  qsee_log(8, "%s", long_text.c_str());
  ASSERT_EQ(tee_log_count(), 1u);
  char line[512];
  // tee_log_line returns the level of the kept line, and the 300-character text is cut to 119
  // characters.
  EXPECT_EQ(tee_log_line(0, line, sizeof line), 8);
  EXPECT_EQ(strlen(line), 119u);
  EXPECT_EQ(tee_log_find("xxx"), 1u);
  // Only one line is kept, so index 1 is out of range.
  EXPECT_EQ(tee_log_line(1, line, sizeof line), -1);
  // Recording is switched off again so that later tests do not collect lines.
  tee_log_record(0);
}

TEST(TeeTime, VirtualClockSetsAdvancesAndSteps) {
  tee_time_use_virtual(1000);
  EXPECT_EQ(qsee_get_uptime(), 1000u);
  tee_time_advance(600000);
  EXPECT_EQ(qsee_get_uptime(), 601000u);
  // With a step of 2, each read returns the current time and then moves the clock on by 2. The
  // first read therefore still gives 601000 and the second gives 601002.
  tee_time_set_step(2);
  EXPECT_EQ(qsee_get_uptime(), 601000u);
  EXPECT_EQ(qsee_get_uptime(), 601002u);
  tee_time_use_real();
  // On the real clock, only the order of two readings can be checked.
  uint64_t a = qsee_get_uptime();
  uint64_t b = qsee_get_uptime();
  EXPECT_LE(a, b);
}

TEST(TeeRandom, SeededIsReproducibleAndFailingIsShort) {
  uint8_t a[37], b[37];
  tee_random_use_seeded(42);
  // Asking for 37 bytes, which is not a round size, shows the whole request is filled.
  EXPECT_EQ(qsee_prng_getdata(a, sizeof a), sizeof a);
  tee_random_use_seeded(42);
  EXPECT_EQ(qsee_prng_getdata(b, sizeof b), sizeof b);
  EXPECT_EQ(memcmp(a, b, sizeof a), 0);
  // A failing source fills only 5 bytes and returns that short count instead of an error.
  tee_random_use_failing(5);
  EXPECT_EQ(qsee_prng_getdata(a, sizeof a), 5u);
  tee_random_use_system();
  EXPECT_EQ(qsee_prng_getdata(a, sizeof a), sizeof a);
}

TEST(TeeBio, KeepsLastPostAndInjectsFailure) {
  uint32_t posts = tee_bio_post_count();
  // By the checks below, the fourth field is read back as finger_id and the fifth as
  // transaction_id.
  bio_auth_result r{0, 1, 7, 9, 11};
  const uint8_t fid[4] = {9, 0, 0, 0};
  bio_ext_data ext{fid, 4};
  EXPECT_EQ(bio_set_auth_result(&r, &ext), 0);
  bio_auth_result got{};
  uint8_t got_ext[16];
  uint32_t len = 0;
  // tee_bio_last copies out the last posted result, its extra data and that data's length.
  ASSERT_EQ(tee_bio_last(&got, got_ext, &len), 0);
  EXPECT_EQ(got.finger_id, 9u);
  EXPECT_EQ(got.transaction_id, 11u);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(got_ext[0], 9);
  tee_bio_fail_next(-3);
  EXPECT_EQ(bio_set_auth_result(&r, &ext), -3);
  // Two posts were made but the count rose by one, so the post that failed with -3 is not counted.
  EXPECT_EQ(tee_bio_post_count(), posts + 1);
}

}  // namespace
