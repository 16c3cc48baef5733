/*
 * Keeps a per-pixel gain map for the sensor and uses it to even out captured frames. The map lives
 * in `g_fp_ta_state` as a block: a little-endian update count, a check byte, and one float gain
 * per pixel after `MARK_HEADER_BYTES`. `mark_init` must run first. `mark_compensate_capture`
 * stores the frame's samples and saturation mask and rewrites its clean pixels.
 * `mark_compensate_image` then folds a new gain estimate, drawn from those stored samples and
 * mask, into the running average. Load and store move the block through secure files, with a
 * backup that is complete before the main file is replaced.
 */
#include "mark.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fp_sensormodule.h"
#include "fp_ta.h"
#include "fp_ta_config.h"
#include "fp_ta_context.h"
#include "fp_ta_db_fs.h"
#include "fp_ta_log.h"
#include "fp_ta_platform.h"
#include "fp_ta_state.h"
#include "fp_tee_file.h"
#include "qmx_simd.h"

#define MARK_TAG "mark "

// The map's part of the state (fp_ta_state.h).
mark_context_t*& mark_context = g_fp_ta_state.mark_in_use;

namespace {

// The storage behind `mark_context`, which points here only once `mark_init` has succeeded.
mark_context_t& g_mark = g_fp_ta_state.mark;

// The largest smoothing radius; the 31-wide large kernel gives exactly 15, and `smooth` caps any
// wider window to it.
constexpr uint32_t kMaxRadius = 15;
constexpr uint32_t kPadColumns = MARK_COLUMNS + 2 * kMaxRadius;
constexpr uint32_t kPadRows = MARK_ROWS + 2 * kMaxRadius;
// The work area of one compensation: intensity image, smoothed image, the
// padded copy the filter reads, and the byte image of the histogram. It is
// held only while a compensation runs (nothing in it is read afterwards).
constexpr uint32_t kWorkFloats = 2 * MARK_PIXELS + kPadColumns * kPadRows + MARK_PIXELS / 4;
// A file larger than the block by more than this is refused before reading.
constexpr uint32_t kFileSlack = 1024;
constexpr uint32_t kCaptureWindowPercent = 90;

// Allocates the work area in its member initialiser, so `base` may be null and every user checks
// it before use; the area is freed when the object leaves scope.
struct Work {
  float* base = static_cast<float*>(malloc(kWorkFloats * sizeof(float)));
  Work() = default;
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  ~Work() { free(base); }
  float* intensity() const { return base; }
  float* smoothed() const { return base + MARK_PIXELS; }
  float* padded() const { return base + 2 * MARK_PIXELS; }
  // The byte image takes `MARK_PIXELS / 4` floats, which is `MARK_PIXELS` bytes.
  uint8_t* bytes() const { return reinterpret_cast<uint8_t*>(base + 2 * MARK_PIXELS + kPadColumns * kPadRows); }
};

// Reads little-endian whatever the host order is, so the stored block has the same layout on any
// platform.
uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void put_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Stores the float's bit pattern through `memcpy`, which needs no aligned float inside the byte
// block.
void set_gain(uint8_t* block, uint32_t pixel, float gain) {
  uint32_t bits;
  memcpy(&bits, &gain, 4);
  put_le32(block + MARK_HEADER_BYTES + 4 * pixel, bits);
}

void set_update_count(uint8_t* block, int32_t count) { put_le32(block, static_cast<uint32_t>(count)); }

// Reads the triangular cosine table, which holds only entries with `a >= b` because the weight
// depends on distance alone. Example: `di = -2`, `dj = 3` gives `a = 3`, `b = 2` and index 3*4/2+2
// = 8.
float cos_at(const float* table, int di, int dj) {
  uint32_t a = static_cast<uint32_t>(di < 0 ? -di : di);
  uint32_t b = static_cast<uint32_t>(dj < 0 ? -dj : dj);
  if (b > a) {
    uint32_t t = a;
    a = b;
    b = t;
  }
  return table[a * (a + 1) / 2 + b];
}

// A 16-bit frame needs two bytes per pixel; a negative capacity is refused before it is compared
// unsigned.
bool frame_fits(const vorantis_frame_t* frame) {
  if (frame == nullptr || frame->pixels == nullptr) return false;
  if (frame->width != MARK_COLUMNS || frame->height != MARK_ROWS) return false;
  uint32_t bytes = MARK_PIXELS * (frame->bits_per_pixel == 16 ? 2u : 1u);
  return frame->capacity >= 0 && static_cast<uint32_t>(frame->capacity) >= bytes;
}

bool ready(const mark_context_t* m) { return m != nullptr && m->data != nullptr; }

// The intensity of every kept sample under the calibration's reference settings.
void intensity_image(const mark_context_t* m, const cac_context_t* cac, float* out) {
  cac_settings_t settings;
  fp_sensormodule_cac_reference_settings(cac, &settings);
  for (uint32_t i = 0; i < MARK_PIXELS; ++i) {
    // Wide samples keep their low byte as a fraction: 0x1280 gives 18.5, while a narrow sample
    // gives 18.
    float value = m->samples_wide ? static_cast<float>(m->samples[i]) / 256.0f
                                  : static_cast<float>(m->samples[i] >> 8);
    out[i] = fp_sensormodule_cac_intensity(value, cac, &settings);
  }
}

// Cosine-weighted window sum over the image extended by its border pixels.
// Not normalised: only ratios and ranges of the result are used.
void smooth(const mark_context_t* m, const Work& work, const float* in, float* out, uint32_t window) {
  // Windows of 31 and 21 give radii 15 and 10.
  const int r = static_cast<int>(window / 2 <= kMaxRadius ? window / 2 : kMaxRadius);
  const int w = static_cast<int>(MARK_COLUMNS);
  const int h = static_cast<int>(MARK_ROWS);
  const int pw = w + 2 * r;
  float* padded = work.padded();
  for (int y = 0; y < h + 2 * r; ++y) {
    // Clamping repeats the border pixels: with r = 2, padded rows 0 and 1 both copy image row 0.
    int sy = y - r < 0 ? 0 : (y - r >= h ? h - 1 : y - r);
    for (int x = 0; x < pw; ++x) {
      int sx = x - r < 0 ? 0 : (x - r >= w ? w - 1 : x - r);
      padded[y * pw + x] = in[sy * w + sx];
    }
  }
  // Sized for the largest radius, so any side up to 31 fits.
  float weights[(2 * kMaxRadius + 1) * (2 * kMaxRadius + 1)];
  const int side = 2 * r + 1;
  for (int i = -r; i <= r; ++i) {
    for (int j = -r; j <= r; ++j) weights[(i + r) * side + (j + r)] = cos_at(m->cos_large, i, j);
  }
  mark_window_sum(padded, weights, static_cast<uint32_t>(side), out);
}

}  // namespace

