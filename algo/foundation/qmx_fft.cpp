// Fixed-point FFTs: decimation in frequency, a radix-4 first stage and the
// size's fixed schedule after it (16: 2, 2; 32: 4, 2; 64: 2, 2, 2, 2). Every
// stage divides by its radix, so the cores return the DFT divided by N. The
// sizes and stage lengths are template constants, so the loops unroll and the
// twiddles become immediates.
#include "qmx_fft.h"

#include <array>
#include <type_traits>
#include <utility>

#include "qmx_simd.h"

namespace {

// round(1024 * cos(2 pi k / 64)), k = 0..16.
constexpr int32_t kCosQ10[17] = {1024, 1019, 1004, 980, 946, 903, 851, 792, 724,
                                 650,  569,  483,  392, 297, 200, 100, 0};

constexpr int32_t cos64(int k) {
  k &= 63;
  if (k <= 16) return kCosQ10[k];
  if (k <= 32) return -kCosQ10[32 - k];
  if (k <= 48) return -kCosQ10[k - 32];
  return kCosQ10[64 - k];
}
constexpr int32_t sin64(int k) { return cos64(k - 16); }

#ifdef QMX_SIMD
// Four transforms side by side, one per 32-bit lane: the butterflies below
// are written once for an int32_t and for this.
struct Lanes {
  qmx_i32x4 v;
};
inline Lanes operator+(Lanes a, Lanes b) { return {qmx_add_i32x4(a.v, b.v)}; }
inline Lanes operator-(Lanes a, Lanes b) { return {qmx_sub_i32x4(a.v, b.v)}; }
inline Lanes operator-(Lanes a) { return {qmx_sub_i32x4(qmx_set1_i32x4(0), a.v)}; }
inline Lanes operator>>(Lanes a, int n) { return {qmx_sra_i32x4(a.v, n)}; }
#endif

// (re + i im) times exp(-2 pi i k / 64) in Q10. The scalar product is formed
// wide; the lanes form it in 32 bits, which is the same wherever it fits
// (vector_range below says where that is).
template <int K, typename T>
inline void twiddle(T& re, T& im) {
  constexpr int k = K & 63;
  if constexpr (k == 0) {
    return;
  } else if constexpr (k == 16) {
    T t = re;
    re = im;
    im = -t;
  } else if constexpr (k == 32) {
    re = -re;
    im = -im;
  } else if constexpr (k == 48) {
    T t = re;
    re = -im;
    im = t;
  } else if constexpr (std::is_same_v<T, int32_t>) {
    constexpr int64_t c = cos64(k), s = sin64(k);
    int64_t r = static_cast<int64_t>(re) * c + static_cast<int64_t>(im) * s;
    int64_t i = static_cast<int64_t>(im) * c - static_cast<int64_t>(re) * s;
    re = static_cast<int32_t>(r >> 10);
    im = static_cast<int32_t>(i >> 10);
  } else {
#if defined(QMX_SIMD_SSE2)
    // SSE2 multiplies 32-bit lanes only two at a time, in six instructions
    // for four lanes; its 16-bit multiply-add forms both sums of a twiddle
    // from 16-bit halves instead. Each value v of a lane (below 1.49e6 <
    // 2^21 in magnitude, kVectorRange below) is 2^11 h + l with
    // l = v & 2047 and h = v >> 11, both within 16 signed bits, and with
    // (c, s) as a pair of 16-bit lanes
    // re c + im s = 2^11 (h_re c + h_im s) + (l_re c + l_im s): the same
    // 32 bits as the 32-bit products wherever those fit (the shifted high
    // part may wrap, the sum does not).
    constexpr int32_t c = cos64(k), s = sin64(k);
    const __m128i low = _mm_set1_epi32(0x7FF), half = _mm_set1_epi32(0xFFFF);
    const __m128i cs = _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(c) & 0xFFFFu) |
                                                           (static_cast<uint32_t>(s) << 16)));
    const __m128i sc = _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(-s) & 0xFFFFu) |
                                                           (static_cast<uint32_t>(c) << 16)));
    const __m128i l = _mm_or_si128(_mm_and_si128(re.v, low), _mm_slli_epi32(_mm_and_si128(im.v, low), 16));
    const __m128i h = _mm_or_si128(_mm_and_si128(_mm_srai_epi32(re.v, 11), half),
                                   _mm_slli_epi32(_mm_srai_epi32(im.v, 11), 16));
    const __m128i r = _mm_add_epi32(_mm_slli_epi32(_mm_madd_epi16(h, cs), 11), _mm_madd_epi16(l, cs));
    const __m128i i = _mm_add_epi32(_mm_slli_epi32(_mm_madd_epi16(h, sc), 11), _mm_madd_epi16(l, sc));
    re.v = qmx_sra_i32x4<10>(r);
    im.v = qmx_sra_i32x4<10>(i);
