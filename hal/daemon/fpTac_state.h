// Process-wide memory of the flows, shared by the capture step, the
// enrolment and the authentication. The flows run on the worker only; the
// values are atomic because two facades (a re-open) may overlap briefly.
#pragma once

#include <atomic>
#include <cstdint>

namespace fp_flow {

// 1 for the duration of an enrolment.
extern std::atomic<int32_t> enrolling;
// Added once to the next capture's style (1: wait for the lift first).
extern std::atomic<int32_t> extra_capture_style;
// Set after a reported non-match: the next low-quality capture of an
// authentication is not reported as a dirty sensor.
extern std::atomic<int32_t> suppress_dirty;
// The negated index field of the last non-matching identification.
extern std::atomic<int32_t> last_unmatch_flags;
// Time of the last match in the flows' clock, and whether there was one.
extern std::atomic<int64_t> last_match_ms;
extern std::atomic<bool> matched_before;

}  // namespace fp_flow
