// Cropping and padding of 8-bit images to whole blocks for the block-wise
// analysis, the finger's bounding box and a spectrum picture.
#include "imk_crop.h"

#include "imk_filters.h"
#include "lib_memory.h"

namespace {

// Source rows [first, last) that the window starting at `origin` with
// `length` rows covers, and where they land in the window.
struct Span {
  // Index of the first source row copied, clamped to 0 when the window starts above the source.
  int64_t first;
  // Exclusive end row, clamped to the source size; when it is at or below `first` there is nothing
  // to copy.
  int64_t last;
  // Kept so callers can map a source row to its window row as row - origin.
  int64_t origin;
};

// Example: size 10, length 6, origin -2 gives first 0 and last 4, so source rows 0..3 land at
// window rows 2..5; origin 3 gives first 3 and last 9.
Span window_span(uint32_t size, uint32_t length, int32_t origin) {
  int64_t first = origin > 0 ? origin : 0;
  int64_t last = static_cast<int64_t>(length) + origin;
  if (last > size) last = size;
  return {first, last, origin};
}

// How one side comes to whole blocks: unchanged, cropped by the remainder
// (when small and allowed) or padded up to the next block.
void plan_side(uint32_t size, uint32_t block, bool allow_crop, uint32_t* new_size, int32_t* origin) {
  // Example with block 16: size 100 leaves r = 4, which is at most 16/4, so with cropping allowed
  // it becomes 96 with origin 2 (2 rows dropped in front). Without cropping it becomes 112 with
  // origin -6, meaning 6 rows of padding before and 6 after. Size 110 leaves r = 14 and always
  // pads to 112 with origin -1. A negative origin always means padding and a positive one
  // cropping.
  uint32_t r = size % block;
  if (r == 0) {
    *new_size = size;
    *origin = 0;
  } else if (allow_crop && r <= block / 4) {
    *new_size = size - r;
    *origin = static_cast<int32_t>(r / 2);
  } else {
    *new_size = size + block - r;
    *origin = -static_cast<int32_t>((block - r) / 2);
  }
}

// Grows the filled rectangle by a new row at `row`, computed from the
// rectangle's row `from` over columns c0..c1.
void smooth_row(uint8_t* dst, uint32_t cols, uint32_t row, uint32_t from, uint32_t c0, uint32_t c1) {
  // Each new pixel is the truncated mean of up to three neighbours along row `from`, and the two
  // end pixels use two-tap means. `row` and `from` are always different rows of the same buffer,
  // so the row being read is never overwritten while it is read.
  const uint8_t* s = dst + static_cast<size_t>(from) * cols;
  uint8_t* d = dst + static_cast<size_t>(row) * cols;
  if (c0 == c1) {
    d[c0] = s[c0];
    return;
  }
  d[c0] = static_cast<uint8_t>((s[c0] + s[c0 + 1]) >> 1);
  d[c1] = static_cast<uint8_t>((s[c1 - 1] + s[c1]) >> 1);
  for (uint32_t c = c0 + 1; c < c1; ++c) d[c] = static_cast<uint8_t>((s[c - 1] + s[c] + s[c + 1]) / 3);
}

// The same for a new column at `col` from the rectangle's column `from`.
void smooth_col(uint8_t* dst, uint32_t cols, uint32_t col, uint32_t from, uint32_t r0, uint32_t r1) {
  // Same as smooth_row but down a column; a one-row rectangle just copies the single pixel.
  auto at = [&](uint32_t r, uint32_t c) -> uint8_t& { return dst[static_cast<size_t>(r) * cols + c]; };
  if (r0 == r1) {
    at(r0, col) = at(r0, from);
    return;
  }
  at(r0, col) = static_cast<uint8_t>((at(r0, from) + at(r0 + 1, from)) >> 1);
  at(r1, col) = static_cast<uint8_t>((at(r1 - 1, from) + at(r1, from)) >> 1);
  for (uint32_t r = r0 + 1; r < r1; ++r) {
    at(r, col) = static_cast<uint8_t>((at(r - 1, from) + at(r, from) + at(r + 1, from)) / 3);
  }
}

// The sums are widened to 64 bits so that a large top or left cannot wrap around and pass the
// test.
bool fits(uint32_t rows, uint32_t cols, uint32_t dst_rows, uint32_t dst_cols, uint32_t top, uint32_t left) {
  return rows > 0 && cols > 0 && static_cast<uint64_t>(top) + rows <= dst_rows &&
         static_cast<uint64_t>(left) + cols <= dst_cols;
}

// Assumes the caller has already checked the placement with fits, because nothing here clips.
void place(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t dst_cols, uint32_t top, uint32_t left,
           uint8_t* dst) {
  for (uint32_t r = 0; r < rows; ++r) {
    memcpy(dst + static_cast<size_t>(top + r) * dst_cols + left, src + static_cast<size_t>(r) * cols, cols);
  }
}

// Each side is planned on its own, so one side may be cropped while the other is padded. Images
// need at least three blocks per side. On success *dst is a malloc'd nr x nc buffer owned by the
// caller.
int pad_blocks(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t block, int32_t mode, bool allow_crop,
               uint8_t** dst, uint32_t* new_rows, uint32_t* new_cols, int32_t* row_origin, int32_t* col_origin) {
  if (block == 0 || rows < 3 * static_cast<uint64_t>(block) || cols < 3 * static_cast<uint64_t>(block)) {
    return LIB_ERR_BAD_SIZE;
  }
  uint32_t nr, nc;
  int32_t orow, ocol;
  plan_side(rows, block, allow_crop, &nr, &orow);
  plan_side(cols, block, allow_crop, &nc, &ocol);
  // Both flags are true when one side shrinks and the other grows.
  bool pad = nr > rows || nc > cols;
  bool crop = nr < rows || nc < cols;
  // The (cropped) image the padding starts from.
  uint32_t crows = nr < rows ? nr : rows;
  uint32_t ccols = nc < cols ? nc : cols;

  // A scratch copy is needed only when cropping comes before padding; a crop alone is written
  // straight into out.
  bool need_scratch = pad && crop;
  uint8_t* out = static_cast<uint8_t*>(malloc(static_cast<size_t>(nr) * nc));
  uint8_t* scratch = need_scratch ? static_cast<uint8_t*>(malloc(static_cast<size_t>(crows) * ccols)) : nullptr;
  if (lib_memory_check(out, scratch, nullptr, nullptr, nullptr, nullptr, nullptr, need_scratch ? 2 : 1) != 0) {
    return LIB_ERR_NO_MEMORY;
  }
  int rc = LIB_OK;
  if (!pad) {
    if (crop) {
      // Only cropping: imk_crop_center uses (rows - nr) / 2 = r / 2, which is the same offset
      // plan_side chose. For example, 100 rows cropped to 96 start at row 2.
      imk_crop_center(src, rows, cols, nr, nc, out);
    } else {
      memcpy(out, src, static_cast<size_t>(rows) * cols);
    }
  } else {
    const uint8_t* image = src;
    if (crop) {
      // On a padded side the origin is negative, so the crop starts at 0 and crows or ccols keeps
      // that side whole.
      imk_crop_image(src, rows, cols, crows, ccols, orow > 0 ? orow : 0, ocol > 0 ? ocol : 0, scratch);
      image = scratch;
    }
    // A negative origin becomes the margin before the image. For example, origin -6 gives 6 rows
    // above, and the rest of the padding (here 6) goes below.
    uint32_t top = orow < 0 ? static_cast<uint32_t>(-orow) : 0;
    uint32_t left = ocol < 0 ? static_cast<uint32_t>(-ocol) : 0;
    // Mode 0 extrapolates the edges smoothly and mode 1 uses the border maxima. Any other value
    // leaves the margins at 0.
    if (mode == 0) {
      rc = imk_pad_smooth(image, crows, ccols, nr, nc, top, left, out);
    } else if (mode == 1) {
      rc = imk_pad_border_max(image, crows, ccols, nr, nc, top, left, out);
    } else {
      // No filling asked for: the margins stay 0 rather than whatever the
      // heap held.
      memset(out, 0, static_cast<size_t>(nr) * nc);
      place(image, crows, ccols, nc, top, left, out);
    }
    free(scratch);
  }
  // If filling fails, out is freed and none of the out-parameters are written.
  if (rc != LIB_OK) {
    free(out);
    return rc;
  }
  *dst = out;
  *new_rows = nr;
  *new_cols = nc;
  *row_origin = orow;
  *col_origin = ocol;
  return LIB_OK;
}

}  // namespace

