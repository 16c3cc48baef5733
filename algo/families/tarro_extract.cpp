// Tarro keypoint extraction: a segment test on the smoothed image finds
// corner-like points, non-maximum suppression and plateau thinning keep one
// point per corner, a gradient histogram and the local gradient axis give
// each its orientation, and a 16 x 16 patch turned to that orientation gives
// the 4 x 4 x 8 gradient-histogram descriptor.
#include <cstring>

#include "imk_filters.h"
#include "imk_normalize.h"
#include "lib_memory.h"
#include "lib_result.h"
#include "qmx_algorithm.h"
#include "qmx_context.h"
#include "qmx_image.h"
#include "qmx_math.h"
#include "qmx_params.h"
#include "qmx_template.h"
#include "tarro.h"
#include "tarro_internal.h"

namespace {

constexpr uint32_t kMostKeypoints = 350;
constexpr uint32_t kPixelsPerKeypoint = 25;
constexpr uint32_t kDpi = 500;
constexpr uint32_t kLowestDpi = 492;
constexpr uint32_t kHighestDpi = 508;
constexpr uint32_t kTemplateType = 'O';
constexpr uint8_t kInFinger = 128;  // mask bytes from here up mark the finger

// ---- Detection ----

// Centres lie at least this far from every edge.
constexpr uint32_t kMargin = 5;
// A circle value is brighter or darker than the centre beyond this.
constexpr int32_t kContrast = 2;
// Contiguous brighter (or darker) circle values that make a corner.
constexpr int32_t kRun = 12;
constexpr int kCirclePoints = 16;
constexpr int kCircleSteps = kCirclePoints + kRun;

// (row, column) offsets of the segment-test circle, in walking order.
constexpr int8_t kCircle[kCirclePoints][2] = {{-3, -1}, {-3, 0}, {-3, 1}, {-2, 2}, {-1, 3},  {0, 3},
                                              {1, 3},   {2, 2},  {3, 1},  {3, 0},  {3, -1},  {2, -2},
                                              {1, -3},  {0, -3}, {-1, -3}, {-2, -2}};

// Gaussian-like weights of the orientation window, row dy + 5, column dx + 5.
constexpr int kWindow = 5;
constexpr uint8_t kWindowWeights[11][11] = {
    {26, 40, 55, 69, 79, 82, 79, 69, 55, 40, 26},
    {40, 60, 82, 103, 118, 124, 118, 103, 82, 60, 40},
    {55, 82, 113, 142, 162, 170, 162, 142, 113, 82, 55},
    {69, 103, 142, 177, 203, 212, 203, 177, 142, 103, 69},
    {79, 118, 162, 203, 233, 243, 233, 203, 162, 118, 79},
    {82, 124, 170, 212, 243, 255, 243, 212, 170, 124, 82},
    {79, 118, 162, 203, 233, 243, 233, 203, 162, 118, 79},
    {69, 103, 142, 177, 203, 212, 203, 177, 142, 103, 69},
    {55, 82, 113, 142, 162, 170, 162, 142, 113, 82, 55},
    {40, 60, 82, 103, 118, 124, 118, 103, 82, 60, 40},
    {26, 40, 55, 69, 79, 82, 79, 69, 55, 40, 26},
};

constexpr int kOrientationBins = 32;

// Half-widths of the radius-5 disc of the axis refinement, by |row offset|.
constexpr int kDiscHalfWidth[6] = {5, 5, 5, 4, 3, 2};

// ---- Description ----

constexpr int kPatch = 16;
constexpr int kCell = 4;
constexpr int kCellBins = 8;
// Patch weights of rows 0..7; rows 8..15 repeat rows 7..0.
constexpr uint8_t kPatchWeights[8][16] = {
    {10, 18, 30, 45, 62, 80, 94, 102, 102, 94, 80, 62, 45, 30, 18, 10},
    {18, 32, 53, 80, 110, 141, 166, 180, 180, 166, 141, 110, 80, 53, 32, 18},
    {30, 53, 86, 130, 180, 230, 255, 255, 255, 255, 230, 180, 130, 86, 53, 30},
    {45, 80, 130, 195, 255, 255, 255, 255, 255, 255, 255, 255, 195, 130, 80, 45},
    {62, 110, 180, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 180, 110, 62},
    {80, 141, 230, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 230, 141, 80},
    {94, 166, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 166, 94},
    {102, 180, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 180, 102},
};

size_t area(uint32_t rows, uint32_t cols) { return static_cast<size_t>(rows) * cols; }

// Segment-test score of the centre (r, c) of S1: the mean excess of the
// first run of 12 circle values all brighter (or all darker) than the centre
// by more than 2, walking round the circle once and 12 steps further; 0 when
// there is none.
uint8_t segment_score(const uint8_t* s1, uint32_t cols, uint32_t r, uint32_t c) {
  const int32_t centre = s1[r * cols + c];
  // Any run of 12 of the 16 circle points takes in at least three of the
  // points 0, 4, 8 and 12 (the four it leaves out are consecutive and hold
  // one of them). So with fewer than three of those brighter and fewer than
  // three darker there is no run and the score is 0, which most centres of a
  // ridge pattern get: the walk round the circle is left out for them.
  static_assert(kCirclePoints == 16 && kRun == 12, "the compass test counts on a run of 12 of 16");
  int32_t bright = 0, dark = 0;
  for (int p = 0; p < kCirclePoints; p += 4) {
    const int32_t v = s1[(r + kCircle[p][0]) * cols + (c + kCircle[p][1])];
    bright += v > centre + kContrast;
    dark += v < centre - kContrast;
  }
  if (bright < 3 && dark < 3) return 0;
  int run = 0;  // +1 bright, -1 dark, 0 none
  int32_t count = 0;
  uint16_t excess = 0;
  for (int step = 0; step < kCircleSteps; ++step) {
    const int8_t* o = kCircle[step % kCirclePoints];
    const int32_t v = s1[(r + o[0]) * cols + (c + o[1])];
    const int kind = v > centre + kContrast ? 1 : (v < centre - kContrast ? -1 : 0);
    if (kind == 0) {
      run = 0;
      count = 0;
      continue;
    }
    const uint16_t step_excess = static_cast<uint16_t>(kind > 0 ? v - centre : centre - v);
    if (kind == run) {
      excess = static_cast<uint16_t>(excess + step_excess);
      ++count;
    } else {
      run = kind;
      count = 1;
      excess = step_excess;
    }
    if (count == kRun) return static_cast<uint8_t>(excess / kRun);
  }
  return 0;
}

// The centres whose score survives suppression and thinning, in raster
// order. `scores` and `marks` are zeroed rows x cols scratch maps.
int find_corners(const uint8_t* s1, uint32_t rows, uint32_t cols, uint8_t* scores, uint8_t* marks,
                 tarro_detected_keypoint** out, int32_t* count) {
  *out = nullptr;
  *count = 0;
  const uint32_t last_row = rows - kMargin - 1, last_col = cols - kMargin - 1;
  for (uint32_t r = kMargin; r <= last_row; ++r) {
    for (uint32_t c = kMargin; c <= last_col; ++c) scores[r * cols + c] = segment_score(s1, cols, r, c);
  }
  // A centre no lower than any of its eight neighbours is a maximum.
  for (uint32_t r = kMargin; r <= last_row; ++r) {
    for (uint32_t c = kMargin; c <= last_col; ++c) {
      const uint8_t s = scores[r * cols + c];
      if (s == 0) continue;
      bool top = true;
      for (int dr = -1; dr <= 1 && top; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
          if ((dr || dc) && scores[(r + dr) * cols + (c + dc)] > s) {
            top = false;
            break;
          }
        }
      }
      marks[r * cols + c] = top ? 1 : 0;
    }
  }
  // Of a plateau of equal maxima only the point to the right and below stays.
  int32_t n = 0;
  for (uint32_t r = kMargin; r <= last_row; ++r) {
    for (uint32_t c = kMargin; c <= last_col; ++c) {
      uint8_t* m = &marks[r * cols + c];
      if (!*m) continue;
      const uint8_t* below = &marks[(r + 1) * cols + c];
      if (m[1] || below[-1] || below[0] || below[1]) {
        *m = 0;
      } else {
        ++n;
      }
    }
  }
  if (n == 0) return LIB_OK;
  tarro_detected_keypoint* points = static_cast<tarro_detected_keypoint*>(malloc(n * sizeof(tarro_detected_keypoint)));
  if (!points) return LIB_ERR_NO_MEMORY;
  int32_t k = 0;
  for (uint32_t r = kMargin; r <= last_row; ++r) {
    for (uint32_t c = kMargin; c <= last_col; ++c) {
      if (marks[r * cols + c]) {
        points[k++] = {static_cast<uint16_t>(c), static_cast<uint16_t>(r), 0, scores[r * cols + c]};
      }
    }
  }
  *out = points;
  *count = n;
  return LIB_OK;
}

