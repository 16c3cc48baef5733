// The in-memory match-on-card bridge: its writer's boundary, the enrolment
// then verification chain, and its allocations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "formats/qmx_moc_wrapper.h"
#include "moc_fixture.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each case pairs an offset and a length with the return code the writer must give. Together the
// cases put the end of the template at byte 2370: 2290 + 80 reaches it exactly and is accepted,
// 2300 + 80 passes it and is refused, and a zero-length write at 2370 is still accepted. 65535 +
// 65535 checks that a sum past 16 bits is refused rather than wrapping back into range.
TEST(MocWrapper, WriterStopsAtTheTemplateEnd) {
  struct Case {
    uint16_t offset, length;
    int rc;
  } cases[] = {
      {2300, 80, 1}, {2290, 80, 0}, {0, 2370, 0}, {0, 2371, 1}, {2369, 1, 0}, {2370, 1, 1}, {2370, 0, 0}, {65535, 65535, 1},
  };
  for (const auto& c : cases) {
    // The buffer has 16 spare bytes past QMX_MOC_TEMPLATE_MAX, so a write that ran past the end
    // would still land in it and be counted. It is filled with 0xAA and the data with 0x55, so
    // counting 0x55 bytes gives exactly how many bytes the writer changed.
    Bytes buffer(QMX_MOC_TEMPLATE_MAX + 16, 0xAA);
    Bytes data(c.length, 0x55);
    EXPECT_EQ(qmx_moc_buffer_writer(buffer.data(), c.offset, data.data(), c.length), c.rc)
        << c.offset << " + " << c.length;
    size_t changed = 0;
    for (uint8_t b : buffer) changed += b == 0x55;
    // An accepted write must change exactly `length` bytes, so a short write or an overrun also
    // fails here.
    EXPECT_EQ(changed, c.rc ? 0u : c.length);  // a refusal writes nothing
  }
}

// A finger and a touch of it turned by 12 and moved by (9, -6) are made into cards. The combined
// call must accept the pair and report a rotation near 12, and its results must equal those of a
// separate enrolment followed by verification.
TEST(MocWrapper, EnrolsThenVerifies) {
  fp::test::CardSet enrolled = fp::test::make_finger(5, 36);
  fp::test::Touch t;
  t.rotation = 12;
  t.dx = 9;
  t.dy = -6;
  Bytes ref = fp::test::make_card(enrolled);
  Bytes probe = fp::test::make_card(fp::test::touch(enrolled, t));
  Bytes other = fp::test::make_card(fp::test::make_finger(77, 36));

  qmx_moc_pose pose{};
  // 9 is neither 0 nor 1, so a call that never writes the decision fails the check below.
  uint8_t decision = 9;
  // Slot 1 carries the ask word on input and the other slots start at zero; the manual run below
  // starts its record the same way, so the two records can be compared word for word.
  uint16_t record[QMX_MOC_RECORD_WORDS] = {0, QMX_MOC_RECORD_ASK, 0};
  ASSERT_EQ(qmx_moc_enroll_verify(ref.data(), static_cast<uint32_t>(ref.size()), probe.data(),
                                  static_cast<uint32_t>(probe.size()), &pose, 12, &decision, record, 2),
            0);
  EXPECT_EQ(decision, 1);
  EXPECT_EQ(record[2], 9);
  // The difference is cast to int8_t so it is taken modulo 256; a rotation of 10 gives -2 and
  // passes the tolerance of 2.
  EXPECT_LE(std::abs(static_cast<int8_t>(pose.rotation - 12)), 2);

  // The same comparison done by hand through the module.
  struct Sink {
    Bytes bytes = Bytes(QMX_MOC_TEMPLATE_MAX);
  } sink;
  // One work area is allocated at the verification size and passed to enrolment with the enrolment
  // size, then reused for verification.
  Bytes work(QMX_MOC_VERIFY_WORK);
  uint32_t written = 0;
  // Enrolment writes the template into the sink through qmx_moc_buffer_writer, the same writer
  // whose bounds the first test checks.
  ASSERT_EQ(qmx_moc_enroll(work.data(), QMX_MOC_ENROLL_WORK, ref.data(), static_cast<uint32_t>(ref.size()),
                           sink.bytes.data(), QMX_MOC_TEMPLATE_MAX, &written, qmx_moc_buffer_writer),
            0);
  uint16_t direct[QMX_MOC_RECORD_WORDS] = {0, QMX_MOC_RECORD_ASK, 0};
  qmx_moc_pose direct_pose{};
  // Level 12 and flags 2 match the combined call, so any difference in the record or the pose
  // comes from the combined path. No decision pointer is passed here.
  ASSERT_EQ(qmx_moc_verify(work.data(), QMX_MOC_VERIFY_WORK, sink.bytes.data(), probe.data(),
                           static_cast<uint32_t>(probe.size()), direct, 12, nullptr, 2, &direct_pose),
            0);
  for (uint32_t i = 0; i < QMX_MOC_RECORD_WORDS; ++i) EXPECT_EQ(record[i], direct[i]) << i;
  EXPECT_EQ(pose.rotation, direct_pose.rotation);
  EXPECT_EQ(pose.dx, direct_pose.dx);
  EXPECT_EQ(pose.dy, direct_pose.dy);

  // The simple form asks for nothing but the pose.
  qmx_moc_pose simple{};
  EXPECT_EQ(qmx_moc_enroll_verify_simple(ref.data(), static_cast<uint32_t>(ref.size()), probe.data(),
                                         static_cast<uint32_t>(probe.size()), &simple),
            0);
  EXPECT_EQ(simple.rotation, pose.rotation);
  // A different finger at level 4 must still return 0 and set the decision to 0, so a non-match is
  // not reported as an error.
  EXPECT_EQ(qmx_moc_enroll_verify(ref.data(), static_cast<uint32_t>(ref.size()), other.data(),
                                  static_cast<uint32_t>(other.size()), nullptr, 4, &decision, nullptr, 0),
            0);
  EXPECT_EQ(decision, 0);
}

