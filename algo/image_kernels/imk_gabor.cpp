// Block-wise Gabor enhancement in the frequency domain.
#include "imk_gabor.h"

#include "imk_filters.h"
#include "lib_memory.h"
#include "qmx_fft.h"

namespace {

constexpr uint32_t kKeys32 = 528;  // 16 orientation buckets x 11 wavelengths x 3 classes
constexpr uint32_t kKeys16 = 176;  // without classes
constexpr int16_t kNoLink = -1;

inline size_t at(uint32_t r, uint32_t c, uint32_t cols) { return static_cast<size_t>(r) * cols + c; }

inline int8_t saturate8(int32_t v) { return static_cast<int8_t>(v > 127 ? 127 : (v < -128 ? -128 : v)); }

// Filter key parts of one pixel.
inline uint32_t wavelength_index(uint8_t w) { return w < 5 ? 0 : (w > 15 ? 10 : w - 5u); }

inline uint32_t orientation_bucket(uint8_t o) {
  uint32_t folded = o > 128 ? o - 128u : o;
  if (folded >= 124 && folded <= 131) return 0;
  return (folded + 4) >> 3;
}

inline uint32_t reliability_class(uint8_t r) { return r > 75 ? 0 : (r < 31 ? 2 : 1); }

// Whether the mask marks the block of pixel (y, x); positions off the mask
// count as unmarked.
inline bool marked(const uint8_t* mask, uint32_t mask_rows, uint32_t mask_cols, uint32_t block, uint64_t y,
                   uint64_t x) {
  uint64_t r = y / block, c = x / block;
  return r < mask_rows && c < mask_cols && mask[r * mask_cols + c] != 0;
}

// Entries [0, length) of the spectrum times their gains, `Times` times over
// (each step rounded down), into out.
template <int Times>
void scale_span(const uint8_t* gains, uint32_t length, const int32_t* re, const int32_t* im, int32_t* out_re,
                int32_t* out_im) {
  for (uint32_t j = 0; j < length; ++j) {
    const int64_t gain = gains[j];
    int32_t a = re[j], b = im[j];
    for (int t = 0; t < Times; ++t) {
      a = static_cast<int32_t>((int64_t{a} * gain) >> 8);
      b = static_cast<int32_t>((int64_t{b} * gain) >> 8);
    }
    out_re[j] = a;
    out_im[j] = b;
  }
}

// Multiplies the half spectrum (n rows of n / 2 + 1) by a decoded filter
// record, `Times` (at least once) times; the record's rows are visited in
// reverse (0, n - 1, ..., 1) for the mirrored orientations. Entries the
// record does not cover become 0, as do those of a zero run: a gain of 0
// leaves 0 however often it is applied.
template <int Times>
void apply_filter(const uint8_t* record, uint32_t n, bool mirrored, const int32_t* re, const int32_t* im,
                  int32_t* out_re, int32_t* out_im) {
  static_assert(Times >= 1, "a zero run is 0 only once a gain is applied");
  const uint32_t width = n / 2 + 1, total = n * width;
  uint32_t k = 0;
  // Entry k lies at row k / width (mirrored: its reverse) and column
  // k % width; runs are taken a row's part at a time.
  uint32_t row = 0, col = 0;
  size_t row_start = 0;
  // Entries k .. k + length - 1 (length left of a run, within total):
  // gains from `gains`, or zeros without them.
  auto span = [&](const uint8_t* gains, uint32_t length) {
    while (length > 0) {
      const uint32_t part = length < width - col ? length : width - col;
      const size_t i = row_start + col;
      if (gains) {
        scale_span<Times>(gains, part, re + i, im + i, out_re + i, out_im + i);
        gains += part;
      } else {
        memset(out_re + i, 0, part * sizeof(int32_t));
        memset(out_im + i, 0, part * sizeof(int32_t));
      }
      k += part;
      length -= part;
      col += part;
      if (col == width) {
        col = 0;
        ++row;
        row_start = static_cast<size_t>(mirrored ? (n - row) % n : row) * width;
      }
    }
  };
  for (const uint8_t* p = record; *p != 0 && k < total;) {
    uint32_t run = *p & 0x7Fu;
    if (run > total - k) run = total - k;
    if (*p++ & 0x80u) {
      span(p, run);
      p += run;
    } else {
      span(nullptr, run);
    }
  }
  span(nullptr, total - k);
}

void apply_filter(const uint8_t* record, uint32_t n, bool mirrored, int times, const int32_t* re, const int32_t* im,
                  int32_t* out_re, int32_t* out_im) {
  switch (times) {
    case 1: apply_filter<1>(record, n, mirrored, re, im, out_re, out_im); break;
    case 2: apply_filter<2>(record, n, mirrored, re, im, out_re, out_im); break;
    default: apply_filter<3>(record, n, mirrored, re, im, out_re, out_im); break;  // times: a class (0 .. 2) + 1
  }
}

// Pixels (or samples) of one block grouped by filter key: a list head per key
// and a link per member, in the order the members were added.
struct Groups {
  int16_t* head;
  int16_t* tail;
  int16_t* next;
  uint32_t keys;

