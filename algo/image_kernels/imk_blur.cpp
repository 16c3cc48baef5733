// Convolution and blur filters of imk_filters.
#include "imk_filters.h"
#include "imk_rows.h"

namespace {

using imk::Acc;
using imk::for_each_row;

// Sum of a column of up to three pixels and how many there are.
template <class T>
inline Acc<T> column_sum(const T* up, const T* mid, const T* down, uint32_t c) {
  // Only the sum is returned; callers count the rows present themselves.
  Acc<T> s = mid[c];
  if (up) s += up[c];
  if (down) s += down[c];
  return s;
}

// Forms a vertical 1-2-1 sum: the middle row counts twice, and rows outside the image not at all.
template <class T>
inline Acc<T> column_weighted(const T* up, const T* mid, const T* down, uint32_t c) {
  Acc<T> s = static_cast<Acc<T>>(2) * mid[c];
  if (up) s += up[c];
  if (down) s += down[c];
  return s;
}

// Running sums of three columns along a row: the sum for column c is formed
// from the column sums of c - 1, c and c + 1 (horizontal weights hl, hm, hr).
template <class T, class ColFn, class OutFn>
inline void sweep_row(uint32_t cols, ColFn col, OutFn out) {
  // Columns outside the image contribute 0, so out receives left 0 at c = 0 and right 0 at the
  // last column, and must divide by the count actually present. With cols 1, right starts at 0.
  Acc<T> left = 0, mid = col(0), right = cols > 1 ? col(1) : 0;
  for (uint32_t c = 0; c < cols; ++c) {
    out(c, left, mid, right);
    left = mid;
    mid = right;
    right = c + 2 < cols ? col(c + 2) : 0;
  }
}

// A row with rows above and below it and at least three columns, without
// the general sweep's tests per column: column(c) is the column's sum,
// edge(e, n) the result at an end column e beside its neighbour n, and
// middle(l, c, r) the result at an inner column.
template <class T, class ColFn, class EdgeFn, class MidFn>
inline void sweep_full_row(uint32_t cols, T* out, ColFn column, EdgeFn edge, MidFn middle) {
  // Needs cols >= 3. After the loop, centre holds the last column and left the one before it,
  // which is the order edge expects.
  Acc<T> left = column(0), centre = column(1);
  out[0] = static_cast<T>(edge(left, centre));
  for (uint32_t c = 1; c + 1 < cols; ++c) {
    const Acc<T> right = column(c + 1);
    out[c] = static_cast<T>(middle(left, centre, right));
    left = centre;
    centre = right;
  }
  out[cols - 1] = static_cast<T>(edge(centre, left));
}

template <class T>
int blur_box(const T* src, uint32_t rows, uint32_t cols, T* dst) {
  // Each call handles one output row; up and down are null at the image's top and bottom rows.
  return for_each_row(src, rows, cols, dst, [cols](uint32_t, const T* up, const T* mid, const T* down, T* out) {
    if (up && down && cols >= 3) {
      // A row with rows above and below: columns of three, nine pixels a
      // sum, six at the end columns.
      sweep_full_row(
          cols, out, [&](uint32_t c) { return static_cast<Acc<T>>(static_cast<Acc<T>>(mid[c]) + up[c] + down[c]); },
          [](Acc<T> e, Acc<T> n) { return (e + n) / 6; }, [](Acc<T> l, Acc<T> c, Acc<T> r) { return (l + c + r) / 9; });
      return;
    }
    // vc and hc count in-image rows and columns, so the sum is divided by the number of pixels
    // present. Example: a corner of an image with two or more rows has vc 2 and hc 2, so the
    // divisor is 4.
    Acc<T> vc = 1 + (up ? 1 : 0) + (down ? 1 : 0);
    sweep_row<T>(cols, [&](uint32_t c) { return column_sum(up, mid, down, c); },
                 [&](uint32_t c, Acc<T> l, Acc<T> m, Acc<T> r) {
                   Acc<T> hc = 1 + (c > 0 ? 1 : 0) + (c + 1 < cols ? 1 : 0);
                   out[c] = static_cast<T>((l + m + r) / (vc * hc));
                 });
  });
}

// The divisor of the plain weighted blur: the weights in the image.
struct PlainDivisor {
  // Gives 16 inside the image, 12 at an end column of a full row, and 9 at a corner.
  template <class A>
  A operator()(uint32_t, uint32_t, A vw, A hw) const {
    return vw * hw;
  }
};

// Weighted 1-2-1 sums; divisor(c, vertical weight sum, horizontal weight sum).
template <class T, class Div>
int blur_weighted(const T* src, uint32_t rows, uint32_t cols, T* dst, Div divisor) {
  return for_each_row(src, rows, cols, dst, [&](uint32_t r, const T* up, const T* mid, const T* down, T* out) {
    // The unrolled path has the plain divisors built in, so only PlainDivisor may take it; other
    // divisors depend on row and column.
    if constexpr (std::is_same_v<Div, PlainDivisor>) {
      if (up && down && cols >= 3) {
        // A row with rows above and below: weights 1-2-1 down every column,
        // sixteen a sum, twelve at the end columns.
        sweep_full_row(
            cols, out,
            [&](uint32_t c) { return static_cast<Acc<T>>(static_cast<Acc<T>>(2) * mid[c] + up[c] + down[c]); },
            [](Acc<T> e, Acc<T> n) { return (2 * e + n) / 12; },
            [](Acc<T> l, Acc<T> m, Acc<T> rt) { return (l + 2 * m + rt) / 16; });
        return;
      }
    }
    // vw and hw are the 1-2-1 weights still inside the image: 2 for the centre plus 1 for each
    // neighbour present. Example: at a corner the pixel weights 4, 2, 2 and 1 sum to 9 = 3 * 3.
    Acc<T> vw = 2 + (up ? 1 : 0) + (down ? 1 : 0);
    sweep_row<T>(cols, [&](uint32_t c) { return column_weighted(up, mid, down, c); },
                 [&](uint32_t c, Acc<T> l, Acc<T> m, Acc<T> rr) {
                   Acc<T> hw = 2 + (c > 0 ? 1 : 0) + (c + 1 < cols ? 1 : 0);
                   out[c] = static_cast<T>((l + 2 * m + rr) / divisor(r, c, vw, hw));
                 });
  });
}

template <class T>
int blur_weighted_plain(const T* src, uint32_t rows, uint32_t cols, T* dst) {
  return blur_weighted(src, rows, cols, dst, PlainDivisor{});
}

template <class T>
int blur_with_weight(const T* src, uint32_t rows, uint32_t cols, const uint8_t* weights, T* dst) {
  return for_each_row(src, rows, cols, dst, [&](uint32_t r, const T* up, const T* mid, const T* down, T* out) {
    if (!up || !down) {
      // First and last rows: plain box blur of the in-image neighbours.
      Acc<T> vc = 1 + (up ? 1 : 0) + (down ? 1 : 0);
      sweep_row<T>(cols, [&](uint32_t c) { return column_sum(up, mid, down, c); },
                   [&](uint32_t c, Acc<T> l, Acc<T> m, Acc<T> rr) {
                     Acc<T> hc = 1 + (c > 0 ? 1 : 0) + (c + 1 < cols ? 1 : 0);
                     out[c] = static_cast<T>((l + m + rr) / (vc * hc));
                   });
      return;
    }
    // Weighted sums in 64 bits: weight 255 times an 8-bit pixel over three
    // rows does not fit 16 bits, and nothing smaller is exact for 32-bit pixels.
    const uint8_t* w0 = weights + static_cast<size_t>(r - 1) * cols;
    const uint8_t* w1 = w0 + cols;
    const uint8_t* w2 = w1 + cols;
    for (uint32_t c = 0; c < cols; ++c) {
      int64_t s = 0, w = 0;
      // The window spans columns c - 1 .. c + 1 where they exist. Each pixel counts with its own
      // weight from the map, which is laid out like the image, giving a weighted mean. Where every
      // weight in the window is 0, the output is 0.
      uint32_t c0 = c > 0 ? c - 1 : 0, c1 = c + 1 < cols ? c + 1 : c;
      for (uint32_t k = c0; k <= c1; ++k) {
        s += static_cast<int64_t>(w0[k]) * up[k] + static_cast<int64_t>(w1[k]) * mid[k] +
             static_cast<int64_t>(w2[k]) * down[k];
        w += static_cast<int64_t>(w0[k]) + w1[k] + w2[k];
      }
      out[c] = w ? static_cast<T>(s / w) : T(0);
    }
  });
}

template <class T>
int blur_fingerprint_edge(const T* src, const uint8_t* mask, uint32_t rows, uint32_t cols, T* dst) {
  // An empty image returns success without allocating.
  size_t n = static_cast<size_t>(rows) * cols;
  if (n == 0) return LIB_OK;
  T* scratch = static_cast<T*>(malloc(n * sizeof(T)));
  if (int rc = lib_memory_check(scratch, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1)) return rc;
  // Results go to a scratch copy and every read uses src, so no output feeds a later pixel and dst
  // may equal src.
  memcpy(scratch, src, n * sizeof(T));
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      // A pixel is kept only when it is off the image border and its whole 3x3 neighbourhood is
      // inside the mask; border pixels are always recomputed.
      bool inside = r > 0 && c > 0 && r + 1 < rows && c + 1 < cols;
      bool deep = inside;
      for (int dr = -1; deep && dr <= 1; ++dr) {
        for (int dc = -1; deep && dc <= 1; ++dc) deep = mask[(r + dr) * cols + (c + dc)] != 0;
      }
      if (deep) continue;
      // The replacement is the mean of the in-image masked neighbours, including the pixel itself
      // when it is masked. With no masked neighbour, the source value stays. Example: three masked
      // neighbours of 30, 60 and 90 give 60.
      Acc<T> sum = 0, count = 0;
      for (int dr = -1; dr <= 1; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
          int64_t rr = static_cast<int64_t>(r) + dr, cc = static_cast<int64_t>(c) + dc;
          if (rr < 0 || cc < 0 || rr >= rows || cc >= cols) continue;
          size_t i = static_cast<size_t>(rr) * cols + static_cast<size_t>(cc);
          if (!mask[i]) continue;
          sum += src[i];
          ++count;
        }
      }
      if (count) scratch[static_cast<size_t>(r) * cols + c] = static_cast<T>(sum / count);
    }
  }
  memcpy(dst, scratch, n * sizeof(T));
  free(scratch);
  return LIB_OK;
}

