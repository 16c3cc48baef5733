// Template 'O' and the tarro matcher: layout, refusals, the sampling rules at
// their limits, pose recovery, the overlap cases and running out of memory.
// The byte-level, pose-search and score agreement with an independent
// transcription is check_tarro.py's.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <set>
#include <cstring>
#include <vector>

#include "qmx_context.h"
#include "qmx_math.h"
#include "tarro.h"
#include "tarro_internal.h"
#include "tarro_test_util.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

using tarro_test::Bytes;
using tarro_test::encode;
using tarro_test::keypoint;
using tarro_test::moved;

struct Decoded {
  int rc = -1;
  tarro_keypoint_set set = {};
  explicit Decoded(const Bytes& b) {
    static const uint8_t none = 0;
    rc = tarro_template_decode(b.empty() ? &none : b.data(), static_cast<uint32_t>(b.size()), &set);
  }
  ~Decoded() {
    if (rc == 0) tee_heap_free(set.points);
  }
};

struct Pose {
  int rc;
  tarro_transform xf;
  int32_t inliers;
};

Pose pose_of(const Bytes& a, const Bytes& b, tarro_transform start = {0, 0, 0}) {
  Decoded da(a), db(b);
  Pose p = {-1, start, -1};
  if (da.rc == 0 && db.rc == 0) p.rc = tarro_match_pose(&da.set, &db.set, &p.xf, &p.inliers);
  return p;
}

struct Match {
  int rc;
  int score;  // -1: none handed out
  uint8_t matched;
  tarro_transform xf;
};

Match match(const Bytes& a, const Bytes& b, tarro_transform start = {0, 0, 0}) {
  Match m = {-1, -1, 7, start};
  int16_t* score = nullptr;
  m.rc = tarro_match(a.data(), static_cast<uint32_t>(a.size()), b.data(), static_cast<uint32_t>(b.size()), &score,
                     &m.matched, &m.xf);
  if (score) {
    m.score = *score;
    tee_heap_free(score);
  }
  return m;
}

// ---- Template 'O' ----

TEST(TarroTemplate, ThreeKeypointsMake78BytesEndingWithTheImageSize) {
  const Bytes t = encode(150, 64, {keypoint(1, 2, 1), keypoint(300, 40, 2), keypoint(65535, 7, 3)});
  ASSERT_EQ(t.size(), 78u);
  const Bytes head = {0x00, 0x01, 0x10, 0x08, 0x07, 0x00, 0x00, 0x03};
  EXPECT_EQ(Bytes(t.begin(), t.begin() + 8), head);
  EXPECT_EQ(Bytes(t.begin() + 8 + 22, t.begin() + 8 + 22 + 6), (Bytes{0x01, 0x2C, 0x00, 0x28, 0x00, 0x0A}));
  EXPECT_EQ(Bytes(t.end() - 4, t.end()), (Bytes{0x00, 150, 0x00, 64}));

  Decoded d(t);
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(d.set.count, 3);
  EXPECT_EQ(d.set.width, 150);
  EXPECT_EQ(d.set.height, 64);
  EXPECT_EQ(d.set.points[2].x, 65535);
  EXPECT_EQ(d.set.points[2].descriptor_type, 7);
}

TEST(TarroTemplate, AValueAtItsThresholdSetsItsBit) {
  // Index 0 has threshold 27, index 40 threshold 255.
  struct Case {
    int index;
    uint8_t value;
    bool bit;
  } cases[] = {{0, 27, true}, {0, 26, false}, {0, 255, true}, {40, 254, false}, {40, 255, true}, {1, 2, true},
               {1, 1, false}};
  for (const Case& c : cases) {
    tarro_keypoint k = keypoint(0, 0, 0);
    memset(k.descriptor, 0, sizeof(k.descriptor));
    k.descriptor[c.index] = c.value;
    const Bytes t = encode(1, 1, {k});
    const uint8_t byte = t[8 + 6 + c.index / 8];
    EXPECT_EQ((byte >> (7 - c.index % 8)) & 1, c.bit ? 1 : 0) << c.index << " " << int(c.value);
    Decoded d(t);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.set.points[0].descriptor[c.index], c.bit ? 255 : 0);
  }
}

