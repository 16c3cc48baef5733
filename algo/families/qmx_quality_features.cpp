#include <cstdlib>
#include <cstring>

#include "lib_memory.h"
#include "lib_result.h"
#include "qmx_fft.h"
#include "qmx_math.h"
#include "qmx_quality_features_internal.h"
#include "qmx_simd.h"

namespace {

constexpr int kWindow = 32;
constexpr int kHalf = kWindow / 2 + 1;  // columns of the half spectrum
constexpr int kGrid = 10;               // cells across and down
constexpr int kCell = 8;
constexpr int kCentre = kGrid * kCell;  // the analysed centre, 80 x 80
// Power and peak-response maps: row r holds vertical frequency v = 16 - r,
// column c horizontal frequency u = 16 - c (cycles per window).
constexpr int kMapRows = 32;
constexpr int kMapCols = 20;

// Symmetric analysis window, 16.5 i rounded half up on each side.
constexpr int32_t kTaper[kWindow] = {0,   17,  33,  50,  66,  83,  99,  116, 132, 149, 165,
                                     182, 198, 215, 231, 248, 248, 231, 215, 198, 182, 165,
                                     149, 132, 116, 99,  83,  66,  50,  33,  17,  0};

// A variance at or below this is no ridge structure: the cell is not analysed.
constexpr uint32_t kFlatVariance = 31;
// Peaks at 1.68 cycles per window or less (rho^2 in 1/4096 cycles) are the
// window's own taper, not ridges.
constexpr int64_t kMinRadius2 = 47586034;
// Ridge wavelengths in 1/256 pixel: about 4.7 to 18 pixels.
constexpr uint32_t kMinWavelength = 1208;
constexpr uint32_t kMaxWavelength = 4608;

struct Scratch {
  int32_t* input;   // 32 x 32 spectrum input
  int32_t* re;      // 32 x 17
  int32_t* im;      // 32 x 17
  uint32_t* power;  // 32 x 20
  int32_t* peak;    // 32 x 20
  qmx_quality_cell* cells;
};

inline size_t map_at(int v, int u) { return static_cast<size_t>(16 - v) * kMapCols + static_cast<size_t>(16 - u); }

struct Maps {
  uint32_t* p;
  int32_t* d;
  uint32_t P(int v, int u) const { return p[map_at(v, u)]; }
  int32_t D(int v, int u) const { return d[map_at(v, u)]; }
};

int32_t saturate32(int64_t v) {
  return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

// d * 4096 / k with the divisor's precision kept: both are shifted so that
// the dividend stays within 31 bits.
int32_t subpixel(int32_t d, uint32_t k) {
  const int32_t s = 30 - static_cast<int32_t>(qmx_log2_32(k));
  int64_t q;
  if (s < 0) {
    // Sums this large do not arise from 8-bit windows; stay exact anyway.
    q = static_cast<int64_t>(d) * 4096 / static_cast<int64_t>(k);
  } else if (s <= 12) {
    q = (static_cast<int64_t>(d) << s) / static_cast<int64_t>(k >> (12 - s));
  } else {
    q = (static_cast<int64_t>(d) << s) / static_cast<int64_t>(static_cast<uint64_t>(k) << (s - 12));
  }
  return saturate32(q);
}

void analyse_spectrum(const int32_t* spectrum_re, const int32_t* spectrum_im, const Scratch& s,
                      qmx_quality_cell* cell);

#ifdef QMX_SIMD
// The window's taper weights as 16-bit lanes (at most 248, so a product of
// two fits 16 bits unsigned).
constexpr int16_t kTaper16[kWindow] = {
    kTaper[0],  kTaper[1],  kTaper[2],  kTaper[3],  kTaper[4],  kTaper[5],  kTaper[6],  kTaper[7],
    kTaper[8],  kTaper[9],  kTaper[10], kTaper[11], kTaper[12], kTaper[13], kTaper[14], kTaper[15],
    kTaper[16], kTaper[17], kTaper[18], kTaper[19], kTaper[20], kTaper[21], kTaper[22], kTaper[23],
    kTaper[24], kTaper[25], kTaper[26], kTaper[27], kTaper[28], kTaper[29], kTaper[30], kTaper[31]};
static_assert(kWindow == 32, "the vector rows are two blocks of 16 pixels");
#endif

#ifdef QMX_SIMD_SSE2
// Adds the 32 pixels of a window row and their squares.
void window_row_sums(const uint8_t* row, uint32_t* sum, uint32_t* squares) {
  const __m128i zero = _mm_setzero_si128();
  __m128i sums = zero, squared = zero;
  for (int c = 0; c < kWindow; c += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(x, zero));
    const __m128i low = _mm_unpacklo_epi8(x, zero), high = _mm_unpackhi_epi8(x, zero);
    squared = _mm_add_epi32(squared, _mm_add_epi32(_mm_madd_epi16(low, low), _mm_madd_epi16(high, high)));
  }
  *sum += static_cast<uint32_t>(_mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  squared = _mm_add_epi32(squared, _mm_srli_si128(squared, 8));
  squared = _mm_add_epi32(squared, _mm_srli_si128(squared, 4));
  *squares += static_cast<uint32_t>(_mm_cvtsi128_si32(squared));
}

// Row a of the spectrum input: taper(a) taper(b) (pixel - mean) / 16, the
// quotient truncated. The 32-bit product is formed as (2d) h + d o with
// taper(a) taper(b) = 2 h + o, both halves 16-bit signed.
void window_row_input(const uint8_t* row, int32_t a, int32_t mean, int32_t* out) {
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1), fifteen = _mm_set1_epi32(15);
  const __m128i ta = _mm_set1_epi16(kTaper16[a]), m = _mm_set1_epi16(static_cast<int16_t>(mean));
  for (int c = 0; c < kWindow; c += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c));
    for (int half = 0; half < 2; ++half) {
      const int b = c + 8 * half;
      const __m128i d = _mm_sub_epi16(half ? _mm_unpackhi_epi8(x, zero) : _mm_unpacklo_epi8(x, zero), m);
      const __m128i w = _mm_mullo_epi16(ta, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTaper16 + b)));
      const __m128i h = _mm_srli_epi16(w, 1), o = _mm_and_si128(w, one);
      const __m128i d2 = _mm_add_epi16(d, d);
      for (int q = 0; q < 2; ++q) {
        const __m128i dd = q ? _mm_unpackhi_epi16(d2, d) : _mm_unpacklo_epi16(d2, d);
        const __m128i ho = q ? _mm_unpackhi_epi16(h, o) : _mm_unpacklo_epi16(h, o);
        const __m128i v = _mm_madd_epi16(dd, ho);
        const __m128i t = _mm_srai_epi32(_mm_add_epi32(v, _mm_and_si128(_mm_srai_epi32(v, 31), fifteen)), 4);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + b + 4 * q), t);
      }
    }
  }
}
#elif defined(QMX_SIMD_NEON)
void window_row_sums(const uint8_t* row, uint32_t* sum, uint32_t* squares) {
  uint32x4_t sums = vdupq_n_u32(0), squared = vdupq_n_u32(0);
  for (int c = 0; c < kWindow; c += 16) {
    const uint8x16_t x = vld1q_u8(row + c);
    sums = vpadalq_u16(sums, vpaddlq_u8(x));
    squared = vpadalq_u16(squared, vmull_u8(vget_low_u8(x), vget_low_u8(x)));
    squared = vpadalq_u16(squared, vmull_u8(vget_high_u8(x), vget_high_u8(x)));
  }
  *sum += vaddvq_u32(sums);
  *squares += vaddvq_u32(squared);
}

