// Fixed-point FFTs against a double-precision DFT, and bit for bit against a
// plain transcription of their fixed-point arithmetic (whatever inner loops
// the build uses).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "qmx_fft.h"

namespace {

using cd = std::complex<double>;
constexpr double kPi = 3.14159265358979323846;

using Core = void (*)(const int32_t*, const int32_t*, int32_t*, int32_t*);
using Fwd = void (*)(const int32_t*, int32_t*, int32_t*);
using Inv = void (*)(const int32_t*, const int32_t*, int32_t*, int32_t*);

struct Size {
  int n;
  Core core;
  Fwd fwd;
  Inv inv;
};
const Size kSizes[] = {{16, qmx_fftn16, qmx_fftn2d16, qmx_fftni2d16},
                       {32, qmx_fft32_core, qmx_fftn2d32, qmx_fftni2d32},
                       {64, qmx_fft64_core, qmx_fftn2d64, qmx_fftni2d64}};

// The DFT divided by N^2 (forward) of a real N x N block: row u, column v.
std::vector<cd> dft2d(const std::vector<int32_t>& x, int n, int sign) {
  std::vector<cd> rows(static_cast<size_t>(n * n)), out(static_cast<size_t>(n * n));
  for (int r = 0; r < n; ++r) {
    for (int v = 0; v < n; ++v) {
      cd s = 0;
      for (int c = 0; c < n; ++c) s += double(x[r * n + c]) * std::polar(1.0, sign * 2 * kPi * v * c / n);
      rows[r * n + v] = s;
    }
  }
  for (int u = 0; u < n; ++u) {
    for (int v = 0; v < n; ++v) {
      cd s = 0;
      for (int r = 0; r < n; ++r) s += rows[r * n + v] * std::polar(1.0, sign * 2 * kPi * u * r / n);
      out[u * n + v] = s / double(n * n);
    }
  }
  return out;
}

// Root mean square of the coefficients times 2^-9: the error budget of the
// 10-bit twiddles over a few rotations.
double tolerance_scale(const std::vector<cd>& c) {
  double sum = 0;
  for (const auto& v : c) sum += std::norm(v);
  return std::sqrt(sum / double(c.size())) / 512;
}

TEST(QmxFft, OneDimensionalCoresMatchTheDft) {
  std::mt19937 rng(31);
  for (const auto& s : kSizes) {
    for (int iter = 0; iter < 50; ++iter) {
      std::vector<int32_t> re(s.n), im(s.n), ore(s.n), oim(s.n);
      for (int i = 0; i < s.n; ++i) {
        re[i] = static_cast<int32_t>(rng() % (1 << 22)) - (1 << 21);
        im[i] = static_cast<int32_t>(rng() % (1 << 22)) - (1 << 21);
      }
      s.core(re.data(), im.data(), ore.data(), oim.data());
      for (int k = 0; k < s.n; ++k) {
        cd sum = 0;
        for (int j = 0; j < s.n; ++j) sum += cd(re[j], im[j]) * std::polar(1.0, -2 * kPi * j * k / s.n);
        sum /= double(s.n);
        // Twiddles are 10-bit: about one part in 2000 of the input scale.
        ASSERT_NEAR(ore[k], sum.real(), 3000) << s.n << " k=" << k;
        ASSERT_NEAR(oim[k], sum.imag(), 3000) << s.n << " k=" << k;
      }
      // In place gives the same.
      std::vector<int32_t> pre = re, pim = im;
      s.core(pre.data(), pim.data(), pre.data(), pim.data());
      EXPECT_EQ(pre, ore);
      EXPECT_EQ(pim, oim);
    }
  }
}

TEST(QmxFft, ForwardMatchesTheDftDividedByNSquared) {
  std::mt19937 rng(37);
  for (const auto& s : kSizes) {
    const int n = s.n, h = n / 2 + 1;
    for (int iter = 0; iter < 4; ++iter) {
      std::vector<int32_t> block(n * n), re(n * h), im(n * h);
      for (auto& v : block) v = static_cast<int32_t>(rng() % (1 << 21)) - (1 << 20);
      s.fwd(block.data(), re.data(), im.data());
      auto ref = dft2d(block, n, -1);
      // Truncation costs a few units; the 10-bit twiddles cost about one
      // part in 2^11 of a coefficient's partial sums per rotation.
      double tol = 4 + tolerance_scale(ref);
      for (int u = 0; u < n; ++u) {
        for (int v = 0; v < h; ++v) {
          ASSERT_NEAR(re[u * h + v], ref[u * n + v].real(), tol) << n << " u=" << u << " v=" << v;
          ASSERT_NEAR(im[u * h + v], ref[u * n + v].imag(), tol) << n << " u=" << u << " v=" << v;
        }
      }
    }
  }
}

TEST(QmxFft, InverseMatchesTheInverseDftAndWorkMayBeIm) {
  std::mt19937 rng(41);
  for (const auto& s : kSizes) {
    const int n = s.n, h = n / 2 + 1;
    // A valid half spectrum: the exact spectrum of a random block, scaled up.
    std::vector<int32_t> block(n * n);
    for (auto& v : block) v = static_cast<int32_t>(rng() % 2001) - 1000;
    auto freq = dft2d(block, n, -1);
    std::vector<int32_t> re(n * h), im(n * h);
    double scale = double(n * n) * 64;
    std::vector<cd> full(n * n);
    for (int u = 0; u < n; ++u) {
      for (int v = 0; v < n; ++v) full[u * n + v] = freq[u * n + v] * scale;
      for (int v = 0; v < h; ++v) {
        re[u * h + v] = static_cast<int32_t>(std::lround(full[u * n + v].real()));
        im[u * h + v] = static_cast<int32_t>(std::lround(full[u * n + v].imag()));
      }
    }
    std::vector<int32_t> out(n * n), work(n * h);
    s.inv(re.data(), im.data(), out.data(), work.data());
    std::vector<cd> expect(n * n);
    // Reference: inverse DFT over the conjugate-extended integer spectrum, / N^2.
    std::vector<cd> f(n * n), g(n * n);
    for (int u = 0; u < n; ++u) {
      for (int v = 0; v < n; ++v) {
        f[u * n + v] = v < h ? cd(re[u * h + v], im[u * h + v])
                             : std::conj(cd(re[((n - u) % n) * h + (n - v)], im[((n - u) % n) * h + (n - v)]));
      }
    }
    for (int r = 0; r < n; ++r) {
      for (int v = 0; v < n; ++v) {
        cd sum = 0;
        for (int u = 0; u < n; ++u) sum += f[u * n + v] * std::polar(1.0, 2 * kPi * u * r / n);
        g[r * n + v] = sum;
      }
    }
    for (int r = 0; r < n; ++r) {
      for (int c = 0; c < n; ++c) {
        cd sum = 0;
        for (int v = 0; v < n; ++v) sum += g[r * n + v] * std::polar(1.0, 2 * kPi * v * c / n);
        expect[r * n + c] = sum / double(n * n);
      }
    }
    double tol = 4 + tolerance_scale(expect);
    for (int i = 0; i < n * n; ++i) ASSERT_NEAR(out[i], expect[i].real(), tol) << n << " i=" << i;
    std::vector<int32_t> out2(n * n), im2 = im;
    s.inv(re.data(), im2.data(), out2.data(), im2.data());
    EXPECT_EQ(out2, out);
  }
}

TEST(QmxFft, RoundTripReturnsTheBlockOverNSquared) {
  std::mt19937 rng(43);
  for (const auto& s : kSizes) {
    const int n = s.n, h = n / 2 + 1;
    std::vector<int32_t> block(n * n), re(n * h), im(n * h), out(n * n), work(n * h);
    for (auto& v : block) v = (1 << 20) - static_cast<int32_t>(rng() % (1 << 17));
    s.fwd(block.data(), re.data(), im.data());
    s.inv(re.data(), im.data(), out.data(), work.data());
    for (int i = 0; i < n * n; ++i) {
      double expect = double(block[i]) / (n * n);
      ASSERT_NEAR(out[i], expect, expect * 0.01 + 2) << n << " i=" << i;
    }
  }
}

// A plain transcription of the fixed-point transforms: decimation in
// frequency with the size's radices (a radix-4 stage, then 2, 2 for 16; 4, 2
// for 32; 2, 2, 2, 2 for 64), each butterfly flooring its sums divided by the
// radix, the twiddles round(1024 cos), round(1024 sin) of 2 pi k / 64 applied
// with 64-bit products floored by 2^10, and the output in mixed-radix
// digit-reversed order.
struct Plain {
  int n;
  std::vector<int> radices;

