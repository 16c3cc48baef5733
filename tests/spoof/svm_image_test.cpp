// The finger/false-trigger classifier: the compiled model, refusals and
// degenerate frames, allocation failures, and a held-out set of board frames
// captured here.
#include <gtest/gtest.h>
#include <libsvm/svm.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "chip_filters.h"
#include "classify_test_util.h"
#include "fp_capture.h"
#include "fp_log_printf.h"
#include "svm_image.h"
#include "tee/heap.h"
#include "tee/log.h"
#include "test_support.h"

namespace {

using classify_test::Image;
using classify_test::random_image;

class Classifier : public ::testing::Test {
 protected:
  // The classifier's lines go to the secure world's log here, as the trusted
  // application sends them, so that they are read back from its capture.
  void SetUp() override {
    qsee_log_set_mask(0x18);
    tee_log_record(1);
    tee_log_clear();
    fp_log_set_sink([](const char* line) { qsee_log(8, "%s", line); });
  }
  void TearDown() override {
    fp_log_set_sink(nullptr);
    tee_log_record(0);
  }
};

bool same_bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

TEST_F(Classifier, CompiledModelIsTheModelFileBitForBit) {
  const std::string path = fp::test::source_dir() + "/algo/spoof/svm_model.txt";
  svm_model* file = svm_load_model(path.c_str());
  ASSERT_NE(nullptr, file) << path;
  svm_model* built = gen_svm_model();
  ASSERT_NE(nullptr, built);
  EXPECT_EQ(C_SVC, built->param.svm_type);
  EXPECT_EQ(RBF, built->param.kernel_type);
  EXPECT_TRUE(same_bits(1.0, built->param.gamma));
  EXPECT_EQ(file->param.svm_type, built->param.svm_type);
  EXPECT_EQ(file->param.kernel_type, built->param.kernel_type);
  EXPECT_TRUE(same_bits(file->param.gamma, built->param.gamma));
  EXPECT_EQ(2, built->nr_class);
  ASSERT_EQ(file->l, built->l);
  EXPECT_TRUE(same_bits(file->rho[0], built->rho[0]));
  EXPECT_EQ(1, built->label[0]);
  EXPECT_EQ(-1, built->label[1]);
  EXPECT_EQ(file->label[0], built->label[0]);
  EXPECT_EQ(file->nSV[0], built->nSV[0]);
  EXPECT_EQ(file->nSV[1], built->nSV[1]);
  EXPECT_EQ(built->l, built->nSV[0] + built->nSV[1]);
  EXPECT_EQ(1, built->free_sv);
  EXPECT_EQ(nullptr, built->probA);
  EXPECT_EQ(nullptr, built->sv_indices);
  double sum = 0;
  for (int k = 0; k < built->l; ++k) {
    const double c = built->sv_coef[0][k];
    EXPECT_TRUE(same_bits(file->sv_coef[0][k], c)) << "coefficient " << k;
    EXPECT_TRUE(k < built->nSV[0] ? c > 0 : c < 0) << k;
    EXPECT_LE(std::fabs(c), 5.0) << k;  // C = 5 bounds every coefficient
    sum += c;
    // Eleven nodes per vector in one block: indexes 1..10, then -1.
    EXPECT_EQ(built->SV[0] + 11 * k, built->SV[k]);
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(i + 1, built->SV[k][i].index) << k;
      ASSERT_EQ(file->SV[k][i].index, built->SV[k][i].index) << "vector " << k << " keeps all ten values";
      EXPECT_TRUE(same_bits(file->SV[k][i].value, built->SV[k][i].value)) << k << ":" << i;
    }
    EXPECT_EQ(-1, built->SV[k][10].index);
  }
  EXPECT_NEAR(0.0, sum, 1e-9);  // the dual's equality constraint
  svm_model_release(built);
  svm_free_and_destroy_model(&file);
}

