// Spectral matcher: template checks, search results on synthetic block maps,
// the work-buffer bound, outputs and the decision tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "formats_matchers/qmx_fourier_match.h"
#include "qmx_fourier_match_internal.h"
#include "lib_result.h"
#include "guarded_buffer.h"
#include "spectral_fixture.h"

namespace {

using fp::test::make_spectral_template;
using fp::test::spectral_finger;
using fp::test::SpectralFinger;
using fp::test::SpectralTouch;
using fp::test::turned_touch;
using Bytes = std::vector<uint8_t>;

uint32_t need_of(const Bytes& a, const Bytes& b, uint32_t flags) {
  return qmx_spectral_match_required_mem(a.data(), static_cast<uint32_t>(a.size()), b.data(),
                                         static_cast<uint32_t>(b.size()), flags);
}

struct Result {
  int rc = -1;
  uint32_t score = 0;
  uint8_t decision = 0xEE;
  qmx_spectral_pose pose{0xEE, 0x7777, 0x7777};
  uint16_t record[QMX_SPECTRAL_RECORD_WORDS] = {};
};

// Runs a match in a work area of exactly the required size followed by guard
// bytes.
Result match(const Bytes& a, const Bytes& b, uint32_t flags, uint32_t level = 0, const qmx_spectral_pose* hint = nullptr,
             bool raw = true) {
  Result r;
  uint32_t need = need_of(a, b, flags);
  EXPECT_NE(need, 0u);
  fp::test::GuardedBuffer work(need);
  if (hint) r.pose = *hint;
  r.record[1] = QMX_SPECTRAL_RECORD_ASK;
  r.rc = qmx_spectral_match(work.data(), need, a.data(), static_cast<uint32_t>(a.size()), b.data(),
                            static_cast<uint32_t>(b.size()), level, r.record, &r.decision, &r.pose,
                            flags | (raw ? QMX_SPECTRAL_RAW_SCORE : 0));
  r.score = r.record[0];
  return r;
}

int angle_error(uint8_t got, int want) {
  int d = (static_cast<int>(got) - want) & 255;
  return d > 128 ? 256 - d : d;
}

Bytes upright(int finger = 0, bool fine = true) {
  SpectralTouch t;
  t.fine = fine;
  return make_spectral_template(spectral_finger(finger), t);
}

// The smallest valid template: W x H blocks, all with data, then `tail`.
Bytes small_template(int w, int h, const Bytes& tail = {}) {
  Bytes b = {0x5B, 0xDA, 2, 12, 0x01, 0xF4, static_cast<uint8_t>(w), static_cast<uint8_t>(h), 0, 0};
  for (int i = 0; i < w * h; ++i) {
    b.push_back(static_cast<uint8_t>(i * 7));
    b.push_back(100);
  }
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

TEST(SpectralTemplate, LayoutChecks) {
  Bytes good = small_template(3, 2);
  Bytes with_check = good;
  with_check[8] = 0x12;
  uint8_t x = 0;
  for (uint8_t v : with_check) x ^= v;
  with_check[9] = x;
  Bytes bad_check = with_check;
  bad_check[12] ^= 1;
  Bytes wrong_magic = good;
  wrong_magic[1] = 0xDB;
  Bytes wrong_version = good;
  wrong_version[2] = 3;
  Bytes zero_step = good;
  zero_step[3] = 0;
  Bytes zero_dpi = good;
  zero_dpi[4] = zero_dpi[5] = 0;
  Bytes short_map = good;
  short_map.pop_back();  // one byte short of the announced block map
  Bytes big_w = good;
  big_w[6] = 200;  // announces 400 blocks over 12 bytes
  struct Case {
    const char* name;
    Bytes bytes;
    bool valid;
  } cases[] = {
      {"plain", good, true},
      {"check word 00 00 disables the check", good, true},
      {"check word with XOR 0", with_check, true},
      {"check word with XOR not 0", bad_check, false},
      {"magic", wrong_magic, false},
      {"version", wrong_version, false},
      {"zero step", zero_step, false},
      {"zero dpi", zero_dpi, false},
      {"shorter than its block map", short_map, false},
      {"block count beyond the bytes", big_w, false},
      {"below the 10-byte head", Bytes(good.begin(), good.begin() + 9), false},
      {"one trailing byte", small_template(3, 2, {9}), true},
      {"two trailing bytes", small_template(3, 2, {9, 9}), false},
      {"three trailing bytes", small_template(3, 2, {9, 9, 9}), false},
      {"curvature record", small_template(3, 2, {1, 2, 3, 4}), true},
      {"curvature and trailing byte", small_template(3, 2, {1, 2, 3, 4, 5}), true},
      {"curvature and two more", small_template(3, 2, {1, 2, 3, 4, 5, 6}), false},
      {"fine map", small_template(3, 2, Bytes(18 * 6, 1)), true},
      {"fine map, curvature, trailing", small_template(3, 2, [] {
         Bytes t(18 * 6, 1);
         t.insert(t.end(), {1, 2, 3, 4, 5});
         return t;
       }()),
       true},
      {"no blocks at all", small_template(0, 5), true},
  };
  Bytes other = small_template(4, 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(need_of(c.bytes, other, 0) != 0, c.valid);
    EXPECT_EQ(need_of(other, c.bytes, 0) != 0, c.valid);
    uint16_t out[2] = {7, 7};
    EXPECT_EQ(qmx_spectral_quick_match(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), other.data(),
                                       static_cast<uint32_t>(other.size()), out),
              c.valid ? 0 : 1);
    std::vector<uint8_t> work(1 << 16);
    uint8_t decision = 9;
    uint16_t record[QMX_SPECTRAL_RECORD_WORDS] = {5};
    int rc = qmx_spectral_match(work.data(), static_cast<uint32_t>(work.size()), c.bytes.data(),
                                static_cast<uint32_t>(c.bytes.size()), other.data(),
                                static_cast<uint32_t>(other.size()), 3, record, &decision, nullptr, 0);
    EXPECT_EQ(rc, c.valid ? 0 : 1);
    if (!c.valid) {
      EXPECT_EQ(decision, 0);  // cleared, nothing else written
      EXPECT_EQ(record[0], 0);
    }
  }
}

TEST(SpectralMatch, IdenticalTemplatesMeetAtTheOriginWithTheTopScore) {
  for (bool fine : {false, true}) {
    for (uint32_t flags : {0u, QMX_SPECTRAL_FULL_TURN, QMX_SPECTRAL_SQUARE}) {
      SCOPED_TRACE(testing::Message() << "fine " << fine << " flags " << flags);
      Bytes a = upright(0, fine);
      Result r = match(a, a, flags | QMX_SPECTRAL_NO_SAMPLING);
      ASSERT_EQ(r.rc, 0);
      EXPECT_EQ(r.pose.angle, 0);
      EXPECT_EQ(r.pose.x, 0);
      EXPECT_EQ(r.pose.y, 0);
      // Every compared pair agrees fully (441), so the score is the overlap
      // weight alone: sqrt(k sqrt(4096 n)) for the n entries with data of
      // the last stage's map (the fine map when there is one).
      uint32_t n = 0;
      size_t first = 10, count = 14 * 14;
      if (fine) first += 2 * count, count *= 9;
      for (size_t i = 0; i < count; ++i) n += a[first + 2 * i + 1] != 0;
      uint32_t step = fine ? 12 / 3 : 12;
      uint32_t k = ((13 * 500) / 2 + 32000 * step) / 13 / 500 + (fine ? 1 : 0);
      auto w = static_cast<uint32_t>(std::floor(std::sqrt(k * std::floor(std::sqrt(4096.0 * n)))));
      EXPECT_EQ(r.score, std::min<uint32_t>(32767, (32768u * w) >> 8));
      // No other pose scores higher.
      for (int da : {-4, 4})
        for (int dx : {-8, 0, 8}) {
          qmx_spectral_pose hint{static_cast<uint8_t>(da & 255), dx, -dx};
          EXPECT_LT(match(a, a, flags | QMX_SPECTRAL_AT_POSE, 0, &hint).score, r.score);
        }
    }
  }
}

TEST(SpectralMatch, RecoversKnownRotationsAndShifts) {
  struct Case {
    int rotation;  // 512 per turn
    double dx, dy;
    uint32_t flags;
  } cases[] = {
      {0, 20, -15, 0},
      {14, -10, 8, 0},
      {-14, 20, -15, 0},
      {21, 6, 30, 0},
      {-30, -24, -6, QMX_SPECTRAL_SQUARE},
      {-40, 12, 12, QMX_SPECTRAL_WIDE_FINE},
      {100, 10, 12, QMX_SPECTRAL_FULL_TURN},
      {-150, -5, 20, QMX_SPECTRAL_FULL_TURN},
      {256, 0, 0, QMX_SPECTRAL_FULL_TURN | QMX_SPECTRAL_SQUARE},
      {200, 15, -10, QMX_SPECTRAL_FULL_TURN | QMX_SPECTRAL_LOW_LATENCY},
  };
  for (int finger = 0; finger < 4; ++finger) {
    SpectralFinger f = spectral_finger(finger);
    f.noise_seed = 77u + static_cast<uint32_t>(finger);
    SpectralTouch up;
    Bytes a = make_spectral_template(f, up);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "finger " << finger << " rotation " << c.rotation << " shift " << c.dx << ","
                                      << c.dy);
      SpectralTouch t = turned_touch(up, c.rotation, c.dx, c.dy);
      Bytes b = make_spectral_template(f, t);
      Result r = match(b, a, c.flags);
      ASSERT_EQ(r.rc, 0);
      // Within one fine rotation step (7 of 512, so 4 of 256 after rounding)
      // and one fine cell (4 pixels).
      EXPECT_LE(angle_error(r.pose.angle, c.rotation / 2), 4);
      EXPECT_NEAR(r.pose.x, t.x, 4.5);
      EXPECT_NEAR(r.pose.y, t.y, 4.5);
      EXPECT_GT(r.score, match_far_threshold_360[12]);
    }
  }
}

