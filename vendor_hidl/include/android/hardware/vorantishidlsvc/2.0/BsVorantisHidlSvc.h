// The passthrough wrapper of an in-process IVorantisHidlSvc: traces and
// instruments every call like a binderized service, wraps local callbacks and
// queues oneway calls on a task runner of its own.
#pragma once

#include <functional>

#include "android/hardware/vorantishidlsvc/2.0/IVorantisHidlSvc.h"
#include "hidl/interface_support.h"
#include "hidl/task_runner.h"

namespace android::hardware::vorantishidlsvc::V2_0 {

struct BsVorantisHidlSvc : public ::android::hardware::details::BsInterface<IVorantisHidlSvc> {
  explicit BsVorantisHidlSvc(const sp<IVorantisHidlSvc> impl);

  Return<int32_t> svc_ctrl(int32_t tag, int32_t value) override;
  Return<int32_t> set_property(int32_t tag, int32_t value) override;
  Return<int32_t> cancel() override;
  Return<int32_t> capture_raw_img(int32_t mode) override;
  Return<int32_t> finger_detect_async() override;
  Return<int32_t> set_callback(const sp<IVorantisHidlSvcClientCallback>& callback) override;
  Return<void> get_img_quality(get_img_quality_cb _hidl_cb) override;
  Return<void> get_size(get_size_cb _hidl_cb) override;
  Return<void> ext_cmd(const hidl_vec<int8_t>& cmd, ext_cmd_cb _hidl_cb) override;
};

}  // namespace android::hardware::vorantishidlsvc::V2_0
