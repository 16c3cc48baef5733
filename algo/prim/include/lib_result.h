// Result codes of the algorithm library, each value named once.
//
// The values are fixed: stored records, the trusted application and the tests
// compare against them. A name says what the value usually means; where a
// function gives a value a meaning of its own, its header says so.
#pragma once

#include <cstdint>

enum lib_result : int32_t {
  LIB_OK = 0,
  LIB_ERR_UNSUPPORTED = 1,     // a type, feature or request the operation does not serve
  LIB_ERR_BAD_ARGUMENT = 2,    // a missing or out-of-range argument
  LIB_ERR_BAD_DATA = 3,        // a template, part or field that does not decode
  LIB_ERR_MALFORMED = 4,       // BER-TLV buffer (or card record) does not validate
  LIB_ERR_UNREADABLE = 5,      // a TLV element cannot be read
  LIB_ERR_NOT_FOUND = 6,       // a key, id or part that is not there
  LIB_ERR_NO_MEMORY = 9,       // scratch could not be had; nothing was written
  LIB_ERR_INCOMPATIBLE = 13,   // a resolution or version the operation cannot use
  LIB_ERR_BAD_SIZE = 14,       // a size does not fit (or a TLV parent is primitive)
  LIB_ERR_OTHER = 17,          // the operation could not finish (inconsistent data, no result)
  LIB_ERR_UNUSABLE = 18,       // an image or model the operation cannot use
  LIB_ERR_FULL = 19,           // no room for one more template
  QMX_EXPORT_TOO_FEW = 24,     // too few minutiae for the record asked for
  QMX_MOC_WORK_TOO_SMALL = 25,
  QMX_MOC_CAPACITY_TOO_SMALL = 26,
  QMX_MOC_WRITER_FAILED = 27,
  QMX_MOC_BAD_REFERENCE = 28,
};

// The enumerator's spelling for logs, "unknown" for a value not named above.
const char* lib_result_name(int32_t result);
