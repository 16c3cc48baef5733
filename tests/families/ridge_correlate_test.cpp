// Dense ridge images and their correlation, held to a drawn ridge pattern
// whose touches' true poses are known and to a double-precision
// transcription of the correlation (bilinear sampling, normalised
// correlation over the shared samples, the same pose grid searched by brute
// force).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_image.h"
#include "qmx_math.h"
#include "qmx_template.h"
#include "qmx_transform.h"
#include "ridge_correlate.h"
#include "ridge_correlate_internal.h"
#include "ridge_test_print.h"
#include "tee/heap.h"

namespace {

// A touch of rows x cols pixels: touch pixel (x, y) is the print's point
// R(angle) (x, y) + (tx, ty) (degrees, pixels).
std::vector<uint8_t> touch(int rows, int cols, double angle, double tx, double ty, int seed = 0) {
  std::vector<uint8_t> px(static_cast<size_t>(rows) * cols);
  const double c = std::cos(angle * kPi / 180), s = std::sin(angle * kPi / 180);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const double v = print_value(c * x - s * y + tx, s * x + c * y + ty, seed);
      px[static_cast<size_t>(y) * cols + x] = static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
    }
  }
  return px;
}

struct Image {
  qmx_ridge_image* im = nullptr;
  ~Image() { qmx_ridge_image_delete(im); }
};

void make(const std::vector<uint8_t>& px, int rows, int cols, Image* out) {
  ASSERT_EQ(qmx_ridge_image_make(px.data(), static_cast<uint32_t>(rows), static_cast<uint32_t>(cols), 500, &out->im), 0);
}

// The pose of touch A in touch B (in samples, 1/16; 65536ths of a turn) when
// A = print at R(aa) p + ta and B = print at R(ab) q + tb: q = R(aa - ab) p + R(-ab) (ta - tb).
qmx_ridge_pose true_pose(double aa, double tax, double tay, double ab, double tbx, double tby, int step) {
  const double t = -ab * kPi / 180;
  const double ux = tax - tbx, uy = tay - tby;
  const double dx = std::cos(t) * ux - std::sin(t) * uy;
  const double dy = std::sin(t) * ux + std::cos(t) * uy;
  return qmx_ridge_pose{static_cast<int32_t>(std::lround((aa - ab) / 360.0 * 65536)),
                        static_cast<int32_t>(std::lround(dx / step * 16)), static_cast<int32_t>(std::lround(dy / step * 16))};
}

// Double-precision reference of one pose: the probe sampled bilinearly at
// R p + d for every skin sample p of A, the normalised correlation over the
// samples both cover, times the square root of their share of the probe's skin.
struct RefScore {
  double score, correlation;
  long shared;
};

RefScore reference_at(const qmx_ridge_image* a, const qmx_ridge_image* b, double angle, double dx, double dy) {
  const double c = std::cos(angle), s = std::sin(angle);
  double sab = 0, sa = 0, sb = 0, saa = 0, sbb = 0;
  long n = 0, skin = 0;
  for (int k = 0; k < b->rows * b->cols; ++k) skin += b->samples[k] != QMX_RIDGE_NONE;
  for (int i = 0; i < a->rows; ++i) {
    for (int j = 0; j < a->cols; ++j) {
      const int av = a->samples[i * a->cols + j];
      if (av == QMX_RIDGE_NONE) continue;
      const double x = c * j - s * i + dx, y = s * j + c * i + dy;
      const int j0 = static_cast<int>(std::floor(x)), i0 = static_cast<int>(std::floor(y));
      if (i0 < 0 || j0 < 0 || i0 + 1 >= b->rows || j0 + 1 >= b->cols) continue;
      const int8_t* p = b->samples + i0 * b->cols + j0;
      if (p[0] == QMX_RIDGE_NONE || p[1] == QMX_RIDGE_NONE || p[b->cols] == QMX_RIDGE_NONE ||
          p[b->cols + 1] == QMX_RIDGE_NONE) {
        continue;
      }
      const double fx = x - j0, fy = y - i0;
      const double bv = (p[0] * (1 - fx) + p[1] * fx) * (1 - fy) + (p[b->cols] * (1 - fx) + p[b->cols + 1] * fx) * fy;
      sab += av * bv;
      sa += av;
      sb += bv;
      saa += av * av;
      sbb += bv * bv;
      ++n;
    }
  }
  if (n < 64) return {0, 0, n};
  const double cov = n * sab - sa * sb;
  const double den = std::sqrt((n * saa - sa * sa) * (n * sbb - sb * sb));
  const double corr = den > 0 ? cov / den : 0;
  return {corr > 0 ? corr * std::sqrt(static_cast<double>(n) / skin) : 0, corr, n};
}

// The brute-force best over the kernel's own grid: angles start + k step,
// whole-sample shifts s in A's frame (d + R s), then half samples about the best.
RefScore reference_search(const qmx_ridge_image* a, const qmx_ridge_image* b, const qmx_ridge_pose& start,
                          const qmx_ridge_search& search, double* best_angle, double* best_dx, double* best_dy) {
  RefScore best{-1, 0, 0};
  for (int k = -search.angle_steps; k <= search.angle_steps; ++k) {
    const double angle = (start.angle + k * search.angle_step) * 2 * kPi / 65536;
    for (int sy = -search.shift_radius; sy <= search.shift_radius; ++sy) {
      for (int sx = -search.shift_radius; sx <= search.shift_radius; ++sx) {
        const double dx = start.dx / 16.0 + std::cos(angle) * sx - std::sin(angle) * sy;
        const double dy = start.dy / 16.0 + std::sin(angle) * sx + std::cos(angle) * sy;
        const RefScore r = reference_at(a, b, angle, dx, dy);
        if (r.score > best.score) {
          best = r;
          *best_angle = angle;
          *best_dx = dx;
          *best_dy = dy;
        }
      }
    }
  }
  for (double part = 0.5; part >= 0.25; part /= 2) {
    const double a0 = *best_angle, x0 = *best_dx, y0 = *best_dy;
    for (int hy = -1; hy <= 1; ++hy) {
      for (int hx = -1; hx <= 1; ++hx) {
        const double dx = x0 + part * (std::cos(a0) * hx - std::sin(a0) * hy);
        const double dy = y0 + part * (std::sin(a0) * hx + std::cos(a0) * hy);
        const RefScore r = reference_at(a, b, a0, dx, dy);
        if (r.score > best.score) {
          best = r;
          *best_dx = dx;
          *best_dy = dy;
        }
      }
    }
  }
  return best;
}

