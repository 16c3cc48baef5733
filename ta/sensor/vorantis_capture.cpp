// Finger detection and capture: arming the chip's finger detection for a
// finger arriving, leaving or a navigation touch, counting the covered detect
// zones, and one calibrated frame with its post-processing.
#include <cstring>

#include "fp_ta_config.h"
#include "fp_ta_platform.h"
#include "fp_ta_status.h"
#include "fp/vorantis_chip_table.h"
#include "vorantis_log.h"
#include "vorantisdevice.h"
#include "vorantisdriver.h"

namespace {

// The calibration context of the captures; created by the first capture.
cac_context_t* g_cac = nullptr;
// The flattening step of the captures, or null (vorantisdevice.h).
vorantis_capture_flattener g_flattener = nullptr;

// Capture modes handed to vorantis_driver_set_capture_mode. waitForFingerDown picks finger-up for
// mode 0 and finger-down for any other mode. It picks the pre-arm mode only for mode 1, with
// finger_wait_flag set, on a chip that pre-arms. captureSingleFrame always uses the image mode.
constexpr uint32_t kModeFingerUp = 8;
constexpr uint32_t kModeFingerDown = 7;
constexpr uint32_t kModeFingerDownPreArm = 12;
constexpr uint32_t kModeImage = 10;
// Number of low bits vorantis_embed_settings writes: the 6 stamp bytes times 8 bits, one bit per
// pixel.
constexpr uint32_t kStampPixels = 48;

// Both flags read as off while fp_config is null, so the capture paths still run without a loaded
// configuration.
bool finger_wait_flag() { return fp_config != nullptr && fp_config->finger_wait_flag != 0; }
bool mark_map_flag() { return fp_config != nullptr && fp_config->mark_map_enable != 0; }

// Keeps the earliest failure of a chain of register writes. Later calls still run, but their codes
// are dropped once one is non-zero. For example, first_error(0, -5) is -5 and first_error(-3, -5)
// is -3.
int first_error(int a, int b) { return a != 0 ? a : b; }

// Loads one detection set into setting slot 3, apart from the image settings in slot 0. The
// driver's return codes are ignored.
void write_detection(const fp_ta_detect_set& set) {
  vorantis_driver_set_setting_index(3);
  vorantis_driver_set_gain_a(set.gain_a);
  vorantis_driver_set_gain_b(set.gain_b);
  vorantis_driver_set_pixel_ctl(set.pixel_ctrl);
  vorantis_driver_set_detect_threshold(set.threshold);
  vorantis_driver_set_sleep_detect(set.sleep_detect);
}

// The chip's detect/sample mode for finger detection on the kinds that detect
// by DC level, then the image setting it samples with.
void write_detect_sampling(vorantis_chip_kind kind) {
  // Only vorantis64_3 gets the DC level write, DC select 0 and AC mode 3. The other DC-level kinds
  // get select 1 and AC mode 9, and every kind shares the remaining writes.
  const bool k64 = kind == vorantis_chip_kind::vorantis64_3;
  vorantis_driver_set_sample16(0);
  if (k64) vorantis_driver_set_dc_level(450);
  vorantis_driver_set_dc_select(k64 ? 0 : 1);
  vorantis_driver_set_a0_sel(0);
  vorantis_driver_set_a0_word(0);
  vorantis_driver_set_a0_bit0(0);
  vorantis_driver_set_a4_count(1);
  vorantis_driver_set_ac_mode(k64 ? 3 : 9);
  vorantis_driver_set_setting_index(0);
  vorantis_driver_set_gain_a(2);
  vorantis_driver_set_gain_b(10);
}

// Logs the code and clears skip_setup before returning it. As a result, a failed capture never
// leaves the driver skipping its setup for the next command.
int fail_capture(int code) {
  VORANTIS_DEVLOG("captureSingleFrame failed with error %d", code);
  vorantis_driver_set_skip_setup(0);
  return code;
}

}  // namespace

// Null until a captureSingleFrame call succeeds at cac_init, and null again after
// vorantis_device_cac_destroy.
cac_context_t* vorantis_device_cac(void) { return g_cac; }

// Takes effect on the next captureSingleFrame; null turns flattening off.
void vorantis_device_set_capture_flattener(vorantis_capture_flattener flattener) { g_flattener = flattener; }

// Nulling the pointer makes the next captureSingleFrame build a fresh context instead of using the
// destroyed one.
void vorantis_device_cac_destroy(void) {
  cac_destroy(g_cac);
  g_cac = nullptr;
}

