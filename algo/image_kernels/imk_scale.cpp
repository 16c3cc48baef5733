// Image scaling of imk_filters.
#include "imk_filters.h"
#include "imk_rows.h"

namespace {

// Clamps v into lo..hi, testing lo first, and narrows the result to 32 bits; scale_up always
// passes hi at or above lo because ny and nx are at least 1.
inline uint32_t clamp_u(uint64_t v, uint64_t lo, uint64_t hi) {
  return static_cast<uint32_t>(v < lo ? lo : (v > hi ? hi : v));
}

// Up-scaling geometry: source sample (r, c) lands at (h + r f, h + c f). The
// cells between samples are filled by `cell`; pixels outside the filled area
// take the value of the nearest filled pixel (the margins replicate). A
// source of one row or column fills one line in that direction. Every write
// is clipped to the destination.
template <class T, class Cell>
void scale_up(const T* src, uint32_t rows, uint32_t cols, uint32_t f, T* dst, uint32_t dst_rows, uint32_t dst_cols,
              Cell cell) {
  // An empty source or a zero factor returns with dst untouched, which also keeps the divisions by
  // f below from seeing zero.
  if (rows == 0 || cols == 0 || f == 0) return;
  // Example: rows 3, f 4 gives h 2 and ny 8, so destination rows 2..9 map to yy 0..7. Row 0 clamps
  // to 2 (yy 0, source row 0 exactly), and row 12 clamps to 9 (yy 7, r 1, m 3: three quarters of
  // the way from row 1 to row 2). A single row gives ny 1, so yy is always 0.
  uint64_t h = f / 2;
  uint64_t ny = rows > 1 ? uint64_t{rows - 1} * f : 1;
  uint64_t nx = cols > 1 ? uint64_t{cols - 1} * f : 1;
  for (uint32_t y = 0; y < dst_rows; ++y) {
    uint64_t yy = clamp_u(y, h, h + ny - 1) - h;
    // r is the upper source row of the cell and m the offset into it, 0..f-1. Because yy never
    // exceeds ny-1, r stays at or below rows-2 when there are two or more rows.
    uint32_t r = static_cast<uint32_t>(yy / f), m = static_cast<uint32_t>(yy % f);
    // With a single source row, r1 equals r, so the cell blends a row with itself.
    uint32_t r1 = r + 1 < rows ? r + 1 : r;
    const T* top = src + static_cast<size_t>(r) * cols;
    const T* bottom = src + static_cast<size_t>(r1) * cols;
    T* out = dst + static_cast<size_t>(y) * dst_cols;
    for (uint32_t x = 0; x < dst_cols; ++x) {
      uint64_t xx = clamp_u(x, h, h + nx - 1) - h;
      uint32_t c = static_cast<uint32_t>(xx / f), l = static_cast<uint32_t>(xx % f);
      uint32_t c1 = c + 1 < cols ? c + 1 : c;
      // cell gets the four cell corners and the vertical (m) and horizontal (l) offsets, both
      // below f.
      out[x] = cell(top[c], top[c1], bottom[c], bottom[c1], m, l, f);
    }
  }
}

// The four weights (f-l)(f-m), l(f-m), (f-l)m and lm sum to f squared, so dividing by f*f
// normalizes. The int64 division truncates toward zero for signed pixels. Example: f 4, m 1, l 2,
// corners 0,100,0,100: top 200, bottom 200, (3*200 + 1*200)/16 = 50.
template <class T>
T linear_cell(T p00, T p01, T p10, T p11, uint32_t m, uint32_t l, uint32_t f) {
  int64_t fl = f - l, fm = f - m;
  int64_t top = fl * p00 + int64_t{l} * p01;
  int64_t bottom = fl * p10 + int64_t{l} * p11;
  return static_cast<T>((fm * top + int64_t{m} * bottom) / (int64_t{f} * f));
}

// linear_cell as a type of its own, so that scale_up takes it inline
// rather than through a pointer for every pixel.
template <class T>
struct linear {
  T operator()(T p00, T p01, T p10, T p11, uint32_t m, uint32_t l, uint32_t f) const {
    return linear_cell<T>(p00, p01, p10, p11, m, l, f);
  }
};

// scale_up allocates nothing, so this always reports LIB_OK.
template <class T>
int scale_up_linear(const T* src, uint32_t rows, uint32_t cols, uint32_t f, T* dst, uint32_t dst_rows,
                    uint32_t dst_cols) {
  scale_up(src, rows, cols, f, dst, dst_rows, dst_cols, linear<T>{});
  return LIB_OK;
}

// k of n steps from a toward b the shorter way round a circle of 256; a pair
// exactly half a turn apart runs upward from the larger value.
inline uint8_t cyclic_step(uint32_t a, uint32_t b, uint32_t k, uint32_t n) {
  bool up;
  uint32_t dist;
  if (a > b) {
    up = a - b >= 128;
    dist = up ? (b - a) & 255u : a - b;
  } else {
    up = b - a < 128;
    dist = up ? b - a : (a - b) & 255u;
  }
  // delta is k/n of the short-way distance, truncated and computed in 64 bits. n is the scale
  // factor, which scale_up has already rejected when zero, and k < n keeps delta below dist.
  uint32_t delta = static_cast<uint32_t>(uint64_t{k} * dist / n);
  // The cast to uint8_t wraps the sum or difference round 256. Example: a 250, b 10 gives up with
  // dist 16, so k 1, n 2 gives delta 8 and 258, which wraps to 2.
  return static_cast<uint8_t>(up ? a + delta : a - delta);
}

// Steps along each row by l first, then between the two row results by m. Each step truncates
// separately, so results can differ by a little from linear_cell's single division.
uint8_t cyclic_cell(uint8_t p00, uint8_t p01, uint8_t p10, uint8_t p11, uint32_t m, uint32_t l, uint32_t f) {
  uint8_t top = cyclic_step(p00, p01, l, f);
  uint8_t bottom = cyclic_step(p10, p11, l, f);
  return cyclic_step(top, bottom, m, f);
}

// 1-2-1 weighted blur of one row from its neighbours (null outside).
template <class T>
void blur_weighted_row(const T* up, const T* mid, const T* down, uint32_t cols, T* out) {
  using A = imk::Acc<T>;
  // col(c) is the vertical 1-2-1 sum of column c. A missing row above or below adds 0, and vw
  // counts only the weights actually present (2, 3 or 4), so edge rows are normalized by their own
  // weight.
  auto col = [&](uint32_t c) -> A { return A{2} * mid[c] + (up ? up[c] : 0) + (down ? down[c] : 0); };
  A vw = 2 + (up ? 1 : 0) + (down ? 1 : 0);
  for (uint32_t c = 0; c < cols; ++c) {
    // Horizontal 1-2-1 over the column sums, with w counting the present weights the same way. An
    // interior pixel divides by 4*4 = 16; a corner of the first row divides by 3*3 = 9.
    A s = 2 * col(c), w = 2;
    if (c > 0) {
      s += col(c - 1);
      ++w;
    }
    if (c + 1 < cols) {
      s += col(c + 1);
      ++w;
    }
    out[c] = static_cast<T>(s / (vw * w));
  }
}

// Output row i averages 2x2 cells of two blurred rows: row 2i into a and row 2i+1 into b. An odd
// last row or column is dropped, since the output is rows/2 by cols/2. Sources under 2x2 return
// LIB_OK with dst unwritten.
template <class T>
int scale_down_2(const T* src, uint32_t rows, uint32_t cols, T* dst) {
  if (rows < 2 || cols < 2) return LIB_OK;
  size_t bytes = static_cast<size_t>(cols) * sizeof(T);
  T* a = static_cast<T*>(malloc(bytes));
  T* b = static_cast<T*>(malloc(bytes));
  // A nonzero code from the allocation check is returned before dst is written.
  if (int rc = lib_memory_check(a, b, nullptr, nullptr, nullptr, nullptr, nullptr, 2)) return rc;
  uint32_t out_rows = rows / 2, out_cols = cols / 2;
  auto row = [&](uint32_t r) { return src + static_cast<size_t>(r) * cols; };
  for (uint32_t i = 0; i < out_rows; ++i) {
    uint32_t r = 2 * i;
    // Row r+1 always exists because 2i+1 is at most rows-1 for i < rows/2. Only row r+2 can be
    // missing.
    blur_weighted_row(r > 0 ? row(r - 1) : nullptr, row(r), row(r + 1), cols, a);
    blur_weighted_row(row(r), row(r + 1), r + 2 < rows ? row(r + 2) : nullptr, cols, b);
    T* out = dst + static_cast<size_t>(i) * out_cols;
    for (uint32_t j = 0; j < out_cols; ++j) {
      int64_t s = int64_t{a[2 * j]} + a[2 * j + 1] + b[2 * j] + b[2 * j + 1];
      // Unsigned sums shift and signed sums truncate toward zero, as in imk::mean2.
      out[j] = static_cast<T>(std::is_unsigned_v<T> ? (s >> 2) : (s / 4));
    }
  }
  free(a);
  free(b);
  return LIB_OK;
}

// The final bilinear step of imk_scale_bilinear: 16.16 positions, 8-bit weights.
void bilinear_step(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst, uint32_t dst_rows,
                   uint32_t dst_cols) {
  // dy and dx are 16.16 source steps per output pixel, and sampling starts half a step in.
  // Example: 10 source rows into 3 gives dy exactly 3.0. Row 0 samples 1.5 (y0 1, wy 128) and row
  // 2 samples 7.5. wy and wx are the top 8 bits of the fraction.
  uint64_t dy = (uint64_t{rows - 1} << 16) / dst_rows;
  uint64_t dx = (uint64_t{cols - 1} << 16) / dst_cols;
  for (uint32_t i = 0; i < dst_rows; ++i) {
    uint64_t y = (dy >> 1) + i * dy;
    uint32_t y0 = static_cast<uint32_t>(y >> 16), wy = static_cast<uint32_t>((y >> 8) & 255u);
    uint32_t y1 = y0 + 1 < rows ? y0 + 1 : y0;  // a single source row has no partner
    const uint8_t* t = src + static_cast<size_t>(y0) * cols;
    const uint8_t* b = src + static_cast<size_t>(y1) * cols;
    for (uint32_t j = 0; j < dst_cols; ++j) {
      uint64_t x = (dx >> 1) + j * dx;
      uint32_t x0 = static_cast<uint32_t>(x >> 16), wx = static_cast<uint32_t>((x >> 8) & 255u);
      uint32_t x1 = x0 + 1 < cols ? x0 + 1 : x0;
      // The weights sum to 65536, so v is at most 255*65536 and fits in 32 bits. The shift by 16
      // truncates.
      uint32_t v = (256 - wy) * (256 - wx) * t[x0] + (256 - wy) * wx * t[x1] + wy * (256 - wx) * b[x0] +
                   wy * wx * b[x1];
      dst[static_cast<size_t>(i) * dst_cols + j] = static_cast<uint8_t>(v >> 16);
    }
  }
}

}  // namespace

