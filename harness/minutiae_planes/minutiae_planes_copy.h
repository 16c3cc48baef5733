// A copy of the planes the minutiae pipeline makes of an image just before
// thinning (qmx_minutiae_planes), kept after the probe returns: the
// extractors' tests and the diagnosis tools look at them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "minutiae_pipeline.h"

namespace fp::minutiae {

struct PipelinePlanes {
  uint32_t rows = 0, cols = 0, scale = 1;
  int32_t row_offset = 0, col_offset = 0;  // of the working frame in the input
  std::vector<uint8_t> ridge, valley, orientation, quality, wavelength;
};

// The probe's planes callback: copies the planes into the PipelinePlanes
// given as the probe's context.
inline void keep_planes(void* context, const qmx_minutiae_planes* p) {
  auto* out = static_cast<PipelinePlanes*>(context);
  const size_t n = static_cast<size_t>(p->rows) * static_cast<size_t>(p->cols);
  out->rows = static_cast<uint32_t>(p->rows);
  out->cols = static_cast<uint32_t>(p->cols);
  out->scale = static_cast<uint32_t>(p->scale);
  out->row_offset = p->row_offset;
  out->col_offset = p->col_offset;
  out->ridge.assign(p->ridge, p->ridge + n);
  out->valley.assign(p->valley, p->valley + n);
  out->orientation.assign(p->orientation, p->orientation + n);
  out->quality.assign(p->quality, p->quality + n);
  out->wavelength.assign(p->wavelength, p->wavelength + n);
}

}  // namespace fp::minutiae
