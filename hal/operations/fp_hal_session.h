// The HAL session: everything one facade keeps besides its worker and its
// mutex, in one object that the facade owns and hands to its operation
// layer. A second facade in the same process (the HAL module's beside the
// JNI front end's) has a session of its own and shares none of this.
//
//   what                       who writes / reads
//   the running operation      the facade (installing a task, the task's
//   (fp_operation)             end), the tool services (whether the
//                              framework's operation runs), getMode
//   the stop request's origin  the facade's stop handshake; the flows'
//                              loops ask whether it ends them
//   the flows' memory          the capture step and the flows, on the
//   (fp_flow_memory)           worker (one flow at a time)
//   the proxy's link: the      the proxy (commands on the caller's thread
//   trusted-application        or the worker, one at a time under the
//   session and the template   facade's handshake)
//   store's throttle
#pragma once

#include <atomic>
#include <cstdint>

#include "fpTa_entryproxy.h"

// What the worker is doing for whom. Every task the facade or a tool
// service installs runs as one operation; the navigation loop is the
// default task between them.
enum class fp_operation : uint8_t {
  idle,            // nothing runs
  enrolling,       // the framework's enrolment
  authenticating,  // the framework's authentication
  removing,        // the framework's removal
  enumerating,     // the framework's enumeration
  detecting,       // the finger-detect test (JNI front end)
  navigating,      // the navigation loop
  tool,            // a tool service's task (capture, finger-detect test)
};
const char* fp_operation_name(fp_operation op);

// Who asks the running operation to stop: the framework (its cancel, any of
// its operations, which take the worker over) or a tool service.
enum class fp_stop_origin : uint8_t { framework, tool };

// Whether a stop of `origin` ends `op`. The framework's stop ends every
// operation. A tool's ends everything but the framework's removal and
// enumeration: they wait for no finger and finish on their own, and one cut
// short would leave the framework waiting for the rest of its answer.
bool fp_operation_stops_for(fp_operation op, fp_stop_origin origin);

// The flows' memory: what one capture, touch or authentication leaves for
// the next within the session.
struct fp_flow_memory {
  // For the duration of an enrolment.
  bool enrolling = false;
  // Added once to the next capture's style: FP_CAPTURE_WAIT_FINGER_UP after
  // an authentication's poor image, so that the same poor touch is not
  // taken again.
  int32_t extra_capture_style = 0;
  // Set after a reported non-match: the next low-quality capture of an
  // authentication is not reported as a dirty sensor.
  bool suppress_dirty = false;
  // The negated index field of the last non-matching identification.
  int32_t last_unmatch_flags = 0;
  // Time of the last match in the flows' clock, and whether there was one
  // (the template update rule).
  int64_t last_match_ms = 0;
  bool matched_before = false;
};

class fpHalSession {
 public:
  fpHalSession() = default;
  fpHalSession(const fpHalSession&) = delete;
  fpHalSession& operator=(const fpHalSession&) = delete;

  fp_operation operation() const { return operation_.load(); }
  void set_operation(fp_operation op) { operation_.store(op); }

  // Records who raised the stop that is about to go up; the facade's
  // handshake calls it before it raises the proxy's stop flag.
  void set_stop_origin(fp_stop_origin origin) { stop_origin_.store(origin); }
  fp_stop_origin stop_origin() const { return stop_origin_.load(); }
  // Whether a raised stop flag ends the running operation.
  bool stop_ends_running() const { return fp_operation_stops_for(operation(), stop_origin()); }

  fp_flow_memory& flows() { return flows_; }
  fpTaLink* ta_link() { return &ta_link_; }

 private:
  std::atomic<fp_operation> operation_{fp_operation::idle};
  std::atomic<fp_stop_origin> stop_origin_{fp_stop_origin::framework};
  fp_flow_memory flows_;
  fpTaLink ta_link_;
};
