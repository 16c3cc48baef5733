// Dense ridge images and their correlation (ridge_correlate.h). The
// correlation and its score are integers; the whitening is double precision
// with the library's integer sine table and no contracted multiply-adds
// (ridge.cmake), so that every processor makes the same samples and scores.
#include "ridge_correlate.h"
#include "ridge_correlate_internal.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib_result.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_image.h"
#include "qmx_math.h"
#include "qmx_params.h"
#include "qmx_template.h"
#include "qmx_transform.h"

namespace {

constexpr uint32_t kMinPixels = 8;
constexpr uint32_t kMaxPixels = 2048;
constexpr uint32_t kMinShared = 64;
// Ridge amplitude (root mean square of the band, 1/256 grey level) below
// which a place holds no ridges: flat background or the glass.
constexpr int64_t kMinRms = 2 * 256;
// Skin is stored by cells of kCell x kCell samples.
constexpr uint32_t kCell = QMX_RIDGE_CELL;
// The soft border: 0.5 - 0.5 cos(pi (d + 0.5) / 4) for the 4 outer samples.
constexpr uint32_t kTaper = 4;
constexpr double kTaperWeights[kTaper] = {0.03806023374435663, 0.3086582838174551, 0.6913417161825449,
                                          0.9619397662556434};

int64_t div_round(int64_t a, int64_t b) { return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b); }

// floor(sqrt(v)) of a 64-bit value: the double's root, then put right by
// whole steps (the double holds v and its root to within one), so every
// processor gives the same integer.
uint64_t isqrt64(uint64_t v) {
  uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(v)));
  while (r > 0xFFFFFFFFu || r * r > v) --r;
  while (r < 0xFFFFFFFFu && (r + 1) * (r + 1) <= v) ++r;
  return r;
}

int32_t scaled_radius(int32_t at500, uint16_t dpi, int32_t least) {
  const int32_t r = static_cast<int32_t>(div_round(int64_t{at500} * dpi, 500));
  return r < least ? least : r;
}

// Index k held to 0 .. n - 1 (the border continued).
size_t held(int32_t k, uint32_t n) {
  return k < 0 ? 0 : (k >= static_cast<int32_t>(n) ? n - 1 : static_cast<size_t>(k));
}

// Mean over a (2r + 1)-square with the border continued, in place, through
// a row-sized scratch buffer.
void box_mean(int32_t* v, uint32_t rows, uint32_t cols, int32_t r, int32_t* line) {
  const int64_t n = 2 * r + 1;
  // Along a row the window's entering and leaving entries need holding at
  // the border only near the ends: from j = r to cols - r - 2 both lie
  // inside the row and are read as they are.
  const int32_t width = static_cast<int32_t>(cols);
  const int32_t inner_first = r, inner_last = width - r - 2;
  for (uint32_t i = 0; i < rows; ++i) {
    int32_t* row = v + static_cast<size_t>(i) * cols;
    int64_t sum = 0;
    for (int32_t k = -r; k <= r; ++k) sum += row[held(k, cols)];
    auto step_held = [&](int32_t j) {
      line[j] = static_cast<int32_t>(div_round(sum, n));
      sum += row[held(j + r + 1, cols)] - row[held(j - r, cols)];
    };
    int32_t j = 0;
    for (; j < width && j < inner_first; ++j) step_held(j);
    for (; j <= inner_last; ++j) {
      line[j] = static_cast<int32_t>(div_round(sum, n));
      sum += row[j + r + 1] - row[j - r];
    }
    for (; j < width; ++j) step_held(j);
    memcpy(row, line, sizeof(int32_t) * cols);
  }
  // Down a column likewise.
  const int32_t height = static_cast<int32_t>(rows);
  const int32_t down_last = height - r - 2;
  for (uint32_t j = 0; j < cols; ++j) {
    int32_t* column = v + j;
    int64_t sum = 0;
    for (int32_t k = -r; k <= r; ++k) sum += column[held(k, rows) * cols];
    auto step_held = [&](int32_t i) {
      line[i] = static_cast<int32_t>(div_round(sum, n));
      sum += column[held(i + r + 1, rows) * cols] - column[held(i - r, rows) * cols];
    };
    int32_t i = 0;
    for (; i < height && i < r; ++i) step_held(i);
    for (; i <= down_last; ++i) {
      line[i] = static_cast<int32_t>(div_round(sum, n));
      sum += column[static_cast<size_t>(i + r + 1) * cols] - column[static_cast<size_t>(i - r) * cols];
    }
    for (; i < height; ++i) step_held(i);
    for (uint32_t k = 0; k < rows; ++k) column[static_cast<size_t>(k) * cols] = line[k];
  }
}

qmx_ridge_image* new_image(uint32_t rows, uint32_t cols, uint16_t dpi, uint8_t step) {
  auto* image = static_cast<qmx_ridge_image*>(malloc(sizeof(qmx_ridge_image)));
  if (image == nullptr) return nullptr;
  image->samples = static_cast<int8_t*>(malloc(static_cast<size_t>(rows) * cols));
  if (image->samples == nullptr) {
    free(image);
    return nullptr;
  }
  image->rows = static_cast<uint16_t>(rows);
  image->cols = static_cast<uint16_t>(cols);
  image->dpi = dpi;
  image->step = step;
  return image;
}

// Sums of a correlation over the samples both sides cover; b in 1/16.
struct Sums {
  int64_t ab = 0, a = 0, b = 0, aa = 0, bb = 0, n = 0;
};

void score_sums(const Sums& s, uint32_t skin, qmx_ridge_match* m) {
  m->shared = static_cast<uint32_t>(s.n);
  m->share = skin == 0 ? 0 : static_cast<int32_t>(s.n * QMX_RIDGE_UNIT / skin);
  m->correlation = 0;
  m->score = 0;
  if (s.n < kMinShared) return;
  const int64_t cov = s.n * s.ab - s.a * s.b;
  const int64_t va = s.n * s.aa - s.a * s.a;
  const int64_t vb = s.n * s.bb - s.b * s.b;
  const int64_t den = static_cast<int64_t>(isqrt64(static_cast<uint64_t>(va > 0 ? va : 0)) *
                                           isqrt64(static_cast<uint64_t>(vb > 0 ? vb : 0)));
  if (den <= 0) return;
  // cov times the unit passes 64 bits from about 630,000 shared samples
  // (a part's grid may hold a million).
  const __int128 scaled = static_cast<__int128>(cov) * QMX_RIDGE_UNIT;
  int64_t c = static_cast<int64_t>(scaled >= 0 ? (scaled + den / 2) / den : -((-scaled + den / 2) / den));
  if (c > QMX_RIDGE_UNIT) c = QMX_RIDGE_UNIT;
  if (c < -QMX_RIDGE_UNIT) c = -QMX_RIDGE_UNIT;
  m->correlation = static_cast<int32_t>(c);
  const int64_t root = static_cast<int64_t>(isqrt64(static_cast<uint64_t>(s.n) * QMX_RIDGE_UNIT * QMX_RIDGE_UNIT / skin));
  m->score = c > 0 ? static_cast<int32_t>(div_round(c * (root > QMX_RIDGE_UNIT ? QMX_RIDGE_UNIT : root), QMX_RIDGE_UNIT))
                   : 0;
}

