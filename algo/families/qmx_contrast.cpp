#include "qmx_contrast.h"

#include <cstdlib>
#include <cstring>

#include "imk_filters.h"
#include "lib_memory.h"

namespace {

constexpr int kBins = 64;
constexpr int kMaxPeaks = 8;
// Neighbouring extrema closer than this (in scaled histogram units) are
// noise, not modes.
constexpr int32_t kFlat = 7;

struct Marks {
  int32_t bin[kBins];
  bool peak[kBins];
  bool removed[kBins];
  int count = 0;
};

int32_t absolute(int32_t v) { return v < 0 ? -v : v; }

// Peaks and valleys of the smoothed histogram, in bin order; they alternate.
void find_extrema(const int32_t* h, Marks* m) {
  enum { kUnknown, kRising, kFalling } state = kUnknown;
  for (int i = 0; i + 1 < kBins; ++i) {
    const int32_t d = h[i + 1] - h[i];
    if (d == 0) continue;
    const bool falls = d < 0;
    if (state == kUnknown || (state == kRising && falls) || (state == kFalling && !falls)) {
      m->bin[m->count] = i;
      m->peak[m->count] = falls;
      m->removed[m->count] = false;
      ++m->count;
      state = falls ? kFalling : kRising;
    }
  }
}

// Drops a peak (valley) that stands less than kFlat above (below) both of its
// neighbours, with the weaker of those neighbours.
void flatten(const int32_t* h, Marks* m) {
  int e = -1;
  int d = -1;
  for (int i = 0; i < m->count; ++i) {
    if (e >= 0 && d >= 0 && absolute(h[m->bin[e]] - h[m->bin[d]]) <= kFlat &&
        absolute(h[m->bin[d]] - h[m->bin[i]]) <= kFlat) {
      int drop;
      int keep;
      const int32_t he = h[m->bin[e]];
      const int32_t hi = h[m->bin[i]];
      if (m->peak[d]) {
        // Between two valleys: the lower valley stays.
        drop = he < hi ? i : e;
      } else {
        // Between two peaks: the higher peak stays.
        drop = hi < he ? i : e;
      }
      keep = drop == i ? e : i;
      m->removed[d] = true;
      m->removed[drop] = true;
      d = keep;
      e = -1;
    } else {
      e = d;
      d = i;
    }
  }
}

// Mass of mode k above the higher of its two bounding valleys.
int32_t mode_area(const int32_t* h, const int32_t* valley, int k) {
  const int32_t lo = k == 0 ? 0 : valley[k - 1];
  const int32_t hi = valley[k];
  const int32_t floor = h[lo] > h[hi] ? h[lo] : h[hi];
  int32_t area = 0;
  for (int32_t b = lo; b <= hi; ++b) {
    if (h[b] > floor) area += h[b] - floor;
  }
  return area;
}

void remove_at(int32_t* a, int* n, int index) {
  for (int j = index; j + 1 < *n; ++j) a[j] = a[j + 1];
}

// The brightening threshold, or -1 when the histogram does not show the
// three clear modes the step needs.
int32_t contrast_threshold(const int32_t* h) {
  Marks m;
  find_extrema(h, &m);
  flatten(h, &m);

  int32_t peak[kMaxPeaks];
  int32_t valley[kMaxPeaks];
  int peaks = 0;
  int last = -1;  // previous surviving mark
  for (int i = 0; i < m.count && peaks < kMaxPeaks; ++i) {
    if (m.removed[i]) continue;
    if (m.peak[i]) {
      if (peaks > 0) valley[peaks - 1] = m.bin[last];
      valley[peaks] = -1;
      peak[peaks++] = m.bin[i];
    }
    last = i;
  }

  // Merge modes until three remain: the smallest of the first three goes.
  while (peaks >= 4) {
    const int32_t a0 = mode_area(h, valley, 0);
    const int32_t a1 = mode_area(h, valley, 1);
    const int32_t a2 = mode_area(h, valley, 2);
    int gone;
    if (a1 < a0 && a1 < a2) {
      if (h[valley[1]] <= h[valley[0]]) valley[0] = valley[1];
      gone = 1;
    } else if (a0 <= a1 && a0 < a2) {
      gone = 0;
    } else {
      if (h[valley[2]] <= h[valley[1]]) valley[1] = valley[2];
      gone = 2;
    }
    int n = peaks;
    remove_at(peak, &n, gone);
    remove_at(valley, &n, gone);
    --peaks;
  }
  if (peaks != 3) return -1;

  int32_t dark = 0;
  for (int32_t b = 0; b <= valley[0]; ++b) dark += h[b];
  int32_t middle = 0;
  for (int32_t b = valley[0] + 1; b <= valley[1]; ++b) middle += h[b];
  if (dark + middle == 0) return -1;
  const int32_t share = 100 * dark / (dark + middle);
  const int32_t gap = h[valley[0]] * peak[0];
  if (!(share > 20 && peak[1] > 22 && share * (peak[1] - peak[0]) / (gap > 1 ? gap : 1) > 5)) return -1;

  if (valley[0] == 0) return 0;
  // The threshold sits below the top twentieth of the dark mode's mass.
  int32_t k = valley[0];
  int32_t acc = 0;
  while (k > 1) {
    acc += h[k];
    if (acc > dark / 20) break;
    --k;
  }
  return (k * 255) >> 6;
}

}  // namespace

