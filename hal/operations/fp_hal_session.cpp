/*
 * Names operations for logs and decides which stop ends which operation. A framework stop ends
 * anything; a tool stop spares the framework's removal and enumeration only.
 */
#include "fp_hal_session.h"

const char* fp_operation_name(fp_operation op) {
  switch (op) {
    case fp_operation::idle: return "idle";
    case fp_operation::enrolling: return "enrolling";
    case fp_operation::authenticating: return "authenticating";
    case fp_operation::removing: return "removing";
    case fp_operation::enumerating: return "enumerating";
    case fp_operation::detecting: return "detecting";
    case fp_operation::navigating: return "navigating";
    case fp_operation::tool: return "tool";
  }
  // Reached only for a value outside the enumerators, such as a number cast to fp_operation.
  return "unknown";
}

bool fp_operation_stops_for(fp_operation op, fp_stop_origin origin) {
  if (origin == fp_stop_origin::framework) return true;
  return op != fp_operation::removing && op != fp_operation::enumerating;
}
