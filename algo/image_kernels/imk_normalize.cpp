// Grey-level normalisation, histogram stretches and background subtraction.
#include "imk_normalize.h"

#include "imk_filters.h"
#include "imk_images.h"
#include "lib_memory.h"
#include "qmx_math.h"

namespace {

// Row-major index, widened before the multiply so that large images do not wrap.
inline size_t at(uint32_t r, uint32_t c, uint32_t cols) { return static_cast<size_t>(r) * cols + c; }

// One pixel from mean m to mean t with the given gain (1/32 units).
inline uint8_t map_pixel(int64_t p, int64_t m, int64_t t, int64_t gain) {
  // Scales the pixel's distance from m by gain / 32 and adds it to t; m = 100, t = 127 and gain =
  // 64 map 150 to 227 and 50 to 27. A pixel equal to m goes to t.
  if (p > m) {
    int64_t v = t + (((p - m) * gain) >> 5);
    return static_cast<uint8_t>(v > 255 ? 255 : v);
  }
  // Only this side subtracts, so only it can fall below 0 and needs the lower clamp.
  int64_t v = t - ((m - p) * gain) / 32;
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// The block grid fits inside the image, and pixels past it are left aside; widened products keep a
// large grid from wrapping into a pass.
bool grid_inside(uint32_t rows, uint32_t cols, uint32_t block, uint32_t brows, uint32_t bcols) {
  return block > 0 && static_cast<uint64_t>(brows) * block <= rows && static_cast<uint64_t>(bcols) * block <= cols;
}

// The block grid tiles the image exactly, with at least one block each way, since later steps
// scale block values up to every pixel.
bool grid_exact(uint32_t rows, uint32_t cols, uint32_t block, uint32_t brows, uint32_t bcols) {
  return block > 0 && brows > 0 && bcols > 0 && static_cast<uint64_t>(brows) * block == rows &&
         static_cast<uint64_t>(bcols) * block == cols;
}

// Shared tail of the block-wise normalisations once the block levels and the
// block variances around them are known: smooth the levels along the mask
// edge and spread them to every pixel, smooth the variances, and map.
int finish_locally(const uint8_t* image, uint32_t rows, uint32_t cols, const uint8_t* mask, uint32_t block,
                   uint32_t brows, uint32_t bcols, uint32_t target_mean, uint32_t target_deviation, uint8_t* levels,
                   uint16_t* variances, uint8_t* level_image, uint8_t* dst) {
  // levels and variances are changed in place. level_image ends up with one level per pixel while
  // the variances stay per block, and an error from any blur or scale returns before dst is
  // written.
  int rc = imk_blur_fingerprint_edge_uint8(levels, mask, brows, bcols, levels);
  if (rc == LIB_OK) rc = imk_scale_up_bilinear_uint8(levels, brows, bcols, block, level_image, rows, cols);
  if (rc == LIB_OK) rc = imk_blur_fingerprint_edge_uint16(variances, mask, brows, bcols, variances);
  if (rc == LIB_OK) rc = imk_blur_uint16(variances, brows, bcols, variances);
  if (rc != LIB_OK) return rc;
  for (size_t i = 0; i < static_cast<size_t>(brows) * bcols; ++i) {
    // A floor of 100 keeps near-flat blocks from driving the ratio in imk_normalize_gain, and with
    // it the gain, out of bounds.
    if (variances[i] < 100) variances[i] = 100;
  }
  imk_normalize_blocks_apply(image, cols, mask, block, brows, bcols, target_mean, target_deviation, level_image,
                             variances, dst);
  return LIB_OK;
}

struct BlockStats {
  uint32_t mean, variance;
};

// Block means and variances of the image, and their averages over the
// foreground blocks (0 without any).
BlockStats foreground_stats(const uint8_t* src, uint32_t rows, uint32_t cols, const uint8_t* mask, uint32_t block,
                            uint32_t brows, uint32_t bcols, uint8_t* means, uint16_t* vars) {
  // The mask has one entry per block. The averages are truncated, so foreground block means of 100
  // and 121 give 110.
  imk_mean_blockwise_uint8(src, rows, cols, block, brows, bcols, means);
  imk_var_blockwise_uint8(src, rows, cols, means, block, brows, bcols, vars);
  uint64_t sum_m = 0, sum_v = 0, n = 0;
  for (size_t i = 0; i < static_cast<size_t>(brows) * bcols; ++i) {
    if (mask[i] == 0) continue;
    sum_m += means[i];
    sum_v += vars[i];
    ++n;
  }
  if (n == 0) return {0, 0};
  return {static_cast<uint32_t>(sum_m / n), static_cast<uint32_t>(sum_v / n)};
}

// low is the level that maps to 0, and range is the divisor for the levels above it.
struct Stretch {
  uint32_t low;
  uint32_t range;
};

// Clip levels from a histogram of `total` pixels: low where the running
// count from the bottom first exceeds c, high where the count from the top
// does.
Stretch stretch_levels(const uint32_t* hist, uint64_t total, uint32_t percent) {
  // c is the clip count, for example 50 for 1000 pixels at 5 percent. If no level's running count
  // passes c, low stays 0.
  uint64_t c = total * percent / 100;
  uint32_t low = 0;
  uint64_t run = 0;
  for (uint32_t l = 0; l < 256; ++l) {
    run += hist[l];
    if (run > c) {
      low = l;
      break;
    }
  }
  uint64_t acc = 0;
  uint32_t high = 0;
  bool found = false;
  // The downward scan stops at level 1, so high is never 0 and the unsigned counter never wraps.
  for (uint32_t l = 255; l >= 1; --l) {
    acc += hist[l];
    if (acc > c) {
      high = l;
      found = true;
      break;
    }
  }
  uint32_t range;
  // When both ends meet at one level, low moves one below it with a range of 1, so pixels at that
  // level map to 255 and lower ones to 0.
  if (found && high == low) {
    range = 1;
    if (low > 0) --low;
  } else if (found && high > low) {
    range = high - low;
  } else {
    // The two ends crossed (more than half of the pixels clipped): a range
    // of 1 splits the image at the low level instead of dividing by zero or
    // a negative range.
    range = 1;
  }
  return {low, range};
}

// Pixels at or below low become 0, and above it (p - low) * 255 / range is clamped; low 20 and
// range 200 map 120 to 127.
void stretch_map(const uint8_t* src, size_t n, Stretch s, uint8_t* dst) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t p = src[i];
    uint32_t v = p > s.low ? (p - s.low) * 255 / s.range : 0;
    dst[i] = static_cast<uint8_t>(v > 255 ? 255 : v);
  }
}

}  // namespace