  static int64_t q10(double x) { return std::lround(1024 * x); }

  void core(std::vector<int32_t>& re, std::vector<int32_t>& im) const {
    for (size_t s = 0, len = n; s < radices.size(); len /= radices[s], ++s) {
      const int r = radices[s];
      const int q = static_cast<int>(len) / r;
      for (int base = 0; base < n; base += static_cast<int>(len)) {
        for (int j = 0; j < q; ++j) {
          int64_t xr[4], xi[4], yr[4], yi[4];
          for (int m = 0; m < r; ++m) {
            xr[m] = re[base + j + m * q];
            xi[m] = im[base + j + m * q];
          }
          if (r == 4) {
            // y_m = sum over l of x_l (-i)^(l m), divided by 4.
            yr[0] = xr[0] + xr[1] + xr[2] + xr[3];
            yi[0] = xi[0] + xi[1] + xi[2] + xi[3];
            yr[1] = xr[0] + xi[1] - xr[2] - xi[3];
            yi[1] = xi[0] - xr[1] - xi[2] + xr[3];
            yr[2] = xr[0] - xr[1] + xr[2] - xr[3];
            yi[2] = xi[0] - xi[1] + xi[2] - xi[3];
            yr[3] = xr[0] - xi[1] - xr[2] + xi[3];
            yi[3] = xi[0] + xr[1] - xi[2] - xr[3];
          } else {
            yr[0] = xr[0] + xr[1];
            yi[0] = xi[0] + xi[1];
            yr[1] = xr[0] - xr[1];
            yi[1] = xi[0] - xi[1];
          }
          for (int m = 0; m < r; ++m) {
            const int64_t fr = yr[m] >> (r == 4 ? 2 : 1), fi = yi[m] >> (r == 4 ? 2 : 1);
            const double angle = 2 * kPi * ((m * j * (64 / static_cast<int>(len))) % 64) / 64;
            const int64_t c = q10(std::cos(angle)), sn = q10(std::sin(angle));
            re[base + j + m * q] = static_cast<int32_t>((fr * c + fi * sn) >> 10);
            im[base + j + m * q] = static_cast<int32_t>((fi * c - fr * sn) >> 10);
          }
        }
      }
    }
    // Position p holds the frequency whose mixed-radix digits, least
    // significant first, are p's digits most significant first.
    std::vector<int32_t> ore(n), oim(n);
    for (int p = 0; p < n; ++p) {
      int rest = p, span = n, f = 0, weight = 1;
      for (int r : radices) {
        span /= r;
        f += weight * (rest / span);
        rest %= span;
        weight *= r;
      }
      ore[f] = re[p];
      oim[f] = im[p];
    }
    re = ore;
    im = oim;
  }

