// fp_eval's reading of image files and its level decisions, against the
// HAL's own BMP writer and the trusted application's own identification.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fp/devroot.h"
#include "fp_algorithm.h"
#include "fp_bmp.h"
#include "fp_eval.h"
#include "fp_ta_config.h"
#include "sim/fp_finger.h"
#include "sim/fp_image_file.h"
#include "ta_algo_fixture.h"
#include "test_support.h"

namespace {

using namespace fp::eval;

std::vector<uint8_t> pattern(uint32_t w, uint32_t h) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h);
  for (uint32_t r = 0; r < h; ++r)
    for (uint32_t c = 0; c < w; ++c) p[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>(r * 7 + c * 3 + r * c);
  return p;
}

// A capture the HAL saved as BMP, and the same picture as PGM, read back as
// the HAL's captures as the rows the sensor gave, for widths that need row
// padding and those that do not.
TEST(EvalImages, HalBmpAndPgmGiveTheSensorRows) {
  fp::test::DeviceRoot root;
  ASSERT_EQ(fp_device_mkdirs("/data/eval"), 0);
  const std::pair<uint32_t, uint32_t> sizes[] = {{88, 112}, {64, 150}, {56, 64}, {13, 5}};
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    const std::vector<uint8_t> px = pattern(w, h);
    const std::string bmp = "/data/eval/" + std::to_string(w) + ".bmp";
    ASSERT_EQ(save_bmp(bmp.c_str(), px.data(), static_cast<int32_t>(w), static_cast<int32_t>(h)), 0);
    const std::string pgm = root.host("/data/eval/" + std::to_string(w) + ".pgm");
    ASSERT_EQ(fp_image_write_pgm(pgm.c_str(), px.data(), w, h), 0);
    for (const std::string& path : {root.host(bmp), pgm}) {
      std::vector<uint8_t> got;
      uint32_t gw = 0, gh = 0;
      std::string error;
      ASSERT_TRUE(read_image(path, &got, &gw, &gh, &error, BmpRows::HalCapture)) << error;
      EXPECT_EQ(gw, w);
      EXPECT_EQ(gh, h);
      EXPECT_EQ(got, px) << path;
    }
  }
}

// Two fingers, three touches each, a little apart; `touch` renders one.
template <typename Touch>
Corpus two_fingers(const Chip& chip, Touch touch) {
  Corpus corpus;
  corpus.width = chip.width;
  corpus.height = chip.height;
  for (uint32_t seed : {7001u, 7002u}) {
    Finger f;
    f.label = std::to_string(seed);
    for (int k = 1; k <= 3; ++k) {
      fp_sim_pose pose;
      fp_sim_pose_init(&pose);
      pose.x_um = 400 * (k - 2);
      pose.y_um = 300 * (2 - k);
      pose.rotation_mdeg = 4000 * (k - 2);
      pose.touch_seed = seed * 10 + static_cast<uint32_t>(k);
      Impression imp;
      imp.number = k;
      imp.file = f.label + "_" + std::to_string(k) + ".pgm";
      imp.pixels = touch(seed, pose);
      f.impressions.push_back(std::move(imp));
    }
    corpus.fingers.push_back(std::move(f));
  }
  return corpus;
}

