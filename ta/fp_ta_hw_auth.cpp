#include "fp_ta_hw_auth.h"

namespace {
uint64_t g_auth_challenge = 0;
}

uint64_t get_auth_challenge(void) { return g_auth_challenge; }
