// The x86 vector intrinsics (SSE2, part of every x86-64 target) for the
// library's inner loops, each of which keeps a plain loop for other targets
// (and for builds with QMX_NO_SIMD, the build option FP_SIMD=OFF).
//
// Secure-world code names the platform heap through macros (tee/heap_redirect.h);
// the intrinsics header declares an allocator of its own on top of the C
// library's, so it is read with the standard names.
#pragma once

#if defined(__SSE2__) && !defined(QMX_NO_SIMD)
#pragma push_macro("malloc")
#pragma push_macro("free")
#pragma push_macro("realloc")
#pragma push_macro("calloc")
#undef malloc
#undef free
#undef realloc
#undef calloc
#include <emmintrin.h>
#pragma pop_macro("calloc")
#pragma pop_macro("realloc")
#pragma pop_macro("free")
#pragma pop_macro("malloc")
#define QMX_SIMD_SSE2 1

#include <cstdint>

// All ones in the first n bytes (0..16) of a vector, zero in the rest: the
// lanes of a row's last, partly used block.
inline __m128i qmx_sse2_first_bytes(uint32_t n) {
  alignas(32) static constexpr uint8_t kWindow[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kWindow + 16 - n));
}
#endif