// The one-bit packing's values read back bit by bit (bit 7 - t of byte k is
// value 8 k + t, 255 when set), and the packed bytes kept as they are: the
// packed bytes of each keypoint written straight into the template, random
// and at the extremes (no bit, every bit, alternating, one bit).
TEST(TarroTemplate, PackedBitsDecodeToTheirValues) {
  std::mt19937 rng(31);
  const int kKeypoints = 40;
  std::vector<std::array<uint8_t, TARRO_PACKED_BYTES>> packed(kKeypoints);
  for (int i = 0; i < kKeypoints; ++i) {
    for (int b = 0; b < TARRO_PACKED_BYTES; ++b) {
      const uint8_t pattern[5] = {0x00, 0xFF, 0xAA, 0x55, static_cast<uint8_t>(1u << (b % 8))};
      packed[i][b] = i < 5 ? pattern[i] : static_cast<uint8_t>(rng());
    }
  }
  Bytes t = {0x00, 0x01, 0x10, 0x08, 0x07, 0x00, 0x00, static_cast<uint8_t>(kKeypoints)};
  for (int i = 0; i < kKeypoints; ++i) {
    t.insert(t.end(), {0x00, static_cast<uint8_t>(i), 0x00, 0x03, 0x10, 0x20});
    t.insert(t.end(), packed[i].begin(), packed[i].end());
  }
  t.insert(t.end(), {0x00, 0x50, 0x00, 0x50});
  Decoded d(t);
  ASSERT_EQ(d.rc, 0);
  ASSERT_EQ(d.set.count, kKeypoints);
  for (int i = 0; i < kKeypoints; ++i) {
    const tarro_keypoint& k = d.set.points[i];
    EXPECT_EQ(0, memcmp(k.packed, packed[i].data(), TARRO_PACKED_BYTES)) << i;
    for (int v = 0; v < TARRO_DESCRIPTOR_VALUES; ++v) {
      const bool set = (packed[i][v / 8] >> (7 - v % 8)) & 1;
      ASSERT_EQ(k.descriptor[v], set ? 255 : 0) << "keypoint " << i << " value " << v;
    }
  }
}

TEST(TarroTemplate, RefusedTemplatesLeaveTheOutputAsItWas) {
  const Bytes good = encode(20, 30, {keypoint(1, 2, 1), keypoint(3, 4, 2)});  // 8 + 44 + 4 bytes
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    int rc;
  } cases[] = {
      {"version 2", with(1, 2), 13},
      {"version 256", with(0, 1), 13},
      {"packing 3", with(4, 3), 13},
      {"packing 8", with(4, 8), 13},
      {"16 x 9 values", with(3, 9), 3},
      {"no trailer", Bytes(good.begin(), good.end() - 1), 3},
      {"half a keypoint", Bytes(good.begin(), good.begin() + 8 + 30), 3},
      {"header only", Bytes(good.begin(), good.begin() + 8), 3},
      {"short header", Bytes(good.begin(), good.begin() + 7), 3},
      {"nothing", Bytes(), 3},
      {"count 3 of 2", with(7, 3), 3},
  };
  for (const Case& c : cases) {
    tarro_keypoint_set out = {7, 8, nullptr, 9};
    const size_t live = tee_heap_live_count();
    static const uint8_t none = 0;
    EXPECT_EQ(tarro_template_decode(c.bytes.empty() ? &none : c.bytes.data(), static_cast<uint32_t>(c.bytes.size()),
                                    &out),
              c.rc)
        << c.name;
    EXPECT_EQ(out.width, 7) << c.name;
    EXPECT_EQ(out.count, 9) << c.name;
    EXPECT_EQ(out.points, nullptr) << c.name;
    EXPECT_EQ(tee_heap_live_count(), live) << c.name;
  }
  tarro_keypoint_set out = {};
  EXPECT_EQ(tarro_template_decode(nullptr, 100, &out), 9);
  EXPECT_EQ(tarro_template_decode(good.data(), static_cast<uint32_t>(good.size()), nullptr), 9);

  // Fewer values than 128 need fewer bytes; a version-0 template has no size.
  Bytes v0 = with(1, 0);
  v0.resize(v0.size() - 4);
  Decoded d0(v0);
  ASSERT_EQ(d0.rc, 0);
  EXPECT_EQ(d0.set.count, 2);
  EXPECT_EQ(d0.set.width, 0);
  EXPECT_EQ(d0.set.height, 0);
  // A count of 0 is an empty set, not a failed allocation.
  Decoded empty(encode(5, 5, {}));
  ASSERT_EQ(empty.rc, 0);
  EXPECT_EQ(empty.set.count, 0);
  EXPECT_EQ(empty.set.points, nullptr);
  EXPECT_EQ(empty.set.width, 5);
}