extern "C" {

// These typed entries all forward to scale_up_linear, so they return LIB_OK and leave d untouched
// for an empty source or a zero f.
int imk_scale_up_bilinear_uint8(const uint8_t* s, uint32_t r, uint32_t c, uint32_t f, uint8_t* d, uint32_t dr,
                                uint32_t dc) {
  return scale_up_linear(s, r, c, f, d, dr, dc);
}
int imk_scale_up_bilinear_int8(const int8_t* s, uint32_t r, uint32_t c, uint32_t f, int8_t* d, uint32_t dr,
                               uint32_t dc) {
  return scale_up_linear(s, r, c, f, d, dr, dc);
}
int imk_scale_up_bilinear_uint16(const uint16_t* s, uint32_t r, uint32_t c, uint32_t f, uint16_t* d, uint32_t dr,
                                 uint32_t dc) {
  return scale_up_linear(s, r, c, f, d, dr, dc);
}
int imk_scale_up_bilinear_int16(const int16_t* s, uint32_t r, uint32_t c, uint32_t f, int16_t* d, uint32_t dr,
                                uint32_t dc) {
  return scale_up_linear(s, r, c, f, d, dr, dc);
}

// Frames the source with one pixel of fill, scales that up into a canvas with f extra pixels on
// every side, then copies the window offset by f. Framed sample (1,1) lands at h+f, so after the
// offset source (0,0) sits at h as in the unpadded scale. Edge cells then blend toward fill
// instead of replicating.
int imk_scale_up_bilinear_pad_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t f, uint8_t fill,
                                    uint8_t* dst, uint32_t dst_rows, uint32_t dst_cols) {
  // A zero factor or an empty destination returns with nothing written.
  if (f == 0 || dst_rows == 0 || dst_cols == 0) return LIB_OK;
  uint32_t fr = rows + 2, fc = cols + 2;
  uint64_t big_rows = uint64_t{dst_rows} + 2ull * f, big_cols = uint64_t{dst_cols} + 2ull * f;
  // The canvas sizes must fit the 32-bit sizes that scale_up takes.
  if (big_rows > UINT32_MAX || big_cols > UINT32_MAX) return LIB_ERR_BAD_SIZE;
  auto* framed = static_cast<uint8_t*>(malloc(static_cast<size_t>(fr) * fc));
  auto* big = static_cast<uint8_t*>(malloc(static_cast<size_t>(big_rows * big_cols)));
  // A failed allocation returns its code before dst is written.
  if (int rc = lib_memory_check(framed, big, nullptr, nullptr, nullptr, nullptr, nullptr, 2)) return rc;
  imk_increase_image_size(src, rows, cols, framed, fr, fc, 1, 1, fill);
  scale_up(framed, fr, fc, f, big, static_cast<uint32_t>(big_rows), static_cast<uint32_t>(big_cols),
           linear<uint8_t>{});
  for (uint32_t y = 0; y < dst_rows; ++y) {
    // Canvas row y+f, starting at column f, is destination row y.
    memcpy(dst + static_cast<size_t>(y) * dst_cols, big + static_cast<size_t>((y + f) * big_cols + f), dst_cols);
  }
  free(framed);
  free(big);
  return LIB_OK;
}

