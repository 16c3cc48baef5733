// The Gabor filter bank: its tables, read by a plain decoder written from the
// record format, and the block-wise filtering against a double-precision
// reference.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <vector>

#include "imk_gabor.h"
#include "imk_orientation.h"
#include "imk_synth.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using imk_test::kPi;

// Run-length records: a header with bit 7 set is followed by that many
// gains, a header without it stands for that many zeros, 0 ends.
std::vector<int> decode(const uint8_t* record, size_t* bytes = nullptr) {
  std::vector<int> out;
  size_t i = 0;
  while (record[i] != 0) {
    int run = record[i] & 0x7F;
    bool explicit_gains = record[i] & 0x80;
    ++i;
    for (int k = 0; k < run; ++k) out.push_back(explicit_gains ? record[i++] : 0);
  }
  if (bytes) *bytes = i + 1;
  return out;
}

TEST(GaborTables, TheReferenceRecordsDecodeExactly) {
  const int rows32[4][10] = {{71, 98, 157, 197, 178, 115, 53, 18, 4, 1},
                             {67, 93, 148, 185, 167, 108, 50, 17, 4, 1},
                             {56, 77, 124, 155, 140, 90, 42, 14, 3, 1},
                             {41, 57, 92, 114, 103, 67, 31, 10, 2, 0}};
  std::vector<int> g = decode(imk_gabor_ffts_filters[9 * 5 + 0]);
  ASSERT_EQ(g.size(), 32u * 17);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 17; ++c) {
      int want = c < 10 ? rows32[r][c] : 0;
      EXPECT_EQ(g[r * 17 + c], want) << "row " << r << " column " << c;
      if (r > 0) {
        EXPECT_EQ(g[(32 - r) * 17 + c], want) << "row " << 32 - r << " column " << c;
      }
    }
  }
  const int row16[9] = {28, 58, 137, 197, 168, 85, 26, 5, 1};
  std::vector<int> h = decode(imk_gabor_fft16sd_filters[9 * 5 + 0]);
  ASSERT_EQ(h.size(), 16u * 9);
  for (int c = 0; c < 9; ++c) EXPECT_EQ(h[c], row16[c]);
  for (int r = 5; r <= 11; ++r) {
    for (int c = 0; c < 9; ++c) EXPECT_EQ(h[r * 9 + c], 0) << r;
  }
}

// Every record covers its half spectrum exactly, and orientation index 8 is
// index 0 turned a quarter (rows and columns exchanged, the half spectrum's
// other half read through its conjugate symmetry).
TEST(GaborTables, RecordsCoverTheHalfSpectrumAndQuarterTurnsTranspose) {
  for (int n : {32, 16}) {
    const uint8_t* const* table = n == 32 ? imk_gabor_ffts_filters : imk_gabor_fft16sd_filters;
    const int width = n / 2 + 1;
    size_t total_bytes = 0;
    for (int wi = 0; wi < 11; ++wi) {
      for (int oi = 0; oi < 9; ++oi) {
        size_t bytes = 0;
        std::vector<int> g = decode(table[9 * wi + oi], &bytes);
        ASSERT_EQ(g.size(), static_cast<size_t>(n * width)) << n << " " << wi << " " << oi;
        total_bytes += bytes;
      }
      std::vector<int> g0 = decode(table[9 * wi]), g8 = decode(table[9 * wi + 8]);
      auto at = [&](const std::vector<int>& g, int u, int v) {
        if (v < 0) {  // conjugate half
          u = -u;
          v = -v;
        }
        return g[((u % n + n) % n) * width + v];
      };
      for (int u = -n / 2 + 1; u < n / 2; ++u) {
        for (int v = 0; v < width - 1; ++v) EXPECT_EQ(at(g8, u, v), at(g0, v, u)) << n << " " << wi;
      }
    }
    EXPECT_LT(total_bytes, n == 32 ? 26000u : 11000u);
  }
}

struct Maps {
  Bytes wavelength, orientation, reliability, mask;
};

