// IVorantisHidlSvc: defaults, casts and lookup, the proxy, the stub and the
// passthrough wrapper.
#include "android/hardware/vorantishidlsvc/2.0/BnHwVorantisHidlSvc.h"
#include "android/hardware/vorantishidlsvc/2.0/BnHwVorantisHidlSvcClientCallback.h"
#include "android/hardware/vorantishidlsvc/2.0/BpHwVorantisHidlSvc.h"
#include "android/hardware/vorantishidlsvc/2.0/BpHwVorantisHidlSvcClientCallback.h"
#include "android/hardware/vorantishidlsvc/2.0/BsVorantisHidlSvc.h"
#include "vorantis_common.h"

namespace android::hardware::vorantishidlsvc::V2_0 {

using ::android::hardware::details::CallScope;
using detail::kSvcNames;

namespace {

// Implements IVorantisHidlSvc's static helpers, its binder proxy, its binder stub and its
// passthrough wrapper, all built on shared detail helpers keyed by kSvcNames. The proxy writes
// each call's arguments into an HwParcel through a lambda and sends them under the call's Code.
// The stub's onTransact checks the interface token, reads the same arguments in the same order,
// hands them to mImpl and finishes the reply. The passthrough wrapper calls mImpl directly in
// process through passValue and passVec. Proxy and stub must agree on every Code and on the order
// of each call's fields.
enum Code : uint32_t {
  kSvcCtrl = 1,
  kSetProperty = 2,
  kCancel = 3,
  kCaptureRawImg = 4,
  kFingerDetectAsync = 5,
  kSetCallback = 6,
  kGetImgQuality = 7,
  kGetSize = 8,
  kExtCmd = 9,
};

// Writes a and then b; if a fails, its error is returned and b is not written. The stub reads tag
// and then value in this same order.
status_t writeTwo(HwParcel& p, int32_t a, int32_t b) {
  status_t err = p.writeInt32(a);
  return err == OK ? p.writeInt32(b) : err;
}

}  // namespace

// ---- the interface -----------------------------------------------------------

IVorantisHidlSvc::~IVorantisHidlSvc() = default;

Return<void> IVorantisHidlSvc::interfaceChain(interfaceChain_cb _hidl_cb) {
  return ::android::hardware::details::defaultInterfaceChain(descriptor, _hidl_cb);
}

Return<void> IVorantisHidlSvc::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
  return ::android::hardware::details::defaultInterfaceDescriptor(descriptor, _hidl_cb);
}

// The hash chain comes from kSvcNames.hash, which is dereferenced here.
Return<void> IVorantisHidlSvc::getHashChain(getHashChain_cb _hidl_cb) {
  return ::android::hardware::details::defaultHashChain(*kSvcNames.hash, _hidl_cb);
}

// A cast to the same interface returns the parent unchanged; this overload does not use the
// emitError flag.
Return<sp<IVorantisHidlSvc>> IVorantisHidlSvc::castFrom(const sp<IVorantisHidlSvc>& parent, bool) { return parent; }

// BpHwVorantisHidlSvc is named as the proxy type the helper may use for the parent.
Return<sp<IVorantisHidlSvc>> IVorantisHidlSvc::castFrom(const sp<IBase>& parent, bool emitError) {
  return detail::castFromBase<IVorantisHidlSvc, BpHwVorantisHidlSvc>(kSvcNames, parent, emitError);
}

// getService and tryGetService differ only in the last flag passed to getServiceImpl, true here
// and false below; BsVorantisHidlSvc is the passthrough type named to it.
sp<IVorantisHidlSvc> IVorantisHidlSvc::getService(const std::string& serviceName, bool getStub) {
  return detail::getServiceImpl<IVorantisHidlSvc, BsVorantisHidlSvc>(kSvcNames, serviceName, getStub, true);
}

sp<IVorantisHidlSvc> IVorantisHidlSvc::tryGetService(const std::string& serviceName, bool getStub) {
  return detail::getServiceImpl<IVorantisHidlSvc, BsVorantisHidlSvc>(kSvcNames, serviceName, getStub, false);
}

::android::status_t IVorantisHidlSvc::registerAsService(const std::string& serviceName) {
  return detail::registerAsServiceImpl(kSvcNames, this, serviceName);
}

