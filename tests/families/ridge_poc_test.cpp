// The phase-only correlation of ridge images at a pose, held to a
// double-precision transcription that takes every transform as a plain sum
// (a brute-force DFT of each plane on its own, the surface summed at each
// searched shift) on drawn ridge samples whose pose is known, and to a pair
// that must not correlate. The wide search likewise, over every shift, and
// its turn preselection on a drawn pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ridge_correlate.h"
#include "ridge_correlate_internal.h"
#include "ridge_poc.h"
#include "ridge_test_print.h"
#include "tee/heap.h"

namespace {

// Ridge samples of the drawn print at two pixels a sample (a period of
// about 4.5 samples), four levels; the print's point (x, y) in samples.
// Skin: an ellipse of the image, less a notch.
struct Drawn {
  int rows, cols;
  std::vector<int8_t> samples;
  qmx_ridge_image image() {
    return qmx_ridge_image{static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), 508, 2, samples.data()};
  }
};

// The print seen through a touch whose sample q shows the print's point
// R(-angle) (q - d): a stored touch drawn at (0, 0, 0) lies at (angle, d) in it.
Drawn draw(int rows, int cols, int seed, double angle_deg, double dx, double dy) {
  Drawn d{rows, cols, std::vector<int8_t>(static_cast<size_t>(rows) * cols)};
  const double t = angle_deg * kPi / 180, c = std::cos(t), s = std::sin(t);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      const double u = j - dx, v = i - dy;
      const double x = c * u + s * v, y = -s * u + c * v;
      const double ex = (j - cols / 2.0) / (0.52 * cols), ey = (i - rows / 2.0) / (0.55 * rows);
      const bool skin = ex * ex + ey * ey <= 1.0 && !(i > rows / 2 && j < cols / 5);
      const double w = (print_value(2 * x, 2 * y, seed) - 128.0) / 70.0;
      d.samples[static_cast<size_t>(i) * cols + j] =
          skin ? static_cast<int8_t>(w < -0.5 ? -3 : (w < 0 ? -1 : (w < 0.5 ? 1 : 3))) : QMX_RIDGE_NONE;
    }
  }
  return d;
}

int8_t at(const qmx_ridge_image& im, int i, int j) { return im.samples[static_cast<size_t>(i) * im.cols + j]; }

// The discrete Fourier transform of an fr x fc plane as plain sums, rows
// first, then columns: e^(sign 2 pi i k / n).
void plain_dft(std::vector<std::complex<double>>& p, int fr, int fc, double sign) {
  std::vector<std::complex<double>> t(fr * fc), wr(fr), wc(fc);
  for (int k = 0; k < fr; ++k) wr[k] = std::polar(1.0, sign * 2 * kPi * k / fr);
  for (int k = 0; k < fc; ++k) wc[k] = std::polar(1.0, sign * 2 * kPi * k / fc);
  for (int i = 0; i < fr; ++i) {
    for (int v = 0; v < fc; ++v) {
      std::complex<double> sum = 0;
      for (int j = 0; j < fc; ++j) sum += p[i * fc + j] * wc[(v * j) % fc];
      t[i * fc + v] = sum;
    }
  }
  for (int v = 0; v < fc; ++v) {
    for (int u = 0; u < fr; ++u) {
      std::complex<double> sum = 0;
      for (int i = 0; i < fr; ++i) sum += t[i * fc + v] * wr[(u * i) % fr];
      p[u * fc + v] = sum;
    }
  }
}

struct Ref {
  double score, peak;
  long shared;
  int dx, dy;
};

