/*
 * Estimates a period for each block and binarises the image block by block along each block's
 * orientation. block_period averages 16 samples along each of 32 parallel lines set by the
 * orientation, runs spoof_fft32 on that signature and maps the strongest bin from 2 to 16 through
 * spoof_period_table. spoof_block_periods stores those periods over a default and smooths the map.
 * spoof_binarise_blocks turns each period into a kernel type, filters a window around the block,
 * takes an oriented second difference, rescales it to bytes around 128 and splits them with
 * spoof_otsu_threshold. Both passes skip blocks whose orientation is 0.
 */
#include "spoof_filters.h"

#include "spoof_imath.h"
#include "spoof_wrap.h"

using spoof::wrap_add;
using spoof::wrap_mul;
using spoof::wrap_sub;

// Each entry is 128 times the tap sum of the matching kernel, which is what spoof_filter_row gives
// at every output for a row of 128s: kTaps0 sums to 10, and 10 * 128 = 1280.
const int32_t spoof_kernel_sums[SPOOF_KERNEL_TYPES] = {1280, 2560, 2432, 5120, 5888, 9856, 10496, 6016};

// Entry i is the period returned for FFT bin i + 2 of block_period's signature; it falls as the
// bin rises, from 255 at bin 2 to 32 at bin 16.
const uint8_t spoof_period_table[15] = {255, 171, 128, 102, 85, 73, 64, 57, 51, 47, 43, 39, 37, 34, 32};