extern "C" {

// Copies the part of the source that falls inside a dst_rows x dst_cols window whose top-left
// corner sits at (row_origin, col_origin) in source coordinates. Window pixels outside the source
// are never written, so callers that need them set must fill them first. If there is no overlap,
// nothing is written.
void imk_crop_image(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t dst_rows, uint32_t dst_cols,
                    int32_t row_origin, int32_t col_origin, uint8_t* dst) {
  Span r = window_span(rows, dst_rows, row_origin);
  Span c = window_span(cols, dst_cols, col_origin);
  if (r.last <= r.first || c.last <= c.first) return;
  size_t bytes = static_cast<size_t>(c.last - c.first);
  for (int64_t row = r.first; row < r.last; ++row) {
    // The destination row is row - origin; with origin -2, source row 0 goes to window row 2, and
    // columns are handled the same way.
    memcpy(dst + static_cast<size_t>(row - r.origin) * dst_cols + static_cast<size_t>(c.first - c.origin),
           src + static_cast<size_t>(row) * cols + static_cast<size_t>(c.first), bytes);
  }
}

// When the destination is larger, the offsets are negative and the source is centred inside it.
// For example, rows 10 and dst_rows 14 give ro = -2.
void imk_crop_center(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t dst_rows, uint32_t dst_cols,
                     uint8_t* dst) {
  int32_t ro = static_cast<int32_t>((static_cast<int64_t>(rows) - dst_rows) / 2);
  int32_t co = static_cast<int32_t>((static_cast<int64_t>(cols) - dst_cols) / 2);
  imk_crop_image(src, rows, cols, dst_rows, dst_cols, ro, co, dst);
}

// Unlike pad_blocks, this always drops the remainder, however large, and splits it around the
// centre. Example: rows 100 and block 16 give nr 96 and ro 2. Only one block per side is required.
int imk_crop_block_size(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t block, uint8_t** dst,
                        uint32_t* new_rows, uint32_t* new_cols, int32_t* row_origin, int32_t* col_origin) {
  if (block == 0 || rows < block || cols < block) return LIB_ERR_BAD_SIZE;
  uint32_t nr = rows - rows % block;
  uint32_t nc = cols - cols % block;
  int32_t ro = static_cast<int32_t>((rows % block) / 2);
  int32_t co = static_cast<int32_t>((cols % block) / 2);
  uint8_t* out = static_cast<uint8_t*>(malloc(static_cast<size_t>(nr) * nc));
  if (out == nullptr) return LIB_ERR_NO_MEMORY;
  // If the size is already whole blocks, a plain copy is enough.
  if (nr == rows && nc == cols) {
    memcpy(out, src, static_cast<size_t>(rows) * cols);
  } else {
    imk_crop_image(src, rows, cols, nr, nc, ro, co, out);
  }
  *dst = out;
  *new_rows = nr;
  *new_cols = nc;
  *row_origin = ro;
  *col_origin = co;
  return LIB_OK;
}

// Allows cropping when the remainder is at most a quarter block, and otherwise pads.
int imk_pad_to_blocks(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t block, int32_t mode,
                      uint8_t** dst, uint32_t* new_rows, uint32_t* new_cols, int32_t* row_origin,
                      int32_t* col_origin) {
  return pad_blocks(src, rows, cols, block, mode, true, dst, new_rows, new_cols, row_origin, col_origin);
}

// Never crops: every side with a remainder is padded up to the next block.
int imk_pad_up_to_blocks(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t block, int32_t mode,
                         uint8_t** dst, uint32_t* new_rows, uint32_t* new_cols, int32_t* row_origin,
                         int32_t* col_origin) {
  return pad_blocks(src, rows, cols, block, mode, false, dst, new_rows, new_cols, row_origin, col_origin);
}

// After placing the source, the margins are filled ring by ring: each new row or column is a 3-tap
// mean of the ring next to it, so values get smoother further from the image. The whole
// destination is cleared first. Returns LIB_ERR_BAD_SIZE if the source is empty or does not fit at
// (top, left).
int imk_pad_smooth(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t dst_rows, uint32_t dst_cols,
                   uint32_t top, uint32_t left, uint8_t* dst) {
  if (!fits(rows, cols, dst_rows, dst_cols, top, left)) return LIB_ERR_BAD_SIZE;
  memset(dst, 0, static_cast<size_t>(dst_rows) * dst_cols);
  place(src, rows, cols, dst_cols, top, left, dst);
  // The filled rectangle r0..r1 x c0..c1 grows by one ring per pass on every
  // side that still has margin. Each side reads only the rectangle as it was
  // at the start of the pass; the new corner pixels copy its corners.
  uint32_t r0 = top, r1 = top + rows - 1, c0 = left, c1 = left + cols - 1;
  auto at = [&](uint32_t r, uint32_t c) -> uint8_t& { return dst[static_cast<size_t>(r) * dst_cols + c]; };
  // Each pass grows at least one side, so the loop runs as many times as the widest margin.
  while (r0 > 0 || c0 > 0 || r1 + 1 < dst_rows || c1 + 1 < dst_cols) {
    bool up = r0 > 0, lt = c0 > 0, rt = c1 + 1 < dst_cols, dn = r1 + 1 < dst_rows;
    if (up) {
      smooth_row(dst, dst_cols, r0 - 1, r0, c0, c1);
      if (lt) at(r0 - 1, c0 - 1) = at(r0, c0);
      if (rt) at(r0 - 1, c1 + 1) = at(r0, c1);
    }
    if (lt) smooth_col(dst, dst_cols, c0 - 1, c0, r0, r1);
    if (rt) smooth_col(dst, dst_cols, c1 + 1, c1, r0, r1);
    if (dn) {
      smooth_row(dst, dst_cols, r1 + 1, r1, c0, c1);
      if (lt) at(r1 + 1, c0 - 1) = at(r1, c0);
      if (rt) at(r1 + 1, c1 + 1) = at(r1, c1);
    }
    // The booleans count as 0 or 1, so only sides that still had margin move.
    r0 -= up;
    c0 -= lt;
    c1 += rt;
    r1 += dn;
  }
  return LIB_OK;
}

// Builds a profile for each side from the maximum of the outermost up to 8 lines, then flattens it
// to runs of 8 with imk_blockwise_max_1d. Margin rows and columns repeat these profiles, and the
// corners average the two profiles that meet there. The whole result is blurred twice, and then
// the source interior is copied back in.
int imk_pad_border_max(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t dst_rows, uint32_t dst_cols,
                       uint32_t top, uint32_t left, uint8_t* dst) {
  if (!fits(rows, cols, dst_rows, dst_cols, top, left)) return LIB_ERR_BAD_SIZE;
  // One allocation holds four profiles: top and bottom with cols entries each, left and right with
  // rows entries each.
  uint8_t* profiles = static_cast<uint8_t*>(malloc(2 * (static_cast<size_t>(rows) + cols)));
  if (profiles == nullptr) return LIB_ERR_NO_MEMORY;
  uint8_t* ptop = profiles;
  uint8_t* pbottom = ptop + cols;
  uint8_t* pleft = pbottom + cols;
  uint8_t* pright = pleft + rows;
  // For images with fewer than 8 rows or columns, the depth shrinks so the reads stay inside the
  // source.
  uint32_t depth = rows < 8 ? rows : 8;
  uint32_t width = cols < 8 ? cols : 8;
  for (uint32_t c = 0; c < cols; ++c) {
    uint8_t t = 0, b = 0;
    for (uint32_t k = 0; k < depth; ++k) {
      t = std::max(t, src[static_cast<size_t>(k) * cols + c]);
      b = std::max(b, src[static_cast<size_t>(rows - 1 - k) * cols + c]);
    }
    ptop[c] = t;
    pbottom[c] = b;
  }
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* row = src + static_cast<size_t>(r) * cols;
    uint8_t l = 0, rt = 0;
    for (uint32_t k = 0; k < width; ++k) {
      l = std::max(l, row[k]);
      rt = std::max(rt, row[cols - 1 - k]);
    }
    pleft[r] = l;
    pright[r] = rt;
  }
  imk_blockwise_max_1d(ptop, cols, 8);
  imk_blockwise_max_1d(pbottom, cols, 8);
  imk_blockwise_max_1d(pleft, rows, 8);
  imk_blockwise_max_1d(pright, rows, 8);

  memset(dst, 0, static_cast<size_t>(dst_rows) * dst_cols);
  place(src, rows, cols, dst_cols, top, left, dst);
  uint32_t bottom_start = top + rows;
  uint32_t right_start = left + cols;
  uint8_t corner_tl = static_cast<uint8_t>((ptop[0] + pleft[0]) >> 1);
  uint8_t corner_tr = static_cast<uint8_t>((ptop[cols - 1] + pright[0]) >> 1);
  uint8_t corner_bl = static_cast<uint8_t>((pbottom[0] + pleft[rows - 1]) >> 1);
  uint8_t corner_br = static_cast<uint8_t>((pbottom[cols - 1] + pright[rows - 1]) >> 1);
  for (uint32_t r = 0; r < dst_rows; ++r) {
    uint8_t* d = dst + static_cast<size_t>(r) * dst_cols;
    bool above = r < top, below = r >= bottom_start;
    if (above || below) {
      // Rows above and below the image repeat the top or bottom profile across the image width,
      // and the corner values fill the diagonal margins.
      memcpy(d + left, above ? ptop : pbottom, cols);
      memset(d, above ? corner_tl : corner_bl, left);
      memset(d + right_start, above ? corner_tr : corner_br, dst_cols - right_start);
    } else {
      memset(d, pleft[r - top], left);
      memset(d + right_start, pright[r - top], dst_cols - right_start);
    }
  }
  free(profiles);
  // The profiles buffer is already freed, so an error from the blur leaves nothing allocated here.
  int rc = imk_blur_weighted_uint8(dst, dst_rows, dst_cols, dst);
  if (rc == LIB_OK) rc = imk_blur_weighted_uint8(dst, dst_rows, dst_cols, dst);
  if (rc != LIB_OK) return rc;
  // Restoring rows and columns 2..n-3 from the source means the blur only changes the margins and
  // a 2-pixel band along the image edge. Images with 4 or fewer rows or columns keep the blurred
  // version everywhere.
  if (rows > 4 && cols > 4) {
    for (uint32_t r = 2; r + 2 < rows; ++r) {
      memcpy(dst + static_cast<size_t>(top + r) * dst_cols + left + 2, src + static_cast<size_t>(r) * cols + 2,
             cols - 4);
    }
  }
  return LIB_OK;
}