#elif defined(QMX_SIMD)
    constexpr int32_t c = cos64(k), s = sin64(k);
    const qmx_i32x4 r = qmx_add_i32x4(qmx_mul_i32x4<c>(re.v), qmx_mul_i32x4<s>(im.v));
    const qmx_i32x4 i = qmx_sub_i32x4(qmx_mul_i32x4<c>(im.v), qmx_mul_i32x4<s>(re.v));
    re.v = qmx_sra_i32x4<10>(r);
    im.v = qmx_sra_i32x4<10>(i);
#endif
  }
}

template <int N, int L, int n, typename T>
inline void radix4_butterflies(T* re, T* im, int base) {
  if constexpr (n < L / 4) {
    constexpr int q = L / 4;
    constexpr int step = 64 / L;
    int i0 = base + n, i1 = i0 + q, i2 = i1 + q, i3 = i2 + q;
    T t0r = re[i0] + re[i2], t0i = im[i0] + im[i2];
    T t1r = re[i0] - re[i2], t1i = im[i0] - im[i2];
    T t2r = re[i1] + re[i3], t2i = im[i1] + im[i3];
    T t3r = re[i1] - re[i3], t3i = im[i1] - im[i3];
    re[i0] = (t0r + t2r) >> 2;
    im[i0] = (t0i + t2i) >> 2;
    T y1r = (t1r + t3i) >> 2, y1i = (t1i - t3r) >> 2;
    T y2r = (t0r - t2r) >> 2, y2i = (t0i - t2i) >> 2;
    T y3r = (t1r - t3i) >> 2, y3i = (t1i + t3r) >> 2;
    twiddle<n * step>(y1r, y1i);
    twiddle<2 * n * step>(y2r, y2i);
    twiddle<3 * n * step>(y3r, y3i);
    re[i1] = y1r;
    im[i1] = y1i;
    re[i2] = y2r;
    im[i2] = y2i;
    re[i3] = y3r;
    im[i3] = y3i;
    radix4_butterflies<N, L, n + 1, T>(re, im, base);
  }
}

template <int N, int L, int n, typename T>
inline void radix2_butterflies(T* re, T* im, int base) {
  if constexpr (n < L / 2) {
    constexpr int h = L / 2;
    int i0 = base + n, i1 = i0 + h;
    T ur = (re[i0] + re[i1]) >> 1, ui = (im[i0] + im[i1]) >> 1;
    T vr = (re[i0] - re[i1]) >> 1, vi = (im[i0] - im[i1]) >> 1;
    twiddle<n * (64 / L)>(vr, vi);
    re[i0] = ur;
    im[i0] = ui;
    re[i1] = vr;
    im[i1] = vi;
    radix2_butterflies<N, L, n + 1, T>(re, im, base);
  }
}

// All of a core's output positions.
constexpr uint64_t kAllPositions = ~uint64_t{0};

// The last stage (blocks of 2, no twiddle) from pair `base` on, writing only
// the output positions set in Keep: what a caller never reads is not formed.
template <int N, int base, uint64_t Keep, typename T>
inline void last_stage(T* re, T* im) {
  if constexpr (base < N) {
    const T ar = re[base], br = re[base + 1], ai = im[base], bi = im[base + 1];
    if constexpr (((Keep >> base) & 1) != 0) {
      re[base] = (ar + br) >> 1;
      im[base] = (ai + bi) >> 1;
    }
    if constexpr (((Keep >> (base + 1)) & 1) != 0) {
      re[base + 1] = (ar - br) >> 1;
      im[base + 1] = (ai - bi) >> 1;
    }
    last_stage<N, base + 2, Keep, T>(re, im);
  }
}