// memmove tolerates overlap; identical pointers skip the copy.
inline void copy_if_apart(const void* src, void* dst, size_t bytes) {
  if (src != dst) memmove(dst, src, bytes);
}

}  // namespace

extern "C" {

// Each output is the kernel-weighted sum of the in-image neighbours divided by the sum of the
// absolute taps used, so the weights renormalise at the border. Taps are row-major, with kernel[0]
// the upper-left neighbour. Example: nine taps of 1 give a box mean, dividing by 4 at a corner.
// With no nonzero tap inside the image, the result is 0.
void imk_filter_3x3(const uint8_t* src, uint32_t rows, uint32_t cols, const int8_t* kernel, uint8_t* dst) {
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      int32_t s = 0, n = 0;
      for (int dr = -1; dr <= 1; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
          int64_t rr = static_cast<int64_t>(r) + dr, cc = static_cast<int64_t>(c) + dc;
          if (rr < 0 || cc < 0 || rr >= rows || cc >= cols) continue;
          int32_t tap = kernel[(dr + 1) * 3 + (dc + 1)];
          s += tap * src[static_cast<size_t>(rr) * cols + static_cast<size_t>(cc)];
          n += tap < 0 ? -tap : tap;
        }
      }
      dst[static_cast<size_t>(r) * cols + c] = static_cast<uint8_t>(n ? s / n : 0);
    }
  }
}

