// Median and oriented filters of imk_filters.
#include "imk_filters.h"
#include "imk_rows.h"

namespace {

using imk::for_each_row;
using imk::median_of;

template <class T>
inline T min2(T a, T b) { return a < b ? a : b; }
template <class T>
inline T max2(T a, T b) { return a < b ? b : a; }
// Median of three in four comparisons, taking the smaller of the pair against the smaller of the
// pair's maximum and c; a = 5, b = 1, c = 3 gives max(1, min(5, 3)) = 3.
template <class T>
inline T med3(T a, T b, T c) { return max2(min2(a, b), min2(max2(a, b), c)); }

// One column of three values in ascending order, so each column of the 3x3 window is sorted once
// and reused as the window slides.
template <class T>
struct Sorted3 {
  T lo, mid, hi;
};
template <class T>
inline Sorted3<T> sort3(T a, T b, T c) {
  // Ties need no care: equal values may land in any slot without changing the medians built from
  // them.
  T lo = min2(min2(a, b), c), hi = max2(max2(a, b), c);
  return {lo, med3(a, b, c), hi};
}

template <class T>
int median3x3(const T* src, uint32_t rows, uint32_t cols, T* dst) {
  // A single row or column is copied unfiltered; memmove lets the two buffers overlap, and the
  // copy is skipped when they are the same buffer.
  if (rows == 1 || cols == 1) {
    if (dst != src) memmove(dst, src, static_cast<size_t>(rows) * cols * sizeof(T));
    return LIB_OK;
  }
  // The row callback treats a null up or down row as lying outside the image, which sends the
  // first and last rows to the border path.
  return for_each_row(src, rows, cols, dst, [cols](uint32_t, const T* up, const T* mid, const T* down, T* out) {
    // Border pixels: median of the in-image neighbourhood (4 or 6 values).
    auto border = [&](uint32_t c) {
      T v[9];
      int n = 0;
      // Columns are clamped to the image, so column 0 gathers columns 0 and 1, and the last column
      // gathers its left neighbour and itself.
      uint32_t c0 = c > 0 ? c - 1 : 0, c1 = c + 1 < cols ? c + 1 : c;
      for (uint32_t k = c0; k <= c1; ++k) {
        if (up) v[n++] = up[k];
        v[n++] = mid[k];
        if (down) v[n++] = down[k];
      }
      return median_of(v, n);
    };
    // On the first and last rows every column has a missing row, so each one takes the slower
    // gathering path.
    if (!up || !down) {
      for (uint32_t c = 0; c < cols; ++c) out[c] = border(c);
      return;
    }
    out[0] = border(0);
    // Interior: each column sorted once; the median of nine is the median of
    // the largest low, the middle middle and the smallest high.
    Sorted3<T> a = sort3(up[0], mid[0], down[0]);
    Sorted3<T> b = sort3(up[1], mid[1], down[1]);
    // Runs over columns 1 .. cols - 2, with a, b and d the sorted columns c - 1, c and c + 1;
    // columns {1,2,3}, {4,5,6} and {7,8,9} give lo 7, md 5 and hi 3, so the median is 5. With two
    // columns the loop is empty and both outputs come from border.
    for (uint32_t c = 1; c + 1 < cols; ++c) {
      Sorted3<T> d = sort3(up[c + 1], mid[c + 1], down[c + 1]);
      T lo = max2(max2(a.lo, b.lo), d.lo);
      T md = med3(a.mid, b.mid, d.mid);
      T hi = min2(min2(a.hi, b.hi), d.hi);
      out[c] = med3(lo, md, hi);
      // Shifting drops column c - 1 and keeps the two sorts that the next column still needs.
      a = b;
      b = d;
    }
    out[cols - 1] = border(cols - 1);
  });
}

// Plus-shaped median of the pixel and its in-image vertical and horizontal neighbours: five values
// inside, four on an edge, three at a corner.
template <class T>
int median_cross(const T* src, uint32_t rows, uint32_t cols, T* dst) {
  return for_each_row(src, rows, cols, dst, [cols](uint32_t, const T* up, const T* mid, const T* down, T* out) {
    for (uint32_t c = 0; c < cols; ++c) {
      T v[5];
      int n = 0;
      v[n++] = mid[c];
      if (up) v[n++] = up[c];
      if (down) v[n++] = down[c];
      if (c > 0) v[n++] = mid[c - 1];
      if (c + 1 < cols) v[n++] = mid[c + 1];
      out[c] = median_of(v, n);
    }
  });
}

// Sampling patterns along the orientation classes (row offset, column offset).
struct Offset {
  // Row and column offsets from the filtered pixel; no offset may exceed the margin its table is
  // used with, 2 for the median table and 3 for the mean table.
  int8_t dr, dc;
};
// One row of five samples per direction class, selected by direction_class; the centre sample sits
// in slot 2.
const Offset kMedianPattern[8][5] = {
    {{-2, 0}, {-1, 0}, {0, 0}, {1, 0}, {2, 0}},   {{-2, 1}, {-1, 0}, {0, 0}, {1, 0}, {2, -1}},
    {{-2, 2}, {-1, 1}, {0, 0}, {1, -1}, {2, -2}}, {{-1, 2}, {0, 1}, {0, 0}, {0, -1}, {1, -2}},
    {{0, -2}, {0, -1}, {0, 0}, {0, 1}, {0, 2}},   {{1, 2}, {0, 1}, {0, 0}, {0, -1}, {-1, -2}},
    {{-2, -2}, {-1, -1}, {0, 0}, {1, 1}, {2, 2}}, {{-2, -1}, {-1, 0}, {0, 0}, {1, 0}, {2, 1}},
};
// Nine samples per class for the mean, reaching three rows and columns out, with the centre sample
// in slot 4.
const Offset kMeanPattern[8][9] = {
    {{-3, 0}, {-2, 0}, {-1, 0}, {0, -1}, {0, 0}, {0, 1}, {1, 0}, {2, 0}, {3, 0}},
    {{-3, 1}, {-2, 1}, {-1, 0}, {-1, 1}, {0, 0}, {1, -1}, {1, 0}, {2, -1}, {3, -1}},
    {{-2, 2}, {-1, 0}, {-1, 1}, {0, -1}, {0, 0}, {0, 1}, {1, -1}, {1, 0}, {2, -2}},
    {{-1, 1}, {-1, 2}, {-1, 3}, {0, -1}, {0, 0}, {0, 1}, {1, -3}, {1, -2}, {1, -1}},
    {{-1, 0}, {0, -3}, {0, -2}, {0, -1}, {0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}},
    {{-1, -3}, {-1, -2}, {-1, -1}, {0, -1}, {0, 0}, {0, 1}, {1, 1}, {1, 2}, {1, 3}},
    {{-2, -2}, {-1, -1}, {-1, 0}, {0, -1}, {0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 2}},
    {{-3, -1}, {-2, -1}, {-1, -1}, {-1, 0}, {0, 0}, {1, 0}, {1, 1}, {2, 1}, {3, 1}},
};

// Folds values above 128 down by 128, so o and o + 128 share a class, then rounds to the nearest
// sixteenth: o = 200 gives v = 72 and (72 + 8) >> 4 = 5, while o = 7 gives class 0 and o = 8 class
// 1.
inline int direction_class(uint8_t o) {
  uint32_t v = o > 128 ? o - 128u : o;
  return static_cast<int>(((v + 8) >> 4) & 7u);  // class 8 is class 0
}

// Oriented filters keep `K` saved rows (r - K + 1 .. r) in a ring so that
// rows above the current one are read as they were; rows below are still
// untouched in the source. `margin` pixels along the border are not written.
template <int K, int Samples, class Combine>
int oriented_filter(const uint8_t* src, uint32_t rows, uint32_t cols, const uint8_t* orientation, uint8_t* dst,
                    const Offset (*pattern)[Samples], uint32_t margin, Combine combine) {
  // K must be at least margin + 1 so that rows r - margin .. r are all still in the ring: 3 for
  // margin 2, 4 for margin 3. A zero width still allocates one byte.
  size_t bytes = cols;
  uint8_t* ring[4] = {};
  for (int i = 0; i < K; ++i) ring[i] = static_cast<uint8_t*>(malloc(bytes ? bytes : 1));
  // Unused ring slots stay null, and a nonzero result of the memory check is returned as the error
  // code.
  if (int rc = lib_memory_check(ring[0], ring[1], ring[2], ring[3], nullptr, nullptr, nullptr, K)) return rc;
  // An image no larger than twice the margin in either direction gets no output written and still
  // returns LIB_OK.
  if (rows > 2 * margin && cols > 2 * margin) {
    for (uint32_t r = 0; r + margin < rows; ++r) {
      // Row r is saved before any of its pixels is written, so later columns of the same row read
      // the saved copy rather than fresh output.
      memcpy(ring[r % K], src + static_cast<size_t>(r) * cols, bytes);
      // The first margin rows are only saved; the loop bound keeps the last margin rows from being
      // reached.
      if (r < margin) continue;
      // Rows r - margin .. r + margin (the patterns reach no further), for
      // the row's pixels to share.
      const uint8_t* near_rows[7] = {};
      // Rows above and the current row come from ring slot rr % K, rows below come straight from
      // src; index dr + 3 keeps the array large enough for margin 3.
      for (int dr = -static_cast<int>(margin); dr <= static_cast<int>(margin); ++dr) {
        uint32_t rr = static_cast<uint32_t>(static_cast<int64_t>(r) + dr);
        near_rows[dr + 3] = dr <= 0 ? ring[rr % K] : src + static_cast<size_t>(rr) * cols;
      }
      uint8_t* out = dst + static_cast<size_t>(r) * cols;
      // Only columns at least margin from either side are filtered, so c + dc stays inside the row
      // for every offset.
      for (uint32_t c = margin; c + margin < cols; ++c) {
        // The orientation map has one byte per pixel, laid out like the image.
        const Offset* p = pattern[direction_class(orientation[static_cast<size_t>(r) * cols + c])];
        uint8_t v[Samples];
        for (int s = 0; s < Samples; ++s) v[s] = near_rows[p[s].dr + 3][static_cast<int64_t>(c) + p[s].dc];
        out[c] = combine(v);
      }
    }
  }
  for (int i = 0; i < K; ++i) free(ring[i]);
  return LIB_OK;
}

}  // namespace