Maps uniform_maps(uint32_t rows, uint32_t cols, uint8_t wavelength, uint8_t orientation, uint8_t reliability,
                  uint32_t block, uint8_t mask_value = 1) {
  uint32_t mr = (rows + block - 1) / block, mc = (cols + block - 1) / block;
  return {Bytes(rows * cols, wavelength), Bytes(rows * cols, orientation), Bytes(rows * cols, reliability),
          Bytes(mr * mc, mask_value)};
}

std::vector<int8_t> filter32(const Bytes& img, uint32_t rows, uint32_t cols, const Maps& m, uint32_t block = 8) {
  std::vector<int8_t> out(img.size(), 99);
  uint32_t mr = (rows + block - 1) / block, mc = (cols + block - 1) / block;
  EXPECT_EQ(imk_gabor_filter_32(img.data(), rows, cols, m.wavelength.data(), m.orientation.data(), m.mask.data(),
                                m.reliability.data(), mr, mc, block, out.data()),
            0);
  return out;
}

std::vector<int8_t> filter16(const Bytes& img, uint32_t rows, uint32_t cols, const Maps& m, uint32_t step,
                             uint32_t block = 8) {
  std::vector<int8_t> out(img.size(), 99);
  uint32_t mr = (rows + block - 1) / block, mc = (cols + block - 1) / block;
  EXPECT_EQ(imk_gabor_filter_16(img.data(), rows, cols, m.wavelength.data(), m.orientation.data(), m.mask.data(),
                                nullptr, mr, mc, block, out.data(), step),
            0);
  return out;
}

// RMS of the output over the inner part of the image, relative to the
// input's RMS around 128.
double gain(const Bytes& img, const std::vector<int8_t>& out, uint32_t rows, uint32_t cols, uint32_t margin) {
  double in = 0, o = 0;
  for (uint32_t r = margin; r + margin < rows; ++r) {
    for (uint32_t c = margin; c + margin < cols; ++c) {
      double p = img[r * cols + c] - 128.0;
      in += p * p;
      double v = out[r * cols + c];
      o += v * v;
    }
  }
  return std::sqrt(o / in);
}

// Each filter passes a grating of its own wavelength and orientation and
// holds back the grating turned a quarter.
TEST(GaborFilter, PassesItsOwnGratingAndSuppressesTheOrthogonalOne) {
  const uint32_t n = 64;
  for (int wavelength = 5; wavelength <= 15; ++wavelength) {
    for (int bucket = 0; bucket < 16; ++bucket) {
      // Orientation bytes run 64..191 and name the ridge normal modulo 128.
      const uint8_t orientation = static_cast<uint8_t>(bucket < 8 ? 128 + bucket * 8 : bucket * 8);
      const double normal = (bucket * 8) * kPi / 128;
      Bytes along = imk_test::grating(n, n, wavelength, normal, 60, 128, 0.3);
      Bytes across = imk_test::grating(n, n, wavelength, normal + kPi / 2, 60, 128, 0.3);
      Maps m = uniform_maps(n, n, static_cast<uint8_t>(wavelength), orientation, 200, 8);
      double pass = gain(along, filter32(along, n, n, m), n, n, 16);
      double stop = gain(across, filter32(across, n, n, m), n, n, 16);
      EXPECT_GT(pass, 0.6) << "wavelength " << wavelength << " bucket " << bucket;
      EXPECT_LT(stop, 0.3 * pass) << "wavelength " << wavelength << " bucket " << bucket;
      // The 16-point bank on every other bucket, alternating with the
      // wavelength so that every record is reached. It is made for samples
      // of every second pixel: on every pixel it passes gratings of half
      // the wavelength.
      if ((bucket + wavelength) % 2 != 0) continue;
      Bytes half_along = imk_test::grating(n, n, wavelength / 2.0, normal, 60, 128, 0.3);
      Bytes half_across = imk_test::grating(n, n, wavelength / 2.0, normal + kPi / 2, 60, 128, 0.3);
      double pass16 = gain(half_along, filter16(half_along, n, n, m, 1), n, n, 16);
      double stop16 = gain(half_across, filter16(half_across, n, n, m, 1), n, n, 16);
      EXPECT_GT(pass16, 0.6) << "16: wavelength " << wavelength << " bucket " << bucket;
      EXPECT_LT(stop16, 0.3 * pass16) << "16: wavelength " << wavelength << " bucket " << bucket;
      // With step 2 it filters the smoothed image at full wavelength; the
      // smoothing and the filling of the gaps take their share of the
      // shortest wavelengths.
      double pass_step = gain(along, filter16(along, n, n, m, 2), n, n, 16);
      double stop_step = gain(across, filter16(across, n, n, m, 2), n, n, 16);
      EXPECT_GT(pass_step, wavelength >= 7 ? 0.5 : 0.3) << "step 2: wavelength " << wavelength << " bucket " << bucket;
      EXPECT_LT(stop_step, 0.3 * pass_step) << "step 2: wavelength " << wavelength << " bucket " << bucket;
    }
  }
}