// Writes, for each pixel, the sum over the window of `padded[(y+i)*pw + x+j] * weights[i*n+j]`.
// The padded width must be `MARK_COLUMNS + side - 1`, which is what `smooth` builds for `side =
// 2r+1`.
void mark_window_sum(const float* padded, const float* weights, uint32_t side, float* out) {
  const int w = static_cast<int>(MARK_COLUMNS);
  const int h = static_cast<int>(MARK_ROWS);
  const int n = static_cast<int>(side);
  const int pw = w + n - 1;
  // Every pixel's terms are added in the same order (window row by row, left
  // to right), as floats, without fused multiply-adds.
#ifdef QMX_SIMD
  // Eight vectors of a row's pixels stay in registers over the whole window.
  static_assert(MARK_COLUMNS % 32 == 0);
  // Each tile covers 32 columns, eight vectors of four floats.
  for (int y = 0; y < h; ++y) {
    for (int x0 = 0; x0 < w; x0 += 32) {
      qmx_f32x4 acc[8];
      for (qmx_f32x4& a : acc) a = qmx_set1_f32x4(0.0f);
      for (int i = 0; i < n; ++i) {
        const float* row = padded + (y + i) * pw + x0;
        const float* wt = weights + i * n;
        for (int j = 0; j < n; ++j) {
          const qmx_f32x4 c = qmx_set1_f32x4(wt[j]);
          const float* src = row + j;
          for (int k = 0; k < 8; ++k) acc[k] = qmx_add_f32x4(acc[k], qmx_mul_f32x4(qmx_load_f32x4(src + 4 * k), c));
        }
      }
      for (int k = 0; k < 8; ++k) qmx_store_f32x4(out + y * w + x0 + 4 * k, acc[k]);
    }
  }
#else
  for (int y = 0; y < h; ++y) {
    float* o = out + y * w;
    for (int x = 0; x < w; ++x) o[x] = 0.0f;
    for (int i = 0; i < n; ++i) {
      const float* row = padded + (y + i) * pw;
      const float* wt = weights + i * n;
      for (int j = 0; j < n; ++j) {
        const float c = wt[j];
        const float* src = row + j;
        for (int x = 0; x < w; ++x) o[x] += src[x] * c;
      }
    }
  }
#endif
}

