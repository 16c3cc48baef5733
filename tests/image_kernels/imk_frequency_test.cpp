// Ridge frequency from the spectral peak, and the wavelength field.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <vector>

#include "imk_frequency.h"
#include "imk_synth.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using imk_test::circular_distance;
using imk_test::kPi;

struct Result {
  Bytes strength, wavelength, frequency, orientation;
};

Result run(bool sixteen, const Bytes& img, uint32_t rows, uint32_t cols, uint32_t block, int expect_rc = 0,
           uint32_t max_wavelength = 18, uint32_t min_wavelength = 5) {
  uint32_t brows = rows / block, bcols = cols / block;
  size_t nb = static_cast<size_t>(brows) * bcols;
  Result r{Bytes(nb, 0xEE), Bytes(nb, 0xEE), Bytes(nb, 0xEE), Bytes(nb, 0xEE)};
  auto fn = sixteen ? imk_ridge_wavelengths_fft16 : imk_ridge_wavelengths_fft;
  EXPECT_EQ(fn(img.data(), rows, cols, block, max_wavelength, min_wavelength, nullptr, brows, bcols, r.strength.data(), r.wavelength.data(),
               r.frequency.data(), r.orientation.data()),
            expect_rc);
  return r;
}

// Gratings of period 5 to 18 pixels at 16 angles: every block whose
// neighbourhood lies inside the image reports 1024 / period within 4 percent
// and the doubled angle of the ridge normal. (The limits are opened by a
// pixel so that the estimate itself is judged at 5 and 18; the extractor's
// limits of 5 and 18 reject about half of the estimates of those periods.)
// At 18 pixels a neighbourhood holds less than two periods, so its plain
// mean is off the grating's and the windowed remainder leaks toward the zero
// frequency: the peak's centroid comes out up to 5 percent low there, which
// the 6 percent for that period allows.
double tolerance(int period) { return period == 18 ? 0.06 : 0.04; }

// Gratings at 16 angles through one variant; the 16-point one takes a
// half-resolution image (half the period in pixels). Blocks whose
// neighbourhood reaches out of the image are not judged.
void check_gratings(bool sixteen, uint32_t n, uint32_t block) {
  const uint32_t nb = n / block;
  for (int period = 5; period <= 18; ++period) {
    for (int k = 0; k < 16; ++k) {
      const double angle = k * kPi / 16;
      Bytes img = imk_test::grating(n, n, sixteen ? period / 2.0 : period, angle, 80, 128, 0.7 * k);
      Result r = run(sixteen, img, n, n, block, 0, 19, 4);
      const double want = 1024.0 / period;
      for (uint32_t bi = 1; bi + 1 < nb; ++bi) {
        for (uint32_t bj = 1; bj + 1 < nb; ++bj) {
          size_t b = bi * nb + bj;
          EXPECT_NEAR(r.frequency[b], want, tolerance(period) * want) << "period " << period << " angle " << k;
          EXPECT_LE(circular_distance(r.orientation[b], 16 * k, 256), 4) << "period " << period << " angle " << k;
          if (!sixteen) {
            EXPECT_GT(r.strength[b], 0);
          }
        }
      }
      if (sixteen) {
        EXPECT_EQ(r.strength, Bytes(r.strength.size(), 0xEE));  // not written by this variant
      }
    }
  }
}

TEST(RidgeFrequency, GratingsWithinFourPercentAt32Points) { check_gratings(false, 96, 16); }

// The 16-point variant reports the full-resolution frequency.
TEST(RidgeFrequency, HalfResolutionGratingsWithinFourPercentAt16Points) { check_gratings(true, 64, 8); }

