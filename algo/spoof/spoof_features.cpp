/*
 * Turns a grayscale image and a per-pixel flag map into one integer feature vector. A non-zero
 * flag marks the region, and flag bits 2 and 4 mark dark and bright line pixels.
 * spoof_extract_features zeroes the vector and then fills it in order: a grey-level histogram,
 * local binary pattern histograms at radii 1 and 2, dark and bright line-trace statistics, and a
 * 32-bin histogram of 5-bit filter codes. Tracing walks each line from an end and clears its bit
 * in flags as it goes. Every pixel it visits feeds a five-level wavelet cascade held in
 * spoof_trace_state.
 */
#include "spoof_features.h"

#include <cstring>

#include "spoof_imath.h"
#include "spoof_wrap.h"

using spoof::wrap_add;
using spoof::wrap_mul;
using spoof::wrap_sub;

namespace {

struct Offset {
  int8_t row, col;
};

const Offset kRing8[8] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
// Not the outer ring of kList20: (0,-1) and (-1,1) lie next to the centre and
// (0,2) stands twice. Trained models saw these positions, so they stay.
const Offset kRing12[12] = {{-1, -2}, {0, -2}, {1, -2}, {-2, -1}, {0, -1}, {2, 0},
                            {-2, 0},  {2, 1},  {-1, 1}, {0, 2},   {1, 2},  {0, 2}};
// The eight pixels of kRing8 followed by the 5 x 5 ring without its four corners; spot_test takes
// its grey variance over these.
const Offset kList20[20] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0},  {-1, 1}, {0, 1},
                            {1, 1},   {-1, -2}, {0, -2}, {1, -2}, {-2, -1}, {2, -1}, {-2, 0},
                            {2, 0},   {-2, 1},  {2, 1},  {-1, 2}, {0, 2},   {1, 2}};
const int32_t kVarianceCentres[10] = {30, 60, 120, 210, 360, 660, 1200, 2220, 4020, 7350};
const int32_t kDistanceCentres[9] = {2, 3, 4, 6, 8, 13, 21, 34, 56};

// Daubechies 16-tap filters scaled by 2^17, newest sample first.
}  // namespace

const int32_t spoof_wavelet_low_pass[16] = {-15,    89,    -51,    -638, 1146,  1833,  -5779, -2277,
                              16875,  62,    -37226, -2075, 76724, 88556, 41009, 7132};
// Each high-pass tap k equals low-pass tap 15 - k, with the sign flipped at even k.
const int32_t spoof_wavelet_high_pass[16] = {-7132, 41009, -88556, 76724, 2075, -37226, -62, 16875,
                               2277,  -5779, -1833,  1146,  638,  -51,    -89, -15};

namespace {

// Kernel b gives bit b of the code; taps in row order around the pixel.
const int32_t kCodeKernels[5][9] = {
    {-2656, 4096, -996, -3210, 3694, -1478, -1999, 3774, -1225},
    {-339, 1559, 2227, -1243, -1328, -4096, -209, 2305, 1124},
    {15, -276, -3329, 110, -156, 4096, -100, 423, -784},
    {332, 1075, -320, -994, -4096, -1139, 201, 3551, 1391},
    {1542, -3872, 1660, -282, 4096, -3474, -877, -120, 1327},
};

// Start indices in the vector. A trace block spans base .. base + 13: the sample magnitude and
// difference, then five detail pairs, then the last approximation pair. Between the dark and
// bright blocks lie 10 variance bins, 9 distance bins and the spot rate.
constexpr int32_t kDarkBase = 640;
constexpr int32_t kBrightBase = 674;
constexpr int32_t kVarianceBins = 654;
constexpr int32_t kDistanceBins = 664;
constexpr int32_t kSpotRate = 673;
constexpr int32_t kCodeBins = 688;

// Scales a histogram of n counts so that n would become just under 2^20.
void normalise(int32_t* bins, int32_t size, int32_t n) {
  // Bins never exceed n, so h * bin fits in 31 bits. With n = 100, h = 21474836, and a bin of 50
  // becomes 1073741800 >> 11 = 524287.
  if (n == 0) return;
  const int32_t h = 0x7FFFFFFF / n;
  for (int32_t i = 0; i < size; ++i) bins[i] = wrap_mul(h, bins[i]) >> 11;
}

struct Image {
  const uint8_t* pixels;
  uint8_t* flags;
  int32_t height, width;

