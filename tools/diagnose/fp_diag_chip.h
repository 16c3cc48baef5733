// What the diagnosis tools set up first: the trusted application's
// configuration for the chip, the chip's sensor size and the algorithm the
// trusted application builds for that sensor.
#pragma once

#include <cstdint>

#include "fp_algo_internal.h"

namespace fp::diagnose {

struct DiagChip {
  uint16_t rows = 0;  // sensor rows (height)
  uint16_t cols = 0;  // sensor columns (width)
  fp_algo_built built{};
};

// The chip set up for `tool`'s use. False, after a line on stderr that names
// the tool and the chip and says why, when the configuration cannot be built
// or the sensor has no algorithm configuration (the caller then exits 1).
bool diag_chip_setup(const char* tool, uint32_t hw, DiagChip* out);

}  // namespace fp::diagnose
