// Block-spectrum quality features: the flat image's vector, the variance
// gate, small images, gratings against a double-precision DFT, and the pass
// without memory. Cells and features are compared bit for bit with an
// independent Python transcription in quality_features_check.py.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "qmx_fft.h"
#include "qmx_quality_features_internal.h"
#include "tee/heap.h"
#include "test_support.h"

namespace {

using Image = std::vector<uint8_t>;

struct Pass {
  int result = -1;
  uint16_t features[QMX_QUALITY_FEATURE_COUNT] = {};
  qmx_quality_cell cells[QMX_QUALITY_CELLS] = {};
  std::vector<int> analysed;  // cells whose spectrum was taken
};

void note_spectrum(void* user, int cell, const int32_t*, const int32_t*) {
  static_cast<Pass*>(user)->analysed.push_back(cell);
}

// The image lives in a buffer of exactly its size, so ASan sees every read
// past it.
Pass run(const Image& img, uint32_t rows, uint32_t cols) {
  Pass p;
  imk_image header{const_cast<uint8_t*>(img.data()), static_cast<int32_t>(rows), static_cast<int32_t>(cols),
                   static_cast<int32_t>(cols), 1};
  qmx_quality_features_probe probe{p.cells, note_spectrum, &p};
  p.result = qmx_quality_features_run(&header, p.features, &probe);
  return p;
}

const std::vector<uint16_t> kFlatVector = {0, 0, 0, 0, 0, 100, 0, 100, 0, 0, 0,
                                           0, 0, 0, 0, 0, 0,   64, 1024, 64, 1024, 0};

std::vector<uint16_t> vec(const uint16_t* f) { return std::vector<uint16_t>(f, f + QMX_QUALITY_FEATURE_COUNT); }

TEST(QualityFeatures, FlatImagesGiveTheNoStructureVector) {
  for (uint8_t grey : {0, 97, 255}) {
    Pass p = run(Image(112 * 88, grey), 112, 88);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(vec(p.features), kFlatVector) << "grey " << int{grey};
    EXPECT_TRUE(p.analysed.empty());
  }
  // The public form gives the same.
  const Image flat(80 * 80, 31);
  imk_image header{const_cast<uint8_t*>(flat.data()), 80, 80, 80, 1};
  uint16_t f[QMX_QUALITY_FEATURE_COUNT] = {};
  qmx_quality_features(&header, f);
  EXPECT_EQ(vec(f), kFlatVector);
}

// Columns repeat a pattern of four grey levels, so every 32 x 32 window of
// a 112 x 112 image holds exactly the same values.
Image columns(const int (&pattern)[4]) {
  Image img(112 * 112);
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(100 + pattern[(i % 112) % 4]);
  return img;
}

TEST(QualityFeatures, VarianceThirtyOneIsFlatThirtyTwoIsAnalysed) {
  const int v31[4] = {0, 0, 0, 13};
  const int v32[4] = {0, 0, 9, 13};
  Pass flat = run(columns(v31), 112, 112);
  for (const qmx_quality_cell& c : flat.cells) ASSERT_EQ(c.variance, 31u);
  EXPECT_TRUE(flat.analysed.empty());
  EXPECT_EQ(vec(flat.features), kFlatVector);

  Pass structured = run(columns(v32), 112, 112);
  for (const qmx_quality_cell& c : structured.cells) {
    ASSERT_EQ(c.variance, 32u);
    EXPECT_GT(c.energy, 0u);
  }
  EXPECT_EQ(structured.analysed.size(), size_t{QMX_QUALITY_CELLS});
}

// Variance of the in-image pixels of a window, by brute force.
uint32_t window_variance(const Image& img, int32_t rows, int32_t cols, int32_t top, int32_t left) {
  uint32_t n = 0, s = 0, q = 0;
  for (int32_t r = top; r < top + 32; ++r) {
    for (int32_t c = left; c < left + 32; ++c) {
      if (r < 0 || c < 0 || r >= rows || c >= cols) continue;
      const uint32_t p = img[static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c)];
      ++n;
      s += p;
      q += p * p;
    }
  }
  return n ? ((16 * q - (16 * s / n) * s) / n) >> 4 : 0;
}