  bool inside(int32_t y, int32_t x) const { return y >= 0 && y < height && x >= 0 && x < width; }
  bool line(int32_t y, int32_t x, uint8_t bit) const { return inside(y, x) && (flags[y * width + x] & bit); }
};

// Rounded mean of the region pixels at the offsets around (y, x), 255 when
// none lies in the region.
int32_t ring_mean(const Image& im, int32_t y, int32_t x, const Offset* offsets, int32_t n) {
  int32_t sum = 0, count = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t yy = y + offsets[i].row, xx = x + offsets[i].col;
    if (!im.inside(yy, xx) || im.flags[yy * im.width + xx] == 0) continue;
    sum += im.pixels[yy * im.width + xx];
    ++count;
  }
  return count ? imath_div_round(sum, count) : 255;
}

// Walks every line of one flag bit and adds its statistics into values from base. run and spots
// carry over from one traced line to the next.
struct Tracer {
  Image im;
  uint8_t bit;
  bool dark;
  int32_t* values;
  int32_t base;
  spoof_trace_state state;
  int32_t run = 0;
  int32_t spots = 0;

  // A spot brighter than its near ring, which is brighter than its far ring.
  void spot_test(int32_t y, int32_t x) {
    const int32_t pixel = im.pixels[y * im.width + x];
    const int32_t near = ring_mean(im, y, x, kRing8, 8);
    const int32_t far = ring_mean(im, y, x, kRing12, 12);
    if (!(pixel > near && near > far)) {
      run = wrap_add(run, 1);
      return;
    }
    int32_t around[20];
    int32_t n = 0;
    for (const Offset& o : kList20) {
      const int32_t yy = y + o.row, xx = x + o.col;
      if (im.inside(yy, xx) && im.flags[yy * im.width + xx] != 0) around[n++] = im.pixels[yy * im.width + xx];
    }
    values[kVarianceBins + imath_nearest_index(imath_variance_i32(around, n), kVarianceCentres, 10)]++;
    // run counts the samples since the previous spot. It restarts at 1 after each spot; before the
    // first spot it counts up from 0.
    values[kDistanceBins + imath_nearest_index(run, kDistanceCentres, 9)]++;
    ++spots;
    run = 1;
  }

  void sample(int32_t y, int32_t x) {
    // The ring index starts at 15, so the first sample lands in slot 0. previous starts at 0, so
    // the first difference is the sample itself.
    const int32_t v = im.pixels[y * im.width + x] << 5;
    state.ring_index[0] = static_cast<uint8_t>((state.ring_index[0] + 1) & 15);
    state.rings[0][state.ring_index[0]] = v;
    values[base] = wrap_add(values[base], imath_abs(v));
    values[base + 1] = wrap_add(values[base + 1], imath_abs(wrap_sub(v, state.previous[0])));
    state.previous[0] = v;
    state.count[0]++;
    spoof_wavelet_push(values + base + 2, &state);
  }

  void trace(int32_t y, int32_t x) {
    int32_t dx = 0, dy = 0;
    for (;;) {
      // Clearing the bit first stops step from turning back onto this pixel and stops line_end
      // from restarting at the far end of a traced line.
      im.flags[y * im.width + x] &= static_cast<uint8_t>(~bit);
      if (dark) spot_test(y, x);
      sample(y, x);
      if (!step(&y, &x, &dx, &dy)) return;
    }
  }

