// The base interface every HIDL interface extends (android.hidl.base@1.0),
// its generic proxy and stub, death recipients, and the bridges between
// interface objects and binders: toBinder, fromBinder, wrapPassthrough and
// the factory maps that interface libraries fill when they load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "hidl/binder.h"
#include "hidl/hidl_types.h"
#include "hidl/instrumentor.h"
#include "hidl/refbase.h"
#include "hidl/status.h"

namespace android::hidl::base::V1_0 {
struct IBase;
}

namespace android::hardware {

using ::android::hidl::base::V1_0::IBase;

// Told when the process that serves a remote interface object has gone.
struct hidl_death_recipient : public virtual RefBase {
  virtual void serviceDied(uint64_t cookie, const wp<IBase>& who) = 0;
};

// Adapts a hidl_death_recipient to the binder's death notice.
class hidl_binder_death_recipient : public IBinder::DeathRecipient {
 public:
  hidl_binder_death_recipient(const sp<hidl_death_recipient>& recipient, uint64_t cookie, const sp<IBase>& base);
  void binderDied(const wp<IBinder>& who) override;
  wp<hidl_death_recipient> getRecipient() const { return mRecipient; }

 private:
  wp<hidl_death_recipient> mRecipient;
  uint64_t mCookie;
  wp<IBase> mBase;
};

namespace details {

// A map guarded by its own lock on every access. Its entries are never
// freed and the object has no destructor: the runtime's detached threads (a
// connection's reader, the binder threads) release stubs, whose destructors
// reach these maps, at any time up to the process's end, also while exit()
// runs the static destructors.
template <typename K, typename V>
class ConcurrentMap {
 public:
  ConcurrentMap() : mMap(*new std::map<K, V>) {}
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  void set(const K& k, V v) {
    std::lock_guard<std::mutex> lock(mMutex);
    mMap[k] = std::move(v);
  }
  V get(const K& k, const V& def) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mMap.find(k);
    return it == mMap.end() ? def : it->second;
  }
  bool contains(const K& k) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMap.count(k) != 0;
  }
  size_t erase(const K& k) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMap.erase(k);
  }
  // Removes k only while it still maps to `v`.
  bool eraseIfEqual(const K& k, const V& v) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mMap.find(k);
    if (it == mMap.end() || !(it->second == v)) return false;
    mMap.erase(it);
    return true;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMap.size();
  }

 private:
  mutable std::mutex mMutex;
  std::map<K, V>& mMap;
};

using BnConstructor = std::function<sp<IBinder>(void*)>;
using BsConstructor = std::function<sp<IBase>(void*)>;

struct SchedPrio {
  int sched_policy = 0;
  int sched_priority = 0;
  bool operator==(const SchedPrio& o) const {
    return sched_policy == o.sched_policy && sched_priority == o.sched_priority;
  }
};

// Stub factories by interface descriptor (a local implementation in, its
// binder out) and passthrough wrapper factories.
extern ConcurrentMap<std::string, BnConstructor> gBnConstructorMap;
extern ConcurrentMap<std::string, BsConstructor> gBsConstructorMap;
// Scheduling asked for the binder threads that serve an implementation.
extern ConcurrentMap<wp<IBase>, SchedPrio> gServicePrioMap;

// The stub that serves a local implementation, while one exists, so that
// one object always travels as one binder.
extern ConcurrentMap<const IBase*, wp<BHwBinder>> gBnMap;

}  // namespace details

// The binder of an interface object: a proxy's remote binder, or for a local
// object the stub that the factory of its descriptor makes (null when the
// descriptor is empty or has no factory).
sp<IBinder> toBinder(const sp<IBase>& iface);

// Remote interface objects hold their binder here.
class BpHwRefBase : public virtual RefBase {
 public:
  explicit BpHwRefBase(const sp<IBinder>& remote) : mRemote(remote) {}
  const sp<IBinder>& remote() const { return mRemote; }

 private:
  const sp<IBinder> mRemote;
};

template <typename INTERFACE>
class BpInterface : public INTERFACE, public BpHwRefBase {
 public:
  explicit BpInterface(const sp<IBinder>& remote) : BpHwRefBase(remote) {}
  virtual IBinder* onAsBinder() { return remote().get(); }
};

