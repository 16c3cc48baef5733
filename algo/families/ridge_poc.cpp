// The phase-only correlation of two ridge images at a pose (ridge_poc.h).
// Floating point in double precision with the ridge image's own transform
// (its twiddles from the library's integer sine table) and, as every file,
// no contracted multiply-adds, so that every processor gives the same score.
#include "ridge_poc.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib_result.h"
#include "qmx_math.h"
#include "qmx_transform.h"
#include "ridge_correlate_internal.h"

namespace {

constexpr uint32_t kMinShared = 64;
constexpr uint32_t kMaxTransform = 256;
constexpr int32_t kMaxAngleSteps = 8;
constexpr int32_t kMaxAngleStep = 4096;
constexpr int32_t kMaxRadius = 8;
// The taper of the shared region's border: its mask smoothed by a binomial
// of five samples (about a Gaussian of one sample) and kept only on the
// region. A hard cut would fill the whole band, and the normalised cross
// spectrum weighs the cut's frequencies as much as the ridges'.
constexpr double kTaper[5] = {1.0 / 16, 4.0 / 16, 6.0 / 16, 4.0 / 16, 1.0 / 16};

struct Planes {
  uint32_t rows, cols;                   // the probe's samples
  uint32_t fr, fc;                       // the transform's
  double *re, *im;                       // fr x fc
  double *roots_r, *roots_c;             // the transform's twiddles down and across
  double *a, *b, *mask, *line, *window;  // rows x cols
};

// The turn's cosine and sine for resampling: the transform's Q31 sine of a
// 24-bit angle (the Q14 one steps by a third of a degree, as much as the
// degree the narrow search turns by). The angle is a caller's and may lie
// many turns out: it is taken modulo one turn first, which the sine does
// anyway, so that the scaling cannot overflow.
struct Turn {
  int64_t c, s;
};
Turn turn_of(int32_t angle) {
  const int32_t turn24 = static_cast<int32_t>((static_cast<uint32_t>(angle) & 0xFFFFu) << 8);
  return Turn{qmx_transform_cos(turn24), qmx_transform_sin(turn24)};
}

// The stored touch's value (1/16 of a level) under the point (u, v) of the
// probe's frame less the pose's shift, in 1/16 sample: R^-1 (q - d). False
// off the stored skin.
inline bool read_stored(const qmx_ridge_image* a, const Turn& t, int64_t u, int64_t v, int32_t* value) {
  return qmx_ridge_sample(a, qmx_round_shift(t.c * u + t.s * v, 27), qmx_round_shift(t.c * v - t.s * u, 27), value);
}

// The stored touch resampled on the probe's samples at the pose, both kept
// only where both cover a sample: the shared samples' count.
uint32_t cut_common(const qmx_ridge_image* a, const qmx_ridge_image* b, int32_t angle, int32_t dx16, int32_t dy16,
                    Planes* p) {
  const Turn t = turn_of(angle);
  uint32_t n = 0;
  for (uint32_t i = 0; i < p->rows; ++i) {
    for (uint32_t j = 0; j < p->cols; ++j) {
      const size_t k = static_cast<size_t>(i) * p->cols + j;
      const int8_t bv = b->samples[k];
      p->a[k] = p->b[k] = p->mask[k] = 0;
      if (bv == QMX_RIDGE_NONE) continue;
      int32_t value = 0;
      if (!read_stored(a, t, int64_t{j} * 16 - dx16, int64_t{i} * 16 - dy16, &value)) continue;
      p->a[k] = value / 16.0;
      p->b[k] = bv;
      p->mask[k] = 1;
      ++n;
    }
  }
  return n;
}

// A region's taper (kTaper): its rows x cols mask smoothed, kept only on
// the region, into window; line: rows x cols of scratch.
void taper(const double* mask, uint32_t rows_u, uint32_t cols_u, double* line, double* window) {
  const int32_t rows = static_cast<int32_t>(rows_u), cols = static_cast<int32_t>(cols_u);
  for (int32_t i = 0; i < rows; ++i) {
    for (int32_t j = 0; j < cols; ++j) {
      double sum = 0;
      for (int32_t t = -2; t <= 2; ++t) {
        if (j + t >= 0 && j + t < cols) sum += kTaper[t + 2] * mask[static_cast<size_t>(i) * cols + j + t];
      }
      line[static_cast<size_t>(i) * cols + j] = sum;
    }
  }
  for (int32_t i = 0; i < rows; ++i) {
    for (int32_t j = 0; j < cols; ++j) {
      const size_t k = static_cast<size_t>(i) * cols + j;
      double sum = 0;
      for (int32_t t = -2; t <= 2; ++t) {
        if (i + t >= 0 && i + t < rows) sum += kTaper[t + 2] * line[static_cast<size_t>(i + t) * cols + j];
      }
      window[k] = sum * mask[k];
    }
  }
}

// Two real planes' spectra from the one complex transform of the first
// plus i times the second, at bin z and its mirror w: first = (z + conj w)
// / 2, second = (z - conj w) / 2i.
struct Pair {
  double ar, ai, br, bi;
};
inline Pair part(double zr, double zi, double wr, double wi) {
  return Pair{(zr + wr) / 2, (zi - wi) / 2, (zi + wi) / 2, (wr - zr) / 2};
}

// x conj(y) normalised to unit amplitude (0 where it has none).
inline void unit_cross(double xr, double xi, double yr, double yi, double* cr, double* ci) {
  const double r = xr * yr + xi * yi, i = xi * yr - xr * yi;
  const double magnitude = std::sqrt(r * r + i * i);
  if (magnitude > 1e-9) {
    *cr = r / magnitude;
    *ci = i / magnitude;
  } else {
    *cr = *ci = 0;
  }
}

// The ridge band of a grid: about 4.5 to 33 pixels a period at 500 dpi, in
// cycles a sample.
void ridge_band(const qmx_ridge_image* b, double* low, double* high) {
  const double per_sample = static_cast<double>(b->step) * 500.0 / b->dpi;
  *low = 0.03 * per_sample;
  *high = 0.22 * per_sample;
}

// Whether bin (u, v) of an fr x fc transform lies in the band.
inline bool in_band(uint32_t u, uint32_t v, uint32_t fr, uint32_t fc, double low, double high) {
  const double fu = (u < fr / 2 ? static_cast<double>(u) : static_cast<double>(u) - fr) / fr;
  const double fv = (v < fc / 2 ? static_cast<double>(v) : static_cast<double>(v) - fc) / fc;
  const double f2 = fu * fu + fv * fv;
  return f2 >= low * low && f2 <= high * high;
}

// The forward transform of the planes in re and im (fr x fc, only their
// first `rows` rows non-zero: the rows past them stay zero).
void forward(double* re, double* im, uint32_t rows, uint32_t fr, uint32_t fc, const double* roots_r,
             const double* roots_c) {
  for (uint32_t i = 0; i < rows; ++i)
    qmx_ridge_fft(re + static_cast<size_t>(i) * fc, im + static_cast<size_t>(i) * fc, fc, 1, false, roots_c);
  for (uint32_t j = 0; j < fc; ++j) qmx_ridge_fft(re + j, im + j, fr, fc, false, roots_r);
}

// Every bin k = (u, v) of an fr x fc spectrum with its mirror nk, once a
// pair (nk >= k): the spectra of real planes are written from the pair's
// values, a bin's mirror taking the conjugate.
template <class F>
void for_bin_pairs(uint32_t fr, uint32_t fc, F f) {
  for (uint32_t u = 0; u < fr; ++u) {
    const uint32_t nu = (fr - u) % fr;
    for (uint32_t v = 0; v < fc; ++v) {
      const uint32_t nv = (fc - v) % fc;
      const size_t k = static_cast<size_t>(u) * fc + v, nk = static_cast<size_t>(nu) * fc + nv;
      if (nk >= k) f(u, v, k, nk);
    }
  }
}

// The phase-only correlation's surface at shifts within +-r of zero: row
// (sy + fr) % fr of p->re holds shifts (sy, *) once this returns. Both
// tapered planes go through one complex transform (stored real, probe
// imaginary) and are parted by the spectrum's symmetry. The band's bins
// count is returned for the scale (0: no bin in the band).
uint32_t correlate(Planes* p, double low, double high, int32_t r) {
  const uint32_t fr = p->fr, fc = p->fc;
  memset(p->re, 0, sizeof(double) * fr * fc);
  memset(p->im, 0, sizeof(double) * fr * fc);
  for (uint32_t i = 0; i < p->rows; ++i) {
    for (uint32_t j = 0; j < p->cols; ++j) {
      const size_t k = static_cast<size_t>(i) * p->cols + j;
      p->re[static_cast<size_t>(i) * fc + j] = p->a[k] * p->window[k];
      p->im[static_cast<size_t>(i) * fc + j] = p->b[k] * p->window[k];
    }
  }
  forward(p->re, p->im, p->rows, fr, fc, p->roots_r, p->roots_c);
  uint32_t band = 0;
  for_bin_pairs(fr, fc, [&](uint32_t u, uint32_t v, size_t k, size_t nk) {
    double cr = 0, ci = 0;
    if (in_band(u, v, fr, fc, low, high)) {
      band += nk == k ? 1 : 2;
      // The stored plane's spectrum against the probe's.
      const Pair x = part(p->re[k], p->im[k], p->re[nk], p->im[nk]);
      unit_cross(x.ar, x.ai, x.br, x.bi, &cr, &ci);
    }
    p->re[k] = cr;
    p->im[k] = ci;
    p->re[nk] = cr;
    p->im[nk] = nk == k ? 0 : -ci;
  });
  for (uint32_t j = 0; j < fc; ++j) qmx_ridge_fft(p->re + j, p->im + j, fr, fc, true, p->roots_r);
  for (int32_t sy = -r; sy <= r; ++sy) {
    const size_t row = static_cast<size_t>((sy + static_cast<int32_t>(fr)) % static_cast<int32_t>(fr)) * fc;
    qmx_ridge_fft(p->re + row, p->im + row, fc, 1, true, p->roots_c);
  }
  return band;
}

}  // namespace

