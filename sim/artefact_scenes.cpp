// Scenes that are not a finger: latent residue, water drops, strong noise.
//
// Each draws its own random numbers from hash64(seed, kind): nothing depends
// on what was drawn before, so a scene is the same whenever it is made.
#include <cerrno>
#include <cstring>
#include <vector>

#include "artefact_scenes.h"
#include "detmath.h"
#include "finger_fields.h"
#include "finger_model.h"
#include "rng.h"
#include "sim/fp_finger.h"
#include "sim/fp_scene.h"

namespace fpsim {
namespace {

constexpr double kAir = 2.0;

// Latent residue: the ridges of a master print seen through a random pose,
// left as a faint trace of oil. Where the trace lies its ridges add a few
// units to air (at most a quarter of a finger's ridges over its valleys); value
// noise breaks them into pieces, and a soft patch limits where the finger
// touched before.
void render_latent(const Master& m, uint64_t key, int rows, int cols, double* out) {
  Rng rng(hash64(key, 0x1A7E));
  fp_sim_pose pose;
  fp_sim_pose_init(&pose);
  pose.rotation_mdeg = static_cast<int32_t>(rng.uniform(-40000, 40000));
  pose.x_um = static_cast<int32_t>(rng.uniform(-2500, 2500));
  pose.y_um = static_cast<int32_t>(rng.uniform(-2500, 2500));
  pose.distortion = static_cast<int32_t>(rng.uniform(0, 60));
  pose.touch_seed = static_cast<uint32_t>(rng.next());
  TouchMap t = touch_map(m, pose, rows, cols);
  const double strength = rng.uniform(1.5, 5.0);
  const double keep = rng.uniform(0.25, 0.6);  // share of the trace left
  const double cell = rng.uniform(3.0, 7.0);
  // The patch: an ellipse around a point near the sensor, soft at its edge.
  const double pcx = cols * rng.uniform(0.2, 0.8);
  const double pcy = rows * rng.uniform(0.2, 0.8);
  const double pax = cols * rng.uniform(0.35, 0.9);
  const double pby = rows * rng.uniform(0.35, 0.9);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      double& v = out[static_cast<size_t>(r) * cols + c];
      v = kAir;
      double mx = 0;
      double my = 0;
      sensor_to_master(t, c + 0.5, r + 0.5, &mx, &my);
      double dist = 0;
      double period = 0;
      if (!sample(m, m.distance, mx, my, &dist) || !sample(m, m.period, mx, my, &period)) continue;
      const double ex = (c + 0.5 - pcx) / pax;
      const double ey = (r + 0.5 - pcy) / pby;
      const double patch = 1.0 - smoothstep(0.6, 1.0, det_sqrt(ex * ex + ey * ey));
      if (patch <= 0) continue;
      // Thin traces: oil sits on the ridge crests.
      const double u = clampd(dist / (0.35 * period), 0.0, 1.0);
      const double ridge = 0.5 + 0.5 * det_cos(kPi * u);
      const double n = value_noise(key ^ 0x0B1E, mx, my, cell);
      const double piece = smoothstep(1.0 - keep - 0.08, 1.0 - keep + 0.08, n);
      v = kAir + strength * patch * ridge * piece;
    }
  }
}

// Water: one to five blobs (ellipses with soft edges) at a level like skin's,
// with a slow ripple inside.
void render_water(uint64_t key, int rows, int cols, double* out) {
  Rng rng(hash64(key, 0x3A7E));
  const int blobs = 1 + static_cast<int>(rng.below(5));
  struct Blob {
    double cx, cy, ax, by, cos_a, sin_a, edge, level;
  };
  std::vector<Blob> list;
  for (int k = 0; k < blobs; ++k) {
    Blob b;
    b.cx = rng.uniform(-0.1, 1.1) * cols;
    b.cy = rng.uniform(-0.1, 1.1) * rows;
    b.ax = rng.uniform(6, 45);
    b.by = b.ax * rng.uniform(0.5, 1.5);
    double angle = rng.uniform(0, kPi);
    b.cos_a = det_cos(angle);
    b.sin_a = det_sin(angle);
    b.edge = rng.uniform(2.0, 8.0);
    b.level = rng.uniform(8.0, 24.0);
    list.push_back(b);
  }
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      double x = c + 0.5;
      double y = r + 0.5;
      double water = 0;
      double level = 0;
      for (const Blob& b : list) {
        double dx = x - b.cx;
        double dy = y - b.cy;
        double u = (dx * b.cos_a + dy * b.sin_a) / b.ax;
        double w = (-dx * b.sin_a + dy * b.cos_a) / b.by;
        double d = det_sqrt(u * u + w * w);
        double radius = b.ax < b.by ? b.ax : b.by;
        // Cover falls from 1 to 0 over `edge` pixels at the rim.
        double cover = 1.0 - smoothstep(1.0 - b.edge / radius, 1.0, d);
        if (cover > water) {
          water = cover;
          level = b.level;
        }
      }
      double ripple = 1.5 * (value_noise(key ^ 0x71B, x, y, 12.0) - 0.5);
      out[static_cast<size_t>(r) * cols + c] = kAir + water * (level - kAir + ripple);
    }
  }
}

