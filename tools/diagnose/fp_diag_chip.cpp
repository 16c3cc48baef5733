/*
 * Sets up a chip for the diagnosis tools and reads touches checked against its sensor.
 * diag_chip_setup must run first: it builds the chip's configuration, takes rows and cols from the
 * simulator and builds the algorithm. diag_read_touch then rejects images whose size differs from
 * the DiagChip it filled.
 */
#include "fp_diag_chip.h"

#include <cstdio>

#include "fp_eval.h"
#include "fp_ta_config.h"
#include "fp_tool_args.h"
#include "sim/fp_sim.h"

namespace fp::diagnose {

bool diag_chip_setup(const char* tool, uint32_t hw, DiagChip* out) {
  if (fp_ta_config_init(static_cast<uint16_t>(hw)) != 0) {
    fprintf(stderr, "%s: chip 0x%04x: the trusted application's configuration cannot be built\n", tool, hw);
    return false;
  }
  fp_sim_sensor_size(static_cast<uint16_t>(hw), &out->rows, &out->cols);
  // Cleared first so that a failed build leaves algorithm null for the checks below.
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

bool diag_read_touch(const char* tool, const std::string& path, uint32_t hw, const DiagChip& chip,
                     std::vector<uint8_t>* pixels) {
  std::string error;
  uint32_t width = 0, height = 0;
  if (!fp::eval::read_image(path, pixels, &width, &height, &error)) {
    fprintf(stderr, "%s: %s\n", tool, error.c_str());
    return false;
  }
  // Width is compared with cols and height with rows, matching how setup filled them.
  if (width != chip.cols || height != chip.rows) {
    fprintf(stderr, "%s: %s: %s pixels, but chip 0x%04x's sensor gives %s: the folder holds another sensor's touches "
            "(give the --chip they were made for)\n",
            tool, path.c_str(), fp::tools::size_text(width, height).c_str(), hw,
            fp::tools::size_text(chip.cols, chip.rows).c_str());
    return false;
  }
  return true;
}

}  // namespace fp::diagnose
