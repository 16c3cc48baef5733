/*
 * Turns a grey image into per-pixel flags for its largest coherent region, split into thinned dark
 * and bright line layers. spoof_segment_blocks drives it: per-block coherence and orientation from
 * image gradients, a region mask labelled by union-find and cut to its largest region, then the
 * period and binarisation passes of spoof_filters. The mask buffer holds raw orientations, then
 * region flags, then periods, each stage overwriting the last.
 */
#include "spoof_segment.h"

#include <cstring>

#include "spoof_filters.h"
#include "spoof_imath.h"
#include "spoof_wrap.h"

namespace {

// Marks pixels for deletion within a thinning sub-pass; it is cleared together with the layer bit.
constexpr uint8_t kMark = 0x80;

// Coherence and raw orientation of one block, or false when the block is
// too bright or too flat to be analysed.
bool analyse_block(const uint8_t* image, int32_t height, int32_t width, int32_t by, int32_t bx, uint8_t* coherence,
                   uint8_t* raw) {
  const int32_t y0 = by * SPOOF_BLOCK, x0 = bx * SPOOF_BLOCK;
  const int32_t y1 = y0 + SPOOF_BLOCK < height ? y0 + SPOOF_BLOCK : height;
  const int32_t x1 = x0 + SPOOF_BLOCK < width ? x0 + SPOOF_BLOCK : width;
  if (y0 >= y1 || x0 >= x1) return false;
  const int32_t count = (y1 - y0) * (x1 - x0);
  int32_t sum = 0;
  for (int32_t y = y0; y < y1; ++y)
    for (int32_t x = x0; x < x1; ++x) sum += image[y * width + x];
  const int32_t mean = sum / count;
  // Blocks with mean above 249 or variance of 59 or less are rejected, which later reads as
  // orientation 0.
  if (mean > 249) return false;
  int32_t squares = 0;
  for (int32_t y = y0; y < y1; ++y)
    for (int32_t x = x0; x < x1; ++x) {
      const int32_t d = image[y * width + x] - mean;
      squares += d * d;
    }
  if (squares / count <= 59) return false;

  // Pixels outside the image read as 255; the window is smoothed before gradients are summed over
  // its interior.
  uint8_t w[21][21];
  for (int32_t i = 0; i < 21; ++i)
    for (int32_t j = 0; j < 21; ++j) {
      const int32_t y = y0 - 3 + i, x = x0 - 3 + j;
      w[i][j] = y < 0 || y >= height || x < 0 || x >= width ? 255 : image[y * width + x];
    }
  spoof_smooth_121(&w[0][0], 21, 21);
  int32_t sxx = 0, syy = 0, sxy = 0;
  for (int32_t i = 1; i < 20; ++i)
    for (int32_t j = 1; j < 20; ++j) {
      const int32_t gx = w[i][j + 1] - w[i][j - 1];
      const int32_t gy = w[i + 1][j] - w[i - 1][j];
      sxx += gx * gx;
      syy += gy * gy;
      sxy += gx * gy;
    }

  int32_t xx = sxx, yy = syy, xy = sxy;
  int32_t m = xx > yy ? xx : yy;
  if (imath_abs(xy) > m) m = imath_abs(xy);
  // Divides all three sums by one factor until the largest is below 131071, so the << 14 below
  // stays within int32.
  if (m >= 131071) {
    const int32_t k = m / 131070 + 1;
    xx /= k;
    yy /= k;
    xy /= k;
    m /= k;
  }
  int32_t a = 0, b = 0, c = 0;
  if (m > 0) {
    a = (xx << 14) / m;
    b = (yy << 14) / m;
    c = spoof::wrap_shl(xy, 14) / m;
  }
  // Eigenvalue difference over eigenvalue sum of the normalised tensor, times 255: gradients only
  // along x give a = 16384, b = c = 0 and 255; a = b with c = 0 gives 0.
  const int32_t value = a + b == 0 ? 0 : imath_sqrt(4 * c * c + (a - b) * (a - b)) * 255 / (a + b);
  *coherence = static_cast<uint8_t>(value);
  // Half the doubled-angle gradient direction, turned by 90 degrees, lies in 1..180, leaving 0 for
  // rejected blocks.
  const int32_t o = imath_atan2_deg(sxx - syy, 2 * sxy) >> 1;
  *raw = static_cast<uint8_t>(o <= 90 ? o + 90 : o - 90);
  return true;
}

inline bool set(const uint8_t* p, uint8_t bit) { return (*p & bit) != 0; }

// One thinning sub-pass: marks, then deletes. Returns whether it marked.
bool thin_subpass(uint8_t* flags, int32_t height, int32_t width, uint8_t bit, bool first) {
  bool marked = false;
  for (int32_t y = 1; y + 1 < height; ++y) {
    for (int32_t x = 1; x + 1 < width; ++x) {
      const uint8_t* p = flags + y * width + x;
      if (!set(p, bit)) continue;
      const bool n = set(p - width, bit), ne = set(p - width + 1, bit), e = set(p + 1, bit),
                 se = set(p + width + 1, bit), s = set(p + width, bit), sw = set(p + width - 1, bit),
                 w = set(p - 1, bit), nw = set(p - width - 1, bit);
      // A pixel is deleted only when its neighbourhood has exactly one background-to-foreground
      // change, the smaller pair count is 2 or 3, and the side rule of this sub-pass holds.
      const int32_t k = (!e && (n || ne)) + (!n && (w || nw)) + (!w && (s || sw)) + (!s && (se || e));
      const int32_t n1 = (ne || e) + (nw || n) + (sw || w) + (se || s);
      const int32_t n2 = (n || ne) + (w || nw) + (s || sw) + (e || se);
      const int32_t smaller = n1 < n2 ? n1 : n2;
      const bool side = first ? !(e && (n || ne || !se)) : !(w && (s || sw || !nw));
      if (k == 1 && smaller >= 2 && smaller <= 3 && side) {
        flags[y * width + x] |= kMark;
        marked = true;
      }
    }
  }
  // Deletion waits for the whole scan, so every decision sees the layer as it was; border pixels
  // are never examined.
  if (marked) {
    const uint8_t keep = static_cast<uint8_t>(~(bit | kMark));
    for (int32_t i = 0; i < height * width; ++i)
      if (flags[i] & kMark) flags[i] &= keep;
  }
  return marked;
}

}  // namespace