TEST(SpectralMatch, BlockMapsAloneRecoverThePoseWithinABlock) {
  SpectralFinger f = spectral_finger(2);
  SpectralTouch up;
  up.fine = false;
  Bytes a = make_spectral_template(f, up);
  for (int rotation : {-21, 0, 14, 28}) {
    SpectralTouch t = turned_touch(up, rotation, 16, -9);
    Result r = match(make_spectral_template(f, t), a, 0);
    EXPECT_LE(angle_error(r.pose.angle, rotation / 2), 4) << rotation;
    EXPECT_NEAR(r.pose.x, t.x, 12) << rotation;
    EXPECT_NEAR(r.pose.y, t.y, 12) << rotation;
  }
}

TEST(SpectralMatch, OnlyTheFullTurnFlagSearchesLargeRotations) {
  SpectralFinger f = spectral_finger(1);
  SpectralTouch up;
  Bytes a = make_spectral_template(f, up);
  SpectralTouch t = turned_touch(up, 128, 0, 0);  // a quarter turn
  Bytes b = make_spectral_template(f, t);
  Result narrow = match(b, a, 0);
  Result full = match(b, a, QMX_SPECTRAL_FULL_TURN);
  EXPECT_LE(angle_error(full.pose.angle, 64), 4);
  EXPECT_GT(angle_error(narrow.pose.angle, 64), 40);
  EXPECT_LT(narrow.score, match_far_threshold[1]);
  EXPECT_GT(full.score, match_far_threshold_360[12]);
}

TEST(SpectralMatch, ImpostorsScoreLow) {
  SpectralTouch up;
  for (int i = 0; i < 4; ++i) {
    Bytes a = make_spectral_template(spectral_finger(i), up);
    for (int j = 0; j < 4; ++j) {
      if (i == j) continue;
      SpectralTouch t = turned_touch(up, 10, 8, -6);
      Bytes b = make_spectral_template(spectral_finger(j), t);
      for (uint32_t flags : {0u, QMX_SPECTRAL_FULL_TURN}) {
        Result r = match(b, a, flags, 1);
        SCOPED_TRACE(testing::Message() << i << " vs " << j << " flags " << flags);
        EXPECT_EQ(r.decision, 2);
        EXPECT_LT(r.score, (flags ? match_far_threshold_360 : match_far_threshold)[1]);
      }
    }
  }
}

