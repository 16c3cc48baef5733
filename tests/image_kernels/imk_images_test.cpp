// The image record and histogram statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "imk_images.h"
#include "imk_test_util.h"
#include "tee/heap.h"

namespace {

TEST(ImkImage, CreateChecksSizesAndStride) {
  // Each case gives rows, columns, bytes per pixel, stride and whether creation succeeds; a stride
  // below cols * bpp (9 for five 2-byte pixels) is refused, while zero rows is accepted.
  struct Case {
    int32_t rows, cols, bpp, stride;
    bool ok;
  } cases[] = {{4, 5, 2, 9, false}, {4, 5, 2, 10, true}, {4, 5, 2, 16, true}, {0, 5, 1, 5, true},
               {-1, 5, 1, 5, false}, {4, -5, 1, 5, false}, {4, 5, -1, 5, false},
               {1, 0x40000000, 4, 16, false}};  // cols * bpp beyond 32 bits is no small stride
  // The heap's live count taken here must be unchanged at the end, so every created image and
  // every refused case leaves nothing allocated.
  size_t live = tee_heap_live_count();
  for (const auto& c : cases) {
    imk_image* img = imk_image_create_ex(c.rows, c.cols, c.bpp, c.stride);
    EXPECT_EQ(img != nullptr, c.ok) << c.rows << " " << c.cols << " " << c.bpp << " " << c.stride;
    if (img) {
      // The pixels start right after the record, in the same allocation.
      EXPECT_EQ(img->pixels, reinterpret_cast<uint8_t*>(img + 1));
      EXPECT_EQ(img->stride, c.stride);
      imk_image_clear(img);
      // Clearing covers all rows * stride bytes, padding included, not just cols * bpp per row.
      for (int32_t i = 0; i < c.rows * c.stride; ++i) ASSERT_EQ(img->pixels[i], 0);
    }
    imk_image_delete(img);
  }
  EXPECT_EQ(tee_heap_live_count(), live);
  imk_image* img = imk_image_create_ex(4, 5, 2, 16);
  // With stride 16 and two bytes per pixel, row 2, column 3 lies at 2 * 16 + 3 * 2 = 38 bytes.
  EXPECT_EQ(imk_image_ptr(img, 2, 3), img->pixels + 38);
  EXPECT_EQ(imk_image_offset(img, 2, 3), 38);
  imk_image_delete(img);
  img = imk_image_create(3, 7, 2);
  ASSERT_NE(img, nullptr);
  // Without a stride the rows are packed: 7 columns of 2 bytes give 14.
  EXPECT_EQ(img->stride, 14);
  imk_image_delete(img);
  // Making the first allocation fail gives a null image and leaves no allocation behind.
  tee_heap_fail_nth(1);
  EXPECT_EQ(imk_image_create(3, 7, 1), nullptr);
  EXPECT_EQ(tee_heap_live_count(), live);
  imk_image_delete(nullptr);
}

TEST(ImkHistogram, CountsMeansVariances) {
  for (const auto& s : imk_test::shapes()) {
    auto img = imk_test::random_image<uint8_t>(s.rows, s.cols, 3);
    uint32_t h[256], h4[16];
    imk_image_histogram(img.data(), s.rows, s.cols, h);
    imk_image_histogram_n(img.data(), s.rows, s.cols, 4, h4);
    double sum = 0;
    uint32_t ref[256] = {}, ref4[16] = {};
    for (uint8_t p : img) {
      ref[p]++;
      ref4[p >> 4]++;
      sum += p;
    }
    ASSERT_EQ(std::vector<uint32_t>(h, h + 256), std::vector<uint32_t>(ref, ref + 256));
    ASSERT_EQ(std::vector<uint32_t>(h4, h4 + 16), std::vector<uint32_t>(ref4, ref4 + 16));
    uint32_t n = s.rows * s.cols;
    uint32_t mean = imk_hist_mean(h, n);
    // The mean is the pixel sum divided by the count, truncated.
    ASSERT_EQ(mean, static_cast<uint32_t>(sum / n));
    double var = 0;
    for (uint8_t p : img) var += (double(p) - mean) * (double(p) - mean);
    ASSERT_EQ(imk_hist_var(h, mean, n), static_cast<uint32_t>(var / n));
    // The standard deviation is the integer root of the already truncated variance.
    ASSERT_EQ(imk_hist_std(h, mean, n), static_cast<uint32_t>(std::sqrt(double(static_cast<uint32_t>(var / n)))));
    uint8_t m = 0;
    ASSERT_EQ(imk_image_var(img.data(), s.rows, s.cols, &m), static_cast<uint32_t>(var / n));
    ASSERT_EQ(m, mean);
    ASSERT_EQ(imk_image_std(img.data(), s.rows, s.cols, nullptr), imk_hist_std(h, mean, n));
  }
}

TEST(ImkHistogram, DocumentedValues) {
  uint32_t h[256] = {};
  h[255] = 10;
  EXPECT_EQ(imk_hist_mean(h, 10), 255u);
  // A count of zero gives zero instead of dividing.
  EXPECT_EQ(imk_hist_mean(h, 0), 0u);
  EXPECT_EQ(imk_hist_var(h, 0, 0), 0u);
  // The mean's low byte counts: 300 means 44.
  EXPECT_EQ(imk_hist_var(h, 300, 10), uint32_t((255 - 44) * (255 - 44)));
  // Variances of 16384 and more (a mean far from the pixels) keep their root.
  h[255] = 0;
  h[0] = 10;
  EXPECT_EQ(imk_hist_var(h, 255, 10), 65025u);
  EXPECT_EQ(imk_hist_std(h, 255, 10), 255u);
  std::vector<uint8_t> half(100, 0);
  std::fill(half.begin() + 50, half.end(), 255);
  uint8_t mean = 0;
  // Fifty 0s and fifty 255s: the mean 12750 / 100 truncates to 127, the variance (50 * 127 * 127 +
  // 50 * 128 * 128) / 100 = 16256.5 truncates to 16256, and its root 127.5 to 127.
  EXPECT_EQ(imk_image_var(half.data(), 10, 10, &mean), 16256u);
  EXPECT_EQ(mean, 127);
  EXPECT_EQ(imk_image_std(half.data(), 10, 10, nullptr), 127u);
  uint8_t p = 200;
  uint32_t h4[16];
  // With 4 bits a pixel counts in bin 200 >> 4 = 12.
  imk_image_histogram_n(&p, 1, 1, 4, h4);
  EXPECT_EQ(h4[12], 1u);
  uint32_t untouched[4] = {9, 9, 9, 9};
  // Zero bits leaves the output untouched.
  imk_image_histogram_n(&p, 1, 1, 0, untouched);
  EXPECT_EQ(untouched[0], 9u);
}

}  // namespace
