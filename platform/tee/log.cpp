/*
 * Keeps one process-wide log state behind a mutex. The mask filters each call, and a passing
 * message is formatted into a 120-byte buffer. It goes to stderr when FP_TEE_LOG was set at first
 * use, and into the capture ring only while recording is on. The state is created on first call
 * and never deleted.
 */
#include "tee/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace {

constexpr size_t kKeepLines = 8192;

struct Line {
  uint32_t level;
  std::string text;
};

struct LogState {
  std::mutex mu;
  // The mask starts at 0, so nothing is emitted until qsee_log_set_mask is called.
  uint32_t mask = 0;
  std::deque<Line> lines;
  bool record = false;
  bool to_stderr = getenv("FP_TEE_LOG") != nullptr;
};

LogState& state() {
  static LogState* s = new LogState;
  return *s;
}

}  // namespace

extern "C" void qsee_log(uint32_t level, const char* format, ...) {
  LogState& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // The lock is dropped while formatting, so a filtered-out call costs only the mask check.
    if ((level & s.mask) == 0) return;
  }
  char buf[QSEE_LOG_LINE_BYTES];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.to_stderr) fprintf(stderr, "[TEE] %s\n", buf);
  if (!s.record) return;
  // Drops the oldest line so the ring never exceeds 8192 lines.
  if (s.lines.size() == kKeepLines) s.lines.pop_front();
  s.lines.push_back(Line{level, buf});
}

extern "C" void qsee_log_set_mask(uint32_t mask) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.mask = mask;
}

extern "C" uint32_t qsee_log_get_mask(void) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.mask;
}

extern "C" void tee_log_record(int on) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.record = on != 0;
  if (!s.record) s.lines.clear();
}

extern "C" void tee_log_clear(void) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.lines.clear();
}

extern "C" size_t tee_log_count(void) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.lines.size();
}

extern "C" int tee_log_line(size_t i, char* out, size_t out_size) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (i >= s.lines.size()) return -1;
  // snprintf truncates to out_size and terminates. A null or empty out still returns the level.
  if (out != nullptr && out_size > 0) snprintf(out, out_size, "%s", s.lines[i].text.c_str());
  return static_cast<int>(s.lines[i].level);
}

extern "C" size_t tee_log_find(const char* needle) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  size_t n = 0;
  for (const Line& l : s.lines) {
    if (l.text.find(needle) != std::string::npos) ++n;
  }
  return n;
}
