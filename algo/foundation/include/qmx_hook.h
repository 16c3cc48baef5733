// Extension points that bracket each verifier callback of the identification
// core; they have no behaviour and return their argument.
#pragma once

extern "C" {

int qmx_hook_enter(int arg);
int qmx_hook_leave(int arg);

}  // extern "C"