namespace {

// The nearest pixel whose mask byte is `value` within the window of radius r
// around (x, y): smallest squared distance, the first in row-major window
// order on ties.
bool nearest_marked(const uint8_t* mask, uint8_t value, int x, int y, int r, int* dx_out, int* dy_out) {
  // The outputs are written only when a closer pixel is found, so on a false result the caller's
  // values are unchanged.
  const int w = static_cast<int>(MARK_COLUMNS);
  const int h = static_cast<int>(MARK_ROWS);
  int best = -1;
  for (int dy = -r; dy <= r; ++dy) {
    int yy = y + dy;
    if (yy < 0 || yy >= h) continue;
    for (int dx = -r; dx <= r; ++dx) {
      int xx = x + dx;
      if (xx < 0 || xx >= w || mask[yy * w + xx] != value) continue;
      int d2 = dx * dx + dy * dy;
      // The strict comparison keeps the earlier pixel when two are equally near.
      if (best < 0 || d2 < best) {
        best = d2;
        *dx_out = dx;
        *dy_out = dy;
      }
    }
  }
  return best >= 0;
}

// Also serves a partly failed init, since `free` of null does nothing. Zeroing the context leaves
// `data` null, so `ready` is false afterwards.
void free_buffers(mark_context_t* m) {
  free(m->data);
  free(m->mask);
  free(m->samples);
  free(m->cos_large);
  free(m->cos_small);
  fp_ta_free(m->main_path);
  fp_ta_free(m->backup_path);
  memset(m, 0, sizeof *m);
}

void format_paths(mark_context_t* m) {
  memset(m->main_path, 0, MARK_PATH_BYTES);
  memset(m->backup_path, 0, MARK_PATH_BYTES);
  snprintf(m->main_path, MARK_PATH_BYTES, FP_DB_FOLDER "fp_mark_cfg_%d", 0);
  snprintf(m->backup_path, MARK_PATH_BYTES, FP_DB_FOLDER "fp_mark_cfg_%d.bak", 0);
}

// A block that passed the XOR check must also describe a map this code could
// have written: a count that is not negative and finite gains in their range.
bool block_plausible(const uint8_t* block) {
  // A count of 0 is the empty map: its gains are never read, so they are not checked.
  if (mark_update_count(block) < 0) return false;
  if (mark_update_count(block) == 0) return true;
  for (uint32_t i = 0; i < MARK_PIXELS; ++i) {
    float g = mark_gain(block, i);
    // The 1% margin allows for rounding in the averaging of clamped gains.
    if (!std::isfinite(g) || g < MARK_GAIN_MIN * 0.99f || g > MARK_GAIN_MAX * 1.01f) return false;
  }
  return true;
}

// Checks the size before reading, so a file of the wrong length never reaches the buffer. A size
// of 0 returns the size query's code, which is 0 when that query succeeded, leaving the zeroed map
// in place.
int32_t read_block(fp_ta_context* context, mark_context_t* m) {
  uint32_t size = 0;
  int32_t rc = fp_tee_get_file_size(context->file_handle, &size, m->main_path);
  if (rc != 0 || size == 0) {
    FP_LOGT(MARK_TAG, "get file size failed !");
    return rc;
  }
  if (size > MARK_DATA_SIZE + kFileSlack) {
    FP_LOGT(MARK_TAG, "mark data file size too big!!!");
    return FP_TA_ERR_STORE;
  }
  // Only a whole block is a map: a shorter one would leave gains of 0 behind.
  if (size != MARK_DATA_SIZE + FP_FTS_HEADER_BYTES) {
    FP_LOGT(MARK_TAG, "mark data file size %d wrong, expect %d", static_cast<int>(size),
            static_cast<int>(MARK_DATA_SIZE + FP_FTS_HEADER_BYTES));
    return FP_TA_ERR_STORE;
  }
  // Puts `size - 52` plaintext bytes, exactly `MARK_DATA_SIZE`, at the start of `m->data`.
  rc = fp_tee_file_read(context->file_handle, m->data, size, m->main_path);
  if (rc != 0) {
    FP_LOGT(MARK_TAG, "read mark data failed !");
    memset(m->data, 0, MARK_DATA_SIZE);
    return rc;
  }
  // A sealed block XORs to 0: the seal stored the XOR of all other bytes at offset 4, so that byte
  // cancels them.
  uint8_t x = mark_xor_block(m->data, MARK_DATA_SIZE);
  if (x != 0 || !block_plausible(m->data)) {
    FP_LOGT(MARK_TAG, "crc verify mark data error !");
    memset(m->data, 0, MARK_DATA_SIZE);
    // A failed check returns the nonzero XOR byte itself; a failed plausibility test returns
    // `FP_TA_ERR_STORE`.
    return x != 0 ? int32_t{x} : int32_t{FP_TA_ERR_STORE};
  }
  return 0;
}

}  // namespace

