// Rotation, brightness, drawing of marks and numbers, image copies and the
// filling of the area outside a fingerprint mask.
#include "imk_draw.h"

#include "imk_filters.h"
#include "lib_memory.h"
#include "qmx_math.h"

namespace {

// Row-major index computed in size_t so that rows * cols cannot overflow 32 bits.
inline size_t at(uint32_t r, uint32_t c, uint32_t cols) { return static_cast<size_t>(r) * cols + c; }

// Points outside the image are dropped silently, so the drawing routines may pass coordinates off
// the image or negative ones.
inline void plot(uint8_t* image, uint32_t rows, uint32_t cols, int64_t x, int64_t y, uint8_t value) {
  if (x < 0 || y < 0 || x >= cols || y >= rows) return;
  image[at(static_cast<uint32_t>(y), static_cast<uint32_t>(x), cols)] = value;
}

// Set cells of the digit glyphs (4 columns x 7 rows, cell = row * 4 + col).
struct Glyph {
  // Only the first `count` entries of cells are used.
  uint8_t count;
  uint8_t cells[14];
};
// Indexed by digit value, 0..9.
const Glyph kFont[10] = {
    {14, {1, 2, 4, 7, 8, 11, 12, 15, 16, 19, 20, 23, 25, 26}},
    {11, {2, 5, 6, 10, 14, 18, 22, 24, 25, 26, 27}},
    {12, {1, 2, 4, 7, 11, 14, 17, 20, 24, 25, 26, 27}},
    {12, {1, 2, 4, 7, 11, 14, 16, 19, 20, 23, 25, 26}},
    {13, {3, 6, 7, 9, 11, 12, 15, 16, 17, 18, 19, 23, 27}},
    {13, {0, 1, 2, 3, 4, 8, 13, 14, 19, 23, 24, 25, 26}},
    {14, {1, 2, 4, 7, 8, 12, 13, 14, 16, 19, 20, 23, 25, 26}},
    {10, {0, 1, 2, 3, 7, 10, 13, 17, 21, 25}},
    {14, {1, 2, 4, 7, 8, 11, 13, 14, 16, 19, 20, 23, 25, 26}},
    {14, {1, 2, 4, 7, 8, 11, 13, 14, 15, 19, 20, 23, 25, 26}},
};

enum class Sampling { kBilinear, kNearest };

// Inverse-mapping rotation shared by the three members.
template <class T>
int rotate(const T* src, uint32_t rows, uint32_t cols, uint8_t angle, T fill, Sampling sampling, T** out,
           uint32_t* out_rows, uint32_t* out_cols, int32_t* row_offset, int32_t* col_offset) {
  *out = nullptr;
  *out_rows = *out_cols = 0;
  *row_offset = *col_offset = 0;
  // Cosine and sine are fixed point with 16384 as one, as the divisions by 16384 and the shifts by
  // 14 below rely on.
  const int64_t c = qmx_cos_(angle), s = qmx_sin_(angle);
  const int64_t r64 = rows, c64 = cols;
  // The four source corners (0,0), (cols,0), (cols,rows) and (0,rows) are rotated, and their
  // bounding box sets the output size.
  const int64_t xs[4] = {0, c64 * c / 16384, (c64 * c - r64 * s) / 16384, -(r64 * s / 16384)};
  const int64_t ys[4] = {0, c64 * s / 16384, (c64 * s + r64 * c) / 16384, r64 * c / 16384};
  const int64_t xmin = *std::min_element(xs, xs + 4), xmax = *std::max_element(xs, xs + 4);
  const int64_t ymin = *std::min_element(ys, ys + 4), ymax = *std::max_element(ys, ys + 4);
  const uint32_t oc = static_cast<uint32_t>(xmax - xmin + 1), orr = static_cast<uint32_t>(ymax - ymin + 1);
  T* image = static_cast<T*>(malloc(static_cast<size_t>(orr) * oc * sizeof(T)));
  if (image == nullptr) return LIB_ERR_NO_MEMORY;
  // Output pixels that map outside the source keep this fill: 255 for uint8, 0 for int8, -128 for
  // nearest int8.
  for (size_t i = 0; i < static_cast<size_t>(orr) * oc; ++i) image[i] = fill;
  // The inverse rotation maps each output pixel back to a source position.
  const int64_t ci = qmx_cos_(-static_cast<int32_t>(angle)), si = qmx_sin_(-static_cast<int32_t>(angle));
  // These offsets shift the bounding box so its minimum lands at index 0, and they are returned so
  // callers can convert coordinates.
  const int64_t co = -xmin, ro = -ymin;
  auto p = [&](int64_t y, int64_t x) -> int64_t { return src[static_cast<size_t>(y) * cols + static_cast<size_t>(x)]; };
  for (uint32_t i = 0; i < orr; ++i) {
    for (uint32_t j = 0; j < oc; ++j) {
      // x and y are source coordinates in the same 14-bit fixed point.
      const int64_t x = ci * (j - co) - si * (i - ro);
      const int64_t y = si * (j - co) + ci * (i - ro);
      if (x < 0 || y < 0) continue;
      const int64_t x0 = x >> 14, y0 = y >> 14;
      T& d = image[at(i, j, oc)];
      if (sampling == Sampling::kBilinear) {
        // Bilinear sampling needs the right and lower neighbours, so output pixels that map to the
        // last source row or column keep the fill.
        if (x0 + 1 >= c64 || y0 + 1 >= r64) continue;
        const int64_t fx = x & 16383, fy = y & 16383;
        const int64_t top = fx * p(y0, x0 + 1) + (16384 - fx) * p(y0, x0);
        const int64_t bottom = fx * p(y0 + 1, x0 + 1) + (16384 - fx) * p(y0 + 1, x0);
        // The two weights multiply to at most 2^28. Example: fx = fy = 8192 gives the truncated
        // mean of the four pixels.
        d = static_cast<T>((fy * bottom + (16384 - fy) * top) / (int64_t{1} << 28));
      } else {
        if (x0 >= c64 || y0 >= r64) continue;
        int64_t v = p(y0, x0);
        // A source value of -128 is stored as -127, so -128 in the output appears only where no
        // source pixel mapped.
        d = static_cast<T>(v == -128 ? -127 : v);  // -128 marks pixels outside the source
      }
    }
  }
  *out = image;
  *out_rows = orr;
  *out_cols = oc;
  *row_offset = static_cast<int32_t>(ro);
  *col_offset = static_cast<int32_t>(co);
  return LIB_OK;
}

// Visits the source pixels that land inside the destination at (y, x).
template <class F>
void overlay(uint16_t dst_rows, uint16_t dst_cols, uint16_t src_rows, uint16_t src_cols, int32_t x, int32_t y,
             F&& visit) {
  // Restricts the visit to the source rows and columns that land inside the destination. Example:
  // y = -3 skips the first 3 source rows. Offsets that are entirely off the destination visit
  // nothing.
  const int64_t r0 = std::max<int64_t>(0, -int64_t{y}), r1 = std::min<int64_t>(src_rows, int64_t{dst_rows} - y);
  const int64_t c0 = std::max<int64_t>(0, -int64_t{x}), c1 = std::min<int64_t>(src_cols, int64_t{dst_cols} - x);
  for (int64_t r = r0; r < r1; ++r) {
    for (int64_t c = c0; c < c1; ++c) {
      visit(static_cast<size_t>(r * src_cols + c), static_cast<size_t>((r + y) * dst_cols + (c + x)));
    }
  }
}

}  // namespace