// Row a of the spectrum input, the 32-bit products taken directly.
void window_row_input(const uint8_t* row, int32_t a, int32_t mean, int32_t* out) {
  const int32x4_t fifteen = vdupq_n_s32(15);
  const int16x8_t m = vdupq_n_s16(static_cast<int16_t>(mean));
  for (int c = 0; c < kWindow; c += 16) {
    const uint8x16_t x = vld1q_u8(row + c);
    for (int half = 0; half < 2; ++half) {
      const int b = c + 8 * half;
      const int16x8_t d =
          vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(half ? vget_high_u8(x) : vget_low_u8(x))), m);
      for (int q = 0; q < 2; ++q) {
        const int32x4_t dq = vmovl_s16(q ? vget_high_s16(d) : vget_low_s16(d));
        const int32x4_t w = vmulq_n_s32(vmovl_s16(vld1_s16(kTaper16 + b + 4 * q)), kTaper[a]);
        const int32x4_t v = vmulq_s32(w, dq);
        const int32x4_t t = vshrq_n_s32(vaddq_s32(v, vandq_s32(vshrq_n_s32(v, 31), fifteen)), 4);
        vst1q_s32(out + b + 4 * q, t);
      }
    }
  }
}
#endif

// Variance and, for a window with ridge structure, the spectral analysis of
// one cell. (top, left) is the window's first pixel, possibly outside.
void analyse_cell(const imk_image* image, int32_t top, int32_t left, const Scratch& s, qmx_quality_cell* cell,
                  const qmx_quality_features_probe* probe, int index) {
  const int32_t r_begin = top < 0 ? 0 : top;
  const int32_t r_end = top + kWindow > image->rows ? image->rows : top + kWindow;
  const int32_t c_begin = left < 0 ? 0 : left;
  const int32_t c_end = left + kWindow > image->cols ? image->cols : left + kWindow;
  uint32_t n = 0, sum = 0, squares = 0;
#ifdef QMX_SIMD
  // A window wholly inside the image: 16 pixels at a time, the same sums.
  const bool whole = r_begin == top && c_begin == left && r_end == top + kWindow && c_end == left + kWindow;
  if (whole) {
    n = kWindow * kWindow;
    for (int32_t r = r_begin; r < r_end; ++r) {
      const uint8_t* row = image->pixels + static_cast<size_t>(r) * static_cast<size_t>(image->stride) + left;
      window_row_sums(row, &sum, &squares);
    }
  }
#else
  const bool whole = false;
#endif
  if (!whole) {
    for (int32_t r = r_begin; r < r_end; ++r) {
      const uint8_t* row = image->pixels + static_cast<size_t>(r) * static_cast<size_t>(image->stride);
      for (int32_t c = c_begin; c < c_end; ++c) {
        sum += row[c];
        squares += static_cast<uint32_t>(row[c]) * row[c];
        ++n;
      }
    }
  }
  const uint32_t variance = n ? ((16 * squares - (16 * sum / n) * sum) / n) >> 4 : 0;
  cell->variance = variance;
  if (variance <= kFlatVariance) return;

  // 1. Windowed, mean-free spectrum input; pixels outside the image are 0.
  const int32_t mean = static_cast<int32_t>((sum + n / 2) / n);
#ifdef QMX_SIMD
  if (whole) {
    for (int32_t a = 0; a < kWindow; ++a) {
      const uint8_t* row = image->pixels + static_cast<size_t>(top + a) * static_cast<size_t>(image->stride) + left;
      window_row_input(row, a, mean, s.input + a * kWindow);
    }
  }
#endif
  if (!whole) {
    memset(s.input, 0, sizeof(int32_t) * kWindow * kWindow);
    for (int32_t r = r_begin; r < r_end; ++r) {
      const uint8_t* row = image->pixels + static_cast<size_t>(r) * static_cast<size_t>(image->stride);
      const int32_t a = r - top;
      for (int32_t c = c_begin; c < c_end; ++c) {
        const int32_t b = c - left;
        s.input[a * kWindow + b] = kTaper[a] * kTaper[b] * (row[c] - mean) / 16;
      }
    }
  }
  qmx_fftn2d32(s.input, s.re, s.im);
  if (probe && probe->spectrum) probe->spectrum(probe->user, index, s.re, s.im);
  analyse_spectrum(s.re, s.im, s, cell);
}