void imk_sobel_2(const uint8_t* src, uint32_t rows, uint32_t cols, int8_t* gx, int8_t* gy) {
  size_t n = static_cast<size_t>(rows) * cols;
  // Both outputs are cleared first, so border pixels and images too small for a 3x3 window read 0.
  // Either output may be null.
  if (gx) memset(gx, 0, n);
  if (gy) memset(gy, 0, n);
  if (rows < 3 || cols < 3) return;
  for (uint32_t r = 1; r + 1 < rows; ++r) {
    const uint8_t* a = src + static_cast<size_t>(r - 1) * cols;
    const uint8_t* b = a + cols;
    const uint8_t* d = b + cols;
    int8_t* x_out = gx ? gx + static_cast<size_t>(r) * cols : nullptr;
    int8_t* y_out = gy ? gy + static_cast<size_t>(r) * cols : nullptr;
    // Per column: the 1-2-1 weighted sum down it (for gx) and its bottom
    // minus top (for gy), carried along the row for columns c - 1 .. c + 1.
    int32_t w_left = a[0] + 2 * b[0] + d[0], w_mid = a[1] + 2 * b[1] + d[1];
    int32_t v_left = d[0] - a[0], v_mid = d[1] - a[1];
    for (uint32_t c = 1; c + 1 < cols; ++c) {
      const int32_t w_right = a[c + 1] + 2 * b[c + 1] + d[c + 1];
      const int32_t v_right = d[c + 1] - a[c + 1];
      // Both gradients are divided by 8. Example: a vertical step from 0 to 255 gives w_right -
      // w_left = 4 * 255 = 1020, hence 127, so the largest magnitude still fits int8.
      if (x_out) x_out[c] = static_cast<int8_t>((w_right - w_left) / 8);
      if (y_out) y_out[c] = static_cast<int8_t>((v_left + 2 * v_mid + v_right) / 8);
      w_left = w_mid;
      w_mid = w_right;
      v_left = v_mid;
      v_mid = v_right;
    }
  }
}

