// Spectral extraction: one windowed 32 x 32 FFT per block of the grid.
//
// Spectrum layout. The centred power table has 32 rows by 20 columns; entry
// (row, col) holds the power of vertical frequency 16 - row and horizontal
// frequency 16 - col (FFT bins). Only what the peak filter and search read is
// formed: rows 8 to 24 (frequencies 8 down to -8) and columns 8 to 18
// (8 down to -2), the two negative columns by point symmetry: the energy
// and the peak filter read rows 8 to 24, the candidates rows 9 to 23.
#include <cstdlib>
#include <cstring>

#include "imk_crop.h"
#include "imk_orientation.h"
#include "lib_result.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_fft.h"
#include "qmx_image.h"
#include "qmx_math.h"
#include "qmx_params.h"
#include "qmx_simd.h"
#include "qmx_template.h"
#include "fourier_extract.h"

namespace {

constexpr int32_t kTypeM = 'M';

constexpr uint32_t kWin = 32;
constexpr uint32_t kHalf = kWin / 2 + 1;  // columns of the half spectrum
constexpr uint32_t kPowCols = 20;
constexpr uint32_t kCandidates = 5;
// Peaks this close to the zero frequency (about 1.68 bins, in 1/4096 bin
// squared) are the finger's shading, not its ridges.
constexpr int64_t kMinRadius2 = 47586034;

// Triangular window, symmetric (entry k equals entry 31 - k).
constexpr uint8_t kWindow[kWin] = {0,   17,  33,  50,  66,  83,  99,  116, 132, 149, 165,
                                   182, 198, 215, 231, 248, 248, 231, 215, 198, 182, 165,
                                   149, 132, 116, 99,  83,  66,  50,  33,  17,  0};

// A windowed sample w_i w_j (p - mean) / 16 of 8-bit pixels lies within
// +-248^2 255 / 16 = +-980,220, inside the range in which the transform
// needs no test of its input.
constexpr int32_t largest_weight() {
  int32_t w = 0;
  for (uint8_t v : kWindow) w = v > w ? v : w;
  return w;
}
static_assert(largest_weight() * largest_weight() * 255 / 16 < (1 << 20), "windowed samples stay within 2^20");

#ifdef QMX_SIMD_SSE2
// The window's weights w_i w_j (at most 248^2 = 61504) as pairs {w / 2
// rounded down, w / 2 rounded up}, each within 16 signed bits: a pair's
// product sum with {d, d} is d w.
struct window_pairs {
  int16_t pair[kWin][kWin][2];
};
constexpr window_pairs make_window_pairs() {
  window_pairs t{};
  for (uint32_t i = 0; i < kWin; ++i) {
    for (uint32_t j = 0; j < kWin; ++j) {
      const int32_t w = kWindow[i] * kWindow[j];
      t.pair[i][j][0] = static_cast<int16_t>(w / 2);
      t.pair[i][j][1] = static_cast<int16_t>(w - w / 2);
    }
  }
  return t;
}
alignas(16) constexpr window_pairs kWindowPairs = make_window_pairs();
#endif

#ifdef QMX_SIMD
// Four 32-bit lanes divided by 16, truncated towards zero.
inline qmx_i32x4 div16(qmx_i32x4 x) {
  return qmx_sra_i32x4<4>(qmx_add_i32x4(x, qmx_and_i32x4(qmx_sra_i32x4<31>(x), qmx_set1_i32x4(15))));
}
#endif

struct candidate {
  int32_t f;  // filtered value
  int32_t row, col;
};

// Per-call scratch of the block analysis, one allocation.
struct block_scratch {
  int32_t samples[kWin * kWin];
  int32_t re[kWin * kHalf];
  int32_t im[kWin * kHalf];
  int32_t power[kWin * kPowCols];
  int32_t filtered[kWin * kPowCols];
};
// The column sums and squares of the window rows follow the scratch record.
static_assert(sizeof(block_scratch) % sizeof(uint32_t) == 0);

int64_t iabs64(int64_t v) { return v < 0 ? -v : v; }

int32_t clamp32(int64_t v) {
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

void centred_power(block_scratch* s) {
  // Of the entries not formed, the peak filter reads column 19 (two to the
  // right of column 17) of rows 8 to 24, and nothing reads the others.
  for (int32_t row = 8; row <= 24; ++row) s->power[row * kPowCols + 19] = 0;
  // A power is never negative, so only its upper bound is clamped; each
  // row's two spectrum rows are found once.
  auto power = [](int64_t r, int64_t i) {
    const int64_t p = (r * r + i * i) >> 10;
    return p > INT32_MAX ? INT32_MAX : static_cast<int32_t>(p);
  };
  for (int32_t row = 8; row <= 24; ++row) {
    const int32_t fy = 16 - row;
    int32_t* out = s->power + row * kPowCols;
    const int32_t* re = s->re + ((fy + 32) % 32) * kHalf;
    const int32_t* im = s->im + ((fy + 32) % 32) * kHalf;
    for (int32_t col = 8; col <= 16; ++col) out[col] = power(re[16 - col], im[16 - col]);
  }
  // power(fy, fx) = power(-fy, -fx) for fx = -1, -2: the same spectrum
  // entries as columns 15 and 14 of the mirrored row (32 - row) read.
  for (int32_t row = 8; row <= 24; ++row) {
    int32_t* out = s->power + row * kPowCols;
    const int32_t* mirror = s->power + (32 - row) * kPowCols;
    out[17] = mirror[15];
    out[18] = mirror[14];
  }
}

int32_t pw(const block_scratch& s, int32_t row, int32_t col) { return s.power[row * kPowCols + col]; }

// Ring-suppressing peak filter over rows 10..22, columns 10..17. The
// candidates' search reads rows 9..23, columns 9..17 of it: every entry
// there is written, 0 where the filter does not reach or a power is at or
// below the threshold.
void filter_peaks(block_scratch* s, int64_t threshold) {
  for (int32_t c = 9; c <= 17; ++c) s->filtered[9 * kPowCols + c] = s->filtered[23 * kPowCols + c] = 0;
  for (int32_t r = 10; r <= 22; ++r) {
    s->filtered[r * kPowCols + 9] = 0;
    for (int32_t c = 10; c <= 17; ++c) {
      const int64_t p = pw(*s, r, c);
      if (p <= threshold) {
        s->filtered[r * kPowCols + c] = 0;
        continue;
      }
      const int64_t axis1 = int64_t{pw(*s, r - 1, c)} + pw(*s, r + 1, c) + pw(*s, r, c - 1) + pw(*s, r, c + 1);
      const int64_t diag = int64_t{pw(*s, r - 1, c - 1)} + pw(*s, r - 1, c + 1) + pw(*s, r + 1, c - 1) +
                           pw(*s, r + 1, c + 1);
      const int64_t axis2 = int64_t{pw(*s, r - 2, c)} + pw(*s, r + 2, c) + pw(*s, r, c - 2) + pw(*s, r, c + 2);
      s->filtered[r * kPowCols + c] = clamp32(16 * p - 2 * axis1 - diag - axis2);
    }
  }
}

// The five strongest local maxima of the filtered half plane, strongest
// first; a later peak of equal value goes behind.
void find_candidates(const block_scratch& s, candidate list[kCandidates]) {
  for (uint32_t i = 0; i < kCandidates; ++i) list[i] = {0, 0, 0};
  for (int32_t r = 10; r <= 22; ++r) {
    const int32_t last_col = r <= 15 ? 16 : 15;
    for (int32_t c = 10; c <= last_col; ++c) {
      const int32_t f = s.filtered[r * kPowCols + c];
      if (f <= list[kCandidates - 1].f) continue;
      bool peak = true;
      for (int32_t dr = -1; dr <= 1 && peak; ++dr)
        for (int32_t dc = -1; dc <= 1; ++dc)
          if ((dr || dc) && s.filtered[(r + dr) * kPowCols + c + dc] > f) {
            peak = false;
            break;
          }
      if (!peak) continue;
      uint32_t at = kCandidates - 1;
      while (at > 0 && list[at - 1].f < f) {
        list[at] = list[at - 1];
        --at;
      }
      list[at] = {f, r, c};
    }
  }
}

// 4096 * num / den truncated towards zero, den > 0, |num| <= den.
int32_t scaled_quotient(int64_t num, int64_t den) { return static_cast<int32_t>(4096 * num / den); }

struct block_stats {
  uint32_t n;
  int64_t variance;
  int32_t mean;
};

// A window's rows and columns inside the image.
struct window {
  int32_t y0, x0;          // top-left pixel (may lie outside)
  int32_t r0, r1, c0, c1;  // inside part, half-open
};

window window_at(uint32_t rows, uint32_t cols, int32_t y0, int32_t x0) {
  const int32_t irows = static_cast<int32_t>(rows), icols = static_cast<int32_t>(cols);
  const int32_t size = static_cast<int32_t>(kWin);
  return {y0, x0, y0 < 0 ? 0 : y0, y0 + size > irows ? irows : y0 + size, x0 < 0 ? 0 : x0,
          x0 + size > icols ? icols : x0 + size};
}

// Column sums of grey levels and their squares over the window rows of one
// row of blocks: each block then adds up its 32 columns. A column's sums
// over at most 32 rows of 8-bit pixels stay within 32 bits (its squares at
// most 32 x 255^2), so they are formed there, a vector of columns at a time.
void column_sums(const uint8_t* img, uint32_t cols, const window& w, uint32_t* sums, uint32_t* squares) {
  static_assert(kWin * 255u * 255u <= UINT32_MAX);
  for (uint32_t c = 0; c < cols; ++c) sums[c] = squares[c] = 0;
  for (int32_t r = w.r0; r < w.r1; ++r) {
    const uint8_t* p = img + static_cast<size_t>(r) * cols;
    for (uint32_t c = 0; c < cols; ++c) {
      sums[c] += p[c];
      squares[c] += static_cast<uint32_t>(p[c]) * p[c];
    }
  }
}

block_stats window_stats(const window& w, const uint32_t* sums, const uint32_t* squares) {
  block_stats st{0, 0, 0};
  if (w.r1 <= w.r0 || w.c1 <= w.c0) return st;
  int64_t sum = 0, square = 0;
  for (int32_t c = w.c0; c < w.c1; ++c) {
    sum += sums[c];
    square += squares[c];
  }
  st.n = static_cast<uint32_t>((w.r1 - w.r0) * (w.c1 - w.c0));
  st.variance = ((16 * square - (16 * sum / st.n) * sum) / st.n) >> 4;
  st.mean = static_cast<int32_t>((sum + st.n / 2) / st.n);
  return st;
}

// Fills bytes 0, 1, 2, 4, 5 and 6 of one block from its window.
void analyse_block(const uint8_t* img, uint32_t cols, const window& w, const block_stats& st,
                   const qmx_spectral_params& params, block_scratch* s, uint8_t* block) {
  if (st.n == 0 || st.variance < params.min_variance) return;

  // Windowed samples built in the FFT's input table; outside the image 0:
  // rows outside are cleared, and a row's pixels outside count as the mean,
  // whose sample is 0.
  if (w.r1 - w.r0 < static_cast<int32_t>(kWin)) memset(s->samples, 0, sizeof s->samples);
  const bool whole_rows = w.c0 == w.x0 && w.c1 - w.c0 == static_cast<int32_t>(kWin);
  uint8_t row[kWin];
  if (!whole_rows) memset(row, static_cast<uint8_t>(st.mean), sizeof row);
  for (int32_t r = w.r0; r < w.r1; ++r) {
    const int32_t i = r - w.y0;
    const uint8_t* p = img + static_cast<size_t>(r) * cols + w.c0;
    if (!whole_rows) {
      memcpy(row + (w.c0 - w.x0), p, static_cast<size_t>(w.c1 - w.c0));
      p = row;
    }
    qmx_spectral_window_row(p, st.mean, i, s->samples + i * kWin);
  }
  // The centred power table reads the frequencies within 8 of 0 only: the
  // half spectrum's columns 0 .. 8 in rows 0 .. 8 and 24 .. 31.
  qmx_fftn2d32_band8_within(s->samples, s->re, s->im);
  centred_power(s);

  // Energy of the half plane up to 8 bins, zero frequency excluded.
  int64_t energy = 0;
  for (int32_t r = 8; r <= 24; ++r)
    for (int32_t c = 8; c <= 15; ++c) energy += pw(*s, r, c);
  for (int32_t r = 8; r <= 15; ++r) energy += pw(*s, r, 16);
  filter_peaks(s, energy >> 7);
  candidate list[kCandidates];
  find_candidates(*s, list);

  for (uint32_t k = 0; k < kCandidates; ++k) {
    const candidate& cand = list[k];
    if (cand.f == 0) continue;
    int64_t x = 0, left = 0, right = 0, upper = 0, lower = 0;
    for (int32_t dr = -1; dr <= 1; ++dr) {
      for (int32_t dc = -1; dc <= 1; ++dc) {
        const int64_t p = pw(*s, cand.row + dr, cand.col + dc);
        x += p;
        if (dc < 0) left += p;
        if (dc > 0) right += p;
        if (dr < 0) upper += p;
        if (dr > 0) lower += p;
      }
    }
    // A peak with less than an eighth of the energy ends the search.
    if (x < (energy >> 3)) break;
    const int64_t u = 4096 * (cand.col - 16) + scaled_quotient(right - left, x);
    const int64_t v = 4096 * (cand.row - 16) + scaled_quotient(lower - upper, x);
    const int64_t radius2 = u * u + v * v;
    if (radius2 <= kMinRadius2) continue;
    const uint32_t root = qmx_sqrt_32(static_cast<uint32_t>(radius2));
    const uint32_t period = 0x2000000u / root;
    if (period < params.shortest_period || period > params.longest_period) continue;
    // The doubled angle of (u, v), both terms scaled down together.
    int64_t a = 2 * u * v, b = u * u - v * v;
    while (iabs64(a) > 32767 || iabs64(b) > 32767) {
      a >>= 1;
      b >>= 1;
    }
    const int32_t fa = cand.f >> 8;
    const int32_t fb = k + 1 < kCandidates ? list[k + 1].f >> 8 : 0;
    block[0] = qmx_atan2_(static_cast<int32_t>(a), static_cast<int32_t>(b));
    block[1] = static_cast<uint8_t>((0x40000u + period / 2) / period);
    block[2] = static_cast<uint8_t>(fa ? 255 * (fa - fb) / fa : 0);
    block[4] = static_cast<uint8_t>(cand.f < 0x2000000 ? cand.f >> 17 : 255);
    const int64_t lo = params.contrast_floor, hi = params.contrast_ceiling;
    int64_t var = st.variance < lo ? lo : st.variance > hi ? hi : st.variance;
    block[5] = static_cast<uint8_t>(hi > lo ? 255 * (var - lo) / (hi - lo) : 0);
    block[QMX_FEATURE_PRESENCE] = 1;
    return;
  }
}

// Byte 3 of every block: the orientation coherence of the block, on the
// padded image or (coarse) on its even rows and columns.
int coherence_plane(const uint8_t* img, uint32_t rows, uint32_t cols, const qmx_spectral_params& params,
                    qmx_feature_map* map) {
  const uint32_t brows = map->block_rows, bcols = map->block_cols, step = params.block_step;
  const size_t blocks = static_cast<size_t>(brows) * bcols;
  uint8_t* coherence = static_cast<uint8_t*>(malloc(blocks ? blocks : 1));
  if (!coherence) return LIB_ERR_NO_MEMORY;
  int rc;
  if (!params.coarse) {
    rc = imk_ridge_orientation_coherence_scale(img, rows, cols, coherence, nullptr, brows, bcols, step, 1);
  } else {
    const uint32_t hr = rows / 2, hc = cols / 2;
    uint8_t* half = static_cast<uint8_t*>(malloc(static_cast<size_t>(hr) * hc + 1));
    if (!half) {
      free(coherence);
      return LIB_ERR_NO_MEMORY;
    }
    for (uint32_t r = 0; r < hr; ++r)
      for (uint32_t c = 0; c < hc; ++c) half[r * hc + c] = img[static_cast<size_t>(2 * r) * cols + 2 * c];
    rc = imk_ridge_orientation_coherence_scale(half, hr, hc, coherence, nullptr, brows, bcols, step / 2, 2);
    free(half);
  }
  if (rc == LIB_OK) {
    for (size_t b = 0; b < blocks; ++b) map->blocks[b * QMX_FEATURE_BLOCK_BYTES + 3] = coherence[b];
  }
  free(coherence);
  return rc;
}

int extract_with(qmx_context* context, qmx_image* image, int32_t type, qmx_template** tpl, uint16_t coarse) {
  if (!tpl) return LIB_ERR_UNSUPPORTED;
  *tpl = nullptr;
  qmx_spectral_params params = qmx_spectral_default_params();
  params.coarse = coarse;
  if (!image || type != kTypeM) return LIB_ERR_UNSUPPORTED;
  const uint16_t hres = qmx_image_get_hres(image);
  if (hres == 0 || qmx_image_get_vres(image) == 0) return LIB_ERR_UNSUPPORTED;
  uint16_t new_hres, new_vres, new_rows, new_cols;
  qmx_spectral_geometry(context, hres, hres, qmx_image_get_rows(image), qmx_image_get_cols(image), &new_hres,
                        &new_vres, &new_rows, &new_cols);
  qmx_image* resampled = nullptr;
  qmx_image* work = image;
  if (new_vres != hres) {
    resampled = qmx_image_resize(image, new_rows, new_cols, new_hres, new_vres);
    if (!resampled) return LIB_ERR_NO_MEMORY;
    work = resampled;
  }
  int rc = LIB_ERR_NO_MEMORY;
  uint8_t* data = nullptr;
  uint16_t length = 0, aux = 0;
  const uint8_t* pixels = qmx_image_get_pixels(work);
  if (pixels) {
    // The resampled image's own size, not the original's.
    rc = qmx_spectral_extract(pixels, qmx_image_get_rows(work), qmx_image_get_cols(work), &data, &length, nullptr,
                              &aux, &params);
    if (rc != LIB_OK) {
      rc = qmx_result_code(rc);
    } else {
      *tpl = qmx_template_create(kTypeM, data, length);
      if (!*tpl) rc = LIB_ERR_NO_MEMORY;
    }
  }
  qmx_image_release(resampled);
  free(data);
  return rc;
}

// (x + y / 2) / y for the geometry's non-negative operands.
uint64_t nearest(uint64_t x, uint64_t y) { return (y / 2 + x) / y; }
uint64_t up_to_12(uint64_t v) { return (v + 11) / 12 * 12; }
uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

extern "C" {

void qmx_spectral_geometry(qmx_context* context, uint16_t hres, uint16_t vres, uint16_t rows, uint16_t cols,
                           uint16_t* hres_out, uint16_t* vres_out, uint16_t* rows_out, uint16_t* cols_out) {
  uint16_t h = hres, v = vres, r = rows, c = cols;
  const int32_t dpi = qmx_param_get(context, QMX_PARAM_EXTRACTOR_DPI);
  if (hres && vres && rows && cols && dpi > 0) {
    const uint64_t e = static_cast<uint64_t>(dpi);
    const uint64_t sr = nearest(rows * e, hres), sc = nearest(cols * e, vres);
    uint64_t gr, gc;
    if (sr < sc) {
      gr = up_to_12(sr);
      gc = nearest(cols * gr, rows);
    } else if (sr == sc) {
      gr = gc = up_to_12(sc);
    } else {
      gc = up_to_12(sc);
      gr = nearest(rows * gc, cols);
    }
    if (distance(hres, e) > 8 || distance(vres, e) > 8) {
      const uint64_t rr = nearest(hres * gr, rows), rc = nearest(vres * gc, cols);
      const bool fits = rr <= 0xFFFF && rc <= 0xFFFF && gr <= 0xFFFF && gc <= 0xFFFF;
      if (fits && (distance(hres, rr) > 8 || distance(vres, rc) > 8)) {
        h = static_cast<uint16_t>(rr);
        v = static_cast<uint16_t>(rc);
        r = static_cast<uint16_t>(gr);
        c = static_cast<uint16_t>(gc);
      }
    }
  }
  if (hres_out) *hres_out = h;
  if (vres_out) *vres_out = v;
  if (rows_out) *rows_out = r;
  if (cols_out) *cols_out = c;
}

int qmx_spectral_extract_template(qmx_context* context, qmx_image* image, qmx_finger*, int32_t type,
                                  qmx_template** tpl) {
  return extract_with(context, image, type, tpl, 0);
}

int qmx_spectral_extract_template_coarse(qmx_context* context, qmx_image* image, qmx_finger*, int32_t type,
                                         qmx_template** tpl) {
  return extract_with(context, image, type, tpl, 1);
}

void qmx_spectral_window_row(const uint8_t* pixels, int32_t mean, int32_t i, int32_t* out) {
#ifdef QMX_SIMD_SSE2
  const __m128i zero = _mm_setzero_si128();
  const __m128i m = _mm_set1_epi16(static_cast<int16_t>(mean));
  const int16_t* pairs = &kWindowPairs.pair[i][0][0];
  // Eight samples from eight differences p - mean (within 16 bits: the
  // mean of 8-bit pixels lies in 0 .. 255). Written out for the four eighths
  // of the row, so that the differences stay in registers.
  auto eighth = [&](__m128i d, uint32_t at) {
    const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(d, d),
                                      _mm_load_si128(reinterpret_cast<const __m128i*>(pairs + 2 * at)));
    const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(d, d),
                                      _mm_load_si128(reinterpret_cast<const __m128i*>(pairs + 2 * at + 8)));
    qmx_store_i32x4(out + at, div16(lo));
    qmx_store_i32x4(out + at + 4, div16(hi));
  };
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels));
  const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 16));
  eighth(_mm_sub_epi16(_mm_unpacklo_epi8(first, zero), m), 0);
  eighth(_mm_sub_epi16(_mm_unpackhi_epi8(first, zero), m), 8);
  eighth(_mm_sub_epi16(_mm_unpacklo_epi8(second, zero), m), 16);
  eighth(_mm_sub_epi16(_mm_unpackhi_epi8(second, zero), m), 24);
