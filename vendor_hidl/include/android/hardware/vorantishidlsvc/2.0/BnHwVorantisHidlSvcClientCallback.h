// The stub of IVorantisHidlSvcClientCallback in the client's process:
// receives the service's oneway callbacks and calls the client's object.
#pragma once

#include "android/hardware/vorantishidlsvc/2.0/IVorantisHidlSvcClientCallback.h"
#include "hidl/interface_support.h"

namespace android::hardware::vorantishidlsvc::V2_0 {

struct BnHwVorantisHidlSvcClientCallback : public ::android::hidl::base::V1_0::BnHwBase {
  explicit BnHwVorantisHidlSvcClientCallback(const sp<IVorantisHidlSvcClientCallback>& impl);

  ::android::status_t onTransact(uint32_t code, const ::android::hardware::HwParcel& data,
                                 ::android::hardware::HwParcel* reply, uint32_t flags,
                                 TransactCallback callback) override;
  sp<IVorantisHidlSvcClientCallback> getImplementation() const { return mImpl; }

 private:
  sp<IVorantisHidlSvcClientCallback> mImpl;
};

}  // namespace android::hardware::vorantishidlsvc::V2_0