// Orientation from the peak of a 32-bin histogram of the gradient angles of
// S2, weighted by magnitude and window, refined between the peak's
// neighbours. Bin values are of the 11 x 11 window's in-image pixels.
uint8_t histogram_orientation(const uint8_t* angle, const uint8_t* magnitude, uint32_t rows, uint32_t cols,
                              const tarro_detected_keypoint& k) {
  uint32_t bins[kOrientationBins] = {};
  for (int dy = -kWindow; dy <= kWindow; ++dy) {
    const int32_t y = k.y + dy;
    if (y < 0 || y >= static_cast<int32_t>(rows)) continue;
    for (int dx = -kWindow; dx <= kWindow; ++dx) {
      const int32_t x = k.x + dx;
      if (x < 0 || x >= static_cast<int32_t>(cols)) continue;
      const size_t at = static_cast<size_t>(y) * cols + static_cast<size_t>(x);
      bins[angle[at] / 8] += static_cast<uint32_t>(magnitude[at]) * kWindowWeights[dy + kWindow][dx + kWindow];
    }
  }
  // The highest bin above both its neighbours (the first on ties; bin 0 when
  // no bin stands out).
  int peak = 0;
  bool found = false;
  for (int i = 0; i < kOrientationBins; ++i) {
    const uint32_t b = bins[i];
    if (b > bins[(i + kOrientationBins - 1) % kOrientationBins] && b > bins[(i + 1) % kOrientationBins] &&
        (!found || b > bins[peak])) {
      peak = i;
      found = true;
    }
  }
  const int64_t p = bins[(peak + kOrientationBins - 1) % kOrientationBins];
  const int64_t b = bins[peak];
  const int64_t n = bins[(peak + 1) % kOrientationBins];
  const int64_t curvature = 2 * b - p - n;
  int64_t orientation = 8 * peak + 4;
  if (curvature != 0) {
    const int64_t m = 1024 * (n - p) / curvature;
    orientation += m > 0 ? (m + 128) >> 8 : (m + 127) >> 8;
  }
  return static_cast<uint8_t>(orientation);
}