// Double-precision filtering of the 32 x 32 neighbourhood at (r0 - 8, c0 - 8)
// with a decoded record applied `times` times: the output value of
// neighbourhood position (y, x) before it is stored as a byte.
struct ReferenceBlock {
  std::complex<double> spectrum[32][32];
  std::complex<double> twiddle[32];

  ReferenceBlock(const Bytes& img, uint32_t cols, int r0, int c0, const std::vector<int>& gains, int times) {
    for (int k = 0; k < 32; ++k) twiddle[k] = std::polar(1.0, -2 * kPi * k / 32);
    for (int u = 0; u < 32; ++u) {
      for (int v = 0; v < 32; ++v) {
        std::complex<double> f = 0;
        for (int y = 0; y < 32; ++y) {
          for (int x = 0; x < 32; ++x) {
            double sample = (img[(r0 - 8 + y) * cols + c0 - 8 + x] - 128) * 8192.0;
            f += sample * twiddle[(u * y + v * x) % 32];
          }
        }
        // Columns past 16 are the conjugate mirror of the half spectrum.
        int vv = v <= 16 ? v : 32 - v, uu = v <= 16 ? u : (32 - u) % 32;
        spectrum[u][v] = f / 1024.0 * std::pow(gains[uu * 17 + vv] / 256.0, times);
      }
    }
  }
  double value(int y, int x) const {
    std::complex<double> s = 0;
    for (int u = 0; u < 32; ++u) {
      for (int v = 0; v < 32; ++v) s += spectrum[u][v] * std::conj(twiddle[(u * y + v * x) % 32]);
    }
    return s.real() / 1024.0 / 8;
  }
};

// The orientation module's per-pixel map selects the matching filters: a
// grating at any angle, keyed by its own measured orientation, passes.
TEST(GaborFilter, OrientationMapsOfTheOrientationModuleSelectTheMatchingFilter) {
  const uint32_t n = 96, block = 16, down = n / block;
  for (int k = 0; k < 16; ++k) {
    Bytes img = imk_test::grating(n, n, 9, k * kPi / 16 + 0.05, 70, 128, k);
    Bytes blocks(down * down), reliability(down * down), mask(down * down, 1), pixels(n * n);
    ASSERT_EQ(imk_ridge_orientations(img.data(), n, n, mask.data(), blocks.data(), reliability.data(), down, down,
                                     block, nullptr),
              0);
    ASSERT_EQ(imk_scale_up_orientation(blocks.data(), down, down, block, pixels.data(), n, n), 0);
    Maps m = uniform_maps(n, n, 9, 0, 200, block);
    m.orientation = pixels;
    EXPECT_GT(gain(img, filter32(img, n, n, m, block), n, n, 24), 0.6) << k;
  }
}