extern "C" {

int imk_image_rotate(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t angle, uint8_t** out,
                     uint32_t* out_rows, uint32_t* out_cols, int32_t* row_offset, int32_t* col_offset) {
  return rotate<uint8_t>(src, rows, cols, angle, 255, Sampling::kBilinear, out, out_rows, out_cols, row_offset,
                         col_offset);
}

int imk_image_rotate_int8(const int8_t* src, uint32_t rows, uint32_t cols, uint8_t angle, int8_t** out,
                          uint32_t* out_rows, uint32_t* out_cols, int32_t* row_offset, int32_t* col_offset) {
  return rotate<int8_t>(src, rows, cols, angle, 0, Sampling::kBilinear, out, out_rows, out_cols, row_offset,
                        col_offset);
}

int imk_image_rotate_int8_nn(const int8_t* src, uint32_t rows, uint32_t cols, uint8_t angle, int8_t** out,
                             uint32_t* out_rows, uint32_t* out_cols, int32_t* row_offset, int32_t* col_offset) {
  return rotate<int8_t>(src, rows, cols, angle, -128, Sampling::kNearest, out, out_rows, out_cols, row_offset,
                        col_offset);
}

// Moves each pixel the given percentage of its distance towards 255. Example: 200 at 50% becomes
// 200 + 27 = 227. 100% or more gives white.
void imk_image_brighten(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t percent, uint8_t* dst) {
  uint32_t k = percent > 100 ? 100 : percent;
  size_t n = static_cast<size_t>(rows) * cols;
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>(src[i] + (255u - src[i]) * k / 100);
}

// Example: 200 at 25% becomes 150; 100% or more gives black.
void imk_image_darken(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t percent, uint8_t* dst) {
  uint32_t k = percent > 100 ? 100 : percent;
  size_t n = static_cast<size_t>(rows) * cols;
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>(src[i] - src[i] * k / 100);
}

// Plots both endpoints, then the interior points by stepping along the major axis and
// interpolating the minor one with truncating division. Example: (0,0) to (4,2) plots (1,0), (2,1)
// and (3,1) in between.
void imk_image_draw_line(uint8_t* image, uint32_t rows, uint32_t cols, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                         uint8_t value) {
  plot(image, rows, cols, x0, y0, value);
  plot(image, rows, cols, x1, y1, value);
  int64_t ax = x0, ay = y0, bx = x1, by = y1;
  // Swapping the endpoints keeps dy at 0 or above, so only the sign of dx varies.
  if (by < ay) {
    std::swap(ax, bx);
    std::swap(ay, by);
  }
  const int64_t dx = bx - ax, dy = by - ay;
  if (dx == 0 && dy == 0) return;
  // The steep branch also covers vertical lines (dx 0, dy > 0). The last branch is reached only
  // for dx < 0 with |dx| at least dy.
  if ((dx < 0 ? -dx : dx) < dy) {
    for (int64_t k = 1; k < dy; ++k) plot(image, rows, cols, ax + dx * k / dy, ay + k, value);
  } else if (dx > 0) {
    for (int64_t k = 1; k < dx; ++k) plot(image, rows, cols, ax + k, ay + dy * k / dx, value);
  } else {
    for (int64_t k = 1; k < -dx; ++k) plot(image, rows, cols, ax - k, ay + dy * k / -dx, value);
  }
}

// Approximates a circle inside a d x d box: a straight segment of length o centred on each side,
// joined by diagonal steps. Even diameters put the extra column and row right of and below (x, y),
// as the d == 2 case does. Example: d = 7 gives o = 3 and r = 3, which adds one diagonal pixel per
// corner; d = 5 gives o = 3 and no diagonals.
void imk_image_draw_circle(uint8_t* image, uint32_t rows, uint32_t cols, uint32_t diameter, int32_t x, int32_t y,
                           uint8_t value) {
  const int64_t d = diameter, cx = x, cy = y;
  if (d == 0) return;
  if (d == 1) {
    plot(image, rows, cols, cx, cy, value);
    return;
  }
  if (d == 2) {
    for (int64_t k = 0; k < 4; ++k) plot(image, rows, cols, cx + (k & 1), cy + (k >> 1), value);
    return;
  }
  static const int64_t kSide[4] = {0, 0, 1, -1};
  const int64_t e = d % 2 == 0 ? 1 : 0;
  const int64_t left = cx - d / 2 + e, top = cy - d / 2 + e;
  const int64_t right = left + d - 1, bottom = top + d - 1;
  const int64_t o = d / 2 + kSide[(d - 3) % 4];
  const int64_t q = o % 2 == 0 ? 1 : 0;
  const int64_t h = cx - o / 2 + q, v = cy - o / 2 + q;
  for (int64_t k = 0; k < o; ++k) {
    plot(image, rows, cols, h + k, top, value);
    plot(image, rows, cols, h + k, bottom, value);
    plot(image, rows, cols, left, v + k, value);
    plot(image, rows, cols, right, v + k, value);
  }
  const int64_t r = (d + 2 - o) / 2;
  for (int64_t k = 1; k <= r - 2; ++k) {
    plot(image, rows, cols, left + k, v - k, value);
    plot(image, rows, cols, right - k, v - k, value);
    plot(image, rows, cols, left + k, v + o - 1 + k, value);
    plot(image, rows, cols, right - k, v + o - 1 + k, value);
  }
}

// Outline of a width x height box from (x, y). When the height is 1, the top and bottom edges are
// the same row, and only heights of 3 or more have side pixels between them.
void imk_image_draw_rectangle(uint8_t* image, uint32_t rows, uint32_t cols, int32_t x, int32_t y, uint32_t width,
                              uint32_t height, uint8_t value) {
  if (width == 0 || height == 0) return;
  const int64_t x0 = x, y0 = y, x1 = x0 + width - 1, y1 = y0 + height - 1;
  for (int64_t c = x0; c <= x1; ++c) {
    plot(image, rows, cols, c, y0, value);
    plot(image, rows, cols, c, y1, value);
  }
  if (height >= 3) {
    for (int64_t r = y0 + 1; r < y1; ++r) {
      plot(image, rows, cols, x0, r, value);
      plot(image, rows, cols, x1, r, value);
    }
  }
}

void imk_image_draw_triangle(uint8_t* image, uint32_t rows, uint32_t cols, int32_t x0, int32_t y0, int32_t x1,
                             int32_t y1, int32_t x2, int32_t y2, uint8_t value) {
  imk_image_draw_line(image, rows, cols, x0, y0, x1, y1, value);
  imk_image_draw_line(image, rows, cols, x1, y1, x2, y2, value);
  imk_image_draw_line(image, rows, cols, x2, y2, x0, y0, value);
}

// Each digit is a 4 x 7 glyph drawn on a 6 x 9 box in the inverse colour, and the position
// advances by 5, so neighbouring boxes overlap by one column. A minus sign is two pixels on glyph
// row 3 with no background. Leading zeros are skipped unless their position is within min_digits.
// Example: 42 with min_digits 4 draws 0042. Zero draws nothing unless min_digits is at least 1.
void imk_image_draw_number(uint8_t* image, uint32_t rows, uint32_t cols, int32_t number, uint8_t min_digits,
                           int32_t x, int32_t y, uint8_t colour) {
  int64_t n = number;
  if (n <= -1000000000 || n >= 1000000000) return;  // nine digit positions at most
  int64_t px = x, py = y;
  if (n < 0) {
    plot(image, rows, cols, px + 1, py + 3, colour);
    plot(image, rows, cols, px + 2, py + 3, colour);
    px += 5;
    n = -n;
  }
  const uint8_t background = static_cast<uint8_t>(255 - colour);
  int64_t place = 100000000;
  bool started = false;
  // Position p has place value 10^(p-1), starting at 10^8 for the ninth position.
  for (int p = 9; p >= 1; --p, place /= 10) {
    const int64_t digit = n / place;
    if (digit != 0) started = true;
    if (!started && min_digits < p) continue;
    for (int64_t r = py - 1; r <= py + 7; ++r) {
      for (int64_t c = px - 1; c <= px + 4; ++c) plot(image, rows, cols, c, r, background);
    }
    const Glyph& g = kFont[digit];
    for (int k = 0; k < g.count; ++k) plot(image, rows, cols, px + g.cells[k] % 4, py + g.cells[k] / 4, colour);
    n -= digit * place;
    px += 5;
  }
}

// A transparent value of 256 or more disables the key, because no byte can equal it.
void imk_image_draw_image(uint8_t* dst, uint16_t dst_rows, uint16_t dst_cols, const uint8_t* src, uint16_t src_rows,
                          uint16_t src_cols, int32_t x, int32_t y, uint16_t transparent) {
  overlay(dst_rows, dst_cols, src_rows, src_cols, x, y, [&](size_t s, size_t d) {
    if (transparent < 256 && src[s] == transparent) return;
    dst[d] = src[s];
  });
}

// Like imk_image_draw_image, but each written pixel is the truncated mean of the old and new
// values.
void imk_image_blend_image(uint8_t* dst, uint16_t dst_rows, uint16_t dst_cols, const uint8_t* src, uint16_t src_rows,
                           uint16_t src_cols, int32_t x, int32_t y, uint16_t transparent) {
  overlay(dst_rows, dst_cols, src_rows, src_cols, x, y, [&](size_t s, size_t d) {
    if (transparent < 256 && src[s] == transparent) return;
    dst[d] = static_cast<uint8_t>((dst[d] + src[s]) >> 1);
  });
}

// Fills row_pointers with views into buffer; stride may be larger than the row width, and no
// memory is allocated.
void imk_images_1D_to_2D(uint8_t* buffer, uint32_t rows, uint32_t stride, uint8_t** row_pointers) {
  for (uint32_t i = 0; i < rows; ++i) row_pointers[i] = buffer + static_cast<size_t>(i) * stride;
}

void imk_set_pixel(uint8_t* image, uint16_t rows, uint16_t cols, uint16_t row, uint16_t col, uint8_t value) {
  if (row < rows && col < cols) image[at(row, col, cols)] = value;
}

// The output is 1 wherever the pixel differs from value, and 0 elsewhere.
void imk_get_mask(const uint8_t* src, uint16_t rows, uint16_t cols, uint8_t value, uint8_t* dst) {
  size_t n = static_cast<size_t>(rows) * cols;
  for (size_t i = 0; i < n; ++i) dst[i] = src[i] != value ? 1 : 0;
}

// Replaces pixels outside the mask with brightness extrapolated from the mask edge. The brightest
// edge pixel in each 8 x 8 block is spread into empty blocks, blurred and scaled up by 8. Unmasked
// pixels that touch the mask then take the blurred value. An empty image returns LIB_OK without
// writing dst.
int imk_mask_image(const uint8_t* src, uint16_t rows, uint16_t cols, const uint8_t* mask, uint8_t* dst) {
  const size_t n = static_cast<size_t>(rows) * cols;
  if (rows == 0 || cols == 0) return LIB_OK;
  const uint32_t brows = (rows + 7u) / 8, bcols = (cols + 7u) / 8;
  const size_t nb = static_cast<size_t>(brows) * bcols;
  uint8_t* blocks = static_cast<uint8_t*>(calloc(nb, 1));
  uint8_t* next = static_cast<uint8_t*>(malloc(nb));
  // spread covers whole blocks, so the scaled-up grid reaches every image pixel.
  uint8_t* spread = static_cast<uint8_t*>(malloc(static_cast<size_t>(brows) * 8 * bcols * 8));
  uint8_t* blurred = static_cast<uint8_t*>(malloc(n));
  // The image is built here and reaches dst only when every step succeeded.
  uint8_t* work = static_cast<uint8_t*>(malloc(n));
  if (lib_memory_check(blocks, next, spread, blurred, work, nullptr, nullptr, 5) != 0) return LIB_ERR_NO_MEMORY;
  memcpy(work, src, n);
  // Reads the full 3 x 3 neighbourhood, so it must only be called for interior pixels; both
  // callers loop over 1..n-2.
  auto inside_edge = [&](uint32_t r, uint32_t c, bool want_set) {
    // Whether an interior pixel has a neighbour whose mask is (not) set.
    for (uint32_t i = r - 1; i <= r + 1; ++i) {
      for (uint32_t j = c - 1; j <= c + 1; ++j) {
        if ((i != r || j != c) && (mask[at(i, j, cols)] != 0) == want_set) return true;
      }
    }
    return false;
  };
  // Seeds: the brightest border pixel of the mask in each block.
  for (uint32_t r = 1; r + 1 < rows; ++r) {
    for (uint32_t c = 1; c + 1 < cols; ++c) {
      // A seed is a masked pixel with at least one unmasked neighbour.
      if (mask[at(r, c, cols)] == 0 || !inside_edge(r, c, false)) continue;
      uint8_t& b = blocks[at(r / 8, c / 8, bcols)];
      b = std::max(b, src[at(r, c, cols)]);
    }
  }
  // Spread the seeds outward block by block.
  bool changed = true;
  // Each pass fills every empty block with the maximum of its neighbours from the previous pass,
  // because next starts as a copy and is written alone. Filled blocks therefore grow by one ring
  // per pass. A block whose seed is 0 counts as empty. If no seed is above 0, the loop ends after
  // one pass with all blocks at 0.
  while (changed) {
    changed = false;
    memcpy(next, blocks, nb);
    for (uint32_t br = 0; br < brows; ++br) {
      for (uint32_t bc = 0; bc < bcols; ++bc) {
        if (blocks[at(br, bc, bcols)] != 0) continue;
        uint8_t best = 0;
        for (uint32_t i = br > 0 ? br - 1 : 0; i <= br + 1 && i < brows; ++i) {
          for (uint32_t j = bc > 0 ? bc - 1 : 0; j <= bc + 1 && j < bcols; ++j) {
            best = std::max(best, blocks[at(i, j, bcols)]);
          }
        }
        if (best != 0) {
          next[at(br, bc, bcols)] = best;
          changed = true;
        }
      }
    }
    std::swap(blocks, next);
  }
  int rc = imk_blur_uint8(blocks, brows, bcols, blocks);
  if (rc == LIB_OK) rc = imk_scale_up_bilinear_uint8(blocks, brows, bcols, 8, spread, brows * 8, bcols * 8);
  if (rc == LIB_OK) {
    for (uint32_t r = 0; r < rows; ++r) {
      for (uint32_t c = 0; c < cols; ++c) {
        // spread uses a row stride of bcols * 8, not cols.
        if (mask[at(r, c, cols)] == 0) work[at(r, c, cols)] = spread[at(r, c, bcols * 8)];
      }
    }
    rc = imk_blur_uint8(work, rows, cols, blurred);
  }
  if (rc == LIB_OK) {
    // Soften the seam just outside the mask.
    for (uint32_t r = 1; r + 1 < rows; ++r) {
      for (uint32_t c = 1; c + 1 < cols; ++c) {
        // Only unmasked pixels next to the mask take the blurred value; all other pixels keep the
        // unblurred fill or the source.
        if (mask[at(r, c, cols)] == 0 && inside_edge(r, c, true)) work[at(r, c, cols)] = blurred[at(r, c, cols)];
      }
    }
    // dst is written only here, so on any failure it is left unchanged.
    memcpy(dst, work, n);
  }
  free(blocks);
  free(work);
  free(next);
  free(spread);
  free(blurred);
  return rc;
}

}  // extern "C"
