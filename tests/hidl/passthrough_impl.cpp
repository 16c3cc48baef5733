// The in-process implementation that the passthrough service manager loads
// (installed as /vendor/lib64/hw/android.hardware.vorantishidlsvc@2.0-impl.so):
// the scripted service for every name but "none" (nothing) and "alien" (an
// object of the other interface).
#include <cstring>

#include "scripted_service.h"

namespace {

using namespace fp::hidltest;

struct Alien : public IVorantisHidlSvcClientCallback {
  Return<void> onFingerDetected(int32_t) override { return ::android::hardware::Void(); }
  Return<void> onRawImageCaptured(int32_t, const hidl_vec<int8_t>&, int32_t) override {
    return ::android::hardware::Void();
  }
  Return<void> onCommonPassiveRsp(const hidl_vec<int8_t>&, int32_t) override { return ::android::hardware::Void(); }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) android::hidl::base::V1_0::IBase* HIDL_FETCH_IVorantisHidlSvc(
    const char* name) {
  if (strcmp(name, "none") == 0) return nullptr;
  if (strcmp(name, "alien") == 0) return new Alien;
  return new fp::hidltest::ScriptedService;
}