// The axis of the gradients around the keypoint (structure tensor over the
// radius-5 disc) decides the orientation up to a half turn; the histogram
// orientation picks the half.
uint8_t refine_by_axis(const int8_t* gx, const int8_t* gy, uint32_t cols, const tarro_detected_keypoint& k) {
  int32_t xx = 0, yy = 0, xy = 0;
  for (int dy = -kWindow; dy <= kWindow; ++dy) {
    const int half = kDiscHalfWidth[dy < 0 ? -dy : dy];
    const size_t row = static_cast<size_t>(k.y + dy) * cols;
    for (int dx = -half; dx <= half; ++dx) {
      const size_t at = row + static_cast<size_t>(k.x + dx);
      xx += gx[at] * gx[at];
      yy += gy[at] * gy[at];
      xy += gx[at] * gy[at];
    }
  }
  const uint8_t axis = static_cast<uint8_t>(qmx_atan2_(2 * xy, xx - yy) >> 1);
  const uint8_t turned = static_cast<uint8_t>(axis + 128);
  return qmx_angle_difference(turned, k.orientation) < 64 ? turned : axis;
}

int by_score_descending(const void* a, const void* b) {
  return static_cast<const tarro_detected_keypoint*>(b)->score - static_cast<const tarro_detected_keypoint*>(a)->score;
}

// ---- The alternative detector ----

struct Response {
  int16_t value;
  uint16_t x;
  uint16_t y;
};

int by_response_descending(const void* a, const void* b) {
  return static_cast<const Response*>(b)->value - static_cast<const Response*>(a)->value;
}

