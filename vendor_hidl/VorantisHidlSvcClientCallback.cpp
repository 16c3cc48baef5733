// IVorantisHidlSvcClientCallback: defaults, casts and lookup, the proxy, the
// stub and the passthrough wrapper. All three methods are oneway.
#include "android/hardware/vorantishidlsvc/2.0/BnHwVorantisHidlSvcClientCallback.h"
#include "android/hardware/vorantishidlsvc/2.0/BpHwVorantisHidlSvcClientCallback.h"
#include "android/hardware/vorantishidlsvc/2.0/BsVorantisHidlSvcClientCallback.h"
#include "vorantis_common.h"

namespace android::hardware::vorantishidlsvc::V2_0 {

using detail::kCallbackNames;

namespace {

// Transaction codes shared by the proxy and the stub, and they must match on both sides. The stub
// treats any code outside 1..3 as a base-interface transaction, so a new method needs both a code
// here and a wider range check in onTransact.
enum Code : uint32_t {
  kOnFingerDetected = 1,
  kOnRawImageCaptured = 2,
  kOnCommonPassiveRsp = 3,
};

}  // namespace

// ---- the interface -----------------------------------------------------------

IVorantisHidlSvcClientCallback::~IVorantisHidlSvcClientCallback() = default;

// Answers with a chain built from this interface's descriptor by the runtime's default helper.
Return<void> IVorantisHidlSvcClientCallback::interfaceChain(interfaceChain_cb _hidl_cb) {
  return ::android::hardware::details::defaultInterfaceChain(descriptor, _hidl_cb);
}

Return<void> IVorantisHidlSvcClientCallback::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
  return ::android::hardware::details::defaultInterfaceDescriptor(descriptor, _hidl_cb);
}

// The hash comes through kCallbackNames, which points at the 32-byte kCallbackHash table defined
// in vorantis_common.cpp.
Return<void> IVorantisHidlSvcClientCallback::getHashChain(getHashChain_cb _hidl_cb) {
  return ::android::hardware::details::defaultHashChain(*kCallbackNames.hash, _hidl_cb);
}

Return<sp<IVorantisHidlSvcClientCallback>> IVorantisHidlSvcClientCallback::castFrom(
    const sp<IVorantisHidlSvcClientCallback>& parent, bool) {
  // A cast to the same interface is the identity: the pointer comes back unchanged, null included,
  // and emitError is ignored.
  return parent;
}

Return<sp<IVorantisHidlSvcClientCallback>> IVorantisHidlSvcClientCallback::castFrom(const sp<IBase>& parent,
                                                                                    bool emitError) {
  // The proxy type named here is what a remote parent gets wrapped in.
  return detail::castFromBase<IVorantisHidlSvcClientCallback, BpHwVorantisHidlSvcClientCallback>(kCallbackNames, parent,
                                                                                                 emitError);
}

sp<IVorantisHidlSvcClientCallback> IVorantisHidlSvcClientCallback::getService(const std::string& serviceName,
                                                                              bool getStub) {
  // retry is true, so when the transport is HWBINDER the lookup waits for the service and keeps
  // trying without limit. A passthrough result comes back wrapped in
  // BsVorantisHidlSvcClientCallback.
  return detail::getServiceImpl<IVorantisHidlSvcClientCallback, BsVorantisHidlSvcClientCallback>(
      kCallbackNames, serviceName, getStub, true);
}

sp<IVorantisHidlSvcClientCallback> IVorantisHidlSvcClientCallback::tryGetService(const std::string& serviceName,
                                                                                 bool getStub) {
  // retry is false, so there is one try with no waiting or pause, and the result is null when
  // nothing is found.
  return detail::getServiceImpl<IVorantisHidlSvcClientCallback, BsVorantisHidlSvcClientCallback>(
      kCallbackNames, serviceName, getStub, false);
}

::android::status_t IVorantisHidlSvcClientCallback::registerAsService(const std::string& serviceName) {
  // Gives OK only when a service manager exists and its add both succeeds and answers true. It
  // gives INVALID_OPERATION with no service manager and UNKNOWN_ERROR otherwise.
  return detail::registerAsServiceImpl(kCallbackNames, this, serviceName);
}