// Bilinear value (1/16) of image at (x, y) in 1/256 sample; false off the
// image or where a neighbour lies off the skin.
inline bool sample_at(const qmx_ridge_image* im, int64_t x256, int64_t y256, int32_t* value) {
  const int64_t j = x256 >> 8;
  const int64_t i = y256 >> 8;
  if (i < 0 || j < 0 || i + 1 >= im->rows || j + 1 >= im->cols) return false;
  const int8_t* p = im->samples + i * im->cols + j;
  const int32_t v00 = p[0], v01 = p[1], v10 = p[im->cols], v11 = p[im->cols + 1];
  if (v00 == QMX_RIDGE_NONE || v01 == QMX_RIDGE_NONE || v10 == QMX_RIDGE_NONE || v11 == QMX_RIDGE_NONE) return false;
  const int32_t fx = static_cast<int32_t>(x256 & 255);
  const int32_t fy = static_cast<int32_t>(y256 & 255);
  const int32_t top = v00 * (256 - fx) + v01 * fx;
  const int32_t bottom = v10 * (256 - fx) + v11 * fx;
  *value = static_cast<int32_t>(qmx_round_shift(int64_t{top} * (256 - fy) + int64_t{bottom} * fy, 12));
  return true;
}

bool same_grid(const qmx_ridge_image* a, const qmx_ridge_image* b) {
  return a != nullptr && b != nullptr && a->samples != nullptr && b->samples != nullptr && a->step == b->step &&
         a->dpi == b->dpi;
}

// The probe's samples as the correlation reads them: `valid` marks the
// samples whose 2 x 2 neighbourhood lies on the skin (a bilinear value is
// taken there), so that a read tests one byte, not four samples and the
// image's edges.
struct Source {
  const int8_t* samples;
  const uint8_t* valid;  // rows x cols; 0 in the last row and column
  uint64_t rows1, cols1;  // rows - 1, cols - 1
  size_t cols;
};

// sample_at on the prepared probe: the same value where it gives one. The
// bilinear sums are formed as v00 256 + (v01 - v00) fx and so on (the same
// integers; a level times 256 times 256 fits 32 bits).
inline bool sample_fast(const Source& src, int64_t x256, int64_t y256, int32_t* value) {
  const int64_t j = x256 >> 8;
  const int64_t i = y256 >> 8;
  if (static_cast<uint64_t>(i) >= src.rows1 || static_cast<uint64_t>(j) >= src.cols1) return false;
  const size_t at = static_cast<size_t>(i) * src.cols + static_cast<size_t>(j);
  if (src.valid[at] == 0) return false;
  const int8_t* p = src.samples + at;
  const int32_t v00 = p[0], v01 = p[1], v10 = p[src.cols], v11 = p[src.cols + 1];
  const int32_t fx = static_cast<int32_t>(x256 & 255);
  const int32_t fy = static_cast<int32_t>(y256 & 255);
  const int32_t top = v00 * 256 + (v01 - v00) * fx;
  const int32_t bottom = v10 * 256 + (v11 - v10) * fx;
  const int32_t sum = top * 256 + (bottom - top) * fy;
  *value = (sum + 2048 - (sum < 0)) >> 12;  // qmx_round_shift(sum, 12)
  return true;
}

// The stored image's values, and the probe resampled on the stored grid
// widened by r on every side at one angle and shift (B at R p + d), as flat
// planes of one row stride, `wide` = cols + 2r: the stored image's rows are
// padded with zeros to that stride, so that at a whole shift (sx, sy) stored
// entry k meets probe entry k + (r + sy) wide + r + sx, and a shift's sums
// are one run over the planes (a row of a few dozen samples spent as much on
// starting and closing its own sums as on the sums). That run forms the
// products a b alone: each side's sums over the other's skin come from
// runs and running sums, for every shift in one pass over the probe's rows.
// The stored skin is kept as runs along its rows, and b, bb and the shared
// count over it are differences of the probe rows' running sums; the
// probe's skin is found as runs along each resampled row, and a and aa over
// it are differences of the stored rows' running sums.
constexpr uint32_t kSumLanes = 8;
struct Planes {
  uint32_t rows, cols, r, wide;  // wide = cols + 2r
  uint32_t shifts;               // 2r + 1 a side
  size_t flat;                   // rows x wide rounded up to kSumLanes: a shift's run
  size_t chunk;                  // entries whose 32-bit sums cannot overflow
  int16_t* a;                    // flat: 16 x level (0 off the skin)
  int16_t* b;                    // (rows + 2r) x wide and the widest shift's slack: 1/16 (0 off the skin)
  const uint16_t* runs;          // every stored row's skin runs, [start, end) pairs
  const uint32_t* row_runs;      // rows + 1: where each row's pairs begin in runs
  const int32_t *qa, *qaa;       // rows x (cols + 1): the stored rows' running sums of a and aa
  int64_t *sb, *sbb, *sn;        // shifts x shifts: the probe's sums over the stored skin
  int64_t *sa, *saa;             // shifts x shifts: the stored sums over the probe's skin
  int64_t *pb, *pbb, *pn;        // wide + 1 each: a probe row's running sums
  uint32_t* probe_runs;          // wide + 1: a probe row's skin runs (wide may pass 16 bits)
};