// Replaces each run of `group` values with the run's maximum. Example: count 10 and group 8 set
// values 0..7 to their maximum and values 8..9 to theirs.
void imk_blockwise_max_1d(uint8_t* values, uint32_t count, uint32_t group) {
  if (group == 0) return;
  for (uint32_t start = 0; start < count; start += group) {
    // The last run is shorter when fewer than `group` values remain.
    uint32_t end = count - start < group ? count : start + group;
    uint8_t m = 0;
    for (uint32_t i = start; i < end; ++i) m = std::max(m, values[i]);
    memset(values + start, m, end - start);
  }
}

// Counts how many more pixels a grid of whole blocks covering (rows + extra) x (cols + extra),
// rounded down to blocks, needs than the image has, where extra = 8 / divisor. Example: 120 x 120
// with block 16 and divisor 1 gives 8 x 8 blocks = 16384 against 14400, so 1984. A result of 0
// means no extra is needed.
uint32_t imk_block_overhead(uint32_t rows, uint32_t cols, uint32_t block, uint32_t divisor) {
  if (block == 0 || divisor == 0) return 0;
  uint64_t extra = 8 / divisor;
  uint64_t need = static_cast<uint64_t>(block) * block * ((cols + extra) / block) * ((rows + extra) / block);
  uint64_t have = static_cast<uint64_t>(rows) * cols;
  if (need <= have) return 0;
  uint64_t over = need - have;
  // Large values are clamped so that the 64-bit difference always fits the return type.
  return over > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(over);
}