bool IVorantisHidlSvcClientCallback::registerForNotifications(
    const std::string& serviceName, const sp<::android::hidl::manager::V1_0::IServiceNotification>& notification) {
  return detail::registerForNotificationsImpl(kCallbackNames, serviceName, notification);
}

std::string toString(const sp<IVorantisHidlSvcClientCallback>& o) {
  // Gives "null" for a null pointer; otherwise the descriptor, tagged "@remote" or "@local"
  // according to the object's isRemote.
  return detail::toStringImpl(kCallbackNames, o.get());
}

// ---- proxy -------------------------------------------------------------------

BpHwVorantisHidlSvcClientCallback::BpHwVorantisHidlSvcClientCallback(const sp<IBinder>& remote)
    : BpHwInterface(remote, kCallbackNames) {}

Return<void> BpHwVorantisHidlSvcClientCallback::onFingerDetected(int32_t result) {
  // Oneway, so no reply is read. The writer must put the fields in exactly the order onTransact
  // reads them; here that is a single int32.
  return mBase.oneway(remote(), descriptor, kOnFingerDetected, "onFingerDetected", {&result},
                      [&](HwParcel& p) { return p.writeInt32(result); });
}

Return<void> BpHwVorantisHidlSvcClientCallback::onRawImageCaptured(int32_t result, const hidl_vec<int8_t>& image,
                                                                   int32_t length) {
  return mBase.oneway(remote(), descriptor, kOnRawImageCaptured, "onRawImageCaptured",
                      {&result, const_cast<hidl_vec<int8_t>*>(&image), &length}, [&](HwParcel& p) {
                        // The writes stop at the first failure and return its status. The order
                        // result, image, length must match the reads in onTransact's
                        // kOnRawImageCaptured case.
                        status_t err = p.writeInt32(result);
                        if (err == OK) err = writeVec(&p, image);
                        return err == OK ? p.writeInt32(length) : err;
                      });
}

Return<void> BpHwVorantisHidlSvcClientCallback::onCommonPassiveRsp(const hidl_vec<int8_t>& data, int32_t length) {
  return mBase.oneway(remote(), descriptor, kOnCommonPassiveRsp, "onCommonPassiveRsp",
                      {const_cast<hidl_vec<int8_t>*>(&data), &length}, [&](HwParcel& p) {
                        // The vector goes before length, the same order the stub's default case
                        // reads them.
                        status_t err = writeVec(&p, data);
                        return err == OK ? p.writeInt32(length) : err;
                      });
}

// ---- stub --------------------------------------------------------------------

BnHwVorantisHidlSvcClientCallback::BnHwVorantisHidlSvcClientCallback(const sp<IVorantisHidlSvcClientCallback>& impl)
    : BnHwBase(impl, kCallbackNames.fqPackage, kCallbackNames.interface), mImpl(impl) {
  ::android::hardware::details::SchedPrio prio =
      ::android::hardware::details::gServicePrioMap.get(wp<IBase>(impl), ::android::hardware::details::SchedPrio{});
  // Uses the scheduler priority registered for this implementation in gServicePrioMap. When none
  // is registered, it uses a default-constructed SchedPrio.
  setMinSchedulerPolicy(prio.sched_policy, prio.sched_priority);
}