// The probe resampled at one angle and shift into b, its skin found as runs
// along each row, and each side's sums over the other's skin at every whole
// shift within r.
void resample_shifts(const Source& src, int32_t angle, int64_t dx16, int64_t dy16, Planes* p) {
  const int64_t c = qmx_cos14_(angle);
  const int64_t s = qmx_sin14_(angle);
  const int32_t r = static_cast<int32_t>(p->r);
  const uint32_t wide = p->wide, shifts = p->shifts;
  const size_t count = static_cast<size_t>(shifts) * shifts;
  for (size_t k = 0; k < count; ++k) p->sb[k] = p->sbb[k] = p->sn[k] = p->sa[k] = p->saa[k] = 0;
  const int32_t cols = static_cast<int32_t>(p->cols);
  for (uint32_t i = 0; i < p->rows + 2 * p->r; ++i) {
    const int64_t y = static_cast<int64_t>(i) - r;
    // R (x, y) in Q14 moves by (c, s) from one x to the next along the row.
    int64_t turned_x = c * -r - s * y, turned_y = s * -r + c * y;
    int16_t* row_b = p->b + static_cast<size_t>(i) * wide;
    int64_t run_b = 0, run_bb = 0, run_n = 0;
    uint32_t ends = 0;
    bool inside = false;
    p->pb[0] = p->pbb[0] = p->pn[0] = 0;
    for (uint32_t j = 0; j < wide; ++j, turned_x += c, turned_y += s) {
      // 1/256 sample: R (x, y) in Q14 brought to Q8, the shift from 1/16.
      const int64_t qx = qmx_round_shift(turned_x, 6) + dx16 * 16;
      const int64_t qy = qmx_round_shift(turned_y, 6) + dy16 * 16;
      int32_t v = 0;
      const bool on = sample_fast(src, qx, qy, &v);
      if (on != inside) {
        p->probe_runs[ends++] = j;
        inside = on;
      }
      if (on) {
        row_b[j] = static_cast<int16_t>(v);
        run_b += static_cast<int16_t>(v);
        run_bb += static_cast<int16_t>(v * v > 32767 ? 32767 : v * v);
        ++run_n;
      } else {
        row_b[j] = 0;
      }
      p->pb[j + 1] = run_b;
      p->pbb[j + 1] = run_bb;
      p->pn[j + 1] = run_n;
    }
    if (inside) p->probe_runs[ends++] = wide;
    // Stored row i - r - sy meets this row at shift sy; a run [j0, j1) at
    // shift sx covers this row's entries j0 + r + sx .. j1 + r + sx - 1.
    for (uint32_t t = 0; t < shifts; ++t) {
      const int64_t stored_row = static_cast<int64_t>(i) - static_cast<int64_t>(t);
      if (stored_row < 0 || stored_row >= static_cast<int64_t>(p->rows)) continue;
      int64_t* sb = p->sb + static_cast<size_t>(t) * shifts;
      int64_t* sbb = p->sbb + static_cast<size_t>(t) * shifts;
      int64_t* sn = p->sn + static_cast<size_t>(t) * shifts;
      // A probe run [x0, x1) at shift sx covers the stored row's entries
      // x0 - r - sx .. x1 - r - sx - 1 that it has.
      int64_t* sa = p->sa + static_cast<size_t>(t) * shifts;
      int64_t* saa = p->saa + static_cast<size_t>(t) * shifts;
      const int32_t* qa = p->qa + static_cast<size_t>(stored_row) * (p->cols + 1);
      const int32_t* qaa = p->qaa + static_cast<size_t>(stored_row) * (p->cols + 1);
      for (uint32_t k = 0; k < ends; k += 2) {
        const int32_t x0 = static_cast<int32_t>(p->probe_runs[k]), x1 = static_cast<int32_t>(p->probe_runs[k + 1]);
        for (uint32_t u = 0; u < shifts; ++u) {
          const int32_t j0 = std::clamp(x0 - static_cast<int32_t>(u), 0, cols);
          const int32_t j1 = std::clamp(x1 - static_cast<int32_t>(u), 0, cols);
          sa[u] += qa[j1] - qa[j0];
          saa[u] += qaa[j1] - qaa[j0];
        }
      }
      for (uint32_t k = p->row_runs[stored_row]; k < p->row_runs[stored_row + 1]; k += 2) {
        const int64_t *pb0 = p->pb + p->runs[k], *pb1 = p->pb + p->runs[k + 1];
        const int64_t *pbb0 = p->pbb + p->runs[k], *pbb1 = p->pbb + p->runs[k + 1];
        const int64_t *pn0 = p->pn + p->runs[k], *pn1 = p->pn + p->runs[k + 1];
        for (uint32_t u = 0; u < shifts; ++u) {
          sb[u] += pb1[u] - pb0[u];
          sbb[u] += pbb1[u] - pbb0[u];
          sn[u] += pn1[u] - pn0[u];
        }
      }
    }
  }
}

// The sums of one whole shift: a b from one run over the planes, in 32-bit
// lanes a chunk at a time; the rest from the pass above.
Sums sums_at(const Planes& p, int32_t sx, int32_t sy) {
  const size_t off = static_cast<size_t>(static_cast<int32_t>(p.r) + sy) * p.wide +
                     static_cast<size_t>(static_cast<int32_t>(p.r) + sx);
  const int16_t *pa = p.a, *pb = p.b + off;
  int64_t s_ab = 0;
  for (size_t k0 = 0; k0 < p.flat; k0 += p.chunk) {
    const size_t k1 = std::min(p.flat, k0 + p.chunk);
    int32_t ab = 0;
    for (size_t k = k0; k < k1; ++k) ab += pa[k] * pb[k];
    s_ab += ab;
  }
  const size_t at = static_cast<size_t>(sy + static_cast<int32_t>(p.r)) * p.shifts + static_cast<size_t>(sx + static_cast<int32_t>(p.r));
  Sums s;
  s.ab = s_ab;
  s.a = p.sa[at];
  s.aa = p.saa[at];
  s.b = p.sb[at];
  s.bb = p.sbb[at];
  s.n = p.sn[at];
  return s;
}

// The sums of one pose directly, over the stored skin's runs: what the
// planes would give at shift (0, 0) after resampling at that pose.
Sums sums_at_pose(const Source& src, const Planes& p, int32_t angle, int64_t dx16, int64_t dy16) {
  const int64_t c = qmx_cos14_(angle);
  const int64_t s = qmx_sin14_(angle);
  int64_t s_ab = 0, s_a = 0, s_aa = 0, s_b = 0, s_bb = 0, s_n = 0;
  for (uint32_t i = 0; i < p.rows; ++i) {
    const int16_t* row_a = p.a + static_cast<size_t>(i) * p.wide;
    const int64_t y = i;
    for (uint32_t k = p.row_runs[i]; k < p.row_runs[i + 1]; k += 2) {
      const int64_t j0 = p.runs[k];
      int64_t turned_x = c * j0 - s * y, turned_y = s * j0 + c * y;
      for (uint32_t j = p.runs[k]; j < p.runs[k + 1]; ++j, turned_x += c, turned_y += s) {
        const int64_t qx = qmx_round_shift(turned_x, 6) + dx16 * 16;
        const int64_t qy = qmx_round_shift(turned_y, 6) + dy16 * 16;
        int32_t v = 0;
        if (!sample_fast(src, qx, qy, &v)) continue;
        const int16_t b = static_cast<int16_t>(v);
        s_ab += row_a[j] * b;
        s_a += row_a[j];
        s_aa += static_cast<int16_t>(row_a[j] * row_a[j]);  // 16 x level squared: the level's square x 256
        s_b += b;
        s_bb += static_cast<int16_t>(v * v > 32767 ? 32767 : v * v);
        ++s_n;
      }
    }
  }
  Sums out;
  out.ab = s_ab;
  out.a = s_a;
  out.aa = s_aa;
  out.b = s_b;
  out.bb = s_bb;
  out.n = s_n;
  return out;
}


// In-place complex FFT of n (a power of two, at most 1024) values spaced by
// stride, forward or inverse (unscaled). The twiddles come from the
// library's integer sine table and the file is built without contracted
// multiply-adds, so every processor computes the same bits. roots, where
// given, holds those twiddles for n already (qmx_ridge_fft_roots).
void fft(double* re, double* im, uint32_t n, uint32_t stride, bool inverse, const double* roots = nullptr) {
  for (uint32_t i = 1, j = 0; i < n; ++i) {
    uint32_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      const double tr = re[i * stride], ti = im[i * stride];
      re[i * stride] = re[j * stride];
      im[i * stride] = im[j * stride];
      re[j * stride] = tr;
      im[j * stride] = ti;
    }
  }
  for (uint32_t len = 2; len <= n; len <<= 1) {
    const int32_t turn = int32_t{1} << 24;
    const int32_t unit = turn / static_cast<int32_t>(len);
    for (uint32_t k = 0; k < len / 2; ++k) {
      const int32_t angle = (inverse ? 1 : -1) * unit * static_cast<int32_t>(k);
      const uint32_t at = k * (n / len);
      const double wr = roots != nullptr ? roots[at] : qmx_transform_cos(angle) / 2147483647.0;
      const double wi = roots != nullptr ? (inverse ? -roots[n / 2 + at] : roots[n / 2 + at])
                                         : qmx_transform_sin(angle) / 2147483647.0;
      for (uint32_t i = k; i < n; i += len) {
        const uint32_t a = i * stride, b = (i + len / 2) * stride;
        const double xr = re[b] * wr - im[b] * wi;
        const double xi = re[b] * wi + im[b] * wr;
        re[b] = re[a] - xr;
        im[b] = im[a] - xi;
        re[a] = re[a] + xr;
        im[a] = im[a] + xi;
      }
    }
  }
}