void spoof_block_orientation(const uint8_t* image, int32_t height, int32_t width, uint8_t* orientation,
                             uint8_t* coherence, uint8_t* raw_orientation, int32_t block_rows, int32_t block_cols) {
  for (int32_t by = 0; by < block_rows; ++by)
    for (int32_t bx = 0; bx < block_cols; ++bx) {
      const int32_t i = by * block_cols + bx;
      if (!analyse_block(image, height, width, by, bx, &coherence[i], &raw_orientation[i])) {
        coherence[i] = 0;
        raw_orientation[i] = 0;
      }
    }
  // The doubled angles of the neighbourhood, weighed by their (unsmoothed)
  // coherence.
  for (int32_t by = 0; by < block_rows; ++by)
    for (int32_t bx = 0; bx < block_cols; ++bx) {
      const int32_t i = by * block_cols + bx;
      if (raw_orientation[i] == 0) {
        orientation[i] = 0;
        continue;
      }
      int32_t sx = 0, sy = 0;
      for (int32_t ny = by - 1; ny <= by + 1; ++ny)
        for (int32_t nx = bx - 1; nx <= bx + 1; ++nx) {
          if (ny < 0 || ny >= block_rows || nx < 0 || nx >= block_cols) continue;
          const int32_t q = raw_orientation[ny * block_cols + nx];
          if (q == 0) continue;
          const int32_t weight = coherence[ny * block_cols + nx];
          // Doubling makes 1 and 179 degrees reinforce rather than cancel; each neighbour weighs
          // by its unsmoothed coherence.
          sx += imath_cos_deg(2 * q) * weight;
          sy += imath_sin_deg(2 * q) * weight;
        }
      const int32_t o = imath_atan2_deg(sx, sy) >> 1;
      // Halving gives 0..180; 0 becomes 180 so 0 keeps meaning no orientation.
      orientation[i] = static_cast<uint8_t>(o == 0 ? 180 : o);
    }
  if (block_rows > 2 && block_cols > 2) spoof_smooth_121(coherence, block_rows, block_cols);
}

uint8_t spoof_label_find(uint8_t label, uint8_t* parent) {
  // Points every label on the path straight at the root.
  if (parent[label] == label) return label;
  parent[label] = spoof_label_find(parent[label], parent);
  return parent[label];
}

