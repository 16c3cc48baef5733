// Touches of the virtual board's finger for the minutiae tests: the grey
// picture, the contact, the ground truth in sensor pixels, and the planes the
// extraction pipeline makes of a touch before thinning.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "minutiae_export.h"
#include "minutiae_planes_copy.h"
#include "sim/fp_finger.h"

namespace minutiae_test {

struct Touch {
  uint32_t rows = 0;
  uint32_t cols = 0;
  std::vector<uint8_t> grey;  // rows x cols, 255 air, dark ridges
  std::vector<fp_finger_point> truth;
  std::vector<double> contact;  // per pixel, 0..1
};

// Master prints take a while to grow: each seed's is made once per process
// and kept until the process ends. A clean finger (fp_finger_create_clean)
// has the skin without creases, scars, ragged edges or patches.
inline fp_finger* board_finger(uint32_t seed, bool clean = false) {
  struct Cache {
    std::map<std::pair<uint32_t, bool>, fp_finger*> fingers;
    ~Cache() {
      for (auto& [key, finger] : fingers) fp_finger_release(finger);
    }
  };
  static Cache cache;
  fp_finger*& f = cache.fingers[{seed, clean}];
  if (f == nullptr) f = clean ? fp_finger_create_clean(seed) : fp_finger_create(seed);
  return f;
}

inline fp_sim_pose clean_pose(int32_t rotation_mdeg = 0, uint32_t touch_seed = 3) {
  fp_sim_pose p;
  fp_sim_pose_init(&p);
  p.noise = 0;
  p.rotation_mdeg = rotation_mdeg;
  p.touch_seed = touch_seed;
  return p;
}

inline Touch finger_touch(fp_finger* finger, const fp_sim_pose& pose, uint32_t rows, uint32_t cols, double margin,
                          bool with_contact) {
  Touch t;
  t.rows = rows;
  t.cols = cols;
  t.grey.resize(static_cast<size_t>(rows) * cols);
  if (finger == nullptr) return t;
  const uint16_t r16 = static_cast<uint16_t>(rows), c16 = static_cast<uint16_t>(cols);
  fp_finger_touch_grey(finger, &pose, r16, c16, t.grey.data());
  t.truth.resize(512);
  t.truth.resize(fp_finger_touch_minutiae(finger, &pose, r16, c16, margin, t.truth.data(), t.truth.size()));
  if (with_contact) t.contact.resize(t.grey.size());
  for (uint32_t y = 0; with_contact && y < rows; ++y) {
    for (uint32_t x = 0; x < cols; ++x) {
      t.contact[static_cast<size_t>(y) * cols + x] = fp_finger_touch_contact(finger, &pose, r16, c16, x + 0.5, y + 0.5);
    }
  }
  return t;
}

inline Touch board_touch(uint32_t seed, const fp_sim_pose& pose, uint32_t rows, uint32_t cols, double margin = 0,
                         bool with_contact = true) {
  return finger_touch(board_finger(seed), pose, rows, cols, margin, with_contact);
}

// A touch of the finger with clean skin.
inline Touch clean_board_touch(uint32_t seed, const fp_sim_pose& pose, uint32_t rows, uint32_t cols) {
  return finger_touch(board_finger(seed, true), pose, rows, cols, 0, true);
}

// Library angle (256 a turn, from +x towards +y, y down) of a truth point as
// the extractor reports it: an ending points back along its ridge, half a
// turn from the board's angle.
inline int library_angle(const fp_finger_point& p) {
  double a = p.angle * 128.0 / M_PI;
  if (p.type == FP_MINUTIA_ENDING) a += 128.0;
  int v = static_cast<int>(std::lround(a)) % 256;
  return v < 0 ? v + 256 : v;
}

using fp::minutiae::keep_planes;
using fp::minutiae::PipelinePlanes;

// The planes before thinning of one touch through the pipeline with the
// given options (a 'C' request unless told otherwise).
inline PipelinePlanes pipeline_planes(const Touch& t, uint16_t options = 0x0472) {
  PipelinePlanes planes;
  qmx_template_container* k = qmx_template_container_alloc();
  if (k == nullptr) return planes;
  k->options = options;
  k->minutiae.owner[QMX_OWNER_MAX_COUNT] = 255;
  k->minutiae.owner[QMX_OWNER_SORT_ORDER] = 21;
  if (options & QMX_EXPORT_ORIENTATION) k->orientation.flags = QMX_FIELD_REQUESTED;
  if (options & QMX_EXPORT_FREQUENCY) k->frequency.flags = QMX_FIELD_REQUESTED;
  std::vector<uint8_t> pixels = t.grey;
  const qmx_minutiae_probe probe = {keep_planes, nullptr, &planes};
  qmx_minutiae_extract_image_probed(pixels.data(), static_cast<int32_t>(t.rows), static_cast<int32_t>(t.cols), k,
                                    &probe);
  qmx_template_container_free(k);
  return planes;
}

// A few touches of the board at the sensor sizes, full and half resolution.
inline std::vector<PipelinePlanes> board_planes() {
  std::vector<PipelinePlanes> all;
  const uint32_t sizes[][2] = {{112, 88}, {64, 56}, {160, 160}};
  uint32_t seed = 101;
  for (const auto& s : sizes) {
    Touch t = board_touch(seed++, clean_pose(7000), s[0], s[1]);
    all.push_back(pipeline_planes(t));
    fp_sim_pose noisy = clean_pose(-12000, 9);
    noisy.noise = 30;
    t = board_touch(seed++, noisy, s[0], s[1]);
    all.push_back(pipeline_planes(t, 0x0472 | QMX_EXPORT_HALF_WAVELENGTHS));
  }
  // Half resolution: the touch halved.
  Touch t = board_touch(seed++, clean_pose(), 112, 88);
  Touch h;
  h.rows = 56;
  h.cols = 44;
  h.grey.resize(56 * 44);
  for (uint32_t y = 0; y < 56; ++y) {
    for (uint32_t x = 0; x < 44; ++x) {
      const uint8_t* p = &t.grey[(2 * y) * 88 + 2 * x];
      h.grey[y * 44 + x] = static_cast<uint8_t>((p[0] + p[1] + p[88] + p[89] + 2) / 4);
    }
  }
  all.push_back(pipeline_planes(h, 0x0472 | QMX_EXPORT_HALF_RESOLUTION));
  return all;
}

}  // namespace minutiae_test
