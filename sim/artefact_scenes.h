// Scenes that are not a finger (sim/fp_scene.h), for the board's renderer.
#pragma once

#include <cstdint>

#include "finger_model.h"

namespace fpsim {

bool artefact_kind_known(int kind);
// The master print whose ridges a latent residue of `seed` shows.
uint32_t artefact_master_seed(uint32_t seed);
// Renders the scene; `master` is needed (non-null) for FP_SCENE_LATENT only.
void render_artefact(int kind, uint32_t seed, const Master* master, int rows, int cols, double* out);

}  // namespace fpsim