void imk_sobel_horizontal(const uint8_t* src, uint32_t rows, uint32_t cols, int8_t* gx) {
  imk_sobel_2(src, rows, cols, gx, nullptr);
}

void imk_sobel_vertical(const uint8_t* src, uint32_t rows, uint32_t cols, int8_t* gy) {
  imk_sobel_2(src, rows, cols, nullptr, gy);
}

int imk_blur_uint8(const uint8_t* s, uint32_t r, uint32_t c, uint8_t* d) { return blur_box(s, r, c, d); }
int imk_blur_uint16(const uint16_t* s, uint32_t r, uint32_t c, uint16_t* d) { return blur_box(s, r, c, d); }
int imk_blur_int8(const int8_t* s, uint32_t r, uint32_t c, int8_t* d) { return blur_box(s, r, c, d); }
int imk_blur_int16(const int16_t* s, uint32_t r, uint32_t c, int16_t* d) { return blur_box(s, r, c, d); }
int imk_blur_int32(const int32_t* s, uint32_t r, uint32_t c, int32_t* d) { return blur_box(s, r, c, d); }

int imk_blur_weighted_uint8(const uint8_t* s, uint32_t r, uint32_t c, uint8_t* d) {
  return blur_weighted_plain(s, r, c, d);
}
int imk_blur_weighted_int8(const int8_t* s, uint32_t r, uint32_t c, int8_t* d) {
  return blur_weighted_plain(s, r, c, d);
}
int imk_blur_weighted_int16(const int16_t* s, uint32_t r, uint32_t c, int16_t* d) {
  return blur_weighted_plain(s, r, c, d);
}
int imk_blur_weighted_int32(const int32_t* s, uint32_t r, uint32_t c, int32_t* d) {
  return blur_weighted_plain(s, r, c, d);
}
int imk_blur_weighted_uint16(const uint16_t* s, uint32_t r, uint32_t c, uint16_t* d) {
  return blur_weighted_plain(s, r, c, d);
}

// The divisor ignores the weight sums: it is 4 inside the image, halved at the last column of an
// even-width image and at the last row of an even-height one. The bottom-right pixel of an image
// even in both dimensions therefore divides by 1, and an interior sum of 16 weights is divided by
// 4.
int imk_blur_weighted_int8_upsample(const int8_t* src, uint32_t rows, uint32_t cols, int8_t* dst) {
  return blur_weighted(src, rows, cols, dst, [rows, cols](uint32_t r, uint32_t c, int32_t, int32_t) {
    int32_t div = 4;
    if (c + 1 == cols && cols % 2 == 0) div >>= 1;
    if (r + 1 == rows && rows % 2 == 0) div >>= 1;
    return div;
  });
}

int imk_blur_with_weight_uint8(const uint8_t* s, uint32_t r, uint32_t c, const uint8_t* w, uint8_t* d) {
  return blur_with_weight(s, r, c, w, d);
}
int imk_blur_with_weight_uint16(const uint16_t* s, uint32_t r, uint32_t c, const uint8_t* w, uint16_t* d) {
  return blur_with_weight(s, r, c, w, d);
}
int imk_blur_with_weight_uint32(const uint32_t* s, uint32_t r, uint32_t c, const uint8_t* w, uint32_t* d) {
  return blur_with_weight(s, r, c, w, d);
}
int imk_blur_with_weight_int8(const int8_t* s, uint32_t r, uint32_t c, const uint8_t* w, int8_t* d) {
  return blur_with_weight(s, r, c, w, d);
}
int imk_blur_with_weight_int16(const int16_t* s, uint32_t r, uint32_t c, const uint8_t* w, int16_t* d) {
  return blur_with_weight(s, r, c, w, d);
}
int imk_blur_with_weight_int32(const int32_t* s, uint32_t r, uint32_t c, const uint8_t* w, int32_t* d) {
  return blur_with_weight(s, r, c, w, d);
}