namespace details {

// True when `iface` is one of `descriptor` (its interfaceChain names it). A
// failed chain call gives its status when emitError is set, else false.
Return<bool> canCastInterface(IBase* iface, const char* descriptor, bool emitError = false);

}  // namespace details

// The interface object of a received binder: null stays null; a stub of this
// process gives its implementation when that is one of IType; any other
// binder gets a new proxy.
template <typename IType, typename ProxyType, typename StubType>
sp<IType> fromBinder(const sp<IBinder>& binder);

// A passthrough wrapper around a local implementation, made by the factory
// of its descriptor (null when there is none).
sp<IBase> wrapPassthrough(const sp<IBase>& iface);

}  // namespace android::hardware

namespace android::hidl::base::V1_0 {

using ::android::sp;
using ::android::wp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;

struct DebugInfo {
  enum class Architecture : int32_t { UNKNOWN = 0, IS_64BIT = 1, IS_32BIT = 2 };
  int32_t pid = 0;
  uint64_t ptr = 0;
  Architecture arch = Architecture::UNKNOWN;
};
static_assert(sizeof(DebugInfo) == 24 && offsetof(DebugInfo, ptr) == 8 && offsetof(DebugInfo, arch) == 16,
              "DebugInfo travels as one 24-byte buffer");

struct IBase : public virtual ::android::RefBase {
  using interfaceChain_cb = std::function<void(const hidl_vec<hidl_string>& descriptors)>;
  using interfaceDescriptor_cb = std::function<void(const hidl_string& descriptor)>;
  using getHashChain_cb = std::function<void(const hidl_vec<hidl_array<uint8_t, 32>>& hashchain)>;
  using getDebugInfo_cb = std::function<void(const DebugInfo& info)>;

  virtual bool isRemote() const { return false; }
  virtual Return<void> interfaceChain(interfaceChain_cb _hidl_cb);
  virtual Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options);
  virtual Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb);
  virtual Return<void> getHashChain(getHashChain_cb _hidl_cb);
  virtual Return<void> setHALInstrumentation();
  virtual Return<bool> linkToDeath(const sp<::android::hardware::hidl_death_recipient>& recipient, uint64_t cookie);
  virtual Return<void> ping();
  virtual Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb);
  virtual Return<void> notifySyspropsChanged();
  virtual Return<bool> unlinkToDeath(const sp<::android::hardware::hidl_death_recipient>& recipient);
  virtual ~IBase();

  static const char* descriptor;
  // The hash of the base interface's definition.
  static const hidl_array<uint8_t, 32> kHash;

  static Return<sp<IBase>> castFrom(const sp<IBase>& parent, bool emitError = false);
};

// The stub of a base-interface object; interface stubs derive from it and
// hand it the codes they do not know.
struct BnHwBase : public ::android::hardware::BHwBinder, public ::android::hardware::details::HidlInstrumentor {
  explicit BnHwBase(const sp<IBase>& impl);
  BnHwBase(const sp<IBase>& impl, const std::string& package, const std::string& interface);
  ~BnHwBase() override;

  // Unknown to every interface: answered with UNKNOWN_TRANSACTION.
  ::android::status_t onTransact(uint32_t code, const ::android::hardware::HwParcel& data,
                                 ::android::hardware::HwParcel* reply, uint32_t flags,
                                 TransactCallback callback) override;
  sp<IBase> getImpl() const { return _hidl_mImpl; }

 protected:
  sp<IBase> _hidl_mImpl;
};

}  // namespace android::hidl::base::V1_0

namespace android::hardware {

template <typename IType, typename ProxyType, typename StubType>
sp<IType> fromBinder(const sp<IBinder>& binder) {
  if (binder == nullptr) return nullptr;
  if (BHwBinder* local = binder->localBinder(); local != nullptr) {
    auto* stub = dynamic_cast<::android::hidl::base::V1_0::BnHwBase*>(local);
    if (stub == nullptr) return nullptr;
    sp<IBase> base = stub->getImpl();
    if (base == nullptr || !details::canCastInterface(base.get(), IType::descriptor).withDefault(false)) {
      return nullptr;
    }
    return sp<IType>(dynamic_cast<IType*>(base.get()));
  }
  return new ProxyType(binder);
}

}  // namespace android::hardware

// The platform's notice that system properties changed.
namespace android {
void report_sysprop_change();
}