// The smaller eigenvalue of the smoothed structure tensor at rows and
// columns 2..size-3, 0 where it would be negative.
void corner_response(const int16_t* xx, const int16_t* yy, const int16_t* xy, uint32_t rows, uint32_t cols,
                     int16_t* response) {
  memset(response, 0, area(rows, cols) * sizeof(int16_t));
  if (rows < 5 || cols < 5) return;
  for (uint32_t r = 2; r + 3 <= rows; ++r) {
    for (uint32_t c = 2; c + 3 <= cols; ++c) {
      const size_t at = area(r, cols) + c;
      const int64_t e = (static_cast<int64_t>(xx[at]) + yy[at]) / 2;
      const int64_t root = e * e + static_cast<int64_t>(xy[at]) * xy[at] - static_cast<int64_t>(xx[at]) * yy[at];
      if (root < 0) continue;
      const int64_t value = e - qmx_sqrt_(static_cast<uint32_t>(root));
      response[at] = static_cast<int16_t>(value < 0 ? 0 : value);
    }
  }
}

// The points at rows and columns 4..size-5 whose response is above that of
// their four axis neighbours, written to `list` when given; their number.
size_t corner_candidates(const int16_t* response, uint32_t rows, uint32_t cols, Response* list) {
  size_t k = 0;
  for (uint32_t r = 4; r + 5 <= rows; ++r) {
    for (uint32_t c = 4; c + 5 <= cols; ++c) {
      const size_t at = area(r, cols) + c;
      const int16_t v = response[at];
      if (v < 0 || v <= response[at - 1] || v <= response[at + 1] || v <= response[at - cols] ||
          v <= response[at + cols]) {
        continue;
      }
      if (list) list[k] = {v, static_cast<uint16_t>(c), static_cast<uint16_t>(r)};
      ++k;
    }
  }
  return k;
}

}  // namespace

extern "C" {

const qmx_extractor_descriptor qmx_tarro_extractor = {tarro_extract, tarro_extractor_geometry};

}  // extern "C"

uint32_t tarro_max_keypoints(uint32_t rows, uint32_t cols) {
  const uint32_t set = static_cast<uint32_t>(qmx_param_get(nullptr, QMX_PARAM_TARRO_MAX_KEYPOINTS));
  if (set != 0) return set & 0xFFFF;
  const uint32_t limit = rows * cols / kPixelsPerKeypoint;
  return limit < kMostKeypoints ? limit : kMostKeypoints;
}

void tarro_extractor_geometry(qmx_context* context, uint16_t hres, uint16_t vres, uint16_t rows, uint16_t cols,
                              uint16_t* hres_out, uint16_t* vres_out, uint16_t* rows_out, uint16_t* cols_out) {
  (void)context;
  *hres_out = hres;
  *vres_out = vres;
  *rows_out = rows;
  *cols_out = cols;
  if (hres >= kLowestDpi && hres <= kHighestDpi && vres >= kLowestDpi && vres <= kHighestDpi) return;
  *hres_out = kDpi;
  *vres_out = kDpi;
  *rows_out = static_cast<uint16_t>(hres ? (hres / 2 + rows * kDpi) / hres : 0);
  *cols_out = static_cast<uint16_t>(vres ? (vres / 2 + cols * kDpi) / vres : 0);
}

int tarro_gradients(const uint8_t* pixels, uint32_t rows, uint32_t cols, uint8_t* angle, uint8_t* magnitude) {
  const size_t n = area(rows, cols);
  int8_t* gx = static_cast<int8_t*>(malloc(n));
  int8_t* gy = static_cast<int8_t*>(malloc(n));
  if (lib_memory_check(gx, gy, nullptr, nullptr, nullptr, nullptr, nullptr, 2) != 0) return LIB_ERR_NO_MEMORY;
  imk_sobel_2(pixels, rows, cols, gx, gy);
  for (size_t i = 0; i < n; ++i) {
    const int32_t x = gx[i], y = gy[i];
    angle[i] = qmx_atan2_(y, x);
    magnitude[i] = static_cast<uint8_t>(qmx_sqrt_(static_cast<uint32_t>(x * x + y * y)));
  }
  free(gy);
  free(gx);
  return LIB_OK;
}

