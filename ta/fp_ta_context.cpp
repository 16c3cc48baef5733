/*
 * Hands out the single context kept in the shared state, and clears identification results to
 * their empty values.
 */
#include "fp_ta_context.h"

#include <cstring>

#include "fp_ta_state.h"

namespace {
fp_ta_context& g_context = g_fp_ta_state.context;
}

fp_ta_context* fp_ta_get_context(void) { return &g_context; }

void fp_ta_reset_identify_result(fp_ta_identify_result* result) {
  result->time = ~0ull;
  result->finger_id = 0;
  memset(result->template_id, 0, sizeof result->template_id);
}