// One stage over every block of length L.
template <int N, int L, int Radix, typename T>
inline void stage(T* re, T* im) {
  for (int base = 0; base < N; base += L) {
    if constexpr (Radix == 4) radix4_butterflies<N, L, 0, T>(re, im, base);
    else radix2_butterflies<N, L, 0, T>(re, im, base);
  }
}

// Frequency held at position p after in-place decimation in frequency with
// the given radices: sub-sequence m of a stage holds frequencies m + r * k.
constexpr int frequency_at(int p, int length, const int* radices, int count) {
  if (count == 0 || length == 1) return 0;
  int r = radices[0];
  int sub = length / r;
  return p / sub + r * frequency_at(p % sub, sub, radices + 1, count - 1);
}

template <int N>
struct Schedule;
// run<Keep> forms only the output positions set in Keep in its last stage
// (the others hold what the stage before left).
template <>
struct Schedule<16> {
  static constexpr int radices[3] = {4, 2, 2};
  template <uint64_t Keep = kAllPositions, typename T>
  static void run(T* re, T* im) {
    stage<16, 16, 4, T>(re, im);
    stage<16, 4, 2, T>(re, im);
    last_stage<16, 0, Keep, T>(re, im);
  }
};
template <>
struct Schedule<32> {
  static constexpr int radices[3] = {4, 4, 2};
  template <uint64_t Keep = kAllPositions, typename T>
  static void run(T* re, T* im) {
    stage<32, 32, 4, T>(re, im);
    stage<32, 8, 4, T>(re, im);
    last_stage<32, 0, Keep, T>(re, im);
  }
};
template <>
struct Schedule<64> {
  static constexpr int radices[5] = {4, 2, 2, 2, 2};
  template <uint64_t Keep = kAllPositions, typename T>
  static void run(T* re, T* im) {
    stage<64, 64, 4, T>(re, im);
    stage<64, 16, 2, T>(re, im);
    stage<64, 8, 2, T>(re, im);
    stage<64, 4, 2, T>(re, im);
    last_stage<64, 0, Keep, T>(re, im);
  }
};

template <int N>
constexpr std::array<uint8_t, N> make_order() {
  std::array<uint8_t, N> f{};
  constexpr int count = sizeof(Schedule<N>::radices) / sizeof(int);
  for (int p = 0; p < N; ++p) f[p] = static_cast<uint8_t>(frequency_at(p, N, Schedule<N>::radices, count));
  return f;
}

template <int N>
inline constexpr std::array<uint8_t, N> kOrder = make_order<N>();

// The output positions of a core that hold the frequencies within Band of 0
// (f <= Band or f >= N - Band): a transform whose caller reads only those
// forms no others in its last stage.
template <int N, int Band>
constexpr uint64_t band_positions() {
  uint64_t keep = 0;
  for (int p = 0; p < N; ++p) {
    const int f = kOrder<N>[p];
    if (f <= Band || f >= N - Band) keep |= uint64_t{1} << p;
  }
  return keep;
}

// f(integral_constant<int, p>) for every position p set in Keep, in order.
template <uint64_t Keep, typename F, int... P>
inline void each_kept(F&& f, std::integer_sequence<int, P...>) {
  ((((Keep >> P) & 1) != 0 ? f(std::integral_constant<int, P>{}) : void()), ...);
}

// GCC's loop vectoriser turns the strided copies into and out of a core into
// vectors assembled through the stack, which stall on store forwarding; the
// butterflies' 64-bit twiddle products do not vectorise anyway.
#if defined(__GNUC__) && !defined(__clang__)
#define QMX_FFT_SCALAR __attribute__((optimize("no-tree-vectorize")))
#else
#define QMX_FFT_SCALAR
#endif

