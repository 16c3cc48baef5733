/*
 * Supplies the runtime side of the host HIDL base. It holds the global maps from interface
 * descriptors to stub and passthrough constructors, the cast check, and the mapping from an
 * implementation to its one local stub. It also holds the default IBase methods. toBinder and
 * wrapPassthrough both ask an object for its descriptor and pass its raw pointer to the
 * constructor registered under it. Stubs cached in gBnMap are removed again by the BnHwBase
 * destructor. Sysprop change notices are only counted, and the count is read through
 * syspropChangeReports.
 */
#include "hidl/base.h"

#include <atomic>
#include <type_traits>

#include "hidl/interface_support.h"
#include "hidl/seams.h"

namespace android {

namespace {
// Relaxed order is enough because the value is a plain counter that orders no other memory.
std::atomic<uint64_t> gSyspropReports{0};
}

void report_sysprop_change() { gSyspropReports.fetch_add(1, std::memory_order_relaxed); }

namespace hardware {

namespace details {

ConcurrentMap<std::string, BnConstructor> gBnConstructorMap;
ConcurrentMap<std::string, BsConstructor> gBsConstructorMap;
ConcurrentMap<wp<IBase>, SchedPrio> gServicePrioMap;
ConcurrentMap<const IBase*, wp<BHwBinder>> gBnMap;
// A destructor run at exit could race threads still casting or making binders, so any non-trivial
// map type becomes a build error.
static_assert(std::is_trivially_destructible_v<ConcurrentMap<const IBase*, wp<BHwBinder>>>,
              "the runtime's maps outlive the static destructors");

uint64_t syspropChangeReports() { return gSyspropReports.load(std::memory_order_relaxed); }

// Walks the whole chain the object reports and gives true when any entry equals the descriptor. A
// null object gives false. A failed call returns its status when emitError is set, and false
// otherwise.
Return<bool> canCastInterface(IBase* iface, const char* descriptor, bool emitError) {
  if (iface == nullptr) return false;
  bool found = false;
  Return<void> r = iface->interfaceChain([&](const hidl_vec<hidl_string>& chain) {
    for (const hidl_string& d : chain) {
      if (d == descriptor) found = true;
    }
  });
  if (!r.isOk()) return emitError ? Return<bool>(r.status()) : Return<bool>(false);
  return found;
}

namespace {

// The descriptor an object reports for itself ("" when it cannot say).
std::string descriptorOf(IBase* iface) {
  // d stays empty if the object never calls back, and a failed call also gives "", so callers
  // treat empty as unknown.
  std::string d;
  Return<void> r = iface->interfaceDescriptor([&](const hidl_string& s) { d = s; });
  return r.isOk() ? d : std::string();
}

}  // namespace

}  // namespace details

hidl_binder_death_recipient::hidl_binder_death_recipient(const sp<hidl_death_recipient>& recipient, uint64_t cookie,
                                                         const sp<IBase>& base)
    : mRecipient(recipient), mCookie(cookie), mBase(base) {}

// The recipient is held weakly: one that is already gone gets no call. The kept base tells it
// which service died.
void hidl_binder_death_recipient::binderDied(const wp<IBinder>& /*who*/) {
  sp<hidl_death_recipient> r = mRecipient.promote();
  if (r != nullptr) r->serviceDied(mCookie, mBase);
}

sp<IBinder> toBinder(const sp<IBase>& iface) {
  if (iface == nullptr) return nullptr;
  // A proxy already wraps a remote binder, so that binder is returned and no stub is made.
  if (iface->isRemote()) {
    auto* proxy = dynamic_cast<BpHwRefBase*>(iface.get());
    return proxy != nullptr ? proxy->remote() : nullptr;
  }
  // One stub per implementation: the same object always travels as the same
  // binder, so that the far side sees one object.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  // The cache entry is weak. Once the old stub is destroyed, promote gives null and a new stub is
  // built. The static mutex makes lookup, build and store one step, so two threads cannot build
  // two stubs for one object.
  sp<BHwBinder> cached = details::gBnMap.get(iface.get(), nullptr).promote();
  if (cached != nullptr) return cached;
  std::string descriptor = details::descriptorOf(iface.get());
  // An object with no descriptor, or with no registered stub constructor, cannot travel and gives
  // null.
  if (descriptor.empty()) return nullptr;
  details::BnConstructor make = details::gBnConstructorMap.get(descriptor, nullptr);
  if (make == nullptr) return nullptr;
  sp<IBinder> binder = make(static_cast<void*>(iface.get()));
  // Only local stubs are cached; a constructor that gives anything else is rebuilt on each call.
  if (binder != nullptr && binder->localBinder() != nullptr) {
    details::gBnMap.set(iface.get(), wp<BHwBinder>(binder->localBinder()));
  }
  return binder;
}

sp<IBase> wrapPassthrough(const sp<IBase>& iface) {
  if (iface == nullptr) return nullptr;
  // Uses the same descriptor lookup against the passthrough map, but nothing is cached, so each
  // call builds a new wrapper.
  std::string descriptor = details::descriptorOf(iface.get());
  if (descriptor.empty()) return nullptr;
  details::BsConstructor make = details::gBsConstructorMap.get(descriptor, nullptr);
  if (make == nullptr) return nullptr;
  return make(static_cast<void*>(iface.get()));
}

}  // namespace hardware

namespace hidl::base::V1_0 {

using ::android::hardware::Void;
using ::android::hardware::details::defaultDebugInfo;

const char* IBase::descriptor = "android.hidl.base@1.0::IBase";

// This is the hash getHashChain reports as the single entry for this interface.
const hidl_array<uint8_t, 32> IBase::kHash = {{0xbd, 0xda, 0xb6, 0x18, 0x4d, 0x7a, 0x34, 0x6d, 0xa6, 0xa0, 0x7d,
                                               0xc0, 0x82, 0x8c, 0xf1, 0x9a, 0x69, 0x6f, 0x4c, 0xaa, 0x36, 0x11,
                                               0xc5, 0x1f, 0x2e, 0x14, 0x56, 0x5a, 0x14, 0xb4, 0x0f, 0xd9}};

IBase::~IBase() = default;

Return<void> IBase::interfaceChain(interfaceChain_cb _hidl_cb) {
  // The base reports only its own descriptor, so canCastInterface on a plain IBase matches only
  // this descriptor.
  hidl_vec<hidl_string> chain{hidl_string(descriptor)};
  _hidl_cb(chain);
  return Void();
}

Return<void> IBase::debug(const hidl_handle&, const hidl_vec<hidl_string>&) { return Void(); }

Return<void> IBase::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
  _hidl_cb(hidl_string(descriptor));
  return Void();
}

Return<void> IBase::getHashChain(getHashChain_cb _hidl_cb) {
  hidl_vec<hidl_array<uint8_t, 32>> chain{kHash};
  _hidl_cb(chain);
  return Void();
}

Return<void> IBase::setHALInstrumentation() { return Void(); }

// No death tracking happens here: any non-null recipient is accepted and never called.
Return<bool> IBase::linkToDeath(const sp<::android::hardware::hidl_death_recipient>& recipient, uint64_t) {
  return recipient != nullptr;
}

Return<void> IBase::ping() { return Void(); }

Return<void> IBase::getDebugInfo(getDebugInfo_cb _hidl_cb) { return defaultDebugInfo(_hidl_cb); }

Return<void> IBase::notifySyspropsChanged() {
  ::android::report_sysprop_change();
  return Void();
}

Return<bool> IBase::unlinkToDeath(const sp<::android::hardware::hidl_death_recipient>& recipient) {
  return recipient != nullptr;
}

// The parent is returned unchanged, and the bool argument is ignored.
Return<sp<IBase>> IBase::castFrom(const sp<IBase>& parent, bool) { return parent; }

BnHwBase::BnHwBase(const sp<IBase>& impl) : BnHwBase(impl, "android.hidl.base@1.0", "IBase") {}

BnHwBase::BnHwBase(const sp<IBase>& impl, const std::string& package, const std::string& interface)
    : ::android::hardware::details::HidlInstrumentor(package, interface), _hidl_mImpl(impl) {}

// eraseIfEqual removes the entry only while it still names this stub, so a newer stub that
// toBinder stored for the same implementation is kept.
BnHwBase::~BnHwBase() {
  ::android::hardware::details::gBnMap.eraseIfEqual(_hidl_mImpl.get(),
                                                    wp<::android::hardware::BHwBinder>(static_cast<BHwBinder*>(this)));
}

::android::status_t BnHwBase::onTransact(uint32_t, const ::android::hardware::HwParcel&, ::android::hardware::HwParcel*,
                                         uint32_t, TransactCallback) {
  // The base stub serves no transaction codes.
  return ::android::UNKNOWN_TRANSACTION;
}

}  // namespace hidl::base::V1_0
}  // namespace android
