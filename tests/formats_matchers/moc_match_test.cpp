// Match-on-card matchers (full, hd and hm builds): enrolment limits and
// streaming, reference and probe checks, genuine touches with known poses,
// unrelated fingers, the extra-score record, the dummy probe, the second
// attempt with ridge-flow angles, and the cluster matcher's steps (its early
// rejection, the probe's neighbour lists) against plain references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "formats_matchers/qmx_lc_moc.h"
#include "guarded_buffer.h"
#include "lc_cluster.h"
#include "lc_moc_core.h"
#include "lc_moc_full_variant.h"
#include "moc_fixture.h"

namespace {

using fp::test::CardLayout;
using fp::test::CardSet;
using fp::test::make_card;
using fp::test::make_finger;
using fp::test::Touch;
using Bytes = std::vector<uint8_t>;

using Module = fp::test::MocModule;
using Work = fp::test::GuardedBuffer;
const auto& kModules = fp::test::kMocModules;
const Module& kMoc = kModules[0];
const Module& kHd = kModules[1];
const Module& kHm = kModules[2];

// The writer's side: the template, every call, and an optional failure.
struct Sink {
  Bytes bytes;
  std::vector<std::pair<uint16_t, uint16_t>> calls;
  int fail_call = -1;
};

int store(void* s, uint16_t offset, const uint8_t* data, uint16_t length) {
  auto* sink = static_cast<Sink*>(s);
  if (static_cast<int>(sink->calls.size()) == sink->fail_call) return 1;
  sink->calls.emplace_back(offset, length);
  if (offset + length > sink->bytes.size()) sink->bytes.resize(offset + length);
  std::memcpy(sink->bytes.data() + offset, data, length);
  return 0;
}

struct Enrolled {
  int rc = -1;
  uint32_t written = 0;
  Sink sink;
};

Enrolled enroll(const Module& m, const Bytes& card, uint32_t work_size = 0, uint32_t capacity = 0, int fail_call = -1) {
  Enrolled e;
  e.sink.fail_call = fail_call;
  Work work(work_size ? work_size : m.enroll_work);
  e.rc = m.enroll(work.data(), work.size(), card.data(), static_cast<uint32_t>(card.size()), &e.sink,
                  capacity ? capacity : m.largest, &e.written, store);
  return e;
}

struct Verified {
  int rc = -1;
  uint16_t record[QMX_MOC_RECORD_WORDS] = {0, QMX_MOC_RECORD_ASK, 0};
  uint8_t decision = 0xEE;
  qmx_moc_pose pose{0xEE, 0x777, 0x777};
  uint32_t score() const { return record[0]; }
};

Verified verify(const Module& m, const Bytes& reference, const Bytes& probe, uint32_t flags = QMX_MOC_EXTRA,
                uint32_t level = 1, uint32_t work_size = 0, uint32_t skew = 0) {
  Verified v;
  Work work(work_size ? work_size : m.verify_work, skew);
  v.rc = m.verify(work.data(), work.size(), reference.data(), probe.data(), static_cast<uint32_t>(probe.size()),
                  v.record, level, &v.decision, flags, &v.pose);
  return v;
}

Bytes reference_of(const Module& m, const CardSet& set) {
  Enrolled e = enroll(m, make_card(set));
  EXPECT_EQ(e.rc, 0);
  return e.sink.bytes;
}

int angle_error(uint8_t got, int want) {
  int d = (static_cast<int>(got) - want) & 255;
  return d > 128 ? 256 - d : d;
}

// Root mean square distance, in card units, between where the pose puts the
// reference minutiae and where the touch really put them.
double pose_residual(const CardSet& reference, const Touch& t, const qmx_moc_pose& pose) {
  const double pi = 3.14159265358979323846;
  double ct = std::cos(t.rotation * 2 * pi / 256), st = std::sin(t.rotation * 2 * pi / 256);
  double cp = std::cos(pose.rotation * 2 * pi / 256), sp = std::sin(pose.rotation * 2 * pi / 256);
  double sum = 0;
  for (const auto& r : reference) {
    double ex = ct * r.x - st * r.y + t.dx - (cp * r.x - sp * r.y + pose.dx);
    double ey = st * r.x + ct * r.y + t.dy - (sp * r.x + cp * r.y + pose.dy);
    sum += ex * ex + ey * ey;
  }
  return std::sqrt(sum / static_cast<double>(reference.size()));
}

TEST(MocEnroll, TemplateSizesAndLimits) {
  // Inside the 150-unit window that pruning keeps.
  CardSet seventy = make_finger(3, 70, 148, 178, 6);
  ASSERT_EQ(seventy.size(), 70u);
  CardSet sixty(seventy.begin(), seventy.begin() + 60);
  // The full build prunes 70 minutiae to 64; the others read the first ones.
  EXPECT_EQ(enroll(kMoc, make_card(seventy)).written, 258u + 64 * 33);
  EXPECT_EQ(enroll(kMoc, make_card(seventy)).sink.bytes.size(), 2370u);
  Enrolled hd = enroll(kHd, make_card(seventy));
  EXPECT_EQ(hd.written, 2370u);
  Enrolled hm = enroll(kHm, make_card(sixty));
  EXPECT_EQ(hm.written, 186u + 46 * 27);
  EXPECT_EQ(hm.written, 1428u);
  for (const auto* e : {&hd, &hm}) {
    const Bytes& t = e->sink.bytes;
    for (uint32_t i = 0; i < t[0]; ++i) {
      EXPECT_EQ(t[1 + 4 * i], seventy[i].x);
      EXPECT_EQ(t[1 + 4 * i + 1], seventy[i].y);
      EXPECT_EQ(t[1 + 4 * i + 2], seventy[i].angle);
      EXPECT_EQ(t[1 + 4 * i + 3], 240);  // no proprietary block
    }
  }

  for (const Module& m : kModules) {
    SCOPED_TRACE(m.name);
    // A card whose minutiae object is empty gives the bare head.
    Enrolled empty = enroll(m, make_card({}));
    EXPECT_EQ(empty.rc, 0);
    EXPECT_EQ(empty.written, m.head);
    EXPECT_EQ(empty.sink.bytes[0], 0);
    Verified v = verify(m, empty.sink.bytes, make_card(make_finger(5, 30)), QMX_MOC_EXTRA, 1);
    EXPECT_EQ(v.rc, 0);
    EXPECT_EQ(v.score(), 0u);
    EXPECT_EQ(v.decision, 0);
    // Capacity, work and card failures.
    Enrolled small = enroll(m, make_card(sixty), 0, m.largest - 1);
    EXPECT_EQ(small.rc, QMX_MOC_CAPACITY_TOO_SMALL);
    EXPECT_EQ(small.written, m.largest);
    EXPECT_TRUE(small.sink.calls.empty());
    EXPECT_EQ(enroll(m, make_card(sixty), m.enroll_work - 1).rc, QMX_MOC_WORK_TOO_SMALL);
    Bytes no_minutiae;
    fp::test::tlv_append(&no_minutiae, 0x7F2E, Bytes{0x92, 0x01, 0x00});
    EXPECT_EQ(enroll(m, no_minutiae).rc, 4);
    EXPECT_EQ(enroll(m, Bytes{0x30, 0x00}).rc, 4);
    // A writer failure at the head or at a later batch fails the enrolment.
    EXPECT_EQ(enroll(m, make_card(sixty), 0, 0, 0).rc, QMX_MOC_WRITER_FAILED);
    EXPECT_EQ(enroll(m, make_card(sixty), 0, 0, 2).rc, QMX_MOC_WRITER_FAILED);
  }
}

TEST(MocEnroll, RecordsStreamInBatchesOfTheWorkBuffer) {
  CardSet set = make_finger(8, 40);
  for (const Module& m : kModules) {
    SCOPED_TRACE(m.name);
    Enrolled whole = enroll(m, make_card(set), 8192);
    ASSERT_EQ(whole.rc, 0);
    ASSERT_EQ(whole.sink.calls.size(), 2u);  // the head, then all records at once
    uint32_t n = whole.sink.bytes[0];
    Enrolled tight = enroll(m, make_card(set));
    ASSERT_EQ(tight.rc, 0);
    EXPECT_EQ(tight.sink.bytes, whole.sink.bytes);
    // The smallest buffer holds (work - head) / record records a batch.
    uint32_t batch = (m.enroll_work - m.head) / m.record;
    ASSERT_EQ(tight.sink.calls.size(), 1 + (n + batch - 1) / batch);
    EXPECT_EQ(tight.sink.calls[0], std::make_pair(uint16_t{0}, static_cast<uint16_t>(m.head)));
    for (size_t i = 1; i < tight.sink.calls.size(); ++i) {
      uint32_t first = static_cast<uint32_t>(i - 1) * batch;
      uint32_t count = std::min(batch, n - first);
      EXPECT_EQ(tight.sink.calls[i].first, m.head + first * m.record);
      EXPECT_EQ(tight.sink.calls[i].second, count * m.record);
    }
  }
}

TEST(MocVerify, RefusesBadArgumentsAndMalformedReferences) {
  CardSet set = make_finger(11, 30);
  Bytes probe = make_card(set);
  for (const Module& m : kModules) {
    SCOPED_TRACE(m.name);
    Bytes ref = reference_of(m, set);
    uint16_t record[QMX_MOC_RECORD_WORDS] = {};
    uint8_t decision = 0;
    Work work(m.verify_work);
    auto run = [&](const Bytes& r, const Bytes& p, uint32_t level, uint8_t* d, uint32_t size) {
      return m.verify(work.data(), size, r.data(), p.data(), static_cast<uint32_t>(p.size()), record, level, d, 0,
                      nullptr);
    };
    EXPECT_EQ(run(ref, probe, 0, &decision, m.verify_work), QMX_MOC_BAD_LEVEL);
    EXPECT_EQ(run(ref, probe, 13, &decision, m.verify_work), QMX_MOC_BAD_LEVEL);
    EXPECT_EQ(run(ref, probe, 0, nullptr, m.verify_work), 0);  // no decision asked, no level needed
    EXPECT_EQ(run(ref, probe, 12, &decision, m.verify_work - 1), QMX_MOC_WORK_TOO_SMALL);
    EXPECT_EQ(run(ref, probe, 12, &decision, m.verify_work), 0);
    EXPECT_EQ(run(ref, Bytes{0x7F, 0x2E, 0x00}, 1, &decision, m.verify_work), 4);

    // A record claiming 5 neighbours with 4 bits set.
    Bytes bad = ref;
    uint8_t* rec = bad.data() + m.head;
    rec[0] = 5;
    uint8_t* set_bits = rec + 1 + (m.record == 33 ? 24 : 20);
    std::memset(set_bits, 0, m.record == 33 ? 8 : 6);
    set_bits[0] = 0x1E;
    EXPECT_EQ(run(bad, probe, 1, &decision, m.verify_work), QMX_MOC_BAD_REFERENCE);
    set_bits[0] = 0x3E;
    EXPECT_EQ(run(bad, probe, 1, &decision, m.verify_work), 0);
    // A neighbour that is not one of the template's minutiae.
    set_bits[0] = 0x1E;
    set_bits[3] = 0x80;  // minutia 31 of a 30-minutiae template
    EXPECT_EQ(run(bad, probe, 1, &decision, m.verify_work), QMX_MOC_BAD_REFERENCE);
    // More minutiae than the module keeps.
    Bytes many = ref;
    many[0] = static_cast<uint8_t>(m.max_minutiae + 1);
    many.resize(m.head + m.record * (m.max_minutiae + 1));
    EXPECT_EQ(run(many, probe, 1, &decision, m.verify_work), QMX_MOC_BAD_REFERENCE);
  }
  // The hd build accepts a work buffer the full build refuses.
  Bytes ref = reference_of(kMoc, set);
  EXPECT_EQ(verify(kHd, ref, probe, 0, 1, 1500).rc, 0);
  EXPECT_EQ(verify(kMoc, ref, probe, 0, 1, 1500).rc, QMX_MOC_WORK_TOO_SMALL);
  // A reference of 47 minutiae suits the hd build but not the hm one.
  CardSet forty_seven = make_finger(12, 47);
  ASSERT_EQ(forty_seven.size(), 47u);
  Bytes ref47 = reference_of(kHd, forty_seven);
  EXPECT_EQ(verify(kHd, ref47, make_card(forty_seven)).rc, 0);
  EXPECT_EQ(verify(kHm, ref47, make_card(forty_seven)).rc, QMX_MOC_BAD_REFERENCE);
}

TEST(MocVerify, GenuineTouchesVerifyWithTheirPose) {
  struct Case {
    int rotation;
    double dx, dy;
    uint32_t flags;
  } cases[] = {
      {0, 0, 0, 0},
      {8, 12, -7, 0},
      {-16, -9, 14, 0},
      {24, 5, 5, 0},
      {-28, 15, -12, 0},
      {64, 180, 20, QMX_MOC_WIDE_ROTATION},    // a quarter turn
      {-100, 120, 225, QMX_MOC_WIDE_ROTATION},  // about -140 degrees
  };
  for (const Module& m : kModules) {
    for (uint32_t finger = 1; finger <= 6; ++finger) {
      // The enrolled touch sees most of a 40-minutiae finger.
      Touch enrol_touch;
      enrol_touch.seed = finger;
      enrol_touch.window_x1 = 140;
      enrol_touch.window_y1 = 170;
      CardSet enrolled = fp::test::touch(make_finger(finger, 40), enrol_touch);
      Bytes ref = reference_of(m, enrolled);
      for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << m.name << " finger " << finger << " rotation " << c.rotation);
        Touch t;
        t.rotation = c.rotation;
        t.dx = c.dx;
        t.dy = c.dy;
        t.seed = finger * 31 + static_cast<uint32_t>(c.rotation & 255);
        CardSet probe = fp::test::touch(enrolled, t);
        Verified v = verify(m, ref, make_card(probe), c.flags | QMX_MOC_EXTRA, 12);
        ASSERT_EQ(v.rc, 0);
        EXPECT_EQ(v.decision, 1) << "score " << v.score();
        // The rotation within two steps; the pose turns about the card's
        // origin, so its residual over the finger grows by about 2.5 units
        // a step at 150 units out. Half a millimetre is a ridge period.
        EXPECT_LE(angle_error(v.pose.rotation, c.rotation), 2);
        EXPECT_LT(pose_residual(enrolled, t, v.pose), 5.0);
        EXPECT_EQ(v.record[2], 9);
        EXPECT_GE(v.record[4], 8);  // matched pairs
      }
    }
  }
}

