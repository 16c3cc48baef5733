// Block-mask segmentation of the finger area and the small mask helpers.
#include "imk_filters.h"
#include "imk_normalize.h"
#include "lib_memory.h"
#include "qmx_binary.h"
#include "qmx_math.h"

namespace {

// Row-major index of (r, c) in a grid cols wide.
inline size_t at(uint32_t r, uint32_t c, uint32_t cols) { return static_cast<size_t>(r) * cols + c; }

// Start and extent of block i when `spare` leftover lines are spread over
// `count` blocks of `size` (all blocks `size` when spare is 0).
inline void spread_block(uint32_t i, uint32_t size, uint32_t spare, uint32_t count, uint32_t* start,
                         uint32_t* extent) {
  // a and b are the extra lines handed out before blocks i and i+1, so each block starts where the
  // previous one ended. Example: size 4, spare 2, count 4 gives starts 0, 5, 9, 14 with extents 5,
  // 4, 5, 4, ending at 18 = 16 + 2. The tiling ends exactly at the image edge when spare < count,
  // which holds here because an odd block leaves brows/2 spare lines.
  uint32_t a = static_cast<uint32_t>((uint64_t{i} + 1) * spare / count);
  uint32_t b = static_cast<uint32_t>((uint64_t{i} + 2) * spare / count);
  *start = i * size + a;
  *extent = size + b - a;
}

// Edge clean-up: corner blocks need all three neighbours, edge blocks at
// least three of their five.
void clean_edges(uint8_t* mask, uint32_t brows, uint32_t bcols) {
  // Grids under two blocks in either direction are left as they are.
  if (brows < 2 || bcols < 2) return;
  auto fg = [&](uint32_t r, uint32_t c) { return mask[at(r, c, bcols)] != 0; };
  const uint32_t lr = brows - 1, lc = bcols - 1;
  struct Corner {
    uint32_t r, c, nr, nc;
  };
  // Each corner is listed with its inward row nr and column nc.
  const Corner corners[4] = {{0, 0, 1, 1}, {0, lc, 1, lc - 1}, {lr, 0, lr - 1, 1}, {lr, lc, lr - 1, lc - 1}};
  for (const Corner& k : corners) {
    // Changes are made in place, so on a grid two blocks wide a corner cleared first counts as
    // background for the corners tested after it.
    if (fg(k.r, k.c) && !(fg(k.nr, k.c) && fg(k.r, k.nc) && fg(k.nr, k.nc))) mask[at(k.r, k.c, bcols)] = 0;
  }
  for (uint32_t r : {0u, lr}) {
    uint32_t inner = r == 0 ? 1 : lr - 1;
    for (uint32_t c = 1; c + 1 < bcols; ++c) {
      if (!fg(r, c)) continue;
      // Counts the five neighbours along the edge and toward the inside; the block survives only
      // with three or more. Corner results made above are already visible here.
      int n = fg(r, c - 1) + fg(r, c + 1) + fg(inner, c - 1) + fg(inner, c) + fg(inner, c + 1);
      if (n <= 2) mask[at(r, c, bcols)] = 0;
    }
  }
  for (uint32_t c : {0u, lc}) {
    uint32_t inner = c == 0 ? 1 : lc - 1;
    for (uint32_t r = 1; r + 1 < brows; ++r) {
      if (!fg(r, c)) continue;
      int n = fg(r - 1, c) + fg(r + 1, c) + fg(r - 1, inner) + fg(r, inner) + fg(r + 1, inner);
      if (n <= 2) mask[at(r, c, bcols)] = 0;
    }
  }
}

// Labels the region of blocks with mask value `value` around `seed`
// (4- or 8-connected) with `label`; returns its size and, through `sides`,
// the grid sides it touches (bit 0 top, 1 bottom, 2 left, 3 right).
uint32_t flood(const uint8_t* mask, uint32_t brows, uint32_t bcols, uint32_t seed, bool value, bool eight,
               int32_t label, int32_t* labels, uint32_t* queue, uint32_t* sides) {
  // labels must be zero for unvisited blocks, and queue must hold every block. The queue starts at
  // 0, so on return queue[0..size) lists the region's blocks in visit order, which regions relies
  // on.
  uint32_t head = 0, tail = 0, size = 0;
  labels[seed] = label;
  queue[tail++] = seed;
  *sides = 0;
  while (head < tail) {
    uint32_t i = queue[head++];
    ++size;
    uint32_t r = i / bcols, c = i % bcols;
    if (r == 0) *sides |= 1u;
    if (r + 1 == brows) *sides |= 2u;
    if (c == 0) *sides |= 4u;
    if (c + 1 == bcols) *sides |= 8u;
    for (int dr = -1; dr <= 1; ++dr) {
      for (int dc = -1; dc <= 1; ++dc) {
        // 4-connectivity skips the diagonal neighbours.
        if ((dr == 0 && dc == 0) || (!eight && dr != 0 && dc != 0)) continue;
        int64_t nr = static_cast<int64_t>(r) + dr, nc = static_cast<int64_t>(c) + dc;
        if (nr < 0 || nc < 0 || nr >= brows || nc >= bcols) continue;
        uint32_t j = static_cast<uint32_t>(nr) * bcols + static_cast<uint32_t>(nc);
        // Blocks already labelled, or with the other mask value, are not queued, so each block
        // enters the queue once.
        if (labels[j] != 0 || (mask[j] != 0) != value) continue;
        labels[j] = label;
        queue[tail++] = j;
      }
    }
  }
  return size;
}

// Keeps the largest 4-connected foreground region (the first of equal ones
// in row-major order), then fills every 8-connected background region that
// touches at most one side of the grid.
void regions(uint8_t* mask, uint32_t brows, uint32_t bcols, int32_t* labels, uint32_t* queue) {
  // labels and queue each need nb entries.
  uint32_t nb = brows * bcols;
  memset(labels, 0, nb * sizeof(int32_t));
  int32_t next = 1, best = 0;
  uint32_t best_size = 0, sides;
  for (uint32_t i = 0; i < nb; ++i) {
    if (mask[i] == 0 || labels[i] != 0) continue;
    uint32_t size = flood(mask, brows, bcols, i, true, false, next, labels, queue, &sides);
    // The strict comparison keeps the first of equal-sized regions. If there is no foreground,
    // best stays 0 and the mask is already empty.
    if (size > best_size) {
      best_size = size;
      best = next;
    }
    ++next;
  }
  for (uint32_t i = 0; i < nb; ++i) {
    if (mask[i] != 0 && labels[i] != best) mask[i] = 0;
  }
  // Labels are cleared so the background pass starts fresh. Every background region gets label 1,
  // and being nonzero that still marks it as visited.
  memset(labels, 0, nb * sizeof(int32_t));
  for (uint32_t i = 0; i < nb; ++i) {
    if (mask[i] != 0 || labels[i] != 0) continue;
    uint32_t size = flood(mask, brows, bcols, i, false, true, 1, labels, queue, &sides);
    // A background region touching no grid side (a hole) or one side (a notch) is filled from the
    // queue flood just left. One touching two or more sides stays background.
    if (__builtin_popcount(sides) <= 1) {
      for (uint32_t k = 0; k < size; ++k) mask[queue[k]] = 1;
    }
  }
}

}  // namespace