// One turn of the correlation in double precision, every step a plain sum.
Ref reference(const qmx_ridge_image& a, const qmx_ridge_image& b, double angle, double dx, double dy, int r) {
  const int rows = b.rows, cols = b.cols;
  auto pow2 = [](int n) {
    int p = 1;
    while (p < n) p *= 2;
    return p;
  };
  const int fr = pow2(rows + r), fc = pow2(cols + r);
  std::vector<double> sa(rows * cols, 0.0), sb(rows * cols, 0.0), mask(rows * cols, 0.0);
  long shared = 0, skin = 0;
  const double c = std::cos(angle), s = std::sin(angle);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      if (at(b, i, j) == QMX_RIDGE_NONE) continue;
      ++skin;
      // The stored sample under the probe's: R^-1 (q - d), read bilinearly
      // where its four neighbours are skin.
      const double x = c * (j - dx) + s * (i - dy), y = -s * (j - dx) + c * (i - dy);
      const int j0 = static_cast<int>(std::floor(x)), i0 = static_cast<int>(std::floor(y));
      if (i0 < 0 || j0 < 0 || i0 + 1 >= a.rows || j0 + 1 >= a.cols) continue;
      const int v00 = at(a, i0, j0), v01 = at(a, i0, j0 + 1), v10 = at(a, i0 + 1, j0), v11 = at(a, i0 + 1, j0 + 1);
      if (v00 == QMX_RIDGE_NONE || v01 == QMX_RIDGE_NONE || v10 == QMX_RIDGE_NONE || v11 == QMX_RIDGE_NONE) continue;
      const double fx = x - j0, fy = y - i0;
      sa[i * cols + j] = (v00 * (1 - fx) + v01 * fx) * (1 - fy) + (v10 * (1 - fx) + v11 * fx) * fy;
      sb[i * cols + j] = at(b, i, j);
      mask[i * cols + j] = 1;
      ++shared;
    }
  }
  if (shared < 64) return {0, 0, shared, 0, 0};
  // The taper: the region's mask convolved with (1 4 6 4 1) / 16 each way, on the region.
  const double kernel[5] = {1 / 16.0, 4 / 16.0, 6 / 16.0, 4 / 16.0, 1 / 16.0};
  std::vector<std::complex<double>> pa(fr * fc), pb(fr * fc);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      double w = 0;
      for (int u = -2; u <= 2; ++u) {
        for (int v = -2; v <= 2; ++v) {
          if (i + u >= 0 && i + u < rows && j + v >= 0 && j + v < cols) {
            w += kernel[u + 2] * kernel[v + 2] * mask[(i + u) * cols + j + v];
          }
        }
      }
      w *= mask[i * cols + j];
      pa[i * fc + j] = sa[i * cols + j] * w;
      pb[i * fc + j] = sb[i * cols + j] * w;
    }
  }
  // e^(-2 pi i k / n) for the rows' and the columns' lengths.
  auto roots = [](int n) {
    std::vector<std::complex<double>> w(n);
    for (int k = 0; k < n; ++k) w[k] = std::polar(1.0, -2 * kPi * k / n);
    return w;
  };
  const std::vector<std::complex<double>> wr = roots(fr), wc = roots(fc);
  auto dft = [&](std::vector<std::complex<double>>& p) { plain_dft(p, fr, fc, -1); };
  dft(pa);
  dft(pb);
  const double low = 0.03 * 2 * 500 / 508, high = 0.22 * 2 * 500 / 508;
  std::vector<std::complex<double>> cross(fr * fc, 0.0);
  long band = 0;
  for (int u = 0; u < fr; ++u) {
    for (int v = 0; v < fc; ++v) {
      const double fu = (u < fr / 2 ? u : u - fr) / static_cast<double>(fr);
      const double fv = (v < fc / 2 ? v : v - fc) / static_cast<double>(fc);
      const double f = std::hypot(fu, fv);
      if (f < low || f > high) continue;
      ++band;
      const std::complex<double> x = pa[u * fc + v] * std::conj(pb[u * fc + v]);
      if (std::abs(x) > 1e-9) cross[u * fc + v] = x / std::abs(x);
    }
  }
  Ref best{0, -2, shared, 0, 0};
  for (int sy = -r; sy <= r; ++sy) {
    for (int sx = -r; sx <= r; ++sx) {
      std::complex<double> sum = 0;
      for (int u = 0; u < fr; ++u) {
        for (int v = 0; v < fc; ++v) {
          // e^(+2 pi i (u sy / fr + v sx / fc)): the conjugate roots.
          const int ku = ((u * sy) % fr + fr) % fr, kv = ((v * sx) % fc + fc) % fc;
          if (cross[u * fc + v] != 0.0) sum += cross[u * fc + v] * std::conj(wr[ku] * wc[kv]);
        }
      }
      if (sum.real() / band > best.peak) best = {0, sum.real() / band, shared, sx, sy};
    }
  }
  best.score = best.peak > 0 ? best.peak * std::sqrt(static_cast<double>(shared) / skin) : 0;
  return best;
}

