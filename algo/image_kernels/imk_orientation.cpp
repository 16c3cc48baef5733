// Ridge orientation, reliability and coherence from block gradient moments,
// and the repair operations of orientation fields.
#include "imk_orientation.h"

#include "imk_filters.h"
#include "lib_memory.h"
#include "qmx_math.h"

// Turns a grey image into per-block ridge orientation, reliability and coherence maps, and repairs
// direction fields made of direction, quality and weight bytes. Both map builders start from
// imk_compute_gradients, which Sobel-filters the image (blurred first at scale 1) and averages
// gx*gy, gx^2 and gy^2 per block; clarity turns those moments into a 0..255 score. Orientation
// works on the doubled angle as an int16 vector, smooths it in two passes gated by
// bro_smooth_thresholds, then halves it into 64..191. The repair functions share
// weighted_neighbourhood, which averages doubled directions as vectors over a 3x3 window rather
// than as plain numbers.
extern "C" const uint8_t bro_smooth_thresholds[2] = {255, 95};

namespace {

// Row-major index; the row is widened to size_t before the multiply so a large image cannot wrap a
// 32-bit product.
inline size_t at(uint32_t r, uint32_t c, uint32_t cols) { return static_cast<size_t>(r) * cols + c; }

constexpr uint32_t kMaxBlock = 181;  // 181^2 pixels still fit the signed 16-bit block counter

// Accepts the grid only when the block is 1..kMaxBlock and down*block rows and across*block
// columns lie inside the image; the products are taken in 64 bits so an oversized count cannot
// wrap into range.
bool blocks_fit(uint32_t rows, uint32_t cols, uint32_t down, uint32_t across, uint32_t block) {
  return block > 0 && block <= kMaxBlock && static_cast<uint64_t>(down) * block <= rows &&
         static_cast<uint64_t>(across) * block <= cols;
}

// Clarity of a block from its moments: 255 * |(Gxx - Gyy, 2 Gxy)| / (Gxx +
// Gyy). Rounding of the root and of the block means can push the quotient
// to 256, which a byte cannot hold.
inline uint8_t clarity(int64_t g, int64_t e, int64_t h) {
  // Squared length of the vector (Gxx - Gyy, 2 Gxy), capped just below 2^30 so the cast to
  // uint32_t is exact. Example: e = 300, h = 400 give 250000 and root 500; with g = 600 the
  // clarity is 255 * 500 / 600 = 212. Callers pass g > 0 only, so the division never sees zero.
  int64_t square = e * e + h * h;
  uint32_t root = qmx_sqrt_(static_cast<uint32_t>(square < (1 << 30) ? square : (1 << 30) - 1));
  int64_t r = 255 * static_cast<int64_t>(root) / g;
  return static_cast<uint8_t>(r > 255 ? 255 : r);
}

// Block gradient moments: the means of gx*gy, gx^2 and gy^2 over the pixels
// of each block with a gradient (gx^2 + gy^2 > 255), and their count. Next to
// a background block the facing row or column of the block is left out.
int imk_compute_gradients(const uint8_t* src, uint32_t rows, uint32_t cols, const uint8_t* mask, uint32_t down,
                          uint32_t across, uint32_t block, int32_t* gxy, uint32_t* gxx, uint32_t* gyy,
                          int16_t* count, uint32_t scale) {
  size_t np = static_cast<size_t>(rows) * cols;
  size_t nb = static_cast<size_t>(down) * across;
  // At least one byte is requested, so malloc(0), which may return null, is never asked for and an
  // empty image is not taken for a memory failure.
  uint8_t* copy = static_cast<uint8_t*>(malloc(np ? np : 1));
  int8_t* gx = static_cast<int8_t*>(malloc(np ? np : 1));
  int8_t* gy = static_cast<int8_t*>(malloc(np ? np : 1));
  if (lib_memory_check(copy, gx, gy, nullptr, nullptr, nullptr, nullptr, 3) != 0) return LIB_ERR_NO_MEMORY;
  memcpy(copy, src, np);
  // Only scale 1 smooths the copy in place before differentiation; at other scales the Sobel
  // filter sees the image as given. A failed blur is reported as out of memory after all three
  // buffers are freed.
  if (scale == 1 && imk_blur_uint8(copy, rows, cols, copy) != LIB_OK) {
    free(copy);
    free(gx);
    free(gy);
    return LIB_ERR_NO_MEMORY;
  }
  // The copy is released as soon as the int8 gradients exist; from here on only gx and gy are
  // read.
  imk_sobel_2(copy, rows, cols, gx, gy);
  free(copy);
  // Outputs start at zero, so a block without any strong-gradient pixel ends with zero moments and
  // a zero count, which the callers' limit test then rejects.
  memset(gxy, 0, nb * sizeof(int32_t));
  memset(gxx, 0, nb * sizeof(uint32_t));
  memset(gyy, 0, nb * sizeof(uint32_t));
  memset(count, 0, nb * sizeof(int16_t));
  uint8_t* edges = nullptr;
  if (mask != nullptr) {
    // One flag byte per block: 1 drops the top row, 2 the bottom row, 4 the left column and 8 the
    // right column. The mask is read at block resolution, one byte per block.
    edges = static_cast<uint8_t*>(calloc(nb ? nb : 1, 1));
    if (edges == nullptr) {
      free(gx);
      free(gy);
      return LIB_ERR_NO_MEMORY;
    }
    for (uint32_t r = 0; r < down; ++r) {
      for (uint32_t c = 0; c < across; ++c) {
        // Only background blocks mark their four direct neighbours; diagonal neighbours are not
        // marked, and a background block's own pixels are still summed unless its own neighbours
        // flag it.
        if (mask[at(r, c, across)] != 0) continue;
        if (c > 0) edges[at(r, c - 1, across)] |= 8;        // background on its right
        if (c + 1 < across) edges[at(r, c + 1, across)] |= 4;  // on its left
        if (r > 0) edges[at(r - 1, c, across)] |= 2;        // below it
        if (r + 1 < down) edges[at(r + 1, c, across)] |= 1;  // above it
      }
    }
  }
  for (uint32_t br = 0; br < down; ++br) {
    for (uint32_t bc = 0; bc < across; ++bc) {
      size_t b = at(br, bc, across);
      uint8_t f = edges ? edges[b] : 0;
      // The pixel window shrinks by one row or column per flag. Example: block 16, br = 2 and
      // flags 1|2 give rows 33 to 46 instead of 32 to 47.
      uint32_t r0 = br * block + ((f & 1) ? 1 : 0), r1 = (br + 1) * block - ((f & 2) ? 1 : 0);
      uint32_t c0 = bc * block + ((f & 4) ? 1 : 0), c1 = (bc + 1) * block - ((f & 8) ? 1 : 0);
      int64_t sxy = 0, sxx = 0, syy = 0, n = 0;
      for (uint32_t r = r0; r < r1; ++r) {
        for (uint32_t c = c0; c < c1; ++c) {
          int32_t x = gx[at(r, c, cols)], y = gy[at(r, c, cols)];
          // Pixels with gx^2 + gy^2 of 255 or less count as flat and are left out: gx = 10, gy =
          // 12 (244) is skipped, gx = 12, gy = 11 (265) counts.
          if (x * x + y * y <= 255) continue;
          sxy += x * y;
          sxx += x * x;
          syy += y * y;
          ++n;
        }
      }
      if (n > 0) {
        // Integer means; the division truncates toward zero, so a negative gxy sum rounds up.
        // Blocks with n = 0 keep the zeros set above.
        gxy[b] = static_cast<int32_t>(sxy / n);
        gxx[b] = static_cast<uint32_t>(sxx / n);
        gyy[b] = static_cast<uint32_t>(syy / n);
      }
      // n is at most block^2, which kMaxBlock keeps within int16_t.
      count[b] = static_cast<int16_t>(n);
    }
  }
  free(edges);
  free(gx);
  free(gy);
  return LIB_OK;
}

// Kernel- and weight-weighted sums of quality and doubled-direction vectors
// over the in-grid 3x3 neighbourhood of a cell of a direction field.
struct Neighbourhood {
  uint16_t weight;  // sum of kernel x weight (a 16-bit value)
  // Quality and the cos/sin of the doubled direction are summed with kernel times weight, while
  // kernel adds up the kernel values alone so callers can divide the weight sum by it.
  int32_t quality, cos, sin, kernel;

