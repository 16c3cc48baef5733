// Ridge curvature from the sagittas of windows slid along the traced lines
// of the thinned ridge image.
#include "minutiae_curvature.h"

#include "lib_result.h"
#include "qmx_math.h"

namespace {

inline bool inside(int32_t rows, int32_t cols, int32_t r, int32_t c) {
  return r >= 0 && r < rows && c >= 0 && c < cols;
}

// Outside the image counts as non-zero (no line there).
inline bool zero_at(const uint8_t* image, int32_t rows, int32_t cols, int32_t r, int32_t c) {
  return inside(rows, cols, r, c) && image[r * cols + c] == 0;
}

// Zero pixels among the 8 neighbours.
int zero_neighbours(const uint8_t* image, int32_t rows, int32_t cols, int32_t r, int32_t c) {
  int n = 0;
  for (int32_t dr = -1; dr <= 1; ++dr) {
    for (int32_t dc = -1; dc <= 1; ++dc) {
      if ((dr != 0 || dc != 0) && zero_at(image, rows, cols, r + dr, c + dc)) ++n;
    }
  }
  return n;
}

// Order of the trace's next step: north, then clockwise.
constexpr int8_t kNextDr[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
constexpr int8_t kNextDc[8] = {0, 1, 1, 1, 0, -1, -1, -1};

template <typename T>
bool grow(T** items, int32_t* capacity, int32_t count) {
  if (count < *capacity) return true;
  const int32_t grown = *capacity == 0 ? 256 : *capacity * 2;
  T* bigger = static_cast<T*>(realloc(*items, sizeof(T) * static_cast<size_t>(grown)));
  if (bigger == nullptr) return false;
  *items = bigger;
  *capacity = grown;
  return true;
}

bool line_end(const uint8_t* image, int32_t rows, int32_t cols, int32_t r, int32_t c) {
  return zero_at(image, rows, cols, r, c) && zero_neighbours(image, rows, cols, r, c) == 1;
}

}  // namespace

extern "C" {

int qmx_skeleton_trace_line(uint8_t* image, int32_t rows, int32_t cols, int32_t row, int32_t col,
                            qmx_point_list* points) {
  int32_t r = row, c = col;
  while (inside(rows, cols, r, c)) {
    if (!grow(&points->points, &points->capacity, points->count)) return LIB_ERR_NO_MEMORY;
    points->points[points->count++] = {static_cast<int16_t>(r), static_cast<int16_t>(c)};
    image[r * cols + c] = 255;
    const int zeros = zero_neighbours(image, rows, cols, r, c);
    if (zeros > 1) {
      // A junction: it belongs to no single line; its knot goes so that the
      // lines leaving it start clean.
      --points->count;
      bool knot[9] = {};
      for (int k = 0; k < 9; ++k) {
        const int32_t qr = r + k / 3 - 1, qc = c + k % 3 - 1;
        if (!inside(rows, cols, qr, qc)) continue;
        int n = 0;
        for (int32_t dr = -1; dr <= 1; ++dr) {
          for (int32_t dc = -1; dc <= 1; ++dc) n += zero_at(image, rows, cols, qr + dr, qc + dc) ? 1 : 0;
        }
        knot[k] = n > 2;
      }
      for (int k = 0; k < 9; ++k) {
        if (knot[k]) image[(r + k / 3 - 1) * cols + c + k % 3 - 1] = 255;
      }
      return 0;
    }
    if (zeros == 0) return 0;
    for (int k = 0; k < 8; ++k) {
      if (zero_at(image, rows, cols, r + kNextDr[k], c + kNextDc[k])) {
        r += kNextDr[k];
        c += kNextDc[k];
        break;
      }
    }
  }
  return 0;
}

int qmx_line_curvature_samples(const qmx_point_list* points, int32_t count, int32_t window, int32_t step,
                               qmx_sample_list* samples) {
  if (window <= 0 || step <= 0) return 0;
  const int32_t f = 1800 / window;
  for (int32_t start = 0; start + window <= count; start += step) {
    const qmx_line_point* p = points->points + start;
    int64_t sx = 0, sy = 0;
    for (int32_t i = 0; i < window; ++i) {
      sx += p[i].col;
      sy += p[i].row;
    }
    // The window's middle: its middle point for an odd window, half-way
    // between the two middle points for an even one, so that a straight line
    // has no sagitta (index start + w/2 alone lies half a point along it).
    const qmx_line_point ma = p[(window - 1) / 2], mb = p[window / 2];
    const qmx_line_point first = p[0];
    qmx_line_point last = p[window - 1];
    if (last.row == first.row) last.row = static_cast<int16_t>(last.row + 1);
    // The window's mean point against its middle, scaled by f, kept exact
    // (in halves of a pixel) rather than rounded to whole pixels.
    const int64_t g = (2 * sx - static_cast<int64_t>(window) * (ma.col + mb.col)) * f / (2 * window);
    const int64_t h = (2 * sy - static_cast<int64_t>(window) * (ma.row + mb.row)) * f / (2 * window);
    const int64_t g2 = g * g + h * h;
    if (g2 >= 65536) continue;  // magnitude 256 or more
    const int32_t m = static_cast<int32_t>(qmx_sqrt_(static_cast<uint32_t>(g2)));
    const int32_t dx = first.col - last.col, dy = first.row - last.row;
    const int32_t chord = static_cast<int32_t>(qmx_sqrt_(static_cast<uint32_t>(dx * dx + dy * dy)));
    if (m >= 256 || chord <= 18 * step) continue;
    // The chord's normal on the side of the sagitta.
    const int32_t slope = 100 * (last.col - first.col) / (first.row - last.row);
    const uint8_t a1 = qmx_atan2_(100, slope), a2 = qmx_atan2_(-100, -slope);
    const uint8_t toward = qmx_atan2_(static_cast<int32_t>(g), static_cast<int32_t>(h));
    const uint8_t a = qmx_angle_difference(a1, toward) <= qmx_angle_difference(a2, toward) ? a1 : a2;
    if (!grow(&samples->samples, &samples->capacity, samples->count)) return LIB_ERR_NO_MEMORY;
    samples->samples[samples->count++] = {(m * qmx_sin_(a)) >> 14, (m * qmx_cos_(a)) >> 14, m};
  }
  return 0;
}

int qmx_ridge_curvature(const qmx_curvature_image* image, uint8_t* thinned, qmx_template_container* container) {
  const int32_t rows = image->rows, cols = image->cols;
  const int32_t w = rows / 2 < cols / 2 ? rows / 2 : cols / 2;
  const int32_t step = (container->options & 0x1000) != 0 ? 1 : 2;
  if (w <= 1) return 0;
  qmx_point_list points = {nullptr, 0, 0};
  qmx_sample_list samples = {nullptr, 0, 0};
  int rc = 0;
  auto visit = [&](int32_t r, int32_t c) {
    if (rc != 0 || !line_end(thinned, rows, cols, r, c)) return;
    points.count = 0;
    rc = qmx_skeleton_trace_line(thinned, rows, cols, r, c, &points);
    if (rc == 0) rc = qmx_line_curvature_samples(&points, points.count, w, step, &samples);
  };
  // Rings from the border inwards, so lines are taken up from their outer ends.
  for (int32_t e = 2; e <= w && rc == 0; ++e) {
    for (int32_t r = e - 1; r <= rows - e; ++r) {
      visit(r, e - 1);
      visit(r, cols - e);
    }
    for (int32_t c = e; c <= cols - e - 1; ++c) {
      visit(e - 1, c);
      visit(rows - e, c);
    }
  }
  if (rc == 0) {
    uint8_t* out = container->curvature;
    const int32_t n = samples.count;
    if (n == 0) {
      out[0] = 0;
      out[1] = 128;
      out[2] = 0;
      out[3] = 255;
    } else {
      int64_t ssin = 0, scos = 0, sm = 0;
      for (int32_t i = 0; i < n; ++i) {
        ssin += samples.samples[i].sine;
        scos += samples.samples[i].cosine;
        sm += samples.samples[i].magnitude;
      }
      const uint8_t d =
          (ssin == 0 && scos == 0) ? 0 : qmx_atan2_(static_cast<int32_t>(ssin), static_cast<int32_t>(scos));
      const int32_t mean = static_cast<int32_t>(sm / n);
      int64_t spread_d = 0, spread_m = 0;
      for (int32_t i = 0; i < n; ++i) {
        const qmx_curvature_sample& s = samples.samples[i];
        const int32_t e = static_cast<int8_t>(static_cast<uint8_t>(d - qmx_atan2_(s.sine, s.cosine)));
        spread_d += e * e;
        spread_m += static_cast<int64_t>(mean - s.magnitude) * (mean - s.magnitude);
      }
      out[0] = d;
      out[1] = static_cast<uint8_t>(qmx_sqrt_(static_cast<uint32_t>(spread_d / n)));
      out[2] = static_cast<uint8_t>(mean);
      out[3] = static_cast<uint8_t>(qmx_sqrt_(static_cast<uint32_t>(spread_m / n)));
    }
  }
  free(points.points);
  free(samples.samples);
  return rc;
}

}  // extern "C"