// The spectral measures of one cell from its window's half spectrum.
void analyse_spectrum(const int32_t* spectrum_re, const int32_t* spectrum_im, const Scratch& s,
                      qmx_quality_cell* cell) {
  // 2. Power over the half plane and a mirrored strip of two columns, so
  //    that every neighbourhood below can be read without bounds checks.
  memset(s.power, 0, sizeof(uint32_t) * kMapRows * kMapCols);
  memset(s.peak, 0, sizeof(int32_t) * kMapRows * kMapCols);
  const Maps m{s.power, s.peak};
  for (int u = 0; u <= 8; ++u) {
    for (int v = -9; v <= 8; ++v) {
      const size_t bin = static_cast<size_t>((v + kWindow) % kWindow) * kHalf + static_cast<size_t>(u);
      const int64_t re = spectrum_re[bin], im = spectrum_im[bin];
      s.power[map_at(v, u)] = static_cast<uint32_t>((re * re + im * im) >> 10);
    }
  }
  for (int u = -2; u <= -1; ++u) {
    for (int v = -8; v <= 9; ++v) s.power[map_at(v, u)] = m.P(-v, -u);
  }
  uint32_t energy = 0;
  for (int u = 1; u <= 8; ++u) {
    for (int v = -8; v <= 8; ++v) energy += m.P(v, u);
  }
  for (int v = 1; v <= 8; ++v) energy += m.P(v, 0);
  cell->energy = energy;

  // 3. Peak response: a 13-tap centre-surround filter over the strong bins.
  for (int v = -6; v <= 6; ++v) {
    for (int u = -1; u <= 6; ++u) {
      const uint32_t p = m.P(v, u);
      if (p <= energy >> 7) continue;
      const int64_t axis = int64_t{m.P(v - 1, u)} + m.P(v + 1, u) + m.P(v, u - 1) + m.P(v, u + 1);
      const int64_t diagonal =
          int64_t{m.P(v - 1, u - 1)} + m.P(v - 1, u + 1) + m.P(v + 1, u - 1) + m.P(v + 1, u + 1);
      const int64_t far = int64_t{m.P(v - 2, u)} + m.P(v + 2, u) + m.P(v, u - 2) + m.P(v, u + 2);
      s.peak[map_at(v, u)] = saturate32(16 * int64_t{p} - 2 * axis - diagonal - far);
    }
  }

  // 4. Peaks over the half plane, each placed to a fraction of a bin by the
  //    centroid of its 3 x 3 power.
  int32_t previous_best = 0;
  auto visit = [&](int v, int u) {
    const int32_t d = m.D(v, u);
    if (d <= 0) return;
    for (int dv = -1; dv <= 1; ++dv) {
      for (int du = -1; du <= 1; ++du) {
        if ((dv || du) && m.D(v + dv, u + du) > d) return;
      }
    }
    ++cell->peaks;
    uint32_t k = 0;
    int64_t dx = 0, dy = 0;
    for (int j = -1; j <= 1; ++j) {
      for (int i = -1; i <= 1; ++i) k += m.P(v + j, u + i);
      dx += int64_t{m.P(v + j, u + 1)} - m.P(v + j, u - 1);
      dy += int64_t{m.P(v + 1, u + j)} - m.P(v - 1, u + j);
    }
    const int64_t x = 4096 * u + subpixel(saturate32(dx), k);
    const int64_t y = 4096 * v + subpixel(saturate32(dy), k);
    const int64_t rho2 = x * x + y * y;
    if (rho2 <= kMinRadius2) return;
    const uint32_t radius = qmx_sqrt_32(rho2 > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rho2));
    const uint16_t wavelength = static_cast<uint16_t>(33554432u / radius);
    if (wavelength < kMinWavelength || wavelength > kMaxWavelength) return;
    ++cell->in_band;
    const uint32_t p = m.P(v, u);
    if (p >= cell->best_power) {
      cell->best_power = p;
      cell->best_wavelength = wavelength;
      // The product passes 32 bits for strong peaks; only its low byte is kept.
      cell->dominance = static_cast<uint8_t>((255 * (int64_t{d} - previous_best)) / d);
      previous_best = d;
      cell->best_angle = qmx_atan2_(saturate32(2 * x * y), saturate32(x * x - y * y));
    }
    const uint64_t around = 9 * uint64_t{p} + 2 * (uint64_t{m.P(v - 1, u)} + m.P(v + 1, u) + m.P(v, u - 1) +
                                                 m.P(v, u + 1)) +
                            m.P(v - 1, u - 1) + m.P(v - 1, u + 1) + m.P(v + 1, u - 1) + m.P(v + 1, u + 1);
    if (180 * uint64_t{p} > 256 * (around / 21)) ++cell->sharp;
  };
  for (int v = 6; v >= 1; --v) {
    for (int u = 6; u >= 0; --u) visit(v, u);
  }
  for (int v = 0; v >= -6; --v) {
    for (int u = 6; u >= 1; --u) visit(v, u);
  }
  cell->has_peak = cell->peaks > 0;
}

