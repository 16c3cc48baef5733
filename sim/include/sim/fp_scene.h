// Scenes of things on the glass that are not a finger but may wake the
// sensor: the faint residue an earlier touch left, water drops, and strong
// noise from a disturbed front end.
//
// Each scene is named by its kind and a seed: same kind, seed and sensor
// size, same pixels, on every machine (the board's exactly specified
// arithmetic only). Values are the capture calibration's intensity units,
// like the finger model's (about 2 for air).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  // A faint, broken print of a finger's ridges without the signal of the
  // finger pad: air between the ridge traces, and pieces of them missing.
  FP_SCENE_LATENT = 1,
  // Water drops: a few soft-edged blobs of about skin level, no ridges.
  FP_SCENE_WATER = 2,
  // Strong random noise over the whole sensor.
  FP_SCENE_NOISE = 3,
  // Strong striped noise: runs of rows (or of columns) at random levels.
  FP_SCENE_STRIPES = 4,
};

// The scene as intensity (rows x cols values). 0, or -EINVAL for an unknown kind,
// a null buffer or a zero size.
int fp_scene_intensity(int kind, uint32_t seed, uint16_t rows, uint16_t cols, double* out);
// The same scene as an 8-bit picture (255 air, dark where the intensity is
// high), drawn as fp_finger_touch_grey draws a finger.
int fp_scene_grey(int kind, uint32_t seed, uint16_t rows, uint16_t cols, uint8_t* out);
// Name of a kind ("latent", "water", "noise", "stripes"), null when unknown.
const char* fp_scene_name(int kind);

// Puts the scene on the board's sensor in place of any finger. Returns 0, or
// -EINVAL for an unknown kind, -ENOMEM when its master print cannot be made.
int fp_sim_place_scene(int kind, uint32_t seed);

#ifdef __cplusplus
}
#endif