TEST_F(Classifier, ModelAllocationsFailCleanly) {
  const int failures = fp::test::sweep_allocation_failures(
      [] {
        svm_model* m = gen_svm_model();
        const int rc = m == nullptr ? 9 : 0;
        svm_model_release(m);
        return rc;
      },
      [](int n, int rc) { EXPECT_EQ(9, rc) << n; });
  // The record (platform heap) and the seven parts of its content (C library).
  EXPECT_EQ(8, failures);
}

TEST_F(Classifier, RefusesWhatItCannotJudgeAndTouchesNothing) {
  Image buffer = random_image(160, 204, 3);
  const Image original = buffer;
  double result = 42.0;
  struct Size {
    int32_t cols, rows;
  } sizes[] = {{88, 111},  {87, 112}, {18, 20},   {20, 18},  {162, 100}, {100, 162},
               {170, 150}, {56, 192}, {0, 0},     {-88, 112}};
  for (const Size& s : sizes) {
    EXPECT_EQ(CLASSIFY_ERR_SIZE, svm_image_predict(buffer.data(), s.cols, s.rows, &result)) << s.cols << "x" << s.rows;
    EXPECT_FALSE(svm_image_size_ok(s.cols, s.rows));
  }
  EXPECT_EQ(CLASSIFY_ERR_NULL, svm_image_predict(buffer.data(), 88, 112, nullptr));
  EXPECT_EQ(0u, tee_log_count());
  EXPECT_EQ(CLASSIFY_ERR_NULL, svm_image_predict(nullptr, 88, 112, &result));
  EXPECT_EQ(0u, tee_log_count()) << "a null image logs nothing";
  EXPECT_EQ(42.0, result);
  EXPECT_EQ(original, buffer);
  EXPECT_TRUE(svm_image_size_ok(20, 20));
  EXPECT_TRUE(svm_image_size_ok(160, 160));
  EXPECT_TRUE(svm_image_size_ok(88, 112));
  double features[10];
  EXPECT_EQ(CLASSIFY_ERR_SIZE, svm_image_features(buffer.data(), 88, 112, 15, features));
  EXPECT_EQ(1, glcm_compute(nullptr, 88, 112, nullptr, nullptr));
  EXPECT_EQ(1, glcm_free(nullptr));
  EXPECT_EQ(nullptr, glcm_create(0, 0));
  EXPECT_EQ(nullptr, glcm_create(16, 3));
}

TEST_F(Classifier, FramesWithoutRidgesOrForegroundAreFalseTriggers) {
  // Uniform frames, a flat ramp and two halves: no ridge pixel or no
  // foreground; the answer is -1 and no feature is NaN or infinite.
  std::vector<Image> frames = {Image(88 * 112, 255), Image(88 * 112, 0), Image(88 * 112, 128)};
  Image ramp(88 * 112);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(i % 88);
  frames.push_back(ramp);
  Image halves(88 * 112, 30);
  for (size_t i = 0; i < halves.size() / 2; ++i) halves[i] = 220;
  frames.push_back(halves);
  for (size_t k = 0; k < frames.size(); ++k) {
    Image f = frames[k];
    double features[10];
    bool judgeable = true;
    ASSERT_EQ(0, svm_image_features_checked(f.data(), 88, 112, 16, features, &judgeable));
    for (double v : features) EXPECT_TRUE(std::isfinite(v)) << k;
    f = frames[k];
    double result = 0;
    tee_log_clear();
    ASSERT_EQ(0, svm_image_predict(f.data(), 88, 112, &result)) << k;
    EXPECT_EQ(-1.0, result) << "frame " << k;
    if (!judgeable) {
      EXPECT_EQ(1u, tee_log_find("[remsk] predict result = -1 "));
    }
  }
}