  // Moves to the next pixel of the line; false at its end.
  bool step(int32_t* y, int32_t* x, int32_t* dx, int32_t* dy) const {
    if (*dx == 0 && *dy == 0) {
      static const Offset kFirst[8] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}};
      for (const Offset& o : kFirst) {
        if (im.line(*y + o.row, *x + o.col, bit)) {
          *dy = o.row;
          *dx = o.col;
          *y += o.row;
          *x += o.col;
          return true;
        }
      }
      return false;
    }
    // A sideways move tries the three pixels one column further on, and a purely horizontal move
    // ends there. Diagonal moves fall through, and vertical moves start here, trying the three
    // pixels one row further on; the walk never reverses dx or dy.
    if (*dx != 0) {
      for (int32_t ndy = -1; ndy <= 1; ++ndy) {
        if (im.line(*y + ndy, *x + *dx, bit)) {
          *dy = ndy;
          *y += ndy;
          *x += *dx;
          return true;
        }
      }
      if (*dy == 0) return false;
    }
    for (int32_t ndx = -1; ndx <= 1; ++ndx) {
      if (im.line(*y + *dy, *x + ndx, bit)) {
        *dx = ndx;
        *y += *dy;
        *x += ndx;
        return true;
      }
    }
    return false;
  }

  // Closed loops and isolated pixels have no pixel with exactly one flagged neighbour, so they are
  // never traced.
  bool line_end(int32_t y, int32_t x) const {
    if (!(im.flags[y * im.width + x] & bit)) return false;
    int32_t neighbours = 0;
    for (int32_t ny = y - 1; ny <= y + 1; ++ny)
      for (int32_t nx = x - 1; nx <= x + 1; ++nx)
        if ((ny != y || nx != x) && im.line(ny, nx, bit)) ++neighbours;
    return neighbours == 1;
  }

  void run_all() {
    spoof_trace_state_init(&state);
    if (im.height >= 3 && im.width >= 3) {
      for (int32_t y = 1; y + 1 < im.height; ++y)
        for (int32_t x = 1; x + 1 < im.width; ++x)
          if (line_end(y, x)) trace(y, x);
    }
    if (dark) {
      // The 19 spot bins become counts per thousand spots. The spot rate is spots per 40000
      // samples: 5 spots over 200 samples give 1000.
      if (spots != 0)
        for (int32_t i = kVarianceBins; i < kSpotRate; ++i) values[i] = imath_div_round(wrap_mul(values[i], 1000), spots);
      if (state.count[0] > 0) values[kSpotRate] = imath_div_round(wrap_mul(spots, 40000), state.count[0]);
    }
    // Division by position: the first run of seven values goes by the counts
    // in order, so the sample differences (base + 1) are divided by the
    // number of level-0 details. Trained models saw these values.
    for (int32_t k = 0; k < 7; ++k) {
      if (state.count[k] <= 0) continue;
      values[base + k] = imath_div_round(values[base + k], state.count[k]);
      values[base + 7 + k] = imath_div_round(values[base + 7 + k], state.count[k]);
    }
  }
};

void trace_lines(const uint8_t* pixels, uint8_t* flags, int32_t height, int32_t width, int32_t* values, bool dark) {
  Tracer t{{pixels, flags, height, width}, static_cast<uint8_t>(dark ? 2 : 4), dark, values,
           dark ? kDarkBase : kBrightBase, {}};
  t.run_all();
}

int32_t filter_sum(const int32_t* taps, int32_t n, const int32_t* ring, int32_t newest) {
  int32_t sum = 0;
  for (int32_t k = 0; k < n; ++k) sum = wrap_add(sum, wrap_mul(taps[k], ring[(newest - k) & 15]));
  return sum;
}

}  // namespace

void spoof_trace_state_init(spoof_trace_state* state) {
  memset(state, 0, sizeof *state);
  // Index 15 puts the first value in slot 0. Toggle 1 makes each level skip its first value and
  // act on its second.
  for (int32_t i = 0; i < 6; ++i) {
    state->ring_index[i] = 15;
    state->toggle[i] = 1;
  }
}

void spoof_wavelet_push(int32_t* statistics, spoof_trace_state* state) {
  for (int32_t i = 0; i < 5; ++i) {
    // Each level works on every second value that reaches it.
    const uint8_t was = state->toggle[i];
    state->toggle[i] ^= 1;
    // On a skipped value the higher levels are not touched either, so level i + 1 receives one
    // value for every two reaching level i.
    if (was == 1) return;
    const int32_t newest = state->ring_index[i];
    // Both filters read the 16 newest values of level i; slots not yet written are the zeros from
    // spoof_trace_state_init.
    const int32_t detail = filter_sum(spoof_wavelet_high_pass, 16, state->rings[i], newest) >> 18;
    const int32_t approximation = filter_sum(spoof_wavelet_low_pass, 16, state->rings[i], newest) >> 18;
    state->ring_index[i + 1] = static_cast<uint8_t>((state->ring_index[i + 1] + 1) & 15);
    state->rings[i + 1][state->ring_index[i + 1]] = approximation;
    statistics[2 * i] = wrap_add(statistics[2 * i], imath_abs(detail));
    statistics[2 * i + 1] = wrap_add(statistics[2 * i + 1], imath_abs(wrap_sub(detail, state->previous[i + 1])));
    state->previous[i + 1] = detail;
    state->count[i + 1]++;
    // Level 4 has no next level, so its approximation is summed into statistics 10 and 11, with
    // its count kept in slot 6.
    if (i == 4) {
      statistics[10] = wrap_add(statistics[10], imath_abs(approximation));
      statistics[11] = wrap_add(statistics[11], imath_abs(wrap_sub(approximation, state->previous[6])));
      state->previous[6] = approximation;
      state->count[6]++;
    }
  }
}