// Same geometry as the linear up-scale, but each pair blends the shorter way round 256, so 250 and
// 10 meet near 2 rather than 130. Nothing is reported back.
void imk_scale_up_bilinear_cyclic(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t f, uint8_t* dst,
                                  uint32_t dst_rows, uint32_t dst_cols) {
  scale_up(src, rows, cols, f, dst, dst_rows, dst_cols, cyclic_cell);
}

// Destination (i, j) reads source (i*d/b, j*d/b), so b=2, d=3 sends row 3 to source row 4.
// Positions past the source, and every pixel when b is 0 (the index becomes UINT64_MAX), get 0.
void imk_scale_blocks_nearest_neighbour(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t b, uint8_t* dst,
                                        uint32_t dst_rows, uint32_t dst_cols, uint32_t d) {
  for (uint32_t i = 0; i < dst_rows; ++i) {
    uint64_t r = b ? uint64_t{i} * d / b : UINT64_MAX;
    for (uint32_t j = 0; j < dst_cols; ++j) {
      uint64_t c = b ? uint64_t{j} * d / b : UINT64_MAX;
      dst[static_cast<size_t>(i) * dst_cols + j] =
          r < rows && c < cols ? src[static_cast<size_t>(r) * cols + static_cast<size_t>(c)] : 0;
    }
  }
}

