// The capture loop: frames of the virtual board's scenes through the sensor
// stack's real capture path, with the capture calibration settled, for the
// tools that build corpora (the classifier's trainer, the accuracy tools).
//
// Every capture starts from a freshly powered board and sensor: the chip is
// installed, the sensor module opened with the chip's configuration as the
// trusted application opens it, the calibration settles on a few captures of
// a settling finger, and then the scene is placed and captured once. So one
// scene always gives the same pixels, whatever was captured before and in
// whatever order, and the frame is what the trusted application would see
// after the sensor had been in use for a moment.
//
// The 160 x 160 parts are refused by the chip driver (its image buffer is
// too small for them), so for them the loop drives the board's chip through
// the driver's register protocol and the platform SPI service itself and
// runs the same capture calibration on each frame.
//
// The loop owns the process's board, sensor module and platform clock while
// a capture runs (it switches the clock to virtual time so that the driver's
// polls cost nothing, and back); it is not for use beside a running TA.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/fp_sim.h"

namespace fp::capture {

enum class SceneKind : int {
  Finger = 0,   // a synthetic finger of the board (seed, pose)
  Blank = 1,    // nothing on the glass
  Latent = 2,   // the scenes of sim/fp_scene.h (seed)
  Water = 3,
  Noise = 4,
  Stripes = 5,
};
constexpr int kSceneKinds = 6;

// "finger", "blank", "latent", "water", "noise", "stripes".
const char* scene_kind_name(SceneKind kind);
bool scene_kind_from_name(const std::string& name, SceneKind* kind);

struct Scene {
  SceneKind kind = SceneKind::Finger;
  uint32_t seed = 0;  // the finger's seed, or the seed of the other scenes
  fp_sim_pose pose{}; // fingers only
  bool clean = false;  // fingers only: the finger with clean skin (fp_finger_create_clean)
};

struct Sensor {
  uint16_t hw_id = 0;
  uint16_t width = 0;   // columns
  uint16_t height = 0;  // rows
  bool through_module = false;  // false: the 160 x 160 path beside the driver
};
// The sensor of a chip the loop can capture with; false for chips it cannot.
bool sensor_for_chip(uint16_t hw_id, Sensor* out);

struct Options {
  uint16_t hw_id = 0x0415;
  uint8_t revision = 0x31;
  // Captures of the settling finger before the scene.
  uint32_t settle_captures = 3;
};

struct Frame {
  uint16_t width = 0;
  uint16_t height = 0;
  std::vector<uint8_t> pixels;  // width x height, row after row
  // What the capture reported: 0, or -151 when the sensor module's
  // finger-present check found no detect zone covered (a blank or a faint
  // scene). The pixels are the calibrated frame in both cases.
  int capture_result = 0;
};

// Captures one frame of the scene. 0, or a negative code: -EINVAL for a chip
// the loop cannot capture with or a bad scene, -ENOMEM when a master print cannot be
// made, or the sensor module's failure; beside the driver also the capture
// calibration's (-12 no memory for its update, -1 a frame it refuses), said on
// stderr.
int capture(const Options& options, const Scene& scene, Frame* out);

// A random touch of the finger as users give them: rotation up to +-30
// degrees, placement within +-2.5 mm of the sensor's centre, elastic
// distortion, pressure, dry and wet skin, partial contact of the pad, noise;
// all drawn from draw_seed, and drawn again (at most 50 times) until at
// least min_share of the sensor is in contact. *share (may be null) gets the
// contact share of the touch returned.
fp_sim_pose random_touch(uint32_t finger_seed, uint64_t draw_seed, uint16_t rows, uint16_t cols, double min_share,
                         double* share);
// A touch at the sensor's edge: a random touch (as above, without the share
// condition) slid off the sensor in a random direction until target_share of
// it is in contact (by bisection of the distance, to within a pixel).
fp_sim_pose edge_touch(uint32_t finger_seed, uint64_t draw_seed, uint16_t rows, uint16_t cols, double target_share,
                       double* share);

// Share (0..1) of the sensor's pixels where the finger is in contact (contact
// of at least 0.5 by fp_finger_touch_contact). -1 when the master print
// cannot be made. clean: the finger with clean skin.
double contact_share(uint32_t finger_seed, const fp_sim_pose& pose, uint16_t rows, uint16_t cols, bool clean = false);

}  // namespace fp::capture