TEST(RidgePoc, DrawnTouchesAtTheirPoseAgreeWithTheDoubleReferenceAndOtherPrintsDoNot) {
  struct Case {
    const char* what;
    int rows, cols;     // the probe's samples (the stored touch's 56 x 44)
    int probe_seed;     // 0: the stored touch's print
    double angle, dx, dy;  // the stored touch in the probe (degrees, samples)
    double pose_error;     // the pose handed over is off by this many degrees
    int ex, ey;            // and by this many samples (where the peak then lies)
  };
  const Case cases[] = {
      {"same print, square grid", 56, 44, 0, 0.0, 3.0, -2.0, 0.0, 0, 0},
      {"same print turned, long grid", 75, 32, 0, 7.0, -6.0, 4.5, 0.0, 0, 0},
      {"same print, the pose a degree off", 32, 28, 0, -4.0, -10.0, -12.0, 1.0, 0, 0},
      {"same print, the pose samples off", 56, 44, 0, 0.0, 3.0, -2.0, 0.0, 2, -3},
      {"another print", 56, 44, 1, 0.0, 3.0, -2.0, 0.0, 0, 0},
      {"another print turned", 75, 32, 4, 5.0, -6.0, 4.5, 0.0, 0, 0},
  };
  Drawn stored = draw(56, 44, 0, 0, 0, 0);
  const qmx_ridge_image a = stored.image();
  const qmx_ridge_search search = qmx_ridge_poc_default_search();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Drawn probe = draw(k.rows, k.cols, k.probe_seed, k.angle, k.dx, k.dy);
    const qmx_ridge_image b = probe.image();
    const qmx_ridge_pose pose{static_cast<int32_t>(std::lround((k.angle + k.pose_error) / 360 * 65536)),
                              static_cast<int32_t>(std::lround((k.dx + k.ex) * 16)),
                              static_cast<int32_t>(std::lround((k.dy + k.ey) * 16))};
    qmx_ridge_poc_match m{};
    ASSERT_EQ(qmx_ridge_poc(&a, &b, &pose, &search, &m), 0);
    // The reference's best of the same turns.
    Ref ref{-1, 0, 0, 0, 0};
    int32_t ref_angle = 0;
    for (int t = -search.angle_steps; t <= search.angle_steps; ++t) {
      const int32_t angle = pose.angle + t * search.angle_step;
      const Ref one = reference(a, b, angle * 2 * kPi / 65536, pose.dx / 16.0, pose.dy / 16.0, search.shift_radius);
      if (one.score > ref.score) {
        ref = one;
        ref_angle = angle;
      }
    }
    EXPECT_NEAR(m.peak, ref.peak * QMX_RIDGE_UNIT, 30);
    EXPECT_NEAR(m.score, ref.score * QMX_RIDGE_UNIT, 30);
    EXPECT_NEAR(static_cast<double>(m.shared), static_cast<double>(ref.shared), 0.01 * ref.shared);
    if (k.probe_seed == 0) {
      EXPECT_EQ(m.angle, ref_angle);
      EXPECT_EQ(m.dx, ref.dx);
      EXPECT_EQ(m.dy, ref.dy);
      // At the true pose (a turn of the search) the peak lies at the
      // pose's error: the stored touch read that far off.
      EXPECT_EQ(m.angle, pose.angle - static_cast<int32_t>(std::lround(k.pose_error)) * search.angle_step);
      EXPECT_LE(std::abs(m.dx - k.ex) + std::abs(m.dy - k.ey), 1);
      EXPECT_GT(m.peak, 5000);
    } else {
      EXPECT_LT(m.score, 1200);
    }
  }
}

TEST(RidgePoc, ATouchAgainstItselfPeaksAtOne) {
  Drawn d = draw(40, 36, 3, 0, 0, 0);
  const qmx_ridge_image im = d.image();
  const qmx_ridge_pose pose{0, 0, 0};
  const qmx_ridge_search search{0, 182, 2};
  qmx_ridge_poc_match m{};
  ASSERT_EQ(qmx_ridge_poc(&im, &im, &pose, &search, &m), 0);
  EXPECT_EQ(m.peak, QMX_RIDGE_UNIT);
  EXPECT_EQ(m.dx, 0);
  EXPECT_EQ(m.dy, 0);
  // Its skin, less the samples whose right or lower neighbour is off it.
  EXPECT_GT(m.share, 8500);
  EXPECT_NEAR(m.score, std::lround(std::sqrt(m.share / 10000.0) * QMX_RIDGE_UNIT), 1);
}

TEST(RidgePoc, NothingInCommonScoresNoneAndAPoseManyTurnsOutIsTheSameTurn) {
  Drawn d = draw(40, 36, 3, 0, 0, 0);
  const qmx_ridge_image im = d.image();
  std::vector<int8_t> bare_samples(40 * 36, QMX_RIDGE_NONE);
  const qmx_ridge_image bare{40, 36, 508, 2, bare_samples.data()};
  const qmx_ridge_search search = qmx_ridge_poc_default_search();
  struct Empty {
    const char* what;
    const qmx_ridge_image* b;
    qmx_ridge_pose pose;
  } const empty[] = {
      {"shifted off the probe", &im, {0, 100 * 16, 0}},
      {"shifted as far as a pose can", &im, {0, INT32_MIN, INT32_MAX}},
      {"a probe without skin", &bare, {0, 0, 0}},
  };
  for (const Empty& k : empty) {
    qmx_ridge_poc_match m{};
    ASSERT_EQ(qmx_ridge_poc(&im, k.b, &k.pose, &search, &m), 0) << k.what;
    EXPECT_EQ(m.score, 0) << k.what;
    EXPECT_EQ(m.peak, 0) << k.what;
    EXPECT_LT(m.shared, 64u) << k.what;
  }
  // A turn is a turn however many whole turns lie before it, up to the ends
  // of the angle's range, where the searched turns wrap.
  const qmx_ridge_pose near{-1, 16, -8};
  qmx_ridge_poc_match base{};
  ASSERT_EQ(qmx_ridge_poc(&im, &im, &near, &search, &base), 0);
  ASSERT_GT(base.peak, 5000);
  for (const int32_t angle : {1000 * 65536 - 1, -1000 * 65536 - 1, INT32_MAX, INT32_MIN + 65535}) {
    const qmx_ridge_pose far{angle, near.dx, near.dy};
    qmx_ridge_poc_match m{};
    ASSERT_EQ(qmx_ridge_poc(&im, &im, &far, &search, &m), 0) << angle;
    EXPECT_EQ(m.score, base.score) << angle;
    EXPECT_EQ(m.peak, base.peak) << angle;
    EXPECT_EQ(static_cast<uint32_t>(m.angle) - static_cast<uint32_t>(far.angle),
              static_cast<uint32_t>(base.angle) - static_cast<uint32_t>(near.angle))
        << angle;
  }
}