// One block against the double-precision filter with the same decoded gains,
// once per reliability class.
TEST(GaborFilter, AgreesWithADoublePrecisionBlockFilter) {
  const uint32_t n = 48;
  Bytes img = imk_test::grating(n, n, 9, std::atan2(0.6, 0.8), 90, 128, 0.5, 15, 4);
  for (uint8_t reliability : {200, 50, 10}) {
    const int times = reliability > 75 ? 1 : (reliability < 31 ? 3 : 2);
    // Normal direction atan2(0.6, 0.8) = 26 units: orientation 128 + 26,
    // bucket 3; wavelength 9: index 4.
    Maps m = uniform_maps(n, n, 9, 154, reliability, 16);
    std::vector<int8_t> out = filter32(img, n, n, m, 16);
    ReferenceBlock ref(img, n, 16, 16, decode(imk_gabor_ffts_filters[9 * 4 + 3]), times);
    for (int y = 8; y < 24; ++y) {
      for (int x = 8; x < 24; ++x) {
        double want = ref.value(y, x);
        EXPECT_NEAR(out[(8 + y) * n + 8 + x], want, 2.0 + 0.02 * std::abs(want))
            << "reliability " << int{reliability} << " at " << y << "," << x;
      }
    }
  }
}

// An input of full contrast laid out as the signs of the filter's kernel
// around one pixel drives that pixel past the signed byte: it is held at
// 127 (or -128), never wrapped to the other sign.
TEST(GaborFilter, SaturatesInsteadOfWrapping) {
  const uint32_t n = 48;
  std::vector<int> gains = decode(imk_gabor_ffts_filters[0]);  // wavelength 5, orientation index 0
  // The kernel's sign at each offset, from the impulse response.
  Bytes impulse(n * n, 128);
  impulse[24 * n + 24] = 255;
  ReferenceBlock kernel(impulse, n, 16, 16, gains, 1);
  for (int sign : {1, -1}) {
    Bytes img(n * n, 128);
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        // The output at (16, 16) weighs the sample at (y, x) by the kernel
        // at (16 - y, 16 - x) (circular within the neighbourhood).
        double k = kernel.value((16 + 16 - y + 32) % 32, (16 + 16 - x + 32) % 32);
        img[(8 + y) * n + 8 + x] = (k > 0) == (sign > 0) ? 255 : 0;
      }
    }
    Maps m = uniform_maps(n, n, 5, 128, 200, 16);
    std::vector<int8_t> out = filter32(img, n, n, m, 16);
    ReferenceBlock ref(img, n, 16, 16, gains, 1);
    double want = ref.value(16, 16);
    ASSERT_GT(std::abs(want), 128.0) << sign;
    EXPECT_EQ(out[24 * n + 24], sign > 0 ? 127 : -128);
  }
}

TEST(GaborFilter, KeysFollowTheMapsLimits) {
  const uint32_t n = 32;
  Bytes img = imk_test::grating(n, n, 7, 0.9, 70);
  auto same = [&](Maps a, Maps b) { EXPECT_EQ(filter32(img, n, n, a), filter32(img, n, n, b)); };
  // Wavelengths below 5 and above 15 take the 5- and 15-pixel filters.
  same(uniform_maps(n, n, 3, 70, 200, 8), uniform_maps(n, n, 5, 70, 200, 8));
  same(uniform_maps(n, n, 40, 70, 200, 8), uniform_maps(n, n, 15, 70, 200, 8));
  // Orientations 124..131 are bucket 0; 132 and 4 share a filter.
  same(uniform_maps(n, n, 9, 124, 200, 8), uniform_maps(n, n, 9, 131, 200, 8));
  same(uniform_maps(n, n, 9, 124, 200, 8), uniform_maps(n, n, 9, 0, 200, 8));
  same(uniform_maps(n, n, 9, 132, 200, 8), uniform_maps(n, n, 9, 4, 200, 8));
  // Reliability classes: above 75, 31..75, below 31.
  same(uniform_maps(n, n, 9, 70, 76, 8), uniform_maps(n, n, 9, 70, 255, 8));
  same(uniform_maps(n, n, 9, 70, 31, 8), uniform_maps(n, n, 9, 70, 75, 8));
  same(uniform_maps(n, n, 9, 70, 0, 8), uniform_maps(n, n, 9, 70, 30, 8));
  EXPECT_NE(filter32(img, n, n, uniform_maps(n, n, 9, 70, 75, 8)), filter32(img, n, n, uniform_maps(n, n, 9, 70, 76, 8)));
}