int imk_blur_edge_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t band, uint8_t border,
                        uint8_t* dst) {
  // A zero band touches nothing.
  if (band == 0) return LIB_OK;
  return for_each_row(src, rows, cols, dst, [&](uint32_t r, const uint8_t* up, const uint8_t* mid,
                                                const uint8_t* down, uint8_t* out) {
    // Rows within band of the top or bottom, and the first and last rows in any case, are
    // recomputed whole; other rows recompute only the columns within band of either side.
    bool row_in_band = r == 0 || r + 1 == rows || r < band || r + band >= rows;
    auto col = [&](int64_t c) -> int32_t {
      // Neighbours outside the image take the border value, so the divisor is always 9. Example: a
      // top-left pixel of 90 with border 0 and in-image neighbours of 90 gives 4 * 90 / 9 = 40.
      if (c < 0 || c >= cols) return 3 * border;
      return (up ? up[c] : border) + mid[c] + (down ? down[c] : border);
    };
    for (uint32_t c = 0; c < cols; ++c) {
      bool in_band = row_in_band || c == 0 || c + 1 == cols || c < band || c + band >= cols;
      if (!in_band) continue;
      out[c] = static_cast<uint8_t>((col(int64_t{c} - 1) + col(c) + col(int64_t{c} + 1)) / 9);
    }
  });
}

// Writes nothing unless n is below half of both dimensions. Within that bound, every ring pixel
// has at least one inner pixel beside it, so the counts below never reach 0.
void imk_replace_edge_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t n, uint8_t* dst) {
  if (!(n < rows / 2 && n < cols / 2)) return;
  copy_if_apart(src, dst, static_cast<size_t>(rows) * cols);
  // Rings from the inside out, each read from the destination, so separate
  // buffers give what an in-place call gives.
  for (uint32_t k = 0; k < n; ++k) {
    // d is the ring's distance from the border, running from n - 1 down to 0. Example: n 2 on a 10
    // x 10 image first rebuilds the ring one in from the edge, then rebuilds the outermost ring
    // from it.
    uint32_t d = n - 1 - k;
    uint32_t top = d, bottom = rows - 1 - d, left = d, right = cols - 1 - d;
    // Pixels of the next inner ring (or the inner image) lie in rows
    // top + 1 .. bottom - 1 and columns left + 1 .. right - 1.
    auto row_mean = [&](uint32_t from_row, uint32_t c) {
      uint32_t sum = 0, count = 0;
      for (int64_t cc = int64_t{c} - 1; cc <= int64_t{c} + 1; ++cc) {
        if (cc <= left || cc >= right) continue;
        sum += dst[static_cast<size_t>(from_row) * cols + static_cast<size_t>(cc)];
        ++count;
      }
      return static_cast<uint8_t>(sum / count);
    };
    auto col_mean = [&](uint32_t from_col, uint32_t r) {
      uint32_t sum = 0, count = 0;
      for (int64_t rr = int64_t{r} - 1; rr <= int64_t{r} + 1; ++rr) {
        if (rr <= top || rr >= bottom) continue;
        sum += dst[static_cast<size_t>(rr) * cols + from_col];
        ++count;
      }
      return static_cast<uint8_t>(sum / count);
    };
    // Top and bottom rows are written first; the column pass then rewrites the four corners from
    // the inner column.
    for (uint32_t c = left; c <= right; ++c) {
      dst[static_cast<size_t>(top) * cols + c] = row_mean(top + 1, c);
      dst[static_cast<size_t>(bottom) * cols + c] = row_mean(bottom - 1, c);
    }
    for (uint32_t r = top; r <= bottom; ++r) {
      dst[static_cast<size_t>(r) * cols + left] = col_mean(left + 1, r);
      dst[static_cast<size_t>(r) * cols + right] = col_mean(right - 1, r);
    }
  }
}

