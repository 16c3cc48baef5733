// The chips the board can carry: the product's chip rows
// (fp/vorantis_chip_table.h) with, for each, the detect-zone layout and the
// analogue characteristics of its pixel front end.
#pragma once

#include <cstdint>

#include "fp/vorantis_chip_table.h"

namespace fpsim {

// Nominal analogue characteristics of one chip family, in the terms of the
// capture calibration's intensity model: a raw value v read under gain g,
// offset o, scale k and pixel-control offset p corresponds to the intensity
//   I = p + ((o + 1) * offset_step + (white - v) / g) / k.
// The front end inverts it (with a little mismatch per unit).
struct FrontEndRow {
  const double* gains;         // 18 entries, descending, last 1.0
  double offset_step;
  double white;
  const double* scales;        // null: scale 1.0
  const uint8_t* scale_words;  // pixel-control words of the scale entries
  int scale_count;
  double pixel_ctl_step;       // 0: no pixel-control offset
};

struct ZoneLayout {
  int col_count;
  int row_count;
  uint16_t col_origin[4];
  uint16_t row_origin[4];
};

struct ChipKind {
  uint16_t hw_id;
  vorantis_chip_kind kind;     // the chip driver's kind; none when the driver does not know the id
  uint16_t rows;               // sensor rows (frame height)
  uint16_t cols;               // sensor columns (frame width)
  int revision_byte;           // which wire byte of register 0x04 carries the revision
  const FrontEndRow* front_end;
  const ZoneLayout* zones;
};

// The kind for `hw_id`; ids the board does not know get a generic 64 x 64
// kind of driver kind none.
const ChipKind& chip_kind(uint16_t hw_id);
bool chip_kind_known(uint16_t hw_id);

// Row and column of the top-left pixel of detect zone z (0..11).
void zone_origin(const ZoneLayout& layout, int z, int* row, int* col);

}  // namespace fpsim