TEST(TarroTemplate, TheEncoderRefusesWhatItCannotWrite) {
  std::vector<tarro_keypoint> points(2, keypoint(1, 1, 1));
  tarro_keypoint_set set = {10, 10, points.data(), 2};
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&set);
  uint32_t length = 0;
  EXPECT_EQ(tarro_template_encode_type(&set, 3, &bytes, &length), 13);
  EXPECT_EQ(bytes, nullptr);
  EXPECT_EQ(tarro_template_encode(nullptr, &bytes, &length), 2);
  EXPECT_EQ(tarro_template_encode(&set, nullptr, &length), 2);
  set.count = 65536;
  EXPECT_EQ(tarro_template_encode(&set, &bytes, &length), 2);
  set.count = -1;
  EXPECT_EQ(tarro_template_encode(&set, &bytes, &length), 2);
  set.count = 1;
  set.points = nullptr;
  EXPECT_EQ(tarro_template_encode(&set, &bytes, &length), 2);
  // Each packing has its size: 128, 64, 64, 32 and 16 bytes per descriptor.
  set.points = points.data();
  set.count = 2;
  const struct {
    uint8_t type;
    uint32_t length;
  } sizes[] = {{0, 12 + 2 * 134}, {4, 12 + 2 * 70}, {5, 12 + 2 * 70}, {6, 12 + 2 * 38}, {7, 12 + 2 * 22}};
  for (const auto& s : sizes) {
    ASSERT_EQ(tarro_template_encode_type(&set, s.type, &bytes, &length), 0);
    EXPECT_EQ(length, s.length);
    EXPECT_EQ(bytes[4], s.type);
    tee_heap_free(bytes);
  }
}

TEST(TarroTemplate, RunningOutOfMemoryLeavesNothingBehind) {
  std::vector<tarro_keypoint> points = {keypoint(1, 2, 1), keypoint(3, 4, 2)};
  tarro_keypoint_set set = {10, 10, points.data(), 2};
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  const int encoder = fp::test::sweep_allocation_failures(
      [&] { return tarro_template_encode(&set, &bytes, &length); },
      [&](int, int rc) {
        EXPECT_EQ(rc, 9);
        EXPECT_EQ(bytes, nullptr);
      });
  EXPECT_EQ(encoder, 1);
  const Bytes t = encode(10, 10, points);
  tarro_keypoint_set out = {};
  const int decoder = fp::test::sweep_allocation_failures(
      [&] { return tarro_template_decode(t.data(), static_cast<uint32_t>(t.size()), &out); },
      [&](int, int rc) {
        EXPECT_EQ(rc, 9);
        EXPECT_EQ(out.points, nullptr);
      },
      [&] {
        tee_heap_free(out.points);
        out = {};
      });
  EXPECT_EQ(decoder, 1);
}

// ---- Matcher ----

// Two keypoint pairs whose lengths in A and B differ by `excess` squared
// pixels: A0 = B0 and A1 straight below A0 at distance 49 (or 24); B1 turned
// away, so that each pair alone explains only itself.
struct TwoPairs {
  Bytes a, b;
};

