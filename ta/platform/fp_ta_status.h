// Status codes of the trusted application. Every value a reply can carry is
// named with the records that cross the world boundary; the configuration
// module below the command layer returns some of them too. The few codes
// below never leave the trusted application.
#pragma once

#include <cstdint>

#include "fp/fp_result.h"

enum fp_ta_internal_status : int32_t {
  // The unwrapped token key is not a whole key (logged; the unwrap then
  // fails with FP_TA_ERR_FAILED).
  FP_TA_INTERNAL_KEY_SIZE = -90,
};
