// The passthrough wrapper of an in-process IVorantisHidlSvcClientCallback:
// the service's callbacks are queued and delivered one at a time, in order,
// on the wrapper's task-runner thread.
#pragma once

#include <functional>

#include "android/hardware/vorantishidlsvc/2.0/IVorantisHidlSvcClientCallback.h"
#include "hidl/interface_support.h"
#include "hidl/task_runner.h"

namespace android::hardware::vorantishidlsvc::V2_0 {

struct BsVorantisHidlSvcClientCallback
    : public ::android::hardware::details::BsInterface<IVorantisHidlSvcClientCallback> {
  explicit BsVorantisHidlSvcClientCallback(const sp<IVorantisHidlSvcClientCallback> impl);

  Return<void> onFingerDetected(int32_t result) override;
  Return<void> onRawImageCaptured(int32_t result, const hidl_vec<int8_t>& image, int32_t length) override;
  Return<void> onCommonPassiveRsp(const hidl_vec<int8_t>& data, int32_t length) override;
};

}  // namespace android::hardware::vorantishidlsvc::V2_0