  void clear(uint32_t members) {
    for (uint32_t k = 0; k < keys; ++k) head[k] = tail[k] = kNoLink;
    for (uint32_t m = 0; m < members; ++m) next[m] = kNoLink;
  }
  void add(uint32_t key, int16_t member) {
    if (head[key] == kNoLink) head[key] = member;
    else next[tail[key]] = member;
    tail[key] = member;
  }
};

}  // namespace

extern "C" {

int imk_gabor_filter_32(const uint8_t* image, uint32_t rows, uint32_t cols, const uint8_t* wavelength,
                        const uint8_t* orientation, const uint8_t* mask, const uint8_t* reliability,
                        uint32_t mask_rows, uint32_t mask_cols, uint32_t block, int8_t* output) {
  if (block == 0) return LIB_ERR_BAD_SIZE;
  constexpr uint32_t kHalf = 32 * 17;
  int16_t* links = static_cast<int16_t*>(malloc((2 * kKeys32 + 256) * sizeof(int16_t)));
  int32_t* samples = static_cast<int32_t*>(malloc(32 * 32 * sizeof(int32_t)));
  int32_t* spectrum = static_cast<int32_t*>(malloc(2 * kHalf * sizeof(int32_t)));
  int32_t* filtered = static_cast<int32_t*>(malloc(2 * kHalf * sizeof(int32_t)));
  if (lib_memory_check(links, samples, spectrum, filtered, nullptr, nullptr, nullptr, 4) != 0) {
    return LIB_ERR_NO_MEMORY;
  }
  Groups groups{links, links + kKeys32, links + 2 * kKeys32, kKeys32};
  int32_t* re = spectrum;
  int32_t* im = spectrum + kHalf;
  int32_t* fre = filtered;
  int32_t* fim = filtered + kHalf;
  memset(output, 0, static_cast<size_t>(rows) * cols);
  for (uint32_t r = 0; r < rows; r += 16) {
    for (uint32_t c = 0; c < cols; c += 16) {
      auto m = [&](uint64_t dy, uint64_t dx) { return marked(mask, mask_rows, mask_cols, block, r + dy, c + dx); };
      if (!(m(0, 0) || m(0, 15) || m(15, 0) || m(15, 15) || m(8, 8))) continue;
      // Neighbourhood from (r - 8, c - 8), samples scaled up for the FFT.
      // Columns j0 .. j1 - 1 of the neighbourhood lie on the image; rows
      // and columns off it are 0.
      const int64_t x0 = int64_t{c} - 8;
      const int j0 = x0 < 0 ? static_cast<int>(-x0) : 0;
      const int j1 = x0 + 32 > int64_t{cols} ? static_cast<int>(int64_t{cols} - x0) : 32;
      for (int i = 0; i < 32; ++i) {
        int32_t* line = samples + i * 32;
        const int64_t y = int64_t{r} - 8 + i;
        if (y < 0 || y >= rows || j0 >= j1) {
          memset(line, 0, 32 * sizeof(int32_t));
          continue;
        }
        const uint8_t* pixels = image + static_cast<size_t>(y) * cols + static_cast<size_t>(x0 + j0);
        for (int j = 0; j < j0; ++j) line[j] = 0;
        for (int j = j0; j < j1; ++j) line[j] = (pixels[j - j0] - 128) * 8192;
        for (int j = j1; j < 32; ++j) line[j] = 0;
      }
      groups.clear(256);
      for (uint32_t i = 0; i < 16 && r + i < rows; ++i) {
        for (uint32_t j = 0; j < 16 && c + j < cols; ++j) {
          size_t p = at(r + i, c + j, cols);
          uint32_t key = orientation_bucket(orientation[p]) +
                         16 * (wavelength_index(wavelength[p]) + 11 * reliability_class(reliability[p]));
          groups.add(key, static_cast<int16_t>(i * 16 + j));
        }
      }
      qmx_fftn2d32(samples, re, im);
      for (uint32_t key = 0; key < kKeys32; ++key) {
        if (groups.head[key] == kNoLink) continue;
        const uint32_t ob = key % 16, wi = (key / 16) % 11, cl = key / 176;
        const uint32_t oi = ob <= 8 ? ob : 16 - ob;
        apply_filter(imk_gabor_ffts_filters[9 * wi + oi], 32, ob > 8, static_cast<int>(cl) + 1, re, im, fre, fim);
        qmx_fftni2d32(fre, fim, samples, fim);
        for (int16_t mbr = groups.head[key]; mbr != kNoLink; mbr = groups.next[mbr]) {
          uint32_t i = static_cast<uint32_t>(mbr) / 16, j = static_cast<uint32_t>(mbr) % 16;
          output[at(r + i, c + j, cols)] = saturate8(samples[(8 + i) * 32 + 8 + j] / 8);
        }
      }
    }
  }
  free(links);
  free(samples);
  free(spectrum);
  free(filtered);
  return LIB_OK;
}

int imk_gabor_filter_16(const uint8_t* image, uint32_t rows, uint32_t cols, const uint8_t* wavelength,
                        const uint8_t* orientation, const uint8_t* mask, const uint8_t* /*unused*/, uint32_t mask_rows,
                        uint32_t mask_cols, uint32_t block, int8_t* output, uint32_t step) {
  if (block == 0 || (step != 1 && step != 2)) return LIB_ERR_BAD_SIZE;
  constexpr uint32_t kHalf = 16 * 9;
  const size_t np = static_cast<size_t>(rows) * cols;
  int16_t* links = static_cast<int16_t*>(malloc((2 * kKeys16 + 64) * sizeof(int16_t)));
  int32_t* samples = static_cast<int32_t*>(malloc(16 * 16 * sizeof(int32_t)));
  int32_t* spectrum = static_cast<int32_t*>(malloc(4 * kHalf * sizeof(int32_t)));
  uint8_t* smoothed = step == 2 ? static_cast<uint8_t*>(malloc(np ? np : 1)) : nullptr;
  // With step 2 the filtered samples are gathered here and the gap filling
  // writes the caller's image only when it has its own scratch.
  int8_t* filtered = step == 2 ? static_cast<int8_t*>(malloc(np ? np : 1)) : nullptr;
  if (lib_memory_check(links, samples, spectrum, smoothed, filtered, nullptr, nullptr, step == 2 ? 5 : 3) != 0) {
    return LIB_ERR_NO_MEMORY;
  }
  int8_t* target = step == 2 ? filtered : output;
  Groups groups{links, links + kKeys16, links + 2 * kKeys16, kKeys16};
  int32_t* re = spectrum;
  int32_t* im = spectrum + kHalf;
  int32_t* fre = spectrum + 2 * kHalf;
  int32_t* fim = spectrum + 3 * kHalf;
  memset(target, 0, np);
  const uint8_t* source = image;
  int rc = LIB_OK;
  if (step == 2) {
    rc = imk_blur_weighted_uint8(image, rows, cols, smoothed);
    source = smoothed;
  }
  const uint32_t size = 8 * step, half = 4 * step;
  for (uint32_t r = 0; rc == LIB_OK && r < rows; r += size) {
    for (uint32_t c = 0; c < cols; c += size) {
      auto m = [&](uint64_t dy, uint64_t dx) { return marked(mask, mask_rows, mask_cols, block, r + dy, c + dx); };
      if (!(m(0, 0) || m(0, size - 1) || m(size - 1, 0) || m(size - 1, size - 1) || m(half, half))) continue;
      for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
          int64_t y = int64_t{r} - half + int64_t{i} * step, x = int64_t{c} - half + int64_t{j} * step;
          bool inside = y >= 0 && x >= 0 && y < rows && x < cols;
          samples[i * 16 + j] =
              inside ? (source[static_cast<size_t>(y) * cols + static_cast<size_t>(x)] - 128) * 8192 : 0;
        }
      }
      groups.clear(64);
      for (uint32_t i = 0; i < 8; ++i) {
        for (uint32_t j = 0; j < 8; ++j) {
          uint64_t y = r + uint64_t{step} * i, x = c + uint64_t{step} * j;
          if (y >= rows || x >= cols) continue;
          size_t p = static_cast<size_t>(y * cols + x);
          uint32_t key = orientation_bucket(orientation[p]) + 16 * wavelength_index(wavelength[p]);
          groups.add(key, static_cast<int16_t>(i * 8 + j));
        }
      }
      qmx_fftn2d16(samples, re, im);
      for (uint32_t key = 0; key < kKeys16; ++key) {
        if (groups.head[key] == kNoLink) continue;
        const uint32_t ob = key % 16, wi = key / 16;
        const uint32_t oi = ob <= 8 ? ob : 16 - ob;
        apply_filter(imk_gabor_fft16sd_filters[9 * wi + oi], 16, ob > 8, 1, re, im, fre, fim);
        qmx_fftni2d16(fre, fim, samples, fim);
        for (int16_t mbr = groups.head[key]; mbr != kNoLink; mbr = groups.next[mbr]) {
          uint32_t i = static_cast<uint32_t>(mbr) / 8, j = static_cast<uint32_t>(mbr) % 8;
          target[at(r + step * i, c + step * j, cols)] = saturate8(samples[(4 + i) * 16 + 4 + j] / 32);
        }
      }
    }
  }
  free(links);
  free(samples);
  free(spectrum);
  free(smoothed);
  if (rc == LIB_OK && step == 2) rc = imk_blur_weighted_int8_upsample(filtered, rows, cols, output);
  free(filtered);
  return rc;
}

}  // extern "C"