TEST(SpectralMatch, WorkBufferMustHoldTheRequiredSize) {
  Bytes a = upright(0), b = make_spectral_template(spectral_finger(0), turned_touch(SpectralTouch{}, 20, 6, 6));
  for (uint32_t flags : {0u, QMX_SPECTRAL_SQUARE}) {
    uint32_t need = need_of(b, a, flags);
    // Both canvases, rows padded by 8, at the fine maps' size: the moved
    // canvas (42 x 42 cells, 3 x 14 blocks at scale 1) and the fixed copy.
    EXPECT_EQ(need, 2u * (42 + 8) * 42 + 2u * (42 + 8) * 42);
    std::vector<uint8_t> work(need, 0xC3);
    uint8_t decision = 9;
    EXPECT_EQ(qmx_spectral_match(work.data(), need - 1, b.data(), static_cast<uint32_t>(b.size()), a.data(),
                                 static_cast<uint32_t>(a.size()), 1, nullptr, &decision, nullptr, flags),
              1);
    EXPECT_EQ(decision, 0);
    for (uint8_t v : work) ASSERT_EQ(v, 0xC3);  // refused before touching it
    EXPECT_EQ(match(b, a, flags).rc, 0);
  }
  // Larger maps than a byte-sized canvas: 120 x 90 blocks scaled 2:1 need
  // a 240-block canvas row, which must not be cut to 8 bits.
  Bytes big = small_template(120, 90);
  big[3] = 24;  // step 24 against 12: every block covers two of the other's
  Bytes other = small_template(100, 100);
  uint32_t need = need_of(big, other, 0);
  EXPECT_EQ(need, 2u * (100 + 8) * 100 + 2u * (240 + 8) * 180);
  EXPECT_EQ(match(big, other, 0).rc, 0);
  EXPECT_EQ(need_of(Bytes{1, 2, 3}, other, 0), 0u);
}

TEST(SpectralMatch, LevelsAndDecisions) {
  Bytes a = upright(0);
  SpectralTouch t = turned_touch(SpectralTouch{}, 14, 4, 4);
  Bytes b = make_spectral_template(spectral_finger(0), t);
  Result r13 = match(b, a, 0, 13);
  EXPECT_EQ(r13.rc, 1);
  EXPECT_EQ(r13.decision, 0);
  Result r0 = match(b, a, 0, 0);
  EXPECT_EQ(r0.decision, 0);  // level 0 decides nothing
  Result r12 = match(b, a, 0, 12);
  EXPECT_EQ(r12.decision, 1);  // a genuine touch clears the strictest level
  EXPECT_EQ(r12.pose.angle, r0.pose.angle);

  uint8_t d = 7;
  EXPECT_EQ(qmx_spectral_decision(5000, 0, &d, 0), 1);
  EXPECT_EQ(qmx_spectral_decision(5000, 13, &d, 0), 1);
  EXPECT_EQ(d, 7);
  EXPECT_EQ(qmx_spectral_decision(5000, 1, nullptr, 0), 1);
  struct Case {
    uint32_t score, level, flags;
    uint8_t decision;
  } cases[] = {
      {6079, 1, 0, 1},
      {6078, 1, 0, 2},
      {6699, 1, QMX_SPECTRAL_FULL_TURN, 2},
      {6700, 1, QMX_SPECTRAL_FULL_TURN, 1},
      {12777, 12, 0, 1},
      {12963, 12, QMX_SPECTRAL_FULL_TURN, 1},
      {12962, 12, QMX_SPECTRAL_FULL_TURN, 2},
      {65536 + 100, 1, 0, 2},  // the score counts as 16 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qmx_spectral_decision(c.score, c.level, &d, c.flags), 0);
    EXPECT_EQ(d, c.decision) << c.score << " at " << c.level;
  }
}

// Entropy in 1/100 bit, in double precision, for comparison with the
// matcher's table-interpolated value.
double entropy(const std::vector<uint32_t>& counts) {
  double total = 0, h = 0;
  for (uint32_t c : counts) total += c;
  for (uint32_t c : counts)
    if (c) h -= c / total * std::log2(c / total);
  return 100 * h;
}

// The entropy's rule as the matcher states it, transcribed plainly: per
// group, p = 1000 x share (truncated), 1000 log2(p / 1000) interpolated
// linearly (truncating) between these breakpoints, -p log / 10000 summed,
// capped at 65535.
uint32_t entropy_by_rule(const std::vector<uint32_t>& counts, uint32_t group) {
  static const int64_t kBreaks[15] = {1, 10, 20, 40, 80, 120, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
  static const int64_t kLogs[15] = {-9966, -6644, -5644, -4644, -3644, -3059, -2322, -1737,
                                    -1322, -1000, -737,  -515,  -322,  -153,  0};
  uint64_t total = 0;
  for (uint32_t c : counts) total += c;
  if (total == 0) return 0;
  uint64_t entropy = 0;
  for (size_t g = 0; g < counts.size(); g += group) {
    uint64_t sum = 0;
    for (size_t i = g; i < g + group && i < counts.size(); ++i) sum += counts[i];
    const int64_t p = static_cast<int64_t>(1000 * sum / total);
    int64_t log = kLogs[0];
    for (int i = 1; i < 15; ++i) {
      if (p > kBreaks[i - 1]) log = kLogs[i - 1] + (kLogs[i] - kLogs[i - 1]) * (p - kBreaks[i - 1]) / (kBreaks[i] - kBreaks[i - 1]);
    }
    entropy += static_cast<uint64_t>(-p * log / 10000);
  }
  return entropy > 65535 ? 65535 : static_cast<uint32_t>(entropy);
}

TEST(SpectralMatch, EntropyFollowsItsRuleAtEveryShare) {
  // Two counts over a total of 1000 give every share p and 1000 - p; a total
  // of 997 gives shares that truncate; groups of four and of three (the last
  // group short) and 32 bins as the record uses them.
  for (uint32_t k = 0; k <= 1000; ++k) {
    const std::vector<uint32_t> two = {k, 1000 - k};
    EXPECT_EQ(calculate_entropy_score(two.data(), 2, 1), entropy_by_rule(two, 1)) << k;
    const std::vector<uint32_t> odd = {k % 997, 997 - k % 997, 0};
    EXPECT_EQ(calculate_entropy_score(odd.data(), 3, 1), entropy_by_rule(odd, 1)) << k;
  }
  std::mt19937 rng(17);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<uint32_t> bins(trial % 2 ? 32 : 22);
    for (uint32_t& b : bins) b = rng() % (trial % 3 ? 40 : 100000);
    for (uint32_t group : {1u, 3u, 4u}) {
      EXPECT_EQ(calculate_entropy_score(bins.data(), static_cast<uint32_t>(bins.size()), group),
                entropy_by_rule(bins, group))
          << trial << " group " << group;
    }
  }
  const std::vector<uint32_t> empty(32, 0);
  EXPECT_EQ(calculate_entropy_score(empty.data(), 32, 1), 0u);
}

