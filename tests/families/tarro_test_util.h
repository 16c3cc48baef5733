// Keypoint sets and 'O' templates for the tarro tests and benchmarks.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/fp_finger.h"
#include "tarro.h"
#include "tee/heap.h"

namespace tarro_test {

using Bytes = std::vector<uint8_t>;

// A described keypoint with values drawn from `seed` (distinct seeds give
// descriptors some 64 bits apart once packed).
inline tarro_keypoint keypoint(uint16_t x, uint16_t y, uint32_t seed, uint8_t orientation = 0) {
  tarro_keypoint k;
  memset(&k, 0, sizeof(k));
  k.x = x;
  k.y = y;
  k.orientation = orientation;
  k.score = 10;
  uint32_t s = seed * 2654435761u + 12345;
  for (uint8_t& v : k.descriptor) {
    s = s * 1103515245u + 12345;
    v = static_cast<uint8_t>(s >> 23);
  }
  return k;
}

// The template of a set of keypoints (packing 7, version 1).
inline Bytes encode(uint16_t width, uint16_t height, std::vector<tarro_keypoint> points) {
  tarro_keypoint_set set = {width, height, points.empty() ? nullptr : points.data(),
                            static_cast<int32_t>(points.size())};
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  if (tarro_template_encode(&set, &bytes, &length) != 0) return {};
  Bytes out(bytes, bytes + length);
  tee_heap_free(bytes);
  return out;
}

// Points moved by the matcher's own rigid motion: R(angle) p in Q14, rounded,
// plus (dx, dy).
inline tarro_keypoint moved(const tarro_keypoint& k, int32_t dx, int32_t dy, int16_t c, int16_t s) {
  tarro_keypoint m = k;
  m.x = static_cast<uint16_t>(((c * k.x - s * k.y + 8192) >> 14) + dx);
  m.y = static_cast<uint16_t>(((s * k.x + c * k.y + 8192) >> 14) + dy);
  return m;
}

// A pose of the finger model: centre offset in micrometres (50 um to a pixel
// at 508 dpi), rotation in millidegrees, light noise.
inline fp_sim_pose pose(int32_t x_um, int32_t y_um, int32_t rotation_mdeg, uint32_t touch_seed) {
  fp_sim_pose p;
  fp_sim_pose_init(&p);
  p.x_um = x_um;
  p.y_um = y_um;
  p.rotation_mdeg = rotation_mdeg;
  p.touch_seed = touch_seed;
  return p;
}

// The grey picture a touch of finger `seed` gives on a rows x cols sensor.
inline Bytes touch(uint32_t seed, const fp_sim_pose& p, uint16_t rows, uint16_t cols) {
  Bytes grey(static_cast<size_t>(rows) * cols, 255);
  fp_finger* finger = fp_finger_create(seed);
  if (finger) {
    fp_finger_touch_grey(finger, &p, rows, cols, grey.data());
    fp_finger_release(finger);
  }
  return grey;
}

}  // namespace tarro_test