TEST(MocWrapper, FailuresComeFromTheFirstStepThatFails) {
  Bytes probe = fp::test::make_card(fp::test::make_finger(6, 20));
  // A card without a minutiae object, the same bytes the compact card tests list as malformed.
  Bytes no_minutiae = {0x7F, 0x2E, 0x03, 0x92, 0x01, 0x00};
  uint8_t decision = 0;
  // The enrolment fails first: the verification's bad level is never seen.
  EXPECT_EQ(qmx_moc_enroll_verify(no_minutiae.data(), static_cast<uint32_t>(no_minutiae.size()), probe.data(),
                                  static_cast<uint32_t>(probe.size()), nullptr, 13, &decision, nullptr, 0),
            4);
  // Both cards are valid here, so level 13 is the only fault and gives QMX_MOC_BAD_LEVEL. Together
  // with the case above, this shows the level is checked only after enrolment has succeeded.
  EXPECT_EQ(qmx_moc_enroll_verify(probe.data(), static_cast<uint32_t>(probe.size()), probe.data(),
                                  static_cast<uint32_t>(probe.size()), nullptr, 13, &decision, nullptr, 0),
            QMX_MOC_BAD_LEVEL);
  // A bad probe at a valid level gives the same code 4 that a bad reference gives.
  EXPECT_EQ(qmx_moc_enroll_verify(probe.data(), static_cast<uint32_t>(probe.size()), no_minutiae.data(),
                                  static_cast<uint32_t>(no_minutiae.size()), nullptr, 1, &decision, nullptr, 0),
            4);
  // With the same score of 500, level 13 is refused and level 12 is accepted, so 12 is the highest
  // level taken.
  EXPECT_EQ(qmx_moc_decision(500, 13, &decision), QMX_MOC_BAD_LEVEL);
  EXPECT_EQ(qmx_moc_decision(500, 12, &decision), 0);
  EXPECT_EQ(decision, 1);
}

