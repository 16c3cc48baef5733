#include "hidl/refbase.h"

#include <cstdlib>

namespace android {

namespace {
// The strong count before the first strong reference: tells "never held"
// apart from "held and released".
constexpr int32_t kInitialStrong = 1 << 28;
}  // namespace

class RefBase::weakref_impl : public RefBase::weakref_type {
 public:
  explicit weakref_impl(RefBase* base) : mBase(base) {}
  std::atomic<int32_t> mStrong{kInitialStrong};
  // One weak reference belongs to the object itself until it is destroyed.
  std::atomic<int32_t> mWeak{1};
  RefBase* const mBase;
};

RefBase::RefBase() : mRefs(new weakref_impl(this)) {}

RefBase::~RefBase() {
  int32_t strong = mRefs->mStrong.load(std::memory_order_acquire);
  if (strong == kInitialStrong) {
    // Never strongly held (a plain member or stack object): weak pointers to
    // it must no longer promote.
    mRefs->mStrong.store(0, std::memory_order_release);
  }
  mRefs->decWeak(this);
}

void RefBase::onFirstRef() {}

void RefBase::incStrong(const void* id) const {
  mRefs->incWeak(id);
  int32_t c = mRefs->mStrong.fetch_add(1, std::memory_order_relaxed);
  if (c == kInitialStrong) {
    mRefs->mStrong.fetch_sub(kInitialStrong, std::memory_order_relaxed);
    const_cast<RefBase*>(this)->onFirstRef();
  }
}

void RefBase::decStrong(const void* id) const {
  weakref_impl* refs = mRefs;
  int32_t c = refs->mStrong.fetch_sub(1, std::memory_order_acq_rel);
  if (c == 1) delete this;
  refs->decWeak(id);
}

int32_t RefBase::getStrongCount() const {
  int32_t c = mRefs->mStrong.load(std::memory_order_relaxed);
  return c == kInitialStrong ? 0 : c;
}

RefBase::weakref_type* RefBase::createWeak(const void* id) const {
  mRefs->incWeak(id);
  return mRefs;
}

RefBase::weakref_type* RefBase::getWeakRefs() const { return mRefs; }

RefBase* RefBase::weakref_type::refBase() const { return static_cast<const weakref_impl*>(this)->mBase; }

void RefBase::weakref_type::incWeak(const void*) {
  static_cast<weakref_impl*>(this)->mWeak.fetch_add(1, std::memory_order_relaxed);
}

void RefBase::weakref_type::decWeak(const void*) {
  weakref_impl* impl = static_cast<weakref_impl*>(this);
  if (impl->mWeak.fetch_sub(1, std::memory_order_acq_rel) == 1) delete impl;
}

bool RefBase::weakref_type::attemptIncStrong(const void* id) {
  weakref_impl* impl = static_cast<weakref_impl*>(this);
  incWeak(id);
  int32_t c = impl->mStrong.load(std::memory_order_relaxed);
  while (c > 0 && c != kInitialStrong) {
    if (impl->mStrong.compare_exchange_weak(c, c + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return true;
    }
  }
  decWeak(id);
  return false;
}

}  // namespace android
