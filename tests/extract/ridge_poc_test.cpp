// The phase-only correlation of ridge images at a pose, held to a
// double-precision transcription that takes every transform as a plain sum
// (a brute-force DFT of each plane on its own, the surface summed at each
// searched shift) on drawn ridge samples whose pose is known, and to a pair
// that must not correlate.
#include <gtest/gtest.h>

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
  auto dft = [&](std::vector<std::complex<double>>& p) {
    std::vector<std::complex<double>> t(fr * fc);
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
  };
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
  for (uint32_t n = 2; n <= 256; n *= 2) {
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

}  // namespace