extern "C" {

qmx_ridge_search qmx_ridge_poc_default_search(void) { return qmx_ridge_search{1, 182, 3}; }

int qmx_ridge_poc(const qmx_ridge_image* a, const qmx_ridge_image* b, const qmx_ridge_pose* pose,
                  const qmx_ridge_search* search, qmx_ridge_poc_match* out) {
  if (a == nullptr || b == nullptr || a->samples == nullptr || b->samples == nullptr || a->step != b->step ||
      a->dpi != b->dpi || a->step == 0 || b->dpi == 0 || pose == nullptr || search == nullptr || out == nullptr ||
      search->angle_steps < 0 || search->angle_steps > kMaxAngleSteps || search->angle_step < 0 ||
      search->angle_step > kMaxAngleStep || search->shift_radius < 0 || search->shift_radius > kMaxRadius) {
    return LIB_ERR_BAD_ARGUMENT;
  }
  const int32_t r = search->shift_radius;
  Planes p{};
  p.rows = b->rows;
  p.cols = b->cols;
  // No shift searched wraps a plane onto itself.
  p.fr = std::bit_ceil(p.rows + static_cast<uint32_t>(r));
  p.fc = std::bit_ceil(p.cols + static_cast<uint32_t>(r));
  if (p.rows == 0 || p.cols == 0 || p.fr > kMaxTransform || p.fc > kMaxTransform) return LIB_ERR_BAD_ARGUMENT;
  const size_t nf = static_cast<size_t>(p.fr) * p.fc, ns = static_cast<size_t>(p.rows) * p.cols;
  auto* buffer = static_cast<double*>(malloc(sizeof(double) * (2 * nf + 5 * ns + p.fr + p.fc)));
  if (buffer == nullptr) return LIB_ERR_NO_MEMORY;
  p.re = buffer;
  p.im = p.re + nf;
  p.a = p.im + nf;
  p.b = p.a + ns;
  p.mask = p.b + ns;
  p.line = p.mask + ns;
  p.window = p.line + ns;
  p.roots_r = p.window + ns;
  p.roots_c = p.roots_r + p.fr;
  qmx_ridge_fft_roots(p.roots_r, p.fr);
  qmx_ridge_fft_roots(p.roots_c, p.fc);
  double low = 0, high = 0;
  ridge_band(b, &low, &high);
  const uint32_t skin = qmx_ridge_image_skin(b);
  qmx_ridge_poc_match best{};
  best.score = -1;
  for (int32_t k = -search->angle_steps; k <= search->angle_steps; ++k) {
    // Wrapped as an angle wraps: a pose near the end of int32's range turns on.
    const int32_t angle = static_cast<int32_t>(static_cast<uint32_t>(pose->angle) +
                                               static_cast<uint32_t>(k * search->angle_step));
    qmx_ridge_poc_match m{};
    m.angle = angle;
    m.shared = cut_common(a, b, angle, pose->dx, pose->dy, &p);
    m.share = skin == 0 ? 0 : static_cast<int32_t>(int64_t{m.shared} * QMX_RIDGE_UNIT / skin);
    if (m.shared >= kMinShared) {
      taper(p.mask, p.rows, p.cols, p.line, p.window);
      const uint32_t band = correlate(&p, low, high, r);
      double peak = -2;
      for (int32_t sy = -r; sy <= r && band > 0; ++sy) {
        const size_t row = static_cast<size_t>((sy + static_cast<int32_t>(p.fr)) % static_cast<int32_t>(p.fr)) * p.fc;
        for (int32_t sx = -r; sx <= r; ++sx) {
          const double v =
              p.re[row + static_cast<size_t>((sx + static_cast<int32_t>(p.fc)) % static_cast<int32_t>(p.fc))] / band;
          if (v > peak) {
            peak = v;
            m.dx = sx;
            m.dy = sy;
          }
        }
      }
      if (band > 0) {
        peak = std::fmax(-1.0, std::fmin(1.0, peak));
        m.peak = static_cast<int32_t>(std::lround(peak * QMX_RIDGE_UNIT));
        const double share = static_cast<double>(m.shared) / skin;
        m.score =
            peak > 0 ? static_cast<int32_t>(std::lround(peak * std::sqrt(std::fmin(1.0, share)) * QMX_RIDGE_UNIT)) : 0;
      }
    }
    if (m.score > best.score) best = m;
  }
  free(buffer);
  *out = best;
  return 0;
}

}  // extern "C"

