// The HAL library's results, each value named once. Most are the negated
// errno values the Android HAL conventions use; the others are the HAL's own
// outcomes of waits and captures. The trusted application's status words
// become these at the one boundary (fp_hal_status_from_ta, hal/ta_client),
// and these become the framework's FINGERPRINT_ERROR_* values at the other
// (fp_framework_error, hal/operations).
//
// Where a function gives one of these values a meaning of its own, its
// header says so.
#pragma once

#include <cstdint>

enum fp_hal_status : int32_t {
  FP_HAL_OK = 0,
  // The step did not happen, without a fault: CAPTURE_IMAGE took no image
  // (the finger left), post_enroll of a proxy whose start-up failed, a socket
  // transfer whose peer closed the connection.
  FP_HAL_NOT_DONE = 1,
  FP_HAL_POOR_IMAGE = 8,  // the captured image was rated too poor to use
  FP_HAL_NOT_YET = 11,    // a presence test is not met yet
  FP_HAL_HANGUP = 16,     // a socket reported only hang-up or an error
  // -EPERM: a call failed (transport, platform, JNI) or a tool control was
  // refused.
  FP_HAL_FAILED = -1,
  // ENOENT: the file, the session or the object asked for is not there (also
  // every operation of a proxy whose start-up failed).
  FP_HAL_UNAVAILABLE = -2,
  FP_HAL_CANCELLED = -4,          // EINTR: a wait was cancelled
  // EIO: a read, write, reply or removal failed; a sensor step of the
  // trusted application failed, or the stored data it reads or writes is
  // lost or damaged.
  FP_HAL_IO_ERROR = -5,
  FP_HAL_NO_MEMORY = -12,         // ENOMEM
  FP_HAL_NOT_PERMITTED = -13,     // EACCES: a caller the tool services do not accept
  FP_HAL_BUSY = -16,              // EBUSY: a tool's read while the framework's operation runs
  FP_HAL_NO_DEVICE = -19,         // ENODEV
  FP_HAL_INVALID_ARGUMENT = -22,  // EINVAL
  FP_HAL_NO_SPACE = -28,          // ENOSPC: no enrolment could be opened (the group is full)
  FP_HAL_IN_CALLBACK = -35,       // EDEADLK: called from within a notification
  FP_HAL_NOT_SUPPORTED = -38,     // ENOSYS
  FP_HAL_TIMED_OUT = -110,        // ETIMEDOUT: the enrolment's challenge has expired
  FP_HAL_FINGER_LOST = -151,      // the finger left before or during a capture
  // The HAL's own: the trusted application's -505 and -507 mean other
  // things and become other statuses (fp_hal_status_from_ta).
  FP_HAL_OUT_OF_SYNC = -505,      // a template transfer's remaining count disagrees
  FP_HAL_PIPE_ERROR = -507,       // the cancel pipe of the device node failed
  FP_HAL_STOPPED = -2016,         // a stop was requested
};

// The enumerator's name for logs ("FP_HAL_NO_MEMORY"), "unknown" for a value
// not named above.
const char* fp_hal_status_name(int32_t status);
