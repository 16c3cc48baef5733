// Reply bytes into the proxies of both interfaces: byte 0 picks the method,
// the rest is the reply image its remote answers with. A reply that does not
// read whole gives a failed result and no result callback; nothing leaks.
#include <cstdint>

#include "android/hardware/vorantishidlsvc/2.0/BpHwVorantisHidlSvc.h"
#include "android/hardware/vorantishidlsvc/2.0/BpHwVorantisHidlSvcClientCallback.h"
#include "hidl/hw_parcel.h"

namespace {

using namespace android;
using namespace android::hardware;
using namespace android::hardware::vorantishidlsvc::V2_0;
using android::hidl::base::V1_0::DebugInfo;

class NullCodec : public BinderCodec {
 public:
  status_t encode(const sp<IBinder>&, uint32_t*, uint64_t*) override { return BAD_TYPE; }
  status_t decode(uint32_t, uint64_t, sp<IBinder>*) override { return BAD_VALUE; }
};

// Answers every call with the fuzz bytes as its reply.
class ScriptedRemote : public BHwBinder {
 public:
  ScriptedRemote(const uint8_t* d, size_t n) : mImage(d, d + n) {}

 protected:
  status_t onTransact(uint32_t, const HwParcel&, HwParcel* reply, uint32_t, TransactCallback) override {
    NullCodec codec;
    return reply->unflatten(std::vector<uint8_t>(mImage), {}, codec);
  }

 private:
  std::vector<uint8_t> mImage;
};

template <typename T>
void touch(const hidl_vec<T>& v, int* calls) {
  ++*calls;
  // Reads every element (so a short vector shows under ASan); the sum wraps.
  volatile uint32_t sum = 0;
  for (const T& x : v) sum = sum + static_cast<uint32_t>(x);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  sp<IBinder> remote = new ScriptedRemote(data + 1, size - 1);
  sp<BpHwVorantisHidlSvc> svc = new BpHwVorantisHidlSvc(remote);
  sp<BpHwVorantisHidlSvcClientCallback> cb = new BpHwVorantisHidlSvcClientCallback(remote);
  int calls = 0;
  details::return_status r;
  switch (data[0] % 14) {
    case 0:
      r = svc->svc_ctrl(1, 2);
      break;
    case 1:
      r = svc->set_callback(nullptr);
      break;
    case 2:
      r = svc->get_img_quality([&](int32_t, const hidl_vec<int32_t>& v) { touch(v, &calls); });
      break;
    case 3:
      r = svc->get_size([&](int32_t, const hidl_vec<int32_t>& v) { touch(v, &calls); });
      break;
    case 4:
      r = svc->ext_cmd(hidl_vec<int8_t>{1}, [&](int32_t, const hidl_vec<int8_t>& v) { touch(v, &calls); });
      break;
    case 5:
      r = svc->interfaceChain([&](const hidl_vec<hidl_string>& c) {
        ++calls;
        for (const hidl_string& s : c) (void)std::string(s);
      });
      break;
    case 6:
      r = svc->interfaceDescriptor([&](const hidl_string& s) { calls += 1 + 0 * int(std::string(s).size()); });
      break;
    case 7:
      r = svc->getHashChain([&](const auto& h) { calls += 1 + 0 * int(h.size()); });
      break;
    case 8:
      r = svc->getDebugInfo([&](const DebugInfo& i) { calls += 1 + 0 * i.pid; });
      break;
    case 9:
      r = svc->ping();
      break;
    case 10:
      r = svc->debug(hidl_handle(), hidl_vec<hidl_string>{hidl_string("x")});
      break;
    case 11:
      r = cb->interfaceChain([&](const hidl_vec<hidl_string>&) { ++calls; });
      break;
    case 12:
      r = cb->onRawImageCaptured(0, hidl_vec<int8_t>{}, 0);
      break;
    default:
      r = svc->cancel();
      break;
  }
  // A failed call never hands out results.
  if (!r.isOk() && calls != 0) __builtin_trap();
  return 0;
}
