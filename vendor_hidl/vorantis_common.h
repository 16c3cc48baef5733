// What the classes of both interfaces of the package share: their names, the
// shapes of their calls on each side (a value method, a method whose results
// come through a result callback), lookup, registration, casts and toString.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "android/log.h"
#include "hidl/interface_support.h"
#include "hidl/service_management.h"

namespace android::hardware::vorantishidlsvc::V2_0::detail {

using ::android::hardware::HwParcel;
using ::android::hardware::details::HidlInstrumentor;
using ::android::hardware::details::InterfaceNames;
using ::android::hidl::base::V1_0::BnHwBase;

extern const InterfaceNames kSvcNames;
extern const InterfaceNames kCallbackNames;

template <typename T>
using VecCallback = std::function<void(int32_t result, const hidl_vec<T>& data)>;
using Writer = std::function<status_t(HwParcel&)>;

// ---- client ----
// A two-way call that returns one int32.
Return<int32_t> clientValue(const HidlInstrumentor& instr, const sp<IBinder>& remote, const InterfaceNames& n,
                            uint32_t code, const char* method, std::vector<void*> entry, const Writer& write);
// A two-way call whose int32 and vector come through `cb`, called once
// before the call returns, while the vector still points into the reply.
template <typename T>
Return<void> clientVec(const HidlInstrumentor& instr, const sp<IBinder>& remote, const InterfaceNames& n, uint32_t code,
                       const char* method, std::vector<void*> entry, const Writer& write, const VecCallback<T>& cb);

// ---- server ----
// A value method: the implementation's int32 (taking it from a failed
// result ends the process), then Status::ok() and the int32 as the reply.
status_t serveValue(BnHwBase& stub, const InterfaceNames& n, const char* method, std::vector<void*> entry,
                    HwParcel* reply, const IBinder::TransactCallback& cb, const std::function<Return<int32_t>()>& call);
template <typename T>
status_t serveVec(BnHwBase& stub, const InterfaceNames& n, const char* method, std::vector<void*> entry,
                  HwParcel* reply, const IBinder::TransactCallback& cb,
                  const std::function<Return<void>(const VecCallback<T>&)>& call);

// ---- passthrough ----
Return<int32_t> passValue(const HidlInstrumentor& instr, const InterfaceNames& n, const char* method,
                          std::vector<void*> entry, const std::function<Return<int32_t>()>& call);
template <typename T>
Return<void> passVec(const HidlInstrumentor& instr, const InterfaceNames& n, const char* method,
                     std::vector<void*> entry, const VecCallback<T>& cb,
                     const std::function<Return<void>(const VecCallback<T>&)>& call);

// ---- lookup, registration, casts ----
// One lookup (retry false: tryGetService) of `I` under `name`.
template <typename I, typename Bs>
sp<I> getServiceImpl(const InterfaceNames& n, const std::string& name, bool getStub, bool retry);
// The object as `I`: null stays null; one whose chain lacks the descriptor
// gives null; a remote one gets a new proxy, a local one is itself.
template <typename I, typename Bp>
Return<sp<I>> castFromBase(const InterfaceNames& n, const sp<IBase>& parent, bool emitError);
status_t registerAsServiceImpl(const InterfaceNames& n, IBase* self, const std::string& name);
bool registerForNotificationsImpl(const InterfaceNames& n, const std::string& name,
                                  const sp<::android::hidl::manager::V1_0::IServiceNotification>& notification);
std::string toStringImpl(const InterfaceNames& n, const IBase* o);

enum class Lookup { kFound, kRetry, kStop };
// One binderized try: the wait and pause before it, the service manager's
// answer and the cast (`cast` keeps the cast object and answers whether it
// is one of the interface, or the failed status).
Lookup lookupOnce(const InterfaceNames& n, IServiceManager* sm, const std::string& name, int tries, bool retry,
                  bool hwbinder, const std::function<Return<bool>(const sp<IBase>&)>& cast);

// ---- templates ----

template <typename T>
Return<void> clientVec(const HidlInstrumentor& instr, const sp<IBinder>& remote, const InterfaceNames& n, uint32_t code,
                       const char* method, std::vector<void*> entry, const Writer& write, const VecCallback<T>& cb) {
  if (cb == nullptr) return Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT);
  ::android::hardware::details::ClientCall call(instr, n, method, std::move(entry));
  int32_t result = 0;
  const hidl_vec<T>* data = nullptr;
  if (!call.send(remote, n.descriptor, code, 0, write) || !call.read(call.reply().readInt32(&result)) ||
      !call.read(readVec(call.reply(), &data))) {
    return call.failure();
  }
  cb(result, *data);
  call.exit({&result, const_cast<hidl_vec<T>*>(data)});
  return ::android::hardware::Void();
}

