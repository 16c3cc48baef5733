// Ridge wavelength per block from the spectral peak of a windowed
// neighbourhood, and the clean-up of the wavelength field.
#include "imk_frequency.h"

#include "imk_filters.h"
#include "lib_memory.h"
#include "qmx_fft.h"
#include "qmx_math.h"

namespace {

// Weights for the 32-sample neighbourhood. windowed() multiplies the row weight by the column
// weight, so each sample is scaled by WINDOW[r] * WINDOW[c] / 16.
const uint8_t WINDOW[32] = {0,   17,  33,  50,  66,  83,  99,  116, 132, 149, 165, 182, 198, 215, 231, 248,
                            248, 231, 215, 198, 182, 165, 149, 132, 116, 99,  83,  66,  50,  33,  17,  0};
// Weights with the same role for the 16-sample neighbourhood taken by fftn2d8rw_spectrum16.
const uint8_t WINDOW16[16] = {0, 34, 68, 102, 137, 171, 205, 239, 239, 205, 171, 137, 102, 68, 34, 0};

// Twenty columns are enough for the power array. Peaks are searched up to column 17, and their
// emphasis reads two columns further, up to column 19.
constexpr int kPowerCols = 20;  // 32-point power array: 32 rows of 20
// Row 8 + u holds vertical frequency u, for u from -8 to 8. Column c holds power at horizontal
// frequency c - 2. The emphasis map Q(r, c) is stored at column 11 + c.
constexpr int kSpec16Cols = 22;  // 16-point array: 17 rows of 22 (power 0..10, emphasis 11..21)
constexpr int kSpec16Rows = 17;

// The row index is widened before the multiply, so large grids do not wrap in 32 bits.
inline size_t at(uint32_t r, uint32_t c, uint32_t cols) { return static_cast<size_t>(r) * cols + c; }

// Pixel statistics of the size x size neighbourhood at (r0, c0), inside the
// image only.
struct Hood {
  int64_t n = 0, sum = 0, squares = 0;
};

// The square is clipped to the image. A neighbourhood lying fully off the image returns n = 0,
// which flat() treats as flat.
Hood neighbourhood(const uint8_t* image, uint32_t rows, uint32_t cols, int64_t r0, int64_t c0, int size) {
  Hood h;
  for (int64_t r = std::max<int64_t>(r0, 0); r < std::min<int64_t>(r0 + size, rows); ++r) {
    for (int64_t c = std::max<int64_t>(c0, 0); c < std::min<int64_t>(c0 + size, cols); ++c) {
      int64_t p = image[static_cast<size_t>(r) * cols + static_cast<size_t>(c)];
      ++h.n;
      h.sum += p;
      h.squares += p * p;
    }
  }
  return h;
}

// Flat when there is no pixel or 16 times the variance stays below 256.
bool flat(const Hood& h) {
  if (h.n == 0) return true;
  // a16 is 16 times the truncated mean. d16 is then about 16 times the variance. Example: pixels
  // alternating 0 and 10 give a16 = 80 and d16 = (800n - 400n) / n = 400, which is not flat.
  // Pixels all equal to 100 give d16 = 0, which is flat.
  int64_t a16 = 16 * h.sum / h.n;
  int64_t d16 = (16 * h.squares - a16 * h.sum) / h.n;
  return d16 < 256;
}

// Windowed samples (pixel - mean) * w[c] * w[r] / 16, 0 outside the image.
void windowed(const uint8_t* image, uint32_t rows, uint32_t cols, int64_t r0, int64_t c0, int size,
              const uint8_t* window, int64_t mean, int32_t* out) {
  // Columns c_lo .. c_hi - 1 of the neighbourhood lie on the image.
  const int64_t c_lo = std::max<int64_t>(-c0, 0), c_hi = std::min<int64_t>(int64_t{cols} - c0, size);
  for (int r = 0; r < size; ++r) {
    int32_t* line = out + r * size;
    const int64_t y = r0 + r;
    // A row off the image, or a neighbourhood with no column on the image, is all zeros.
    if (y < 0 || y >= rows || c_lo >= c_hi) {
      for (int c = 0; c < size; ++c) line[c] = 0;
      continue;
    }
    const uint8_t* pixels = image + static_cast<size_t>(y) * cols;
    const int64_t w_row = window[r];
    for (int64_t c = 0; c < c_lo; ++c) line[c] = 0;
    for (int64_t c = c_lo; c < c_hi; ++c) {
      const int64_t p = pixels[static_cast<size_t>(c0 + c)];
      // Subtracting the mean before weighting keeps the constant level out of the spectrum.
      line[c] = static_cast<int32_t>((p - mean) * window[c] * w_row / 16);
    }
    for (int64_t c = c_hi; c < size; ++c) line[c] = 0;
  }
}

inline int32_t power(int64_t re, int64_t im) {
  // The squared magnitude is divided by 1024 and saturated. Two squared int32 values can exceed
  // INT32_MAX.
  int64_t p = (re * re + im * im) >> 10;
  return static_cast<int32_t>(p > INT32_MAX ? INT32_MAX : p);
}

struct Peak {
  int64_t q;
  // The peak's cell in the power array.
  int row, col;
};

// Keeps the five largest peaks in descending order; an equal later peak
// goes after the earlier ones.
void keep(Peak* list, int* count, Peak p) {
  // When the list is full, i starts one past the end. Smaller entries shift down, and the fifth
  // one is dropped. Example: with q values {9,7,5,3,1}, adding 6 gives {9,7,6,5,3}. Adding 1
  // changes nothing.
  int i = *count < 5 ? (*count)++ : 5;
  while (i > 0 && list[i - 1].q < p.q) {
    if (i < 5) list[i] = list[i - 1];
    --i;
  }
  if (i < 5) list[i] = p;
}

struct Found {
  bool ok = false;
  int64_t x = 0, y = 0;  // peak position, 1 << shift per cycle per block
  int index = 0;         // in the peak list
};

// Walks the peaks in order: the first one outside the minimum radius whose
// neighbourhood holds at least an eighth of the energy is the block's. A
// strong peak inside the radius is skipped; a weak one ends the search.
template <class P>
Found pick_peak(const Peak* peaks, int count, P&& p, int centre_row, int centre_col, int shift, int64_t min_r2,
                int64_t energy) {
  Found f;
  // The peak position is refined by the power-weighted centroid of its 3x3 cells.
  for (int k = 0; k < count; ++k) {
    const int row = peaks[k].row, col = peaks[k].col;
    int64_t s = 0, dx = 0, dy = 0;
    for (int i = -1; i <= 1; ++i) {
      for (int j = -1; j <= 1; ++j) {
        int64_t v = p(row + i, col + j);
        s += v;
        dx += j * v;
        dy += i * v;
      }
    }
    if (s <= 0) continue;
    const int64_t unit = int64_t{1} << shift;
    // The position is measured from the centre cell, with `unit` steps per cell plus the centroid
    // shift. Example: shift 12, a peak three columns right of the centre and a symmetric
    // neighbourhood (dx = 0) give x = 12288.
    const int64_t x = dx * unit / s + (col - centre_col) * unit;
    const int64_t y = dy * unit / s + (row - centre_row) * unit;
    if (x * x + y * y <= min_r2) continue;
    // s is compared with an eighth of the block's energy.
    if (s < (energy >> 3)) return f;
    f.ok = true;
    f.x = x;
    f.y = y;
    f.index = k;
    return f;
  }
  return f;
}

// Doubled angle of the peak position.
uint8_t peak_orientation(int64_t x, int64_t y) {
  int64_t r2 = x * x + y * y;
  // These are the cosine and sine of twice the angle, scaled by 32768. r2 is positive, because
  // pick_peak only accepts positions beyond a positive min_r2.
  int64_t c2 = (x * x - y * y) * 32768 / r2;
  int64_t s2 = 2 * x * y * 32768 / r2;
  return qmx_atan2_(static_cast<int32_t>(s2), static_cast<int32_t>(c2));
}

void store_block(size_t b, uint32_t w, uint32_t freq, uint32_t max_wavelength, uint32_t min_wavelength,
                 uint8_t strength_value, uint8_t angle, uint16_t* field, uint8_t* strength, uint8_t* frequency,
                 uint8_t* orientation) {
  // w is the wavelength times 256. The limits are widened to 64 bits so that max_wavelength * 256
  // cannot wrap. A zero or out-of-range w clears field, frequency and strength, but the angle is
  // stored in every case.
  bool in_range = w != 0 && w <= uint64_t{max_wavelength} * 256 && w >= uint64_t{min_wavelength} * 256;
  field[b] = in_range ? static_cast<uint16_t>(w) : 0;
  if (frequency) frequency[b] = in_range ? static_cast<uint8_t>(freq > 255 ? 255 : freq) : 0;
  if (strength) strength[b] = in_range ? strength_value : 0;
  if (orientation) orientation[b] = angle;
}

// The per-block maps are gathered in one scratch block (three maps of nb
// bytes) and reach the caller only once the wavelength field has been
// post-processed, so a 9 leaves every output as it was.
void hand_over(const uint8_t* maps, size_t nb, uint8_t* strength, uint8_t* frequency, uint8_t* orientation) {
  if (strength) memcpy(strength, maps, nb);
  if (frequency) memcpy(frequency, maps + nb, nb);
  if (orientation) memcpy(orientation, maps + 2 * nb, nb);
}

// Mean of the non-zero cells of the 3x3 neighbourhood (0 when none).
uint32_t neighbour_mean(const uint16_t* f, uint32_t brows, uint32_t bcols, uint32_t r, uint32_t c) {
  // Nine uint16 cells always fit in a uint32 sum.
  uint32_t sum = 0, n = 0;
  for (uint32_t i = r > 0 ? r - 1 : 0; i <= r + 1 && i < brows; ++i) {
    for (uint32_t j = c > 0 ? c - 1 : 0; j <= c + 1 && j < bcols; ++j) {
      if (f[at(i, j, bcols)] == 0) continue;
      sum += f[at(i, j, bcols)];
      ++n;
    }
  }
  return n ? sum / n : 0;
}

}  // namespace

