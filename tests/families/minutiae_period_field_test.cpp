// The block map that fusion and qor templates carry to the spectral matcher
// holds each block's ridge frequency, 1024 / period in pixels (57 for the
// longest period of 18 pixels), as the wavelength kernel's frequency output
// gives it and as the spectral matcher reads it (ridge-period histogram bins
// from 57 in steps of 10.5, a similarity tolerance of 21 units). Drawn
// parallel ridges of a known period are the independent reference.
#include <gtest/gtest.h>

#include <cmath>

#include "formats_matchers/qmx_fourier_match.h"
#include "formats_matchers/qmx_fusion.h"
#include "minutiae_truth.h"
#include "tee/heap.h"

using namespace minutiae_test;

namespace {

// Straight ridges of `period` pixels at `angle` (radians) over the whole image.
Bytes drawn_ridges(uint32_t rows, uint32_t cols, double period, double angle) {
  Bytes img(static_cast<size_t>(rows) * cols);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      const double v = -(c + 0.5) * std::sin(angle) + (r + 0.5) * std::cos(angle);
      img[static_cast<size_t>(r) * cols + c] = static_cast<uint8_t>(std::lround(128 - 80 * std::cos(2 * M_PI * v / period)));
    }
  }
  return img;
}

// The spectral matcher's template of a drawn touch's fusion block map.
std::vector<uint8_t> matcher_map(const Bytes& pixels, uint32_t rows, uint32_t cols, uint16_t flags) {
  ExportArgs a;
  a.flags = flags;
  a.kind = QMX_EXPORT_KIND_CARD;
  const Exported e = export_image(pixels, static_cast<int32_t>(rows), static_cast<int32_t>(cols), a);
  EXPECT_EQ(e.rc, 0);
  tlv_element card{}, c1{}, c2{}, c3{};
  if (qmx_fusion_to_parts(e.bytes.data(), static_cast<uint32_t>(e.bytes.size()), &card, &c1, &c2, &c3) != 0 ||
      c1.length == 0) {
    ADD_FAILURE() << "no block map in the fusion template";
    return {};
  }
  uint8_t* data = nullptr;
  uint32_t length = 0;
  int y = 0, x = 0;
  EXPECT_EQ(qmx_fusion_spectral_to_matcher(c1.value, c1.length, &data, &length, &y, &x, nullptr, nullptr, 1, nullptr,
                                           nullptr),
            0);
  std::vector<uint8_t> map(data, data + length);
  tee_heap_free(data);
  return map;
}

}  // namespace

TEST(PeriodField, BlockMapHoldsTheRidgeFrequency) {
  const uint32_t rows = 120, cols = 96;
  // The full-resolution and the half-resolution (0x1000) extraction; a
  // half-resolution image reports its frequencies at full resolution (its
  // periods doubled).
  for (const uint16_t flags : {uint16_t{0x0472}, uint16_t{0x1472}}) {
    const double scale = (flags & 0x1000) ? 2.0 : 1.0;
    for (const double drawn : {7.0, 9.0, 12.0, 15.0}) {
      const double period = drawn / scale;
      SCOPED_TRACE("flags " + std::to_string(flags) + ", period " + std::to_string(period));
      const std::vector<uint8_t> map = matcher_map(drawn_ridges(rows, cols, period, 0.4), rows, cols, flags);
      ASSERT_GE(map.size(), 10u);
      const uint32_t w = map[6], h = map[7];
      ASSERT_GE(map.size(), 10u + 2 * w * h);
      // Interior blocks (their windows lie inside the image): within 6 % of
      // 1024 / period.
      int checked = 0;
      const double expected = 1024.0 / (scale * period);
      for (uint32_t r = 1; r + 1 < h; ++r) {
        for (uint32_t c = 1; c + 1 < w; ++c) {
          const uint8_t f = map[10 + 2 * (r * w + c) + 1];
          EXPECT_NEAR(f, expected, 0.06 * expected) << "block " << r << ", " << c;
          ++checked;
        }
      }
      EXPECT_GE(checked, 30);
    }
  }
}

TEST(PeriodField, QuickMatchTellsRidgePeriodsApart) {
  const uint32_t rows = 120, cols = 96;
  const std::vector<uint8_t> fine = matcher_map(drawn_ridges(rows, cols, 8.0, 0.4), rows, cols, 0x0472);
  const std::vector<uint8_t> fine2 = matcher_map(drawn_ridges(rows, cols, 8.0, 0.5), rows, cols, 0x0472);
  const std::vector<uint8_t> wide = matcher_map(drawn_ridges(rows, cols, 13.0, 0.4), rows, cols, 0x0472);
  uint16_t same[2] = {}, apart[2] = {};
  ASSERT_EQ(qmx_spectral_quick_match(fine.data(), static_cast<uint32_t>(fine.size()), fine2.data(),
                                     static_cast<uint32_t>(fine2.size()), same),
            0);
  ASSERT_EQ(qmx_spectral_quick_match(fine.data(), static_cast<uint32_t>(fine.size()), wide.data(),
                                     static_cast<uint32_t>(wide.size()), apart),
            0);
  // Periods 8 and 13 (frequencies 128 and 79) fall in bins 6 and 2 of the
  // period histogram: the two touches share hardly any block; touches of one
  // period share nearly all.
  EXPECT_GT(same[1], 50);
  EXPECT_LT(apart[1], same[1] / 4);
}
