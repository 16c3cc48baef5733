// The finger model of the virtual board: seeded synthetic fingerprints.
//
// A finger seed names a master print: the whole fingertip (16 x 20 mm at 508
// dpi, 320 x 400 pixels) with an orientation field from its cores and deltas
// (arch, tented arch, left loop, right loop or whorl), ridge periods of 7 to
// 12.5 pixels (each finger its own mean), ridges grown so that real ridge
// endings and bifurcations appear, and a skin that is not perfect: ragged
// ridge edges, patchy ridge strength, texture, flexion creases and at times a
// scar. The ground truth (minutiae, cores, deltas) is kept. A touch is a view of the
// master through a pose (fp_sim_pose): translation, rotation, elastic
// distortion, pressure, skin moisture, partial contact and noise.
//
// Same seed and pose, same pixels, on every machine: the model uses only
// exactly specified arithmetic.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sim/fp_sim.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  FP_FINGER_ARCH = 0,
  FP_FINGER_TENTED_ARCH = 1,
  FP_FINGER_LEFT_LOOP = 2,
  FP_FINGER_RIGHT_LOOP = 3,
  FP_FINGER_WHORL = 4,
};

enum {
  FP_MINUTIA_ENDING = 1,
  FP_MINUTIA_BIFURCATION = 2,
  FP_POINT_CORE = 3,
  FP_POINT_DELTA = 4,
};

// A point of the ground truth. Coordinates are pixels (x right, y down) with
// pixel centres at .5. The angle (radians, -pi..pi, measured from +x towards
// +y) points for a ridge ending out of the ridge's end, for a bifurcation from
// the stem into the fork; cores and deltas carry 0.
typedef struct fp_finger_point {
  double x;
  double y;
  double angle;
  int type;
} fp_finger_point;

typedef struct fp_finger fp_finger;

// Makes (or takes from the cache) the master print of `seed`. Null when out
// of memory. Release with fp_finger_release.
fp_finger* fp_finger_create(uint32_t seed);
// The same finger (pattern, singular points, ridge flow) with clean skin, for
// checks that need a clear picture: ridge periods of 8 to 11 pixels around a
// mean of 8.7 .. 9.7, smooth ridge edges, even ridge strength, light texture,
// 5 % elastic stretch at 5 mm instead of 8 %, no creases or scars. Its ridges
// and truth are its own (they grow from the narrower period range).
fp_finger* fp_finger_create_clean(uint32_t seed);
void fp_finger_release(fp_finger* finger);

uint32_t fp_finger_seed(const fp_finger* finger);
int fp_finger_class(const fp_finger* finger);
void fp_finger_master_size(const fp_finger* finger, uint32_t* width, uint32_t* height);

// Ground truth of the master (master coordinates). Each returns the total
// count and copies at most `capacity` points.
size_t fp_finger_minutiae(const fp_finger* finger, fp_finger_point* out, size_t capacity);
size_t fp_finger_cores(const fp_finger* finger, fp_finger_point* out, size_t capacity);
size_t fp_finger_deltas(const fp_finger* finger, fp_finger_point* out, size_t capacity);

// The master as an 8-bit grey picture (width x height bytes, dark ridges).
int fp_finger_master_grey(const fp_finger* finger, uint8_t* out, size_t capacity);

// A touch rendered for a sensor of rows x cols pixels.
// Intensity: the scene in the capture calibration's units (see fp_sim.h).
int fp_finger_touch_intensity(const fp_finger* finger, const fp_sim_pose* pose, uint16_t rows, uint16_t cols,
                              double* out);
// Grey: the same scene as an 8-bit picture, 255 air, dark ridges.
int fp_finger_touch_grey(const fp_finger* finger, const fp_sim_pose* pose, uint16_t rows, uint16_t cols,
                         uint8_t* out);
// The grey value fp_finger_touch_grey gives an intensity.
uint8_t fp_finger_grey_of_intensity(double intensity);

// Ground truth of a touch in sensor pixels: the master's minutiae (or cores,
// deltas) that land on the sensor where the finger is in contact, at least
// `margin` pixels inside the sensor's edge. Returns the total count and copies
// at most `capacity`.
size_t fp_finger_touch_minutiae(const fp_finger* finger, const fp_sim_pose* pose, uint16_t rows, uint16_t cols,
                                double margin, fp_finger_point* out, size_t capacity);
size_t fp_finger_touch_singular(const fp_finger* finger, const fp_sim_pose* pose, uint16_t rows, uint16_t cols,
                                double margin, fp_finger_point* out, size_t capacity);

// Maps a master point into the touch's sensor coordinates and back.
void fp_finger_master_to_touch(const fp_finger* finger, const fp_sim_pose* pose, uint16_t rows, uint16_t cols,
                               double mx, double my, double* sx, double* sy);
void fp_finger_touch_to_master(const fp_finger* finger, const fp_sim_pose* pose, uint16_t rows, uint16_t cols,
                               double sx, double sy, double* mx, double* my);
// Contact of the finger at a sensor point of the touch (0 .. 1).
double fp_finger_touch_contact(const fp_finger* finger, const fp_sim_pose* pose, uint16_t rows, uint16_t cols,
                               double sx, double sy);
// How much the skin's creases and scars weaken the ridges at a sensor point
// of the touch (0 none .. 1 no ridge left).
double fp_finger_touch_mark(const fp_finger* finger, const fp_sim_pose* pose, uint16_t rows, uint16_t cols,
                            double sx, double sy);

#ifdef __cplusplus
}
#endif