TEST(MocVerify, RotationBeyondTheToleranceNeedsTheWideFlag) {
  CardSet enrolled = make_finger(21, 35);
  Touch t;
  t.rotation = 72;  // about 100 degrees
  t.dx = 150;
  t.dy = -30;
  CardSet probe = fp::test::touch(enrolled, t);
  for (const Module& m : kModules) {
    Bytes ref = reference_of(m, enrolled);
    EXPECT_EQ(verify(m, ref, make_card(probe), 0, 5).decision, 0) << m.name;
    EXPECT_EQ(verify(m, ref, make_card(probe), QMX_MOC_WIDE_ROTATION, 12).decision, 1) << m.name;
  }
}

TEST(MocVerify, UnrelatedFingersDoNotVerify) {
  for (const Module& m : kModules) {
    for (uint32_t finger = 1; finger <= 15; ++finger) {
      SCOPED_TRACE(testing::Message() << m.name << " finger " << finger);
      Bytes ref = reference_of(m, make_finger(finger, 40));
      Touch t;
      t.rotation = static_cast<int>(finger * 5 % 41) - 20;
      t.seed = finger + 500;
      CardSet other = fp::test::touch(make_finger(finger + 1000, 40), t);
      Verified v = verify(m, ref, make_card(other), QMX_MOC_EXTRA | (finger % 2 ? QMX_MOC_WIDE_ROTATION : 0), 4);
      EXPECT_EQ(v.rc, 0);
      EXPECT_EQ(v.decision, 0) << "score " << v.score();
    }
  }
}

