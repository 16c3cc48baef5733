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

// Tuning of the extraction. The detector's filters and the decision data
// were trained with these values; each changes what a touch yields.
constexpr int32_t kMaxWorkRows = 1125;  // larger images are cut to a window of whole blocks around the finger
constexpr int32_t kMaxWorkCols = 804;
constexpr int32_t kResolution = 197;  // pixels per centimetre, recorded with the minutiae
constexpr int32_t kBlock = 12;        // block side in pixels: mask, fields, thresholds, periods
constexpr int32_t kHalfBlock = 6;     // the same at half resolution (option 0x1000)
constexpr uint32_t kWorkSlack = 64;   // bytes the contrast step's buffer keeps beyond image, padding and block means
constexpr uint32_t kNormalisedMean = 150;       // local normalisation: target grey mean
constexpr uint32_t kNormalisedDeviation = 120;  // local normalisation: target deviation
constexpr uint32_t kMaxWavelength = 18;  // ridge periods (pixels) outside kMinWavelength..this count as unknown
constexpr uint32_t kMinWavelength = 5;
constexpr uint32_t kFineGrid = 3;          // fine fields: cells per block side
constexpr uint32_t kRidgePercentile = 47;  // binarisation: share of a block's pixels that fall on ridges
constexpr uint32_t kBinaryMargin = 1;      // binarisation: border of both images set to background
constexpr int kAttributeBias = 5;          // a minutia's attribute is the local ridge period minus this
constexpr uint8_t kCanvasBackground = 255;     // the kept ridge image outside the working frame
constexpr uint16_t kNoTransparentValue = 256;  // the kept ridge image is drawn with every value opaque

// The image and block geometry the steps share. The working frame is the
// padded image in whole blocks (for a very large image, the window of it
// around the finger); the mask and the block fields lie on its block grid.
struct Geometry {
  int32_t input_rows = 0;  // the image as the caller gave it
  int32_t input_cols = 0;
  bool half = false;       // option 0x1000: blocks of 6, distances halved
  bool fast = false;       // 0x0800 or 0x1000: 16-point kernels, no smoothing
  int32_t block = 0;       // block side in pixels
  int32_t scale = 1;       // 2 at half resolution
  int32_t reduction = 1;   // 2 when the ridge periods are measured on a half-size copy (0x0800)
  int32_t rows = 0;        // working frame
  int32_t cols = 0;
  int32_t block_rows = 0;  // its block grid
  int32_t block_cols = 0;
  int32_t row_offset = 0;  // of the working frame in the input
  int32_t col_offset = 0;
  int32_t centre_row = 0;  // of the finger area, in the working frame
  int32_t centre_col = 0;
  uint32_t frame_rows = 0;  // what the image quality's foreground area is scaled to
  uint32_t frame_cols = 0;

  size_t pixels() const { return static_cast<size_t>(rows) * static_cast<size_t>(cols); }
  size_t blocks() const { return static_cast<size_t>(block_rows) * block_cols; }
};

// The kernels take sizes unsigned; every size here is positive.
inline uint32_t u32(int32_t v) { return static_cast<uint32_t>(v); }

// Scratch of one run; everything still held is freed when it goes.
struct Scratch {
  uint8_t* work = nullptr;     // the contrast step's output, until padded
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
  uint8_t** row_pointers = nullptr;

  ~Scratch() {
    void* all[] = {work,        image,           reduced,          mask,        normalised, block_orientation,
                   block_coherence, block_wavelength, orientation, quality,    wavelength,
                   smoothed,    enhanced,        ridge,            valley,      row_pointers};
    for (void* p : all) free(p);
  }
};

// One extraction: the caller's container and probe, the shared geometry,
// the scratch planes and what one step measures for a later one.
struct Run {
  qmx_template_container* k;
  const qmx_minutiae_probe* probe;
  uint8_t* input;  // the caller's pixels until the contrast step is done with them
  uint32_t options;
  Geometry g;
  Scratch s;
  const uint8_t* period_image = nullptr;  // the image the ridge periods are measured on
  uint8_t* orientation_field = nullptr;   // the kept block fields being made in this run, or null
  uint8_t* frequency_field = nullptr;
  uint8_t image_quality = 0;
  int32_t area = 0;