int qmx_brighten_above_threshold(uint8_t* image, uint32_t rows, uint32_t cols, uint32_t threshold) {
  if (image == nullptr || rows == 0 || cols == 0) return 0;
  uint8_t* above = static_cast<uint8_t*>(malloc(cols));
  uint8_t* here = static_cast<uint8_t*>(malloc(cols));
  if (lib_memory_check(above, here, nullptr, nullptr, nullptr, nullptr, nullptr, 2) != 0) return LIB_ERR_NO_MEMORY;
  // Interior rows, top to bottom; `above` and `here` keep the original rows
  // r - 1 and r, row r + 1 is not yet touched.
  if (rows >= 3 && cols >= 3) {
    memcpy(above, image, cols);
    for (uint32_t r = 1; r + 1 < rows; ++r) {
      uint8_t* row = image + static_cast<size_t>(r) * cols;
      const uint8_t* below = row + cols;
      memcpy(here, row, cols);
      for (uint32_t c = 1; c + 1 < cols; ++c) {
        const uint32_t v = here[c];
        if (v <= threshold) continue;
        const uint32_t n = (above[c - 1] > threshold) + (above[c] > threshold) + (above[c + 1] > threshold) +
                           (here[c - 1] > threshold) + (here[c + 1] > threshold) + (below[c - 1] > threshold) +
                           (below[c] > threshold) + (below[c + 1] > threshold);
        row[c] = static_cast<uint8_t>(v + ((n * (255 - v)) >> 3));
      }
      uint8_t* t = above;
      above = here;
      here = t;
    }
  }
  free(above);
  free(here);
  // The border keeps no neighbourhood: bright border pixels go to white.
  auto whiten = [&](size_t i) {
    if (image[i] > threshold) image[i] = 255;
  };
  for (uint32_t c = 0; c < cols; ++c) {
    whiten(c);
    whiten(static_cast<size_t>(rows - 1) * cols + c);
  }
  for (uint32_t r = 0; r < rows; ++r) {
    whiten(static_cast<size_t>(r) * cols);
    whiten(static_cast<size_t>(r) * cols + cols - 1);
  }
  return 0;
}

int qmx_prescale_blockwise(const uint8_t* source, uint32_t rows, uint32_t cols, uint8_t* destination,
                           uint32_t block) {
  const size_t n = static_cast<size_t>(rows) * cols;
  if (source == nullptr || destination == nullptr) return 0;
  if (destination != source) memcpy(destination, source, n);
  if (block == 0) return 0;
  const uint32_t down = rows / block;
  const uint32_t across = cols / block;
  if (down == 0 || across == 0) return 0;

  uint8_t* means = static_cast<uint8_t*>(malloc(static_cast<size_t>(down) * across));
  if (means == nullptr) return 0;
  imk_mean_blockwise_uint8(source, rows, cols, block, down, across, means);

  uint32_t brightest = 0;
  for (size_t i = 0; i < n; ++i) {
    if (source[i] > brightest) brightest = source[i];
  }
  // Blocks of bare glass or of the brightest skin stay out of the histogram.
  const uint32_t cut = brightest == 255 ? 247 : (brightest < 9 ? 0 : brightest - 8);

  uint64_t counts[kBins] = {};
  uint64_t counted = 0;
  for (uint32_t bi = 0; bi < down; ++bi) {
    for (uint32_t bj = 0; bj < across; ++bj) {
      if (means[static_cast<size_t>(bi) * across + bj] >= cut) continue;
      for (uint32_t r = 0; r < block; ++r) {
        const uint8_t* p = source + (static_cast<size_t>(bi) * block + r) * cols + static_cast<size_t>(bj) * block;
        for (uint32_t c = 0; c < block; ++c) ++counts[p[c] >> 2];
      }
      counted += uint64_t{block} * block;
    }
  }
  free(means);
  // No block darker than the cut: nothing to judge (and nothing to divide by).
  if (counted == 0) return 0;

  int32_t raw[kBins];
  for (int i = 0; i < kBins; ++i) raw[i] = static_cast<int32_t>(counts[i] * 1024 / counted);
  int32_t h[kBins];
  h[0] = (raw[0] + raw[1]) / 2;
  for (int i = 1; i + 1 < kBins; ++i) h[i] = (raw[i - 1] + raw[i] + raw[i + 1]) / 3;
  h[kBins - 1] = (raw[kBins - 2] + raw[kBins - 1]) / 2;

  const int32_t threshold = contrast_threshold(h);
  if (threshold < 0) return 0;
  // Without its row buffers the brightening leaves the plain copy.
  return qmx_brighten_above_threshold(destination, rows, cols, static_cast<uint32_t>(threshold)) == 0 ? 1 : 0;
}

int qmx_prescale_blockwise_12(const uint8_t* source, uint32_t rows, uint32_t cols, uint8_t* destination) {
  return qmx_prescale_blockwise(source, rows, cols, destination, 12);
}