TEST(MocVerify, IdenticalCardsMatchEveryMinutia) {
  CardSet set = make_finger(4, 30);
  for (const Module& m : kModules) {
    SCOPED_TRACE(m.name);
    Bytes ref = reference_of(m, set);
    Verified v = verify(m, ref, make_card(set), QMX_MOC_EXTRA, 12);
    EXPECT_EQ(v.decision, 1);
    // The small builds' pool of 416 pairs runs out before the last of 30
    // fully matching clusters; the full build's 614 hold them all.
    if (&m == &kMoc) {
      EXPECT_EQ(v.record[4], set.size());
    } else {
      EXPECT_GE(v.record[4], 20);
    }
    EXPECT_EQ(v.pose.rotation, 0);
    EXPECT_EQ(v.pose.dx, 0);
    EXPECT_EQ(v.pose.dy, 0);
    EXPECT_EQ(v.record[8], 0);  // no count difference
    // Without the flag, or without word 1 = 10, the record is not filled.
    Verified plain = verify(m, ref, make_card(set), 0, 12);
    EXPECT_EQ(plain.record[2], 0);
    EXPECT_EQ(plain.record[0], v.record[0]);
  }
}

TEST(MocVerify, DummyProbeScoresZeroInTheFullBuildOnly) {
  Bytes dummy;
  {
    Bytes a1;
    fp::test::tlv_append(&a1, 0x90, Bytes(lc_dummy_minutiae, lc_dummy_minutiae + LC_DUMMY_MINUTIAE_BYTES));
    Bytes root;
    fp::test::tlv_append(&root, 0xA1, a1);
    fp::test::tlv_append(&dummy, 0x7F2E, root);
  }
  // A reference enrolled from the dummy set itself would match it perfectly.
  Bytes ref = enroll(kMoc, dummy).sink.bytes;
  Verified v = verify(kMoc, ref, dummy, QMX_MOC_EXTRA, 1);
  EXPECT_EQ(v.rc, 0);
  EXPECT_EQ(v.score(), 0u);
  EXPECT_EQ(v.decision, 0);
  EXPECT_EQ(v.pose.rotation, 0);
  EXPECT_EQ(v.pose.dx, 0);
  EXPECT_EQ(verify(kHd, enroll(kHd, dummy).sink.bytes, dummy, 0, 1).decision, 1);
}