// The probe's lists made once give every comparison what making them in the
// comparison gives: genuine and impostor probes, a probe of many minutiae
// (pruned to 64), proprietary bytes on one side only (the second attempt,
// which makes its own lists with the ridge-flow angles) and every flag.
TEST(MocWrapper, PreparedProbeListsGiveTheComparisonsTheirOwnResults) {
  fp::test::CardSet finger = fp::test::make_finger(11, 40);
  fp::test::CardSet marked = finger;
  // Setting `extra` on every minutia gives the marked copy its proprietary bytes once it is made
  // into a card.
  for (auto& m : marked) m.extra = 120;
  fp::test::Touch t;
  t.rotation = -9;
  t.dx = 6;
  t.dy = 11;
  const Bytes probes[] = {
      fp::test::make_card(fp::test::touch(finger, t)),
      fp::test::make_card(fp::test::make_finger(12, 70, 200, 240, 6)),
      fp::test::make_card(fp::test::touch(marked, t)),
      fp::test::make_card(fp::test::make_finger(13, 3)),
  };
  const Bytes references[] = {fp::test::make_card(finger), fp::test::make_card(marked),
                              fp::test::make_card(fp::test::make_finger(14, 30))};
  int second_attempts = 0;
  for (const Bytes& probe : probes) {
    void* lists = nullptr;
    // The lists are made once per probe, reused for every reference and flag value, and freed
    // after the inner loops.
    ASSERT_EQ(qmx_moc_prepare(probe.data(), static_cast<uint32_t>(probe.size()), &lists), 0);
    for (const Bytes& ref : references) {
      // Values 0 to 3 cover both low flag bits in every combination.
      for (uint32_t flags = 0; flags < 4; ++flags) {
        uint16_t plain[QMX_MOC_RECORD_WORDS] = {0, QMX_MOC_RECORD_ASK, 0};
        uint16_t prepared[QMX_MOC_RECORD_WORDS] = {0, QMX_MOC_RECORD_ASK, 0};
        qmx_moc_pose plain_pose{}, prepared_pose{};
        // 7 is not a valid decision, so a call that skipped writing it would be caught by the
        // comparison with the other call.
        uint8_t plain_decision = 7, prepared_decision = 7;
        ASSERT_EQ(qmx_moc_enroll_verify(ref.data(), static_cast<uint32_t>(ref.size()), probe.data(),
                                        static_cast<uint32_t>(probe.size()), &plain_pose, 5, &plain_decision, plain,
                                        flags),
                  0);
        ASSERT_EQ(qmx_moc_enroll_verify_prepared(ref.data(), static_cast<uint32_t>(ref.size()), probe.data(),
                                                 static_cast<uint32_t>(probe.size()), lists, &prepared_pose, 5,
                                                 &prepared_decision, prepared, flags),
                  0);
        for (uint32_t i = 0; i < QMX_MOC_RECORD_WORDS; ++i) EXPECT_EQ(prepared[i], plain[i]) << i;
        EXPECT_EQ(prepared_decision, plain_decision);
        EXPECT_EQ(prepared_pose.rotation, plain_pose.rotation);
        EXPECT_EQ(prepared_pose.dx, plain_pose.dx);
        EXPECT_EQ(prepared_pose.dy, plain_pose.dy);
        // The `!=` is an exclusive or, true when exactly one side is the marked one. Counting
        // those comparisons with plain[0] below 403 shows the second attempt named in the comment
        // above was reached at least once.
        second_attempts += (&ref == &references[1]) != (&probe == &probes[2]) && plain[0] < 403;
      }
    }
    qmx_moc_free_lists(lists);
  }
  EXPECT_GT(second_attempts, 0);

  // Lists of another probe are not taken, whether it has another count of
  // minutiae or the same count at other places: each comparison gives what
  // plain verification gives.
  const Bytes same_count = fp::test::make_card(fp::test::make_finger(15, 40));
  // probes[3] has 3 minutiae; same_count has 40, as many as finger 11, but at other places.
  const Bytes* const strangers[] = {&probes[3], &same_count};
  for (const Bytes* stranger : strangers) {
    void* other = nullptr;
    ASSERT_EQ(qmx_moc_prepare(stranger->data(), static_cast<uint32_t>(stranger->size()), &other), 0);
    // references[0] is also used as a probe here, next to the genuine touch.
    for (const Bytes& probe : {references[0], probes[0]}) {
      uint16_t plain[QMX_MOC_RECORD_WORDS] = {0, QMX_MOC_RECORD_ASK, 0};
      uint16_t crossed[QMX_MOC_RECORD_WORDS] = {0, QMX_MOC_RECORD_ASK, 0};
      ASSERT_EQ(qmx_moc_enroll_verify(references[0].data(), static_cast<uint32_t>(references[0].size()),
                                      probe.data(), static_cast<uint32_t>(probe.size()), nullptr, 0, nullptr, plain,
                                      QMX_MOC_EXTRA),
                0);
      ASSERT_EQ(qmx_moc_enroll_verify_prepared(references[0].data(), static_cast<uint32_t>(references[0].size()),
                                               probe.data(), static_cast<uint32_t>(probe.size()), other, nullptr, 0,
                                               nullptr, crossed, QMX_MOC_EXTRA),
                0);
      // A score above zero keeps the equality below from passing only because both sides scored
      // nothing.
      EXPECT_GT(plain[0], 0);
      for (uint32_t i = 0; i < QMX_MOC_RECORD_WORDS; ++i) EXPECT_EQ(crossed[i], plain[i]) << i;
    }
    qmx_moc_free_lists(other);
  }

  // What the preparation refuses.
  Bytes no_minutiae = {0x7F, 0x2E, 0x03, 0x92, 0x01, 0x00};
  int stale = 0;
  // The pointer starts at a local value, so the next check proves a failed preparation writes
  // nullptr instead of leaving the old pointer.
  void* lists = &stale;
  EXPECT_EQ(qmx_moc_prepare(no_minutiae.data(), static_cast<uint32_t>(no_minutiae.size()), &lists), 4);
  EXPECT_EQ(lists, nullptr);
  EXPECT_EQ(qmx_moc_prepare(probes[0].data(), static_cast<uint32_t>(probes[0].size()), nullptr), 1);
  Bytes work(QMX_MOC_VERIFY_WORK), buffer(QMX_MOC_PROBE_LISTS_BYTES);
  // Both caller-supplied buffers are tried one byte short, and either shortfall gives
  // QMX_MOC_WORK_TOO_SMALL.
  EXPECT_EQ(qmx_moc_prepare_probe(work.data(), QMX_MOC_VERIFY_WORK - 1, probes[0].data(),
                                  static_cast<uint32_t>(probes[0].size()), buffer.data(), QMX_MOC_PROBE_LISTS_BYTES),
            QMX_MOC_WORK_TOO_SMALL);
  EXPECT_EQ(qmx_moc_prepare_probe(work.data(), QMX_MOC_VERIFY_WORK, probes[0].data(),
                                  static_cast<uint32_t>(probes[0].size()), buffer.data(),
                                  QMX_MOC_PROBE_LISTS_BYTES - 1),
            QMX_MOC_WORK_TOO_SMALL);
}