// Arms detection, then reads a 4-byte reply from the driver; any other read length is reported as
// FP_TA_ERR_INTERRUPTED. Mode 0 waits for finger up and mode 1 for finger down. Mode 2 uses the
// finger-down capture mode with the navigation detection set, when that set is enabled.
int waitForFingerDown(vorantis_device_t* device, uint32_t mode) {
  if (device == nullptr) return FP_TA_ERR_BAD_ARGUMENT;
  // Cleared so that a skip_setup of 1 left over from a capture does not carry into detection.
  vorantis_driver_set_skip_setup(0);
  uint32_t capture_mode = mode == 0 ? kModeFingerUp : kModeFingerDown;
  if (finger_wait_flag() && mode == 1 && vorantis_chip_prearms(device->hw_id, device->revision)) {
    capture_mode = kModeFingerDownPreArm;
  }
  if (fp_config != nullptr) {
    // The navigation set wins only for mode 2 with it enabled; otherwise the finger set is written
    // if enabled. With neither enabled, no detection set is written.
    if (mode == 2 && fp_config->nav_detect.enable != 0) {
      write_detection(fp_config->nav_detect);
    } else if (fp_config->finger_detect.enable != 0) {
      write_detection(fp_config->finger_detect);
    }
  }
  const vorantis_chip_kind kind = vorantis_device_kind(device);
  // Runs after the detection set, so DC-level kinds finish on setting slot 0 with gains 2 and 10
  // for sampling.
  if (vorantis_kind_detects_by_dc_level(kind)) write_detect_sampling(kind);
  vorantis_driver_set_capture_mode(capture_mode);
  uint8_t reply[4];
  return vorantis_driver_read(reply, sizeof reply) == 4 ? 0 : FP_TA_ERR_INTERRUPTED;
}

// Returns the driver's error unchanged. Otherwise it returns the number of set bits among the low
// 12 of the zone map. For example, 0x0A05 has bits 0, 2, 9 and 11 set, giving 4; bits 12 to 15
// never count.
int vorantis_device_check_finger(vorantis_device_t* device) {
  (void)device;
  uint16_t map = 0;
  int rc = vorantis_check_finger_present_status(&map);
  if (rc != 0) return rc;
  return __builtin_popcount(map & 0x0FFFu);
}

// Every write runs even after a failure, and the first non-zero code is returned. The frame count
// is fixed at 1 and the settings go to slot 0.
int vorantis_set_frame_setting(vorantis_device_t* device, uint32_t gain_a, uint32_t gain_b, uint32_t pixel_control,
                               uint32_t aux) {
  (void)device;
  int rc = vorantis_driver_set_frame_count(1);
  rc = first_error(rc, vorantis_driver_set_setting_index(0));
  rc = first_error(rc, vorantis_driver_set_gain_a(gain_a));
  rc = first_error(rc, vorantis_driver_set_gain_b(gain_b));
  rc = first_error(rc, vorantis_driver_set_aux(aux));
  return first_error(rc, vorantis_driver_set_pixel_ctl(pixel_control));
}

// Columns are counted in units of 8 pixels, which is how vorantis_capture derives the frame width.
int vorantis_set_capture_window(vorantis_device_t* device, uint32_t first_row, uint32_t rows,
                                uint32_t first_column_unit, uint32_t column_units) {
  (void)device;
  int rc = vorantis_driver_set_win_row(first_row);
  rc = first_error(rc, vorantis_driver_set_win_rows(rows));
  rc = first_error(rc, vorantis_driver_set_win_col(first_column_unit));
  return first_error(rc, vorantis_driver_set_win_cols(column_units));
}

