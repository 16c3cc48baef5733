// Binarisation and binary clean-up of the minutiae extraction and the
// segmentation.
#include "qmx_binary.h"

#include "imk_filters.h"
#include "lib_memory.h"
#include "qmx_math.h"

namespace {

constexpr uint8_t kUsable = 16;  // quality from which a pixel takes part

// Widening to size_t keeps r * cols from wrapping in 32 bits on large images.
inline size_t at(uint32_t r, uint32_t c, uint32_t cols) { return static_cast<size_t>(r) * cols + c; }

void set_ones(uint8_t* a, uint8_t* b, size_t n) {
  memset(a, 1, n);
  memset(b, 1, n);
}

// Runs `rule`(pixel, ones in its clipped 3x3 window, window size) over the
// image; the two row buffers of cols bytes let dst be src.
template <class Rule>
void window_pass(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst, uint8_t* prev, uint8_t* cur,
                 Rule rule) {
  for (uint32_t r = 0; r < rows; ++r) {
    memcpy(cur, src + at(r, 0, cols), cols);
    // Row r is read from cur, which holds a copy taken before out overwrites it. Row r - 1 is read
    // from prev, which holds the original of that row even when dst == src. Row r + 1 is read
    // straight from src, because no pass has written it yet. Missing rows are null and are
    // skipped, so the window is clipped.
    const uint8_t* lines[3] = {r > 0 ? prev : nullptr, cur, r + 1 < rows ? src + at(r + 1, 0, cols) : nullptr};
    uint8_t* out = dst + at(r, 0, cols);
    // Clipped window sizes: 4 at a corner, 6 on an edge and 9 inside, given at least two rows and
    // columns. With a single row the window shrinks to 2 or 3 pixels.
    for (uint32_t c = 0; c < cols; ++c) {
      uint32_t c0 = c > 0 ? c - 1 : 0;
      uint32_t c1 = c + 1 < cols ? c + 1 : c;
      int ones = 0, size = 0;
      for (const uint8_t* line : lines) {
        if (line == nullptr) continue;
        for (uint32_t k = c0; k <= c1; ++k) {
          ones += line[k] != 0;
          ++size;
        }
      }
      out[c] = rule(cur[c], ones, size);
    }
    // Swapping the two buffers makes the copy of the current row the previous row of the next
    // step, with no second copy.
    uint8_t* t = prev;
    prev = cur;
    cur = t;
  }
}

// A 1 with any 0 in its window becomes 0. A 0 stays 0, and bytes other than 0 and 1 pass through.
uint8_t erode_rule(uint8_t v, int ones, int size) { return v == 1 && ones < size ? 0 : v; }
// A 0 with any non-zero byte in its window becomes 1. Every other value is kept.
uint8_t dilate_rule(uint8_t v, int ones, int) { return v == 0 && ones > 0 ? 1 : v; }

// One or two passes over the image with row buffers taken once, so that a
// caller who gets 9 finds dst as it was (never half filtered).
template <class First, class Second>
int window_filter_2(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst, First first, Second second,
                    bool twice) {
  // An empty image returns before allocating, leaving dst untouched.
  if (rows == 0 || cols == 0) return LIB_OK;
  uint8_t* prev = static_cast<uint8_t*>(malloc(cols));
  uint8_t* cur = static_cast<uint8_t*>(malloc(cols));
  if (lib_memory_check(prev, cur, nullptr, nullptr, nullptr, nullptr, nullptr, 2) != 0) return LIB_ERR_NO_MEMORY;
  window_pass(src, rows, cols, dst, prev, cur, first);
  // The second pass reads and writes dst. The same row buffers keep it correct in place.
  if (twice) window_pass(dst, rows, cols, dst, prev, cur, second);
  free(prev);
  free(cur);
  return LIB_OK;
}

template <class Rule>
int window_filter(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst, Rule rule) {
  return window_filter_2(src, rows, cols, dst, rule, rule, false);
}

}  // namespace