extern "C" {

// One instantiation of the 3x3 median per element type.
int imk_median_uint8(const uint8_t* s, uint32_t r, uint32_t c, uint8_t* d) { return median3x3(s, r, c, d); }
int imk_median_uint16(const uint16_t* s, uint32_t r, uint32_t c, uint16_t* d) { return median3x3(s, r, c, d); }
int imk_median_uint32(const uint32_t* s, uint32_t r, uint32_t c, uint32_t* d) { return median3x3(s, r, c, d); }
int imk_median_int8(const int8_t* s, uint32_t r, uint32_t c, int8_t* d) { return median3x3(s, r, c, d); }
int imk_median_int16(const int16_t* s, uint32_t r, uint32_t c, int16_t* d) { return median3x3(s, r, c, d); }
int imk_median_int32(const int32_t* s, uint32_t r, uint32_t c, int32_t* d) { return median3x3(s, r, c, d); }

// One instantiation of the plus-shaped median per element type.
int imk_median_small_uint8(const uint8_t* s, uint32_t r, uint32_t c, uint8_t* d) { return median_cross(s, r, c, d); }
int imk_median_small_uint16(const uint16_t* s, uint32_t r, uint32_t c, uint16_t* d) {
  return median_cross(s, r, c, d);
}
int imk_median_small_uint32(const uint32_t* s, uint32_t r, uint32_t c, uint32_t* d) {
  return median_cross(s, r, c, d);
}
int imk_median_small_int8(const int8_t* s, uint32_t r, uint32_t c, int8_t* d) { return median_cross(s, r, c, d); }
int imk_median_small_int16(const int16_t* s, uint32_t r, uint32_t c, int16_t* d) { return median_cross(s, r, c, d); }
int imk_median_small_int32(const int32_t* s, uint32_t r, uint32_t c, int32_t* d) { return median_cross(s, r, c, d); }

// Filters a single interior pixel into dst; a pixel on the border or outside the image leaves dst
// untouched.
void imk_median_pixel(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t row, uint32_t col, uint8_t* dst) {
  if (row < 1 || col < 1 || row + 1 >= rows || col + 1 >= cols) return;
  uint8_t v[9];
  int n = 0;
  for (uint32_t r = row - 1; r <= row + 1; ++r) {
    for (uint32_t c = col - 1; c <= col + 1; ++c) v[n++] = src[static_cast<size_t>(r) * cols + c];
  }
  dst[static_cast<size_t>(row) * cols + col] = median_of(v, 9);
}

int imk_oriented_median(const uint8_t* src, uint32_t rows, uint32_t cols, const uint8_t* orientation, uint8_t* dst) {
  // Three saved rows with margin 2. For v = {1, 5, 2, 4, 3}, max(1, 2) = 2 and min(5, 4) = 4, and
  // med3(3, 2, 4) = 3.
  return oriented_filter<3, 5>(src, rows, cols, orientation, dst, kMedianPattern, 2, [](uint8_t* v) {
    // The median of five: the third of the five values, found without
    // sorting (the middle of e and the inner two of the pairs' extremes).
    return med3(v[4], max2(min2(v[0], v[1]), min2(v[2], v[3])), min2(max2(v[0], v[1]), max2(v[2], v[3])));
  });
}

// Four saved rows with margin 3.
int imk_oriented_mean(const uint8_t* src, uint32_t rows, uint32_t cols, const uint8_t* orientation, uint8_t* dst) {
  return oriented_filter<4, 9>(src, rows, cols, orientation, dst, kMeanPattern, 3, [](uint8_t* v) {
    uint32_t s = 0;
    for (int i = 0; i < 9; ++i) s += v[i];
    // Nine bytes sum to at most 2295, and the mean is truncated, so samples summing to 100 give
    // 11.
    return static_cast<uint8_t>(s / 9);
  });
}

}  // extern "C"
