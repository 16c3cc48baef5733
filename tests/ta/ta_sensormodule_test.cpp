// The sensor module over the board: a calibrated frame of a synthetic finger
// written as an image file and measured from that file, and every allocation
// of module open and capture failed in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fp_sensormodule.h"
#include "fp_ta_config.h"
#include "fp_ta_platform.h"
#include "mark.h"
#include "sensor_fixture.h"
#include "sim/fp_image_file.h"
#include "sim/fp_sim.h"
#include "tee/heap.h"
#include "tee/spi.h"
#include "test_support.h"
#include "vorantisdevice.h"

namespace fp::test {
namespace {

class SensorModule : public SensorTest, public ::testing::WithParamInterface<uint16_t> {
 protected:
  void TearDown() override {
    fp_module_info_deinit(&info_);
    fp_ta_config_deinit();
    mark_deinit();
    SensorTest::TearDown();
  }
  fp_module_info info_{};
};

class SensorModuleWrappers : public SensorTest {
 protected:
  void TearDown() override {
    tee_spi_reset();
    fp_module_info_deinit(&info_);
    fp_ta_config_deinit();
    SensorTest::TearDown();
  }
  fp_module_info info_{};
};

// A binary PGM file read from the format alone: "P5", width, height and the
// largest value as decimal fields separated by white space (comments from '#'
// to the end of a line), one white-space byte, then width x height bytes.
bool read_pgm(const std::vector<uint8_t>& file, uint32_t* width, uint32_t* height, std::vector<uint8_t>* pixels) {
  size_t at = 0;
  std::string fields[4];
  for (std::string& field : fields) {
    for (;;) {
      while (at < file.size() && std::isspace(file[at])) ++at;
      if (at < file.size() && file[at] == '#') {
        while (at < file.size() && file[at] != '\n') ++at;
        continue;
      }
      break;
    }
    while (at < file.size() && !std::isspace(file[at])) field.push_back(static_cast<char>(file[at++]));
  }
  if (fields[0] != "P5" || fields[3] != "255" || at >= file.size()) return false;
  ++at;
  *width = static_cast<uint32_t>(std::stoul(fields[1]));
  *height = static_cast<uint32_t>(std::stoul(fields[2]));
  if (file.size() - at != static_cast<size_t>(*width) * *height) return false;
  pixels->assign(file.begin() + static_cast<long>(at), file.end());
  return true;
}

struct finger_stats {
  double low;       // 1st percentile of the finger's grey levels
  double high;      // 99th percentile
  double contrast;  // mean grey of the valleys minus that of the ridges
  double r;         // correlation of grey level and the scene's intensity
  double clipped;   // share of the finger's pixels at 0 or 255
};

// Measures a frame against the scene the board shows: the finger's pixels
// (scene intensity above the air's), its grey range, and how far its ridges
// (the brightest third of the scene's finger) are darker than its valleys
// (the faintest third).
finger_stats measure(const uint8_t* pixels, const std::vector<double>& scene) {
  std::vector<double> grey;
  std::vector<double> intensity;
  for (size_t i = 48; i < scene.size(); ++i) {  // the first 48 pixels carry the settings stamp
    if (scene[i] <= 5.0) continue;
    grey.push_back(pixels[i]);
    intensity.push_back(scene[i]);
  }
  finger_stats s{};
  if (grey.size() < scene.size() / 2) return s;
  std::vector<double> sorted = grey;
  std::sort(sorted.begin(), sorted.end());
  s.clipped = static_cast<double>(std::count(sorted.begin(), sorted.end(), 0.0) +
                                  std::count(sorted.begin(), sorted.end(), 255.0)) /
              static_cast<double>(sorted.size());
  s.low = sorted[sorted.size() / 100];
  s.high = sorted[sorted.size() - 1 - sorted.size() / 100];
  std::vector<double> by_scene = intensity;
  std::sort(by_scene.begin(), by_scene.end());
  const double faint = by_scene[by_scene.size() / 3];
  const double strong = by_scene[by_scene.size() * 2 / 3];
  double ridge = 0;
  double valley = 0;
  size_t ridges = 0;
  size_t valleys = 0;
  for (size_t i = 0; i < grey.size(); ++i) {
    if (intensity[i] >= strong) {
      ridge += grey[i];
      ++ridges;
    } else if (intensity[i] <= faint) {
      valley += grey[i];
      ++valleys;
    }
  }
  s.contrast = valley / static_cast<double>(valleys) - ridge / static_cast<double>(ridges);
  s.r = correlation(grey, intensity);
  return s;
}

TEST_P(SensorModule, CalibratedFrameOfAFingerShowsRidgesOverTheFullGreyRange) {
  const uint16_t hw_id = GetParam();
  install(hw_id, 0x31);
  ASSERT_EQ(0, fp_module_info_init(&info_));
  ASSERT_EQ(0, fp_ta_config_init(hw_id));
  if (fp_config->mark_map_enable != 0) {
    ASSERT_EQ(0, mark_init());
  }
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  pose.touch_seed = 3;
  ASSERT_EQ(0, fp_sim_place_finger(20240, &pose));
  std::vector<double> scene(static_cast<size_t>(info_.raw.width) * info_.raw.height);
  ASSERT_EQ(scene.size(), fp_sim_scene_intensity(scene.data(), scene.size()));

  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(0, fp_sensormodule_open());
    ASSERT_EQ(0, fp_sensormodule_captureImage(&info_));
    ASSERT_EQ(0, fp_sensormodule_close());
  }
  // Every capture was folded into the calibration.
  ASSERT_NE(nullptr, vorantis_device_cac());
  EXPECT_EQ(3u, vorantis_device_cac()->update_count);
  const uint32_t w = info_.raw.width;
  const uint32_t h = info_.raw.height;
  ASSERT_EQ(fp_sensormodule_device()->geometry.width, w);
  ASSERT_EQ(fp_sensormodule_device()->geometry.height, h);

