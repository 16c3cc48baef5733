// The tool services as the library hands them to its facades: the factory
// that the HAL module and the JNI front end give the facade they create.
#pragma once

#include <cstdint>

#include "fp_tool_service.h"

// The extension socket service or the sidecar bridge, as `kind` says (null
// without memory). Runs under the facade's lock (its open).
fpToolService* fp_create_tool_service(int32_t kind, thread_task* worker, fpTacImpl* tac, fpDameonImpl* daemon);
