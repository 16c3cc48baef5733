// A touch of a board finger for the kernels' benchmarks: the finger of `seed`
// at a shift (micrometres) and a turn (millidegrees), rendered grey at the
// sensor's size. Same arguments, same pixels.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/fp_finger.h"

namespace fp::bench {

inline std::vector<uint8_t> finger_touch(uint32_t seed, int32_t x_um, int32_t y_um, int32_t mdeg, uint16_t rows,
                                         uint16_t cols) {
  fp_sim_pose p;
  fp_sim_pose_init(&p);
  p.x_um = x_um;
  p.y_um = y_um;
  p.rotation_mdeg = mdeg;
  p.touch_seed = seed + 7;
  std::vector<uint8_t> grey(size_t(rows) * cols, 255);
  fp_finger* f = fp_finger_create(seed);
  fp_finger_touch_grey(f, &p, rows, cols, grey.data());
  fp_finger_release(f);
  return grey;
}

}  // namespace fp::bench