extern "C" {

// A zero variance returns gain 0, which makes map_pixel send every pixel to t. q is t * 256 / v,
// so v = 1600 and t = 6400 give 1024.
uint32_t imk_normalize_gain(uint32_t v, uint32_t t) {
  if (v == 0) return 0;
  uint64_t q = static_cast<uint64_t>(t) * 256 / v;
  if (q > 0xFFFFFF) q = 0xFFFFFF;  // q << 8 must stay within 32 bits
  uint32_t q32 = static_cast<uint32_t>(q);
  // Each branch shifts q by an even amount as far as 32 bits allow and multiplies back by the root
  // of what was not shifted (2^16, or 2^12 times 4, or 2^8 times 16), which for a square root
  // gives the same scale in all three.
  if (q32 < 65536) return qmx_sqrt_24_5(q32 << 16);
  if (q32 < (1u << 20)) return qmx_sqrt_24_5(q32 << 12) * 4;
  return qmx_sqrt_24_5(q32 << 8) * 16;
}

// m and t are the source and target means, and v is the source variance; one gain from v and
// target_variance serves every pixel.
void imk_normalize_apply(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t m, uint32_t t, uint32_t v,
                         uint32_t target_variance, uint8_t* dst) {
  int64_t gain = imk_normalize_gain(v, target_variance);
  size_t n = static_cast<size_t>(rows) * cols;
  for (size_t i = 0; i < n; ++i) dst[i] = map_pixel(src[i], m, t, gain);
}

// The target mean is halfway between the image mean and target_mean, so e = 90 with 127 gives 108.
// count is rows * cols in 32 bits.
void imk_normalize_image_simple(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t target_mean,
                                uint32_t target_deviation, uint8_t* dst) {
  uint32_t hist[256];
  imk_image_histogram(src, rows, cols, hist);
  uint32_t count = rows * cols;
  uint32_t e = imk_hist_mean(hist, count);
  uint32_t var = imk_hist_var(hist, e, count) & 0xFFFFu;
  imk_normalize_apply(src, rows, cols, e, (target_mean + e) / 2, var, target_deviation * target_deviation, dst);
}

// After mapping to mean 127 and deviation 80, every 255 becomes 254, so no pixel keeps the value
// imk_normalize_blocks_apply gives background.
void imk_normalize_image_default(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst) {
  imk_normalize_image_simple(src, rows, cols, 127, 80, dst);
  size_t n = static_cast<size_t>(rows) * cols;
  for (size_t i = 0; i < n; ++i) {
    if (dst[i] == 255) dst[i] = 254;
  }
}

// Block statistics serve only to average the foreground blocks; the whole image, background
// included, is then mapped with that one mean and gain. With no foreground block the mean and
// variance are 0, the gain is 0, and every pixel becomes target_mean / 2, which is 63 for 127.
int imk_normalize_globally(const uint8_t* src, uint32_t rows, uint32_t cols, const uint8_t* mask, uint32_t block,
                           uint32_t brows, uint32_t bcols, uint32_t target_mean, uint32_t target_deviation,
                           uint8_t* dst) {
  if (!grid_inside(rows, cols, block, brows, bcols)) return LIB_ERR_BAD_SIZE;
  size_t nb = static_cast<size_t>(brows) * bcols;
  // An empty grid still asks for one element, so a zero-sized request cannot come back null to the
  // memory check.
  uint8_t* means = static_cast<uint8_t*>(malloc(nb ? nb : 1));
  uint16_t* vars = static_cast<uint16_t*>(malloc((nb ? nb : 1) * sizeof(uint16_t)));
  if (lib_memory_check(means, vars, nullptr, nullptr, nullptr, nullptr, nullptr, 2) != 0) return LIB_ERR_NO_MEMORY;
  BlockStats fg = foreground_stats(src, rows, cols, mask, block, brows, bcols, means, vars);
  free(means);
  free(vars);
  imk_normalize_apply(src, rows, cols, fg.mean, (target_mean + fg.mean) / 2, fg.variance,
                      target_deviation * target_deviation, dst);
  return LIB_OK;
}

int imk_normalize_adaptive(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t target_mean,
                           uint32_t deviation_low, uint32_t deviation_high, uint8_t* dst) {
  // Statistics come from whole 8x8 blocks only. Pixels past the last full block are left out of
  // them but are still mapped.
  uint32_t brows = rows / 8, bcols = cols / 8;
  uint64_t sum = 0, squares = 0, n = 0;
  for (uint32_t bi = 0; bi < brows; ++bi) {
    for (uint32_t bj = 0; bj < bcols; ++bj) {
      uint32_t s = 0, q = 0;
      for (uint32_t r = bi * 8; r < bi * 8 + 8; ++r) {
        for (uint32_t c = bj * 8; c < bj * 8 + 8; ++c) {
          uint32_t p = src[at(r, c, cols)];
          s += p;
          q += p * p;
        }
      }
      uint32_t mean = s / 64;
      // Sum of (p - mean)^2 over the block, from the two sums.
      int64_t spread = static_cast<int64_t>(q) - 2 * static_cast<int64_t>(mean) * s + 64 * int64_t{mean} * mean;
      // A block counts only when its variance exceeds 256 (a deviation above 16). q stays within
      // 32 bits, since 64 * 255^2 = 4161600.
      if (spread / 64 > 256) {
        sum += s;
        squares += q;
        n += 64;
      }
    }
  }
  // Without any busy block, the source and target means are both target_mean and the variance is
  // deviation_low squared, so the gain comes from equal source and target variances.
  int64_t m = target_mean, t = target_mean;
  int64_t r = static_cast<int64_t>(deviation_low) * deviation_low;
  if (n > 0) {
    int64_t u = static_cast<int64_t>(sum / n);
    m = u;
    t = (target_mean + u) / 2;
    // Pooled variance around the truncated mean u, formed from the summed squares in the same way
    // as the block spread.
    r = (static_cast<int64_t>(squares) - 2 * u * static_cast<int64_t>(sum) + static_cast<int64_t>(n) * u * u) /
        static_cast<int64_t>(n);
  }
  int64_t low = deviation_low, high = deviation_high;
  // The target deviation rises linearly from deviation_low at variance 500 to deviation_high at
  // 2500; low 40, high 80 and r = 1500 give 40 + 1000 * 40 / 2000 = 60.
  int64_t deviation = r < 500 ? low : (r <= 2500 ? low + (r - 500) * (high - low) / 2000 : high);
  if (deviation < 0) deviation = 0;
  imk_normalize_apply(src, rows, cols, static_cast<uint32_t>(m), static_cast<uint32_t>(t),
                      static_cast<uint32_t>(r), static_cast<uint32_t>(deviation * deviation), dst);
  return LIB_OK;
}

// means holds one level per pixel, indexed like src, while mask and variances hold one entry per
// block. Pixels of background blocks become 255, and pixels outside the grid are not written. No
// row count is checked here, so the grid must fit the image.
void imk_normalize_blocks_apply(const uint8_t* src, uint32_t cols, const uint8_t* mask, uint32_t block,
                                uint32_t brows, uint32_t bcols, uint32_t target_mean, uint32_t target_deviation,
                                const uint8_t* means, const uint16_t* variances, uint8_t* dst) {
  uint32_t target_variance = (target_deviation * target_deviation) & 0xFFFFu;
  for (uint32_t bi = 0; bi < brows; ++bi) {
    for (uint32_t bj = 0; bj < bcols; ++bj) {
      size_t b = at(bi, bj, bcols);
      bool fg = mask[b] != 0;
      // One gain per block, so a block shares one scale while its level varies pixel by pixel.
      int64_t gain = fg ? imk_normalize_gain(variances[b], target_variance) : 0;
      for (uint32_t r = bi * block; r < (bi + 1) * block; ++r) {
        for (uint32_t c = bj * block; c < (bj + 1) * block; ++c) {
          size_t i = at(r, c, cols);
          dst[i] = fg ? map_pixel(src[i], means[i], target_mean, gain) : 255;
        }
      }
    }
  }
}

// Block means, blurred and scaled up, become the per-pixel levels, and the block variances, taken
// around the unsmoothed means, set the gains.
int imk_normalize_locally(const uint8_t* src, uint32_t rows, uint32_t cols, const uint8_t* mask, uint32_t block,
                          uint32_t brows, uint32_t bcols, uint32_t target_mean, uint32_t target_deviation,
                          uint8_t* dst) {
  if (!grid_exact(rows, cols, block, brows, bcols)) return LIB_ERR_BAD_SIZE;
  size_t nb = static_cast<size_t>(brows) * bcols;
  uint8_t* means = static_cast<uint8_t*>(malloc(nb));
  uint16_t* vars = static_cast<uint16_t*>(malloc(nb * sizeof(uint16_t)));
  uint8_t* mean_image = static_cast<uint8_t*>(malloc(static_cast<size_t>(rows) * cols));
  if (lib_memory_check(means, vars, mean_image, nullptr, nullptr, nullptr, nullptr, 3) != 0) {
    return LIB_ERR_NO_MEMORY;
  }
  imk_mean_blockwise_uint8(src, rows, cols, block, brows, bcols, means);
  imk_var_blockwise_uint8(src, rows, cols, means, block, brows, bcols, vars);
  int rc = finish_locally(src, rows, cols, mask, block, brows, bcols, target_mean, target_deviation, means, vars,
                          mean_image, dst);
  free(means);
  free(vars);
  free(mean_image);
  return rc;
}

int imk_normalize_locally_filled(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* mask, uint32_t block,
                                 uint32_t brows, uint32_t bcols, uint32_t target_mean, uint32_t target_deviation,
                                 uint8_t* dst) {
  if (!grid_exact(rows, cols, block, brows, bcols)) return LIB_ERR_BAD_SIZE;
  size_t nb = static_cast<size_t>(brows) * bcols;
  uint8_t* means = static_cast<uint8_t*>(malloc(nb));
  uint16_t* vars = static_cast<uint16_t*>(malloc(nb * sizeof(uint16_t)));
  uint8_t* mean_image = static_cast<uint8_t*>(malloc(static_cast<size_t>(rows) * cols));
  uint8_t* means_out = static_cast<uint8_t*>(malloc(nb));
  uint16_t* vars_out = static_cast<uint16_t*>(malloc(nb * sizeof(uint16_t)));
  // The border marks go into a copy of the mask, which replaces the caller's
  // only when the image has been written, so a 9 leaves both as they were.
  uint8_t* marked = static_cast<uint8_t*>(malloc(nb));
  if (lib_memory_check(means, vars, mean_image, means_out, vars_out, marked, nullptr, 6) != 0) {
    return LIB_ERR_NO_MEMORY;
  }
  // Background blocks take the foreground averages before any smoothing, so every block that the
  // averaging and blurs below read carries a foreground-like value.
  BlockStats fg = foreground_stats(src, rows, cols, mask, block, brows, bcols, means, vars);
  for (size_t i = 0; i < nb; ++i) {
    if (mask[i] != 0) continue;
    means[i] = static_cast<uint8_t>(fg.mean);
    vars[i] = static_cast<uint16_t>(fg.variance);
  }
  memcpy(marked, mask, nb);
  // Blocks whose copy has the 2 bit set get neighbour averages below. Marking only the copy keeps
  // the caller's mask as it was if a later step fails.
  imk_mask_mark_border(marked, brows, bcols);
  // Border blocks take the mean of their unmarked neighbours.
  memcpy(means_out, means, nb);
  // Reads come from means and vars while writes go to the copies, so a replaced block never feeds
  // a neighbour replaced later in the same pass.
  memcpy(vars_out, vars, nb * sizeof(uint16_t));
  for (uint32_t bi = 0; bi < brows; ++bi) {
    for (uint32_t bj = 0; bj < bcols; ++bj) {
      if ((marked[at(bi, bj, bcols)] & 2) == 0) continue;
      uint32_t sm = 0, sv = 0, k = 0;
      // The 3x3 neighbourhood is clipped to the grid, the block itself and other marked blocks are
      // skipped, and a block with no usable neighbour gets 255 for both its mean and its variance.
      for (uint32_t i = bi > 0 ? bi - 1 : 0; i <= bi + 1 && i < brows; ++i) {
        for (uint32_t j = bj > 0 ? bj - 1 : 0; j <= bj + 1 && j < bcols; ++j) {
          if ((i == bi && j == bj) || (marked[at(i, j, bcols)] & 2) != 0) continue;
          sm += means[at(i, j, bcols)];
          sv += vars[at(i, j, bcols)];
          ++k;
        }
      }
      means_out[at(bi, bj, bcols)] = k ? static_cast<uint8_t>(sm / k) : 255;
      vars_out[at(bi, bj, bcols)] = k ? static_cast<uint16_t>(sv / k) : 255;
    }
  }
  // The blurs run in place on the copies before scale-up, and afterwards the marked mask, not the
  // caller's, decides which blocks are foreground.
  int rc = imk_blur_weighted_uint8(means_out, brows, bcols, means_out);
  if (rc == LIB_OK) rc = imk_blur_weighted_uint16(vars_out, brows, bcols, vars_out);
  if (rc == LIB_OK) rc = imk_scale_up_bilinear_uint8(means_out, brows, bcols, block, mean_image, rows, cols);
  if (rc == LIB_OK) {
    imk_normalize_blocks_apply(src, cols, marked, block, brows, bcols, target_mean, target_deviation, mean_image,
                               vars_out, dst);
    // The caller's mask is replaced only after dst has been written.
    memcpy(mask, marked, nb);
  }
  free(marked);
  free(means);
  free(vars);
  free(mean_image);
  free(means_out);
  free(vars_out);
  return rc;
}

int imk_normalize_locally_median(const uint8_t* src, uint32_t rows, uint32_t cols, const uint8_t* mask,
                                 uint32_t block, uint32_t brows, uint32_t bcols, uint32_t target_mean,
                                 uint32_t target_deviation, uint8_t* dst) {
  if (!grid_exact(rows, cols, block, brows, bcols)) return LIB_ERR_BAD_SIZE;
  size_t nb = static_cast<size_t>(brows) * bcols;
  size_t np = static_cast<size_t>(rows) * cols;
  uint8_t* filtered = static_cast<uint8_t*>(malloc(np));
  uint8_t* levels = static_cast<uint8_t*>(malloc(nb));
  uint8_t* maxima = static_cast<uint8_t*>(malloc(nb));
  uint16_t* vars = static_cast<uint16_t*>(malloc(nb * sizeof(uint16_t)));
  uint8_t* level_image = static_cast<uint8_t*>(malloc(np));
  if (lib_memory_check(filtered, levels, maxima, vars, level_image, nullptr, nullptr, 5) != 0) {
    return LIB_ERR_NO_MEMORY;
  }
  // Two 3x3 median passes, the second in place, produce the image that everything after works on,
  // including the pixels that get mapped.
  int rc = imk_median_uint8(src, rows, cols, filtered);
  if (rc == LIB_OK) rc = imk_median_uint8(filtered, rows, cols, filtered);
  if (rc == LIB_OK) {
    imk_min_max_blockwise_uint8(filtered, rows, cols, block, brows, bcols, levels, maxima);
    // Each block level is the midpoint of its filtered minimum and maximum, so 40 and 200 give
    // 120, and the variances are then taken around these levels rather than around block means.
    for (size_t i = 0; i < nb; ++i) levels[i] = static_cast<uint8_t>((levels[i] + maxima[i]) / 2);
    imk_var_blockwise_uint8(filtered, rows, cols, levels, block, brows, bcols, vars);
    rc = finish_locally(filtered, rows, cols, mask, block, brows, bcols, target_mean, target_deviation, levels, vars,
                        level_image, dst);
  }
  free(filtered);
  free(levels);
  free(maxima);
  free(vars);
  free(level_image);
  return rc;
}

// A limit of 256 removes no level from the histogram.
void imk_stretch(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t percent, uint8_t* dst) {
  imk_stretch_limited(src, rows, cols, percent, 256, dst);
}

void imk_stretch_limited(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t percent, uint32_t limit,
                         uint8_t* dst) {
  // A percentage above 99 returns with dst untouched.
  if (percent > 99) return;
  uint32_t hist[256];
  imk_image_histogram(src, rows, cols, hist);
  // Levels at or above limit leave the histogram but not the pixel count, so c is still a share of
  // all pixels and high, when found, lies below limit.
  for (uint32_t l = limit; l < 256; ++l) hist[l] = 0;
  size_t n = static_cast<size_t>(rows) * cols;
  stretch_map(src, n, stretch_levels(hist, n, percent), dst);
}

void imk_stretch_masked(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t percent, const uint8_t* mask,
                        uint32_t mask_rows, uint32_t mask_cols, uint32_t block, uint8_t* dst, uint32_t* range_out,
                        uint32_t* low_out) {
  if (percent > 99) return;
  uint32_t hist[256] = {};
  uint64_t count = 0;
  // Only pixels inside foreground blocks (one mask entry per block) are counted, with edge blocks
  // clipped to the image; every pixel is then mapped with the resulting levels.
  for (uint32_t bi = 0; bi < mask_rows; ++bi) {
    for (uint32_t bj = 0; bj < mask_cols; ++bj) {
      if (mask[at(bi, bj, mask_cols)] == 0) continue;
      for (uint64_t r = uint64_t{bi} * block; r < uint64_t{bi + 1} * block && r < rows; ++r) {
        for (uint64_t c = uint64_t{bj} * block; c < uint64_t{bj + 1} * block && c < cols; ++c) {
          ++hist[src[r * cols + c]];
          ++count;
        }
      }
    }
  }
  Stretch s = stretch_levels(hist, count, percent);
  stretch_map(src, static_cast<size_t>(rows) * cols, s, dst);
  // Each output reports a level actually used and is left alone when null.
  if (range_out) *range_out = s.range;
  if (low_out) *low_out = s.low;
}

// The background is the 8x8 block means, blurred twice and scaled back up. dst is offset + src -
// background, clamped to 0..255, so offset 128, src 90 and background 100 give 118. Fewer than 8
// rows or columns is a size error.
int imk_subtract_background(const uint8_t* src, uint32_t rows, uint32_t cols, int32_t offset, uint8_t* dst) {
  uint32_t brows = rows / 8, bcols = cols / 8;
  if (brows == 0 || bcols == 0) return LIB_ERR_BAD_SIZE;
  uint8_t* means = static_cast<uint8_t*>(malloc(static_cast<size_t>(brows) * bcols));
  uint8_t* background = static_cast<uint8_t*>(malloc(static_cast<size_t>(rows) * cols));
  if (lib_memory_check(means, background, nullptr, nullptr, nullptr, nullptr, nullptr, 2) != 0) {
    return LIB_ERR_NO_MEMORY;
  }
  imk_mean_blockwise_uint8(src, rows, cols, 8, brows, bcols, means);
  int rc = imk_blur_uint8(means, brows, bcols, means);
  if (rc == LIB_OK) rc = imk_blur_uint8(means, brows, bcols, means);
  if (rc == LIB_OK) rc = imk_scale_up_bilinear_uint8(means, brows, bcols, 8, background, rows, cols);
  if (rc == LIB_OK) {
    size_t n = static_cast<size_t>(rows) * cols;
    for (size_t i = 0; i < n; ++i) {
      int64_t v = static_cast<int64_t>(offset) + src[i] - background[i];
      dst[i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
  }
  free(means);
  free(background);
  return rc;
}

uint8_t imk_histogram_threshold(const uint8_t* values, uint32_t rows, uint32_t cols, uint32_t initial) {
  uint32_t hist[256];
  imk_image_histogram(values, rows, cols, hist);
  // d is the split level, and levels below it form the lower class.
  int64_t d = initial;
  // The iteration settles within a few rounds; the cap only guards against
  // a cycle between two levels more than 2 apart.
  for (int round = 0; round < 256; ++round) {
    uint64_t lo_sum = 0, lo_n = 0, hi_sum = 0, hi_n = 0;
    for (int64_t l = 0; l < 256; ++l) {
      if (l < d) {
        lo_sum += static_cast<uint64_t>(l) * hist[l];
        lo_n += hist[l];
      } else {
        hi_sum += static_cast<uint64_t>(l) * hist[l];
        hi_n += hist[l];
      }
    }
    // A class with no pixels takes d as its mean.
    int64_t lower = lo_n ? static_cast<int64_t>(lo_sum / lo_n) : d;
    int64_t upper = hi_n ? static_cast<int64_t>(hi_sum / hi_n) : d;
    // The next split lies one fifth of the way from the lower mean to the upper one: lower 40 and
    // upper 190 give (190 + 160) / 5 = 70.
    int64_t next = (upper + 4 * lower) / 5;
    int64_t change = next - d;
    d = next;
    // A move of at most 2 levels ends the search, and the new level is kept.
    if (change >= -2 && change <= 2) break;
  }
  return static_cast<uint8_t>(d);
}

}  // extern "C"