TEST(RidgeCorrelate, FindsTheTruePoseOfADrawnPrintAndAgreesWithTheDoubleReference) {
  constexpr int kRows = 112, kCols = 88;
  struct Case {
    double aa, tax, tay, ab, tbx, tby;  // touch A and touch B on the print
    double start_angle_error, start_shift_error;  // degrees, samples
  };
  const Case cases[] = {
      {0, 0, 0, 0, 10, -6, 0, 0},
      {0, 20, 30, 7, 14, 22, 2, 2},
      {-12, 40, 10, 5, 30, 30, -2.5, -3},
      {3, 0, 40, -4, 16, 36, 1, 3},
  };
  const qmx_ridge_search search = qmx_ridge_default_search();
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "touch A at " << k.aa << " deg, B at " << k.ab << " deg");
    Image a, b;
    make(touch(kRows, kCols, k.aa, k.tax, k.tay), kRows, kCols, &a);
    make(touch(kRows, kCols, k.ab, k.tbx, k.tby), kRows, kCols, &b);
    ASSERT_EQ(a.im->step, 2);
    const qmx_ridge_pose truth = true_pose(k.aa, k.tax, k.tay, k.ab, k.tbx, k.tby, a.im->step);
    qmx_ridge_pose start = truth;
    start.angle += static_cast<int32_t>(std::lround(k.start_angle_error / 360.0 * 65536));
    start.dx += static_cast<int32_t>(std::lround(k.start_shift_error * 16));
    start.dy -= static_cast<int32_t>(std::lround(k.start_shift_error * 16));
    qmx_ridge_match m{};
    ASSERT_EQ(qmx_ridge_correlate(a.im, b.im, &start, &search, &m), 0);
    // Within a degree and two samples of the truth, and nearly as good as
    // the truth itself (the search's finest step is a quarter sample, where
    // the whitened band reaches 0.44 cycles a sample).
    EXPECT_LE(std::abs(m.pose.angle - truth.angle), 182 + 1);
    EXPECT_LE(std::abs(m.pose.dx - truth.dx), 32);
    EXPECT_LE(std::abs(m.pose.dy - truth.dy), 32);
    EXPECT_GT(m.correlation, 5000);
    EXPECT_GT(m.score, 3500);
    const RefScore at_truth = reference_at(a.im, b.im, truth.angle * 2 * kPi / 65536, truth.dx / 16.0, truth.dy / 16.0);
    EXPECT_GE(m.score, 0.9 * at_truth.score * QMX_RIDGE_UNIT);

    double ra = 0, rx = 0, ry = 0;
    const RefScore ref = reference_search(a.im, b.im, start, search, &ra, &rx, &ry);
    // The fixed-point kernel lands where the double search does, with its score.
    // Within 2 % of a unit: the kernel's bilinear values are kept to 1/16 of
    // a level, and a pose a quarter sample away may win by that much.
    EXPECT_NEAR(m.score, ref.score * QMX_RIDGE_UNIT, 200);
    EXPECT_NEAR(m.correlation, ref.correlation * QMX_RIDGE_UNIT, 200);
    EXPECT_NEAR(m.pose.dx / 16.0, rx, 0.51);
    EXPECT_NEAR(m.pose.dy / 16.0, ry, 0.51);
  }
}

TEST(RidgeCorrelate, SamplesWhoseMeanIsNotZeroAgreeWithTheDoubleReference) {
  // Whitened touches have samples of mean near 0, where a correlation that
  // forgot to centre its sums, or summed one side over samples the other
  // does not cover, would still look right. Samples of a mean well above 0
  // (levels -1, 1, 3 only), with skin missing in places on both sides, a
  // stored image the probe's samples shifted and turned.
  constexpr int kRows = 40, kCols = 36;
  std::vector<int8_t> probe_samples(kRows * kCols), stored_samples(kRows * kCols);
  uint32_t r = 2024;
  const int8_t levels[4] = {-1, 1, 3, 3};
  for (int8_t& v : probe_samples) {
    r = r * 1103515245u + 12345u;
    v = levels[(r >> 16) % 4];
  }
  for (int i = 0; i < kRows; ++i) {
    for (int j = 0; j < kCols; ++j) {
      if ((i / 4 + j / 4) % 5 == 0) probe_samples[i * kCols + j] = QMX_RIDGE_NONE;
    }
  }
  // Stored sample (j, i) is the probe's (j + 3, i + 2): the pose (3, 2)
  // samples at angle 0. Off the probe, and in a band of its own, off the skin.
  for (int i = 0; i < kRows; ++i) {
    for (int j = 0; j < kCols; ++j) {
      const int pi = i + 2, pj = j + 3;
      stored_samples[i * kCols + j] =
          (pi >= kRows || pj >= kCols || (i >= 20 && i < 24)) ? QMX_RIDGE_NONE : probe_samples[pi * kCols + pj];
    }
  }
  qmx_ridge_image probe{kRows, kCols, 500, 2, probe_samples.data()};
  qmx_ridge_image stored{kRows, kCols, 500, 2, stored_samples.data()};
  const qmx_ridge_search search = qmx_ridge_default_search();
  for (const qmx_ridge_pose& start : {qmx_ridge_pose{0, 3 * 16, 2 * 16}, qmx_ridge_pose{182, 2 * 16, 4 * 16}}) {
    SCOPED_TRACE(testing::Message() << "start " << start.angle << " " << start.dx << " " << start.dy);
    qmx_ridge_match m{};
    ASSERT_EQ(qmx_ridge_correlate(&stored, &probe, &start, &search, &m), 0);
    double ra = 0, rx = 0, ry = 0;
    const RefScore ref = reference_search(&stored, &probe, start, search, &ra, &rx, &ry);
    EXPECT_GT(ref.correlation, 0.99);
    EXPECT_NEAR(m.correlation, ref.correlation * QMX_RIDGE_UNIT, 200);
    EXPECT_NEAR(m.score, ref.score * QMX_RIDGE_UNIT, 200);
    EXPECT_NEAR(m.pose.dx / 16.0, 3, 0.26);
    EXPECT_NEAR(m.pose.dy / 16.0, 2, 0.26);
  }
}

TEST(RidgeCorrelate, TheLargestGridAPartMayCarryCorrelatesWithItself) {
  // 1024 x 1024 samples, all skin: the sums of a correlation over a million
  // samples still give its value (no product of them overflows).
  constexpr int kSide = QMX_RIDGE_MAX_SIDE;
  std::vector<int8_t> samples(static_cast<size_t>(kSide) * kSide);
  const int8_t levels[4] = {-3, -1, 1, 3};
  for (int i = 0; i < kSide; ++i) {
    for (int j = 0; j < kSide; ++j) samples[static_cast<size_t>(i) * kSide + j] = levels[(i / 2 + j / 3 + i * j) % 4];
  }
  qmx_ridge_image image{kSide, kSide, 500, 2, samples.data()};
  const qmx_ridge_pose start{0, 0, 0};
  const qmx_ridge_search search{0, 182, 0};
  qmx_ridge_match m{};
  ASSERT_EQ(qmx_ridge_correlate(&image, &image, &start, &search, &m), 0);
  EXPECT_EQ(m.correlation, QMX_RIDGE_UNIT);
  EXPECT_EQ(m.pose.dx, 0);
  EXPECT_EQ(m.pose.dy, 0);
}

