// The target's vector intrinsics for the library's inner loops: SSE2 (part
// of every x86-64 target) or NEON (part of every 64-bit ARM target). Each
// kernel keeps a plain loop for other targets and for builds with
// QMX_NO_SIMD (the build option FP_SIMD=OFF), and every vector form computes
// its plain loop's bits.
//
// Kernels whose lanes do the same thing on both instruction sets are written
// once against the four 32-bit lane operations below (QMX_SIMD); the others
// keep one block per instruction set (QMX_SIMD_SSE2, QMX_SIMD_NEON).
//
// Secure-world code names the platform heap through macros (tee/heap_redirect.h);
// the intrinsics headers declare allocators of their own on top of the C
// library's, so they are read with the standard names.
#pragma once

#include <cstdint>

#if !defined(QMX_NO_SIMD) && (defined(__SSE2__) || (defined(__aarch64__) && defined(__ARM_NEON)))
#pragma push_macro("malloc")
#pragma push_macro("free")
#pragma push_macro("realloc")
#pragma push_macro("calloc")
#undef malloc
#undef free
#undef realloc
#undef calloc
#if defined(__SSE2__)
#include <emmintrin.h>
#define QMX_SIMD_SSE2 1
#else
#include <arm_neon.h>
#define QMX_SIMD_NEON 1
#endif
#pragma pop_macro("calloc")
#pragma pop_macro("realloc")
#pragma pop_macro("free")
#pragma pop_macro("malloc")
#define QMX_SIMD 1
#endif

#ifdef QMX_SIMD
// From entry 16 - n on, all ones in the first n bytes (0..16) of a vector and
// zero in the rest: the lanes of a row's last, partly used block.
alignas(32) inline constexpr uint8_t qmx_first_bytes_window[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
#endif

#ifdef QMX_SIMD_SSE2
inline __m128i qmx_sse2_first_bytes(uint32_t n) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(qmx_first_bytes_window + 16 - n));
}