TwoPairs two_pairs(int excess) {
  // 49^2 + 99 = 30^2 + 40^2; 24^2 + 100 = 26^2 = 10^2 + 24^2.
  const uint16_t a1y = excess == 99 ? 149 : 124;
  const uint16_t b1x = excess == 99 ? 130 : 124, b1y = excess == 99 ? 140 : 110;
  return {encode(300, 300, {keypoint(100, 100, 1), keypoint(100, a1y, 2)}),
          encode(300, 300, {keypoint(100, 100, 1), keypoint(b1x, b1y, 2)})};
}

TEST(TarroMatch, PairsAreConsistentWhenTheirSquaredLengthsDifferBy99) {
  // Consistent: the two-point transform (a turn of about -37 degrees) carries
  // both pairs, all four records. Not consistent: only single-pair
  // translations, each of which carries its own pair's two records.
  const Pose p99 = pose_of(two_pairs(99).a, two_pairs(99).b, {5, 5, 5});
  ASSERT_EQ(p99.rc, 0);
  EXPECT_EQ(p99.inliers, 4);
  EXPECT_NEAR(p99.xf.angle, 230, 1);
  const Pose p100 = pose_of(two_pairs(100).a, two_pairs(100).b, {5, 5, 5});
  ASSERT_EQ(p100.rc, 0);
  EXPECT_EQ(p100.inliers, 2);
  EXPECT_EQ(p100.xf.angle, 0);
}

TEST(TarroMatch, AMappedPointWithinSquaredDistance16IsAnInlier) {
  // Lengths 100 and 104 apart: never consistent, so only the single-pair
  // translations are tried; the other pair is 4 (then 4 and 1) pixels off.
  const Bytes a = encode(300, 300, {keypoint(100, 100, 1), keypoint(200, 100, 2)});
  const Pose in = pose_of(a, encode(300, 300, {keypoint(100, 100, 1), keypoint(204, 100, 2)}));
  EXPECT_EQ(in.inliers, 4);
  const Pose out = pose_of(a, encode(300, 300, {keypoint(100, 100, 1), keypoint(204, 101, 2)}));
  EXPECT_EQ(out.inliers, 2);
}

std::vector<tarro_keypoint> scattered(int n, uint16_t x0, uint16_t y0, uint16_t span, uint32_t seed) {
  std::vector<tarro_keypoint> points;
  uint32_t s = seed;
  for (int i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    const uint16_t x = static_cast<uint16_t>(x0 + (s >> 8) % span);
    s = s * 1664525u + 1013904223u;
    const uint16_t y = static_cast<uint16_t>(y0 + (s >> 8) % span);
    points.push_back(keypoint(x, y, seed * 1000 + static_cast<uint32_t>(i)));
  }
  return points;
}

TEST(TarroMatch, IdenticalTemplatesMatchInPlaceOverTheWholeArea) {
  const std::vector<tarro_keypoint> points = scattered(40, 5, 5, 90, 7);
  const Bytes t = encode(100, 100, points);
  const Pose p = pose_of(t, t, {9, -3, 17});
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.xf.dx, 0);
  EXPECT_EQ(p.xf.dy, 0);
  EXPECT_EQ(p.xf.angle, 0);
  EXPECT_EQ(p.inliers, 80);
  const Match m = match(t, t, {9, -3, 17});
  ASSERT_EQ(m.rc, 0);
  EXPECT_EQ(m.matched, 1);
  // 100 x 100 allows 350 keypoints: m = max(116, 40 in the shared area).
  EXPECT_EQ(m.score, 80 * 4096 / static_cast<int>(qmx_sqrt_(256 * 116)));
  // With the limit at 60 the 40 keypoints of each side in the overlap count.
  ASSERT_EQ(qmx_context_set_int(nullptr, "qmx.tarro.max_keypoints", 60), 0);
  EXPECT_EQ(match(t, t).score, 80 * 4096 / static_cast<int>(qmx_sqrt_(256 * 40)));
  qmx_context_remove_int(nullptr, "qmx.tarro.max_keypoints");
}