// Writes the mode, frame setting and window with their codes ignored, then reads up to capacity
// bytes into frame->pixels. A negative read is returned; any other count is accepted. Width is
// column_units * 8 cut to 16 bits, so 20 units give 160.
int vorantis_capture(vorantis_device_t* device, vorantis_frame_t* frame, uint32_t capture_mode, uint32_t first_row,
                     uint32_t rows, uint32_t first_column_unit, uint32_t column_units, uint32_t gain_a,
                     uint32_t gain_b, uint32_t pixel_control, uint32_t aux) {
  if (device == nullptr || frame == nullptr || frame->pixels == nullptr) return FP_TA_ERR_BAD_ARGUMENT;
  vorantis_driver_set_capture_mode(capture_mode);
  vorantis_set_frame_setting(device, gain_a, gain_b, pixel_control, aux);
  vorantis_set_capture_window(device, first_row, rows, first_column_unit, column_units);
  // Checked only after the registers are written, so even this failure leaves the new mode and
  // window on the chip.
  if (frame->capacity < 0) return FP_TA_ERR_NO_FRAME_BUFFER;
  int rc = vorantis_driver_read(frame->pixels, static_cast<uint32_t>(frame->capacity));
  if (rc < 0) return rc;
  frame->width = static_cast<uint16_t>(column_units * 8);
  frame->height = static_cast<uint16_t>(rows);
  frame->resolution = device->geometry.resolution;
  frame->bits_per_pixel = device->geometry.bits_per_pixel;
  frame->planes = device->geometry.planes;
  frame->reserved = device->geometry.reserved;
  frame->count = 1;
  return 0;
}

// Writes the calibration's gain, offset and pixel control to slot 0. On DC-level kinds,
// pixel_ctl_offset becomes the DC level and sample16 picks the sample width, which is mirrored
// into device->config[0] as 16 or 8.
void vorantis_apply_cac_settings(vorantis_device_t* device, const cac_settings_t* s) {
  if (device == nullptr || s == nullptr) return;
  vorantis_driver_set_setting_index(0);
  vorantis_driver_set_gain_a(s->gain_index);
  vorantis_driver_set_gain_b(s->offset);
  vorantis_driver_set_pixel_ctl(s->pixel_ctl_word);
  const vorantis_chip_kind kind = vorantis_device_kind(device);
  const bool dc_kind = vorantis_kind_detects_by_dc_level(kind);
  if (dc_kind) {
    vorantis_driver_set_dc_select(1);
    vorantis_driver_set_dc_level(static_cast<uint32_t>(s->pixel_ctl_offset));
    vorantis_driver_set_a0_bit0(0);
    vorantis_driver_set_a0_word(0);
    if (kind == vorantis_chip_kind::vorantis64_3) vorantis_driver_set_a0_sel(2);
  }
  // Written as frame_count less one: a frame_count of 1 writes 0, and 0 wraps to 255 in the
  // uint8_t cast.
  vorantis_driver_set_a4_count(static_cast<uint8_t>(s->frame_count - 1));
  vorantis_driver_set_ac_mode(s->mode);
  if (dc_kind) {
    vorantis_driver_set_sample16(s->sample16);
    if (device->config != nullptr) device->config[0] = s->sample16 != 0 ? 16 : 8;
  }
}

// First fills the side columns of each inner row from that row's first and last inner pixel. Then
// it copies whole top and bottom rows from the first and last inner row, already widened. Each
// corner therefore takes the value of its nearest inner corner pixel.
int vorantis_replicate_border(uint8_t* image, uint32_t width, uint32_t height, uint32_t border,
                              uint32_t sample_size) {
  if (image == nullptr || (sample_size != 1 && sample_size != 2)) return FP_TA_ERR_BAD_ARGUMENT;
  // For example, width 10 with border 5 gives 2 * 5 >= 10 and is rejected.
  if (2 * border >= width || 2 * border >= height) return FP_TA_ERR_BAD_ARGUMENT;  // no inner pixel to copy
  const size_t row_bytes = static_cast<size_t>(width) * sample_size;
  for (uint32_t y = border; y < height - border; ++y) {
    uint8_t* row = image + y * row_bytes;
    for (uint32_t x = 0; x < border; ++x) {
      memcpy(row + x * sample_size, row + border * sample_size, sample_size);
      memcpy(row + (width - 1 - x) * sample_size, row + (width - 1 - border) * sample_size, sample_size);
    }
  }
  for (uint32_t y = 0; y < border; ++y) {
    memcpy(image + y * row_bytes, image + border * row_bytes, row_bytes);
    memcpy(image + (height - 1 - y) * row_bytes, image + (height - 1 - border) * row_bytes, row_bytes);
  }
  return 0;
}