// Four signed 32-bit lanes.
using qmx_i32x4 = __m128i;
inline qmx_i32x4 qmx_load_i32x4(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void qmx_store_i32x4(int32_t* p, qmx_i32x4 v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline qmx_i32x4 qmx_set1_i32x4(int32_t v) { return _mm_set1_epi32(v); }
// Lane t holds v_t.
inline qmx_i32x4 qmx_set_i32x4(int32_t v0, int32_t v1, int32_t v2, int32_t v3) { return _mm_setr_epi32(v0, v1, v2, v3); }
inline qmx_i32x4 qmx_add_i32x4(qmx_i32x4 a, qmx_i32x4 b) { return _mm_add_epi32(a, b); }
inline qmx_i32x4 qmx_sub_i32x4(qmx_i32x4 a, qmx_i32x4 b) { return _mm_sub_epi32(a, b); }
inline qmx_i32x4 qmx_and_i32x4(qmx_i32x4 a, qmx_i32x4 b) { return _mm_and_si128(a, b); }
inline qmx_i32x4 qmx_or_i32x4(qmx_i32x4 a, qmx_i32x4 b) { return _mm_or_si128(a, b); }
// Shifts by a constant: arithmetic (sign-filling) and logical (zero-filling).
template <int N>
inline qmx_i32x4 qmx_sra_i32x4(qmx_i32x4 a) {
  return _mm_srai_epi32(a, N);
}
template <int N>
inline qmx_i32x4 qmx_srl_i32x4(qmx_i32x4 a) {
  return _mm_srli_epi32(a, N);
}
// Arithmetic shift by a count known only where the call is inlined.
inline qmx_i32x4 qmx_sra_i32x4(qmx_i32x4 a, int n) { return _mm_srai_epi32(a, n); }
// The low 32 bits of each lane times C (the same for signed and unsigned
// lanes): the whole product wherever it fits in 32 bits.
template <int32_t C>
inline qmx_i32x4 qmx_mul_i32x4(qmx_i32x4 a) {
  const __m128i c = _mm_set1_epi32(C);
  const __m128i even = _mm_mul_epu32(a, c);
  const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), c);
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                            _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}
// All ones in the lanes where a lies outside [lo, hi], zero elsewhere.
inline qmx_i32x4 qmx_outside_i32x4(qmx_i32x4 a, qmx_i32x4 lo, qmx_i32x4 hi) {
  return _mm_or_si128(_mm_cmpgt_epi32(a, hi), _mm_cmplt_epi32(a, lo));
}
// All ones in the lanes where a < b.
inline qmx_i32x4 qmx_less_i32x4(qmx_i32x4 a, qmx_i32x4 b) { return _mm_cmplt_epi32(a, b); }
// a in the lanes where `take` is all ones, b where it is zero.
inline qmx_i32x4 qmx_select_i32x4(qmx_i32x4 take, qmx_i32x4 a, qmx_i32x4 b) {
  return _mm_or_si128(_mm_and_si128(take, a), _mm_andnot_si128(take, b));
}
// Whether every bit of every lane is zero.
inline bool qmx_none_i32x4(qmx_i32x4 a) { return _mm_movemask_epi8(_mm_cmpeq_epi32(a, _mm_setzero_si128())) == 0xFFFF; }
// Four rows r0 .. r3 of four values each become the four columns: lane t
// of r_s is row t's value s.
inline void qmx_transpose_i32x4(qmx_i32x4& r0, qmx_i32x4& r1, qmx_i32x4& r2, qmx_i32x4& r3) {
  const __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpacklo_epi32(r2, r3);
  const __m128i t2 = _mm_unpackhi_epi32(r0, r1), t3 = _mm_unpackhi_epi32(r2, r3);
  r0 = _mm_unpacklo_epi64(t0, t1);
  r1 = _mm_unpackhi_epi64(t0, t1);
  r2 = _mm_unpacklo_epi64(t2, t3);
  r3 = _mm_unpackhi_epi64(t2, t3);
}

// Four float lanes; each operation rounds as its scalar form does.
using qmx_f32x4 = __m128;
inline qmx_f32x4 qmx_load_f32x4(const float* p) { return _mm_loadu_ps(p); }
inline void qmx_store_f32x4(float* p, qmx_f32x4 v) { _mm_storeu_ps(p, v); }
inline qmx_f32x4 qmx_set1_f32x4(float v) { return _mm_set1_ps(v); }
inline qmx_f32x4 qmx_add_f32x4(qmx_f32x4 a, qmx_f32x4 b) { return _mm_add_ps(a, b); }
inline qmx_f32x4 qmx_mul_f32x4(qmx_f32x4 a, qmx_f32x4 b) { return _mm_mul_ps(a, b); }
#endif

#ifdef QMX_SIMD_NEON
inline uint8x16_t qmx_neon_first_bytes(uint32_t n) { return vld1q_u8(qmx_first_bytes_window + 16 - n); }

