// The algorithm library's log seam. Modules of the library, and the trusted
// application's wrapper over it, log through fp_log_printf; where the lines go
// is the hosting program's choice, made by filling in the sink: the trusted
// application hands them to its platform log, host tools and tests to a log
// of their own. Without a sink the lines are dropped.
#pragma once

extern "C" {

// Receives each finished line (at most 511 characters) as plain text.
using fp_log_sink = void (*)(const char* line);

// Fills in the sink (null: drop the lines).
void fp_log_set_sink(fp_log_sink sink);

// Formats into 512 bytes (longer text is cut) and hands the finished text to
// the sink, which never sees it as a format.
void fp_log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // extern "C"
