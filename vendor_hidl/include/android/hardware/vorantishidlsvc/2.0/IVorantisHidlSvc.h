// android.hardware.vorantishidlsvc@2.0::IVorantisHidlSvc: the vendor
// extension service through which tool clients reach the sensor stack's test
// and tuning functions. Every method is two-way.
//
// Results that the implementation reports through a result callback must be
// reported exactly once, before the method returns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "android/hardware/vorantishidlsvc/2.0/IVorantisHidlSvcClientCallback.h"

namespace android::hardware::vorantishidlsvc::V2_0 {

struct IVorantisHidlSvc : public IBase {
  static const char* descriptor;

  bool isRemote() const override { return false; }

  virtual Return<int32_t> svc_ctrl(int32_t tag, int32_t value) = 0;
  virtual Return<int32_t> set_property(int32_t tag, int32_t value) = 0;
  virtual Return<int32_t> cancel() = 0;
  virtual Return<int32_t> capture_raw_img(int32_t mode) = 0;
  virtual Return<int32_t> finger_detect_async() = 0;
  // The callback may be null.
  virtual Return<int32_t> set_callback(const sp<IVorantisHidlSvcClientCallback>& callback) = 0;
  using get_img_quality_cb = std::function<void(int32_t result, const hidl_vec<int32_t>& quality)>;
  virtual Return<void> get_img_quality(get_img_quality_cb _hidl_cb) = 0;
  using get_size_cb = std::function<void(int32_t result, const hidl_vec<int32_t>& size)>;
  virtual Return<void> get_size(get_size_cb _hidl_cb) = 0;
  using ext_cmd_cb = std::function<void(int32_t result, const hidl_vec<int8_t>& data)>;
  virtual Return<void> ext_cmd(const hidl_vec<int8_t>& cmd, ext_cmd_cb _hidl_cb) = 0;

  // The defaults name this interface; the other base methods keep the base
  // interface's defaults.
  Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
  Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
  Return<void> getHashChain(getHashChain_cb _hidl_cb) override;
  ~IVorantisHidlSvc() override;

  static Return<sp<IVorantisHidlSvc>> castFrom(const sp<IVorantisHidlSvc>& parent, bool emitError = false);
  static Return<sp<IVorantisHidlSvc>> castFrom(const sp<IBase>& parent, bool emitError = false);

  // Looks the service up; waits and retries for as long as it takes when the
  // manifest declares it binderized.
  static sp<IVorantisHidlSvc> getService(const std::string& serviceName = "default", bool getStub = false);
  // One lookup attempt, no waiting.
  static sp<IVorantisHidlSvc> tryGetService(const std::string& serviceName = "default", bool getStub = false);
  // 0, -38 without a service manager, or 0x80000000.
  ::android::status_t registerAsService(const std::string& serviceName = "default");
  static bool registerForNotifications(const std::string& serviceName,
                                       const sp<::android::hidl::manager::V1_0::IServiceNotification>& notification);
};

std::string toString(const sp<IVorantisHidlSvc>& o);

}  // namespace android::hardware::vorantishidlsvc::V2_0