TEST(SpectralMatch, ExtraScoreRecord) {
  Bytes a = upright(3, false);
  Result r = match(a, a, QMX_SPECTRAL_EXTRA | QMX_SPECTRAL_NO_SAMPLING);
  ASSERT_EQ(r.record[1], 18);
  ASSERT_EQ(r.record[2], 17);
  std::vector<uint32_t> hist(32), grouped(8);
  uint32_t n = 0;
  for (int i = 0; i < 14 * 14; ++i) {
    if (!a[10 + 2 * i + 1]) continue;
    ++n;
    hist[a[10 + 2 * i] >> 3]++;
    grouped[a[10 + 2 * i] >> 5]++;
  }
  // Identical maps at the origin: every pair agrees fully.
  EXPECT_EQ(r.record[3], n);
  EXPECT_EQ(r.record[4], 441);  // mean so x sf
  EXPECT_EQ(r.record[5], 42);   // mean so + sf
  for (int i : {6, 7, 8, 9, 11}) EXPECT_EQ(r.record[i], 0) << i;
  EXPECT_NEAR(r.record[10], entropy(hist), 0.05 * entropy(hist));
  EXPECT_NEAR(r.record[12], entropy(grouped), 0.05 * entropy(grouped));
  for (int i : {13, 14, 15}) EXPECT_EQ(r.record[i], 0) << i;  // one bin each
  for (int i : {16, 17, 18}) EXPECT_EQ(r.record[i], 21) << i;

  // A pose with no overlap compares no pairs: every value is 0 (the
  // entropies of empty histograms included) and the score too.
  qmx_spectral_pose far{0, 5000, 5000};
  Result none = match(a, a, QMX_SPECTRAL_EXTRA | QMX_SPECTRAL_AT_POSE, 0, &far);
  EXPECT_EQ(none.rc, 0);
  EXPECT_EQ(none.record[2], 17);
  for (int i = 0; i < 19; ++i) {
    if (i == 1 || i == 2) continue;
    EXPECT_EQ(none.record[i], 0) << i;
  }

  // Not armed without the flag, or when word 1 is not 18.
  Result plain = match(a, a, 0);
  EXPECT_EQ(plain.record[2], 0);
  EXPECT_EQ(plain.record[3], 0);
}

// The search goes on over the fine maps; a first map 27 blocks tall puts its
// fine canvas's data on row 80, beyond what the canvas's row bounds describe,
// and the best placement lays its lower half on the second map. The
// secondary values then stay not computed (word 2 as armed, 1) while the
// score and pose come from the search; one block row less and they are filled.
TEST(SpectralMatch, ExtraScoreRecordNotComputedForAFineCanvasBeyondItsRowBounds) {
  SpectralFinger f = spectral_finger(1);
  f.centre_y = 240, f.radius_y = 400;  // data on every row of either touch
  SpectralTouch fixed;
  fixed.h = 26;    // the tallest fine map whose row bounds are described
  fixed.y = 168;   // on the first touch's 15th block row
  Bytes b = make_spectral_template(f, fixed);
  for (const auto& [h, filled] : {std::pair{26, true}, std::pair{27, false}}) {
    SCOPED_TRACE(testing::Message() << "first map " << h << " blocks tall");
    SpectralTouch tall;
    tall.h = h;
    Bytes a = make_spectral_template(f, tall);
    Result r = match(a, b, QMX_SPECTRAL_SQUARE | QMX_SPECTRAL_EXTRA);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.pose.angle, 0);
    EXPECT_NEAR(r.pose.y, -168, 12);
    EXPECT_EQ(r.record[2], filled ? 17 : 1);
    if (filled) {
      EXPECT_GT(r.record[3], 0u);  // pairs compared
    } else {
      for (int i = 3; i < 19; ++i) EXPECT_EQ(r.record[i], 0) << i;
    }
  }
}

TEST(SpectralMatch, ScoreNormalisedByTrailingBytes) {
  SpectralFinger f = spectral_finger(1);
  SpectralTouch t;
  t.trailing = 95;  // max(40, 95 - 35) = 60
  Bytes a = make_spectral_template(f, t);
  Result raw = match(a, a, 0, 0, nullptr, true);
  Result norm = match(a, a, 0, 0, nullptr, false);
  EXPECT_EQ(norm.record[0], 237u * raw.score / 247u);  // floor sqrt(56320), floor sqrt(61440)
  t.trailing = 10;  // below 75 the divisor is sqrt(1024 x 40)
  Bytes b = make_spectral_template(f, t);
  EXPECT_EQ(match(b, b, 0, 0, nullptr, false).record[0], 237u * match(b, b, 0).score / 202u);
}

