// Match-on-card matchers (object modules qmx_lc_moc, qmx_lc_moc_hd and
// qmx_lc_moc_hm): minutiae matchers small enough for a smart card.
//
// Enrolment turns a compact-card minutiae template (BER-TLV 7F2E) into a
// reference template that it streams out through the caller's writer;
// verification compares a compact-card probe with a reference using only the
// caller's work buffer. Matching works on local clusters: every minutia is
// described by the directions of its nearest neighbours, probe and reference
// clusters are paired, the pairs grown into one consistent set, and the score
// weighs the matched pairs and their consistency against the unmatched
// minutiae in the overlapping area. Nothing is allocated and nothing is kept
// between calls, but for the probe's neighbour lists that a caller comparing
// one probe with many references may keep (qmx_moc_verify_kept).
//
// The three modules share one implementation and differ in their limits:
//
//                         qmx_lc_moc     qmx_lc_moc_hd   qmx_lc_moc_hm
//   card reader           pruned to 64   first 64        first 46
//   reference minutiae    64             64              46
//   template head         258            258             186
//   neighbours / record   24 (33 bytes)  24 (33 bytes)   20 (27 bytes)
//   largest template      2370           2370            1428
//   enrolment work        1026           1026            954
//   verification work     2056           1464            1464
//   probe minutiae        64, pruned     first 46        first 46
//   pair pool             614            416             416
//   dummy-probe test, second attempt with ridge-flow angles, close pairs
//   counted outside       yes            no              no
//
// Reference template (the head, then one record per minutia):
//   0        n, number of minutiae
//   1        points of 4 bytes {x, y, angle, extra}, unused ones 0
//   head-1   1 when the enrolled card carried the proprietary block
//   head     records: k, k relative directions in ascending neighbour
//            order (the rest 0), then the set of neighbour indices, bit
//            (i mod 8) of byte (i div 8)
// Distances are not stored; verification recomputes them from the points.
//
// Conventions. Card coordinates are 0.1 mm; angles are 8-bit, measured from
// +x towards +y in card coordinates, as everywhere in the library. A pose
// {rotation, dx, dy} maps a reference point p onto the probe as R p + d with
// R = [cos -sin; sin cos].
//
// Signatures. The enrolment, verification and decision functions take their
// arguments in the order this module defines: verification is
// (work, size, reference, probe, probe length, extra-score record, level,
// decision, flags, pose). Callers with another order adapt to it; the
// in-memory bridge qmx_moc_enroll_verify (algo/foundation) does so. Work sizes are
// 32-bit so that a large buffer is never mistaken for a small one.
#pragma once

#include <cstdint>

#include "lib_result.h"

// Codes (besides 0 and the card reader's 4): QMX_MOC_BAD_LEVEL, and
// QMX_MOC_WORK_TOO_SMALL .. QMX_MOC_BAD_REFERENCE of lib_result.h.
constexpr int QMX_MOC_BAD_LEVEL = LIB_ERR_BAD_SIZE;

// Limits of qmx_lc_moc (the hd and hm limits are in the table above).
constexpr uint32_t QMX_MOC_MAX_MINUTIAE = 64;
constexpr uint32_t QMX_MOC_HEAD_BYTES = 258;
constexpr uint32_t QMX_MOC_RECORD_BYTES = 33;
constexpr uint32_t QMX_MOC_TEMPLATE_MAX = 2370;
constexpr uint32_t QMX_MOC_ENROLL_WORK = 1026;
constexpr uint32_t QMX_MOC_VERIFY_WORK = 2056;
constexpr uint32_t QMX_MOCHD_VERIFY_WORK = 1464;
constexpr uint32_t QMX_MOCHM_MAX_MINUTIAE = 46;
constexpr uint32_t QMX_MOCHM_HEAD_BYTES = 186;
constexpr uint32_t QMX_MOCHM_RECORD_BYTES = 27;
constexpr uint32_t QMX_MOCHM_TEMPLATE_MAX = 1428;
constexpr uint32_t QMX_MOCHM_ENROLL_WORK = 954;
constexpr uint32_t QMX_MOCHM_VERIFY_WORK = 1464;

// Extra-score record: uint16 words; the caller sets word 1 to 10 and word 2 to
// 0 to ask for it (verification flag 0x2). Word 0 is the score, word 2 the
// count of values (1 while armed, 9 when filled), words 3..10 the values.
constexpr uint32_t QMX_MOC_RECORD_WORDS = 11;
constexpr uint16_t QMX_MOC_RECORD_ASK = 10;

