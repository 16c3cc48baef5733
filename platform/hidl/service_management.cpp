/*
 * Gives this process two IServiceManager implementations: BpHwServiceManager forwards get, add,
 * getTransport and registerForNotifications to the hub over the context object, and
 * PassthroughServiceManager loads implementations from shared libraries in this process. Each
 * proxy method writes its arguments through call(), which turns a transport failure into a Status
 * and otherwise returns the hub's own status, and only then reads the reply. Registering for
 * notifications wraps the callback in a BnHwServiceNotification node and starts the thread pool so
 * the hub's notices can be received. The details functions talk to the hub directly or keep
 * process-wide state (reported registrations, a debuggable flag) behind a mutex or an atomic.
 */
#include "hidl/service_management.h"

#include <dlfcn.h>

#include <mutex>

#include "fp/devroot.h"
#include "hidl/interface_support.h"
#include "hidl/seams.h"

namespace android::hidl::manager::V1_0 {
const char* IServiceNotification::descriptor = "android.hidl.manager@1.0::IServiceNotification";
const char* IServiceManager::descriptor = "android.hidl.manager@1.0::IServiceManager";
}  // namespace android::hidl::manager::V1_0

namespace android::hardware {

using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::BpHwBase;
using Transport = IServiceManager::Transport;

namespace {

// The hub's service manager, over handle 0.
class BpHwServiceManager : public BpInterface<IServiceManager> {
 public:
  explicit BpHwServiceManager(const sp<IBinder>& remote) : BpInterface<IServiceManager>(remote) {}
  bool isRemote() const override { return true; }

  // The reply holds a nullable binder, so a missing service comes back as a successful call whose
  // value fromBinder builds from a null binder.
  Return<sp<IBase>> get(const hidl_string& fqName, const hidl_string& name) override {
    HwParcel reply;
    Status st = call(
        details::kManagerGet, [&](HwParcel& p) { return writeNames(p, fqName, name); }, &reply);
    if (!st.isOk()) return st;
    sp<IBinder> binder;
    status_t err = reply.readNullableStrongBinder(&binder);
    if (err != OK) return Status::fromStatusT(err);
    return fromBinder<IBase, BpHwBase, BnHwBase>(binder);
  }

  Return<bool> add(const hidl_string& name, const sp<IBase>& service) override {
    hidl_vec<hidl_string> chain;
    // The interface chain is fetched from the service first and sent with the registration; if
    // that call fails, its status is returned and the hub is never contacted.
    Return<void> r = service->interfaceChain([&](const hidl_vec<hidl_string>& c) { chain = c; });
    if (!r.isOk()) return r.status();
    sp<IBinder> binder = toBinder(service);
    // A service that cannot be turned into a binder is refused locally with false rather than with
    // an error status.
    if (binder == nullptr) return false;
    HwParcel reply;
    Status st = call(
        details::kManagerAdd,
        [&](HwParcel& p) {
          status_t err = writeString(&p, name);
          if (err == OK) err = writeStringVec(&p, chain);
          if (err == OK) err = p.writeStrongBinder(binder);
          return err;
        },
        &reply);
    if (!st.isOk()) return st;
    bool added = false;
    status_t err = reply.readBool(&added);
    if (err != OK) return Status::fromStatusT(err);
    return added;
  }

  Return<Transport> getTransport(const hidl_string& fqName, const hidl_string& name) override {
    HwParcel reply;
    Status st = call(
        details::kManagerGetTransport, [&](HwParcel& p) { return writeNames(p, fqName, name); }, &reply);
    if (!st.isOk()) return st;
    int32_t t = 0;
    status_t err = reply.readInt32(&t);
    if (err != OK) return Status::fromStatusT(err);
    // The int32 is cast without a range check, so the value the hub sends is passed on as it is.
    return static_cast<Transport>(t);
  }

  Return<bool> registerForNotifications(const hidl_string& fqName, const hidl_string& name,
                                        const sp<IServiceNotification>& callback) override;