TEST(SpectralMatch, AtPoseScoresThatPoseAndReportsItBack) {
  SpectralFinger f = spectral_finger(0);
  SpectralTouch up;
  Bytes a = make_spectral_template(f, up);
  SpectralTouch t = turned_touch(up, 20, 12, -8);
  Bytes b = make_spectral_template(f, t);
  qmx_spectral_pose truth{10, static_cast<int32_t>(std::lround(t.x)), static_cast<int32_t>(std::lround(t.y))};
  Result at = match(b, a, QMX_SPECTRAL_AT_POSE, 0, &truth);
  EXPECT_EQ(at.pose.angle, truth.angle);
  EXPECT_NEAR(at.pose.x, truth.x, 1);
  EXPECT_NEAR(at.pose.y, truth.y, 1);
  qmx_spectral_pose off{10, truth.x + 40, truth.y};
  EXPECT_GT(at.score, 2 * match(b, a, QMX_SPECTRAL_AT_POSE, 0, &off).score);
}

TEST(SpectralMatch, EmptyMapsScoreZero) {
  Bytes empty = small_template(4, 4);
  for (size_t i = 11; i < empty.size(); i += 2) empty[i] = 0;  // no block has data
  Bytes a = upright(0);
  for (const auto& [x, y] : {std::pair{empty, a}, std::pair{a, empty}, std::pair{small_template(0, 3), a}}) {
    Result r = match(x, y, 0, 2);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.score, 0u);
    EXPECT_EQ(r.decision, 2);
    EXPECT_EQ(r.pose.angle, 0);
    EXPECT_EQ(r.pose.x, 0);
  }
}

TEST(SpectralQuickMatch, HistogramOverlaps) {
  Bytes a = upright(0, false);
  uint16_t out[2] = {};
  ASSERT_EQ(qmx_spectral_quick_match(a.data(), static_cast<uint32_t>(a.size()), a.data(),
                                     static_cast<uint32_t>(a.size()), out),
            0);
  uint32_t n = 0;
  for (int i = 0; i < 14 * 14; ++i) n += a[10 + 2 * i + 1] != 0;
  EXPECT_EQ(out[0], n);
  EXPECT_EQ(out[1], n);
  // Orientations turned by a whole bin keep the best circular overlap; the
  // periods are untouched.
  Bytes turned = a;
  for (int i = 0; i < 14 * 14; ++i) turned[10 + 2 * i] = static_cast<uint8_t>(turned[10 + 2 * i] + 21 * 3);
  ASSERT_EQ(qmx_spectral_quick_match(turned.data(), static_cast<uint32_t>(turned.size()), a.data(),
                                     static_cast<uint32_t>(a.size()), out),
            0);
  EXPECT_GE(out[0], n * 9 / 10);
  EXPECT_EQ(out[1], n);
  Bytes empty_first = small_template(0, 2);
  out[0] = out[1] = 5;
  EXPECT_EQ(qmx_spectral_quick_match(empty_first.data(), static_cast<uint32_t>(empty_first.size()), a.data(),
                                     static_cast<uint32_t>(a.size()), out),
            0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
}

// The search's row kernel against a plain transcription of the similarity
// (the orientation difference taken the shorter way round the 256-step
// circle): random and near rows of both steps with empty entries, in planes
// of their own strides; one row and several, rows of up to 8 lanes (two to a
// vector) and longer than a vector, and enough rows that every byte counter
// of the pairs passes 255; every pair of orientation bytes. The rows carry
// data in the 15 bytes past the last compared entry, which the kernel may read
// but must not count.
TEST(SpectralMatch, SimilarityRowsMatchThePlainSum) {
  // A map's rows: orientation and period planes, `stride` bytes a row.
  struct Planes {
    Bytes orientation, period;
    int64_t stride;
    qmx_spectral_rows rows() const { return {orientation.data(), period.data(), stride}; }
  };
  auto reference = [](const Planes& f, const Planes& m, int32_t rows, int32_t count, int32_t step, uint64_t* sum,
                      uint64_t* pairs) {
    *sum = *pairs = 0;
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t k = 0; k < count; ++k) {
        const size_t fi = static_cast<size_t>(r * f.stride + step * k), mi = static_cast<size_t>(r * m.stride + step * k);
        const int fo = f.orientation[fi], fp = f.period[fi], mo = m.orientation[mi], mp = m.period[mi];
        if (fp == 0 || mp == 0) continue;
        const int around = ((fo - mo) % 256 + 256) % 256;
        const int dor = std::min(around, 256 - around);
        const int df = std::abs(fp - mp);
        *sum += static_cast<uint64_t>(std::max(0, 21 - df) * std::max(0, 21 - dor));
        ++*pairs;
      }
    }
  };
  std::mt19937 rng(17);
  struct Shape {
    int32_t max_rows, max_count;
  };
  const Shape shapes[] = {{1, 140}, {7, 9}, {7, 20}, {3, 140}, {600, 16}, {300, 40}};
  for (int trial = 0; trial < 6000; ++trial) {
    const Shape shape = shapes[trial % 6];
    const int32_t step = 1 + (trial / 6) % 2;
    const int32_t rows = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(shape.max_rows));
    const int32_t count = static_cast<int32_t>(rng() % static_cast<uint32_t>(shape.max_count + 1));
    const int64_t span = step * (count > 0 ? count - 1 : 0) + 16;  // a row's bytes the kernel may read
    Planes f{{}, {}, span + static_cast<int64_t>(rng() % 5)}, m{{}, {}, span + static_cast<int64_t>(rng() % 5)};
    f.orientation.resize(static_cast<size_t>(rows * f.stride));
    f.period.resize(f.orientation.size());
    m.orientation.resize(static_cast<size_t>(rows * m.stride));
    m.period.resize(m.orientation.size());
    // Near values most of the time, so that the sums are not all zero;
    // all periods set in the rows of the long runs, so that every lane pairs.
    const bool close = trial % 3 != 0, full = shape.max_rows >= 300;
    for (size_t i = 0; i < f.orientation.size(); ++i) {
      f.orientation[i] = static_cast<uint8_t>(rng());
      f.period[i] = static_cast<uint8_t>(full ? 1 + rng() % 255 : rng());
      if (!full && rng() % 7 == 0) f.period[i] = 0;
    }
    for (size_t i = 0; i < m.orientation.size(); ++i) {
      const size_t j = i < f.orientation.size() ? i : i % f.orientation.size();
      m.orientation[i] = close ? static_cast<uint8_t>(f.orientation[j] + static_cast<int>(rng() % 41) - 20)
                               : static_cast<uint8_t>(rng());
      m.period[i] = close ? static_cast<uint8_t>(std::clamp(f.period[j] + static_cast<int>(rng() % 41) - 20, 1, 255))
                          : static_cast<uint8_t>(1 + rng() % 255);
      if (!full && rng() % 7 == 0) m.period[i] = 0;
    }
    uint64_t sum = 0xDEAD, pairs = 0xBEEF;
    const qmx_spectral_rows fr = f.rows(), mr = m.rows();
    qmx_spectral_similarity_rows(&fr, &mr, rows, count, step, &sum, &pairs);
    uint64_t want_sum, want_pairs;
    reference(f, m, rows, count, step, &want_sum, &want_pairs);
    ASSERT_EQ(sum, want_sum) << "trial " << trial << ": " << rows << " x " << count << " step " << step;
    ASSERT_EQ(pairs, want_pairs) << "trial " << trial << ": " << rows << " x " << count << " step " << step;
  }
  // Every pair of orientation bytes and every period difference at full
  // agreement of the other half, in rows of 16 and of 8 entries.
  for (int a = 0; a < 256; ++a) {
    for (const int32_t count : {16, 8}) {
      const int32_t rows = 256 / count;
      Planes f{Bytes(256 + 16), Bytes(256 + 16), count}, m{Bytes(256 + 16), Bytes(256 + 16), count};
      for (int b = 0; b < 256; ++b) {
        f.orientation[static_cast<size_t>(b)] = static_cast<uint8_t>(a);
        m.orientation[static_cast<size_t>(b)] = static_cast<uint8_t>(b);
        f.period[static_cast<size_t>(b)] = static_cast<uint8_t>(a == 0 ? 1 : a);
        m.period[static_cast<size_t>(b)] = static_cast<uint8_t>(b == 0 ? 255 : b);
      }
      uint64_t sum = 0, pairs = 0;
      const qmx_spectral_rows fr = f.rows(), mr = m.rows();
      qmx_spectral_similarity_rows(&fr, &mr, rows, count, 1, &sum, &pairs);
      uint64_t want_sum, want_pairs;
      reference(f, m, rows, count, 1, &want_sum, &want_pairs);
      ASSERT_EQ(sum, want_sum) << a << " in rows of " << count;
      ASSERT_EQ(pairs, 256u);
    }
  }
}