// Ridge-flow direction at a minutia, as the full build's second attempt
// describes it, in double precision: from the points 6 and 12 units ahead,
// the doubled angles of the minutiae within 25 units of the far point,
// weighted by 1 / distance to the near point; kept on the old angle's side.
int flow_angle(const CardSet& set, size_t i) {
  const double pi = 3.14159265358979323846;
  double a = set[i].angle * 2 * pi / 256;
  double nx = set[i].x + 6 * std::cos(a), ny = set[i].y + 6 * std::sin(a);
  double fx = set[i].x + 12 * std::cos(a), fy = set[i].y + 12 * std::sin(a);
  double c = 0, s = 0;
  for (const auto& o : set) {
    if (std::hypot(o.x - fx, o.y - fy) > 25) continue;
    double d = std::max(1.0, std::hypot(o.x - nx, o.y - ny));
    c += std::cos(2 * o.angle * 2 * pi / 256) / d;
    s += std::sin(2 * o.angle * 2 * pi / 256) / d;
  }
  int dir = static_cast<int>(std::lround(std::atan2(s, c) * 128 / pi / 2)) & 127;
  int diff = std::abs(((dir - set[i].angle) & 255) > 128 ? 256 - ((dir - set[i].angle) & 255) : (dir - set[i].angle) & 255);
  return diff <= 63 ? dir : (dir + 128) & 255;
}