#elif defined(QMX_SIMD_NEON)
  // NEON widens to 32-bit lanes and multiplies there: the weights need no
  // splitting into 16-bit halves.
  const int16x8_t m = vdupq_n_s16(static_cast<int16_t>(mean));
  const uint32_t wi = kWindow[i];
  for (uint32_t j = 0; j < kWin; j += 8) {
    // p - mean within 16 bits (the mean of 8-bit pixels lies in 0 .. 255).
    const int16x8_t d = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(vld1_u8(pixels + j))), m);
    const uint16x8_t w = vmovl_u8(vld1_u8(kWindow + j));
    const int32x4_t wlo = vreinterpretq_s32_u32(vmulq_n_u32(vmovl_u16(vget_low_u16(w)), wi));
    const int32x4_t whi = vreinterpretq_s32_u32(vmulq_n_u32(vmovl_high_u16(w), wi));
    qmx_store_i32x4(out + j, div16(vmulq_s32(vmovl_s16(vget_low_s16(d)), wlo)));
    qmx_store_i32x4(out + j + 4, div16(vmulq_s32(vmovl_high_s16(d), whi)));
  }
#else
  for (uint32_t j = 0; j < kWin; ++j) out[j] = (kWindow[i] * kWindow[j] * (pixels[j] - mean)) / 16;