// Input and output entries Stride apart (a column of a row-major block); the
// input is read whole before the output is written, so the two may coincide.
// Keep: the output positions formed and written (band_positions); the
// other outputs are left as they were.
template <int N, int Stride = 1, uint64_t Keep = kAllPositions>
QMX_FFT_SCALAR void core(const int32_t* in_re, const int32_t* in_im, int32_t* out_re, int32_t* out_im) {
  int32_t re[N], im[N];
  for (int i = 0; i < N; ++i) {
    re[i] = in_re[i * Stride];
    im[i] = in_im[i * Stride];
  }
  Schedule<N>::template run<Keep>(re, im);
  if constexpr (Keep == kAllPositions) {
    for (int p = 0; p < N; ++p) {
      out_re[kOrder<N>[p] * Stride] = re[p];
      out_im[kOrder<N>[p] * Stride] = im[p];
    }
  } else {
    each_kept<Keep>(
        [&](auto p) {
          out_re[kOrder<N>[p] * Stride] = re[p];
          out_im[kOrder<N>[p] * Stride] = im[p];
        },
        std::make_integer_sequence<int, N>{});
  }
}

#ifdef QMX_SIMD
// The lanes form each twiddle product in 32 bits, so they compute the scalar
// core's bits only while every product fits. They are used on a pass whose
// inputs all lie within +-kVectorRange, where that holds:
// - Inputs within +-B (B = 2^20) are values of modulus at most sqrt(2) B.
// - A butterfly sums its 2 or 4 inputs each turned by 1, -1, i or -i and
//   divides by their number: the modulus does not grow, except that the
//   floor moves each part by less than 1 (modulus + sqrt(2)).
// - A twiddle forms re c + im s and im c - re s with (c, s) a table entry:
//   |re c + im s| <= |z| |(c, s)|, and every entry has |(c, s)| <= 1024.58
//   (k = 7 and 9), so the modulus grows by at most 1.00057 and the floor
//   adds sqrt(2) again.
// - A core has at most five stages: every value stays below
//   (((sqrt(2) B + sqrt(2)) 1.00057 + sqrt(2)) ...) < 1.49e6, every product
//   sum below 1.49e6 * 1024.58 < 1.53e9 < 2^31, and every butterfly sum below
//   4 * 1.49e6.
// Larger inputs (the transforms take up to +-2^21) go the scalar way.
constexpr int32_t kVectorRange = 1 << 20;

// The range test a vector at a time: v + kVectorRange has no bit from 21 up
// exactly when v lies in [-kVectorRange, kVectorRange) (a value outside
// either reaches 2^21 or wraps below 0), so the sums are ORed together and
// their high bits tested once, an addition and an OR a vector instead of two
// comparisons. The top value kVectorRange itself goes the scalar way, which
// computes the same bits.
struct range_test {
  qmx_i32x4 bias = qmx_set1_i32x4(kVectorRange), bits = qmx_set1_i32x4(0);
  void add(qmx_i32x4 v) { bits = qmx_or_i32x4(bits, qmx_add_i32x4(v, bias)); }
  bool within() const { return qmx_none_i32x4(qmx_and_i32x4(bits, qmx_set1_i32x4(-2 * kVectorRange))); }
};

// True when every one of the n values (a multiple of 4) lies within
// the lanes' range (range_test).
inline bool vector_range(const int32_t* a, int n) {
  range_test t;
  for (int i = 0; i < n; i += 4) t.add(qmx_load_i32x4(a + i));
  return t.within();
}

// Four transforms at once: lane j of entry i is in_*[r(i) * InStride + j],
// with r(i) = i, or (N - i) mod N when Reversed (the inverse through the
// forward core); frequency f goes to out_re[f * ReStride + j] and
// out_im[f * ImStride + j]. The input is read whole before the output is
// written.
template <int N, int InStride, int ReStride, int ImStride, bool Reversed = false, uint64_t Keep = kAllPositions>
QMX_FFT_SCALAR void core4(const int32_t* in_re, const int32_t* in_im, int32_t* out_re, int32_t* out_im) {
  Lanes re[N], im[N];
  for (int i = 0; i < N; ++i) {
    const int r = Reversed ? (N - i) % N : i;
    re[i].v = qmx_load_i32x4(in_re + r * InStride);
    im[i].v = qmx_load_i32x4(in_im + r * InStride);
  }
  Schedule<N>::template run<Keep>(re, im);
  if constexpr (Keep != kAllPositions) {
    each_kept<Keep>(
        [&](auto p) {
          qmx_store_i32x4(out_re + kOrder<N>[p] * ReStride, re[p].v);
          qmx_store_i32x4(out_im + kOrder<N>[p] * ImStride, im[p].v);
        },
        std::make_integer_sequence<int, N>{});
    return;
  }
  for (int p = 0; p < N; ++p) {
    qmx_store_i32x4(out_re + kOrder<N>[p] * ReStride, re[p].v);
    qmx_store_i32x4(out_im + kOrder<N>[p] * ImStride, im[p].v);
  }
}

