// The server-side stub of IVorantisHidlSvc: receives transactions in the
// service's process and calls the implementation.
#pragma once

#include "android/hardware/vorantishidlsvc/2.0/IVorantisHidlSvc.h"
#include "hidl/interface_support.h"

namespace android::hardware::vorantishidlsvc::V2_0 {

struct BnHwVorantisHidlSvc : public ::android::hidl::base::V1_0::BnHwBase {
  explicit BnHwVorantisHidlSvc(const sp<IVorantisHidlSvc>& impl);

  ::android::status_t onTransact(uint32_t code, const ::android::hardware::HwParcel& data,
                                 ::android::hardware::HwParcel* reply, uint32_t flags,
                                 TransactCallback callback) override;
  sp<IVorantisHidlSvc> getImplementation() const { return mImpl; }

 private:
  sp<IVorantisHidlSvc> mImpl;
};

}  // namespace android::hardware::vorantishidlsvc::V2_0
