// Helpers of the spectral family's tests: finger-model touches, the Python
// references (spectral_ref.py) and small byte helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/fp_finger.h"
#include "test_support.h"

namespace spectral_test {

using Bytes = std::vector<uint8_t>;

// The grey picture of a touch of `seed` (255 air, dark ridges); clean_skin:
// the finger without creases, scars, ragged ridge edges or patches
// (fp_finger_create_clean).
inline Bytes touch(uint32_t seed, const fp_sim_pose& pose, uint32_t rows, uint32_t cols, bool clean_skin = false) {
  Bytes grey(static_cast<size_t>(rows) * cols, 255);
  fp_finger* finger = clean_skin ? fp_finger_create_clean(seed) : fp_finger_create(seed);
  if (finger == nullptr) return grey;
  fp_finger_touch_grey(finger, &pose, static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), grey.data());
  fp_finger_release(finger);
  return grey;
}

// Centred, full contact, no distortion, little noise.
inline fp_sim_pose clean_pose(int32_t x_um = 0, int32_t y_um = 0, int32_t rotation_mdeg = 0, uint32_t seed = 3) {
  fp_sim_pose p;
  fp_sim_pose_init(&p);
  p.x_um = x_um;
  p.y_um = y_um;
  p.rotation_mdeg = rotation_mdeg;
  p.distortion = 0;
  p.noise = 5;
  p.touch_seed = seed;
  return p;
}

inline std::string hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

inline Bytes unhex(const std::string& s) {
  Bytes b(s.size() / 2);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
  return b;
}

// Runs spectral_ref.py with `mode` on the request text; its standard output
// comes back as lines. The script exits non-zero on a failed check of its
// own and then prints what failed.
inline std::vector<std::string> run_reference(const std::string& mode, const std::string& request) {
  std::string out;
  Bytes in(request.begin(), request.end());
  int rc = fp::test::run_command(std::string(SPECTRAL_PYTHON) + " " + SPECTRAL_TEST_DIR + "/spectral_ref.py " + mode,
                                 in, &out);
  EXPECT_EQ(rc, 0) << out;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace spectral_test
