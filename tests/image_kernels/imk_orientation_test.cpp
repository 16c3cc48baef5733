// Ridge orientation, reliability, coherence and the orientation-field
// repairs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "imk_orientation.h"
#include "imk_synth.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using imk_test::circular_distance;
using imk_test::kPi;

// The Sobel sums at an interior pixel, before the division by 8: x grows
// toward brighter pixels on the right, y toward brighter pixels below.
struct Sobel {
  int x, y;
};
Sobel sobel(const Bytes& img, uint32_t cols, uint32_t r, uint32_t c) {
  auto p = [&](uint32_t y, uint32_t x) { return static_cast<int>(img[y * cols + x]); };
  return {p(r - 1, c + 1) + 2 * p(r, c + 1) + p(r + 1, c + 1) - p(r - 1, c - 1) - 2 * p(r, c - 1) - p(r + 1, c - 1),
          p(r + 1, c - 1) + 2 * p(r + 1, c) + p(r + 1, c + 1) - p(r - 1, c - 1) - 2 * p(r - 1, c) - p(r - 1, c + 1)};
}

struct Field {
  Bytes orientation, reliability, raw;
};

Field orientations(const Bytes& img, uint32_t rows, uint32_t cols, uint32_t block, const Bytes* mask,
                   uint32_t scale = 1) {
  uint32_t down = rows / block, across = cols / block;
  Bytes all(down * across, 1);
  Field f{Bytes(down * across), Bytes(down * across), Bytes(down * across)};
  EXPECT_EQ(imk_ridge_orientations_scale(img.data(), rows, cols, mask ? mask->data() : all.data(),
                                         f.orientation.data(), f.reliability.data(), down, across, block, f.raw.data(),
                                         scale),
            0);
  return f;
}

// Gratings at 64 normal angles: every block away from the border reports
// the normal direction (orientation modulo 128) within 2 units.
TEST(RidgeOrientation, GratingsAtSixtyFourAnglesWithinTwoUnits) {
  const uint32_t rows = 112, cols = 112, block = 16;
  for (int k = 0; k < 64; ++k) {
    const double angle = k * kPi / 64;
    Bytes img = imk_test::grating(rows, cols, 9, angle, 90, 128, 0.4 * k);
    Field f = orientations(img, rows, cols, block, nullptr);
    const uint32_t across = cols / block;
    for (uint32_t r = 1; r + 1 < rows / block; ++r) {
      for (uint32_t c = 1; c + 1 < across; ++c) {
        uint8_t o = f.orientation[r * across + c];
        ASSERT_GE(o, 64);
        ASSERT_LE(o, 191);
        EXPECT_LE(circular_distance(o % 128, 2 * k, 128), 2) << "angle " << k << " block " << r << "," << c;
      }
    }
  }
}

TEST(RidgeOrientation, VerticalAndHorizontalRidges) {
  const uint32_t n = 64, block = 16;
  Field vertical = orientations(imk_test::grating(n, n, 8, 0), n, n, block, nullptr);
  Field horizontal = orientations(imk_test::grating(n, n, 8, kPi / 2), n, n, block, nullptr);
  for (size_t b = 0; b < vertical.orientation.size(); ++b) {
    EXPECT_EQ(vertical.raw[b], 0);
    EXPECT_EQ(vertical.orientation[b], 128);
    EXPECT_EQ(horizontal.raw[b], 128);
    EXPECT_EQ(horizontal.orientation[b], 64);
  }
}