// The integer search as plainly as it can be written: every pose's probe
// values read one by one (qmx_ridge_sample) for every stored skin sample,
// the six sums in 64 bits and the score from them. The kernel resamples once
// an angle, takes the sums over the stored skin from running sums and the
// rest from one pass over flat planes: the same integers, so the same bits.
struct PlainSums {
  int64_t ab = 0, a = 0, b = 0, aa = 0, bb = 0, n = 0;
};

PlainSums plain_sums(const qmx_ridge_image* a, const qmx_ridge_image* b, int32_t angle, int64_t dx, int64_t dy,
                     int32_t sx, int32_t sy) {
  const int64_t c = qmx_cos14_(angle), s = qmx_sin14_(angle);
  PlainSums t;
  for (int64_t i = 0; i < a->rows; ++i) {
    for (int64_t j = 0; j < a->cols; ++j) {
      const int64_t level = a->samples[i * a->cols + j];
      if (level == QMX_RIDGE_NONE) continue;
      const int64_t x = j + sx, y = i + sy;
      int32_t v = 0;
      if (!qmx_ridge_sample(b, qmx_round_shift(c * x - s * y, 6) + dx * 16, qmx_round_shift(s * x + c * y, 6) + dy * 16,
                            &v)) {
        continue;
      }
      t.ab += level * 16 * v;
      t.a += level * 16;
      t.aa += level * level * 256;
      t.b += v;
      t.bb += int64_t{v} * v;
      ++t.n;
    }
  }
  return t;
}

// By bisection: the largest r with r^2 <= v.
int64_t floor_sqrt(int64_t v) {
  int64_t low = 0, high = 3037000500;  // above sqrt(2^63)
  while (high - low > 1) {
    const int64_t mid = low + (high - low) / 2;
    (mid * mid <= v ? low : high) = mid;
  }
  return low;
}

// Halves away from zero.
int64_t divide_round(__int128 num, int64_t den) {
  return static_cast<int64_t>(num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den));
}

qmx_ridge_match plain_score(const PlainSums& t, int64_t skin) {
  qmx_ridge_match m{};
  m.shared = static_cast<uint32_t>(t.n);
  m.share = skin == 0 ? 0 : static_cast<int32_t>(t.n * QMX_RIDGE_UNIT / skin);
  if (t.n < 64) return m;
  const int64_t va = t.n * t.aa - t.a * t.a, vb = t.n * t.bb - t.b * t.b;
  const int64_t den = floor_sqrt(std::max<int64_t>(va, 0)) * floor_sqrt(std::max<int64_t>(vb, 0));
  if (den <= 0) return m;
  const int64_t c = std::clamp<int64_t>(divide_round(static_cast<__int128>(t.n * t.ab - t.a * t.b) * QMX_RIDGE_UNIT, den),
                                        -QMX_RIDGE_UNIT, QMX_RIDGE_UNIT);
  m.correlation = static_cast<int32_t>(c);
  const int64_t root = std::min<int64_t>(floor_sqrt(t.n * QMX_RIDGE_UNIT * QMX_RIDGE_UNIT / skin), QMX_RIDGE_UNIT);
  m.score = c > 0 ? static_cast<int32_t>(divide_round(c * root, QMX_RIDGE_UNIT)) : 0;
  return m;
}

qmx_ridge_match plain_search(const qmx_ridge_image* a, const qmx_ridge_image* b, const qmx_ridge_pose& start,
                             const qmx_ridge_search& search) {
  int64_t skin = 0;
  for (int k = 0; k < b->rows * b->cols; ++k) skin += b->samples[k] != QMX_RIDGE_NONE;
  auto turn = [](int32_t angle, int64_t x, int64_t y, int64_t unit, int64_t* tx, int64_t* ty) {
    const int64_t c = qmx_cos14_(angle), s = qmx_sin14_(angle);
    *tx = qmx_round_shift((c * x - s * y) * unit, 14);
    *ty = qmx_round_shift((s * x + c * y) * unit, 14);
  };
  qmx_ridge_match best{};
  best.score = -1;
  for (int32_t k = -search.angle_steps; k <= search.angle_steps; ++k) {
    const int32_t angle = start.angle + k * search.angle_step;
    for (int32_t sy = -search.shift_radius; sy <= search.shift_radius; ++sy) {
      for (int32_t sx = -search.shift_radius; sx <= search.shift_radius; ++sx) {
        const qmx_ridge_match m = plain_score(plain_sums(a, b, angle, start.dx, start.dy, sx, sy), skin);
        if (m.score > best.score) {
          best = m;
          int64_t tx = 0, ty = 0;
          turn(angle, sx, sy, 16, &tx, &ty);
          best.pose = qmx_ridge_pose{angle, start.dx + static_cast<int32_t>(tx), start.dy + static_cast<int32_t>(ty)};
        }
      }
    }
  }
  for (int32_t part = 8; part >= 4; part /= 2) {
    const qmx_ridge_pose centre = best.pose;
    for (int32_t hy = -1; hy <= 1; ++hy) {
      for (int32_t hx = -1; hx <= 1; ++hx) {
        if (hx == 0 && hy == 0) continue;
        int64_t tx = 0, ty = 0;
        turn(centre.angle, hx, hy, part, &tx, &ty);
        const int32_t dx = centre.dx + static_cast<int32_t>(tx), dy = centre.dy + static_cast<int32_t>(ty);
        const qmx_ridge_match m = plain_score(plain_sums(a, b, centre.angle, dx, dy, 0, 0), skin);
        if (m.score > best.score) {
          best = m;
          best.pose = qmx_ridge_pose{centre.angle, dx, dy};
        }
      }
    }
  }
  if (best.score < 0) best.score = 0;
  return best;
}

// The library's search on a and b, every field of its match held to the
// plain search's; the plain search's match, for a test's own checks.
qmx_ridge_match expect_plain_search(const qmx_ridge_image* a, const qmx_ridge_image* b, const qmx_ridge_pose& start,
                                    const qmx_ridge_search& search) {
  qmx_ridge_match m{};
  EXPECT_EQ(qmx_ridge_correlate(a, b, &start, &search, &m), 0);
  const qmx_ridge_match want = plain_search(a, b, start, search);
  EXPECT_EQ(m.score, want.score);
  EXPECT_EQ(m.correlation, want.correlation);
  EXPECT_EQ(m.share, want.share);
  EXPECT_EQ(m.shared, want.shared);
  EXPECT_EQ(m.pose.angle, want.pose.angle);
  EXPECT_EQ(m.pose.dx, want.pose.dx);
  EXPECT_EQ(m.pose.dy, want.pose.dy);
  return want;
}