// The transform with its twiddles handed over gives the bits it gives when
// it works them out itself, forward and inverse, at every length.
TEST(RidgePoc, TheTwiddleTableGivesTheTransformsOwnBits) {
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return static_cast<double>(state >> 8) / (1u << 24) - 0.5;
  };
  // Up to the longest a ridge image's whitening takes (1024 samples a side).
  for (uint32_t n = 2; n <= 1024; n *= 2) {
    std::vector<double> roots(n);
    qmx_ridge_fft_roots(roots.data(), n);
    for (const bool inverse : {false, true}) {
      std::vector<double> re(2 * n), im(2 * n);
      for (double& v : re) v = next();
      for (double& v : im) v = next();
      std::vector<double> re2 = re, im2 = im;
      // Spaced by two, as a plane's column is.
      qmx_ridge_fft(re.data(), im.data(), n, 2, inverse, nullptr);
      qmx_ridge_fft(re2.data(), im2.data(), n, 2, inverse, roots.data());
      for (size_t k = 0; k < re.size(); ++k) {
        ASSERT_EQ(std::memcmp(&re[k], &re2[k], sizeof(double)), 0) << n << " " << inverse << " " << k;
        ASSERT_EQ(std::memcmp(&im[k], &im2[k], sizeof(double)), 0) << n << " " << inverse << " " << k;
      }
    }
  }
}

TEST(RidgePoc, BadArgumentsAndFailedAllocations) {
  Drawn d = draw(40, 36, 0, 0, 0, 0);
  qmx_ridge_image im = d.image();
  qmx_ridge_image other_step = im;
  other_step.step = 1;
  std::vector<int8_t> tall_samples(300 * 8, 1);
  qmx_ridge_image tall{300, 8, 508, 2, tall_samples.data()};
  const qmx_ridge_pose pose{0, 0, 0};
  const qmx_ridge_search fine = qmx_ridge_poc_default_search();
  struct Bad {
    const char* what;
    const qmx_ridge_image* a;
    const qmx_ridge_image* b;
    qmx_ridge_search search;
  } const bad[] = {
      {"no stored image", nullptr, &im, fine},
      {"images of other steps", &other_step, &im, fine},
      {"too many turns", &im, &im, {9, 182, 3}},
      {"a negative radius", &im, &im, {1, 182, -1}},
      {"a radius past 8", &im, &im, {1, 182, 9}},
      {"a probe too tall for the transform", &im, &tall, fine},
  };
  for (const Bad& k : bad) {
    qmx_ridge_poc_match m{};
    EXPECT_EQ(qmx_ridge_poc(k.a, k.b, &pose, &k.search, &m), 2) << k.what;
  }
  const size_t live = tee_heap_live_count();
  tee_heap_fail_nth(1);
  qmx_ridge_poc_match m{};
  EXPECT_EQ(qmx_ridge_poc(&im, &im, &pose, &fine, &m), 9);
  tee_heap_fail_nth(0);
  EXPECT_EQ(tee_heap_live_count(), live);
}

// The wide search at one turn in double precision: the stored touch turned
// onto a canvas of the probe's frame's whole samples that holds its skin,
// both skins tapered, every plane's transform a plain sum (rows, then
// columns) on fr x fc, the band's cross spectrum at unit amplitude, the
// surface summed back at every shift, the shared skin counted sample by
// sample. The peak among the shifts whose shared skin is a quarter of the
// probe's (and 64 samples) or more; the pose d of the stored touch in the
// probe for it (whole samples).
struct WideRef {
  double score = 0, peak = -2;
  long shared = 0;
  int dx = 0, dy = 0;
};