TEST(MocWrapper, OutOfMemoryGivesNineAndLeaksNothing) {
  Bytes card = fp::test::make_card(fp::test::make_finger(7, 25));
  // Each run fails one allocation in turn. The same card serves as reference and probe, and no
  // output is requested, so any nonzero code comes only from the failed allocation.
  int runs = fp::test::sweep_allocation_failures(
      [&] {
        return qmx_moc_enroll_verify(card.data(), static_cast<uint32_t>(card.size()), card.data(),
                                     static_cast<uint32_t>(card.size()), nullptr, 0, nullptr, nullptr, 0);
      },
      [](int, int rc) { EXPECT_EQ(rc, 9); });
  EXPECT_EQ(runs, 2);  // the work area and the template buffer

  void* lists = nullptr;
  runs = fp::test::sweep_allocation_failures(
      [&] {
        // The lists are freed inside the run, so a run that succeeds does not leak them. On
        // failure the check relies on qmx_moc_prepare having written nullptr itself.
        int rc = qmx_moc_prepare(card.data(), static_cast<uint32_t>(card.size()), &lists);
        qmx_moc_free_lists(lists);
        return rc;
      },
      [&](int, int rc) {
        EXPECT_EQ(rc, 9);
        EXPECT_EQ(lists, nullptr);
      });
  EXPECT_EQ(runs, 2);  // the work area and the lists
}

}  // namespace