  // Rows two at a time as one complex row, split by symmetry, then columns.
  void forward(const std::vector<int32_t>& block, std::vector<int32_t>& re, std::vector<int32_t>& im) const {
    const int h = n / 2 + 1;
    re.assign(n * h, 0);
    im.assign(n * h, 0);
    for (int k = 0; k < n / 2; ++k) {
      std::vector<int32_t> zr(block.begin() + 2 * k * n, block.begin() + (2 * k + 1) * n);
      std::vector<int32_t> zi(block.begin() + (2 * k + 1) * n, block.begin() + (2 * k + 2) * n);
      core(zr, zi);
      for (int v = 0; v < h; ++v) {
        const int w = (n - v) % n;
        re[2 * k * h + v] = (zr[v] + zr[w]) / 2;
        im[2 * k * h + v] = (zi[v] - zi[w]) / 2;
        re[(2 * k + 1) * h + v] = (zi[v] + zi[w]) / 2;
        im[(2 * k + 1) * h + v] = (zr[w] - zr[v]) / 2;
      }
    }
    for (int v = 0; v < h; ++v) {
      std::vector<int32_t> cr(n), ci(n);
      for (int u = 0; u < n; ++u) {
        cr[u] = re[u * h + v];
        ci[u] = im[u * h + v];
      }
      core(cr, ci);
      for (int u = 0; u < n; ++u) {
        re[u * h + v] = cr[u];
        im[u * h + v] = ci[u];
      }
    }
  }

