/*
 * Tells whether a configuration's verifier models carry threshold tables. shipped_models_trained
 * builds an option for the frame size, creates the algorithm, and returns true if any model in its
 * null-terminated list has thresholds. The chip variant finds the chip's table row by name and
 * sets up the configuration only when none is in force.
 */
#include "ta_shipped_models.h"

#include <cstdio>
#include <cstring>

#include "fp_algorithm.h"
#include "fp_ta_config.h"
#include "qmx_algorithm.h"
#include "tee/heap.h"

namespace fp::test {

bool shipped_models_trained(uint16_t width, uint16_t height) {
  fp_algo_option_t* option = create_option_v2(width, height);
  if (option == nullptr) return false;
  const qmx_algorithm_descriptor* d = select_algo(option->algo_name, option->sensor_type, 0);
  qmx_algorithm* algorithm = create_algorithm(&d, option);
  tee_heap_free(option);
  bool any = false;
  const qmx_verifier_model* const* models = qmx_algorithm_get_models(algorithm);
  // A null list or an empty one gives false.
  for (; models != nullptr && *models != nullptr; ++models) any = any || (*models)->thresholds != nullptr;
  qmx_algorithm_release(algorithm);
  return any;
}

bool shipped_models_trained_for_chip(uint16_t hw_id) {
  char chip[16];
  // Example: hw_id 0x0415 gives "VTS0415".
  snprintf(chip, sizeof chip, "VTS%04X", hw_id);
  const fp_algo_option_t* row = fp_algo_option_table;
  while (row->chip_name != nullptr && strcmp(row->chip_name, chip) != 0) ++row;
  if (row->chip_name == nullptr) return false;
  const bool own = fp_config == nullptr;
  if (own && fp_ta_config_init(hw_id) != 0) return false;
  const bool trained = shipped_models_trained(static_cast<uint16_t>(row->width), static_cast<uint16_t>(row->height));
  // The configuration is torn down only if this call set it up, so a caller's own configuration
  // stays in force.
  if (own) fp_ta_config_deinit();
  return trained;
}

}  // namespace fp::test