// Reads each 2-byte sample most significant byte first and shifts it left by shift modulo 16. The
// result is stored back in the host's byte order, and bits pushed past 16 are lost. With shift 2,
// bytes 0x01 0x23 give 0x0123, then 0x048C. The buffer must hold 2 * width * height bytes.
int vorantis_swap_samples(uint8_t* frame, uint32_t width, uint32_t height, uint32_t shift) {
  if (frame == nullptr) return FP_TA_ERR_BAD_ARGUMENT;
  size_t n = static_cast<size_t>(width) * height;
  for (size_t i = 0; i < n; ++i) {
    uint16_t v = static_cast<uint16_t>(frame[2 * i] << 8 | frame[2 * i + 1]);  // most significant byte first
    v = static_cast<uint16_t>(v << (shift & 15));
    memcpy(frame + 2 * i, &v, 2);
  }
  return 0;
}

// Clamps each byte to 10..237 and stretches that span to 0..255, truncating. For example, 123
// gives q = 113 / 227 ≈ 0.4978, times 255 ≈ 126.94, stored as 126.
int vorantis_contrast_map(uint8_t* image, uint32_t width, uint32_t height) {
  if (image == nullptr) return FP_TA_ERR_BAD_ARGUMENT;
  size_t n = static_cast<size_t>(width) * height;
  for (size_t i = 0; i < n; ++i) {
    uint8_t v = image[i];
    v = v < 10 ? 10 : (v > 237 ? 237 : v);
    image[i] = v;
    // The quotient in single, the product in double precision: 10 -> 0, 237 -> 255.
    float q = static_cast<float>(v - 10) / 227.0f;
    image[i] = static_cast<uint8_t>(static_cast<double>(q) * 255.0);
  }
  return 0;
}

namespace {

// Packs offset (5 bits), gain_index (4), pixel_ctl_word (5) and pixel_ctl_offset (9) into bits
// 0-4, 5-8, 9-13 and 14-22 of c. It splits them into three bytes, cutting the top byte to 7 bits,
// then adds an XOR check byte and two fixed bytes. For example, offset 3, gain 2, word 1 and
// offset 0 give c = 0x243, so t = 43 02 00 57 10 06.
void stamp_bytes(const cac_settings_t* s, uint8_t t[6]) {
  uint32_t c = (s->offset & 0x1Fu) | (s->gain_index & 0x0Fu) << 5 | (s->pixel_ctl_word & 0x1Fu) << 9 |
               (static_cast<uint32_t>(s->pixel_ctl_offset) & 0x1FFu) << 14;
  t[0] = static_cast<uint8_t>(c);
  t[1] = static_cast<uint8_t>(c >> 8);
  t[2] = static_cast<uint8_t>((c >> 16) & 0x7F);
  t[3] = static_cast<uint8_t>(t[0] ^ t[1] ^ t[2] ^ 0x16);
  t[4] = 0x10;
  t[5] = 0x06;
}

}  // namespace

// Hides the 6 stamp bytes in the least significant bit of the first 48 samples, byte 0 first and
// each byte's bit 0 first. With wide set, only every other byte is touched.
int vorantis_embed_settings(uint8_t* image, const cac_settings_t* settings, uint32_t wide) {
  if (image == nullptr || settings == nullptr) return FP_TA_ERR_BAD_ARGUMENT;
  uint8_t t[6];
  stamp_bytes(settings, t);
  const size_t step = wide != 0 ? 2 : 1;  // 16-bit samples: their low (first) byte
  for (uint32_t p = 0; p < kStampPixels; ++p) {
    // For example, p = 13 takes bit 5 of t[1].
    uint8_t bit = (t[p / 8] >> (p % 8)) & 1;
    uint8_t& b = image[p * step];
    b = static_cast<uint8_t>((b & 0xFE) | bit);
  }
  return 0;
}