// These typed entries forward to scale_down_2, which returns the allocation code or LIB_OK.
int imk_scale_down_bilinear_2_uint8(const uint8_t* s, uint32_t r, uint32_t c, uint8_t* d) {
  return scale_down_2(s, r, c, d);
}
int imk_scale_down_bilinear_2_int8(const int8_t* s, uint32_t r, uint32_t c, int8_t* d) {
  return scale_down_2(s, r, c, d);
}
int imk_scale_down_bilinear_2_uint16(const uint16_t* s, uint32_t r, uint32_t c, uint16_t* d) {
  return scale_down_2(s, r, c, d);
}
int imk_scale_down_bilinear_2_int16(const int16_t* s, uint32_t r, uint32_t c, int16_t* d) {
  return scale_down_2(s, r, c, d);
}

int imk_scale_bilinear(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst, uint32_t dst_rows,
                       uint32_t dst_cols) {
  if (rows == 0 || cols == 0 || dst_rows == 0 || dst_cols == 0) return LIB_OK;
  if (rows == dst_rows && cols == dst_cols) {
    // memmove keeps an overlapping src and dst correct.
    if (src != dst) memmove(dst, src, static_cast<size_t>(rows) * cols);
    return LIB_OK;
  }
  // An exact halving uses a plain truncating 2x2 average with no pre-blur.
  if (uint64_t{rows} == 2ull * dst_rows && uint64_t{cols} == 2ull * dst_cols) {
    for (uint32_t i = 0; i < dst_rows; ++i) {
      const uint8_t* a = src + static_cast<size_t>(2 * i) * cols;
      const uint8_t* b = a + cols;
      for (uint32_t j = 0; j < dst_cols; ++j) {
        dst[static_cast<size_t>(i) * dst_cols + j] =
            static_cast<uint8_t>((a[2 * j] + a[2 * j + 1] + b[2 * j] + b[2 * j + 1]) >> 2);
      }
    }
    return LIB_OK;
  }
  // Large reductions halve (with the pre-blur) until the last step reduces by
  // at most two; any failed allocation leaves the destination untouched.
  const uint8_t* cur = src;
  uint8_t* scratch = nullptr;
  uint32_t cr = rows, cc = cols;
  // Halving continues only while both sides exceed twice the target. Example: 1000 rows to 100
  // goes 500, 250, 125, and the final step goes 125 to 100.
  while (uint64_t{cr} > 2ull * dst_rows && uint64_t{cc} > 2ull * dst_cols) {
    auto* half = static_cast<uint8_t*>(malloc(static_cast<size_t>(cr / 2) * (cc / 2)));
    int rc = lib_memory_check(half, scratch, nullptr, nullptr, nullptr, nullptr, nullptr, 1);
    if (rc) return rc;
    // scale_down_2 fails only on its own row buffers; both level buffers are then freed.
    rc = imk_scale_down_bilinear_2_uint8(cur, cr, cc, half);
    if (rc) {
      free(half);
      free(scratch);
      return rc;
    }
    // The previous level is freed only after the next one has been built from it, since cur
    // pointed into it.
    free(scratch);
    scratch = half;
    cur = half;
    cr /= 2;
    cc /= 2;
  }
  bilinear_step(cur, cr, cc, dst, dst_rows, dst_cols);
  free(scratch);
  return LIB_OK;
}