// floor(sqrt(v)) of a 64-bit value, by correcting the double root.
uint64_t isqrt(uint64_t v) {
  uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(v)));
  while (r * r > v) --r;
  while ((r + 1) * (r + 1) <= v) ++r;
  return r;
}

// The unsampled score of the moved map (mw x mh entries {orientation, period}
// row by row) placed at (dx, dy) on the fixed one, worked out entry by entry:
// every pair of entries with a period on both sides in the two maps' overlap
// rectangle, refused (0) below the least overlap, weighted by the overlap's
// pairs with the constant k.
uint32_t brute_placement_score(const uint8_t* fixed, int32_t fw, int32_t fh, const uint8_t* moved, int32_t mw,
                               int32_t mh, int32_t dx, int32_t dy, int64_t min_overlap, uint32_t k) {
  const int32_t x0 = std::max(0, dx), x1 = std::min(fw, dx + mw);
  const int32_t y0 = std::max(0, dy), y1 = std::min(fh, dy + mh);
  if (x1 <= x0 || y1 <= y0 || static_cast<int64_t>(x1 - x0) * (y1 - y0) < min_overlap) return 0u;
  uint64_t sum = 0, n = 0;
  for (int32_t y = y0; y < y1; ++y) {
    for (int32_t x = x0; x < x1; ++x) {
      const uint8_t* fe = fixed + 2 * (static_cast<size_t>(y) * fw + x);
      const uint8_t* me = moved + 2 * (static_cast<size_t>(y - dy) * mw + (x - dx));
      if (fe[1] == 0 || me[1] == 0) continue;
      const int around = ((fe[0] - me[0]) % 256 + 256) % 256;
      const int dor = std::min(around, 256 - around);
      sum += static_cast<uint64_t>(std::max(0, 21 - std::abs(fe[1] - me[1])) * std::max(0, 21 - dor));
      ++n;
    }
  }
  const uint64_t weight = isqrt(std::min<uint64_t>(k * isqrt(std::min<uint64_t>(4096 * n, 0xFFFFFFFFu)), 0xFFFFFFFFu));
  const uint64_t product = sum * 32768 / (std::max<uint64_t>(n, 20) * 441) * weight;
  return product >= 0x800000 ? QMX_SPECTRAL_TOP_SCORE : static_cast<uint32_t>(product >> 8);
}