  // Two failure layers: a non-OK status_t from the transport becomes an EX_TRANSACTION_FAILED
  // Status, while a delivered call returns whatever status the hub wrote at the head of the reply.
  Status call(uint32_t code, const std::function<status_t(HwParcel&)>& write, HwParcel* reply) {
    Status remoteStatus;
    status_t err = details::transactCall(remote(), IServiceManager::descriptor, code, 0, write, reply, &remoteStatus);
    if (err != OK) return Status::fromStatusT(err);
    return remoteStatus;
  }

  // Writes fqName then name; if the first write fails the second is skipped and that error is
  // returned.
  static status_t writeNames(HwParcel& p, const hidl_string& fqName, const hidl_string& name) {
    status_t err = writeString(&p, fqName);
    return err == OK ? writeString(&p, name) : err;
  }
};

// Receives the hub's registration notices for one callback.
class BnHwServiceNotification : public BnHwBase {
 public:
  explicit BnHwServiceNotification(const sp<IServiceNotification>& impl)
      : BnHwBase(impl, "android.hidl.manager@1.0", "IServiceNotification"), mImpl(impl) {}

  status_t onTransact(uint32_t code, const HwParcel& data, HwParcel* reply, uint32_t flags,
                      TransactCallback cb) override {
    // Only the registration notice is handled here; every other code, such as the base interface
    // calls, goes to BnHwBase.
    if (code != details::kNotificationOnRegistration) return BnHwBase::onTransact(code, data, reply, flags, cb);
    if (!data.enforceInterface(IServiceNotification::descriptor)) return BAD_TYPE;
    const hidl_string* fqName = nullptr;
    const hidl_string* name = nullptr;
    bool preexisting = false;
    status_t err = readString(data, &fqName);
    if (err == OK) err = readString(data, &name);
    if (err == OK) err = data.readBool(&preexisting);
    // A notice with a missing or short field is rejected before the callback runs, so
    // onRegistration only ever sees both strings and the flag.
    if (err != OK) return err;
    mImpl->onRegistration(*fqName, *name, preexisting);
    // The reply carries only an OK status; nothing the callback does is reported back.
    return Status::ok().writeToParcel(reply);
  }