extern "C" {

int imk_segment_image_scale(const uint8_t* image, uint32_t rows, uint32_t cols, uint32_t brows, uint32_t bcols,
                            uint32_t block, uint8_t* mask, uint32_t scale) {
  // The image must be exactly brows*block by bcols*block pixels.
  if (block == 0 || brows == 0 || bcols == 0 || static_cast<uint64_t>(brows) * block != rows ||
      static_cast<uint64_t>(bcols) * block != cols) {
    return LIB_ERR_BAD_SIZE;
  }
  uint32_t wr = rows, wc = cols, s = block;
  // scale 1 works on the half-size image with half blocks; any other value uses the full image.
  // Block 1 at scale 1 gives s 0 and is rejected.
  if (scale == 1) {
    wr = rows / 2;
    wc = cols / 2;
    s = block / 2;
  }
  if (s == 0) return LIB_ERR_BAD_SIZE;
  size_t np = static_cast<size_t>(wr) * wc;
  size_t nb = static_cast<size_t>(brows) * bcols;
  uint8_t* work = static_cast<uint8_t*>(malloc(np));
  int8_t* gx = static_cast<int8_t*>(malloc(np));
  int8_t* gy = static_cast<int8_t*>(malloc(np));
  uint8_t* stats = static_cast<uint8_t*>(malloc(2 * nb));
  int32_t* walk = static_cast<int32_t*>(malloc(2 * nb * sizeof(int32_t)));
  // The mask is built here and reaches the caller only when every step had
  // its memory.
  uint8_t* draft = static_cast<uint8_t*>(malloc(nb ? nb : 1));
  // If any buffer is missing, LIB_ERR_NO_MEMORY is returned before mask is written.
  if (lib_memory_check(work, gx, gy, stats, walk, draft, nullptr, 6) != 0) return LIB_ERR_NO_MEMORY;
  uint8_t* means = stats;
  uint8_t* energy = stats + nb;
  int rc = LIB_OK;
  if (scale == 1) {
    // The halved image is rows/2 by cols/2, which matches wr and wc.
    rc = imk_scale_down_bilinear_2_uint8(image, rows, cols, work);
  } else {
    memcpy(work, image, np);
  }
  if (rc == LIB_OK) {
    imk_normalize_image_simple(work, wr, wc, 127, 80, work);
    imk_sobel_2(work, wr, wc, gx, gy);
    // An odd block leaves spare lines in the halved image; they are spread
    // over the blocks so that the blocks still tile it.
    uint32_t spare_r = wr - brows * s, spare_c = wc - bcols * s;
    for (uint32_t bi = 0; bi < brows; ++bi) {
      uint32_t r0, nr;
      spread_block(bi, s, spare_r, brows, &r0, &nr);
      for (uint32_t bj = 0; bj < bcols; ++bj) {
        uint32_t c0, nc;
        spread_block(bj, s, spare_c, bcols, &c0, &nc);
        uint64_t sum = 0, grad = 0;
        for (uint32_t r = r0; r < r0 + nr; ++r) {
          for (uint32_t c = c0; c < c0 + nc; ++c) {
            size_t i = at(r, c, wc);
            sum += work[i];
            int32_t x = gx[i], y = gy[i];
            // qmx_sqrt16_ of each pixel's squared gradient length is summed over the block.
            grad += qmx_sqrt16_(static_cast<uint32_t>(x * x + y * y));
          }
        }
        uint64_t pixels = uint64_t{nr} * nc;
        // Energy is 8 times the block average, capped at 255. An average of 20 gives 160; 40 gives
        // 320, which caps to 255.
        uint64_t e = grad * 8 / pixels;
        means[at(bi, bj, bcols)] = static_cast<uint8_t>(sum / pixels);
        energy[at(bi, bj, bcols)] = static_cast<uint8_t>(e > 255 ? 255 : e);
      }
    }
    uint8_t o = imk_histogram_threshold(means, brows, bcols, 128);
    // The energy threshold is capped at 128, so blocks above 128 always pass the energy test.
    uint32_t e = imk_histogram_threshold(energy, brows, bcols, 64);
    if (e > 128) e = 128;
    // Dark or textured blocks are finger.
    for (size_t i = 0; i < nb; ++i) draft[i] = means[i] < o || energy[i] > e ? 1 : 0;
    qmx_binary_despeckle(draft, brows, bcols, draft);
    clean_edges(draft, brows, bcols);
    // The first nb int32 of walk hold labels, and the second nb are reused as the uint32 queue.
    regions(draft, brows, bcols, walk, reinterpret_cast<uint32_t*>(walk + nb));
    rc = qmx_binary_open(draft, brows, bcols, draft);
    if (rc == LIB_OK) rc = qmx_binary_smooth(draft, brows, bcols, draft);
    // mask is written only when opening and smoothing both succeed.
    if (rc == LIB_OK) memcpy(mask, draft, nb);
  }
  // Every buffer is freed on both the success and the failure paths that follow allocation.
  free(draft);
  free(work);
  free(gx);
  free(gy);
  free(stats);
  free(walk);
  return rc;
}

// Always takes the half-size path.
int imk_segment_image(const uint8_t* image, uint32_t rows, uint32_t cols, uint32_t brows, uint32_t bcols,
                      uint32_t block, uint8_t* mask) {
  return imk_segment_image_scale(image, rows, cols, brows, bcols, block, mask, 1);
}

// Averages the block indices of foreground blocks and maps them to the pixel centre of a block.
// Example: blocks in rows 2 and 3 with block 16 give 8 + 16*5/2 = 48. An empty mask gives the
// image centre.
void imk_mask_centroid(const uint8_t* mask, uint32_t brows, uint32_t bcols, uint32_t block, uint32_t rows,
                       uint32_t cols, uint32_t* row, uint32_t* col) {
  uint64_t sr = 0, sc = 0, n = 0;
  for (uint32_t r = 0; r < brows; ++r) {
    for (uint32_t c = 0; c < bcols; ++c) {
      if (mask[at(r, c, bcols)] == 0) continue;
      sr += r;
      sc += c;
      ++n;
    }
  }
  if (n == 0) {
    *row = rows / 2;
    *col = cols / 2;
    return;
  }
  *row = static_cast<uint32_t>(block / 2 + block * sr / n);
  *col = static_cast<uint32_t>(block / 2 + block * sc / n);
}

// Pixels of foreground blocks are copied and pixels of background blocks become 255. Blocks are
// clipped to rows and cols, and pixels outside the block grid are not written.
void imk_mask_image_blocks(const uint8_t* mask, uint32_t brows, uint32_t bcols, uint32_t block, const uint8_t* src,
                           uint32_t rows, uint32_t cols, uint8_t* dst) {
  for (uint32_t bi = 0; bi < brows; ++bi) {
    for (uint32_t bj = 0; bj < bcols; ++bj) {
      bool fg = mask[at(bi, bj, bcols)] != 0;
      uint64_t c0 = uint64_t{bj} * block;
      if (c0 >= cols) continue;
      uint64_t width = std::min<uint64_t>(block, cols - c0);
      for (uint64_t r = uint64_t{bi} * block; r < uint64_t{bi + 1} * block && r < rows; ++r) {
        size_t i = static_cast<size_t>(r * cols + c0);
        if (fg) memcpy(dst + i, src + i, width);
        else memset(dst + i, 255, width);
      }
    }
  }
}

void imk_mask_mark_border(uint8_t* mask, uint32_t brows, uint32_t bcols) {
  for (uint32_t r = 0; r < brows; ++r) {
    for (uint32_t c = 0; c < bcols; ++c) {
      uint8_t& v = mask[at(r, c, bcols)];
      if (v == 0) continue;
      bool edge = r == 0 || c == 0 || r + 1 == brows || c + 1 == bcols;
      // Short-circuiting on edge keeps the neighbour indices inside the grid. Marking only sets
      // bit 1, so a marked block stays nonzero for the tests after it.
      if (edge || mask[at(r - 1, c, bcols)] == 0 || mask[at(r + 1, c, bcols)] == 0 || mask[at(r, c - 1, bcols)] == 0 ||
          mask[at(r, c + 1, bcols)] == 0) {
        v = static_cast<uint8_t>(v | 2);
      }
    }
  }
}

// A foreground block counts only when flag bit 2 is set and it lies on the grid edge or has a
// background 4-neighbour. A background block counts only when bit 4 is set and it has a foreground
// neighbour inside the grid; the grid edge does not count for it. Positions outside the grid give
// 0.
int imk_mask_is_border_block(const uint8_t* mask, uint32_t brows, uint32_t bcols, uint32_t row, uint32_t col,
                             uint32_t flags) {
  if (row >= brows || col >= bcols) return 0;
  bool fg = mask[at(row, col, bcols)] != 0;
  const int dr[4] = {-1, 1, 0, 0}, dc[4] = {0, 0, -1, 1};
  if (fg) {
    if ((flags & 2) == 0) return 0;
    for (int k = 0; k < 4; ++k) {
      int64_t r = static_cast<int64_t>(row) + dr[k], c = static_cast<int64_t>(col) + dc[k];
      if (r < 0 || c < 0 || r >= brows || c >= bcols) return 1;
      if (mask[at(static_cast<uint32_t>(r), static_cast<uint32_t>(c), bcols)] == 0) return 1;
    }
    return 0;
  }
  if ((flags & 4) == 0) return 0;
  for (int k = 0; k < 4; ++k) {
    int64_t r = static_cast<int64_t>(row) + dr[k], c = static_cast<int64_t>(col) + dc[k];
    if (r < 0 || c < 0 || r >= brows || c >= bcols) continue;
    if (mask[at(static_cast<uint32_t>(r), static_cast<uint32_t>(c), bcols)] != 0) return 1;
  }
  return 0;
}

}  // extern "C"
