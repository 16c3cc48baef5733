/*
 * Maps result codes, both the library's and the QMX ones, to the names of their constants for logs
 * and messages. Each listed constant must have a distinct value, since duplicate case labels do
 * not compile.
 */
#include "lib_result.h"

const char* lib_result_name(int32_t result) {
  switch (result) {
    case LIB_OK: return "LIB_OK";
    case LIB_ERR_UNSUPPORTED: return "LIB_ERR_UNSUPPORTED";
    case LIB_ERR_BAD_ARGUMENT: return "LIB_ERR_BAD_ARGUMENT";
    case LIB_ERR_BAD_FORMAT: return "LIB_ERR_BAD_FORMAT";
    case LIB_ERR_MALFORMED: return "LIB_ERR_MALFORMED";
    case LIB_ERR_UNREADABLE: return "LIB_ERR_UNREADABLE";
    case LIB_ERR_NOT_FOUND: return "LIB_ERR_NOT_FOUND";
    case LIB_ERR_LOWER_7: return "LIB_ERR_LOWER_7";
    case LIB_ERR_LOWER_8: return "LIB_ERR_LOWER_8";
    case LIB_ERR_NO_MEMORY: return "LIB_ERR_NO_MEMORY";
    case LIB_ERR_UNSUPPORTED_VERSION: return "LIB_ERR_UNSUPPORTED_VERSION";
    case LIB_ERR_BAD_SIZE: return "LIB_ERR_BAD_SIZE";
    case LIB_ERR_OTHER: return "LIB_ERR_OTHER";
    case LIB_ERR_INCOMPATIBLE: return "LIB_ERR_INCOMPATIBLE";
    case LIB_ERR_FULL: return "LIB_ERR_FULL";
    case QMX_EXPORT_TOO_FEW: return "QMX_EXPORT_TOO_FEW";
    case QMX_MOC_WORK_TOO_SMALL: return "QMX_MOC_WORK_TOO_SMALL";
    case QMX_MOC_CAPACITY_TOO_SMALL: return "QMX_MOC_CAPACITY_TOO_SMALL";
    case QMX_MOC_WRITER_FAILED: return "QMX_MOC_WRITER_FAILED";
    case QMX_MOC_BAD_REFERENCE: return "QMX_MOC_BAD_REFERENCE";
  }
  // Any value not listed, including a new code not yet added to the switch, reads as "unknown".
  return "unknown";
}
