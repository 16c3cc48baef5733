// Scenes that are not a finger: latent residue, water, random and striped
// noise. Seeded (same seed, same pixels), within their levels, on the board.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "sim/fp_finger.h"
#include "sim/fp_scene.h"
#include "sim/fp_sim.h"

namespace {

constexpr int kKinds[] = {FP_SCENE_LATENT, FP_SCENE_WATER, FP_SCENE_NOISE, FP_SCENE_STRIPES};

std::vector<double> scene(int kind, uint32_t seed, uint16_t rows, uint16_t cols) {
  std::vector<double> v(static_cast<size_t>(rows) * cols, -1.0);
  EXPECT_EQ(0, fp_scene_intensity(kind, seed, rows, cols, v.data()));
  return v;
}

uint64_t fnv1a(const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

TEST(SceneTest, SameSeedSamePixelsOtherSeedsOtherPixels) {
  for (int kind : kKinds) {
    std::vector<double> a = scene(kind, 11, 112, 88);
    EXPECT_EQ(a, scene(kind, 11, 112, 88)) << fp_scene_name(kind);
    EXPECT_NE(a, scene(kind, 12, 112, 88)) << fp_scene_name(kind);
    for (int other : kKinds) {
      if (other != kind) {
        EXPECT_NE(a, scene(other, 11, 112, 88));
      }
    }
  }
}

TEST(SceneTest, SameSeedSamePixelsOnEveryMachine) {
  // Golden digests of the grey pictures: they must not change with the
  // compiler, the optimisation level or the machine.
  const uint64_t golden[] = {0xe2c27f0ffe930d3ull, 0x9640732b0466da8cull, 0xe47f4cc13b776a12ull,
                             0x2d15744f42c5cbbeull};
  for (size_t k = 0; k < 4; ++k) {
    std::vector<uint8_t> g(112 * 88);
    ASSERT_EQ(0, fp_scene_grey(kKinds[k], 3, 112, 88, g.data()));
    EXPECT_EQ(golden[k], fnv1a(g.data(), g.size())) << fp_scene_name(kKinds[k]) << " 0x" << std::hex
                                                    << fnv1a(g.data(), g.size());
  }
}

TEST(SceneTest, LevelsOfEachKind) {
  // Latent residue: air between faint traces, no pad signal (each seed grows
  // a master print: a few of them).
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::vector<double> latent = scene(FP_SCENE_LATENT, seed, 160, 160);
    double top = 0;
    size_t air = 0;
    for (double v : latent) {
      top = std::max(top, v);
      air += v < 2.05;
    }
    EXPECT_LE(top, 2.0 + 5.0) << seed;
    EXPECT_GT(air, latent.size() / 3) << seed;
  }
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    // Water: skin-like levels with soft edges.
    for (double v : scene(FP_SCENE_WATER, seed, 64, 56)) {
      ASSERT_GE(v, 2.0 - 0.75);
      ASSERT_LE(v, 24.75);
    }
    // Noise over the whole sensor, spread wide.
    std::vector<double> noise = scene(FP_SCENE_NOISE, seed, 112, 88);
    double mean = 0;
    for (double v : noise) mean += v / noise.size();
    double var = 0;
    for (double v : noise) var += (v - mean) * (v - mean) / noise.size();
    EXPECT_GT(std::sqrt(var), 2.5) << seed;
    // Stripes: runs of rows (or columns) at one level each.
    std::vector<double> s = scene(FP_SCENE_STRIPES, seed, 112, 88);
    auto spread = [&](bool along_rows) {
      double within = 0;
      const int lines = along_rows ? 112 : 88;
      const int length = along_rows ? 88 : 112;
      for (int l = 0; l < lines; ++l) {
        double m = 0;
        for (int k = 0; k < length; ++k) m += (along_rows ? s[l * 88 + k] : s[k * 88 + l]) / length;
        for (int k = 0; k < length; ++k) {
          double d = (along_rows ? s[l * 88 + k] : s[k * 88 + l]) - m;
          within += d * d / (lines * length);
        }
      }
      return within;
    };
    // Along the stripes only the scatter (at most 3 units) remains.
    EXPECT_LT(std::min(spread(true), spread(false)), 9.5) << seed;
    EXPECT_GT(std::max(spread(true), spread(false)), 1.5 * std::min(spread(true), spread(false))) << seed;
  }
}

TEST(SceneTest, OnTheBoard) {
  fp_sim_install(0x0415, 0x31);
  std::vector<double> want = scene(FP_SCENE_WATER, 5, 112, 88);
  ASSERT_EQ(0, fp_sim_place_scene(FP_SCENE_WATER, 5));
  EXPECT_EQ(1, fp_sim_finger_placed());
  std::vector<double> seen(want.size());
  ASSERT_EQ(seen.size(), fp_sim_scene_intensity(seen.data(), seen.size()));
  EXPECT_EQ(want, seen);
  // A scene does not move with a pose.
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  pose.x_um = 800;
  ASSERT_EQ(0, fp_sim_move_finger(&pose));
  ASSERT_EQ(seen.size(), fp_sim_scene_intensity(seen.data(), seen.size()));
  EXPECT_EQ(want, seen);
  // The latent residue on the board is the one drawn alone.
  ASSERT_EQ(0, fp_sim_place_scene(FP_SCENE_LATENT, 8));
  ASSERT_EQ(seen.size(), fp_sim_scene_intensity(seen.data(), seen.size()));
  EXPECT_EQ(scene(FP_SCENE_LATENT, 8, 112, 88), seen);
  fp_sim_lift_finger();
  EXPECT_EQ(0, fp_sim_finger_placed());

  EXPECT_EQ(-22, fp_sim_place_scene(0, 1));
  EXPECT_EQ(-22, fp_sim_place_scene(5, 1));
  std::vector<double> out(4);
  EXPECT_EQ(-22, fp_scene_intensity(9, 1, 2, 2, out.data()));
  EXPECT_EQ(-22, fp_scene_intensity(FP_SCENE_NOISE, 1, 0, 2, out.data()));
  EXPECT_EQ(-22, fp_scene_grey(FP_SCENE_NOISE, 1, 2, 2, nullptr));
  EXPECT_EQ(nullptr, fp_scene_name(0));
}

}  // namespace
