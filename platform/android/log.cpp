/*
 * Every line goes through __android_log_write, which, under one mutex, prints it to stderr when
 * that copy is on and, while capture is on, appends it to a bounded deque. The print variants
 * first format into a stack buffer and then hand the text over. The capture functions read and
 * clear that deque under the same mutex, so a reader sees whole lines in write order. The shared
 * state is built on first use, and FP_ANDROID_LOG is read only then.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "android/log.h"
#include "android/log_capture.h"

namespace {

// Once the deque holds this many lines, each new line drops the oldest one first, so the count
// never goes above 16384.
constexpr size_t kKeepLines = 16384;

struct Line {
  int prio;
  std::string tag;
  std::string text;
};

// The one mutex guards all four fields, so switching capture or stderr never lands in the middle
// of a write.
struct LogState {
  std::mutex mu;
  std::deque<Line> lines;
  bool capture = false;
  bool to_stderr = true;
  LogState() {
    const char* env = getenv("FP_ANDROID_LOG");
    if (env != nullptr && strcmp(env, "0") == 0) to_stderr = false;
  }
};

// The function-local static is built once on the first call, with thread-safe initialisation, and
// is then kept for good.
LogState& state() {
  // Never destroyed: threads may still log while the process exits.
  static LogState* s = new LogState;
  return *s;
}

// Indexed by priority: 2 gives 'V', 6 gives 'E' and 8 gives 'S'. Priorities 0 and 1, and any value
// outside 0..8, give '?'.
char priority_letter(int prio) {
  static const char kLetters[] = "??VDIWEFS";
  return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? kLetters[prio] : '?';
}

}  // namespace

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
  if (tag == nullptr) tag = "";
  if (text == nullptr) text = "";
  LogState& s = state();
  // Building the line's strings or growing the deque can throw; the handler keeps that from
  // crossing the C boundary.
  try {
    std::lock_guard<std::mutex> lock(s.mu);
    // strnlen reads at most 4068 bytes, so a longer text is printed and kept cut to that length,
    // and no read goes past that point.
    const size_t length = strnlen(text, ANDROID_LOG_TEXT_BYTES);
    if (s.to_stderr) fprintf(stderr, "%c/%s: %.*s\n", priority_letter(prio), tag, static_cast<int>(length), text);
    // With capture off, the line is counted as written once the stderr step has run.
    if (!s.capture) return 1;
    if (s.lines.size() == kKeepLines) s.lines.pop_front();
    s.lines.push_back(Line{prio, tag, std::string(text, length)});
  } catch (...) {
    return -ENOMEM;  // out of memory: the line is lost, the caller goes on
  }
  return 1;
}

extern "C" int __android_log_vprint(int prio, const char* tag, const char* format, va_list ap) {
  // A null format logs an empty text under the given tag.
  if (format == nullptr) return __android_log_write(prio, tag, "");
  char buf[ANDROID_LOG_TEXT_BYTES + 1];
  // vsnprintf cuts the output to 4068 characters plus the terminator, which is the same limit
  // __android_log_write applies again.
  vsnprintf(buf, sizeof buf, format, ap);
  return __android_log_write(prio, tag, buf);
}

extern "C" int __android_log_print(int prio, const char* tag, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int rc = __android_log_vprint(prio, tag, format, ap);
  va_end(ap);
  return rc;
}

extern "C" void android_log_capture_enable(int on) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.capture = on != 0;
  if (!s.capture) s.lines.clear();
}

extern "C" void android_log_capture_clear(void) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.lines.clear();
}

extern "C" size_t android_log_capture_count(void) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.lines.size();
}

extern "C" int android_log_capture_line(size_t i, char* tag, size_t tag_size, char* text, size_t text_size) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (i >= s.lines.size()) return -1;
  const Line& l = s.lines[i];
  // snprintf cuts the copy to size - 1 bytes and always terminates it; a zero size leaves the
  // buffer untouched.
  if (tag != nullptr && tag_size > 0) snprintf(tag, tag_size, "%s", l.tag.c_str());
  if (text != nullptr && text_size > 0) snprintf(text, text_size, "%s", l.text.c_str());
  return l.prio;
}

extern "C" size_t android_log_capture_find(const char* tag, const char* needle) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  size_t n = 0;
  for (const Line& l : s.lines) {
    // The tag must match exactly. A null needle counts every line of that tag, and with both null
    // every kept line is counted.
    if (tag != nullptr && l.tag != tag) continue;
    if (needle == nullptr || l.text.find(needle) != std::string::npos) ++n;
  }
  return n;
}

extern "C" void android_log_set_stderr(int on) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.to_stderr = on != 0;
}
