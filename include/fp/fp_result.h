// Results that cross the world boundary: the status word of every reply of the
// trusted application, and the result fields of the ENROLL_IMG and
// AUTHENTICATE reply records (fp_lib_data.h). The HAL, the tools and stored
// logs read these numbers, so every value stays as it is; each is named once
// here. Where one function gives a value a meaning of its own, that
// function's header says so.
#pragma once

#include <cstdint>

// The status word of a reply: what the command's handler returns. The command
// layer's own codes are -501 to -513 (and, per command, 1, 8 and -4); the codes
// of the secure-file layer, the sensor driver and the algorithm wrapper pass
// through unchanged where a handler returns a callee's result, so they are
// named here as well. The algorithm library's own codes (small positive
// numbers) are named with the library; the wrapper passes some of them on.
enum fp_ta_status : int32_t {
  FP_TA_OK = 0,
  FP_TA_CAPTURE_FAILED = 1,  // CAPTURE_IMAGE: the sensor gave no image
  FP_ALGO_ERR_NO_MEMORY = 6,  // algorithm wrapper: no memory for a packed template
  FP_TA_POOR_IMAGE = 8,       // CAPTURE_IMAGE, INJECT: quality or coverage below the configured minimum
  FP_ALGO_ERR_SESSION = 9,    // algorithm wrapper: an open enrolment session could not be ended

  // Codes of the layers below the command layer (errno-like numbers).
  FP_TA_ERR_FAILED = -1,             // a platform, SPI or secure-file call failed; at the channel: a
                                     // declared payload length above 0x40000
  FP_TA_ERR_MISMATCH = -2,           // what came is not what was expected: a short file read, a key
                                     // from another sender, a sensor id missing from the device table
  FP_TA_ERR_NO_FINGER = -3,          // the finger left while the sensor worked
  FP_TA_ERR_INTERRUPTED = -4,        // sensor: arming or capture did not complete; AUTHENTICATE: the
                                     // winning candidate maps to no database slot
  FP_TA_ERR_IO = -5,                 // file service or sensor read-out failed, unknown sensor id
  FP_TA_ERR_BAD_FILE = -9,           // secure file: shorter than it says, or not protected
  FP_TA_ERR_NOT_SETTLED = -11,       // sensor: sleep not settled yet
  FP_TA_ERR_OUT_OF_MEMORY = -12,     // a lower layer (sensor, secure file, marks) found no memory
  FP_TA_ERR_FAULT = -14,             // secure file: crypto failed, a short write, size unknown
  FP_TA_ERR_NO_FILE = -17,           // secure file: cannot be opened
  FP_TA_ERR_BAD_ARGUMENT = -22,      // a lower layer refused an argument
  FP_TA_ERR_UNKNOWN_PROPERTY = -25,  // sensor: no such property
  FP_TA_ERR_NO_SPACE = -28,          // secure file: a container smaller than its header; no such slot
  FP_TA_ERR_NO_FRAME_BUFFER = -105,  // sensor: the frame has no buffer to read into
  FP_TA_ERR_CALIBRATION = -150,      // sensor: calibration not good
  FP_TA_ERR_FINGER_LOST = -151,      // sensor: no finger after a capture

  // The command layer's own codes.
  FP_TA_ERR_BAD_PARAM = -501,      // bad parameter or token, no database, unknown register
  FP_TA_ERR_EXPIRED = -502,        // token challenge expired
  FP_TA_ERR_NO_MEMORY = -504,      // the command layer found no memory
  FP_TA_ERR_COUNT = -505,          // finger count unavailable, or the group already holds 5 fingers
  FP_TA_ERR_DB_FULL = -506,        // database full
  FP_TA_ERR_STORE = -507,          // HMAC, packing or secure-file failure while storing or signing
  FP_TA_ERR_NOT_FOUND = -509,      // no stored template, finger id unknown
  FP_TA_ERR_SENSOR = -510,         // sensor failure: module open, wait for finger, check-board test
  FP_TA_ERR_CONFIG_EXISTS = -511,  // configuration record already exists
  FP_TA_ERR_UNKNOWN_CMD = -512,    // unknown command id
  FP_TA_ERR_RELEASE = -513,        // algorithm release or interface version other than built for

