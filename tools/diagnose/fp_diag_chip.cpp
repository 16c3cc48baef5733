#include "fp_diag_chip.h"

#include <cstdio>

#include "fp_ta_config.h"
#include "sim/fp_sim.h"

namespace fp::diagnose {

bool diag_chip_setup(const char* tool, uint32_t hw, DiagChip* out) {
  if (fp_ta_config_init(static_cast<uint16_t>(hw)) != 0) {
    fprintf(stderr, "%s: chip 0x%04x: the trusted application's configuration cannot be built\n", tool, hw);
    return false;
  }
  fp_sim_sensor_size(static_cast<uint16_t>(hw), &out->rows, &out->cols);
  out->built = fp_algo_built{};
  fp_algo_build(out->cols, out->rows, &out->built);
  // The option table keys by width first on some sensors.
  if (!out->built.algorithm) fp_algo_build(out->rows, out->cols, &out->built);
  if (!out->built.algorithm) {
    fprintf(stderr, "%s: chip 0x%04x (%u x %u) has no algorithm configuration\n", tool, hw, out->cols, out->rows);
    return false;
  }
  return true;
}

}  // namespace fp::diagnose