namespace {

// Odd-length symmetric kernels reaching at most 7 taps either side of the centre, the reach that
// spoof_filter_row's source[l + 7 + o] relies on.
const int32_t kTaps0[] = {1, 8, 1};
const int32_t kTaps1[] = {1, 5, 8, 5, 1};
const int32_t kTaps2[] = {1, 2, 4, 5, 4, 2, 1};
const int32_t kTaps3[] = {1, 3, 5, 7, 8, 7, 5, 3, 1};
const int32_t kTaps4[] = {1, 2, 4, 5, 7, 8, 7, 5, 4, 2, 1};
const int32_t kTaps5[] = {1, 1, 3, 4, 6, 8, 10, 11, 10, 8, 6, 4, 3, 1, 1};
const int32_t kTaps6[] = {1, 2, 4, 5, 7, 8, 9, 10, 9, 8, 7, 5, 4, 2, 1};
const int32_t kTaps7[] = {1, 2, 2, 3, 4, 4, 5, 5, 5, 4, 4, 3, 2, 2, 1};

struct Kernel {
  const int32_t* taps;
  int32_t length;
};

const Kernel kKernels[SPOOF_KERNEL_TYPES] = {
    {kTaps0, 3}, {kTaps1, 5}, {kTaps2, 7}, {kTaps3, 9}, {kTaps4, 11}, {kTaps5, 15}, {kTaps6, 15}, {kTaps7, 15},
};

// Out-of-range types take the nearest kernel: -3 gives kernel 0 and 12 gives kernel 7.
const Kernel& kernel_of(int32_t type) { return kKernels[type < 0 ? 0 : type > 7 ? 7 : type]; }

// One [1 2 1]/4 pass over n values lying `stride` apart, from the unfiltered
// values.
void smooth_line(uint8_t* a, int32_t n, int32_t stride) {
  // With fewer than two values a[stride] would lie past the line.
  if (n < 2) return;
  // previous keeps the unfiltered left neighbour, because a[i - 1] is already overwritten when
  // a[i] is computed.
  int32_t previous = a[0];
  // The ends weigh themselves 3 to 1, as if the value were repeated past the edge: [8, 4] gives
  // (24 + 4) >> 2 = 7 first.
  a[0] = static_cast<uint8_t>((3 * a[0] + a[stride]) >> 2);
  for (int32_t i = 1; i + 1 < n; ++i) {
    const int32_t current = a[i * stride];
    a[i * stride] = static_cast<uint8_t>((previous + 2 * current + a[(i + 1) * stride]) >> 2);
    previous = current;
  }
  a[(n - 1) * stride] = static_cast<uint8_t>((previous + 3 * a[(n - 1) * stride]) >> 2);
}

// Pixels of a block inside the image.
struct BlockSpan {
  int32_t y0, y1, x0, x1;  // half-open
};

// A block past the image's last row or column gets y0 >= y1 or x0 >= x1, an empty span that
// callers test for.
BlockSpan block_span(int32_t by, int32_t bx, int32_t height, int32_t width) {
  BlockSpan s;
  s.y0 = by * SPOOF_BLOCK;
  s.x0 = bx * SPOOF_BLOCK;
  s.y1 = s.y0 + SPOOF_BLOCK < height ? s.y0 + SPOOF_BLOCK : height;
  s.x1 = s.x0 + SPOOF_BLOCK < width ? s.x0 + SPOOF_BLOCK : width;
  return s;
}

// Period of one block from the 32-sample signature across its ridges; 0 when
// the block has no pixel in the image.
int32_t block_period(const uint8_t* image, int32_t height, int32_t width, int32_t by, int32_t bx,
                     int32_t orientation) {
  const BlockSpan span = block_span(by, bx, height, width);
  // Returning 0 lets spoof_block_periods keep its default period.
  if (span.y0 >= span.y1 || span.x0 >= span.x1) return 0;
  const int32_t cy = by * SPOOF_BLOCK + 7;
  const int32_t cx = bx * SPOOF_BLOCK + 7;
  const int32_t s = imath_sin_deg(orientation);
  const int32_t c = imath_cos_deg(orientation);
  // The samples reach at most 18 pixels from the centre: inside these bounds
  // every one lies in the image.
  const bool edge = cy < 20 || cx < 20 || cy >= height - 19 || cx >= width - 19;
  int32_t block_mean = 0;
  if (edge) {
    int32_t sum = 0;
    for (int32_t y = span.y0; y < span.y1; ++y)
      for (int32_t x = span.x0; x < span.x1; ++x) sum += image[y * width + x];
    block_mean = sum / ((span.y1 - span.y0) * (span.x1 - span.x0));
  }
  int32_t re[32], im[32];
  // Sample k averages the points i = -8..7 along (s, c) / 128 in (y, x), on a line offset by t = k
  // - 15 along (-c, s).
  for (int32_t k = 0; k < 32; ++k) {
    const int32_t t = k - 15;
    int32_t sum = 0, taken = 0;
    for (int32_t i = -8; i < 8; ++i) {
      const int32_t y = cy + ((i * s - t * c) >> 7);
      const int32_t x = cx + ((t * s + i * c) >> 7);
      if (edge && (y < 0 || y >= height || x < 0 || x >= width)) continue;
      sum += image[y * width + x];
      ++taken;
    }
    // Away from the edge all 16 points were read, so >> 4 is their mean; at the edge only points
    // inside count, and a line with none takes the block mean.
    re[k] = edge ? (taken ? sum / taken : block_mean) : sum >> 4;
    im[k] = 0;
  }
  spoof_fft32(re, im);
  int32_t power[15];
  // Bins 0 and 1 are left out; imath_argmax_i32 keeps the first maximum, so a tie goes to the
  // lower bin and the longer period.
  for (int32_t bin = 2; bin <= 16; ++bin)
    power[bin - 2] = wrap_add(wrap_mul(re[bin], re[bin]), wrap_mul(im[bin], im[bin]));
  return spoof_period_table[imath_argmax_i32(power, 15)];
}

// The oriented second-difference response of one block's 16 x 16 pixels
// (the block origin at row y0, column x0), from a 34 x 34 window smoothed
// with kernel type k; pixels outside the image count as 128.
void block_second_difference(const uint8_t* image, int32_t height, int32_t width, int32_t y0, int32_t x0, int32_t k,
                             int32_t s, int32_t c, int32_t d2[16][16]) {
  // Window rows y0 - 9 to y0 + 24 are each filtered into 20 outputs centred on columns x0 - 2 to
  // x0 + 17; rows outside the image take the filtered value of a row of 128s.
  int32_t rows[34][20];
  for (int32_t wr = 0; wr < 34; ++wr) {
    const int32_t y = y0 - 9 + wr;
    if (y < 0 || y >= height) {
      for (int32_t l = 0; l < 20; ++l) rows[wr][l] = spoof_kernel_sums[k];
      continue;
    }
    int32_t source[34];
    for (int32_t q = 0; q < 34; ++q) {
      const int32_t x = x0 - 9 + q;
      source[q] = x < 0 || x >= width ? 128 : image[y * width + x];
    }
    spoof_filter_row(source, k, rows[wr]);
  }
  int32_t a[20][20];
  // The same filter then runs down each of the 20 columns, so a[r][l] is the smoothed value at
  // pixel (y0 - 2 + r, x0 - 2 + l).
  for (int32_t l = 0; l < 20; ++l) {
    int32_t column[34], out[20];
    for (int32_t wr = 0; wr < 34; ++wr) column[wr] = rows[wr][l];
    spoof_filter_row(column, k, out);
    for (int32_t r = 0; r < 20; ++r) a[r][l] = out[r];
  }
  // Window values stay below 2^21 and the Q7 direction weighs at most 181,
  // so both differences fit 32 bits; the products are formed in 64 bits.
  int32_t d1[18][18];
  // d1 is a two-pixel central difference weighted by (s, c); differencing it again the same way
  // makes d2[r][q] line up with pixel (y0 + r, x0 + q).
  for (int32_t y = 1; y <= 18; ++y)
    for (int32_t x = 1; x <= 18; ++x)
      d1[y - 1][x - 1] = static_cast<int32_t>(
          (static_cast<int64_t>(s) * (a[y - 1][x] - a[y + 1][x]) + static_cast<int64_t>(c) * (a[y][x - 1] - a[y][x + 1])) >>
          7);
  for (int32_t y = 1; y <= 16; ++y)
    for (int32_t x = 1; x <= 16; ++x)
      d2[y - 1][x - 1] = static_cast<int32_t>((static_cast<int64_t>(s) * (d1[y + 1][x] - d1[y - 1][x]) +
                                               static_cast<int64_t>(c) * (d1[y][x + 1] - d1[y][x - 1])) >>
                                              7);
}

}  // namespace

