// The proxy of IVorantisHidlSvcClientCallback in the service's process: every
// call is one oneway transaction to the client's process.
#pragma once

#include "android/hardware/vorantishidlsvc/2.0/IVorantisHidlSvcClientCallback.h"
#include "hidl/interface_support.h"

namespace android::hardware::vorantishidlsvc::V2_0 {

struct BpHwVorantisHidlSvcClientCallback
    : public ::android::hardware::details::BpHwInterface<IVorantisHidlSvcClientCallback> {
  explicit BpHwVorantisHidlSvcClientCallback(const sp<::android::hardware::IBinder>& remote);

  Return<void> onFingerDetected(int32_t result) override;
  Return<void> onRawImageCaptured(int32_t result, const hidl_vec<int8_t>& image, int32_t length) override;
  Return<void> onCommonPassiveRsp(const hidl_vec<int8_t>& data, int32_t length) override;
};

}  // namespace android::hardware::vorantishidlsvc::V2_0
