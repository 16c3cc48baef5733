// The client-side proxy of IVorantisHidlSvc: every call is one transaction
// to the service's process.
#pragma once

#include "android/hardware/vorantishidlsvc/2.0/IVorantisHidlSvc.h"
#include "hidl/interface_support.h"

namespace android::hardware::vorantishidlsvc::V2_0 {

// Overrides every method of IVorantisHidlSvc for a remote binder. The six value methods return
// their int32 through Return. get_img_quality, get_size and ext_cmd return Void, and their results
// arrive through the _hidl_cb argument.
struct BpHwVorantisHidlSvc : public ::android::hardware::details::BpHwInterface<IVorantisHidlSvc> {
  explicit BpHwVorantisHidlSvc(const sp<::android::hardware::IBinder>& remote);

  Return<int32_t> svc_ctrl(int32_t tag, int32_t value) override;
  Return<int32_t> set_property(int32_t tag, int32_t value) override;
  Return<int32_t> cancel() override;
  Return<int32_t> capture_raw_img(int32_t mode) override;
  Return<int32_t> finger_detect_async() override;
  Return<int32_t> set_callback(const sp<IVorantisHidlSvcClientCallback>& callback) override;
  // The result int32 and the quality vector come through the callback, with the shape of
  // get_img_quality_cb.
  Return<void> get_img_quality(get_img_quality_cb _hidl_cb) override;
  Return<void> get_size(get_size_cb _hidl_cb) override;
  // cmd is sent as the request, and the result and reply bytes come back through ext_cmd_cb.
  Return<void> ext_cmd(const hidl_vec<int8_t>& cmd, ext_cmd_cb _hidl_cb) override;
};

}  // namespace android::hardware::vorantishidlsvc::V2_0