// The decision fp_eval reports at each level is the one the trusted
// application's identification makes when the configuration verifies at that
// level, for genuine and impostor attempts alike; and some genuine touch is
// found.
void expect_wrapper_decisions(const Chip& chip, const Corpus& corpus, int threads, bool scores_between_levels) {
  set_enrol_samples(1);
  const Results results = run(chip, corpus, 1, threads);
  set_enrol_samples(0);
  ASSERT_EQ(results.attempts.size(), 8u);
  const uint32_t saved_level = fp_config->verify_level;
  int genuine_found = 0;
  int levels_told_apart = 0;
  for (const Attempt& a : results.attempts) {
    ASSERT_EQ(a.status, Status::Ok);
    fp_template_handle handle = nullptr;
    const std::vector<uint8_t>& packed = results.enrolments[static_cast<size_t>(a.finger)].packed;
    ASSERT_EQ(templateUnPack(packed.data(), static_cast<uint32_t>(packed.size()), &handle), 0);
    genuine_found += a.genuine && accepted(a, 0) ? 1 : 0;
    levels_told_apart += accepted(a, 0) && !accepted(a, 27) ? 1 : 0;
    for (int level : {0, 3, 9, 14, 22, 27}) {
      SCOPED_TRACE("probe " + std::to_string(a.probe_finger) + "_" + std::to_string(a.probe_number) + " vs " +
                   std::to_string(a.finger) + " at level " + std::to_string(level) + ", score " +
                   std::to_string(a.score));
      fp_config->verify_level = static_cast<uint32_t>(level);
      std::vector<uint8_t> pixels =
          corpus.fingers[static_cast<size_t>(a.probe_finger)].impressions[static_cast<size_t>(a.probe_number - 1)]
              .pixels;
      vorantis_frame_t frame{};
      frame.width = static_cast<uint16_t>(chip.width);
      frame.height = static_cast<uint16_t>(chip.height);
      frame.bits_per_pixel = 8;
      frame.pixels = pixels.data();
      frame.capacity = static_cast<int32_t>(pixels.size());
      int32_t index = 0, score = 0;
      const int32_t matched = identifyImage(&frame, &handle, 1, &index, &score, nullptr, nullptr, nullptr);
      EXPECT_EQ(matched == 1, accepted(a, level));
    }
    templateDelete(handle);
  }
  fp_config->verify_level = saved_level;
  EXPECT_GT(genuine_found, 0);
  // The fixture's scores fall between the levels, so that a level read off
  // by one shows there.
  if (scores_between_levels) {
    EXPECT_GT(levels_told_apart, 0);
  }
}

// On the fixture stage, whose models judge the board's touches by their true
// minutiae, whatever the library's own models hold.
TEST(EvalDecisions, EveryLevelDecidesAsTheWrapperIdentifiesOnTheFixture) {
  fp_algo_set_variants(fp::test::kFlowVariants);
  Chip chip;
  std::string error;
  ASSERT_TRUE(setup_chip(0x0415, &chip, &error)) << error;
  EXPECT_TRUE(chip.decisions);
  const Corpus corpus = two_fingers(chip, [&](uint32_t seed, const fp_sim_pose& pose) {
    return fp::test::fixture_sensor_touch(seed, pose, static_cast<uint16_t>(chip.width),
                                          static_cast<uint16_t>(chip.height))
        .pixels;
  });
  // The fixture's registry of touches is not for threads.
  expect_wrapper_decisions(chip, corpus, 1, true);
  fp_algo_set_variants(nullptr);
  fp::test::fixture_registry_clear();
}

// On the shipped variants, once their decision models are trained.
TEST(EvalDecisions, EveryLevelDecidesAsTheWrapperIdentifies) {
  Chip chip;
  std::string error;
  ASSERT_TRUE(setup_chip(0x0415, &chip, &error)) << error;
  if (!chip.decisions) GTEST_SKIP() << "the library's decision model has no threshold tables yet";
  const Corpus corpus = two_fingers(chip, [&](uint32_t seed, const fp_sim_pose& pose) {
    std::vector<uint8_t> px(static_cast<size_t>(chip.width) * chip.height);
    fp_finger* finger = fp_finger_create(seed);
    EXPECT_NE(finger, nullptr);
    if (finger != nullptr) {
      fp_finger_touch_grey(finger, &pose, static_cast<uint16_t>(chip.height), static_cast<uint16_t>(chip.width),
                           px.data());
    }
    fp_finger_release(finger);
    return px;
  });
  expect_wrapper_decisions(chip, corpus, 2, false);
}

}  // namespace
