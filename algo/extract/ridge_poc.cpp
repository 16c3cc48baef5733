// The phase-only correlation of two ridge images at a pose (ridge_poc.h).
// Floating point in double precision with the ridge image's own transform
// (its twiddles from the library's integer sine table) and, as every file,
// no contracted multiply-adds, so that every processor gives the same score.
#include "ridge_poc.h"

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

// The stored touch resampled on the probe's samples at the pose, both kept
// only where both cover a sample: the shared samples' count.
uint32_t cut_common(const qmx_ridge_image* a, const qmx_ridge_image* b, int32_t angle, int32_t dx16, int32_t dy16,
                    Planes* p) {
  // The transform's Q31 sine of a 24-bit angle: the Q14 one steps by a
  // third of a degree, as much as the degree the search turns by. The angle
  // is a caller's and may lie many turns out: it is taken modulo one turn
  // first, which the sine does anyway, so that the scaling cannot overflow.
  const int32_t turn24 = static_cast<int32_t>((static_cast<uint32_t>(angle) & 0xFFFFu) << 8);
  const int64_t c = qmx_transform_cos(turn24);
  const int64_t s = qmx_transform_sin(turn24);
  uint32_t n = 0;
  for (uint32_t i = 0; i < p->rows; ++i) {
    for (uint32_t j = 0; j < p->cols; ++j) {
      const size_t k = static_cast<size_t>(i) * p->cols + j;
      const int8_t bv = b->samples[k];
      p->a[k] = p->b[k] = p->mask[k] = 0;
      if (bv == QMX_RIDGE_NONE) continue;
      // The stored sample under this one: R^-1 (q - d), in 1/256 sample.
      const int64_t u = int64_t{j} * 16 - dx16;
      const int64_t v = int64_t{i} * 16 - dy16;
      int32_t value = 0;
      if (!qmx_ridge_sample(a, qmx_round_shift(c * u + s * v, 27), qmx_round_shift(c * v - s * u, 27), &value))
        continue;
      p->a[k] = value / 16.0;
      p->b[k] = bv;
      p->mask[k] = 1;
      ++n;
    }
  }
  return n;
}

// The region's taper (kTaper) into p->window, zero outside the image.
void taper(Planes* p) {
  const int32_t rows = static_cast<int32_t>(p->rows), cols = static_cast<int32_t>(p->cols);
  for (int32_t i = 0; i < rows; ++i) {
    for (int32_t j = 0; j < cols; ++j) {
      double sum = 0;
      for (int32_t t = -2; t <= 2; ++t) {
        if (j + t >= 0 && j + t < cols) sum += kTaper[t + 2] * p->mask[static_cast<size_t>(i) * cols + j + t];
      }
      p->line[static_cast<size_t>(i) * cols + j] = sum;
    }
  }
  for (int32_t i = 0; i < rows; ++i) {
    for (int32_t j = 0; j < cols; ++j) {
      const size_t k = static_cast<size_t>(i) * cols + j;
      double sum = 0;
      for (int32_t t = -2; t <= 2; ++t) {
        if (i + t >= 0 && i + t < rows) sum += kTaper[t + 2] * p->line[static_cast<size_t>(i + t) * cols + j];
      }
      p->window[k] = sum * p->mask[k];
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
  // Rows past the probe's are zero and stay so.
  for (uint32_t i = 0; i < p->rows; ++i)
    qmx_ridge_fft(p->re + static_cast<size_t>(i) * fc, p->im + static_cast<size_t>(i) * fc, fc, 1, false, p->roots_c);
  for (uint32_t j = 0; j < fc; ++j) qmx_ridge_fft(p->re + j, p->im + j, fr, fc, false, p->roots_r);
  uint32_t band = 0;
  for (uint32_t u = 0; u < fr; ++u) {
    const double fu = (u < fr / 2 ? static_cast<double>(u) : static_cast<double>(u) - fr) / fr;
    const uint32_t nu = (fr - u) % fr;
    for (uint32_t v = 0; v < fc; ++v) {
      const uint32_t nv = (fc - v) % fc;
      const size_t k = static_cast<size_t>(u) * fc + v, nk = static_cast<size_t>(nu) * fc + nv;
      // Each bin with its mirror: the cross spectrum of two real planes is
      // the mirror's conjugate, so both are written from the pair's values.
      if (nk < k) continue;
      const double fv = (v < fc / 2 ? static_cast<double>(v) : static_cast<double>(v) - fc) / fc;
      const double f2 = fu * fu + fv * fv;
      const double zr = p->re[k], zi = p->im[k], wr = p->re[nk], wi = p->im[nk];
      double cr = 0, ci = 0;
      if (f2 >= low * low && f2 <= high * high) {
        band += nk == k ? 1 : 2;
        // Stored A = (Z + conj W) / 2, probe B = (Z - conj W) / 2i, cross A conj(B).
        const double ar = (zr + wr) / 2, ai = (zi - wi) / 2;
        const double br = (zi + wi) / 2, bi = (wr - zr) / 2;
        cr = ar * br + ai * bi;
        ci = ai * br - ar * bi;
        const double magnitude = std::sqrt(cr * cr + ci * ci);
        if (magnitude > 1e-9) {
          cr /= magnitude;
          ci /= magnitude;
        } else {
          cr = ci = 0;
        }
      }
      p->re[k] = cr;
      p->im[k] = ci;
      p->re[nk] = cr;
      p->im[nk] = nk == k ? 0 : -ci;
    }
  }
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
  // The whitening's band: about 4.5 to 33 pixels a period at 500 dpi.
  const double per_sample = static_cast<double>(b->step) * 500.0 / b->dpi;
  const double low = 0.03 * per_sample, high = 0.22 * per_sample;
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
      taper(&p);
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