TEST(GaborFilter, EmptyMaskGivesZeros) {
  const uint32_t n = 40;
  Bytes img = imk_test::grating(n, n, 8, 0.2);
  Maps m = uniform_maps(n, n, 8, 64, 200, 8, 0);
  EXPECT_EQ(filter32(img, n, n, m), std::vector<int8_t>(n * n, 0));
  EXPECT_EQ(filter16(img, n, n, m, 1), std::vector<int8_t>(n * n, 0));
  EXPECT_EQ(filter16(img, n, n, m, 2), std::vector<int8_t>(n * n, 0));
}

// Sensor-like sizes that are not multiples of 16: the blocks on the right
// and bottom edges filter only the pixels inside the image (exactly sized
// buffers, so AddressSanitizer sees any step outside).
TEST(GaborFilter, ImagesOfOddSizesStayInsideTheirBuffers) {
  for (auto size : {imk_test::SensorSize{168, 168}, imk_test::SensorSize{156, 60}, imk_test::SensorSize{150, 64},
                    imk_test::SensorSize{37, 21}}) {
    const uint32_t rows = size.rows, cols = size.cols;
    Bytes img = imk_test::grating(rows, cols, 9, 0.7, 80);
    Maps m = uniform_maps(rows, cols, 9, 64 + 22, 200, 12);
    std::vector<int8_t> out32 = filter32(img, rows, cols, m, 12);
    std::vector<int8_t> out16 = filter16(img, rows, cols, m, 1, 12);
    std::vector<int8_t> out16s = filter16(img, rows, cols, m, 2, 12);
    // The last row and column are filtered too.
    for (const auto* out : {&out32, &out16, &out16s}) {
      int64_t energy = 0;
      for (uint32_t c = 0; c < cols; ++c) energy += std::abs((*out)[(rows - 1) * cols + c]);
      for (uint32_t r = 0; r < rows; ++r) energy += std::abs((*out)[r * cols + cols - 1]);
      EXPECT_GT(energy, 0) << rows << "x" << cols;
    }
  }
}

TEST(GaborFilter, RefusesABlockOfZeroAndAnUnknownStep) {
  Bytes img(32 * 32, 100);
  Maps m = uniform_maps(32, 32, 9, 64, 200, 8);
  std::vector<int8_t> out(img.size());
  EXPECT_EQ(imk_gabor_filter_32(img.data(), 32, 32, m.wavelength.data(), m.orientation.data(), m.mask.data(),
                                m.reliability.data(), 4, 4, 0, out.data()),
            14);
  EXPECT_EQ(imk_gabor_filter_16(img.data(), 32, 32, m.wavelength.data(), m.orientation.data(), m.mask.data(), nullptr,
                                4, 4, 8, out.data(), 3),
            14);
}

TEST(GaborAllocation, EveryFailedAllocationGivesNine) {
  const uint32_t n = 40;
  Bytes img = imk_test::grating(n, n, 8, 0.2);
  Maps m = uniform_maps(n, n, 8, 64, 200, 8);
  std::vector<int8_t> out(img.size());
  const std::vector<imk_test::NamedOp> ops = {
      {"32",
       [&] {
         return imk_gabor_filter_32(img.data(), n, n, m.wavelength.data(), m.orientation.data(), m.mask.data(),
                                    m.reliability.data(), 5, 5, 8, out.data());
       }},
      {"16 step 2",
       [&] {
         return imk_gabor_filter_16(img.data(), n, n, m.wavelength.data(), m.orientation.data(), m.mask.data(),
                                    nullptr, 5, 5, 8, out.data(), 2);
       }},
  };
  imk_test::expect_out_of_memory_everywhere(ops, {imk_test::output_of(out)});
}

}  // namespace