// Whether a half spectrum's values all lie where the lanes are exact.
template <int N>
inline bool vector_range2(const int32_t* re, const int32_t* im) {
  constexpr int n = N * (N / 2 + 1);
  static_assert(n % 4 == 0);
  return vector_range(re, n) && vector_range(im, n);
}

// Whether the values of columns 0 .. count - 1 (a multiple of 4) of a half
// spectrum all lie where the lanes are exact.
template <int N>
inline bool columns_in_range(const int32_t* re, const int32_t* im, int count) {
  constexpr int H = N / 2 + 1;
  for (int r = 0; r < N; ++r) {
    if (!vector_range(re + r * H, count) || !vector_range(im + r * H, count)) return false;
  }
  return true;
}

// x / 2 rounded towards zero, as the scalar division.
inline qmx_i32x4 half(qmx_i32x4 x) { return qmx_sra_i32x4<1>(qmx_add_i32x4(x, qmx_srl_i32x4<31>(x))); }

// Position of frequency f in a core's output.
template <int N>
constexpr std::array<uint8_t, N> make_position() {
  std::array<uint8_t, N> at{};
  for (int p = 0; p < N; ++p) at[kOrder<N>[p]] = static_cast<uint8_t>(p);
  return at;
}
template <int N>
inline constexpr std::array<uint8_t, N> kPosition = make_position<N>();

// Rows of `rows` (each four lanes: lane t is row t's value at the entry's
// column) written as four rows of H values at out + t * row_step; with
// `columns` below H, only columns 0 .. columns - 1 rounded up to a multiple
// of 4 (and the last column only when it is among them).
template <int N>
inline void store_rows(const qmx_i32x4* rows, int32_t* out, int row_step, int columns = N / 2 + 1) {
  constexpr int H = N / 2 + 1;
  for (int v = 0; v + 4 <= H && v < columns; v += 4) {
    qmx_i32x4 r0 = rows[v], r1 = rows[v + 1], r2 = rows[v + 2], r3 = rows[v + 3];
    qmx_transpose_i32x4(r0, r1, r2, r3);
    qmx_store_i32x4(out + v, r0);
    qmx_store_i32x4(out + row_step + v, r1);
    qmx_store_i32x4(out + 2 * row_step + v, r2);
    qmx_store_i32x4(out + 3 * row_step + v, r3);
  }
  if (columns < H) return;
  int32_t last[4];
  qmx_store_i32x4(last, rows[H - 1]);
  for (int t = 0; t < 4; ++t) out[t * row_step + H - 1] = last[t];
}

