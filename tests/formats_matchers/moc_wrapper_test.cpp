// The in-memory match-on-card bridge: its writer's boundary, the enrolment
// then verification chain, and its allocations.
#include <gtest/gtest.h>

#include <vector>

#include "formats_matchers/qmx_moc_wrapper.h"
#include "moc_fixture.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every case expects 0 when offset + length is at most 2370 and 1 beyond it: 2290 + 80 = 2370 is
// taken, 2300 + 80 = 2380 is refused, and a zero length exactly at offset 2370 is still taken.
TEST(MocWrapper, WriterStopsAtTheTemplateEnd) {
  struct Case {
    uint16_t offset, length;
    int rc;
  } cases[] = {
      {2300, 80, 1}, {2290, 80, 0}, {0, 2370, 0}, {0, 2371, 1}, {2369, 1, 0}, {2370, 1, 1}, {2370, 0, 0}, {65535, 65535, 1},
  };
  for (const auto& c : cases) {
    // The 16 spare bytes past QMX_MOC_TEMPLATE_MAX start as 0xAA like the rest, so a write beyond
    // the template end would show up in the count below.
    Bytes buffer(QMX_MOC_TEMPLATE_MAX + 16, 0xAA);
    Bytes data(c.length, 0x55);
    EXPECT_EQ(qmx_moc_buffer_writer(buffer.data(), c.offset, data.data(), c.length), c.rc)
        << c.offset << " + " << c.length;
    size_t changed = 0;
    // Only the writer can put 0x55 into the buffer, so this counts the bytes it copied.
    for (uint8_t b : buffer) changed += b == 0x55;
    // An accepted write must copy exactly the requested number of bytes, no more and no fewer.
    EXPECT_EQ(changed, c.rc ? 0u : c.length);  // a refusal writes nothing
  }
}

TEST(MocWrapper, EnrolsThenVerifies) {
  fp::test::CardSet enrolled = fp::test::make_finger(5, 36);
  fp::test::Touch t;
  // The probe is the enrolled finger turned by 12 rotation steps and shifted by (9, -6), so the
  // pose found should come back near those values.
  t.rotation = 12;
  t.dx = 9;
  t.dy = -6;
  Bytes ref = fp::test::make_card(enrolled);
  Bytes probe = fp::test::make_card(fp::test::touch(enrolled, t));
  Bytes other = fp::test::make_card(fp::test::make_finger(77, 36));

  qmx_moc_pose pose{};
  // 9 is neither outcome, so a call that never sets the decision fails the check below.
  uint8_t decision = 9;
  // Word 1 carries QMX_MOC_RECORD_ASK into the call; the other words start at zero so that
  // anything the call fills in is visible.
  uint16_t record[QMX_MOC_RECORD_WORDS] = {0, QMX_MOC_RECORD_ASK, 0};
  // The bridge enrols the reference and verifies the probe against it in one call, at level 12
  // with flags 2.
  ASSERT_EQ(qmx_moc_enroll_verify(ref.data(), static_cast<uint32_t>(ref.size()), probe.data(),
                                  static_cast<uint32_t>(probe.size()), &pose, 12, &decision, record, 2),
            0);
  EXPECT_EQ(decision, 1);
  EXPECT_EQ(record[2], 9);
  // The int8_t cast takes the difference modulo 256 into -128..127, so the found rotation must lie
  // within 2 steps of the 12 applied.
  EXPECT_LE(std::abs(static_cast<int8_t>(pose.rotation - 12)), 2);

  // The same comparison done by hand through the module.
  struct Sink {
    Bytes bytes = Bytes(QMX_MOC_TEMPLATE_MAX);
  } sink;
  // One work area of QMX_MOC_VERIFY_WORK bytes serves the enrolment and then the verification,
  // which reads the template the enrolment left in the sink.
  Bytes work(QMX_MOC_VERIFY_WORK);
  uint32_t written = 0;
  // Enrolment hands each piece of the template to qmx_moc_buffer_writer, the writer checked in the
  // first test, and reports the byte count in written.
  ASSERT_EQ(qmx_moc_enroll(work.data(), QMX_MOC_ENROLL_WORK, ref.data(), static_cast<uint32_t>(ref.size()),
                           sink.bytes.data(), QMX_MOC_TEMPLATE_MAX, &written, qmx_moc_buffer_writer),
            0);
  uint16_t direct[QMX_MOC_RECORD_WORDS] = {0, QMX_MOC_RECORD_ASK, 0};
  qmx_moc_pose direct_pose{};
  // A null decision pointer is accepted here; the record and pose are compared with the bridge's
  // below.
  ASSERT_EQ(qmx_moc_verify(work.data(), QMX_MOC_VERIFY_WORK, sink.bytes.data(), probe.data(),
                           static_cast<uint32_t>(probe.size()), direct, 12, nullptr, 2, &direct_pose),
            0);
  // Identical record words and pose show the bridge gives the same outcome as this
  // enrol-then-verify pair at the same level and flags.
  for (uint32_t i = 0; i < QMX_MOC_RECORD_WORDS; ++i) EXPECT_EQ(record[i], direct[i]) << i;
  EXPECT_EQ(pose.rotation, direct_pose.rotation);
  EXPECT_EQ(pose.dx, direct_pose.dx);
  EXPECT_EQ(pose.dy, direct_pose.dy);

  // The simple form asks for nothing but the pose.
  qmx_moc_pose simple{};
  EXPECT_EQ(qmx_moc_enroll_verify_simple(ref.data(), static_cast<uint32_t>(ref.size()), probe.data(),
                                         static_cast<uint32_t>(probe.size()), &simple),
            0);
  // Only the rotation is compared for the simple form.
  EXPECT_EQ(simple.rotation, pose.rotation);
  // Pose and record may both be null; only the decision is asked for.
  EXPECT_EQ(qmx_moc_enroll_verify(ref.data(), static_cast<uint32_t>(ref.size()), other.data(),
                                  static_cast<uint32_t>(other.size()), nullptr, 4, &decision, nullptr, 0),
            0);
  // An impostor is still a successful call with code 0, told apart only by decision 0.
  EXPECT_EQ(decision, 0);
}