extern "C" {

int qmx_binarize_block_mean(const int8_t* grey, const uint8_t* quality, uint32_t rows, uint32_t cols, uint32_t block,
                            uint8_t* out_a, uint8_t* out_b) {
  if (block == 0) return LIB_ERR_BAD_SIZE;
  uint32_t brows = rows / block, bcols = cols / block;
  if (brows == 0 || bcols == 0) return LIB_ERR_BAD_SIZE;
  // One signed mean per block, plus a full-size threshold image built from it.
  int8_t* map = static_cast<int8_t*>(malloc(static_cast<size_t>(brows) * bcols));
  int8_t* threshold = static_cast<int8_t*>(malloc(static_cast<size_t>(rows) * cols));
  if (lib_memory_check(map, threshold, nullptr, nullptr, nullptr, nullptr, nullptr, 2) != 0) {
    return LIB_ERR_NO_MEMORY;
  }
  constexpr int8_t kUndefined = 127;
  for (uint32_t bi = 0; bi < brows; ++bi) {
    for (uint32_t bj = 0; bj < bcols; ++bj) {
      int32_t sum = 0, n = 0;
      // Only whole blocks are averaged. Pixels beyond brows * block or bcols * block add nothing
      // to the map, yet they still get a threshold from the scale-up.
      for (uint32_t r = bi * block; r < (bi + 1) * block; ++r) {
        for (uint32_t c = bj * block; c < (bj + 1) * block; ++c) {
          if (quality[at(r, c, cols)] >= kUsable) {
            sum += grey[at(r, c, cols)];
            ++n;
          }
        }
      }
      // Division truncates toward zero. For example, sum -7 over n 2 gives -3.
      map[at(bi, bj, bcols)] = n > 0 ? static_cast<int8_t>(sum / n) : kUndefined;
    }
  }
  // Undefined blocks take the mean of their defined neighbours, filled ones
  // counting as defined from then on.
  for (uint32_t bi = 0; bi < brows; ++bi) {
    for (uint32_t bj = 0; bj < bcols; ++bj) {
      if (map[at(bi, bj, bcols)] != kUndefined) continue;
      int32_t sum = 0, n = 0;
      for (uint32_t i = bi > 0 ? bi - 1 : 0; i <= bi + 1 && i < brows; ++i) {
        for (uint32_t j = bj > 0 ? bj - 1 : 0; j <= bj + 1 && j < bcols; ++j) {
          int8_t v = map[at(i, j, bcols)];
          if (v != kUndefined) {
            sum += v;
            ++n;
          }
        }
      }
      // A block whose whole 3x3 neighbourhood is still undefined gets 0.
      map[at(bi, bj, bcols)] = n > 0 ? static_cast<int8_t>(sum / n) : 0;
    }
  }
  // The blur works in place on the map. If it fails, its result is returned after both buffers are
  // freed.
  int rc = imk_blur_int8(map, brows, bcols, map);
  if (rc != LIB_OK) {
    free(map);
    free(threshold);
    return rc;
  }
  // The block map is scaled up to every pixel of rows x cols, so the comparison below reads a
  // threshold for every index.
  imk_scale_up_bilinear_int8(map, brows, bcols, block, threshold, rows, cols);
  set_ones(out_a, out_b, static_cast<size_t>(rows) * cols);
  // A pixel equal to its threshold counts as not below, so it clears b and keeps a = 1.
  for (size_t i = 0; i < static_cast<size_t>(rows) * cols; ++i) {
    if (quality[i] < kUsable) continue;
    if (grey[i] < threshold[i]) out_a[i] = 0;
    else out_b[i] = 0;
  }
  free(map);
  free(threshold);
  return LIB_OK;
}

int qmx_binarize_block_percentile(const int8_t* grey, const int8_t* /*unused*/, uint32_t rows, uint32_t cols,
                                  const uint8_t* block_mask, uint32_t block, uint32_t percentile, uint8_t* out_a,
                                  uint8_t* out_b) {
  if (block == 0) return LIB_ERR_BAD_SIZE;
  uint32_t brows = rows / block, bcols = cols / block;
  if (brows == 0 || bcols == 0) return LIB_ERR_BAD_SIZE;
  // calloc leaves background blocks at 0 in the map handed to the blur.
  int8_t* map = static_cast<int8_t*>(calloc(static_cast<size_t>(brows) * bcols, 1));
  if (map == nullptr) return LIB_ERR_NO_MEMORY;
  // Kept in 64 bits, so running * 100 cannot overflow.
  uint64_t area = static_cast<uint64_t>(block) * block;
  for (uint32_t bi = 0; bi < brows; ++bi) {
    for (uint32_t bj = 0; bj < bcols; ++bj) {
      if (block_mask[at(bi, bj, bcols)] == 0) continue;
      uint32_t hist[256] = {};
      for (uint32_t r = bi * block; r < (bi + 1) * block; ++r) {
        // Adding 128 maps the signed grey range -128..127 onto bins 0..255.
        for (uint32_t c = bj * block; c < (bj + 1) * block; ++c) ++hist[grey[at(r, c, cols)] + 128];
      }
      int32_t level = 127;
      uint64_t running = 0;
      for (int l = 0; l < 256; ++l) {
        running += hist[l];
        // The level is the first bin where the cumulative share, truncated to whole percent,
        // exceeds percentile. With block 8 (area 64) and percentile 50, 32 pixels give 50 and do
        // not pass, while 33 give 51 and do. Percentile 100 or more never passes and keeps 127.
        if (running * 100 / area > percentile) {
          level = l - 128;
          break;
        }
      }
      map[at(bi, bj, bcols)] = static_cast<int8_t>(level);
    }
  }
  int rc = imk_blur_weighted_int8(map, brows, bcols, map);
  if (rc != LIB_OK) {
    free(map);
    return rc;
  }
  // Background blocks and the pixels beyond the block grid keep 1 in both images. Only foreground
  // blocks are overwritten.
  set_ones(out_a, out_b, static_cast<size_t>(rows) * cols);
  for (uint32_t bi = 0; bi < brows; ++bi) {
    for (uint32_t bj = 0; bj < bcols; ++bj) {
      if (block_mask[at(bi, bj, bcols)] == 0) continue;
      int8_t t = map[at(bi, bj, bcols)];
      for (uint32_t r = bi * block; r < (bi + 1) * block; ++r) {
        for (uint32_t c = bj * block; c < (bj + 1) * block; ++c) {
          size_t i = at(r, c, cols);
          // Here every foreground pixel is set, with no quality test.
          bool below = grey[i] < t;
          out_a[i] = below ? 0 : 1;
          out_b[i] = below ? 1 : 0;
        }
      }
    }
  }
  free(map);
  return LIB_OK;
}

void qmx_binarize_global_mean(const int8_t* grey, const uint8_t* quality, uint32_t rows, uint32_t cols,
                              uint8_t* out_a, uint8_t* out_b) {
  size_t n = static_cast<size_t>(rows) * cols;
  set_ones(out_a, out_b, n);
  int64_t sum = 0, count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (quality[i] >= kUsable) {
      sum += grey[i];
      ++count;
    }
  }
  // With no usable pixel the mean is 0. The loop below then skips every pixel, so both images stay
  // all 1.
  int64_t mean = count > 0 ? sum / count : 0;
  for (size_t i = 0; i < n; ++i) {
    if (quality[i] < kUsable) continue;
    // Ties with the mean go to b = 0, as in the block-mean binarisation.
    if (grey[i] >= mean) out_b[i] = 0;
    else out_a[i] = 0;
  }
}

