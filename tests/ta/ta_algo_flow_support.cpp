/*
 * Implements the test sensor harness. start resets the log and the configuration, installs the
 * fixture variants, initialises the algorithm and points two frames, raw and working, at buffers
 * it owns. inject copies a touch into both frames and rates it into the module's quality record;
 * enrol, load and identify drive the module's calls on those frames. TearDown closes
 * identification, undoes what start installed and requires an empty heap. sweep_steps makes one
 * allocation fail at a time to exercise failure paths.
 */
#include "ta_algo_flow_support.h"

#include <algorithm>
#include <cstring>

#include "fp_ta_config.h"
#include "fp_ta_platform.h"
#include "mark.h"
#include "qmx_image.h"
#include "tee/heap.h"
#include "tee/log.h"

namespace fp::test {

void AlgoFlowBase::enrol_pose(int i, int32_t* x_um, int32_t* y_um, int32_t* rotation_mdeg) const {
  fixture_enrol_pose(sensor_.width, i, x_um, y_um, rotation_mdeg);
}

void AlgoFlowBase::start(const SensorSize& sensor) {
  qsee_log_set_mask(0x18);
  tee_log_clear();
  fp_ta_config_deinit();
  sensor_ = sensor;
  ASSERT_EQ(fp_ta_config_init(sensor.hw_id), 0);
  fp_config->verify_level = static_cast<uint32_t>(sensor.fixture_level);
  fp_algo_set_variants(kFlowVariants);
  ASSERT_EQ(fp_initAlgAndPPLib(), 0);
  // Each buffer holds twice the pixel count: an 88 x 112 sensor gives 9856 pixels and a capacity
  // of 19712.
  const size_t capacity = bytes() * 2;
  raw_.assign(capacity, 0);
  working_.assign(capacity, 0);
  // The frames keep raw pointers into raw_ and working_, so those vectors must not be reassigned
  // or resized until start runs again.
  auto frame = [&](vorantis_frame_t& f, std::vector<uint8_t>& buffer) {
    f = vorantis_frame_t{};
    f.width = sensor.width;
    f.height = sensor.height;
    f.resolution = 508;
    f.bits_per_pixel = 8;
    f.planes = 1;
    f.count = 1;
    f.pixels = buffer.data();
    f.capacity = static_cast<int32_t>(capacity);
  };
  frame(info_.raw, raw_);
  frame(info_.working, working_);
  info_.hw_id = sensor.hw_id;
  fp_algo_set_module_info(&info_);
  fixture_registry_clear();
  candidates_ = 0;
}

void AlgoFlowBase::TearDown() {
  fp_identifyEnd();
  fp_identifyStart();
  fp_algo_set_module_info(nullptr);
  fp_algo_set_variants(nullptr);
  mark_deinit();
  fp_ta_config_deinit();
  fixture_registry_clear();
  setProperty(FP_ALGO_PROP_ENR_SAMPLES, 0);
  setProperty(FP_ALGO_PROP_MT_SIZE, 0);
  // Every allocation made by the module or the test must be released by the steps above.
  EXPECT_EQ(tee_heap_live_count(), 0u);
}

std::vector<uint8_t> AlgoFlowBase::preprocessed(const std::vector<uint8_t>& raw) const {
  return fixture_preprocessed(raw, sensor_.width, sensor_.height);
}

FixtureTouch AlgoFlowBase::touch(uint32_t seed, int32_t x_um, int32_t y_um, int32_t rotation_mdeg) {
  return fixture_sensor_touch_at(seed, x_um, y_um, rotation_mdeg, sensor_.width, sensor_.height);
}

void AlgoFlowBase::inject(const std::vector<uint8_t>& pixels) {
  ASSERT_EQ(pixels.size(), bytes());
  memcpy(raw_.data(), pixels.data(), pixels.size());
  memcpy(working_.data(), pixels.data(), pixels.size());
  // The rating is taken from the working frame after both copies are made.
  fp_get_image_quality(&info_.working, fp_algo_quality_record());
}

void AlgoFlowBase::inject(const FixtureTouch& t) { inject(t.pixels); }

std::vector<uint8_t> AlgoFlowBase::enrol(uint32_t seed, int count) {
  EXPECT_EQ(fp_startEnroll(), 0);
  // The default count comes from the session that fp_startEnroll opened, so it is read only after
  // that call.
  if (count == 0) count = fp_algo_session()->option->enr_samples;
  for (int i = 0; i < count; ++i) {
    int32_t x, y, r;
    enrol_pose(i, &x, &y, &r);
    inject(touch(seed, x, y, r));
    fp_lib_enroll_data_t data{};
    EXPECT_EQ(fp_updateEnrolData(&data, &info_.working), 0);
  }
  template_t t{};
  EXPECT_EQ(fp_finishEnroll(&t), 0);
  std::vector<uint8_t> out(t.tpl, t.tpl + t.size);
  fp_ta_free(t.tpl);
  return out;
}

void AlgoFlowBase::load(const std::vector<std::vector<uint8_t>>& templates) {
  // Candidates point into loaded_'s buffers, so the previous identification is ended before those
  // buffers are replaced.
  fp_identifyEnd();
  candidates_ = 0;
  loaded_ = templates;
  for (auto& p : loaded_) {
    template_t t{p.data(), static_cast<uint32_t>(p.size())};
    ASSERT_EQ(fp_unpackTemplate(&t, &candidates_), 0);
  }
}

fp_lib_identify_data_t AlgoFlowBase::identify(const FixtureTouch& t, int32_t count) {
  inject(t);
  fp_lib_identify_data_t data{};
  EXPECT_EQ(fp_identifyImage_identify(&info_.working, &data, count), 0);
  return data;
}

int sweep_steps(const std::function<void()>& prepare, const std::function<int()>& step,
                const std::function<void(int n, int result)>& check, const std::function<void()>& clean) {
  int failures = 0;
  // A snapshot of live allocations comes before prepare, so anything a failed step leaves behind
  // is counted as a leak.
  for (int n = 1; n < 100000; ++n) {
    const size_t live = tee_heap_live_count();
    prepare();
    tee_heap_fail_nth(static_cast<uint64_t>(n));
    const int result = step();
    // A pending count of zero means the n-th allocation was reached and failed. A run that never
    // reaches it ends the sweep, and check is not called for that run.
    const bool reached = tee_heap_fail_pending() == 0;
    // Disarmed before check and clean so that their own allocations succeed.
    tee_heap_fail_nth(0);
    if (reached) {
      ++failures;
      check(n, result);
    }
    clean();
    EXPECT_EQ(tee_heap_live_count(), live) << "allocation failure " << n << " leaked";
    if (!reached) break;
  }
  return failures;
}

}  // namespace fp::test