// Fills `(radius+1)(radius+2)/2` entries, which is 136 for radius 15. Distance `radius` maps to 90
// degrees and weight 0, and the corners beyond it are clamped to 0. Example: radius 2 and (1,1)
// give 45*1.414 = 63.6 degrees, about 0.444.
void mark_build_cos_table(float* table, uint32_t radius) {
  if (table == nullptr || radius == 0) return;
  for (uint32_t i = 0; i <= radius; ++i) {
    for (uint32_t j = 0; j <= i; ++j) {
      double deg = 90.0 / radius * std::sqrt(static_cast<double>(i * i + j * j));
      if (deg > 90.0) deg = 90.0;
      table[i * (i + 1) / 2 + j] = static_cast<float>(std::cos(deg * M_PI / 180.0));
    }
  }
}

uint8_t mark_xor_block(const uint8_t* block, uint32_t size) {
  uint8_t x = 0;
  for (uint32_t i = 0; i < size; ++i) x ^= block[i];
  return x;
}

// Bytes 4 to 7 are zeroed first, so the check byte is computed with its own field at 0; the count
// in bytes 0 to 3 is kept.
void mark_seal_block(uint8_t* block, uint32_t size) {
  memset(block + 4, 0, 4);
  block[4] = mark_xor_block(block, size);
}

int32_t mark_update_count(const uint8_t* block) { return static_cast<int32_t>(get_le32(block)); }

float mark_gain(const uint8_t* block, uint32_t pixel) {
  uint32_t bits = get_le32(block + MARK_HEADER_BYTES + 4 * pixel);
  float g;
  memcpy(&g, &bits, 4);
  return g;
}

// Does nothing when a map is already set up. The kernels of 31, 5 and 21 give radii 15, 2 and 10,
// and the large radius must not exceed `kMaxRadius`.
int32_t mark_init(void) {
  if (mark_context != nullptr) return 0;
  mark_context_t* m = &g_mark;
  memset(m, 0, sizeof *m);
  m->data = static_cast<uint8_t*>(calloc(MARK_DATA_ROOM, 1));
  m->mask = static_cast<uint8_t*>(calloc(MARK_PIXELS, 1));
  m->samples = static_cast<uint16_t*>(calloc(MARK_PIXELS, sizeof(uint16_t)));
  m->cos_large = static_cast<float*>(calloc(MARK_COS_LARGE, sizeof(float)));
  m->cos_small = static_cast<float*>(calloc(MARK_COS_SMALL, sizeof(float)));
  m->main_path = static_cast<char*>(fp_ta_malloc(MARK_PATH_BYTES));
  m->backup_path = static_cast<char*>(fp_ta_malloc(MARK_PATH_BYTES));
  if (m->data == nullptr || m->mask == nullptr || m->samples == nullptr || m->cos_large == nullptr ||
      m->cos_small == nullptr || m->main_path == nullptr || m->backup_path == nullptr) {
    free_buffers(m);
    return FP_TA_ERR_OUT_OF_MEMORY;
  }
  m->kernel_large = 31;
  m->kernel_small = 5;
  m->kernel_map = 21;
  m->data_size = MARK_DATA_SIZE;
  mark_build_cos_table(m->cos_large, m->kernel_large / 2);
  mark_build_cos_table(m->cos_small, m->kernel_small / 2);
  // The file is always number 0; a store before any load goes there too.
  format_paths(m);
  // Set last, so a failed init leaves no context behind.
  mark_context = m;
  return 0;
}

