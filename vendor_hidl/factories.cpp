// The package's factories: at load, the stub and passthrough factories of
// both interfaces (the service interface first) enter the runtime's maps;
// at unload they leave them.
#include "android/hardware/vorantishidlsvc/2.0/BnHwVorantisHidlSvc.h"
#include "android/hardware/vorantishidlsvc/2.0/BnHwVorantisHidlSvcClientCallback.h"
#include "android/hardware/vorantishidlsvc/2.0/BsVorantisHidlSvc.h"
#include "android/hardware/vorantishidlsvc/2.0/BsVorantisHidlSvcClientCallback.h"

namespace android::hardware::vorantishidlsvc::V2_0 {

namespace {

using ::android::hardware::details::gBnConstructorMap;
using ::android::hardware::details::gBsConstructorMap;

// The factories receive the implementation as an untyped IBase pointer.
template <typename I, typename Bn, typename Bs>
void registerFactories() {
  gBnConstructorMap.set(I::descriptor,
                        [](void* iface) -> sp<IBinder> { return new Bn(static_cast<I*>(static_cast<IBase*>(iface))); });
  gBsConstructorMap.set(I::descriptor,
                        [](void* iface) -> sp<IBase> { return new Bs(static_cast<I*>(static_cast<IBase*>(iface))); });
}

template <typename I>
void unregisterFactories() {
  gBnConstructorMap.erase(I::descriptor);
  gBsConstructorMap.erase(I::descriptor);
}

__attribute__((constructor(101))) void static_constructor() {
  registerFactories<IVorantisHidlSvc, BnHwVorantisHidlSvc, BsVorantisHidlSvc>();
}

__attribute__((constructor(102))) void static_constructor_callback() {
  registerFactories<IVorantisHidlSvcClientCallback, BnHwVorantisHidlSvcClientCallback,
                    BsVorantisHidlSvcClientCallback>();
}

__attribute__((destructor(101))) void static_destructor() { unregisterFactories<IVorantisHidlSvc>(); }

__attribute__((destructor(102))) void static_destructor_callback() {
  unregisterFactories<IVorantisHidlSvcClientCallback>();
}

}  // namespace
}  // namespace android::hardware::vorantishidlsvc::V2_0