int qmx_binarize_oriented(const int8_t* grey, uint32_t rows, uint32_t cols, const uint8_t* direction,
                          const uint8_t* length, const uint8_t* block_mask, uint32_t brows, uint32_t bcols,
                          uint32_t block, uint8_t* out_a, uint8_t* out_b) {
  if (block == 0 || static_cast<uint64_t>(brows) * block > rows || static_cast<uint64_t>(bcols) * block > cols) {
    return LIB_ERR_BAD_SIZE;
  }
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      size_t i = at(r, c, cols);
      // The line steps k along the pixel's direction. Each product is shifted right by 14 bits, so
      // the sine and cosine values are treated as having 14 fraction bits. The arithmetic shift
      // rounds negative offsets toward minus infinity.
      int32_t s = qmx_sin_(direction[i]);
      int32_t co = qmx_cos_(direction[i]);
      // The line has 2 * half + 1 samples, and those outside the image are dropped. With length 0
      // or 1 only the pixel itself is sampled, so it equals its own mean and is not below.
      int32_t half = length[i] / 2;
      int32_t sum = 0, n = 0;
      for (int32_t k = -half; k <= half; ++k) {
        int64_t y = static_cast<int64_t>(r) + ((k * s) >> 14);
        int64_t x = static_cast<int64_t>(c) + ((k * co) >> 14);
        if (y < 0 || x < 0 || y >= rows || x >= cols) continue;
        sum += grey[at(static_cast<uint32_t>(y), static_cast<uint32_t>(x), cols)];
        ++n;
      }
      // The integer mean truncates toward zero. Every pixel gets exactly one of a or b cleared
      // here, regardless of quality.
      bool below = n > 0 && grey[i] < sum / n;
      out_a[i] = below ? 0 : 1;
      out_b[i] = below ? 1 : 0;
    }
  }
  // Background blocks are reset afterwards, so they end up 1 in both images. Pixels outside the
  // block grid keep the line result.
  for (uint32_t bi = 0; bi < brows; ++bi) {
    for (uint32_t bj = 0; bj < bcols; ++bj) {
      if (block_mask[at(bi, bj, bcols)] != 0) continue;
      for (uint32_t r = bi * block; r < (bi + 1) * block; ++r) {
        memset(out_a + at(r, bj * block, cols), 1, block);
        memset(out_b + at(r, bj * block, cols), 1, block);
      }
    }
  }
  return LIB_OK;
}