// One probe compared with many references keeps its neighbour lists between
// the comparisons: every outcome (code, record, pose, decision) is the one
// the stateless bridge gives, for references with and without the
// proprietary block (the second attempt with ridge-flow angles), at both
// rotation tolerances, and when the lists pass from one probe to another
// and back.
TEST(MocWrapper, KeptProbeListsGiveTheStatelessOutcomes) {
  using fp::test::CardSet;
  // Gives minutia i the extra value 60 + (13 i mod 90), e.g. 60, 73 and 86 for the first three, so
  // every extra lies between 60 and 149.
  auto with_extras = [](CardSet set) {
    for (size_t i = 0; i < set.size(); ++i) set[i].extra = static_cast<int>(60 + 13 * i % 90);
    return set;
  };
  const CardSet first = fp::test::make_finger(5, 36), second = fp::test::make_finger(21, 44);
  std::vector<Bytes> refs;
  // References alternate fingers (even k the first, odd k the second), only k = 2 and 3 carry
  // extras, and each has its own pose, e.g. k = 3 gives rotation 18 and shift (9, -12).
  for (int k = 0; k < 4; ++k) {
    fp::test::Touch t;
    t.rotation = 10 * k - 12;
    t.dx = 3 * k;
    t.dy = -4 * k;
    t.seed = 40u + static_cast<uint32_t>(k);
    const CardSet seen = fp::test::touch(k % 2 ? second : first, t);
    refs.push_back(fp::test::make_card(k < 2 ? seen : with_extras(seen)));
  }
  // A fifth reference from an unrelated finger.
  refs.push_back(fp::test::make_card(fp::test::make_finger(77, 30)));
  fp::test::Touch t;
  t.rotation = 6;
  t.seed = 9;
  // The third probe repeats the first, so the kept lists pass from the first finger to the second
  // and back.
  const Bytes probes[] = {fp::test::make_card(fp::test::touch(first, t)),
                          fp::test::make_card(with_extras(fp::test::touch(second, t))),
                          fp::test::make_card(fp::test::touch(first, t))};
  // One list object is kept across all 30 comparisons: 3 probes, 2 flag values, 5 references.
  qmx_moc_probe_lists* lists = qmx_moc_probe_lists_create();
  ASSERT_NE(lists, nullptr);
  int matched = 0;
  for (const Bytes& probe : probes) {
    for (uint32_t flags : {2u, 3u}) {
      for (const Bytes& ref : refs) {
        uint16_t want[QMX_MOC_RECORD_WORDS] = {0, QMX_MOC_RECORD_ASK, 0};
        uint16_t got[QMX_MOC_RECORD_WORDS] = {0, QMX_MOC_RECORD_ASK, 0};
        qmx_moc_pose want_pose{}, got_pose{};
        uint8_t want_decision = 9, got_decision = 9;
        const int want_rc = qmx_moc_enroll_verify(ref.data(), static_cast<uint32_t>(ref.size()), probe.data(),
                                                  static_cast<uint32_t>(probe.size()), &want_pose, 6, &want_decision,
                                                  want, flags);
        const int got_rc = qmx_moc_enroll_verify_kept(ref.data(), static_cast<uint32_t>(ref.size()), probe.data(),
                                                      static_cast<uint32_t>(probe.size()), &got_pose, 6, &got_decision,
                                                      got, flags, lists);
        // A differing return code ends the test at once, before outputs of different outcomes are
        // compared.
        ASSERT_EQ(got_rc, want_rc);
        for (uint32_t i = 0; i < QMX_MOC_RECORD_WORDS; ++i) EXPECT_EQ(got[i], want[i]) << "word " << i;
        EXPECT_EQ(got_decision, want_decision);
        EXPECT_EQ(got_pose.rotation, want_pose.rotation);
        EXPECT_EQ(got_pose.dx, want_pose.dx);
        EXPECT_EQ(got_pose.dy, want_pose.dy);
        // Counted from the stateless outcome; the check below needs at least one genuine match
        // among the 30.
        matched += want_decision == 1;
      }
    }
  }
  EXPECT_GT(matched, 0);  // the touches of a finger match its own references
  qmx_moc_probe_lists_delete(lists);
}