// The raw angle is the doubled gradient direction of the structure tensor:
// checked against the tensor summed in double precision from exact Sobel
// gradients (no blur at scale 2).
TEST(RidgeOrientation, StructureTensorAngleAgainstDoublePrecision) {
  const uint32_t rows = 96, cols = 80, block = 16, across = cols / block;
  std::mt19937 rng(42);
  for (int trial = 0; trial < 24; ++trial) {
    double angle = (rng() % 1000) * kPi / 1000, period = 6 + (rng() % 100) / 10.0;
    Bytes img = imk_test::grating(rows, cols, period, angle, 70, 128, trial, 12, trial + 1);
    Field f = orientations(img, rows, cols, block, nullptr, 2);
    for (uint32_t br = 0; br < rows / block; ++br) {
      for (uint32_t bc = 0; bc < across; ++bc) {
        double sxx = 0, syy = 0, sxy = 0;
        for (uint32_t r = br * block; r < (br + 1) * block; ++r) {
          for (uint32_t c = bc * block; c < (bc + 1) * block; ++c) {
            if (r == 0 || c == 0 || r + 1 == rows || c + 1 == cols) continue;
            Sobel s = sobel(img, cols, r, c);
            double gx = s.x / 8.0, gy = s.y / 8.0;
            if (gx * gx + gy * gy <= 255) continue;
            sxx += gx * gx;
            syy += gy * gy;
            sxy += gx * gy;
          }
        }
        double want = std::atan2(2 * sxy, sxx - syy) * 128 / kPi;
        int want_units = static_cast<int>(std::lround(want)) & 255;
        EXPECT_LE(circular_distance(f.raw[br * across + bc], want_units, 256), 2)
            << "trial " << trial << " block " << br << "," << bc;
      }
    }
  }
}

TEST(RidgeOrientation, EmptyMaskGivesOrientation64AndNoReliability) {
  const uint32_t n = 48, block = 12;
  Bytes mask(16, 0);
  Field f = orientations(imk_test::grating(n, n, 7, 0.3), n, n, block, &mask);
  EXPECT_EQ(f.orientation, Bytes(16, 64));
  EXPECT_EQ(f.reliability, Bytes(16, 0));
}

TEST(RidgeOrientation, ReliabilityIsHighOnRidgesAndZeroWithoutGradients) {
  const uint32_t n = 64, block = 16;
  Field ridges = orientations(imk_test::grating(n, n, 8, 1.0), n, n, block, nullptr);
  for (uint8_t r : ridges.reliability) EXPECT_GE(r, 200);
  Field flat = orientations(Bytes(n * n, 90), n, n, block, nullptr);
  EXPECT_EQ(flat.reliability, Bytes(16, 0));
}

TEST(RidgeCoherence, VerticalRidgesGive255AndNoiseLess) {
  const uint32_t n = 64, block = 16;
  Bytes coherence(16);
  Bytes img = imk_test::grating(n, n, 8, 0);
  ASSERT_EQ(imk_ridge_orientation_coherence(img.data(), n, n, coherence.data(), nullptr, 4, 4, block), 0);
  EXPECT_EQ(coherence, Bytes(16, 255));
  std::mt19937 rng(1);
  Bytes noise(n * n);
  for (auto& v : noise) v = static_cast<uint8_t>(rng());
  ASSERT_EQ(imk_ridge_orientation_coherence_scale(noise.data(), n, n, coherence.data(), nullptr, 4, 4, block, 2), 0);
  for (uint8_t c : coherence) EXPECT_LT(c, 128);
}

