// The finger model: master prints grown from a seed and touches of them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/fp_finger.h"
#include "sim/fp_sim.h"

namespace fpsim {

// A master print: the whole fingertip at 508 dpi with its ridge lines and the
// ground truth they carry. Immutable once made; shared by the board's cache
// and every touch rendered from it.
struct Master {
  uint32_t seed = 0;
  int finger_class = 0;
  int width = 0;
  int height = 0;
  // Ridge centre lines (1 = skeleton pixel) after cleaning.
  std::vector<uint8_t> skeleton;
  // Distance of each pixel to the nearest ridge centre line, in pixels.
  std::vector<float> distance;
  // Local ridge period in pixels.
  std::vector<float> period;
  // Slow variation of ridge strength along the skin (0.8 .. 1.0).
  std::vector<float> strength;
  // Ridge direction (radians, 0 .. pi) of the orientation model.
  std::vector<float> direction;
  std::vector<fp_finger_point> minutiae;
  std::vector<fp_finger_point> cores;
  std::vector<fp_finger_point> deltas;
  // The point of the master that the pose puts at the sensor centre.
  double centre_x = 0;
  double centre_y = 0;
  // Outline of the fingertip (an ellipse; the print ends there).
  double outline_cx = 0;
  double outline_cy = 0;
  double outline_ax = 0;
  double outline_by = 0;
};

// Grows the master print of `seed`; null when memory runs out.
std::shared_ptr<const Master> make_master(uint32_t seed);
// The master of `seed` from a small cache of recent masters (or made now).
std::shared_ptr<const Master> master_for_seed(uint32_t seed);

// Where a touch puts the master: master -> sensor coordinates and back
// (sensor coordinates: pixel centres at col + 0.5, row + 0.5).
struct TouchMap {
  double cos_r = 1;
  double sin_r = 0;
  double tx = 0;          // finger centre on the sensor, pixels
  double ty = 0;
  double centre_x = 0;    // master point at the finger centre
  double centre_y = 0;
  // Elastic field D(q), q = sensor offset from the finger centre:
  // D = amplitude * (strain q / 100 + sum of waves (ux, uy) sin(kx qx + ky qy + phase)).
  double amplitude = 0;
  double strain[2][2] = {};
  double wave[2][5] = {};
  int rows = 0;
  int cols = 0;
};
TouchMap touch_map(const Master& m, const fp_sim_pose& pose, int rows, int cols);
void sensor_to_master(const TouchMap& t, double sx, double sy, double* mx, double* my);
void master_to_sensor(const TouchMap& t, double mx, double my, double* sx, double* sy);

// Renders the touch as scene intensity, rows x cols.
void render_touch(const Master& m, const fp_sim_pose& pose, int rows, int cols, double* intensity);
// Contact of the finger pad at a sensor point (0 .. 1).
double touch_contact(const Master& m, const fp_sim_pose& pose, const TouchMap& t, double sx, double sy);

bool pose_valid(const fp_sim_pose& pose);

}  // namespace fpsim