extern "C" {

int imk_ridge_wavelengths_fft(const uint8_t* image, uint32_t rows, uint32_t cols, uint32_t block,
                              uint32_t max_wavelength, uint32_t min_wavelength, const void* /*unused*/,
                              uint32_t brows, uint32_t bcols, uint8_t* strength, uint8_t* wavelength,
                              uint8_t* frequency, uint8_t* orientation) {
  if (block == 0 || brows == 0 || bcols == 0) return LIB_ERR_BAD_SIZE;
  const size_t nb = static_cast<size_t>(brows) * bcols;
  int32_t* samples = static_cast<int32_t*>(malloc(32 * 32 * sizeof(int32_t)));
  int32_t* re = static_cast<int32_t*>(malloc(32 * 17 * sizeof(int32_t)));
  int32_t* im = static_cast<int32_t*>(malloc(32 * 17 * sizeof(int32_t)));
  int64_t* pw = static_cast<int64_t*>(malloc(32 * kPowerCols * sizeof(int64_t)));
  int64_t* emph = static_cast<int64_t*>(malloc(32 * kPowerCols * sizeof(int64_t)));
  uint16_t* field = static_cast<uint16_t*>(malloc(nb * sizeof(uint16_t)));
  uint8_t* maps = static_cast<uint8_t*>(malloc(3 * nb));
  if (lib_memory_check(samples, re, im, pw, emph, field, maps, 7) != 0) return LIB_ERR_NO_MEMORY;
  uint8_t* const out_strength = strength;
  uint8_t* const out_frequency = frequency;
  uint8_t* const out_orientation = orientation;
  // The local names now point into the scratch maps, so store_block fills those maps rather than
  // the caller's arrays.
  strength = maps;
  frequency = maps + nb;
  orientation = maps + 2 * nb;
  // Both views use rows of kPowerCols. Q stays 0 wherever no emphasis is computed, which the peak
  // test relies on for its neighbours.
  auto P = [&](int r, int c) -> int64_t& { return pw[r * kPowerCols + c]; };
  auto Q = [&](int r, int c) -> int64_t& { return emph[r * kPowerCols + c]; };
  // The block is centred in the 32-pixel window. Example: block 16 gives offset 8, so block (bi,
  // bj) covers rows 8..23 of a window that starts 8 pixels above bi * 16.
  const int64_t offset = (32 - static_cast<int64_t>(block)) / 2;
  for (uint32_t bi = 0; bi < brows; ++bi) {
    for (uint32_t bj = 0; bj < bcols; ++bj) {
      const size_t b = at(bi, bj, bcols);
      const int64_t r0 = int64_t{bi} * block - offset, c0 = int64_t{bj} * block - offset;
      Hood h = neighbourhood(image, rows, cols, r0, c0, 32);
      if (flat(h)) {
        store_block(b, 0, 0, max_wavelength, min_wavelength, 0, 0, field, strength, frequency, orientation);
        continue;
      }
      // The mean is rounded to nearest. Example: sum 1006 over n = 10 gives (1006 + 5) / 10 = 101.
      windowed(image, rows, cols, r0, c0, 32, WINDOW, (h.sum + h.n / 2) / h.n, samples);
      qmx_fftn2d32(samples, re, im);
      // Power around the centre (16, 16): F(u, v) at (16 - u, 16 - v) and its
      // point mirror at (16 + u, 16 + v) where the array has room.
      for (int i = 0; i < 32 * kPowerCols; ++i) pw[i] = emph[i] = 0;
      // u runs over -9..8, and (u + 32) % 32 maps negative frequencies to FFT rows 23..31. The
      // point mirror is only written while 16 + v stays inside the 20 columns, that is for v up to
      // 3.
      for (int u = -9; u <= 8; ++u) {
        const int row = (u + 32) % 32;
        for (int v = 0; v <= 8; ++v) {
          int32_t value = power(re[row * 17 + v], im[row * 17 + v]);
          P(16 - u, 16 - v) = value;
          if (16 + v < kPowerCols) P(16 + u, 16 + v) = value;
        }
      }
      // Energy is summed over columns 8..15 in rows 8..24, plus column 16 above the centre row.
      // These cells are mostly one half of the plane, and the centre cell is left out.
      int64_t energy = 0;
      for (int r = 8; r <= 24; ++r) {
        for (int c = 8; c <= 15; ++c) energy += P(r, c);
      }
      for (int r = 8; r <= 15; ++r) energy += P(r, 16);
      // Cells at or below 1/128 of the energy get no emphasis.
      const int64_t floor = energy >> 7;
      for (int r = 10; r <= 22; ++r) {
        for (int c = 10; c <= 17; ++c) {
          if (P(r, c) <= floor) continue;
          int64_t direct = P(r - 1, c) + P(r + 1, c) + P(r, c - 1) + P(r, c + 1);
          int64_t diagonal = P(r - 1, c - 1) + P(r - 1, c + 1) + P(r + 1, c - 1) + P(r + 1, c + 1);
          int64_t far = P(r - 2, c) + P(r + 2, c) + P(r, c - 2) + P(r, c + 2);
          // The emphasis is 16P - 2*direct - diagonal - far. A constant area gives 16v - 8v - 4v -
          // 4v = 0. A lone spike of value v gives 16v.
          Q(r, c) = 2 * (8 * P(r, c) - direct) - (diagonal + far);
        }
      }
      Peak peaks[5];
      int count = 0;
      for (int r = 10; r <= 22; ++r) {
        for (int c = 10; c <= 16; ++c) {
          // Column 16 is scanned only above the centre row. This keeps the search in the same half
          // plane as the energy sum.
          if (c == 16 && r > 15) continue;
          const int64_t q = Q(r, c);
          if (q <= 0) continue;
          bool top = true;
          for (int i = -1; i <= 1 && top; ++i) {
            for (int j = -1; j <= 1; ++j) {
              // The comparison is strict, so equal neighbouring maxima are both kept.
              if ((i || j) && Q(r + i, c + j) > q) top = false;
            }
          }
          if (top) keep(peaks, &count, {q, r, c});
        }
      }
      // The centre is cell (16, 16). Shift 12 gives 4096 position units per cell.
      Found f = pick_peak(peaks, count, P, 16, 16, 12, 47586034, energy);
      uint32_t w = 0, freq = 0;
      uint8_t angle = 0, strong = 0;
      if (f.ok) {
        // w is 2^25 divided by the peak radius. Example: a peak exactly 4 cells out has radius
        // 16384, so w = 2048, which is 8 pixels times 256.
        w = 33554432u / qmx_sqrt_32(static_cast<uint32_t>(f.x * f.x + f.y * f.y));
        // freq rounds 2^18 / w. Example: w = 2048 gives (1024 + 262144) / 2048 = 128.
        freq = (w / 2 + 262144) / w;
        angle = peak_orientation(f.x, f.y);
        int64_t p1 = peaks[f.index].q >> 8, p2 = 0;
        for (int k = f.index + 1; k < count && p2 == 0; ++k) p2 = peaks[k].q >> 8;
        // The peaks are sorted in descending order, so p2 <= p1 and the result lies in 0..255.
        // Example: p1 = 400 and p2 = 100 give 191. With no later non-zero peak, p2 is 0 and the
        // result is 255.
        strong = p1 > 0 ? static_cast<uint8_t>((p1 - p2) * 255 / p1) : 0;
      }
      store_block(b, w, freq, max_wavelength, min_wavelength, strong, angle, field, strength, frequency,
                  orientation);
    }
  }
  // The FFT scratch is freed before post-processing. Only field and maps are still needed.
  free(samples);
  free(re);
  free(im);
  free(pw);
  free(emph);
  int rc = postprocess_frequency_field(field, brows, bcols, wavelength);
  if (rc == LIB_OK) hand_over(maps, nb, out_strength, out_frequency, out_orientation);
  free(field);
  free(maps);
  return rc;
}

void fftn2d8rw_spectrum16(const uint8_t* image, uint32_t rows, uint32_t cols, uint32_t block, uint32_t block_row,
                          uint32_t block_col, int32_t mean, int32_t* spectrum) {
  // The 16-sample window is centred the same way as the 32-sample one.
  const int64_t offset = (16 - static_cast<int64_t>(block)) / 2;
  int32_t samples[16 * 16];
  int32_t re[16 * 9], im[16 * 9];
  windowed(image, rows, cols, int64_t{block_row} * block - offset, int64_t{block_col} * block - offset, 16, WINDOW16,
           mean, samples);
  qmx_fftn2d16(samples, re, im);
  memset(spectrum, 0, kSpec16Rows * kSpec16Cols * sizeof(int32_t));
  auto S = [&](int r, int c) -> int32_t& { return spectrum[r * kSpec16Cols + c]; };
  for (int u = -8; u <= 8; ++u) {
    // u = -8 and u = 8 both map to FFT row 8, so rows 0 and 16 of the spectrum hold the same
    // values.
    const int row = (u + 16) % 16;
    for (int v = 0; v <= 8; ++v) S(8 + u, 2 + v) = power(re[row * 9 + v], im[row * 9 + v]);
  }
  // Columns 0 and 1 take the point mirror of columns 4 and 3. This extends the columns to
  // horizontal frequencies -2 and -1, which the emphasis at column 2 reads.
  for (int r = 0; r < kSpec16Rows; ++r) {
    S(r, 0) = S(16 - r, 4);
    S(r, 1) = S(16 - r, 3);
  }
}

int imk_ridge_wavelengths_fft16(const uint8_t* image, uint32_t rows, uint32_t cols, uint32_t block,
                                uint32_t max_wavelength, uint32_t min_wavelength, const void* /*unused*/,
                                uint32_t brows, uint32_t bcols, uint8_t* /*strength*/, uint8_t* wavelength,
                                uint8_t* frequency, uint8_t* orientation) {
  if (block == 0 || brows == 0 || bcols == 0) return LIB_ERR_BAD_SIZE;
  const size_t nb = static_cast<size_t>(brows) * bcols;
  int32_t* spectrum = static_cast<int32_t*>(malloc(kSpec16Rows * kSpec16Cols * sizeof(int32_t)));
  uint16_t* field = static_cast<uint16_t*>(malloc(nb * sizeof(uint16_t)));
  uint8_t* maps = static_cast<uint8_t*>(malloc(3 * nb));
  if (lib_memory_check(spectrum, field, maps, nullptr, nullptr, nullptr, nullptr, 3) != 0) {
    return LIB_ERR_NO_MEMORY;
  }
  uint8_t* const out_frequency = frequency;
  uint8_t* const out_orientation = orientation;
  frequency = maps + nb;
  orientation = maps + 2 * nb;
  // P copies a value, while Q returns a reference into columns 13..19 of the same array. Emphasis
  // therefore never overwrites the power columns 0..10.
  auto P = [&](int r, int c) -> int64_t { return spectrum[r * kSpec16Cols + c]; };
  auto Q = [&](int r, int c) -> int32_t& { return spectrum[r * kSpec16Cols + 11 + c]; };
  const int64_t offset = (16 - static_cast<int64_t>(block)) / 2;
  for (uint32_t bi = 0; bi < brows; ++bi) {
    for (uint32_t bj = 0; bj < bcols; ++bj) {
      const size_t b = at(bi, bj, bcols);
      Hood h = neighbourhood(image, rows, cols, int64_t{bi} * block - offset, int64_t{bj} * block - offset, 16);
      if (flat(h)) {
        store_block(b, 0, 0, max_wavelength, min_wavelength, 0, 0, field, nullptr, frequency, orientation);
        continue;
      }
      fftn2d8rw_spectrum16(image, rows, cols, block, bi, bj, static_cast<int32_t>((h.sum + h.n / 2) / h.n),
                           spectrum);
      int64_t energy = 0;
      // Energy is summed over columns 3..10 (v = 1..8) in every row, plus column 2 (v = 0) in rows
      // 0..7.
      for (int r = 0; r <= 16; ++r) {
        for (int c = 3; c <= 10; ++c) energy += P(r, c);
      }
      for (int r = 0; r <= 7; ++r) energy += P(r, 2);
      const int64_t floor = energy >> 7;
      for (int r = 2; r <= 14; ++r) {
        for (int c = 2; c <= 8; ++c) {
          int64_t q = 4 * P(r, c) - (P(r - 1, c) + P(r + 1, c) + P(r, c - 1) + P(r, c + 1));
          // Cells at or below the floor get emphasis 0. The rest get 4P minus the four direct
          // neighbours, clamped to int32.
          Q(r, c) = P(r, c) > floor ? static_cast<int32_t>(std::clamp<int64_t>(q, INT32_MIN, INT32_MAX)) : 0;
        }
      }
      Peak peaks[5];
      int count = 0;
      for (int r = 2; r <= 14; ++r) {
        for (int c = 2; c <= 8; ++c) {
          // Column 2 (v = 0) is searched only below the centre row, in rows 9..14.
          if (c == 2 && r <= 8) continue;
          const int64_t q = Q(r, c);
          if (q <= 0) continue;
          // Neighbours outside the emphasised area count as 0.
          auto nq = [&](int i, int j) -> int64_t { return i >= 2 && i <= 14 && j >= 2 && j <= 8 ? Q(i, j) : 0; };
          if (nq(r - 1, c) > q || nq(r + 1, c) > q || nq(r, c - 1) > q || nq(r, c + 1) > q) continue;
          keep(peaks, &count, {q, r, c});
        }
      }
      // The centre is cell (8, 2), where u = v = 0. Shift 11 gives 2048 position units per cell.
      Found f = pick_peak(peaks, count, P, 8, 2, 11, 11896508, energy);
      uint32_t w = 0, freq = 0;
      uint8_t angle = 0;
      if (f.ok) {
        // A half-resolution image: the frequency is reported per full-size
        // pixel.
        uint32_t radius = qmx_sqrt_32(static_cast<uint32_t>(f.x * f.x + f.y * f.y));
        // This is about radius / 64, rounded and capped at 255. Example: a peak exactly 4 cells
        // out has radius 8192, so freq = (4096 + 16) >> 5 = 128.
        freq = std::min<uint32_t>((radius * 250 / 500 + 16) >> 5, 255);
        // w rounds 2^18 / freq. Example: freq 128 gives (64 + 262144) / 128 = 2048, which is 8
        // pixels times 256. A freq of 0 leaves w at 0, which store_block treats as no measurement.
        w = freq ? (freq / 2 + 262144) / freq : 0;
        angle = peak_orientation(f.x, f.y);
      }
      // With a null strength pointer, store_block writes no strength map.
      store_block(b, w, freq, max_wavelength, min_wavelength, 0, angle, field, nullptr, frequency, orientation);
    }
  }
  free(spectrum);
  int rc = postprocess_frequency_field(field, brows, bcols, wavelength);
  if (rc == LIB_OK) hand_over(maps, nb, nullptr, out_frequency, out_orientation);
  free(field);
  free(maps);
  return rc;
}

// Each cell is recomputed from a snapshot, so cells already rewritten in this pass never feed
// their neighbours. Zero cells stay zero.
int filter_wavelengths(uint16_t* field, uint32_t brows, uint32_t bcols) {
  const size_t nb = static_cast<size_t>(brows) * bcols;
  // At least one element is requested, so the allocation is never of size zero.
  uint16_t* copy = static_cast<uint16_t*>(malloc((nb ? nb : 1) * sizeof(uint16_t)));
  if (copy == nullptr) return LIB_ERR_NO_MEMORY;
  memcpy(copy, field, nb * sizeof(uint16_t));
  for (uint32_t r = 0; r < brows; ++r) {
    for (uint32_t c = 0; c < bcols; ++c) {
      const uint32_t cell = copy[at(r, c, bcols)];
      if (cell == 0) continue;
      uint32_t sum = cell, lo = cell, hi = cell, n = 1;
      const int dr[4] = {-1, 1, 0, 0}, dc[4] = {0, 0, -1, 1};
      for (int k = 0; k < 4; ++k) {
        int64_t i = static_cast<int64_t>(r) + dr[k], j = static_cast<int64_t>(c) + dc[k];
        if (i < 0 || j < 0 || i >= brows || j >= bcols) continue;
        uint32_t v = copy[at(static_cast<uint32_t>(i), static_cast<uint32_t>(j), bcols)];
        if (v == 0) continue;
        sum += v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        ++n;
      }
      uint32_t out;
      // A cell with no non-zero 4-neighbour becomes 0. With one such neighbour it becomes the
      // average of the two. Otherwise the smallest and largest are dropped and the rest averaged.
      // Example: 2000 with neighbours 2100, 1900, 3000 and 0 gives (9000 - 4900) / 2 = 2050.
      if (n == 1) out = 0;
      else if (n == 2) out = sum / 2;
      else out = (sum - lo - hi) / (n - 2);
      field[at(r, c, bcols)] = static_cast<uint16_t>(out);
    }
  }
  free(copy);
  return LIB_OK;
}

int postprocess_frequency_field(uint16_t* field, uint32_t brows, uint32_t bcols, uint8_t* wavelength) {
  int rc = filter_wavelengths(field, brows, bcols);
  // Without a wavelength output, the field is filtered once and returned. Otherwise it is filtered
  // twice, then filled and blurred.
  if (rc != LIB_OK || wavelength == nullptr) return rc;
  rc = filter_wavelengths(field, brows, bcols);
  if (rc != LIB_OK) return rc;
  const size_t nb = static_cast<size_t>(brows) * bcols;
  if (nb == 0) return LIB_OK;
  bool any = false;
  for (size_t i = 0; i < nb && !any; ++i) any = field[i] != 0;
  if (!any) field[0] = 2560;  // nothing measured: assume 10 pixels
  uint16_t* copy = static_cast<uint16_t*>(malloc(nb * sizeof(uint16_t)));
  if (copy == nullptr) return LIB_ERR_NO_MEMORY;
  bool changed = true;
  // Each pass fills the zero cells that have a non-zero 3x3 neighbour in the snapshot, so gaps
  // shrink one ring per pass. The loop ends once a pass fills nothing. Because some cell is
  // non-zero, that means every cell has been filled.
  while (changed) {
    changed = false;
    memcpy(copy, field, nb * sizeof(uint16_t));
    for (uint32_t r = 0; r < brows; ++r) {
      for (uint32_t c = 0; c < bcols; ++c) {
        if (copy[at(r, c, bcols)] != 0) continue;
        uint32_t m = neighbour_mean(copy, brows, bcols, r, c);
        if (m != 0) {
          field[at(r, c, bcols)] = static_cast<uint16_t>(m);
          changed = true;
        }
      }
    }
  }
  free(copy);
  // The blur is given the same array as both input and output.
  rc = imk_blur_weighted_uint16(field, brows, bcols, field);
  if (rc != LIB_OK) return rc;
  // The value is rounded to whole pixels and capped at 255. Example: 2050 gives (2050 + 128) >> 8
  // = 8.
  for (size_t i = 0; i < nb; ++i) wavelength[i] = static_cast<uint8_t>(std::min<uint32_t>((field[i] + 128u) >> 8, 255));
  return LIB_OK;
}

}  // extern "C"
