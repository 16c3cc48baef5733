// The secure world's heap on the host.
//
// Every allocation of the trusted application and of the algorithm library
// reaches this heap (the algorithm code's malloc/free/realloc/calloc are
// redirected here, see heap_redirect.h). It keeps a live count, live and peak
// bytes, a list of live blocks for the leak report, and a switch that makes
// the n-th allocation from now fail, so out-of-memory paths can be walked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" {

void* tee_heap_malloc(size_t size);  // size 0 gives a unique pointer
void tee_heap_free(void* p);         // null is ignored
void* tee_heap_realloc(void* p, size_t size);
// Null when count exceeds SIZE_MAX / size (so a zero size with a non-zero count
// gives null); otherwise malloc(count * size), zero-filled.
void* tee_heap_calloc(size_t count, size_t size);

size_t tee_heap_live_count(void);
size_t tee_heap_live_bytes(void);
size_t tee_heap_peak_bytes(void);
void tee_heap_reset_peak(void);   // peak := live bytes
uint64_t tee_heap_alloc_calls(void);  // allocation attempts (malloc, calloc, growing realloc)

// Arms the failure switch: the n-th allocation attempt from now (n >= 1) fails
// once; n = 0 disarms. tee_heap_fail_pending() tells whether the armed failure
// has not happened yet (a sweep stops when the operation finished with it pending).
void tee_heap_fail_nth(uint64_t n);
// Every allocation attempt fails while on (for "no memory at all" cases).
void tee_heap_fail_all(int on);
int tee_heap_fail_pending(void);

// For code that must allocate with the C library's malloc (memory that a
// library frees with the C library's free): counts one allocation attempt
// here, so that the failure switch reaches it too. Returns 1 when the
// allocation may go ahead, 0 when it must fail. The block itself is not
// counted in the live or peak bytes.
int tee_heap_foreign_attempt(void);

// Writes one line per live block (serial, size) to `out` (may be null) and
// returns the number of live blocks.
size_t tee_heap_leak_report(FILE* out);
}