  // The forward core on reversed columns, then on rows two at a time (row
  // 2k + i row 2k + 1, conjugate-extended).
  std::vector<int32_t> inverse(const std::vector<int32_t>& re, const std::vector<int32_t>& im) const {
    const int h = n / 2 + 1;
    std::vector<int32_t> cre(n * h), cim(n * h), out(n * n);
    for (int v = 0; v < h; ++v) {
      std::vector<int32_t> cr(n), ci(n);
      for (int u = 0; u < n; ++u) {
        cr[u] = re[((n - u) % n) * h + v];
        ci[u] = im[((n - u) % n) * h + v];
      }
      core(cr, ci);
      for (int u = 0; u < n; ++u) {
        cre[u * h + v] = cr[u];
        cim[u * h + v] = ci[u];
      }
    }
    for (int k = 0; k < n / 2; ++k) {
      std::vector<int32_t> zr(n), zi(n);
      for (int c = 0; c < n; ++c) {
        const int v = (n - c) % n;
        const bool low = v <= n / 2;
        const int at = low ? v : n - v;
        const int32_t ar = cre[2 * k * h + at], br = cre[(2 * k + 1) * h + at];
        const int32_t ai = low ? cim[2 * k * h + at] : -cim[2 * k * h + at];
        const int32_t bi = low ? cim[(2 * k + 1) * h + at] : -cim[(2 * k + 1) * h + at];
        zr[c] = ar - bi;
        zi[c] = ai + br;
      }
      core(zr, zi);
      std::copy(zr.begin(), zr.end(), out.begin() + 2 * k * n);
      std::copy(zi.begin(), zi.end(), out.begin() + (2 * k + 1) * n);
    }
    return out;
  }
};

const Plain kPlain[] = {{16, {4, 2, 2}}, {32, {4, 4, 2}}, {64, {4, 2, 2, 2, 2}}};

// Both directions bit for bit against the transcription: random values at
// several scales, values only at the extremes of a scale, constant blocks at
// the scale's edge, and extremes laid out by quarters of a row (and of a
// column) so that the first stage's twiddles take values of twice the scale,
// beyond what 32-bit lanes multiply without wrapping once the scale nears
// 2^21. The vector loops, where the build has them, take [-2^20, 2^20); the
// rest, up to 2^21 (the largest the transforms take), goes the scalar way.
TEST(QmxFft, BitForBitAsThePlainTranscription) {
  std::mt19937 rng(47);
  const int32_t scales[] = {255, 1 << 12, (1 << 20) - 1, 1 << 20, (1 << 20) + 1, (1 << 21) - 1, 1 << 21};
  for (size_t z = 0; z < std::size(kSizes); ++z) {
    const Size& s = kSizes[z];
    const Plain& plain = kPlain[z];
    const int n = s.n, h = n / 2 + 1;
    for (int32_t scale : scales) {
      for (int kind = 0; kind < 5; ++kind) {
        // Kind 4: a row pair's quarters as +, -, -, + and +, +, -, -, which
        // the first radix-4 stage sums to four times the scale.
        auto quarter = [&](int second, int at) -> int32_t {
          static constexpr int kSigns[2][4] = {{1, -1, -1, 1}, {1, 1, -1, -1}};
          return kSigns[second][at / (n / 4)] * scale;
        };
        auto value = [&]() -> int32_t {
          switch (kind) {
            case 0: return static_cast<int32_t>(rng() % (2 * static_cast<uint32_t>(scale) + 1)) - scale;
            case 1: return rng() % 2 ? scale : -scale;
            case 2: return scale;
            default: return -scale;
          }
        };
        std::vector<int32_t> block(n * n);
        for (auto& v : block) v = value();
        if (kind == 4)
          for (int i = 0; i < n * n; ++i) block[i] = quarter((i / n) % 2, i % n);
        std::vector<int32_t> re(n * h), im(n * h), pre, pim;
        s.fwd(block.data(), re.data(), im.data());
        plain.forward(block, pre, pim);
        ASSERT_EQ(re, pre) << n << " scale " << scale << " kind " << kind;
        ASSERT_EQ(im, pim) << n << " scale " << scale << " kind " << kind;
        // The 32-point transform with only its first columns finished; for a
        // block within [-2^20, 2^20), whose caller vouches for it, also the
        // form that does not test its input.
        const bool within = std::all_of(block.begin(), block.end(),
                                        [](int32_t v) { return v >= -(1 << 20) && v < (1 << 20); });
        for (const int32_t count : {1, 3, 4, 9, 16, 17}) {
          if (n != 32) break;
          for (const bool vouched : {false, true}) {
            if (vouched && !within) continue;
            std::vector<int32_t> cre(n * h, 0x5A5A), cim(n * h, 0x5A5A);
            (vouched ? qmx_fftn2d32_columns_within : qmx_fftn2d32_columns)(block.data(), cre.data(), cim.data(),
                                                                            count);
            for (int u = 0; u < n; ++u) {
              for (int v = 0; v < count; ++v) {
                ASSERT_EQ(cre[u * h + v], pre[u * h + v])
                    << count << " columns, vouched " << vouched << ", scale " << scale << " at " << u << ", " << v;
                ASSERT_EQ(cim[u * h + v], pim[u * h + v])
                    << count << " columns, vouched " << vouched << ", scale " << scale << " at " << u << ", " << v;
              }
            }
          }
        }
        // The form whose caller reads only the frequencies within 8 of 0:
        // columns 0 .. 8 in rows 0 .. 8 and 24 .. 31.
        if (n == 32 && within) {
          std::vector<int32_t> bre(n * h, 0x5A5A), bim(n * h, 0x5A5A);
          qmx_fftn2d32_band8_within(block.data(), bre.data(), bim.data());
          for (int u = 0; u < n; ++u) {
            if (u > 8 && u < n - 8) continue;
            for (int v = 0; v <= 8; ++v) {
              ASSERT_EQ(bre[u * h + v], pre[u * h + v]) << "band, scale " << scale << " at " << u << ", " << v;
              ASSERT_EQ(bim[u * h + v], pim[u * h + v]) << "band, scale " << scale << " at " << u << ", " << v;
            }
          }
        }

        // Any half spectrum within the scale, not only a real block's.
        for (auto& v : re) v = value();
        for (auto& v : im) v = value();
        // The column pass reads row (n - u) % n of the half spectrum as its entry u.
        if (kind == 4) {
          for (int i = 0; i < n * h; ++i) {
            re[i] = quarter(0, (n - i / h) % n);
            im[i] = quarter(1, (n - i / h) % n);
          }
        }
        std::vector<int32_t> out(n * n), work(n * h);
        s.inv(re.data(), im.data(), out.data(), work.data());
        ASSERT_EQ(out, plain.inverse(re, im)) << n << " scale " << scale << " kind " << kind;
      }
    }
  }
}

TEST(QmxFft, DocumentedBlocks) {
  const int n = 32, h = 17;
  std::vector<int32_t> block(n * n, 1000), re(n * h), im(n * h), out(n * n), work(n * h);
  qmx_fftn2d32(block.data(), re.data(), im.data());
  for (int i = 0; i < n * h; ++i) {
    ASSERT_EQ(re[i], i == 0 ? 1000 : 0) << i;
    ASSERT_EQ(im[i], 0) << i;
  }
  std::fill(block.begin(), block.end(), 0);
  block[0] = 1 << 20;
  qmx_fftn2d32(block.data(), re.data(), im.data());
  for (int i = 0; i < n * h; ++i) {
    ASSERT_EQ(re[i], 1024) << i;
    ASSERT_EQ(im[i], 0) << i;
  }
  block[0] = 0;
  block[1] = 1 << 20;
  qmx_fftn2d32(block.data(), re.data(), im.data());
  const int er[3] = {1004, 946, 851}, ei[3] = {-200, -392, -569};
  for (int v = 1; v <= 3; ++v) {
    EXPECT_NEAR(re[v], er[v - 1], 1) << v;
    EXPECT_NEAR(im[v], ei[v - 1], 1) << v;
  }
  // Inverse of single coefficients.
  std::fill(re.begin(), re.end(), 0);
  std::fill(im.begin(), im.end(), 0);
  re[1] = 1 << 20;
  qmx_fftni2d32(re.data(), im.data(), out.data(), work.data());
  const int row0[5] = {2048, 2008, 1892, 1703, 1448};
  for (int c = 0; c < 5; ++c) EXPECT_NEAR(out[c], row0[c], 2) << c;
  re[1] = 0;
  re[0] = 1 << 20;
  qmx_fftni2d32(re.data(), im.data(), out.data(), work.data());
  for (int i = 0; i < n * n; ++i) ASSERT_EQ(out[i], 1024) << i;
  re[0] = 0;
  re[16] = 1 << 20;
  qmx_fftni2d32(re.data(), im.data(), out.data(), work.data());
  for (int i = 0; i < n * n; ++i) ASSERT_EQ(out[i], (i % 2) ? -1024 : 1024) << i;
}

}  // namespace
