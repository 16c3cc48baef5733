// The image record and the histogram statistics of imk_images.
#include "imk_images.h"

#include "qmx_math.h"

extern "C" {

imk_image* imk_image_create_ex(int32_t rows, int32_t cols, int32_t bytes_per_pixel, int32_t stride) {
  if (rows < 0 || cols < 0 || bytes_per_pixel < 0) return nullptr;
  // Wide so that a large cols * bytes per pixel cannot wrap past the check.
  if (static_cast<int64_t>(stride) < static_cast<int64_t>(cols) * bytes_per_pixel) return nullptr;
  uint64_t bytes = static_cast<uint64_t>(rows) * static_cast<uint64_t>(stride);
  if (bytes > SIZE_MAX - sizeof(imk_image)) return nullptr;
  auto* image = static_cast<imk_image*>(malloc(sizeof(imk_image) + static_cast<size_t>(bytes)));
  if (!image) return nullptr;
  image->pixels = reinterpret_cast<uint8_t*>(image + 1);
  image->rows = rows;
  image->cols = cols;
  image->stride = stride;
  image->bytes_per_pixel = bytes_per_pixel;
  return image;
}

imk_image* imk_image_create(int32_t rows, int32_t cols, int32_t bytes_per_pixel) {
  int64_t stride = static_cast<int64_t>(cols) * bytes_per_pixel;
  if (stride > INT32_MAX || stride < 0) return nullptr;
  return imk_image_create_ex(rows, cols, bytes_per_pixel, static_cast<int32_t>(stride));
}

void imk_image_delete(imk_image* image) {
  if (image) free(image);
}

void imk_image_clear(imk_image* image) {
  if (image) memset(image->pixels, 0, static_cast<size_t>(image->rows) * static_cast<size_t>(image->stride));
}

uint8_t* imk_image_ptr(const imk_image* image, int32_t row, int32_t col) {
  return image->pixels + imk_image_offset(image, row, col);
}

int32_t imk_image_offset(const imk_image* image, int32_t row, int32_t col) {
  return row * image->stride + col * image->bytes_per_pixel;
}

void imk_image_histogram(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t* histogram) {
  memset(histogram, 0, 256 * sizeof(uint32_t));
  size_t n = static_cast<size_t>(rows) * cols;
  for (size_t i = 0; i < n; ++i) histogram[src[i]]++;
}

void imk_image_histogram_n(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t n, uint32_t* histogram) {
  if (n < 1 || n > 8) return;
  memset(histogram, 0, (size_t{1} << n) * sizeof(uint32_t));
  uint32_t shift = 8 - n;
  size_t count = static_cast<size_t>(rows) * cols;
  for (size_t i = 0; i < count; ++i) histogram[src[i] >> shift]++;
}

// The sums are formed in 64 bits: the same as 32 bits for sensor-sized
// images, and still right for images of more than 16 million pixels.
uint32_t imk_hist_mean(const uint32_t* histogram, uint32_t count) {
  if (count == 0) return 0;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < 256; ++i) sum += static_cast<uint64_t>(i) * histogram[i];
  return static_cast<uint32_t>(sum / count);
}

uint32_t imk_hist_var(const uint32_t* histogram, uint32_t mean, uint32_t count) {
  if (count == 0) return 0;
  int32_t m = static_cast<int32_t>(mean & 255u);
  uint64_t sum = 0;
  for (int32_t i = 0; i < 256; ++i) {
    uint64_t d = static_cast<uint64_t>((i - m) * (i - m));
    sum += d * histogram[i];
  }
  return static_cast<uint32_t>(sum / count);
}

// floor(sqrt(v)) for every variance; the square root of v * 2^18 over bits
// 31..14, shifted by 2, gives the same below 16384 but wraps above it.
uint32_t imk_hist_std(const uint32_t* histogram, uint32_t mean, uint32_t count) {
  return qmx_sqrt_32(imk_hist_var(histogram, mean, count));
}

uint32_t imk_image_var(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* mean_out) {
  uint32_t histogram[256];
  imk_image_histogram(src, rows, cols, histogram);
  uint32_t count = rows * cols;
  uint32_t m = imk_hist_mean(histogram, count);
  if (mean_out) *mean_out = static_cast<uint8_t>(m);
  return imk_hist_var(histogram, m, count);
}

uint32_t imk_image_std(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* mean_out) {
  return qmx_sqrt_32(imk_image_var(src, rows, cols, mean_out));
}

}  // extern "C"