namespace {

constexpr uint32_t kMaxTurns = QMX_RIDGE_POC_MAX_TURNS;

// One turn of the wide search: the stored touch turned onto a canvas of its
// own, at (angle, dx16, dy16) in it, and the shifts worth a look.
struct Canvas {
  int32_t angle, dx16, dy16;
  uint32_t rows, cols;
  int32_t row_lo, row_hi, col_lo, col_hi;  // canvas sample q + s over probe sample q
};

// The shifts s along one axis (the canvas's line q + s over the probe's line
// q) at which the canvas's n lines overlap probe lines holding a quarter of
// the probe's skin or more: [*lo, *hi], empty when *lo > *hi. prefix[k]: the
// probe's skin in its lines below k.
void wanted_shifts(const uint32_t* prefix, uint32_t lines, uint32_t n, uint32_t skin, int32_t* lo, int32_t* hi) {
  *lo = 1;
  *hi = 0;
  const int32_t nl = static_cast<int32_t>(lines), nn = static_cast<int32_t>(n);
  for (int32_t s = 1 - nl; s <= nn - 1; ++s) {
    const int32_t first = s < 0 ? -s : 0, end = nn - s < nl ? nn - s : nl;
    if (end <= first || 4 * uint64_t{prefix[end] - prefix[first]} < skin) continue;
    if (*lo > *hi) *lo = s;
    *hi = s;
  }
}

// The side of a transform in which the wanted shifts of an axis meet no
// other shift's overlap (the canvas's n lines against the probe's): every
// shift with any overlap lies in 1 - lines .. n - 1.
uint32_t side_for(uint32_t n, uint32_t lines, int32_t lo, int32_t hi) {
  int64_t need = std::max<int64_t>(n, lines);
  if (lo <= hi) need = std::max<int64_t>({need, int64_t{n} - lo, int64_t{hi} + lines});
  return need > int64_t{kMaxTransform} ? kMaxTransform * 2 : std::bit_ceil(static_cast<uint32_t>(need));
}

// Ridge directions: the first kHarmonics circular harmonics of a touch's
// doubled block directions, each block weighted by its coherence.
constexpr int kHarmonics = 8;
constexpr uint32_t kBlock = 8, kBlockStep = 4;
// The agreement kernel's weight of harmonic n: exp(-(n sigma)^2 / 2), sigma
// 0.5 in doubled angle (about 14 degrees of direction; on drawn pairs 0.35
// and 0.7 pick the same turns, a narrower one follows the grid's noise).
constexpr double kKernel[kHarmonics] = {0.88249690, 0.60653066, 0.32465247, 0.13533528,
                                        0.04393693, 0.01110900, 0.00218749, 0.00033546};

constexpr int32_t kNoGradient = INT32_MIN;

// The gradient of the samples smoothed by a 3 x 3 binomial, by a Sobel
// operator (together a 5 x 5 support, fairly alike in every direction: a
// plain difference of neighbours favours the grid's axes at the band's high
// end), in integers: gx, gy per sample, gx kNoGradient where any sample of
// the support is off the skin. smooth: rows x cols of scratch.
void gradients(const qmx_ridge_image* im, int32_t* smooth, int32_t* gx, int32_t* gy) {
  const int32_t rows = im->rows, cols = im->cols;
  auto at = [cols](int32_t i, int32_t j) { return static_cast<size_t>(i) * cols + j; };
  for (int32_t i = 0; i < rows; ++i) {
    for (int32_t j = 0; j < cols; ++j) {
      int32_t sum = 0;
      bool on = i >= 1 && j >= 1 && i + 1 < rows && j + 1 < cols;
      for (int32_t y = -1; y <= 1 && on; ++y) {
        for (int32_t x = -1; x <= 1 && on; ++x) {
          const int8_t v = im->samples[at(i + y, j + x)];
          on = v != QMX_RIDGE_NONE;
          sum += (2 - (y < 0 ? -y : y)) * (2 - (x < 0 ? -x : x)) * v;
        }
      }
      smooth[at(i, j)] = on ? sum : kNoGradient;
    }
  }
  for (int32_t i = 0; i < rows; ++i) {
    for (int32_t j = 0; j < cols; ++j) {
      gx[at(i, j)] = gy[at(i, j)] = kNoGradient;
      if (i < 1 || j < 1 || i + 1 >= rows || j + 1 >= cols) continue;
      bool on = true;
      for (int32_t y = -1; y <= 1 && on; ++y) {
        for (int32_t x = -1; x <= 1 && on; ++x) on = smooth[at(i + y, j + x)] != kNoGradient;
      }
      if (!on) continue;
      auto s = [&](int32_t y, int32_t x) { return smooth[at(i + y, j + x)]; };
      gx[at(i, j)] = (s(-1, 1) + 2 * s(0, 1) + s(1, 1)) - (s(-1, -1) + 2 * s(0, -1) + s(1, -1));
      gy[at(i, j)] = (s(1, -1) + 2 * s(1, 0) + s(1, 1)) - (s(-1, -1) + 2 * s(-1, 0) + s(-1, 1));
    }
  }
}

// A touch's ridge directions as harmonics (kHarmonics of them into hr, hi);
// scratch: 3 rows x cols values.
void directions(const qmx_ridge_image* im, int32_t* scratch, double* hr, double* hi) {
  for (int n = 0; n < kHarmonics; ++n) hr[n] = hi[n] = 0;
  const uint32_t rows = im->rows, cols = im->cols;
  const size_t ns = static_cast<size_t>(rows) * cols;
  int32_t* gx = scratch + ns;
  int32_t* gy = gx + ns;
  gradients(im, scratch, gx, gy);
  for (uint32_t bi = 0; bi + kBlock <= rows; bi += kBlockStep) {
    for (uint32_t bj = 0; bj + kBlock <= cols; bj += kBlockStep) {
      double gxx = 0, gyy = 0, gxy = 0;
      uint32_t used = 0;
      for (uint32_t i = bi; i < bi + kBlock; ++i) {
        for (uint32_t j = bj; j < bj + kBlock; ++j) {
          const size_t k = static_cast<size_t>(i) * cols + j;
          if (gx[k] == kNoGradient) continue;
          const double x = gx[k], y = gy[k];
          gxx += x * x;
          gyy += y * y;
          gxy += x * y;
          ++used;
        }
      }
      if (2 * used < kBlock * kBlock || gxx + gyy <= 0) continue;
      const double x = gxx - gyy, y = 2 * gxy, length = std::sqrt(x * x + y * y);
      if (length <= 0) continue;
      // The block's weight its coherence; its doubled direction's powers.
      const double weight = length / (gxx + gyy), ur = x / length, ui = y / length;
      double pr = ur, pi = ui;
      for (int n = 0; n < kHarmonics; ++n) {
        hr[n] += weight * pr;
        hi[n] += weight * pi;
        const double nr = pr * ur - pi * ui;
        pi = pr * ui + pi * ur;
        pr = nr;
      }
    }
  }
}


// The stored skin's box: columns x0..x1 and rows y0..y1; x1 < 0 when the
// touch holds no skin.
struct Box {
  int32_t x0, x1, y0, y1;
};
Box skin_box(const qmx_ridge_image* a) {
  Box box{a->cols, -1, a->rows, -1};
  for (int32_t i = 0; i < a->rows; ++i) {
    for (int32_t j = 0; j < a->cols; ++j) {
      if (a->samples[static_cast<size_t>(i) * a->cols + j] == QMX_RIDGE_NONE) continue;
      box.x0 = std::min(box.x0, j);
      box.x1 = std::max(box.x1, j);
      box.y0 = std::min(box.y0, i);
      box.y1 = std::max(box.y1, i);
    }
  }
  return box;
}

// The probe's skin by rows and by columns, as prefix sums: by_row[i] the
// skin in the rows below i (rows + 1 entries), by_col[j] in the columns
// below j (cols + 1), the two side by side.
void skin_prefixes(const qmx_ridge_image* b, uint32_t* by_row, uint32_t* by_col) {
  const uint32_t rows = b->rows, cols = b->cols;
  for (uint32_t k = 0; k <= rows + cols + 1; ++k) by_row[k] = 0;
  for (uint32_t i = 0; i < rows; ++i) {
    for (uint32_t j = 0; j < cols; ++j) {
      if (b->samples[static_cast<size_t>(i) * cols + j] == QMX_RIDGE_NONE) continue;
      ++by_row[i + 1];
      ++by_col[j + 1];
    }
  }
  for (uint32_t i = 0; i < rows; ++i) by_row[i + 1] += by_row[i];
  for (uint32_t j = 0; j < cols; ++j) by_col[j + 1] += by_col[j];
}

// A turn's canvas: the stored skin's box turned, a sample of margin each
// side, at whole samples, and the shifts worth a look against the probe's
// skin (skin_prefixes of a rows x cols probe holding skin samples).
Canvas canvas_for(int32_t angle, const Box& box, const uint32_t* by_row, const uint32_t* by_col, uint32_t rows,
                  uint32_t cols, uint32_t skin) {
  Canvas c;
  c.angle = angle;
  const Turn turn = turn_of(c.angle);
  const double co = static_cast<double>(turn.c) / 2147483648.0, si = static_cast<double>(turn.s) / 2147483648.0;
  double lx = 1e9, hx = -1e9, ly = 1e9, hy = -1e9;
  for (const int32_t x : {box.x0, box.x1}) {
    for (const int32_t y : {box.y0, box.y1}) {
      const double px = co * x - si * y, py = si * x + co * y;
      lx = std::min(lx, px);
      hx = std::max(hx, px);
      ly = std::min(ly, py);
      hy = std::max(hy, py);
    }
  }
  const int32_t ox = static_cast<int32_t>(std::floor(lx)) - 1, oy = static_cast<int32_t>(std::floor(ly)) - 1;
  c.dx16 = -ox * 16;
  c.dy16 = -oy * 16;
  c.cols = static_cast<uint32_t>(static_cast<int32_t>(std::ceil(hx)) - ox + 2);
  c.rows = static_cast<uint32_t>(static_cast<int32_t>(std::ceil(hy)) - oy + 2);
  wanted_shifts(by_row, rows, c.rows, skin, &c.row_lo, &c.row_hi);
  wanted_shifts(by_col, cols, c.cols, skin, &c.col_lo, &c.col_hi);
  return c;
}

// The wide search's planes, in one allocation: the probe's spectrum (plane
// + i skin), the turn's, a canvas's (or the probe's) planes and the
// transform's twiddles.
struct WidePlanes {
  uint32_t fr, fc;  // the transform's
  size_t nf;        // fr x fc
  double *pre, *pim;                     // the probe's spectrum, nf each
  double *re, *im;                       // the turn's, nf each
  double *value, *mask, *line, *window;  // canvas (or probe) planes
  double *roots_r, *roots_c;             // fr and fc
};

// The planes' parts of buffer (4 nf + 4 most + fr + fc values; most: the
// largest canvas or probe), the twiddles filled.
void carve(double* buffer, size_t most, WidePlanes* p) {
  p->pre = buffer;
  p->pim = p->pre + p->nf;
  p->re = p->pim + p->nf;
  p->im = p->re + p->nf;
  p->value = p->im + p->nf;
  p->mask = p->value + most;
  p->line = p->mask + most;
  p->window = p->line + most;
  p->roots_r = p->window + most;
  p->roots_c = p->roots_r + p->fr;
  qmx_ridge_fft_roots(p->roots_r, p->fr);
  qmx_ridge_fft_roots(p->roots_c, p->fc);
}

// The spectrum of a rows x cols region's plane (value) and skin (mask) in
// p: the plane tapered by the skin's border (kTaper) into re, the skin into
// im (each fr x fc), as one complex transform.
void transform_region(const WidePlanes& p, uint32_t rows, uint32_t cols, double* re, double* im) {
  taper(p.mask, rows, cols, p.line, p.window);
  memset(re, 0, sizeof(double) * p.nf);
  memset(im, 0, sizeof(double) * p.nf);
  for (uint32_t i = 0; i < rows; ++i) {
    for (uint32_t j = 0; j < cols; ++j) {
      const size_t k = static_cast<size_t>(i) * cols + j;
      re[static_cast<size_t>(i) * p.fc + j] = p.value[k] * p.window[k];
      im[static_cast<size_t>(i) * p.fc + j] = p.mask[k];
    }
  }
  forward(re, im, rows, p.fr, p.fc, p.roots_r, p.roots_c);
}

// The probe's spectrum (pre, pim), made once.
void transform_probe(const qmx_ridge_image* b, const WidePlanes& p) {
  for (size_t k = 0; k < static_cast<size_t>(b->rows) * b->cols; ++k) {
    p.value[k] = b->samples[k] == QMX_RIDGE_NONE ? 0 : b->samples[k];
    p.mask[k] = b->samples[k] == QMX_RIDGE_NONE ? 0 : 1;
  }
  transform_region(p, b->rows, b->cols, p.pre, p.pim);
}

// The stored touch turned onto its canvas, as the turn's spectrum (re, im).
void transform_canvas(const qmx_ridge_image* a, const Canvas& c, const WidePlanes& p) {
  const Turn turn = turn_of(c.angle);
  for (uint32_t i = 0; i < c.rows; ++i) {
    for (uint32_t j = 0; j < c.cols; ++j) {
      const size_t k = static_cast<size_t>(i) * c.cols + j;
      int32_t v = 0;
      const bool on = read_stored(a, turn, int64_t{j} * 16 - c.dx16, int64_t{i} * 16 - c.dy16, &v);
      p.value[k] = on ? v / 16.0 : 0;
      p.mask[k] = on ? 1 : 0;
    }
  }
  transform_region(p, c.rows, c.cols, p.re, p.im);
}

// Per bin pair: the planes' phase-only cross spectrum within the band, and
// the skins' plain one, as one spectrum (in the turn's) whose inverse holds
// the correlation surface (real part, x the band's bins) and the shared
// skin at every shift (imaginary part, x the transform's size). The band's
// bins are counted (0: none).
uint32_t cross_spectrum(const WidePlanes& p, double low, double high) {
  uint32_t band = 0;
  double *re = p.re, *im = p.im;
  const double *pre = p.pre, *pim = p.pim;
  for_bin_pairs(p.fr, p.fc, [&](uint32_t u, uint32_t v, size_t k, size_t nk) {
    const Pair x = part(re[k], im[k], re[nk], im[nk]);
    const Pair y = part(pre[k], pim[k], pre[nk], pim[nk]);
    double cr = 0, ci = 0;
    if (in_band(u, v, p.fr, p.fc, low, high)) {
      band += nk == k ? 1 : 2;
      unit_cross(x.ar, x.ai, y.ar, y.ai, &cr, &ci);
    }
    const double sr = x.br * y.br + x.bi * y.bi, si = x.bi * y.br - x.br * y.bi;
    // X + i S at k, conj(X) + i conj(S) at the mirror.
    re[k] = cr - si;
    im[k] = ci + sr;
    re[nk] = cr + si;
    im[nk] = sr - ci;
  });
  return band;
}

// The turn's best shift among the canvas's wanted ones that share enough
// of the probe's skin, from the cross spectrum of band bins: false when no
// shift shares enough.
bool turn_match(const Canvas& c, const WidePlanes& p, uint32_t band, uint32_t skin, qmx_ridge_poc_found* out) {
  const uint32_t fr = p.fr, fc = p.fc;
  for (uint32_t j = 0; j < fc; ++j) qmx_ridge_fft(p.re + j, p.im + j, fr, fc, true, p.roots_r);
  qmx_ridge_poc_found m{};
  double peak = -2;
  uint32_t shared = 0;
  for (int32_t sy = c.row_lo; sy <= c.row_hi; ++sy) {
    const size_t row = static_cast<size_t>((sy + static_cast<int32_t>(fr)) % static_cast<int32_t>(fr)) * fc;
    qmx_ridge_fft(p.re + row, p.im + row, fc, 1, true, p.roots_c);
    for (int32_t sx = c.col_lo; sx <= c.col_hi; ++sx) {
      const size_t k = row + static_cast<size_t>((sx + static_cast<int32_t>(fc)) % static_cast<int32_t>(fc));
      const double covered = std::round(p.im[k] / static_cast<double>(p.nf));
      if (covered < kMinShared || 4 * covered < skin) continue;
      const double v = p.re[k] / band;
      if (v > peak) {
        peak = v;
        shared = static_cast<uint32_t>(covered);
        // Canvas sample q + s over probe sample q: the stored touch's
        // point p lies at R p + d - s of the probe.
        m.pose = qmx_ridge_pose{c.angle, c.dx16 - sx * 16, c.dy16 - sy * 16};
      }
    }
  }
  if (peak < -1.5) return false;
  peak = std::fmax(-1.0, std::fmin(1.0, peak));
  const double share = std::fmin(1.0, static_cast<double>(shared) / skin);
  m.peak = static_cast<int32_t>(std::lround(peak * QMX_RIDGE_UNIT));
  m.shared = shared;
  m.share = static_cast<int32_t>(int64_t{shared} * QMX_RIDGE_UNIT / skin);
  m.score = peak > 0 ? static_cast<int32_t>(std::lround(peak * std::sqrt(share) * QMX_RIDGE_UNIT)) : 0;
  *out = m;
  return true;
}

}  // namespace