// Random noise: a level somewhere in the finger's range, with grain of one
// to three pixels and per-pixel scatter, strong enough to span most of it.
void render_noise(uint64_t key, int rows, int cols, double* out) {
  Rng rng(hash64(key, 0x4015E));
  const double base = rng.uniform(8.0, 22.0);
  const double grain = rng.uniform(4.0, 12.0);
  const double scatter = rng.uniform(2.0, 8.0);
  const double cell = rng.uniform(1.0, 3.0);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      double g = value_noise(key ^ 0x6A1, c + 0.5, r + 0.5, cell) - 0.5;
      double s = normal_from_hash(hash64(key, static_cast<uint64_t>(r), static_cast<uint64_t>(c)));
      double v = base + 2.0 * grain * g + scatter * s;
      out[static_cast<size_t>(r) * cols + c] = clampd(v, kAir, 40.0);
    }
  }
}

// Striped noise: runs of one to four lines (rows, or columns) share a random
// level; a little scatter on top.
void render_stripes(uint64_t key, int rows, int cols, double* out) {
  Rng rng(hash64(key, 0x5791E));
  const bool along_rows = rng.below(2) == 0;
  const double low = rng.uniform(3.0, 12.0);
  const double high = low + rng.uniform(10.0, 26.0);
  const double scatter = rng.uniform(0.5, 3.0);
  const int lines = along_rows ? rows : cols;
  std::vector<double> level(static_cast<size_t>(lines));
  for (int i = 0; i < lines;) {
    int run = 1 + static_cast<int>(rng.below(4));
    double v = rng.uniform(low, high);
    for (int k = 0; k < run && i < lines; ++k, ++i) level[static_cast<size_t>(i)] = v;
  }
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      double s = normal_from_hash(hash64(key, static_cast<uint64_t>(r), static_cast<uint64_t>(c), 7));
      double v = level[static_cast<size_t>(along_rows ? r : c)] + scatter * s;
      out[static_cast<size_t>(r) * cols + c] = clampd(v, kAir, 40.0);
    }
  }
}

}  // namespace

bool artefact_kind_known(int kind) { return kind >= FP_SCENE_LATENT && kind <= FP_SCENE_STRIPES; }

uint32_t artefact_master_seed(uint32_t seed) {
  return static_cast<uint32_t>(hash64(seed, 0x1A7E57) & 0xFFFFFFFFu);
}

void render_artefact(int kind, uint32_t seed, const Master* master, int rows, int cols, double* out) {
  const uint64_t key = hash64(seed, static_cast<uint64_t>(kind), 0x5CE4E);
  switch (kind) {
    case FP_SCENE_LATENT: render_latent(*master, key, rows, cols, out); break;
    case FP_SCENE_WATER: render_water(key, rows, cols, out); break;
    case FP_SCENE_NOISE: render_noise(key, rows, cols, out); break;
    default: render_stripes(key, rows, cols, out); break;
  }
}

}  // namespace fpsim

using namespace fpsim;

extern "C" {

const char* fp_scene_name(int kind) {
  switch (kind) {
    case FP_SCENE_LATENT: return "latent";
    case FP_SCENE_WATER: return "water";
    case FP_SCENE_NOISE: return "noise";
    case FP_SCENE_STRIPES: return "stripes";
    default: return nullptr;
  }
}

int fp_scene_intensity(int kind, uint32_t seed, uint16_t rows, uint16_t cols, double* out) {
  if (!artefact_kind_known(kind) || out == nullptr || rows == 0 || cols == 0) return -EINVAL;
  std::shared_ptr<const Master> master;
  if (kind == FP_SCENE_LATENT) {
    master = master_for_seed(artefact_master_seed(seed));
    if (!master) return -ENOMEM;
  }
  render_artefact(kind, seed, master.get(), rows, cols, out);
  return 0;
}

int fp_scene_grey(int kind, uint32_t seed, uint16_t rows, uint16_t cols, uint8_t* out) {
  if (out == nullptr || rows == 0 || cols == 0) return -EINVAL;
  std::vector<double> intensity(static_cast<size_t>(rows) * cols);
  int rc = fp_scene_intensity(kind, seed, rows, cols, intensity.data());
  if (rc != 0) return rc;
  for (size_t i = 0; i < intensity.size(); ++i) out[i] = fp_finger_grey_of_intensity(intensity[i]);
  return 0;
}

}  // extern "C"
