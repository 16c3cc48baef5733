// Image quality, finger presence, quality fields, image difference, noise
// and stripe removal.
#include "imk_quality.h"

#include "imk_crop.h"
#include "imk_filters.h"
#include "imk_normalize.h"
#include "imk_orientation.h"
#include "lib_memory.h"
#include "qmx_math.h"

namespace {

// Judges fingerprint frames and derives quality measures from them. finger_presence crops a
// centred window, median-filters it (and blurs it twice at scale 1) and calls a finger present
// when the mean block variance exceeds 20; imk_image_quality_scale builds on it by cropping,
// segmenting into blocks, measuring brightness before normalising and scoring block coherence
// through imk_image_quality_qual. Other entry points turn block reliability into a quality image
// or cell field, count pixels that differ between two normalised half-size frames, estimate noise
// as a separable second-difference high-pass or subtract it, and level row and column stripes
// through destripe.
inline size_t at(uint32_t r, uint32_t c, uint32_t cols) { return static_cast<size_t>(r) * cols + c; }

// Block 0 is rejected, and the grid products are taken in 64 bits so they cannot wrap into range.
bool blocks_fit(uint32_t rows, uint32_t cols, uint32_t down, uint32_t across, uint32_t block) {
  return block > 0 && static_cast<uint64_t>(down) * block <= rows && static_cast<uint64_t>(across) * block <= cols;
}

// Removes the stripes along one axis: `lines` lines of `length` pixels,
// pixel k of line i at i * line_step + k * pixel_step.
int destripe(uint8_t* image, uint32_t lines, uint32_t length, size_t line_step, size_t pixel_step) {
  // An empty image has nothing to level.
  if (lines == 0 || length == 0) return LIB_OK;
  int64_t* sums = static_cast<int64_t*>(malloc(lines * sizeof(int64_t)));
  if (sums == nullptr) return LIB_ERR_NO_MEMORY;
  for (uint32_t i = 0; i < lines; ++i) {
    int64_t s = 0;
    for (uint32_t k = 0; k < length; ++k) s += image[i * line_step + k * pixel_step];
    sums[i] = s;
  }
  // A dead or saturated line makes D_i^2 and D_i * R_i far larger than 32
  // bits; everything here is 64-bit (the gain's scaled numerator 128).
  auto d = [&](uint32_t i) {
    int64_t before = sums[i > 0 ? i - 1 : 0];
    int64_t after = sums[i + 1 < lines ? i + 1 : i];
    // Second difference of neighbouring line sums, the neighbour past each end being the line
    // itself. Example: sums 1000, 1300, 1000 give d = -300, 600, -300.
    return 2 * sums[i] - before - after;
  };
  // The two sums are accumulated in __int128, so many lines of large squared differences cannot
  // overflow them.
  __int128 p = 0, q = 0;
  for (uint32_t i = 0; i < lines; ++i) {
    int64_t di = d(i);
    p += static_cast<__int128>(di) * di;
    q += static_cast<__int128>(di) * sums[i];
  }
  // p is 0 only when every d is 0, that is when the sums are already level; the image is then left
  // as it was.
  if (p != 0) {
    // gain is the least-squares slope of the sums on d, per pixel of the line, in 16.16 fixed
    // point. Continuing the example with length 10: p = 540000, q = 180000, so gain = 180000 *
    // 65536 / 540000 / 10 = 2184.
    int64_t gain = static_cast<int64_t>((q * 65536) / p / static_cast<__int128>(length));
    for (uint32_t i = 0; i < lines; ++i) {
      // Rounded shift for the line. Example: d = 600 gives (2184 * 600 + 32768) >> 16 = 20 and d =
      // -300 gives -10, so the sums 1000, 1300, 1000 become 1100, 1100, 1100 when nothing clamps.
      int64_t shift = (gain * d(i) + 32768) >> 16;
      for (uint32_t k = 0; k < length; ++k) {
        uint8_t& px = image[i * line_step + k * pixel_step];
        int64_t v = px - shift;
        // Each pixel is clamped to 0..255, so a saturated line moves less than its shift asks.
        px = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
      }
    }
  }
  free(sums);
  return LIB_OK;
}

// The presence test; *failed is set when its scratch could not be had (the
// frame could not be judged).
int finger_presence(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t scale, bool* failed) {
  *failed = false;
  // An out-of-range scale means no finger, without a failure.
  if (scale == 0 || scale > 16) return 0;
  uint32_t b = 16 / scale;
  // Block side 16 / scale, and a centred window of at most 192 / scale columns by 256 / scale
  // rows. Example at scale 1: a 300-row, 400-column frame gives a 256 x 192 window of 16 blocks
  // down and 12 across.
  uint32_t w = std::min(cols, 192 / scale), h = std::min(rows, 256 / scale);
  uint32_t across = w / b, down = h / b;
  // A window smaller than one block is judged as no finger, not as a failure.
  if (across == 0 || down == 0) return 0;
  size_t nb = static_cast<size_t>(down) * across;
  uint8_t* window = static_cast<uint8_t*>(malloc(static_cast<size_t>(h) * w));
  uint8_t* means = static_cast<uint8_t*>(malloc(nb));
  uint16_t* vars = static_cast<uint16_t*>(malloc(nb * sizeof(uint16_t)));
  if (lib_memory_check(window, means, vars, nullptr, nullptr, nullptr, nullptr, 3) != 0) {
    *failed = true;
    return 0;
  }
  // The offsets centre the window: with 300 rows and h = 256 it starts at row 22.
  imk_crop_image(src, rows, cols, h, w, static_cast<int32_t>((rows - h) / 2), static_cast<int32_t>((cols - w) / 2),
                 window);
  int rc = imk_median_uint8(window, h, w, window);
  if (rc == LIB_OK && scale == 1) rc = imk_blur_uint8(window, h, w, window);
  if (rc == LIB_OK && scale == 1) rc = imk_blur_uint8(window, h, w, window);
  int present = 0;
  *failed = rc != LIB_OK;
  if (rc == LIB_OK) {
    // The variance needs the block means, so they are computed first.
    imk_mean_blockwise_uint8(window, h, w, b, down, across, means);
    imk_var_blockwise_uint8(window, h, w, means, b, down, across, vars);
    uint64_t sum = 0;
    for (size_t i = 0; i < nb; ++i) sum += vars[i];
    // Present when the mean block variance is above 20.
    present = sum / nb > 20 ? 1 : 0;
  }
  free(window);
  free(means);
  free(vars);
  return present;
}

}  // namespace

