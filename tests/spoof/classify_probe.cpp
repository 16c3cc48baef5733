// classify_probe: runs the classifier's functions for the Python reference
// checks (check_classify.py), over a plain binary protocol on stdin/stdout.
//
//   classify_probe preprocess   records in: u16 cols, u16 rows, pixels;
//                               out: the same record after chip_preprocess
//                               (or rows = 0 when it was refused)
//   classify_probe frames       out: board frames through the capture loop,
//                               each with what the classifier makes of it
//   classify_probe decide       in: u32 n, n x 10 doubles (scaled features);
//                               out: per vector i32 label, f64 decision value
//                               of the compiled model (gen_svm_model)
//
// Integers little-endian. A frame record of "frames": u16 chip, u8 kind,
// u32 seed, u16 cols, u16 rows; raw pixels; chip_preprocess of them;
// skeleton and foreground of ridge_skeleton_build; the contrast map
// svm_image_features leaves; the texture mask of that map (81 x {i16, i16});
// i32 branch count, f32 ratio (skeleton_point_features); 10 f64 features;
// u8 judgeable; i32 label, f64 decision value (of the scaled features).
#include <libsvm/svm.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "chip_filters.h"
#include "fp_capture.h"
#include "svm_image.h"

namespace {

bool read_all(void* p, size_t n) { return fread(p, 1, n, stdin) == n; }
void write_all(const void* p, size_t n) { fwrite(p, 1, n, stdout); }
template <class T>
void put(T v) {
  write_all(&v, sizeof v);
}

int preprocess() {
  uint16_t size[2];
  while (read_all(size, sizeof size)) {
    std::vector<uint8_t> px(static_cast<size_t>(size[0]) * size[1]);
    if (!read_all(px.data(), px.size())) return 1;
    int rc = chip_preprocess(px.data(), size[0], size[1]);
    put<uint16_t>(size[0]);
    put<uint16_t>(rc == 0 ? size[1] : 0);
    if (rc == 0) write_all(px.data(), px.size());
  }
  return 0;
}

void decide(const svm_model* model, const double scaled[10], int32_t* label, double* value) {
  svm_node nodes[11];
  for (int i = 0; i < 10; ++i) nodes[i] = svm_node{i + 1, scaled[i]};
  nodes[10] = svm_node{-1, 0.0};
  *label = static_cast<int32_t>(svm_predict_values(model, nodes, value));
}

int decide_vectors() {
  uint32_t n = 0;
  if (!read_all(&n, sizeof n)) return 1;
  svm_model* model = gen_svm_model();
  if (model == nullptr) return 1;
  for (uint32_t k = 0; k < n; ++k) {
    double x[10];
    if (!read_all(x, sizeof x)) return 1;
    int32_t label = 0;
    double value = 0;
    decide(model, x, &label, &value);
    put(label);
    put(value);
  }
  svm_model_release(model);
  return 0;
}

int frames() {
  using fp::capture::SceneKind;
  const uint16_t chips[] = {0x0415, 0x0422, 0x0418};
  const SceneKind kinds[] = {SceneKind::Finger, SceneKind::Finger, SceneKind::Latent, SceneKind::Water,
                             SceneKind::Noise,  SceneKind::Stripes, SceneKind::Blank};
  svm_model* model = gen_svm_model();
  if (model == nullptr) return 1;
  uint32_t seed = 700000;
  for (uint16_t chip : chips) {
    for (SceneKind kind : kinds) {
      fp::capture::Options o;
      o.hw_id = chip;
      fp::capture::Scene scene;
      scene.kind = kind;
      scene.seed = ++seed;
      fp_sim_pose_init(&scene.pose);
      scene.pose.touch_seed = seed;
      scene.pose.rotation_mdeg = static_cast<int32_t>(seed % 40000) - 20000;
      fp::capture::Frame f;
      if (fp::capture::capture(o, scene, &f) != 0) return 1;
      const int32_t cols = f.width;
      const int32_t rows = f.height;
      const size_t n = f.pixels.size();
      std::vector<uint8_t> pre = f.pixels;
      std::vector<uint8_t> skeleton = f.pixels;
      std::vector<uint8_t> foreground(n);
      std::vector<uint8_t> contrast = f.pixels;
      double features[10];
      bool judgeable = false;
      row_extent mask[ROW_EXTENT_MASK_ENTRIES];
      skeleton_points sp{};
      if (chip_preprocess(pre.data(), cols, rows) != 0 ||
          ridge_skeleton_build(skeleton.data(), foreground.data(), cols, rows) != 0 ||
          skeleton_point_features(skeleton.data(), foreground.data(), cols, rows, &sp) != 0 ||
          svm_image_features_checked(contrast.data(), cols, rows, 16, features, &judgeable) != 0 ||
          texture_mask_build(contrast.data(), cols, rows, mask) != 0) {
        return 1;
      }
      double scaled[10];
      for (int i = 0; i < 10; ++i) {
        scaled[i] = 2.0 * (features[i] - svm_feature_min[i]) / (svm_feature_max[i] - svm_feature_min[i]) - 1.0;
      }
      int32_t label = 0;
      double value = 0;
      decide(model, scaled, &label, &value);
      put<uint16_t>(chip);
      put<uint8_t>(static_cast<uint8_t>(kind));
      put<uint32_t>(seed);
      put<uint16_t>(static_cast<uint16_t>(cols));
      put<uint16_t>(static_cast<uint16_t>(rows));
      write_all(f.pixels.data(), n);
      write_all(pre.data(), n);
      write_all(skeleton.data(), n);
      write_all(foreground.data(), n);
      write_all(contrast.data(), n);
      for (const row_extent& e : mask) {
        put<int16_t>(e.left);
        put<int16_t>(e.right);
      }
      put<int32_t>(sp.branch_count);
      put<float>(sp.ratio);
      write_all(features, sizeof features);
      put<uint8_t>(judgeable ? 1 : 0);
      put<int32_t>(label);
      put<double>(value);
    }
  }
  svm_model_release(model);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  int rc = 2;
  if (mode == "preprocess") rc = preprocess();
  if (mode == "frames") rc = frames();
  if (mode == "decide") rc = decide_vectors();
  if (rc == 2) fprintf(stderr, "usage: classify_probe preprocess|frames|decide\n");
  fflush(stdout);
  return rc;
}
