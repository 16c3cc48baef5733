// Blockwise statistics, the single-frequency period scan and grey-level
// morphology of imk_filters.
#include "imk_filters.h"
#include "imk_rows.h"
#include "qmx_math.h"

namespace {

// Computes the integer mean of each block-by-block tile. Tile (bi, bj) starts at row bi*block and
// column bj*block with row stride cols, so down*block rows and across*block columns must lie
// inside the image. The division truncates toward zero: tile values 1, 2, 3, 4 give 2.
template <class T>
void mean_blockwise(const T* src, uint32_t cols, uint32_t block, uint32_t down, uint32_t across, T* dst) {
  if (block == 0) return;
  int64_t area = int64_t{block} * block;
  for (uint32_t bi = 0; bi < down; ++bi) {
    for (uint32_t bj = 0; bj < across; ++bj) {
      int64_t sum = 0;
      for (uint32_t r = 0; r < block; ++r) {
        const T* p = src + (static_cast<size_t>(bi) * block + r) * cols + static_cast<size_t>(bj) * block;
        for (uint32_t c = 0; c < block; ++c) sum += p[c];
      }
      dst[static_cast<size_t>(bi) * across + bj] = static_cast<T>(sum / area);
    }
  }
}

// lo starts at the type's highest value and hi at its lowest, so the first pixel replaces both.
// With block 0 the maps receive those starting values. Either map may be null.
template <class T>
void min_max_blockwise(const T* src, uint32_t cols, uint32_t block, uint32_t down, uint32_t across, T* min_map,
                       T* max_map, T lowest, T highest) {
  for (uint32_t bi = 0; bi < down; ++bi) {
    for (uint32_t bj = 0; bj < across; ++bj) {
      T lo = highest, hi = lowest;
      for (uint32_t r = 0; r < block; ++r) {
        const T* p = src + (static_cast<size_t>(bi) * block + r) * cols + static_cast<size_t>(bj) * block;
        for (uint32_t c = 0; c < block; ++c) {
          if (p[c] < lo) lo = p[c];
          if (p[c] > hi) hi = p[c];
        }
      }
      size_t i = static_cast<size_t>(bi) * across + bj;
      if (min_map) min_map[i] = lo;
      if (max_map) max_map[i] = hi;
    }
  }
}

// Minimum (erode) or maximum (dilate) over the in-image 3x3 square or the
// five-point cross, over caller row buffers.
void morph(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst, bool minimum, bool cross, uint8_t* prev,
           uint8_t* cur) {
  // A true minimum selects erosion, a false one dilation.
  auto pick = [minimum](uint8_t a, uint8_t b) { return minimum ? (a < b ? a : b) : (a < b ? b : a); };
  imk::for_each_row_with(src, rows, cols, dst, prev, cur,
                         [&](uint32_t, const uint8_t* up, const uint8_t* mid, const uint8_t* down, uint8_t* out) {
                           // Takes the extreme of column c over the rows present; at the top and
                           // bottom rows, up or down is null and that row is skipped.
                           auto column = [&](uint32_t c) {
                             uint8_t v = mid[c];
                             if (up) v = pick(v, up[c]);
                             if (down) v = pick(v, down[c]);
                             return v;
                           };
                           if (cross) {
                             for (uint32_t c = 0; c < cols; ++c) {
                               uint8_t v = column(c);
                               if (c > 0) v = pick(v, mid[c - 1]);
                               if (c + 1 < cols) v = pick(v, mid[c + 1]);
                               out[c] = v;
                             }
                             return;
                           }
                           // Running column extremes across the row.
                           uint8_t left = 0, here = column(0), right = cols > 1 ? column(1) : here;
                           for (uint32_t c = 0; c < cols; ++c) {
                             uint8_t v = pick(here, right);
                             if (c > 0) v = pick(v, left);
                             out[c] = v;
                             left = here;
                             here = right;
                             // Past the last column, right repeats here, so the final pixel sees
                             // only in-image columns. A one-column image starts with right equal
                             // to here.
                             right = c + 2 < cols ? column(c + 2) : here;
                           }
                         });
}

// One or two morphology passes sharing one pair of row buffers, so that the
// whole operation either gets its scratch or writes nothing.
int morph_passes(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst, bool first_min, bool cross,
                 bool second) {
  // An empty image returns success without allocating.
  if (rows == 0 || cols == 0) return LIB_OK;
  auto* prev = static_cast<uint8_t*>(malloc(cols));
  auto* cur = static_cast<uint8_t*>(malloc(cols));
  // A nonzero code from lib_memory_check is returned before any pixel is written.
  if (int rc = lib_memory_check(prev, cur, nullptr, nullptr, nullptr, nullptr, nullptr, 2)) return rc;
  morph(src, rows, cols, dst, first_min, cross, prev, cur);
  // The second pass runs in place on dst with the opposite extreme: erode then dilate for open,
  // dilate then erode for close.
  if (second) morph(dst, rows, cols, dst, !first_min, cross, prev, cur);
  free(prev);
  free(cur);
  return LIB_OK;
}

}  // namespace