// Replicates each source pixel into a b by b block of a new buffer that the caller must free.
// Returns null when the size overflows 32 bits or size_t, or when allocation fails, and then
// leaves out_rows and out_cols unwritten.
uint8_t* imk_scale_up_blocks(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t b, uint32_t* out_rows,
                             uint32_t* out_cols) {
  uint64_t nr = uint64_t{rows} * b, nc = uint64_t{cols} * b;
  if (nr > UINT32_MAX || nc > UINT32_MAX || (nc && nr > SIZE_MAX / nc)) return nullptr;
  auto* out = static_cast<uint8_t*>(malloc(static_cast<size_t>(nr * nc)));
  if (!out) return nullptr;
  for (uint64_t i = 0; i < nr; ++i) {
    // Output row i reads source row i/b, and column j reads source column j/b.
    const uint8_t* s = src + static_cast<size_t>(i / b) * cols;
    uint8_t* o = out + static_cast<size_t>(i * nc);
    for (uint64_t j = 0; j < nc; ++j) o[j] = s[j / b];
  }
  if (out_rows) *out_rows = static_cast<uint32_t>(nr);
  if (out_cols) *out_cols = static_cast<uint32_t>(nc);
  return out;
}

int imk_resize_to_500(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t dpi, uint8_t** out,
                      uint32_t* out_rows, uint32_t* out_cols) {
  // Step in 1/512 pixel; a resolution too low for one step has no resampling.
  uint64_t d = uint64_t{dpi} * 512 / 500;
  // d is the source step per output pixel in 1/512 pixel units. dpi 1000 gives 1024, a two-pixel
  // step that halves each side; dpi 500 gives 512, a one-pixel step. Any dpi below 1 step,
  // including 0, is rejected.
  if (d == 0) return LIB_ERR_BAD_SIZE;
  uint64_t nr = uint64_t{rows} * 512 / d, nc = uint64_t{cols} * 512 / d;
  // The last sample needs a next row and column to interpolate with.
  while (nr > 0 && rows > 0 && ((d * (nr - 1)) >> 9) >= rows - 1) --nr;
  while (nc > 0 && cols > 0 && ((d * (nc - 1)) >> 9) >= cols - 1) --nc;
  if (rows == 0) nr = 0;
  if (cols == 0) nc = 0;
  auto* buf = static_cast<uint8_t*>(malloc(static_cast<size_t>(nr * nc)));
  if (!buf) return LIB_ERR_NO_MEMORY;
  for (uint64_t i = 0; i < nr; ++i) {
    uint64_t y = i * d;
    uint64_t y0 = y >> 9;
    // The 9-bit fraction is halved to 0..255 to match the shift by 8 below.
    int32_t fy = static_cast<int32_t>((y & 511u) >> 1);
    for (uint64_t j = 0; j < nc; ++j) {
      uint64_t x = j * d;
      uint64_t x0 = x >> 9;
      int32_t fx = static_cast<int32_t>((x & 511u) >> 1);
      const uint8_t* t = src + static_cast<size_t>(y0 * cols + x0);
      const uint8_t* b = t + cols;
      // Example: t 100 and 200 with fx 128 give 100 + (100*128 >> 8) = 150.
      int32_t top = t[0] + (((t[1] - t[0]) * fx) >> 8);
      int32_t bottom = b[0] + (((b[1] - b[0]) * fx) >> 8);
      buf[static_cast<size_t>(i * nc + j)] = static_cast<uint8_t>(top + (((bottom - top) * fy) >> 8));
    }
  }
  *out = buf;
  // *out is set only on success and is the caller's to free.
  if (out_rows) *out_rows = static_cast<uint32_t>(nr);
  if (out_cols) *out_cols = static_cast<uint32_t>(nc);
  return LIB_OK;
}