#endif
}

int qmx_spectral_extract(const uint8_t* pixels, uint32_t rows, uint32_t cols, uint8_t** data, uint16_t* length,
                         void*, uint16_t* aux, const qmx_spectral_params* params) {
  if (aux) *aux = 0;
  if (data) *data = nullptr;
  if (length) *length = 0;
  if (!pixels || !data || !length || !params) return LIB_ERR_UNSUPPORTED;
  const uint32_t step = params->block_step;
  if (step == 0 || step > kWin) return LIB_ERR_BAD_SIZE;
  uint8_t* padded = nullptr;
  uint32_t prows = 0, pcols = 0;
  int32_t row_origin = 0, col_origin = 0;
  int rc = imk_pad_to_blocks(pixels, rows, cols, step, 0, &padded, &prows, &pcols, &row_origin, &col_origin);
  if (rc != LIB_OK) return rc;
  // The map's head keeps block counts in a byte each.
  if (prows / step > 255 || pcols / step > 255) {
    free(padded);
    return LIB_ERR_BAD_SIZE;
  }
  qmx_feature_map* map = qmx_feature_map_create(static_cast<uint8_t>(prows / step), static_cast<uint8_t>(pcols / step),
                                                col_origin, row_origin);
  auto* scratch = static_cast<block_scratch*>(malloc(sizeof(block_scratch) + 2 * sizeof(uint32_t) * pcols));
  if (!map || !scratch) {
    free(scratch);
    qmx_feature_map_delete(map);
    free(padded);
    return LIB_ERR_NO_MEMORY;
  }
  map->block_step = static_cast<uint8_t>(step);
  const int32_t h = static_cast<int32_t>((kWin - step) / 2);
  uint32_t* sums = reinterpret_cast<uint32_t*>(scratch + 1);
  uint32_t* squares = sums + pcols;
  for (uint32_t r = 0; r < map->block_rows; ++r) {
    const int32_t y0 = static_cast<int32_t>(step * r) - h;
    column_sums(padded, pcols, window_at(prows, pcols, y0, 0), sums, squares);
    for (uint32_t c = 0; c < map->block_cols; ++c) {
      const window w = window_at(prows, pcols, y0, static_cast<int32_t>(step * c) - h);
      analyse_block(padded, pcols, w, window_stats(w, sums, squares), *params, scratch,
                    qmx_feature_map_block(map, r, c));
    }
  }
  free(scratch);
  rc = coherence_plane(padded, prows, pcols, *params, map);
  if (rc == LIB_OK) rc = qmx_feature_map_encode(map, data, length, params);
  qmx_feature_map_delete(map);
  free(padded);
  return rc;
}

const qmx_extractor_descriptor qmx_spectral_extractor = {qmx_spectral_extract_template, qmx_spectral_geometry};
const qmx_extractor_descriptor qmx_spectral_extractor_coarse = {qmx_spectral_extract_template_coarse,
                                                                qmx_spectral_geometry};

}  // extern "C"