TEST_F(Classifier, LogsTheStepsAndLeavesTheContrastMap) {
  Image frame = classify_test::grating(88, 112, 0.7, 9.0, 5, 20);
  Image expected = frame;
  ASSERT_EQ(0, chip_preprocess(expected.data(), 88, 112));
  double result = 0;
  ASSERT_EQ(0, svm_image_predict(frame.data(), 88, 112, &result));
  EXPECT_TRUE(result == 1.0 || result == -1.0);
  EXPECT_EQ(expected, frame);
  const char* lines[] = {"goto line : 273 \n", "[remsk] gen_svm_model success\n", "[remsk] predict start\n",
                         "[remsk] predict finish\n", "[remsk] predict version = 20170926 \n", "goto line : 321 \n"};
  for (const char* l : lines) EXPECT_EQ(1u, tee_log_find(l)) << l;
  char want[64];
  snprintf(want, sizeof want, "[remsk] predict result = %d \n", static_cast<int>(result));
  EXPECT_EQ(1u, tee_log_find(want));
}

TEST_F(Classifier, AllocationFailuresLeaveResultAndPixelsAlone) {
  qsee_log_set_mask(0);
  Image frame = classify_test::grating(64, 56, 1.1, 8.0, 7, 25);
  const Image original = frame;
  double result = 7.0;
  const int failures = fp::test::sweep_allocation_failures(
      [&] { return svm_image_predict(frame.data(), 64, 56, &result); },
      [&](int n, int rc) {
        EXPECT_EQ(LIB_ERR_NO_MEMORY, rc) << n;
        EXPECT_EQ(7.0, result) << n;
        EXPECT_EQ(original, frame) << "allocation " << n;
      },
      [&] { frame = original; });
  EXPECT_GT(failures, 20);
  ASSERT_EQ(0, svm_image_predict(frame.data(), 64, 56, &result));

  // The building blocks that take their own scratch.
  Image skeleton = original;
  Image foreground(original.size(), 0x77);
  fp::test::sweep_allocation_failures(
      [&] { return ridge_skeleton_build(skeleton.data(), foreground.data(), 64, 56); },
      [&](int n, int rc) {
        EXPECT_EQ(LIB_ERR_NO_MEMORY, rc) << n;
        EXPECT_EQ(original, skeleton);
        EXPECT_EQ(Image(original.size(), 0x77), foreground);
      },
      [&] {
        skeleton = original;
        foreground.assign(original.size(), 0x77);
      });
  row_extent mask[ROW_EXTENT_MASK_ENTRIES];
  fp::test::sweep_allocation_failures([&] { return texture_mask_build(original.data(), 64, 56, mask); },
                                      [](int n, int rc) { EXPECT_EQ(LIB_ERR_NO_MEMORY, rc) << n; });
  ASSERT_EQ(0, texture_mask_build(original.data(), 64, 56, mask));
  skeleton_points sp{-5, -5.0f};
  fp::test::sweep_allocation_failures(
      [&] { return skeleton_point_features(original.data(), original.data(), 64, 56, &sp); },
      [&](int n, int rc) {
        EXPECT_EQ(LIB_ERR_NO_MEMORY, rc) << n;
        EXPECT_EQ(-5, sp.branch_count);
      });
  glcm_t* g = glcm_create(16, 0);
  ASSERT_NE(nullptr, g);
  fp::test::sweep_allocation_failures([&] { return glcm_compute(original.data(), 64, 56, g, mask); },
                                      [](int n, int rc) { EXPECT_EQ(2, rc) << n; });
  EXPECT_EQ(0, glcm_free(g));
  fp::test::sweep_allocation_failures(
      [] {
        glcm_t* c = glcm_create(16, 1);
        return c == nullptr ? 9 : glcm_free(c);
      },
      [](int n, int rc) { EXPECT_EQ(9, rc) << n; });
}

