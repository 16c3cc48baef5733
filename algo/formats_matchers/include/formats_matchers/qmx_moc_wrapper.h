// In-memory match-on-card comparison of two compact-card minutiae records:
// the reference card is enrolled into a match-on-card template held in a
// heap buffer, and the probe card is verified against it.
//
// The functions call the match-on-card module (qmx_lc_moc, algo/formats_matchers): a
// program that uses them links that object module too. They follow the
// module's own argument order, with pose, level, decision and score here in
// the order callers of this bridge use.
#pragma once

#include <cstdint>

#include "formats_matchers/qmx_lc_moc.h"

constexpr uint32_t QMX_MOC_WRAPPER_WORK = 2064;  // work area allocated per comparison

extern "C" {

// The writer that stores the template into a QMX_MOC_TEMPLATE_MAX-byte
// buffer: 1 (LIB_ERR_UNSUPPORTED; nothing written) when offset + length passes
// its end, else 0.
int qmx_moc_buffer_writer(void* buffer, uint16_t offset, const uint8_t* data, uint16_t length);

// Enrols the reference card, then verifies the probe card against it. 0, 9
// when the work area or the template buffer cannot be had, else the first
// non-zero code of the enrolment or verification. `score` is the
// verification's extra-score record (word 0 the score; words 1 and 2 arm the
// rest with flag 0x2) and may be null, as may the pose and the decision.
int qmx_moc_enroll_verify(const uint8_t* reference, uint32_t reference_length, const uint8_t* probe,
                          uint32_t probe_length, qmx_moc_pose* pose, uint32_t level, uint8_t* decision,
                          uint16_t* score, uint32_t flags);

// qmx_moc_enroll_verify verifying with qmx_moc_verify_kept: the probe's
// neighbour lists kept in `lists` (NULL: none kept) for its next comparisons.
int qmx_moc_enroll_verify_kept(const uint8_t* reference, uint32_t reference_length, const uint8_t* probe,
                               uint32_t probe_length, qmx_moc_pose* pose, uint32_t level, uint8_t* decision,
                               uint16_t* score, uint32_t flags, qmx_moc_probe_lists* lists);

// qmx_moc_enroll_verify with level 0, no decision, no score and flags 0.
int qmx_moc_enroll_verify_simple(const uint8_t* reference, uint32_t reference_length, const uint8_t* probe,
                                 uint32_t probe_length, qmx_moc_pose* pose);

// qmx_moc_decision_from_score; its code as a byte.
uint8_t qmx_moc_decision(uint32_t score, uint32_t level, uint8_t* decision);

}  // extern "C"