WideRef wide_reference(const qmx_ridge_image& a, const qmx_ridge_image& b, double angle, int fr, int fc) {
  const double c = std::cos(angle), s = std::sin(angle);
  int x0 = a.cols, x1 = -1, y0 = a.rows, y1 = -1;
  for (int i = 0; i < a.rows; ++i) {
    for (int j = 0; j < a.cols; ++j) {
      if (at(a, i, j) == QMX_RIDGE_NONE) continue;
      x0 = std::min(x0, j), x1 = std::max(x1, j), y0 = std::min(y0, i), y1 = std::max(y1, i);
    }
  }
  // The canvas: frame points ox .. ox + cc - 1 (and rows), the stored touch at pose 0.
  double lx = 1e9, hx = -1e9, ly = 1e9, hy = -1e9;
  for (int x : {x0, x1}) {
    for (int y : {y0, y1}) {
      lx = std::min(lx, c * x - s * y), hx = std::max(hx, c * x - s * y);
      ly = std::min(ly, s * x + c * y), hy = std::max(hy, s * x + c * y);
    }
  }
  const int ox = static_cast<int>(std::floor(lx)) - 2, oy = static_cast<int>(std::floor(ly)) - 2;
  const int cc = static_cast<int>(std::ceil(hx)) - ox + 3, cr = static_cast<int>(std::ceil(hy)) - oy + 3;
  const int rows = b.rows, cols = b.cols;
  EXPECT_LE(cr + rows - 1, fr);
  EXPECT_LE(cc + cols - 1, fc);
  std::vector<double> cv(cr * cc, 0.0), cm(cr * cc, 0.0), bv(rows * cols, 0.0), bm(rows * cols, 0.0);
  for (int i = 0; i < cr; ++i) {
    for (int j = 0; j < cc; ++j) {
      const double fx = j + ox, fy = i + oy;
      const double x = c * fx + s * fy, y = -s * fx + c * fy;
      const int j0 = static_cast<int>(std::floor(x)), i0 = static_cast<int>(std::floor(y));
      if (i0 < 0 || j0 < 0 || i0 + 1 >= a.rows || j0 + 1 >= a.cols) continue;
      const int v00 = at(a, i0, j0), v01 = at(a, i0, j0 + 1), v10 = at(a, i0 + 1, j0), v11 = at(a, i0 + 1, j0 + 1);
      if (v00 == QMX_RIDGE_NONE || v01 == QMX_RIDGE_NONE || v10 == QMX_RIDGE_NONE || v11 == QMX_RIDGE_NONE) continue;
      const double u = x - j0, v = y - i0;
      cv[i * cc + j] = (v00 * (1 - u) + v01 * u) * (1 - v) + (v10 * (1 - u) + v11 * u) * v;
      cm[i * cc + j] = 1;
    }
  }
  long skin = 0;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      if (at(b, i, j) == QMX_RIDGE_NONE) continue;
      bv[i * cols + j] = at(b, i, j);
      bm[i * cols + j] = 1;
      ++skin;
    }
  }
  const double kernel[5] = {1 / 16.0, 4 / 16.0, 6 / 16.0, 4 / 16.0, 1 / 16.0};
  // A plane tapered over its own mask, zero-padded to fr x fc.
  auto padded = [&](const std::vector<double>& v, const std::vector<double>& m, int h, int w, bool tapered) {
    std::vector<std::complex<double>> p(fr * fc);
    for (int i = 0; i < h; ++i) {
      for (int j = 0; j < w; ++j) {
        double win = 1;
        if (tapered) {
          win = 0;
          for (int y = -2; y <= 2; ++y) {
            for (int x = -2; x <= 2; ++x) {
              if (i + y >= 0 && i + y < h && j + x >= 0 && j + x < w) win += kernel[y + 2] * kernel[x + 2] * m[(i + y) * w + j + x];
            }
          }
          win *= m[i * w + j];
        }
        p[i * fc + j] = v[i * w + j] * win;
      }
    }
    return p;
  };
  auto dft = [&](std::vector<std::complex<double>>& p, double sign) { plain_dft(p, fr, fc, sign); };
  std::vector<std::complex<double>> pa = padded(cv, cm, cr, cc, true), pb = padded(bv, bm, rows, cols, true);
  dft(pa, -1);
  dft(pb, -1);
  const double low = 0.03 * 2 * 500 / 508, high = 0.22 * 2 * 500 / 508;
  long band = 0;
  for (int u = 0; u < fr; ++u) {
    for (int v = 0; v < fc; ++v) {
      const double f = std::hypot((u < fr / 2 ? u : u - fr) / static_cast<double>(fr),
                                  (v < fc / 2 ? v : v - fc) / static_cast<double>(fc));
      const std::complex<double> x = pa[u * fc + v] * std::conj(pb[u * fc + v]);
      pa[u * fc + v] = 0;
      if (f < low || f > high) continue;
      ++band;
      if (std::abs(x) > 1e-9) pa[u * fc + v] = x / std::abs(x);
    }
  }
  dft(pa, +1);
  WideRef best;
  // Canvas sample q + t over probe sample q for t in 1 - rows .. cr - 1.
  for (int ty = 1 - rows; ty < cr; ++ty) {
    for (int tx = 1 - cols; tx < cc; ++tx) {
      long shared = 0;
      for (int i = std::max(0, -ty); i < std::min(rows, cr - ty); ++i) {
        for (int j = std::max(0, -tx); j < std::min(cols, cc - tx); ++j) {
          shared += bm[i * cols + j] != 0 && cm[(i + ty) * cc + j + tx] != 0;
        }
      }
      if (shared < 64 || 4 * shared < skin) continue;
      const double peak = pa[((ty + fr) % fr) * fc + (tx + fc) % fc].real() / band;
      if (peak > best.peak) best = {0, peak, shared, -ox - tx, -oy - ty};
    }
  }
  best.score = best.peak > 0 ? best.peak * std::sqrt(static_cast<double>(best.shared) / skin) : 0;
  return best;
}