uint16_t root(int64_t v) {
  if (v <= 0) return 0;
  return static_cast<uint16_t>(qmx_sqrt_32(v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v)));
}

// Mean and spread of n values: (sum / n, sqrt((sum of squares - sum * (sum / n)) / n)).
void mean_spread(int64_t sum, int64_t squares, int64_t n, uint16_t* mean, uint16_t* spread) {
  *mean = static_cast<uint16_t>(sum / n);
  *spread = root((squares - sum * (sum / n)) / n);
}

void summarise(const qmx_quality_cell* cells, uint16_t* f) {
  int64_t g = 0, g2 = 0, h = 0, h2 = 0, dm = 0, dm2 = 0;
  uint32_t histogram[32] = {};
  for (int i = 0; i < QMX_QUALITY_CELLS; ++i) {
    const qmx_quality_cell& c = cells[i];
    const int64_t e = c.energy >> 12;
    g += e;
    g2 += e * e;
    f[2] = static_cast<uint16_t>(f[2] + c.peaks);
    f[3] = static_cast<uint16_t>(f[3] + c.in_band);
    f[4] = static_cast<uint16_t>(f[4] + c.sharp);
    f[5] = static_cast<uint16_t>(f[5] + (c.peaks == 0));
    f[6] = static_cast<uint16_t>(f[6] + (c.peaks > 0 && c.in_band == 0));
    f[7] = static_cast<uint16_t>(f[7] + (4 * uint64_t{c.in_band} >= 3 * uint64_t{c.peaks}));
    f[8] = static_cast<uint16_t>(f[8] + (2 * uint64_t{c.in_band} < c.peaks));
    const int64_t w = c.best_wavelength >> 1;
    h += w;
    h2 += w * w;
    dm += c.dominance;
    dm2 += int64_t{c.dominance} * c.dominance;
    ++histogram[c.variance <= 1023 ? c.variance / 32 : 31];
  }
  mean_spread(g, g2, QMX_QUALITY_CELLS, &f[0], &f[1]);
  mean_spread(h, h2, QMX_QUALITY_CELLS, &f[10], &f[9]);
  mean_spread(dm, dm2, QMX_QUALITY_CELLS, &f[16], &f[15]);

  // Neighbour consistency of the inner 8 x 8 cells.
  int64_t ta = 0, qa = 0, tb = 0, qb = 0;
  uint32_t f17 = f[17], f18 = f[18], f19 = f[19], f20 = f[20];
  for (int i = 1; i <= 8; ++i) {
    for (int j = 1; j <= 8; ++j) {
      const qmx_quality_cell& c = cells[i * kGrid + j];
      const qmx_quality_cell* next[4] = {&cells[i * kGrid + j - 1], &cells[i * kGrid + j + 1],
                                         &cells[(i - 1) * kGrid + j], &cells[(i + 1) * kGrid + j]};
      int32_t sa = 0, sb = 0;
      for (const qmx_quality_cell* o : next) {
        const int8_t turn = static_cast<int8_t>(static_cast<uint8_t>(c.best_angle - o->best_angle));
        const int32_t a = turn < 0 ? -turn : turn;
        const int32_t b = c.best_wavelength > o->best_wavelength ? c.best_wavelength - o->best_wavelength
                                                                 : o->best_wavelength - c.best_wavelength;
        ta += a;
        qa += a * a;
        // Wavelength steps from a cell without a peak (0) to a long
        // wavelength pass 32 bits when squared and summed: 64-bit sums.
        tb += b;
        qb += int64_t{b} * b;
        sa += a;
        sb += b;
      }
      if (sa == 0) {
        f18 += 4;
        f20 += 4;
      } else if (sa < 30) {
        f20 += 4;
      }
      if (sb == 0) {
        f17 += 1;
        f19 += 1;
      } else if (sb < 700) {
        f19 += 1;
      }
    }
  }
  f[12] = static_cast<uint16_t>(ta >> 8);
  f[11] = root((qa - ta * (ta >> 8)) / 256);
  f[14] = static_cast<uint16_t>(tb >> 8);
  f[13] = root((qb - tb * (tb >> 8)) / 256);
  f[17] = static_cast<uint16_t>(f17);
  f[18] = static_cast<uint16_t>(f18 * 4);
  f[19] = static_cast<uint16_t>(f19);
  f[20] = static_cast<uint16_t>(f20 * 4);

  // Contrast: the variance bin that three quarters of the cells reach.
  uint32_t reached = 0;
  uint16_t k = 0;
  for (; k < 32; ++k) {
    reached += histogram[k];
    if (reached >= 75) break;
  }
  f[21] = k;
}

