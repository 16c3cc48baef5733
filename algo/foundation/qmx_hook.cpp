/*
 * Both hooks return their argument unchanged and have C linkage.
 */
#include "qmx_hook.h"

extern "C" {

int qmx_hook_enter(int arg) { return arg; }
int qmx_hook_leave(int arg) { return arg; }

}  // extern "C"