// The row pass of forward2d for the pairs of rows 2k .. 2k + 7 (k a
// multiple of 4): each pair one complex row, one pair per lane. Only the
// columns the column pass will take (0 .. count - 1, as store_rows rounds
// them) are split off and written. The values of columns 0 .. tested - 1
// (tested a multiple of 4, at most the columns written) go into `range`
// while they are at hand, so that the column pass need not read them again
// to learn whether its lanes are exact. Only the frequencies within Band
// of 0 are formed: columns past Band (up to the split) are written as 0.
template <int N, int Split, int Band = N / 2>
void forward_rows4(const int32_t* block, int k, int32_t* re, int32_t* im, int tested, range_test* range) {
  constexpr int H = N / 2 + 1;
  constexpr int split = Split;
  Lanes zr[N], zi[N];
  for (int i = 0; i < N; i += 4) {
    qmx_i32x4 a[4], b[4];
    for (int t = 0; t < 4; ++t) {
      a[t] = qmx_load_i32x4(block + 2 * (k + t) * N + i);
      b[t] = qmx_load_i32x4(block + (2 * (k + t) + 1) * N + i);
    }
    qmx_transpose_i32x4(a[0], a[1], a[2], a[3]);
    qmx_transpose_i32x4(b[0], b[1], b[2], b[3]);
    for (int t = 0; t < 4; ++t) {
      zr[i + t].v = a[t];
      zi[i + t].v = b[t];
    }
  }
  Schedule<N>::template run<band_positions<N, Band>()>(zr, zi);
  // Split by symmetry as forward2d does.
  qmx_i32x4 re0[H], im0[H], re1[H], im1[H];
  for (int v = 0; v < split; ++v) {
    if (v > Band) {
      re0[v] = im0[v] = re1[v] = im1[v] = qmx_set1_i32x4(0);
      continue;
    }
    const int w = (N - v) % N;
    const qmx_i32x4 rv = zr[kPosition<N>[v]].v, rw = zr[kPosition<N>[w]].v;
    const qmx_i32x4 iv = zi[kPosition<N>[v]].v, iw = zi[kPosition<N>[w]].v;
    re0[v] = half(qmx_add_i32x4(rv, rw));
    im0[v] = half(qmx_sub_i32x4(iv, iw));
    re1[v] = half(qmx_add_i32x4(iv, iw));
    im1[v] = half(qmx_sub_i32x4(rw, rv));
  }
  for (int v = 0; v < tested; ++v) {
    range->add(re0[v]);
    range->add(im0[v]);
    range->add(re1[v]);
    range->add(im1[v]);
  }
  store_rows<N>(re0, re + 2 * k * H, 2 * H, split);
  store_rows<N>(im0, im + 2 * k * H, 2 * H, split);
  store_rows<N>(re1, re + (2 * k + 1) * H, 2 * H, split);
  store_rows<N>(im1, im + (2 * k + 1) * H, 2 * H, split);
}

// H values of four rows (row t at in + t * row_step) as H entries of four
// lanes.
template <int N>
inline void load_rows(const int32_t* in, int row_step, qmx_i32x4* rows) {
  constexpr int H = N / 2 + 1;
  for (int v = 0; v + 4 <= H; v += 4) {
    qmx_i32x4 r0 = qmx_load_i32x4(in + v);
    qmx_i32x4 r1 = qmx_load_i32x4(in + row_step + v);
    qmx_i32x4 r2 = qmx_load_i32x4(in + 2 * row_step + v);
    qmx_i32x4 r3 = qmx_load_i32x4(in + 3 * row_step + v);
    qmx_transpose_i32x4(r0, r1, r2, r3);
    rows[v] = r0;
    rows[v + 1] = r1;
    rows[v + 2] = r2;
    rows[v + 3] = r3;
  }
  rows[H - 1] = qmx_set_i32x4(in[H - 1], in[row_step + H - 1], in[2 * row_step + H - 1], in[3 * row_step + H - 1]);
}

// Whether every lane of the n entries lies within the lanes' range
// (range_test).
inline bool lanes_in_range(const Lanes* a, int n) {
  range_test t;
  for (int i = 0; i < n; ++i) t.add(a[i].v);
  return t.within();
}

// The row pass of inverse2d for the pairs of rows 2k .. 2k + 7 (k a
// multiple of 4), one pair per lane; false, with nothing written, when a
// value the core would take lies outside the lanes' exact range.
template <int N>
bool inverse_rows4(int k, int32_t* out, const int32_t* work) {
  constexpr int H = N / 2 + 1;
  qmx_i32x4 ar[H], br[H], ai[H], bi[H];
  load_rows<N>(out + 2 * k * N, 2 * N, ar);
  load_rows<N>(out + (2 * k + 1) * N, 2 * N, br);
  load_rows<N>(work + 2 * k * H, 2 * H, ai);
  load_rows<N>(work + (2 * k + 1) * H, 2 * H, bi);
  Lanes zr[N], zi[N];
  for (int n = 0; n < N; ++n) {
    const int v = (N - n) % N;
    if (v <= N / 2) {
      zr[n].v = qmx_sub_i32x4(ar[v], bi[v]);
      zi[n].v = qmx_add_i32x4(ai[v], br[v]);
    } else {
      zr[n].v = qmx_add_i32x4(ar[N - v], bi[N - v]);
      zi[n].v = qmx_sub_i32x4(br[N - v], ai[N - v]);
    }
  }
  if (!lanes_in_range(zr, N) || !lanes_in_range(zi, N)) return false;
  Schedule<N>::run(zr, zi);
  for (int c = 0; c < N; c += 4) {
    qmx_i32x4 r[4], i[4];
    for (int t = 0; t < 4; ++t) {
      r[t] = zr[kPosition<N>[c + t]].v;
      i[t] = zi[kPosition<N>[c + t]].v;
    }
    qmx_transpose_i32x4(r[0], r[1], r[2], r[3]);
    qmx_transpose_i32x4(i[0], i[1], i[2], i[3]);
    for (int t = 0; t < 4; ++t) {
      qmx_store_i32x4(out + 2 * (k + t) * N + c, r[t]);
      qmx_store_i32x4(out + (2 * (k + t) + 1) * N + c, i[t]);
    }
  }
  return true;
}
#endif