// The enrolled card's extractor reported ridge-flow directions (and its
// proprietary block); the probe's reported minutia directions. Every probe
// minutia has a companion 12 units ahead turned by 32, which turns its
// flow some 16 away from its own angle: too far for the first attempt.
void ridge_flow_cards(CardSet* enrolled, CardSet* probe) {
  CardSet base = make_finger(31, 18, 110, 140, 22);
  const double pi = 3.14159265358979323846;
  probe->clear();
  for (const auto& m : base) {
    // 40 units in from the card's edges, so that no companion falls off.
    double a = m.angle * 2 * pi / 256;
    probe->push_back({m.x + 40, m.y + 40, m.angle});
    probe->push_back({static_cast<int>(std::lround(m.x + 40 + 12 * std::cos(a))),
                      static_cast<int>(std::lround(m.y + 40 + 12 * std::sin(a))), (m.angle + 32) & 255});
  }
  *enrolled = *probe;
  int moved = 0;
  for (size_t i = 0; i < probe->size(); ++i) {
    (*enrolled)[i].angle = flow_angle(*probe, i) / 4 * 4;
    (*enrolled)[i].extra = 0xF7;
    moved += angle_error(static_cast<uint8_t>((*enrolled)[i].angle), (*probe)[i].angle) > 8;
  }
  ASSERT_GT(moved, static_cast<int>(probe->size()) / 2);
}

TEST(MocVerify, SecondAttemptWithRidgeFlowAngles) {
  CardSet enrolled, probe;
  ridge_flow_cards(&enrolled, &probe);
  Verified full = verify(kMoc, reference_of(kMoc, enrolled), make_card(probe), 0, 12);
  Verified hd = verify(kHd, reference_of(kHd, enrolled), make_card(probe), 0, 12);
  // The first attempt stays below the retry limit (403); the retry clears
  // the strictest level.
  EXPECT_LT(hd.score(), 403u);
  EXPECT_EQ(full.decision, 1) << "score " << full.score();
  EXPECT_GT(full.score(), 2 * hd.score());
  // With the same proprietary state on both sides there is no retry.
  for (auto& m : enrolled) m.extra = -1;
  EXPECT_LT(verify(kMoc, reference_of(kMoc, enrolled), make_card(probe), 0, 12).score(), 403u);
}