TEST(RidgeCorrelate, TheSearchGivesThePlainIntegerSearchsResultBitForBit) {
  // Random levels on grids of many shapes (the stored and the probe's of
  // different sizes, down to a single row), skin missing by cells as the
  // parts keep it and sample by sample as no part does, from poses off the
  // grid's edge to a turn of a quarter; the searches from a single pose to
  // wide shifts and many turns.
  uint32_t r = 77;
  auto next = [&r](uint32_t n) {
    r = r * 1103515245u + 12345u;
    return (r >> 8) % n;
  };
  const int8_t levels[4] = {-3, -1, 1, 3};
  auto image = [&](uint32_t rows, uint32_t cols, std::vector<int8_t>* samples) {
    samples->assign(static_cast<size_t>(rows) * cols, 0);
    const uint32_t holes = next(4);  // 0: all skin; 1: cells; 2: samples; 3: both
    for (uint32_t i = 0; i < rows; ++i) {
      for (uint32_t j = 0; j < cols; ++j) {
        // A blob of correlated levels, so that a pose can matter.
        int8_t v = levels[((i / 2) * 7 + (j / 3) * 3 + next(2)) % 4];
        if ((holes & 1) != 0 && ((i / 4) * 5 + (j / 4) * 3) % 7 == 0) v = QMX_RIDGE_NONE;
        if ((holes & 2) != 0 && next(9) == 0) v = QMX_RIDGE_NONE;
        (*samples)[static_cast<size_t>(i) * cols + j] = v;
      }
    }
  };
  const qmx_ridge_search searches[] = {qmx_ridge_default_search(), {0, 0, 0}, {1, 500, 2}, {0, 182, 7}, {4, 90, 1}};
  for (int trial = 0; trial < 40; ++trial) {
    const uint32_t rows = 1 + next(40), cols = 1 + next(40);
    const uint32_t brows = trial % 3 == 0 ? rows : 1 + next(40), bcols = trial % 3 == 0 ? cols : 1 + next(40);
    std::vector<int8_t> sa, sb;
    image(rows, cols, &sa);
    image(brows, bcols, &sb);
    // The probe is the stored touch moved where they share a grid, so that
    // the best pose is not at the search's edge.
    if (trial % 3 == 0) {
      for (uint32_t k = 0; k + 2 < sb.size(); ++k) sb[k] = sa[k + 2];
    }
    const qmx_ridge_image a{static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), 500, 2, sa.data()};
    const qmx_ridge_image b{static_cast<uint16_t>(brows), static_cast<uint16_t>(bcols), 500, 2, sb.data()};
    const qmx_ridge_pose start{static_cast<int32_t>(next(2 * 16384)) - 16384, static_cast<int32_t>(next(129)) - 64,
                               static_cast<int32_t>(next(129)) - 64};
    const qmx_ridge_search& search = searches[trial % 5];
    SCOPED_TRACE(testing::Message() << "trial " << trial << ": " << rows << " x " << cols << " on " << brows << " x "
                                    << bcols << ", search " << search.angle_steps << " / " << search.shift_radius);
    expect_plain_search(&a, &b, start, search);
  }
}

TEST(RidgeCorrelate, ABestShiftAtTheSearchsEdgeGivesThePlainSearchsResult) {
  // The probe holds the stored touch moved to a corner of the shift
  // search, on a grid wider than the stored one so that its skin reaches
  // both ends of every resampled row: the sums at the widest shifts take
  // the skin runs' first and last entries, which a best pose inside the
  // search never weighs.
  auto level = [](int64_t i, int64_t j) -> int8_t {
    const uint32_t h = static_cast<uint32_t>((i / 2) * 7919 + (j / 3) * 104729 + ((i * 31 + j * 17) % 5)) * 2654435761u;
    static const int8_t kLevels[4] = {-3, -1, 1, 3};
    return kLevels[(h >> 28) % 4];
  };
  constexpr uint32_t kRows = 22, kCols = 27;
  for (const int32_t r : {1, 3}) {
    for (const int32_t ex : {-r, r}) {
      for (const int32_t ey : {-r, r}) {
        // Stored (i, j) at shift (sx, sy) meets probe (j + sx + r + 1, i + sy + r + 1).
        const uint32_t brows = kRows + 2 * r + 2, bcols = kCols + 2 * r + 2;
        std::vector<int8_t> sa(kRows * kCols), sb(static_cast<size_t>(brows) * bcols);
        for (uint32_t i = 0; i < kRows; ++i) {
          for (uint32_t j = 0; j < kCols; ++j) {
            // A cell off the skin inside the stored touch: runs that end within a row.
            sa[i * kCols + j] = (i / 4 == 2 && j / 4 == 3) ? QMX_RIDGE_NONE : level(i, j);
          }
        }
        for (uint32_t i = 0; i < brows; ++i) {
          for (uint32_t j = 0; j < bcols; ++j) {
            // A level in five changed, so that the correlation stays below
            // its bound and a sum's fault is not clamped away.
            const int8_t v = level(int64_t{i} - r - 1 - ey, int64_t{j} - r - 1 - ex);
            sb[static_cast<size_t>(i) * bcols + j] = (i * 13 + j * 7) % 5 == 0 ? static_cast<int8_t>(-v) : v;
          }
        }
        const qmx_ridge_image a{kRows, kCols, 500, 2, sa.data()};
        const qmx_ridge_image b{static_cast<uint16_t>(brows), static_cast<uint16_t>(bcols), 500, 2, sb.data()};
        const qmx_ridge_pose start{0, 16 * (r + 1), 16 * (r + 1)};
        const qmx_ridge_search search{0, 0, r};
        SCOPED_TRACE(testing::Message() << "radius " << r << ", best shift (" << ex << ", " << ey << ")");
        const qmx_ridge_match want = expect_plain_search(&a, &b, start, search);
        // The corner, or the refinement's half and quarter sample about it.
        EXPECT_LE(std::abs(want.pose.dx - (start.dx + 16 * ex)), 12);
        EXPECT_LE(std::abs(want.pose.dy - (start.dy + 16 * ey)), 12);
      }
    }
  }
}

TEST(RidgeCorrelate, SkinOfNoneOneOrEverySampleOnEitherSideGivesThePlainSearchsResult) {
  // No run at all, a run of one sample, a run over every row's whole
  // length, on the stored side and on the probe's, and a grid of one
  // sample: the work area's parts of no entries and the runs at the
  // rows' very ends.
  enum Skin { kNone, kOne, kEvery };
  auto image = [](Skin skin, uint32_t rows, uint32_t cols, std::vector<int8_t>* samples) {
    samples->assign(static_cast<size_t>(rows) * cols, QMX_RIDGE_NONE);
    for (uint32_t i = 0; i < rows; ++i) {
      for (uint32_t j = 0; j < cols; ++j) {
        const bool on = skin == kEvery || (skin == kOne && i == rows / 2 && j == cols / 2);
        if (on) (*samples)[static_cast<size_t>(i) * cols + j] = static_cast<int8_t>(((i * 5 + j * 3) % 4) * 2 - 3);
      }
    }
  };
  const qmx_ridge_search search{1, 300, 2};
  const qmx_ridge_pose start{0, 8, -8};
  for (const uint32_t side : {1u, 12u}) {
    for (const Skin stored : {kNone, kOne, kEvery}) {
      for (const Skin probe : {kNone, kOne, kEvery}) {
        std::vector<int8_t> sa, sb;
        image(stored, side, side + 2, &sa);
        image(probe, side + 1, side, &sb);
        const qmx_ridge_image a{static_cast<uint16_t>(side), static_cast<uint16_t>(side + 2), 500, 2, sa.data()};
        const qmx_ridge_image b{static_cast<uint16_t>(side + 1), static_cast<uint16_t>(side), 500, 2, sb.data()};
        SCOPED_TRACE(testing::Message() << "side " << side << ", stored " << stored << ", probe " << probe);
        expect_plain_search(&a, &b, start, search);
      }
    }
  }
}

