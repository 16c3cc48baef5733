// The minutiae extraction pipeline: contrast, block padding, segmentation,
// normalisation, orientation and quality, ridge periods, Gabor enhancement,
// binarisation, thinning, minutiae with their filters, singular points,
// curvature, and the hand-out in the input's frame and the library's angles.
#include "minutiae_pipeline.h"

#include "imk_crop.h"
#include "imk_draw.h"
#include "imk_filters.h"
#include "imk_frequency.h"
#include "imk_gabor.h"
#include "imk_normalize.h"
#include "imk_orientation.h"
#include "imk_quality.h"
#include "lib_result.h"
#include "minutiae_curvature.h"
#include "minutiae_singular.h"
#include "minutiae_skeleton.h"
#include "qmx_binary.h"
#include "qmx_contrast.h"

namespace {

// Padded images taller or wider than these limits are cut down in step 6 to a window of whole
// blocks; with 12-pixel blocks the window is at most 1116 by 804, since round_down(1125, 12) is
// 1116 and 804 is already a multiple of 12.
constexpr int32_t kMaxWorkRows = 1125;
constexpr int32_t kMaxWorkCols = 804;
// Written into the minutiae record unchanged, even in half mode, where the coordinates are doubled
// afterwards.
constexpr int32_t kResolution = 197;  // pixels per centimetre

// Scratch of one run; everything still held is freed when it goes.
struct Scratch {
  uint8_t* image = nullptr;    // padded, un-normalised; the reduced copy at full size
  uint8_t* reduced = nullptr;  // half-size copy for the half-size wavelength estimate
  uint8_t* mask = nullptr;
  uint8_t* normalised = nullptr;
  uint8_t* block_orientation = nullptr;
  uint8_t* block_coherence = nullptr;
  uint8_t* block_wavelength = nullptr;
  uint8_t* orientation = nullptr;       // per pixel
  uint8_t* quality = nullptr;           // per pixel
  uint8_t* wavelength = nullptr;        // per pixel
  uint8_t* smoothed = nullptr;          // later the count map
  int8_t* enhanced = nullptr;
  uint8_t* ridge = nullptr;
  uint8_t* valley = nullptr;
  // One row table, filled first over the ridge image and then over the valley image before each is
  // thinned.
  uint8_t** row_pointers = nullptr;