TEST(TarroMatch, RecoversARigidMotionWithEveryRecordAnInlier) {
  const std::vector<tarro_keypoint> points = scattered(60, 10, 10, 100, 3);
  const struct {
    int32_t dx, dy;
    uint8_t angle;
  } motions[] = {{0, 0, 0}, {12, -7, 0}, {150, 40, 10}, {40, 150, 246}, {200, 180, 128}, {210, 20, 64},
                 {30, 30, 3}};
  for (const auto& t : motions) {
    const int16_t c = qmx_cos_(t.angle), s = qmx_sin_(t.angle);
    std::vector<tarro_keypoint> b;
    for (const tarro_keypoint& k : points) b.push_back(moved(k, t.dx, t.dy, c, s));
    const Pose p = pose_of(encode(120, 120, points), encode(300, 300, b));
    ASSERT_EQ(p.rc, 0);
    EXPECT_LE(qmx_angle_difference(p.xf.angle, t.angle), 1) << int(t.angle);
    EXPECT_LE(std::abs(p.xf.dx - t.dx), 1) << int(t.angle);
    EXPECT_LE(std::abs(p.xf.dy - t.dy), 1) << int(t.angle);
    EXPECT_EQ(p.inliers, 120) << int(t.angle);
  }
}

TEST(TarroMatch, EmptySizelessAndDisjointTemplates) {
  const std::vector<tarro_keypoint> points = scattered(20, 0, 0, 50, 5);
  const Bytes t = encode(50, 50, points);

  // No keypoint on one side: nothing to pair.
  for (const Bytes& empty : {encode(50, 50, {}), encode(0, 0, {})}) {
    const Match m = match(empty, t, {1, 2, 3});
    EXPECT_EQ(m.rc, 17);
    EXPECT_EQ(m.matched, 0);
    EXPECT_EQ(m.score, -1);
    EXPECT_EQ(match(t, empty).rc, 17);
  }

  // Version 0 carries no size.
  Bytes v0 = t;
  v0[1] = 0;
  v0.resize(v0.size() - 4);
  Match m = match(v0, t);
  EXPECT_EQ(m.rc, 1);
  EXPECT_EQ(m.matched, 7);
  EXPECT_EQ(match(t, v0).rc, 1);
  // Neither does a size of 0, and 4097 is more than the overlap can measure.
  EXPECT_EQ(match(encode(0, 50, points), t).rc, 1);
  EXPECT_EQ(match(t, encode(4097, 50, points)).rc, 1);

  // B's keypoints lie 1000 pixels right of its 50 x 50 area: the pose puts
  // A's area there, away from B's.
  std::vector<tarro_keypoint> far;
  for (const tarro_keypoint& k : points) far.push_back(moved(k, 1000, 0, 16384, 0));
  m = match(t, encode(50, 50, far));
  EXPECT_EQ(m.rc, 17);
  EXPECT_EQ(m.matched, 7);  // not written
  EXPECT_EQ(m.score, -1);
  EXPECT_EQ(m.xf.dx, 1000);
  // An offset beyond 16384 pixels puts the areas apart as well.
  for (tarro_keypoint& k : far) k.x = static_cast<uint16_t>(k.x + 20000);
  EXPECT_EQ(match(t, encode(50, 50, far)).rc, 17);

  // Decoder refusals come through unchanged; missing outputs are refused.
  Bytes bad = t;
  bad[4] = 3;
  EXPECT_EQ(match(bad, t).rc, 13);
  EXPECT_EQ(match(t, Bytes(t.begin(), t.end() - 1)).rc, 3);
  uint8_t matched = 0;
  tarro_transform xf = {};
  int16_t* score = nullptr;
  const uint32_t n = static_cast<uint32_t>(t.size());
  EXPECT_EQ(tarro_match(t.data(), n, t.data(), n, nullptr, &matched, &xf), 2);
  EXPECT_EQ(tarro_match(t.data(), n, t.data(), n, &score, nullptr, &xf), 2);
  EXPECT_EQ(tarro_match(t.data(), n, t.data(), n, &score, &matched, nullptr), 2);
  EXPECT_EQ(tarro_match(nullptr, n, t.data(), n, &score, &matched, &xf), 9);
}