// Kept neighbour lists serve each attempt with the lists of its own angles:
// lists filled by comparisons with other references (both attempts among
// them) give the outcome of a comparison without kept lists, also where the
// retry with ridge-flow angles wins.
TEST(MocVerify, KeptListsServeBothAttempts) {
  CardSet enrolled, probe;
  ridge_flow_cards(&enrolled, &probe);
  const Bytes card = make_card(probe);
  CardSet other = make_finger(8, 30, 110, 140, 22);
  for (auto& m : other) m.extra = 0xF7;  // the retry runs against it too
  const Bytes references[] = {reference_of(kMoc, other), reference_of(kMoc, probe), reference_of(kMoc, enrolled),
                              reference_of(kMoc, enrolled)};
  qmx_moc_probe_lists* lists = qmx_moc_probe_lists_create();
  ASSERT_NE(lists, nullptr);
  for (const Bytes& reference : references) {
    const Verified want = verify(kMoc, reference, card, QMX_MOC_EXTRA, 12);
    Verified got;
    Work work(kMoc.verify_work);
    got.rc = qmx_moc_verify_kept(work.data(), work.size(), reference.data(), card.data(),
                                 static_cast<uint32_t>(card.size()), got.record, 12, &got.decision, QMX_MOC_EXTRA,
                                 &got.pose, lists);
    ASSERT_EQ(got.rc, want.rc);
    for (uint32_t i = 0; i < QMX_MOC_RECORD_WORDS; ++i) EXPECT_EQ(got.record[i], want.record[i]) << "word " << i;
    EXPECT_EQ(got.decision, want.decision);
    EXPECT_TRUE(got.pose.rotation == want.pose.rotation && got.pose.dx == want.pose.dx &&
                got.pose.dy == want.pose.dy);
  }
  // The ridge-flow reference is matched by its retry.
  EXPECT_EQ(verify(kMoc, references[2], card, QMX_MOC_EXTRA, 12).decision, 1);
  qmx_moc_probe_lists_delete(lists);
}

TEST(MocVerify, ContextFitsAnUnalignedBufferOfTheStatedSize) {
  CardSet set = make_finger(40, 64, 200, 230, 6);
  for (const Module& m : kModules) {
    SCOPED_TRACE(m.name);
    Bytes ref = reference_of(m, set);
    for (uint32_t skew : {1u, 3u}) {
      Verified v = verify(m, ref, make_card(set), QMX_MOC_EXTRA, 12, 0, skew);
      EXPECT_EQ(v.rc, 0);
      EXPECT_EQ(v.decision, 1);
    }
  }
}

using V = lc_moc_full_variant;
using Core = lc_moc_core<V>;

// The pairing of probe minutia a with reference minutia b as a plain loop:
// every minutia of the reference tested for being b's neighbour, every
// neighbour paired, and only then the pairs counted and kept or rejected.
int plain_pairing(Core::context* ctx, const Core::reference& ref, uint32_t a, uint32_t b) {
  const lc_minutia& pa = ctx->probe[a];
  const lc_minutia& rb = ref.points[b];
  if (lc_angle_difference(static_cast<uint8_t>(rb.angle - pa.angle), ctx->rotation_estimate) > ctx->tolerance)
    return Core::cluster_rejected;
  if (ctx->probe_flag && ref.flag && std::abs((pa.extra & 15) - (rb.extra & 15)) > 1) return Core::cluster_rejected;
  const uint8_t* rec = ref.record(b);
  const uint8_t* set = rec + 1 + V::max_neighbours;
  uint8_t owner[V::max_neighbours], choice[V::max_neighbours], index[V::max_neighbours];
  uint32_t owner_err[V::max_neighbours];
  std::memset(owner, 255, sizeof owner);
  std::memset(choice, 255, sizeof choice);
  uint32_t t = 0;
  for (uint32_t j = 0; j < ref.count && t < rec[0]; ++j) {
    if (!(set[j / 8] & (1u << (j % 8)))) continue;
    const lc_minutia& rj = ref.points[j];
    const int32_t r_rel = rec[1 + t];
    const int32_t r_dist = lc_sqrt16_(static_cast<uint16_t>(Core::d2_of(rb, rj) & 0xFFFF));
    const uint8_t r_ang = static_cast<uint8_t>(rb.angle - rj.angle);
    index[t] = static_cast<uint8_t>(j);
    uint32_t best_slot = 255, best_err = 0xFFFFFFFFu;
    for (uint32_t seen = 0, pos = ctx->index[(static_cast<uint32_t>(r_rel - 8) & 255u) >> 3]; seen < ctx->near_count;
         ++seen, ++pos) {
      if (pos >= ctx->near_count) pos -= ctx->near_count;
      const Core::near_entry& e = ctx->near[pos];
      const int32_t dv = static_cast<int8_t>(static_cast<uint8_t>(e.reldir - r_rel));
      if (dv > 8 || dv < -15) break;
      if (dv < -8) continue;
      const int32_t x = std::abs(static_cast<int8_t>(static_cast<uint8_t>(e.angdiff - r_ang)));
      const int32_t z = std::abs(e.dist - r_dist);
      if (x > 8 || z > 2) continue;
      const uint32_t err = static_cast<uint32_t>(x * x + 2 * dv * dv + 4 * z * z);
      if (owner[pos] != 255 && owner_err[pos] <= err) continue;
      if (err < best_err) best_err = err, best_slot = pos;
    }
    if (best_slot != 255) {
      if (owner[best_slot] != 255) choice[owner[best_slot]] = 255;
      owner[best_slot] = static_cast<uint8_t>(t);
      owner_err[best_slot] = best_err;
      choice[t] = static_cast<uint8_t>(best_slot);
    }
    ++t;
  }
  uint32_t n = 0;
  for (uint32_t i = 0; i < t; ++i) n += choice[i] != 255;
  const uint32_t best = ctx->best_pack[a] >> Core::pool_offset_bits;
  if (n <= 1 || n <= best) return Core::cluster_rejected;
  if (ctx->pool_used + n > V::pool_pairs) {
    ctx->best_pack[a] = 0;
    return Core::cluster_pool_full;
  }
  const uint32_t offset = ctx->pool_used;
  for (uint32_t i = 0, k = offset; i < t; ++i)
    if (choice[i] != 255) ctx->pool[k++] = {ctx->near[choice[i]].index, index[i]};
  ctx->pool_used = static_cast<uint16_t>(offset + n);
  ctx->best_ref[a] = static_cast<uint8_t>(b);
  ctx->best_pack[a] = static_cast<uint16_t>((n << Core::pool_offset_bits) | offset);
  if (n < 6) return Core::cluster_kept_few;
  for (uint32_t i = 0; i < n; ++i)
    if (ctx->pool[offset + i].probe > a) ctx->suggested[ctx->pool[offset + i].probe] = ctx->pool[offset + i].ref;
  return Core::cluster_kept;
}