// Columns 0 .. count - 1 of a half spectrum (N rows of H) in place; the
// lanes take four columns at a time when every value they take lies where
// they are exact. tested: whether the row pass has already found that out
// (then `within` is its finding).
// Only the rows of frequencies within Band of 0 are formed and written.
template <int N, int Band = N / 2>
void columns(int32_t* re, int32_t* im, int count, [[maybe_unused]] bool tested = false,
             [[maybe_unused]] bool within = false) {
  constexpr int H = N / 2 + 1;
  constexpr uint64_t keep = Band >= N / 2 ? kAllPositions : band_positions<N, Band>();
  int v = 0;
#ifdef QMX_SIMD
  const int grouped = count / 4 * 4;
  if (grouped > 0 && (tested ? within : columns_in_range<N>(re, im, grouped))) {
    for (; v + 4 <= count; v += 4) core4<N, H, H, H, false, keep>(re + v, im + v, re + v, im + v);
  }
#endif
  for (; v < count; ++v) core<N, H, keep>(re + v, im + v, re + v, im + v);
}

// Within: the caller vouches that every sample lies in the lanes' exact
// range [-kVectorRange, kVectorRange), so the row pass needs no test.
// Band: the caller reads only the frequencies within Band of 0 on both axes
// (count is then Band + 1), and the lanes form no others.
template <int N, bool Within = false, int Band = N / 2>
void forward2d(const int32_t* block, int32_t* re, int32_t* im, int count = N / 2 + 1) {
  constexpr int H = N / 2 + 1;
  int32_t zr[N], zi[N];
  // Two real rows at once as one complex row, then split by symmetry.
  int k0 = 0;
  bool tested = false, within = false;
#ifdef QMX_SIMD
  if (Within || vector_range(block, N * N)) {
    range_test range;
    const int split = count < H ? (count + 3) / 4 * 4 : H;
    auto rows = [&](auto pass) {
      for (; k0 < N / 2; k0 += 4) pass(block, k0, re, im, count / 4 * 4, &range);
    };
    if constexpr (Band < N / 2) {
      rows(forward_rows4<N, (Band + 4) / 4 * 4, Band>);
    } else if constexpr (N == 32) {
      switch (split) {
        case 0: k0 = N / 2; break;  // no column asked for
        case 4: rows(forward_rows4<N, 4>); break;
        case 8: rows(forward_rows4<N, 8>); break;
        case 12: rows(forward_rows4<N, 12>); break;
        case 16: rows(forward_rows4<N, 16>); break;
        default: rows(forward_rows4<N, H>); break;
      }
    } else {
      rows(forward_rows4<N, H>);
    }
    tested = true;
    within = range.within();
  }
#endif
  for (int k = k0; k < N / 2; ++k) {
    core<N>(block + 2 * k * N, block + (2 * k + 1) * N, zr, zi);
    int32_t* re0 = re + 2 * k * H;
    int32_t* im0 = im + 2 * k * H;
    int32_t* re1 = re0 + H;
    int32_t* im1 = im0 + H;
    for (int v = 0; v <= N / 2; ++v) {
      int w = (N - v) % N;
      re0[v] = (zr[v] + zr[w]) / 2;
      im0[v] = (zi[v] - zi[w]) / 2;
      re1[v] = (zi[v] + zi[w]) / 2;
      im1[v] = (zr[w] - zr[v]) / 2;
    }
  }
  // Then each column asked for in place.
  columns<N, Band>(re, im, count, tested, within);
}