// Takes the pass's scratch all or nothing.
bool take_scratch(Scratch* s) {
  s->input = static_cast<int32_t*>(malloc(sizeof(int32_t) * kWindow * kWindow));
  s->re = static_cast<int32_t*>(malloc(sizeof(int32_t) * kWindow * kHalf));
  s->im = static_cast<int32_t*>(malloc(sizeof(int32_t) * kWindow * kHalf));
  s->power = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * kMapRows * kMapCols));
  s->peak = static_cast<int32_t*>(malloc(sizeof(int32_t) * kMapRows * kMapCols));
  s->cells = static_cast<qmx_quality_cell*>(malloc(sizeof(qmx_quality_cell) * QMX_QUALITY_CELLS));
  if (lib_memory_check(s->input, s->re, s->im, s->power, s->peak, s->cells, nullptr, 6) != 0) return false;
  memset(s->cells, 0, sizeof(qmx_quality_cell) * QMX_QUALITY_CELLS);
  return true;
}

// Hands the cells over and releases the scratch.
void finish(Scratch* s, uint16_t* features, qmx_quality_cell* cells_out) {
  summarise(s->cells, features);
  if (cells_out) memcpy(cells_out, s->cells, sizeof(qmx_quality_cell) * QMX_QUALITY_CELLS);
  free(s->input);
  free(s->re);
  free(s->im);
  free(s->power);
  free(s->peak);
  free(s->cells);
}

}  // namespace