int32_t turn_of_degrees(double degrees) { return static_cast<int32_t>(std::lround(degrees / 360 * 65536)); }

TEST(RidgePocWide, FindsADrawnTouchsTurnAndShiftAsTheDoubleReferenceDoesAndNoOtherPrint) {
  Drawn stored = draw(56, 44, 0, 0, 0, 0);
  const qmx_ridge_image a = stored.image();
  // The stored touch at 12 degrees and (9.4, -5.7) samples in the probe.
  Drawn same = draw(56, 44, 0, 12.0, 9.4, -5.7);
  Drawn other = draw(56, 44, 4, 12.0, 9.4, -5.7);
  const qmx_ridge_image b = same.image(), o = other.image();
  int32_t wide[QMX_RIDGE_POC_WIDE_TURNS];
  qmx_ridge_poc_wide_turns(wide);
  EXPECT_EQ(wide[0], turn_of_degrees(-30));
  EXPECT_EQ(wide[14], turn_of_degrees(12));
  EXPECT_EQ(wide[20], turn_of_degrees(30));
  qmx_ridge_poc_found m{};
  ASSERT_EQ(qmx_ridge_poc_search(&a, &b, wide, QMX_RIDGE_POC_WIDE_TURNS, &m), 0);
  EXPECT_EQ(m.pose.angle, turn_of_degrees(12));
  EXPECT_LE(std::abs(m.pose.dx - 9.4 * 16), 16);
  EXPECT_LE(std::abs(m.pose.dy + 5.7 * 16), 16);
  EXPECT_GT(m.peak, 4000);
  qmx_ridge_poc_found none{};
  ASSERT_EQ(qmx_ridge_poc_search(&a, &o, wide, QMX_RIDGE_POC_WIDE_TURNS, &none), 0);
  EXPECT_LT(none.score, m.score / 3);
  EXPECT_LT(none.peak, 2000);
  // The narrow correlation of the common region follows from the pose found
  // and lands on the truth.
  qmx_ridge_poc_match near{};
  const qmx_ridge_search narrow = qmx_ridge_poc_default_search();
  ASSERT_EQ(qmx_ridge_poc(&a, &b, &m.pose, &narrow, &near), 0);
  EXPECT_GT(near.peak, m.peak);
  EXPECT_LE(std::abs(m.pose.dx - near.dx * 16 - 9.4 * 16), 12);
  EXPECT_LE(std::abs(m.pose.dy - near.dy * 16 + 5.7 * 16), 12);

  // Turns about the truth against the reference, for the print and the other.
  const int32_t three[3] = {turn_of_degrees(9), turn_of_degrees(12), turn_of_degrees(15)};
  for (const qmx_ridge_image* probe : {&b, &o}) {
    SCOPED_TRACE(probe == &b ? "same print" : "another print");
    qmx_ridge_poc_found k{};
    ASSERT_EQ(qmx_ridge_poc_search(&a, probe, three, 3, &k), 0);
    WideRef ref;
    int32_t ref_angle = 0;
    for (const int32_t angle : three) {
      WideRef one = wide_reference(a, *probe, angle * 2 * kPi / 65536, 128, 128);
      if (one.score > ref.score) ref = one, ref_angle = angle;
    }
    EXPECT_NEAR(k.peak, ref.peak * QMX_RIDGE_UNIT, 30);
    EXPECT_NEAR(k.score, ref.score * QMX_RIDGE_UNIT, 30);
    if (probe == &b) {
      EXPECT_EQ(k.pose.angle, ref_angle);
      EXPECT_EQ(k.pose.dx, ref.dx * 16);
      EXPECT_EQ(k.pose.dy, ref.dy * 16);
      EXPECT_NEAR(static_cast<double>(k.shared), static_cast<double>(ref.shared), 0.01 * ref.shared);
    }
  }
}