template <typename T>
status_t serveVec(BnHwBase& stub, const InterfaceNames& n, const char* method, std::vector<void*> entry,
                  HwParcel* reply, const IBinder::TransactCallback& cb,
                  const std::function<Return<void>(const VecCallback<T>&)>& call) {
  ::android::hardware::details::ServedCall served(stub, n, method, reply, cb);
  served.enter(std::move(entry));
  call([&](int32_t result, const hidl_vec<T>& data) {
    served.deliver(
        [&](HwParcel& p) {
          status_t err = p.writeInt32(result);
          return err == OK ? writeVec(&p, data) : err;
        },
        {&result, const_cast<hidl_vec<T>*>(&data)});
  });
  return served.finishCallback();
}

template <typename T>
Return<void> passVec(const HidlInstrumentor& instr, const InterfaceNames& n, const char* method,
                     std::vector<void*> entry, const VecCallback<T>& cb,
                     const std::function<Return<void>(const VecCallback<T>&)>& call) {
  using ::android::hardware::details::CallScope;
  if (cb == nullptr) return Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT);
  CallScope scope(instr, n, method, "passthrough");
  scope.enter(::android::hardware::details::PASSTHROUGH_ENTRY, &entry);
  return call([&](int32_t result, const hidl_vec<T>& data) {
    std::vector<void*> exit{&result, const_cast<hidl_vec<T>*>(&data)};
    scope.exit(::android::hardware::details::PASSTHROUGH_EXIT, &exit);
    cb(result, data);
  });
}

template <typename I, typename Bs>
sp<I> getServiceImpl(const InterfaceNames& n, const std::string& name, bool getStub, bool retry) {
  using Transport = IServiceManager::Transport;
  sp<IServiceManager> sm = defaultServiceManager();
  if (sm == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, n.logTag, "getService: defaultServiceManager() is null");
    return nullptr;
  }
  Return<Transport> transportRet = sm->getTransport(n.descriptor, name);
  if (!transportRet.isOk()) {
    __android_log_print(ANDROID_LOG_ERROR, n.logTag, "getService: defaultServiceManager()->getTransport returns %s",
                        transportRet.description().c_str());
    return nullptr;
  }
  const Transport transport = transportRet;
  const bool hwbinder = transport == Transport::HWBINDER;
  const bool passthrough = transport == Transport::PASSTHROUGH;
  const bool empty = transport == Transport::EMPTY;

  // Binderized: with transport 1 the service is awaited and tried again
  // without limit; with transport 0 there is one try.
  for (int tries = 0; !getStub && (hwbinder || empty); ++tries) {
    sp<I> found;
    Lookup r = lookupOnce(n, sm.get(), name, tries, retry, hwbinder, [&](const sp<IBase>& base) -> Return<bool> {
      Return<sp<I>> cast = I::castFrom(base, true);
      if (!cast.isOk()) return cast.status();
      found = cast;
      return found != nullptr;
    });
    if (r == Lookup::kFound) return found;
    if (r == Lookup::kStop || !hwbinder || !retry) break;
  }
  if (getStub || passthrough || empty) {
    sp<IServiceManager> pm = getPassthroughServiceManager();
    if (pm != nullptr) {
      Return<sp<IBase>> ret = pm->get(n.descriptor, name);
      if (ret.isOk()) {
        sp<IBase> base = ret;
        if (base != nullptr) {
          sp<I> impl = I::castFrom(base, false);
          // A wrapper around nothing is never handed out.
          if (impl != nullptr) return new Bs(impl);
        }
      }
    }
  }
  return nullptr;
}

template <typename I, typename Bp>
Return<sp<I>> castFromBase(const InterfaceNames& n, const sp<IBase>& parent, bool emitError) {
  if (parent == nullptr) return sp<I>();
  Return<bool> can = ::android::hardware::details::canCastInterface(parent.get(), n.descriptor, emitError);
  if (!can.isOk()) return can.status();
  if (!can.withDefault(false)) return sp<I>();
  if (parent->isRemote()) return sp<I>(new Bp(toBinder(parent)));
  return sp<I>(dynamic_cast<I*>(parent.get()));
}

}  // namespace android::hardware::vorantishidlsvc::V2_0::detail