int32_t mark_deinit(void) {
  if (mark_context != nullptr) free_buffers(mark_context);
  mark_context = nullptr;
  return 0;
}

int32_t mark_compensate_capture(const cac_context_t* cac, vorantis_frame_t* frame) {
  mark_context_t* m = mark_context;
  if (!ready(m) || cac == nullptr || !frame_fits(frame)) return FP_TA_ERR_FAILED;
  const Work work;
  if (work.base == nullptr) return FP_TA_ERR_OUT_OF_MEMORY;
  const bool wide = frame->bits_per_pixel == 16;
  const int w = static_cast<int>(MARK_COLUMNS);
  const int h = static_cast<int>(MARK_ROWS);

  // Keeps the samples and their width for `mark_compensate_image`, which works from these rather
  // than from a frame.
  m->samples_wide = wide ? 1 : 0;
  for (uint32_t i = 0; i < MARK_PIXELS; ++i) {
    if (wide) {
      // Copies in host byte order; the high-byte write below reads the sample as little-endian.
      memcpy(&m->samples[i], frame->pixels + 2 * i, 2);
    } else {
      // Narrow pixels are moved into the high byte so both widths test saturation as the high byte
      // being 0xFF.
      m->samples[i] = static_cast<uint16_t>(frame->pixels[i] << 8);
    }
  }
  // Saturation mask: saturated 0, next to saturation 0x80, clean 0xFF.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int i = y * w + x;
      if ((m->samples[i] >> 8) == 0xFF) {
        m->mask[i] = MARK_SATURATED;
        continue;
      }
      uint8_t v = MARK_CLEAN;
      for (int dy = -1; dy <= 1 && v == MARK_CLEAN; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          int yy = y + dy;
          int xx = x + dx;
          if (yy < 0 || yy >= h || xx < 0 || xx >= w) continue;  // outside: the pixel itself
          if ((m->samples[yy * w + xx] >> 8) == 0xFF) {
            v = MARK_EDGE;
            break;
          }
        }
      }
      m->mask[i] = v;
    }
  }

  float* intensity = work.intensity();
  intensity_image(m, cac, intensity);
  // A zeroed block has gain bits 0, so gains are applied only once the count shows at least one
  // update.
  const int32_t count = mark_update_count(m->data);
  if (count > 0) {
    for (uint32_t i = 0; i < MARK_PIXELS; ++i) intensity[i] *= mark_gain(m->data, i);
  }
  const float* image = intensity;
  if (fp_config != nullptr && fp_config->mark_filter_enable != 0) {
    smooth(m, work, intensity, work.smoothed(), m->kernel_large);
    image = work.smoothed();
  }

  uint8_t* bytes = work.bytes();
  for (uint32_t i = 0; i < MARK_PIXELS; ++i) {
    float v = image[i];
    // Truncates to 0 to 255 for the histogram; the float image is still used for the mapping
    // itself.
    bytes[i] = static_cast<uint8_t>(v <= 0.0f ? 0 : (v >= 255.0f ? 255 : static_cast<int>(v)));
  }
  uint32_t histogram[256];
  memset(histogram, 0, sizeof histogram);  // the helper adds to what it is given
  uint32_t excluded = 0;
  // `excluded` also serves later as the test for whether this frame has any saturation.
  fp_sensormodule_cac_masked_histogram(bytes, m->mask, &excluded, MARK_COLUMNS, MARK_ROWS, histogram);
  m->masked_count = excluded;
  if (excluded == MARK_PIXELS) return 0;  // nothing but saturation: no level to map
  int32_t low = 0;
  fp_sensormodule_cac_histogram_window(histogram, &low, nullptr, nullptr, nullptr, nullptr, kCaptureWindowPercent);

  float min = 0.0f;
  float max = 0.0f;
  bool first = true;
  for (uint32_t i = 0; i < MARK_PIXELS; ++i) {
    if (m->mask[i] == MARK_SATURATED) continue;
    if (first || image[i] < min) min = image[i];
    if (first || image[i] > max) max = image[i];
    first = false;
  }
  // With saturation present, the histogram's low level is the reference. Otherwise it is the
  // minimum over unsaturated pixels.
  const float reference = m->masked_count != 0 ? static_cast<float>(low) : min;
  float range = max - reference;
  // A flat frame has no range to spread: its reference level maps to 200.
  if (!(range > 0.0f) || !std::isfinite(range)) range = 1.0f;

  const int r_small = m->kernel_small / 2;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int i = y * w + x;
      if (m->mask[i] != MARK_CLEAN) continue;
      // Inverts and rescales: the reference goes to 200 and reference+range to 50. Example:
      // reference 40, range 100 and a pixel of 90 give 0.5 * -150 + 200 = 125.
      float v = (image[i] - reference) / range * -150.0f + 200.0f;
      v = v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
      int dx = 0;
      int dy = 0;
      // Edge pixels exist only next to saturated ones.
      if (m->masked_count != 0 && nearest_marked(m->mask, MARK_EDGE, x, y, r_small, &dx, &dy)) {
        float weight = cos_at(m->cos_small, dy, dx);
        float edge = static_cast<float>(m->samples[(y + dy) * w + (x + dx)] >> 8);
        v = v * (1.0f - weight) + weight * edge;
      }
      // Only clean pixels are rewritten; saturated and edge pixels keep their captured bytes, and
      // in wide frames only the high byte changes.
      uint8_t out = static_cast<uint8_t>(v);
      if (wide) {
        frame->pixels[2 * i + 1] = out;  // the sample's high byte (little-endian)
      } else {
        frame->pixels[i] = out;
      }
    }
  }
  return 0;
}