// Sums every row and column. On each axis it keeps the last line before the centre and the first
// line after it whose mean brightness is above 211, then widens that span by 16 on each side. The
// full image is reported for an empty image or a failed allocation.
void imk_image_projections(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t* height, uint32_t* width,
                           uint32_t* row_origin, uint32_t* col_origin) {
  *row_origin = 0;
  *col_origin = 0;
  *height = rows;
  *width = cols;
  if (rows == 0 || cols == 0) return;
  uint64_t* col_sum = static_cast<uint64_t*>(calloc(cols, sizeof(uint64_t)));
  uint64_t* row_sum = static_cast<uint64_t*>(calloc(rows, sizeof(uint64_t)));
  if (lib_memory_check(col_sum, row_sum, nullptr, nullptr, nullptr, nullptr, nullptr, 2) != 0) return;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* row = src + static_cast<size_t>(r) * cols;
    for (uint32_t c = 0; c < cols; ++c) {
      col_sum[c] += row[c];
      row_sum[r] += row[c];
    }
  }
  // Background lines are bright on average; the finger lies between the
  // nearest such lines on either side of the centre.
  auto box = [](const uint64_t* sum, uint32_t count, uint64_t limit, uint32_t* origin, uint32_t* extent) {
    // If no bright line is found on a side, the box extends to the edge. The centre line itself is
    // never tested. Example: count 100 with low 20 and high 80 gives origin 4 and extent 93.
    uint32_t half = count / 2;
    uint32_t low = 0, high = count - 1;
    for (uint32_t i = 0; i < half; ++i) {
      if (sum[i] > limit) low = i;
    }
    for (uint32_t i = half + 1; i < count; ++i) {
      if (sum[i] > limit) {
        high = i;
        break;
      }
    }
    uint32_t o = low > 16 ? low - 16 : 0;
    uint32_t e = high + 16 < count - 1 ? high + 16 : count - 1;
    *origin = o;
    *extent = e - o + 1;
  };
  // The limit is 211 per pixel times the number of pixels summed into each line.
  box(col_sum, cols, 211ull * rows, col_origin, width);
  box(row_sum, rows, 211ull * cols, row_origin, height);
  free(col_sum);
  free(row_sum);
}