// The pairing against the plain double loop over every pair (differing bits
// counted bit by bit, times 16; a distance at or below the best so far wins,
// so the later pair takes ties): packed sets of sizes on both sides of the
// four-lane blocks, of the 64-keypoint groups and of the 128-keypoint blocks
// (and A with row numbers of nine bits), their descriptors drawn
// from a small pool so that ties are everywhere (and from the whole range),
// and one set with an unpacked descriptor (the descriptor distance / 1024).
TEST(TarroMatch, NearestPairsMatchTheLoopOverEveryPair) {
  auto reference = [](const std::vector<tarro_keypoint>& a, const std::vector<tarro_keypoint>& b, bool packed) {
    std::vector<tarro_pair_record> r(a.size() + b.size(), tarro_pair_record{0, 0, 65535});
    for (size_t i = 0; i < a.size(); ++i) {
      for (size_t j = 0; j < b.size(); ++j) {
        uint32_t d = 0;
        if (packed) {
          for (int bit = 0; bit < 8 * TARRO_PACKED_BYTES; ++bit)
            d += ((a[i].packed[bit / 8] ^ b[j].packed[bit / 8]) >> (bit % 8)) & 1;
          d *= 16;
        } else {
          d = tarro_descriptor_distance(&a[i], &b[j]) >> 10;
        }
        const tarro_pair_record here = {static_cast<uint16_t>(i), static_cast<uint16_t>(j), d};
        if (d <= r[i].distance) r[i] = here;
        if (d <= r[a.size() + j].distance) r[a.size() + j] = here;
      }
    }
    return r;
  };
  std::mt19937 rng(23);
  auto make = [&](int count, int pool) {
    std::vector<tarro_keypoint> set(static_cast<size_t>(count));
    std::vector<std::array<uint8_t, TARRO_PACKED_BYTES>> drawn(static_cast<size_t>(pool));
    for (auto& d : drawn)
      for (uint8_t& v : d) v = static_cast<uint8_t>(rng());
    for (tarro_keypoint& k : set) {
      k = {};
      k.descriptor_type = 7;
      const auto& d = drawn[rng() % drawn.size()];
      std::copy(d.begin(), d.end(), k.packed);
      // Now and then a few bits off the drawn one.
      if (rng() % 3 == 0) k.packed[rng() % TARRO_PACKED_BYTES] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    return set;
  };
  for (const int na : {1, 3, 4, 5, 63, 64, 65, 130, 300}) {
    for (const int nb : {1, 2, 4, 7, 64, 66, 127, 128, 129, 257}) {
      for (const int pool : {2, 5, 1000}) {
        std::vector<tarro_keypoint> a = make(na, pool), b = make(nb, pool);
        tarro_keypoint_set sa = {100, 100, a.data(), na}, sb = {100, 100, b.data(), nb};
        std::vector<tarro_pair_record> got(static_cast<size_t>(na + nb), tarro_pair_record{1, 1, 1});
        tarro_nearest_pairs(&sa, &sb, got.data());
        const std::vector<tarro_pair_record> want = reference(a, b, true);
        for (size_t k = 0; k < want.size(); ++k) {
          ASSERT_EQ(got[k].a, want[k].a) << na << " x " << nb << " pool " << pool << " record " << k;
          ASSERT_EQ(got[k].b, want[k].b) << na << " x " << nb << " pool " << pool << " record " << k;
          ASSERT_EQ(got[k].distance, want[k].distance) << na << " x " << nb << " pool " << pool << " record " << k;
        }
      }
    }
  }
  std::vector<tarro_keypoint> a = make(9, 3), b = make(11, 3);
  for (tarro_keypoint& k : a)
    for (uint8_t& v : k.descriptor) v = static_cast<uint8_t>(rng() % 4);
  for (tarro_keypoint& k : b)
    for (uint8_t& v : k.descriptor) v = static_cast<uint8_t>(rng() % 4);
  b[4].descriptor_type = 0;
  tarro_keypoint_set sa = {100, 100, a.data(), 9}, sb = {100, 100, b.data(), 11};
  std::vector<tarro_pair_record> got(20);
  tarro_nearest_pairs(&sa, &sb, got.data());
  const std::vector<tarro_pair_record> want = reference(a, b, false);
  for (size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(got[k].a, want[k].a) << k;
    EXPECT_EQ(got[k].b, want[k].b) << k;
    EXPECT_EQ(got[k].distance, want[k].distance) << k;
  }
}

TEST(TarroMatch, TheScoreSaturatesInsteadOfWrapping) {
  // 200 pairs, none inside the 10 x 10 areas, and a limit of 3: m = 1, so
  // 400 inliers score 400 * 4096 / 16, far above what 16 bits hold.
  ASSERT_EQ(qmx_context_set_int(nullptr, "qmx.tarro.max_keypoints", 3), 0);
  const Bytes t = encode(10, 10, scattered(200, 20, 20, 2000, 9));
  const Match m = match(t, t);
  qmx_context_remove_int(nullptr, "qmx.tarro.max_keypoints");
  ASSERT_EQ(m.rc, 0);
  EXPECT_EQ(m.score, 32767);
}

TEST(TarroMatch, RunningOutOfMemoryLeavesNothingBehind) {
  const std::vector<tarro_keypoint> points = scattered(30, 0, 0, 80, 11);
  std::vector<tarro_keypoint> b;
  for (const tarro_keypoint& k : points) b.push_back(moved(k, 20, 10, qmx_cos_(5), qmx_sin_(5)));
  const Bytes ta = encode(80, 80, points), tb = encode(100, 100, b);
  int16_t* score = nullptr;
  uint8_t matched = 5;
  tarro_transform xf = {};
  const int failures = fp::test::sweep_allocation_failures(
      [&] {
        return tarro_match(ta.data(), static_cast<uint32_t>(ta.size()), tb.data(), static_cast<uint32_t>(tb.size()),
                           &score, &matched, &xf);
      },
      [&](int n, int rc) {
        EXPECT_EQ(rc, 9) << n;
        EXPECT_EQ(score, nullptr) << n;
        EXPECT_EQ(matched, 5) << n;
      },
      [&] {
        tee_heap_free(score);
        score = nullptr;
        matched = 5;
      });
  EXPECT_GE(failures, 8);  // two decodes, records, pairs, transform, hulls, overlap, score
}

}  // namespace