  // Callers call this only when weight is non-zero; the result is the kernel-and-weight-weighted
  // mean quality.
  uint8_t mean_quality() const { return static_cast<uint8_t>(static_cast<uint32_t>(quality) / weight); }
  // Averages the doubled-direction vectors, takes their angle, halves it and masks it to 0..127,
  // so directions near 127 and near 0 are averaged as vectors instead of being pulled toward the
  // middle of the range.
  uint8_t mean_direction() const { return static_cast<uint8_t>((qmx_atan2_(sin / weight, cos / weight) >> 1) & 127); }
};

// kernel(same_row, same_col) gives each window cell its integer weight; the window is clipped to
// the grid, so edge and corner cells see fewer neighbours and smaller sums.
template <class Kernel>
Neighbourhood weighted_neighbourhood(const uint8_t* direction, const uint8_t* quality, const uint8_t* weight,
                                     uint32_t rows, uint32_t cols, uint32_t r, uint32_t c, Kernel kernel) {
  int32_t w = 0, q = 0, sc = 0, ss = 0, kk = 0;
  for (uint32_t y = r > 0 ? r - 1 : 0; y <= r + 1 && y < rows; ++y) {
    for (uint32_t x = c > 0 ? c - 1 : 0; x <= c + 1 && x < cols; ++x) {
      int32_t k = kernel(y == r, x == c);
      // A zero kernel entry is skipped outright, so it adds to neither the weight sum nor kk.
      if (k == 0) continue;
      size_t j = at(y, x, cols);
      // A neighbour of weight 0 contributes nothing to the weighted sums, but its kernel value
      // still counts in kk.
      int32_t kw = k * weight[j];
      w += kw;
      q += kw * quality[j];
      sc += kw * qmx_cos_(2 * direction[j]);
      ss += kw * qmx_sin_(2 * direction[j]);
      kk += k;
    }
  }
  // The weight sum is narrowed to 16 bits; the two kernels used here sum to at most 16, so with
  // byte weights it stays at most 16 * 255 = 4080.
  return {static_cast<uint16_t>(w), q, sc, ss, kk};
}

}  // namespace