void qmx_binary_border_fill(uint8_t* a, uint8_t* b, uint32_t rows, uint32_t cols, uint32_t left, uint32_t right,
                            uint32_t top, uint32_t bottom) {
  // Each margin is clipped to what remains, so top + bottom never exceeds rows and rows - bottom
  // cannot wrap. For example, rows 10, top 12 and bottom 3 give top 10 and bottom 0, which fills
  // every row.
  top = std::min(top, rows);
  bottom = std::min(bottom, rows - top);
  left = std::min(left, cols);
  right = std::min(right, cols - left);
  for (uint32_t r = 0; r < rows; ++r) {
    if (r < top || r >= rows - bottom) {
      memset(a + at(r, 0, cols), 1, cols);
      memset(b + at(r, 0, cols), 1, cols);
      continue;
    }
    memset(a + at(r, 0, cols), 1, left);
    memset(b + at(r, 0, cols), 1, left);
    memset(a + at(r, cols - right, cols), 1, right);
    memset(b + at(r, cols - right, cols), 1, right);
  }
}

void qmx_binary_majority_masked(uint8_t* a, uint8_t* b, const uint8_t* quality, uint32_t rows, uint32_t cols) {
  if (rows < 3 || cols < 3) return;
  // The pixel is compared with its four neighbours in a. Only interior pixels are visited, so i -
  // cols, i + cols, i - 1 and i + 1 stay in range. b is toggled instead of recomputed, so it stays
  // the complement wherever it already was.
  auto visit = [&](uint32_t r, uint32_t c) {
    size_t i = at(r, c, cols);
    if (quality[i] < kUsable) return;
    uint8_t v = a[i];
    int differ = (a[i - cols] != v) + (a[i + cols] != v) + (a[i - 1] != v) + (a[i + 1] != v);
    if (differ >= 3) {
      a[i] = static_cast<uint8_t>(1 - v);
      b[i] = static_cast<uint8_t>(1 - b[i]);
    }
  };
  // Each sweep updates a in place. A flip is seen by the neighbours visited after it, which is why
  // the reverse sweep can settle pixels the forward sweep left.
  for (uint32_t r = 1; r + 1 < rows; ++r) {
    for (uint32_t c = 1; c + 1 < cols; ++c) visit(r, c);
  }
  // The unsigned counters stop when they drop from 1 to 0, so row 0 and column 0 are never
  // visited.
  for (uint32_t r = rows - 2; r >= 1; --r) {
    for (uint32_t c = cols - 2; c >= 1; --c) visit(r, c);
  }
}

