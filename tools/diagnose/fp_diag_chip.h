// What the diagnosis tools set up first: the trusted application's
// configuration for the chip, the chip's sensor size and the algorithm the
// trusted application builds for that sensor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// One touch of an images folder, read by the tools' one image reader
// (fp_eval's: a BMP by its format's rules, a file larger than any touch
// refused before it is read) into *pixels. False, after one line on stderr
// naming the tool and the file, where it cannot be read or is not of the
// chip's sensor size: a folder of another chip's touches is refused at its
// first touch, not passed over touch by touch (the caller exits 1).
bool diag_read_touch(const char* tool, const std::string& path, uint32_t hw, const DiagChip& chip,
                     std::vector<uint8_t>* pixels);

}  // namespace fp::diagnose