using qmx_i32x4 = int32x4_t;
inline qmx_i32x4 qmx_load_i32x4(const int32_t* p) { return vld1q_s32(p); }
inline void qmx_store_i32x4(int32_t* p, qmx_i32x4 v) { vst1q_s32(p, v); }
inline qmx_i32x4 qmx_set1_i32x4(int32_t v) { return vdupq_n_s32(v); }
inline qmx_i32x4 qmx_set_i32x4(int32_t v0, int32_t v1, int32_t v2, int32_t v3) {
  const int32_t v[4] = {v0, v1, v2, v3};
  return vld1q_s32(v);
}
inline qmx_i32x4 qmx_add_i32x4(qmx_i32x4 a, qmx_i32x4 b) { return vaddq_s32(a, b); }
inline qmx_i32x4 qmx_sub_i32x4(qmx_i32x4 a, qmx_i32x4 b) { return vsubq_s32(a, b); }
inline qmx_i32x4 qmx_and_i32x4(qmx_i32x4 a, qmx_i32x4 b) { return vandq_s32(a, b); }
inline qmx_i32x4 qmx_or_i32x4(qmx_i32x4 a, qmx_i32x4 b) { return vorrq_s32(a, b); }
template <int N>
inline qmx_i32x4 qmx_sra_i32x4(qmx_i32x4 a) {
  return vshrq_n_s32(a, N);
}
template <int N>
inline qmx_i32x4 qmx_srl_i32x4(qmx_i32x4 a) {
  return vreinterpretq_s32_u32(vshrq_n_u32(vreinterpretq_u32_s32(a), N));
}
inline qmx_i32x4 qmx_sra_i32x4(qmx_i32x4 a, int n) { return vshlq_s32(a, vdupq_n_s32(-n)); }
// NEON multiplies 32-bit lanes keeping the low 32 bits, as the SSE2 form
// assembles them.
template <int32_t C>
inline qmx_i32x4 qmx_mul_i32x4(qmx_i32x4 a) {
  return vreinterpretq_s32_u32(vmulq_n_u32(vreinterpretq_u32_s32(a), static_cast<uint32_t>(C)));
}
inline qmx_i32x4 qmx_outside_i32x4(qmx_i32x4 a, qmx_i32x4 lo, qmx_i32x4 hi) {
  return vreinterpretq_s32_u32(vorrq_u32(vcgtq_s32(a, hi), vcltq_s32(a, lo)));
}
inline qmx_i32x4 qmx_less_i32x4(qmx_i32x4 a, qmx_i32x4 b) { return vreinterpretq_s32_u32(vcltq_s32(a, b)); }
inline qmx_i32x4 qmx_select_i32x4(qmx_i32x4 take, qmx_i32x4 a, qmx_i32x4 b) {
  return vbslq_s32(vreinterpretq_u32_s32(take), a, b);
}
inline bool qmx_none_i32x4(qmx_i32x4 a) { return vmaxvq_u32(vreinterpretq_u32_s32(a)) == 0; }
inline void qmx_transpose_i32x4(qmx_i32x4& r0, qmx_i32x4& r1, qmx_i32x4& r2, qmx_i32x4& r3) {
  const int32x4_t t0 = vzip1q_s32(r0, r1), t1 = vzip1q_s32(r2, r3);
  const int32x4_t t2 = vzip2q_s32(r0, r1), t3 = vzip2q_s32(r2, r3);
  r0 = vreinterpretq_s32_s64(vzip1q_s64(vreinterpretq_s64_s32(t0), vreinterpretq_s64_s32(t1)));
  r1 = vreinterpretq_s32_s64(vzip2q_s64(vreinterpretq_s64_s32(t0), vreinterpretq_s64_s32(t1)));
  r2 = vreinterpretq_s32_s64(vzip1q_s64(vreinterpretq_s64_s32(t2), vreinterpretq_s64_s32(t3)));
  r3 = vreinterpretq_s32_s64(vzip2q_s64(vreinterpretq_s64_s32(t2), vreinterpretq_s64_s32(t3)));
}

// A product and a sum stay two roundings only while the compiler may not
// fuse them (the build turns floating-point contraction off).
using qmx_f32x4 = float32x4_t;
inline qmx_f32x4 qmx_load_f32x4(const float* p) { return vld1q_f32(p); }
inline void qmx_store_f32x4(float* p, qmx_f32x4 v) { vst1q_f32(p, v); }
inline qmx_f32x4 qmx_set1_f32x4(float v) { return vdupq_n_f32(v); }
inline qmx_f32x4 qmx_add_f32x4(qmx_f32x4 a, qmx_f32x4 b) { return vaddq_f32(a, b); }
inline qmx_f32x4 qmx_mul_f32x4(qmx_f32x4 a, qmx_f32x4 b) { return vmulq_f32(a, b); }
#endif