// Rows are smoothed first and columns then work on the row-smoothed values; a non-positive size
// does nothing.
void spoof_smooth_121(uint8_t* buffer, int32_t rows, int32_t row_length) {
  if (rows <= 0 || row_length <= 0) return;
  for (int32_t r = 0; r < rows; ++r) smooth_line(buffer + r * row_length, row_length, 1);
  for (int32_t x = 0; x < row_length; ++x) smooth_line(buffer + x, rows, row_length);
}

// Maximises w0 * w1 * (mean1 - mean0)^2 with integer class means. Because of >=, ties go to the
// later threshold: for {10, 10, 200, 200} every i from 10 to 199 scores 2 * 2 * 190^2, so 199 is
// returned. Equal values give w1 = 0 at the first filled bin, hence 0 with score 0.
int32_t spoof_otsu_threshold(const uint8_t* values, int32_t count, int32_t* best_score) {
  int32_t histogram[256] = {};
  for (int32_t i = 0; i < count; ++i) histogram[values[i]]++;
  // Values of 255 count as pixels but not in the weighted total.
  int32_t total = 0;
  for (int32_t i = 0; i < 255; ++i) total = wrap_add(total, wrap_mul(i, histogram[i]));
  int32_t threshold = 0;
  int32_t best = 0;
  bool found = false;
  int32_t w0 = 0, m0 = 0;
  for (int32_t i = 0; i < 255; ++i) {
    w0 += histogram[i];
    if (w0 == 0) continue;
    m0 = wrap_add(m0, wrap_mul(i, histogram[i]));
    const int32_t w1 = count - w0;
    if (w1 == 0) break;
    const int32_t mean1 = wrap_sub(total, m0) / w1;
    const int32_t mean0 = m0 / w0;
    const int32_t d = wrap_sub(mean1, mean0);
    const int32_t score = wrap_mul(wrap_mul(w0, w1), wrap_mul(d, d));
    if (!found || score >= best) {
      found = true;
      best = score;
      threshold = i;
    }
  }
  if (best_score) *best_score = best;
  return threshold;
}

// Period 64 gives (4 - 1) >> 1 = 1, any period under 48 gives 0, and 255 gives 7.
int32_t spoof_period_kernel_type(int32_t period) {
  const int32_t p = period >> 4;
  return ((p > 2 ? p : 2) - 1) >> 1;
}

const int32_t* spoof_kernel_taps(int32_t kernel_type, int32_t* length) {
  const Kernel& k = kernel_of(kernel_type);
  if (length) *length = k.length;
  return k.taps;
}

// Always writes 20 outputs, output l centred on source[l + 7]; a 15-tap kernel reads up to
// source[33], so source needs 34 values.
void spoof_filter_row(const int32_t* source, int32_t kernel_type, int32_t* destination) {
  const Kernel& k = kernel_of(kernel_type);
  const int32_t h = k.length / 2;
  for (int32_t l = 0; l < 20; ++l) {
    int32_t sum = 0;
    for (int32_t o = -h; o <= h; ++o) sum = wrap_add(sum, wrap_mul(k.taps[o + h], source[l + 7 + o]));
    destination[l] = sum;
  }
}