// Every analysed window's spectrum is that of its tapered, mean-free input
// worked out here pixel by pixel (zero outside the image, the mean rounded,
// the product of the two tapers and the deviation divided by 16 towards
// zero) and put through the same FFT: windows wholly inside the image and
// windows cut by its edges, on images whose pixels reach 0 and 255.
TEST(QualityFeatures, WindowSpectraAreThoseOfTheTaperedMeanFreeInput) {
  static constexpr int32_t kTaper[32] = {0,   17,  33,  50,  66,  83,  99,  116, 132, 149, 165,
                                         182, 198, 215, 231, 248, 248, 231, 215, 198, 182, 165,
                                         149, 132, 116, 99,  83,  66,  50,  33,  17,  0};
  struct Seen {
    Image img;
    int32_t rows, cols;
    int mismatches = 0, compared = 0;
  };
  auto check = [](void* user, int cell, const int32_t* re, const int32_t* im) {
    Seen& s = *static_cast<Seen*>(user);
    const int32_t top = (s.rows - 80) / 2 + 8 * (cell / 10) - 12, left = (s.cols - 80) / 2 + 8 * (cell % 10) - 12;
    int64_t n = 0, sum = 0;
    for (int32_t r = top; r < top + 32; ++r)
      for (int32_t c = left; c < left + 32; ++c)
        if (r >= 0 && c >= 0 && r < s.rows && c < s.cols) {
          ++n;
          sum += s.img[static_cast<size_t>(r) * static_cast<size_t>(s.cols) + static_cast<size_t>(c)];
        }
    const int64_t mean = (sum + n / 2) / n;
    std::vector<int32_t> input(32 * 32, 0), want_re(32 * 17), want_im(32 * 17);
    for (int32_t a = 0; a < 32; ++a)
      for (int32_t b = 0; b < 32; ++b) {
        const int32_t r = top + a, c = left + b;
        if (r < 0 || c < 0 || r >= s.rows || c >= s.cols) continue;
        const int64_t d = s.img[static_cast<size_t>(r) * static_cast<size_t>(s.cols) + static_cast<size_t>(c)] - mean;
        const int64_t v = kTaper[a] * kTaper[b] * d;
        input[static_cast<size_t>(a * 32 + b)] = static_cast<int32_t>(v < 0 ? -(-v / 16) : v / 16);
      }
    qmx_fftn2d32(input.data(), want_re.data(), want_im.data());
    ++s.compared;
    for (size_t k = 0; k < want_re.size(); ++k) s.mismatches += re[k] != want_re[k] || im[k] != want_im[k];
  };
  std::mt19937 rng(17);
  for (const auto& shape : {std::pair<int32_t, int32_t>{150, 150}, {104, 131}, {90, 96}}) {
    Seen seen{Image(static_cast<size_t>(shape.first) * static_cast<size_t>(shape.second)), shape.first, shape.second};
    // Bands of ridges, with runs of 0 and 255.
    for (int32_t r = 0; r < seen.rows; ++r)
      for (int32_t c = 0; c < seen.cols; ++c) {
        const int v = static_cast<int>(128 + 140 * std::sin((r + 2 * c) * 0.7)) + static_cast<int>(rng() % 9) - 4;
        seen.img[static_cast<size_t>(r) * static_cast<size_t>(seen.cols) + static_cast<size_t>(c)] =
            static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
      }
    imk_image header{seen.img.data(), seen.rows, seen.cols, seen.cols, 1};
    uint16_t features[QMX_QUALITY_FEATURE_COUNT];
    qmx_quality_features_probe probe{nullptr, check, &seen};
    ASSERT_EQ(qmx_quality_features_run(&header, features, &probe), 0);
    EXPECT_GT(seen.compared, 0) << shape.first << "x" << shape.second;
    EXPECT_EQ(seen.mismatches, 0) << shape.first << "x" << shape.second;
  }
}