  // The algorithm wrapper's own codes.
  FP_ALGO_ERR_ENROL_START = -40951,   // the enrolment could not start
  FP_ALGO_ERR_PACK = -40952,          // a template could not be packed
  FP_ALGO_ERR_ENROL_FINISH = -40953,  // the enrolment could not be finished
  FP_ALGO_ERR_BAD_TEMPLATE = -40954,  // a stored template whose dense ridge images (part 'R') are malformed
};

inline const char* fp_ta_status_name(int32_t status) {
  switch (status) {
    case FP_TA_OK: return "FP_TA_OK";
    case FP_TA_CAPTURE_FAILED: return "FP_TA_CAPTURE_FAILED";
    case FP_ALGO_ERR_NO_MEMORY: return "FP_ALGO_ERR_NO_MEMORY";
    case FP_TA_POOR_IMAGE: return "FP_TA_POOR_IMAGE";
    case FP_ALGO_ERR_SESSION: return "FP_ALGO_ERR_SESSION";
    case FP_TA_ERR_FAILED: return "FP_TA_ERR_FAILED";
    case FP_TA_ERR_MISMATCH: return "FP_TA_ERR_MISMATCH";
    case FP_TA_ERR_NO_FINGER: return "FP_TA_ERR_NO_FINGER";
    case FP_TA_ERR_INTERRUPTED: return "FP_TA_ERR_INTERRUPTED";
    case FP_TA_ERR_IO: return "FP_TA_ERR_IO";
    case FP_TA_ERR_BAD_FILE: return "FP_TA_ERR_BAD_FILE";
    case FP_TA_ERR_NOT_SETTLED: return "FP_TA_ERR_NOT_SETTLED";
    case FP_TA_ERR_OUT_OF_MEMORY: return "FP_TA_ERR_OUT_OF_MEMORY";
    case FP_TA_ERR_FAULT: return "FP_TA_ERR_FAULT";
    case FP_TA_ERR_NO_FILE: return "FP_TA_ERR_NO_FILE";
    case FP_TA_ERR_BAD_ARGUMENT: return "FP_TA_ERR_BAD_ARGUMENT";
    case FP_TA_ERR_UNKNOWN_PROPERTY: return "FP_TA_ERR_UNKNOWN_PROPERTY";
    case FP_TA_ERR_NO_SPACE: return "FP_TA_ERR_NO_SPACE";
    case FP_TA_ERR_NO_FRAME_BUFFER: return "FP_TA_ERR_NO_FRAME_BUFFER";
    case FP_TA_ERR_CALIBRATION: return "FP_TA_ERR_CALIBRATION";
    case FP_TA_ERR_FINGER_LOST: return "FP_TA_ERR_FINGER_LOST";
    case FP_TA_ERR_BAD_PARAM: return "FP_TA_ERR_BAD_PARAM";
    case FP_TA_ERR_EXPIRED: return "FP_TA_ERR_EXPIRED";
    case FP_TA_ERR_NO_MEMORY: return "FP_TA_ERR_NO_MEMORY";
    case FP_TA_ERR_COUNT: return "FP_TA_ERR_COUNT";
    case FP_TA_ERR_DB_FULL: return "FP_TA_ERR_DB_FULL";
    case FP_TA_ERR_STORE: return "FP_TA_ERR_STORE";
    case FP_TA_ERR_NOT_FOUND: return "FP_TA_ERR_NOT_FOUND";
    case FP_TA_ERR_SENSOR: return "FP_TA_ERR_SENSOR";
    case FP_TA_ERR_CONFIG_EXISTS: return "FP_TA_ERR_CONFIG_EXISTS";
    case FP_TA_ERR_UNKNOWN_CMD: return "FP_TA_ERR_UNKNOWN_CMD";
    case FP_TA_ERR_RELEASE: return "FP_TA_ERR_RELEASE";
    case FP_ALGO_ERR_ENROL_START: return "FP_ALGO_ERR_ENROL_START";
    case FP_ALGO_ERR_PACK: return "FP_ALGO_ERR_PACK";
    case FP_ALGO_ERR_ENROL_FINISH: return "FP_ALGO_ERR_ENROL_FINISH";
    case FP_ALGO_ERR_BAD_TEMPLATE: return "FP_ALGO_ERR_BAD_TEMPLATE";
    default: return "unknown";
  }
}

