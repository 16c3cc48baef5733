// The one instance of the trusted application's state (fp_ta_state.h). Its
// initial values are constants, so it is ready when the image is loaded,
// before any entry point runs.
#include "fp_ta_state.h"

constinit fp_ta_state_t g_fp_ta_state;