  // Under 0x2000 the input belongs to the pipeline, which frees it on every path.
  Run(qmx_template_container* container, const qmx_minutiae_probe* run_probe, uint8_t* pixels, int32_t rows,
      int32_t cols)
      : k(container), probe(run_probe), input(pixels), options(container->options) {
    g.input_rows = rows;
    g.input_cols = cols;
  }
  void drop_input() {
    if ((options & QMX_EXPORT_OWNS_PIXELS) != 0) free(input);
    input = nullptr;
  }
  void report(const char* step) const {
    if (probe != nullptr && probe->step != nullptr) probe->step(probe->context, step);
  }
};

template <typename T>
T* take(size_t n) {
  return static_cast<T*>(malloc(n == 0 ? 1 : n * sizeof(T)));
}

int32_t round_down(int32_t v, int32_t b) { return v / b * b; }

// Stable insertion sort of the minutiae by a strict "comes first" relation.
template <typename Before>
void insertion_sort(qmx_minutia* m, int n, Before before) {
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

void to_output_frame(qmx_template_container* k, const Geometry& g) {
  const int32_t row_offset = g.row_offset, col_offset = g.col_offset;
  qmx_minutiastruct& ms = k->minutiae;
  for (int i = 0; i < ms.count; ++i) {
    qmx_minutia& m = ms.minutiae[i];
    const int32_t y = m.y + row_offset, x = m.x + col_offset;
    m.y = static_cast<int16_t>(y < 0 ? 0 : y);
    m.x = static_cast<int16_t>(x < 0 ? 0 : x);
    m.direction = mirrored(m.direction);
  }
  ms.height = static_cast<int16_t>(g.input_rows);
  ms.width = static_cast<int16_t>(g.input_cols);
  for (qmx_ref_points* record : {&k->cores, &k->deltas}) {
    for (int i = 0; i < record->count && i < QMX_MAX_REF_POINTS; ++i) {
      qmx_ref_point& p = record->points[i];
      p.y = static_cast<int16_t>(p.y + row_offset);
      p.x = static_cast<int16_t>(p.x + col_offset);
      const int angles = record == &k->deltas ? 3 : 1;
      for (int a = 0; a < angles; ++a) p.angle[a] = mirrored(p.angle[a]);
    }
  }
  for (qmx_block_field* f : {&k->orientation, &k->frequency}) {
    if (f->values == nullptr) continue;
    f->x_offset = static_cast<int16_t>(col_offset);
    f->y_offset = static_cast<int16_t>(row_offset);
  }
  // Byte 0 of the curvature came out with x and y swapped.
  if ((k->options & QMX_EXPORT_CURVATURE) != 0) k->curvature[0] = static_cast<uint8_t>(64 - k->curvature[0]);
  k->mask_centre_row += row_offset;
  k->mask_centre_col += col_offset;
  if (!g.half) return;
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
  k->quality.cell_width = static_cast<uint8_t>(k->quality.cell_width * 2);
  k->quality.cell_height = static_cast<uint8_t>(k->quality.cell_height * 2);
  for (qmx_block_field* f : {&k->orientation, &k->frequency}) {
    f->x_offset = static_cast<int16_t>(f->x_offset * 2);
    f->y_offset = static_cast<int16_t>(f->y_offset * 2);
    f->block_size = static_cast<uint8_t>(f->block_size * 2);
  }
  k->mask_centre_row *= 2;
  k->mask_centre_col *= 2;
  k->foreground_area *= 4;
}

// 1. Options and the kept image of an earlier run; the geometry the options
//    set.
int check_request(Run& run) {
  qmx_template_container* k = run.k;
  Geometry& g = run.g;
  free(k->image);
  k->image = nullptr;
  k->image_rows = k->image_cols = 0;
  if ((run.options & QMX_EXPORT_HALF_WAVELENGTHS) != 0 && (run.options & QMX_EXPORT_HALF_RESOLUTION) != 0) {
    run.drop_input();
    return LIB_ERR_UNSUPPORTED_VERSION;
  }
  if (run.input == nullptr || g.input_rows <= 0 || g.input_cols <= 0) {
    run.drop_input();
    return LIB_ERR_BAD_SIZE;
  }
  g.half = (run.options & QMX_EXPORT_HALF_RESOLUTION) != 0;
  g.fast = (run.options & (QMX_EXPORT_HALF_WAVELENGTHS | QMX_EXPORT_HALF_RESOLUTION)) != 0;
  g.block = g.half ? kHalfBlock : kBlock;
  g.scale = g.half ? 2 : 1;
  g.reduction = (run.options & QMX_EXPORT_HALF_WAVELENGTHS) != 0 ? 2 : 1;
  g.frame_rows = u32(g.input_rows);
  g.frame_cols = u32(g.input_cols);
  return LIB_OK;
}

// 2 and 3. Contrast step into the work buffer; the input is done with.
int contrast(Run& run) {
  const Geometry& g = run.g;
  const uint32_t rows = u32(g.input_rows), cols = u32(g.input_cols), block = u32(g.block);
  const size_t work_size = imk_block_overhead(rows, cols, block, u32(g.scale)) + kWorkSlack +
                           static_cast<size_t>(rows / block + 1) * (cols / block + 1) +
                           static_cast<size_t>(rows) * cols;
  run.s.work = take<uint8_t>(work_size);
  if (run.s.work == nullptr) {
    run.drop_input();
    return LIB_ERR_NO_MEMORY;
  }
  qmx_prescale_blockwise(run.input, rows, cols, run.s.work, block);
  run.drop_input();
  return LIB_OK;
}

// 4. Whole blocks.
int pad(Run& run) {
  Geometry& g = run.g;
  uint32_t rows = 0, cols = 0;
  const int rc = imk_pad_to_blocks(run.s.work, u32(g.input_rows), u32(g.input_cols), u32(g.block), 0, &run.s.image,
                                   &rows, &cols, &g.row_offset, &g.col_offset);
  free(run.s.work);
  run.s.work = nullptr;
  if (rc != 0) return rc;
  g.rows = static_cast<int32_t>(rows);
  g.cols = static_cast<int32_t>(cols);
  return LIB_OK;
}

// 5. Finger area and its centre.
int segment(Run& run) {
  Geometry& g = run.g;
  Scratch& s = run.s;
  g.block_rows = g.rows / g.block;
  g.block_cols = g.cols / g.block;
  s.mask = take<uint8_t>(g.blocks());
  if (s.mask == nullptr) return LIB_ERR_NO_MEMORY;
  const int rc = imk_segment_image_scale(s.image, u32(g.rows), u32(g.cols), u32(g.block_rows), u32(g.block_cols),
                                         u32(g.block), s.mask, u32(g.scale));
  if (rc != 0) return rc;
  uint32_t centre_row = 0, centre_col = 0;
  imk_mask_centroid(s.mask, u32(g.block_rows), u32(g.block_cols), u32(g.block), u32(g.rows), u32(g.cols),
                    &centre_row, &centre_col);
  g.centre_row = static_cast<int32_t>(centre_row);
  g.centre_col = static_cast<int32_t>(centre_col);
  return LIB_OK;
}

// 6. Very large images: a window of whole blocks around the finger, never
//    reaching past the image.
int window_large_image(Run& run) {
  Geometry& g = run.g;
  Scratch& s = run.s;
  if (g.rows <= kMaxWorkRows && g.cols <= kMaxWorkCols) return LIB_OK;
  const int32_t b = g.block;
  const int32_t rows = round_down(g.rows < kMaxWorkRows ? g.rows : kMaxWorkRows, b);
  const int32_t cols = round_down(g.cols < kMaxWorkCols ? g.cols : kMaxWorkCols, b);
  int32_t top = g.centre_row > rows / 2 ? round_down(g.centre_row - rows / 2, b) : 0;
  int32_t left = g.centre_col > cols / 2 ? round_down(g.centre_col - cols / 2, b) : 0;
  if (top > g.rows - rows) top = g.rows - rows;
  if (left > g.cols - cols) left = g.cols - cols;
  uint8_t* image = take<uint8_t>(static_cast<size_t>(rows) * cols);
  uint8_t* mask = take<uint8_t>(static_cast<size_t>(rows / b) * (cols / b));
  if (image == nullptr || mask == nullptr) {
    free(image);
    free(mask);
    return LIB_ERR_NO_MEMORY;
  }
  imk_crop_image(s.image, u32(g.rows), u32(g.cols), u32(rows), u32(cols), top, left, image);
  imk_crop_image(s.mask, u32(g.block_rows), u32(g.block_cols), u32(rows / b), u32(cols / b), top / b, left / b, mask);
  free(s.image);
  free(s.mask);
  s.image = image;
  s.mask = mask;
  g.row_offset += top;
  g.col_offset += left;
  g.centre_row -= top;
  g.centre_col -= left;
  g.rows = rows;
  g.cols = cols;
  g.block_rows = rows / b;
  g.block_cols = cols / b;
  g.frame_rows = u32(rows);
  g.frame_cols = u32(cols);
  return LIB_OK;
}

// 7 and 8. The copy the ridge periods are measured on (the padded image
// itself, or half of it for the half-size estimate), and local normalisation.
int normalise(Run& run) {
  const Geometry& g = run.g;
  Scratch& s = run.s;
  const uint32_t rows = u32(g.rows), cols = u32(g.cols);
  run.period_image = s.image;
  if (g.reduction == 2) {
    s.reduced = take<uint8_t>(static_cast<size_t>(rows / 2) * (cols / 2));
    if (s.reduced == nullptr) return LIB_ERR_NO_MEMORY;
    const int rc = imk_scale_bilinear(s.image, rows, cols, s.reduced, rows / 2, cols / 2);
    if (rc != 0) return rc;
    run.period_image = s.reduced;
  }
  s.normalised = take<uint8_t>(g.pixels());
  if (s.normalised == nullptr) return LIB_ERR_NO_MEMORY;
  return imk_normalize_locally(s.image, rows, cols, s.mask, u32(g.block), u32(g.block_rows), u32(g.block_cols),
                               kNormalisedMean, kNormalisedDeviation, s.normalised);
}

// A block field the caller asked to keep, on the working frame's block grid
// (zero until a step fills it), unless the container already holds one;
// false without memory.
bool make_field(const Geometry& g, qmx_block_field* f, uint8_t** made) {
  *made = nullptr;
  if ((f->flags & QMX_FIELD_REQUESTED) == 0 || f->values != nullptr) return true;
  f->values = take<uint8_t>(g.blocks());
  if (f->values == nullptr) return false;
  memset(f->values, 0, g.blocks());
  f->blocks_down = static_cast<uint8_t>(g.block_rows);
  f->blocks_across = static_cast<uint8_t>(g.block_cols);
  f->block_size = static_cast<uint8_t>(g.block);
  f->x_offset = f->y_offset = 0;
  *made = f->values;
  return true;
}

// 9 and 10. Orientation (and its kept field), image quality and pixel
// quality.
int orientation_and_quality(Run& run) {
  const Geometry& g = run.g;
  Scratch& s = run.s;
  if (!make_field(g, &run.k->orientation, &run.orientation_field)) return LIB_ERR_NO_MEMORY;
  const uint32_t rows = u32(g.rows), cols = u32(g.cols), block = u32(g.block);
  const uint32_t block_rows = u32(g.block_rows), block_cols = u32(g.block_cols);
  s.block_orientation = take<uint8_t>(g.blocks());
  s.block_coherence = take<uint8_t>(g.blocks());
  s.orientation = take<uint8_t>(g.pixels());
  s.quality = take<uint8_t>(g.pixels());
  if (!s.block_orientation || !s.block_coherence || !s.orientation || !s.quality) return LIB_ERR_NO_MEMORY;
  int rc = imk_ridge_orientations_scale(s.normalised, rows, cols, s.mask, s.block_orientation, s.block_coherence,
                                        block_rows, block_cols, block, run.orientation_field, u32(g.scale));
  if (rc != 0) return rc;
  rc = imk_scale_up_orientation(s.block_orientation, block_rows, block_cols, block, s.orientation, rows, cols);
  if (rc != 0) return rc;
  rc = imk_image_quality_qual(s.normalised, rows, cols, block_rows, block_cols, block, s.mask, s.block_coherence,
                              g.frame_rows, g.frame_cols, &run.image_quality, &run.area, u32(g.scale));
  if (rc != 0) return rc;
  return imk_quality_from_reliability(s.block_coherence, s.mask, block_rows, block_cols, block, s.quality, rows, cols);
}

// 11. Smoothed along the ridges (full path only).
int smooth(Run& run) {
  const Geometry& g = run.g;
  Scratch& s = run.s;
  s.smoothed = take<uint8_t>(g.pixels());
  if (s.smoothed == nullptr) return LIB_ERR_NO_MEMORY;
  memcpy(s.smoothed, s.normalised, g.pixels());
  if (g.fast) return LIB_OK;
  int rc = imk_oriented_median(s.smoothed, u32(g.rows), u32(g.cols), s.orientation, s.smoothed);
  if (rc == 0) rc = imk_oriented_mean(s.smoothed, u32(g.rows), u32(g.cols), s.orientation, s.smoothed);
  return rc;
}

// The wavelength kernel over a grid of `block`-pixel cells (full-resolution
// pixels): the 16-point kernel on the fast paths (on the half-size copy for
// the half-size estimate), else the 32-point one.
int wavelength_kernel(const Run& run, uint32_t block, uint32_t grid_rows, uint32_t grid_cols, uint8_t* wavelength,
                      uint8_t* frequency, uint8_t* orientation) {
  const Geometry& g = run.g;
  const uint32_t reduction = u32(g.reduction);
  const uint32_t rows = u32(g.rows) / reduction, cols = u32(g.cols) / reduction;
  return g.fast ? imk_ridge_wavelengths_fft16(run.period_image, rows, cols, block / reduction, kMaxWavelength,
                                              kMinWavelength, nullptr, grid_rows, grid_cols, nullptr, wavelength,
                                              frequency, orientation)
                : imk_ridge_wavelengths_fft(run.period_image, rows, cols, block, kMaxWavelength, kMinWavelength,
                                            nullptr, grid_rows, grid_cols, nullptr, wavelength, frequency,
                                            orientation);
}

// 12 and 13. Ridge periods per block (whole pixels, filled and smoothed) for
// the pixel periods; the frequency field, when kept, takes the kernel's
// frequency output (1024 / period, 0 where a block has no ridge peak).
int wavelengths(Run& run) {
  const Geometry& g = run.g;
  Scratch& s = run.s;
  if (!make_field(g, &run.k->frequency, &run.frequency_field)) return LIB_ERR_NO_MEMORY;
  s.block_wavelength = take<uint8_t>(g.blocks());
  if (s.block_wavelength == nullptr) return LIB_ERR_NO_MEMORY;
  const int rc = wavelength_kernel(run, u32(g.block), u32(g.block_rows), u32(g.block_cols), s.block_wavelength,
                                   run.frequency_field, run.orientation_field);
  if (rc != 0) return rc;
  s.wavelength = take<uint8_t>(g.pixels());
  if (s.wavelength == nullptr) return LIB_ERR_NO_MEMORY;
  imk_scale_up_bilinear_uint8(s.block_wavelength, u32(g.block_rows), u32(g.block_cols), u32(g.block), s.wavelength,
                              u32(g.rows), u32(g.cols));
  return LIB_OK;
}

// 14. Background blocks carry no field values.
int clear_background_blocks(Run& run) {
  qmx_template_container* k = run.k;
  for (size_t i = 0; i < run.g.blocks(); ++i) {
    if (run.s.mask[i] != 0) continue;
    if (k->orientation.values != nullptr) k->orientation.values[i] = 0;
    if (k->frequency.values != nullptr) k->frequency.values[i] = 0;
    // The block periods follow the kept field, as the pixel periods of step
    // 18 always have (they fall off to 0 at the mask edge).
    if (run.frequency_field != nullptr) run.s.block_wavelength[i] = 0;
  }
  return LIB_OK;
}

// 15. Fine fields on a grid kFineGrid times finer, cleared over background
//     blocks.
int fine_fields(Run& run) {
  const Geometry& g = run.g;
  qmx_block_field& frequency = run.k->frequency;
  qmx_block_field& orientation = run.k->orientation;
  if ((frequency.flags & QMX_FIELD_FINE) == 0 || orientation.values == nullptr || frequency.values == nullptr ||
      frequency.fine_values != nullptr || orientation.fine_values != nullptr) {
    return LIB_OK;
  }
  const uint32_t block_rows = u32(g.block_rows), block_cols = u32(g.block_cols);
  const size_t cells = kFineGrid * kFineGrid * g.blocks();
  frequency.fine_values = take<uint8_t>(cells);
  orientation.fine_values = take<uint8_t>(cells);
  if (frequency.fine_values == nullptr || orientation.fine_values == nullptr) return LIB_ERR_NO_MEMORY;
  const int rc = wavelength_kernel(run, u32(g.block) / kFineGrid, kFineGrid * block_rows, kFineGrid * block_cols,
                                   nullptr, frequency.fine_values, orientation.fine_values);
  if (rc != 0) return rc;
  for (uint32_t br = 0; br < block_rows; ++br) {
    for (uint32_t bc = 0; bc < block_cols; ++bc) {
      if (run.s.mask[br * block_cols + bc] != 0) continue;
      for (uint32_t i = 0; i < kFineGrid; ++i) {
        const size_t at = static_cast<size_t>(kFineGrid * br + i) * (kFineGrid * block_cols) + kFineGrid * bc;
        memset(frequency.fine_values + at, 0, kFineGrid);
        memset(orientation.fine_values + at, 0, kFineGrid);
      }
    }
  }
  return LIB_OK;
}

// 16. Gabor enhancement.
int gabor(Run& run) {
  const Geometry& g = run.g;
  Scratch& s = run.s;
  s.enhanced = take<int8_t>(g.pixels());
  if (s.enhanced == nullptr) return LIB_ERR_NO_MEMORY;
  const uint32_t rows = u32(g.rows), cols = u32(g.cols);
  return g.fast ? imk_gabor_filter_16(s.smoothed, rows, cols, s.wavelength, s.orientation, s.mask, s.quality,
                                      u32(g.block_rows), u32(g.block_cols), u32(g.block), s.enhanced,
                                      u32(g.reduction))
                : imk_gabor_filter_32(s.smoothed, rows, cols, s.wavelength, s.orientation, s.mask, s.quality,
                                      u32(g.block_rows), u32(g.block_cols), u32(g.block), s.enhanced);
}

// 17. Ridge image (0 ridge) and its complement.
int binarise(Run& run) {
  const Geometry& g = run.g;
  Scratch& s = run.s;
  s.ridge = take<uint8_t>(g.pixels());
  s.valley = take<uint8_t>(g.pixels());
  if (s.ridge == nullptr || s.valley == nullptr) return LIB_ERR_NO_MEMORY;
  const uint32_t rows = u32(g.rows), cols = u32(g.cols), block = u32(g.block);
  const int rc = qmx_binarize_block_percentile(s.enhanced, reinterpret_cast<const int8_t*>(s.quality), rows, cols,
                                               s.mask, block, kRidgePercentile, s.ridge, s.valley);
  if (rc != 0) return rc;
  // The margin grows by what the block grid leaves over (none once padded).
  const uint32_t top = kBinaryMargin, bottom = cols - (cols / block) * block + kBinaryMargin;
  const uint32_t left = kBinaryMargin, right = rows - (rows / block) * block + kBinaryMargin;
  qmx_binary_border_fill(s.ridge, s.valley, rows, cols, left, right, top, bottom);
  if (!g.half) qmx_binary_majority_masked(s.ridge, s.valley, s.quality, rows, cols);
  return LIB_OK;
}

// 18. Pixel periods again: the kept frequency field has lost its background
//     blocks, and the periods now fall off to 0 there. The probe sees the
//     planes as they go into thinning.
int show_planes(Run& run) {
  const Geometry& g = run.g;
  const Scratch& s = run.s;
  imk_scale_up_bilinear_uint8(s.block_wavelength, u32(g.block_rows), u32(g.block_cols), u32(g.block), s.wavelength,
                              u32(g.rows), u32(g.cols));
  if (run.probe != nullptr && run.probe->planes != nullptr) {
    const qmx_minutiae_planes planes = {g.rows,    g.cols,       g.scale,      s.ridge,     s.valley, s.orientation,
                                        s.quality, s.wavelength, g.row_offset, g.col_offset};
    run.probe->planes(run.probe->context, &planes);
  }
  return LIB_OK;
}

// 19. Cores and deltas.
int singular_points(Run& run) {
  qmx_template_container* k = run.k;
  const bool want_cores = (k->cores.flags & QMX_FIELD_REQUESTED) != 0;
  const bool want_deltas = (k->deltas.flags & QMX_FIELD_REQUESTED) != 0;
  if (!want_cores && !want_deltas) return LIB_OK;
  qmx_singular_point items[QMX_SINGULAR_CAPACITY];
  int32_t found = 0;
  const int rc = qmx_singular_points(run.s.orientation, run.s.quality, run.g.rows, run.g.cols, items, &found,
                                     QMX_SINGULAR_CAPACITY);
  if (rc != 0) return rc;
  qmx_singular_points_select(items, found, run.g.cols, want_cores ? &k->cores : nullptr,
                             want_deltas ? &k->deltas : nullptr);
  return LIB_OK;
}

// 20 and 21. Qualities, and the binarised ridge image in an input-sized
// canvas.
int qualities_and_kept_image(Run& run) {
  const Geometry& g = run.g;
  qmx_template_container* k = run.k;
  const uint16_t input_rows = static_cast<uint16_t>(g.input_rows), input_cols = static_cast<uint16_t>(g.input_cols);
  k->minutiae.finger_quality = run.image_quality;
  if ((k->quality.flags & QMX_FIELD_REQUESTED) != 0) {
    const int rc = imk_quality_image_to_field(
        run.s.quality, input_rows, input_cols, static_cast<uint16_t>(g.rows), static_cast<uint16_t>(g.cols),
        static_cast<uint16_t>(g.row_offset < 0 ? 0 : g.row_offset),
        static_cast<uint16_t>(g.col_offset < 0 ? 0 : g.col_offset), static_cast<uint8_t>(g.block),
        static_cast<uint8_t>(g.block), &k->quality);
    if (rc != 0) return rc;
  }
  if ((k->image_flags & 1) == 0) return LIB_OK;
  const size_t canvas_size = static_cast<size_t>(u32(g.input_rows)) * u32(g.input_cols);
  uint8_t* canvas = take<uint8_t>(canvas_size);
  if (canvas == nullptr) return LIB_ERR_NO_MEMORY;
  memset(canvas, kCanvasBackground, canvas_size);
  imk_image_draw_image(canvas, input_rows, input_cols, run.s.ridge, static_cast<uint16_t>(g.rows),
                       static_cast<uint16_t>(g.cols), g.col_offset, g.row_offset, kNoTransparentValue);
  k->image = canvas;
  k->image_rows = input_rows;
  k->image_cols = input_cols;
  return LIB_OK;
}

// 22. Thinning, ridge image first.
int thin(Run& run) {
  const Geometry& g = run.g;
  Scratch& s = run.s;
  s.row_pointers = take<uint8_t*>(u32(g.rows));
  if (s.row_pointers == nullptr) return LIB_ERR_NO_MEMORY;
  for (uint8_t* plane : {s.ridge, s.valley}) {
    imk_images_1D_to_2D(plane, u32(g.rows), u32(g.cols), s.row_pointers);
    const int rc = qmx_skeleton_trace(s.row_pointers, g.rows, g.cols, g.scale);
    if (rc != 0) return rc;
  }
  qmx_minutiastruct& ms = run.k->minutiae;
  ms.height = static_cast<int16_t>(g.rows);
  ms.width = static_cast<int16_t>(g.cols);
  ms.resolution = kResolution;
  ms.count = 0;
  return LIB_OK;
}

// 23 to 25. Endings from the valley skeleton, bifurcations from the ridge
// skeleton, and the filters (the smoothed copy serves as count map); the
// local ridge period minus kAttributeBias as attribute (it wraps where the
// period is below that); not more than the caller's maximum, the best first.
int find_minutiae(Run& run) {
  const Geometry& g = run.g;
  const Scratch& s = run.s;
  qmx_minutiastruct& ms = run.k->minutiae;
  uint8_t* counts = s.smoothed;
  qmx_minutiae_from_skeleton(s.valley, s.wavelength, s.orientation, g.rows, g.cols, 1, s.quality, ms.minutiae,
                             &ms.count, counts, g.scale);
  qmx_minutiae_from_skeleton(s.ridge, s.wavelength, s.orientation, g.rows, g.cols, 0, s.quality, ms.minutiae,
                             &ms.count, counts, g.scale);
  int n = qmx_minutiae_merge_pairs(ms.minutiae, ms.count, g.scale);
  n = qmx_minutiae_validate_endings(ms.minutiae, n, s.ridge, counts, s.wavelength, g.rows, g.cols, g.scale);
  if (g.half) n = qmx_minutiae_filter_orientation(ms.minutiae, n, s.orientation, g.rows, g.cols, g.scale);
  for (int i = 0; i < n; ++i) {
    qmx_minutia& m = ms.minutiae[i];
    m.attribute = static_cast<uint8_t>(s.wavelength[m.y * g.cols + m.x] - kAttributeBias);
  }
  const int maximum = ms.owner[QMX_OWNER_MAX_COUNT];
  if (n > maximum) {
    insertion_sort(ms.minutiae, n, [](const qmx_minutia& a, const qmx_minutia& b) { return a.quality > b.quality; });
    n = maximum;
  }
  ms.count = static_cast<uint8_t>(n);
  return LIB_OK;
}

// 26. Ridge curvature.
int curvature(Run& run) {
  if ((run.options & QMX_EXPORT_CURVATURE) == 0) return LIB_OK;
  const qmx_curvature_image working = {run.s.image, run.g.rows, run.g.cols};
  return qmx_ridge_curvature(&working, run.s.ridge, run.k);
}

// 28 to 30. Input frame, library angles, results, order.
int hand_out(Run& run) {
  qmx_template_container* k = run.k;
  k->mask_centre_row = run.g.centre_row;
  k->mask_centre_col = run.g.centre_col;
  k->foreground_area = run.area;
  to_output_frame(k, run.g);
  k->image_quality = run.image_quality;
  qmx_minutiae_sort(&k->minutiae, k->minutiae.owner[QMX_OWNER_SORT_ORDER], k->mask_centre_row, k->mask_centre_col);
  return LIB_OK;
}

// The steps in order, with the name the probe hears when one is done (none
// for a step whose time counts to the next report).
struct Step {
  int (*run)(Run& run);
  const char* report;
};
constexpr Step kSteps[] = {
    {check_request, nullptr},
    {contrast, "contrast"},
    {pad, "pad"},
    {segment, "segment"},
    {window_large_image, nullptr},
    {normalise, "normalise"},
    {orientation_and_quality, "orientation and quality"},
    {smooth, "smoothing"},
    {wavelengths, "wavelengths"},
    {clear_background_blocks, nullptr},
    {fine_fields, "fine fields"},
    {gabor, "gabor"},
    {binarise, "binarisation"},
    {show_planes, nullptr},
    {singular_points, "singular points"},
    {qualities_and_kept_image, "qualities and kept image"},
    {thin, "thinning"},
    {find_minutiae, "minutiae"},
    {curvature, "curvature"},
    {hand_out, "output"},
};

}  // namespace