TEST(RidgeCorrelate, TheProductSumsHoldTheirRangeAtTheLargestLevelsOfEitherSide) {
  // Hand-built levels up to 11 (the largest whose squares the sums keep
  // whole), stored and probe of one sign pattern and the probe a sample
  // wider each way, so that at the pose every stored entry's product takes
  // the largest magnitude the two sides allow, on grids of more entries
  // than 2^31 - 1 over that product: a 32-bit run of products taken even
  // a few entries longer than the two sides' largest levels allow, or sized
  // from one side's levels alone, passes its range and the correlation
  // turns.
  struct Case {
    int8_t stored, probe;
    uint32_t side;  // 264^2 > 2^31 / 176^2; 512^2 > 2^31 / (48 x 176)
  };
  const Case cases[] = {{11, 11, 264}, {3, 11, 512}, {11, 3, 512}};
  const qmx_ridge_search search{0, 0, 0};
  const qmx_ridge_pose start{0, 0, 0};
  for (const Case& c : cases) {
    const uint32_t wider = c.side + 1;
    std::vector<int8_t> sa(static_cast<size_t>(c.side) * c.side), sb(static_cast<size_t>(wider) * wider);
    for (uint32_t i = 0; i < wider; ++i) {
      for (uint32_t j = 0; j < wider; ++j) {
        const bool up = ((i / 3) + (j / 2)) % 2 == 0;
        if (i < c.side && j < c.side) sa[static_cast<size_t>(i) * c.side + j] = static_cast<int8_t>(up ? c.stored : -c.stored);
        sb[static_cast<size_t>(i) * wider + j] = static_cast<int8_t>(up ? c.probe : -c.probe);
      }
    }
    const qmx_ridge_image a{static_cast<uint16_t>(c.side), static_cast<uint16_t>(c.side), 500, 2, sa.data()};
    const qmx_ridge_image b{static_cast<uint16_t>(wider), static_cast<uint16_t>(wider), 500, 2, sb.data()};
    SCOPED_TRACE(testing::Message() << int{c.stored} << " on " << int{c.probe} << ", " << c.side << " a side");
    const qmx_ridge_match want = expect_plain_search(&a, &b, start, search);
    EXPECT_EQ(want.correlation, QMX_RIDGE_UNIT);
  }
}

TEST(RidgeCorrelate, DifferentPrintsDoNotCorrelate) {
  constexpr int kRows = 112, kCols = 88;
  const qmx_ridge_search search = qmx_ridge_default_search();
  for (int other = 1; other <= 3; ++other) {
    Image a, b;
    make(touch(kRows, kCols, 0, 10, 10, 0), kRows, kCols, &a);
    make(touch(kRows, kCols, 4, 25, 5, other), kRows, kCols, &b);
    const qmx_ridge_pose start{0, 0, 0};
    qmx_ridge_match m{};
    ASSERT_EQ(qmx_ridge_correlate(a.im, b.im, &start, &search, &m), 0);
    double ra = 0, rx = 0, ry = 0;
    const RefScore ref = reference_search(a.im, b.im, start, search, &ra, &rx, &ry);
    EXPECT_LT(m.score, 3000) << "print " << other;
    EXPECT_LT(ref.score * QMX_RIDGE_UNIT, 3000) << "print " << other;
  }
}

TEST(RidgeCorrelate, UnionOfTouchesAtTheirTruePosesCountsTheSkinTheyShare) {
  // Three stored touches around a probe, each covering part of it: placed
  // together they cover more of the probe than any one and correlate as well.
  constexpr int kRows = 112, kCols = 88;
  const double stored[3][3] = {{0, -30, -40}, {6, 35, -20}, {-5, 0, 50}};
  Image probe;
  make(touch(kRows, kCols, 2, 5, 5), kRows, kCols, &probe);
  Image images[3];
  qmx_ridge_pose poses[3];
  const qmx_ridge_image* list[3];
  int32_t best_share = 0;
  for (int k = 0; k < 3; ++k) {
    make(touch(kRows, kCols, stored[k][0], stored[k][1], stored[k][2]), kRows, kCols, &images[k]);
    poses[k] = true_pose(stored[k][0], stored[k][1], stored[k][2], 2, 5, 5, images[k].im->step);
    list[k] = images[k].im;
    qmx_ridge_match one{};
    ASSERT_EQ(qmx_ridge_correlate_union(&list[k], &poses[k], 1, probe.im, &one), 0);
    EXPECT_GT(one.correlation, 5000);
    best_share = std::max(best_share, one.share);
  }
  qmx_ridge_match all{};
  ASSERT_EQ(qmx_ridge_correlate_union(list, poses, 3, probe.im, &all), 0);
  EXPECT_GT(all.correlation, 5000);
  EXPECT_GT(all.share, best_share + 1500);
  // A touch misplaced, turned by 20 degrees about its centre, adds skin that
  // does not agree.
  qmx_ridge_pose wrong[3] = {poses[0], poses[1], poses[2]};
  {
    const double t0 = poses[1].angle * 2 * kPi / 65536, t1 = t0 + 20 * kPi / 180;
    const double cx = images[1].im->cols / 2.0, cy = images[1].im->rows / 2.0;
    wrong[1].angle += static_cast<int32_t>(std::lround(20.0 / 360 * 65536));
    wrong[1].dx += static_cast<int32_t>(std::lround(16 * ((std::cos(t0) - std::cos(t1)) * cx - (std::sin(t0) - std::sin(t1)) * cy)));
    wrong[1].dy += static_cast<int32_t>(std::lround(16 * ((std::sin(t0) - std::sin(t1)) * cx + (std::cos(t0) - std::cos(t1)) * cy)));
  }
  qmx_ridge_match mixed{};
  ASSERT_EQ(qmx_ridge_correlate_union(list, wrong, 3, probe.im, &mixed), 0);
  EXPECT_LT(mixed.correlation, all.correlation - 1000);
}

