/*
 * Builds the test fixtures for the algorithm flow: one verifier model with a generated threshold
 * table, and a variant table whose every entry builds the same fixture algorithm. Helpers
 * synthesize sensor touches, choose enrolment poses and serialize candidate templates. Each touch
 * is registered in its preprocessed form, as the active config would have the sensor see it, while
 * the caller gets the raw touch back.
 */
#include "ta_algo_fixture.h"

#include <algorithm>
#include <cstring>

#include "chip_filters.h"
#include "fixture_stage.h"
#include "fp_algomodule.h"
#include "fp_ta_config.h"
#include "qmx_template.h"

namespace fp::test {
namespace {

struct FlowThresholds {
  qmx_threshold_table table;
};

// Level 0 of every row stays zero. Other entries grow by 100 per level and 20 per row, so row 2,
// level 3 holds 340.
constexpr FlowThresholds make_thresholds() {
  FlowThresholds t{};
  for (int r = 0; r < QMX_THRESHOLD_ROWS; ++r) {
    for (int l = 1; l < QMX_THRESHOLD_LEVELS; ++l) t.table[r][l] = static_cast<uint16_t>(100 * l + 20 * r);
  }
  return t;
}

constexpr FlowThresholds kThresholds = make_thresholds();
const qmx_verifier_model kModel = {&fixture_verifier_c, 0, 3, fixture_weights, nullptr, 1, &kThresholds.table};

qmx_algorithm* make_fixture(qmx_context* context) {
  qmx_algorithm* algorithm = fixture_algorithm(context, {'C'});
  // Models are attached only when creation succeeded; a null algorithm is returned unchanged.
  if (algorithm) qmx_algorithm_set_models(algorithm, kFlowModels);
  return algorithm;
}

const qmx_algorithm_descriptor kFixtureVariant = {make_fixture};

}  // namespace

// The list ends at the null entry; make_fixture hands it to every fixture algorithm.
const qmx_verifier_model* const kFlowModels[] = {&kModel, nullptr};

// The final all-null entry marks the end of the table.
const fp_algo_variant kFlowVariants[] = {
    {"vyn", 6, "vynsq_xs_speed", &kFixtureVariant},
    {"tarro", 9, "tarro_rectangular_s", &kFixtureVariant},
    {"tarro", 7, "tarro_square_xxs", &kFixtureVariant},
    {nullptr, 0, nullptr, nullptr},
};

std::vector<uint8_t> fixture_preprocessed(const std::vector<uint8_t>& raw, uint16_t width, uint16_t height) {
  std::vector<uint8_t> out = raw;
  // Chip preprocessing needs a config, the preprocessor option present and the chip preprocessor
  // selected; otherwise the copy is the raw image.
  if (fp_config != nullptr && (fp_config->option_presence & FP_OPT_PREPROCESSOR) != 0 &&
      fp_config->preprocessor == FP_ALGO_PREPROCESS_CHIP) {
    chip_preprocess(out.data(), width, height);
  }
  return out;
}

FixtureTouch fixture_sensor_touch(uint32_t seed, const fp_sim_pose& pose, uint16_t width, uint16_t height) {
  FixtureTouch t = fixture_touch(seed, pose, height, width, 60, true);
  FixtureTouch seen = t;
  seen.pixels = fixture_preprocessed(t.pixels, width, height);
  fixture_register(seen);
  return t;
}

FixtureTouch fixture_sensor_touch_at(uint32_t seed, int32_t x_um, int32_t y_um, int32_t rotation_mdeg,
                                     uint16_t width, uint16_t height) {
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  pose.x_um = x_um;
  pose.y_um = y_um;
  pose.rotation_mdeg = rotation_mdeg;
  // Mixing the pose into the seed gives different touches for one seed at different poses; seed 1
  // at the origin with no rotation gives 7919.
  pose.touch_seed = seed * 7919u + static_cast<uint32_t>(x_um * 3 + y_um * 5 + rotation_mdeg);
  return fixture_sensor_touch(seed, pose, width, height);
}

void fixture_enrol_pose(uint16_t width, int i, int32_t* x_um, int32_t* y_um, int32_t* rotation_mdeg) {
  static const int32_t kSteps[][2] = {{0, 0},  {1, 0},  {1, 1},   {0, 1},  {-1, 1}, {-1, 0}, {-1, -1},
                                      {0, -1}, {1, -1}, {2, 0},   {0, 2},  {-2, 0}, {0, -2}, {2, 2},
                                      {-2, -2}, {2, -2}, {-2, 2}, {3, 0},  {0, 3},  {-3, 0}};
  // Poses repeat after these 20 offsets. Rotation cycles -6000, -3000, 0, 3000, 6000 millidegrees
  // with period 5. A width of 80 gives a 1000 um step; a width of 32 gives 600 um.
  const int n = static_cast<int>(sizeof kSteps / sizeof kSteps[0]);
  // A quarter of the sensor's width apart (50 um a pixel), at least 12
  // pixels: never a near-duplicate of the touch before.
  const int32_t step = std::max(12, width / 4) * 50;
  *x_um = kSteps[i % n][0] * step;
  *y_um = kSteps[i % n][1] * step;
  *rotation_mdeg = ((i % 5) - 2) * 3000;
}

// The result is one type byte followed by the template data, or empty when the handle or its
// template is null.
std::vector<uint8_t> candidate_bytes(int index) {
  const fp_template_handle h = fp_algo_candidate_set()->handles[index];
  if (h == nullptr || *h == nullptr) return {};
  std::vector<uint8_t> out(1 + qmx_template_get_size(*h));
  out[0] = static_cast<uint8_t>(qmx_template_get_type(*h));
  // Skips the copy for a zero-size template.
  if (out.size() > 1) memcpy(out.data() + 1, qmx_template_get_data(*h), out.size() - 1);
  return out;
}

}  // namespace fp::test
