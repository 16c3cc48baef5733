// Result codes of the algorithm library, each value named once.
//
// The values are fixed: stored records, the trusted application and the tests
// compare against them. A name says what the value usually means; where a
// function gives a value a meaning of its own, its header says so. Codes of
// the lower layers reach the library's callers through qmx_result_code.
#pragma once

#include <cstdint>

enum lib_result : int32_t {
  LIB_OK = 0,
  LIB_ERR_UNSUPPORTED = 1,           // a type, resolution, feature or request the operation does not serve
  LIB_ERR_BAD_ARGUMENT = 2,          // a missing or out-of-range argument
  LIB_ERR_BAD_FORMAT = 3,            // a template, part or field that does not decode, or a part not there
  LIB_ERR_MALFORMED = 4,             // a bad header: BER-TLV buffer (or card record) does not validate
  LIB_ERR_UNREADABLE = 5,            // a TLV element cannot be read; a dummy template; a wrong resolution
  LIB_ERR_NOT_FOUND = 6,             // a key, id or item that is not there
  LIB_ERR_LOWER_7 = 7,               // only from qmx_result_code, for lower-layer code 2
  LIB_ERR_LOWER_8 = 8,               // only from qmx_result_code, for lower-layer code 16
  LIB_ERR_NO_MEMORY = 9,             // scratch could not be had; nothing was written
  LIB_ERR_UNSUPPORTED_VERSION = 13,  // a version (or resolution) the operation cannot use
  LIB_ERR_BAD_SIZE = 14,             // a bad parameter: a size that does not fit (or a TLV parent is primitive)
  LIB_ERR_OTHER = 17,                // the operation could not finish (inconsistent data, no result)
  LIB_ERR_INCOMPATIBLE = 18,         // a model or image size the operation cannot use
  LIB_ERR_FULL = 19,                 // the enrolment session (or multitemplate) has no room left
  QMX_EXPORT_TOO_FEW = 24,           // too few minutiae for the record asked for
  QMX_MOC_WORK_TOO_SMALL = 25,       // match-on-card: the work buffer is below the size needed
  QMX_MOC_CAPACITY_TOO_SMALL = 26,   // match-on-card: the template capacity is too small
  QMX_MOC_WRITER_FAILED = 27,        // match-on-card: the caller's template writer refused
  QMX_MOC_BAD_REFERENCE = 28,        // match-on-card: the reference template does not read
};

// The enumerator's spelling for logs, "unknown" for a value not named above.
const char* lib_result_name(int32_t result);