extern "C" {

// Fills orientation (64..191), reliability and, when given, raw_angle with one byte per block. A
// block whose clarity is under 128 takes its angle and clarity from the averaged moments of its
// clipped 3x3 neighbourhood, background blocks get a zero vector, and the orientation vectors are
// smoothed before the angle is halved. The grid must fit the image, else LIB_ERR_BAD_SIZE; mask,
// when given, has one byte per block.
int imk_ridge_orientations_scale(const uint8_t* src, uint32_t rows, uint32_t cols, const uint8_t* mask,
                                 uint8_t* orientation, uint8_t* reliability, uint32_t blocks_down,
                                 uint32_t blocks_across, uint32_t block, uint8_t* raw_angle, uint32_t scale) {
  if (!blocks_fit(rows, cols, blocks_down, blocks_across, block)) return LIB_ERR_BAD_SIZE;
  const uint32_t down = blocks_down, across = blocks_across;
  size_t nb = static_cast<size_t>(down) * across;
  size_t alloc = nb ? nb : 1;
  int16_t* count = static_cast<int16_t*>(malloc(alloc * sizeof(int16_t)));
  int16_t* vc = static_cast<int16_t*>(malloc(alloc * sizeof(int16_t)));
  int16_t* vs = static_cast<int16_t*>(malloc(alloc * sizeof(int16_t)));
  int32_t* gxy = static_cast<int32_t*>(malloc(alloc * sizeof(int32_t)));
  uint32_t* gxx = static_cast<uint32_t*>(malloc(alloc * sizeof(uint32_t)));
  uint32_t* gyy = static_cast<uint32_t*>(malloc(alloc * sizeof(uint32_t)));
  // The six working arrays come first; lib_memory_check releases all of them on failure.
  if (lib_memory_check(count, vc, vs, gxy, gxx, gyy, nullptr, 6) != 0) return LIB_ERR_NO_MEMORY;
  // Everything else is taken now as well: the maps are built in scratch and
  // reach the caller only after the last step that can run out of memory,
  // so a 9 leaves the caller's maps as they were.
  int16_t* tc = static_cast<int16_t*>(malloc(alloc * sizeof(int16_t)));
  int16_t* ts = static_cast<int16_t*>(malloc(alloc * sizeof(int16_t)));
  uint8_t* rel = static_cast<uint8_t*>(malloc(alloc));
  uint8_t* rel_map = static_cast<uint8_t*>(malloc(alloc));
  uint8_t* angle_map = static_cast<uint8_t*>(malloc(alloc));
  // lib_memory_check releases the whole group when one is missing.
  const bool scratch = lib_memory_check(tc, ts, rel, rel_map, angle_map, nullptr, nullptr, 5) == 0;
  // Scratch that failed its check has already been released by lib_memory_check, which is why the
  // cleanup below frees the scratch only when it was obtained.
  int rc = scratch ? imk_compute_gradients(src, rows, cols, mask, down, across, block, gxy, gxx, gyy, count, scale)
                   : LIB_ERR_NO_MEMORY;
  if (rc != LIB_OK) {
    for (void* p : {static_cast<void*>(count), static_cast<void*>(vc), static_cast<void*>(vs),
                    static_cast<void*>(gxy), static_cast<void*>(gxx), static_cast<void*>(gyy)}) {
      free(p);
    }
    if (scratch) {
      for (void* p : {static_cast<void*>(tc), static_cast<void*>(ts), static_cast<void*>(rel),
                      static_cast<void*>(rel_map), static_cast<void*>(angle_map)}) {
        free(p);
      }
    }
    return rc;
  }
  // Minimum number of strong-gradient pixels: more than 5% of the block. Example: block 16 gives 5
  // * 256 / 100 = 12, so at least 13 pixels are needed; 5 * 181^2 still fits 32 bits.
  const int64_t limit = static_cast<int64_t>(5u * block * block / 100);
  for (uint32_t br = 0; br < down; ++br) {
    for (uint32_t bc = 0; bc < across; ++bc) {
      size_t b = at(br, bc, across);
      // Background blocks get a zero vector, so they add nothing to their neighbours' smoothing
      // sums, and zero reliability and raw angle.
      if (mask != nullptr && mask[b] == 0) {
        vc[b] = vs[b] = 0;
        rel_map[b] = 0;
        angle_map[b] = 0;
        continue;
      }
      // g is the total gradient energy, (e, h) the doubled-angle vector whose length clarity
      // compares with g.
      int64_t g = int64_t{gxx[b]} + gyy[b];
      int64_t e = int64_t{gxx[b]} - gyy[b];
      int64_t h = 2 * int64_t{gxy[b]};
      uint8_t block_rel = 0;
      // Too few strong pixels or no energy leave reliability at 0, while the angle below is still
      // taken from this block's own moments.
      if (g > 0 && count[b] > limit) {
        block_rel = clarity(g, e, h);
        if (block_rel < 128) {
          // A weak block borrows the moments of its neighbourhood.
          int64_t sxx = 0, syy = 0, sxy = 0, k = 0;
          // The window is clipped at the grid edges and includes the block itself and any
          // background blocks; k is 4 at a corner, 6 on an edge and 9 inside, so it is never zero.
          for (uint32_t r = br > 0 ? br - 1 : 0; r <= br + 1 && r < down; ++r) {
            for (uint32_t c = bc > 0 ? bc - 1 : 0; c <= bc + 1 && c < across; ++c) {
              sxx += gxx[at(r, c, across)];
              syy += gyy[at(r, c, across)];
              sxy += gxy[at(r, c, across)];
              ++k;
            }
          }
          // The averaged moments replace g, e and h, so the angle taken below comes from the
          // neighbourhood too, and the new clarity may be lower than the block's own.
          int64_t mxx = sxx / k, myy = syy / k, mxy = sxy / k;
          g = mxx + myy;
          e = mxx - myy;
          h = 2 * mxy;
          block_rel = g > 0 ? clarity(g, e, h) : 0;
        }
      }
      rel_map[b] = block_rel;
      // Angle of (Gxx - Gyy, 2 Gxy), the doubled gradient direction, so gradients of opposite sign
      // give the same value.
      uint8_t j = qmx_atan2_(static_cast<int32_t>(h), static_cast<int32_t>(e));
      angle_map[b] = j;
      // The angle becomes an int16 unit vector, turned by 128, so that smoothing averages vectors
      // and never jumps at the angle's wrap.
      vc[b] = qmx_cos_(j - 128);
      vs[b] = qmx_sin_(j - 128);
    }
  }
  // The moments are not needed any more; freeing them before the blurs lowers peak memory.
  free(count);
  free(gxy);
  free(gxx);
  free(gyy);
  // rel is the copy that gates the smoothing and is blurred after pass 0; rel_map stays unblurred
  // for the reliability output.
  memcpy(rel, rel_map, nb);
  // Pass 0 smooths every block, pass 1 again the blocks whose blurred
  // reliability stays low.
  for (int pass = 0; pass < 2 && rc == LIB_OK; ++pass) {
    // Both components are blurred into tc and ts and copied back per block only where the gate
    // allows, so other blocks keep their vectors.
    rc = imk_blur_int16(vc, down, across, tc);
    if (rc == LIB_OK) rc = imk_blur_int16(vs, down, across, ts);
    if (rc != LIB_OK) break;
    for (size_t b = 0; b < nb; ++b) {
      // With thresholds 255 and 95, pass 0 replaces every block (a byte is never above 255) and
      // pass 1 only blocks whose blurred reliability is 95 or less.
      if (rel[b] <= bro_smooth_thresholds[pass]) {
        vc[b] = tc[b];
        vs[b] = ts[b];
      }
    }
    // Blurring rel after pass 0 makes pass 1 judge each block by its neighbourhood's reliability.
    if (pass == 0) rc = imk_blur_uint8(rel, down, across, rel);
  }
  // The reported reliability is the blur of the per-block clarity, not of the smoothing gate.
  if (rc == LIB_OK) rc = imk_blur_uint8(rel_map, down, across, reliability);
  if (rc == LIB_OK) {
    for (size_t b = 0; b < nb; ++b) {
      uint8_t a = qmx_atan2_(vs[b], vc[b]);
      // Halving the smoothed doubled angle gives 0..127, shifted by 64. Example: a = 200 gives 100
      // + 64 = 164, a = 0 gives 64.
      orientation[b] = static_cast<uint8_t>(((a >> 1) & 127) + 64);
    }
    // raw_angle receives the unsmoothed doubled angle, zero for background blocks.
    if (raw_angle) memcpy(raw_angle, angle_map, nb);
  }
  free(vc);
  free(vs);
  free(tc);
  free(ts);
  free(rel);
  free(rel_map);
  free(angle_map);
  return rc;
}

// Scale 1: the image is blurred before the Sobel filter.
int imk_ridge_orientations(const uint8_t* src, uint32_t rows, uint32_t cols, const uint8_t* mask,
                           uint8_t* orientation, uint8_t* reliability, uint32_t blocks_down, uint32_t blocks_across,
                           uint32_t block, uint8_t* raw_angle) {
  return imk_ridge_orientations_scale(src, rows, cols, mask, orientation, reliability, blocks_down, blocks_across,
                                      block, raw_angle, 1);
}

// Per-block clarity without neighbourhood borrowing or vector smoothing, blurred into coherence.
// The mask only trims block edges next to background inside imk_compute_gradients; background
// blocks are not forced to zero here.
int imk_ridge_orientation_coherence_scale(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* coherence,
                                          const uint8_t* mask, uint32_t blocks_down, uint32_t blocks_across,
                                          uint32_t block, uint32_t scale) {
  if (!blocks_fit(rows, cols, blocks_down, blocks_across, block)) return LIB_ERR_BAD_SIZE;
  size_t nb = static_cast<size_t>(blocks_down) * blocks_across;
  size_t alloc = nb ? nb : 1;
  int16_t* count = static_cast<int16_t*>(malloc(alloc * sizeof(int16_t)));
  int32_t* gxy = static_cast<int32_t*>(malloc(alloc * sizeof(int32_t)));
  uint32_t* gxx = static_cast<uint32_t*>(malloc(alloc * sizeof(uint32_t)));
  uint32_t* gyy = static_cast<uint32_t*>(malloc(alloc * sizeof(uint32_t)));
  // The unblurred map; the blur writes the caller's map only when it has its
  // own scratch, so a 9 leaves that map as it was.
  uint8_t* raw = static_cast<uint8_t*>(malloc(alloc));
  if (lib_memory_check(count, gxy, gxx, gyy, raw, nullptr, nullptr, 5) != 0) return LIB_ERR_NO_MEMORY;
  int rc = imk_compute_gradients(src, rows, cols, mask, blocks_down, blocks_across, block, gxy, gxx, gyy, count,
                                 scale);
  if (rc == LIB_OK) {
    const int64_t limit = static_cast<int64_t>(5u * block * block / 100);
    for (size_t b = 0; b < nb; ++b) {
      int64_t g = int64_t{gxx[b]} + gyy[b];
      // Blocks with no energy or too few strong pixels score 0, under the same 5% limit as the
      // orientation.
      raw[b] = g > 0 && count[b] > limit ? clarity(g, int64_t{gxx[b]} - gyy[b], 2 * int64_t{gxy[b]}) : 0;
    }
    // Only this blur writes the caller's map.
    rc = imk_blur_uint8(raw, blocks_down, blocks_across, coherence);
  }
  free(count);
  free(gxy);
  free(gxx);
  free(gyy);
  free(raw);
  return rc;
}

int imk_ridge_orientation_coherence(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* coherence,
                                    const uint8_t* mask, uint32_t blocks_down, uint32_t blocks_across,
                                    uint32_t block) {
  // Scale 1: the image is blurred before the Sobel filter.
  return imk_ridge_orientation_coherence_scale(src, rows, cols, coherence, mask, blocks_down, blocks_across, block,
                                               1);
}

// Enlarges an orientation map in the 64..191 range by factor into dst, which must hold dst_rows *
// dst_cols bytes.
int imk_scale_up_orientation(const uint8_t* orientation, uint32_t rows, uint32_t cols, uint32_t factor, uint8_t* dst,
                             uint32_t dst_rows, uint32_t dst_cols) {
  if (factor == 0) return LIB_ERR_BAD_SIZE;
  size_t n = static_cast<size_t>(rows) * cols;
  uint8_t* doubled = static_cast<uint8_t*>(malloc(n ? n : 1));
  if (doubled == nullptr) return LIB_ERR_NO_MEMORY;
  // The ridge direction doubled to a full turn, so that the interpolation
  // runs the short way round between directions 127 and 0.
  for (size_t i = 0; i < n; ++i) doubled[i] = static_cast<uint8_t>((orientation[i] - 64) * 2);
  imk_scale_up_bilinear_cyclic(doubled, rows, cols, factor, dst, dst_rows, dst_cols);
  size_t m = static_cast<size_t>(dst_rows) * dst_cols;
  // Halving and adding 64 restore the 64..191 range: 254 gives 191 and 0 gives 64.
  for (size_t i = 0; i < m; ++i) dst[i] = static_cast<uint8_t>((dst[i] >> 1) + 64);
  free(doubled);
  return LIB_OK;
}

// Fills every cell whose quality is 0 from its neighbours, pass after pass. Each filled cell gets
// the weighted mean quality and direction of its neighbours and a weight below theirs.
int imk_orientation_replace_null_values(uint8_t* direction, uint8_t* quality, uint8_t* weight, uint32_t rows,
                                        uint32_t cols) {
  size_t n = static_cast<size_t>(rows) * cols;
  uint8_t* start = static_cast<uint8_t*>(malloc(n ? n : 1));
  if (start == nullptr) return LIB_ERR_NO_MEMORY;
  bool filled = true;
  while (filled) {
    filled = false;
    bool nulls_left = false;
    // Weights are read from this snapshot, so a weight just given to a cell does not count yet in
    // this pass, although that cell's new quality and direction are read in place by later cells.
    memcpy(start, weight, n);
    for (uint32_t r = 0; r < rows; ++r) {
      for (uint32_t c = 0; c < cols; ++c) {
        size_t i = at(r, c, cols);
        if (quality[i] != 0) continue;
        // The cell itself does not take part; direct neighbours count twice.
        Neighbourhood s = weighted_neighbourhood(direction, quality, start, rows, cols, r, c,
                                                 [](bool same_row, bool same_col) {
                                                   return same_row && same_col ? 0 : (same_row || same_col ? 2 : 1);
                                                 });
        // A cell whose neighbours all weigh 0 stays null and is tried again on the next pass.
        if (s.weight != 0) {
          quality[i] = s.mean_quality();
          direction[i] = s.mean_direction();
          // The divisor is the kernel sum plus 4, so a filled cell weighs less than its
          // neighbours. Example: eight inner neighbours of weight 100 give 1200 / (12 + 4) = 75;
          // at a corner, three of weight 100 give 500 / (5 + 4) = 55.
          weight[i] = static_cast<uint8_t>(s.weight / (s.kernel + 4));
          // Only a non-zero result counts as progress; a mean of zero qualities leaves the cell
          // null.
          filled = filled || quality[i] != 0;
        }
        nulls_left = nulls_left || quality[i] == 0;
      }
    }
    // The loop ends when no null is left or a pass filled nothing, so it cannot spin: every
    // further pass turns at least one null cell non-zero, and non-null cells are never revisited.
    filled = filled && nulls_left;
  }
  free(start);
  return LIB_OK;
}

// Reads only the input field and writes a copy, so a replacement does not spread to neighbours
// within one call; corners never change.
int imk_orientation_replace_perpendicular_orientations(uint8_t* direction, const uint8_t* /*unused*/, uint32_t rows,
                                                       uint32_t cols) {
  size_t n = static_cast<size_t>(rows) * cols;
  uint8_t* out = static_cast<uint8_t*>(malloc(n ? n : 1));
  if (out == nullptr) return LIB_ERR_NO_MEMORY;
  memcpy(out, direction, n);
  auto d = [&](uint32_t r, uint32_t c) { return direction[at(r, c, cols)]; };
  // The pair (a, b) of opposite neighbours replaces cell (r, c) when the two
  // agree and their average is far from the cell.
  auto pair = [&](uint32_t r, uint32_t c, uint8_t a, uint8_t b) {
    if (qmx_direction_difference(a, b) > 16) return;
    uint8_t avg = qmx_direction_average(a, b);
    // For an inner cell both pairs may apply; the vertical pair is tried second, so its average
    // wins.
    if (qmx_direction_difference(avg, d(r, c)) > 20) out[at(r, c, cols)] = avg;
  };
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      bool top_or_bottom = r == 0 || r + 1 == rows;
      bool side = c == 0 || c + 1 == cols;
      if (top_or_bottom && side) continue;  // corners stay
      if (top_or_bottom) {
        // Top and bottom rows have only left and right neighbours to compare; c is neither first
        // nor last here, so both exist.
        pair(r, c, d(r, c - 1), d(r, c + 1));
      } else if (side) {
        if (rows >= 3) pair(r, c, d(r - 1, c), d(r + 1, c));
      } else {
        pair(r, c, d(r, c - 1), d(r, c + 1));
        pair(r, c, d(r - 1, c), d(r + 1, c));
      }
    }
  }
  memcpy(direction, out, n);
  free(out);
  return LIB_OK;
}