// The samples' phase alone within the ridge band: every frequency of the
// band weighs alike (as in a phase-only correlation), so that two touches
// agree through the shape of their ridges and not only through a common
// ridge period and direction. values: rows x cols, 0 off the skin.
// re and im: scratch of fr x fc values each; roots: scratch of fr + fc
// values for the transforms' twiddles, worked out once for all their rows
// and columns (the same bits as the transform's own).
void whiten(double* values, uint32_t rows, uint32_t cols, double low, double high, double* re, double* im,
            uint32_t fr, uint32_t fc, double* roots) {
  double* roots_r = roots;
  double* roots_c = roots + fr;
  qmx_ridge_fft_roots(roots_r, fr);
  qmx_ridge_fft_roots(roots_c, fc);
  for (size_t k = 0; k < static_cast<size_t>(fr) * fc; ++k) re[k] = im[k] = 0;
  for (uint32_t i = 0; i < rows; ++i) {
    for (uint32_t j = 0; j < cols; ++j) re[static_cast<size_t>(i) * fc + j] = values[static_cast<size_t>(i) * cols + j];
  }
  for (uint32_t i = 0; i < fr; ++i) fft(re + static_cast<size_t>(i) * fc, im + static_cast<size_t>(i) * fc, fc, 1, false, roots_c);
  for (uint32_t j = 0; j < fc; ++j) fft(re + j, im + j, fr, fc, false, roots_r);
  for (uint32_t u = 0; u < fr; ++u) {
    const double fu = (u < fr / 2 ? static_cast<double>(u) : static_cast<double>(u) - fr) / fr;
    for (uint32_t v = 0; v < fc; ++v) {
      const double fv = (v < fc / 2 ? static_cast<double>(v) : static_cast<double>(v) - fc) / fc;
      const double f2 = fu * fu + fv * fv;
      const size_t at = static_cast<size_t>(u) * fc + v;
      const double magnitude = std::sqrt(re[at] * re[at] + im[at] * im[at]);
      if (f2 < low * low || f2 > high * high || magnitude <= 1e-9) {
        re[at] = im[at] = 0;
      } else {
        re[at] /= magnitude;
        im[at] /= magnitude;
      }
    }
  }
  for (uint32_t i = 0; i < fr; ++i) fft(re + static_cast<size_t>(i) * fc, im + static_cast<size_t>(i) * fc, fc, 1, true, roots_c);
  for (uint32_t j = 0; j < fc; ++j) fft(re + j, im + j, fr, fc, true, roots_r);
  for (uint32_t i = 0; i < rows; ++i) {
    for (uint32_t j = 0; j < cols; ++j) values[static_cast<size_t>(i) * cols + j] = re[static_cast<size_t>(i) * fc + j];
  }
}

int ridge_extract(qmx_context* context, qmx_image* image, qmx_finger*, int32_t type, qmx_template** tpl) {
  if (tpl == nullptr) return LIB_ERR_BAD_ARGUMENT;
  *tpl = nullptr;
  const uint8_t* pixels = image != nullptr ? qmx_image_get_pixels(image) : nullptr;
  if (pixels == nullptr || type != static_cast<int32_t>(QMX_TEMPLATE_RIDGE)) return LIB_ERR_BAD_ARGUMENT;
  qmx_ridge_image* ridge = nullptr;
  const int32_t step = qmx_param_get_if_context(context, QMX_PARAM_RIDGE_STEP);
  int rc = qmx_ridge_image_make_step(pixels, qmx_image_get_rows(image), qmx_image_get_cols(image),
                                     qmx_image_get_hres(image), static_cast<uint32_t>(step < 0 ? 5 : step), &ridge);
  if (rc != 0) return rc;
  uint8_t* data = nullptr;
  uint32_t length = 0;
  rc = qmx_ridge_image_encode(ridge, &data, &length);
  qmx_ridge_image_delete(ridge);
  if (rc != 0) return rc;
  *tpl = qmx_template_create(QMX_TEMPLATE_RIDGE, data, length);
  free(data);
  return *tpl != nullptr ? LIB_OK : LIB_ERR_NO_MEMORY;
}

// Skin by cells: a cell is skin where at least half its samples are; every
// sample of a cell that is not is marked off the skin, every sample of one
// that is is kept (0 where its own amplitude was too low).
void mark_skin_cells(qmx_ridge_image* image) {
  const uint32_t rows = image->rows, cols = image->cols;
  for (uint32_t ci = 0; ci < rows; ci += kCell) {
    for (uint32_t cj = 0; cj < cols; cj += kCell) {
      const uint32_t ie = std::min(rows, ci + kCell), je = std::min(cols, cj + kCell);
      uint32_t on = 0;
      for (uint32_t i = ci; i < ie; ++i) {
        for (uint32_t j = cj; j < je; ++j) on += image->samples[static_cast<size_t>(i) * cols + j] != QMX_RIDGE_NONE;
      }
      const bool skin = 2 * on >= (ie - ci) * (je - cj);
      for (uint32_t i = ci; i < ie; ++i) {
        for (uint32_t j = cj; j < je; ++j) image->samples[static_cast<size_t>(i) * cols + j] = skin ? 0 : QMX_RIDGE_NONE;
      }
    }
  }
}

// The part's size for a grid: header, the cells' bits, the samples' 2 bits.
uint32_t cell_bytes(uint32_t rows, uint32_t cols) {
  const uint32_t cells = ((rows + kCell - 1) / kCell) * ((cols + kCell - 1) / kCell);
  return (cells + 7) / 8;
}
uint32_t part_length(uint32_t rows, uint32_t cols) {
  return QMX_RIDGE_HEADER_SIZE + cell_bytes(rows, cols) + static_cast<uint32_t>((static_cast<size_t>(rows) * cols * 2 + 7) / 8);
}

// The stored touch's skin runs along its rows: two ends a run.
size_t count_runs(const qmx_ridge_image* a) {
  size_t nruns = 0;
  for (size_t i = 0; i < a->rows; ++i) {
    bool inside = false;
    for (size_t j = 0; j < a->cols; ++j) {
      const bool on = a->samples[i * a->cols + j] != QMX_RIDGE_NONE;
      nruns += on != inside;
      inside = on;
    }
    nruns += inside;
  }
  return nruns;
}

// The parts of the correlation's allocation that are written while the
// planes are laid out and read through Planes' and Source's const views.
struct Layout {
  uint16_t* runs;      // the stored skin's runs
  uint32_t* row_runs;  // rows + 1
  int32_t *qa, *qaa;   // rows x (cols + 1)
  uint8_t* valid;      // the probe's rows x cols, rounded up to even
};