// fp_lib_identify_data_t.result: the verdict of one AUTHENTICATE.
enum fp_identify_result : int32_t {
  FP_IDENTIFY_NO_MATCH = 0,
  FP_IDENTIFY_MATCH = 1,
  FP_IDENTIFY_MATCH_NO_UPDATE = 2,  // a match whose template must not be updated
  FP_IDENTIFY_NOT_FINGER = -2,
};

inline const char* fp_identify_result_name(int32_t result) {
  switch (result) {
    case FP_IDENTIFY_NO_MATCH: return "FP_IDENTIFY_NO_MATCH";
    case FP_IDENTIFY_MATCH: return "FP_IDENTIFY_MATCH";
    case FP_IDENTIFY_MATCH_NO_UPDATE: return "FP_IDENTIFY_MATCH_NO_UPDATE";
    case FP_IDENTIFY_NOT_FINGER: return "FP_IDENTIFY_NOT_FINGER";
    default: return "unknown";
  }
}

// Bits of the non-match flags. Without a match, fp_lib_identify_data_t.index
// carries them negated (index = -mask); UNMATCH is always set then.
enum fp_identify_error : int32_t {
  FP_IDENTIFY_ERROR_UNMATCH = 1,    // no candidate matched
  FP_IDENTIFY_ERROR_NONFINGER = 2,  // the classification found no finger
  FP_IDENTIFY_ERROR_PARTIAL = 4,    // the image's area is below the minimum
  FP_IDENTIFY_ERROR_DIRTY = 8,      // the image's quality is below the minimum
};

// The name of one flag bit.
inline const char* fp_identify_error_name(int32_t bit) {
  switch (bit) {
    case FP_IDENTIFY_ERROR_UNMATCH: return "FP_IDENTIFY_ERROR_UNMATCH";
    case FP_IDENTIFY_ERROR_NONFINGER: return "FP_IDENTIFY_ERROR_NONFINGER";
    case FP_IDENTIFY_ERROR_PARTIAL: return "FP_IDENTIFY_ERROR_PARTIAL";
    case FP_IDENTIFY_ERROR_DIRTY: return "FP_IDENTIFY_ERROR_DIRTY";
    default: return "unknown";
  }
}

// fp_lib_enroll_data_t.enroll_result: what became of one enrolment image. The
// algorithm wrapper keeps the same codes as the status of the last image it
// was given (NONE: nothing stood against the image).
enum fp_enrol_status : int32_t {
  FP_ENROL_STATUS_NONE = 0,              // the image was taken and the count advanced
  FP_ENROL_STATUS_TOO_CLOSE = 1,         // the library reported a near-duplicate image
  FP_ENROL_STATUS_WET = 2,               // the finger is too wet
  FP_ENROL_STATUS_ALREADY_ENROLLED = 3,  // the image belongs to a finger already enrolled
  FP_ENROL_STATUS_NO_FEEDBACK = 4,       // not taken, and the library gave no reason
  FP_ENROL_STATUS_LOW_QUALITY = 5,
  FP_ENROL_STATUS_LOW_AREA = 6,
};

inline const char* fp_enrol_status_name(int32_t status) {
  switch (status) {
    case FP_ENROL_STATUS_NONE: return "FP_ENROL_STATUS_NONE";
    case FP_ENROL_STATUS_TOO_CLOSE: return "FP_ENROL_STATUS_TOO_CLOSE";
    case FP_ENROL_STATUS_WET: return "FP_ENROL_STATUS_WET";
    case FP_ENROL_STATUS_ALREADY_ENROLLED: return "FP_ENROL_STATUS_ALREADY_ENROLLED";
    case FP_ENROL_STATUS_NO_FEEDBACK: return "FP_ENROL_STATUS_NO_FEEDBACK";
    case FP_ENROL_STATUS_LOW_QUALITY: return "FP_ENROL_STATUS_LOW_QUALITY";
    case FP_ENROL_STATUS_LOW_AREA: return "FP_ENROL_STATUS_LOW_AREA";
    default: return "unknown";
  }
}