  // Every early return in the pipeline passes through here, so each buffer still held is freed;
  // buffers handed to the container (field values, the kept canvas) are not members and outlive
  // the run. Fields never allocated stay nullptr, and free ignores them.
  ~Scratch() {
    void* all[] = {image,           reduced,          mask,        normalised, block_orientation,
                   block_coherence, block_wavelength, orientation, quality,    wavelength,
                   smoothed,        enhanced,         ridge,       valley,     row_pointers};
    for (void* p : all) free(p);
  }
};

// Allocates n elements with malloc; a request for 0 elements asks for one byte, so a nullptr
// return can be read as a failed allocation.
template <typename T>
T* take(size_t n) {
  return static_cast<T*>(malloc(n == 0 ? 1 : n * sizeof(T)));
}

// Truncating division, so for non-negative v this is the largest multiple of b not above v:
// round_down(1125, 12) = 93 * 12 = 1116.
int32_t round_down(int32_t v, int32_t b) { return v / b * b; }

// Stable insertion sort of the minutiae by a strict "comes first" relation.
template <typename Before>
void insertion_sort(qmx_minutia* m, int n, Before before) {
  // An element moves past its left neighbour only while before() is strictly true, so equal
  // elements keep their relative order; the cost grows with the square of n, and n of 0 or 1 does
  // nothing.
  for (int i = 1; i < n; ++i) {
    const qmx_minutia item = m[i];
    int j = i;
    while (j > 0 && before(item, m[j - 1])) {
      m[j] = m[j - 1];
      --j;
    }
    m[j] = item;
  }
}

// The skeleton functions and the singular points work in their own frame's
// y-up angles; the library counts from +x towards +y with y down.
inline uint8_t mirrored(uint8_t a) { return static_cast<uint8_t>(256 - a); }

// Moves every result from the work frame into the input frame: offsets are added, angles are
// mirrored (64 becomes 192; 0 stays 0 after the uint8_t wrap), and in half mode everything is then
// doubled.
void to_output_frame(qmx_template_container* k, int32_t row_offset, int32_t col_offset, int32_t rows, int32_t cols,
                     bool half) {
  qmx_minutiastruct& ms = k->minutiae;
  for (int i = 0; i < ms.count; ++i) {
    qmx_minutia& m = ms.minutiae[i];
    // Only minutiae are clamped at 0; cores and deltas get the offset without a clamp.
    const int32_t y = m.y + row_offset, x = m.x + col_offset;
    m.y = static_cast<int16_t>(y < 0 ? 0 : y);
    m.x = static_cast<int16_t>(x < 0 ? 0 : x);
    m.direction = mirrored(m.direction);
  }
  // The minutiae record takes the caller's rows and cols, not the padded or cropped work size.
  ms.height = static_cast<int16_t>(rows);
  ms.width = static_cast<int16_t>(cols);
  for (qmx_ref_points* record : {&k->cores, &k->deltas}) {
    for (int i = 0; i < record->count && i < QMX_MAX_REF_POINTS; ++i) {
      qmx_ref_point& p = record->points[i];
      p.y = static_cast<int16_t>(p.y + row_offset);
      p.x = static_cast<int16_t>(p.x + col_offset);
      // Deltas carry three angles and cores one; each is mirrored.
      const int angles = record == &k->deltas ? 3 : 1;
      for (int a = 0; a < angles; ++a) p.angle[a] = mirrored(p.angle[a]);
    }
  }
  // The offsets are assigned, not added: make_field started them at 0, and fields without values
  // are left alone.
  for (qmx_block_field* f : {&k->orientation, &k->frequency}) {
    if (f->values == nullptr) continue;
    f->x_offset = static_cast<int16_t>(col_offset);
    f->y_offset = static_cast<int16_t>(row_offset);
  }
  // Byte 0 of the curvature came out with x and y swapped.
  if ((k->options & QMX_EXPORT_CURVATURE) != 0) k->curvature[0] = static_cast<uint8_t>(64 - k->curvature[0]);
  k->mask_centre_row += row_offset;
  k->mask_centre_col += col_offset;
  // The offsets are added before this doubling, so they are doubled too: a minutia at work row 10
  // with row offset 3 ends at row 26.
  if (!half) return;
  for (int i = 0; i < ms.count; ++i) {
    ms.minutiae[i].y = static_cast<int16_t>(ms.minutiae[i].y * 2);
    ms.minutiae[i].x = static_cast<int16_t>(ms.minutiae[i].x * 2);
  }
  ms.height = static_cast<int16_t>(ms.height * 2);
  ms.width = static_cast<int16_t>(ms.width * 2);
  for (qmx_ref_points* record : {&k->cores, &k->deltas}) {
    for (int i = 0; i < record->count && i < QMX_MAX_REF_POINTS; ++i) {
      record->points[i].y = static_cast<int16_t>(record->points[i].y * 2);
      record->points[i].x = static_cast<int16_t>(record->points[i].x * 2);
    }
  }
  // Cell sizes and block sizes double with the coordinates.
  k->quality.cell_width = static_cast<uint8_t>(k->quality.cell_width * 2);
  k->quality.cell_height = static_cast<uint8_t>(k->quality.cell_height * 2);
  for (qmx_block_field* f : {&k->orientation, &k->frequency}) {
    f->x_offset = static_cast<int16_t>(f->x_offset * 2);
    f->y_offset = static_cast<int16_t>(f->y_offset * 2);
    f->block_size = static_cast<uint8_t>(f->block_size * 2);
  }
  k->mask_centre_row *= 2;
  k->mask_centre_col *= 2;
  // An area grows with the square of the scale, so doubling both sides multiplies it by 4.
  k->foreground_area *= 4;
}

}  // namespace