// One zeroed allocation for the planes of p (its sizes set) over the
// probe b and nruns run ends of the stored touch, carved into p and out;
// nullptr when there is no memory.
uint8_t* allocate_planes(const qmx_ridge_image* b, size_t nruns, Planes* p, Layout* out) {
  // The run at the widest shift reads up to 2r rows and 2r entries past
  // the probe plane's match for the stored plane's last entry.
  const size_t nb = 2 * static_cast<size_t>(p->r) * p->wide + 2 * p->r + p->flat;
  const size_t count = static_cast<size_t>(p->shifts) * p->shifts;
  const size_t nsource = static_cast<size_t>(b->rows) * b->cols;
  const size_t nq = static_cast<size_t>(p->rows) * (p->cols + 1);
  const size_t bytes = sizeof(int64_t) * (5 * count + 3 * (p->wide + 1)) +
                       sizeof(int32_t) * (p->rows + 1 + 2 * nq + p->wide + 1) +
                       (nsource + 1) / 2 * 2 + sizeof(int16_t) * (p->flat + nruns + nb);
  auto* buffer = static_cast<uint8_t*>(calloc(bytes, 1));
  if (buffer == nullptr) return nullptr;
  uint8_t* at = buffer;
  auto take = [&at](size_t size) {
    uint8_t* part = at;
    at += size;
    return part;
  };
  p->sb = reinterpret_cast<int64_t*>(take(sizeof(int64_t) * count));
  p->sbb = reinterpret_cast<int64_t*>(take(sizeof(int64_t) * count));
  p->sn = reinterpret_cast<int64_t*>(take(sizeof(int64_t) * count));
  p->pb = reinterpret_cast<int64_t*>(take(sizeof(int64_t) * (p->wide + 1)));
  p->pbb = reinterpret_cast<int64_t*>(take(sizeof(int64_t) * (p->wide + 1)));
  p->pn = reinterpret_cast<int64_t*>(take(sizeof(int64_t) * (p->wide + 1)));
  p->sa = reinterpret_cast<int64_t*>(take(sizeof(int64_t) * count));
  p->saa = reinterpret_cast<int64_t*>(take(sizeof(int64_t) * count));
  out->row_runs = reinterpret_cast<uint32_t*>(take(sizeof(uint32_t) * (p->rows + 1)));
  out->qa = reinterpret_cast<int32_t*>(take(sizeof(int32_t) * nq));
  out->qaa = reinterpret_cast<int32_t*>(take(sizeof(int32_t) * nq));
  p->probe_runs = reinterpret_cast<uint32_t*>(take(sizeof(uint32_t) * (p->wide + 1)));
  out->valid = take((nsource + 1) / 2 * 2);
  p->a = reinterpret_cast<int16_t*>(take(sizeof(int16_t) * p->flat));
  out->runs = reinterpret_cast<uint16_t*>(take(sizeof(uint16_t) * nruns));
  // The probe plane last, so that a read past its widest shift's run
  // leaves the allocation (where the sanitizer sees it), not lands in
  // another part of it.
  p->b = reinterpret_cast<int16_t*>(take(sizeof(int16_t) * nb));
  p->runs = out->runs;
  p->row_runs = out->row_runs;
  p->qa = out->qa;
  p->qaa = out->qaa;
  return buffer;
}

// The stored touch laid into the planes: p's a plane, its skin runs by row
// and each row's running sums of a and aa; the largest |a|.
int32_t lay_stored(const qmx_ridge_image* a, Planes* p, const Layout& l) {
  int32_t amax = 0;
  uint32_t nrun = 0;
  for (size_t i = 0; i < p->rows; ++i) {
    l.row_runs[i] = nrun;
    bool inside = false;
    int32_t* row_qa = l.qa + i * (p->cols + 1);
    int32_t* row_qaa = l.qaa + i * (p->cols + 1);
    row_qa[0] = row_qaa[0] = 0;
    for (size_t j = 0; j < p->cols; ++j) {
      const int8_t v = a->samples[i * p->cols + j];
      const size_t k = i * p->wide + j;
      const bool on = v != QMX_RIDGE_NONE;
      if (on != inside) {
        l.runs[nrun++] = static_cast<uint16_t>(j);
        inside = on;
      }
      const int16_t level = on ? v : 0;
      const int16_t aa = static_cast<int16_t>(level * level * 256);  // the probe's side is in 1/16: square in 1/256
      // The probe's values are 1/16 of a level, the stored ones whole
      // levels: a is brought to 1/16 too, so that both sides weigh alike.
      p->a[k] = static_cast<int16_t>(level * 16);
      amax = std::max(amax, std::abs(int32_t{p->a[k]}));
      // A row's sums: at most 1024 entries of 16 x 128 and of 2^15 each.
      row_qa[j + 1] = row_qa[j] + p->a[k];
      row_qaa[j + 1] = row_qaa[j] + aa;
    }
    if (inside) l.runs[nrun++] = static_cast<uint16_t>(p->cols);
  }
  l.row_runs[p->rows] = nrun;
  return amax;
}

// Which probe samples start a square of four on the skin (valid, for
// sample_fast); the largest |b| in 1/16 of a level.
int32_t mark_valid(const qmx_ridge_image* b, uint8_t* valid) {
  int32_t bmax = 0;
  for (size_t i = 0; i < b->rows; ++i) {
    for (size_t j = 0; j < b->cols; ++j) {
      const int8_t* q = b->samples + i * b->cols + j;
      if (*q != QMX_RIDGE_NONE) bmax = std::max(bmax, std::abs(int32_t{*q}) * 16);
      valid[i * b->cols + j] = i + 1 < b->rows && j + 1 < b->cols && q[0] != QMX_RIDGE_NONE &&
                               q[1] != QMX_RIDGE_NONE && q[b->cols] != QMX_RIDGE_NONE &&
                               q[b->cols + 1] != QMX_RIDGE_NONE;
    }
  }
  return bmax;
}

// The best of every angle of the search about start and every whole shift
// within its radius.
qmx_ridge_match search_grid(const Source& src, Planes* p, const qmx_ridge_pose& start,
                            const qmx_ridge_search& search, uint32_t skin) {
  qmx_ridge_match best{};
  best.score = -1;
  for (int32_t k = -search.angle_steps; k <= search.angle_steps; ++k) {
    const int32_t angle = start.angle + k * search.angle_step;
    resample_shifts(src, angle, start.dx, start.dy, p);
    const int64_t c = qmx_cos14_(angle);
    const int64_t s = qmx_sin14_(angle);
    for (int32_t sy = -search.shift_radius; sy <= search.shift_radius; ++sy) {
      for (int32_t sx = -search.shift_radius; sx <= search.shift_radius; ++sx) {
        qmx_ridge_match m{};
        score_sums(sums_at(*p, sx, sy), skin, &m);
        if (m.score > best.score) {
          best = m;
          // A sample at p of A meets B at R (p + s) + d.
          best.pose.angle = angle;
          best.pose.dx = start.dx + static_cast<int32_t>(qmx_round_shift((c * sx - s * sy) * 16, 14));
          best.pose.dy = start.dy + static_cast<int32_t>(qmx_round_shift((s * sx + c * sy) * 16, 14));
        }
      }
    }
  }
  return best;
}