int qmx_quality_features_run(const imk_image* image, uint16_t* features, const qmx_quality_features_probe* probe) {
  if (features == nullptr) return LIB_ERR_BAD_ARGUMENT;
  const bool readable = image != nullptr && image->bytes_per_pixel == 1 && image->rows >= 0 && image->cols >= 0 &&
                        image->stride >= image->cols &&
                        (image->pixels != nullptr || image->rows == 0 || image->cols == 0);
  if (!readable) {
    memset(features, 0, sizeof(uint16_t) * QMX_QUALITY_FEATURE_COUNT);
    return LIB_ERR_BAD_ARGUMENT;
  }
  Scratch s;
  if (!take_scratch(&s)) {
    memset(features, 0, sizeof(uint16_t) * QMX_QUALITY_FEATURE_COUNT);
    return LIB_ERR_NO_MEMORY;
  }
  const int32_t r0 = (image->rows - kCentre) / 2;
  const int32_t c0 = (image->cols - kCentre) / 2;
  for (int i = 0; i < kGrid; ++i) {
    for (int j = 0; j < kGrid; ++j) {
      analyse_cell(image, r0 + kCell * i - 12, c0 + kCell * j - 12, s, &s.cells[i * kGrid + j], probe,
                   i * kGrid + j);
    }
  }
  finish(&s, features, probe ? probe->cells : nullptr);
  return 0;
}

int qmx_quality_features_from_spectra(const uint32_t* variances, const int32_t* re, const int32_t* im,
                                      uint16_t* features, qmx_quality_cell* cells) {
  if (variances == nullptr || re == nullptr || im == nullptr || features == nullptr) return LIB_ERR_BAD_ARGUMENT;
  Scratch s;
  if (!take_scratch(&s)) {
    memset(features, 0, sizeof(uint16_t) * QMX_QUALITY_FEATURE_COUNT);
    return LIB_ERR_NO_MEMORY;
  }
  for (int i = 0; i < QMX_QUALITY_CELLS; ++i) {
    s.cells[i].variance = variances[i];
    if (variances[i] <= kFlatVariance) continue;
    analyse_spectrum(re + static_cast<size_t>(i) * QMX_QUALITY_SPECTRUM, im + static_cast<size_t>(i) * QMX_QUALITY_SPECTRUM,
                     s, &s.cells[i]);
  }
  finish(&s, features, cells);
  return 0;
}

void qmx_quality_features(const imk_image* image, uint16_t* features) {
  qmx_quality_features_run(image, features, nullptr);
}