// Histogram orientations of the keypoints from the gradients of S2.
int tarro_orient_keypoints(const uint8_t* s2, uint32_t rows, uint32_t cols, tarro_detected_keypoint* points,
                           int32_t count) {
  uint8_t* angle = static_cast<uint8_t*>(malloc(area(rows, cols)));
  uint8_t* magnitude = static_cast<uint8_t*>(malloc(area(rows, cols)));
  if (lib_memory_check(angle, magnitude, nullptr, nullptr, nullptr, nullptr, nullptr, 2) != 0) return LIB_ERR_NO_MEMORY;
  int rc = tarro_gradients(s2, rows, cols, angle, magnitude);
  if (rc == LIB_OK) {
    for (int32_t i = 0; i < count; ++i) {
      points[i].orientation = histogram_orientation(angle, magnitude, rows, cols, points[i]);
    }
  }
  free(magnitude);
  free(angle);
  return rc;
}

int tarro_detect_keypoints(const uint8_t* pixels, uint32_t rows, uint32_t cols, tarro_detected_keypoint** out,
                           int32_t* count) {
  *out = nullptr;
  *count = 0;
  if (rows <= 2 * kMargin || cols <= 2 * kMargin) return LIB_OK;  // no centre for the segment test
  const size_t n = area(rows, cols);
  // S1, then the score and mark maps of the segment test.
  uint8_t* s1 = static_cast<uint8_t*>(malloc(n));
  uint8_t* scores = static_cast<uint8_t*>(calloc(n, 1));
  uint8_t* marks = static_cast<uint8_t*>(calloc(n, 1));
  if (lib_memory_check(s1, scores, marks, nullptr, nullptr, nullptr, nullptr, 3) != 0) return LIB_ERR_NO_MEMORY;
  tarro_detected_keypoint* points = nullptr;
  int32_t found = 0;
  int rc = imk_blur_weighted_uint8(pixels, rows, cols, s1);
  if (rc == LIB_OK) rc = find_corners(s1, rows, cols, scores, marks, &points, &found);
  free(marks);
  free(scores);
  if (rc != LIB_OK || found == 0) {
    free(s1);
    return rc;
  }
  // Gradients of S1 for the axes, S2 for the histograms.
  int8_t* gx = static_cast<int8_t*>(malloc(n));
  int8_t* gy = static_cast<int8_t*>(malloc(n));
  uint8_t* s2 = static_cast<uint8_t*>(malloc(n));
  if (lib_memory_check(gx, gy, s2, nullptr, nullptr, nullptr, nullptr, 3) != 0) {
    free(points);
    free(s1);
    return LIB_ERR_NO_MEMORY;
  }
  imk_sobel_2(s1, rows, cols, gx, gy);
  rc = imk_blur_weighted_uint8(s1, rows, cols, s2);
  free(s1);
  if (rc == LIB_OK) rc = tarro_orient_keypoints(s2, rows, cols, points, found);
  if (rc == LIB_OK) {
    for (int32_t i = 0; i < found; ++i) points[i].orientation = refine_by_axis(gx, gy, cols, points[i]);
  }
  free(s2);
  free(gy);
  free(gx);
  if (rc != LIB_OK) {
    free(points);
    return rc;
  }
  *out = points;
  *count = found;
  return LIB_OK;
}