extern "C" {

void imk_mean_blockwise_uint8(const uint8_t* src, uint32_t, uint32_t cols, uint32_t block, uint32_t down,
                              uint32_t across, uint8_t* dst) {
  mean_blockwise(src, cols, block, down, across, dst);
}
void imk_mean_blockwise_int8(const int8_t* src, uint32_t, uint32_t cols, uint32_t block, uint32_t down,
                             uint32_t across, int8_t* dst) {
  mean_blockwise(src, cols, block, down, across, dst);
}
void imk_mean_blockwise_uint16(const uint16_t* src, uint32_t, uint32_t cols, uint32_t block, uint32_t down,
                               uint32_t across, uint16_t* dst) {
  mean_blockwise(src, cols, block, down, across, dst);
}
void imk_mean_blockwise_int16(const int16_t* src, uint32_t, uint32_t cols, uint32_t block, uint32_t down,
                              uint32_t across, int16_t* dst) {
  mean_blockwise(src, cols, block, down, across, dst);
}

// Estimates variance around the given means by sampling every second row and column of each tile,
// with e = ceil(block/2) samples per side. Example: block 4 samples offsets 0 and 2 and divides
// the squared deviations by 4. A squared 8-bit deviation is at most 65025, so the mean fits
// uint16. Block 0 gives 0.
void imk_var_blockwise_uint8(const uint8_t* src, uint32_t, uint32_t cols, const uint8_t* means, uint32_t block,
                             uint32_t down, uint32_t across, uint16_t* dst) {
  uint64_t e = (uint64_t{block} + 1) / 2;
  for (uint32_t bi = 0; bi < down; ++bi) {
    for (uint32_t bj = 0; bj < across; ++bj) {
      size_t i = static_cast<size_t>(bi) * across + bj;
      if (e == 0) {
        dst[i] = 0;
        continue;
      }
      int32_t m = means[i];
      uint64_t sum = 0;
      for (uint32_t r = 0; r < block; r += 2) {
        const uint8_t* p = src + (static_cast<size_t>(bi) * block + r) * cols + static_cast<size_t>(bj) * block;
        for (uint32_t c = 0; c < block; c += 2) {
          uint64_t d = static_cast<uint64_t>(p[c] > m ? p[c] - m : m - p[c]);
          sum += d * d;
        }
      }
      dst[i] = static_cast<uint16_t>(sum / (e * e));
    }
  }
}

void imk_min_max_blockwise_uint8(const uint8_t* src, uint32_t, uint32_t cols, uint32_t block, uint32_t down,
                                 uint32_t across, uint8_t* min_map, uint8_t* max_map) {
  min_max_blockwise<uint8_t>(src, cols, block, down, across, min_map, max_map, 0, 255);
}

void imk_min_max_blockwise_int8(const int8_t* src, uint32_t, uint32_t cols, uint32_t block, uint32_t down,
                                uint32_t across, int8_t* min_map, int8_t* max_map) {
  min_max_blockwise<int8_t>(src, cols, block, down, across, min_map, max_map, -128, 127);
}

// Finds the k in k_low..k_high whose single-bin discrete Fourier power over n samples is highest,
// and returns the period n/k in 8.8 fixed point. Example: n 64 with best k 4 gives 4096, a period
// of 16.
uint16_t imk_SFT_8(const uint8_t* signal, uint32_t k_low, uint32_t k_high, uint32_t n) {
  if (k_low > k_high) return 0;
  // Angles, sums and powers in 64 bits: the same as 32 bits wherever those
  // do not overflow, and still meaningful for longer or brighter profiles.
  int64_t best_power = 0;
  uint64_t best_k = 0;
  // The counter is 64-bit so that a k_high of UINT32_MAX still ends the loop.
  for (uint64_t k = k_low; k <= k_high; ++k) {
    int64_t e = 0, f = 0;
    int64_t turn = -static_cast<int64_t>(k) * QMX_Q16_TURN;
    for (uint32_t j = 0; j < n; ++j) {
      // Sample j sits at j*k/n of a turn in units of QMX_Q16_TURN, negative as in the forward
      // transform.
      int64_t a = static_cast<int64_t>(j) * turn / static_cast<int64_t>(n);
      int32_t a32 = static_cast<int32_t>(a % QMX_Q16_TURN);
      e += int64_t{signal[j]} * qmx_cos_14(a32);
      f += int64_t{signal[j]} * qmx_sin_14(a32);
    }
    int64_t fe = e >> 8, ff = f >> 8;
    int64_t power = ff * ff + fe * fe;
    // Only a strictly larger power replaces the best, so ties keep the lower k and an all-zero
    // spectrum leaves best_k at 0.
    if (power > best_power) {
      best_power = power;
      best_k = k;
    }
  }
  // A best_k of 0 (no power, n of 0, or the constant term winning at k 0) returns 0 instead of
  // dividing by zero.
  if (best_k == 0) return 0;
  return static_cast<uint16_t>((uint64_t{n} << 8) / best_k);
}

// The flags passed to morph_passes are, in order: minimum on the first pass, cross shape, and a
// second opposite pass.
int imk_erode_uint8(const uint8_t* s, uint32_t r, uint32_t c, uint8_t* d) { return morph_passes(s, r, c, d, true, false, false); }
int imk_dilate_uint8(const uint8_t* s, uint32_t r, uint32_t c, uint8_t* d) {
  return morph_passes(s, r, c, d, false, false, false);
}
int imk_erode_small_uint8(const uint8_t* s, uint32_t r, uint32_t c, uint8_t* d) {
  return morph_passes(s, r, c, d, true, true, false);
}
int imk_dilate_small_uint8(const uint8_t* s, uint32_t r, uint32_t c, uint8_t* d) {
  return morph_passes(s, r, c, d, false, true, false);
}
int imk_open_uint8(const uint8_t* s, uint32_t r, uint32_t c, uint8_t* d) { return morph_passes(s, r, c, d, true, false, true); }
int imk_close_uint8(const uint8_t* s, uint32_t r, uint32_t c, uint8_t* d) {
  return morph_passes(s, r, c, d, false, false, true);
}

}  // extern "C"