TEST(QualityFeatures, SmallImagesReadOnlyTheirOwnPixels) {
  std::mt19937 rng(3);
  const int32_t shapes[][2] = {{1, 200}, {200, 1}, {1, 1}, {30, 20}, {64, 56}, {79, 81}, {2, 2}, {0, 0}, {0, 50}};
  for (const auto& shape : shapes) {
    const int32_t rows = shape[0], cols = shape[1];
    SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
    Image img(static_cast<size_t>(rows) * static_cast<size_t>(cols));
    for (auto& p : img) p = static_cast<uint8_t>(rng() % 256);
    Pass p = run(img, static_cast<uint32_t>(rows), static_cast<uint32_t>(cols));
    ASSERT_EQ(p.result, 0);
    const int32_t r0 = (rows - 80) / 2, c0 = (cols - 80) / 2;
    size_t analysed = 0;
    for (int i = 0; i < 10; ++i) {
      for (int j = 0; j < 10; ++j) {
        const uint32_t want = window_variance(img, rows, cols, r0 + 8 * i - 12, c0 + 8 * j - 12);
        EXPECT_EQ(p.cells[i * 10 + j].variance, want) << "cell " << i << "," << j;
        analysed += want > 31;
      }
    }
    EXPECT_EQ(p.analysed.size(), analysed);
  }
  // A record that is not a readable 8-bit image gives zero features.
  uint16_t f[QMX_QUALITY_FEATURE_COUNT];
  memset(f, 0xFF, sizeof(f));
  imk_image wide{nullptr, 10, 10, 20, 2};
  EXPECT_EQ(qmx_quality_features_run(&wide, f, nullptr), 2);
  EXPECT_EQ(vec(f), std::vector<uint16_t>(QMX_QUALITY_FEATURE_COUNT, 0));
  EXPECT_EQ(qmx_quality_features_run(nullptr, f, nullptr), 2);
  EXPECT_EQ(qmx_quality_features_run(&wide, nullptr, nullptr), 2);
}

// The peak of a windowed grating block found in double precision: the
// strongest bin near the grating's frequency, placed by the centroid of its
// 3 x 3 power like the pass does. Returns (wavelength in 1/256 px, doubled
// angle in 8-bit units).
struct Peak {
  double wavelength;
  double angle;
};

Peak reference_peak(const Image& img, int32_t cols, int32_t top, int32_t left, double fu, double fv) {
  static const int32_t taper[32] = {0,   17,  33,  50,  66,  83,  99,  116, 132, 149, 165, 182, 198, 215, 231, 248,
                                    248, 231, 215, 198, 182, 165, 149, 132, 116, 99,  83,  66,  50,  33,  17,  0};
  double block[32][32];
  double mean = 0;
  for (int a = 0; a < 32; ++a) {
    for (int b = 0; b < 32; ++b) mean += img[static_cast<size_t>(top + a) * static_cast<size_t>(cols) + static_cast<size_t>(left + b)];
  }
  mean /= 1024;
  for (int a = 0; a < 32; ++a) {
    for (int b = 0; b < 32; ++b) {
      const double p = img[static_cast<size_t>(top + a) * static_cast<size_t>(cols) + static_cast<size_t>(left + b)];
      block[a][b] = taper[a] * taper[b] * (p - mean) / 16;
    }
  }
  auto power = [&](int v, int u) {
    std::complex<double> sum = 0;
    for (int a = 0; a < 32; ++a) {
      for (int b = 0; b < 32; ++b) sum += block[a][b] * std::polar(1.0, -2 * M_PI * (v * a + u * b) / 32.0);
    }
    return std::norm(sum);
  };
  // The half plane the pass searches: u >= 0.
  if (fu < 0 || (fu == 0 && fv < 0)) {
    fu = -fu;
    fv = -fv;
  }
  int best_v = 0, best_u = 0;
  double best = -1;
  for (int v = static_cast<int>(std::floor(fv)) - 1; v <= static_cast<int>(std::ceil(fv)) + 1; ++v) {
    for (int u = std::max(0, static_cast<int>(std::floor(fu)) - 1); u <= static_cast<int>(std::ceil(fu)) + 1; ++u) {
      const double p = power(v, u);
      if (p > best) {
        best = p;
        best_v = v;
        best_u = u;
      }
    }
  }
  double k = 0, dx = 0, dy = 0;
  for (int j = -1; j <= 1; ++j) {
    for (int i = -1; i <= 1; ++i) k += power(best_v + j, best_u + i);
    dx += power(best_v + j, best_u + 1) - power(best_v + j, best_u - 1);
    dy += power(best_v + 1, best_u + j) - power(best_v - 1, best_u + j);
  }
  const double x = best_u + dx / k, y = best_v + dy / k;
  double angle = std::atan2(2 * x * y, x * x - y * y) * 128 / M_PI;
  if (angle < 0) angle += 256;
  return {32 * 256 / std::hypot(x, y), angle};
}

