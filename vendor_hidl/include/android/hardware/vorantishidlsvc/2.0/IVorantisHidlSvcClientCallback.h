// android.hardware.vorantishidlsvc@2.0::IVorantisHidlSvcClientCallback: how
// the vendor service reports asynchronous results to the tool client that
// registered it. Every method is oneway.
#pragma once

#include <cstdint>
#include <string>

#include "hidl/base.h"
#include "hidl/service_management.h"

namespace android::hardware::vorantishidlsvc::V2_0 {

using ::android::sp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;

// A client implements this abstract interface and passes it to IVorantisHidlSvc::set_callback. The
// service's process calls it through BpHwVorantisHidlSvcClientCallback, and the client's process
// serves it through BnHwVorantisHidlSvcClientCallback. An in-process object is wrapped in
// BsVorantisHidlSvcClientCallback.
struct IVorantisHidlSvcClientCallback : public IBase {
  // Defined in vorantis_common.cpp. It is the interface token the stub checks, answering BAD_TYPE
  // on a mismatch.
  static const char* descriptor;

  // castFromBase uses this to choose between a new proxy and a dynamic_cast, and toString uses it
  // to choose between "@remote" and "@local".
  bool isRemote() const override { return false; }

  virtual Return<void> onFingerDetected(int32_t result) = 0;
  // length is a separate int32: the proxy, stub and passthrough code pass it on unchanged and
  // never compare it with image's size.
  virtual Return<void> onRawImageCaptured(int32_t result, const hidl_vec<int8_t>& image, int32_t length) = 0;
  virtual Return<void> onCommonPassiveRsp(const hidl_vec<int8_t>& data, int32_t length) = 0;

  // The defaults name this interface; the other base methods keep the base
  // interface's defaults.
  Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
  Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
  Return<void> getHashChain(getHashChain_cb _hidl_cb) override;
  ~IVorantisHidlSvcClientCallback() override;

  static Return<sp<IVorantisHidlSvcClientCallback>> castFrom(const sp<IVorantisHidlSvcClientCallback>& parent,
                                                             bool emitError = false);
  // Gives null for a null parent or one whose chain lacks this descriptor. It gives the failed
  // status when that check cannot be made.
  static Return<sp<IVorantisHidlSvcClientCallback>> castFrom(const sp<IBase>& parent, bool emitError = false);

  static sp<IVorantisHidlSvcClientCallback> tryGetService(const std::string& serviceName = "default",
                                                          bool getStub = false);
  static sp<IVorantisHidlSvcClientCallback> getService(const std::string& serviceName = "default",
                                                       bool getStub = false);
  ::android::status_t registerAsService(const std::string& serviceName = "default");
  static bool registerForNotifications(const std::string& serviceName,
                                       const sp<::android::hidl::manager::V1_0::IServiceNotification>& notification);
};

std::string toString(const sp<IVorantisHidlSvcClientCallback>& o);

}  // namespace android::hardware::vorantishidlsvc::V2_0