// The 16-point power spectrum against a double-precision DFT of the same
// windowed block.
TEST(RidgeFrequency, SixteenPointSpectrumAgainstDoublePrecision) {
  static const int kWindow[16] = {0, 34, 68, 102, 137, 171, 205, 239, 239, 205, 171, 137, 102, 68, 34, 0};
  const uint32_t rows = 40, cols = 44, block = 8;
  imk_test::Noise noise(3);
  Bytes img = imk_test::grating(rows, cols, 4.3, 0.9, 60, 120, 0, 25, 5);
  for (uint32_t bi = 0; bi < rows / block; ++bi) {
    for (uint32_t bj = 0; bj < cols / block; ++bj) {
      const int r0 = static_cast<int>(bi * block) - 4, c0 = static_cast<int>(bj * block) - 4;
      int64_t sum = 0, n = 0;
      for (int r = r0; r < r0 + 16; ++r) {
        for (int c = c0; c < c0 + 16; ++c) {
          if (r < 0 || c < 0 || r >= static_cast<int>(rows) || c >= static_cast<int>(cols)) continue;
          sum += img[r * cols + c];
          ++n;
        }
      }
      const int32_t mean = static_cast<int32_t>((sum + n / 2) / n);
      std::vector<int32_t> spectrum(17 * 22, -1);
      fftn2d8rw_spectrum16(img.data(), rows, cols, block, bi, bj, mean, spectrum.data());
      double samples[16][16];
      for (int r = 0; r < 16; ++r) {
        for (int c = 0; c < 16; ++c) {
          int y = r0 + r, x = c0 + c;
          bool inside = y >= 0 && x >= 0 && y < static_cast<int>(rows) && x < static_cast<int>(cols);
          samples[r][c] = inside ? std::trunc((img[y * cols + x] - mean) * kWindow[c] * kWindow[r] / 16.0) : 0;
        }
      }
      for (int u = -8; u <= 8; ++u) {
        for (int v = -2; v <= 8; ++v) {
          std::complex<double> f = 0;
          for (int r = 0; r < 16; ++r) {
            for (int c = 0; c < 16; ++c) f += samples[r][c] * std::polar(1.0, -2 * kPi * (u * r + v * c) / 16);
          }
          f /= 256;
          double want = std::norm(f) / 1024;
          double got = spectrum[(8 + u) * 22 + 2 + v];
          ASSERT_NEAR(got, want, 0.03 * want + 40) << "block " << bi << "," << bj << " u " << u << " v " << v;
        }
      }
      for (int r = 0; r < 17; ++r) {
        for (int c = 11; c < 22; ++c) ASSERT_EQ(spectrum[r * 22 + c], 0);
      }
    }
  }
}

// The 32-point peak against a double-precision DFT of the same windowed
// block: the strongest cell and its 3 x 3 centroid give the radius that the
// fixed-point path reports (frequency = 32 x radius in cycles per block).
TEST(RidgeFrequency, PeakAgainstDoublePrecisionDft) {
  static const int kWindow[32] = {0,   17,  33,  50,  66,  83,  99,  116, 132, 149, 165, 182, 198, 215, 231, 248,
                                  248, 231, 215, 198, 182, 165, 149, 132, 116, 99,  83,  66,  50,  33,  17,  0};
  const uint32_t n = 64, block = 16;
  imk_test::Noise pick(11);
  for (int trial = 0; trial < 10; ++trial) {
    double period = 5.5 + 11 * pick.uniform(), angle = kPi * pick.uniform();
    Bytes img = imk_test::grating(n, n, period, angle, 70, 128, trial, 20, trial + 3);
    Result r = run(false, img, n, n, block);
    const uint32_t bi = 1, bj = 2;
    const int r0 = bi * block - 8, c0 = bj * block - 8;
    int64_t sum = 0;
    for (int y = r0; y < r0 + 32; ++y) {
      for (int x = c0; x < c0 + 32; ++x) sum += img[y * n + x];
    }
    const int64_t mean = (sum + 512) / 1024;
    double samples[32][32];
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) samples[y][x] = std::trunc((img[(r0 + y) * n + c0 + x] - mean) * kWindow[x] * kWindow[y] / 16.0);
    }
    const int k = 10;
    double power[2 * k + 1][2 * k + 1];
    for (int u = -k; u <= k; ++u) {
      for (int v = -k; v <= k; ++v) {
        std::complex<double> f = 0;
        for (int y = 0; y < 32; ++y) {
          for (int x = 0; x < 32; ++x) f += samples[y][x] * std::polar(1.0, -2 * kPi * (u * y + v * x) / 32);
        }
        power[u + k][v + k] = std::norm(f);
      }
    }
    int bu = 0, bv = 0;
    for (int u = -k + 1; u < k; ++u) {
      for (int v = 0; v < k; ++v) {
        if ((v == 0 && u <= 0) || u * u + v * v < 4) continue;
        if (power[u + k][v + k] > power[bu + k][bv + k]) {
          bu = u;
          bv = v;
        }
      }
    }
    double s = 0, du = 0, dv = 0;
    for (int i = -1; i <= 1; ++i) {
      for (int j = -1; j <= 1; ++j) {
        double p = power[bu + i + k][bv + j + k];
        s += p;
        du += i * p;
        dv += j * p;
      }
    }
    const double want = std::hypot(bu + du / s, bv + dv / s);
    const double got = r.frequency[bi * (n / block) + bj] / 32.0;
    EXPECT_NEAR(got, want, 0.1) << "period " << period << " angle " << angle;
  }
}