// Truncated block means can break |(Gxx - Gyy, 2 Gxy)| <= Gxx + Gyy, so the
// coherence formula can exceed 255; it must be held at 255, never wrap. The
// image is a steep ramp whose gradient means truncate that way (one block of
// 5 x 5 pixels, no blur).
TEST(RidgeCoherence, HeldAt255WhenTheMeansExceedTheBound) {
  const int rows = 6, cols = 5, block = 5;
  const Bytes img = {172, 156, 143, 127, 111, 176, 160, 144, 128, 109, 177, 161, 145, 129, 113,
                     178, 162, 146, 130, 114, 179, 163, 147, 131, 114, 180, 164, 148, 132, 116};
  // The formula, from the Sobel rule and truncated means.
  int64_t sxx = 0, syy = 0, sxy = 0, count = 0;
  for (int r = 1; r < block; ++r) {
    for (int c = 1; c < block - 1; ++c) {
      Sobel s = sobel(img, cols, r, c);
      int gx = s.x / 8, gy = s.y / 8;
      if (gx * gx + gy * gy <= 255) continue;
      sxx += gx * gx;
      syy += gy * gy;
      sxy += gx * gy;
      ++count;
    }
  }
  ASSERT_GT(count, 1);
  int64_t mxx = sxx / count, myy = syy / count, mxy = sxy / count;
  int64_t g = mxx + myy, e = mxx - myy, h = 2 * mxy;
  int64_t formula = 255 * std::lround(std::sqrt(static_cast<double>(e * e + h * h))) / g;
  ASSERT_GE(formula, 256);
  Bytes coherence(1, 0);
  ASSERT_EQ(imk_ridge_orientation_coherence_scale(img.data(), rows, cols, coherence.data(), nullptr, 1, 1, block, 2), 0);
  EXPECT_EQ(coherence[0], 255);
  Bytes orientation(1), reliability(1), mask(1, 1);
  ASSERT_EQ(imk_ridge_orientations_scale(img.data(), rows, cols, mask.data(), orientation.data(), reliability.data(),
                                         1, 1, block, nullptr, 2),
            0);
  EXPECT_EQ(reliability[0], 255);
}

TEST(RidgeOrientation, RefusesBlocksThatDoNotFit) {
  Bytes img(40 * 40, 100), a(25), b(25);
  EXPECT_EQ(imk_ridge_orientations(img.data(), 40, 40, nullptr, a.data(), b.data(), 5, 5, 0, nullptr), 14);
  EXPECT_EQ(imk_ridge_orientations(img.data(), 40, 40, nullptr, a.data(), b.data(), 5, 5, 9, nullptr), 14);
  EXPECT_EQ(imk_ridge_orientation_coherence(img.data(), 40, 40, a.data(), nullptr, 3, 6, 8), 14);
  EXPECT_EQ(imk_scale_up_orientation(a.data(), 5, 5, 0, b.data(), 5, 5), 14);
}

TEST(ScaleUpOrientation, InterpolatesAcrossTheWrap) {
  // Ridge directions 0 and 126 are two units apart across the wrap: the
  // pixels between them take 191 or 64, never a middle value.
  Bytes map = {64, 190};
  Bytes dst(4 * 8, 0);
  ASSERT_EQ(imk_scale_up_orientation(map.data(), 1, 2, 4, dst.data(), 4, 8), 0);
  for (uint8_t v : dst) EXPECT_TRUE(v == 64 || v == 190 || v == 191) << int{v};
  EXPECT_EQ(dst[2], 64);   // the first sample sits at column 2
  EXPECT_EQ(dst[3], 191);  // one step toward 126 the short way
  // A field of one direction stays that direction.
  Bytes same(3 * 3, 100), out(12 * 12);
  ASSERT_EQ(imk_scale_up_orientation(same.data(), 3, 3, 4, out.data(), 12, 12), 0);
  EXPECT_EQ(out, Bytes(144, 100));
}

TEST(OrientationRepair, PerpendicularCellsTakeTheirNeighboursDirection) {
  Bytes field(9, 10);
  field[4] = 74;
  ASSERT_EQ(imk_orientation_replace_perpendicular_orientations(field.data(), nullptr, 3, 3), 0);
  EXPECT_EQ(field, Bytes(9, 10));
  field[4] = 25;  // only 15 away: kept
  ASSERT_EQ(imk_orientation_replace_perpendicular_orientations(field.data(), nullptr, 3, 3), 0);
  EXPECT_EQ(field[4], 25);
  // Corners never change; an edge cell follows its pair along the edge.
  Bytes edge = {100, 60, 10, 10, 10, 10, 10, 10, 10};
  ASSERT_EQ(imk_orientation_replace_perpendicular_orientations(edge.data(), nullptr, 3, 3), 0);
  EXPECT_EQ(edge[0], 100);
  EXPECT_EQ(edge[1], 60);  // its pair (100, 10) does not agree
}

