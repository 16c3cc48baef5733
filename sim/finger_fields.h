// Helpers that read a master print's fields and make smooth noise, shared by
// the touches of a finger and the scenes drawn from a master (latent
// residue): one definition, so both give the same pixels.
#pragma once

#include <cstdint>
#include <vector>

#include "detmath.h"
#include "finger_model.h"
#include "rng.h"

namespace fpsim {

// Smooth value noise in [0, 1): a hashed lattice of `cell` pixels, bilinear
// with eased weights.
inline double value_noise(uint64_t key, double x, double y, double cell) {
  double gx = det_floor(x / cell);
  double gy = det_floor(y / cell);
  double fx = x / cell - gx;
  double fy = y / cell - gy;
  auto corner = [&](double cx, double cy) {
    return unit_from_bits(hash64(key, static_cast<uint64_t>(static_cast<int64_t>(cx)),
                                 static_cast<uint64_t>(static_cast<int64_t>(cy))));
  };
  double wx = fx * fx * (3 - 2 * fx);
  double wy = fy * fy * (3 - 2 * fy);
  double top = corner(gx, gy) * (1 - wx) + corner(gx + 1, gy) * wx;
  double bottom = corner(gx, gy + 1) * (1 - wx) + corner(gx + 1, gy + 1) * wx;
  return top * (1 - wy) + bottom * wy;
}

// Bilinear sample of a master field; false outside the master.
inline bool sample(const Master& m, const std::vector<float>& field, double x, double y, double* out) {
  double fx = x - 0.5;
  double fy = y - 0.5;
  if (fx < 0 || fy < 0 || fx > m.width - 1 || fy > m.height - 1) return false;
  int x0 = static_cast<int>(det_floor(fx));
  int y0 = static_cast<int>(det_floor(fy));
  if (x0 >= m.width - 1) x0 = m.width - 2;
  if (y0 >= m.height - 1) y0 = m.height - 2;
  double wx = fx - x0;
  double wy = fy - y0;
  size_t i = static_cast<size_t>(y0) * m.width + x0;
  double top = field[i] * (1 - wx) + field[i + 1] * wx;
  double bottom = field[i + m.width] * (1 - wx) + field[i + m.width + 1] * wx;
  *out = top * (1 - wy) + bottom * wy;
  return true;
}

}  // namespace fpsim