TEST(RidgePocWide, ATouchAgainstItselfAndTheTurnsPreselectedFromTheRidgeDirections) {
  Drawn stored = draw(56, 44, 0, 0, 0, 0);
  const qmx_ridge_image a = stored.image();
  int32_t wide[QMX_RIDGE_POC_WIDE_TURNS];
  qmx_ridge_poc_wide_turns(wide);
  qmx_ridge_poc_found self{};
  ASSERT_EQ(qmx_ridge_poc_search(&a, &a, wide, QMX_RIDGE_POC_WIDE_TURNS, &self), 0);
  // Each skin tapered over its own border, and the turned stored touch read
  // only where its four neighbours are skin: short of 1.
  EXPECT_GT(self.peak, 9000);
  EXPECT_EQ(self.pose.angle, 0);
  EXPECT_EQ(self.pose.dx, 0);
  EXPECT_EQ(self.pose.dy, 0);
  EXPECT_EQ(self.share, QMX_RIDGE_UNIT * static_cast<int64_t>(self.shared) / qmx_ridge_image_skin(&a));
  // Drawn prints turned about the touch's centre (the probe sees much the
  // skin the stored touch holds): the turns preselected hold the truth's.
  struct Case {
    int seed;
    double angle;
  } const cases[] = {{1, 12.0}, {1, -21.0}, {1, -6.0}, {3, 12.0}, {3, 27.0}, {4, -21.0}, {5, 27.0}, {5, -6.0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.seed << " at " << k.angle);
    const double r = k.angle * kPi / 180;
    const double dx = 22 - (std::cos(r) * 22 - std::sin(r) * 28), dy = 28 - (std::sin(r) * 22 + std::cos(r) * 28);
    Drawn s = draw(56, 44, k.seed, 0, 0, 0);
    Drawn p = draw(56, 44, k.seed, k.angle, dx + 1.3, dy - 2.1);
    const qmx_ridge_image sa = s.image(), pb = p.image();
    int32_t chosen[QMX_RIDGE_POC_WIDE_TURNS];
    uint32_t n = 0;
    ASSERT_EQ(qmx_ridge_poc_preselect(&sa, &pb, wide, QMX_RIDGE_POC_WIDE_TURNS, 1, chosen, &n), 0);
    ASSERT_GE(n, 2u);
    ASSERT_LE(n, 3u);
    bool holds = false;
    for (uint32_t t = 0; t < n; ++t) holds = holds || chosen[t] == turn_of_degrees(k.angle);
    EXPECT_TRUE(holds);
    // Searched only there, the wide search finds what it finds over all turns.
    qmx_ridge_poc_found all{}, some{};
    ASSERT_EQ(qmx_ridge_poc_search(&sa, &pb, wide, QMX_RIDGE_POC_WIDE_TURNS, &all), 0);
    ASSERT_EQ(qmx_ridge_poc_search(&sa, &pb, chosen, n, &some), 0);
    EXPECT_EQ(some.score, all.score);
    EXPECT_EQ(some.pose.angle, all.pose.angle);
  }
}

// Only shifts where the stored skin covers a quarter of the probe's skin,
// and 64 samples, or more are looked at: a patch of the print whose every
// sample the probe holds is found at its pose when it is about 28 % of the
// probe's skin, and not at all when it is about 23 % (no shift covers
// enough), though it correlates as well there; on a probe of 12 x 12
// samples of skin, a patch of 10 x 10 is found and one of 7 x 8 (over a
// quarter, under 64) is not. Either side of each bound by a few points, so
// that another rule fails here.
TEST(RidgePocWide, OnlyShiftsCoveringAQuarterOfTheProbesSkinAnd64Samples) {
  const int32_t turns[3] = {turn_of_degrees(-3), 0, turn_of_degrees(3)};
  struct Case {
    int probe_side;  // the probe's skin a square about the patch (0: all of it)
    int side_rows, side_cols;
    double low, high;  // the patch's skin over the probe's
    bool found;
  } const cases[] = {{0, 25, 24, 0.28, 0.31, true},
                     {0, 22, 22, 0.22, 0.25, false},
                     {12, 10, 10, 0.60, 0.75, true},
                     {12, 7, 8, 0.38, 0.40, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.side_rows << " x " << k.side_cols << " in " << k.probe_side);
    // The patch's centre, sample (28, 22) of the stored touch, lies at
    // (25, 26) of the probe.
    Drawn probe = draw(56, 44, 0, 0, 3.0, -2.0);
    for (int i = 0; i < 56 && k.probe_side > 0; ++i) {
      for (int j = 0; j < 44; ++j) {
        const int top = 26 - k.probe_side / 2, left = 25 - k.probe_side / 2;
        const bool inside = i >= top && i < top + k.probe_side && j >= left && j < left + k.probe_side;
        if (!inside) probe.samples[i * 44 + j] = QMX_RIDGE_NONE;
      }
    }
    const qmx_ridge_image b = probe.image();
    const double skin = qmx_ridge_image_skin(&b);
    Drawn stored = draw(56, 44, 0, 0, 0, 0);
    const int top = 28 - k.side_rows / 2, left = 22 - k.side_cols / 2;
    for (int i = 0; i < 56; ++i) {
      for (int j = 0; j < 44; ++j) {
        const bool inside = i >= top && i < top + k.side_rows && j >= left && j < left + k.side_cols;
        if (!inside) stored.samples[i * 44 + j] = QMX_RIDGE_NONE;
      }
    }
    const qmx_ridge_image a = stored.image();
    ASSERT_GT(qmx_ridge_image_skin(&a), k.low * skin);
    ASSERT_LT(qmx_ridge_image_skin(&a), k.high * skin);
    qmx_ridge_poc_found m{};
    ASSERT_EQ(qmx_ridge_poc_search(&a, &b, turns, 3, &m), 0);
    const WideRef ref = wide_reference(a, b, 0, 128, 128);
    if (k.found) {
      EXPECT_EQ(m.pose.angle, 0);
      EXPECT_EQ(m.pose.dx, 3 * 16);
      EXPECT_EQ(m.pose.dy, -2 * 16);
      EXPECT_GT(m.peak, 3500);
      EXPECT_GE(4 * m.share, QMX_RIDGE_UNIT);
      EXPECT_GE(m.shared, 64u);
      EXPECT_NEAR(m.peak, ref.peak * QMX_RIDGE_UNIT, 30);
      EXPECT_NEAR(m.score, ref.score * QMX_RIDGE_UNIT, 30);
    } else {
      EXPECT_EQ(m.score, 0);
      EXPECT_EQ(m.peak, 0);
      EXPECT_EQ(m.shared, 0u);
      EXPECT_LT(ref.peak, -1.5);  // the reference finds no shift either
    }
  }
}