TEST_F(Classifier, CoOccurrenceCountsPartnersInsideTheImage) {
  // A two-level image with one mask row: every reference pixel has its
  // partners three to the left and right where they exist.
  const int cols = 20;
  const int rows = 20;
  Image img(cols * rows, 0);
  for (int y = 0; y < rows; ++y) {
    for (int x = 10; x < cols; ++x) img[y * cols + x] = 255;
  }
  Image fg(img.size(), 255);
  for (int x = 0; x < cols; ++x) fg[3 * cols + x] = 0;  // row 3: entry 1 covers rows 2 and 3
  row_extent mask[ROW_EXTENT_MASK_ENTRIES];
  ASSERT_EQ(0, row_extent_mask_build(fg.data(), mask, cols, rows));
  glcm_t* g = glcm_create(16, 0);
  ASSERT_EQ(0, glcm_compute(img.data(), cols, rows, g, mask));
  // Rows 2 and 3, columns 1..18: pairs (a, b) with b three away.
  int want[2][2] = {};
  for (int y = 2; y <= 3; ++y) {
    for (int x = 1; x <= 18; ++x) {
      for (int s : {-3, 3}) {
        if (x + s < 0 || x + s >= cols) continue;
        want[x >= 10][x + s >= 10] += 1;
      }
    }
  }
  EXPECT_EQ(want[0][0], g->counts[0]);
  EXPECT_EQ(want[0][1], g->counts[15]);
  EXPECT_EQ(want[1][0], g->counts[15 * 16]);
  EXPECT_EQ(want[1][1], g->counts[255]);
  // Computing again counts this image once, not twice.
  ASSERT_EQ(0, glcm_compute(img.data(), cols, rows, g, mask));
  EXPECT_EQ(want[0][0], g->counts[0]);
  glcm_free(g);
}

// Fingers and false triggers of the board, none of them trained on (the
// trainer trains on seeds from 1000 and holds out seeds from 500000; these
// are from 900000), through the capture loop as the trainer captures them.
// The trainer's held-out set measures the rates (at least 96 % for every
// sensor and kind); this small set shows that the chain from the board to the
// decision holds: a sample of every kind is judged right, at most one frame
// of a kind and two of a sensor may be missed, as the measured rates allow.
struct HeldOut {
  const char* name;
  fp::capture::SceneKind kind;
  int count;
  bool sliver;
};

TEST_F(Classifier, HeldOutFramesOfEverySensorAndKind) {
  qsee_log_set_mask(0);
  using K = fp::capture::SceneKind;
  const HeldOut plan[] = {{"finger", K::Finger, 4, false}, {"sliver", K::Finger, 2, true},
                          {"blank", K::Blank, 1, false},   {"latent", K::Latent, 3, false},
                          {"water", K::Water, 2, false},   {"noise", K::Noise, 2, false},
                          {"stripes", K::Stripes, 2, false}};
  for (uint16_t chip : {0x0415, 0x0422, 0x0418}) {
    fp::capture::Sensor sensor;
    ASSERT_TRUE(fp::capture::sensor_for_chip(chip, &sensor));
    int missed = 0;
    for (const HeldOut& h : plan) {
      int wrong = 0;
      for (int k = 0; k < h.count; ++k) {
        fp::capture::Scene scene;
        scene.kind = h.kind;
        scene.seed = 900000 + static_cast<uint32_t>(k);
        double share = 0;
        if (h.kind == K::Finger && !h.sliver) {
          scene.pose = fp::capture::random_touch(scene.seed, chip, sensor.height, sensor.width, 0.5, &share);
          ASSERT_GE(share, 0.5);
        } else if (h.sliver) {
          scene.pose = fp::capture::edge_touch(scene.seed, chip, sensor.height, sensor.width, 0.08, &share);
          ASSERT_LT(share, 0.15);
        }
        fp::capture::Options options;
        options.hw_id = chip;
        fp::capture::Frame frame;
        ASSERT_EQ(0, fp::capture::capture(options, scene, &frame));
        double result = 0;
        ASSERT_EQ(0, svm_image_predict(frame.pixels.data(), frame.width, frame.height, &result));
        const double want = h.kind == K::Finger && !h.sliver ? 1.0 : -1.0;
        if (result != want) {
          ++wrong;
          printf("missed: sensor 0x%04x %s %u judged %+.0f\n", chip, h.name, scene.seed, result);
        }
      }
      EXPECT_LT(wrong, h.count) << std::hex << chip << std::dec << " " << h.name;
      EXPECT_LE(wrong, 1) << std::hex << chip << std::dec << " " << h.name;
      missed += wrong;
    }
    EXPECT_LE(missed, 2) << std::hex << chip;
  }
}

}  // namespace