int imk_blur_fingerprint_edge_uint8(const uint8_t* s, const uint8_t* m, uint32_t r, uint32_t c, uint8_t* d) {
  return blur_fingerprint_edge(s, m, r, c, d);
}
int imk_blur_fingerprint_edge_uint16(const uint16_t* s, const uint8_t* m, uint32_t r, uint32_t c, uint16_t* d) {
  return blur_fingerprint_edge(s, m, r, c, d);
}
int imk_blur_fingerprint_edge_int8(const int8_t* s, const uint8_t* m, uint32_t r, uint32_t c, int8_t* d) {
  return blur_fingerprint_edge(s, m, r, c, d);
}
int imk_blur_fingerprint_edge_int16(const int16_t* s, const uint8_t* m, uint32_t r, uint32_t c, int16_t* d) {
  return blur_fingerprint_edge(s, m, r, c, d);
}

int imk_blur_vertically_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t flags, uint8_t* dst) {
  return for_each_row(src, rows, cols, dst, [&](uint32_t r, const uint8_t* up, const uint8_t* mid,
                                                const uint8_t* down, uint8_t* out) {
    // Bit 0 of flags selects even rows and bit 1 odd rows.
    bool selected = (flags >> (r & 1u)) & 1u;
    // Unselected rows and a one-row image are copied unchanged.
    if (!selected || (!up && !down)) {
      if (out != mid) memcpy(out, mid, cols);
      return;
    }
    for (uint32_t c = 0; c < cols; ++c) {
      // Edge rows average with their single neighbour; inner rows take the 1-2-1 vertical mean.
      if (!up) out[c] = static_cast<uint8_t>((mid[c] + down[c]) >> 1);
      else if (!down) out[c] = static_cast<uint8_t>((mid[c] + up[c]) >> 1);
      else out[c] = static_cast<uint8_t>((up[c] + 2 * mid[c] + down[c]) >> 2);
    }
  });
}

// Removes dark specks. A pixel's depth is how far it lies below its neighbours, and pixels deeper
// than threshold are replaced by the mean of their shallow 4-neighbours.
int imk_despeckle_dark_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t threshold, uint8_t* dst) {
  size_t n = static_cast<size_t>(rows) * cols;
  if (n == 0) return LIB_OK;
  auto* depth = static_cast<uint8_t*>(calloc(n, 1));
  if (int rc = lib_memory_check(depth, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1)) return rc;
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      size_t i = static_cast<size_t>(r) * cols + c;
      int32_t p = src[i];
      // A missing neighbour counts as 255 brighter.
      int32_t up = r > 0 ? src[i - cols] - p : 255;
      int32_t down = r + 1 < rows ? src[i + cols] - p : 255;
      // Only pixels darker than both vertical neighbours get a depth. The horizontal rise narrows
      // it only when both horizontal neighbours are brighter too. Example: a pixel of 10 with 50
      // above, 40 below, 30 left and 5 right gets depth 30.
      if (up <= 0 || down <= 0) continue;
      int32_t d = up < down ? up : down;
      int32_t left = c > 0 ? src[i - 1] - p : 255;
      int32_t right = c + 1 < cols ? src[i + 1] - p : 255;
      if (left > 0 && right > 0) {
        int32_t h = left < right ? left : right;
        if (h < d) d = h;
      }
      // d is at most 255, so it fits the depth map.
      depth[i] = static_cast<uint8_t>(d);
    }
  }
  copy_if_apart(src, dst, n);
  // Only deep pixels are written and only shallow ones are read, so reading
  // the destination in place still reads source values.
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      size_t i = static_cast<size_t>(r) * cols + c;
      if (depth[i] <= threshold) continue;
      uint32_t sum = 0, count = 0;
      auto take = [&](size_t j) {
        if (depth[j] <= threshold) {
          sum += dst[j];
          ++count;
        }
      };
      if (r > 0) take(i - cols);
      if (r + 1 < rows) take(i + cols);
      if (c > 0) take(i - 1);
      if (c + 1 < cols) take(i + 1);
      // With no shallow neighbour, the pixel keeps its source value.
      if (count) dst[i] = static_cast<uint8_t>(sum / count);
    }
  }
  free(depth);
  return LIB_OK;
}

}  // extern "C"