// Smooths direction, quality and weight at each masked cell of non-zero quality with a 1-2-1
// kernel in both directions. All reads come from the unchanged inputs and results go to copies, so
// each cell is averaged from the original field; mask has one byte per cell and is required.
int imk_orientation_blur_weighted(uint8_t* direction, uint8_t* quality, uint8_t* weight, const uint8_t* mask,
                                  uint32_t rows, uint32_t cols) {
  size_t n = static_cast<size_t>(rows) * cols;
  uint8_t* nd = static_cast<uint8_t*>(malloc(n ? n : 1));
  uint8_t* nq = static_cast<uint8_t*>(malloc(n ? n : 1));
  uint8_t* nw = static_cast<uint8_t*>(malloc(n ? n : 1));
  if (lib_memory_check(nd, nq, nw, nullptr, nullptr, nullptr, nullptr, 3) != 0) return LIB_ERR_NO_MEMORY;
  memcpy(nd, direction, n);
  memcpy(nq, quality, n);
  memcpy(nw, weight, n);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      size_t i = at(r, c, cols);
      // Background and null cells keep their values but still feed their neighbours' sums.
      if (mask[i] == 0 || quality[i] == 0) continue;
      // 1 2 1 / 2 4 2 / 1 2 1, the cell included.
      Neighbourhood s = weighted_neighbourhood(direction, quality, weight, rows, cols, r, c,
                                               [](bool same_row, bool same_col) {
                                                 return (same_row ? 2 : 1) * (same_col ? 2 : 1);
                                               });
      if (s.weight == 0) continue;
      nq[i] = s.mean_quality();
      nd[i] = s.mean_direction();
      // The kernel sum includes the centre's 4, so it is never zero. Example: an inner cell with
      // all weights 100 gives 1600 / 16 = 100; at a corner, 900 / 9 = 100.
      nw[i] = static_cast<uint8_t>(s.weight / s.kernel);
    }
  }
  // Copied back only after the whole grid is done.
  memcpy(direction, nd, n);
  memcpy(quality, nq, n);
  memcpy(weight, nw, n);
  free(nd);
  free(nq);
  free(nw);
  return LIB_OK;
}

}  // extern "C"
