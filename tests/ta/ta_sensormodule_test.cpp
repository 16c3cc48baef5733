// The sensor module over the board: a calibrated frame of a synthetic finger
// written as an image file, and every allocation of module open and capture
// failed in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "fp_sensormodule.h"
#include "fp_ta_config.h"
#include "mark.h"
#include "sensor_fixture.h"
#include "sim/fp_image_file.h"
#include "sim/fp_sim.h"
#include "test_support.h"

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
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(0, fp_sensormodule_open());
    ASSERT_EQ(0, fp_sensormodule_captureImage(&info_));
    ASSERT_EQ(0, fp_sensormodule_close());
  }
  const uint32_t w = info_.raw.width;
  const uint32_t h = info_.raw.height;
  ASSERT_EQ(fp_sensormodule_device()->geometry.width, w);

  std::filesystem::path dir = std::filesystem::path(binary_dir()) / "artifacts";
  std::filesystem::create_directories(dir);
  char name[64];
  snprintf(name, sizeof name, "sensor_capture_%04x.pgm", hw_id);
  ASSERT_EQ(0, fp_image_write_pgm((dir / name).c_str(), info_.raw.pixels, w, h));

  // Dark ridges where the scene has them, over the whole grey range.
  std::vector<double> scene(w * h);
  ASSERT_EQ(scene.size(), fp_sim_scene_intensity(scene.data(), scene.size()));
  std::vector<double> grey;
  std::vector<double> intensity;
  for (size_t i = 48; i < scene.size(); ++i) {
    if (scene[i] <= 5.0) continue;  // air
    grey.push_back(info_.raw.pixels[i]);
    intensity.push_back(scene[i]);
  }
  ASSERT_GT(grey.size(), scene.size() / 2);
  EXPECT_LT(correlation(grey, intensity), -0.85) << name;
  std::vector<double> sorted = grey;
  std::sort(sorted.begin(), sorted.end());
  double low = sorted[sorted.size() / 100];
  double high = sorted[sorted.size() - 1 - sorted.size() / 100];
  RecordProperty("grey_1_percent", static_cast<int>(low));
  RecordProperty("grey_99_percent", static_cast<int>(high));
  if (hw_id == 0x0415) {
    // The contrast mapping spreads the calibrated range over the full scale.
    EXPECT_LE(low, 20) << name << " " << high;
    EXPECT_GE(high, 190) << name << " " << low;
  } else if (fp_config->mark_map_enable == 0) {
    // Calibrated raw frames: the darkest finger pixels near 17, 190 levels up.
    EXPECT_LE(low, 35) << name << " " << high;
    EXPECT_GE(high, 185) << name << " " << low;
  } else {
    // The flattened frame puts the finger between 200 (its faintest level)
    // and 50 (its strongest).
    EXPECT_LE(low, 70) << name << " " << high;
    EXPECT_GE(high, 185) << name << " " << low;
  }
}

INSTANTIATE_TEST_SUITE_P(Chips, SensorModule, ::testing::Values(0x0415, 0x0423, 0x0422),
                         [](const ::testing::TestParamInfo<uint16_t>& p) {
                           char s[16];
                           snprintf(s, sizeof s, "hw%04x", p.param);
                           return std::string(s);
                         });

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
  // calibration context and its three buffers; the mark map's eight.
  EXPECT_EQ(fp_config->mark_map_enable != 0 ? 21 : 13, failures);
}

}  // namespace
}  // namespace fp::test
