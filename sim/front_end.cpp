// The analogue front end: turns the scene's intensity into the raw values a
// frame carries, under the settings in the chip's registers.
//
// The capture calibration reads a raw value v under gain g, offset o, scale k
// and pixel-control offset p as the intensity
//   I = p + ((o + 1) * offset_step + (white - v) / g) / k
// so the chip produces v = white - g * (k * (I - p) - (o + 1) * offset_step).
// Each unit deviates a little from its family's nominal numbers, every pixel
// has its own small gain and offset error, and every frame carries noise:
// calibration has real work to do and never sees a perfect model.
#include <cstring>

#include "board_state.h"
#include "detmath.h"
#include "rng.h"

namespace fpsim {
namespace {

// Noise of the skin-to-pixel coupling (intensity units) and of the converter
// (raw units), per frame; averaged frames divide both.
constexpr double kIntensityNoise = 0.25;
constexpr double kConverterNoise = 0.6;

struct Settings {
  double gain = 1;
  double offset = 0;   // (o + 1) * offset_step
  double scale = 1;
  double pixel_offset = 0;
  double white = 127;
  bool transmitter_on = true;
  bool test_output = false;
  uint8_t pattern_a = 0;  // pixels whose row and column have the same parity
  uint8_t pattern_b = 0;
  bool sample16 = false;
  bool binning = false;
  int averaged = 1;
  int row0 = 0;
  int rows = 0;
  int col0 = 0;
  int cols = 0;
};

uint32_t reg(const Chip& c, uint8_t address, uint8_t* bytes = nullptr, size_t want = 0) {
  const std::vector<uint8_t>& r = c.regs[address];
  if (bytes != nullptr) {
    for (size_t i = 0; i < want; ++i) bytes[i] = i < r.size() ? r[i] : 0;
  }
  uint32_t v = 0;
  for (size_t i = 0; i < r.size() && i < 4; ++i) v = (v << 8) | r[i];
  return v;
}

Settings read_settings(const Chip& c) {
  Settings s;
  const FrontEndRow& fe = *c.kind->front_end;
  const bool dc_kind = vorantis_kind_detects_by_dc_level(c.kind->kind);

  uint32_t gain_word = reg(c, 0x94);
  uint32_t gain_index = gain_word & 0xFF;
  uint32_t offset_index = (gain_word >> 8) & 0xFF;
  if (gain_index > 15) gain_index = 15;
  if (offset_index >= 32) offset_index = 0;
  // The gain range byte never reaches the chip; index 0 reads entry 15.
  int entry = gain_index != 0 ? 15 - static_cast<int>(gain_index) : 15;
  s.gain = fe.gains[entry] * c.gain_mismatch;
  s.offset = (offset_index + 1) * fe.offset_step * c.offset_mismatch;

  uint8_t word = static_cast<uint8_t>(reg(c, 0xB0) & 0xFF);
  for (int i = 0; i < fe.scale_count; ++i) {
    if (fe.scale_words[i] == word) s.scale = fe.scales[i];
  }
  s.scale *= c.scale_mismatch;

  if (dc_kind) {
    uint8_t dc[3];
    reg(c, 0xDC, dc, 3);
    if (dc[2] == 0x91) {
      uint32_t level = (static_cast<uint32_t>(dc[0]) << 8 | dc[1]) & 0x1FF;
      s.pixel_offset = level * fe.pixel_ctl_step;
    }
    s.sample16 = (reg(c, 0xA0) & 0x02) != 0;
  }
  s.white = fe.white + c.white_shift;

  uint8_t tx = static_cast<uint8_t>(reg(c, 0xC4) & 0xFF);
  s.transmitter_on = (tx & 0x02) != 0;
  s.test_output = (tx & 0x04) != 0;
  uint8_t pattern[2];
  reg(c, 0x50, pattern, 2);
  s.pattern_a = pattern[0];
  s.pattern_b = pattern[1];

  uint8_t mode[3];
  reg(c, 0xA4, mode, 3);
  s.binning = mode[0] == 0x01 && mode[1] == 0xAA;
  if (dc_kind && mode[0] == 0x00 && mode[1] == 0xFF) s.averaged = (mode[2] & 0x07) + 1;

  if (c.regs[0xA8].size() >= 4) {
    uint8_t win[4];
    reg(c, 0xA8, win, 4);
    s.row0 = win[0];
    s.rows = win[1];
    s.col0 = win[2];
    s.cols = win[3];
  } else {
    s.rows = c.kind->rows;
    s.cols = c.kind->cols;
  }
  return s;
}

// Raw value of one sensor pixel, not yet rounded.
double pixel_raw(const Board& b, const Settings& s, uint64_t frame_key, int row, int col) {
  const Chip& c = b.chip;
  int sensor_rows = c.kind->rows;
  int sensor_cols = c.kind->cols;
  if (row < 0 || col < 0 || row >= sensor_rows || col >= sensor_cols) return 0.0;  // no pixel there
  for (const StuckPixel& p : c.stuck) {
    if (p.row == row && p.col == col) return p.value;
  }
  if (s.test_output) return ((row + col) & 1) == 0 ? s.pattern_a : s.pattern_b;

  size_t idx = static_cast<size_t>(row) * sensor_cols + col;
  double scene = b.scene.intensity.empty() ? kIntensityAir : b.scene.intensity[idx];
  double spread = 1.0 / det_sqrt(static_cast<double>(s.averaged));
  double intensity = scene * c.pixel_gain[idx] + c.pixel_offset[idx] +
                     kIntensityNoise * spread * normal_from_hash(hash64(frame_key, idx, 1));
  double converter = kConverterNoise * spread * normal_from_hash(hash64(frame_key, idx, 2));
  if (!s.transmitter_on) {
    // Without drive there is almost no signal: the pixel rests near white.
    return 255.0 - 0.03 * s.gain * s.scale * intensity - det_abs(converter);
  }
  return s.white - s.gain * (s.scale * (intensity - s.pixel_offset) - s.offset) + converter;
}

}  // namespace

void front_end_init_unit(Chip& c) {
  Rng r(hash64(c.unit_seed, 0xF0E1));
  c.gain_mismatch = 1.0 + r.uniform(-0.03, 0.03);
  c.offset_mismatch = 1.0 + r.uniform(-0.03, 0.03);
  c.scale_mismatch = 1.0 + r.uniform(-0.02, 0.02);
  c.white_shift = r.uniform(-1.5, 1.5);
  size_t n = static_cast<size_t>(c.kind->rows) * c.kind->cols;
  c.pixel_gain.resize(n);
  c.pixel_offset.resize(n);
  for (size_t i = 0; i < n; ++i) {
    c.pixel_gain[i] = static_cast<float>(1.0 + 0.02 * normal_from_hash(hash64(c.unit_seed, i, 11)));
    c.pixel_offset[i] = static_cast<float>(0.3 * normal_from_hash(hash64(c.unit_seed, i, 12)));
  }
}

void front_end_capture(Board& b) {
  Chip& c = b.chip;
  Settings s = read_settings(c);
  uint64_t frame_key = hash64(c.unit_seed, 0xF4A3E, c.noise_counter++);
  int step = s.binning ? 2 : 1;
  int out_rows = s.rows / step;
  int out_cols = s.cols / step;
  const vorantis_chip_kind kind = c.kind->kind;
  size_t bytes_per_sample = s.sample16 ? 2 : 1;
  c.frame.assign(static_cast<size_t>(out_rows) * out_cols * bytes_per_sample, 0);
  for (int r = 0; r < out_rows; ++r) {
    for (int col = 0; col < out_cols; ++col) {
      double raw = 0;
      for (int dr = 0; dr < step; ++dr) {
        for (int dc = 0; dc < step; ++dc) {
          raw += pixel_raw(b, s, frame_key, s.row0 + r * step + dr, s.col0 + col * step + dc);
        }
      }
      raw /= step * step;
      size_t i = static_cast<size_t>(r) * out_cols + col;
      if (!s.sample16) {
        c.frame[i] = static_cast<uint8_t>(clampd(static_cast<double>(det_round(raw)), 0, 255));
      } else if (kind == vorantis_chip_kind::vorantis64_3) {
        // 14-bit samples, most significant byte first.
        uint32_t v = static_cast<uint32_t>(clampd(static_cast<double>(det_round(raw * 64.0)), 0, 16383));
        c.frame[2 * i] = static_cast<uint8_t>(v >> 8);
        c.frame[2 * i + 1] = static_cast<uint8_t>(v);
      } else {
        // Full 16-bit samples, least significant byte first.
        uint32_t v = static_cast<uint32_t>(clampd(static_cast<double>(det_round(raw * 256.0)), 0, 65535));
        c.frame[2 * i] = static_cast<uint8_t>(v);
        c.frame[2 * i + 1] = static_cast<uint8_t>(v >> 8);
      }
    }
  }
  c.frame_ready = true;
}

}  // namespace fpsim