// Uses the samples, mask and `masked_count` left by the last `mark_compensate_capture`, so a
// capture must come first.
int32_t mark_compensate_image(const cac_context_t* cac, const vorantis_frame_t* frame) {
  mark_context_t* m = mark_context;
  if (!ready(m) || cac == nullptr || frame == nullptr) return FP_TA_ERR_FAILED;
  const Work work;
  if (work.base == nullptr) return FP_TA_ERR_OUT_OF_MEMORY;
  const int w = static_cast<int>(MARK_COLUMNS);
  const int h = static_cast<int>(MARK_ROWS);

  float* intensity = work.intensity();
  float* smoothed = work.smoothed();
  intensity_image(m, cac, intensity);
  // The smoothed sums are not normalised, but the gain is their ratio to their own mean, so the
  // scale cancels.
  smooth(m, work, intensity, smoothed, m->kernel_map);

  double total = 0.0;
  uint32_t counted = 0;
  for (uint32_t i = 0; i < MARK_PIXELS; ++i) {
    if (m->mask[i] == MARK_SATURATED) continue;
    total += smoothed[i];
    ++counted;
  }
  // With every pixel saturated the mean becomes 0 rather than a division by zero.
  const float mean = static_cast<float>(total / (counted != 0 ? counted : 1));
  if (!std::isfinite(mean)) return 0;

  // `n` counts this update. On the first, old gains are taken as 1 because the zeroed block holds
  // no gains.
  const int32_t n = mark_update_count(m->data) + 1;
  float* gains = intensity;  // the intensity image is no longer needed
  const int radius = m->kernel_large / 2;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int i = y * w + x;
      float old = n == 1 ? 1.0f : mark_gain(m->data, static_cast<uint32_t>(i));
      float g = old;
      if (m->mask[i] != MARK_SATURATED) {
        float v = smoothed[i];
        if (v != 0.0f) {
          // Example: mean 100 and a smoothed value of 80 give 1.25, before the clamp.
          g = mean / v;
          g = g < MARK_GAIN_MIN ? MARK_GAIN_MIN : (g > MARK_GAIN_MAX ? MARK_GAIN_MAX : g);
        } else if (mean != 0.0f) {
          // The ratio's limit without dividing by zero.
          g = mean > 0.0f ? MARK_GAIN_MAX : MARK_GAIN_MIN;
        }  // 0 / 0 tells nothing: the old gain stays
        // Near a saturation edge the gain leans towards the kept gain of
        // the nearest saturated pixel, so the map stays continuous there.
        int dx = 0;
        int dy = 0;
        // The first call only requires an edge pixel nearby. The second overwrites `dx`/`dy` with
        // the nearest saturated pixel, whose old gain is blended in.
        if (m->masked_count != 0 && nearest_marked(m->mask, MARK_EDGE, x, y, radius, &dx, &dy) &&
            nearest_marked(m->mask, MARK_SATURATED, x, y, radius, &dx, &dy)) {
          float weight = cos_at(m->cos_large, dy, dx);
          uint32_t q = static_cast<uint32_t>((y + dy) * w + (x + dx));
          float saturated_old = n == 1 ? 1.0f : mark_gain(m->data, q);
          g = g * (1.0f - weight) + weight * saturated_old;
        }
      }
      // A running average: n = 3, old 1.2 and new 1.5 give (1.5 + 2.4) / 3 = 1.3.
      gains[i] = (g + static_cast<float>(n - 1) * old) / static_cast<float>(n);
    }
  }
  // Written only after every pixel is computed, because the blend above reads other pixels' old
  // gains from the block.
  for (uint32_t i = 0; i < MARK_PIXELS; ++i) set_gain(m->data, i, gains[i]);
  set_update_count(m->data, n);
  return 0;
}

