// Touches of the virtual board's finger model for the image-kernel tests:
// the grey picture the sensor would see and the contact area it covers.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/fp_finger.h"

namespace imk_test {

struct Touch {
  std::vector<uint8_t> grey;     // rows x cols, 255 air, dark ridges
  std::vector<uint8_t> contact;  // 1 where the skin is in contact (at least half)
  size_t contact_pixels = 0;
};

// clean_skin: the finger without creases, scars, ragged ridge edges or
// patches (fp_finger_create_clean), for checks that need a clear picture.
inline Touch board_touch(uint32_t finger_seed, const fp_sim_pose& pose, uint32_t rows, uint32_t cols,
                         bool clean_skin = false) {
  Touch t;
  t.grey.resize(static_cast<size_t>(rows) * cols);
  t.contact.resize(t.grey.size());
  fp_finger* finger = clean_skin ? fp_finger_create_clean(finger_seed) : fp_finger_create(finger_seed);
  if (finger == nullptr) return t;
  fp_finger_touch_grey(finger, &pose, static_cast<uint16_t>(rows), static_cast<uint16_t>(cols), t.grey.data());
  for (uint32_t y = 0; y < rows; ++y) {
    for (uint32_t x = 0; x < cols; ++x) {
      double c = fp_finger_touch_contact(finger, &pose, static_cast<uint16_t>(rows), static_cast<uint16_t>(cols),
                                         x + 0.5, y + 0.5);
      t.contact[static_cast<size_t>(y) * cols + x] = c >= 0.5 ? 1 : 0;
      t.contact_pixels += c >= 0.5;
    }
  }
  fp_finger_release(finger);
  return t;
}

// A clean touch: centred, full contact, no noise.
inline fp_sim_pose clean_pose() {
  fp_sim_pose p;
  fp_sim_pose_init(&p);
  p.noise = 0;
  p.touch_seed = 3;
  return p;
}

}  // namespace imk_test