TEST(OrientationRepair, NullCellsAreFilledFromWeightedNeighbours) {
  // No null cell: one pass, nothing changes.
  Bytes dir(12, 30), q(12, 50), w(12, 8);
  Bytes d0 = dir, q0 = q, w0 = w;
  ASSERT_EQ(imk_orientation_replace_null_values(dir.data(), q.data(), w.data(), 3, 4), 0);
  EXPECT_EQ(dir, d0);
  EXPECT_EQ(q, q0);
  EXPECT_EQ(w, w0);
  // One null cell in a uniform field takes the field's values; its weight is
  // the kernel sum over K + 4.
  q[5] = 0;
  dir[5] = 99;
  ASSERT_EQ(imk_orientation_replace_null_values(dir.data(), q.data(), w.data(), 3, 4), 0);
  EXPECT_EQ(q[5], 50);
  EXPECT_LE(circular_distance(dir[5], 30, 128), 1);
  EXPECT_EQ(w[5], 12 * 8 / 16);
  // A row with one seed fills pass by pass to the end.
  Bytes rdir = {40, 0, 0, 0, 0}, rq = {60, 0, 0, 0, 0}, rw = {200, 0, 0, 0, 0};
  ASSERT_EQ(imk_orientation_replace_null_values(rdir.data(), rq.data(), rw.data(), 1, 5), 0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rq[i], 60) << i;
    EXPECT_LE(circular_distance(rdir[i], 40, 128), 1) << i;
  }
}

TEST(OrientationRepair, WeightedBlurKeepsAUniformField) {
  Bytes dir(20, 20), q(20, 50), w(20, 10), mask(20, 1);
  mask[7] = 0;
  q[8] = 0;
  ASSERT_EQ(imk_orientation_blur_weighted(dir.data(), q.data(), w.data(), mask.data(), 4, 5), 0);
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_LE(circular_distance(dir[i], 20, 128), 1) << i;
    EXPECT_EQ(w[i], 10) << i;
  }
  EXPECT_EQ(q[8], 0);   // cells without quality stay
  EXPECT_EQ(q[0], 50);  // a corner: weights 4 2 2 1
  // Cell (0, 3) has the cell of quality 0 below it (weight 2 of 12).
  EXPECT_EQ(q[3], 10 * 50 * 10 / (10 * 12));
}

TEST(OrientationAllocation, EveryFailedAllocationGivesNineAndLeavesNothing) {
  const uint32_t n = 48, block = 12;
  Bytes img = imk_test::grating(n, n, 8, 0.6);
  Bytes mask(16, 1), a(16), b(16), c(16), big(n * n);
  mask[5] = 0;
  Bytes dir(16, 30), q(16, 40), w(16, 9);
  q[3] = 0;
  const std::vector<imk_test::NamedOp> ops = {
      {"orientations",
       [&] { return imk_ridge_orientations(img.data(), n, n, mask.data(), a.data(), b.data(), 4, 4, block, c.data()); }},
      {"coherence",
       [&] { return imk_ridge_orientation_coherence(img.data(), n, n, a.data(), mask.data(), 4, 4, block); }},
      {"scale up", [&] { return imk_scale_up_orientation(a.data(), 4, 4, block, big.data(), n, n); }},
      {"null values", [&] { return imk_orientation_replace_null_values(dir.data(), q.data(), w.data(), 4, 4); }},
      {"perpendicular", [&] { return imk_orientation_replace_perpendicular_orientations(dir.data(), nullptr, 4, 4); }},
      {"blur", [&] { return imk_orientation_blur_weighted(dir.data(), q.data(), w.data(), mask.data(), 4, 4); }},
  };
  imk_test::expect_out_of_memory_everywhere(
      ops, {imk_test::output_of(a), imk_test::output_of(b), imk_test::output_of(c), imk_test::output_of(big), imk_test::output_of(dir), imk_test::output_of(q),
            imk_test::output_of(w)});
}

}  // namespace