// Fills the whole of dst with fill, then copies src in at the offset. If src does not fit at that
// offset, it returns LIB_ERR_BAD_SIZE before writing anything.
int imk_increase_image_size(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst, uint32_t dst_rows,
                            uint32_t dst_cols, uint32_t row_offset, uint32_t col_offset, uint8_t fill) {
  if (uint64_t{dst_rows} < uint64_t{rows} + row_offset || uint64_t{dst_cols} < uint64_t{cols} + col_offset) {
    return LIB_ERR_BAD_SIZE;
  }
  memset(dst, fill, static_cast<size_t>(dst_rows) * dst_cols);
  for (uint32_t r = 0; r < rows; ++r) {
    memcpy(dst + static_cast<size_t>(r + row_offset) * dst_cols + col_offset, src + static_cast<size_t>(r) * cols,
           cols);
  }
  return LIB_OK;
}

// Each output pixel averages the pixels of its (2*radius+1) square whose value lies within
// threshold of the centre. The centre always qualifies, so count is at least 1. The border is
// padded with 255, which takes part whenever the centre is within threshold of it: with threshold
// 10, a centre of 250 averages in the padding.
int imk_blur_selective_uint8(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t radius, uint8_t threshold,
                             uint8_t* dst) {
  if (rows == 0 || cols == 0) return LIB_OK;
  uint32_t cr = rows + 2u * radius, cc = cols + 2u * radius;
  auto* canvas = static_cast<uint8_t*>(malloc(static_cast<size_t>(cr) * cc));
  if (int rc = lib_memory_check(canvas, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1)) return rc;
  // The canvas is exactly radius larger on each side, so the size check inside passes.
  imk_increase_image_size(src, rows, cols, canvas, cr, cc, radius, radius, 255);
  uint32_t w = 2u * radius + 1;
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      int32_t v = canvas[static_cast<size_t>(r + radius) * cc + c + radius];
      uint32_t sum = 0, count = 0;
      for (uint32_t i = 0; i < w; ++i) {
        // The canvas is shifted by radius, so column c of canvas row r+i is the left edge of the
        // window around (r, c).
        const uint8_t* line = canvas + static_cast<size_t>(r + i) * cc + c;
        for (uint32_t j = 0; j < w; ++j) {
          int32_t diff = line[j] - v;
          if (diff <= threshold && diff >= -static_cast<int32_t>(threshold)) {
            sum += line[j];
            ++count;
          }
        }
      }
      dst[static_cast<size_t>(r) * cols + c] = static_cast<uint8_t>(sum / count);
    }
  }
  free(canvas);
  return LIB_OK;
}

}  // extern "C"