extern "C" {

void qmx_minutiae_sort(qmx_minutiastruct* minutiae, uint8_t order, int32_t centre_row, int32_t centre_col) {
  const int key = order & 0x0F;
  const bool descending = (order & 0xF0) == QMX_ORDER_DESCENDING;
  if ((order & 0xF0) > QMX_ORDER_DESCENDING || key < QMX_ORDER_X || key > QMX_ORDER_QUALITY) return;
  auto distance = [&](const qmx_minutia& m) {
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
    return d < 0 ? -1 : (d > 0 ? 1 : 0);
  };
  const int n = minutiae->count;
  insertion_sort(minutiae->minutiae, n, [&](const qmx_minutia& a, const qmx_minutia& b) {
    const int c = compare(a, b);
    return descending ? c > 0 : c < 0;
  });
}

int qmx_minutiae_extract_image(uint8_t* pixels, int32_t rows, int32_t cols, qmx_template_container* container) {
  return qmx_minutiae_extract_image_probed(pixels, rows, cols, container, nullptr);
}

int qmx_minutiae_extract_image_probed(uint8_t* pixels, int32_t rows, int32_t cols, qmx_template_container* k,
                                      const qmx_minutiae_probe* probe) {
  Run run(k, probe, pixels, rows, cols);
  for (const Step& step : kSteps) {
    const int rc = step.run(run);
    if (rc != 0) return rc;
    if (step.report != nullptr) run.report(step.report);
  }
  return LIB_OK;
}

}  // extern "C"