TEST(MocWrapper, FailuresComeFromTheFirstStepThatFails) {
  Bytes probe = fp::test::make_card(fp::test::make_finger(6, 20));
  // A short record that the enrolment rejects with code 4.
  Bytes no_minutiae = {0x7F, 0x2E, 0x03, 0x92, 0x01, 0x00};
  uint8_t decision = 0;
  // The enrolment fails first: the verification's bad level is never seen.
  EXPECT_EQ(qmx_moc_enroll_verify(no_minutiae.data(), static_cast<uint32_t>(no_minutiae.size()), probe.data(),
                                  static_cast<uint32_t>(probe.size()), nullptr, 13, &decision, nullptr, 0),
            4);
  // Valid cards on both sides, so the level 13 is what fails.
  EXPECT_EQ(qmx_moc_enroll_verify(probe.data(), static_cast<uint32_t>(probe.size()), probe.data(),
                                  static_cast<uint32_t>(probe.size()), nullptr, 13, &decision, nullptr, 0),
            QMX_MOC_BAD_LEVEL);
  // A bad probe gives 4 even at an accepted level.
  EXPECT_EQ(qmx_moc_enroll_verify(probe.data(), static_cast<uint32_t>(probe.size()), no_minutiae.data(),
                                  static_cast<uint32_t>(no_minutiae.size()), nullptr, 1, &decision, nullptr, 0),
            4);
  // Level 12 is accepted and 13 refused; a score of 500 at level 12 decides a match.
  EXPECT_EQ(qmx_moc_decision(500, 13, &decision), QMX_MOC_BAD_LEVEL);
  EXPECT_EQ(qmx_moc_decision(500, 12, &decision), 0);
  EXPECT_EQ(decision, 1);
}

TEST(MocWrapper, OutOfMemoryGivesNineAndLeaksNothing) {
  Bytes card = fp::test::make_card(fp::test::make_finger(7, 25));
  // Each run with an allocation made to fail must give 9, as the second lambda checks.
  int runs = fp::test::sweep_allocation_failures(
      [&] {
        // No pose, decision or record is asked for, so only the return code is observed.
        return qmx_moc_enroll_verify(card.data(), static_cast<uint32_t>(card.size()), card.data(),
                                     static_cast<uint32_t>(card.size()), nullptr, 0, nullptr, nullptr, 0);
      },
      [](int, int rc) { EXPECT_EQ(rc, 9); });
  EXPECT_EQ(runs, 2);  // the work area and the template buffer
}

}  // namespace
