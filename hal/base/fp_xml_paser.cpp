/*
 * Pulls finger ids out of a settings stream line by line. Each line read with fgets is searched
 * for its first "fingerId=", and the quoted value after it is parsed as a signed decimal and
 * appended to the caller's array. A malformed value or a full array stops the reading, and the ids
 * already stored are kept.
 */
#include "fp_hal_status.h"
#include "fp_xml_paser.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fp_log.h"
#include "jni_util.h"

namespace {

constexpr const char* kKey = "fingerId=";
constexpr int kLineBytes = 1024;

enum class LineResult { kNone, kId, kError };

// Scans the value after "fingerId=": position 0 is the character right after
// the '='. The first '"' opens the value, the second ends it.
LineResult parse_value(const char* s, int32_t* out) {
  uint32_t value = 0;  // wrapping 32-bit arithmetic, as the ids are stored
  bool opened = false;
  bool negative = false;
  for (int pos = 0;; ++pos) {
    char c = s[pos];
    if (c == '"') {
      if (opened) {
        // The closing quote must come at position 3 or later: in "12" it is at 3, so the value
        // passes.
        if (pos <= 2) {
          FP_LOGE("fp_xml_paser  fid string too short:%s", s);
          return LineResult::kError;
        }
        *out = static_cast<int32_t>(negative ? 0u - value : value);
        return LineResult::kId;
      }
      opened = true;
    } else if (c >= '0' && c <= '9') {
      value = value * 10u + static_cast<uint32_t>(c - '0');
    } else if (c == '-') {
      // A minus sign is accepted only at position 1, right after the opening quote, as in "-37".
      if (pos != 1) {
        FP_LOGE("fp_xml_paser  invalid sign position");
        return LineResult::kError;
      }
      negative = true;
    } else {
      // Anything else ends the parse with an error, including the terminating NUL when no closing
      // quote came.
      FP_LOGE("fp_xml_paser  found invalid char");
      return LineResult::kError;
    }
    // This runs after the character is taken, so the closing quote may sit at position 15 at most,
    // leaving up to 14 characters between the quotes.
    if (pos >= 15) {
      FP_LOGE("fp_xml_paser  fid is too long");
      return LineResult::kError;
    }
  }
}

// Feeds one line; false when the reading must stop.
bool take_line(const char* line, int32_t* ids, int32_t capacity, int32_t* found) {
  const char* at = strstr(line, kKey);
  if (at == nullptr) return true;
  const char* rest = at + strlen(kKey);
  int32_t id = 0;
  if (parse_value(rest, &id) == LineResult::kError) {
    FP_LOGE("fp_xml_paser  parse fid line error:%s", rest);
    return false;
  }
  // An id with no room left stops the reading; the ids already stored stay counted.
  if (*found >= capacity) {
    FP_LOGE("fp_xml_paser  fid array is too short");
    return false;
  }
  ids[(*found)++] = id;
  return true;
}

}  // namespace

extern "C" {

int32_t get_fp_list_from_stream(FILE* stream, int32_t* ids, int32_t* count) {
  if (stream == nullptr || ids == nullptr || count == nullptr || *count <= 0) {
    FP_LOGE("fp_xml_paser   input para invalid");
    return FP_HAL_INVALID_ARGUMENT;
  }
  const int32_t capacity = *count;
  int32_t found = 0;
  char line[kLineBytes];
  // A line longer than kLineBytes - 1 arrives in pieces, and each piece is searched on its own.
  while (fgets(line, sizeof line, stream) != nullptr) {
    if (!take_line(line, ids, capacity, &found)) break;
  }
  *count = found;
  FP_LOGE("fp_xml_paser  get_fp_list_from_xml:array_size = %d, return value:%d", found, 0);
  // Returns 0 even when a bad id or a full array cut the reading short; *count tells how many ids
  // were stored.
  return 0;
}

int32_t get_fp_list_from_xml(const char* path, int32_t* ids, int32_t* count) {
  if (path == nullptr || ids == nullptr || count == nullptr || *count <= 0) {
    FP_LOGE("fp_xml_paser   input para invalid");
    return FP_HAL_INVALID_ARGUMENT;
  }
  FILE* f = fp_device_fopen(path, "r");
  if (f == nullptr) {
    FP_LOGE("fp_xml_paser   file open error:%s,err:%d", path, -errno);
    return FP_HAL_UNAVAILABLE;
  }
  int32_t rc = get_fp_list_from_stream(f, ids, count);
  fclose(f);
  return rc;
}

}  // extern "C"