void qmx_binary_despeckle(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst) {
  // The copy carries the outer border through unchanged. Only interior pixels are tested below.
  if (dst != src) memcpy(dst, src, static_cast<size_t>(rows) * cols);
  if (rows < 3 || cols < 3) return;
  for (uint32_t r = 1; r + 1 < rows; ++r) {
    for (uint32_t c = 1; c + 1 < cols; ++c) {
      int ones = 0, zeros = 0;
      for (uint32_t i = r - 1; i <= r + 1; ++i) {
        for (uint32_t j = c - 1; j <= c + 1; ++j) {
          if (i == r && j == c) continue;
          uint8_t v = src[at(i, j, cols)];
          // Bytes other than 0 and 1 count as neither, so they can block both rules.
          ones += v == 1;
          zeros += v == 0;
        }
      }
      uint8_t v = src[at(r, c, cols)];
      // Only a pixel whose 8 neighbours all hold the opposite value is changed. Any other byte
      // becomes 1 when all 8 neighbours are 1.
      if (v == 1 && zeros == 8) dst[at(r, c, cols)] = 0;
      else if (v != 1 && ones == 8) dst[at(r, c, cols)] = 1;
    }
  }
}

int qmx_binary_smooth(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst) {
  // A corner window of four pixels must be all set; any other window needs
  // more than four.
  return window_filter(src, rows, cols, dst, [](uint8_t, int ones, int size) -> uint8_t {
    // An edge window of 6 needs 5 or 6 ones and an interior window of 9 needs at least 5. The
    // pixel's own value matters only through the count.
    return (size == 4 ? ones == 4 : ones > 4) ? 1 : 0;
  });
}

int qmx_binary_erode(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst) {
  return window_filter(src, rows, cols, dst, erode_rule);
}

int qmx_binary_dilate(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst) {
  return window_filter(src, rows, cols, dst, dilate_rule);
}

int qmx_binary_open(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst) {
  return window_filter_2(src, rows, cols, dst, erode_rule, dilate_rule, true);
}

int qmx_binary_close(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst) {
  return window_filter_2(src, rows, cols, dst, dilate_rule, erode_rule, true);
}

void qmx_subsample_2(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst) {
  // Odd trailing rows and columns are dropped. For example, 5 x 7 gives 2 x 3, taken from source
  // rows 0 and 2 and columns 0, 2 and 4.
  uint32_t h = rows / 2, w = cols / 2;
  for (uint32_t i = 0; i < h; ++i) {
    for (uint32_t j = 0; j < w; ++j) dst[at(i, j, w)] = src[at(2 * i, 2 * j, cols)];
  }
}

void qmx_binary_pack_bits(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst) {
  uint32_t stride = (cols + 7) / 8;
  // Clearing first leaves the padding bits of each row at 0 and lets the loop only set bits. For
  // example, pixel 10 sets bit 0x20 of byte 1.
  memset(dst, 0, static_cast<size_t>(stride) * rows);
  // Pixel by pixel, so that a width that is not a multiple of 8 never reads
  // past the end of a row.
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* row = src + at(r, 0, cols);
    uint8_t* out = dst + static_cast<size_t>(r) * stride;
    for (uint32_t j = 0; j < cols; ++j) {
      if (row[j] != 0) out[j / 8] = static_cast<uint8_t>(out[j / 8] | (0x80u >> (j % 8)));
    }
  }
}