// The coarse search scores a row offset's placements with what they share
// worked out once for the row. Against a brute-force score of every
// placement, edge ones included (a single column or row of overlap, a canvas
// hanging past either side): maps whose compared columns fit two to a
// vector, one to a vector and more than one vector, data running into the
// maps' edges, blocks without data, and least overlaps that refuse some
// placements.
TEST(SpectralMatch, RowScoresMatchABruteForceScoreOfEveryPlacement) {
  struct Map {
    uint32_t w, h;
    Bytes entries;  // {orientation, period} row by row
  };
  std::mt19937 rng(29);
  auto random_map = [&](uint32_t w, uint32_t h, const Map* near) {
    Map m{w, h, Bytes(2 * w * h)};
    for (uint32_t i = 0; i < w * h; ++i) {
      // Near the other map's values where there is one, so that scores are
      // not all zero; about a fifth of the blocks without data.
      const uint8_t o = near ? static_cast<uint8_t>(near->entries[2 * (i % (near->w * near->h))] + rng() % 31 - 15)
                             : static_cast<uint8_t>(rng());
      const int p = near ? near->entries[2 * (i % (near->w * near->h)) + 1] + static_cast<int>(rng() % 21) - 10
                         : 20 + static_cast<int>(rng() % 60);
      m.entries[2 * i] = o;
      m.entries[2 * i + 1] = rng() % 5 == 0 ? 0 : static_cast<uint8_t>(std::clamp(p, 1, 255));
    }
    return m;
  };
  auto reference = [&](const Map& f, const Map& m, int32_t dx, int32_t dy, int64_t min_overlap, uint32_t k) {
    return brute_placement_score(f.entries.data(), static_cast<int32_t>(f.w), static_cast<int32_t>(f.h),
                                 m.entries.data(), static_cast<int32_t>(m.w), static_cast<int32_t>(m.h), dx, dy,
                                 min_overlap, k);
  };
  struct Case {
    uint32_t fw, fh, mw, mh;
  };
  // 0x0415's block maps (10 x 13), short and tall ones, a moved map wider
  // than the fixed one, single rows and columns, columns longer than a vector.
  const Case cases[] = {{10, 13, 10, 13}, {8, 19, 8, 19}, {7, 8, 7, 8}, {12, 6, 9, 5},   {5, 11, 9, 7},
                        {1, 9, 3, 1},     {9, 1, 1, 9},   {6, 16, 6, 16}, {6, 17, 5, 20}, {4, 30, 4, 33}};
  for (const Case& c : cases) {
    const Map f = random_map(c.fw, c.fh, nullptr);
    const Map m = random_map(c.mw, c.mh, &f);
    std::vector<uint8_t> work(qmx_spectral_row_scores_work(c.fw, c.fh, c.mw, c.mh));
    const int32_t dx_first = -static_cast<int32_t>(c.mw), count = static_cast<int32_t>(c.fw + c.mw + 1);
    for (const int64_t min_overlap : {int64_t{0}, int64_t{12}, int64_t{45}}) {
      for (int32_t dy = -static_cast<int32_t>(c.mh); dy <= static_cast<int32_t>(c.fh); ++dy) {
        std::vector<uint32_t> scores(static_cast<size_t>(count), 0xEEEEu);
        ASSERT_EQ(qmx_spectral_row_scores(work.data(), static_cast<uint32_t>(work.size()), f.entries.data(), c.fw, c.fh,
                                          m.entries.data(), c.mw, c.mh, dy, dx_first, 1, static_cast<uint32_t>(count),
                                          min_overlap, 39, scores.data()),
                  0);
        for (int32_t i = 0; i < count; ++i) {
          const int32_t dx = dx_first + i;
          ASSERT_EQ(scores[static_cast<size_t>(i)], reference(f, m, dx, dy, min_overlap, 39))
              << c.fw << " x " << c.fh << " on " << c.mw << " x " << c.mh << " at (" << dx << ", " << dy
              << "), least overlap " << min_overlap;
        }
      }
    }
  }
  // Placements every other column, as the coarse grid takes them.
  const Map f = random_map(10, 13, nullptr), m = random_map(10, 13, &f);
  std::vector<uint8_t> work(qmx_spectral_row_scores_work(10, 13, 10, 13));
  uint32_t every[6], each[12];
  ASSERT_EQ(qmx_spectral_row_scores(work.data(), static_cast<uint32_t>(work.size()), f.entries.data(), 10, 13,
                                    m.entries.data(), 10, 13, 2, -5, 2, 6, 45, 39, every),
            0);
  ASSERT_EQ(qmx_spectral_row_scores(work.data(), static_cast<uint32_t>(work.size()), f.entries.data(), 10, 13,
                                    m.entries.data(), 10, 13, 2, -5, 1, 12, 45, 39, each),
            0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(every[i], each[2 * i]);
  // A work area one byte short, and offsets so far out that the overlap's
  // arithmetic would overflow, are refused; the edges of the offsets' range
  // are taken.
  struct Refused {
    uint32_t work_short;
    int32_t dy, dx_first, dx_step;
    uint32_t count;
    int rc;
  };
  const Refused refused[] = {
      {1, 0, 0, 1, 1, LIB_ERR_UNSUPPORTED},
      {0, INT32_MAX, 0, 1, 1, LIB_ERR_UNSUPPORTED},
      {0, INT32_MIN, 0, 1, 1, LIB_ERR_UNSUPPORTED},
      {0, 0, INT32_MAX - 20, 1, 1, LIB_ERR_UNSUPPORTED},
      {0, 0, 0, INT32_MAX, 3, LIB_ERR_UNSUPPORTED},
      {0, 0, -1024, 1, 2050, LIB_ERR_UNSUPPORTED},
      {0, -1024, 1024, -2, 12, 0},
      {0, 1024, -1024, 0, 12, 0},
  };
  for (const Refused& r : refused) {
    std::vector<uint32_t> out(r.count, 0xEEEEu);
    EXPECT_EQ(qmx_spectral_row_scores(work.data(), static_cast<uint32_t>(work.size() - r.work_short), f.entries.data(),
                                      10, 13, m.entries.data(), 10, 13, r.dy, r.dx_first, r.dx_step, r.count, 0, 39,
                                      out.data()),
              r.rc)
        << r.dy << " " << r.dx_first << " " << r.dx_step << " " << r.count;
    if (r.rc != 0) continue;
    // Placements that overlap nothing score 0.
    for (const uint32_t v : out) EXPECT_EQ(v, 0u);
  }
}

// The sub-cell stage redone by brute force from where the search left it:
// the first map turned and shifted by each sub-cell offset (the resampling,
// held entry by entry to its own reference in fourier_resample_test.cpp),
// every placement scored entry by entry, the best kept in the stage's order
// (a later offset only on a higher score). In the unsampled search the stage
// leaves out its offset (0, 0), which must then score no more than the
// placement it starts from (the finest stage scored it on the same maps with
// the same least overlap); the sampled search scores that offset, since its
// earlier stages scored in another way and the offset can beat them, as
// the last case shows: its first touch is the second's with the entries the
// sampled correlation reads first (even rows and columns) turned away, so
// the whole correlation at the sampled search's best placement beats it.
// Block maps and fine maps, turned and shifted touches of several fingers.
TEST(SpectralMatch, SubCellStageAgreesWithABruteForceRedoFromItsStart) {
  struct Case {
    int finger, rotation, w, h;
    double x, y;
    bool fine, whole;  // whole: every block of both maps has data (enough for the sampled correlation)
    uint32_t flags;
    bool sampled_turned = false;  // the first touch: the second with its sampled entries turned by 15
  };
  const Case cases[] = {
      {0, 0, 10, 13, 6, -4, true, false, QMX_SPECTRAL_FULL_TURN},
      {1, 14, 10, 13, -9, 12, true, false, QMX_SPECTRAL_FULL_TURN},
      {2, -30, 8, 19, 14, 3, false, false, QMX_SPECTRAL_FULL_TURN},
      {3, 7, 14, 14, 0, 0, true, false, 0},
      {0, 40, 16, 16, 10, -8, true, true, QMX_SPECTRAL_FULL_TURN},
      {1, -11, 16, 16, -14, 6, true, true, QMX_SPECTRAL_FULL_TURN},
      {2, 5, 17, 17, 3, 19, false, true, QMX_SPECTRAL_FULL_TURN},
      {3, -23, 16, 18, 21, -13, true, true, 0},
      {0, 9, 16, 16, -5, 5, true, true, QMX_SPECTRAL_NO_SAMPLING},
      {1, 60, 16, 16, 8, 17, true, true, QMX_SPECTRAL_FULL_TURN | QMX_SPECTRAL_WIDE_FINE},
      {2, 0, 16, 16, 0, 0, false, true, QMX_SPECTRAL_FULL_TURN, true},
  };
  int entered[2] = {}, sampled_origin_best = 0;
  for (const Case& c : cases) {
    for (int other = 0; other < 3; ++other) {
      SpectralFinger f = spectral_finger(c.finger), g = spectral_finger(c.finger + other);
      if (c.whole) f.radius_x = f.radius_y = g.radius_x = g.radius_y = 1000;
      SpectralTouch ta, tb;
      ta.w = tb.w = c.w, ta.h = tb.h = c.h, ta.fine = tb.fine = c.fine;
      ta.rotation = c.rotation, ta.x = c.x + 7 * other, ta.y = c.y - 5 * other;
      Bytes a = make_spectral_template(f, ta);
      const Bytes b = make_spectral_template(g, tb);
      if (c.sampled_turned) {
        a = b;
        for (int y = 0; y < c.h; y += 2)
          for (int x = 0; x < c.w; x += 2) a[10 + 2 * (static_cast<size_t>(y) * c.w + x)] += 15;
      }
      const uint32_t need = qmx_spectral_match_required_mem(a.data(), static_cast<uint32_t>(a.size()), b.data(),
                                                            static_cast<uint32_t>(b.size()), c.flags);
      ASSERT_NE(need, 0u);
      std::vector<uint8_t> work(need);
      qmx_spectral_sub_cell_trace trace;
      qmx_spectral_pose pose{};
      ASSERT_EQ(qmx_spectral_match_traced(work.data(), need, a.data(), static_cast<uint32_t>(a.size()), b.data(),
                                          static_cast<uint32_t>(b.size()), c.flags | QMX_SPECTRAL_RAW_SCORE, nullptr,
                                          &pose, &trace),
                0);
      if (!trace.entered) continue;
      ++entered[trace.mode];
      SCOPED_TRACE("finger " + std::to_string(c.finger) + " rotation " + std::to_string(c.rotation) + " other " +
                   std::to_string(other) + (trace.mode ? " sampled" : " unsampled") + (trace.fine ? " fine" : ""));
      // The maps the stage worked on, straight from the templates.
      const int32_t m = trace.fine ? 3 : 1, w = m * c.w, h = m * c.h;
      const size_t map_at = trace.fine ? 10 + 2 * static_cast<size_t>(c.w) * c.h : 10;
      const uint8_t* moved = a.data() + map_at;
      const uint8_t* fixed = b.data() + map_at;
      std::vector<uint8_t> canvas_work(qmx_spectral_resample_work(w, h)), canvas(2 * static_cast<size_t>(w) * h);
      uint32_t best = trace.start_score, at_origin = 0;
      int32_t best_sx = 0, best_sy = 0;
      for (const int32_t sy : {0, -16, 16}) {
        for (const int32_t sx : {0, -16, 16}) {
          qmx_spectral_canvas_box box;
          if (qmx_spectral_resample(moved, w, h, w, w, h, trace.a, sx, sy, 32, false, canvas_work.data(), canvas.data(),
                                    &box) == 0) {
            continue;
          }
          const uint32_t score = brute_placement_score(fixed, w, h, canvas.data(), w, h, trace.dx, trace.dy,
                                                       trace.min_overlap, trace.k);
          if (sx == 0 && sy == 0) at_origin = score;
          if (score > best) best = score, best_sx = sx, best_sy = sy;
        }
      }
      EXPECT_EQ(trace.best_score, best);
      EXPECT_EQ(trace.best_sx, best_sx);
      EXPECT_EQ(trace.best_sy, best_sy);
      if (trace.mode == 0) {
        EXPECT_LE(at_origin, trace.start_score);
      } else {
        sampled_origin_best += best > trace.start_score && best_sx == 0 && best_sy == 0;
      }
    }
  }
  // Both searches were redone, and the sampled one's offset (0, 0) won the
  // stage at least once, so that leaving it out there would show.
  EXPECT_GT(entered[0], 0);
  EXPECT_GT(entered[1], 0);
  EXPECT_GT(sampled_origin_best, 0);
}

}  // namespace