TEST(QualityFeatures, GratingsAgreeWithADoublePrecisionSpectrum) {
  const int32_t size = 112;  // every window of the centre lies inside
  for (double period : {5.0, 6.5, 8.0, 10.0, 13.0, 17.0}) {
    for (double degrees : {0.0, 22.5, 45.0, 70.0, 90.0, 115.0, 160.0}) {
      SCOPED_TRACE("period " + std::to_string(period) + " angle " + std::to_string(degrees));
      const double a = degrees * M_PI / 180;
      Image img(static_cast<size_t>(size) * size);
      for (int32_t y = 0; y < size; ++y) {
        for (int32_t x = 0; x < size; ++x) {
          img[static_cast<size_t>(y) * size + static_cast<size_t>(x)] =
              static_cast<uint8_t>(std::lround(128 + 100 * std::cos((x * std::cos(a) + y * std::sin(a)) * 2 * M_PI / period)));
        }
      }
      Pass p = run(img, size, size);
      const double fu = 32 / period * std::cos(a), fv = 32 / period * std::sin(a);
      const int32_t r0 = (size - 80) / 2;
      for (int cell = 0; cell < QMX_QUALITY_CELLS; cell += 7) {
        const int i = cell / 10, j = cell % 10;
        const Peak want = reference_peak(img, size, r0 + 8 * i - 12, r0 + 8 * j - 12, fu, fv);
        const qmx_quality_cell& c = p.cells[cell];
        EXPECT_NEAR(c.best_wavelength, want.wavelength, 0.03 * want.wavelength) << "cell " << cell;
        double turn = std::fabs(c.best_angle - want.angle);
        turn = std::min(turn, 256 - turn);
        EXPECT_LE(turn, 2.0) << "cell " << cell << ": " << int{c.best_angle} << " against " << want.angle;
      }
      // The grating's own period and orientation come through too.
      EXPECT_NEAR(p.features[10] * 2.0 / 256, period, 0.08 * period);
    }
  }
}

TEST(QualityFeatures, WithoutMemoryEveryFeatureIsZero) {
  std::mt19937 rng(9);
  Image img(88 * 112);
  for (auto& q : img) q = static_cast<uint8_t>(rng() % 256);
  imk_image header{img.data(), 88, 112, 112, 1};
  uint16_t f[QMX_QUALITY_FEATURE_COUNT];
  const int failures = fp::test::sweep_allocation_failures(
      [&] { return qmx_quality_features_run(&header, f, nullptr); },
      [&](int n, int result) {
        EXPECT_EQ(result, 9) << "allocation " << n;
        EXPECT_EQ(vec(f), std::vector<uint16_t>(QMX_QUALITY_FEATURE_COUNT, 0)) << "allocation " << n;
      },
      [&] { memset(f, 0xAB, sizeof(f)); });
  EXPECT_EQ(failures, 6);
}

}  // namespace