bool IVorantisHidlSvc::registerForNotifications(
    const std::string& serviceName, const sp<::android::hidl::manager::V1_0::IServiceNotification>& notification) {
  return detail::registerForNotificationsImpl(kSvcNames, serviceName, notification);
}

std::string toString(const sp<IVorantisHidlSvc>& o) { return detail::toStringImpl(kSvcNames, o.get()); }

// ---- proxy -------------------------------------------------------------------

BpHwVorantisHidlSvc::BpHwVorantisHidlSvc(const sp<IBinder>& remote) : BpHwInterface(remote, kSvcNames) {}

// tag and value are captured by reference and written by writeTwo; the pointer list hands the same
// arguments to the helper.
Return<int32_t> BpHwVorantisHidlSvc::svc_ctrl(int32_t tag, int32_t value) {
  return detail::clientValue(*this, remote(), kSvcNames, kSvcCtrl, "svc_ctrl", {&tag, &value},
                             [&](HwParcel& p) { return writeTwo(p, tag, value); });
}

Return<int32_t> BpHwVorantisHidlSvc::set_property(int32_t tag, int32_t value) {
  return detail::clientValue(*this, remote(), kSvcNames, kSetProperty, "set_property", {&tag, &value},
                             [&](HwParcel& p) { return writeTwo(p, tag, value); });
}

// A null writer: cancel sends no arguments of its own.
Return<int32_t> BpHwVorantisHidlSvc::cancel() {
  return detail::clientValue(*this, remote(), kSvcNames, kCancel, "cancel", {}, nullptr);
}

// Sends the single int32 mode.
Return<int32_t> BpHwVorantisHidlSvc::capture_raw_img(int32_t mode) {
  return detail::clientValue(*this, remote(), kSvcNames, kCaptureRawImg, "capture_raw_img", {&mode},
                             [&](HwParcel& p) { return p.writeInt32(mode); });
}

Return<int32_t> BpHwVorantisHidlSvc::finger_detect_async() {
  return detail::clientValue(*this, remote(), kSvcNames, kFingerDetectAsync, "finger_detect_async", {}, nullptr);
}

// The callback goes as a strong binder: null writes a null binder, and a non-null callback with no
// binder fails with UNKNOWN_ERROR before anything is written.
Return<int32_t> BpHwVorantisHidlSvc::set_callback(const sp<IVorantisHidlSvcClientCallback>& callback) {
  return detail::clientValue(*this, remote(), kSvcNames, kSetCallback, "set_callback",
                             {const_cast<sp<IVorantisHidlSvcClientCallback>*>(&callback)},
                             [&](HwParcel& p) -> status_t {
                               sp<IBinder> binder;
                               if (callback != nullptr) {
                                 binder = toBinder(callback);
                                 if (binder == nullptr) return UNKNOWN_ERROR;
                               }
                               status_t err = p.writeStrongBinder(binder);
                               // The service's callbacks arrive on this process's binder threads.
                               if (err == OK) ProcessState::self()->startThreadPool();
                               return err;
                             });
}

// Vector results are not returned; clientVec hands them to _hidl_cb. get_img_quality and get_size
// send no arguments.
Return<void> BpHwVorantisHidlSvc::get_img_quality(get_img_quality_cb _hidl_cb) {
  return detail::clientVec<int32_t>(*this, remote(), kSvcNames, kGetImgQuality, "get_img_quality", {}, nullptr,
                                    _hidl_cb);
}

Return<void> BpHwVorantisHidlSvc::get_size(get_size_cb _hidl_cb) {
  return detail::clientVec<int32_t>(*this, remote(), kSvcNames, kGetSize, "get_size", {}, nullptr, _hidl_cb);
}

// The command bytes go through writeVec, and the int8 reply reaches the caller through _hidl_cb.
Return<void> BpHwVorantisHidlSvc::ext_cmd(const hidl_vec<int8_t>& cmd, ext_cmd_cb _hidl_cb) {
  return detail::clientVec<int8_t>(
      *this, remote(), kSvcNames, kExtCmd, "ext_cmd", {const_cast<hidl_vec<int8_t>*>(&cmd)},
      [&](HwParcel& p) { return writeVec(&p, cmd); }, _hidl_cb);
}

// ---- stub --------------------------------------------------------------------