// The pose search skips a sampled pose only when it was counted before: held
// to a plain set of every pose met, over draws from a small range (so that
// poses repeat and slots collide) and from the whole range.
TEST(TarroMatch, APoseIsSkippedOnlyWhenCountedBefore) {
  for (const int32_t range : {6, 2000000000}) {
    tarro_counted_poses counted;
    std::set<std::array<int64_t, 3>> met;
    std::mt19937_64 rng(static_cast<uint64_t>(range));
    std::uniform_int_distribution<int64_t> offset(-range, range);
    std::uniform_int_distribution<int> angle(0, 255);
    int repeats = 0;
    for (int i = 0; i < 20000; ++i) {
      const std::array<int64_t, 3> pose = {angle(rng) % (range < 100 ? 4 : 256), offset(rng), offset(rng)};
      const bool before = met.count(pose) != 0;
      const bool seen = counted.seen(static_cast<uint8_t>(pose[0]), pose[1], pose[2]);
      ASSERT_TRUE(!seen || before) << "pose " << pose[0] << " " << pose[1] << " " << pose[2] << " never counted";
      // The newest pose of its slot is always recognised.
      if (before) ++repeats;
      ASSERT_TRUE(counted.seen(static_cast<uint8_t>(pose[0]), pose[1], pose[2]));
      met.insert(pose);
    }
    if (range < 100) {
      EXPECT_GT(repeats, 1000);
    }
  }
  // Offsets beyond 32 bits are never taken for counted ones.
  tarro_counted_poses counted;
  EXPECT_FALSE(counted.seen(3, int64_t{1} << 33, 0));
  EXPECT_FALSE(counted.seen(3, int64_t{1} << 33, 0));
}