TEST(RidgeCorrelate, LinkedTouchesArePlacedInTheProbesFrameFromOneMatch) {
  // A finger's touches at known places on a drawn print, linked as a
  // multitemplate stores them (the group's frame, touch 0's, onto each
  // touch) and the probe placed in the group's frame by one match: every
  // touch's pose in the probe follows, within a pixel and half a degree of
  // the truth, and the touches placed there correlate with the probe as one.
  constexpr int kRows = 112, kCols = 88;
  constexpr double kWork = 1.25;  // working pixels per sensor pixel
  constexpr int32_t kLabel = 650;
  struct Place {
    double angle, tx, ty;
  };
  const Place touches[] = {{0, -35, -45}, {6, 35, -40}, {-5, 0, 55}, {3, -40, 40}};
  const Place probe_at{2, 5, 5};
  // The transform of touch a onto touch b in working pixels: q = R(a - b) p + R(-b) (ta - tb).
  auto link = [&](const Place& a, const Place& b) {
    const double t = -b.angle * kPi / 180;
    const double ux = a.tx - b.tx, uy = a.ty - b.ty;
    const double dx = (std::cos(t) * ux - std::sin(t) * uy) * kWork;
    const double dy = (std::sin(t) * ux + std::cos(t) * uy) * kWork;
    const double turn = (a.angle - b.angle) / 360.0;
    return qmx_transform_create_angle16(static_cast<int32_t>(std::lround(dx)), static_cast<int32_t>(std::lround(dy)),
                                        static_cast<uint16_t>(std::lround((turn < 0 ? turn + 1 : turn) * 65536) & 0xFFFF),
                                        kLabel);
  };
  Image probe;
  make(touch(kRows, kCols, probe_at.angle, probe_at.tx, probe_at.ty), kRows, kCols, &probe);
  qmx_transform* placed = link(touches[0], probe_at);
  ASSERT_NE(placed, nullptr);
  Image images[4];
  const qmx_ridge_image* list[4];
  qmx_ridge_pose poses[4];
  int32_t best_share = 0;
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    make(touch(kRows, kCols, touches[k].angle, touches[k].tx, touches[k].ty), kRows, kCols, &images[k]);
    list[k] = images[k].im;
    qmx_transform* stored = link(touches[0], touches[k]);
    ASSERT_NE(stored, nullptr);
    ASSERT_EQ(qmx_ridge_pose_in_probe(stored, placed, kLabel, static_cast<uint32_t>(kWork * 65536),
                                      static_cast<uint32_t>(kWork * 65536), images[k].im->step, &poses[k]),
              0);
    qmx_transform_release(stored);
    const qmx_ridge_pose truth = true_pose(touches[k].angle, touches[k].tx, touches[k].ty, probe_at.angle, probe_at.tx,
                                           probe_at.ty, images[k].im->step);
    const int32_t angle_error = ((poses[k].angle - truth.angle) % 65536 + 65536 + 32768) % 65536 - 32768;
    EXPECT_LE(std::abs(angle_error), 91);   // half a degree
    EXPECT_LE(std::abs(poses[k].dx - truth.dx), 8);  // a sensor pixel (half a sample)
    EXPECT_LE(std::abs(poses[k].dy - truth.dy), 8);
    qmx_ridge_match one{};
    ASSERT_EQ(qmx_ridge_correlate_union(&list[k], &poses[k], 1, probe.im, &one), 0);
    best_share = std::max(best_share, one.share);
  }
  qmx_transform_release(placed);
  qmx_ridge_match all{};
  ASSERT_EQ(qmx_ridge_correlate_union(list, poses, 4, probe.im, &all), 0);
  EXPECT_GT(all.correlation, 5000);
  EXPECT_GT(all.share, best_share + 1500);
  qmx_ridge_pose none{};
  EXPECT_EQ(qmx_ridge_pose_in_probe(nullptr, nullptr, kLabel, 1, 1, 2, &none), 2);
}

// Two stored touches compared as templates carrying part 'R', about a pose
// handed on as the stages hand theirs (a transform of working pixels, here
// one to a sensor pixel at 500 dpi), with a search the caller names: a
// start turned 9 degrees off the truth is out of the default search's reach
// and within a wider one's (+-12 degrees in 2-degree steps, +-8 samples),
// which lands where the double-precision search of the same grid does;
// touches of other prints stay low however widely searched.
TEST(RidgeMatchTemplates, AWiderSearchFindsATurnOutOfTheNarrowOnesReach) {
  constexpr int kRows = 112, kCols = 88;
  qmx_context* context = qmx_context_create();
  ASSERT_NE(context, nullptr);
  ASSERT_EQ(qmx_context_set_int(context, "qmx.extractor.dpi", 500), 0);
  auto as_template = [](const Image& image) {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(qmx_ridge_image_encode(image.im, &data, &length), 0);
    qmx_template* tpl = qmx_template_create(QMX_TEMPLATE_RIDGE, data, length);
    tee_heap_free(data);
    return tpl;
  };
  const qmx_ridge_search narrow = qmx_ridge_default_search();
  const qmx_ridge_search wide{6, 364, 8};
  for (int other = 0; other <= 3; ++other) {
    SCOPED_TRACE(testing::Message() << "probe of print " << other);
    Image a, b;
    make(touch(kRows, kCols, 0, 20, 30, 0), kRows, kCols, &a);
    make(touch(kRows, kCols, 9, 14, 22, other), kRows, kCols, &b);
    qmx_template* ta = as_template(a);
    qmx_template* tb = as_template(b);
    ASSERT_NE(ta, nullptr);
    ASSERT_NE(tb, nullptr);
    const qmx_ridge_pose truth = true_pose(0, 20, 30, 9, 14, 22, a.im->step);
    // The true pose turned 9 degrees and moved a sample, in pixels.
    const int32_t off = static_cast<int32_t>(std::lround(9.0 / 360 * 65536));
    qmx_transform* handed = qmx_transform_create_angle16(
        static_cast<int32_t>(std::lround(truth.dx * a.im->step / 16.0)) + 2,
        static_cast<int32_t>(std::lround(truth.dy * a.im->step / 16.0)),
        static_cast<uint16_t>((truth.angle + off) & 0xFFFF), 500);
    ASSERT_NE(handed, nullptr);
    qmx_ridge_match near{}, far{};
    ASSERT_EQ(qmx_ridge_match_templates(context, ta, tb, handed, &narrow, &near), 0);
    ASSERT_EQ(qmx_ridge_match_templates(context, ta, tb, handed, &wide, &far), 0);
    // The start the templates' pose gives, in samples, for the reference.
    const qmx_ridge_pose start{(truth.angle + off) & 0xFFFF,
                               static_cast<int32_t>(std::lround(truth.dx * a.im->step / 16.0) + 2) * 16 / a.im->step,
                               static_cast<int32_t>(std::lround(truth.dy * a.im->step / 16.0)) * 16 / a.im->step};
    double ra = 0, rx = 0, ry = 0;
    const RefScore ref = reference_search(a.im, b.im, start, wide, &ra, &rx, &ry);
    // The kernel finds at least what the double search of its grid finds
    // (its integer sine table turns a 2-degree step by up to a fifth of a
    // degree otherwise, and a pose a quarter sample away may win).
    EXPECT_GE(far.score, ref.score * QMX_RIDGE_UNIT - 200);
    if (other == 0) {
      const RefScore at_truth =
          reference_at(a.im, b.im, truth.angle * 2 * kPi / 65536, truth.dx / 16.0, truth.dy / 16.0);
      EXPECT_LT(near.score, 0.5 * at_truth.score * QMX_RIDGE_UNIT);
      EXPECT_GE(far.score, 0.9 * at_truth.score * QMX_RIDGE_UNIT);
      const int32_t angle_error = ((far.pose.angle - truth.angle) % 65536 + 65536 + 32768) % 65536 - 32768;
      EXPECT_LE(std::abs(angle_error), 182 + 1);
      EXPECT_LE(std::abs(far.pose.dx - truth.dx), 32);
      EXPECT_LE(std::abs(far.pose.dy - truth.dy), 32);
    } else {
      EXPECT_LT(far.score, 3000);
      EXPECT_LT(ref.score * QMX_RIDGE_UNIT, 3000);
    }
    qmx_transform_release(handed);
    qmx_template_release(ta);
    qmx_template_release(tb);
  }
  // Without part 'R' on a side, or without a pose: no correlation.
  qmx_template* none = qmx_template_create('C', "x", 1);
  qmx_transform* identity = qmx_transform_create(0, 0, 0, 500);
  qmx_ridge_match m{};
  EXPECT_EQ(qmx_ridge_match_templates(context, none, none, identity, &narrow, &m), 17);
  EXPECT_EQ(qmx_ridge_match_templates(context, none, none, nullptr, &narrow, &m), 17);
  qmx_transform_release(identity);
  qmx_template_release(none);
  qmx_context_release(context);
}

