#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "lc_cluster.h"
#include "tee/heap.h"

namespace {

using Bytes = std::vector<uint8_t>;

// BER-TLV element with a one- or two-byte tag and a definite length.
Bytes tlv(uint16_t tag, const Bytes& value) {
  Bytes out;
  if (tag > 0xFF) out.push_back(static_cast<uint8_t>(tag >> 8));
  out.push_back(static_cast<uint8_t>(tag));
  size_t n = value.size();
  if (n < 128) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 256) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Minutia {
  uint8_t x, y, angle64;
};
Bytes minutiae_bytes(const std::vector<Minutia>& m) {
  Bytes out;
  for (const auto& v : m) out.insert(out.end(), {v.x, v.y, v.angle64});
  return out;
}

TEST(LcCluster, AtanOfRoundedRatiosStaysWithinOneStep) {
  EXPECT_EQ(lc_atan2f_(1, 1), 32);
  EXPECT_EQ(lc_atan2f_(0, -3), 128);
  EXPECT_EQ(lc_atan2f_(-3, 0), 192);
  EXPECT_EQ(lc_atan2f_(3, 0), 64);
  EXPECT_EQ(lc_atan2f_(0, 0), 0);
  EXPECT_EQ(lc_atan2f_(0, 7), 0);
  for (int y = -300; y <= 300; y += 3) {
    for (int x = -300; x <= 300; x += 7) {
      if (x == 0 && y == 0) continue;
      double truth = std::atan2(y, x) * 128 / M_PI;
      int got = lc_atan2f_(static_cast<int16_t>(y), static_cast<int16_t>(x));
      double diff = std::fmod(std::fabs(got - truth), 256.0);
      EXPECT_LE(std::min(diff, 256 - diff), 1.0) << y << "," << x;
    }
  }
  for (int16_t v : {INT16_MIN, INT16_MAX}) {
    EXPECT_NO_FATAL_FAILURE(lc_atan2f_(v, v));
    EXPECT_NO_FATAL_FAILURE(lc_atan2f_(v, static_cast<int16_t>(-v - 1)));
  }
  EXPECT_EQ(lc_sqrt16_(100), 10u);
  EXPECT_EQ(lc_sqrt_32(0xFFFFFFFFu), 65535u);
  EXPECT_EQ(lc_sin_(64), 16384);
  EXPECT_EQ(lc_cos_(0), 16384);
  EXPECT_EQ(lc_angle_difference(250, 5), 11);
  EXPECT_EQ(lc_angle_difference_signed(250, 5), 11);
  EXPECT_EQ(lc_angle_average(0, 128), 192);
}

TEST(LcCluster, PairMarks) {
  const struct {
    lc_minutia a, b;
    uint8_t mark;
  } cases[] = {
      {{50, 50, 0, 0}, {60, 50, 128, 0}, 10},   // facing each other, 10 apart
      {{50, 50, 0, 0}, {55, 50, 5, 0}, 25},     // parallel, 5 apart: 5 + 20
      {{50, 50, 0, 0}, {58, 50, 5, 0}, 255},    // parallel but 8 apart
      {{50, 50, 0, 0}, {50, 50, 14, 0}, 255},   // on the same spot but not parallel enough
      {{50, 50, 0, 0}, {71, 50, 128, 0}, 255},  // too far along x
      {{50, 50, 0, 0}, {64, 64, 128, 0}, 255},  // opposite directions, but side by side, not facing
      {{60, 50, 128, 0}, {50, 50, 0, 0}, 10},   // facing each other, listed the other way round
      {{50, 50, 128, 0}, {60, 50, 0, 0}, 255},  // back to back
  };
  for (const auto& c : cases) {
    lc_minutia points[2] = {c.a, c.b};
    uint8_t marks[2] = {0, 0};
    lc_find_minutiae_pairs(points, 2, marks);
    EXPECT_EQ(marks[0], c.mark) << int(c.b.x) << "," << int(c.b.y) << "," << int(c.b.angle);
    EXPECT_EQ(marks[1], c.mark);
  }
  // The smallest mark wins when a minutia has several partners.
  lc_minutia three[3] = {{50, 50, 0, 0}, {55, 50, 5, 0}, {60, 50, 128, 0}};
  uint8_t marks[3];
  lc_find_minutiae_pairs(three, 3, marks);
  EXPECT_EQ(marks[0], 10);
  EXPECT_EQ(marks[1], 5);  // 5 from the last one, which it nearly faces
  EXPECT_EQ(marks[2], 5);
}

TEST(LcCluster, DummyCards) {
  Bytes dummy(lc_dummy_minutiae, lc_dummy_minutiae + LC_DUMMY_MINUTIAE_BYTES);
  Bytes card = tlv(0x7F2E, tlv(0xA1, tlv(0x90, dummy)));
  EXPECT_EQ(card.size(), 103u);  // the fixed 103-byte dummy template
  EXPECT_EQ(lc_origin_is_dummy(card.data(), static_cast<uint32_t>(card.size())), 1);
  Bytes flat = tlv(0x7F2E, tlv(0x81, cat(dummy, {1, 2})));  // 98 bytes still hold 32 minutiae
  EXPECT_EQ(lc_origin_is_dummy(flat.data(), static_cast<uint32_t>(flat.size())), 1);
  Bytes changed = dummy;
  changed[50] ^= 1;
  Bytes other = tlv(0x7F2E, tlv(0x81, changed));
  EXPECT_EQ(lc_origin_is_dummy(other.data(), static_cast<uint32_t>(other.size())), 0);
  Bytes longer = tlv(0x7F2E, tlv(0x81, cat(dummy, {1, 2, 3})));
  EXPECT_EQ(lc_origin_is_dummy(longer.data(), static_cast<uint32_t>(longer.size())), 0);
  Bytes no_template = tlv(0x7F2F, tlv(0x81, dummy));
  EXPECT_EQ(lc_origin_is_dummy(no_template.data(), static_cast<uint32_t>(no_template.size())), 0);
  // A length that claims more than the buffer holds is not read past.
  Bytes cut(card.begin(), card.begin() + 60);
  EXPECT_EQ(lc_origin_is_dummy(cut.data(), static_cast<uint32_t>(cut.size())), 0);
  EXPECT_EQ(lc_origin_is_dummy(nullptr, 0), 0);
}

TEST(LcCluster, PruneReadsMinutiaeAndExtension) {
  std::vector<Minutia> m = {{10, 20, 1}, {30, 40, 63}, {50, 60, 16}};
  uint32_t count = 99;
  int flag = 7;
  lc_minutia out[LC_MAX_WORKING_MINUTIAE];
  uint8_t work[LC_PRUNE_WORK_BYTES];

  Bytes plain = tlv(0x7F2E, tlv(0x81, minutiae_bytes(m)));
  ASSERT_EQ(lc_prune(plain.data(), static_cast<uint32_t>(plain.size()), 64, work, out, &count, &flag), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(out[1].x, 30);
  EXPECT_EQ(out[1].y, 40);
  EXPECT_EQ(out[1].angle, 252);
  EXPECT_EQ(out[1].extra, 240);

  Bytes ext = {0x98, 0xEC, 0x15, 0xE1, 7, 8, 9};
  Bytes nested = tlv(0x7F2E, cat(tlv(0xA1, tlv(0x90, minutiae_bytes(m))), tlv(0xA2, tlv(0x82, ext))));
  ASSERT_EQ(lc_prune(nested.data(), static_cast<uint32_t>(nested.size()), 64, nullptr, out, &count, &flag), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(out[2].extra, 9);

  // A marked extension must hold exactly one byte per minutia.
  Bytes bad_ext = {0x98, 0xEC, 0x15, 0xE1, 7, 8};
  Bytes bad = tlv(0x7F2E, cat(tlv(0x81, minutiae_bytes(m)), tlv(0x82, bad_ext)));
  EXPECT_EQ(lc_prune(bad.data(), static_cast<uint32_t>(bad.size()), 64, work, out, &count, &flag), 4);
  // An unmarked extension is ignored.
  Bytes foreign = tlv(0x7F2E, cat(tlv(0x81, minutiae_bytes(m)), tlv(0x82, Bytes{1, 2, 3, 4, 5})));
  ASSERT_EQ(lc_prune(foreign.data(), static_cast<uint32_t>(foreign.size()), 64, work, out, &count, &flag), 0);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(out[0].extra, 240);

  Bytes none = tlv(0x7F2F, tlv(0x81, minutiae_bytes(m)));
  EXPECT_EQ(lc_prune(none.data(), static_cast<uint32_t>(none.size()), 64, work, out, &count, &flag), 4);
  Bytes empty_template = tlv(0x7F2E, tlv(0x83, Bytes{1}));
  EXPECT_EQ(lc_prune(empty_template.data(), static_cast<uint32_t>(empty_template.size()), 64, work, out, &count, &flag),
            4);
}

TEST(LcCluster, PruneCutsDownToTheMaximumUnmarkedFirst) {
  std::mt19937 rng(41);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<Minutia> m;
    for (int i = 0; i < 80; ++i) {
      m.push_back({static_cast<uint8_t>(rng() % 256), static_cast<uint8_t>(rng() % 256),
                   static_cast<uint8_t>(rng() % 64)});
    }
    // A few close pairs and a repeated position.
    m[10] = {static_cast<uint8_t>(m[9].x + 3), m[9].y, m[9].angle64};
    m[20] = {m[19].x, m[19].y, static_cast<uint8_t>((m[19].angle64 + 5) % 64)};
    Bytes card = tlv(0x7F2E, tlv(0x81, minutiae_bytes(m)));
    lc_minutia out[LC_MAX_WORKING_MINUTIAE];
    uint32_t count = 0;
    int flag = 0;
    ASSERT_EQ(lc_prune(card.data(), static_cast<uint32_t>(card.size()), 64, nullptr, out, &count, &flag), 0);
    ASSERT_LE(count, 64u);
    ASSERT_GT(count, 0u);
    // Every output is one of the card's minutiae and no position repeats.
    for (uint32_t i = 0; i < count; ++i) {
      bool found = false;
      for (const auto& v : m) found |= v.x == out[i].x && v.y == out[i].y && v.angle64 * 4 == out[i].angle;
      EXPECT_TRUE(found);
      for (uint32_t j = 0; j < i; ++j) EXPECT_FALSE(out[i].x == out[j].x && out[i].y == out[j].y);
    }
    // The window spans at most 151 columns, and rows up to 180 below the
    // 1/32 quantile of the minutiae in it: at most 80/32 lie higher than that.
    uint8_t lo_x = 255, hi_x = 0, hi_y = 0;
    for (uint32_t i = 0; i < count; ++i) {
      lo_x = std::min(lo_x, out[i].x);
      hi_x = std::max(hi_x, out[i].x);
      hi_y = std::max(hi_y, out[i].y);
    }
    EXPECT_LE(hi_x - lo_x, 150);
    int higher = 0;
    for (uint32_t i = 0; i < count; ++i) higher += out[i].y + 180 < hi_y;
    EXPECT_LE(higher, 2);
  }

  // 56 lone minutiae on a grid 21 apart and 12 partners parallel to 12 of
  // them, 5 to the right: the 44 unmarked ones first in card order, then the
  // first 20 of the 24 marked ones (all marked 25, so in card order too).
  std::vector<Minutia> cluster;
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 7; ++c) cluster.push_back({static_cast<uint8_t>(20 + 21 * c), static_cast<uint8_t>(20 + 21 * r), 0});
  }
  for (int i = 1; i <= 45; i += 4) cluster.push_back({static_cast<uint8_t>(cluster[i].x + 5), cluster[i].y, 1});
  Bytes grid_card = tlv(0x7F2E, tlv(0x81, minutiae_bytes(cluster)));
  lc_minutia pruned[LC_MAX_WORKING_MINUTIAE];
  uint32_t kept = 0;
  int extension = 0;
  ASSERT_EQ(lc_prune(grid_card.data(), static_cast<uint32_t>(grid_card.size()), 64, nullptr, pruned, &kept, &extension),
            0);
  std::vector<std::pair<int, int>> expected;
  for (int i = 0; i < 56; ++i) {
    if (i % 4 != 1 || i > 45) expected.push_back({cluster[i].x, cluster[i].y});
  }
  for (int i = 1; i <= 45; i += 4) expected.push_back({cluster[i].x, cluster[i].y});
  for (int k = 0; k < 8; ++k) expected.push_back({cluster[56 + k].x, cluster[56 + k].y});
  std::vector<std::pair<int, int>> got;
  for (uint32_t i = 0; i < kept; ++i) got.push_back({pruned[i].x, pruned[i].y});
  EXPECT_EQ(got, expected);

  // 64 or fewer minutiae pass unchanged, in order.
  std::vector<Minutia> few;
  for (int i = 0; i < 64; ++i) few.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(i), 0});
  few[5] = few[4];  // a repeat is only removed when pruning is needed
  Bytes card = tlv(0x7F2E, tlv(0x81, minutiae_bytes(few)));
  lc_minutia out[LC_MAX_WORKING_MINUTIAE];
  uint32_t count = 0;
  int flag = 0;
  ASSERT_EQ(lc_prune(card.data(), static_cast<uint32_t>(card.size()), 64, nullptr, out, &count, &flag), 0);
  EXPECT_EQ(count, 64u);
  EXPECT_EQ(out[5].x, 4);
  // More than 128 minutiae: only the first 128 are read.
  std::vector<Minutia> many;
  for (int i = 0; i < 150; ++i) many.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(i / 2), 0});
  card = tlv(0x7F2E, tlv(0x81, minutiae_bytes(many)));
  ASSERT_EQ(lc_prune(card.data(), static_cast<uint32_t>(card.size()), 200, nullptr, out, &count, &flag), 0);
  EXPECT_EQ(count, 128u);
  EXPECT_EQ(out[127].x, 127);
}

}  // namespace