// The cluster matcher leaves a pairing early once its pairs so far and one
// for each neighbour to come cannot beat what the probe minutia already
// kept. Against the plain loop, for every probe minutia and reference
// minutia of genuine and impostor touches, with the probe minutia's best
// set from none to more pairs than most pairings reach (the stop's edge is
// a pairing that would reach exactly one more than the best): the same
// outcome and the same context, byte for byte.
TEST(MocClusters, PairingLeftEarlyOnlyWhenItsOutcomeIsARejection) {
  uint32_t kept = 0, rejected = 0;
  for (uint32_t finger = 1; finger <= 3; ++finger) {
    Touch enrol_touch;
    enrol_touch.seed = finger;
    const CardSet enrolled = fp::test::touch(make_finger(finger, 40), enrol_touch);
    const Bytes ref_bytes = reference_of(kMoc, enrolled);
    Core::reference ref;
    ASSERT_TRUE(Core::check_reference(ref_bytes.data(), &ref));
    for (const uint32_t probe_finger : {finger, finger + 10}) {
      Touch t;
      t.seed = 100 + probe_finger;
      t.rotation = 6;
      t.dx = 7;
      t.dy = -5;
      const Bytes card = make_card(fp::test::touch(make_finger(probe_finger, 40), t));
      auto ctx = std::make_unique<Core::context>();
      std::memset(ctx.get(), 0, sizeof(Core::context));
      uint32_t count = 0;
      int flag = 0;
      ASSERT_EQ(Core::read_card(card.data(), static_cast<uint32_t>(card.size()), V::probe_max, ctx->landing,
                                ctx->probe, &count, &flag),
                0);
      ctx->probe_count = static_cast<uint8_t>(count);
      ctx->probe_flag = static_cast<uint8_t>(flag ? 1 : 0);
      ctx->tolerance = 32;
      std::memset(ctx->suggested, 255, sizeof ctx->suggested);
      for (uint32_t a = 0; a < count; ++a) {
        Core::build_probe_list(ctx.get(), a);
        for (uint32_t best = 0; best <= 9; ++best) {
          for (uint32_t b = 0; b < ref.count; ++b) {
            ctx->best_pack[a] = static_cast<uint16_t>(best << Core::pool_offset_bits);
            ctx->pool_used = static_cast<uint16_t>(best == 9 ? V::pool_pairs - 4 : 0);
            Core::context want = *ctx, got = *ctx;
            const int rc_want = plain_pairing(&want, ref, a, b);
            const int rc_got = Core::lc_match_clusters(&got, ref, a, b);
            ASSERT_EQ(rc_got, rc_want) << "finger " << finger << " probe " << probe_finger << " a " << a << " b " << b
                                       << " best " << best;
            ASSERT_EQ(std::memcmp(&got, &want, sizeof want), 0) << "a " << a << " b " << b << " best " << best;
            ++(rc_want == Core::cluster_rejected ? rejected : kept);
          }
        }
      }
    }
  }
  // Both outcomes were met, not only rejections.
  EXPECT_GT(kept, 100u);
  EXPECT_GT(rejected, 100u);
}

