// The scripted IVorantisHidlSvc: answers from a table, records every call,
// calls its client back on request and can break the contract. The service
// program serves it over the hub; in-process tests use it directly.
//
// Table (what the e2e check expects, written down again in check_parcels.py):
//   svc_ctrl(tag, value)     -> 1000 + tag + value   (tags from 9000 are controls, below)
//   set_property(tag, value) -> 2000 + tag - value
//   cancel()                 -> -2016
//   capture_raw_img(mode)    -> 400 + mode
//   finger_detect_async()    -> 500
//   set_callback(cb)         -> 600 with a callback, 601 with null
//   get_img_quality(cb)      -> (0, {70, 71, 72})
//   get_size(cb)             -> (0, {88, 80})
//   ext_cmd(cmd, cb)         -> (size of cmd, cmd reversed)
//
// Controls through svc_ctrl (the result is the status of what was done):
//   9001 n   n oneway onFingerDetected(0 .. n-1) to the callback
//   9002 _   every method and base method of the callback, once
//   9003 _   drops the callback
//   9004 _   onFingerDetected(-1); answers the transport error of it (0: delivered)
//   9005 n   onRawImageCaptured(0, image of n bytes, n)
//   9006 _   number of calls recorded so far
//   9007 ms  sleeps ms milliseconds (a call that stays in flight)
//   9008 _   number of 9007 calls sleeping now
//   9009 n   n oneway onRawImageCaptured(i, 25,600-byte image, 25600)
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "android/hardware/vorantishidlsvc/2.0/IVorantisHidlSvc.h"

namespace fp::hidltest {

using ::android::sp;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::vorantishidlsvc::V2_0::IVorantisHidlSvc;
using ::android::hardware::vorantishidlsvc::V2_0::IVorantisHidlSvcClientCallback;

// The image pattern of onRawImageCaptured: byte i is (i * 7 + 3) mod 256.
hidl_vec<int8_t> imagePattern(size_t n);

enum class Break {
  kNone,
  kCallbackTwice,  // get_size calls its result callback twice
  kCallbackNever,  // get_size never calls it
  kValueFails,     // svc_ctrl returns a failed result
};

class ScriptedService : public IVorantisHidlSvc {
 public:
  explicit ScriptedService(Break brk = Break::kNone) : mBreak(brk) {}

  // Inside set_callback, call the new callback back: oneway
  // onFingerDetected(1) and two-way ping and interfaceChain.
  void callBackInsideSetCallback(bool on) { mCallInside = on; }

  Return<int32_t> svc_ctrl(int32_t tag, int32_t value) override;
  Return<int32_t> set_property(int32_t tag, int32_t value) override;
  Return<int32_t> cancel() override;
  Return<int32_t> capture_raw_img(int32_t mode) override;
  Return<int32_t> finger_detect_async() override;
  Return<int32_t> set_callback(const sp<IVorantisHidlSvcClientCallback>& callback) override;
  Return<void> get_img_quality(get_img_quality_cb _hidl_cb) override;
  Return<void> get_size(get_size_cb _hidl_cb) override;
  Return<void> ext_cmd(const hidl_vec<int8_t>& cmd, ext_cmd_cb _hidl_cb) override;

  std::vector<std::string> calls() const;
  sp<IVorantisHidlSvcClientCallback> callback() const;

 private:
  void record(const std::string& call);
  int32_t control(int32_t tag, int32_t value);

  const Break mBreak;
  bool mCallInside = false;
  std::atomic<int32_t> mSleeping{0};
  mutable std::mutex mLock;
  std::vector<std::string> mCalls;
  sp<IVorantisHidlSvcClientCallback> mCallback;
};

}  // namespace fp::hidltest