void qmx_binary_unpack_bits(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst) {
  uint32_t stride = (cols + 7) / 8;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* in = src + static_cast<size_t>(r) * stride;
    uint8_t* row = dst + at(r, 0, cols);
    // Only whole rows of pixels are produced. The padding bits of the last byte are never read.
    for (uint32_t j = 0; j < cols; ++j) row[j] = (in[j / 8] >> (7 - j % 8)) & 1u;
  }
}

void qmx_ridge_valley_maps(const int16_t* image, uint32_t rows, uint32_t cols, const uint16_t* scale,
                           uint8_t* ridge, uint8_t* valley) {
  uint32_t stride = (cols + 7) / 8;
  memset(ridge, 0, static_cast<size_t>(stride) * rows);
  memset(valley, 0, static_cast<size_t>(stride) * rows);
  struct Offset {
    int8_t dr, dc;
  };
  static const Offset kSmallRing[16] = {{-2, -2}, {-2, -1}, {-2, 0}, {-2, 1}, {-2, 2}, {2, -2}, {2, -1}, {2, 0},
                                        {2, 1},   {2, 2},   {-1, -2}, {0, -2}, {1, -2}, {-1, 2}, {0, 2}, {1, 2}};
  static const Offset kLargeInner[9] = {{0, 0},  {1, 2},  {1, -2}, {-1, 2}, {-1, -2},
                                        {2, 1},  {2, -1}, {-2, 1}, {-2, -1}};
  static const Offset kLargeRing[16] = {{5, 0},   {-5, 0}, {5, 2},  {5, -2}, {-5, 2}, {-5, -2}, {0, 5},  {0, -5},
                                        {2, 5},   {-2, 5}, {2, -5}, {-2, -5}, {4, 4}, {4, -4},  {-4, 4}, {-4, -4}};
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      // The per-pixel scale picks the pattern. The margin is the pattern's reach, 5 for the large
      // one and 2 for the small one.
      bool large = scale[at(r, c, cols)] >= 2304;
      uint32_t margin = large ? 5 : 2;
      bool is_ridge = true;
      // Pixels whose pattern would leave the image stay ridge without a test.
      if (r >= margin && c >= margin && r + margin < rows && c + margin < cols) {
        auto p = [&](int dr, int dc) -> int32_t { return image[at(r + dr, c + dc, cols)]; };
        int32_t inner = 0, ring = 0;
        if (large) {
          for (const Offset& o : kLargeInner) inner += p(o.dr, o.dc);
          for (const Offset& o : kLargeRing) ring += p(o.dr, o.dc);
        } else {
          for (int dr = -1; dr <= 1; ++dr) {
            for (int dc = -1; dc <= 1; ++dc) inner += p(dr, dc);
          }
          for (const Offset& o : kSmallRing) ring += p(o.dr, o.dc);
        }
        // Both patterns sum 9 centre samples and 16 ring samples. Cross-multiplying compares the
        // means without division, and "< 1" means the centre mean is at most the ring mean. For
        // example, an inner sum of 900 against a ring sum of 1600 gives 14400 - 14400 = 0, so the
        // pixel is ridge. The product is taken in 64 bits.
        is_ridge = static_cast<int64_t>(16) * inner - static_cast<int64_t>(9) * ring < 1;
      }
      uint8_t* map = is_ridge ? ridge : valley;
      // Exactly one of the two maps gets the pixel's bit, so ridge and valley are complementary
      // over the pixels. Their padding bits stay 0.
      map[static_cast<size_t>(r) * stride + c / 8] |= static_cast<uint8_t>(0x80u >> (c % 8));
    }
  }
}

}  // extern "C"