// The map is zeroed first, so a missing or refused file leaves the empty map. When neither file
// opens the result is 0.
int32_t fp_load_mark_data_from_file(fp_ta_context* context, uint32_t gid) {
  (void)gid;  // one map per sensor, whatever group is active
  mark_context_t* m = mark_context;
  if (!ready(m) || context == nullptr) return FP_TA_ERR_FAILED;
  m->unused = 0;
  memset(m->data, 0, MARK_DATA_SIZE);
  format_paths(m);

  int32_t result = 0;
  // Opening here only tests that the file exists; the read goes through `context->file_handle`.
  if (fp_tee_file_open(m->main_path, 0, nullptr, 0) == 0) {
    result = read_block(context, m);
  } else if (fp_tee_file_open(m->backup_path, 0, nullptr, 0) == 0) {
    // An interrupted store left its complete backup: it becomes the map.
    fp_tee_file_delete(m->main_path);
    if (fp_tee_file_rename(context->file_handle, m->backup_path, m->main_path) != 0) {
      FP_LOGT(MARK_TAG, "%s:rename mark data file failed", "fp_load_mark_data_from_file");
    } else {
      result = read_block(context, m);
    }
  }
  fp_tee_file_close(context->file_handle);
  return result;
}

// Seals, writes the backup, removes the main file and renames the backup over it. If this stops
// after the backup is written, the next load finds the backup and completes the rename.
int32_t fp_store_mark_data_to_file(fp_ta_context* context) {
  mark_context_t* m = mark_context;
  if (!ready(m) || context == nullptr) return FP_TA_ERR_FAILED;
  mark_seal_block(m->data, MARK_DATA_SIZE);
  // The backup is complete before the main file is touched.
  int32_t rc = fp_tee_file_write(m->backup_path, context->file_handle, m->data, MARK_DATA_SIZE);
  if (rc != 0) {
    FP_LOGT(MARK_TAG, "write %s failed, iRet:%d", m->backup_path, static_cast<int>(rc));
    return FP_TA_ERR_STORE;
  }
  rc = fp_tee_file_delete(m->main_path);
  // A missing main file, as on the first store, is logged and the store continues.
  if (rc != 0) FP_LOGT(MARK_TAG, "del %s failed, is the first time write? ret:%d", m->main_path, static_cast<int>(rc));
  if (fp_tee_file_rename(context->file_handle, m->backup_path, m->main_path) != 0) return FP_TA_ERR_STORE;
  fp_tee_file_close(context->file_handle);
  return 0;
}