int tarro_detect_keypoints_capped(const uint8_t* pixels, uint32_t rows, uint32_t cols,
                                  tarro_detected_keypoint** out, int32_t* count) {
  *out = nullptr;
  *count = 0;
  const size_t n = area(rows, cols);
  const uint32_t limit = tarro_max_keypoints(rows, cols);
  tarro_detected_keypoint* points =
      static_cast<tarro_detected_keypoint*>(malloc(limit * sizeof(tarro_detected_keypoint)));
  int16_t* response = static_cast<int16_t*>(malloc(n * sizeof(int16_t)));
  uint8_t* copy = static_cast<uint8_t*>(malloc(n));
  int8_t* gx = static_cast<int8_t*>(malloc(n));
  int8_t* gy = static_cast<int8_t*>(malloc(n));
  int16_t* xx = static_cast<int16_t*>(malloc(n * sizeof(int16_t)));
  int16_t* yy = static_cast<int16_t*>(malloc(n * sizeof(int16_t)));
  int16_t* xy = nullptr;
  if (lib_memory_check(points, response, copy, gx, gy, xx, yy, 7) != 0) return LIB_ERR_NO_MEMORY;
  xy = static_cast<int16_t*>(malloc(n * sizeof(int16_t)));
  int rc = xy ? LIB_OK : LIB_ERR_NO_MEMORY;
  if (rc == LIB_OK) rc = imk_blur_weighted_uint8(pixels, rows, cols, copy);
  if (rc == LIB_OK) rc = imk_blur_weighted_uint8(copy, rows, cols, copy);
  if (rc == LIB_OK) {
    imk_sobel_2(copy, rows, cols, gx, gy);
    for (size_t i = 0; i < n; ++i) {
      xx[i] = static_cast<int16_t>(gx[i] * gx[i]);
      yy[i] = static_cast<int16_t>(gy[i] * gy[i]);
      xy[i] = static_cast<int16_t>(gx[i] * gy[i]);
    }
    rc = imk_blur_weighted_int16(xx, rows, cols, xx);
  }
  if (rc == LIB_OK) rc = imk_blur_weighted_int16(yy, rows, cols, yy);
  if (rc == LIB_OK) rc = imk_blur_weighted_int16(xy, rows, cols, xy);
  free(gx);
  free(gy);
  if (rc == LIB_OK) corner_response(xx, yy, xy, rows, cols, response);
  free(xx);
  free(yy);
  free(xy);

  // Candidates: points above their four axis neighbours, strongest first.
  int32_t found = 0;
  if (rc == LIB_OK) {
    const size_t candidates = corner_candidates(response, rows, cols, nullptr);
    Response* list = static_cast<Response*>(malloc(candidates * sizeof(Response)));
    if (!list) {
      rc = LIB_ERR_NO_MEMORY;
    } else {
      corner_candidates(response, rows, cols, list);
      qmx_shell_sort(list, candidates, sizeof(Response), by_response_descending);
      for (size_t i = 0; i < candidates && static_cast<uint32_t>(found) < limit && list[i].value > 0; ++i) {
        const int32_t score = list[i].value / 16;
        points[found++] = {list[i].x, list[i].y, 0, static_cast<uint8_t>(score > 255 ? 255 : score)};
      }
      free(list);
    }
  }
  free(response);
  if (rc == LIB_OK) rc = tarro_orient_keypoints(copy, rows, cols, points, found);
  free(copy);
  if (rc != LIB_OK) {
    free(points);
    return rc;
  }
  *out = points;
  *count = found;
  return LIB_OK;
}

int tarro_describe_keypoints(const uint8_t* pixels, uint32_t rows, uint32_t cols,
                             const tarro_detected_keypoint* points, int32_t count, tarro_keypoint* out) {
  uint8_t* angle = static_cast<uint8_t*>(malloc(area(rows, cols)));
  uint8_t* magnitude = static_cast<uint8_t*>(malloc(area(rows, cols)));
  if (lib_memory_check(angle, magnitude, nullptr, nullptr, nullptr, nullptr, nullptr, 2) != 0) return LIB_ERR_NO_MEMORY;
  const int rc = tarro_gradients(pixels, rows, cols, angle, magnitude);
  for (int32_t n = 0; n < count && rc == LIB_OK; ++n) {
    const tarro_detected_keypoint& k = points[n];
    const int32_t theta = k.orientation;
    const int32_t c = qmx_cos_(theta);
    const int32_t s = qmx_sin_(theta);
    uint32_t hist[TARRO_DESCRIPTOR_VALUES] = {};
    for (int i = 0; i < kPatch; ++i) {
      for (int j = 0; j < kPatch; ++j) {
        // The sample grid turned by theta about the keypoint.
        const int32_t x = k.x + ((8 * (1024 + s - c) - i * s + j * c) >> 14);
        const int32_t y = k.y + ((8 * (1024 - c - s) + i * c + j * s) >> 14);
        if (x < 0 || y < 0 || x >= static_cast<int32_t>(cols) || y >= static_cast<int32_t>(rows)) continue;
        const size_t at = static_cast<size_t>(y) * cols + static_cast<size_t>(x);
        const uint32_t u = static_cast<uint16_t>(magnitude[at] * kPatchWeights[i < 8 ? i : kPatch - 1 - i][j]);
        if (u == 0) continue;
        const uint32_t r = static_cast<uint8_t>(angle[at] - theta);
        const uint32_t bin = r >> 5, f = r & 31;
        uint32_t* cell = &hist[kCellBins * (kCell * (i / kCell) + j / kCell)];
        cell[bin] += u;
        cell[(bin + 7) % kCellBins] += (u * (31 - f)) >> 5;
        cell[(bin + 1) % kCellBins] += (u * f) >> 5;
      }
    }
    uint32_t top = 0;
    for (uint32_t h : hist) top = h > top ? h : top;
    tarro_keypoint& d = out[n];
    d.x = k.x;
    d.y = k.y;
    d.orientation = k.orientation;
    d.score = k.score;
    for (int v = 0; v < TARRO_DESCRIPTOR_VALUES; ++v) {
      const uint32_t value = top ? static_cast<uint32_t>(1275ull * hist[v] / top) : 0;
      d.descriptor[v] = static_cast<uint8_t>(value > 255 ? 255 : value);
    }
  }
  free(magnitude);
  free(angle);
  return rc;
}