BnHwVorantisHidlSvc::BnHwVorantisHidlSvc(const sp<IVorantisHidlSvc>& impl)
    : BnHwBase(impl, kSvcNames.fqPackage, kSvcNames.interface), mImpl(impl) {
  ::android::hardware::details::SchedPrio prio =
      ::android::hardware::details::gServicePrioMap.get(wp<IBase>(impl), ::android::hardware::details::SchedPrio{});
  // The scheduling policy comes from gServicePrioMap for this implementation, or from a
  // default-constructed SchedPrio when the map has no entry for it.
  setMinSchedulerPolicy(prio.sched_policy, prio.sched_priority);
}

::android::status_t BnHwVorantisHidlSvc::onTransact(uint32_t code, const HwParcel& data, HwParcel* reply,
                                                    uint32_t flags, TransactCallback cb) {
  status_t err = OK;
  // The token is checked only for this interface's own codes, and a mismatch returns BAD_TYPE at
  // once, without finishTransact; other codes go on to the base handlers.
  if (code >= kSvcCtrl && code <= kExtCmd && !data.enforceInterface(IVorantisHidlSvc::descriptor)) return BAD_TYPE;
  switch (code) {
    case kSvcCtrl:
    case kSetProperty: {
      int32_t tag = 0;
      int32_t value = 0;
      // Reading stops at the first failure, and that status goes to finishTransact without mImpl
      // being called.
      if ((err = data.readInt32(&tag)) != OK || (err = data.readInt32(&value)) != OK) break;
      // svc_ctrl and set_property share one path because both carry tag and then value; ctrl picks
      // the logged name and the method.
      const bool ctrl = code == kSvcCtrl;
      err = detail::serveValue(*this, kSvcNames, ctrl ? "svc_ctrl" : "set_property", {&tag, &value}, reply, cb,
                               [&] { return ctrl ? mImpl->svc_ctrl(tag, value) : mImpl->set_property(tag, value); });
      break;
    }
    case kCancel:
      err = detail::serveValue(*this, kSvcNames, "cancel", {}, reply, cb, [&] { return mImpl->cancel(); });
      break;
    case kCaptureRawImg: {
      int32_t mode = 0;
      if ((err = data.readInt32(&mode)) != OK) break;
      err = detail::serveValue(*this, kSvcNames, "capture_raw_img", {&mode}, reply, cb,
                               [&] { return mImpl->capture_raw_img(mode); });
      break;
    }
    case kFingerDetectAsync:
      err = detail::serveValue(*this, kSvcNames, "finger_detect_async", {}, reply, cb,
                               [&] { return mImpl->finger_detect_async(); });
      break;
    case kSetCallback: {
      sp<IBinder> binder;
      // A nullable read, so a client may send no callback.
      if ((err = data.readNullableStrongBinder(&binder)) != OK) break;
      sp<IVorantisHidlSvcClientCallback> callback =
          fromBinder<IVorantisHidlSvcClientCallback, BpHwVorantisHidlSvcClientCallback,
                     BnHwVorantisHidlSvcClientCallback>(binder);
      err = detail::serveValue(*this, kSvcNames, "set_callback", {&callback}, reply, cb,
                               [&] { return mImpl->set_callback(callback); });
      break;
    }
    case kGetImgQuality:
      err = detail::serveVec<int32_t>(*this, kSvcNames, "get_img_quality", {}, reply, cb,
                                      [&](const detail::VecCallback<int32_t>& r) { return mImpl->get_img_quality(r); });
      break;
    case kGetSize:
      err = detail::serveVec<int32_t>(*this, kSvcNames, "get_size", {}, reply, cb,
                                      [&](const detail::VecCallback<int32_t>& r) { return mImpl->get_size(r); });
      break;
    case kExtCmd: {
      const hidl_vec<int8_t>* cmd = nullptr;
      // cmd stays null unless readVec succeeds, and it is dereferenced only after that.
      if ((err = readVec(data, &cmd)) != OK) break;
      err = detail::serveVec<int8_t>(*this, kSvcNames, "ext_cmd", {const_cast<hidl_vec<int8_t>*>(cmd)}, reply, cb,
                                     [&](const detail::VecCallback<int8_t>& r) { return mImpl->ext_cmd(*cmd, r); });
      break;
    }
    default:
      // Base transactions the helper handles return its status directly; anything else goes to
      // BnHwBase.
      if (::android::hardware::details::serveBaseTransaction(*this, kSvcNames, code, data, reply, cb, &err)) {
        return err;
      }
      return BnHwBase::onTransact(code, data, reply, flags, cb);
  }
  // Every code of this interface, read failures included, ends here with its status.
  return ::android::hardware::details::finishTransact(err, reply);
}