// A probe minutia's neighbour list is its kept neighbours in the stable
// order of their relative direction (equal directions in the order they
// were kept), and index[j] is the first neighbour whose direction is 8 j or
// more. Against std::stable_sort and a count, on point sets drawn from a
// coarse lattice (many neighbours share a direction) and at random, with
// angles on the eighths' edges as often as off them.
TEST(MocClusters, NeighbourListIsTheStableOrderByDirection) {
  uint32_t state = 12345;
  auto draw = [&state](uint32_t n) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % n;
  };
  auto ctx = std::make_unique<Core::context>();
  uint32_t ties = 0, on_edge = 0, empty = 0;
  for (uint32_t trial = 0; trial < 120; ++trial) {
    std::memset(ctx.get(), 0, sizeof(Core::context));
    const uint32_t n = draw(V::probe_max + 1);
    const bool lattice = trial % 2 == 0;
    for (uint32_t i = 0; i < n; ++i) {
      lc_minutia& m = ctx->probe[i];
      m.x = static_cast<uint8_t>(lattice ? 6 * draw(14) : draw(256));
      m.y = static_cast<uint8_t>(lattice ? 6 * draw(14) : draw(256));
      m.angle = static_cast<uint8_t>(draw(2) ? 8 * draw(32) : draw(256));
      m.extra = static_cast<uint8_t>(draw(256));
    }
    ctx->probe_count = static_cast<uint8_t>(n);
    for (uint32_t i = 0; i < n; ++i) {
      Core::candidate kept[V::max_neighbours];
      const uint32_t k = Core::nearest(ctx->probe, n, i, kept);
      std::vector<Core::near_entry> want;
      for (uint32_t a = 0; a < k; ++a) {
        const lc_minutia& o = ctx->probe[kept[a].index];
        want.push_back({static_cast<uint8_t>(lc_sqrt16_(static_cast<uint16_t>(kept[a].d2))),
                        Core::relative_direction(ctx->probe[i], o), static_cast<uint8_t>(ctx->probe[i].angle - o.angle),
                        kept[a].index});
      }
      std::stable_sort(want.begin(), want.end(),
                       [](const Core::near_entry& l, const Core::near_entry& r) { return l.reldir < r.reldir; });
      Core::build_probe_list(ctx.get(), i);
      ASSERT_EQ(ctx->near_count, k) << "trial " << trial << " minutia " << i;
      for (uint32_t a = 0; a < k; ++a) {
        const Core::near_entry& got = ctx->near[a];
        ASSERT_TRUE(got.dist == want[a].dist && got.reldir == want[a].reldir && got.angdiff == want[a].angdiff &&
                    got.index == want[a].index)
            << "trial " << trial << " minutia " << i << " place " << a;
        if (a > 0) ties += want[a].reldir == want[a - 1].reldir;
        on_edge += want[a].reldir % 8 == 0;
      }
      empty += k == 0;
      for (uint32_t j = 0; j < 32; ++j) {
        uint32_t below = 0;
        for (const Core::near_entry& e : want) below += e.reldir < 8 * j;
        ASSERT_EQ(ctx->index[j], below) << "trial " << trial << " minutia " << i << " eighth " << j;
      }
    }
  }
  // The draws met equal directions, directions on an eighth's edge and
  // minutiae without neighbours.
  EXPECT_GT(ties, 100u);
  EXPECT_GT(on_edge, 100u);
  EXPECT_GT(empty, 0u);
}

TEST(MocDecision, ThresholdsByLevel) {
  const uint16_t expected[12] = {3, 31, 96, 124, 189, 217, 282, 310, 375, 403, 468, 496};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(lc_far_thresholds[i], expected[i]);
  for (const Module& m : kModules) {
    SCOPED_TRACE(m.name);
    uint8_t d = 7;
    EXPECT_EQ(m.decide(189, 5, &d), 0);
    EXPECT_EQ(d, 1);
    EXPECT_EQ(m.decide(189, 6, &d), 0);
    EXPECT_EQ(d, 0);
    for (uint32_t level = 1; level <= 12; ++level) {
      EXPECT_EQ(m.decide(expected[level - 1], level, &d), 0);
      EXPECT_EQ(d, 1);
      EXPECT_EQ(m.decide(expected[level - 1] - 1u, level, &d), 0);
      EXPECT_EQ(d, 0);
    }
    d = 7;
    EXPECT_EQ(m.decide(500, 0, &d), QMX_MOC_BAD_LEVEL);
    EXPECT_EQ(m.decide(500, 13, &d), QMX_MOC_BAD_LEVEL);
    EXPECT_EQ(d, 7);
    EXPECT_EQ(m.decide(500, 3, nullptr), QMX_MOC_BAD_LEVEL);
  }
}

}  // namespace
