/*
 * Defines the descriptor strings and name records of the package's two interfaces, and the
 * out-of-line helpers their classes share. These helpers cover a two-way client call returning one
 * int32 and its stub and passthrough counterparts, one binderized lookup try, registration,
 * notification registration and toString. Each helper takes an InterfaceNames record, so one body
 * serves both interfaces, and kSvcNames or kCallbackNames selects which. lookupOnce only returns a
 * verdict; getServiceImpl in the header turns it into success, another try or the passthrough
 * fallback.
 */
#include "vorantis_common.h"

#include <unistd.h>

#include "android/hardware/vorantishidlsvc/2.0/IVorantisHidlSvc.h"

namespace android::hardware::vorantishidlsvc::V2_0 {

// Each string equals the descriptor entry of the matching name record below. Lookups use the
// record, while transactions check tokens against this field, so the two must not drift apart.
const char* IVorantisHidlSvc::descriptor = "android.hardware.vorantishidlsvc@2.0::IVorantisHidlSvc";
const char* IVorantisHidlSvcClientCallback::descriptor =
    "android.hardware.vorantishidlsvc@2.0::IVorantisHidlSvcClientCallback";

namespace detail {

namespace {

// Reached only through the hash field of the name records below; getHashChain reports the callback
// one.
const hidl_array<uint8_t, 32> kSvcHash = {{0xf0, 0x44, 0x51, 0x88, 0x42, 0xb0, 0x08, 0xbb, 0xf9, 0x9b, 0x93,
                                           0x70, 0xa0, 0x42, 0xbe, 0x84, 0xaa, 0xd8, 0x95, 0x44, 0x96, 0x07,
                                           0xbe, 0xa6, 0xc4, 0x9e, 0xe5, 0xd7, 0x83, 0x21, 0x5e, 0xc5}};
const hidl_array<uint8_t, 32> kCallbackHash = {{0x54, 0x6a, 0x8d, 0x9e, 0xd8, 0x12, 0x1a, 0x32, 0x21, 0x90, 0x19,
                                                0x8b, 0x72, 0x26, 0x7b, 0x6c, 0x5c, 0x93, 0xa2, 0x96, 0x6e, 0xcf,
                                                0x4f, 0x94, 0x89, 0xe1, 0x7a, 0x21, 0xf3, 0x56, 0xc5, 0x76}};

}  // namespace

// The entries are positional, so their order must follow InterfaceNames' declaration. The code
// reads fqPackage, interface, descriptor, logTag and hash from these records.
const InterfaceNames kSvcNames = {
    "android.hardware.vorantishidlsvc@2.0",
    "android.hardware.vorantishidlsvc",
    "2.0",
    "IVorantisHidlSvc",
    "android.hardware.vorantishidlsvc@2.0::IVorantisHidlSvc",
    "android.hardware.vorantishidlsvc@2.0::VorantisHidlSvc",
    &kSvcHash,
};

const InterfaceNames kCallbackNames = {
    "android.hardware.vorantishidlsvc@2.0",
    "android.hardware.vorantishidlsvc",
    "2.0",
    "IVorantisHidlSvcClientCallback",
    "android.hardware.vorantishidlsvc@2.0::IVorantisHidlSvcClientCallback",
    "android.hardware.vorantishidlsvc@2.0::VorantisHidlSvcClientCallback",
    &kCallbackHash,
};

using ::android::hardware::details::CallScope;

Return<int32_t> clientValue(const HidlInstrumentor& instr, const sp<IBinder>& remote, const InterfaceNames& n,
                            uint32_t code, const char* method, std::vector<void*> entry, const Writer& write) {
  ::android::hardware::details::ClientCall call(instr, n, method, std::move(entry));
  int32_t result = 0;
  // send and both reads short-circuit. On the first failure, call.failure() supplies the failed
  // Return and no exit record is made.
  if (!call.send(remote, n.descriptor, code, 0, write) || !call.read(call.reply().readInt32(&result))) {
    return call.failure();
  }
  // Records the exit only after the reply's int32 has been read.
  call.exit({&result});
  return result;
}

status_t serveValue(BnHwBase& stub, const InterfaceNames& n, const char* method, std::vector<void*> entry,
                    HwParcel* reply, const IBinder::TransactCallback& cb,
                    const std::function<Return<int32_t>()>& call) {
  ::android::hardware::details::ServedCall served(stub, n, method, reply, cb);
  served.enter(std::move(entry));
  int32_t result = call();
  // The reply carries the result int32, which is also passed on for the exit record.
  return served.finishValue([&](HwParcel& p) { return p.writeInt32(result); }, {&result});
}

Return<int32_t> passValue(const HidlInstrumentor& instr, const InterfaceNames& n, const char* method,
                          std::vector<void*> entry, const std::function<Return<int32_t>()>& call) {
  CallScope scope(instr, n, method, "passthrough");
  // The entry record is made before the implementation runs and the exit record after it, both
  // under the passthrough markers.
  scope.enter(::android::hardware::details::PASSTHROUGH_ENTRY, &entry);
  int32_t result = call();
  std::vector<void*> exit{&result};
  scope.exit(::android::hardware::details::PASSTHROUGH_EXIT, &exit);
  return result;
}

Lookup lookupOnce(const InterfaceNames& n, IServiceManager* sm, const std::string& name, int tries, bool retry,
                  bool hwbinder, const std::function<Return<bool>(const sp<IBase>&)>& cast) {
  // tries counts from 0, and a pause needs retry. Try 0 asks at once. Try 1 first waits for the
  // hwbinder service. From try 2 on there is also a 1-second sleep before the wait.
  if (retry && tries > 1) {
    __android_log_print(ANDROID_LOG_INFO, n.logTag, "getService: Will do try %d for %s/%s in 1s...", tries,
                        n.descriptor, name.c_str());
    sleep(1);
  }
  if (retry && hwbinder && tries > 0) ::android::hardware::details::waitForHwService(n.descriptor, name);
  Return<sp<IBase>> ret = sm->get(n.descriptor, name);
  // A transport failure talking to the service manager ends the lookup; it is not retried.
  if (!ret.isOk()) {
    __android_log_print(ANDROID_LOG_ERROR, n.logTag, "%s: defaultServiceManager()->get returns %s", n.interface,
                        ret.description().c_str());
    return Lookup::kStop;
  }
  sp<IBase> base = ret;
  if (base == nullptr) {
    // A null answer is retried, but it is logged only after the first try, so a single
    // tryGetService miss stays quiet.
    if (tries > 0) __android_log_print(ANDROID_LOG_WARN, n.logTag, "%s: found null hwbinder interface", n.interface);
    return Lookup::kRetry;
  }
  Return<bool> castRet = cast(base);
  if (!castRet.isOk()) {
    // A dead object is worth another try. Any other failed cast call, such as a denied call, stops
    // the lookup.
    if (castRet.isDeadObject()) {
      __android_log_print(ANDROID_LOG_WARN, n.logTag, "%s: found dead hwbinder service", n.interface);
      return Lookup::kRetry;
    }
    __android_log_print(ANDROID_LOG_WARN, n.logTag,
                        "%s: cannot call into hwbinder service: %s; No permission? Check for selinux denials.",
                        n.interface, castRet.description().c_str());
    return Lookup::kStop;
  }
  // A reachable object that is not of this interface stops the lookup.
  if (!castRet.withDefault(false)) {
    __android_log_print(ANDROID_LOG_WARN, n.logTag, "%s: received incompatible service; bug in hwservicemanager?",
                        n.interface);
    return Lookup::kStop;
  }
  return Lookup::kFound;
}

status_t registerAsServiceImpl(const InterfaceNames& n, IBase* self, const std::string& name) {
  ::android::hardware::details::onRegistration(n.fqPackage, n.interface, name);
  sp<IServiceManager> sm = defaultServiceManager();
  if (sm == nullptr) return INVALID_OPERATION;
  Return<bool> added = sm->add(name, sp<IBase>(self));
  return added.isOk() && added.withDefault(false) ? OK : UNKNOWN_ERROR;
}

bool registerForNotificationsImpl(const InterfaceNames& n, const std::string& name,
                                  const sp<::android::hidl::manager::V1_0::IServiceNotification>& notification) {
  sp<IServiceManager> sm = defaultServiceManager();
  if (sm == nullptr) return false;
  Return<bool> ok = sm->registerForNotifications(n.descriptor, name, notification);
  // True only when the call succeeds and the service manager answers true.
  return ok.isOk() && ok.withDefault(false);
}

std::string toStringImpl(const InterfaceNames& n, const IBase* o) {
  if (o == nullptr) return "null";
  return std::string("[class or subclass of ") + n.descriptor + "]" + (o->isRemote() ? "@remote" : "@local");
}

}  // namespace detail
}  // namespace android::hardware::vorantishidlsvc::V2_0