// In-place 32-point radix-2 transform: a 5-bit bit-reversal permutation, then five butterfly
// stages whose twiddle products are shifted back by 7. Nothing divides by 32, so bin 0 holds the
// sum of the inputs.
void spoof_fft32(int32_t* re, int32_t* im) {
  // Input in bit-reversed order.
  for (int32_t i = 0; i < 32; ++i) {
    int32_t j = 0;
    for (int32_t b = 0; b < 5; ++b) j |= ((i >> b) & 1) << (4 - b);
    if (j > i) {
      int32_t t = re[i];
      re[i] = re[j];
      re[j] = t;
      t = im[i];
      im[i] = im[j];
      im[j] = t;
    }
  }
  // Twiddles of each stage in whole degrees: 360 / group size, rounded down.
  static const int32_t kStep[5] = {0, 90, 45, 23, 11};
  for (int32_t stage = 0; stage < 5; ++stage) {
    const int32_t half = 1 << stage;
    for (int32_t j = 0; j < half; ++j) {
      // Negative angles make each twiddle e^(-i angle), the forward transform.
      const int32_t angle = -kStep[stage] * j;
      const int32_t c = imath_cos_deg(angle);
      const int32_t s = imath_sin_deg(angle);
      for (int32_t g = 0; g < 32; g += 2 * half) {
        const int32_t a = g + j;
        const int32_t b = a + half;
        const int32_t t_re = wrap_sub(wrap_mul(c, re[b]), wrap_mul(s, im[b])) >> 7;
        const int32_t t_im = wrap_add(wrap_mul(c, im[b]), wrap_mul(s, re[b])) >> 7;
        re[b] = wrap_sub(re[a], t_re);
        im[b] = wrap_sub(im[a], t_im);
        re[a] = wrap_add(re[a], t_re);
        im[a] = wrap_add(im[a], t_im);
      }
    }
  }
}

// Entries keep SPOOF_DEFAULT_PERIOD where the orientation is 0 or the block lies outside the
// image; smoothing needs both dimensions above 2.
void spoof_block_periods(const uint8_t* image, int32_t height, int32_t width, const uint8_t* orientation,
                         uint8_t* periods, int32_t block_rows, int32_t block_cols) {
  if (block_rows <= 0 || block_cols <= 0) return;
  const int32_t blocks = block_rows * block_cols;
  for (int32_t i = 0; i < blocks; ++i) periods[i] = SPOOF_DEFAULT_PERIOD;
  for (int32_t by = 0; by < block_rows; ++by) {
    for (int32_t bx = 0; bx < block_cols; ++bx) {
      const int32_t o = orientation[by * block_cols + bx];
      if (o == 0) continue;
      const int32_t period = block_period(image, height, width, by, bx, o);
      if (period) periods[by * block_cols + bx] = static_cast<uint8_t>(period);
    }
  }
  if (block_rows > 2 && block_cols > 2) spoof_smooth_121(periods, block_rows, block_cols);
}

void spoof_binarise_blocks(uint8_t* image, int32_t height, int32_t width, const uint8_t* orientation,
                           const uint8_t* periods, int32_t block_rows, int32_t block_cols) {
  for (int32_t by = 0; by < block_rows; ++by) {
    for (int32_t bx = 0; bx < block_cols; ++bx) {
      const int32_t o = orientation[by * block_cols + bx];
      if (o == 0) continue;
      // s and c describe the direction 90 degrees from the block orientation.
      const int32_t s = imath_sin_deg(o + 90);
      const int32_t c = imath_cos_deg(o + 90);
      const int32_t k = spoof_period_kernel_type(periods[by * block_cols + bx]);
      const int32_t y0 = by * SPOOF_BLOCK;
      const int32_t x0 = bx * SPOOF_BLOCK;
      int32_t d2[16][16];
      block_second_difference(image, height, width, y0, x0, k, s, c, d2);

      int64_t sum = 0;
      for (auto& row : d2)
        for (int32_t v : row) sum += v;
      const int64_t mean = sum >> 8;
      int64_t spread = 0;
      for (auto& row : d2)
        for (int32_t v : row) spread += v > mean ? v - mean : mean - v;
      spread >>= 8;
      // A zero spread would divide by zero below; such a block's pixels are left as they were.
      if (spread == 0) continue;

      uint8_t bytes[256];
      for (int32_t y = 0; y < 16; ++y) {
        for (int32_t x = 0; x < 16; ++x) {
          const int64_t v = d2[y][x];
          // Each response becomes 128 plus or minus 128 times its distance from the mean in
          // spreads, clamped: mean + 2 * spread gives 384, stored as 255, and mean - spread / 2
          // gives 64.
          const int64_t step = ((v > mean ? v - mean : mean - v) << 7) / spread;
          const int64_t value = v <= mean ? 128 - step : 128 + step;
          bytes[y * 16 + x] = static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
        }
      }
      spoof_smooth_121(bytes, 16, 16);
      const int32_t t = spoof_otsu_threshold(bytes, 256, nullptr);
      // The image is written in place in raster order, so the window of a later block already
      // holds the binarised pixels of earlier neighbouring blocks.
      const BlockSpan span = block_span(by, bx, height, width);
      for (int32_t y = span.y0; y < span.y1; ++y)
        for (int32_t x = span.x0; x < span.x1; ++x)
          image[y * width + x] = bytes[(y - y0) * 16 + (x - x0)] > t ? 255 : 0;
    }
  }
}