extern "C" {

void qmx_ridge_poc_wide_turns(int32_t* turns) {
  for (int32_t k = 0; k < QMX_RIDGE_POC_WIDE_TURNS; ++k) {
    turns[k] = static_cast<int32_t>(std::lround((k - 10) * 3 * 65536.0 / 360));
  }
}

int qmx_ridge_poc_preselect(const qmx_ridge_image* a, const qmx_ridge_image* b, const int32_t* turns, uint32_t count,
                            uint32_t k, int32_t* out, uint32_t* out_count) {
  if (a == nullptr || b == nullptr || a->samples == nullptr || b->samples == nullptr || turns == nullptr ||
      out == nullptr || out_count == nullptr || count == 0 || count > kMaxTurns || k == 0) {
    return LIB_ERR_BAD_ARGUMENT;
  }
  const size_t most = std::max(static_cast<size_t>(a->rows) * a->cols, static_cast<size_t>(b->rows) * b->cols);
  auto* scratch = static_cast<int32_t*>(malloc(sizeof(int32_t) * 3 * most));
  if (scratch == nullptr) return LIB_ERR_NO_MEMORY;
  double ar[kHarmonics], ai[kHarmonics], br[kHarmonics], bi[kHarmonics];
  directions(a, scratch, ar, ai);
  directions(b, scratch, br, bi);
  free(scratch);
  // A direction d of the stored touch lies at d + angle in the probe: its
  // doubled harmonic n turns by e^(2 i n angle). Agreement: the kernel's
  // sum of Re(B_n conj(A_n) e^(-2 i n angle)).
  double score[kMaxTurns];
  for (uint32_t t = 0; t < count; ++t) {
    double sum = 0;
    for (int n = 0; n < kHarmonics; ++n) {
      const int32_t doubled = static_cast<int32_t>(
          (static_cast<uint32_t>(turns[t]) * 2u * static_cast<uint32_t>(n + 1) & 0xFFFFu) << 8);
      const double c = qmx_transform_cos(doubled) / 2147483647.0, s = qmx_transform_sin(doubled) / 2147483647.0;
      const double xr = br[n] * ar[n] + bi[n] * ai[n], xi = bi[n] * ar[n] - br[n] * ai[n];
      sum += kKernel[n] * (xr * c + xi * s);
    }
    score[t] = sum;
  }
  // The k best of the agreement's peaks (a turn above or level with its
  // neighbours in the set: two turns side by side are one mode, and its
  // neighbours are searched anyway), then the best of the rest if fewer.
  bool keep[kMaxTurns] = {};
  bool taken[kMaxTurns] = {};
  for (uint32_t round = 0; round < k && round < count; ++round) {
    uint32_t best = count;
    for (const bool peaks_only : {true, false}) {
      for (uint32_t t = 0; t < count; ++t) {
        const bool peak = (t == 0 || score[t] >= score[t - 1]) && (t + 1 == count || score[t] >= score[t + 1]);
        if (taken[t] || (peaks_only && !peak)) continue;
        if (best == count || score[t] > score[best]) best = t;
      }
      if (best != count) break;
    }
    taken[best] = true;
    for (uint32_t t = best == 0 ? 0 : best - 1; t <= best + 1 && t < count; ++t) keep[t] = true;
  }
  uint32_t n = 0;
  for (uint32_t t = 0; t < count; ++t) {
    if (keep[t]) out[n++] = turns[t];
  }
  *out_count = n;
  return 0;
}

int qmx_ridge_poc_search(const qmx_ridge_image* a, const qmx_ridge_image* b, const int32_t* turns, uint32_t count,
                         qmx_ridge_poc_found* out) {
  if (a == nullptr || b == nullptr || a->samples == nullptr || b->samples == nullptr || a->step != b->step ||
      a->dpi != b->dpi || a->step == 0 || b->dpi == 0 || turns == nullptr || count == 0 || count > kMaxTurns ||
      out == nullptr || b->rows == 0 || b->cols == 0 || a->rows == 0 || a->cols == 0) {
    return LIB_ERR_BAD_ARGUMENT;
  }
  const uint32_t rows = b->rows, cols = b->cols;
  const Box box = skin_box(a);
  const uint32_t skin = qmx_ridge_image_skin(b);
  if (box.x1 < 0 || skin == 0) {
    *out = qmx_ridge_poc_found{};
    return 0;
  }
  auto* prefix = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * (rows + cols + 2)));
  if (prefix == nullptr) return LIB_ERR_NO_MEMORY;
  uint32_t* by_row = prefix;
  uint32_t* by_col = prefix + rows + 1;
  skin_prefixes(b, by_row, by_col);
  // Each turn's canvas; one transform size for all turns.
  Canvas canvas[kMaxTurns];
  WidePlanes p{};
  p.fr = 1;
  p.fc = 1;
  uint32_t most = rows * cols;
  for (uint32_t t = 0; t < count; ++t) {
    const Canvas& c = canvas[t] = canvas_for(turns[t], box, by_row, by_col, rows, cols, skin);
    p.fr = std::max(p.fr, side_for(c.rows, rows, c.row_lo, c.row_hi));
    p.fc = std::max(p.fc, side_for(c.cols, cols, c.col_lo, c.col_hi));
    most = std::max(most, c.rows * c.cols);
  }
  if (p.fr > kMaxTransform || p.fc > kMaxTransform) {
    free(prefix);
    return LIB_ERR_BAD_ARGUMENT;
  }
  p.nf = static_cast<size_t>(p.fr) * p.fc;
  auto* buffer = static_cast<double*>(malloc(sizeof(double) * (4 * p.nf + 4 * size_t{most} + p.fr + p.fc)));
  if (buffer == nullptr) {
    free(prefix);
    return LIB_ERR_NO_MEMORY;
  }
  carve(buffer, most, &p);
  double low = 0, high = 0;
  ridge_band(b, &low, &high);
  transform_probe(b, p);
  qmx_ridge_poc_found best{};
  best.score = -1;
  for (uint32_t t = 0; t < count; ++t) {
    const Canvas& c = canvas[t];
    if (c.row_lo > c.row_hi || c.col_lo > c.col_hi) continue;
    transform_canvas(a, c, p);
    const uint32_t band = cross_spectrum(p, low, high);
    qmx_ridge_poc_found m{};
    if (band > 0 && turn_match(c, p, band, skin, &m) && m.score > best.score) best = m;
  }
  free(buffer);
  free(prefix);
  if (best.score < 0) best = qmx_ridge_poc_found{};
  *out = best;
  return 0;
}

}  // extern "C"