int tarro_extract(qmx_context* context, qmx_image* image, qmx_finger* finger, int32_t type, qmx_template** out) {
  (void)context;
  (void)finger;
  (void)type;
  if (!out) return LIB_ERR_UNSUPPORTED;
  *out = nullptr;
  if (!image) return LIB_ERR_BAD_ARGUMENT;
  const uint32_t hres = qmx_image_get_hres(image);
  const uint32_t source_rows = qmx_image_get_rows(image);
  const uint32_t source_cols = qmx_image_get_cols(image);
  // Other resolutions are resampled to 500 dpi both ways.
  qmx_image* resampled = nullptr;
  if (hres < kLowestDpi || hres > kHighestDpi) {
    if (hres == 0) return LIB_ERR_UNSUPPORTED;
    const uint32_t rows = (hres / 2 + source_rows * kDpi) / hres;
    const uint32_t cols = (hres / 2 + source_cols * kDpi) / hres;
    if (rows > 0xFFFF || cols > 0xFFFF) return LIB_ERR_UNSUPPORTED;
    resampled = qmx_image_resize(image, static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), kDpi, kDpi);
    if (!resampled) return LIB_ERR_NO_MEMORY;
  }
  qmx_image* work = resampled ? resampled : image;
  const uint32_t limit = tarro_max_keypoints(source_rows, source_cols);
  const uint32_t rows = qmx_image_get_rows(work);
  const uint32_t cols = qmx_image_get_cols(work);
  const uint8_t* pixels = qmx_image_get_pixels(work);
  const uint8_t* mask = qmx_image_get_mask(work);
  uint8_t* copy = pixels ? static_cast<uint8_t*>(malloc(area(rows, cols))) : nullptr;
  if (!copy) {
    qmx_image_release(resampled);
    return LIB_ERR_NO_MEMORY;
  }
  imk_normalize_image_simple(pixels, rows, cols, 128, 100, copy);

  tarro_detected_keypoint* points = nullptr;
  int32_t count = 0;
  int rc = tarro_detect_keypoints(copy, rows, cols, &points, &count);
  if (rc == LIB_OK && mask) {
    // Keypoints off the finger go; the last one takes the place of each.
    for (int32_t i = 0; i < count;) {
      if (mask[static_cast<size_t>(points[i].y) * cols + points[i].x] < kInFinger) {
        points[i] = points[--count];
      } else {
        ++i;
      }
    }
  }
  qmx_shell_sort(points, static_cast<size_t>(count), sizeof(tarro_detected_keypoint), by_score_descending);
  if (static_cast<uint32_t>(count) > limit) count = static_cast<int32_t>(limit);

  tarro_keypoint* described = nullptr;
  if (rc != LIB_OK) {
    rc = qmx_result_code(rc);
  } else if (count == 0) {
    rc = LIB_ERR_UNSUPPORTED;
  } else {
    described = static_cast<tarro_keypoint*>(calloc(static_cast<size_t>(count), sizeof(tarro_keypoint)));
    rc = described ? tarro_describe_keypoints(copy, rows, cols, points, count, described) : LIB_ERR_NO_MEMORY;
  }
  if (rc == LIB_OK) {
    tarro_keypoint_set set = {static_cast<uint16_t>(cols), static_cast<uint16_t>(rows), described, count};
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    rc = tarro_template_encode(&set, &bytes, &length);
    if (rc == LIB_OK) {
      *out = qmx_template_create(kTemplateType, bytes, length);
      if (!*out) rc = LIB_ERR_NO_MEMORY;
    }
    free(bytes);
  }
  free(described);
  free(points);
  free(copy);
  qmx_image_release(resampled);
  return rc;
}