// Verification flags.
constexpr uint32_t QMX_MOC_WIDE_ROTATION = 0x1;  // rotation tolerance 128 instead of 32
constexpr uint32_t QMX_MOC_EXTRA = 0x2;          // fill an armed extra-score record

// Pose of the reference on the probe.
struct qmx_moc_pose {
  uint8_t rotation;  // 256 per turn
  int16_t dx;        // card units
  int16_t dy;
};

// The caller's writer: stores `length` bytes at `offset` of the reference
// template; 0 on success, anything else fails the enrolment (27).
typedef int (*qmx_moc_write_fn)(void* sink, uint16_t offset, const uint8_t* data, uint16_t length);

extern "C" {

// Score thresholds for false-accept levels 1..12.
extern const uint16_t lc_far_thresholds[12];

// Enrolment: 0 with *written = head + record bytes x n; 26 when the capacity
// is below the largest template (*written = that size); 25 when the work
// buffer is too small; 27 when the writer fails; the card reader's code (4
// for a card without minutiae).
int qmx_moc_enroll(void* work, uint32_t work_size, const uint8_t* card, uint32_t card_length, void* sink,
                   uint32_t capacity, uint32_t* written, qmx_moc_write_fn writer);
int qmx_mochd_enroll(void* work, uint32_t work_size, const uint8_t* card, uint32_t card_length, void* sink,
                     uint32_t capacity, uint32_t* written, qmx_moc_write_fn writer);
int qmx_mochm_enroll(void* work, uint32_t work_size, const uint8_t* card, uint32_t card_length, void* sink,
                     uint32_t capacity, uint32_t* written, qmx_moc_write_fn writer);

// Verification of a compact-card probe against a whole reference template
// (the head and n records). 0 with the score in record word 0 (when a record
// is given), the decision (when asked: 1 when the level's threshold is at
// most the score, else 0) and the pose; 14 when a decision is asked for and
// the level is outside 1..12; 25 when the work buffer is too small; 28 for a
// malformed reference; the card reader's code for a bad probe.
int qmx_moc_verify(void* work, uint32_t work_size, const uint8_t* reference, const uint8_t* probe,
                   uint32_t probe_length, uint16_t* record, uint32_t level, uint8_t* decision, uint32_t flags,
                   qmx_moc_pose* pose);
int qmx_mochd_verify(void* work, uint32_t work_size, const uint8_t* reference, const uint8_t* probe,
                     uint32_t probe_length, uint16_t* record, uint32_t level, uint8_t* decision, uint32_t flags,
                     qmx_moc_pose* pose);
int qmx_mochm_verify(void* work, uint32_t work_size, const uint8_t* reference, const uint8_t* probe,
                     uint32_t probe_length, uint16_t* record, uint32_t level, uint8_t* decision, uint32_t flags,
                     qmx_moc_pose* pose);

// The neighbour lists of one probe's minutiae, built as qmx_moc_verify_kept
// needs them and kept for its next comparisons of that probe: the same
// outcomes as qmx_moc_verify, with the lists built once per probe instead of
// once per reference. The lists hold for the probe minutiae they were built
// from (a probe with other minutiae starts them afresh). Create gives NULL
// without memory.
struct qmx_moc_probe_lists;
qmx_moc_probe_lists* qmx_moc_probe_lists_create(void);
void qmx_moc_probe_lists_delete(qmx_moc_probe_lists* lists);
// qmx_moc_verify keeping the probe's lists in `lists` (NULL: qmx_moc_verify).
int qmx_moc_verify_kept(void* work, uint32_t work_size, const uint8_t* reference, const uint8_t* probe,
                        uint32_t probe_length, uint16_t* record, uint32_t level, uint8_t* decision, uint32_t flags,
                        qmx_moc_pose* pose, qmx_moc_probe_lists* lists);

// 14 when the decision pointer is null or the level is outside 1..12; else 0
// with decision 1 when the score reaches the level's threshold, else 0.
int qmx_moc_decision_from_score(uint32_t score, uint32_t level, uint8_t* decision);
int qmx_mochd_decision_from_score(uint32_t score, uint32_t level, uint8_t* decision);
int qmx_mochm_decision_from_score(uint32_t score, uint32_t level, uint8_t* decision);

}  // extern "C"
