// Request bytes into the stubs of both interfaces: byte 0 picks the stub
// (even: the service's, odd: the callback's), bytes 1-4 the code, the rest
// is the parcel image. A request that does not read whole never reaches the
// implementation, and nothing leaks.
#include <cstdint>
#include <cstring>

#include "android/hardware/vorantishidlsvc/2.0/IVorantisHidlSvc.h"
#include "hidl/hw_parcel.h"
#include "hidl/wire.h"

namespace {

using namespace android;
using namespace android::hardware;
using namespace android::hardware::vorantishidlsvc::V2_0;

struct FuzzService : public IVorantisHidlSvc {
  Return<int32_t> svc_ctrl(int32_t, int32_t) override { return ++calls; }
  Return<int32_t> set_property(int32_t, int32_t) override { return ++calls; }
  Return<int32_t> cancel() override { return ++calls; }
  Return<int32_t> capture_raw_img(int32_t) override { return ++calls; }
  Return<int32_t> finger_detect_async() override { return ++calls; }
  Return<int32_t> set_callback(const sp<IVorantisHidlSvcClientCallback>&) override { return ++calls; }
  Return<void> get_img_quality(get_img_quality_cb cb) override {
    ++calls;
    cb(0, hidl_vec<int32_t>{1, 2, 3});
    return Void();
  }
  Return<void> get_size(get_size_cb cb) override {
    ++calls;
    cb(0, hidl_vec<int32_t>{4, 5});
    return Void();
  }
  Return<void> ext_cmd(const hidl_vec<int8_t>& cmd, ext_cmd_cb cb) override {
    ++calls;
    // Touch every byte: a vector that does not hold what it claims shows here.
    int8_t sum = 0;
    for (int8_t b : cmd) sum = static_cast<int8_t>(sum + b);
    cb(sum, cmd);
    return Void();
  }
  int calls = 0;
};

struct FuzzCallback : public IVorantisHidlSvcClientCallback {
  Return<void> onFingerDetected(int32_t) override { return ++calls, Void(); }
  Return<void> onRawImageCaptured(int32_t, const hidl_vec<int8_t>& image, int32_t) override {
    for (int8_t b : image) sink += b;
    return ++calls, Void();
  }
  Return<void> onCommonPassiveRsp(const hidl_vec<int8_t>& data, int32_t) override {
    for (int8_t b : data) sink += b;
    return ++calls, Void();
  }
  int calls = 0;
  int sink = 0;
};

// Binder records of the image become one local callback object.
class Codec : public BinderCodec {
 public:
  explicit Codec(const sp<IBinder>& b) : mBinder(b) {}
  status_t encode(const sp<IBinder>&, uint32_t*, uint64_t*) override { return BAD_TYPE; }
  status_t decode(uint32_t, uint64_t value, sp<IBinder>* binder) override {
    if (value % 2 != 0) return BAD_VALUE;
    *binder = mBinder;
    return OK;
  }

 private:
  sp<IBinder> mBinder;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  sp<FuzzService> service = new FuzzService;
  sp<FuzzCallback> callback = new FuzzCallback;
  const bool toCallback = (data[0] & 1) != 0;
  sp<IBinder> stub = toBinder(toCallback ? sp<IBase>(callback) : sp<IBase>(service));
  sp<IBinder> cbBinder = toBinder(callback);
  uint32_t code;
  memcpy(&code, data + 1, 4);
  Codec codec(cbBinder);
  HwParcel request;
  if (request.unflatten(std::vector<uint8_t>(data + 5, data + size), {}, codec) != OK) return 0;
  HwParcel reply;
  int sent = 0;
  status_t err = stub->transact(code, request, &reply, 0, [&](HwParcel&) { ++sent; });
  // A refused token or an unknown code reaches nothing.
  if (err == BAD_TYPE || err == UNKNOWN_TRANSACTION) {
    if (service->calls != 0 || callback->calls != 0) __builtin_trap();
  }
  if (sent > 1) __builtin_trap();
  return 0;
}