extern "C" {

// Sorts in place, stably, by the key in the low nibble of order, in the direction given by the
// high nibble. An order outside the accepted ranges leaves the minutiae as they are. X and Y break
// ties on the other coordinate; the other keys keep the earlier order of equal minutiae.
void qmx_minutiae_sort(qmx_minutiastruct* minutiae, uint8_t order, int32_t centre_row, int32_t centre_col) {
  const int key = order & 0x0F;
  const bool descending = (order & 0xF0) == QMX_ORDER_DESCENDING;
  if ((order & 0xF0) > QMX_ORDER_DESCENDING || key < QMX_ORDER_X || key > QMX_ORDER_QUALITY) return;
  auto distance = [&](const qmx_minutia& m) {
    // 64-bit squares keep large coordinate differences from overflowing, and the squared distance
    // orders points the same way as the distance itself.
    const int64_t dy = m.y - centre_row, dx = m.x - centre_col;
    return dy * dy + dx * dx;
  };
  // -1, 0, 1 as a comes before, ties with or comes after b in ascending order.
  auto compare = [&](const qmx_minutia& a, const qmx_minutia& b) -> int {
    int64_t d = 0;
    switch (key) {
      case QMX_ORDER_X:
        d = a.x != b.x ? a.x - b.x : a.y - b.y;
        break;
      case QMX_ORDER_Y:
        d = a.y != b.y ? a.y - b.y : a.x - b.x;
        break;
      case QMX_ORDER_DIRECTION:
        d = a.direction - b.direction;
        break;
      case QMX_ORDER_DISTANCE:
        d = distance(a) - distance(b);
        break;
      default:
        d = a.quality - b.quality;
        break;
    }
    // Only the sign is kept, so a 64-bit difference never has to fit in the int result.
    return d < 0 ? -1 : (d > 0 ? 1 : 0);
  };
  const int n = minutiae->count;
  insertion_sort(minutiae->minutiae, n, [&](const qmx_minutia& a, const qmx_minutia& b) {
    const int c = compare(a, b);
    // Descending tests c > 0 rather than reversing the result, so ties keep their order in both
    // directions.
    return descending ? c > 0 : c < 0;
  });
}

// Same as the probed form, with no stage callbacks and no plane hand-out.
int qmx_minutiae_extract_image(uint8_t* pixels, int32_t rows, int32_t cols, qmx_template_container* container) {
  return qmx_minutiae_extract_image_probed(pixels, rows, cols, container, nullptr);
}

// Runs the stages in order on the given pixels and writes minutiae, qualities and the requested
// fields into k. Each stage allocates into the Scratch, so any early return frees what the run
// holds. Buffers given to k stay with k, even on failure. With QMX_EXPORT_OWNS_PIXELS, the input
// is freed on every path that reaches drop_input.
int qmx_minutiae_extract_image_probed(uint8_t* pixels, int32_t rows, int32_t cols, qmx_template_container* k,
                                      const qmx_minutiae_probe* probe) {
  // Called with the stage name after each stage, when a probe with a step callback is given.
  auto step_done = [probe](const char* name) {
    if (probe != nullptr && probe->step != nullptr) probe->step(probe->context, name);
  };
  const uint32_t options = k->options;
  // drop_input also nulls the local pointer, so a second call frees nothing twice.
  const bool owned = (options & QMX_EXPORT_OWNS_PIXELS) != 0;
  auto drop_input = [&] {
    if (owned) free(pixels);
    pixels = nullptr;
  };

  // 1. Options and the kept image of an earlier run.
  free(k->image);
  k->image = nullptr;
  // The image kept by an earlier run is released here, so k->image is set again only by step 21.
  k->image_rows = k->image_cols = 0;
  // The two half modes cannot be combined; the input is still released.
  if ((options & QMX_EXPORT_HALF_WAVELENGTHS) != 0 && (options & QMX_EXPORT_HALF_RESOLUTION) != 0) {
    drop_input();
    return LIB_ERR_UNSUPPORTED_VERSION;
  }
  if (pixels == nullptr || rows <= 0 || cols <= 0) {
    drop_input();
    return LIB_ERR_BAD_SIZE;
  }
  // Half resolution uses 6-pixel blocks at scale 2; either half mode selects the fast kernels; u =
  // 2 measures ridge periods on a half-size copy.
  const bool half = (options & QMX_EXPORT_HALF_RESOLUTION) != 0;
  const bool fast = (options & (QMX_EXPORT_HALF_WAVELENGTHS | QMX_EXPORT_HALF_RESOLUTION)) != 0;
  const int32_t B = half ? 6 : 12;
  const int32_t scale = half ? 2 : 1;
  const int32_t u = (options & QMX_EXPORT_HALF_WAVELENGTHS) != 0 ? 2 : 1;
  const uint32_t ur = static_cast<uint32_t>(rows), uc = static_cast<uint32_t>(cols);

  // 2 and 3. Contrast step into the work buffer; the input is done with.
  Scratch s;
  // The buffer holds the block overhead, 64 spare bytes, one byte per block counting partial
  // blocks, and every input pixel. For 500 by 400 with 12-pixel blocks the last two terms are 42 *
  // 34 = 1428 and 200000.
  const size_t work_size = imk_block_overhead(ur, uc, static_cast<uint32_t>(B), static_cast<uint32_t>(scale)) + 64 +
                           static_cast<size_t>(ur / B + 1) * (uc / B + 1) + static_cast<size_t>(ur) * uc;
  uint8_t* work = take<uint8_t>(work_size);
  if (work == nullptr) {
    drop_input();
    return LIB_ERR_NO_MEMORY;
  }
  // From here on only the work copy is used, so the input is released at once.
  qmx_prescale_blockwise(pixels, ur, uc, work, static_cast<uint32_t>(B));
  drop_input();
  step_done("contrast");

  // 4. Whole blocks.
  uint32_t wr = 0, wc = 0;
  int32_t row_offset = 0, col_offset = 0;
  // The offsets say where the input lies in the padded image; to_output_frame adds them back at
  // the end.
  int rc = imk_pad_to_blocks(work, ur, uc, static_cast<uint32_t>(B), 0, &s.image, &wr, &wc, &row_offset, &col_offset);
  // The work buffer is freed whether padding succeeded or not.
  free(work);
  if (rc != 0) return rc;
  step_done("pad");
  int32_t Rw = static_cast<int32_t>(wr), Cw = static_cast<int32_t>(wc);

  // 5. Finger area and its centre.
  int32_t brows = Rw / B, bcols = Cw / B;
  // One mask byte per block.
  s.mask = take<uint8_t>(static_cast<size_t>(brows) * bcols);
  if (s.mask == nullptr) return LIB_ERR_NO_MEMORY;
  rc = imk_segment_image_scale(s.image, wr, wc, static_cast<uint32_t>(brows), static_cast<uint32_t>(bcols),
                               static_cast<uint32_t>(B), s.mask, static_cast<uint32_t>(scale));
  if (rc != 0) return rc;
  uint32_t cy = 0, cx = 0;
  // The centroid, in pixels of the padded image, centres the crop window and later anchors the
  // distance sort.
  imk_mask_centroid(s.mask, static_cast<uint32_t>(brows), static_cast<uint32_t>(bcols), static_cast<uint32_t>(B), wr,
                    wc, &cy, &cx);
  int32_t centre_row = static_cast<int32_t>(cy), centre_col = static_cast<int32_t>(cx);
  step_done("segment");

  // 6. Very large images: a window of whole blocks around the finger,
  //    never reaching past the image.
  uint32_t frame_rows = ur, frame_cols = uc;
  if (Rw > kMaxWorkRows || Cw > kMaxWorkCols) {
    // Example: a padded 1300 by 900 image with 12-pixel blocks gives a 1116 by 804 window; a
    // centre row of 700 gives top = round_down(142, 12) = 132, within the 1300 - 1116 = 184 limit.
    const int32_t Rc = round_down(Rw < kMaxWorkRows ? Rw : kMaxWorkRows, B);
    const int32_t Cc = round_down(Cw < kMaxWorkCols ? Cw : kMaxWorkCols, B);
    int32_t top = centre_row > Rc / 2 ? round_down(centre_row - Rc / 2, B) : 0;
    int32_t left = centre_col > Cc / 2 ? round_down(centre_col - Cc / 2, B) : 0;
    // Clamping keeps the window inside the image at the bottom and right edges.
    if (top > Rw - Rc) top = Rw - Rc;
    if (left > Cw - Cc) left = Cw - Cc;
    uint8_t* image = take<uint8_t>(static_cast<size_t>(Rc) * Cc);
    uint8_t* mask = take<uint8_t>(static_cast<size_t>(Rc / B) * (Cc / B));
    // On a failed allocation the one that succeeded is freed here; the old image and mask still
    // belong to s.
    if (image == nullptr || mask == nullptr) {
      free(image);
      free(mask);
      return LIB_ERR_NO_MEMORY;
    }
    imk_crop_image(s.image, wr, wc, static_cast<uint32_t>(Rc), static_cast<uint32_t>(Cc), top, left, image);
    // top and left are multiples of B, so the block-level crop starts exactly at top / B and left
    // / B.
    imk_crop_image(s.mask, static_cast<uint32_t>(brows), static_cast<uint32_t>(bcols), static_cast<uint32_t>(Rc / B),
                   static_cast<uint32_t>(Cc / B), top / B, left / B, mask);
    free(s.image);
    free(s.mask);
    s.image = image;
    s.mask = mask;
    // The crop origin joins the offsets so results still map back to the input, while the centre
    // moves into window coordinates.
    row_offset += top;
    col_offset += left;
    centre_row -= top;
    centre_col -= left;
    Rw = Rc;
    Cw = Cc;
    brows = Rw / B;
    bcols = Cw / B;
    // The quality step is given the window size after a crop and the input size otherwise.
    frame_rows = static_cast<uint32_t>(Rw);
    frame_cols = static_cast<uint32_t>(Cw);
  }
  const uint32_t R = static_cast<uint32_t>(Rw), C = static_cast<uint32_t>(Cw);
  const uint32_t BR = static_cast<uint32_t>(brows), BC = static_cast<uint32_t>(bcols), UB = static_cast<uint32_t>(B);
  const size_t N = static_cast<size_t>(R) * C, NB = static_cast<size_t>(BR) * BC;

  // 7. The copy the ridge periods are measured on: the padded image itself,
  //    or half of it for the half-size estimate.
  const uint8_t* reduced = s.image;
  // R / 2 and C / 2 truncate, so an odd last row or column is not in the half-size copy.
  if (u == 2) {
    s.reduced = take<uint8_t>(static_cast<size_t>(R / 2) * (C / 2));
    if (s.reduced == nullptr) return LIB_ERR_NO_MEMORY;
    rc = imk_scale_bilinear(s.image, R, C, s.reduced, R / 2, C / 2);
    if (rc != 0) return rc;
    reduced = s.reduced;
  }

  // 8. Local normalisation.
  s.normalised = take<uint8_t>(N);
  if (s.normalised == nullptr) return LIB_ERR_NO_MEMORY;
  rc = imk_normalize_locally(s.image, R, C, s.mask, UB, BR, BC, 150, 120, s.normalised);
  if (rc != 0) return rc;
  step_done("normalise");

  // 9 and 12. The block fields the caller asked to keep.
  auto make_field = [&](qmx_block_field* f) -> bool {
    f->values = take<uint8_t>(NB);
    if (f->values == nullptr) return false;
    memset(f->values, 0, NB);
    f->blocks_down = static_cast<uint8_t>(BR);
    f->blocks_across = static_cast<uint8_t>(BC);
    f->block_size = static_cast<uint8_t>(B);
    f->x_offset = f->y_offset = 0;
    return true;
  };
  uint8_t* orientation_field = nullptr;
  // A field that already holds values is neither remade nor handed to the kernels.
  if ((k->orientation.flags & QMX_FIELD_REQUESTED) != 0 && k->orientation.values == nullptr) {
    if (!make_field(&k->orientation)) return LIB_ERR_NO_MEMORY;
    orientation_field = k->orientation.values;
  }

  // 10. Orientation, image quality and pixel quality.
  s.block_orientation = take<uint8_t>(NB);
  s.block_coherence = take<uint8_t>(NB);
  s.orientation = take<uint8_t>(N);
  s.quality = take<uint8_t>(N);
  // One check covers all four allocations; any that did succeed are freed by s.
  if (!s.block_orientation || !s.block_coherence || !s.orientation || !s.quality) return LIB_ERR_NO_MEMORY;
  rc = imk_ridge_orientations_scale(s.normalised, R, C, s.mask, s.block_orientation, s.block_coherence, BR, BC, UB,
                                    orientation_field, static_cast<uint32_t>(scale));
  if (rc != 0) return rc;
  // Block orientations are spread to every pixel for the Gabor filter and the minutiae steps.
  rc = imk_scale_up_orientation(s.block_orientation, BR, BC, UB, s.orientation, R, C);
  if (rc != 0) return rc;
  uint8_t image_quality = 0;
  int32_t area = 0;
  rc = imk_image_quality_qual(s.normalised, R, C, BR, BC, UB, s.mask, s.block_coherence, frame_rows, frame_cols,
                              &image_quality, &area, static_cast<uint32_t>(scale));
  if (rc != 0) return rc;
  // Pixel quality is derived from block coherence and the mask.
  rc = imk_quality_from_reliability(s.block_coherence, s.mask, BR, BC, UB, s.quality, R, C);
  if (rc != 0) return rc;
  step_done("orientation and quality");

  // 11. Smoothed along the ridges (full path only).
  s.smoothed = take<uint8_t>(N);
  if (s.smoothed == nullptr) return LIB_ERR_NO_MEMORY;
  memcpy(s.smoothed, s.normalised, N);
  if (!fast) {
    // Both filters read and write the same buffer.
    rc = imk_oriented_median(s.smoothed, R, C, s.orientation, s.smoothed);
    if (rc == 0) rc = imk_oriented_mean(s.smoothed, R, C, s.orientation, s.smoothed);
    if (rc != 0) return rc;
  }
  step_done("smoothing");

  // 12 and 13. Ridge periods per block (whole pixels, filled and smoothed)
  //    for the pixel periods; the frequency field, when kept, takes the
  //    kernel's frequency output (1024 / period, 0 where a block has no
  //    ridge peak).
  uint8_t* frequency_field = nullptr;
  if ((k->frequency.flags & QMX_FIELD_REQUESTED) != 0 && k->frequency.values == nullptr) {
    if (!make_field(&k->frequency)) return LIB_ERR_NO_MEMORY;
    frequency_field = k->frequency.values;
  }
  s.block_wavelength = take<uint8_t>(NB);
  if (s.block_wavelength == nullptr) return LIB_ERR_NO_MEMORY;
  uint8_t* const block_wavelength = s.block_wavelength;
  // The half-size estimate runs on the half image with half-size blocks, so the block grid stays
  // BR by BC: 12-pixel blocks become 6-pixel blocks.
  const uint32_t RU = R / static_cast<uint32_t>(u), CU = C / static_cast<uint32_t>(u);
  rc = fast ? imk_ridge_wavelengths_fft16(reduced, RU, CU, UB / static_cast<uint32_t>(u), 18, 5, nullptr, BR, BC,
                                          nullptr, block_wavelength, frequency_field, orientation_field)
            : imk_ridge_wavelengths_fft(reduced, R, C, UB, 18, 5, nullptr, BR, BC, nullptr, block_wavelength,
                                        frequency_field, orientation_field);
  if (rc != 0) return rc;
  s.wavelength = take<uint8_t>(N);
  if (s.wavelength == nullptr) return LIB_ERR_NO_MEMORY;
  // Pixel periods are spread from block periods before step 14 can zero any of them, so the Gabor
  // filter sees the unzeroed periods.
  imk_scale_up_bilinear_uint8(block_wavelength, BR, BC, UB, s.wavelength, R, C);
  step_done("wavelengths");

  // 14. Background blocks carry no field values.
  for (size_t i = 0; i < NB; ++i) {
    if (s.mask[i] != 0) continue;
    if (k->orientation.values != nullptr) k->orientation.values[i] = 0;
    if (k->frequency.values != nullptr) k->frequency.values[i] = 0;
    // The block periods follow the kept field, as the pixel periods of step
    // 18 always have (they fall off to 0 at the mask edge).
    if (frequency_field != nullptr) block_wavelength[i] = 0;
  }

  // 15. Fine fields on a grid three times finer.
  if ((k->frequency.flags & QMX_FIELD_FINE) != 0 && k->orientation.values != nullptr &&
      k->frequency.values != nullptr && k->frequency.fine_values == nullptr && k->orientation.fine_values == nullptr) {
    // Each block becomes a 3 by 3 group of fine cells.
    const size_t NF = 9 * NB;
    k->frequency.fine_values = take<uint8_t>(NF);
    k->orientation.fine_values = take<uint8_t>(NF);
    if (k->frequency.fine_values == nullptr || k->orientation.fine_values == nullptr) return LIB_ERR_NO_MEMORY;
    // Fine cells are a third of a block, measured on the image the periods use: 12 / 3 = 4 pixels
    // at full size, 12 / 3 / 2 = 2 for the half-size estimate, 6 / 3 = 2 at half resolution.
    const uint32_t fine_block = UB / 3 / static_cast<uint32_t>(u);
    rc = fast ? imk_ridge_wavelengths_fft16(reduced, RU, CU, fine_block, 18, 5, nullptr, 3 * BR, 3 * BC, nullptr,
                                            nullptr, k->frequency.fine_values, k->orientation.fine_values)
              : imk_ridge_wavelengths_fft(reduced, R, C, fine_block, 18, 5, nullptr, 3 * BR, 3 * BC, nullptr, nullptr,
                                          k->frequency.fine_values, k->orientation.fine_values);
    if (rc != 0) return rc;
    // For a background block (br, bc) the three rows 3br to 3br + 2 of a 3 * BC-wide grid are
    // cleared from column 3bc, three cells each.
    for (uint32_t br = 0; br < BR; ++br) {
      for (uint32_t bc = 0; bc < BC; ++bc) {
        if (s.mask[br * BC + bc] != 0) continue;
        for (uint32_t i = 0; i < 3; ++i) {
          const size_t at = static_cast<size_t>(3 * br + i) * (3 * BC) + 3 * bc;
          memset(k->frequency.fine_values + at, 0, 3);
          memset(k->orientation.fine_values + at, 0, 3);
        }
      }
    }
  }
  step_done("fine fields");

  // 16. Gabor enhancement.
  s.enhanced = take<int8_t>(N);
  if (s.enhanced == nullptr) return LIB_ERR_NO_MEMORY;
  // The 16-bit filter takes u so it can match the half-size periods.
  rc = fast ? imk_gabor_filter_16(s.smoothed, R, C, s.wavelength, s.orientation, s.mask, s.quality, BR, BC, UB,
                                  s.enhanced, static_cast<uint32_t>(u))
            : imk_gabor_filter_32(s.smoothed, R, C, s.wavelength, s.orientation, s.mask, s.quality, BR, BC, UB,
                                  s.enhanced);
  if (rc != 0) return rc;
  step_done("gabor");

  // 17. Ridge image (0 ridge) and its complement.
  s.ridge = take<uint8_t>(N);
  s.valley = take<uint8_t>(N);
  if (s.ridge == nullptr || s.valley == nullptr) return LIB_ERR_NO_MEMORY;
  // The quality plane is passed as signed bytes.
  rc = qmx_binarize_block_percentile(s.enhanced, reinterpret_cast<const int8_t*>(s.quality), R, C, s.mask, UB, 47,
                                     s.ridge, s.valley);
  if (rc != 0) return rc;
  // R and C are whole multiples of the block size after padding or cropping, so each of these
  // border widths comes to 1.
  const uint32_t top = 1, bottom = C - (C / UB) * UB + 1, left = 1, right = R - (R / UB) * UB + 1;
  qmx_binary_border_fill(s.ridge, s.valley, R, C, left, right, top, bottom);
  // The masked majority pass runs only at full resolution.
  if (!half) qmx_binary_majority_masked(s.ridge, s.valley, s.quality, R, C);
  step_done("binarisation");

  // 18. Pixel periods again: the kept frequency field has lost its
  //    background blocks, and the periods now fall off to 0 there.
  imk_scale_up_bilinear_uint8(block_wavelength, BR, BC, UB, s.wavelength, R, C);
  // The planes point into the run's own buffers; the ridge and valley planes are thinned
  // afterwards, and all of them are freed when the run ends.
  if (probe != nullptr && probe->planes != nullptr) {
    const qmx_minutiae_planes planes = {Rw,        Cw,           scale,      s.ridge,   s.valley, s.orientation,
                                        s.quality, s.wavelength, row_offset, col_offset};
    probe->planes(probe->context, &planes);
  }

  // 19. Cores and deltas.
  const bool want_cores = (k->cores.flags & QMX_FIELD_REQUESTED) != 0;
  const bool want_deltas = (k->deltas.flags & QMX_FIELD_REQUESTED) != 0;
  if (want_cores || want_deltas) {
    qmx_singular_point items[QMX_SINGULAR_CAPACITY];
    int32_t found = 0;
    rc = qmx_singular_points(s.orientation, s.quality, Rw, Cw, items, &found, QMX_SINGULAR_CAPACITY);
    if (rc != 0) return rc;
    // Only the requested records are filled; the other one gets nullptr and keeps its contents.
    qmx_singular_points_select(items, found, Cw, want_cores ? &k->cores : nullptr, want_deltas ? &k->deltas : nullptr);
  }
  step_done("singular points");

  // 20. Qualities.
  k->minutiae.finger_quality = image_quality;
  if ((k->quality.flags & QMX_FIELD_REQUESTED) != 0) {
    // Negative offsets are clamped to 0 before they are narrowed to 16 bits.
    rc = imk_quality_image_to_field(s.quality, static_cast<uint16_t>(ur), static_cast<uint16_t>(uc),
                                    static_cast<uint16_t>(R), static_cast<uint16_t>(C),
                                    static_cast<uint16_t>(row_offset < 0 ? 0 : row_offset),
                                    static_cast<uint16_t>(col_offset < 0 ? 0 : col_offset), static_cast<uint8_t>(B),
                                    static_cast<uint8_t>(B), &k->quality);
    if (rc != 0) return rc;
  }

  // 21. The binarised ridge image in an input-sized canvas.
  if ((k->image_flags & 1) != 0) {
    uint8_t* canvas = take<uint8_t>(static_cast<size_t>(ur) * uc);
    if (canvas == nullptr) return LIB_ERR_NO_MEMORY;
    memset(canvas, 255, static_cast<size_t>(ur) * uc);
    imk_image_draw_image(canvas, static_cast<uint16_t>(ur), static_cast<uint16_t>(uc), s.ridge,
                         static_cast<uint16_t>(R), static_cast<uint16_t>(C), col_offset, row_offset, 256);
    k->image = canvas;
    k->image_rows = static_cast<uint16_t>(ur);
    k->image_cols = static_cast<uint16_t>(uc);
  }
  step_done("qualities and kept image");

  // 22. Thinning, ridge image first.
  s.row_pointers = take<uint8_t*>(R);
  if (s.row_pointers == nullptr) return LIB_ERR_NO_MEMORY;
  imk_images_1D_to_2D(s.ridge, R, C, s.row_pointers);
  rc = qmx_skeleton_trace(s.row_pointers, Rw, Cw, scale);
  if (rc != 0) return rc;
  imk_images_1D_to_2D(s.valley, R, C, s.row_pointers);
  rc = qmx_skeleton_trace(s.row_pointers, Rw, Cw, scale);
  if (rc != 0) return rc;
  qmx_minutiastruct& ms = k->minutiae;
  ms.height = static_cast<int16_t>(Rw);
  ms.width = static_cast<int16_t>(Cw);
  ms.resolution = kResolution;
  // The count is reset because the two skeleton passes both append to the same array.
  ms.count = 0;
  step_done("thinning");

  // 23. Endings from the valley skeleton, bifurcations from the ridge
  //    skeleton, and the filters; the smoothed copy serves as count map.
  uint8_t* counts = s.smoothed;
  // The count map reuses the smoothed plane, which nothing reads after the Gabor step.
  qmx_minutiae_from_skeleton(s.valley, s.wavelength, s.orientation, Rw, Cw, 1, s.quality, ms.minutiae, &ms.count,
                             counts, scale);
  qmx_minutiae_from_skeleton(s.ridge, s.wavelength, s.orientation, Rw, Cw, 0, s.quality, ms.minutiae, &ms.count, counts,
                             scale);
  // From here on n is the live count; ms.count stays stale until it is stored below.
  int n = qmx_minutiae_merge_pairs(ms.minutiae, ms.count, scale);
  n = qmx_minutiae_validate_endings(ms.minutiae, n, s.ridge, counts, s.wavelength, Rw, Cw, scale);
  if (half) n = qmx_minutiae_filter_orientation(ms.minutiae, n, s.orientation, Rw, Cw, scale);

  // 24. Local ridge period minus 5 (wraps where the period is below 5).
  for (int i = 0; i < n; ++i) {
    qmx_minutia& m = ms.minutiae[i];
    // The period is read at the work-frame position, before the frame conversion: a period of 9
    // gives 4, and a period of 3 wraps to 254.
    m.attribute = static_cast<uint8_t>(s.wavelength[m.y * Cw + m.x] - 5);
  }

  // 25. Not more than the caller's maximum, the best first.
  const int maximum = ms.owner[QMX_OWNER_MAX_COUNT];
  // Keeping only the best is a stable sort by quality, best first, followed by cutting the list;
  // below the maximum the order is left for the final sort.
  if (n > maximum) {
    insertion_sort(ms.minutiae, n, [](const qmx_minutia& a, const qmx_minutia& b) { return a.quality > b.quality; });
    n = maximum;
  }
  ms.count = static_cast<uint8_t>(n);
  step_done("minutiae");

  // 26. Ridge curvature.
  if ((options & QMX_EXPORT_CURVATURE) != 0) {
    // Curvature is measured on the padded, un-normalised image (cropped when step 6 cut a window),
    // together with the ridge image.
    const qmx_curvature_image working = {s.image, Rw, Cw};
    rc = qmx_ridge_curvature(&working, s.ridge, k);
    if (rc != 0) return rc;
  }
  step_done("curvature");

  // 28 to 30. Input frame, library angles, results, order.
  k->mask_centre_row = centre_row;
  k->mask_centre_col = centre_col;
  k->foreground_area = area;
  to_output_frame(k, row_offset, col_offset, rows, cols, half);
  k->image_quality = image_quality;
  // The final order comes from the caller's setting, with distances measured from the centre in
  // the output frame; an invalid setting keeps the current order.
  qmx_minutiae_sort(&ms, ms.owner[QMX_OWNER_SORT_ORDER], k->mask_centre_row, k->mask_centre_col);
  step_done("output");
  // On success the scratch is freed as s goes, and k keeps its fields, the curvature and any kept
  // image.
  return 0;
}

}  // extern "C"