template <int N>
void inverse2d(const int32_t* re, const int32_t* im, int32_t* out, int32_t* work) {
  constexpr int H = N / 2 + 1;
  int32_t cr[N], ci[N];
  // Columns, loaded in reversed order so that the forward core inverts.
  int v0 = 0;
#ifdef QMX_SIMD
  if (vector_range2<N>(re, im)) {
    for (; v0 + 4 <= H; v0 += 4) core4<N, H, N, H, true>(re + v0, im + v0, out + v0, work + v0);
  }
#endif
  for (int v = v0; v < H; ++v) {
    for (int u = 0; u < N; ++u) {
      int src = ((N - u) % N) * H + v;
      cr[u] = re[src];
      ci[u] = im[src];
    }
    core<N>(cr, ci, cr, ci);
    for (int u = 0; u < N; ++u) {
      out[u * N + v] = cr[u];
      work[u * H + v] = ci[u];
    }
  }
  // Two rows at once: Z = A + i B with A, B extended by conjugate symmetry;
  // the real part is row 2k, the imaginary part row 2k + 1.
  int32_t zr[N], zi[N];
  for (int k = 0; k < N / 2; ++k) {
#ifdef QMX_SIMD
    if (k % 4 == 0 && inverse_rows4<N>(k, out, work)) {
      k += 3;
      continue;
    }
#endif
    const int32_t* ar = out + 2 * k * N;
    const int32_t* br = ar + N;
    const int32_t* ai = work + 2 * k * H;
    const int32_t* bi = ai + H;
    for (int n = 0; n < N; ++n) {
      int v = (N - n) % N;
      int32_t a_r, a_i, b_r, b_i;
      if (v <= N / 2) {
        a_r = ar[v];
        a_i = ai[v];
        b_r = br[v];
        b_i = bi[v];
      } else {
        a_r = ar[N - v];
        a_i = -ai[N - v];
        b_r = br[N - v];
        b_i = -bi[N - v];
      }
      zr[n] = a_r - b_i;
      zi[n] = a_i + b_r;
    }
    core<N>(zr, zi, zr, zi);
    for (int c = 0; c < N; ++c) {
      out[2 * k * N + c] = zr[c];
      out[(2 * k + 1) * N + c] = zi[c];
    }
  }
}

}  // namespace

extern "C" {

void qmx_fftn16(const int32_t* in_re, const int32_t* in_im, int32_t* out_re, int32_t* out_im) {
  core<16>(in_re, in_im, out_re, out_im);
}
void qmx_fft32_core(const int32_t* in_re, const int32_t* in_im, int32_t* out_re, int32_t* out_im) {
  core<32>(in_re, in_im, out_re, out_im);
}
void qmx_fft64_core(const int32_t* in_re, const int32_t* in_im, int32_t* out_re, int32_t* out_im) {
  core<64>(in_re, in_im, out_re, out_im);
}

void qmx_fftn2d16(const int32_t* block, int32_t* re, int32_t* im) { forward2d<16>(block, re, im); }
void qmx_fftn2d32(const int32_t* block, int32_t* re, int32_t* im) { forward2d<32>(block, re, im); }
void qmx_fftn2d32_columns(const int32_t* block, int32_t* re, int32_t* im, int32_t count) {
  forward2d<32>(block, re, im, count < 0 ? 0 : count > 17 ? 17 : count);
}
void qmx_fftn2d32_columns_within(const int32_t* block, int32_t* re, int32_t* im, int32_t count) {
  forward2d<32, true>(block, re, im, count < 0 ? 0 : count > 17 ? 17 : count);
}
void qmx_fftn2d32_band8_within(const int32_t* block, int32_t* re, int32_t* im) {
  forward2d<32, true, 8>(block, re, im, 9);
}
void qmx_fftn2d64(const int32_t* block, int32_t* re, int32_t* im) { forward2d<64>(block, re, im); }

void qmx_fftni2d16(const int32_t* re, const int32_t* im, int32_t* out, int32_t* work) {
  inverse2d<16>(re, im, out, work);
}
void qmx_fftni2d32(const int32_t* re, const int32_t* im, int32_t* out, int32_t* work) {
  inverse2d<32>(re, im, out, work);
}
void qmx_fftni2d64(const int32_t* re, const int32_t* im, int32_t* out, int32_t* work) {
  inverse2d<64>(re, im, out, work);
}

}  // extern "C"
