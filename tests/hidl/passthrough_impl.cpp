// The in-process implementation that the passthrough service manager loads
// (installed as /vendor/lib64/hw/android.hardware.vorantishidlsvc@2.0-impl.so):
// the scripted service for every name but "none".
#include <cstring>

#include "scripted_service.h"

extern "C" __attribute__((visibility("default"))) android::hidl::base::V1_0::IBase* HIDL_FETCH_IVorantisHidlSvc(
    const char* name) {
  if (strcmp(name, "none") == 0) return nullptr;
  return new fp::hidltest::ScriptedService;
}