TEST(RidgePocWide, NothingToShareBadArgumentsAndFailedAllocations) {
  Drawn d = draw(40, 36, 0, 0, 0, 0);
  qmx_ridge_image im = d.image();
  std::vector<int8_t> bare_samples(40 * 36, QMX_RIDGE_NONE);
  qmx_ridge_image bare{40, 36, 508, 2, bare_samples.data()};
  int32_t wide[QMX_RIDGE_POC_WIDE_TURNS];
  qmx_ridge_poc_wide_turns(wide);
  for (const qmx_ridge_image* k : {&bare}) {
    qmx_ridge_poc_found m{1, 1, 1, 1, {1, 1, 1}};
    ASSERT_EQ(qmx_ridge_poc_search(&im, k, wide, QMX_RIDGE_POC_WIDE_TURNS, &m), 0);
    EXPECT_EQ(m.score, 0);
    ASSERT_EQ(qmx_ridge_poc_search(k, &im, wide, QMX_RIDGE_POC_WIDE_TURNS, &m), 0);
    EXPECT_EQ(m.score, 0);
  }
  qmx_ridge_image other_step = im;
  other_step.step = 1;
  std::vector<int8_t> tall_samples(200 * 8, 1);
  qmx_ridge_image tall{200, 8, 508, 2, tall_samples.data()};
  int32_t many[QMX_RIDGE_POC_MAX_TURNS + 1] = {};
  struct Bad {
    const char* what;
    const qmx_ridge_image* a;
    const qmx_ridge_image* b;
    const int32_t* turns;
    uint32_t count;
  } const bad[] = {
      {"no stored image", nullptr, &im, wide, 21},
      {"no turns", &im, &im, nullptr, 21},
      {"an empty set", &im, &im, wide, 0},
      {"too many turns", &im, &im, many, QMX_RIDGE_POC_MAX_TURNS + 1},
      {"images of other steps", &other_step, &im, wide, 21},
      {"a pair too tall for the transform", &tall, &tall, wide, 21},
  };
  for (const Bad& k : bad) {
    qmx_ridge_poc_found m{};
    EXPECT_EQ(qmx_ridge_poc_search(k.a, k.b, k.turns, k.count, &m), 2) << k.what;
  }
  int32_t chosen[QMX_RIDGE_POC_WIDE_TURNS];
  uint32_t n = 0;
  EXPECT_EQ(qmx_ridge_poc_preselect(&im, &im, wide, 21, 0, chosen, &n), 2);
  EXPECT_EQ(qmx_ridge_poc_preselect(&im, nullptr, wide, 21, 1, chosen, &n), 2);
  EXPECT_EQ(qmx_ridge_poc_preselect(&im, &im, many, QMX_RIDGE_POC_MAX_TURNS + 1, 1, chosen, &n), 2);
  const size_t live = tee_heap_live_count();
  for (const int nth : {1, 2}) {
    tee_heap_fail_nth(nth);
    qmx_ridge_poc_found m{};
    EXPECT_EQ(qmx_ridge_poc_search(&im, &im, wide, QMX_RIDGE_POC_WIDE_TURNS, &m), 9) << nth;
    tee_heap_fail_nth(0);
    EXPECT_EQ(tee_heap_live_count(), live);
  }
  tee_heap_fail_nth(1);
  EXPECT_EQ(qmx_ridge_poc_preselect(&im, &im, wide, 21, 1, chosen, &n), 9);
  tee_heap_fail_nth(0);
  EXPECT_EQ(tee_heap_live_count(), live);
}

}  // namespace