 private:
  sp<IServiceNotification> mImpl;
};

Return<bool> BpHwServiceManager::registerForNotifications(const hidl_string& fqName, const hidl_string& name,
                                                          const sp<IServiceNotification>& callback) {
  // A null callback is refused with false without contacting the hub or starting the pool.
  if (callback == nullptr) return false;
  // The notices are oneway calls into this process.
  ProcessState::self()->startThreadPool();
  // Each registration creates a new node, so registering the same callback twice gives the hub two
  // distinct binders.
  sp<IBinder> binder = new BnHwServiceNotification(callback);
  HwParcel reply;
  Status st = call(
      details::kManagerRegisterForNotifications,
      [&](HwParcel& p) {
        status_t err = writeNames(p, fqName, name);
        return err == OK ? p.writeStrongBinder(binder) : err;
      },
      &reply);
  if (!st.isOk()) return st;
  bool ok = false;
  status_t err = reply.readBool(&ok);
  if (err != OK) return Status::fromStatusT(err);
  return ok;
}

// Implementations loaded into this process.
class PassthroughServiceManager : public IServiceManager {
 public:
  Return<sp<IBase>> get(const hidl_string& fqName, const hidl_string& name) override {
    std::string fq = fqName;
    size_t sep = fq.find("::");
    // Rejects names without "::", with "::" at the start, or with any '/', so the derived library
    // name cannot point into another folder.
    if (sep == std::string::npos || sep == 0 || fq.find('/') != std::string::npos) return sp<IBase>();
    const std::string library = fq.substr(0, sep) + "-impl.so";
    const std::string symbol = "HIDL_FETCH_" + fq.substr(sep + 2);
    // The vendor folder is tried before the system one; the first folder whose factory returns a
    // non-null object wins.
    for (const char* folder : {"/vendor/lib64/hw/", "/system/lib64/hw/"}) {
      char path[4096];
      if (fp_device_path((folder + library).c_str(), path, sizeof path) != 0) continue;
      void* lib = dlopen(path, RTLD_NOW);
      if (lib == nullptr) continue;
      // The library stays loaded: the objects it made live in its code.
      using Fetch = IBase* (*)(const char*);
      auto fetch = reinterpret_cast<Fetch>(dlsym(lib, symbol.c_str()));
      if (fetch == nullptr) continue;
      IBase* impl = fetch(std::string(name).c_str());
      // The raw pointer from the factory is adopted by sp, which takes the strong reference on it.
      if (impl != nullptr) return sp<IBase>(impl);
    }
    return sp<IBase>();
  }
  // This manager only loads implementations; adding, transports and notifications are not
  // supported and answer false or EMPTY.
  Return<bool> add(const hidl_string&, const sp<IBase>&) override { return false; }
  Return<Transport> getTransport(const hidl_string&, const hidl_string&) override { return Transport::EMPTY; }
  Return<bool> registerForNotifications(const hidl_string&, const hidl_string&,
                                        const sp<IServiceNotification>&) override {
    return false;
  }
};

struct Registrations {
  std::mutex mu;
  std::vector<std::string> seen;
};

Registrations& registrations() {
  // Allocated once and never deleted, so the object stays valid for calls made while static
  // objects are being destroyed.
  static Registrations* r = new Registrations;
  return *r;
}

std::atomic<bool> gDebuggable{false};

}  // namespace

// Returns null when the process has no context object; otherwise each call builds a new proxy over
// the same context binder.
sp<IServiceManager> defaultServiceManager() {
  sp<IBinder> context = ProcessState::self()->getContextObject();
  if (context == nullptr) return nullptr;
  return new BpHwServiceManager(context);
}

sp<IServiceManager> getPassthroughServiceManager() {
  // One instance is shared by every caller and is never destroyed.
  static sp<IServiceManager>* manager = new sp<IServiceManager>(new PassthroughServiceManager);
  return *manager;
}

namespace details {

void waitForHwService(const std::string& interface, const std::string& instanceName) {
  sp<IBinder> context = ProcessState::self()->getContextObject();
  if (context == nullptr) return;
  HwParcel reply;
  Status remoteStatus;
  // Both the transport result and the hub's status are ignored, so the caller learns nothing about
  // whether the wait succeeded.
  transactCall(
      context, IServiceManager::descriptor, kManagerWaitForService, 0,
      [&](HwParcel& p) {
        status_t err = writeString(&p, hidl_string(interface));
        return err == OK ? writeString(&p, hidl_string(instanceName)) : err;
      },
      &reply, &remoteStatus);
}

void onRegistration(const std::string& packageName, const std::string& interfaceName, const std::string& instanceName) {
  Registrations& r = registrations();
  std::lock_guard<std::mutex> lock(r.mu);
  // Entries are kept in arrival order as "package::interface/instance" and duplicates are kept.
  r.seen.push_back(packageName + "::" + interfaceName + "/" + instanceName);
}

std::vector<std::string> registrationsReported() {
  Registrations& r = registrations();
  std::lock_guard<std::mutex> lock(r.mu);
  // Returns a copy taken under the lock, so the caller can read it while new entries are added.
  return r.seen;
}

bool debuggable() { return gDebuggable.load(std::memory_order_relaxed); }
void setDebuggable(bool on) { gDebuggable.store(on, std::memory_order_relaxed); }

// Asks the hub for the counters of one pid; false when there is no context object, the call fails,
// or the reply is short.
bool hubStats(int32_t pid, HubStats* stats) {
  sp<IBinder> context = ProcessState::self()->getContextObject();
  if (context == nullptr) return false;
  HwParcel reply;
  Status remoteStatus;
  status_t err = transactCall(
      context, IServiceManager::descriptor, kManagerHubStats, 0, [&](HwParcel& p) { return p.writeInt32(pid); }, &reply,
      &remoteStatus);
  if (err != OK || !remoteStatus.isOk()) return false;
  // The three counters are read in this order; on a short reply the ones before the failure have
  // already been written into stats.
  return reply.readInt32(&stats->nodes) == OK && reply.readInt32(&stats->handles) == OK &&
         reply.readInt32(&stats->registrations) == OK;
}

}  // namespace details
}  // namespace android::hardware