// ---- passthrough ---------------------------------------------------------------

BsVorantisHidlSvc::BsVorantisHidlSvc(const sp<IVorantisHidlSvc> impl) : BsInterface(impl, kSvcNames) {}

Return<int32_t> BsVorantisHidlSvc::svc_ctrl(int32_t tag, int32_t value) {
  return detail::passValue(*this, kSvcNames, "svc_ctrl", {&tag, &value}, [&] { return mImpl->svc_ctrl(tag, value); });
}

Return<int32_t> BsVorantisHidlSvc::set_property(int32_t tag, int32_t value) {
  return detail::passValue(*this, kSvcNames, "set_property", {&tag, &value},
                           [&] { return mImpl->set_property(tag, value); });
}

Return<int32_t> BsVorantisHidlSvc::cancel() {
  return detail::passValue(*this, kSvcNames, "cancel", {}, [&] { return mImpl->cancel(); });
}

Return<int32_t> BsVorantisHidlSvc::capture_raw_img(int32_t mode) {
  return detail::passValue(*this, kSvcNames, "capture_raw_img", {&mode}, [&] { return mImpl->capture_raw_img(mode); });
}

Return<int32_t> BsVorantisHidlSvc::finger_detect_async() {
  return detail::passValue(*this, kSvcNames, "finger_detect_async", {}, [&] { return mImpl->finger_detect_async(); });
}

Return<int32_t> BsVorantisHidlSvc::set_callback(const sp<IVorantisHidlSvcClientCallback>& callback) {
  // Written out by hand instead of through passValue because a local callback has to be wrapped
  // before mImpl sees it; scope brackets the call with entry and exit records.
  CallScope scope(*this, kSvcNames, "set_callback", "passthrough");
  std::vector<void*> entry{const_cast<sp<IVorantisHidlSvcClientCallback>*>(&callback)};
  scope.enter(::android::hardware::details::PASSTHROUGH_ENTRY, &entry);
  // Null and remote callbacks are passed on unchanged.
  sp<IVorantisHidlSvcClientCallback> passed = callback;
  if (callback != nullptr && !callback->isRemote()) {
    // A local callback gets a passthrough wrapper of its own, so that the
    // service's callbacks are queued as a binderized service's would be.
    passed = IVorantisHidlSvcClientCallback::castFrom(wrapPassthrough(callback));
    if (passed == nullptr) {
      return Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED, "Cannot wrap passthrough interface.");
    }
  }
  int32_t result = mImpl->set_callback(passed);
  // The exit record receives the result before it is returned.
  std::vector<void*> exit{&result};
  scope.exit(::android::hardware::details::PASSTHROUGH_EXIT, &exit);
  return result;
}

// passVec delivers the vector to _hidl_cb, as the proxy's clientVec does.
Return<void> BsVorantisHidlSvc::get_img_quality(get_img_quality_cb _hidl_cb) {
  return detail::passVec<int32_t>(*this, kSvcNames, "get_img_quality", {}, _hidl_cb,
                                  [&](const detail::VecCallback<int32_t>& r) { return mImpl->get_img_quality(r); });
}

Return<void> BsVorantisHidlSvc::get_size(get_size_cb _hidl_cb) {
  return detail::passVec<int32_t>(*this, kSvcNames, "get_size", {}, _hidl_cb,
                                  [&](const detail::VecCallback<int32_t>& r) { return mImpl->get_size(r); });
}

Return<void> BsVorantisHidlSvc::ext_cmd(const hidl_vec<int8_t>& cmd, ext_cmd_cb _hidl_cb) {
  return detail::passVec<int8_t>(*this, kSvcNames, "ext_cmd", {const_cast<hidl_vec<int8_t>*>(&cmd)}, _hidl_cb,
                                 [&](const detail::VecCallback<int8_t>& r) { return mImpl->ext_cmd(cmd, r); });
}

}  // namespace android::hardware::vorantishidlsvc::V2_0
