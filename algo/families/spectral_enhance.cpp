// Block-FFT engine and the band-pass enhancement by resolution.
//
// The engine walks the image in overlapping N x N blocks, row of blocks by row
// of blocks, left to right. Each block is transformed, handed to the spectrum
// callback, transformed back and cross-faded into the output over the part it
// shares with the blocks already written. It allocates nothing: the caller's
// work buffer holds every array, so the per-block loop cannot fail for lack
// of memory.
#include <cstdlib>
#include <cstring>

#include "imk_crop.h"
#include "lib_result.h"
#include "qmx_fft.h"
#include "spectral_enhance.h"

namespace {

// Samples are (pixel - 128) * 4096; each direction divides by N^2, so the
// inverse returns the samples times 4096 / N^2: shifted back by 4, 2, 0.
uint32_t output_shift(uint32_t log2n) { return log2n == 4 ? 4 : log2n == 5 ? 2 : 0; }

uint32_t half_size(uint32_t n) { return n * (n / 2 + 1); }

uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// Block starts along one side: count blocks at `pitch`, the last one flush
// with the far edge.
void block_walk(uint32_t size, uint32_t n, uint32_t overlap, uint32_t* count, uint32_t* pitch) {
  *count = ceil_div(size - overlap, n - overlap);
  *pitch = *count >= 2 ? ceil_div(size - n, *count - 1) : 0;
}

uint32_t block_start(uint32_t i, uint32_t count, uint32_t pitch, uint32_t size, uint32_t n) {
  return i + 1 == count ? size - n : i * pitch;
}

// Writes the filtered block into dst at (y, x), fading linearly from what is
// there over the first `ov_rows` rows and `ov_cols` columns.
void blend_block(uint8_t* dst, uint32_t cols, const uint8_t* block, uint32_t n, uint32_t y, uint32_t x,
                 uint32_t ov_rows, uint32_t ov_cols) {
  const int32_t step_r = ov_rows ? static_cast<int32_t>(65536 / (ov_rows + 1)) : 0;
  const int32_t step_c = ov_cols ? static_cast<int32_t>(65536 / (ov_cols + 1)) : 0;
  const int64_t step_rc = (static_cast<int64_t>(step_c) * step_r) >> 16;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* out = dst + static_cast<size_t>(y + i) * cols + x;
    const uint8_t* in = block + static_cast<size_t>(i) * n;
    if (i >= ov_rows) {
      for (uint32_t j = 0; j < ov_cols; ++j) {
        int32_t w = static_cast<int32_t>(j + 1) * step_c;
        int32_t a = out[j], b = in[j];
        out[j] = static_cast<uint8_t>(a - (((w >> 8) * (a - b) + 127) >> 8));
      }
      std::memcpy(out + ov_cols, in + ov_cols, n - ov_cols);
      continue;
    }
    const int32_t wr = static_cast<int32_t>(i + 1) * step_r;
    for (uint32_t j = 0; j < ov_cols; ++j) {
      int32_t w = static_cast<int32_t>(static_cast<int64_t>(i + 1) * (j + 1) * step_rc);
      int32_t a = out[j], b = in[j];
      out[j] = static_cast<uint8_t>(a + (((w >> 8) * (b - a) + 128) >> 8));
    }
    for (uint32_t j = ov_cols; j < n; ++j) {
      int32_t a = out[j], b = in[j];
      out[j] = static_cast<uint8_t>(a - (((wr >> 8) * (a - b) + 127) >> 8));
    }
  }
}

// Multiplies the half spectrum by gain + bias over 256.
void apply_gain(int32_t* re, int32_t* im, uint32_t n, const uint8_t* gain, int32_t bias) {
  const uint32_t count = half_size(n);
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t g = gain[i] + bias;
    re[i] = (re[i] * g) >> 8;
    im[i] = (im[i] * g) >> 8;
  }
}

}  // namespace