TEST(RidgeFrequency, WavelengthsOutsideTheLimitsAreUnknown) {
  const uint32_t n = 96, block = 16, nb = n / block;
  for (double period : {4.4, 21.0}) {
    Result r = run(false, imk_test::grating(n, n, period, 0.5, 80), n, n, block);
    for (uint32_t bi = 1; bi + 1 < nb; ++bi) {
      for (uint32_t bj = 1; bj + 1 < nb; ++bj) {
        EXPECT_EQ(r.frequency[bi * nb + bj], 0) << period;
        EXPECT_EQ(r.strength[bi * nb + bj], 0) << period;
      }
    }
  }
  Result inside = run(false, imk_test::grating(n, n, 12, 0.5, 80), n, n, block, 0, 13, 11);
  EXPECT_NEAR(inside.frequency[nb + 1], 1024 / 12.0, 3);
}

TEST(RidgeFrequency, UniformImageGetsTenPixelsEverywhere) {
  const uint32_t rows = 64, cols = 48, block = 16;
  for (bool sixteen : {false, true}) {
    Result r = run(sixteen, Bytes(rows * cols, 140), rows, cols, block);
    EXPECT_EQ(r.wavelength, Bytes(12, 10));
    EXPECT_EQ(r.frequency, Bytes(12, 0));
    EXPECT_EQ(r.orientation, Bytes(12, 0));
  }
}

TEST(RidgeFrequency, AStrongPeakInsideTheRadiusGivesNoWavelength) {
  const uint32_t n = 96, block = 16, nb = n / block;
  Result r = run(false, imk_test::grating(n, n, 24, 0.4, 90), n, n, block);
  for (uint32_t bi = 1; bi + 1 < nb; ++bi) {
    for (uint32_t bj = 1; bj + 1 < nb; ++bj) EXPECT_EQ(r.frequency[bi * nb + bj], 0);
  }
}

TEST(RidgeFrequency, RefusesABlockOfZero) {
  Bytes img(32 * 32, 9);
  run(false, img, 32, 32, 16, 0);
  uint8_t out[4];
  EXPECT_EQ(imk_ridge_wavelengths_fft(img.data(), 32, 32, 0, 18, 5, nullptr, 2, 2, out, out, out, out), 14);
  EXPECT_EQ(imk_ridge_wavelengths_fft16(img.data(), 32, 32, 0, 18, 5, nullptr, 2, 2, out, out, out, out), 14);
}

TEST(WavelengthField, FilterDropsLoneCellsAndTrimsTheMean) {
  std::vector<uint16_t> f = {0,    0,    0,    0,  //
                             0,    2000, 0,    0,  //
                             0,    0,    0,    0,  //
                             2400, 2600, 0,    0};
  ASSERT_EQ(filter_wavelengths(f.data(), 4, 4), 0);
  EXPECT_EQ(f[5], 0);            // no non-zero 4-neighbour
  EXPECT_EQ(f[12], 2500);        // one neighbour: the pair's mean
  EXPECT_EQ(f[13], 2500);
  std::vector<uint16_t> g = {0, 3000, 0, 2000, 2500, 2600, 0, 2700, 0};
  ASSERT_EQ(filter_wavelengths(g.data(), 3, 3), 0);
  EXPECT_EQ(g[4], (2500 + 3000 + 2000 + 2600 + 2700 - 3000 - 2000) / 3);
  // Post-processing fills the holes from their neighbours.
  std::vector<uint16_t> h(25, 0);
  h[6] = h[7] = h[11] = h[12] = 2048;
  Bytes out(25);
  ASSERT_EQ(postprocess_frequency_field(h.data(), 5, 5, out.data()), 0);
  EXPECT_EQ(out, Bytes(25, 8));
}

TEST(FrequencyAllocation, EveryFailedAllocationGivesNine) {
  const uint32_t n = 64, block = 16;
  Bytes img = imk_test::grating(n, n, 9, 0.5);
  Bytes a(16), b(16), c(16), d(16);
  std::vector<uint16_t> field(16, 2300);
  const std::vector<imk_test::NamedOp> ops = {
      {"fft32",
       [&] {
         return imk_ridge_wavelengths_fft(img.data(), n, n, block, 18, 5, nullptr, 4, 4, a.data(), b.data(), c.data(),
                                          d.data());
       }},
      {"fft16",
       [&] {
         return imk_ridge_wavelengths_fft16(img.data(), n, n, block, 18, 5, nullptr, 4, 4, a.data(), b.data(), c.data(),
                                            d.data());
       }},
      {"post", [&] { return postprocess_frequency_field(field.data(), 4, 4, a.data()); }},
  };
  imk_test::expect_out_of_memory_everywhere(ops, {imk_test::output_of(a), imk_test::output_of(b), imk_test::output_of(c),
                                                  imk_test::output_of(d), imk_test::output_of(field)});
}

}  // namespace