// Reads a half spectrum stored as n rows of n/2 + 1 columns. It shifts frequency 0 to the centre
// pixel (half, half) and takes columns past n/2 from the conjugate mirror. Magnitude is
// approximated as (|re| + |im|) / 256 and clamped to 255.
void imk_spectrum_magnitude_image(uint8_t* dst, const int32_t* re, const int32_t* im, uint32_t n) {
  if (n < 2) return;
  uint32_t half = n / 2;
  uint32_t stride = half + 1;
  for (uint32_t y = 0; y < n; ++y) {
    for (uint32_t x = 0; x < n; ++x) {
      // Example with n = 8: half 4 and stride 5. x = 4 maps to fc 0, x = 1 maps to fc 5, which is
      // mirrored to fc 3 with fr negated modulo n.
      uint32_t fr = (y + n - half) % n;
      uint32_t fc = (x + n - half) % n;
      if (fc > half) {
        // The other half of the spectrum is the conjugate mirror.
        fc = n - fc;
        fr = (n - fr) % n;
      }
      int64_t a = re[fr * stride + fc];
      int64_t b = im[fr * stride + fc];
      int64_t v = ((a < 0 ? -a : a) + (b < 0 ? -b : b)) >> 8;
      dst[y * n + x] = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
  }
}

}  // extern "C"