// Labels 4-connected nonzero blocks in raster order from their left and upper neighbours, merging
// trees by level. Seeds past SPOOF_MAX_LABELS become 0. The final pass stores each label's root,
// not necessarily the region's smallest label.
void spoof_label_regions(uint8_t* mask, int32_t block_rows, int32_t block_cols) {
  uint8_t parent[SPOOF_MAX_LABELS + 1] = {};
  uint8_t level[SPOOF_MAX_LABELS + 1] = {};
  int32_t next = 1;
  for (int32_t by = 0; by < block_rows; ++by)
    for (int32_t bx = 0; bx < block_cols; ++bx) {
      uint8_t* block = mask + by * block_cols + bx;
      if (*block == 0) continue;
      const uint8_t left = bx > 0 ? block[-1] : 0;
      const uint8_t up = by > 0 ? block[-block_cols] : 0;
      if (left == 0 && up == 0) {
        if (next > SPOOF_MAX_LABELS) {
          *block = 0;
          continue;
        }
        parent[next] = static_cast<uint8_t>(next);
        level[next] = 0;
        *block = static_cast<uint8_t>(next++);
        continue;
      }
      if (left == 0 || up == 0) {
        *block = left ? left : up;
        continue;
      }
      const uint8_t pair[2] = {left, up};
      *block = static_cast<uint8_t>(imath_min_u8(pair, 2));
      if (left == up) continue;
      const uint8_t root_up = spoof_label_find(up, parent);
      const uint8_t root_left = spoof_label_find(left, parent);
      if (level[root_up] < level[root_left]) {
        parent[root_up] = root_left;
      } else {
        parent[root_left] = root_up;
        if (level[root_up] == level[root_left]) level[root_up]++;
      }
    }
  for (int32_t i = 0; i < block_rows * block_cols; ++i)
    if (mask[i]) mask[i] = spoof_label_find(mask[i], parent);
}

void spoof_thin_layer(uint8_t* flags, int32_t height, int32_t width, uint8_t bit) {
  // Sub-passes alternate until a full pair deletes nothing.
  for (;;) {
    const bool first = thin_subpass(flags, height, width, bit, true);
    const bool second = thin_subpass(flags, height, width, bit, false);
    if (!first && !second) return;
  }
}

void spoof_region_mask(uint8_t* orientation, const uint8_t* coherence, uint8_t* mask, int32_t block_rows,
                       int32_t block_cols) {
  const int32_t blocks = block_rows * block_cols;
  for (int32_t i = 0; i < blocks; ++i) mask[i] = orientation[i] != 0 && coherence[i] >= SPOOF_MIN_COHERENCE;
  spoof_label_regions(mask, block_rows, block_cols);

  // The largest region survives; the first label wins a tie.
  const int32_t highest = imath_max_u8(mask, blocks);
  int32_t counts[SPOOF_MAX_LABELS + 1] = {};
  for (int32_t i = 0; i < blocks; ++i) counts[mask[i]]++;
  int32_t winner = 0, largest = 0;
  for (int32_t label = 1; label <= highest; ++label)
    if (counts[label] > largest) {
      largest = counts[label];
      winner = label;
    }
  for (int32_t i = 0; i < blocks; ++i) {
    // With no labelled block, winner stays 0 and every orientation is cleared.
    mask[i] = winner != 0 && mask[i] == winner;
    if (!mask[i]) orientation[i] = 0;
  }
}

void spoof_segment_blocks(uint8_t* image, int32_t height, int32_t width, uint8_t* orientation, uint8_t* coherence,
                          uint8_t* mask, int32_t block_rows, int32_t block_cols) {
  if (height <= 0 || width <= 0) return;
  // Maps that do not cover the image's block grid leave no region.
  if (block_rows < (height + SPOOF_BLOCK - 1) / SPOOF_BLOCK || block_cols < (width + SPOOF_BLOCK - 1) / SPOOF_BLOCK) {
    memset(image, 0, static_cast<size_t>(height) * width);
    return;
  }
  const int32_t blocks = block_rows * block_cols;
  memset(orientation, 0, blocks);
  memset(coherence, 0, blocks);
  memset(mask, 0, blocks);
  // mask receives the raw orientations here; spoof_region_mask then overwrites it with 0/1 region
  // flags and spoof_block_periods with periods.
  spoof_block_orientation(image, height, width, orientation, coherence, mask, block_rows, block_cols);

  spoof_region_mask(orientation, coherence, mask, block_rows, block_cols);

  spoof_block_periods(image, height, width, orientation, mask, block_rows, block_cols);
  spoof_binarise_blocks(image, height, width, orientation, mask, block_rows, block_cols);
  if (height > 2 && width > 2) spoof_smooth_121(image, height, width);

  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      uint8_t& p = image[y * width + x];
      // Border pixels and blocks outside the region get no flags.
      if (y == 0 || x == 0 || y == height - 1 || x == width - 1 ||
          orientation[(y / SPOOF_BLOCK) * block_cols + x / SPOOF_BLOCK] == 0) {
        p = 0;
      } else {
        // Smoothing leaves intermediate values at line edges of the 0/255 image; 128 splits them
        // into bright and dark layers.
        p = p >= 128 ? SPOOF_FLAG_REGION | SPOOF_FLAG_BRIGHT_LINE : SPOOF_FLAG_REGION | SPOOF_FLAG_DARK_LINE;
      }
    }
  // Each call reads and clears only its own bit and kMark, so the layers thin independently.
  spoof_thin_layer(image, height, width, SPOOF_FLAG_DARK_LINE);
  spoof_thin_layer(image, height, width, SPOOF_FLAG_BRIGHT_LINE);
}