extern "C" {

// Without memory the frame cannot be judged; it counts as no finger.
int imk_finger_is_present_scale(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t scale) {
  bool failed;
  return finger_presence(src, rows, cols, scale, &failed);
}


// Scale 1: block 16, a window of up to 192 by 256, blurred twice.
int imk_finger_is_present(const uint8_t* src, uint32_t rows, uint32_t cols) {
  return imk_finger_is_present_scale(src, rows, cols, 1);
}

// Writes quality 1..100, the estimated finger area and the percentage of bright pixels; all three
// are zero after any early return or failure, and zero with LIB_OK when no finger is present. The
// block side is 12 / scale, so scale must be 1..12.
int imk_image_quality_scale(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* quality, int32_t* area,
                            uint8_t* condition, uint32_t scale) {
  *quality = 0;
  *area = 0;
  *condition = 0;
  if (scale == 0 || scale > 12) return LIB_ERR_BAD_SIZE;
  uint32_t b = 12 / scale;
  // A frame smaller than one block is accepted with zero results.
  if (b > rows || b > cols) return LIB_OK;
  uint8_t* crop = nullptr;
  uint32_t cr, cc;
  int32_t ro, co;
  // The crop, cr by cc pixels, comes from imk_crop_block_size and is freed on every later path.
  int rc = imk_crop_block_size(src, rows, cols, b, &crop, &cr, &cc, &ro, &co);
  if (rc != LIB_OK) return rc;
  // A frame the presence test could not judge is a failure, not "no finger".
  bool failed;
  const int present = finger_presence(crop, cr, cc, scale, &failed);
  if (failed || !present) {
    free(crop);
    return failed ? LIB_ERR_NO_MEMORY : LIB_OK;
  }
  // One mask byte per block of the crop.
  uint32_t down = cr / b, across = cc / b;
  uint8_t* mask = static_cast<uint8_t*>(malloc(static_cast<size_t>(down) * across));
  // Only the mask is checked; on failure the crop goes with it.
  if (lib_memory_check(mask, crop, nullptr, nullptr, nullptr, nullptr, nullptr, 1) != 0) return LIB_ERR_NO_MEMORY;
  rc = imk_segment_image_scale(crop, cr, cc, down, across, b, mask, scale);
  if (rc == LIB_OK) {
    // The condition is measured before the normalisation.
    rc = imk_image_quality_cond(crop, cr, cc, down, across, b, mask, condition);
  }
  if (rc == LIB_OK) {
    // Local normalisation to the targets 150 and 120, in place, after the condition has been
    // taken.
    rc = imk_normalize_locally(crop, cr, cc, mask, b, down, across, 150, 120, crop);
  }
  if (rc == LIB_OK) {
    // No coherence is passed, so imk_image_quality_qual computes it from the normalised crop; the
    // area is scaled to the full frame, rows by cols.
    rc = imk_image_quality_qual(crop, cr, cc, down, across, b, mask, nullptr, rows, cols, quality, area, scale);
  }
  free(mask);
  free(crop);
  // The condition may already be written when a later step fails, hence the reset.
  if (rc != LIB_OK) {
    *quality = 0;
    *area = 0;
    *condition = 0;
  }
  return rc;
}

int imk_image_quality(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* quality, int32_t* area,
                      uint8_t* condition) {
  // Scale 1: blocks of 12 pixels.
  return imk_image_quality_scale(src, rows, cols, quality, area, condition, 1);
}

// Percentage of bright pixels (128 or more after median and stretch) over interior foreground
// blocks whose four direct neighbours are foreground too; 0 when no block qualifies or the grid is
// under 3 x 3.
int imk_image_quality_cond(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t blocks_down,
                           uint32_t blocks_across, uint32_t block, const uint8_t* mask, uint8_t* condition) {
  *condition = 0;
  if (!blocks_fit(rows, cols, blocks_down, blocks_across, block)) return LIB_ERR_BAD_SIZE;
  size_t np = static_cast<size_t>(rows) * cols;
  uint8_t* copy = static_cast<uint8_t*>(malloc(np ? np : 1));
  if (copy == nullptr) return LIB_ERR_NO_MEMORY;
  // The source stays untouched; median and stretch work on the copy.
  int rc = imk_median_uint8(src, rows, cols, copy);
  if (rc != LIB_OK) {
    free(copy);
    return rc;
  }
  imk_stretch(copy, rows, cols, 5, copy);
  uint64_t bright = 0, total = 0;
  if (blocks_down >= 3 && blocks_across >= 3) {
    auto fg = [&](uint32_t r, uint32_t c) { return mask[at(r, c, blocks_across)] != 0; };
    for (uint32_t br = 1; br + 1 < blocks_down; ++br) {
      for (uint32_t bc = 1; bc + 1 < blocks_across; ++bc) {
        // Blocks on the grid edge never qualify, since the loops start and stop one block in.
        if (!(fg(br, bc) && fg(br - 1, bc) && fg(br + 1, bc) && fg(br, bc - 1) && fg(br, bc + 1))) continue;
        for (uint32_t r = br * block; r < (br + 1) * block; ++r) {
          for (uint32_t c = bc * block; c < (bc + 1) * block; ++c) bright += copy[at(r, c, cols)] >= 128;
        }
        // total counts every pixel of a qualifying block. Example: ten 12 x 12 blocks give 1440,
        // and 360 bright pixels among them give a condition of 25.
        total += uint64_t{block} * block;
      }
    }
  }
  free(copy);
  *condition = total ? static_cast<uint8_t>(100 * bright / total) : 0;
  return LIB_OK;
}

// Scores quality 1..100 from the mean coherence of foreground blocks and estimates the foreground
// area in frame pixels. Both outputs are zero when no block counts; a null mask counts every
// block.
int imk_image_quality_qual(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t blocks_down,
                           uint32_t blocks_across, uint32_t block, const uint8_t* mask, const uint8_t* coherence,
                           uint32_t frame_rows, uint32_t frame_cols, uint8_t* quality, int32_t* area, uint32_t scale) {
  *quality = 0;
  *area = 0;
  if (block == 0) return LIB_ERR_BAD_SIZE;
  size_t nb = static_cast<size_t>(blocks_down) * blocks_across;
  uint8_t* own = nullptr;
  // Without a supplied coherence map it is computed here from src and freed at the end.
  if (coherence == nullptr) {
    own = static_cast<uint8_t*>(malloc(nb ? nb : 1));
    if (own == nullptr) return LIB_ERR_NO_MEMORY;
    int rc = imk_ridge_orientation_coherence_scale(src, rows, cols, own, mask, blocks_down, blocks_across, block,
                                                   scale);
    if (rc != LIB_OK) {
      free(own);
      return rc;
    }
    coherence = own;
  } else if (blocks_down == 0) {
    return LIB_OK;
  }
  int64_t n = 0, s = 0;
  for (size_t i = 0; i < nb; ++i) {
    if (mask != nullptr && mask[i] == 0) continue;
    ++n;
    // Coherence 0..255 maps to 1..99: 0 gives 1, 128 gives 50, 255 gives 99.
    s += ((coherence[i] * 99) >> 8) + 1;
  }
  if (n > 0) {
    // A mean mapped value of 30 or less clamps to 1, one of 90 or more to 100. Example: every
    // block at 60 gives (30n * 100 / 60) / n = 50.
    int64_t q = ((s - 30 * n) * 100 / 60) / n;
    *quality = static_cast<uint8_t>(q > 100 ? 100 : (q < 1 ? 1 : q));
    // Foreground pixels n * block^2, scaled by frame width over grid width and then by frame
    // height over grid height, multiplying before each division. Example: when the grid covers the
    // frame exactly, 100 blocks of 12 give 14400.
    uint64_t a = uint64_t{block} * block * frame_cols * static_cast<uint64_t>(n) / (uint64_t{blocks_across} * block);
    a = a * frame_rows / (uint64_t{blocks_down} * block);
    *area = static_cast<int32_t>(a > INT32_MAX ? INT32_MAX : a);
  }
  free(own);
  return LIB_OK;
}

// Builds a display image of out_rows by out_cols: all white when no finger is found, otherwise the
// blurred, globally normalised crop scaled to size. Blocks are 12 pixels.
int imk_enhance_quality(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t out_rows, uint32_t out_cols,
                        uint8_t* out) {
  uint8_t* crop = nullptr;
  uint32_t cr, cc;
  int32_t ro, co;
  int rc = imk_crop_block_size(src, rows, cols, 12, &crop, &cr, &cc, &ro, &co);
  if (rc != LIB_OK) return rc;
  // This presence test reports a memory failure as no finger, so that case also gives a white
  // image.
  if (!imk_finger_is_present(crop, cr, cc)) {
    memset(out, 255, static_cast<size_t>(out_rows) * out_cols);
    free(crop);
    return LIB_OK;
  }
  uint32_t down = cr / 12, across = cc / 12;
  uint8_t* mask = static_cast<uint8_t*>(malloc(static_cast<size_t>(down) * across));
  // Only the mask is checked; on failure the crop goes with it.
  if (lib_memory_check(mask, crop, nullptr, nullptr, nullptr, nullptr, nullptr, 1) != 0) return LIB_ERR_NO_MEMORY;
  rc = imk_segment_image(crop, cr, cc, down, across, 12, mask);
  if (rc == LIB_OK) {
    // Without scratch for the blur or the normalisation the image goes on
    // as it is: the display image is still made.
    imk_blur_uint8(crop, cr, cc, crop);
    // Global normalisation to the targets 150 and 300, guided by the block mask.
    imk_normalize_globally(crop, cr, cc, mask, 12, down, across, 150, 300, crop);
    // Only the scaling decides the result code.
    rc = imk_scale_bilinear(crop, cr, cc, out, out_rows, out_cols);
  }
  free(mask);
  free(crop);
  return rc;
}

// Counts pixels whose normalised values differ by 33 or more between a and b, at half resolution.
// Scale 1 halves both inputs first; scale 2 takes them as they are. The count is multiplied by 4 /
// scale^2, so four per counted pixel at scale 1 and one at scale 2; errors come back negated.
int32_t imk_image_difference_scale(const uint8_t* a, const uint8_t* b, uint32_t rows, uint32_t cols, uint32_t scale) {
  if (scale != 1 && scale != 2) return -LIB_ERR_BAD_SIZE;
  // At scale 1, h and w are the halved sizes, 300 x 400 becoming 150 x 200; at scale 2 they equal
  // rows and cols.
  uint32_t h = rows * scale / 2, w = cols * scale / 2;
  size_t n = static_cast<size_t>(h) * w;
  uint8_t* ha = static_cast<uint8_t*>(malloc(n ? n : 1));
  uint8_t* hb = static_cast<uint8_t*>(malloc(n ? n : 1));
  if (lib_memory_check(ha, hb, nullptr, nullptr, nullptr, nullptr, nullptr, 2) != 0) return -LIB_ERR_NO_MEMORY;
  int rc = LIB_OK;
  if (scale == 2) {
    memcpy(ha, a, n);
    memcpy(hb, b, n);
  } else {
    rc = imk_scale_down_bilinear_2_uint8(a, rows, cols, ha);
    if (rc == LIB_OK) rc = imk_scale_down_bilinear_2_uint8(b, rows, cols, hb);
  }
  int64_t count = 0;
  if (rc == LIB_OK) {
    // Both images go to the same targets, 150 and 100, so an overall change of brightness or
    // contrast alone does not count.
    imk_normalize_image_simple(ha, h, w, 150, 100, ha);
    imk_normalize_image_simple(hb, h, w, 150, 100, hb);
    for (size_t i = 0; i < n; ++i) count += std::abs(ha[i] - hb[i]) >= 33;
  }
  free(ha);
  free(hb);
  // Error codes are returned negated, keeping non-negative values for counts.
  if (rc != LIB_OK) return -rc;
  return static_cast<int32_t>(4 * count / (scale * scale));
}

int32_t imk_image_difference(const uint8_t* a, const uint8_t* b, uint32_t rows, uint32_t cols) {
  return imk_image_difference_scale(a, b, rows, cols, 1);
}

// Quality image from block reliability: median-filtered, enlarged by block with padding 0, mapped
// to 1..99, and background blocks set to 0, so that 0 marks background only. mask, one byte per
// block, is required.
int imk_quality_from_reliability(const uint8_t* reliability, const uint8_t* mask, uint32_t blocks_down,
                                 uint32_t blocks_across, uint32_t block, uint8_t* out, uint32_t out_rows,
                                 uint32_t out_cols) {
  if (block == 0) return LIB_ERR_BAD_SIZE;
  size_t nb = static_cast<size_t>(blocks_down) * blocks_across;
  uint8_t* copy = static_cast<uint8_t*>(malloc(nb ? nb : 1));
  if (copy == nullptr) return LIB_ERR_NO_MEMORY;
  int rc = imk_median_uint8(reliability, blocks_down, blocks_across, copy);
  if (rc == LIB_OK) rc = imk_scale_up_bilinear_pad_uint8(copy, blocks_down, blocks_across, block, 0, out, out_rows,
                                                         out_cols);
  free(copy);
  if (rc != LIB_OK) return rc;
  size_t np = static_cast<size_t>(out_rows) * out_cols;
  // The same 1..99 mapping as the quality score: 0 gives 1 and 255 gives 99.
  for (size_t i = 0; i < np; ++i) out[i] = static_cast<uint8_t>(((out[i] * 99) >> 8) + 1);
  for (uint32_t br = 0; br < blocks_down; ++br) {
    for (uint32_t bc = 0; bc < blocks_across; ++bc) {
      if (mask[at(br, bc, blocks_across)] != 0) continue;
      // Clipped to the out image: a block grid larger than it is not written
      // past its end.
      for (uint64_t r = uint64_t{br} * block; r < uint64_t{br + 1} * block && r < out_rows; ++r) {
        uint64_t c0 = uint64_t{bc} * block;
        // c0 is the same on every row of the block, so once it lies past the width no row of this
        // block can be written.
        if (c0 >= out_cols) break;
        memset(out + r * out_cols + c0, 0, static_cast<size_t>(std::min<uint64_t>(block, out_cols - c0)));
      }
    }
  }
  return LIB_OK;
}

// Samples the quality image at cell centres into field, a grid of frame_rows / cell_height + 1 by
// frame_cols / cell_width + 1 cells. The image sits in the frame at (row_offset, col_offset);
// cells whose centre falls outside it stay 0. A values buffer already present is reused and must
// be large enough; a null one is allocated here and left in the field.
int imk_quality_image_to_field(const uint8_t* quality, uint16_t frame_rows, uint16_t frame_cols, uint16_t image_rows,
                               uint16_t image_cols, uint16_t row_offset, uint16_t col_offset, uint8_t cell_height,
                               uint8_t cell_width, qmx_quality_field* field) {
  const uint32_t g = cell_height, h = cell_width;
  // Cells need at least 2 rows and columns, so g / 2 - 1 and h / 2 - 1 cannot go below zero.
  if (g < 2 || h < 2) return LIB_ERR_BAD_SIZE;
  // Example: 300 frame rows in cells of 16 give 300 / 16 + 1 = 19 cell rows.
  const uint32_t down = frame_rows / g + 1, across = frame_cols / h + 1;
  if (down > 255 || across > 255) return LIB_ERR_BAD_SIZE;  // the field counts its cells in bytes
  if (field->values != nullptr && uint32_t{field->cells_down} * field->cells_across < down * across) {
    return LIB_ERR_BAD_SIZE;  // the cells it holds are too few for this grid
  }
  // i0 is the first cell whose centre g / 2 + i * g lies at or past row_offset, and y0 that
  // centre's row in the image. Example: g = 16, row_offset = 10 give i0 = 1 and y0 = 8 + 16 - 10 =
  // 14; row_offset = 8 gives i0 = 0 and y0 = 0.
  const uint32_t i0 = (row_offset + g / 2 - 1) / g, j0 = (col_offset + h / 2 - 1) / h;
  const int64_t y0 = int64_t{g / 2} + int64_t{i0} * g - row_offset;
  const int64_t x0 = int64_t{h / 2} + int64_t{j0} * h - col_offset;
  // Number of centres y0, y0 + g, ... inside the image. Example: 100 image rows with y0 = 14 give
  // 85 / 16 + 1 = 6, rows 14 to 94.
  const int64_t krows = image_rows > y0 ? (image_rows - y0 - 1) / g + 1 : 0;
  const int64_t kcols = image_cols > x0 ? (image_cols - x0 - 1) / h + 1 : 0;
  if (field->values == nullptr) {
    field->values = static_cast<uint8_t*>(malloc(down * across));
    if (field->values == nullptr) return LIB_ERR_NO_MEMORY;
  }
  // Cleared so that cells without a centre in the image read 0.
  memset(field->values, 0, down * across);
  field->cells_down = static_cast<uint8_t>(down);
  field->cells_across = static_cast<uint8_t>(across);
  field->cell_height = cell_height;
  field->cell_width = cell_width;
  // Bounded by the grid as well, so an image larger than the frame cannot write past the field.
  for (int64_t k = 0; k < krows && i0 + k < down; ++k) {
    for (int64_t l = 0; l < kcols && j0 + l < across; ++l) {
      field->values[(i0 + k) * across + (j0 + l)] = quality[(y0 + k * g) * image_cols + (x0 + l * h)];
    }
  }
  return LIB_OK;
}

// Estimates per-pixel noise as the separable second difference [1 -2 1] down and then across,
// divided by the kernel's absolute sum: 16 inside, 12 on edges, 4 at corners. Edges drop the
// missing neighbour from the kernel, and images under 2 x 2 get zero noise.
int imk_image_noise(const uint8_t* src, uint32_t rows, uint32_t cols, int8_t* noise) {
  size_t n = static_cast<size_t>(rows) * cols;
  if (rows < 2 || cols < 2) {
    memset(noise, 0, n);
    return LIB_OK;
  }
  // Vertical second differences of the current row, kept per column.
  int32_t* v = static_cast<int32_t*>(malloc(cols * sizeof(int32_t)));
  int32_t* unused = static_cast<int32_t*>(malloc(cols * sizeof(int32_t)));
  if (lib_memory_check(v, unused, nullptr, nullptr, nullptr, nullptr, nullptr, 2) != 0) return LIB_ERR_NO_MEMORY;
  auto p = [&](uint32_t r, uint32_t c) -> int32_t { return src[at(r, c, cols)]; };
  const uint32_t lr = rows - 1, lc = cols - 1;
  for (uint32_t r = 0; r < rows; ++r) {
    bool edge_row = r == 0 || r == lr;
    for (uint32_t c = 0; c < cols; ++c) {
      // Top and bottom rows omit the neighbour outside the image.
      if (r == 0) v[c] = p(1, c) - 2 * p(0, c);
      else if (r == lr) v[c] = p(lr - 1, c) - 2 * p(lr, c);
      else v[c] = p(r - 1, c) - 2 * p(r, c) + p(r + 1, c);
    }
    for (uint32_t c = 0; c < cols; ++c) {
      int32_t value;
      bool edge_col = c == 0 || c == lc;
      if (edge_row && edge_col) {
        // A corner pixel uses its one horizontal and one vertical neighbour.
        uint32_t rn = r == 0 ? 1 : lr - 1, cn = c == 0 ? 1 : lc - 1;
        value = (2 * p(r, c) - p(r, cn) - p(rn, c)) / 4;
      } else if (edge_col) {
        uint32_t cn = c == 0 ? 1 : lc - 1;
        value = (v[cn] - 2 * v[c]) / 12;
      } else {
        // Example: a lone 255 inside a zero image gives 0 + 1020 + 0 = 1020 here, and 1020 / 16 =
        // 63.
        int32_t hpass = v[c - 1] - 2 * v[c] + v[c + 1];
        value = hpass / (edge_row ? 12 : 16);
      }
      // Each kernel's sum over bytes divided by its weight stays within
      // +-127.5, so the truncated value always fits a signed byte.
      noise[at(r, c, cols)] = static_cast<int8_t>(value);
    }
  }
  free(v);
  free(unused);
  return LIB_OK;
}

// Root mean square of the noise over foreground blocks, times 32 and capped at 255: a mean square
// of 4 gives the root of 4096, 64. Returns 0 for a grid that does not fit or no foreground, 255
// when memory runs out; mask, one byte per block, is required.
uint8_t imk_image_noise_value_5(const uint8_t* src, uint32_t rows, uint32_t cols, const uint8_t* mask,
                                uint32_t blocks_down, uint32_t blocks_across, uint32_t block) {
  if (!blocks_fit(rows, cols, blocks_down, blocks_across, block)) return 0;
  size_t n = static_cast<size_t>(rows) * cols;
  int8_t* noise = static_cast<int8_t*>(malloc(n ? n : 1));
  if (noise == nullptr) return 255;
  if (imk_image_noise(src, rows, cols, noise) != LIB_OK) {
    free(noise);
    return 255;
  }
  uint64_t e = 0, count = 0;
  for (uint32_t br = 0; br < blocks_down; ++br) {
    for (uint32_t bc = 0; bc < blocks_across; ++bc) {
      if (mask[at(br, bc, blocks_across)] == 0) continue;
      for (uint32_t r = br * block; r < (br + 1) * block; ++r) {
        for (uint32_t c = bc * block; c < (bc + 1) * block; ++c) {
          int32_t v = noise[at(r, c, cols)];
          e += static_cast<uint64_t>(v * v);
        }
      }
      count += uint64_t{block} * block;
    }
  }
  free(noise);
  if (count == 0) return 0;
  // The mean square times 1024 is at most 16384 * 1024; E * 1024 itself
  // needs 64 bits.
  uint64_t ms = e * 1024 / count;
  uint32_t root = qmx_sqrt_(static_cast<uint32_t>(ms));
  return static_cast<uint8_t>(root > 255 ? 255 : root);
}

// Subtracts the noise estimate, clamped to 0..255. Example: a lone 255 inside a zero image becomes
// 255 - 63 = 192.
int imk_image_denoise(const uint8_t* src, uint32_t rows, uint32_t cols, uint8_t* dst) {
  size_t n = static_cast<size_t>(rows) * cols;
  int8_t* noise = static_cast<int8_t*>(malloc(n ? n : 1));
  if (noise == nullptr) return LIB_ERR_NO_MEMORY;
  int rc = imk_image_noise(src, rows, cols, noise);
  if (rc == LIB_OK) {
    for (size_t i = 0; i < n; ++i) {
      int32_t v = src[i] - noise[i];
      dst[i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
  }
  free(noise);
  return rc;
}

// Levels row brightness: each row is a line, its pixels one apart.
int imk_image_denoise_rows(uint8_t* image, uint32_t rows, uint32_t cols) {
  return destripe(image, rows, cols, cols, 1);
}

// Levels column brightness: each column is a line, its pixels cols apart.
int imk_image_denoise_columns(uint8_t* image, uint32_t rows, uint32_t cols) {
  return destripe(image, cols, rows, 1, cols);
}

}  // extern "C"