  std::filesystem::path dir = std::filesystem::path(binary_dir()) / "test-output";
  std::filesystem::create_directories(dir);
  char name[64];
  snprintf(name, sizeof name, "sensor_module_%04x.pgm", hw_id);
  const std::string path = (dir / name).string();
  std::filesystem::remove(path);
  ASSERT_EQ(0, fp_image_write_pgm(path.c_str(), info_.raw.pixels, w, h));

  // What the file shows.
  uint32_t file_w = 0;
  uint32_t file_h = 0;
  std::vector<uint8_t> pixels;
  ASSERT_TRUE(read_pgm(read_file(path), &file_w, &file_h, &pixels)) << path;
  ASSERT_EQ(w, file_w);
  ASSERT_EQ(h, file_h);
  const finger_stats s = measure(pixels.data(), scene);
  RecordProperty("grey_1_percent", static_cast<int>(s.low));
  RecordProperty("grey_99_percent", static_cast<int>(s.high));
  RecordProperty("ridge_contrast", static_cast<int>(s.contrast));

  // Dark ridges where the scene has them, pixel for pixel, and clearly apart
  // from the valleys.
  EXPECT_LT(s.r, -0.85) << name;
  EXPECT_GT(s.contrast, 80.0) << name;
  if (fp_config->mark_map_enable == 0) {
    // The finger fills the calibrated range: its darkest pixels near raw 17
    // (0 after the 112 x 88 sensor's contrast mapping), 190 levels above.
    EXPECT_LE(s.low, 30) << name << " " << s.high;
    EXPECT_GE(s.high, 185) << name << " " << s.low;
  } else {
    // The flattened frame puts the finger between 200 (its faintest level)
    // and 50 (its strongest).
    EXPECT_LE(s.low, 70) << name << " " << s.high;
    EXPECT_GE(s.high, 185) << name << " " << s.low;
  }
  // Hardly a finger pixel is clipped at either end.
  EXPECT_LT(s.clipped, 0.01) << name;
}

INSTANTIATE_TEST_SUITE_P(Chips, SensorModule, ::testing::Values(0x0415, 0x0423, 0x0422),
                         [](const ::testing::TestParamInfo<uint16_t>& p) {
                           char s[16];
                           snprintf(s, sizeof s, "hw%04x", p.param);
                           return std::string(s);
                         });

TEST_P(SensorModule, FramesAndDimensionsFollowTheGeometry) {
  const uint16_t hw_id = GetParam();
  install(hw_id, 0x31);
  ASSERT_EQ(0, fp_module_info_init(&info_));
  const vorantis_device_t* device = fp_sensormodule_device();
  ASSERT_NE(nullptr, device);
  EXPECT_EQ(hw_id, info_.hw_id);
  EXPECT_EQ(0x31u, info_.revision);
  const vorantis_geometry_t g = device->geometry;
  for (const vorantis_frame_t* f : {&info_.raw, &info_.working}) {
    EXPECT_EQ(g.width, f->width);
    EXPECT_EQ(g.height, f->height);
    EXPECT_EQ(508, f->resolution);
    EXPECT_EQ(8, f->bits_per_pixel);
    EXPECT_EQ(1, f->planes);
    EXPECT_EQ(0, f->reserved);
    EXPECT_EQ(1, f->count);
    // Room for 16-bit samples also on an 8-bit sensor.
    EXPECT_EQ(g.width * g.height * 2, f->capacity);
    ASSERT_NE(nullptr, f->pixels);
  }
  EXPECT_NE(info_.raw.pixels, info_.working.pixels);
  uint8_t out[16];
  ASSERT_EQ(0, fp_sensormodule_getDimensions(out));
  EXPECT_EQ(0, memcmp(&g, out, sizeof g));
  void* block = fp_sensormodule_zalloc(3, 7);
  ASSERT_NE(nullptr, block);
  const auto* bytes = static_cast<const uint8_t*>(block);
  EXPECT_EQ(std::vector<uint8_t>(21, 0), std::vector<uint8_t>(bytes, bytes + 21));
  fp_ta_free(block);
}

// Each wrapper adds its own log line to a failure of the device layer and
// passes the code on.
TEST_F(SensorModuleWrappers, LogTheDeviceLayersFailures) {
  install(0x0415, 0x31);
  ASSERT_EQ(0, fp_module_info_init(&info_));
  ASSERT_EQ(0, fp_ta_config_init(0x0415));
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  ASSERT_EQ(0, fp_sim_place_finger(5, &pose));
  auto spi_down = [] {
    tee_spi_fail_transfer(1, 100000, -1);
    tee_spi_fail_open(1, 100000, -1);
  };
  struct {
    const char* what;
    void (*fault)();
    int32_t (*call)(fp_module_info*);
    int32_t result;
    const char* log;
  } cases[] = {
      // The first open builds the calibration geometry.
      {"open without memory", [] { tee_heap_fail_nth(1); }, [](fp_module_info*) { return fp_sensormodule_open(); },
       -12, "sensor_device.open failed with error -12"},
      {"wait without the bus", spi_down, [](fp_module_info*) { return fp_sensormodule_waitForFingerDown(1); }, -4,
       "interrupted during sensor_device.waitForFingerDown"},
      {"capture without the bus", spi_down,
       [](fp_module_info* info) {
         fp_sensormodule_open();
         return fp_sensormodule_captureImage(info);
       },
       -1,
       "sensor_device.captureImage failed with error -1"},
      {"unknown property", [] {}, [](fp_module_info*) { return fp_sensormodule_setProperty(9, 0); }, -25,
       "sensor_device.setProperty result: -25"},
  };
  for (const auto& c : cases) {
    tee_log_clear();
    c.fault();
    const int32_t rc = c.call(&info_);
    tee_heap_fail_nth(0);
    tee_spi_reset();
    EXPECT_EQ(c.result, rc) << c.what;
    EXPECT_EQ(1u, logged(std::string("\"fp_sensormodule \"\"") + c.log + "\"")) << c.what;
  }
}

TEST_P(SensorModule, EveryAllocationOfOpenAndCaptureMayFail) {
  const uint16_t hw_id = GetParam();
  install(hw_id, 0x31);
  ASSERT_EQ(0, fp_ta_config_init(hw_id));
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  ASSERT_EQ(0, fp_sim_place_finger(5, &pose));
  int failures = sweep_allocation_failures(
      [&] {
        int32_t rc = 0;
        if (fp_config->mark_map_enable != 0) rc = mark_init();
        if (rc == 0) rc = fp_module_info_init(&info_);
        if (rc == 0) rc = fp_sensormodule_open();
        if (rc == 0) rc = fp_sensormodule_captureImage(&info_);
        if (rc == 0) rc = fp_sensormodule_captureImage(&info_);
        fp_module_info_deinit(&info_);
        mark_deinit();
        return rc;
      },
      [](int n, int result) { EXPECT_EQ(-12, result) << "allocation " << n; });
  // Module open (configuration, record, capture buffer, two navigation
  // buffers), two frames, the calibration geometry and its scratch block, the
  // calibration context and its mask, the calibration's two working buffers
  // in each of the two captures; the mark map's seven, and its work area in
  // each of the two captures.
  EXPECT_EQ(fp_config->mark_map_enable != 0 ? 24 : 15, failures);
}

}  // namespace
}  // namespace fp::test