extern "C" {

uint32_t imk_block_fft_buffer_size(uint32_t n) { return n * (n + 4 * (3 * (n / 2) + n + 3)) + 4; }

int imk_block_fft_filter(uint8_t* dst, const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t overlap,
                         void* work, uint32_t work_size, uint32_t log2n, imk_fft_forward forward,
                         imk_fft_inverse inverse, imk_spectrum_callback callback, void* argument) {
  if (log2n < 4 || log2n > 6) return LIB_ERR_BAD_SIZE;
  const uint32_t n = 1u << log2n;
  if (rows < n || cols < n) return LIB_ERR_BAD_SIZE;
  if (!dst || !src || !work || !forward || !inverse || !callback) return LIB_ERR_UNSUPPORTED;
  if (overlap > n - 1) overlap = n - 1;

  // Work layout from the first 4-byte boundary: filtered block (n^2 bytes),
  // samples (n^2 words), real, imaginary and inverse scratch (half spectra).
  const uintptr_t base = reinterpret_cast<uintptr_t>(work);
  const uint32_t skew = static_cast<uint32_t>((4 - (base & 3)) & 3);
  const uint32_t own = n * n + 4 * (n * n + 3 * half_size(n));
  if (work_size < skew || work_size - skew < own) return LIB_ERR_UNSUPPORTED;
  uint8_t* filtered = static_cast<uint8_t*>(work) + skew;
  int32_t* samples = reinterpret_cast<int32_t*>(filtered + n * n);
  int32_t* re = samples + n * n;
  int32_t* im = re + half_size(n);
  int32_t* scratch = im + half_size(n);
  uint8_t* extra = reinterpret_cast<uint8_t*>(scratch + half_size(n));
  const uint32_t extra_size = work_size - skew - own;

  uint32_t nr, sr, nc, sc;
  block_walk(rows, n, overlap, &nr, &sr);
  block_walk(cols, n, overlap, &nc, &sc);
  const uint32_t k = output_shift(log2n);
  const int32_t bias = (128 << k) + ((1 << k) >> 1);

  for (uint32_t bi = 0; bi < nr; ++bi) {
    const uint32_t y = block_start(bi, nr, sr, rows, n);
    for (uint32_t bj = 0; bj < nc; ++bj) {
      const uint32_t x = block_start(bj, nc, sc, cols, n);
      for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* p = src + static_cast<size_t>(y + i) * cols + x;
        int32_t* s = samples + i * n;
        for (uint32_t j = 0; j < n; ++j) s[j] = (static_cast<int32_t>(p[j]) - 128) * 4096;
      }
      forward(samples, re, im);
      int rc = callback(re, im, n, extra_size ? extra : nullptr, extra_size, argument);
      if (rc != 0) return rc;
      inverse(re, im, samples, scratch);
      for (uint32_t i = 0; i < n * n; ++i) {
        int32_t v = (samples[i] + bias) >> k;
        filtered[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
      // The fades use the regular pitch: a last block that overlaps its
      // neighbour by more overwrites the rest of the shared part.
      blend_block(dst, cols, filtered, n, y, x, bi ? n - sr : 0, bj ? n - sc : 0);
    }
  }
  return LIB_OK;
}

int imk_block_fft_filter_16(uint8_t* dst, const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t overlap,
                            void* work, uint32_t work_size, imk_spectrum_callback callback, void* argument) {
  return imk_block_fft_filter(dst, src, rows, cols, overlap, work, work_size, 4, qmx_fftn2d16, qmx_fftni2d16,
                              callback, argument);
}

int imk_block_fft_filter_32(uint8_t* dst, const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t overlap,
                            void* work, uint32_t work_size, imk_spectrum_callback callback, void* argument) {
  return imk_block_fft_filter(dst, src, rows, cols, overlap, work, work_size, 5, qmx_fftn2d32, qmx_fftni2d32,
                              callback, argument);
}

int imk_block_fft_filter_64(uint8_t* dst, const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t overlap,
                            void* work, uint32_t work_size, imk_spectrum_callback callback, void* argument) {
  return imk_block_fft_filter(dst, src, rows, cols, overlap, work, work_size, 6, qmx_fftn2d64, qmx_fftni2d64,
                              callback, argument);
}

int qmx_spectral_enhance_block(int32_t* re, int32_t* im, uint32_t n, void*, uint32_t, void* argument) {
  apply_gain(re, im, n, static_cast<const uint8_t*>(argument), 0);
  return 0;
}

int imk_enhance_spectrum_callback(int32_t* re, int32_t* im, uint32_t n, void*, uint32_t, void* argument) {
  apply_gain(re, im, n, static_cast<const uint8_t*>(argument), 1);
  return 0;
}

int imk_enhance_by_dpi(const uint8_t* src, uint32_t rows, uint32_t cols, uint32_t dpi, uint8_t* dst) {
  const uint8_t(*table)[33];
  if (dpi >= 323 && dpi <= 355) {
    table = imk_enhance_gain_339;
  } else if (dpi >= 358 && dpi <= 390) {
    table = imk_enhance_gain_374;
  } else if (dpi >= 492 && dpi <= 524) {
    table = imk_enhance_gain_508;
  } else if (dpi >= 984 && dpi <= 1016) {
    table = imk_enhance_gain_1000;
  } else {
    return LIB_ERR_UNSUPPORTED_VERSION;
  }
  if (!src || !dst) return LIB_ERR_UNSUPPORTED;
  // The padded copy, the filtered copy and the engine's work must all be
  // addressable: sides up to 65535 pixels, as images have.
  if (rows > 65535 || cols > 65535) return LIB_ERR_BAD_SIZE;
  const uint32_t prows = rows + 8, pcols = cols + 8;
  if (prows < 64 || pcols < 64) return LIB_ERR_BAD_SIZE;
  const size_t bytes = static_cast<size_t>(prows) * pcols;
  const uint32_t work_size = imk_block_fft_buffer_size(64);
  uint8_t* padded = static_cast<uint8_t*>(malloc(bytes));
  uint8_t* filtered = static_cast<uint8_t*>(malloc(bytes));
  void* work = malloc(work_size);
  int rc = LIB_ERR_NO_MEMORY;
  if (padded && filtered && work) {
    // A 4-pixel frame of the border's maxima keeps the blocks at the edge
    // from seeing a hard step into nothing.
    rc = imk_pad_border_max(src, rows, cols, prows, pcols, 4, 4, padded);
    if (rc == LIB_OK) {
      rc = imk_block_fft_filter_64(filtered, padded, prows, pcols, 32, work, work_size,
                                   imk_enhance_spectrum_callback, const_cast<uint8_t*>(&table[0][0]));
    }
    if (rc == LIB_OK) imk_crop_center(filtered, prows, pcols, rows, cols, dst);
  }
  free(work);
  free(filtered);
  free(padded);
  return rc;
}

}  // extern "C"
