/*
 * Picks the tool service a facade gets: the sidecar bridge for FP_TOOL_SERVICE_SVC2, otherwise the
 * extension service.
 */
#include "fp_tool_services.h"

#include "fp_ext_svc2_bridge.h"
#include "fp_extension.h"

fpToolService* fp_create_tool_service(int32_t kind, thread_task* worker, fpTacImpl* tac, fpDameonImpl* daemon) {
  if (kind == FP_TOOL_SERVICE_SVC2) return new fpExtSvc2Bridge(worker, tac, daemon);
  return new fpExtension(worker, tac, daemon);
}