// Creates the calibration context on first use and applies its settings. It then captures the full
// image into device->frame and post-processes it there. Next it checks that a finger still covers
// some zone, and only then copies into the caller's frame. Every failure goes through
// fail_capture, which clears skip_setup.
int captureSingleFrame(vorantis_device_t* device, vorantis_frame_t* frame) {
  if (device == nullptr || frame == nullptr || frame->pixels == nullptr || device->frame.pixels == nullptr) {
    return fail_capture(FP_TA_ERR_BAD_ARGUMENT);
  }
  vorantis_driver_set_skip_setup(0);
  // A failed cac_init leaves g_cac null, so the next call tries again.
  if (g_cac == nullptr) {
    g_cac = cac_init(device->cac_geometry, device->hw_id, device->revision, device->zone_mask, device->cac_param,
                     device->all_zones, device->cac_config, 1);
    if (g_cac == nullptr) {
      VORANTIS_DEVLOG("[Obin]----step 1 captureSingleFrame failed: cac_init\\n");
      return fail_capture(FP_TA_ERR_OUT_OF_MEMORY);
    }
  }
  // The capture keeps the registers set up here.
  vorantis_driver_set_skip_setup(1);
  cac_settings_t s;
  cac_get_settings(g_cac, &s);
  vorantis_apply_cac_settings(device, &s);

  vorantis_frame_t* own = &device->frame;
  const uint32_t width = device->geometry.width;
  const uint32_t height = device->geometry.height;
  // Full sensor window: rows 0 to height and width / 8 column units. Pixel control gets bits 8-11
  // set, and gain_range is written as the aux setting.
  int rc = vorantis_capture(device, own, kModeImage, 0, height, 0, width / 8, s.gain_index, s.offset,
                            s.pixel_ctl_word | 0x0F00u, s.gain_range);
  if (rc != 0) {
    VORANTIS_DEVLOG("[Obin]----vorantis_capture error.\\n");
    return fail_capture(rc);
  }
  const bool wide = s.sample16 != 0;
  // Only vorantis64_3 16-bit samples are reordered and shifted left by 2.
  if (wide && vorantis_device_kind(device) == vorantis_chip_kind::vorantis64_3) {
    vorantis_swap_samples(own->pixels, width, height, 2);
  }
  // The frame says what it holds before the calibration reads it.
  own->bits_per_pixel = wide ? 16 : 8;
  // A calibration that could not run for want of memory would leave the
  // next captures on stale settings unnoticed: the capture fails instead.
  if (!(finger_wait_flag() && vorantis_chip_prearms(device->hw_id, device->revision)) &&
      cac_update_from_capture(g_cac, own) == FP_TA_ERR_OUT_OF_MEMORY) {
    return fail_capture(FP_TA_ERR_OUT_OF_MEMORY);
  }
  // A capture the map could not flatten for want of memory is not handed on.
  if (mark_map_flag() && g_flattener != nullptr && g_flattener(g_cac, own) == FP_TA_ERR_OUT_OF_MEMORY) {
    return fail_capture(FP_TA_ERR_OUT_OF_MEMORY);
  }
  // cac_map_16bit writes its output over the same pixels it reads.
  if (wide) {
    cac_map_16bit(g_cac, reinterpret_cast<const uint16_t*>(own->pixels), own->pixels, height, width);
  }
  // config[0] goes back to 8 whichever sample width was captured.
  if (device->config != nullptr) device->config[0] = 8;
  if (vorantis_chip_kind_of(device->type_copy) == vorantis_chip_kind::vorantis88_3) {
    vorantis_contrast_map(own->pixels, width, height);
  }
  // Always stamped with wide 0, one byte per sample.
  vorantis_embed_settings(own->pixels, &s, 0);
  vorantis_driver_set_skip_setup(0);

  uint16_t map = 0;
  rc = vorantis_check_finger_present_status(&map);
  // An empty zone map fails with -151; a driver error is passed on as is.
  if (rc != 0 || map == 0) {
    VORANTIS_DEVLOG("[Obin]----step 3 captureSingleFrame failed: vorantis_check_finger_present_status");
    return fail_capture(rc != 0 ? rc : -151);
  }

  // The image and what follows it in the own buffer, as far as the caller's
  // buffer reaches; it must at least hold the image.
  const uint32_t image_bytes = width * height;
  if (frame->capacity < 0 || static_cast<uint32_t>(frame->capacity) < image_bytes) {
    return fail_capture(FP_TA_ERR_BAD_ARGUMENT);
  }
  // Copies up to twice the image size, limited by both capacities. For example, a 160 x 160 image
  // (25600 bytes) into a 30000-byte caller buffer copies 30000 bytes when own->capacity reaches
  // that far.
  uint32_t copy = 2 * image_bytes;
  if (copy > static_cast<uint32_t>(frame->capacity)) copy = static_cast<uint32_t>(frame->capacity);
  if (copy > static_cast<uint32_t>(own->capacity)) copy = static_cast<uint32_t>(own->capacity);
  memcpy(frame->pixels, own->pixels, copy);
  frame->width = own->width;
  frame->height = own->height;
  frame->resolution = own->resolution;
  frame->bits_per_pixel = own->bits_per_pixel;
  frame->planes = own->planes;
  frame->reserved = own->reserved;
  frame->count = 1;
  return 0;
}