void spoof_lbp_histogram(int32_t* bins, const uint8_t* pixels, const uint8_t* flags, int32_t radius, int32_t height,
                         int32_t width) {
  // A radius that leaves no row band returns without counting and leaves bins as they were.
  if (radius < 1 || radius >= height - radius) return;
  const int32_t r = radius;
  int32_t counted = 0;
  for (int32_t y = r; y < height - r; ++y) {
    for (int32_t x = r; x < width - r; ++x) {
      if (flags[y * width + x] == 0) continue;
      const uint8_t* p = pixels + y * width + x;
      const int32_t c = *p;
      int32_t code = 0;
      // Diagonal neighbours are always at distance 1 and the axial ones at distance r. The bits
      // run clockwise from the top-left, and a neighbour equal to the centre sets none.
      if (p[-width - 1] > c) code |= 1;
      if (p[-r * width] > c) code |= 2;
      if (p[-width + 1] > c) code |= 4;
      if (p[r] > c) code |= 8;
      if (p[width + 1] > c) code |= 16;
      if (p[r * width] > c) code |= 32;
      if (p[width - 1] > c) code |= 64;
      if (p[-r] > c) code |= 128;
      bins[code]++;
      ++counted;
    }
  }
  normalise(bins, 256, counted);
}

void spoof_trace_dark_lines(const uint8_t* pixels, uint8_t* flags, int32_t height, int32_t width, int32_t* values) {
  trace_lines(pixels, flags, height, width, values, true);
}

void spoof_trace_bright_lines(const uint8_t* pixels, uint8_t* flags, int32_t height, int32_t width, int32_t* values) {
  trace_lines(pixels, flags, height, width, values, false);
}

void spoof_extract_features(const uint8_t* pixels, uint8_t* flags, int32_t* values, int32_t height, int32_t width) {
  // Zeroing is needed because every histogram and trace sum below only adds to its bins.
  memset(values, 0, sizeof(int32_t) * SPOOF_FEATURE_COUNT);
  if (height <= 0 || width <= 0) return;
  const int32_t pixel_count = height * width;

  int32_t region = 0;
  for (int32_t i = 0; i < pixel_count; ++i) {
    if (flags[i] == 0) continue;
    values[pixels[i] >> 1]++;
    ++region;
  }
  normalise(values, 128, region);

  spoof_lbp_histogram(values + 128, pixels, flags, 1, height, width);
  spoof_lbp_histogram(values + 384, pixels, flags, 2, height, width);
  // Tracing clears line bits in flags, so a pixel whose only bits were line bits counts as outside
  // the region in the code histogram below.
  spoof_trace_dark_lines(pixels, flags, height, width, values);
  spoof_trace_bright_lines(pixels, flags, height, width, values);

  if (height < 3) return;
  int32_t counted = 0;
  for (int32_t y = 1; y + 1 < height; ++y) {
    for (int32_t x = 1; x + 1 < width; ++x) {
      if (flags[y * width + x] == 0) continue;
      const uint8_t* p = pixels + y * width + x;
      const int32_t window[9] = {p[-width - 1], p[-width], p[-width + 1], p[-1], p[0],
                                 p[1],          p[width - 1], p[width],   p[width + 1]};
      int32_t code = 0;
      // The kernel sums are (0, 0, -1, 1, 0), so a flat window of value v > 0 gives code 8 and a
      // flat window of v = 0 gives code 0.
      for (int32_t b = 0; b < 5; ++b) {
        int32_t response = 0;
        for (int32_t t = 0; t < 9; ++t) response += kCodeKernels[b][t] * window[t];
        if (response > 0) code |= 1 << b;
      }
      values[kCodeBins + code]++;
      ++counted;
    }
  }
  normalise(values + kCodeBins, 32, counted);
}
