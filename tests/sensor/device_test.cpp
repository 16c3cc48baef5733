// The sensor device layer over the board's chips: identification through the
// device table, defaults and buffers, open, properties; finger detection
// arming, the capture with its settings stamp, and calibration on board
// frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fp_sensormodule.h"
#include "fp_ta_config.h"
#include "fp_ta_platform.h"
#include "module_fixture.h"
#include "sim/fp_sim.h"
#include "tee/spi.h"
#include "test_support.h"
#include "vorantis_chip.h"
#include "vorantis_spi.h"
#include "vorantisdevice.h"
#include "vorantisdriver.h"

namespace fp::test {
namespace {

// The settings stamp read back from the least significant bits of the first
// 48 pixels: the 23-bit code, or -1 when its check bytes do not hold.
int read_stamp(const uint8_t* image, uint32_t* code) {
  uint8_t t[6] = {};
  for (int p = 0; p < 48; ++p) t[p / 8] = static_cast<uint8_t>(t[p / 8] | (image[p] & 1) << (p % 8));
  if (t[3] != (t[0] ^ t[1] ^ t[2] ^ 0x16) || t[4] != 0x10 || t[5] != 0x06) return -1;
  *code = t[0] | static_cast<uint32_t>(t[1]) << 8 | static_cast<uint32_t>(t[2]) << 16;
  return 0;
}

using Device = ModuleTest;

TEST_F(Device, IdentifiesTheTableChips) {
  struct {
    uint16_t hw_id;
    uint32_t type;
    uint16_t width, height;
    uint16_t nav[5];
  } chips[] = {
      {0x0415, 6, 88, 112, {10, 6, 8, 44, 56}},
      {0x0423, 8, 64, 150, {10, 6, 8, 32, 75}},
      {0x0422, 9, 56, 64, {10, 6, 8, 28, 32}},
      {0x0434, 4, 56, 192, {24, 4, 8, 80, 80}},
  };
  for (const auto& c : chips) {
    open(c.hw_id, 0x31);
    EXPECT_EQ(c.hw_id, info_.hw_id);
    EXPECT_EQ(0x31u, info_.revision);
    EXPECT_EQ(c.type, device_->type);
    EXPECT_EQ(c.type, device_->type_copy);
    vorantis_dimensions_t d = vorantis_device_get_dimensions(device_);
    EXPECT_EQ(c.width, d.geometry.width);
    EXPECT_EQ(c.height, d.geometry.height);
    EXPECT_EQ(508, d.geometry.resolution);
    EXPECT_EQ(8, d.geometry.bits_per_pixel);
    EXPECT_EQ(1u, d.count);
    EXPECT_EQ(0, memcmp(c.nav, device_->nav_params, sizeof c.nav)) << std::hex << c.hw_id;
    for (const vorantis_frame_t& nav : device_->nav_frame) {
      EXPECT_EQ(c.width * c.height / 4, nav.capacity);
      ASSERT_NE(nullptr, nav.pixels);
    }
    // Both frames hold two bytes per pixel, also for 8-bit sensors.
    EXPECT_EQ(c.width * c.height * 2, info_.raw.capacity);
    EXPECT_EQ(c.width * c.height * 2, info_.working.capacity);
    EXPECT_EQ(c.width, info_.working.width);
    EXPECT_EQ(1, info_.working.count);
    // The chip sleeps deeply after identification.
    EXPECT_EQ(FP_SIM_DEEP_SLEEP, fp_sim_power_state());
  }
}

TEST_F(Device, RefusesChipsOutsideTheTable) {
  struct {
    uint16_t hw_id;
    int identify;
  } chips[] = {{0x0436, -2}, {0x1234, -5}};
  for (const auto& c : chips) {
    install(c.hw_id, 0x31);
    vorantis_device_t d{};
    EXPECT_EQ(c.identify, vorantis_device_identify(&d)) << std::hex << c.hw_id;
    int32_t before = fp_ta_malloc_count();
    tee_log_clear();
    EXPECT_EQ(-12, fp_module_info_init(&info_));
    EXPECT_EQ(nullptr, fp_sensormodule_device());
    EXPECT_EQ(before, fp_ta_malloc_count());
    EXPECT_EQ(2u, logged("[pirnel]----module_open failed because of checking hwid error:"));
  }
}

TEST_F(Device, Properties) {
  open(0x0415, 0x31);
  struct {
    uint32_t id, value;
    int result;
  } cases[] = {
      {0, 0xFFF, 0xFFF}, {0, 0x0F0, 0x0F0}, {1, 7, 7},   {2, 1, 0},   {5, 1, 0},   {6, 1, 0}, {7, 1, 0},
      {4, 3, 0},         {4, 6, 0},         {4, 7, -22}, {4, 2, -22}, {9, 0, -25}, {10, 0, 8}, {11, 0, -25},
      {8, 0, 0},  // no calibration context yet
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, vorantis_device_set_property(device_, c.id, c.value)) << c.id << " " << c.value;
    if (c.id == 0) {
      EXPECT_EQ(c.value == 0xFFF ? 1u : 0u, device_->all_zones);
    }
  }
  EXPECT_EQ(6u, device_->capture_select);  // 7 and 2 left it alone
  EXPECT_EQ(0x0F0u, device_->zone_mask);
  EXPECT_EQ(7u, device_->cac_param);
  // Property 3 is the chip's self test.
  EXPECT_EQ(0, vorantis_device_set_property(device_, 3, 0));
  fp_sim_fault_bad_reset(0x1C);
  EXPECT_EQ(255, vorantis_device_set_property(device_, 3, 0));
  fp_sim_fault_clear_all();
}

TEST_F(Device, OpenBuildsTheGeometryOnceAndTakesTheConfiguration) {
  open(0x0415, 0x31);
  cac_geometry_t* first = device_->cac_geometry;
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(88u, first->window[0]);
  EXPECT_EQ(0, vorantis_device_open(device_));
  EXPECT_EQ(first, device_->cac_geometry);
  EXPECT_EQ(200u, device_->cac_timeout_ms);  // presence 0x3FC: word 1
  EXPECT_EQ(0u, device_->cac_word);          // word 6
  fp_config->device_word[0] = 500;
  fp_config->device_word[5] = 9;
  EXPECT_EQ(0, vorantis_device_open(device_));
  EXPECT_EQ(500u, device_->cac_timeout_ms);
  EXPECT_EQ(9u, device_->cac_word);
  fp_config->device_presence = 0;
  fp_config->device_word[0] = 700;
  EXPECT_EQ(0, vorantis_device_open(device_));
  EXPECT_EQ(500u, device_->cac_timeout_ms);
}

TEST_F(Device, ArmsDetectionPerMode) {
  struct {
    const char* what;
    uint16_t hw_id;
    uint8_t revision;
    uint32_t mode;
    bool wait_flag;
    bool nav_enable;
    uint32_t capture_mode;
    uint8_t threshold;
  } cases[] = {
      {"finger up", 0x0415, 0x31, 0, false, true, 8, 240},
      {"finger down", 0x0415, 0x31, 1, false, true, 7, 240},
      {"navigation", 0x0415, 0x31, 2, false, true, 7, 96},
      {"navigation, its set off", 0x0415, 0x31, 2, false, false, 7, 240},
      {"pre-arm from revision 0x30", 0x0415, 0x30, 1, true, true, 12, 240},
      {"no pre-arm before 0x30", 0x0415, 0x2F, 1, true, true, 7, 240},
      {"pre-arm only for finger down", 0x0415, 0x30, 0, true, true, 8, 240},
      {"type 8", 0x0423, 5, 1, false, true, 7, 240},
      {"type 9", 0x0422, 5, 1, false, true, 7, 240},
  };
  for (const auto& c : cases) {
    open(c.hw_id, c.revision);
    fp_config->finger_wait_flag = c.wait_flag ? 1 : 0;
    fp_config->nav_detect.enable = c.nav_enable ? 1 : 0;
    EXPECT_EQ(0, fp_sensormodule_waitForFingerDown(c.mode)) << c.what;
    const vorantis_setup_t& setup = vorantis_chip_state()->setup;
    EXPECT_EQ(c.capture_mode, setup.capture_mode) << c.what;
    EXPECT_EQ(c.threshold, setup.detect_threshold) << c.what;
    EXPECT_EQ(10, setup.gain_a[3]) << c.what;
    EXPECT_EQ(11, setup.gain_b[3]) << c.what;
    if (c.mode != 0) {
      EXPECT_TRUE(fp_sim_detect_armed()) << c.what;
    }
    if (c.hw_id == 0x0423 || c.hw_id == 0x0422) {
      // Detection samples with 8 bits and one frame, then image setting 0.
      EXPECT_EQ(0, setup.sample16) << c.what;
      EXPECT_EQ(1, setup.a4_count) << c.what;
      EXPECT_EQ(0, setup.a0_sel) << c.what;
      EXPECT_EQ(2, setup.gain_a[0]) << c.what;
      EXPECT_EQ(10, setup.gain_b[0]) << c.what;
      EXPECT_EQ(c.hw_id == 0x0423 ? 0 : 1, setup.dc_select) << c.what;
      EXPECT_EQ(c.hw_id == 0x0423 ? 3 : 9, setup.ac_mode) << c.what;
    }
    if (c.hw_id == 0x0423) {
      EXPECT_EQ(450, setup.dc_level);
    }
  }
}

TEST_F(Device, ArmInterruptCapture) {
  for (uint16_t hw_id : {0x0415, 0x0423, 0x0422}) {
    open(hw_id, 5);
    ASSERT_EQ(0, fp_sensormodule_waitForFingerDown(1));
    vorantis_spi_clk_disable();
    EXPECT_EQ(0, fp_sim_irq_level()) << std::hex << hw_id;
    place();
    EXPECT_EQ(1, fp_sim_irq_level()) << std::hex << hw_id;
    EXPECT_EQ(12, fp_sensormodule_checkFingerPresent()) << std::hex << hw_id;
    // The interrupt's finger is captured: the frame follows it.
    ASSERT_EQ(0, capture()) << std::hex << hw_id;
    const size_t n = static_cast<size_t>(device_->geometry.width) * device_->geometry.height;
    std::vector<double> scene(n);
    ASSERT_EQ(n, fp_sim_scene_intensity(scene.data(), n));
    EXPECT_LT(correlation(std::vector<double>(info_.raw.pixels, info_.raw.pixels + n), scene), -0.9)
        << std::hex << hw_id;
    fp_sim_lift_finger();
    EXPECT_EQ(0, fp_sensormodule_checkFingerPresent()) << std::hex << hw_id;
  }
  // Arming that does not deliver its four bytes is -4.
  open(0x0415, 0x31);
  tee_spi_fail_transfer(1, 1000, -7);
  EXPECT_EQ(-4, fp_sensormodule_waitForFingerDown(1));
  EXPECT_EQ(1u, logged("interrupted during sensor_device.waitForFingerDown"));
  tee_spi_reset();
}

// The value last written to a register before the capture command (0x30) of
// the transcript, in wire order.
std::vector<uint8_t> last_write(const std::vector<std::string>& lines, uint8_t address) {
  char prefix[8];
  snprintf(prefix, sizeof prefix, "%02X ", address);
  auto capture = std::find(lines.begin(), lines.end(), std::string("30"));
  for (auto it = std::make_reverse_iterator(capture); it != lines.rend(); ++it) {
    if (it->rfind(prefix, 0) != 0 || it->find('/') != std::string::npos) continue;
    std::vector<uint8_t> bytes;
    for (size_t p = 3; p + 1 < it->size() + 1; p += 3) bytes.push_back(std::stoi(it->substr(p, 2), nullptr, 16));
    return bytes;
  }
  return {};
}

TEST_F(Device, CaptureCarriesTheSettingsItWasTakenWith) {
  for (uint16_t hw_id : {0x0415, 0x0423, 0x0422}) {
    open(hw_id, 5);
    place();
    for (int k = 0; k < 3; ++k) {
      clear_transcript();
      ASSERT_EQ(0, capture()) << std::hex << hw_id;
      std::vector<std::string> lines = transcript();
      uint32_t code = 0;
      ASSERT_EQ(0, read_stamp(info_.raw.pixels, &code)) << std::hex << hw_id;
      std::vector<uint8_t> gain = last_write(lines, 0x94);    // offset, gain index
      std::vector<uint8_t> pixel = last_write(lines, 0xB0);   // pixel-control word
      ASSERT_EQ(2u, gain.size());
      ASSERT_EQ(2u, pixel.size());
      EXPECT_EQ(gain[0] & 0x1Fu, code & 0x1F) << std::hex << hw_id;
      EXPECT_EQ(gain[1] & 0x0Fu, (code >> 5) & 0x0F) << std::hex << hw_id;
      EXPECT_EQ(pixel[1] & 0x1Fu, (code >> 9) & 0x1F) << std::hex << hw_id;
      uint32_t pixel_offset = 0;
      if (hw_id != 0x0415) {
        std::vector<uint8_t> dc = last_write(lines, 0xDC);
        ASSERT_EQ(7u, dc.size());
        EXPECT_EQ(0x91, dc[2]);
        pixel_offset = (dc[0] << 8 | dc[1]) & 0x1FF;
      }
      EXPECT_EQ(pixel_offset, (code >> 14) & 0x1FF) << std::hex << hw_id;
      EXPECT_EQ(8, info_.raw.bits_per_pixel);
      EXPECT_EQ(device_->geometry.width, info_.raw.width);
    }
  }
}

TEST_F(Device, NoFingerAfterTheCaptureIsMinus151) {
  open(0x0415, 0x31);
  uint32_t frames = fp_sim_frames_captured();
  EXPECT_EQ(-151, capture());
  EXPECT_EQ(frames + 1, fp_sim_frames_captured());  // the frame was read
  EXPECT_NE(nullptr, vorantis_device_cac());
  EXPECT_EQ(1u, logged("[Obin]----step 3 captureSingleFrame failed: vorantis_check_finger_present_status"));
  EXPECT_EQ(1u, logged("captureSingleFrame failed with error -151"));
  EXPECT_EQ(1u, logged("sensor_device.captureImage failed with error -151"));
  EXPECT_EQ(0, vorantis_chip_state()->setup.skip_setup);
  // A read-out error passes up the driver's code.
  place();
  fp_sim_fault_readout_error(1);
  EXPECT_EQ(-5, capture());
  EXPECT_EQ(1u, logged("[Obin]----vorantis_capture error.\\n"));
}

TEST_F(Device, CalibrationConvergesWithinThreeCaptures) {
  // The target: the finger's darkest pixels at raw 17, its range over 190
  // grey levels (a little less where the gain steps fall short). The 112 x 88
  // sensor's frames are then spread by the contrast mapping (raw 10 -> 0,
  // 237 -> 255).
  for (uint16_t hw_id : {0x0415, 0x0423, 0x0422}) {
    auto delivered = [&](double raw) {
      return hw_id == 0x0415 ? std::trunc((std::clamp(raw, 10.0, 237.0) - 10) / 227 * 255) : raw;
    };
    for (uint32_t seed : {42u, 7u, 1234u}) {
      open(hw_id, 5);
      place(seed);
      std::vector<double> scene(device_->geometry.width * device_->geometry.height);
      ASSERT_EQ(scene.size(), fp_sim_scene_intensity(scene.data(), scene.size()));
      for (int k = 0; k < 3; ++k) ASSERT_EQ(0, capture());
      std::vector<int> finger;
      for (size_t i = 48; i < scene.size(); ++i) {
        if (scene[i] > 5.0) finger.push_back(info_.raw.pixels[i]);
      }
      ASSERT_GT(finger.size(), scene.size() / 2);
      std::sort(finger.begin(), finger.end());
      const size_t n = finger.size();
      // Neither end saturates, and the 99 % window sits on the target.
      EXPECT_LT(std::count(finger.begin(), finger.end(), 0), static_cast<long>(n / 100))
          << std::hex << hw_id << std::dec << " seed " << seed;
      EXPECT_LT(std::count(finger.begin(), finger.end(), 255), static_cast<long>(n / 100))
          << std::hex << hw_id << std::dec << " seed " << seed;
      int low = finger[n / 200];
      int high = finger[n - 1 - n / 200];
      EXPECT_NEAR(delivered(17), low, 12) << std::hex << hw_id << std::dec << " seed " << seed;
      EXPECT_GE(high, delivered(17 + 140)) << std::hex << hw_id << std::dec << " seed " << seed;
      EXPECT_LE(high, delivered(17 + 200)) << std::hex << hw_id << std::dec << " seed " << seed;
    }
  }
}

TEST_F(Device, SixteenBitCapturesDeliverOneBytePerPixel) {
  // The 150 x 64 sensor sends 14-bit samples most significant byte first,
  // the 64 x 56 one full 16-bit samples least significant byte first; both
  // arrive as bytes that follow the finger, with the header telling how the
  // frame was taken.
  for (uint16_t hw_id : {0x0423, 0x0422}) {
    open(hw_id, 5);
    place();
    ASSERT_EQ(0, capture()) << std::hex << hw_id;
    vorantis_device_cac()->working.sample16 = 1;
    ASSERT_EQ(0, capture()) << std::hex << hw_id;
    EXPECT_EQ(1, vorantis_chip_state()->setup.sample16) << std::hex << hw_id;
    EXPECT_EQ(16, info_.raw.bits_per_pixel) << std::hex << hw_id;
    EXPECT_EQ(8, device_->config[0]) << std::hex << hw_id;
    const size_t n = static_cast<size_t>(device_->geometry.width) * device_->geometry.height;
    std::vector<double> scene(n);
    ASSERT_EQ(n, fp_sim_scene_intensity(scene.data(), n));
    std::vector<double> image(info_.raw.pixels, info_.raw.pixels + n);
    EXPECT_LT(correlation(image, scene), -0.9) << std::hex << hw_id;
    auto [lo, hi] = std::minmax_element(image.begin() + 48, image.end());
    EXPECT_GT(*hi - *lo, 200) << std::hex << hw_id;  // spread over the grey range
    uint32_t code = 0;
    EXPECT_EQ(0, read_stamp(info_.raw.pixels, &code)) << std::hex << hw_id;
  }
}

TEST_F(Device, PreArmedChipsDoNotRecalibrate) {
  // With the finger-wait flag the 112 x 88 chip from revision 0x30 on
  // calibrates itself while the finger rests; the frames leave the
  // calibration alone. Earlier revisions and a clear flag update it.
  struct {
    uint8_t revision;
    bool wait_flag;
    bool updates;
  } cases[] = {{0x30, true, false}, {0x2F, true, true}, {0x30, false, true}};
  for (const auto& c : cases) {
    open(0x0415, c.revision);
    fp_config->finger_wait_flag = c.wait_flag ? 1 : 0;
    place();
    ASSERT_EQ(0, capture());
    EXPECT_EQ(c.updates ? 1u : 0u, vorantis_device_cac()->update_count) << std::hex << int(c.revision);
  }
}

TEST_F(Device, CaptureCopiesNoMoreThanTheCallersFrameHolds) {
  // The caller's frame normally holds two bytes per pixel; one that holds
  // just the image gets the image and nothing past it, a smaller one is
  // refused. The buffers have exactly their sizes: the sanitizers see any
  // write past them.
  open(0x0415, 0x31);
  place();
  const size_t n = static_cast<size_t>(device_->geometry.width) * device_->geometry.height;
  for (size_t size : {n, n - 1}) {
    std::vector<uint8_t> pixels(size, 0xEE);
    vorantis_frame_t frame{};
    frame.pixels = pixels.data();
    frame.capacity = static_cast<int32_t>(size);
    int rc = captureSingleFrame(device_, &frame);
    if (size == n) {
      ASSERT_EQ(0, rc);
      EXPECT_EQ(0, memcmp(pixels.data(), device_->frame.pixels, n));
      EXPECT_EQ(device_->geometry.width, frame.width);
      EXPECT_EQ(device_->geometry.height, frame.height);
    } else {
      EXPECT_EQ(-22, rc);
      EXPECT_EQ(static_cast<long>(size), std::count(pixels.begin(), pixels.end(), 0xEE));
    }
  }
}

TEST_F(Device, ReadFrameStopsAtTheNavigationSize) {
  // A 16-bit frame holds eight times what the read asks for; the rest of the
  // own buffer stays untouched.
  open(0x0423, 5);
  place();
  vorantis_driver_set_sample16(1);
  vorantis_driver_set_skip_setup(1);
  vorantis_driver_set_capture_mode(10);
  vorantis_driver_set_frame_count(1);
  const uint32_t want = static_cast<uint32_t>(device_->nav_frame[0].capacity);
  ASSERT_EQ(64u * 150u / 4u, want);
  memset(device_->frame.pixels, 0xEE, static_cast<size_t>(device_->frame.capacity));
  ASSERT_EQ(0, vorantis_device_read_frame(device_));
  EXPECT_NE(std::count(device_->frame.pixels, device_->frame.pixels + want, 0xEE), static_cast<long>(want));
  EXPECT_EQ(std::count(device_->frame.pixels + want, device_->frame.pixels + device_->frame.capacity, 0xEE),
            device_->frame.capacity - static_cast<long>(want));
  vorantis_driver_set_sample16(0);
  vorantis_driver_set_skip_setup(0);
}

TEST(DeviceImage, ContrastMappingOfThe88Sensor) {
  uint8_t px[] = {5, 10, 123, 237, 240, 0, 255};
  ASSERT_EQ(0, vorantis_contrast_map(px, 7, 1));
  const uint8_t want[] = {0, 0, 126, 255, 255, 0, 255};
  EXPECT_EQ(0, memcmp(want, px, sizeof want));
}

TEST(DeviceImage, SettingsStamp) {
  cac_settings_t s{};
  s.gain_index = 3;
  s.offset = 10;
  s.pixel_ctl_word = 0x0014;
  std::vector<uint8_t> img(64, 0x80);
  img[1] = 0x7E;
  ASSERT_EQ(0, vorantis_embed_settings(img.data(), &s, 0));
  const uint8_t t[6] = {0x6A, 0x28, 0x00, 0x54, 0x10, 0x06};
  for (int p = 0; p < 48; ++p) EXPECT_EQ((t[p / 8] >> (p % 8)) & 1, img[p] & 1) << p;
  EXPECT_EQ(0x80, img[0]);  // bit 0 of 0x6A is clear
  EXPECT_EQ(0x7F, img[1]);  // bit 1 is set; the other bits stay
  EXPECT_EQ(0x80, img[48]);
  uint32_t code = 0;
  ASSERT_EQ(0, read_stamp(img.data(), &code));
  EXPECT_EQ(0x286Au, code);
  // In 16-bit images the stamp goes into the low byte of each sample.
  std::vector<uint8_t> wide(128, 0);
  ASSERT_EQ(0, vorantis_embed_settings(wide.data(), &s, 1));
  EXPECT_EQ(1, wide[2]);  // sample 1's low byte
  EXPECT_EQ(0, wide[3]);
}

TEST(DeviceImage, BorderAndSampleHelpers) {
  // 4 x 4 with a border of 1: the inner 2 x 2 spreads outwards.
  uint8_t img[16] = {0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 0};
  ASSERT_EQ(0, vorantis_replicate_border(img, 4, 4, 1, 1));
  const uint8_t want[16] = {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4};
  EXPECT_EQ(0, memcmp(want, img, 16));
  EXPECT_EQ(-22, vorantis_replicate_border(img, 4, 4, 2, 1));
  uint8_t samples[4] = {0x12, 0x34, 0x00, 0x01};  // most significant byte first
  ASSERT_EQ(0, vorantis_swap_samples(samples, 2, 1, 2));
  uint16_t v[2];
  memcpy(v, samples, 4);
  EXPECT_EQ(0x48D0, v[0]);
  EXPECT_EQ(0x0004, v[1]);
}

}  // namespace
}  // namespace fp::test