// The coarser grid a configuration may choose (one sample per 3 x 3 pixels,
// as 64 x 150 stores them): the same touch pair is still placed at its true
// pose, the part reads back to the same samples, and the extractor takes the
// grid from the context.
// The band's box means against a plain sum over each window, every index
// held to the image: images narrower and shorter than a window (no entry whose
// window lies inside), as wide as one, and wider, radii 0 up to beyond the
// image, values of either sign so that the rounding goes both ways.
TEST(RidgeImage, BoxMeansAgreeWithASumOverEveryWindow) {
  auto held = [](int32_t k, int32_t n) { return k < 0 ? 0 : (k >= n ? n - 1 : k); };
  auto rounded = [](int64_t a, int64_t b) { return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b); };
  std::srand(11);
  for (const int32_t rows : {1, 2, 5, 8, 17, 40}) {
    for (const int32_t cols : {1, 3, 8, 16, 33}) {
      for (const int32_t r : {0, 1, 2, 3, 7, 15, 24, 41}) {
        std::vector<int32_t> v(static_cast<size_t>(rows) * cols);
        for (int32_t& x : v) x = (std::rand() % 65536 - 32768) * 256;
        // Rows first, then columns of the rows' means, as the band takes them.
        std::vector<int32_t> across(v.size()), want(v.size());
        for (int32_t i = 0; i < rows; ++i) {
          for (int32_t j = 0; j < cols; ++j) {
            int64_t sum = 0;
            for (int32_t k = -r; k <= r; ++k) sum += v[static_cast<size_t>(i) * cols + held(j + k, cols)];
            across[static_cast<size_t>(i) * cols + j] = static_cast<int32_t>(rounded(sum, 2 * r + 1));
          }
        }
        for (int32_t i = 0; i < rows; ++i) {
          for (int32_t j = 0; j < cols; ++j) {
            int64_t sum = 0;
            for (int32_t k = -r; k <= r; ++k) sum += across[static_cast<size_t>(held(i + k, rows)) * cols + j];
            want[static_cast<size_t>(i) * cols + j] = static_cast<int32_t>(rounded(sum, 2 * r + 1));
          }
        }
        std::vector<int32_t> line(static_cast<size_t>(std::max(rows, cols)));
        qmx_ridge_box_mean(v.data(), static_cast<uint32_t>(rows), static_cast<uint32_t>(cols), r, line.data());
        ASSERT_EQ(v, want) << rows << " x " << cols << ", radius " << r;
      }
    }
  }
}

TEST(RidgeImage, ACoarserGridFindsTheTruePoseAndRoundTrips) {
  constexpr int kRows = 150, kCols = 64;
  const std::vector<uint8_t> pa = touch(kRows, kCols, 0, 20, 30), pb = touch(kRows, kCols, 6, 14, 40);
  Image a, b;
  ASSERT_EQ(qmx_ridge_image_make_step(pa.data(), kRows, kCols, 500, 3, &a.im), 0);
  ASSERT_EQ(qmx_ridge_image_make_step(pb.data(), kRows, kCols, 500, 3, &b.im), 0);
  ASSERT_EQ(a.im->step, 3);
  ASSERT_EQ(a.im->rows, kRows / 3);
  ASSERT_EQ(a.im->cols, kCols / 3);
  const qmx_ridge_pose truth = true_pose(0, 20, 30, 6, 14, 40, 3);
  qmx_ridge_pose start = truth;
  start.angle += 2 * 182;
  start.dx += 2 * 16;
  const qmx_ridge_search search = qmx_ridge_default_search();
  qmx_ridge_match m{};
  ASSERT_EQ(qmx_ridge_correlate(a.im, b.im, &start, &search, &m), 0);
  EXPECT_LE(std::abs(m.pose.angle - truth.angle), 182 + 1);
  EXPECT_LE(std::abs(m.pose.dx - truth.dx), 24);
  EXPECT_LE(std::abs(m.pose.dy - truth.dy), 24);
  EXPECT_GT(m.correlation, 5000);
  // A touch of another print over the same pose does not correlate.
  Image other;
  const std::vector<uint8_t> po = touch(kRows, kCols, 6, 14, 40, 2);
  ASSERT_EQ(qmx_ridge_image_make_step(po.data(), kRows, kCols, 500, 3, &other.im), 0);
  qmx_ridge_match mo{};
  ASSERT_EQ(qmx_ridge_correlate(a.im, other.im, &start, &search, &mo), 0);
  EXPECT_LT(mo.score, m.score / 3);
  // A probe of the finer grid is refused against it.
  Image fine;
  ASSERT_EQ(qmx_ridge_image_make(pb.data(), kRows, kCols, 500, &fine.im), 0);
  EXPECT_EQ(qmx_ridge_correlate(a.im, fine.im, &start, &search, &m), 2);

  uint8_t* data = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(qmx_ridge_image_encode(a.im, &data, &length), 0);
  // 50 x 21 samples, 13 x 6 cells.
  EXPECT_EQ(length, QMX_RIDGE_HEADER_SIZE + (13 * 6 + 7) / 8 + (50u * 21 * 2 + 7) / 8);
  EXPECT_EQ(data[1], 3);
  Image back;
  ASSERT_EQ(qmx_ridge_image_decode(data, length, &back.im), 0);
  EXPECT_EQ(back.im->step, 3);
  EXPECT_EQ(0, memcmp(back.im->samples, a.im->samples, 50u * 21));

  // The extractor's grid is the context's; without it, the resolution's.
  for (int32_t step : {0, 3}) {
    qmx_context* context = qmx_context_create();
    ASSERT_NE(context, nullptr);
    if (step != 0) {
      ASSERT_EQ(qmx_context_set_int(context, "qmx.ridge.step", step), 0);
    }
    qmx_image* image = qmx_image_create(kRows, kCols, 500, 500, pa.data(), 0);
    qmx_template* part = nullptr;
    ASSERT_EQ(qmx_ridge_extractor.extract(context, image, nullptr, static_cast<int32_t>(QMX_TEMPLATE_RIDGE), &part), 0);
    const uint8_t* bytes = qmx_template_get_data(part);
    ASSERT_GE(qmx_template_get_size(part), QMX_RIDGE_HEADER_SIZE);
    EXPECT_EQ(bytes[1], step != 0 ? 3 : 2) << step;
    if (step != 0) {
      EXPECT_EQ(0, memcmp(bytes, data, length));
    }
    qmx_template_release(part);
    qmx_image_release(image);
    qmx_context_release(context);
  }
  tee_heap_free(data);

  // Grids it cannot make: a step above 4, fewer than 4 samples a side.
  qmx_ridge_image* out = nullptr;
  EXPECT_EQ(qmx_ridge_image_make_step(pa.data(), kRows, kCols, 500, 5, &out), 2);
  EXPECT_EQ(qmx_ridge_image_make_step(pa.data(), 12, kCols, 500, 4, &out), 2);
  EXPECT_EQ(out, nullptr);
}