// Half a sample about the best at its angle, then a quarter: a ridge
// period is about four and a half samples, so the whole-sample grid alone
// could leave a pair a quarter period apart.
void refine(const Source& src, const Planes& p, uint32_t skin, qmx_ridge_match* best) {
  for (int32_t part = 8; part >= 4; part /= 2) {
    const qmx_ridge_pose centre = best->pose;
    const int64_t c = qmx_cos14_(centre.angle);
    const int64_t s = qmx_sin14_(centre.angle);
    for (int32_t hy = -1; hy <= 1; ++hy) {
      for (int32_t hx = -1; hx <= 1; ++hx) {
        if (hx == 0 && hy == 0) continue;
        const int32_t dx = centre.dx + static_cast<int32_t>(qmx_round_shift((c * hx - s * hy) * part, 14));
        const int32_t dy = centre.dy + static_cast<int32_t>(qmx_round_shift((s * hx + c * hy) * part, 14));
        qmx_ridge_match m{};
        score_sums(sums_at_pose(src, p, centre.angle, dx, dy), skin, &m);
        if (m.score > best->score) {
          *best = m;
          best->pose = qmx_ridge_pose{centre.angle, dx, dy};
        }
      }
    }
  }
}

}  // namespace

extern "C" {

const qmx_extractor_descriptor qmx_ridge_extractor = {ridge_extract, nullptr};

qmx_ridge_search qmx_ridge_default_search(void) {
  // One degree is 182 of 65536.
  return qmx_ridge_search{3, 182, 4};
}

void qmx_ridge_box_mean(int32_t* values, uint32_t rows, uint32_t cols, int32_t r, int32_t* line) {
  box_mean(values, rows, cols, r, line);
}

int qmx_ridge_image_make(const uint8_t* pixels, uint32_t rows, uint32_t cols, uint16_t dpi,
                         qmx_ridge_image** out) {
  return qmx_ridge_image_make_step(pixels, rows, cols, dpi, 0, out);
}

int qmx_ridge_image_make_step(const uint8_t* pixels, uint32_t rows, uint32_t cols, uint16_t dpi, uint32_t grid,
                              qmx_ridge_image** out) {
  const qmx_ridge_make_options options{grid, 1};
  return qmx_ridge_image_make_options(pixels, rows, cols, dpi, &options, out);
}

int qmx_ridge_image_make_options(const uint8_t* pixels, uint32_t rows, uint32_t cols, uint16_t dpi,
                                 const qmx_ridge_make_options* options, qmx_ridge_image** out) {
  if (options == nullptr || options->whiten > 1) return LIB_ERR_BAD_ARGUMENT;
  const uint32_t grid = options->step;
  if (pixels == nullptr || out == nullptr || rows < kMinPixels || cols < kMinPixels || rows > kMaxPixels ||
      cols > kMaxPixels || dpi < 100 || dpi > 2000 || grid > 4) {
    return LIB_ERR_BAD_ARGUMENT;
  }
  // Two samples a ridge period at least: a period is about 9 pixels at 500 dpi.
  const uint8_t step = grid != 0 ? static_cast<uint8_t>(grid) : (dpi >= 400 ? 2 : 1);
  if (rows / step < kMinPixels / 2 || cols / step < kMinPixels / 2) return LIB_ERR_BAD_ARGUMENT;
  const uint32_t srows = rows / step;
  const uint32_t scols = cols / step;
  if (srows > QMX_RIDGE_MAX_SIDE || scols > QMX_RIDGE_MAX_SIDE) return LIB_ERR_BAD_ARGUMENT;
  const size_t n = static_cast<size_t>(rows) * cols;
  auto* fine = static_cast<int32_t*>(malloc(sizeof(int32_t) * n));
  auto* wide = static_cast<int32_t*>(malloc(sizeof(int32_t) * n));
  auto* line = static_cast<int32_t*>(malloc(sizeof(int32_t) * (rows > cols ? rows : cols)));
  qmx_ridge_image* image = new_image(srows, scols, dpi, step);
  if (fine == nullptr || wide == nullptr || line == nullptr || image == nullptr) {
    free(fine);
    free(wide);
    free(line);
    qmx_ridge_image_delete(image);
    return LIB_ERR_NO_MEMORY;
  }
  for (size_t k = 0; k < n; ++k) fine[k] = wide[k] = int32_t{pixels[k]} << 8;
  // The band: a smoothing that keeps periods above ~4.5 pixels less one that
  // keeps only those above ~30 (at 500 dpi).
  box_mean(fine, rows, cols, 1, line);
  box_mean(fine, rows, cols, 1, line);
  const int32_t r_wide = scaled_radius(4, dpi, 2);
  for (int k = 0; k < 3; ++k) box_mean(wide, rows, cols, r_wide, line);
  for (size_t k = 0; k < n; ++k) fine[k] -= wide[k];
  // The local amplitude: mean square of the band over about a ridge period
  // and a half, each way.
  for (size_t k = 0; k < n; ++k) wide[k] = static_cast<int32_t>((int64_t{fine[k]} * fine[k]) >> 8);
  box_mean(wide, rows, cols, scaled_radius(6, dpi, 3), line);
  // Where the amplitude is too low, a mark that takes the sample off the
  // skin: the root of 256 times the mean square (1/256 grey level) below
  // kMinRms is the mean square below kMinRms^2 / 256, no root needed. Only
  // the mark is read, so the band is not divided by its amplitude.
  constexpr int32_t kMinMeanSquare = static_cast<int32_t>(kMinRms * kMinRms / 256);
  static_assert(kMinRms * kMinRms % 256 == 0);
  for (size_t k = 0; k < n; ++k) wide[k] = wide[k] < kMinMeanSquare ? INT32_MIN : 0;
  // The touch at one sample per step x step pixels (their mean), and where
  // the skin is, by cells of kCell x kCell samples (a cell is skin where
  // most of its samples' ridge amplitude is).
  const size_t ns = static_cast<size_t>(srows) * scols;
  auto* values = static_cast<double*>(malloc(sizeof(double) * ns));
  if (values == nullptr) {
    free(fine);
    free(wide);
    free(line);
    qmx_ridge_image_delete(image);
    return LIB_ERR_NO_MEMORY;
  }
  for (uint32_t i = 0; i < srows; ++i) {
    for (uint32_t j = 0; j < scols; ++j) {
      int64_t sum = 0;
      bool on = true;
      for (uint32_t u = 0; u < step; ++u) {
        for (uint32_t v = 0; v < step; ++v) {
          const size_t at = static_cast<size_t>(i * step + u) * cols + j * step + v;
          on = on && wide[at] != INT32_MIN;
          sum += pixels[at];
        }
      }
      const size_t k = static_cast<size_t>(i) * scols + j;
      image->samples[k] = on ? 0 : QMX_RIDGE_NONE;
      values[k] = static_cast<double>(sum) / (step * step);
    }
  }
  free(fine);
  free(wide);
  free(line);
  mark_skin_cells(image);
  double mean = 0;
  uint32_t skin = 0;
  for (size_t k = 0; k < ns; ++k) {
    if (image->samples[k] == QMX_RIDGE_NONE) continue;
    mean += values[k];
    ++skin;
  }
  if (skin > 0) mean /= skin;
  for (size_t k = 0; k < ns; ++k) values[k] = image->samples[k] == QMX_RIDGE_NONE ? 0.0 : values[k] - mean;
  // A soft border (a raised cosine over the outer samples): the transform
  // takes the touch as periodic, and a hard edge would fill the whole band
  // that the whitening then weighs like the ridges.
  for (uint32_t i = 0; i < srows; ++i) {
    for (uint32_t j = 0; j < scols; ++j) {
      const uint32_t d = std::min(std::min(i, srows - 1 - i), std::min(j, scols - 1 - j));
      if (d < kTaper) values[static_cast<size_t>(i) * scols + j] *= kTaperWeights[d];
    }
  }
  // Whitened within the ridge band: about 4.5 to 33 pixels a period at 500
  // dpi, in cycles per sample.
  if (options->whiten != 0) {
    const uint32_t fr = std::bit_ceil(srows), fc = std::bit_ceil(scols);
    const size_t nf = static_cast<size_t>(fr) * fc;
    auto* spectrum = static_cast<double*>(malloc(sizeof(double) * (2 * nf + fr + fc)));
    if (spectrum == nullptr) {
      free(values);
      qmx_ridge_image_delete(image);
      return LIB_ERR_NO_MEMORY;
    }
    const double per_sample = static_cast<double>(step) * 500.0 / dpi;
    whiten(values, srows, scols, 0.03 * per_sample, 0.22 * per_sample, spectrum, spectrum + nf, fr, fc, spectrum + 2 * nf);
    free(spectrum);
  }
  // Four levels against the (whitened) samples' spread over the skin: the
  // sign, and whether the sample lies beyond one spread (measured on real
  // touches, the correlation keeps what 4-bit samples gave; the sign alone
  // loses a third of the separation).
  double square = 0;
  for (size_t k = 0; k < ns; ++k) {
    if (image->samples[k] != QMX_RIDGE_NONE) square += values[k] * values[k];
  }
  const double rms = skin > 0 ? std::sqrt(square / skin) : 0.0;
  for (size_t k = 0; k < ns; ++k) {
    if (image->samples[k] == QMX_RIDGE_NONE) continue;
    const double v = values[k];
    image->samples[k] = static_cast<int8_t>(v < -rms ? -3 : (v < 0 ? -1 : (v < rms ? 1 : 3)));
  }
  free(values);
  *out = image;
  return 0;
}

void qmx_ridge_image_delete(qmx_ridge_image* image) {
  if (image == nullptr) return;
  free(image->samples);
  free(image);
}

uint32_t qmx_ridge_image_skin(const qmx_ridge_image* image) {
  if (image == nullptr || image->samples == nullptr) return 0;
  uint32_t n = 0;
  const size_t count = static_cast<size_t>(image->rows) * image->cols;
  for (size_t k = 0; k < count; ++k) n += image->samples[k] != QMX_RIDGE_NONE;
  return n;
}

int qmx_ridge_image_encode(const qmx_ridge_image* image, uint8_t** data_out, uint32_t* length_out) {
  if (image == nullptr || image->samples == nullptr || data_out == nullptr || length_out == nullptr ||
      image->rows == 0 || image->cols == 0 || image->rows > QMX_RIDGE_MAX_SIDE || image->cols > QMX_RIDGE_MAX_SIDE) {
    return LIB_ERR_BAD_ARGUMENT;
  }
  const uint32_t rows = image->rows, cols = image->cols;
  const uint32_t length = part_length(rows, cols);
  auto* data = static_cast<uint8_t*>(malloc(length));
  if (data == nullptr) return LIB_ERR_NO_MEMORY;
  data[0] = QMX_RIDGE_VERSION;
  data[1] = image->step;
  data[2] = static_cast<uint8_t>(image->dpi >> 8);
  data[3] = static_cast<uint8_t>(image->dpi);
  data[4] = static_cast<uint8_t>(rows >> 8);
  data[5] = static_cast<uint8_t>(rows);
  data[6] = static_cast<uint8_t>(cols >> 8);
  data[7] = static_cast<uint8_t>(cols);
  memset(data + QMX_RIDGE_HEADER_SIZE, 0, length - QMX_RIDGE_HEADER_SIZE);
  uint8_t* cells = data + QMX_RIDGE_HEADER_SIZE;
  uint32_t c = 0;
  for (uint32_t ci = 0; ci < rows; ci += kCell) {
    for (uint32_t cj = 0; cj < cols; cj += kCell, ++c) {
      // A cell is skin when its first sample is (make marks whole cells).
      if (image->samples[static_cast<size_t>(ci) * cols + cj] != QMX_RIDGE_NONE) cells[c / 8] |= 0x80 >> (c % 8);
    }
  }
  uint8_t* codes = cells + cell_bytes(rows, cols);
  const size_t count = static_cast<size_t>(rows) * cols;
  for (size_t k = 0; k < count; ++k) {
    // -3, -1, 1, 3 as 0..3; off the skin (and anything else) as 0.
    const int8_t v = image->samples[k];
    const uint8_t code = v <= -2 ? 0 : (v < 0 ? 1 : (v < 2 ? 2 : 3));
    codes[k / 4] |= static_cast<uint8_t>((v == QMX_RIDGE_NONE ? 0 : code) << (6 - 2 * (k % 4)));
  }
  *data_out = data;
  *length_out = length;
  return 0;
}

int qmx_ridge_image_decode(const uint8_t* data, uint32_t length, qmx_ridge_image** out) {
  if (data == nullptr || out == nullptr) return LIB_ERR_BAD_ARGUMENT;
  if (length < QMX_RIDGE_HEADER_SIZE || data[0] != QMX_RIDGE_VERSION || data[1] < 1 || data[1] > 4) return LIB_ERR_BAD_FORMAT;
  const uint32_t dpi = (uint32_t{data[2]} << 8) | data[3];
  const uint32_t rows = (uint32_t{data[4]} << 8) | data[5];
  const uint32_t cols = (uint32_t{data[6]} << 8) | data[7];
  if (dpi < 100 || dpi > 2000 || rows == 0 || cols == 0 || rows > QMX_RIDGE_MAX_SIDE || cols > QMX_RIDGE_MAX_SIDE) {
    return LIB_ERR_BAD_FORMAT;
  }
  if (length != part_length(rows, cols)) return LIB_ERR_BAD_FORMAT;
  const uint8_t* cells = data + QMX_RIDGE_HEADER_SIZE;
  const uint32_t cell_count = ((rows + kCell - 1) / kCell) * ((cols + kCell - 1) / kCell);
  const uint8_t* codes = cells + cell_bytes(rows, cols);
  const size_t count = static_cast<size_t>(rows) * cols;
  // The unused bits after the cells and after the samples are 0, and a
  // sample off the skin is code 0, so that a part reads back to the bytes
  // it was read from.
  if (cell_count % 8 != 0 && (cells[cell_count / 8] & (0xFF >> (cell_count % 8))) != 0) return LIB_ERR_BAD_FORMAT;
  if (count % 4 != 0 && (codes[count / 4] & (0xFF >> (2 * (count % 4)))) != 0) return LIB_ERR_BAD_FORMAT;
  qmx_ridge_image* image = new_image(rows, cols, static_cast<uint16_t>(dpi), data[1]);
  if (image == nullptr) return LIB_ERR_NO_MEMORY;
  static const int8_t kLevels[4] = {-3, -1, 1, 3};
  const uint32_t cells_per_row = (cols + kCell - 1) / kCell;
  for (size_t k = 0; k < count; ++k) {
    const uint32_t c = static_cast<uint32_t>(k / cols / kCell * cells_per_row + k % cols / kCell);
    const uint8_t code = (codes[k / 4] >> (6 - 2 * (k % 4))) & 3;
    if ((cells[c / 8] & (0x80 >> (c % 8))) == 0) {
      if (code != 0) {
        qmx_ridge_image_delete(image);
        return LIB_ERR_BAD_FORMAT;
      }
      image->samples[k] = QMX_RIDGE_NONE;
    } else {
      image->samples[k] = kLevels[code];
    }
  }
  *out = image;
  return 0;
}

int qmx_ridge_correlate(const qmx_ridge_image* a, const qmx_ridge_image* b, const qmx_ridge_pose* start,
                        const qmx_ridge_search* search, qmx_ridge_match* out) {
  if (!same_grid(a, b) || start == nullptr || search == nullptr || out == nullptr || search->angle_steps < 0 ||
      search->angle_steps > 32 || search->shift_radius < 0 || search->shift_radius > 32 || search->angle_step < 0 ||
      search->angle_step > 4096) {
    return LIB_ERR_BAD_ARGUMENT;
  }
  const uint32_t skin = qmx_ridge_image_skin(b);
  Planes p{};
  p.rows = a->rows;
  p.cols = a->cols;
  p.r = static_cast<uint32_t>(search->shift_radius);
  p.wide = p.cols + 2 * p.r;
  p.shifts = 2 * p.r + 1;
  p.flat = (static_cast<size_t>(p.rows) * p.wide + kSumLanes - 1) / kSumLanes * kSumLanes;
  Layout layout{};
  uint8_t* buffer = allocate_planes(b, count_runs(a), &p, &layout);
  if (buffer == nullptr) return LIB_ERR_NO_MEMORY;
  const int32_t amax = lay_stored(a, &p, layout);
  Source src{b->samples, layout.valid, b->rows > 0 ? b->rows - 1u : 0u, b->cols > 0 ? b->cols - 1u : 0u, b->cols};
  const int32_t bmax = mark_valid(b, layout.valid);
  // No 32-bit sum of a chunk can pass its range: at most 2^31 - 1 over the
  // largest product an entry adds (the four levels: 932,064 entries, so the
  // largest grids a part may carry, 1024 x 1024 widened by the search,
  // take two chunks; hand-built levels of -128 on both sides, 504 a chunk).
  const int64_t largest = std::max<int64_t>(1, int64_t{amax} * bmax);
  p.chunk = std::max<size_t>(kSumLanes, static_cast<size_t>(INT32_MAX / largest) / kSumLanes * kSumLanes);
  qmx_ridge_match best = search_grid(src, &p, *start, *search, skin);
  refine(src, p, skin, &best);
  free(buffer);
  if (best.score < 0) best.score = 0;
  *out = best;
  return 0;
}

int qmx_ridge_pose_in_probe(const qmx_transform* stored, const qmx_transform* placed, int32_t label_dpi,
                            uint32_t work_x, uint32_t work_y, uint8_t step, qmx_ridge_pose* out) {
  if (stored == nullptr || placed == nullptr || out == nullptr || label_dpi <= 0 || work_x == 0 || work_y == 0 ||
      step == 0) {
    return LIB_ERR_BAD_ARGUMENT;
  }
  // The touch onto the probe: group onto probe after touch onto group.
  qmx_transform* t = qmx_transform_relative(placed, stored);
  if (t == nullptr) return LIB_ERR_NO_MEMORY;
  // The record's own units (1/128000 inch, 2^24 to a turn) keep what the
  // int16 pixels of qmx_transform_get would round away: working pixels in
  // 1/256, then sensor pixels, then samples in 1/16.
  const int64_t x256 = div_round(int64_t{t->dx} * label_dpi * 256, 128000);
  const int64_t y256 = div_round(int64_t{t->dy} * label_dpi * 256, 128000);
  out->angle = t->angle >> 8;
  out->dx = static_cast<int32_t>(div_round(x256 * 4096, int64_t{work_x} * step));
  out->dy = static_cast<int32_t>(div_round(y256 * 4096, int64_t{work_y} * step));
  qmx_transform_release(t);
  return 0;
}

int qmx_ridge_correlate_union(const qmx_ridge_image* const* stored, const qmx_ridge_pose* poses, uint32_t count,
                              const qmx_ridge_image* probe, qmx_ridge_match* out) {
  if (stored == nullptr || poses == nullptr || probe == nullptr || out == nullptr || count == 0 || count > 64) {
    return LIB_ERR_BAD_ARGUMENT;
  }
  for (uint32_t k = 0; k < count; ++k) {
    if (!same_grid(stored[k], probe)) return LIB_ERR_BAD_ARGUMENT;
  }
  int64_t cs[64][2];
  for (uint32_t k = 0; k < count; ++k) {
    cs[k][0] = qmx_cos14_(poses[k].angle);
    cs[k][1] = qmx_sin14_(poses[k].angle);
  }
  Sums sums;
  for (uint32_t i = 0; i < probe->rows; ++i) {
    for (uint32_t j = 0; j < probe->cols; ++j) {
      const int8_t bv = probe->samples[static_cast<size_t>(i) * probe->cols + j];
      if (bv == QMX_RIDGE_NONE) continue;
      int64_t total = 0;
      int64_t covered = 0;
      for (uint32_t k = 0; k < count; ++k) {
        // The stored sample under this one: R^-1 (q - d), in 1/256 sample.
        const int64_t u = int64_t{j} * 16 - poses[k].dx;
        const int64_t v = int64_t{i} * 16 - poses[k].dy;
        const int64_t x = qmx_round_shift(cs[k][0] * u + cs[k][1] * v, 10);
        const int64_t y = qmx_round_shift(cs[k][0] * v - cs[k][1] * u, 10);
        int32_t value = 0;
        if (sample_at(stored[k], x, y, &value)) {
          total += value;
          ++covered;
        }
      }
      if (covered == 0) continue;
      const int64_t a = div_round(total, covered);  // 1/16
      const int64_t b = int64_t{bv} * 16;
      sums.ab += a * b;
      sums.a += a;
      sums.b += b;
      sums.aa += a * a;
      sums.bb += b * b;
      ++sums.n;
    }
  }
  qmx_ridge_match m{};
  score_sums(sums, qmx_ridge_image_skin(probe), &m);
  m.pose = poses[0];
  *out = m;
  return 0;
}

}  // extern "C"

void qmx_ridge_fft_roots(double* roots, uint32_t n) {
  const int32_t unit = (int32_t{1} << 24) / static_cast<int32_t>(n);
  for (uint32_t k = 0; k < n / 2; ++k) {
    roots[k] = qmx_transform_cos(-unit * static_cast<int32_t>(k)) / 2147483647.0;
    roots[n / 2 + k] = qmx_transform_sin(-unit * static_cast<int32_t>(k)) / 2147483647.0;
  }
}

void qmx_ridge_fft(double* re, double* im, uint32_t n, uint32_t stride, bool inverse, const double* roots) {
  fft(re, im, n, stride, inverse, roots);
}

bool qmx_ridge_sample(const qmx_ridge_image* image, int64_t x256, int64_t y256, int32_t* value) {
  return sample_at(image, x256, y256, value);
}