::android::status_t BnHwVorantisHidlSvcClientCallback::onTransact(uint32_t code, const HwParcel& data, HwParcel* reply,
                                                                  uint32_t flags, TransactCallback cb) {
  // Codes 1..3 are this interface's methods. Any other code goes to serveBaseTransaction, which
  // reports its outcome in err. BnHwBase::onTransact sees the code only when serveBaseTransaction
  // declines it.
  if (code < kOnFingerDetected || code > kOnCommonPassiveRsp) {
    status_t err = OK;
    if (::android::hardware::details::serveBaseTransaction(*this, kCallbackNames, code, data, reply, cb, &err)) {
      return err;
    }
    return BnHwBase::onTransact(code, data, reply, flags, cb);
  }
  // A parcel whose interface token is not this descriptor gets BAD_TYPE before any argument is
  // read.
  if (!data.enforceInterface(IVorantisHidlSvcClientCallback::descriptor)) return BAD_TYPE;
  int32_t a = 0;
  int32_t b = 0;
  // readVec leaves this pointing into data's buffer. So *bytes is valid only during this
  // transaction, and an implementation that keeps the bytes must copy them.
  const hidl_vec<int8_t>* bytes = nullptr;
  status_t err = OK;
  const char* method = nullptr;
  std::vector<void*> entry;
  // This first switch only reads arguments. The default branch stands for code 3, because the
  // range check above leaves only 1..3.
  switch (code) {
    case kOnFingerDetected:
      method = "onFingerDetected";
      err = data.readInt32(&a);
      entry = {&a};
      break;
    case kOnRawImageCaptured:
      method = "onRawImageCaptured";
      // The reads are chained, so a failed read skips the later ones and leaves its status in err.
      if ((err = data.readInt32(&a)) == OK && (err = readVec(data, &bytes)) == OK) err = data.readInt32(&b);
      entry = {&a, const_cast<hidl_vec<int8_t>*>(bytes), &b};
      break;
    default:
      method = "onCommonPassiveRsp";
      if ((err = readVec(data, &bytes)) == OK) err = data.readInt32(&b);
      entry = {const_cast<hidl_vec<int8_t>*>(bytes), &b};
      break;
  }
  // Any read error returns here, before the implementation runs. So the second switch never
  // dereferences a null bytes.
  if (err != OK) return ::android::hardware::details::finishTransact(err, reply);
  ::android::hardware::details::ServedCall served(*this, kCallbackNames, method, reply, cb);
  served.enter(std::move(entry));
  // The implementation's Return values are dropped because every method is oneway. finishVoid then
  // completes the call with no results.
  switch (code) {
    case kOnFingerDetected:
      mImpl->onFingerDetected(a);
      break;
    case kOnRawImageCaptured:
      mImpl->onRawImageCaptured(a, *bytes, b);
      break;
    default:
      mImpl->onCommonPassiveRsp(*bytes, b);
      break;
  }
  return served.finishVoid();
}

// ---- passthrough ---------------------------------------------------------------

BsVorantisHidlSvcClientCallback::BsVorantisHidlSvcClientCallback(const sp<IVorantisHidlSvcClientCallback> impl)
    : BsInterface(impl, kCallbackNames) {}

// Each callback is queued with copies of its arguments: the caller may free
// them as soon as the call returns.
Return<void> BsVorantisHidlSvcClientCallback::onFingerDetected(int32_t result) {
  // result is captured by value. impl = mImpl holds a strong reference, so the implementation
  // outlives the queued call even if the wrapper is released.
  return ::android::hardware::details::passthroughOneway(
      *this, kCallbackNames, "onFingerDetected", {&result}, [impl = mImpl, result] { impl->onFingerDetected(result); },
      mOnewayQueue);
}

Return<void> BsVorantisHidlSvcClientCallback::onRawImageCaptured(int32_t result, const hidl_vec<int8_t>& image,
                                                                 int32_t length) {
  return ::android::hardware::details::passthroughOneway(
      *this, kCallbackNames, "onRawImageCaptured", {&result, const_cast<hidl_vec<int8_t>*>(&image), &length},
      [impl = mImpl, result, copy = hidl_vec<int8_t>(image), length] {
        // copy is owned by the lambda and lives until the queued call has run.
        impl->onRawImageCaptured(result, copy, length);
      },
      mOnewayQueue);
}

Return<void> BsVorantisHidlSvcClientCallback::onCommonPassiveRsp(const hidl_vec<int8_t>& data, int32_t length) {
  // The captures are the same as in onRawImageCaptured: data is copied into the lambda, and length
  // is taken by value.
  return ::android::hardware::details::passthroughOneway(
      *this, kCallbackNames, "onCommonPassiveRsp", {const_cast<hidl_vec<int8_t>*>(&data), &length},
      [impl = mImpl, copy = hidl_vec<int8_t>(data), length] { impl->onCommonPassiveRsp(copy, length); }, mOnewayQueue);
}

}  // namespace android::hardware::vorantishidlsvc::V2_0
