// The platform trace facility (atrace) on the host: sections begin and end
// per thread when the HAL tag is enabled. Instead of the kernel's trace
// marker, sections are kept in memory while a capture runs, for tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#define ATRACE_TAG_HAL (1ull << 11)

extern std::atomic_bool atrace_is_ready;
extern std::atomic<uint64_t> atrace_enabled_tags;

// Reads the enabled tags from the trace property and marks the facility ready.
void atrace_setup();
void atrace_begin_body(const char* name);
void atrace_end_body();

// The trace property ("debug.atrace.tags.enableflags"): sets it and the live
// tags at once.
void atrace_set_enabled_tags(uint64_t tags);

struct AtraceEvent {
  uint64_t thread;   // the kernel thread id
  bool begin;        // false: an end
  std::string name;  // begins only
};
// Starts (clearing) or stops keeping sections.
void atrace_capture(bool on);
std::vector<AtraceEvent> atrace_captured();
