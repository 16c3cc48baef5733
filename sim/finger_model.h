// The finger model: master prints grown from a seed and touches of them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "detmath.h"
#include "sim/fp_finger.h"
#include "sim/fp_sim.h"

namespace fpsim {

// A flexion crease or a scar: a band along a gently bent line where the
// ridges touch less (or not at all). at() is 1 on the line, 0 beyond it.
struct Mark {
  double x0 = 0, y0 = 0;  // centre
  double ux = 1, uy = 0;  // along the line
  double half_length = 0;
  double half_width = 0;
  double bend = 0;        // offset across at the ends, pixels
  double depth = 0;       // share of the ridge signal taken away on the line
  double at(double x, double y) const {
    double dx = x - x0;
    double dy = y - y0;
    double along = dx * ux + dy * uy;
    if (along < -half_length - 2 || along > half_length + 2) return 0.0;
    double t = along / half_length;
    double across = -dx * uy + dy * ux - bend * t * t;
    double a = across < 0 ? -across : across;
    if (a > half_width + 1.5) return 0.0;
    double core = 1.0 - smoothstep(half_width - 0.75, half_width + 1.5, a);
    double ends = 1.0 - smoothstep(half_length - 12.0, half_length + 2.0, along < 0 ? -along : along);
    return core * ends;
  }
};

// A master print: the whole fingertip at 508 dpi with its ridge lines and the
// ground truth they carry. Immutable once made; shared by the board's cache
// and every touch rendered from it.
struct Master {
  uint32_t seed = 0;
  // A clean finger: one narrow period range, even ridge strength, smooth
  // ridge edges, light skin texture, less stretch, no creases or scars.
  bool clean = false;
  int finger_class = 0;
  int width = 0;
  int height = 0;
  // Ridge centre lines (1 = skeleton pixel) after cleaning.
  std::vector<uint8_t> skeleton;
  // Distance of each pixel to the nearest ridge centre line, in pixels.
  std::vector<float> distance;
  // Local ridge period in pixels.
  std::vector<float> period;
  // Ridge strength along the skin (0.45 .. 1.0 in slow and finer patches,
  // less on the skin's creases and scars; a clean finger 0.75 .. 1.0 in slow
  // variation only).
  std::vector<float> strength;
  // The skin's creases and scars (already in the strength).
  std::vector<Mark> marks;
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
std::shared_ptr<const Master> make_master(uint32_t seed, bool clean = false);
// The master of `seed` from a small cache of recent masters (or made now).
std::shared_ptr<const Master> master_for_seed(uint32_t seed, bool clean = false);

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
