/*
 * Keeps the trace tag state and an in-memory event capture. atrace_set_enabled_tags stores the
 * tags in both a private copy and the public atomic, and atrace_setup copies the private one back
 * and marks tracing ready. Begin and end events are recorded with the calling thread's id, only
 * between atrace_capture(true) and atrace_capture(false).
 */
#include "hidl/trace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

std::atomic_bool atrace_is_ready{false};
std::atomic<uint64_t> atrace_enabled_tags{0};

namespace {

std::atomic<uint64_t> gTraceProperty{0};

struct Capture {
  std::mutex mu;
  bool on = false;
  std::vector<AtraceEvent> events;
};

Capture& capture() {
  static Capture* c = new Capture;
  return *c;
}

void record(bool begin, const char* name) {
  Capture& c = capture();
  std::lock_guard<std::mutex> lock(c.mu);
  if (!c.on) return;
  // End events carry an empty name; pairing them with begins is left to whoever reads the events
  // by thread id.
  c.events.push_back(AtraceEvent{static_cast<uint64_t>(syscall(SYS_gettid)), begin, begin ? name : ""});
}

}  // namespace

void atrace_setup() {
  atrace_enabled_tags.store(gTraceProperty.load(std::memory_order_relaxed), std::memory_order_relaxed);
  // The release store pairs with an acquire load of the ready flag, so a reader that sees it set
  // also sees the tags stored above.
  atrace_is_ready.store(true, std::memory_order_release);
}

void atrace_begin_body(const char* name) { record(true, name); }

void atrace_end_body() { record(false, nullptr); }

void atrace_set_enabled_tags(uint64_t tags) {
  gTraceProperty.store(tags, std::memory_order_relaxed);
  atrace_enabled_tags.store(tags, std::memory_order_relaxed);
}

void atrace_capture(bool on) {
  Capture& c = capture();
  std::lock_guard<std::mutex> lock(c.mu);
  c.on = on;
  // Turning capture on starts from an empty list; turning it off keeps the events for
  // atrace_captured.
  if (on) c.events.clear();
}

std::vector<AtraceEvent> atrace_captured() {
  Capture& c = capture();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.events;
}