TEST(RidgeImage, PartRoundTripAndMalformedParts) {
  Image a;
  make(touch(57, 64, 3, 0, 0), 57, 64, &a);  // 28 x 32 samples, 7 x 8 cells
  uint8_t* data = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(qmx_ridge_image_encode(a.im, &data, &length), 0);
  EXPECT_EQ(length, QMX_RIDGE_HEADER_SIZE + 7 + 28u * 32 / 4);
  Image back;
  ASSERT_EQ(qmx_ridge_image_decode(data, length, &back.im), 0);
  ASSERT_EQ(back.im->rows, a.im->rows);
  ASSERT_EQ(back.im->cols, a.im->cols);
  EXPECT_EQ(back.im->dpi, 500);
  EXPECT_EQ(back.im->step, 2);
  EXPECT_EQ(0, memcmp(back.im->samples, a.im->samples, 28u * 32));
  for (int k = 0; k < 28 * 32; ++k) {
    const int v = a.im->samples[k];
    ASSERT_TRUE(v == -3 || v == -1 || v == 1 || v == 3) << k;  // a drawn touch is all skin
  }
  tee_heap_free(data);

  // 5 x 6 samples: cells cut short on both sides, two of the four off the
  // skin, every level in the others. Bytes: header, one of cells (4 bits
  // unused), eight of codes (4 bits unused).
  qmx_ridge_image small{5, 6, 100, 1, nullptr};
  int8_t samples[30];
  const int8_t levels[4] = {-3, -1, 1, 3};
  for (int k = 0; k < 30; ++k) samples[k] = k % 6 >= 4 ? QMX_RIDGE_NONE : levels[k % 4];
  small.samples = samples;
  ASSERT_EQ(qmx_ridge_image_encode(&small, &data, &length), 0);
  ASSERT_EQ(length, QMX_RIDGE_HEADER_SIZE + 1 + 8);
  const std::vector<uint8_t> good(data, data + length);
  tee_heap_free(data);
  EXPECT_EQ(good[8], 0xA0) << "cells: skin, off, skin, off";
  Image small_back;
  ASSERT_EQ(qmx_ridge_image_decode(good.data(), length, &small_back.im), 0);
  EXPECT_EQ(0, memcmp(small_back.im->samples, samples, 30));

  struct Bad {
    const char* what;
    size_t at;
    uint8_t value;  // written, or (for the last three) or-ed in
    int length_change;
  };
  const Bad bad[] = {
      {"version 0", 0, 0, 0},
      {"version 2", 0, 2, 0},
      {"step 0", 1, 0, 0},
      {"step 5", 1, 5, 0},
      {"dpi 99", 3, 99, 0},
      {"dpi above 2000", 2, 0x08, 0},
      {"no rows", 5, 0, 0},
      {"no columns", 7, 0, 0},
      {"rows above the limit", 4, 0x04, 0},
      {"a byte short", 0, 1, -1},
      {"a byte long", 0, 1, 1},
      {"an unused cell bit set", 8, 0x01, 0},
      {"an unused code bit set", 16, 0x01, 0},
      {"a code in a cell off the skin", 10, 0x40, 0},
  };
  for (const Bad& b : bad) {
    std::vector<uint8_t> v = good;
    v[b.at] = b.at >= 8 ? static_cast<uint8_t>(v[b.at] | b.value) : b.value;
    if (b.length_change < 0) v.pop_back();
    if (b.length_change > 0) v.push_back(0);
    qmx_ridge_image* out = nullptr;
    EXPECT_EQ(qmx_ridge_image_decode(v.data(), static_cast<uint32_t>(v.size()), &out), 3) << b.what;
    EXPECT_EQ(out, nullptr) << b.what;
  }
  qmx_ridge_image* out = nullptr;
  EXPECT_EQ(qmx_ridge_image_decode(good.data(), 7, &out), 3);
  EXPECT_EQ(qmx_ridge_image_decode(nullptr, 8, &out), 2);
}

TEST(RidgeImage, EveryFailedAllocationIsReportedAndLeavesNothing) {
  const std::vector<uint8_t> px = touch(64, 56, 0, 0, 0);
  Image a, b;
  make(px, 64, 56, &a);
  make(touch(64, 56, 3, 4, 2), 64, 56, &b);
  const qmx_ridge_search search = qmx_ridge_default_search();
  const qmx_ridge_pose start{0, 0, 0};
  const qmx_ridge_image* list[2] = {a.im, a.im};
  const qmx_ridge_pose poses[2] = {start, start};
  for (uint64_t n = 1; n <= 8; ++n) {
    const size_t live = tee_heap_live_count();
    tee_heap_fail_nth(n);
    qmx_ridge_image* made = nullptr;
    const int rc = qmx_ridge_image_make(px.data(), 64, 56, 500, &made);
    tee_heap_fail_nth(0);
    EXPECT_TRUE(rc == 0 || rc == 9) << n;
    if (rc == 9) {
      EXPECT_EQ(made, nullptr);
      EXPECT_EQ(tee_heap_live_count(), live) << n;
    }
    qmx_ridge_image_delete(made);
  }
  tee_heap_fail_nth(1);
  qmx_ridge_match m{};
  EXPECT_EQ(qmx_ridge_correlate(a.im, b.im, &start, &search, &m), 9);
  tee_heap_fail_nth(0);
  EXPECT_EQ(qmx_ridge_correlate_union(list, poses, 2, b.im, &m), 0);  // allocates nothing
  uint8_t* data = nullptr;
  uint32_t length = 0;
  tee_heap_fail_nth(1);
  EXPECT_EQ(qmx_ridge_image_encode(a.im, &data, &length), 9);
  tee_heap_fail_nth(0);
  EXPECT_EQ(data, nullptr);
}

}  // namespace
